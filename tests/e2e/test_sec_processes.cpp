// Processes of other accounts and an administrator's own tools, named like the deployment engine
// and the agent, beside the installed wyn in a test host: the agent knows the engine and its own
// service by their owner and program, so none of them refuses a walk, a stage or a deregistration,
// or keeps a stale deployment open.
#include "queue_e2e_util.h"
#include "test_registration_util.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace queuee2e;

namespace
{

const std::vector<std::string> kAsUser = {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"};
const char kRefusedEngine[] = "An instance of TARQ is already running";
const char kRefusedService[] = "WYN initialization is in progress";

std::vector<std::string> asUser(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), kAsUser.begin(), kAsUser.end());
    return argv;
}

// The processes that used to pass for the engine or the agent's service, each started and seen
// running (it leaves a mark first); their ids, for the test's end.
std::vector<int> startLookAlikes(CTestHost& host)
{
    EXPECT_TRUE(host.makeDir("/tmp/alice"));
    EXPECT_TRUE(
        host.writeFile("/tmp/alice/wyn", "#!/bin/sh\ntouch /tmp/alike.5\nwhile :; do sleep 1; done\n", 0755));
    EXPECT_TRUE(host.writeFile("/tmp/alice/cvnoncfg", "settings\n"));
    EXPECT_TRUE(host.shell("chown -R 1000:1000 /tmp/alice").ok());
    const std::vector<std::vector<std::string>> lookAlikes = {
        // Another account's program with an engine name in its arguments.
        asUser({"python3", "-c", "import time; open('/tmp/alike.1', 'w').close(); time.sleep(900)",
                "tarq_service_x64"}),
        // An administrator's watchers.
        {"sh", "-c", "touch /tmp/alike.2; exec env TERM=xterm watch -n 60 pgrep -a tarq_bin_x64 > /dev/null"},
        {"sh", "-c", "touch /tmp/alike.3; exec tail -F /var/log/tarq_bin_x64"},
        // A sleep started under an engine's name, from outside the agent's folders.
        {"bash", "-c", "touch /tmp/alike.4; exec -a /tmp/nowhere/tarq_bin_x64 sleep 900"},
        // Another account's script named as the agent, with the service's argument.
        asUser({"/tmp/alice/wyn", "/svc"}),
        // Another account's editor on a file named as an engine program.
        asUser({"sh", "-c", "touch /tmp/alike.6; exec tail -f /tmp/alice/cvnoncfg"}),
    };
    std::vector<int> ids;
    for (size_t i = 0; i < lookAlikes.size(); ++i)
    {
        const int id = host.start(lookAlikes[i]);
        EXPECT_GT(id, 0) << host.lastError();
        ids.push_back(id);
        EXPECT_TRUE(host.waitForPath("/tmp/alike." + std::to_string(i + 1), 30000)) << i;
    }
    for (int id : ids)
        EXPECT_TRUE(host.isRunning(id)) << id;
    return ids;
}

void stopAll(CTestHost& host, const std::vector<int>& ids)
{
    for (int id : ids)
        host.stop(id, SIGKILL);
}

} // namespace

// A walk of the controller's queue (an item that needs no engine), a stage and a deregistration
// with a recovery file waiting, while the look-alikes run: none of them is refused for them.
TEST(SecProcesses, LookAlikesOfTheEngineAndTheServiceRefuseNoRoad)
{
    WYN_REQUIRE_TEST_HOST();
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addItem(1, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}});
    ASSERT_TRUE(q.start());
    const std::vector<int> lookAlikes = startLookAlikes(q.host);

    const CTestHost::Result walk = q.deploy();
    EXPECT_FALSE(contains(walk.out, kRefusedEngine)) << walk.describe();
    const std::vector<std::string> patches = q.patchesOf(1);
    ASSERT_FALSE(patches.empty()) << walk.describe() << q.runLog();
    EXPECT_EQ(object(patches.back())["State"].toString(), "Complete") << patches.back();

    const CTestHost::Result stage = q.wyn({"-stage"}, 300000);
    EXPECT_FALSE(contains(stage.out, kRefusedEngine)) << stage.describe();

    // The recovery file of an interrupted initialisation makes every command ask whether the
    // service runs; a script of another account's named wyn is no service.
    ASSERT_TRUE(q.host.writeFile("/usr/local/wyn/wyn_recovery.dat", ""));
    const CTestHost::Result deregister = q.wyn({"-deregister"}, 300000);
    EXPECT_FALSE(contains(deregister.out, kRefusedService)) << deregister.describe();
    EXPECT_TRUE(contains(deregister.out, "Successfully removed WYN ZRV Provider")) << deregister.describe();

    stopAll(q.host, lookAlikes);
}

// A deployment killed in "Installing" with no engine recorded is closed by -clearstaging while the
// look-alikes run: no engine runs behind it.
TEST(SecProcesses, LookAlikesKeepNoStaleDeploymentOpen)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                             {{"Mode", "ondemand"}, {"CVNTARQPID", 0}, {"PollingIntervalInMinutes", 60}}));
    ASSERT_TRUE(h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                             {{"RequestStatus", "Installing"},
                              {"UriBaseline", "http://127.0.0.1/baseline.iso"},
                              {"EnableNimoQueuedUpdates", false}}));
    ASSERT_TRUE(h.startSim());
    const std::vector<int> lookAlikes = startLookAlikes(h.host);
    const CTestHost::Result r = h.wyn({"-clearstaging"});
    EXPECT_EQ(h.resource("/redfish/v1/Systems/1/cvnwyn/settings")["RequestStatus"].toString().toStdString(),
              "InstallFailed")
        << r.describe() << h.runLogs();
    stopAll(h.host, lookAlikes);
}

// DEPLOYFINISH waits for the engine whose pid the deploy road recorded, with its start beside it:
// a process of that pid that started at another time (the engine gone, its pid given to a later
// engine run) is not waited for; the process that started then is.
TEST(SecProcesses, DeployFinishWaitsOnlyForTheRecordedStartOfTheEngine)
{
    WYN_REQUIRE_TEST_HOST();
    const std::string staged = "/var/tmp/wyn/stagingdirectory/x64/tarq_bin_x64";
    for (const bool sameStart : {false, true})
    {
        SCOPED_TRACE(sameStart ? "the start recorded" : "another start recorded");
        CRegistrationHost h;
        ASSERT_TRUE(h.install());
        ASSERT_TRUE(h.host.writeFile(staged,
                                     "#!/bin/sh\n"
                                     "echo $$ > /tmp/engine.pid\n"
                                     "while [ ! -e /tmp/engine-go ]; do sleep 0.1; done\n",
                                     0755));
        const int engine = h.host.start({staged});
        ASSERT_GT(engine, 0) << h.host.lastError();
        const std::string pidLine = h.host.waitForLine("/tmp/engine.pid", 10000);
        ASSERT_FALSE(pidLine.empty());
        const std::string pid = std::to_string(std::stoi(pidLine));
        ASSERT_TRUE(
            h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                         {{"Mode", "ondemand"}, {"IsSelfUpdate", true}, {"CVNTARQPID", std::stoi(pid)}}));
        ASSERT_TRUE(h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                                 {{"RequestStatus", "Installing"}}));
        ASSERT_TRUE(h.startSim());
        ASSERT_EQ(h.wyn({"-status"}).exitCode, 0) << h.runLogs();
        // The kernel's start time of the process (clock ticks after boot, the 22nd field of its
        // stat) and the boot's id, as the deploy road records them; one tick later for another.
        const CTestHost::Result stamp =
            h.host.shell("set -- $(sed 's/.*) //' /proc/" + pid + "/stat); echo $((${20} + " +
                         (sameStart ? "0" : "1") + "))@$(cat /proc/sys/kernel/random/boot_id)");
        ASSERT_TRUE(stamp.ok()) << stamp.describe();
        ASSERT_TRUE(h.host.writeFile("/etc/config/wyn/CVNTARQPID.start", pid + " " + stamp.out, 0600));

        // The installer's recovery file: DEPLOYFINISH finishes the installation it belongs to.
        ASSERT_TRUE(h.host.writeFile("/usr/local/wyn/wyn_recovery.dat", ""));
        const int finish = h.startWyn({"-deployfinish", "wynreturncode=1"});
        ASSERT_GT(finish, 0) << h.host.lastError();
        if (sameStart)
        {
            const bool waits =
                waitFor([&] { return contains(h.runLogs(), "Waiting for TARQ to exit"); }, 120000);
            if (!waits)
                h.host.writeFile("/tmp/engine-go", "");
            ASSERT_TRUE(waits)
                << h.host.output(finish) << h.host.wait(finish, 60000).describe()
                << h.host
                       .shell("ls -l /var/tmp/wyn /etc/config/wyn; cat /etc/config/wyn/CWYNData.json "
                              "/etc/config/wyn/CVNTARQPID.start; ps -ef")
                       .out;
            EXPECT_TRUE(h.host.isRunning(finish)) << "it waits while that engine runs";
            ASSERT_TRUE(h.host.writeFile("/tmp/engine-go", ""));
        }
        const CTestHost::Result r = h.host.wait(finish, 240000);
        EXPECT_FALSE(r.timedOut) << r.describe();
        EXPECT_EQ(contains(h.host.output(finish), "Deployment in progress..."), sameStart)
            << h.host.output(finish) << h.runLogs();
        EXPECT_TRUE(contains(h.runLogs(), "Check for TARQ PID " + pid))
            << h.host.output(finish) << h.runLogs();
        if (!sameStart)
        {
            EXPECT_TRUE(h.host.isRunning(engine)) << "it ended while the process of that pid still ran";
        }
        h.host.writeFile("/tmp/engine-go", "");
        h.host.stop(engine, SIGKILL);
    }
}
