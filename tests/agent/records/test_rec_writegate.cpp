// The write gate of a whole controller page: a record that was never written
// to the controller (the installed initial values, no "isWriteSynced" and no
// "etag") takes the page; a record holding a local change the controller
// lacks refuses it (126) until the change is pushed.

#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "jsonInterface.h"
#include "testhost.h"
#include "zrvadapter.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace
{

const QString Main = QStringLiteral("CWYNData");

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
        record->removeMember("isWriteSynced");
        record->removeMember("etag");
        if (c.hasSynced)
            record->amm("isWriteSynced", c.synced);
        if (c.hasEtag)
            record->amm("etag", QString("OLD"));
        ASSERT_TRUE(CJSONInterface::writeRecordFile(CRecordFileLock(Main), *record));
        EXPECT_EQ(store.setCVNToolsNS(page, "NEW", true), c.expected);
        if (c.expected == 0)
        {
            EXPECT_EQ(store.getString(Main, "etag"), "NEW");
            EXPECT_TRUE(store.getBool(Main, "isWriteSynced"));
        }
    }
}
