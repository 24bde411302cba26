// The agent-mode deployment roads against the controller stand-in, in a test
// host: a real bundle staged by the stage executor, then DEPLOY, DEPLOYREBOOT,
// ACTIVATE, VERIFY and the schedule step as the factory builds them, with the
// stand-in engine doing the work. (From the command line the application's
// update-mode decision refuses DEPLOY in the agent's own mode, so the trees are
// run here as the factory hands them out.)

#include "stageagent.h"

#include "bootstamp.h"
#include "commandexecutorfactory.h"
#include "commandids.h"
#include "installcommandexecutor.h"

#include <cstdlib>

using namespace stagetest;

namespace
{
// A command-line word without a value ("force"), as the parser hands it on.
QSharedPointer<CHIntent> parameter(const QString& name)
{
    QSharedPointer<CHIntent> word(new CHIntent());
    word->amm(QStringLiteral("parameter_name"), name);
    return word;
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
        if (!layOut(name, description, QJsonObject(),
                    QJsonObject{{"RequestStatus", "Pending"},
                                {"OperationMode", "Offline"},
                                {"UriBaseline", "http://127.0.0.1/b.iso"}}))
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

    int run(int id, const QList<QSharedPointer<CHIntent>>& parameters = {}, bool offline = false)
    {
        CCommandExecutorFactory factory(*facade, *adapter, *dataInterface, true, offline, true, false);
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
    // The boot's wall-clock time comes from the host's uptime in whole seconds, read a moment after the
    // test set it: a second boundary may fall between the two.
    EXPECT_LE(std::llabs(CBootStamp::fromStamp(agent.main("LastBootUptime")).time.toSecsSinceEpoch() -
                         boot.toSecsSinceEpoch()),
              1)
        << agent.main("LastBootUptime").toStdString();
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

TEST(DeployRoad, DeployRebootRebootsWhenTheEngineAsks)
{
    WYN_RUN_IN_TEST_HOST();
    CDeployAgent agent;
    ASSERT_TRUE(agent.stageBundle("deployreboot", R"({"layout":"debranded","components":[
                                    {"file":"tool-a-1.0-1.noarch.rpm","reboot":true}]})"));
    setHostBoot(QDateTime::currentDateTime().addSecs(-3600));
    EXPECT_EQ(agent.run(CommandId::DeployReboot, {parameter("noautoverify")}), 33) << agent.runLog();
    EXPECT_EQ(agent.main("Verify"), "noAutoVerify");
    // Deployed, then the reboot executor's own records.
    EXPECT_EQ(agent.setting("RequestStatus"), "Activating");
    EXPECT_TRUE(QFile::exists("/var/lib/wyn-sim/esxcli/reboot-requested"));
    EXPECT_NE(agent.runLog().find("System is going to be rebooted in 10 seconds"), std::string::npos);
}

// A scheduled request in the agent's offline environment: staged at once,
// deployed only inside the 15-minute window on the controller's clock.
TEST(DeployRoad, ScheduledStageThenDeployInTheWindow)
{
    WYN_RUN_IN_TEST_HOST();
    CDeployAgent agent;
    auto schedule = [](const QDateTime& at)
    {
        return QJsonObject{{"DateTime", at.toString(Qt::ISODate)},
                           {"Recurrence", 0},
                           {"ScheduleType", ""},
                           {"ScheduleStatus", ""},
                           {"ScheduleOptions", "StageImmediately"}};
    };
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(agent.layOut("schedule",
                             R"({"layout":"debranded","components":[{"file":"tool-a-1.0-1.noarch.rpm"}]})",
                             QJsonObject{{"Mode", "autodeploy"}},
                             QJsonObject{{"RequestStatus", "Pending"},
                                         {"OperationMode", "Offline"},
                                         {"UpdateSubOperationAllowed", "Ignore"},
                                         {"UriBaseline", "http://127.0.0.1/b.iso"},
                                         {"Schedule", schedule(now.addSecs(30 * 60))}}));
    agent.facade->setScheduleState(2);
    // The manager's page shows its request, for this baseline, waiting for the schedule.
    QSharedPointer<CHIntent> request(new CHIntent());
    request->amm(QStringLiteral("State"), QStringLiteral("Scheduled"));
    ASSERT_EQ(agent.facade->setHIntent(OS_SETTINGS_NS, "InstallState", request), 0);
    ASSERT_EQ(agent.facade->setString(OS_SETTINGS_NS, "BaselineUri", "http://127.0.0.1/b.iso"), 0);
    agent.facade->syncFromZRVToDB(true, true);

    // Half an hour ahead: staged now, deployed later.
    EXPECT_EQ(agent.run(CommandId::Schedule, {}, true), 33) << agent.runLog();
    EXPECT_EQ(agent.setting("RequestStatus"), "Scheduled");
    EXPECT_EQ(agent.facade->getScheduleState(), 6);
    EXPECT_EQ(agent.run(CommandId::Schedule, {}, true), 1);
    EXPECT_EQ(agent.facade->getScheduleState(), 6);

    // Inside the window the deployment runs and the schedule is done.
    QSharedPointer<CHIntent> inWindow(new CHIntent());
    inWindow->amm(QStringLiteral("DateTime"), now.addSecs(-60).toString(Qt::ISODate));
    inWindow->amm(QStringLiteral("Recurrence"), 0);
    inWindow->amm(QStringLiteral("ScheduleType"), QString());
    inWindow->amm(QStringLiteral("ScheduleStatus"), QString());
    inWindow->amm(QStringLiteral("ScheduleOptions"), QStringLiteral("StageImmediately"));
    ASSERT_EQ(agent.facade->setHIntent(CVNTOOLS_SETTINGS_NS, "Schedule", inWindow), 0);
    EXPECT_EQ(agent.run(CommandId::Schedule, {}, true), 0) << agent.runLog();
    EXPECT_EQ(agent.setting("RequestStatus"), "Activated");
    EXPECT_EQ(agent.facade->getScheduleState(), 8);
}
