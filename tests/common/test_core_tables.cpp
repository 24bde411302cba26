// Return codes and message identifiers, the shared constants, and the small
// text helpers (versions, bracketed values, bundle names).

#include <gtest/gtest.h>

#include <QRegExp>

#include "test_core_support.h"

// Codes without a name must give an empty string, never a fallback word; 0, -1, 83, 84, 111 and
// 126 pin that. Names are compared letter for letter, so their spelling is part of the contract.
TEST(CoreRetCode, MessageNamesAndIdentifiers)
{
    struct Case
    {
        int code;
        const char* name;
    } const cases[] = {
        {33, "Success"},
        {7, "ComponentFailedToDeploy"},
        {125, "ComponentUptoDate"},
        {0, ""},
        {6, ""},
        {83, ""},
        {84, ""},
        {111, ""},
        {126, ""},
        {-1, ""},
        {114, "VirtualMediaMountSuccesfull"},
        {72, "TARQSecurityVerficationFailed"},
        {86, "NimoQueuedUpdateRebootRequired"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convertRetCodeToMessageID(c.code), QString(c.name)) << c.code;

    int named = 0;
    // Counts the named codes from -10 to 299, so a name added or lost outside the sample above is
    // noticed too. A deliberate change of the name table has to change this count.
    for (int code = -10; code < 300; ++code)
        named += convertRetCodeToMessageID(code).isEmpty() ? 0 : 1;
    EXPECT_EQ(named, 74);

    // The flag is process-wide and picks the identifier's prefix, so it is put back for the tests
    // that follow. EXPECT checks do not return early, so the restoring line is reached even after
    // a mismatch.
    const bool saved = CGlobal::g_isKyv10orHigher;
    QString id;
    CGlobal::g_isKyv10orHigher = true;
    EXPECT_EQ(CGlobal::getRedfishMessageID(33, id), 0);
    EXPECT_EQ(id, "WYN.2.7.1.Success");
    EXPECT_EQ(CGlobal::getRedfishMessageID(0, id), 0);
    // A code without a name still returns 0 and leaves the prefix alone, ending in its dot.
    EXPECT_EQ(id, "WYN.2.7.1.");
    CGlobal::g_isKyv10orHigher = false;
    CGlobal::getRedfishMessageID(33, id);
    EXPECT_EQ(id, "CVNWYN.2.7.1.Success");
    CGlobal::g_isKyv10orHigher = saved;
}

TEST(CoreConstants, ValuesThatAreEasyToGetWrong)
{
    EXPECT_EQ(REST_URI, " /rest/v1 ");
    EXPECT_EQ(CVNTOOLS_URI_END_REDFISH, CVNTOOLS_URI_END_LEGACY + "/");
    EXPECT_EQ(OS_SETTINGS_URI_END_REDFISH, OS_SETTINGS_URI_END_LEGACY + "/");
    ASSERT_EQ(NValidStates.size(), 12);
    EXPECT_EQ(NValidStates.first(), "Pending");
    EXPECT_EQ(NValidStates.last(), "Scheduled");
    EXPECT_EQ(LOG_END_TAG, "\n" + QString(66, '=') + "\n");
    EXPECT_EQ(AESKEY_FILE, "//wyn_aes");

    QRegExp version(REGEX_NIMO_VERSION);
    // indexIn gives the position of the match or -1, and cap() reads the groups of the last match,
    // so the match has to come first.
    ASSERT_GE(version.indexIn("Nimo 5 v2.30 Jan 01 2026"), 0);
    EXPECT_EQ(version.cap(1), "5");
    EXPECT_EQ(version.cap(2), "2.30");
    EXPECT_LT(version.indexIn("Nimo 5 v2.3"), 0);
}

TEST(CoreVersions, ComparedWithThisBuild)
{
    // Parts compare as numbers: 2.10.0 is higher than 2.7.1 because 10 > 7, though as text it
    // would sort lower. What follows the dash does not count, so 2.7.1-99 is the same version.
    // Short, empty or non-numeric text is neither higher nor the same.
    struct Case
    {
        const char* version;
        bool higher;
        bool same;
    } const cases[] = {
        {"3.0.0", true, false},    {"2.8.0", true, false},   {"2.7.2-1", true, false},
        {"2.7.1-99", false, true}, {"2.7.1-3", false, true}, {"2.6.9", false, false},
        {"1.9.9", false, false},   {"2.7", false, false},    {"", false, false},
        {"x.y.z", false, false},   {"2.10.0", true, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CGlobal::isHigherVersion(c.version), c.higher) << c.version;
        EXPECT_EQ(CGlobal::isWYNSameVersion(c.version), c.same) << c.version;
    }
}

TEST(CoreText, BracketedValuesAndBundleNames)
{
    EXPECT_EQ(CGlobal::extractStringWithinSubstrings("[< value >]", "[<", ">]"), "value");
    EXPECT_EQ(CGlobal::extractStringWithinSubstrings("[<>]", "[<", ">]"), "");
    EXPECT_FALSE(CGlobal::checkStringWithinSubstrings("[<>]", "[<", ">]"));
    // The value runs to the last closing marker, so the first ">]" here belongs to it.
    EXPECT_TRUE(CGlobal::checkStringWithinSubstrings("[<a>]b>]", "[<", ">]"));
    EXPECT_EQ(CGlobal::extractStringWithinSubstrings("[<a>]b>]", "[<", ">]"), "a>]b");
    EXPECT_EQ(CGlobal::extractStringWithinSubstrings("no markers", "[<", ">]"), "no markers");

    EXPECT_EQ(CGlobal::extractXPKPathFromURI("https://h/repo/bundle.iso"), "bundle.iso");
    EXPECT_EQ(CGlobal::extractXPKPathFromURI("https://h/repo/"), "");
    EXPECT_EQ(CGlobal::extractXPKPathFromURI("bundle.iso"), "bundle.iso");
}

TEST(CoreState, StartValuesAndFolders)
{
    EXPECT_TRUE(CGlobal::g_isVmwInstallAllowed);
    EXPECT_FALSE(CGlobal::g_writeToBlob);
    EXPECT_FALSE(CGlobal::isAutoMode());
    QString path = "x";
    EXPECT_TRUE(CGlobal::getTempPath(path));
    EXPECT_EQ(path, "/tmp");
    path.clear();
    EXPECT_TRUE(CGlobal::getCVNTARQTempDir(path));
    EXPECT_EQ(path, "/tmp");
    EXPECT_TRUE(CGlobal::getOldCVNWYNDir());
    EXPECT_EQ(CGlobal::g_oldCVNWYNDir.path(), "/opt/cvn/cvnwyn");
    // The call succeeds without touching its argument; the marker text would show a write.
    path = "untouched";
    EXPECT_TRUE(CGlobal::getTempDir(path));
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(CGlobal::g_tmpDir.path(), "/var/tmp/wyn");
}
