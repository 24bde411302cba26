// The service's automatic pass in a test host against the controller stand-in:
// the update mode decided from the controller's task queue, a controller that
// goes away during a pass and comes back, an exception inside a pass, the
// self-update watch, and the restore and provider migration steps that
// commands run first.
#include "recordsyncstate.h"
#include "installedwyn.h"
#include "nimosim.h"
#include "testhost.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

const char kState[] = "/tmp/pass-nimo-state";
const char kSeed[] = "/tmp/pass-seed";
const char kQueue[] = "/redfish/v1/UpdateService/UpdateTaskQueue";
const char kDataRecord[] = "/etc/config/wyn/CWYNData.json";
const char kSettingsRecord[] = "/etc/config/wyn/CWYNSettingsData.json";

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

QJsonObject parse(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// The one host (installedwyn.h) with a controller started from a seed that the test may add to
// first.
class CPassHost : public CWynHost
{
public:
    CPassHost() : CWynHost(Options{kState, kSeed}) {}

    bool install() { return CWynHost::install() && !seedDir().empty(); }

    // A queue item in the seed, as the controller lists it.
    bool seedQueueItem(int id, const std::string& state)
    {
        QJsonObject item;
        item["@odata.id"] = QString::fromStdString(std::string(kQueue) + "/" + std::to_string(id));
        item["@odata.type"] = "#NimoUpdateTaskQueue.v1_0_0.NimoUpdateTaskQueue";
        item["Id"] = QString::number(id);
        item["Name"] = "fw-" + QString::number(id);
        item["State"] = QString::fromStdString(state);
        item["Command"] = "ApplyUpdate";
        return seedResource(item["@odata.id"].toString(), item);
    }

    // The agent's records as an earlier run left them: the installed initial
    // values with the members a test sets.
    bool writeRecords(const QJsonObject& main, const QJsonObject& settings)
    {
        return seedRecords(main, settings);
    }

    std::string log() { return logs("wynservice*.log"); }

    bool waitForLog(const std::string& line, size_t times, int timeoutMs)
    {
        return CWynHost::waitForLog(line, times, timeoutMs, "wynservice*.log");
    }

    // The Redfish requests the controller saw, as "METHOD path" lines.
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        for (const QJsonObject& e : redfishJournal())
            if (e.contains("Method") && e.contains("Path"))
                out.push_back(e["Method"].toString().toStdString() + " " +
                              e["Path"].toString().toStdString());
        return out;
    }

    bool stopService(int service, int* exitCode) { return stopWyn(service, exitCode); }
};

bool anyRequest(const std::vector<std::string>& requests, const std::string& method,
                const std::string& pathPart)
{
    for (const std::string& r : requests)
    {
        if (r.rfind(method + " ", 0) == 0 &&
            QString::fromStdString(r).contains(QString::fromStdString(pathPart), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------- update mode

struct ModeCase
{
    std::string name;
    std::vector<std::string> items; // states of the seeded queue items
    int mode;
    const char* line;     // what the pass logs for that mode
    QJsonObject settings; // the agent's settings record
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppPassMode : public ::testing::TestWithParam<ModeCase>
{
};

TEST_P(AppPassMode, DecidedFromSeededQueue)
{
    WYN_REQUIRE_TEST_HOST();
    const ModeCase& c = GetParam();
    CPassHost p;
    ASSERT_TRUE(p.install());
    int id = 1;
    for (const std::string& state : c.items)
        ASSERT_TRUE(p.seedQueueItem(id++, state));
    ASSERT_TRUE(p.startSim());
    ASSERT_TRUE(p.writeRecords({{"Mode", "autodeploy"}, {"PollingIntervalInMinutes", 60}}, c.settings));
    const int service = p.startWyn({"/svc"});
    ASSERT_GT(service, 0) << p.host.lastError();
    const std::string detected = "Mode of update is detected as " + std::to_string(c.mode) + ".";
    ASSERT_TRUE(p.waitForLog("PollingIntervalInMinutes=", 1, 120000)) << p.log();
    const std::string log = p.log();
    EXPECT_EQ(countOf(log, "Mode of update is detected as "), 1u) << log;
    EXPECT_NE(log.find(detected), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_TRUE(p.host.isRunning(service));

    const std::vector<std::string> requests = p.requests();
    // The queue was read from the controller; nothing was deployed from it.
    EXPECT_TRUE(anyRequest(requests, "GET", "UpdateService/UpdateTaskQueue"));
    EXPECT_FALSE(anyRequest(requests, "POST", "SimpleUpdate"));
    EXPECT_FALSE(anyRequest(requests, "PATCH", "UpdateTaskQueue"));
    EXPECT_FALSE(anyRequest(requests, "DELETE", "UpdateTaskQueue"));
    const QJsonObject queue = p.resource(kQueue);
    EXPECT_EQ(queue["Members@odata.count"].toInt(), static_cast<int>(c.items.size()));
    for (size_t i = 0; i < c.items.size(); ++i)
    {
        const QJsonObject item = p.resource(QString(kQueue) + "/" + QString::number(i + 1));
        EXPECT_EQ(item["State"].toString().toStdString(), c.items[i]);
    }

    // The agent's own settings survive the pass; a finished queue restores
    // the default reboot options.
    EXPECT_EQ(parse(p.host.readFile(kDataRecord))["Mode"].toString(), "autodeploy")
        << p.host.readFile(kDataRecord);
    const QJsonObject reboot = parse(p.host.readFile(kSettingsRecord))["RebootOptions"].toObject();
    if (c.mode == 88)
    {
        EXPECT_EQ(reboot["Action"].toString(), "IfNeeded");
        EXPECT_EQ(reboot["DelaySeconds"].toInt(), 60);
        EXPECT_EQ(reboot["RebootMessage"].toString(), "Rebooting this server");
        EXPECT_TRUE(anyRequest(requests, "PATCH", "cvnwyn/Settings") ||
                    anyRequest(requests, "PUT", "cvnwyn/Settings"));
    }

    int exitCode = -1;
    ASSERT_TRUE(p.stopService(service, &exitCode));
    EXPECT_EQ(exitCode, 0) << p.log();
}

INSTANTIATE_TEST_SUITE_P(
    Queue, AppPassMode,
    ::testing::Values(
        ModeCase{"EmptyQueue",
                 {},
                 83,
                 "No action needed, firmware deployment request is empty and Nimo queue is empty.",
                 QJsonObject()},
        ModeCase{"NormalMode",
                 {"Pending"},
                 84,
                 "A legacy update is initiated on a VMWare system. Skipping the request",
                 QJsonObject{{"EnableNimoQueuedUpdates", false}}},
        ModeCase{"Pending",
                 {"Completed", "Pending"},
                 85,
                 "Component state Unknown is unknown : further processing of the Nimo queue is skipped",
                 QJsonObject()},
        ModeCase{"InProgress",
                 {"Completed", "InProgress"},
                 87,
                 "Component state Unknown is unknown : further processing of the Nimo queue is skipped",
                 QJsonObject()},
        ModeCase{"Finished",
                 {"Completed", "Completed"},
                 88,
                 "No action needed, Nimo queued firmware/software update is completed.",
                 QJsonObject{
                     {"MessageID", "NimoQueuedUpdateCompleted"},
                     {"RebootOptions",
                      QJsonObject{{"Action", "Always"}, {"DelaySeconds", 120}, {"RebootMessage", "now"}}}}}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- failures

namespace
{

// The members a pass may rewrite on its own: the service state it marks and
// the record bookkeeping.
QJsonObject withoutBookkeeping(QJsonObject record)
{
    for (const char* member : {"ServiceState", "etag", CRecordSyncState::MarkMember, "LastOperationTime"})
        record.remove(member);
    return record;
}

// A record as stored, less the bookkeeping.
QJsonObject storedRecord(CPassHost& p, const char* path)
{
    return withoutBookkeeping(parse(p.host.readFile(path)));
}

// Both records exactly as they were.
void expectRecordsKept(CPassHost& p, const QJsonObject& data, const QJsonObject& settings)
{
    EXPECT_EQ(storedRecord(p, kDataRecord), data) << p.host.readFile(kDataRecord);
    EXPECT_EQ(storedRecord(p, kSettingsRecord), settings) << p.host.readFile(kSettingsRecord);
}

// SIGUSR1 ends the service in order: exit status 0 and the pid file gone.
void expectOrderlyStop(CPassHost& p, int service)
{
    int exitCode = -1;
    ASSERT_TRUE(p.stopService(service, &exitCode));
    EXPECT_EQ(exitCode, 0) << p.log();
    EXPECT_FALSE(p.host.exists("/var/run/wynd.pid"));
}

} // namespace

// The channel breaks before the pass on service start: that pass changes no
// setting and the service goes on; once the controller answers again the next
// pass, an interval later (2 minutes, the shortest the records take), decides
// the mode and sets the agent up on the controller. The channel's one-minute
// wait for the controller and that interval make the test last about four
// minutes.
TEST(AppPass, ControllerUnreachableDuringPassThenBack)
{
    WYN_REQUIRE_TEST_HOST();
    CPassHost p;
    ASSERT_TRUE(p.install());
    ASSERT_TRUE(p.startSim());
    ASSERT_TRUE(p.writeRecords(
        {{"Mode", "autodeployreboot"}, {"PollingIntervalInMinutes", 2}},
        {{"RebootOptions",
          QJsonObject{{"Action", "Never"}, {"DelaySeconds", 300}, {"RebootMessage", "kept"}}}}));
    const QJsonObject dataBefore = withoutBookkeeping(parse(p.host.readFile(kDataRecord)));
    const QJsonObject settingsBefore = withoutBookkeeping(parse(p.host.readFile(kSettingsRecord)));
    ASSERT_TRUE(p.sim.setFaults(QJsonObject{{"BreakChannel", true}}));

    const int service = p.startWyn({"/svc"});
    ASSERT_GT(service, 0) << p.host.lastError();
    ASSERT_TRUE(p.waitForLog("PollingIntervalInMinutes=", 1, 240000)) << p.log();
    EXPECT_TRUE(p.host.isRunning(service));
    EXPECT_TRUE(p.host.exists("/var/run/wynd.pid"));
    EXPECT_EQ(p.log().find("Mode of update is detected as 83."), std::string::npos) << p.log();
    expectRecordsKept(p, dataBefore, settingsBefore);

    ASSERT_TRUE(p.sim.setFaults(QJsonObject()));
    ASSERT_TRUE(p.waitForLog("Mode of update is detected as 83.", 1, 300000)) << p.log();
    EXPECT_TRUE(p.host.isRunning(service));
    EXPECT_EQ(p.resource("/redfish/v1/Systems/1/cvnwyn")["ServiceState"].toString(), "Running");
    EXPECT_EQ(p.resource("/redfish/v1/Systems/1/cvnwyn")["Mode"].toString(), "autodeployreboot");
    EXPECT_EQ(storedRecord(p, kDataRecord), dataBefore) << p.host.readFile(kDataRecord);
    EXPECT_EQ(withoutBookkeeping(parse(p.host.readFile(kSettingsRecord)))["RebootOptions"],
              settingsBefore["RebootOptions"]);

    ASSERT_NO_FATAL_FAILURE(expectOrderlyStop(p, service));
}

// The controller is gone (its devices unmounted) for the pass on service
// start: that pass changes no setting and the service goes on; once the
// controller is back, the next pass, an interval later (2 minutes, the
// shortest the records take), decides the mode and sets the agent up on the
// controller. The test waits for that pass, about two and a half minutes.
TEST(AppPass, ControllerStoppedDuringPassThenBack)
{
    WYN_REQUIRE_TEST_HOST();
    CPassHost p;
    ASSERT_TRUE(p.install());
    ASSERT_TRUE(p.startSim());
    ASSERT_TRUE(p.writeRecords(
        {{"Mode", "autodeployreboot"}, {"PollingIntervalInMinutes", 2}},
        {{"RebootOptions",
          QJsonObject{{"Action", "Never"}, {"DelaySeconds", 300}, {"RebootMessage", "kept"}}}}));
    const QJsonObject dataBefore = withoutBookkeeping(parse(p.host.readFile(kDataRecord)));
    const QJsonObject settingsBefore = withoutBookkeeping(parse(p.host.readFile(kSettingsRecord)));
    ASSERT_TRUE(p.sim.stop());

    const int service = p.startWyn({"/svc"});
    ASSERT_GT(service, 0) << p.host.lastError();
    ASSERT_TRUE(p.waitForLog("PollingIntervalInMinutes=", 1, 120000)) << p.log();
    EXPECT_TRUE(p.host.isRunning(service));
    EXPECT_TRUE(p.host.exists("/var/run/wynd.pid"));
    EXPECT_EQ(p.log().find("Mode of update is detected as 83."), std::string::npos) << p.log();
    expectRecordsKept(p, dataBefore, settingsBefore);

    ASSERT_TRUE(p.startSim());
    ASSERT_TRUE(p.waitForLog("Mode of update is detected as 83.", 1, 240000)) << p.log();
    EXPECT_TRUE(p.host.isRunning(service));
    const QJsonObject page = p.resource("/redfish/v1/Systems/1/cvnwyn");
    EXPECT_EQ(page["ServiceState"].toString(), "Running") << p.log();
    EXPECT_EQ(page["Mode"].toString(), "autodeployreboot");
    EXPECT_EQ(storedRecord(p, kDataRecord), dataBefore) << p.host.readFile(kDataRecord);
    EXPECT_EQ(withoutBookkeeping(parse(p.host.readFile(kSettingsRecord)))["RebootOptions"],
              settingsBefore["RebootOptions"]);

    ASSERT_NO_FATAL_FAILURE(expectOrderlyStop(p, service));
}

// A queue count of the wrong type makes the pass throw. The pass is the
// protected part of a cycle: the error is logged, nothing stored is lost and
// the service goes on until it is asked to stop.
TEST(AppPass, MistypedQueueReplyFailsThePassNotTheService)
{
    WYN_REQUIRE_TEST_HOST();
    CPassHost p;
    ASSERT_TRUE(p.install());
    ASSERT_TRUE(p.startSim());
    ASSERT_TRUE(p.writeRecords({{"Mode", "autodeploy"}, {"PollingIntervalInMinutes", 60}}, {}));
    const QJsonObject dataBefore = withoutBookkeeping(parse(p.host.readFile(kDataRecord)));
    const QJsonObject settingsBefore = withoutBookkeeping(parse(p.host.readFile(kSettingsRecord)));
    QJsonObject reply;
    reply["Status"] = 200;
    reply["Path"] = kQueue;
    reply["Method"] = "GET";
    reply["Count"] = -1;
    reply["Body"] = QString::fromUtf8(
        QJsonDocument(
            QJsonObject{{"@odata.id", kQueue}, {"Members", QJsonArray()}, {"Members@odata.count", "two"}})
            .toJson(QJsonDocument::Compact));
    ASSERT_TRUE(p.sim.setFaults(QJsonObject{{"RedfishReply", reply}}));

    const int service = p.startWyn({"/svc"});
    ASSERT_GT(service, 0) << p.host.lastError();
    ASSERT_TRUE(p.waitForLog("PollingIntervalInMinutes=", 1, 120000)) << p.log();
    const std::string log = p.log();
    EXPECT_NE(log.find("Application error: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Performing deployment"), std::string::npos) << log;
    // The wait after the cycle: the service is still there a cycle later.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_TRUE(p.host.isRunning(service));
    EXPECT_TRUE(p.host.exists("/var/run/wynd.pid"));
    expectRecordsKept(p, dataBefore, settingsBefore);

    ASSERT_NO_FATAL_FAILURE(expectOrderlyStop(p, service));
    EXPECT_EQ(p.resource("/redfish/v1/Systems/1/cvnwyn")["ServiceState"].toString(), "Stopped");
}

// ---------------------------------------------------------------- restore and migration

namespace
{

// Runs `wyn` with its arguments; the result's output ends with the run's log.
CTestHost::Result wyn(CPassHost& p, const std::vector<std::string>& arguments)
{
    CTestHost::Result r = p.wyn(arguments, CTestHost::RunOptions());
    r.out += p.shell("cat $(ls -t /var/tmp/wyn/wyn*.log | head -n 1)").out;
    return r;
}

int pollingInterval(CPassHost& p)
{
    return parse(p.host.readFile(kDataRecord))["PollingIntervalInMinutes"].toInt(-1);
}

} // namespace

// The settings saved before an installation come back only into a missing
// page: a page that is there makes the backup unneeded, while an unreachable
// controller or a failed import keeps it for a later run.
TEST(AppRestore, InstallingBackupIsImportedOnlyIntoAMissingPage)
{
    WYN_REQUIRE_TEST_HOST();
    CPassHost p;
    ASSERT_TRUE(p.install());
    ASSERT_TRUE(p.startSim());
    ASSERT_TRUE(p.writeRecords({{"PollingIntervalInMinutes", 17}}, {}));
    const std::string backup = "/opt/wyn/config/backup_cfg_installing.dat";
    const std::string saved = "/tmp/saved_cfg.dat";
    CTestHost::Result r = wyn(p, {"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = wyn(p, {"-exportconfig", saved});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_TRUE(p.host.makeDir("/opt/wyn/config"));
    auto placeBackup = [&](const std::string& content)
    { return p.host.writeFile(backup, content.empty() ? p.host.readFile(saved) : content); };

    // The page is there: nothing is imported and the backup is gone.
    ASSERT_TRUE(placeBackup(""));
    r = wyn(p, {"-status"});
    EXPECT_FALSE(p.host.exists(backup)) << r.out;

    // The controller cannot be reached: the backup stays.
    ASSERT_TRUE(placeBackup(""));
    ASSERT_TRUE(p.sim.stop());
    r = wyn(p, {"-status"});
    EXPECT_TRUE(p.host.exists(backup)) << r.out;

    // A fresh controller without the page and a backup that cannot be read: kept.
    ASSERT_TRUE(placeBackup("not a backup"));
    ASSERT_TRUE(p.startSim());
    r = wyn(p, {"-status"});
    EXPECT_TRUE(p.host.exists(backup)) << r.out;
    EXPECT_NE(r.out.find("Unable to import settings from backup"), std::string::npos) << r.out;

    // A fresh controller again and the good backup: its settings are back, the backup is gone.
    ASSERT_TRUE(p.sim.stop());
    ASSERT_TRUE(p.writeRecords({{"PollingIntervalInMinutes", 5}}, {}));
    ASSERT_TRUE(placeBackup(""));
    ASSERT_TRUE(p.startSim());
    r = wyn(p, {"-status"});
    EXPECT_FALSE(p.host.exists(backup)) << r.out;
    EXPECT_NE(r.out.find("Imported settings from backup successfully"), std::string::npos) << r.out;
    EXPECT_EQ(pollingInterval(p), 17) << p.host.readFile(kDataRecord);
    EXPECT_EQ(p.resource("/redfish/v1/Systems/1/cvnwyn")["PollingIntervalInMinutes"].toInt(), 17);
}

// A provider of an older version is replaced: during a self-update the
// settings travel through the self-update backup, which is consumed; a
// self-update backup left from an earlier run is not imported, the settings
// backup is.
TEST(AppMigration, OlderProviderIsReplacedAndTheSettingsKept)
{
    WYN_REQUIRE_TEST_HOST();
    CPassHost p;
    ASSERT_TRUE(p.install());
    ASSERT_TRUE(p.startSim());
    ASSERT_TRUE(p.writeRecords({{"PollingIntervalInMinutes", 17}, {"IsSelfUpdate", true}}, {}));
    CTestHost::Result r = wyn(p, {"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string selfUpdateBackup = "/var/tmp/wyn/backup_cfg_selfupdate.dat";
    // The controller shows the agent's page as an older provider's, once.
    QJsonObject page = p.resource("/redfish/v1/Systems/1/cvnwyn");
    ASSERT_FALSE(page.isEmpty());
    page["@odata.type"] = "#WYN.v2_6_0.WYN";
    page["ServiceVersion"] = "2.6.0.0";
    const QJsonObject oldProvider{
        {"RedfishReply",
         QJsonObject{{"Method", "GET"},
                     {"Path", "/redfish/v1/systems/1/cvnwyn"},
                     {"Status", 200},
                     {"Count", 1},
                     {"Body", QString::fromUtf8(QJsonDocument(page).toJson(QJsonDocument::Compact))}}}};

    ASSERT_TRUE(p.sim.setFaults(oldProvider));
    r = wyn(p, {"-status"});
    EXPECT_NE(r.out.find("Successfully removed WYN external Provider"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Imported settings from backup successfully"), std::string::npos) << r.out;
    EXPECT_FALSE(p.host.exists(selfUpdateBackup)) << "consumed by its import";
    EXPECT_EQ(pollingInterval(p), 17) << p.host.readFile(kDataRecord);
    EXPECT_FALSE(parse(p.host.readFile(kDataRecord))["IsSelfUpdate"].toBool(true));

    // A stale self-update backup with other settings; the settings backup holds 17.
    r = wyn(p, {"-set", "PollingIntervalInMinutes=33"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = wyn(p, {"-exportconfig", selfUpdateBackup});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = wyn(p, {"-set", "PollingIntervalInMinutes=17"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_TRUE(p.sim.setFaults(oldProvider));
    r = wyn(p, {"-status"});
    EXPECT_NE(r.out.find("Successfully removed WYN external Provider"), std::string::npos) << r.out;
    EXPECT_EQ(pollingInterval(p), 17) << r.out;
    EXPECT_TRUE(p.host.exists(selfUpdateBackup)) << "not this migration's, left alone";
}

// ---------------------------------------------------------------- self-update watch

// A self-update under way holds the passes off; the 30-second re-check reads
// the agent's page from the controller, and once that shows the self-update
// finished a pass runs in the same cycle. (The watch's 6-hour limit is
// exercised with short limits in the application's unit tests.)
TEST(AppPass, SelfUpdateHoldsThePassesUntilItFinishes)
{
    WYN_REQUIRE_TEST_HOST();
    CPassHost p;
    ASSERT_TRUE(p.install());
    ASSERT_TRUE(p.startSim());
    // The installation runs: its engine (the page's state alone is no self-update).
    const std::string engineProgram = "/var/tmp/wyn/stagingdirectory/x64/tarq_bin_x64";
    ASSERT_TRUE(p.host.shell("mkdir -p /var/tmp/wyn/stagingdirectory/x64").ok());
    ASSERT_TRUE(p.host.writeFile(engineProgram,
                                 "#!/bin/sh\necho $$ > /tmp/engine.pid\n"
                                 "while [ ! -e /tmp/engine-go ]; do sleep 0.1; done\n",
                                 0755));
    const int engine = p.host.start({engineProgram});
    ASSERT_GT(engine, 0) << p.host.lastError();
    const std::string pidLine = p.host.waitForLine("/tmp/engine.pid", 10000);
    ASSERT_FALSE(pidLine.empty());
    const int enginePid = std::stoi(pidLine);
    ASSERT_TRUE(p.writeRecords({{"IsSelfUpdate", true},
                                {"SelfUpdateStatus", "InProgress"},
                                {"CVNTARQPID", enginePid},
                                {"PollingIntervalInMinutes", 60}},
                               {}));

    const int service = p.startWyn({"/svc"});
    ASSERT_GT(service, 0) << p.host.lastError();
    ASSERT_TRUE(p.waitForLog("Self update is in progress; skipping automode execution", 1, 60000)) << p.log();
    ASSERT_TRUE(p.waitForLog("Self update is in progress; waiting for completion", 1, 60000)) << p.log();
    EXPECT_EQ(p.log().find("Running automode"), std::string::npos) << p.log();

    // The new version has finished: the controller's page says so at the next re-check.
    QJsonObject page = p.resource("/redfish/v1/Systems/1/cvnwyn");
    ASSERT_FALSE(page.isEmpty());
    page["SelfUpdateStatus"] = "None";
    page["IsSelfUpdate"] = false;
    ASSERT_TRUE(p.sim.setFaults(QJsonObject{
        {"RedfishReply",
         QJsonObject{{"Method", "GET"},
                     {"Path", "/redfish/v1/systems/1/cvnwyn"},
                     {"Status", 200},
                     {"Count", 1},
                     {"Body", QString::fromUtf8(QJsonDocument(page).toJson(QJsonDocument::Compact))}}}}));
    ASSERT_TRUE(p.waitForLog("Self update process is completed", 1, 60000)) << p.log();
    ASSERT_TRUE(p.waitForLog("Running automode\n", 1, 30000)) << p.log();
    EXPECT_TRUE(p.waitForLog("Mode of update is detected as", 1, 60000)) << p.log();

    int exitCode = -1;
    ASSERT_TRUE(p.stopService(service, &exitCode));
    EXPECT_EQ(exitCode, 0) << p.log();
    ASSERT_TRUE(p.host.writeFile("/tmp/engine-go", ""));
    p.host.stop(engine, SIGKILL);
}
