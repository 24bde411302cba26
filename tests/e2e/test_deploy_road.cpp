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
#include <time.h>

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

// The agent's own record of the boot a reboot is judged against, as it is written.
QString bootRecord()
{
    return QString::fromLatin1(readAll(QString::fromLatin1(CBootStamp::RecordFile))).trimmed();
}

// The host's boot identity as the kernel shows it in the test host (renewed when the esxcli
// stand-in's boot time changes).
QString hostBootId()
{
    return QString::fromLatin1(readAll(QStringLiteral("/proc/sys/kernel/random/boot_id")))
        .trimmed()
        .toLower();
}

// The clocks around a step of the agent: the wall clock, and the monotonic clock that the record's
// readings come from.
struct Span
{
    qint64 wallFrom = 0, wallTo = 0, monotonicFrom = 0, monotonicTo = 0;
};

qint64 monotonicSeconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec);
}

template <typename Step> Span timed(Step step)
{
    Span span;
    span.wallFrom = QDateTime::currentSecsSinceEpoch();
    span.monotonicFrom = monotonicSeconds();
    step();
    span.monotonicTo = monotonicSeconds();
    span.wallTo = QDateTime::currentSecsSinceEpoch();
    return span;
}

// The record holds what decides a reboot: the host's boot identity of now, and an uptime read
// during the step, between the two monotonic readings it was sampled between.
void expectBootOfTheStep(const CBootStamp::Boot& recorded, const QDateTime& boot, const Span& span)
{
    ASSERT_TRUE(recorded.read);
    EXPECT_FALSE(recorded.legacy);
    EXPECT_FALSE(recorded.id.isEmpty());
    EXPECT_EQ(recorded.id, hostBootId());
    // The uptime is counted from the boot time in whole seconds.
    EXPECT_GE(recorded.uptime, span.wallFrom - boot.toSecsSinceEpoch() - 1);
    EXPECT_LE(recorded.uptime, span.wallTo - boot.toSecsSinceEpoch() + 1);
    EXPECT_LE(span.monotonicFrom, recorded.monotonicBefore);
    EXPECT_LE(recorded.monotonicBefore, recorded.monotonic);
    EXPECT_LE(recorded.monotonic, span.monotonicTo);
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
    const Span deploying = timed([&] { EXPECT_EQ(agent.run(CommandId::Deploy), 33) << agent.runLog(); });
    EXPECT_EQ(agent.setting("RequestStatus"), "InstalledPendingReboot");
    EXPECT_EQ(agent.page(kSettingsUri)["RequestStatus"].toString(), "InstalledPendingReboot");
    EXPECT_EQ(agent.main("Verify"), "autoVerify");
    // The boot's wall-clock time comes from the host's uptime in whole seconds, read a moment after the
    // test set it: a second boundary may fall between the two.
    EXPECT_LE(std::llabs(CBootStamp::fromStamp(agent.main("LastBootUptime")).time.toSecsSinceEpoch() -
                         boot.toSecsSinceEpoch()),
              1)
        << agent.main("LastBootUptime").toStdString();
    // What decides whether the host rebooted is the agent's own record of this boot; the page
    // shows its time.
    const QString deployedRecord = bootRecord();
    const CBootStamp::Boot deployed = CBootStamp::fromStamp(deployedRecord);
    expectBootOfTheStep(deployed, boot, deploying);
    EXPECT_EQ(agent.main("LastBootUptime"), CBootStamp::format(deployed));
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
    EXPECT_EQ(hostBootId(), deployed.id) << "the same boot";
    EXPECT_EQ(bootRecord(), deployedRecord) << "the boot judged against stays";

    // ACTIVATE reboots through esxcli; the host comes back an hour later.
    EXPECT_EQ(agent.run(CommandId::Activate, {parameter("force")}), 33) << agent.runLog();
    EXPECT_EQ(agent.setting("RequestStatus"), "Activating");
    EXPECT_TRUE(QFile::exists("/var/lib/wyn-sim/esxcli/reboot-requested"));
    EXPECT_EQ(bootRecord(), deployedRecord) << "the reboot's request records no boot";
    const QDateTime rebooted = QDateTime::currentDateTime().addSecs(-5);
    setHostBoot(rebooted);
    QFile::remove("/var/lib/wyn-sim/esxcli/reboot-requested");

    const Span verifying = timed([&] { EXPECT_EQ(agent.run(CommandId::Verify), 33) << agent.runLog(); });
    // The verification records the new boot: another identity, an uptime of seconds.
    const CBootStamp::Boot verified = CBootStamp::fromStamp(bootRecord());
    expectBootOfTheStep(verified, rebooted, verifying);
    EXPECT_NE(verified.id, deployed.id);
    EXPECT_LT(verified.uptime, deployed.uptime);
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
