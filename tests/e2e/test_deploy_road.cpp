// The agent-mode deployment road against the controller stand-in, in a test
// host: a real bundle staged by the stage executor, then DEPLOY, ACTIVATE and
// VERIFY as the factory builds them, with the stand-in engine doing the work.

#include "test_stage_util.h"

#include "bootstamp.h"
#include "commandexecutorfactory.h"
#include "commandids.h"
#include "installcommandexecutor.h"

using namespace stagetest;

namespace
{
QSharedPointer<CHIntent> parameter(const QString& name, const QString& value = QString())
{
    QSharedPointer<CHIntent> p(new CHIntent());
    p->amm(QStringLiteral("parameter_name"), name);
    p->amm(QStringLiteral("parameter_value"), value);
    return p;
}

// The esxcli stand-in reports a boot at this time from now on.
void setHostBoot(const QDateTime& boot)
{
    writeAll(QStringLiteral("/var/lib/wyn-sim/esxcli/boot"),
             QByteArray::number(boot.toSecsSinceEpoch()) + '\n');
}

// A bundle staged offline from /mnt/boot, then the agent online again, as an
// administrator who staged from a medium and deploys with the controller.
class CDeployAgent : public CStageAgent
{
public:
    bool stageBundle(const std::string& name, const std::string& description)
    {
        Bundle bundle;
        if (!makeBundle(name, description, bundle, false) || !prepare() ||
            sh("mkdir -p /mnt/boot && cp -a " + bundle.tree().toStdString() + "/. /mnt/boot/") != 0)
            return false;
        if (!start(QJsonObject(),
                   QJsonObject{{"RequestStatus", "Pending"},
                               {"OperationMode", "Offline"},
                               {"UriBaseline", "http://127.0.0.1/b.iso"}},
                   true))
            return false;
        const int staged = stage(true);
        if (staged != 33)
        {
            ADD_FAILURE() << "stage: " << staged << runLog();
            return false;
        }
        adapter.reset(new CZRVAdapter(kProgramFolder, false, true, 100));
        dataInterface.reset(new CZRVInterface(*adapter, false, 1));
        store.reset(new CJSONInterface(false, true, *adapter));
        facade.reset(new CWYNMetadataInterface(*dataInterface, *store, false));
        facade->syncFromZRVToDB(true, true);
        return facade->setString(CVNTOOLS_SETTINGS_NS, "OperationMode", "Online") == 0;
    }

    int run(int id, const QList<QSharedPointer<CHIntent>>& parameters = {})
    {
        CCommandExecutorFactory factory(*facade, *adapter, *dataInterface, true, false, true, false);
        QSharedPointer<CCommandExecutor> executor;
        if (!factory.create(id, parameters, executor, false))
            return -1;
        return executor->execute();
    }

    QString setting(const char* member) { return facade->getString(CVNTOOLS_SETTINGS_NS, member); }
    QString main(const char* member) { return facade->getString(CVNTOOLS_NS, member); }
};
} // namespace

TEST(DeployRoad, DeployActivateRebootVerify)
{
    WYN_RUN_IN_TEST_HOST();
    CDeployAgent agent;
    ASSERT_TRUE(agent.stageBundle("deploy", R"({"layout":"debranded","components":[
                                    {"file":"tool-a-1.0-1.noarch.rpm","reboot":true},
                                    {"file":"tool-b-2.0-1.noarch.rpm"}]})"));
    ASSERT_EQ(agent.setting("RequestStatus"), "Staged");
    const QDateTime boot = QDateTime::currentDateTime().addSecs(-3600);
    setHostBoot(boot);

    // The engine installs both; one needs a reboot.
    EXPECT_EQ(agent.run(CommandId::Deploy), 33) << agent.runLog();
    EXPECT_EQ(agent.setting("RequestStatus"), "InstalledPendingReboot");
    EXPECT_EQ(agent.page(kSettingsUri)["RequestStatus"].toString(), "InstalledPendingReboot");
    EXPECT_EQ(agent.main("Verify"), "autoVerify");
    EXPECT_EQ(CBootStamp::parse(agent.main("LastBootUptime")).toSecsSinceEpoch(), boot.toSecsSinceEpoch());
    const QString results = QString::fromUtf8(readAll(CInstallCommandExecutor::deployResultsPath()));
    EXPECT_FALSE(results.isEmpty());
    const QJsonObject inventory = agent.page(kInventoryUri);
    EXPECT_FALSE(inventory["DeployEndTime"].toString().isEmpty())
        << QJsonDocument(inventory).toJson().toStdString();
    EXPECT_NE(agent.runLog().find("Deployment successful"), std::string::npos);
    EXPECT_NE(agent.runLog().find("Reboot required"), std::string::npos);

    // No reboot yet: VERIFY keeps the state and the marker (the service that
    // the deployment registered for the verification is removed first).
    EXPECT_EQ(agent.run(CommandId::Verify), 0) << agent.runLog();
    EXPECT_NE(agent.runLog().find("Server Reboot didn't happen so not verifying"), std::string::npos);
    EXPECT_EQ(agent.setting("RequestStatus"), "InstalledPendingReboot");
    EXPECT_EQ(agent.main("Verify"), "autoVerify");

    // ACTIVATE reboots through esxcli; the host comes back an hour later.
    EXPECT_EQ(agent.run(CommandId::Activate, {parameter("force")}), 33) << agent.runLog();
    EXPECT_EQ(agent.setting("RequestStatus"), "Activating");
    EXPECT_TRUE(QFile::exists("/var/lib/wyn-sim/esxcli/reboot-requested"));
    setHostBoot(QDateTime::currentDateTime().addSecs(-5));
    QFile::remove("/var/lib/wyn-sim/esxcli/reboot-requested");

    EXPECT_EQ(agent.run(CommandId::Verify), 33) << agent.runLog();
    EXPECT_EQ(agent.setting("RequestStatus"), "Activated");
    EXPECT_EQ(agent.page(kSettingsUri)["RequestStatus"].toString(), "Activated");
    EXPECT_EQ(agent.main("Verify"), "noVerify");
    // A second VERIFY is refused: the deployment is verified.
    EXPECT_EQ(agent.run(CommandId::Verify), 14);
}
