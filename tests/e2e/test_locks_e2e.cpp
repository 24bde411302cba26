// The locks between the agent's processes, attacked through the installed wyn in a test host: a
// lock file that cannot be opened, a service known only by its instance lock, a controller
// channel held by another process, and an installer that outlives the walk that started it.
#include "queue_e2e_util.h"
#include "test_registration_util.h"
#include "zrvadapter.h"

#include <QJsonObject>
#include <QRegularExpression>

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

// Another process that is no wyn process holds the controller channel and never lets go: a command
// waits for it only briefly (its note may be one a new holder has not yet written over), then ends
// naming it, with that message alone: no hint about the controller, no report from local records.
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

    const CTestHost::Result r = h.wyn({"-status"}, CZRVAdapter::RestLockWaitMs);
    EXPECT_FALSE(r.timedOut) << "a holder that is no wyn process is not waited for";
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    const std::string giveUp = "Another process (pid " + pid +
                               "), not a running wyn process, holds the controller channel; not waiting "
                               "for it, retry later";
    EXPECT_TRUE(contains(r.out, giveUp)) << r.describe();
    // The message alone ends the command.
    EXPECT_TRUE(r.out.size() > giveUp.size() &&
                r.out.substr(r.out.size() - giveUp.size() - 1) == giveUp + "\n")
        << r.describe();
    EXPECT_FALSE(contains(r.out, "Communication to Nimo failed")) << r.describe();
    EXPECT_FALSE(contains(r.out, "Mode of Operation")) << r.describe();
    h.host.signal(holder, SIGKILL);
}

// A component download of many pieces, each answered late, holds the controller channel for longer
// than the no-progress limit. -status beside it says at once whom it waits for and waits while
// the download moves on, then shows the controller's values; the walk completes its item.
TEST(Locks, AStatusBesideASlowDownloadWaitsWhileTheDownloadMovesOn)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    // The repository download's channel command; its pieces are 2048 bytes each.
    const int kDownloadCommand = 0x0129;
    const int kPieceLateMs = 4000;
    // Pieces enough to outlast the no-progress limit by a margin after the hold below.
    const int kPieces = CZRVAdapter::RestLockWaitMs / kPieceLateMs + 10;
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    Vib big("big", "1.0-1");
    QByteArray padding(kPieces * 2048, Qt::Uninitialized);
    // Bytes that no archive makes smaller.
    quint32 x = 2463534242u;
    for (char& b : padding)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = char(x);
    }
    big.files.append({"/opt/big/padding.bin", padding});
    Component c;
    c.fileName = "big.zip";
    c.entries = {{"big-bundle.zip", bundleBytes({big})}};
    c.entry = QJsonObject{{"Name", "Driver big"}, {"Version", "1.0"}};
    q.addComponent(1, c);
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "big.zip"}});
    ASSERT_TRUE(q.start(
        QJsonObject{{"DelayReplies", QJsonObject{{"Command", kDownloadCommand}, {"Ms", kPieceLateMs}}}}));
    // Held at the component's third piece (after the hash and the signature files): the walk
    // holds the controller channel there.
    CHold piece = q.holdReplies(QJsonObject{{"Command", kDownloadCommand}, {"After", 3}});
    const int walk = q.startWyn({"-deploy"});
    ASSERT_GT(walk, 0);
    ASSERT_TRUE(piece.waitHeld(1, 240000)) << q.runLog();

    const int status = q.startWyn({"-status"});
    ASSERT_GT(status, 0);
    const std::string waitLine = "Waiting for the controller channel, which wyn -deploy (pid ";
    ASSERT_TRUE(waitFor(
        [&] { return contains(q.host.output(status), waitLine) || !q.host.isRunning(status); }, 120000))
        << q.host.output(status) << q.runLog();
    ASSERT_TRUE(q.host.isRunning(status)) << q.host.output(status);
    ASSERT_TRUE(piece.release());

    const CTestHost::Result r = q.host.wait(status, 2 * CZRVAdapter::RestLockWaitMs);
    ASSERT_FALSE(r.timedOut) << q.runLog();
    EXPECT_EQ(r.exitCode, 0) << q.host.output(status) << q.host.errorOutput(status);
    const std::string out = q.host.output(status);
    EXPECT_FALSE(contains(out, "not waiting for it any longer")) << out;
    EXPECT_TRUE(contains(out, "Nimo Security Mode......................: Production")) << out;
    size_t lines = 0;
    for (size_t at = out.find(waitLine); at != std::string::npos; at = out.find(waitLine, at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
    const CTestHost::Result done = q.host.wait(walk, CZRVAdapter::RestLockWaitMs);
    EXPECT_EQ(done.exitCode, 0) << done.describe() << q.runLog();
    EXPECT_EQ(q.item(1)["State"].toString(), "Complete") << compact(q.item(1));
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
    ASSERT_TRUE(q.walkLockNamesItsInstaller()) << q.host.readFile(CQueueHost::kWalkLock) << q.runLog();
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

    ASSERT_EQ(q.otherClient("PATCH", kQueuePath + "2", R"({"State":"Pending"})"), "200");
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

// An on-demand walk held at its install while -deregister runs, with and without the service's init
// script: the deregistration says at once that it waits for the walk and removes nothing while it
// runs (a walk that outlasts the wait is refused, naming it), then removes the provider once the
// walk has ended, so nothing the walk writes comes after "Successfully removed WYN ZRV Provider":
// no provider registered again, no page written. Without a service it ends with 0.
TEST(Locks, DeregisterWaitsForAWalkThatIsRunning)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    for (const bool initScript : {false, true})
    {
        SCOPED_TRACE(initScript ? "with the init script" : "without the init script");
        CQueueHost q;
        ASSERT_TRUE(q.prepare());
        q.addComponent(1, softwareComponent("sw.zip", "drv"));
        q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw.zip"}});
        ASSERT_TRUE(q.start());
        if (initScript)
        {
            ASSERT_TRUE(
                q.shell("cp /opt/wyn/scripts/wynd /etc/init.d/wynd && chmod 755 /etc/init.d/wynd").ok());
        }
        CHold apply = q.holdCalls("esxcli", {"software component apply *"});
        const int walk = q.startWyn({"-deploy"});
        ASSERT_GT(walk, 0);
        ASSERT_TRUE(apply.waitHeld(1, 240000)) << q.runLog();
        auto deletes = [&]
        {
            return q.requests("DELETE").filter(
                QRegularExpression("^/redfish/v1/providers/", QRegularExpression::CaseInsensitiveOption));
        };

        if (!initScript)
        {
            // The walk outlasts the deregistration's wait: refused, naming it; nothing removed.
            const CTestHost::Result refused = q.wyn({"-deregister"}, 240000);
            EXPECT_EQ(refused.exitCode, 1) << refused.describe();
            EXPECT_TRUE(
                contains(refused.out, "Another wyn command is still running on this host: wyn -deploy (pid"))
                << refused.describe();
            EXPECT_TRUE(contains(refused.out, "nothing was removed")) << refused.describe();
            EXPECT_FALSE(contains(refused.out, "Service deregistration successful")) << refused.describe();
            EXPECT_TRUE(deletes().isEmpty()) << deletes().join(", ").toStdString();
        }

        const int deregister = q.startWyn({"-deregister"});
        ASSERT_GT(deregister, 0);
        ASSERT_TRUE(waitFor(
            [&]
            {
                return contains(q.host.output(deregister), "to end before deregistering") ||
                       !q.host.isRunning(deregister);
            },
            120000))
            << q.host.output(deregister) << q.runLog();
        EXPECT_TRUE(contains(q.host.output(deregister), "Waiting for wyn -deploy (pid"))
            << q.host.output(deregister);
        EXPECT_TRUE(q.host.isRunning(deregister))
            << "nothing removed while the walk runs: " << q.host.output(deregister);
        EXPECT_TRUE(deletes().isEmpty()) << deletes().join(", ").toStdString();
        ASSERT_TRUE(apply.release());

        const CTestHost::Result walked = q.host.wait(walk, 240000);
        EXPECT_EQ(walked.exitCode, 0) << walked.describe() << q.runLog();
        const CTestHost::Result r = q.host.wait(deregister, 240000);
        ASSERT_FALSE(r.timedOut) << q.runLog();
        const std::string out = q.host.output(deregister);
        EXPECT_EQ(r.exitCode, 0) << out << q.runLog();
        EXPECT_TRUE(contains(out, "Successfully removed WYN ZRV Provider")) << out;
        EXPECT_TRUE(contains(out, initScript ? "Service deregistration successful"
                                             : "Failed to stop service. Service deregistration failed"))
            << out;
        EXPECT_EQ(q.exists("/etc/init.d/wynd"), false);
        EXPECT_EQ(q.item(1)["State"].toString(), "Complete") << compact(q.item(1));

        // Nothing written after the provider's removal.
        const QStringList all = q.requests();
        int removedAt = -1;
        for (int i = 0; i < all.size(); ++i)
            if (all[i].startsWith("DELETE /redfish/v1/providers/", Qt::CaseInsensitive))
                removedAt = i;
        ASSERT_GE(removedAt, 0) << all.join("\n").toStdString();
        const QStringList after =
            all.mid(removedAt + 1)
                .filter(QRegularExpression("^(POST|PUT|PATCH) ", QRegularExpression::CaseInsensitiveOption));
        EXPECT_TRUE(after.isEmpty()) << after.join("\n").toStdString();
    }
}

// A local user's shared flock on every file the agent locks: she cannot open
// any lock file (root's, 0600, no execute bit), and her holding of the
// installer's recovery file (0644, which she can read) stalls no command.
TEST(Locks, AUsersSharedFlockOnAnyFileTheAgentLocksHoldsNothing)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim());
    CTestHost::Result r = h.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    r = h.wyn({"-set", "savelogs=true"});
    ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();

    const std::string recovery = "/usr/local/wyn/wyn_recovery.dat";
    ASSERT_TRUE(h.host.writeFile(recovery, ""));
    ASSERT_TRUE(h.shell("chmod 0644 " + recovery).ok());
    // Every lock file the agent made so far, and the recovery file.
    const std::string listed =
        h.shell("ls -d /opt/wyn/*.lock /etc/config/wyn/.*.lock /var/tmp/wyn/*.lock 2>/dev/null").out;
    std::vector<std::string> files;
    for (size_t at = 0, end; at < listed.size(); at = end + 1)
    {
        end = listed.find('\n', at);
        if (end == std::string::npos)
            end = listed.size();
        if (end > at)
            files.push_back(listed.substr(at, end - at));
    }
    EXPECT_GE(files.size(), 3u) << listed;
    for (const std::string& file : files)
    {
        SCOPED_TRACE(file);
        EXPECT_EQ(h.shell("stat -c '%u %a' " + file).out, "0 600\n");
        const CTestHost::Result held =
            h.shell("setpriv --reuid=1000 --regid=1000 --clear-groups flock -s -n " + file + " true");
        EXPECT_NE(held.exitCode, 0) << "uid 1000 could take a lock on it";
    }

    // She holds the recovery file for as long as she likes.
    const int holder = h.host.start({"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "flock",
                                     "-s", recovery, "sh", "-c", "touch /tmp/her-hold; sleep 600"});
    ASSERT_GT(holder, 0) << h.host.lastError();
    ASSERT_TRUE(h.host.waitForPath("/tmp/her-hold", 10000));
    r = h.wyn({"-deployfinish", "wynreturncode=0"}, 120000);
    EXPECT_FALSE(r.timedOut) << "the command waited for her holding";
    EXPECT_FALSE(contains(r.out + r.err + h.runLogs(), "being carried out by another WYN process"))
        << r.describe() << h.runLogs();
    EXPECT_EQ(h.shell("stat -c '%u %a' /var/tmp/wyn/recovery.lock").out, "0 600\n");
    h.host.signal(holder, SIGKILL);
}
