// The service-control commands (register, start, stop, deregister) over the
// real settings facade, with a service manager that plays the host's service:
// their state and mode rules, what they ask of the service, and what they
// report.

#include "test_reg_util.h"

#include "deregistercommandexecutor.h"
#include "registercommandexecutor.h"
#include "startcommandexecutor.h"
#include "stopcommandexecutor.h"

#include <stdexcept>

using namespace di;

namespace
{
// A start executor that only counts its runs.
class CCountingExecutor : public CCommandExecutor
{
public:
    CCountingExecutor(CWYNMetadataInterface& metadata, int result)
        : CCommandExecutor(true, true, metadata), result(result)
    {
    }
    int execute() override
    {
        ++runs;
        return result;
    }
    int result;
    int runs = 0;
};

QByteArray stateMembers(const QString& state)
{
    return QStringLiteral("{\"RequestStatus\":\"%1\"}").arg(state).toUtf8();
}

QByteArray selfUpdate(bool on)
{
    return on ? QByteArray("{\"IsSelfUpdate\":true}") : QByteArray("{}");
}
} // namespace

class RegService : public RegistrationTest
{
};

TEST_F(RegService, NullServiceManagerThrows)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("autodeploy"));
    const QSharedPointer<CCVNToolsServiceManager> none;
    const char* text = "Uninitialized pointer of type CCVNToolsServiceManagerSharedPtr";
    try
    {
        CStartCommandExecutor(false, true, none, *facade, *adapter, false);
        FAIL() << "start";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), text);
    }
    EXPECT_THROW(CStopCommandExecutor(false, true, none, *adapter, *facade), std::runtime_error);
    EXPECT_THROW(CRegisterCommandExecutor(false, true, none, {}, QString(), *facade, false, false),
                 std::runtime_error);
    EXPECT_THROW(CDeregisterCommandExecutor(false, true, none, {}, *adapter, *facade, false, false),
                 std::runtime_error);
}

TEST_F(RegService, StartStateRules)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        QString state;
        bool selfUpdate;
        bool dunmere;
        bool allowed;
    } cases[] = {{"Idle", false, false, true},        {"Pending", false, false, true},
                 {"Activating", false, false, true},  {"Staged", false, false, true},
                 {"Staging", false, false, false},    {"staging", false, true, true},
                 {"INSTALLING", false, false, false}, {"Installing", true, false, true},
                 {"Installing", false, true, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.state.toStdString());
        start(QStringLiteral("autodeploy"), stateMembers(c.state), selfUpdate(c.selfUpdate));
        auto service = manager({8});
        CStartCommandExecutor executor(false, true, service, *facade, *adapter, c.dunmere, 0);
        EXPECT_EQ(executor.execute(), c.allowed ? 0 : 1);
        const QString refusal =
            QString("Current deploy status is %1. start command is not allowed").arg(c.state);
        EXPECT_EQ(log().has(refusal), !c.allowed);
        EXPECT_EQ(service->calls.isEmpty(), !c.allowed);
    }
}

TEST_F(RegService, StartOutcomes)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* name;
        QString mode;
        bool reachable;
        QList<int> statuses;
        int startResult;
        int result;
        QStringList actions;
        QString line;
    } cases[] = {
        {"on-demand",
         "ondemand",
         true,
         {9},
         0,
         1,
         {},
         "This operation is not allowed as the mode is onDemand"},
        {"on-demand, controller unreachable",
         "ondemand",
         false,
         {9, 8},
         0,
         0,
         {"start"},
         "WYN Service started successfully"},
        {"started", "autodeploy", true, {9, 8}, 0, 0, {"start"}, "WYN Service started successfully"},
        {"still pending",
         "AutoStage",
         true,
         {9, 12},
         0,
         0,
         {"start"},
         "WYN Service accepted the start request successfully\nCheck the service status after some time"},
        {"not up", "autodeploy", true, {9, 9}, 0, 1, {"start"}, "Failed to start WYN Service"},
        {"start refused", "autodeploy", true, {9}, 1, 1, {"start"}, "Failed to start WYN Service"},
        {"not installed",
         "autodeploy",
         true,
         {10},
         0,
         1,
         {},
         "Failed to get details of WYN Service; WYN may not be registered as a service"},
        {"stop pending", "autodeploy", true, {13}, 0, 1, {}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        script->setFirmwareVersion(5, 2.72f, c.reachable ? 0 : 1);
        start(c.mode);
        auto service = manager(c.statuses);
        service->startResult = c.startResult;
        CStartCommandExecutor executor(false, true, service, *facade, *adapter, false, 0);
        EXPECT_EQ(executor.execute(), c.result);
        EXPECT_EQ(service->actions(), c.actions);
        if (!c.line.isEmpty())
        {
            EXPECT_TRUE(log().has(c.line)) << log().text().toStdString();
        }
    }
}

TEST_F(RegService, RegisterStateRulesAndModes)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        QString state;
        bool selfUpdate;
        int result;
    } cases[] = {{"Pending", false, 0},       {"Staged", false, 0},   {"Activated", false, 0},
                 {"InstallFailed", false, 0}, {"Staging", false, 14}, {"Activating", false, 14},
                 {"installing", false, 14},   {"Installing", true, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.state.toStdString());
        start(QStringLiteral("autodeploy"), stateMembers(c.state), selfUpdate(c.selfUpdate));
        auto service = manager({10});
        CCountingExecutor* starter = new CCountingExecutor(*facade, 0);
        QSharedPointer<CCommandExecutor> startExecutor(starter);
        CRegisterCommandExecutor executor(false, true, service, startExecutor, "/opt/wyn/bin/wyn", *facade,
                                          false, false, 0);
        EXPECT_EQ(executor.execute(), c.result);
        EXPECT_EQ(service->actions(),
                  c.result == 0 ? QStringList{"install /opt/wyn/bin/wyn"} : QStringList());
        EXPECT_EQ(starter->runs, c.result == 0 ? 1 : 0);
        EXPECT_EQ(
            log().has(QString("Current deploy status is %1. Register command is not allowed").arg(c.state)),
            c.result == 14);
    }
}

TEST_F(RegService, RegisterOutcomes)
{
    WYN_RUN_IN_TEST_HOST();
    const QString staging = QStringLiteral("/tmp/wyn/stagingdirectory");
    struct Case
    {
        const char* name;
        QString mode;
        bool reachable;
        bool noStart;
        QList<int> statuses;
        int installResult;
        int startResult;
        int result;
        QStringList actions;
        int starts;
        bool stagingMade;
    } cases[] = {
        {"on-demand: nothing installed", "ondemand", true, false, {10}, 0, 0, 0, {}, 0, true},
        {"on-demand, controller unreachable",
         "ondemand",
         false,
         false,
         {10},
         0,
         0,
         0,
         {"install wyn"},
         1,
         false},
        {"installed and started", "autodeploy", true, false, {10}, 0, 0, 0, {"install wyn"}, 1, true},
        {"install fails", "autodeploy", true, false, {10}, 3, 0, 3, {"install wyn"}, 0, true},
        {"start fails", "autodeploy", true, false, {10}, 0, 1, 1, {"install wyn"}, 1, true},
        {"no start", "autodeploy", true, true, {10}, 0, 0, 0, {"install wyn"}, 0, true},
        {"running", "autodeploy", true, false, {8}, 0, 0, 0, {}, 1, true},
        {"stopped, no start", "autodeploy", true, true, {9}, 0, 0, 0, {}, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        script->setFirmwareVersion(5, 2.72f, c.reachable ? 0 : 1);
        start(c.mode);
        QDir(staging).removeRecursively();
        auto service = manager(c.statuses);
        service->installResult = c.installResult;
        CCountingExecutor* starter = new CCountingExecutor(*facade, c.startResult);
        CRegisterCommandExecutor executor(false, true, service, QSharedPointer<CCommandExecutor>(starter),
                                          "wyn", *facade, false, c.noStart, 0);
        EXPECT_EQ(executor.execute(), c.result);
        EXPECT_EQ(service->actions(), c.actions);
        EXPECT_EQ(starter->runs, c.starts);
        EXPECT_EQ(QDir(staging).exists(), c.stagingMade);
        EXPECT_TRUE(log().has(c.result == 0 ? "Registration successful" : "Registration failed"));
        if (c.statuses.first() == 8 || c.statuses.first() == 9)
        {
            EXPECT_TRUE(log().has("Service already registered"));
        }
    }
}

// The staging folder the local record names (an older agent's value, a
// restored backup) is made only when it passes the command line's rule;
// REGISTER itself still succeeds. A name its rule refuses is replaced; a
// sound name whose folder cannot be used now (a link) is kept and said.
TEST_F(RegService, RegisterMakesNoBadStagingFolder)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(QDir().mkpath("/tmp/regtarget"));
    ASSERT_TRUE(QFile::link("/tmp/regtarget/missing", "/tmp/reglink"));
    const struct
    {
        const char* name;
        const char* value;
        const char* madeByMistake; // what a careless mkpath would create
        bool kept;                 // the name stays, said to be unusable until mended
    } cases[] = {
        {"relative", "tmp/wyn/relstage", "tmp/wyn/relstage", false},
        {"climbs out", "/tmp/wyn/../escaped", "/tmp/escaped", false},
        {"a system folder", "/scratch", "/scratch", false},
        {"another system folder", "/vmimages", "/vmimages", false},
        {"a dangling link", "/tmp/reglink", "/tmp/regtarget/missing", true},
    };
    const auto registerWith = [&](const QString& staging)
    {
        start("ondemand");
        ASSERT_EQ(store->setString("CWYNData", "StagingDirectory", staging, QString(), true), 0);
        ASSERT_EQ(facade->getString(CVNTOOLS_NS, "StagingDirectory"), staging);
        CRegisterCommandExecutor executor(false, true, manager({10}), {}, "wyn", *facade, false, false, 0);
        EXPECT_EQ(executor.execute(), 0);
    };
    int refusals = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        registerWith(c.value);
        EXPECT_FALSE(QFileInfo::exists(c.madeByMistake));
        refusals += c.kept ? 0 : 1;
        EXPECT_EQ(log().count("Invalid options: Staging directory"), refusals);
        if (c.kept)
        {
            EXPECT_TRUE(log().has("cannot be used until it is mended"));
            EXPECT_EQ(facade->getString(CVNTOOLS_NS, "StagingDirectory"), c.value);
        }
    }
    // A sound name is still made; a repeated or final "/" names the same folder.
    registerWith("/tmp/regtarget/stage");
    EXPECT_TRUE(QDir("/tmp/regtarget/stage").exists());
    registerWith("/tmp//doubled/");
    EXPECT_TRUE(QDir("/tmp/doubled").exists());
    EXPECT_EQ(log().count("Invalid options: Staging directory"), refusals);
}

TEST_F(RegService, RegisterStartsThroughTheStartExecutor)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("autodeploy"));
    auto service = manager({8});
    QSharedPointer<CCommandExecutor> starter(
        new CStartCommandExecutor(false, true, service, *facade, *adapter, false, 0));
    CRegisterCommandExecutor executor(false, true, service, starter, "wyn", *facade, false, false, 0);
    EXPECT_EQ(executor.execute(), 0);
    EXPECT_TRUE(log().has("Service already registered"));
    EXPECT_TRUE(log().has("WYN Service is already running"));
    EXPECT_TRUE(service->actions().isEmpty());
}

TEST_F(RegService, StopOutcomesAndServiceState)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* name;
        QString mode;
        QList<int> statuses;
        int result;
        QStringList actions;
        QString line;
        QString serviceState; // empty: not written
    } cases[] = {
        {"stopped in time", "autodeploy", {8, 9}, 0, {"stop"}, "WYN Service stopped successfully", "Stopped"},
        {"on-demand", "ondemand", {8, 9}, 0, {"stop"}, "WYN Service stopped successfully", "Disabled"},
        {"stopped after polls",
         "autodeploy",
         {8, 13, 13, 9},
         0,
         {"stop"},
         "Waiting for WYN Service to stop",
         "Stopped"},
        {"still busy at the limit",
         "autodeploy",
         {8, 13},
         0,
         {"stop"},
         "WYN Service is performing an operation, Check the service status after the operation is completed",
         "Stopped"},
        {"running again", "autodeploy", {8, 13, 8}, 1, {"stop"}, "WYN Service could not be stopped", ""},
        {"not running", "autodeploy", {9}, 0, {}, "WYN is not running as a service", "Stopped"},
        {"not installed, on-demand",
         "ondemand",
         {10},
         1,
         {},
         "This operation is not allowed as the mode is onDemand",
         ""},
    };
    const QString accepted = QStringLiteral("WYN Service accepted the stop request successfully");
    const QString stopped = QStringLiteral("WYN Service stopped successfully");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        start(c.mode, "{}", "{\"ServiceState\":\"Running\"}");
        auto service = manager(c.statuses);
        const int acceptedBefore = log().count(accepted);
        const int stoppedBefore = log().count(stopped);
        CStopCommandExecutor executor(false, true, service, *adapter, *facade, StopCommandWaits{0, 1, 30});
        EXPECT_EQ(executor.execute(), c.result);
        EXPECT_EQ(service->actions(), c.actions);
        EXPECT_TRUE(log().has(c.line)) << log().text().toStdString();
        // Only a service that was running takes a stop request, and only a
        // stop that happened is told as one.
        const bool wasRunning = c.statuses.first() == 8;
        EXPECT_EQ(log().count(accepted) - acceptedBefore, wasRunning ? 1 : 0);
        if (!wasRunning)
        {
            EXPECT_EQ(log().count(stopped), stoppedBefore);
        }
        EXPECT_EQ(stored(MainUri)["ServiceState"].toString(),
                  c.serviceState.isEmpty() ? "Running" : c.serviceState);
    }
    EXPECT_TRUE(log().has("Failed to get details of WYN Service; WYN may not be registered as a service"));
}

TEST_F(RegService, StopStateRulesByUpdateMode)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        QString state;
        bool queuedMode; // 83 instead of the agent's own mode 84
        bool selfUpdate;
        bool allowed;
    } cases[] = {{"Installing", false, false, false}, {"Installing", true, false, true},
                 {"Staging", false, false, false},    {"Installing", false, true, true},
                 {"Activating", false, false, true},  {"Pending", false, false, true},
                 {"Scheduled", false, false, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.state.toStdString());
        start(QStringLiteral("autodeploy"),
              QStringLiteral("{\"RequestStatus\":\"%1\",\"EnableNimoQueuedUpdates\":%2,"
                             "\"Schedule\":{\"DateTime\":\"2030-01-02T03:04:05Z\"}}")
                  .arg(c.state, c.queuedMode ? "true" : "false")
                  .toUtf8(),
              selfUpdate(c.selfUpdate));
        script->storePage(UPDATETASKQUEUE_URI, "{\"Members@odata.count\":0}");
        dataInterface->checkUpdateMode();
        ASSERT_EQ(facade->getUpdateMode(), c.queuedMode ? 83 : 84);
        auto service = manager({8, 9});
        const QString refusal =
            QString("Current deploy status is %1. stop command is not allowed").arg(c.state);
        const int refusalsBefore = log().count(refusal);
        CStopCommandExecutor executor(false, true, service, *adapter, *facade, StopCommandWaits{0, 1, 30});
        EXPECT_EQ(executor.execute(), c.allowed ? 0 : 14);
        EXPECT_EQ(log().count(refusal) - refusalsBefore, c.allowed ? 0 : 1);
    }
    EXPECT_TRUE(
        log().has("A deploy request has been Scheduled at 2030-01-02T03:04:05Z. Scheduled deploy request "
                  "will not be processed when the service is stopped."));
    EXPECT_TRUE(log().has("WYN Service accepted the stop request successfully"));
}

TEST_F(RegService, DeregisterRemovesAStoppedServiceToo)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* name;
        QList<int> statuses;
        int stopResult;
        int uninstallResult;
        bool removeProvider;
        int result;
        QStringList actions;
        QString line;
    } cases[] = {
        {"running", {8, 9}, 0, 0, true, 0, {"stop", "uninstall"}, "Service deregistration successful"},
        {"running, does not end after the stop",
         {8, 13},
         0,
         0,
         true,
         1,
         {"stop"},
         "The WYN service did not stop within 0 seconds; nothing was removed"},
        {"installed, stopped", {9}, 1, 0, false, 0, {"uninstall"}, "Service deregistration successful"},
        {"not installed",
         {10},
         1,
         0,
         false,
         1,
         {"stop"},
         "Failed to stop service. Service deregistration failed"},
        // No service to stop (the on-demand mode): the provider's removal makes it a success.
        {"not installed, provider removed",
         {10},
         1,
         0,
         true,
         0,
         {"stop"},
         "Failed to stop service. Service deregistration failed"},
        {"uninstall fails", {8, 9}, 0, 4, false, 4, {"stop", "uninstall"}, "Service deregistration failed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        start(QStringLiteral("autodeploy"));
        ASSERT_TRUE(QFile::exists("/etc/config/wyn/CWYNData.json"));
        auto service = manager(c.statuses);
        service->stopResult = c.stopResult;
        service->uninstallResult = c.uninstallResult;
        CDeregisterCommandExecutor executor(false, true, service, {}, *adapter, *facade, c.removeProvider,
                                            false, 0);
        EXPECT_EQ(executor.execute(), c.result);
        EXPECT_EQ(service->actions(), c.actions);
        EXPECT_TRUE(log().has(c.line));
        // The provider's pages are forgotten locally only when it was removed, and never under a
        // service that is still running.
        // (a stop that could not be sent found no service; one sent and not obeyed left it running).
        const bool removed = c.removeProvider && (c.result != 1 || c.stopResult != 0);
        EXPECT_EQ(QFile::exists("/etc/config/wyn/CWYNData.json"), !removed);
        EXPECT_EQ(QFile::exists("/etc/config/wyn/CWYNSettingsData.json"), !removed);
        EXPECT_EQ(script->count(REST_GET, MainUri) > 0, removed);
    }
    EXPECT_TRUE(log().has("Successfully removed WYN ZRV Provider"));
}

TEST_F(RegService, DeregisterDeletesLockFilesOnlyWhenAsked)
{
    WYN_RUN_IN_TEST_HOST();
    const QDir oldBin = CGlobal::g_wynBinDir;
    ASSERT_TRUE(QDir().mkpath("/opt/test-wyn/bin"));
    CGlobal::g_wynBinDir = QDir("/opt/test-wyn/bin");
    for (bool deleteLocks : {false, true})
    {
        start(QStringLiteral("autodeploy"));
        for (const char* name : {"/opt/test-wyn/service.lock", "/opt/test-wyn/nimorest.lock"})
            ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("x"), QString::fromLatin1(name)));
        CDeregisterCommandExecutor executor(false, true, manager({9}), {}, *adapter, *facade, true,
                                            deleteLocks, 0);
        EXPECT_EQ(executor.execute(), 0);
        EXPECT_EQ(QFile::exists("/opt/test-wyn/service.lock"), !deleteLocks);
        EXPECT_EQ(QFile::exists("/opt/test-wyn/nimorest.lock"), !deleteLocks);
    }
    EXPECT_TRUE(log().has("Deleted /opt/test-wyn/service.lock"));
    EXPECT_FALSE(log().has("ondemand.lock"));
    CGlobal::g_wynBinDir = oldBin;
}
