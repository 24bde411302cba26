// A queue walk reads its staging folder once: the clear, the download and the install of every item
// work in one folder, the one the walk's own moves of an old value lead to.
#include "queue_e2e_util.h"

#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace queuee2e;

namespace
{
const char kDefaultStaging[] = "/var/tmp/wyn/stagingdirectory";
const char kBranded[] = "/opt/cvn/cvnwyn/stagingdirectory";

std::string recordedFolder(CQueueHost& q)
{
    return object(q.host.readFile("/etc/config/wyn/CWYNData.json"))["StagingDirectory"]
        .toString()
        .toStdString();
}

// The folders the installation calls named a file in.
std::vector<std::string> installFolders(CQueueHost& q)
{
    std::vector<std::string> folders;
    for (const std::vector<std::string>& call : q.host.calls("esxcli"))
    {
        if (call.size() < 3 || call[0] != "software" ||
            !((call[1] == "component" && call[2] == "apply") || (call[1] == "vib" && call[2] == "install")))
            continue;
        for (const std::string& arg : call)
            if (arg.rfind("/", 0) == 0)
                folders.push_back(arg.substr(0, arg.rfind('/')));
    }
    return folders;
}

// A host whose walk starts with the staging folder the record names, the folder there as the agent
// left it (its owner mark), with a file of an earlier stage in it.
bool prepare(CQueueHost& q, const std::string& folder)
{
    if (!q.prepare())
        return false;
    q.addComponent(1, softwareComponent("sw.zip", "drv"));
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw.zip"}});
    CTestHost::RunOptions ro;
    ro.timeoutMs = 300000;
    return q.startSim() &&
           q.localRecords({{"Mode", "ondemand"}, {"StagingDirectory", QString::fromStdString(folder)}}) &&
           q.host.makeDir(folder) && q.wyn({"-status"}, ro).exitCode == 0 &&
           q.host.writeFile(folder + "/.wyn-owned", "") && q.host.writeFile(folder + "/earlier.zip", "x");
}
} // namespace

// The old branded location is moved to today's default by the walk's clear, in the record and for
// the rest of the run: the component is downloaded and installed there, and the old folder is left
// as it was.
TEST(QueueStaging, BrandedFolderIsLeftForTheWholeRun)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(prepare(q, kBranded)) << q.runLog();
    ASSERT_EQ(recordedFolder(q), kBranded);

    const CTestHost::Result r = q.deploy();
    EXPECT_EQ(q.item(1)["State"].toString(), "Complete") << compact(q.item(1)) << r.describe() << q.runLog();
    EXPECT_EQ(recordedFolder(q), kDefaultStaging);
    EXPECT_TRUE(q.logHas(std::string("The new staging directory is: ") + kDefaultStaging)) << q.runLog();
    const std::vector<std::string> folders = installFolders(q);
    ASSERT_FALSE(folders.empty()) << q.runLog();
    for (const std::string& folder : folders)
        EXPECT_EQ(folder.rfind(kDefaultStaging, 0), 0u) << folder;
    EXPECT_TRUE(q.host.exists(std::string(kBranded) + "/earlier.zip"));
    EXPECT_FALSE(q.host.exists(std::string(kBranded) + "/sw.zip"));
}

// The old Windows default is moved, for the walk only, to today's default staging folder (never to
// the agent's temporary folder itself, whose files the walk's clear would empty): the item is
// installed from there, the record keeps its value and the folder it names is not emptied.
TEST(QueueStaging, WindowsDefaultIsLeftForTodaysFolderForTheRun)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    const std::string windows = "/srv/old/Windows\\System32\\config\\systemprofile\\AppData\\Local\\wyn";
    CQueueHost q;
    ASSERT_TRUE(prepare(q, windows)) << q.runLog();
    ASSERT_EQ(recordedFolder(q), windows) << q.runLog();
    ASSERT_TRUE(q.host.writeFile("/var/tmp/wyn/kept.txt", "x"));

    const CTestHost::Result r = q.deploy();
    EXPECT_EQ(q.item(1)["State"].toString(), "Complete") << compact(q.item(1)) << r.describe() << q.runLog();
    EXPECT_TRUE(q.logHas(std::string("Changing the Staging directory to ") + kDefaultStaging + "."))
        << q.runLog();
    const std::vector<std::string> folders = installFolders(q);
    ASSERT_FALSE(folders.empty()) << q.runLog();
    for (const std::string& folder : folders)
        EXPECT_EQ(folder.rfind(kDefaultStaging, 0), 0u) << folder;
    EXPECT_EQ(recordedFolder(q), windows);
    EXPECT_TRUE(q.host.exists(windows + "/earlier.zip"));
    EXPECT_TRUE(q.host.exists("/var/tmp/wyn/kept.txt"));
}

// The old Windows default as Windows wrote it (no folder of this host) is kept by the records' value
// rules as the value the walk knows, not repaired away first: -deploy's walk says it leaves it for
// today's default for the run, installs the item from there, and the record keeps its value.
TEST(QueueStaging, WindowsDefaultAsWindowsWroteItReachesTheWalk)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    const std::string windows = "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\wyn";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(1, softwareComponent("sw.zip", "drv"));
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw.zip"}});
    CTestHost::RunOptions ro;
    ro.timeoutMs = 300000;
    ASSERT_TRUE(q.startSim());
    ASSERT_TRUE(
        q.localRecords({{"Mode", "ondemand"}, {"StagingDirectory", QString::fromStdString(windows)}}));
    EXPECT_EQ(q.wyn({"-status"}, ro).exitCode, 0);
    EXPECT_EQ(recordedFolder(q), windows) << q.runLog();

    const CTestHost::Result r = q.deploy();
    EXPECT_EQ(q.item(1)["State"].toString(), "Complete") << compact(q.item(1)) << r.describe() << q.runLog();
    EXPECT_TRUE(q.logHas("Current Staging directory is " + windows +
                         ", installation might fail for some components."))
        << q.runLog();
    EXPECT_TRUE(q.logHas(std::string("Changing the Staging directory to ") + kDefaultStaging + "."))
        << q.runLog();
    const std::vector<std::string> folders = installFolders(q);
    ASSERT_FALSE(folders.empty()) << q.runLog();
    for (const std::string& folder : folders)
        EXPECT_EQ(folder.rfind(kDefaultStaging, 0), 0u) << folder;
    EXPECT_EQ(recordedFolder(q), windows);
}
