// A controller that takes every request and never answers: its replies are
// held ten minutes, far past any wait of the agent, from the first request
// on. Once one exchange has waited its whole time in vain and the check that
// follows (a ping with the same wait) went unanswered too, later calls fail at
// once, so a command ends with what the local records hold, shows what it
// could not read as not read and says that the controller does not answer,
// and the service's pass ends and the service stops when asked.
//
// A controller that is slow, not silent: after one reply later than the
// agent's wait, it answers every request, only slowly. It is waited for as
// any request would be: a command shows the controller's values, and a
// service that found it silent in one pass recovers at its next.
#include "installedwyn.h"
#include "nimosim.h"
#include "testhost.h"

#include <QJsonArray>
#include <QJsonDocument>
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
// The channel command of the Redfish requests (the BLOB command) and of the ping.
const int kBlobCommand = 0x011C;
const int kPingCommand = 0x0FFF;
// Slower than the agent's old short check of an away controller (2 s), far
// inside any request's wait.
const int kSlowMs = 2500;

// The one host (installedwyn.h), started at once.
struct CSilentHost : CWynHost
{
    CSilentHost() : CWynHost(Options{kState, "/tmp/silent-seed"}) {}

    bool start() { return install() && startSim(); }

    std::string log(const std::string& pattern) { return logs(pattern); }

    // The main record as an earlier run left it: the installed initial values
    // with the members given.
    bool writeMainRecord(const QJsonObject& members)
    {
        return seedRecord("CWYNData.json", InitialMain, members);
    }
};

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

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
    // What the controller did not give is shown as not read, and no hint
    // sends the user after credentials.
    EXPECT_NE(r.out.find("Nimo Security Mode......................: Not read from Nimo"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Nimo CAC Strict Mode....................: Not read from Nimo"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Security Mode......................: None"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("nimousername"), std::string::npos) << r.out;
}

TEST(AppSlowController, StatusWaitsForASlowControllerAfterOneLateReply)
{
    WYN_REQUIRE_TEST_HOST();
    CSilentHost s;
    ASSERT_TRUE(s.start());
    CTestHost::Result r = s.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // The first Redfish request's reply comes after every wait of the agent;
    // from then on every reply, pings too, comes 2.5 s late.
    ASSERT_TRUE(s.sim.setFaults(QJsonObject{
        {"DelayReplies", QJsonArray{QJsonObject{{"Command", kBlobCommand}, {"Ms", kSilentMs}, {"Count", 1}},
                                    QJsonObject{{"Ms", kSlowMs}}}}}));

    CTestHost::RunOptions o;
    o.timeoutMs = 2 * kRunBoundMs;
    r = s.wyn({"-status"}, o);
    ASSERT_FALSE(r.timedOut) << r.describe() << s.log("wyn*.log");
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_NE(r.out.find("Nimo Security Mode......................: Production"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Nimo CAC Strict Mode....................: Off"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Nimo does not answer"), std::string::npos) << r.out;
    // Every reply is late: the wait is said once, not once a reply.
    EXPECT_EQ(countOf(r.out, "seconds for Nimo to answer..."), 1u) << r.out;
    EXPECT_EQ(r.out.find("Communication to Nimo failed"), std::string::npos) << r.out;
    EXPECT_EQ(s.log("wyn*.log").find("Nimo is not answering"), std::string::npos);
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

// The first pass finds the controller silent and ends; the controller then
// answers, its pings slowly (past the agent's old short check) and its
// requests at once. The next pass, an interval later (2 minutes, the
// shortest the records take), checks again with a whole wait and does its
// work.
TEST(AppSlowController, ServiceRecoversAtItsNextPass)
{
    WYN_REQUIRE_TEST_HOST();
    CSilentHost s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(
        s.writeMainRecord(QJsonObject{{"Mode", "autodeployreboot"}, {"PollingIntervalInMinutes", 2}}));
    ASSERT_TRUE(s.sim.setFaults(QJsonObject{{"DelayMs", kSilentMs}}));

    const int service = s.startWyn({"/svc"});
    ASSERT_GT(service, 0) << s.host.lastError();
    const bool passEnded = waitFor(
        [&]() { return s.log("wynservice*.log").find("PollingIntervalInMinutes=") != std::string::npos; },
        kRunBoundMs);
    if (!passEnded)
        s.host.signal(service, SIGKILL);
    ASSERT_TRUE(passEnded) << s.log("wynservice*.log");
    EXPECT_EQ(s.log("wynservice*.log").find("Mode of update is detected as 83."), std::string::npos);

    ASSERT_TRUE(s.sim.setFaults(
        QJsonObject{{"DelayReplies", QJsonObject{{"Command", kPingCommand}, {"Ms", kSlowMs}}}}));
    const bool recovered =
        waitFor([&]() { return countOf(s.log("wynservice*.log"), "Mode of update is detected as 83.") >= 1; },
                2 * kRunBoundMs);
    EXPECT_TRUE(recovered) << s.log("wynservice*.log");
    EXPECT_EQ(s.resource("/redfish/v1/Systems/1/cvnwyn")["ServiceState"].toString(), "Running");

    ASSERT_TRUE(s.host.signal(service, SIGUSR1));
    const CTestHost::Result ended = s.host.wait(service, 120000);
    EXPECT_FALSE(ended.timedOut) << s.log("wynservice*.log");
    EXPECT_EQ(ended.exitCode, 0) << ended.describe();
}

// A command that changes the mode and starts the service: past the first
// exchange's wait, its writes to the controller and its health-log posts
// (whose channel is reset after each failed post) fail at once, so it ends
// well inside twice that wait, keeps the mode it could not send and says so.
TEST(AppSilentController, SetModeEndsAndKeepsTheModeItCouldNotSend)
{
    WYN_REQUIRE_TEST_HOST();
    CSilentHost s;
    ASSERT_TRUE(s.start());
    CTestHost::Result r = s.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    ASSERT_TRUE(s.sim.setFaults(QJsonObject{{"DelayMs", kSilentMs}}));

    // The first exchange and its check take two minutes; every further wait
    // of a minute (a health-log post) would pass this bound.
    CTestHost::RunOptions o;
    o.timeoutMs = 200000;
    r = s.wyn({"-set", "mode=autodeploy"}, o);
    const std::string runLog = s.log("wyn*.log");
    ASSERT_FALSE(r.timedOut) << r.describe() << runLog;
    EXPECT_NE(r.out.find("Nimo did not answer in time"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The controller does not have Mode yet"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Registration successful"), std::string::npos) << r.out;
    EXPECT_EQ(
        QJsonDocument::fromJson(QByteArray::fromStdString(s.host.readFile("/etc/config/wyn/CWYNData.json")))
            .object()["Mode"]
            .toString()
            .toStdString(),
        "autodeploy");
    EXPECT_NE(runLog.find("Log to Vaviveda failed"), std::string::npos) << runLog;
}
