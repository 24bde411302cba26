// A staging folder the agent cannot use is a fault of this host, not of a queue item: every pass
// says why (an ERROR on the console, in the run log and in the controller's health log) and leaves
// the queue as it is, and the first pass after the folder is mended carries the queue out, with
// nobody putting an item back.
#include "queue_e2e_util.h"

#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace queuee2e;

namespace
{

const char kDefaultStaging[] = "/var/tmp/wyn/stagingdirectory";

// The run log's entries of this level whose message begins with this text.
int linesWith(const std::string& log, const std::string& level, const std::string& text)
{
    std::istringstream lines(log);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        n += line.rfind("[" + level + "]", 0) == 0 && line.find("] :: " + text) != std::string::npos;
    return n;
}

// Every field of every record the controller's health log holds, joined.
std::string healthLogText(CQueueHost& q)
{
    std::string text;
    for (const QJsonValue& r : q.sim.dump()["HealthLog"].toObject()["Records"].toArray())
    {
        const QJsonObject fields = r.toObject()["Fields"].toObject();
        for (auto it = fields.begin(); it != fields.end(); ++it)
            text += it.value().toString().toStdString() + '\n';
    }
    return text;
}

int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(QueueStall, UnusableStagingFolderLeavesTheQueueUntilMended)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    struct Case
    {
        const char* name;
        const char* folder;
        const char* spoil; // makes the folder unusable
        const char* mend;  // makes it usable again
    };
    // A folder that others may write is refused by the records' rules as a chosen staging folder
    // (the default is used instead), so such a folder is met as the default one.
    const Case cases[] = {
        // A tmpfs mounted without a mode is writable by everyone (1777).
        {"tmpfs without a mode", kDefaultStaging, "mount -t tmpfs tmpfs /var/tmp/wyn/stagingdirectory",
         "chmod 755 /var/tmp/wyn/stagingdirectory"},
        {"folder of mode 777", kDefaultStaging, "chmod 777 /var/tmp/wyn/stagingdirectory",
         "chmod 755 /var/tmp/wyn/stagingdirectory"},
        // Root writes anywhere but on a read-only mount: the owner mark cannot be written.
        {"read-only", "/srv/wynstage", "mount -t tmpfs -o ro,mode=755 tmpfs /srv/wynstage",
         "mount -o remount,rw /srv/wynstage"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CQueueHost q;
        ASSERT_TRUE(q.prepare());
        q.addComponent(1, softwareComponent("sw.zip", "drv"));
        q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw.zip"}});
        q.addItem(2, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}});
        ASSERT_TRUE(q.startSim());
        ASSERT_TRUE(q.localRecords({{"Mode", "ondemand"}, {"StagingDirectory", c.folder}}));
        ASSERT_TRUE(q.host.makeDir(c.folder));
        // An earlier command registered the agent's pages.
        CTestHost::RunOptions ro;
        ro.timeoutMs = 300000;
        ASSERT_EQ(q.wyn({"-status"}, ro).exitCode, 0) << q.runLog();
        const CTestHost::Result spoiled = q.host.shell(c.spoil);
        ASSERT_TRUE(spoiled.ok()) << spoiled.describe();

        // Two passes: each says why, once, and reads no item: nothing is started, failed or
        // installed.
        const std::string prefix = std::string("Staging directory ") + c.folder + " cannot be used: ";
        for (int pass = 1; pass <= 2; ++pass)
        {
            SCOPED_TRACE(pass);
            const CTestHost::Result r = q.deploy();
            EXPECT_EQ(r.exitCode, 1) << "the walk did not run" << r.describe();
            EXPECT_EQ(occurrences(r.out, prefix), 1) << r.describe();
            EXPECT_EQ(linesWith(q.runLog(), "ERROR", prefix), pass) << q.runLog();
            EXPECT_EQ(occurrences(healthLogText(q), prefix), pass) << healthLogText(q);
            for (int id : {1, 2})
            {
                EXPECT_EQ(q.item(id)["State"].toString().toStdString(), "Pending")
                    << compact(q.item(id)) << q.runLog();
                EXPECT_TRUE(q.patchesOf(id, false).empty()) << id << q.runLog();
            }
            EXPECT_EQ(q.installCalls(), 0);
        }

        const CTestHost::Result mended = q.host.shell(c.mend);
        ASSERT_TRUE(mended.ok()) << mended.describe();
        const CTestHost::Result r = q.deploy();
        EXPECT_EQ(q.item(1)["State"].toString(), "Complete")
            << compact(q.item(1)) << r.describe() << q.runLog();
        EXPECT_EQ(q.item(2)["State"].toString(), "Complete") << compact(q.item(2)) << q.runLog();
        EXPECT_EQ(q.installCalls(), 1) << q.runLog();
        EXPECT_EQ(linesWith(q.runLog(), "ERROR", prefix), 2) << q.runLog();
    }
}
