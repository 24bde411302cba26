// A controller that takes every request and never answers: its replies are
// held ten minutes, far past any wait of the agent, from the first request
// on. Once one exchange has waited its whole time in vain, every later call
// costs one short ping until the controller answers again, so a command ends
// with what the local records hold and says that the controller does not
// answer, and the service's pass ends and the service stops when asked.
#include "installedwyn.h"
#include "nimosim.h"
#include "testhost.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace
{

const char kState[] = "/tmp/silent-nimo-state";
// Far longer than any wait of the agent.
const int kSilentMs = 600000;
// What a run against the silent controller may take at most: the first
// exchange's whole wait and a short check for each later call. A run that
// waits out every call takes many times longer.
const int kRunBoundMs = 240000;

// The one host (installedwyn.h), started at once.
struct CSilentHost : CWynHost
{
    CSilentHost() : CWynHost(Options{kState, "/tmp/silent-seed"}) {}

    bool start() { return install() && startSim(); }

    std::string log(const std::string& pattern) { return logs(pattern); }
};

} // namespace

TEST(AppSilentController, StatusEndsWithTheLocalReportAndSaysSo)
{
    WYN_REQUIRE_TEST_HOST();
    CSilentHost s;
    ASSERT_TRUE(s.start());
    // A first run that the controller answers leaves the local records.
    CTestHost::Result r = s.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    ASSERT_TRUE(s.sim.setFaults(QJsonObject{{"DelayMs", kSilentMs}}));

    CTestHost::RunOptions o;
    o.timeoutMs = kRunBoundMs;
    r = s.wyn({"-status"}, o);
    ASSERT_FALSE(r.timedOut) << r.describe() << s.log("wyn*.log");
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    // The report from the local records, the wait said while it lasted, and
    // a closing line on the controller.
    EXPECT_NE(r.out.find("Mode of Operation"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Polling Interval In Minutes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("seconds for Nimo to answer..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Nimo does not answer"), std::string::npos) << r.out;
}

TEST(AppSilentController, ServicePassEndsAndTheServiceStops)
{
    WYN_REQUIRE_TEST_HOST();
    CSilentHost s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.sim.setFaults(QJsonObject{{"DelayMs", kSilentMs}}));

    const int service = s.startWyn({"/svc"});
    ASSERT_GT(service, 0) << s.host.lastError();
    // The first pass is over when the service names its interval.
    const bool passEnded = waitFor(
        [&]() { return s.log("wynservice*.log").find("PollingIntervalInMinutes=") != std::string::npos; },
        kRunBoundMs);
    if (!passEnded)
        s.host.signal(service, SIGKILL);
    ASSERT_TRUE(passEnded) << s.log("wynservice*.log");
    EXPECT_NE(s.log("wynservice*.log").find("seconds for Nimo to answer..."), std::string::npos);

    ASSERT_TRUE(s.host.signal(service, SIGUSR1));
    const CTestHost::Result ended = s.host.wait(service, 60000);
    EXPECT_FALSE(ended.timedOut) << s.log("wynservice*.log");
    EXPECT_EQ(ended.exitCode, 0) << ended.describe();
    EXPECT_NE(s.log("wynservice*.log").find("Service stopped"), std::string::npos);
}
