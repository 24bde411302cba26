// A deployment killed before it ended leaves the request "Installing": the next clear-staging
// command (and deploy command) and the service's pass close it when no deployment and no engine run
// behind it, and leave it alone while one does.
#include "test_registration_util.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{

const QString kSettings = QStringLiteral("/redfish/v1/Systems/1/cvnwyn/settings");

// A host whose last deployment was killed in "Installing" with the engine process given (0: none
// was recorded).
bool killedDeployment(CRegistrationHost& h, const char* mode, int enginePid)
{
    return h.install() &&
           h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                        {{"Mode", mode}, {"CVNTARQPID", enginePid}, {"PollingIntervalInMinutes", 60}}) &&
           h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                        {{"RequestStatus", "Installing"},
                         {"UriBaseline", "http://127.0.0.1/baseline.iso"},
                         {"EnableNimoQueuedUpdates", false}}) &&
           h.startSim();
}

} // namespace

TEST(DeployStale, KilledDeploymentIsClosedByTheNextCommand)
{
    WYN_REQUIRE_TEST_HOST();
    {
        const char* command = "-clearstaging";
        CRegistrationHost h;
        ASSERT_TRUE(killedDeployment(h, "ondemand", 0));
        const CTestHost::Result r = h.wyn({command});
        const QJsonObject settings = h.resource(kSettings);
        EXPECT_EQ(settings["RequestStatus"].toString(), "InstallFailed") << r.describe() << h.runLogs();
        EXPECT_EQ(settings["MessageID"].toString(), "RecoveryDeployFailed") << r.describe();
        // The run log wraps long lines: blanks and line ends are left out of the comparison.
        std::string log = h.runLogs();
        log.erase(std::remove_if(log.begin(), log.end(), [](char c) { return c == ' ' || c == '\n'; }),
                  log.end());
        EXPECT_TRUE(contains(log, "thelastdeploymentwasinterrupted")) << h.runLogs();
    }
}

// The record names a live process: only while it is root's run of an engine program in the
// agent's staging folder (here a script named as the engine, started as the agent starts it), and
// the process that started when the record beside the pid says, is the deployment not over. An id
// that now names another program (pid reuse), a program started under an engine's name, or the
// engine's script read by a shell is no engine: the state is closed like any other stale state.
TEST(DeployStale, RecordedEngineKeepsTheDeploymentOpenOnlyWhileItIsTheEngine)
{
    WYN_REQUIRE_TEST_HOST();
    const std::string staged = "/var/tmp/wyn/stagingdirectory/x64/tarq_bin_x64";
    enum Start
    {
        NotRecorded,
        RecordedAsIs,
        RecordedOtherwise
    };
    const struct Case
    {
        const char* name;
        std::vector<std::string> process;
        Start start;
        const char* state;
    } cases[] = {
        {"the engine's program", {staged}, NotRecorded, "Installing"},
        {"the engine's program, started when recorded", {staged}, RecordedAsIs, "Installing"},
        // An engine program of root's that runs keeps any deployment open, whatever its start: a
        // later process given the recorded id is told apart where the pid itself is waited for
        // (SecProcesses.DeployFinishWaitsOnlyForTheRecordedStartOfTheEngine).
        {"an engine of root's started after the record", {staged}, RecordedOtherwise, "Installing"},
        {"another program",
         {"sh", "-c", "echo $$ > /tmp/engine.pid; exec sleep 600"},
         NotRecorded,
         "InstallFailed"},
        {"a sleep started under the engine's name",
         {"bash", "-c", "echo $$ > /tmp/engine.pid; exec -a " + staged + " sleep 600"},
         NotRecorded,
         "InstallFailed"},
        {"the engine's program run by a shell as its script", {"sh", staged}, NotRecorded, "InstallFailed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRegistrationHost h;
        ASSERT_TRUE(h.install());
        ASSERT_TRUE(h.host.writeFile(staged,
                                     "#!/bin/sh\n"
                                     "echo $$ > /tmp/engine.pid\n"
                                     "while [ ! -e /tmp/engine-go ]; do sleep 0.1; done\n",
                                     0755));
        const int engine = h.host.start(c.process);
        ASSERT_GT(engine, 0) << h.host.lastError();
        const std::string pidLine = h.host.waitForLine("/tmp/engine.pid", 10000);
        ASSERT_FALSE(pidLine.empty());
        const int pid = std::stoi(pidLine);
        ASSERT_TRUE(killedDeployment(h, "ondemand", pid));
        if (c.start != NotRecorded)
        {
            // The start beside the pid, as the deploy road records it: the kernel's start time
            // (clock ticks after boot, the 22nd field) and the boot's id.
            const CTestHost::Result stamp = h.host.shell(
                "set -- $(sed 's/.*) //' /proc/" + std::to_string(pid) + "/stat); echo $((${20} + " +
                (c.start == RecordedAsIs ? "0" : "1") + "))@$(cat /proc/sys/kernel/random/boot_id)");
            ASSERT_TRUE(stamp.ok()) << stamp.describe();
            ASSERT_TRUE(h.host.writeFile("/etc/config/wyn/CVNTARQPID.start",
                                         std::to_string(pid) + " " + stamp.out, 0600));
        }
        const CTestHost::Result r = h.wyn({"-clearstaging"});
        EXPECT_EQ(h.resource(kSettings)["RequestStatus"].toString().toStdString(), c.state)
            << r.describe() << h.runLogs();
        ASSERT_TRUE(h.host.writeFile("/tmp/engine-go", ""));
        h.host.stop(engine, SIGKILL);
    }
}

// The service's pass closes it too, before it decides what the pass does.
TEST(DeployStale, KilledDeploymentIsClosedByTheServicePass)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(killedDeployment(h, "autodeploy", 0));
    const int service = h.startWyn({"/svc"});
    ASSERT_GT(service, 0) << h.host.lastError();
    EXPECT_TRUE(
        waitFor([&] { return h.resource(kSettings)["RequestStatus"].toString() == "InstallFailed"; }, 120000))
        << h.runLogs();
    EXPECT_EQ(h.resource(kSettings)["MessageID"].toString(), "RecoveryDeployFailed");
    h.host.signal(service, SIGUSR1);
    h.host.wait(service, 60000);
}
