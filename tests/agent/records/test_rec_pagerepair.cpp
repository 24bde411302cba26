// Pages that fail their checks, mended from another copy member by member:
// the settings page read from the controller against the local record, and
// the pages registered from the records against the initial values.

#include "recordsyncstate.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "jsonInterface.h"
#include "pagerepair.h"
#include "test_rec_util.h"
#include "testhost.h"
#include "wynrebootoptions.h"
#include "zrvadapter.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <functional>

namespace
{

CCVNToolsSettingsNS settingsPage()
{
    CCVNToolsSettingsNS page = recValidSettingsPage();
    page.amm("SaveLogs", true);
    return page;
}

QSharedPointer<CHIntent> rebootOf(const CHIntent& page)
{
    bool ok = false;
    return page.gh("RebootOptions", ok);
}

// The local settings record: its defaults with the baseline given.
void writeLocalSettings(const QString& baseline)
{
    QDir().mkpath("/etc/config/wyn");
    QFile::remove(CJSONInterface::recordFilePath("CWYNSettingsData"));
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    ASSERT_EQ(store.setString("CWYNSettingsData", "UriBaseline", baseline, "e-1", true), 0);
}

} // namespace

TEST(RecPageRepair, ControllerSettingsPageKeepsTheLocalValueOfEachInvalidMember)
{
    WYN_RUN_IN_TEST_HOST();
    writeLocalSettings("http://host/local.iso");
    struct Case
    {
        const char* name;
        std::function<void(CCVNToolsSettingsNS&)> change;
        std::function<void(const CCVNToolsSettingsNS&)> expect;
        const char* warned; // nullptr: nothing replaced
    };
    auto text = [](const CHIntent& o, const char* m)
    {
        bool ok = false;
        return o.gs(m, ok);
    };
    auto whole = [](const CHIntent& o, const char* m)
    {
        bool ok = false;
        return o.gll(m, ok);
    };
    const Case cases[] = {
        {"valid page", [](CCVNToolsSettingsNS& p) { p.amm("UriBaseline", QString("https://h/new.iso")); },
         [&](const CCVNToolsSettingsNS& p) { EXPECT_EQ(text(p, "UriBaseline"), "https://h/new.iso"); },
         nullptr},
        {"ftp baseline with credentials",
         [](CCVNToolsSettingsNS& p)
         {
             p.amm("UriBaseline", QString("ftp://user:secret@h/b.iso"));
             p.amm("RequestStatus", QString("Pending"));
         },
         [&](const CCVNToolsSettingsNS& p)
         {
             // The older local baseline never answers a refused request: a
             // stage of it must fail, not stage the last image.
             EXPECT_EQ(text(p, "UriBaseline"), "None");
             EXPECT_EQ(text(p, "RequestStatus"), "Pending") << "a valid member is taken";
         },
         "holds UriBaseline ftp://<********>h/b.iso, which is not valid; the baseline is refused and None is "
         "used in its place"},
        {"reboot delay below the minimum",
         [](CCVNToolsSettingsNS& p)
         {
             rebootOf(p)->amm("DelaySeconds", 30);
             rebootOf(p)->amm("Action", QString("Never"));
         },
         [&](const CCVNToolsSettingsNS& p)
         {
             EXPECT_EQ(whole(*rebootOf(p), "DelaySeconds"), 60);
             EXPECT_EQ(text(*rebootOf(p), "Action"), "Never") << "the valid field of the child is taken";
         },
         "holds RebootOptions.DelaySeconds 30, which is not valid; the local value 60 is kept"},
        {"missing reboot flag and unknown state",
         [](CCVNToolsSettingsNS& p)
         {
             p.removeMember("RebootAllowed");
             p.amm("RequestStatus", QString("Done"));
             p.amm("SaveLogs", false);
         },
         [&](const CCVNToolsSettingsNS& p)
         {
             bool ok = false;
             EXPECT_FALSE(p.gb("RebootAllowed", ok));
             EXPECT_TRUE(ok);
             EXPECT_EQ(text(p, "RequestStatus"), "Idle");
             EXPECT_FALSE(p.gb("SaveLogs", ok)) << "a member outside the checks is the page's own";
             EXPECT_FALSE(p.hasMember("etag")) << "the record's bookkeeping never joins the page";
             EXPECT_FALSE(p.hasMember(CRecordSyncState::MarkMember));
         },
         "holds RebootAllowed absent, which is not valid; the local value false is kept"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CLogCapture log;
        CCVNToolsSettingsNS page = settingsPage();
        c.change(page);
        page.keepLocalValuesOfInvalidMembers();
        EXPECT_TRUE(page.isValid());
        c.expect(page);
        EXPECT_EQ(page.getName(), "CCVNToolsSettingsNS");
        if (c.warned)
            EXPECT_TRUE(log.has(QString("[WARN]"))) << log.text().toStdString();
        else
            EXPECT_FALSE(log.has(QString("[WARN]"))) << log.text().toStdString();
        if (c.warned)
        {
            QString flat = log.text();
            flat.remove(QRegularExpression("\\s"));
            EXPECT_TRUE(flat.contains(QString(c.warned).remove(QRegularExpression("\\s"))))
                << log.text().toStdString();
        }
        EXPECT_FALSE(log.has("secret"));
    }
}

namespace
{
CCVNToolsNS mainPage(const QString& staging, int interval)
{
    CCVNToolsNS page;
    page.amm("PollingIntervalInMinutes", interval);
    page.amm("StagingDirectory", staging);
    page.amm("Mode", QString("autodeploy"));
    page.amm("OperationRequestor", QString("OS Administrator"));
    page.amm("ServiceState", QString("Enabled"));
    return page;
}

std::string repairedOnConsole(CCVNToolsNS& page)
{
    testing::internal::CaptureStdout();
    page.keepLocalValuesOfInvalidMembers();
    return testing::internal::GetCapturedStdout();
}
} // namespace

// A member of the main page that its rule refuses costs only itself: it keeps
// the local value, every other member is taken, and the refusal is said once
// on the console and in the run log for as long as it lasts. A folder's mode
// is the host's state, not the page's: such a page passes as it is.
TEST(RecPageRepair, ControllerMainPageKeepsTheLocalValueOfEachRefusedMemberAndSaysItOnce)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath("/etc/config/wyn");
    QFile::remove(CJSONInterface::recordFilePath("CWYNData"));
    {
        CZRVAdapter adapter;
        CJSONInterface store(false, true, adapter);
        ASSERT_EQ(store.setString("CWYNData", "StagingDirectory", "/var/stage-local", "e-1", true), 0);
        ASSERT_EQ(store.setInteger("CWYNData", "PollingIntervalInMinutes", 5, "e-1", true), 0);
    }
    bool ok = false;
    const char* said =
        "The WYN page read from the controller holds StagingDirectory /etc/stage, which is not "
        "valid; the local value /var/stage-local is kept";
    {
        CLogCapture log;
        CCVNToolsNS page = mainPage("/etc/stage", 972);
        EXPECT_EQ(repairedOnConsole(page), std::string(said) + "\n");
        EXPECT_TRUE(page.isValid());
        EXPECT_EQ(page.gs("StagingDirectory", ok), "/var/stage-local");
        EXPECT_EQ(page.gll("PollingIntervalInMinutes", ok), 972) << "the rest of the page is taken";
        EXPECT_EQ(page.gs("Mode", ok), "autodeploy");
        EXPECT_EQ(page.gs("ServiceState", ok), "Enabled");
        EXPECT_EQ(page.getName(), "CCVNToolsNS");
        EXPECT_EQ(log.count(QString("[WARN]")), 1) << log.text().toStdString();
        EXPECT_FALSE(page.hasMember("etag"));
        // Read again in the same command: nothing more is said.
        CCVNToolsNS again = mainPage("/etc/stage", 972);
        EXPECT_EQ(repairedOnConsole(again), "");
        EXPECT_EQ(log.count(QString("[WARN]")), 1);
        // Another refused member is said on its own.
        CCVNToolsNS both = mainPage("/etc/stage", 0);
        EXPECT_EQ(
            repairedOnConsole(both),
            "The WYN page read from the controller holds PollingIntervalInMinutes 0, which is not valid; "
            "the local value 5 is kept\n");
        EXPECT_EQ(both.gll("PollingIntervalInMinutes", ok), 5);
    }

    // A folder open to everyone passes the page's rule; its use refuses it.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString open = QFileInfo(dir.path()).canonicalFilePath() + "/open";
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    {
        CLogCapture log;
        CCVNToolsNS page = mainPage(open, 7);
        EXPECT_TRUE(page.isValid());
        EXPECT_EQ(repairedOnConsole(page), "");
        EXPECT_EQ(page.gs("StagingDirectory", ok), open);
        EXPECT_FALSE(log.has(QString("[WARN]")));
        EXPECT_FALSE(log.has(QString("writable by group or others"))) << log.text().toStdString();
    }
    // Once the page passed, the same refusal is news again.
    CCVNToolsNS back = mainPage("/etc/stage", 972);
    EXPECT_EQ(repairedOnConsole(back), std::string(said) + "\n");
}

// Without a local record, or with one that fails the same check, the page is
// left as it was and its read is refused as before.
// Without a record nothing is mended; a member invalid in the record too
// takes its initial value, with a warning that names it.
TEST(RecPageRepair, AMemberInvalidInTheRecordTooTakesItsInitialValue)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath("/etc/config/wyn");
    QFile::remove(CJSONInterface::recordFilePath("CWYNSettingsData"));
    CCVNToolsSettingsNS page = settingsPage();
    page.amm("UriBaseline", QString("ftp://h/b.iso"));
    page.keepLocalValuesOfInvalidMembers();
    EXPECT_FALSE(page.isValid());

    writeLocalSettings("ftp://h/local.iso");
    CLogCapture log;
    page.keepLocalValuesOfInvalidMembers();
    EXPECT_TRUE(page.isValid());
    bool ok = false;
    EXPECT_EQ(page.gs("UriBaseline", ok), "None");
    EXPECT_TRUE(log.has(QString("[WARN]")));
    EXPECT_TRUE(log.has(QString("the initial values are used for: UriBaseline")));
}

// Registering from the records: every missing member is taken as well, and a
// main page's out-of-range interval gets the initial value.
TEST(RecPageRepair, InitialValuesForTheMainPage)
{
    CCVNToolsNS initial;
    initial.amm("PollingIntervalInMinutes", 5);
    initial.amm("StagingDirectory", QString("/var/tmp/wyn/stagingdirectory"));
    initial.amm("Mode", QString("ondemand"));
    initial.amm("OperationRequestor", QString("OS Administrator"));
    initial.amm("Verify", QString("autoVerify"));
    CCVNToolsNS stored;
    stored.amm("PollingIntervalInMinutes", 1);
    stored.amm("Mode", QString("autodeploy"));
    stored.amm("OperationRequestor", QString("OS Administrator"));
    const QList<CPageRepair::Replaced> replaced =
        CPageRepair::takeValidMembers(stored, initial, CPageRepair::checksOf<CCVNToolsNS>(), true);
    QStringList parts = CPageRepair::describe(replaced).split(", ");
    parts.sort();
    EXPECT_EQ(parts, QStringList({"PollingIntervalInMinutes (1 -> 5)",
                                  "StagingDirectory (absent -> /var/tmp/wyn/stagingdirectory)",
                                  "Verify (absent -> autoVerify)"}));
    bool ok = false;
    EXPECT_EQ(stored.gll("PollingIntervalInMinutes", ok), 5);
    EXPECT_EQ(stored.gs("Mode", ok), "autodeploy");
    EXPECT_TRUE(stored.isValid());
}
