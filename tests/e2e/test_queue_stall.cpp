// A staging folder the agent cannot use: the queue's first item fails with the reason, which the
// controller shows and the run log holds as an ERROR, instead of every pass stopping without a
// word; once the folder is mended, the item put back to "Pending" is carried out.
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

TEST(QueueStall, UnusableStagingFolderFailsTheFirstItemUntilMended)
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
        ASSERT_TRUE(q.startSim(true));
        ASSERT_TRUE(q.localRecords({{"Mode", "ondemand"}, {"StagingDirectory", c.folder}}));
        ASSERT_TRUE(q.host.makeDir(c.folder));
        // An earlier command registered the agent's pages.
        CTestHost::RunOptions ro;
        ro.timeoutMs = 300000;
        ASSERT_EQ(q.wyn({"-status"}, ro).exitCode, 0) << q.runLog();
        const CTestHost::Result spoiled = q.host.shell(c.spoil);
        ASSERT_TRUE(spoiled.ok()) << spoiled.describe();

        // Two passes: each says why, the first item fails with the reason, nothing is installed
        // and nothing behind it is started.
        const std::string prefix = std::string("Staging directory ") + c.folder + " cannot be used: ";
        for (int pass = 1; pass <= 2; ++pass)
        {
            SCOPED_TRACE(pass);
            const CTestHost::Result r = q.deploy();
            const QJsonObject item = q.item(1);
            EXPECT_EQ(item["State"].toString(), "Exception") << compact(item) << r.describe() << q.runLog();
            EXPECT_EQ(item["Result"].toObject()["MessageId"].toString(), "UpdateFailed") << compact(item);
            const std::string shown = item["ResultLog"].toString().toStdString();
            EXPECT_EQ(shown.rfind(prefix, 0), 0u) << shown;
            EXPECT_GT(shown.size(), prefix.size()) << "the reason is named: " << shown;
            EXPECT_EQ(linesWith(q.runLog(), "ERROR", prefix), pass) << q.runLog();
            EXPECT_TRUE(q.logHas(shown)) << q.runLog();
            EXPECT_EQ(q.installCalls(), 0);
            EXPECT_TRUE(q.patchesOf(2).empty()) << q.runLog();
            // The controller's user retries the item.
            ASSERT_EQ(patchItem(q, 1, R"({"State":"Pending"})"), "200");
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
