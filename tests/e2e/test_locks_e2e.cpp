// The locks between the agent's processes, attacked through the installed wyn in a test host: a
// lock file that cannot be opened, a service known only by its instance lock, a controller
// channel held by another process, and an installer that outlives the walk that started it.
#include "queue_e2e_util.h"
#include "test_registration_util.h"
#include "zrvadapter.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using namespace queuee2e;

namespace
{

const char kWorkFolder[] = "/var/tmp/wyn";

} // namespace

// A lock file that is a link or a folder is an error naming it, at once: never a lock another
// process holds, never a wait for one.
TEST(Locks, ALockFileThatCannotBeOpenedIsAnErrorNamingIt)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim());
    struct Case
    {
        const char* file;
        const char* damage;
        std::vector<std::string> command;
        const char* heldText;
    } cases[] = {
        {"settings.lock",
         "ln -s /tmp/elsewhere",
         {"-set", "savelogs=true"},
         "Another set command is still running"},
        {"settings.lock", "mkdir", {"-set", "savelogs=true"}, "Another set command is still running"},
        {"queue.lock", "ln -s /tmp/elsewhere", {"-clearstaging"}, "A queued update is being installed"},
        {"stage.lock", "ln -s /tmp/elsewhere", {"-clearstaging"}, "A stage is running"},
    };
    for (const Case& c : cases)
    {
        const std::string file = std::string(kWorkFolder) + "/" + c.file;
        SCOPED_TRACE(file + " made by " + c.damage);
        ASSERT_TRUE(h.host
                        .shell(std::string("mkdir -p ") + kWorkFolder + " && rm -rf " + file + " && " +
                               c.damage + " " + file)
                        .ok());
        std::vector<std::string> argv = c.command;
        const CTestHost::Result r = h.wyn(argv, 120000);
        EXPECT_FALSE(r.timedOut) << "no wait for a holder";
        EXPECT_NE(r.exitCode, 0) << r.describe();
        EXPECT_TRUE(contains(r.out, "Unable to open the lock file " + file)) << r.describe();
        EXPECT_FALSE(contains(r.out, c.heldText)) << r.describe();
        ASSERT_TRUE(h.host.shell("rm -rf " + file).ok());
    }
}

// Another process holds the controller channel and never lets go: a command waits for it only so
// long, then ends naming the holder.
TEST(Locks, AHeldControllerChannelEndsTheCommandNamingItsHolder)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim());
    ASSERT_TRUE(h.host.shell(std::string("mkdir -p ") + kWorkFolder).ok());
    // The holder notes its pid in the lock file, as a wyn process does.
    const int holder = h.host.start({"flock", "/var/tmp/wyn/nimorest.lock", "sh", "-c",
                                     "echo $$ > /var/tmp/wyn/nimorest.lock; exec sleep 3600"});
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(waitFor([&] { return !h.host.readFile("/var/tmp/wyn/nimorest.lock").empty(); }, 30000));
    std::string pid = h.host.readFile("/var/tmp/wyn/nimorest.lock");
    pid.erase(pid.find_last_not_of("\n") + 1);

    const CTestHost::Result r = h.wyn({"-status"}, CZRVAdapter::RestLockWaitMs + 180000);
    EXPECT_FALSE(r.timedOut) << "the wait has a limit";
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "Another wyn process (pid " + pid + ") holds the controller channel"))
        << r.describe();
    h.host.signal(holder, SIGKILL);
}

// A service that holds its instance lock but has written no pid file yet (its replies held) and
// has no init script: deregistration stops it by its lock and waits for its end before it
// removes anything.
TEST(Locks, DeregisterKnowsTheServiceByItsInstanceLock)
{
    WYN_REQUIRE_TEST_HOST();
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    ASSERT_TRUE(q.start());
    CHold hold = q.holdReplies(QJsonObject{{"Path", "/redfish/v1/systems/1/cvnwyn"}});
    ASSERT_TRUE(q.serviceMode("autodeploy"));
    const int service = q.startWyn({"/svc"});
    ASSERT_TRUE(hold.waitHeld(1, 240000) || !q.host.isRunning(service)) << q.runLog();
    ASSERT_TRUE(q.host.isRunning(service)) << q.runLog();
    ASSERT_FALSE(q.host.exists("/var/run/wynd.pid")) << "held before its pid file";

    const int deregister = q.startWyn({"-deregister"});
    ASSERT_GT(deregister, 0);
    ASSERT_TRUE(waitFor(
        [&] { return q.logHas("Waiting for the WYN service to stop") || !q.host.isRunning(deregister); },
        120000))
        << q.runLog();
    EXPECT_TRUE(q.host.isRunning(deregister))
        << "no answer while the service runs: " << q.host.output(deregister);
    ASSERT_TRUE(hold.release());
    const CTestHost::Result r = q.host.wait(deregister, 240000);
    EXPECT_FALSE(q.host.wait(service, 60000).timedOut) << "the service was stopped";
    EXPECT_EQ(r.exitCode, 0) << r.describe() << q.runLog();
    EXPECT_TRUE(contains(q.host.output(deregister), "Service deregistration successful")) << r.describe();
}

// The service killed while esxcli applies a component, and started again before the apply ends:
// the installer keeps the walk's lock, so the new walk skips and the staged bundle stays; once the
// apply has ended, the item is judged from the host.
TEST(Locks, AnInstallerLeftByAKilledWalkKeepsTheNextWalkOff)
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
    CHold hold = q.holdCalls("esxcli", {"software component apply *", "software vib install *"});
    int service = q.startWyn({"/svc"});
    ASSERT_TRUE(hold.waitHeld(1, 240000) || !q.host.isRunning(service)) << q.runLog();
    ASSERT_FALSE(hold.heldCalls().empty()) << "the service ended before it installed" << q.runLog();
    q.host.signal(service, SIGKILL);
    ASSERT_FALSE(q.host.wait(service, 60000).timedOut);

    service = q.startWyn({"/svc"});
    ASSERT_TRUE(waitFor(
        [&]
        {
            return q.logHas("Another update is in progress on this host") ||
                   q.item(1)["State"].toString() != "InProgress";
        },
        240000))
        << q.runLog();
    EXPECT_EQ(q.item(1)["State"].toString(), "InProgress") << "not judged while its installer runs";
    q.stopWyn(service);

    ASSERT_TRUE(hold.release());
    ASSERT_TRUE(waitFor([&] { return q.installed()["vibs"].toObject().contains("drv"); }, 120000))
        << "the host finishes the apply from the bundle left in place";
    service = q.startWyn({"/svc"});
    ASSERT_TRUE(waitFor([&] { return q.item(1)["State"].toString() != "InProgress"; }, 240000)) << q.runLog();
    EXPECT_EQ(q.item(1)["State"].toString(), "Complete") << compact(q.item(1));
    EXPECT_EQ(q.installCalls(), 1) << "installed once";
    q.stopWyn(service);
}

namespace
{
// A PATCH of a queue item by another controller client, over HTTPS: the status code.
std::string patchItem(CQueueHost& q, int id, const std::string& body)
{
    return q.host
        .shell("curl -sk -o /dev/null -w '%{http_code}' -u admin:nimo-admin-pass -X PATCH -H "
               "'Content-Type: application/json' -d '" +
               body + "' https://127.0.0.1:" + std::to_string(q.sim.httpsPort()) + kQueuePath.toStdString() +
               std::to_string(id))
        .out;
}
} // namespace

// The installer leaves a helper running (as a package's install script that restarts a host
// daemon does) and the service's walk ends with the item Complete: the helper holds none of the
// agent's locks, so the service's next walk carries out the next item, the helper still running.
TEST(Locks, WhatTheInstallerLeavesRunningNeverBlocksTheQueue)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(1, softwareComponent("sw.zip", "drv"));
    q.addComponent(2, softwareComponent("sw2.zip", "drv2"));
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw.zip"}});
    // The next item comes later, as another client queues it.
    q.addItem(2, {{"Command", "ApplyUpdate"}, {"Filename", "sw2.zip"}, {"State", "Complete"}});
    ASSERT_TRUE(q.startSim(true)); // with HTTPS, for the other client
    ASSERT_TRUE(q.serviceMode("autodeploy"));
    ASSERT_TRUE(q.host.writeFile(std::string(kEsxcliState) + "/leave-helper", "1\n"));

    int service = q.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(waitFor(
        [&] { return q.item(1)["State"].toString() == "Complete" || !q.host.isRunning(service); }, 240000))
        << q.runLog();
    ASSERT_EQ(q.item(1)["State"].toString(), "Complete") << compact(q.item(1)) << q.runLog();
    q.stopWyn(service);
    const std::string helper = q.host.readFile(std::string(kEsxcliState) + "/helper.pid");
    ASSERT_FALSE(helper.empty()) << "the installer left no helper";
    const std::string helperAlive = "/proc/" + helper.substr(0, helper.find('\n')) + "/stat";
    ASSERT_TRUE(q.host.exists(helperAlive));

    ASSERT_EQ(patchItem(q, 2, R"({"State":"Pending"})"), "200");
    service = q.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(waitFor(
        [&]
        {
            return q.item(2)["State"].toString() == "Complete" ||
                   q.logHas("Another update is in progress on this host") || !q.host.isRunning(service);
        },
        240000))
        << q.runLog();
    EXPECT_EQ(q.item(2)["State"].toString(), "Complete") << compact(q.item(2)) << q.runLog();
    EXPECT_FALSE(q.logHas("Another update is in progress on this host")) << q.runLog();
    EXPECT_TRUE(q.installed()["vibs"].toObject().contains("drv2"));
    EXPECT_TRUE(q.host.exists(helperAlive)) << "the helper ran all along";
    q.stopWyn(service);
}
