// The write gate of a whole controller page: a record that was never written
// to the controller (the installed initial values, no "isWriteSynced" and no
// "etag") takes the page; a record holding a local change the controller
// lacks refuses it (126) until the change is pushed. The mark a stored page
// leaves is the record's sync state's: a store never delivers a change.

#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "jsonInterface.h"
#include "operatingsystemsettingsns.h"
#include "recordsyncstate.h"
#include "testhost.h"
#include "zrvadapter.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace
{

const QString Main = QStringLiteral("CWYNData");
const QString Manager = QStringLiteral("CPNVData");

CCVNToolsNS validPage()
{
    CCVNToolsNS page;
    page.amm("PollingIntervalInMinutes", 30);
    page.amm("StagingDirectory", QString("/var/stage"));
    page.amm("Mode", QString("autostage"));
    page.amm("OperationRequestor", QString("OS Administrator"));
    return page;
}

} // namespace

TEST(RecWriteGate, NeverWrittenRecordTakesTheControllerPage)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    const CCVNToolsNS page = validPage();

    struct Case
    {
        const char* name;
        bool hasSynced;
        bool synced;
        bool hasEtag;
        int expected;
    };
    const Case cases[] = {
        {"no marks: the installed initial values", false, false, false, 0},
        {"synced", true, true, true, 0},
        {"a local change not on the controller", true, false, true, 126},
        {"unsynced without an etag", true, false, false, 126},
        {"an etag without the synced mark", false, false, true, 126},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(store.setCVNToolsNS(validPage()), 0);
        QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(Main);
        ASSERT_FALSE(record.isNull());
        record->removeMember(CRecordSyncState::MarkMember);
        record->removeMember("etag");
        if (c.hasSynced)
            record->amm(CRecordSyncState::MarkMember, c.synced);
        if (c.hasEtag)
            record->amm("etag", QString("OLD"));
        ASSERT_TRUE(CJSONInterface::writeRecordFile(CRecordFileLock(Main), *record));
        EXPECT_EQ(store.setCVNToolsNS(page, "NEW", true), c.expected);
        if (c.expected == 0)
        {
            EXPECT_EQ(store.getString(Main, "etag"), "NEW");
            EXPECT_TRUE(store.getBool(Main, CRecordSyncState::MarkMember));
        }
    }
}

// Whatever the caller's synced flag says, an agent's record that owes a
// change (listed, or every member while ownership is unknown) stays unsynced
// after a page is stored, and a synced one stays synced: a report to the
// manager that failed (synced false, an ETag given) never turns the settings
// into "every member owed". The manager's record owes nothing and takes the
// flag.
TEST(RecWriteGate, AStoredPageLeavesTheMarkAsTheSyncStateSays)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    ASSERT_EQ(store.setCVNToolsNS(validPage()), 0);
    store.initialize(Manager);

    enum Before
    {
        Synced,
        Listed,  // a member listed as owed
        Unknown, // unsynced without a list
    };
    struct Case
    {
        const char* name;
        const QString& record;
        Before before;
        const char* etag; // null: none given
        bool synced;
        bool expected;
    };
    const Case cases[] = {
        {"a local-first write into a synced record", Main, Synced, nullptr, false, true},
        {"a pulled page into a synced record", Main, Synced, "E1", true, true},
        {"a page after a failed report to the manager", Main, Synced, "E1", false, true},
        {"a local-first write beside an owed change", Main, Listed, nullptr, false, false},
        {"a page without an ETag beside an owed change", Main, Listed, nullptr, true, false},
        {"a local-first write while ownership is unknown", Main, Unknown, nullptr, false, false},
        {"a page without an ETag while ownership is unknown", Main, Unknown, nullptr, true, false},
        {"the manager's page read afresh", Manager, Unknown, nullptr, true, true},
        {"the manager's page not counted as synced", Manager, Unknown, nullptr, false, false},
        {"the manager's page after a failed report", Manager, Synced, "E1", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRecordSyncState sync(c.record);
        if (c.record == Manager)
        {
            ASSERT_TRUE(sync.markManagerRecord(c.before == Synced));
        }
        else
        {
            ASSERT_TRUE(sync.settle());
            if (c.before == Listed)
            {
                ASSERT_TRUE(sync.owe({QStringLiteral("Mode")}));
            }
            else if (c.before == Unknown)
            {
                ASSERT_EQ(store.setBool(Main, CRecordSyncState::MarkMember, false, "", false), 0);
            }
        }

        const QString etag = c.etag ? QString::fromLatin1(c.etag) : QString();
        if (c.record == Main)
        {
            ASSERT_EQ(store.setCVNToolsNS(validPage(), etag, c.synced), 0);
        }
        else
        {
            COperatingSystemSettingsNS page;
            page.amm("BaselineUri", QString("https://repo.example/b"));
            ASSERT_EQ(store.setOperatingSystemSettingsNS(page, etag, c.synced), 0);
        }
        EXPECT_TRUE(store.hasMember(c.record, CRecordSyncState::MarkMember));
        EXPECT_EQ(store.getBool(c.record, CRecordSyncState::MarkMember), c.expected);
        EXPECT_EQ(sync.synced(), c.expected);
        if (c.before == Listed)
        {
            EXPECT_EQ(sync.state().members, QStringList{QStringLiteral("Mode")});
        }
    }
}
