// The adapter's fixed tables and its tests on a bundle and an engine folder:
// exit codes, node states, the expected engine files, the bundle XML and its
// version, the database side files.

#include "test_engine_util.h"

using engtest::writeAll;

TEST(EngineTables, ExitCodesAndNodeStates)
{
    struct Case
    {
        int exitCode;
        RetCode result;
        const char* status;
    };
    // The adapter takes each failure code in two forms, as a negative number and as the byte a
    // process exit status leaves of it: -1 and 255 are both GeneralFailure, -2 and 254
    // BadParameter. Result 1 alone does not tell the cause: 252 and -4 give it with
    // "CommandFailed", while codes outside the table, such as 2 or 11, give it with "Unknown".
    const Case cases[] = {
        {0, 2, "Success"},          {1, 3, "SuccessRebootRequired"},  {3, 4, "UptoDate"},
        {255, 5, "GeneralFailure"}, {-1, 5, "GeneralFailure"},        {254, 6, "BadParameter"},
        {-2, 6, "BadParameter"},    {253, 7, "FailedToRunComponent"}, {-3, 7, "FailedToRunComponent"},
        {252, 1, "CommandFailed"},  {-4, 1, "CommandFailed"},         {2, 1, "Unknown"},
        {11, 1, "Unknown"},         {-3276890, 1, "Unknown"}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(CCVNTARQAdapter::validateCommandResponse(c.exitCode), c.result) << c.exitCode;
        EXPECT_EQ(CCVNTARQAdapter::convertToZRVNodeStatus(c.exitCode), QString::fromLatin1(c.status))
            << c.exitCode;
    }
}

TEST(EngineTables, FixedPaths)
{
    // Only the flag picks the path; no engine folder or adapter object takes part, so a caller has
    // to know which engine name is in use before it looks for the report.
    EXPECT_EQ(CCVNTARQAdapter::getPathToInstallDetailsXML(true),
              "/var/log/tarq/localhost/TARQ_InstallDetails.xml");
    EXPECT_EQ(CCVNTARQAdapter::getPathToInstallDetailsXML(false),
              "/var/cvn/log/localhost/CVNTARQ_InstallDetails.xml");
}

TEST_F(EngineTest, ExpectedEngineFilesPerLayout)
{
    // The second flag selects the engine's newer names: the two program names change and three
    // REST files join the list. The lists are compared in order, so a reordering in the adapter
    // fails here too.
    EXPECT_EQ(makeAdapter(false, false)->getExpectedEngineFiles(),
              QStringList({"cvnoncfg", "cvntarq_bin_x64", "libcvnoncfg64.so", "cvntarq_service_x64",
                           "gatherlogs.sh"}));
    EXPECT_EQ(makeAdapter(false, true)->getExpectedEngineFiles(),
              QStringList({"cvnoncfg", "tarq_bin_x64", "libcvnoncfg64.so", "tarq_service_x64",
                           "gatherlogs.sh", "nimorest", "nimorest_vesk.so", "redfish.conf"}));
    QString temp;
    EXPECT_TRUE(makeAdapter()->getCvntarqDirPath(true, temp));
    EXPECT_EQ(temp, "/tmp/CVNTARQ/");
    // A version of two parts is enough, and an earlier part outweighs a later one: 8.1.9 stays
    // below 8.2.0 despite its 9.
    EXPECT_TRUE(makeAdapter()->isTARQ820OrHigher("8.2.0"));
    EXPECT_TRUE(makeAdapter()->isTARQ820OrHigher("9.0"));
    EXPECT_FALSE(makeAdapter()->isTARQ820OrHigher("8.1.9"));
    EXPECT_FALSE(makeAdapter()->isTARQ820OrHigher("7.9"));
}

// The answer is true when a file is missing: the three folders together
// must hold every name, letter case aside.
TEST_F(EngineTest, CompareEngineFilesAcrossTheThreeFolders)
{
    const QDir e(engineFolder());
    // Seven of the eight expected files, spread over the engine folder, x64 and x64/rest. The
    // upper-case TARQ_BIN_X64 has to count as tarq_bin_x64, otherwise the second comparison below
    // would still report a missing file.
    for (const char* name : {"gatherlogs.sh", "x64/cvnoncfg", "x64/TARQ_BIN_X64", "x64/libcvnoncfg64.so",
                             "x64/tarq_service_x64", "x64/rest/nimorest", "x64/rest/nimorest_vesk.so"})
        ASSERT_TRUE(writeAll(e.filePath(QLatin1String(name)), "x"));
    auto engine = makeAdapter(false, true);
    EXPECT_TRUE(engine->compareCVNTARQFiles()) << "redfish.conf is missing";
    ASSERT_TRUE(writeAll(e.filePath("x64/rest/redfish.conf"), "x"));
    EXPECT_FALSE(engine->compareCVNTARQFiles());
    EXPECT_TRUE(makeAdapter(false, false)->compareCVNTARQFiles()) << "the older program name is missing";
}

TEST_F(EngineTest, BundleXmlAndItsVersion)
{
    struct Case
    {
        const char* xml;
        RetCode result;
        const char* version;
    };
    // Value and revision are joined by one blank, and an empty or absent revision leaves no blank
    // behind. Without a version element, or with XML that breaks off, the result is 1 and the
    // caller's string keeps what it held.
    const Case cases[] = {
        {"<bundle><version value=\"2024.03.0\" revision=\"B\"/></bundle>", 0, "2024.03.0 B"},
        {"<bundle><version value=\"2024.03.0\" revision=\"\"/></bundle>", 0, "2024.03.0"},
        {"<bundle><version value=\"2024.03.0\"/></bundle>", 0, "2024.03.0"},
        {"<bundle><other/></bundle>", 1, "unchanged"},
        {"<bundle><version value=", 1, "unchanged"},
    };
    const QDir e(engineFolder());
    for (const Case& c : cases)
    {
        ASSERT_TRUE(writeAll(e.filePath("bp001234.xml"), c.xml));
        QString version = QStringLiteral("unchanged");
        EXPECT_EQ(makeAdapter()->readXPKVersion(version), c.result) << c.xml;
        EXPECT_EQ(version, QString::fromLatin1(c.version)) << c.xml;
    }
    // The first match in name order without regard to case.
    ASSERT_TRUE(writeAll(e.filePath("BP000001.XML"), "<b/>"));
    QString file;
    EXPECT_TRUE(makeAdapter()->getBPXMLFile(engineFolder(), file));
    // The bundle file of the loop is still in the folder, so the digits decide: 000001 sorts
    // before 001234. The upper-case ending must match as well.
    EXPECT_EQ(QFileInfo(file).fileName(), "BP000001.XML");
    // Zero means valid here, the reverse of the bool getBPXMLFile returns. Neither bundle file now
    // holds a readable version, so validity does not depend on one.
    EXPECT_EQ(makeAdapter()->isXPKValid(engineFolder()), 0);
    EXPECT_EQ(makeAdapter()->isXPKValid(path("bin")), 1);
    EXPECT_FALSE(makeAdapter()->getBPXMLFile(path("bin"), file));
}

TEST_F(EngineTest, DatabaseSideFilesAreRemovedFromTheTree)
{
    const QDir e(engineFolder());
    auto engine = makeAdapter();
    ASSERT_TRUE(writeAll(e.filePath("db/BaselineDB.pdb"), "db"));
    // The answer tells whether something was removed, so false is the normal result for a tree
    // that holds only the database itself.
    EXPECT_FALSE(engine->removeDbCacheFiles(engineFolder())) << "nothing to remove";
    ASSERT_TRUE(writeAll(e.filePath("db/BaselineDB.pdb-wal"), "w"));
    // Two folders down and in upper case: the search goes through the whole tree and ignores
    // letter case in the ending.
    ASSERT_TRUE(writeAll(e.filePath("a/b/x.PDB-SHM"), "s"));
    // A linked folder is not entered.
    ASSERT_TRUE(writeAll(path("outside/y.pdb-wal"), "o"));
    // Were the link followed, the side file outside the engine folder would be deleted, which the
    // last check rules out.
    ASSERT_TRUE(QFile::link(path("outside"), e.filePath("link")));
    EXPECT_TRUE(engine->removeDbCacheFiles(engineFolder()));
    EXPECT_FALSE(QFileInfo::exists(e.filePath("db/BaselineDB.pdb-wal")));
    EXPECT_FALSE(QFileInfo::exists(e.filePath("a/b/x.PDB-SHM")));
    EXPECT_TRUE(QFileInfo::exists(e.filePath("db/BaselineDB.pdb")));
    EXPECT_TRUE(QFileInfo::exists(path("outside/y.pdb-wal")));
}
