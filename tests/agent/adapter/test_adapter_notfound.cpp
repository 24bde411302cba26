// A 404 to a read that asks whether an optional page exists is the answer:
// the agent's own namespace pages (is the agent registered?) and the
// infrastructure manager's request page (absent without a manager) are read
// once. Every other failure, and a 404 to any other call, keeps the road's
// three attempts.

#include "test_adapter_util.h"

#include "constants.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "operatingsystemsettingsns.h"
#include "tasksettingsns.h"

#include <functional>

namespace
{

// Counts the attempts behind page reads that meet a 404 or another failure. A table wraps the
// adapter's reads in one call shape, so a single loop can script a reply for each URI, run the
// read and compare its result and call count. The other tests check what an absent manager page
// leaves in the log, and that other get, put and patch calls to these pages go on retrying.
const QString AgentPage = QStringLiteral("/redfish/v1/systems/1/cvnwyn/");
const QString ManagerBaseline =
    QStringLiteral("/redfish/v1/systems/1/cvnserversettings/firmwaredriverbaselinesettings/");

struct Read
{
    const char* name;
    QString uri;
    // Gives 0 when the page was read, otherwise the adapter's result code.
    std::function<int(CZRVAdapter&)> call;
};

std::vector<Read> existenceReads()
{
    return {
        {"namespace exists", AgentPage,
         [](CZRVAdapter& a)
         {
             // This read answers with a bool and hands its code out through the second argument;
             // folding both into one int lets it share the loop with the others.
             QString etag;
             int result = 0;
             return a.doesCVNWYNNameSpaceExists(etag, result) ? 0 : result;
         }},
        {"main page", AgentPage,
         [](CZRVAdapter& a)
         {
             CCVNToolsNS page;
             QString etag;
             return int(a.getCVNToolsNS(page, etag));
         }},
        {"settings page", AgentPage + "settings/",
         [](CZRVAdapter& a)
         {
             CCVNToolsSettingsNS page;
             QString etag;
             return int(a.getCVNToolsSettingsNS(page, etag));
         }},
        {"task settings page", AgentPage + "tasksettings/",
         [](CZRVAdapter& a)
         {
             CTaskSettingsNS page;
             QString etag;
             return int(a.getTaskSettingsNS(page, etag));
         }},
        {"inventory page", AgentPage + "systeminventory/",
         [](CZRVAdapter& a)
         {
             CCVNToolsSystemInventoryNS page;
             QString etag;
             return int(a.getCVNToolsSystemInventoryNS(page, etag));
         }},
        {"manager request page", ManagerBaseline,
         [](CZRVAdapter& a)
         {
             COperatingSystemSettingsNS page;
             QString etag;
             return int(a.getOperatingSystemSettingsNS(page, etag));
         }},
    };
}

} // namespace

using AdapterNotFound = AdapterTest;

TEST_F(AdapterNotFound, ExistenceReadsEndAtTheFirst404)
{
    for (const Read& r : existenceReads())
    {
        SCOPED_TRACE(r.name);
        auto adapter = makeAdapter();
        // Calls recorded before this point would spoil the total of one checked below.
        script->clearCalls();
        // Even a 404 that carries an error body ends the read.
        script->reply(REST_GET, r.uri, 71, "{\"error\":{\"@Message.ExtendedInfo\":[{\"MessageId\":\"x\"}]}}");
        EXPECT_EQ(r.call(*adapter), 71);
        EXPECT_EQ(script->count(REST_GET, r.uri), 1);
        EXPECT_EQ(script->calls().size(), 1);
        // Any other failure is still tried three times.
        script->clearCalls();
        script->reply(REST_GET, r.uri, 17);
        // Not compared with 17, because some of the reads turn that result into 1.
        EXPECT_NE(r.call(*adapter), 0);
        EXPECT_EQ(script->count(REST_GET, r.uri), 3);
        // The script outlives this round's adapter, and the first two rows share the agent page,
        // so the failing reply is replaced before the next row.
        script->reply(REST_GET, r.uri, 0);
    }
}

// The caller still gets 71 and has to tell it from a real failure itself; only the log level and
// the empty static message id mark the absence as normal.
TEST_F(AdapterNotFound, AbsentManagerPageIsNoError)
{
    auto adapter = makeAdapter();
    script->reply(REST_GET, ManagerBaseline, 71);
    COperatingSystemSettingsNS page;
    QString etag;
    EXPECT_EQ(adapter->getOperatingSystemSettingsNS(page, etag), 71);
    EXPECT_TRUE(log().has("[INFO]")) << log().text().toStdString();
    EXPECT_TRUE(log().has(ManagerBaseline + " does not exist on the controller (404)"));
    EXPECT_FALSE(log().has("[ERROR]")) << log().text().toStdString();
    EXPECT_TRUE(CZRVAdapter::Nimomsgid.isEmpty());
}

// Only the reads that ask whether a page exists take a 404 as the answer.
TEST_F(AdapterNotFound, OtherCallsKeepTheirAttemptsOn404)
{
    auto adapter = makeAdapter();
    script->reply(REST_GET, "*", 71);
    script->reply(REST_PUT, "*", 71);
    script->reply(REST_PATCH, "*", 71);
    QSharedPointer<CHIntent> object;
    QString etag;
    // The raw call makes three attempts on the very page that getOperatingSystemSettingsNS reads
    // once, so the single attempt belongs to the calling method, not to the URI.
    EXPECT_EQ(adapter->executeRawGetCommand(ManagerBaseline, object, etag), 71);
    EXPECT_EQ(script->count(REST_GET, ManagerBaseline), 3);
    QSharedPointer<CHIntent> main(new CHIntent());
    main->amm(QStringLiteral("Mode"), QStringLiteral("autodeploy"));
    EXPECT_EQ(adapter->executeRawPutCommand(main, AgentPage, etag), 71);
    EXPECT_EQ(script->count(REST_PUT, AgentPage), 3);
    COperatingSystemSettingsNS manager;
    manager.amm(QStringLiteral("State"), QStringLiteral("Idle"));
    EXPECT_EQ(adapter->patchOperatingSystemSettingsNS(manager, QStringLiteral("State"), MT_STRING, etag), 71);
    EXPECT_EQ(script->count(REST_PATCH, ManagerBaseline), 3);
}
