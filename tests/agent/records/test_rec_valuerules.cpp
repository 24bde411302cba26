// The settings members' value rules, as the records hold them: what each accepts, what it
// rewrites, and that a refusal is logged under the set command's source name and printed only
// when not quiet.

#include "logcapture.h"
#include "settingvaluerules.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <sys/stat.h>
#include <functional>

TEST(RecValueRules, AcceptRewriteAndRefuse)
{
    using Rule = std::function<bool(QString&)>;
    const Rule polling = [](QString& v) { return CSettingValueRules::pollingIntervalInMinutes(v, true); };
    const Rule force = [](QString& v) { return CSettingValueRules::installationOptions(v, true); };
    const Rule uri = [](QString& v) { return CSettingValueRules::uriBaseline(v, true); };
    const Rule allowed = [](QString& v) { return CSettingValueRules::rebootAllowed(v, true); };
    const Rule delay = [](QString& v) { return CSettingValueRules::rebootDelaySeconds(v, true); };
    const Rule message = [](QString& v) { return CSettingValueRules::rebootMessage(v, true); };
    const Rule retries = [](QString& v) { return CSettingValueRules::stageRetryCount(v, true); };
    const Rule occurred = [](QString& v) { return CSettingValueRules::installOrStageOccurredViaMode(v); };
    struct Case
    {
        const char* what;
        const Rule* rule;
        QString value;
        bool accepted;
        QString after;
    } cases[] = {
        {"polling low", &polling, "1", false, "1"},
        {"polling high end", &polling, "1440", true, "1440"},
        {"polling not a number", &polling, "abc", false, "abc"},
        {"force with all", &force, "firmware,all", true, "ALL"},
        {"force kept as typed", &force, "firmware,Software", true, "firmware,Software"},
        {"force empty piece", &force, "firmware,", false, "firmware,"},
        {"uri upper case", &uri, "HTTPS://h/b.ISO", true, "HTTPS://h/b.ISO"},
        {"uri other scheme", &uri, "ftp://h/b.iso", false, "ftp://h/b.iso"},
        {"uri every URI character", &uri, "https://u-._~:!$&'()*+,;=%2F@[::1]:8443/a?b#c/b.iso", true,
         "https://u-._~:!$&'()*+,;=%2F@[::1]:8443/a?b#c/b.iso"},
        {"uri masked by an export", &uri, "https://<********>h/b.iso", true, "https://<********>h/b.iso"},
        {"uri mask elsewhere", &uri, "https://h/<********>/b.iso", false, "https://h/<********>/b.iso"},
        {"uri quote", &uri, "https://u:Qt1\"rest@h/b.iso", false, "https://u:Qt1\"rest@h/b.iso"},
        {"uri tab", &uri, "https://u:a\tb@h/b.iso", false, "https://u:a\tb@h/b.iso"},
        {"uri blank", &uri, "https://u:a b@h/b.iso", false, "https://u:a b@h/b.iso"},
        {"uri line break", &uri, "https://h/a\nb.iso", false, "https://h/a\nb.iso"},
        {"uri backslash", &uri, "https:\\/\\/u:p@h/b.iso", false, "https:\\/\\/u:p@h/b.iso"},
        {"uri lone percent", &uri, "https://u:50%@h/b.iso", false, "https://u:50%@h/b.iso"},
        {"uri not ASCII", &uri, QString::fromUtf8("https://u:p\xc3\xa4@h/b.iso"), false,
         QString::fromUtf8("https://u:p\xc3\xa4@h/b.iso")},
        {"message line break", &message, "two\nlines", false, "two\nlines"},
        {"message tab", &message, "a\tb", false, "a\tb"},
        {"message delete", &message, "a\x7f", false, "a\x7f"},
        {"reboot allowed yes", &allowed, "yes", true, "True"},
        {"reboot allowed true", &allowed, "true", true, "true"},
        {"delay 59", &delay, "59", false, "59"},
        {"delay 3600", &delay, "3600", true, "3600"},
        {"message 256", &message, QString(256, 'm'), true, QString(256, 'm')},
        {"message 257", &message, QString(257, 'm'), false, QString(257, 'm')},
        {"retries not a number", &retries, "abc", false, "abc"},
        {"retries negative", &retries, "-1", false, "-1"},
        {"retries empty reads as 0", &retries, "", true, ""},
        {"polling empty", &polling, "", false, ""},
        {"occurred mode empty", &occurred, "", true, ""},
        {"occurred mode unknown", &occurred, "Deployed", false, "Deployed"},
    };
    for (Case& c : cases)
    {
        QString value = c.value;
        EXPECT_EQ((*c.rule)(value), c.accepted) << c.what;
        EXPECT_EQ(value, c.after) << c.what;
    }
}

TEST(RecValueRules, RefusalIsLoggedAndPrintedUnlessQuiet)
{
    CLogCapture log;
    for (bool quiet : {true, false})
    {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(CSettingValueRules::mode(QStringLiteral("sometimes"), quiet));
        const std::string out = testing::internal::GetCapturedStdout();
        const char* text =
            "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot";
        EXPECT_EQ(out, quiet ? std::string() : std::string(text) + "\n");
    }
    const QString logged = log.text();
    EXPECT_EQ(logged.count("Supported values are OnDemand"), 2) << logged.toStdString();
    EXPECT_TRUE(logged.contains("[command_set.cpp:")) << logged.toStdString();
}

// A refused baseline names the member and quotes the value with its user
// information masked, whatever the password holds; a control character is
// refused with the member named.
TEST(RecValueRules, RefusalsNameTheMemberAndMaskTheValue)
{
    CLogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CSettingValueRules::uriBaseline(QStringLiteral("https://wynuser:Qt1\"rest@h/b.iso"), false));
    EXPECT_FALSE(CSettingValueRules::uriBaseline(QStringLiteral("https://wynuser:Tb2\tx@h/b.iso"), false));
    EXPECT_FALSE(
        CSettingValueRules::plainText(QStringLiteral("rebootmessage"), QStringLiteral("a\nb"), false));
    EXPECT_TRUE(CSettingValueRules::plainText(QStringLiteral("rebootmessage"), QStringLiteral("a b"), false));
    // The run log cuts long lines: compared without blanks and line ends.
    auto solid = [](std::string text)
    {
        text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }),
                   text.end());
        return text;
    };
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string logged = log.text().toStdString();
    for (const std::string& text : {solid(out), solid(logged)})
    {
        EXPECT_EQ(text.find("Qt1"), std::string::npos) << text;
        EXPECT_EQ(text.find("Tb2"), std::string::npos) << text;
        EXPECT_NE(text.find(solid("Baselineuri value https://<********>h/b.iso holds a character that a URI "
                                  "cannot hold")),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(solid("rebootmessage value must not hold a line break")), std::string::npos)
            << text;
    }
}

// The name rule judges what the folder's name says; the full rule also the
// folder as the host holds it, for an administrator's choice.
TEST(RecValueRules, StagingFolderNameLeavesTheHostsStateToTheFullRule)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString open = QFileInfo(dir.path()).canonicalFilePath() + "/open";
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    const struct
    {
        QString folder;
        bool byName;
        bool chosen;
        QString after;
    } cases[] = {
        {open, true, false, open},
        {open + "//", true, false, open},
        {"/etc/stage", false, false, "/etc/stage"},
        {"relative", false, false, "relative"},
        {"", false, false, ""},
        {"/var/stage/../x", false, false, "/var/stage/../x"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.folder.toStdString());
        QString named = c.folder;
        QString chosen = c.folder;
        testing::internal::CaptureStdout();
        EXPECT_EQ(CSettingValueRules::stagingFolderName(named, true), c.byName);
        EXPECT_EQ(CSettingValueRules::stagingDirectory(chosen, true), c.chosen);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "quiet";
        EXPECT_EQ(named, c.after);
        EXPECT_EQ(chosen, c.folder) << "a refused value is left as given";
    }
}
