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

// The record names a live process: only when it still runs one of the engine's programs (here a
// script named as the engine, run by sh as an interpreter runs it) is the deployment not over. An id
// the engine held that now names another program (pid reuse) closes it like any other stale state.
TEST(DeployStale, RecordedEngineKeepsTheDeploymentOpenOnlyWhileItIsTheEngine)
{
    WYN_REQUIRE_TEST_HOST();
    const struct Case
    {
        const char* name;
        std::vector<std::string> process;
        const char* state;
    } cases[] = {
        {"the engine's program", {"sh", "/tmp/x64/tarq_bin_x64"}, "Installing"},
        {"another program", {"sh", "-c", "echo $$ > /tmp/engine.pid; exec sleep 600"}, "InstallFailed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRegistrationHost h;
        ASSERT_TRUE(h.install());
        ASSERT_TRUE(h.host.writeFile("/tmp/x64/tarq_bin_x64",
                                     "echo $$ > /tmp/engine.pid\n"
                                     "while [ ! -e /tmp/engine-go ]; do sleep 0.1; done\n"));
        const int engine = h.host.start(c.process);
        ASSERT_GT(engine, 0) << h.host.lastError();
        ASSERT_TRUE(h.host.waitForPath("/tmp/engine.pid", 10000));
        const int pid = std::stoi(h.host.readFile("/tmp/engine.pid"));
        ASSERT_TRUE(killedDeployment(h, "ondemand", pid));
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
