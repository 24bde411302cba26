// The service killed (SIGKILL) inside a queue item's work, then started again as a boot or an
// administrator would: the restarted agent finishes the item from what the host shows, and the
// controller and the host agree afterwards.
#include "queue_e2e_util.h"
#include "test_registration_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace queuee2e;

namespace
{

const char kResetDoneAfterRestart[] =
    R"({"Result":{"MessageId":"Success"},"ResultLog":"!WYN!","State":"Complete"})";

// SIGKILL. A write that the controller holds does not end before the hold is let go, so release
// lets it go after the signal: the agent is gone without running another instruction.
void killService(CQueueHost& q, int service, const std::function<bool()>& release = nullptr)
{
    q.host.signal(service, SIGKILL);
    if (release)
    {
        ASSERT_TRUE(release());
    }
    ASSERT_FALSE(q.host.wait(service, 60000).timedOut) << "the killed service did not end";
}

// A kill point in the reset's window: this many Redfish requests answered after the item was
// marked "InProgress" (the PATCH and the agent's read-back of the item); the controller holds the
// reply to the next one, so the agent waits there for the kill.
struct KillPoint
{
    const char* name;
    int requests;
};

void PrintTo(const KillPoint& p, std::ostream* os)
{
    *os << p.name;
}

class QueueResetKill : public ::testing::TestWithParam<KillPoint>
{
};

// Whether a process of the host runs (an ended one that waits to be reaped does not).
bool runsInHost(CQueueHost& q, const std::string& pid)
{
    bool ok = false;
    const std::string stat = q.host.readFile("/proc/" + pid + "/stat", &ok);
    const size_t name = stat.rfind(')');
    return ok && name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z' &&
           stat[name + 2] != 'X';
}

} // namespace

// Killed anywhere between marking the reset item "InProgress" and asking the host to reboot: the
// item is not reported done, and the restarted service resets the server once and reports it.
TEST_P(QueueResetKill, RestartResetsOnceAndReportsTheItem)
{
    WYN_REQUIRE_TEST_HOST();
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addItem(1, {{"Command", "ResetServer"}});
    // Armed before the service starts, so the agent stops exactly at the case's point: the
    // marking's read-back and then the case's requests are answered.
    const int answered = 1 + GetParam().requests;
    ASSERT_TRUE(q.start());
    CHold hold = q.holdReplies(CQueueHost::holdAfterFirstPatch(1, answered)["HoldReplies"].toObject());
    ASSERT_TRUE(q.serviceMode("autodeploy"));
    int service = q.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    // The agent waits for a held reply; or it asked for the reboot, or ended, before the point.
    ASSERT_TRUE(hold.waitHeld(1, 240000) || q.rebootRequests() > 0 || !q.host.isRunning(service))
        << q.runLog();
    killService(q, service, [&] { return hold.release(); });
    ASSERT_EQ(q.rebootRequests(), 0) << "the kill came after the reboot was asked for: not in the window";
    ASSERT_GT(q.heldReplies(), 0) << "the service ended before the point" << q.runLog();
    ASSERT_EQ(q.requestsAfterFirstPatch(1), answered) << "killed elsewhere than at the point";
    ASSERT_EQ(q.requestAfterFirstPatch(1, 1), ("GET " + kQueuePath + "1").toLower().toStdString())
        << "the marking ends with the item's read-back";
    EXPECT_EQ(q.item(1)["State"].toString(), "InProgress") << "not reported done before the reset";
    for (const std::string& patch : q.patchesOf(1))
        EXPECT_EQ(patch, kInProgress);

    service = q.startWyn({"/svc"});
    ASSERT_TRUE(waitFor([&] { return q.item(1)["State"].toString() == "Complete"; }, 240000)) << q.runLog();
    EXPECT_EQ(q.patchesOf(1).back(), kResetDoneAfterRestart);
    EXPECT_EQ(q.rebootRequests(), 1) << "the server is reset exactly once";
    EXPECT_TRUE(q.logHas("was interrupted before the host rebooted; resetting the server now")) << q.runLog();
    q.stopWyn(service);
    EXPECT_EQ(q.rebootRequests(), 1);
}

INSTANTIATE_TEST_SUITE_P(Window, QueueResetKill,
                         ::testing::Values(KillPoint{"RightAfterInProgress", 0},
                                           KillPoint{"AfterOneRequest", 1},
                                           KillPoint{"AfterThreeRequests", 3},
                                           KillPoint{"AfterSixRequests", 6}),
                         [](const ::testing::TestParamInfo<KillPoint>& info) { return info.param.name; });

// Killed while esxcli applies the component (the host finishes the apply), before the item is
// reported: the restarted service reports it Complete from the host's packages and installs
// nothing twice.
TEST(QueueKill, InstallInterruptedIsReportedFromTheHost)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(1, softwareComponent("sw.zip", "drv"));
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw.zip"}});
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(q.serviceMode("autodeploy"));
    // The host holds the apply, so the kill lands while it is at work.
    CHold hold = q.holdCalls("esxcli", {"software component apply *", "software vib install *"});
    int service = q.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(hold.waitHeld(1, 240000) || !q.host.isRunning(service)) << q.runLog();
    ASSERT_FALSE(hold.heldCalls().empty()) << "the service ended before it installed" << q.runLog();
    killService(q, service);
    ASSERT_TRUE(hold.release());
    ASSERT_TRUE(waitFor([&] { return q.installed()["vibs"].toObject().contains("drv"); }, 120000))
        << "the host finishes the apply";
    ASSERT_EQ(q.patchesOf(1), std::vector<std::string>{kInProgress}) << "killed before the report";

    service = q.startWyn({"/svc"});
    ASSERT_TRUE(waitFor([&] { return q.item(1)["State"].toString() != "InProgress"; }, 240000)) << q.runLog();
    const QJsonObject item = q.item(1);
    EXPECT_EQ(item["State"].toString(), "Complete") << compact(item);
    EXPECT_EQ(item["Result"].toObject()["MessageId"].toString(), "Success") << compact(item);
    EXPECT_EQ(q.installCalls(), 1) << "installed once";
    EXPECT_TRUE(q.logHas("Component sw.zip of the interrupted item " + kQueuePath.toStdString() +
                         "1 is installed on the host: drv 1.0-1; the item is reported Complete"))
        << q.runLog();
    q.stopWyn(service);
}

// An administrator interrupts `wyn -deploy` (Ctrl-C, or a SIGTERM) while esxcli applies the
// component: the agent ends as after a kill and the installer goes on by itself. While it runs
// the next run is kept off; once it has ended the next run judges the item from the host and says
// on the console which item it settled, what the host showed and what it reported.
TEST(QueueKill, AnInterruptedDeployIsSettledFromTheHostAndSaysSo)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    for (const int sig : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        CQueueHost q;
        ASSERT_TRUE(q.prepare());
        q.addComponent(1, softwareComponent("sw.zip", "drv"));
        q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw.zip"}});
        ASSERT_TRUE(q.start());
        CHold hold = q.holdCalls("esxcli", {"software component apply *", "software vib install *"});
        const int deploy = q.startWyn({"-deploy"});
        ASSERT_GT(deploy, 0);
        ASSERT_TRUE(hold.waitHeld(1, 240000) || !q.host.isRunning(deploy)) << q.runLog();
        ASSERT_FALSE(hold.heldCalls().empty()) << "the deployment ended before it installed" << q.runLog();
        // The held call notes its pid, which stays the installer's (the stand-in execs its engine).
        const std::string held = q.host.readFile("/etc/wyn-sim/hold/esxcli/held");
        const std::string installer = held.substr(0, held.find(' '));
        ASSERT_FALSE(installer.empty());
        ASSERT_TRUE(q.walkLockNamesItsInstaller()) << q.host.readFile(CQueueHost::kWalkLock) << q.runLog();
        ASSERT_TRUE(q.host.signal(deploy, sig));
        const CTestHost::Result interrupted = q.host.wait(deploy, 60000);
        ASSERT_FALSE(interrupted.timedOut) << "the interrupted deployment did not end";
        EXPECT_EQ(q.item(1)["State"].toString(), "InProgress");

        const CTestHost::Result kept = q.deploy();
        EXPECT_TRUE(contains(kept.out, "Another update is in progress on this host")) << kept.describe();
        EXPECT_EQ(q.item(1)["State"].toString(), "InProgress") << "not judged while its installer runs";

        ASSERT_TRUE(hold.release());
        ASSERT_TRUE(waitFor([&] { return q.installed()["vibs"].toObject().contains("drv"); }, 120000))
            << "the installer finishes by itself";
        // The installer's files are written before its process is gone.
        ASSERT_TRUE(waitFor([&] { return !runsInHost(q, installer); }, 120000))
            << "the installer did not end";
        const CTestHost::Result settled = q.deploy();
        EXPECT_TRUE(
            contains(settled.out, "Component sw.zip of the interrupted item " + kQueuePath.toStdString() +
                                      "1 is installed on the host: drv 1.0-1; the item is reported Complete"))
            << settled.describe();
        EXPECT_EQ(q.item(1)["State"].toString(), "Complete") << compact(q.item(1));
        EXPECT_EQ(q.installCalls(), 1) << "installed once";
    }
}
