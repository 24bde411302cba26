// Queued controller updates end to end: the agent, installed in a test host, carries out the task
// queue of the controller stand-in with real components from its repository, installed through
// the esxcli stand-in; the controller's journal shows every write the agent made to each item.
#include "queue_e2e_util.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace queuee2e;

// The user's road: a software bundle, a firmware package, a wait and a server reset, all for the
// agent, carried out by the service's pass; every item ends Complete with the exact writes, the
// reboot is recorded, and after the reboot the next pass reports nothing twice.
TEST(QueueE2E, ServicePassCarriesOutTheQueue)
{
    WYN_REQUIRE_TEST_HOST();
    // Software and firmware items install only from signed components, as the Unsigned case below
    // shows, so a build without the private keys skips the test instead of failing it.
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    // The repository and the queue are filled between prepare() and start(), so the agent's first
    // read finds the whole queue. Each component is added under the id of the item that installs
    // it.
    q.addComponent(1, softwareComponent("sw.zip", "drv"));
    q.addComponent(2, firmwareComponent("fw.zip", 0));
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw.zip"}});
    q.addItem(2, {{"Command", "ApplyUpdate"}, {"Filename", "fw.zip"}});
    q.addItem(3, {{"Command", "Wait"}, {"WaitTimeSeconds", "1"}});
    // The reset stands last because the pass ends with a reboot request; the three items before it
    // must be settled by then.
    q.addItem(4, {{"Command", "ResetServer"}});
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(q.serviceMode("autodeploy"));
    // The returned number is used below as the process to signal and to wait for, so it has to be
    // above zero before the test goes on.
    const int service = q.startWyn({"/svc"});
    ASSERT_GT(service, 0) << q.host.lastError();
    // The service keeps running after its pass, so the test watches the controller's journal
    // instead of waiting for an exit. Two writes to item 4 mean InProgress and the final state
    // have both arrived, and the walk takes the items in order, so items 1 to 3 are settled too.
    ASSERT_TRUE(waitFor([&] { return q.patchesOf(4).size() >= 2; }, 240000)) << q.runLog();
    // The reset handled in the walk leaves the queue's outcome "reboot required".
    EXPECT_TRUE(waitFor([&] { return q.setting("MessageID") == "NimoQueuedUpdateRebootRequired"; }, 30000))
        << q.setting("MessageID").toStdString();

    // The two installing items are checked field by field, because their ResultLog carries an
    // installation log whose full text the test does not fix. The wait and the reset have fixed
    // results and are compared as whole strings further down.
    for (int id : {1, 2})
    {
        const std::vector<std::string> patches = q.patchesOf(id);
        // ASSERT, not EXPECT: patches[0] and patches[1] are read next, and a shorter list would be
        // indexed past its end.
        ASSERT_EQ(patches.size(), 2u) << id;
        EXPECT_EQ(patches[0], kInProgress);
        const QJsonObject last = object(patches[1]);
        EXPECT_EQ(last["State"].toString(), "Complete") << patches[1];
        EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), "Success") << patches[1];
        EXPECT_TRUE(last["ResultLog"].toString().contains("Brennic Tool Installation Log")) << patches[1];
    }
    EXPECT_TRUE(q.installed()["vibs"].toObject().contains("drv"));
    EXPECT_EQ(q.host.readFile("/tmp/flashed"), "flashed\n") << "the firmware was flashed";
    // A firmware package only carries the program that flashes, so after a successful run the host
    // must show the flashed result but no longer list the package.
    EXPECT_FALSE(q.installed()["components"].toObject().contains("Tovak-Component-FW"))
        << "and its package removed";
    EXPECT_EQ(q.patchesOf(3), (std::vector<std::string>{kInProgress, kWaitDone}));
    // "Complete" is written once, after the reboot was asked for.
    EXPECT_EQ(q.patchesOf(4), (std::vector<std::string>{kInProgress, kResetDone}));
    EXPECT_TRUE(q.host.exists("/var/lib/wyn-sim/esxcli/reboot-requested")) << "the reboot is recorded";

    // The host reboots: the service stops, a new boot begins, the service comes back.
    ASSERT_TRUE(q.host.signal(service, SIGUSR1));
    // The old process must be gone before the reboot, or two services could write to the same log
    // and queue.
    q.host.wait(service, 60000);
    std::string why;
    ASSERT_TRUE(q.host.reboot(&why)) << why;
    // A service logs its polling interval once, after the pass on its start.
    auto passesEnded = [&]
    {
        const std::string log = q.runLog();
        size_t n = 0;
        // Each search starts one character after the last hit, so the same entry is not found
        // twice. With two entries in the log, n goes to 1, then to 2, and the third search gives
        // npos and ends the loop.
        for (size_t at = log.find("PollingIntervalInMinutes="); at != std::string::npos;
             at = log.find("PollingIntervalInMinutes=", at + 1))
            ++n;
        return n;
    };
    // The count is taken before the second start, because the first service has logged its
    // interval already. Waiting for the text alone could succeed on that old entry; waiting for a
    // higher count needs a pass of the new service to end.
    const size_t endedBefore = passesEnded();
    const int again = q.startWyn({"/svc"});
    ASSERT_GT(again, 0);
    ASSERT_TRUE(waitFor([&] { return passesEnded() > endedBefore; }, 240000)) << q.runLog();
    // This means something only because a full pass has ended since the reboot: an item taken up
    // again would have gained a third write by now.
    for (int id : {1, 2, 3, 4})
        EXPECT_EQ(q.patchesOf(id).size(), 2u) << "item " << id << " reported once";
    // After the reboot the finished queue is recorded as completed.
    EXPECT_TRUE(waitFor([&] { return q.setting("MessageID") == "NimoQueuedUpdateCompleted"; }, 60000))
        << q.setting("MessageID").toStdString();
    q.host.signal(again, SIGUSR1);
    q.host.wait(again, 60000);
}

namespace
{

// One scenario for OnDemandDeploy: what is put in the queue as item 8, and what must hold after a
// single run of the agent. Besides refusals it covers interrupted items, items of another party
// and self-updates.
struct RefusalCase
{
    // Becomes the suffix of the test's name, so it must be unique in the list and keep to
    // characters googletest accepts there, letters and digits.
    const char* name;
    // Runs after prepare() and before start(), so it may add components and items, preinstall
    // packages and write the agent's local records.
    std::function<void(CQueueHost&)> seed;
    // Runs once deploy() has returned. The agent's run is over by then, so the checks read the
    // journal, the log and the host directly, without waitFor.
    std::function<void(CQueueHost&)> check;
    // Handed to start() as the controller's faults. The empty default lets a case leave it out;
    // OtherPartyFinishes is the one that fills it.
    QJsonObject faults = QJsonObject();
};

// googletest finds this by argument-dependent lookup and prints the case's name in failure
// messages; without it the struct would be dumped as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

// Holds no state: each test body builds its own CQueueHost, so nothing carries over from one case
// to the next.
class QueueE2ERun : public ::testing::TestWithParam<RefusalCase>
{
};

// Installs a bundle of one package on the host, as an earlier installation left it.
void preinstall(CQueueHost& q, const QString& vib, const QString& version)
{
    // The bundle is applied through the host's own esxcli, so the package appears in the installed
    // list like any other. That apply also counts in installCalls(), which is why the cases using
    // this helper expect 1 there and not 0. The ASSERT macros return from the enclosing function,
    // so the helper has to be void.
    const QByteArray bytes = bundleBytes({Vib(vib, version)});
    ASSERT_TRUE(q.host.writeFile("/tmp/preinstalled.zip", bytes.toStdString()));
    ASSERT_TRUE(q.host.run({"esxcli", "software", "component", "apply", "-d", "/tmp/preinstalled.zip"}).ok());
}

// The common check for a freshly started item that is refused: exactly two writes, InProgress and
// then Exception with the given MessageId, and nothing after it. It expects "drv" to be absent
// from the host, so it does not fit a case that preinstalls that package.
void exceptionWith(CQueueHost& q, int id, const char* messageId)
{
    const std::vector<std::string> patches = q.patchesOf(id);
    ASSERT_EQ(patches.size(), 2u) << q.runLog();
    EXPECT_EQ(patches[0], kInProgress);
    const QJsonObject last = object(patches[1]);
    EXPECT_EQ(last["State"].toString(), "Exception") << patches[1];
    EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), messageId) << patches[1];
    // With id 8 this looks at item 9, the zero-second wait that OnDemandDeploy puts behind each
    // case.
    EXPECT_TRUE(q.patchesOf(id + 1).empty()) << "the walk stops at the exception";
    EXPECT_FALSE(q.installed()["vibs"].toObject().contains("drv")) << "nothing of it is installed";
}

} // namespace

TEST_P(QueueE2ERun, OnDemandDeploy)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    GetParam().seed(q);
    // Item 9 is the probe behind the item under test. It needs no component and no time, so its
    // writes tell whether the walk got past item 8: none if it stopped there, InProgress and the
    // finished wait if it went on.
    q.addItem(9, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}});
    ASSERT_TRUE(q.start(GetParam().faults));
    q.deploy();
    GetParam().check(q);
}

INSTANTIATE_TEST_SUITE_P(
    Items, QueueE2ERun,
    ::testing::Values(
        RefusalCase{"Unsigned",
                    [](CQueueHost& q)
                    {
                        Component c = softwareComponent("sw.zip", "drv");
                        // The component is otherwise the same as one that installs, so the missing
                        // signature is the sole reason for the refusal.
                        c.sign = false;
                        q.addComponent(8, c);
                        q.addItem(8, {{"Command", "ApplyUpdate"}});
                    },
                    [](CQueueHost& q)
                    {
                        exceptionWith(q, 8, "UpdateFailed");
                        // The item gives no Filename of its own; the name in the log comes from
                        // the component added under the same id.
                        EXPECT_NE(q.runLog().find("Component sw.zip is not installed"), std::string::npos);
                    }},
        RefusalCase{"Tampered",
                    [](CQueueHost& q)
                    {
                        Component c = softwareComponent("sw.zip", "drv");
                        // Unlike the unsigned case, the signature is there but no longer matches
                        // the content. The log text checked below tells the two refusals apart,
                        // since both report UpdateFailed to the controller.
                        c.tamper = true;
                        q.addComponent(8, c);
                        q.addItem(8, {{"Command", "ApplyUpdate"}});
                    },
                    [](CQueueHost& q)
                    {
                        exceptionWith(q, 8, "UpdateFailed");
                        EXPECT_NE(q.runLog().find("its SHA-512 differs from the signed one"),
                                  std::string::npos);
                    }},
        RefusalCase{"FirmwareUnsignedNotRun",
                    [](CQueueHost& q)
                    {
                        Component c = firmwareComponent("fw.zip", 0);
                        c.sign = false;
                        q.addComponent(8, c);
                        q.addItem(8, {{"Command", "ApplyUpdate"}});
                    },
                    [](CQueueHost& q)
                    {
                        exceptionWith(q, 8, "UpdateFailed");
                        // The first test finds this file after a successful flash, so its absence
                        // shows that the program inside the package was not started before the
                        // signature was checked.
                        EXPECT_FALSE(q.host.exists("/tmp/flashed")) << "the firmware program never ran";
                    }},
        RefusalCase{"PathInFilename",
                    [](CQueueHost& q)
                    {
                        Component c = softwareComponent("../sw.zip", "drv");
                        q.addComponent(8, c);
                        q.addItem(8, {{"Command", "ApplyUpdate"}});
                    },
                    [](CQueueHost& q)
                    {
                        // A bad name is reported as UpdateBadParameter, not as UpdateFailed,
                        // because the item itself is refused and not its content.
                        exceptionWith(q, 8, "UpdateBadParameter");
                        // With no download entry in the log, the name must have been refused
                        // before anything was fetched or a staging path was built from it.
                        EXPECT_EQ(q.runLog().find("Performing component download"), std::string::npos);
                    }},
        RefusalCase{
            "Expired",
            [](CQueueHost& q) {
                // The item's time window closed before the run began, so even a wait of zero
                // seconds must not be carried out.
                q.addItem(8, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}, {"Expire", hostTime(-3600)}});
            },
            [](CQueueHost& q)
            {
                // There is a single write: the item goes straight to Expired without an InProgress
                // before it, so exceptionWith() does not fit here. Item 9 stays unwritten, as
                // after an exception.
                EXPECT_EQ(q.patchesOf(8),
                          std::vector<std::string>{R"({"ResultLog":"!WYN!","State":"Expired"})"});
                EXPECT_TRUE(q.patchesOf(9).empty());
            }},
        RefusalCase{
            "NotYetOpen",
            [](CQueueHost& q) {
                q.addItem(8, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}, {"StartAfter", hostTime(3600)}});
            },
            [](CQueueHost& q)
            {
                // An item whose time has not come gets no write at all and remains for a later
                // run. It also holds back item 9, which could run now, so the order of the queue
                // is kept.
                EXPECT_TRUE(q.patchesOf(8).empty());
                EXPECT_TRUE(q.patchesOf(9).empty());
            }},
        RefusalCase{
            "RecoveredAfterCrash",
            [](CQueueHost& q)
            {
                q.addComponent(8, softwareComponent("sw.zip", "drv"));
                // An item counts as started by the agent when it is InProgress and its ResultLog
                // carries the agent's marker. Here the marker has a leading space and small
                // letters, where the other cases write "!WYN!", so the match must ignore both.
                q.addItem(8, {{"Command", "ApplyUpdate"}, {"State", "InProgress"}, {"ResultLog", " !wyn!"}});
            },
            [](CQueueHost& q)
            {
                // One write and not two: the item was InProgress already, so only its outcome is
                // reported.
                EXPECT_EQ(q.patchesOf(8),
                          std::vector<std::string>{
                              R"({"Result":{"MessageId":"UpdateFailed"},"State":"Exception"})"});
                EXPECT_TRUE(q.logHas("Component sw.zip of the interrupted item " + kQueuePath.toStdString() +
                                     "8 is not installed on the host (not installed: drv 1.0-1 (the "
                                     "host has none)); the item is reported failed"))
                    << q.runLog();
                // A failure found while recovering an interrupted item does not stop the queue,
                // whereas a fresh exception does, as exceptionWith() expects.
                EXPECT_EQ(q.patchesOf(9), (std::vector<std::string>{kInProgress, kWaitDone}))
                    << "the walk goes on";
            }},
        // The agent was stopped after the host installed the component, before it reported it.
        RefusalCase{
            "RecoveredInstalledOnHost",
            [](CQueueHost& q)
            {
                q.addComponent(8, softwareComponent("sw.zip", "drv"));
                q.addItem(8, {{"Command", "ApplyUpdate"}, {"State", "InProgress"}, {"ResultLog", "!WYN!"}});
                // The same version as the one in sw.zip, so the host's list proves that the
                // interrupted installation had finished.
                preinstall(q, "drv", "1.0-1");
            },
            [](CQueueHost& q)
            {
                const std::vector<std::string> patches = q.patchesOf(8);
                ASSERT_EQ(patches.size(), 1u) << q.runLog();
                const QJsonObject last = object(patches[0]);
                EXPECT_EQ(last["State"].toString(), "Complete") << patches[0];
                EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), "Success") << patches[0];
                EXPECT_TRUE(last["ResultLog"].toString().contains("installed on the host: drv 1.0-1"))
                    << patches[0];
                EXPECT_TRUE(q.logHas("is installed on the host: drv 1.0-1; the item is "
                                     "reported Complete"));
                // The one call is the one made by preinstall(); a 2 would mean the agent had
                // applied the component again.
                EXPECT_EQ(q.installCalls(), 1) << "nothing installed again";
                EXPECT_EQ(q.patchesOf(9), (std::vector<std::string>{kInProgress, kWaitDone}));
            }},
        // Another version of the package on the host is not the item's.
        RefusalCase{
            "RecoveredOtherVersionOnHost",
            [](CQueueHost& q)
            {
                q.addComponent(8, softwareComponent("sw.zip", "drv"));
                q.addItem(8, {{"Command", "ApplyUpdate"}, {"State", "InProgress"}, {"ResultLog", "!WYN!"}});
                // The package name matches the item's component but the version does not: the
                // component carries 1.0-1. Comparing names alone would wrongly report the item
                // Complete.
                preinstall(q, "drv", "0.9-1");
            },
            [](CQueueHost& q)
            {
                EXPECT_EQ(q.patchesOf(8),
                          std::vector<std::string>{
                              R"({"Result":{"MessageId":"UpdateFailed"},"State":"Exception"})"});
                EXPECT_TRUE(q.logHas("not installed: drv 1.0-1 (the host has 0.9-1)")) << q.runLog();
                EXPECT_EQ(q.installCalls(), 1);
            }},
        RefusalCase{
            "OtherPartyFinishes",
            [](CQueueHost& q)
            {
                // UpdatableBy names another party, so the agent may only watch this item until it
                // is finished.
                q.addItem(8, {{"Command", "ApplyUpdate"},
                              {"UpdatableBy", QJsonArray{"Bmc"}},
                              {"Filename", "b.bin"},
                              {"Component", ""}});
            },
            [](CQueueHost& q)
            {
                EXPECT_TRUE(q.patchesOf(8, false).empty()) << "another party's item is never written";
                // The script below completes the item after one read. The first read finds it
                // unfinished and a later one sees Complete, so fewer than two would mean the agent
                // did not wait for the result.
                EXPECT_GE(q.getsOf(kQueuePath + "8"), 2);
                EXPECT_NE(q.runLog().find("Component [b.bin] deployment completed"), std::string::npos)
                    << q.runLog();
                // Once the other party has finished, the walk goes on and item 9 gets its usual
                // two writes.
                EXPECT_EQ(q.patchesOf(9), (std::vector<std::string>{kInProgress, kWaitDone}));
            },
            // The controller finishes it after the agent's first read.
            QJsonObject{{"TaskQueueScript",
                         QJsonArray{QJsonObject{
                             {"Path", kQueuePath + "8"},
                             {"AfterGets", 1},
                             {"Set", QJsonObject{{"State", "Complete"},
                                                 {"Result", QJsonObject{{"MessageId", "Success"}}}}}}}}}},
        // A repository file that is no VMware component is refused, and deleted at once: nothing
        // unverified stays in the staging folder under a name the controller chose.
        RefusalCase{"NotAZipIsDeleted",
                    [](CQueueHost& q)
                    {
                        // Built by the same helper as the installable components; what differs is
                        // the file name, which does not end in .zip.
                        q.addComponent(8, softwareComponent("gatherlogs.sh", "drv"));
                        q.addItem(8, {{"Command", "ApplyUpdate"}, {"Filename", "gatherlogs.sh"}});
                    },
                    [](CQueueHost& q)
                    {
                        exceptionWith(q, 8, "UpdateInvalidOS");
                        EXPECT_TRUE(q.logHas("The component is not a VMWARE component : gatherlogs.sh"))
                            << q.runLog();
                        // Proves the file did reach the staging folder. Without this, the search
                        // below would also pass if nothing had ever been downloaded.
                        EXPECT_TRUE(q.logHas("Downloading component gatherlogs.sh to staging directory "
                                             "successful"))
                            << "it was downloaded" << q.runLog();
                        // -A lists hidden entries as well. The result of ls is checked first,
                        // because a failed listing has no file names in it and would pass the
                        // search for the wrong reason.
                        const CTestHost::Result left = q.host.shell("ls -A /var/tmp/wyn/stagingdirectory");
                        EXPECT_TRUE(left.ok()) << left.describe();
                        EXPECT_EQ(left.out.find("gatherlogs.sh"), std::string::npos) << left.out;
                    }},
        RefusalCase{"LineBreakInFilename",
                    [](CQueueHost& q)
                    {
                        // The name holds a real line break, in the repository as well as in the
                        // item, so the refusal cannot come from a file that is merely missing.
                        q.addComponent(8, softwareComponent("sw\n.zip", "drv"));
                        q.addItem(8, {{"Command", "ApplyUpdate"}, {"Filename", "sw\n.zip"}});
                    },
                    [](CQueueHost& q)
                    {
                        exceptionWith(q, 8, "UpdateBadParameter");
                        EXPECT_EQ(q.runLog().find("Downloading component"), std::string::npos)
                            << "nothing is downloaded";
                        // The refusal names the file in one log entry.
                        EXPECT_NE(q.runLog().find("[sw\\n.zip]"), std::string::npos) << q.runLog();
                    }},
        // The agent's own package, unsigned inside a signed zip: QueueInputsE2E, AgentPackageUnder*.
        // A self-update that was under way when the agent stopped is finished from the host's
        // installed build of the agent; the item's name from the controller names no file outside
        // the agent's log folder.
        RefusalCase{"SelfUpdateFinishedWithPathInFilename",
                    [](CQueueHost& q)
                    {
                        Component c = softwareComponent("wyn.zip", "wyn");
                        c.entry = QJsonObject{{"Name", "Brennic Tools"}, {"Version", "2021.01.00"}};
                        q.addComponent(8, c);
                        // The Filename climbs out of its folder. If the agent built the component
                        // log's path from it, adding ".log", the file could land at
                        // /tmp/escaped.log, which the check looks for.
                        q.addItem(8, {{"Command", "ApplyUpdate"},
                                      {"State", "InProgress"},
                                      {"ResultLog", "!WYN!"},
                                      {"Filename", "../../../../tmp/escaped"}});
                        // The agent's package is on the host already, as after a self-update that
                        // completed while the agent was stopped.
                        preinstall(q, "wyn", "1.0-1");
                        ASSERT_TRUE(q.localRecords({{"IsSelfUpdate", true}}));
                    },
                    [](CQueueHost& q)
                    {
                        const std::vector<std::string> patches = q.patchesOf(8);
                        ASSERT_EQ(patches.size(), 1u) << q.runLog();
                        EXPECT_EQ(object(patches[0])["State"].toString(), "Complete") << patches[0];
                        EXPECT_FALSE(q.host.exists("/tmp/escaped.log")) << "no file outside the log folder";
                        EXPECT_TRUE(q.logHas("The item's Filename is not a plain file name; no component log "
                                             "file is written for it"));
                        // toBool(true) makes a missing key count as still set, so the check passes
                        // only if the agent wrote an explicit false after finishing the
                        // self-update.
                        EXPECT_FALSE(
                            object(q.host.readFile("/etc/config/wyn/CWYNData.json"))["IsSelfUpdate"].toBool(
                                true));
                    }},
        // The page's IsSelfUpdate is any client's: an item that never started and was set
        // "InProgress" by the controller's operator is settled from the host, never reported
        // Complete through the flag. With the agent's marker written too, the host's list decides.
        RefusalCase{"NeverStartedInProgressWithThePagesSelfUpdate",
                    [](CQueueHost& q)
                    {
                        q.addComponent(8, softwareComponent("drv1.zip", "drv1"));
                        // No marker in ResultLog, so nothing shows that the agent ever started
                        // this item. The next case differs from this one by that marker alone.
                        q.addItem(8, {{"Command", "ApplyUpdate"}, {"State", "InProgress"}});
                        ASSERT_TRUE(q.localRecords({{"IsSelfUpdate", true}}));
                    },
                    [](CQueueHost& q)
                    {
                        EXPECT_TRUE(q.patchesOf(8).empty()) << "not the agent's to finish" << q.runLog();
                        // The item stays as the operator set it; neither the flag nor the state
                        // leads to an installation or a report.
                        EXPECT_EQ(q.item(8)["State"].toString().toStdString(), "InProgress");
                        EXPECT_FALSE(q.installed()["vibs"].toObject().contains("drv1"));
                    }},
        RefusalCase{
            "NeverStartedMarkedInProgressWithThePagesSelfUpdate",
            [](CQueueHost& q)
            {
                q.addComponent(8, softwareComponent("drv1.zip", "drv1"));
                q.addItem(8, {{"Command", "ApplyUpdate"}, {"State", "InProgress"}, {"ResultLog", "!WYN!"}});
                ASSERT_TRUE(q.localRecords({{"IsSelfUpdate", true}}));
            },
            [](CQueueHost& q)
            {
                // The marker makes the item the agent's to settle, and the host has no drv1, so it
                // ends as failed. If the IsSelfUpdate flag decided, it would be Complete.
                EXPECT_EQ(q.patchesOf(8),
                          std::vector<std::string>{
                              R"({"Result":{"MessageId":"UpdateFailed"},"State":"Exception"})"})
                    << q.runLog();
                EXPECT_TRUE(q.logHas("not installed: drv1 1.0-1 (the host has none)")) << q.runLog();
                EXPECT_FALSE(q.installed()["vibs"].toObject().contains("drv1"));
            }},
        RefusalCase{
            "SelfUpdate",
            [](CQueueHost& q)
            {
                Component c = softwareComponent("wyn.zip", "wyn");
                // Two spaces in the name, where the earlier self-update case has one: the entry
                // must be recognised as the agent's own package all the same.
                c.entry = QJsonObject{{"Name", "Brennic  Tools"}, {"Version", "2021.01.00"}};
                q.addComponent(8, c);
                q.addItem(8, {{"Command", "ApplyUpdate"}});
            },
            [](CQueueHost& q)
            {
                const std::vector<std::string> patches = q.patchesOf(8);
                ASSERT_EQ(patches.size(), 2u) << q.runLog();
                EXPECT_EQ(object(patches[1])["State"].toString(), "Complete") << patches[1];
                EXPECT_TRUE(q.installed()["vibs"].toObject().contains("wyn"));
                // The flag stays set after the run that installed the package. Here toBool() has
                // no default of true, so a missing key fails the check.
                EXPECT_TRUE(
                    object(q.host.readFile("/etc/config/wyn/CWYNData.json"))["IsSelfUpdate"].toBool());
            }}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The controller stops answering the item writes mid-queue: the run stops there, and the next run
// reports every item exactly once.
TEST(QueueE2E, ControllerUnreachableMidQueueThenEachItemOnce)
{
    WYN_REQUIRE_TEST_HOST();
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addItem(1, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}});
    q.addItem(2, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}});
    ASSERT_TRUE(q.start());
    // Only PATCH requests to item 2 get the 500. The agent can still read the queue and report
    // item 1, so the run breaks exactly between two items.
    QJsonObject reply{
        {"Status", 500}, {"Body", "{}"}, {"Path", kQueuePath + "2"}, {"Method", "PATCH"}, {"Count", -1}};
    ASSERT_TRUE(q.sim.setFaults(QJsonObject{{"RedfishReply", reply}}));
    q.deploy();
    EXPECT_EQ(q.patchesOf(1), (std::vector<std::string>{kInProgress, kWaitDone}));
    EXPECT_TRUE(q.patchesOf(2).empty());
    // The InProgress write was refused, so the controller still holds item 2 as Pending. The next
    // run therefore sees an item that was never started, not an interrupted one, and gives it the
    // full pair of writes.
    EXPECT_EQ(q.item(2)["State"].toString(), "Pending");

    // An empty object removes the fault, so the second run meets a controller that answers
    // normally.
    ASSERT_TRUE(q.sim.setFaults(QJsonObject()));
    q.deploy();
    // The list still has two entries after two runs: item 1 was Complete on the second read and
    // was passed over.
    EXPECT_EQ(q.patchesOf(1), (std::vector<std::string>{kInProgress, kWaitDone})) << "not reported again";
    EXPECT_EQ(q.patchesOf(2), (std::vector<std::string>{kInProgress, kWaitDone}));
    EXPECT_EQ(q.item(2)["State"].toString(), "Complete");
}

// The same through the service in an automatic mode: the page's self-update flag finishes no item.
TEST(QueueE2E, TheServiceSettlesANeverStartedItemFromTheHostNotFromThePagesSelfUpdate)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(8, softwareComponent("drv1.zip", "drv1"));
    q.addItem(8, {{"Command", "ApplyUpdate"}, {"State", "InProgress"}, {"ResultLog", "!WYN!"}});
    // Item 9 marks the end of the walk. Item 8 ends as an exception found in recovery, which does
    // not stop the queue, so item 9 becoming Complete means item 8 has been settled.
    q.addItem(9, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}});
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(
        q.localRecords({{"Mode", "autodeploy"}, {"PollingIntervalInMinutes", 60}, {"IsSelfUpdate", true}}));
    const int service = q.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    EXPECT_TRUE(waitFor([&] { return q.item(9)["State"].toString() == "Complete"; }, 240000)) << q.runLog();
    // The service is stopped before the journal is read, so no later write can change what is
    // compared.
    q.stopWyn(service);
    EXPECT_EQ(q.patchesOf(8),
              std::vector<std::string>{R"({"Result":{"MessageId":"UpdateFailed"},"State":"Exception"})"})
        << q.runLog();
    EXPECT_FALSE(q.installed()["vibs"].toObject().contains("drv1"));
    // The flag must not make the service skip its pass either; a skipped pass would leave this
    // entry in the log.
    EXPECT_FALSE(q.logHas("Self update is in progress; skipping automode execution")) << q.runLog();
}

// The page's self-update state with no installation behind it holds up no pass of the service: it is
// ended as a stale run and the queue is carried out.
TEST(QueueE2E, TheServiceWaitsForNoSelfUpdateThatOnlyThePageShows)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(8, softwareComponent("drv1.zip", "drv1"));
    q.addItem(8, {{"Command", "ApplyUpdate"}});
    ASSERT_TRUE(q.start());
    // The records describe a self-update under way, with its state and a package name, but no
    // installation is running on the host. A service that trusted them would wait and leave item 8
    // untouched.
    ASSERT_TRUE(q.localRecords({{"Mode", "autodeploy"},
                                {"PollingIntervalInMinutes", 60},
                                {"IsSelfUpdate", true},
                                {"SelfUpdateStatus", "InProgress"},
                                {"WYNCompName", "wyn-2.8.0-14.x86_64.rpm"}}));
    const int service = q.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    // Item 8 has no State, so it is a fresh item: Complete means the pass ran and installed drv1
    // despite the records.
    EXPECT_TRUE(waitFor([&] { return q.item(8)["State"].toString() == "Complete"; }, 240000)) << q.runLog();
    q.stopWyn(service);
    EXPECT_TRUE(q.installed()["vibs"].toObject().contains("drv1"));
    EXPECT_TRUE(q.logHas("has no installation of WYN behind it")) << q.runLog();
    EXPECT_FALSE(q.logHas("Self update is in progress; skipping automode execution")) << q.runLog();
    // The stale state has to be cleared in the file as well, or the next pass would find the same
    // unfinished self-update again.
    EXPECT_EQ(object(q.host.readFile("/etc/config/wyn/CWYNData.json"))["SelfUpdateStatus"].toString(),
              "None");
}

namespace
{
// An item the agent started and did not report, whose outcome the host cannot show now.
struct UnsettledCase
{
    const char* name;
    // Picks the kind of component, and with it the course of the test: a firmware case has no
    // package installed beforehand and ends after the first walk.
    bool firmware;
    // Makes the host unable to tell, and mends it (for the next walk).
    std::function<void(CQueueHost&)> hide;
    // Undoes what hide did, so the second walk can read the host's list or fetch the component
    // again.
    std::function<void(CQueueHost&)> mend;
    // The reason as the agent words it. It is placed between the parentheses of the expected log
    // sentence, so it must match that text exactly.
    const char* why;
};

void PrintTo(const UnsettledCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueueUnsettled : public ::testing::TestWithParam<UnsettledCase>
{
};
} // namespace

// Not knowing is not "not installed": the item stays "InProgress", the queue behind it waits, the
// reason is said, and a walk after the mend settles it from the host's own list.
TEST_P(QueueUnsettled, AnItemTheHostCannotShowIsLeftForALaterWalk)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    const UnsettledCase& c = GetParam();
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    // Both kinds are stored as sw.zip, so the one log sentence expected below fits every case.
    q.addComponent(8, c.firmware ? firmwareComponent("sw.zip", 0) : softwareComponent("sw.zip", "drv"));
    q.addItem(8, {{"Command", "ApplyUpdate"}, {"State", "InProgress"}, {"ResultLog", "!WYN!"}});
    q.addItem(9, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}});
    if (!c.firmware)
        preinstall(q, "drv", "1.0-1"); // the installer finished before the agent was stopped
    ASSERT_TRUE(q.start());
    // Comes after preinstall() and start(), so the host and the controller are set up in full
    // before the obstacle appears.
    c.hide(q);

    const CTestHost::Result first = q.deploy();
    EXPECT_TRUE(q.patchesOf(8).empty()) << first.describe() << q.runLog();
    EXPECT_EQ(q.item(8)["State"].toString().toStdString(), "InProgress");
    EXPECT_TRUE(q.logHas("Component sw.zip of the interrupted item " + kQueuePath.toStdString() +
                         "8 cannot be looked for on the host (" + c.why +
                         "); the item is left InProgress for a later walk"))
        << q.runLog();
    // The reason must also reach whoever runs the agent by hand, so the command's own output is
    // searched as well as the log.
    EXPECT_NE(first.out.find("is left InProgress for a later walk"), std::string::npos) << first.out;
    // A package known to be absent is logged with these words, as in RecoveredAfterCrash. Their
    // absence shows that an unreadable host was not taken for one without the package.
    EXPECT_FALSE(q.logHas("is reported failed")) << q.runLog();
    EXPECT_TRUE(q.patchesOf(9).empty()) << "the queue waits behind it";
    EXPECT_EQ(q.setting("MessageID").toStdString(), "NimoQueuedUpdateInProgress");
    // A software case has the single call made by preinstall(); a firmware case preinstalls
    // nothing, so it has none.
    EXPECT_EQ(q.installCalls(), c.firmware ? 0 : 1) << "nothing installed again";
    EXPECT_FALSE(q.host.exists("/tmp/flashed")) << "nothing flashed again";
    if (c.firmware)
        return; // a flashed package leaves nothing on the host to look at: it stays as it is

    c.mend(q);
    const CTestHost::Result again = q.deploy();
    const std::vector<std::string> patches = q.patchesOf(8);
    // The first walk wrote nothing and the item was InProgress already, so the whole history of
    // item 8 is this one final write.
    ASSERT_EQ(patches.size(), 1u) << again.describe() << q.runLog();
    EXPECT_EQ(object(patches[0])["State"].toString(), "Complete") << patches[0];
    EXPECT_EQ(q.patchesOf(9), (std::vector<std::string>{kInProgress, kWaitDone}));
}

INSTANTIATE_TEST_SUITE_P(
    Host, QueueUnsettled,
    ::testing::Values(
        UnsettledCase{
            "DownloadFails", false,
            [](CQueueHost& q) {
                // The file is moved aside, not deleted, so that mend can put the same signed
                // component back. The agent needs it to learn which package and version to look
                // for on the host.
                ASSERT_TRUE(
                    q.host.shell(std::string("mv ") + kSeedDir + "/repository/sw.zip /tmp/sw.zip.away").ok());
            },
            [](CQueueHost& q) {
                ASSERT_TRUE(
                    q.host.shell(std::string("mv /tmp/sw.zip.away ") + kSeedDir + "/repository/sw.zip").ok());
            },
            "it cannot be downloaded again to look"},
        UnsettledCase{"HostListUnreadable", false,
                      [](CQueueHost& q) {
                          // Only the package list gets a failing answer. The component can still
                          // be downloaded, so this case isolates the step that reads the host.
                          q.host.setAnswer("esxcli", {"software", "vib", "list"}, {1, "", "Error: busy\n"});
                      },
                      [](CQueueHost& q) { q.host.clearAnswers("esxcli"); },
                      "the host's installed packages cannot be listed"},
        UnsettledCase{"Firmware", true, [](CQueueHost&) {}, [](CQueueHost&) {},
                      "FW_VMw.zip is a firmware package, whose installation the host does not show"}),
    [](const ::testing::TestParamInfo<UnsettledCase>& info) { return std::string(info.param.name); });
