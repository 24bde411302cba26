// The service killed (SIGKILL) inside a queue item's work, then started again as a boot or an
// administrator would: the restarted agent finishes the item from what the host shows, and the
// controller and the host agree afterwards.
#include "queue_e2e_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace queuee2e;

namespace
{

const char kResetDoneAfterRestart[] =
    R"({"Result":{"MessageId":"Success"},"ResultLog":"!WYN!","State":"Complete"})";

int startService(CQueueHost& q)
{
    const int service = q.host.start({"/opt/wyn/bin/wyn", "/svc"});
    EXPECT_GT(service, 0) << q.host.lastError();
    return service;
}

void killService(CQueueHost& q, int service)
{
    ASSERT_TRUE(q.host.signal(service, SIGKILL));
    q.host.wait(service, 30000);
}

void stopService(CQueueHost& q, int service)
{
    q.host.signal(service, SIGUSR1);
    q.host.wait(service, 60000);
}

// A kill point in the reset's window: this many Redfish requests answered after the item was
// marked "InProgress" (each reply held back, so the kill lands before the next one).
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

} // namespace

// Killed anywhere between marking the reset item "InProgress" and asking the host to reboot: the
// item is not reported done, and the restarted service resets the server once and reports it.
TEST_P(QueueResetKill, RestartResetsOnceAndReportsTheItem)
{
    WYN_REQUIRE_TEST_HOST();
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addItem(1, {{"Command", "ResetServer"}});
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(q.serviceMode("autodeploy"));
    int service = startService(q);
    ASSERT_GT(service, 0);
    // Once the walk reads the item every reply is held back, so the count below stops the agent
    // where it is.
    ASSERT_TRUE(waitFor([&] { return q.getsOf(kQueuePath + "1") > 0; }, 240000)) << q.runLog();
    ASSERT_TRUE(q.sim.setFaults(QJsonObject{{"DelayMs", 1500}}));
    ASSERT_TRUE(waitFor([&] { return q.requestsAfterFirstPatch(1) >= GetParam().requests; }, 120000))
        << q.runLog();
    killService(q, service);
    ASSERT_EQ(q.rebootRequests(), 0) << "the kill came after the reboot was asked for: not in the window";
    EXPECT_EQ(q.item(1)["State"].toString(), "InProgress") << "not reported done before the reset";
    for (const std::string& patch : q.patchesOf(1))
        EXPECT_EQ(patch, kInProgress);

    ASSERT_TRUE(q.sim.setFaults(QJsonObject()));
    service = startService(q);
    ASSERT_TRUE(waitFor([&] { return q.item(1)["State"].toString() == "Complete"; }, 240000)) << q.runLog();
    EXPECT_EQ(q.patchesOf(1).back(), kResetDoneAfterRestart);
    EXPECT_EQ(q.rebootRequests(), 1) << "the server is reset exactly once";
    EXPECT_TRUE(q.logHas("was interrupted before the host rebooted; resetting the server now")) << q.runLog();
    stopService(q, service);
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
    int service = startService(q);
    ASSERT_GT(service, 0);
    ASSERT_TRUE(waitFor([&] { return q.requestsAfterFirstPatch(1) >= 0; }, 240000)) << q.runLog();
    // The report after the apply waits for its reply; the kill comes first.
    ASSERT_TRUE(q.sim.setFaults(QJsonObject{{"DelayMs", 1500}}));
    for (int waited = 0; q.installCalls() == 0 && waited < 120000; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(q.installCalls(), 0) << q.runLog();
    killService(q, service);
    ASSERT_TRUE(waitFor([&] { return q.installed()["vibs"].toObject().contains("drv"); }, 20000))
        << "the host finishes the apply";
    ASSERT_EQ(q.patchesOf(1), std::vector<std::string>{kInProgress}) << "killed before the report";

    ASSERT_TRUE(q.sim.setFaults(QJsonObject()));
    service = startService(q);
    ASSERT_TRUE(waitFor([&] { return q.item(1)["State"].toString() != "InProgress"; }, 240000)) << q.runLog();
    const QJsonObject item = q.item(1);
    EXPECT_EQ(item["State"].toString(), "Complete") << compact(item);
    EXPECT_EQ(item["Result"].toObject()["MessageId"].toString(), "Success") << compact(item);
    EXPECT_EQ(q.installCalls(), 1) << "installed once";
    EXPECT_TRUE(q.logHas("Component sw.zip of the interrupted item " + kQueuePath.toStdString() +
                         "1 is installed on the host: drv 1.0-1; the item is reported Complete"))
        << q.runLog();
    stopService(q, service);
}
