// The agent's namespace pages and the provider search.

#include "test_adapter_util.h"

#include "constants.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "nimotaskqueuens.h"
#include "operatingsystemsettingsns.h"
#include "pnvtasksettingsns.h"
#include "tasksettingsns.h"

namespace
{

// Drives the adapter's page methods against scripted replies: validated reads, whole-page writes,
// one-member patches, the existence check and the walk over the providers that finds the agent's
// and the manager's pages. Reads are judged by the result code and by what is left in the caller's
// object, writes by the payload recorded in the script or the page held in its store. With the
// page store enabled, a written page can be read back with a new etag. An adapter made with false
// takes the legacy paths.
const QString Main = QStringLiteral("/redfish/v1/systems/1/cvnwyn/");
const QString Settings = QStringLiteral("/redfish/v1/systems/1/cvnwyn/settings/");
const QString Tasks = QStringLiteral("/redfish/v1/systems/1/cvnwyn/tasksettings/");
const QString Providers = QStringLiteral("/redfish/v1/Providers/");

// The found flag is dropped, so a missing member shows only as a value that differs from the
// expected one.
QString member(const CHIntent& page, const QString& name)
{
    bool ok = false;
    return page.gs(name, ok);
}

} // namespace

using AdapterPages = AdapterTest;

// What each validated read hands back for each controller answer.
TEST_F(AdapterPages, ValidatedReads)
{
    const QByteArray mainPage = fixture("CWYNData.json");
    const QByteArray settingsPage = fixture("CWYNSettingsData.json");
    // Without this stop, a fixture that could not be loaded would look like a failed read further
    // down.
    ASSERT_FALSE(mainPage.isEmpty());
    struct Case
    {
        RetCode reply;
        QByteArray body;
        RetCode main;
        RetCode settings;
    };
    // 71 and 19 pass through, while 17 and a reply of 0 whose body fails the check both become 1.
    // A caller can thus tell missing, empty and failed apart, but not a failed transfer from a bad
    // page.
    const Case cases[] = {
        {71, "", 71, 71},                  // a missing page goes back untouched on every page
        {19, "", 19, 19},                  // registered but empty
        {17, "", 1, 1},                    // any other failure
        {0, "{\"Mode\":\"bogus\"}", 1, 1}, // a page that fails its check
        {0, "{\"Unrelated\":1}", 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reply);
        auto adapter = makeAdapter();
        script->reply(REST_GET, Main, c.reply, c.body);
        script->reply(REST_GET, Settings, c.reply, c.body);
        CCVNToolsNS main;
        // Marks the caller's object: a read that does not succeed must leave the members it
        // already held.
        main.amm(QStringLiteral("Kept"), true);
        CCVNToolsSettingsNS settings;
        settings.amm(QStringLiteral("Kept"), true);
        QString etag;
        EXPECT_EQ(adapter->getCVNToolsNS(main, etag), c.main);
        EXPECT_EQ(adapter->getCVNToolsSettingsNS(settings, etag), c.settings);
        EXPECT_TRUE(main.hasMember("Kept"));
        EXPECT_TRUE(settings.hasMember("Kept"));
    }
    EXPECT_TRUE(log().has("Failed to get data from wyn name space"));
    EXPECT_TRUE(log().has("Failed to get data from wyn settings name space"));

    auto adapter = makeAdapter();
    // Different etags show that each read hands out the one of its own page, overwriting what the
    // caller's string held.
    script->page(Main, mainPage, "e-main");
    script->page(Settings, settingsPage, "e-settings");
    CCVNToolsNS main;
    CCVNToolsSettingsNS settings;
    QString etag;
    EXPECT_EQ(adapter->getCVNToolsNS(main, etag), 0);
    EXPECT_EQ(etag, "e-main");
    EXPECT_EQ(member(main, "Mode"), "ondemand");
    EXPECT_EQ(adapter->getCVNToolsSettingsNS(settings, etag), 0);
    EXPECT_EQ(etag, "e-settings");
    EXPECT_EQ(member(settings, "RequestStatus"), "Idle");
}

// A read that replaces a cached copy empties it once the reply has come; a
// failed transfer, a missing or an empty page leave it as it was.
TEST_F(AdapterPages, ReadsReplacingACachedCopy)
{
    const QByteArray settingsPage = fixture("CWYNSettingsData.json");
    // The flag kept depends on whether a reply came, not on the result: 17 and a body that is not
    // JSON both end as 1, but only the first leaves the old members. A caller that gets 1
    // therefore cannot count on its old copy.
    const struct
    {
        RetCode reply;
        QByteArray body;
        RetCode result;
        bool kept;
    } cases[] = {
        {71, "", 71, true},        {19, "", 19, true},
        {17, "", 1, true},         {0, "{\"Unrelated\":1}", 1, false},
        {0, "not json", 1, false}, {0, settingsPage, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body.toStdString());
        auto adapter = makeAdapter();
        script->reply(REST_GET, Settings, c.reply, c.body);
        CCVNToolsSettingsNS settings;
        settings.amm(QStringLiteral("Kept"), true);
        // Emptying takes the members away but must leave the object's name.
        const QString name = settings.getName();
        QString etag;
        // The last argument asks for the replacing read; without it, as in ValidatedReads, a page
        // that fails its check leaves the old members in place.
        EXPECT_EQ(adapter->getCVNToolsSettingsNS(settings, etag, true), c.result);
        EXPECT_EQ(settings.hasMember("Kept"), c.kept);
        EXPECT_EQ(settings.getName(), name);
        if (c.result == 0)
        {
            EXPECT_EQ(member(settings, "RequestStatus"), "Idle");
        }
    }
}

TEST_F(AdapterPages, WholePageWrites)
{
    auto adapter = makeAdapter();
    script->enablePageStore();
    QString etag;
    // An object without members is refused with 1 before anything reaches the controller, so a
    // page there cannot be overwritten by an empty one.
    CCVNToolsNS refused;
    EXPECT_EQ(adapter->putCVNToolsNS(refused, etag), 1);
    EXPECT_TRUE(log().has("Failed to put into cvnwyn name space"));
    CCVNToolsSettingsNS refusedSettings;
    EXPECT_EQ(adapter->putCVNToolsSettingsNS(refusedSettings, etag), 1);
    EXPECT_TRUE(script->calls().isEmpty());

    // The init PUT announces the agent's version; a page without a staging
    // folder gets the agent's private one, a page with one (the local
    // record's, an administrator's choice) keeps it.
    const QSharedPointer<CHIntent> parsed =
        CHIntent::toHIntentFromJson(QString::fromUtf8(fixture("CWYNData.json")));
    ASSERT_TRUE(parsed);
    CCVNToolsNS main;
    // The parser returns a plain CHIntent, so only the base part of the page object is assigned;
    // the object stays a CCVNToolsNS, as the init call needs.
    static_cast<CHIntent&>(main) = *parsed;
    main.amm(QStringLiteral("ServiceVersion"), QStringLiteral("1.0"));
    main.removeMember(QStringLiteral("StagingDirectory"));
    EXPECT_EQ(adapter->initCVNToolsNS(main, etag), 0);
    const QString expectedStaging = CGlobal::g_engineTmpDir.absoluteFilePath("stagingdirectory");
    QSharedPointer<CHIntent> sent = CHIntent::toHIntentFromJson(script->callsOf(REST_PUT).first().payload);
    EXPECT_EQ(member(*sent, "StagingDirectory"), expectedStaging);
    EXPECT_EQ(member(*sent, "ServiceVersion"), "2.7.1.0");
    EXPECT_FALSE(expectedStaging.startsWith("/tmp/wyn"));
    EXPECT_EQ(etag, "etag-1"); // the read-back's
    main.amm(QStringLiteral("StagingDirectory"), QStringLiteral("/var/tmp/wyncustom"));
    EXPECT_EQ(adapter->initCVNToolsNS(main, etag), 0);
    // The second init adds another PUT, so the last one is examined here where the first was
    // above.
    sent = CHIntent::toHIntentFromJson(script->callsOf(REST_PUT).last().payload);
    EXPECT_EQ(member(*sent, "StagingDirectory"), "/var/tmp/wyncustom");

    CPNVTaskSettingsNS managerTasks;
    // An empty task list is still sent: one PATCH goes out and the result is 0.
    managerTasks.amm(QStringLiteral("TaskSettings"), QList<QSharedPointer<CHIntent>>(), true);
    script->storePage("/redfish/v1/systems/1/cvnserversettings/tasksettings/", "{\"TaskSettings\":[]}");
    EXPECT_EQ(adapter->patchPNVTaskSettingsNS(managerTasks, etag), 0);
    EXPECT_EQ(script->count(REST_PATCH, "/redfish/v1/systems/1/cvnserversettings/tasksettings/"), 1);

    // Unlike putCVNToolsNS above, this init accepts an object to which nothing was added and sends
    // its PUT.
    CCVNToolsSystemInventoryNS inventory;
    EXPECT_EQ(adapter->initCVNToolsSystemInventoryNS(inventory, etag), 0);
    EXPECT_EQ(script->count(REST_PUT, "/redfish/v1/systems/1/cvnwyn/systeminventory/"), 1);
}

// The initial values come from a file that is read during the call, not when the adapter is made:
// the same adapter fails with 1 while the file is absent and succeeds once it is written. The
// failed attempt sends nothing.
TEST_F(AdapterPages, TaskSettingsInitFromTheInitialValueFile)
{
    auto adapter = makeAdapter();
    script->enablePageStore();
    CTaskSettingsNS tasks;
    EXPECT_EQ(adapter->initCVNToolsTasksettingsNS(tasks), 1);
    EXPECT_TRUE(log().has("Failed to read initial values from " + schemaFile("WYNTasksettings.json")));
    EXPECT_TRUE(script->calls().isEmpty());
    writeSchemaFile("WYNTasksettings.json", "{\"TaskSettings\":[{\"TaskName\":\"t\"}]}");
    EXPECT_EQ(adapter->initCVNToolsTasksettingsNS(tasks), 0);
    // The object passed in had no members, so what is stored came from the file.
    EXPECT_EQ(script->storedPage(Tasks), "{\"TaskSettings\":[{\"TaskName\":\"t\"}]}");
}

TEST_F(AdapterPages, OneMemberPatches)
{
    auto adapter = makeAdapter();
    script->enablePageStore();
    // IgnoreWarnings is on the page but must not appear in the patch, whose payload holds just the
    // named member.
    script->storePage(Settings, "{\"RequestStatus\":\"Idle\",\"IgnoreWarnings\":false}");
    CCVNToolsSettingsNS settings;
    settings.amm(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
    QString etag;
    EXPECT_EQ(adapter->patchCVNToolsSettingsNS(settings, "RequestStatus", MT_STRING, etag), 0);
    EXPECT_EQ(script->callsOf(REST_PATCH).first().payload, "{\"RequestStatus\":\"Pending\"}");
    EXPECT_FALSE(etag.isEmpty());
    // A member the object lacks, or a type outside the table: nothing sent.
    script->clearCalls();
    EXPECT_EQ(adapter->patchCVNToolsSettingsNS(settings, "Absent", MT_STRING, etag), 1);
    EXPECT_EQ(adapter->patchCVNToolsSettingsNS(settings, "RequestStatus", MemberType(9), etag), 1);
    EXPECT_TRUE(script->calls().isEmpty());

    COperatingSystemSettingsNS manager;
    // A string member with the text "null" takes another road: the trace records a raw patch. Its
    // 71 comes back although ordinary patches are scripted to answer 0.
    manager.amm(QStringLiteral("BaselineUri"), QStringLiteral("null"));
    script->reply(REST_PATCH, "*", 0);
    EXPECT_EQ(adapter->patchOperatingSystemSettingsNS(manager, "BaselineUri", MT_STRING, etag), 71);
    EXPECT_EQ(script->trace().first(),
              "rawpatch /redfish/v1/systems/1/cvnserversettings/firmwaredriverbaselinesettings/");
}

TEST_F(AdapterPages, TaskQueueAndExistence)
{
    auto legacy = makeAdapter(false);
    CNIMOTaskQueueNS queue;
    QString etag;
    // On a system that is not Kyv10 the read counts as done: 0 comes back with no request sent, so
    // 0 alone does not prove that the queue was filled.
    EXPECT_EQ(legacy->getNIMOTaskQueueNS(queue, etag), 0);
    EXPECT_TRUE(script->calls().isEmpty());
    EXPECT_TRUE(log().has("Skip reading Nimo Task Queue as system is not a Kyv10 system"));

    auto adapter = makeAdapter();
    // Nothing is scripted for the queue page yet, and the script answers such a read with 71.
    EXPECT_EQ(adapter->getNIMOTaskQueueNS(queue, etag), 71);
    script->page(UPDATETASKQUEUE_URI, "{\"Members@odata.count\":2}");
    EXPECT_EQ(adapter->getNIMOTaskQueueNS(queue, etag), 0);
    bool ok = false;
    EXPECT_EQ(queue.gi("Members@odata.count", ok), 2);

    EXPECT_FALSE(adapter->doesCVNWYNNameSpaceExists(etag));
    // A registered but empty page (19) counts as not existing, just like a missing one; only a
    // page with content gives true and its etag.
    script->reply(REST_GET, Main, 19);
    EXPECT_FALSE(adapter->doesCVNWYNNameSpaceExists(etag));
    script->page(Main, "{\"Mode\":\"ondemand\"}", "e1");
    EXPECT_TRUE(adapter->doesCVNWYNNameSpaceExists(etag));
    EXPECT_EQ(etag, "e1");
}

// The walk goes through the providers in order and through each one's resources until both the
// agent's and the manager's page are known. The first resource that matches either of them ends
// that provider's walk, so one provider yields at most one of the two. The agent's href is matched
// without regard to case, as its upper-case spelling here shows.
TEST_F(AdapterPages, ProviderSearch)
{
    struct Case
    {
        const char* name;
        // Body of /p/1; the next field is the body of /p/2, and /p/3 has no resources in any case.
        QByteArray first;
        QByteArray second;
        QString providerUri;
        QString type;
        QString manager;
        // Provider pages read in total: 2 when both links turn up in the first two, 3 when the
        // search has to go to the end.
        int providerReads;
    };
    // Kyv10 providers mark the agent's page with "@odata.type"; "Type" is the older controllers' mark.
    const QByteArray agent = "{\"href\":\"/redfish/v1/systems/1/CVNWYN/\",\"@odata.type\":\"WYN.v2\"}";
    const QByteArray legacyTyped = "{\"href\":\"/redfish/v1/systems/1/cvnwyn/\",\"Type\":\"WYN.v2\"}";
    const QByteArray manager = "{\"href\":\"/redfish/v1/systems/1/cvnserversettings/\"}";
    const QByteArray untyped = "{\"href\":\"/redfish/v1/systems/1/cvnwyn/\"}";
    // In the second row /p/1 lists the manager and then the agent, yet the expected provider is
    // /p/2: the manager ended the walk of /p/1, and the agent was taken from the next provider. In
    // the third and fourth rows the agent's entry lacks "@odata.type", so it ends the walk without
    // being recorded, and the manager behind it stays unseen.
    const Case cases[] = {
        {"agent, then manager", "{\"Resources\":[" + agent + "]}", "{\"Resources\":[" + manager + "]}",
         "/p/1", "WYN.v2", "/redfish/v1/systems/1/cvnserversettings/", 2},
        {"manager, then agent", "{\"Resources\":[" + manager + "," + agent + "]}",
         "{\"Resources\":[" + agent + "]}", "/p/2", "WYN.v2", "/redfish/v1/systems/1/cvnserversettings/", 2},
        {"agent without a type ends that provider's walk",
         "{\"Resources\":[" + untyped + "," + manager + "]}", "{\"Resources\":[{\"href\":\"/x\"}]}", "", "",
         "", 3},
        {"agent with only the older mark ends that provider's walk",
         "{\"Resources\":[" + legacyTyped + "," + manager + "]}", "{\"Resources\":[{\"href\":\"/x\"}]}", "",
         "", "", 3},
        {"no agent anywhere", "{\"Resources\":[{\"href\":\"/x\"}]}", "{\"Resources\":[{\"href\":\"/y\"}]}",
         "", "", "", 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto adapter = makeAdapter();
        script->clearCalls();
        // Both seen: the third provider is never read.
        script->page(Providers,
                     "{\"Members\":[{\"@odata.id\":\"/p/1\"},{\"Name\":\"no id\"},{\"@odata.id\":\"/p/2\"},"
                     "{\"@odata.id\":\"/p/3\"}]}");
        script->page("/p/1", c.first);
        script->page("/p/2", c.second);
        script->page("/p/3", "{\"Resources\":[]}");
        QString provider, page, type, managerUri;
        // The result is 0 even where nothing was found, so a caller has to look at the returned
        // strings. The member without an "@odata.id" is passed over and is no error.
        EXPECT_EQ(adapter->getZRVLinksForCVNToolsAndOSSettings(provider, page, type, managerUri), 0);
        EXPECT_EQ(provider, c.providerUri);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(managerUri, c.manager);
        EXPECT_EQ(script->count(REST_GET, "/p/1") + script->count(REST_GET, "/p/2") +
                      script->count(REST_GET, "/p/3"),
                  c.providerReads);
    }

    // A failed provider read ends the search with its result.
    auto adapter = makeAdapter();
    // The providers list from the last case is still scripted, so the search reaches /p/1 and
    // fails there.
    script->reply(REST_GET, "/p/1", 17);
    QString provider, page, type, managerUri;
    EXPECT_EQ(adapter->getZRVLinksForCVNToolsAndOSSettings(provider, page, type, managerUri), 17);
    // No "Members": 0, nothing found.
    script->page(Providers, "{\"Name\":\"empty\"}");
    EXPECT_EQ(adapter->getZRVLinksForCVNToolsAndOSSettings(provider, page, type, managerUri), 0);
    EXPECT_TRUE(provider.isEmpty());
}

// Older controllers list their providers under "links" and "Member" with "href", and mark the
// agent's page with "Type".
TEST_F(AdapterPages, LegacyProviderSearch)
{
    auto adapter = makeAdapter(false);
    script->page("/rest/v1/Providers", "{\"links\":{\"Member\":[{\"href\":\"/rest/v1/Providers/3\"}]}}");
    // The agent's entry carries a valid mark but stands behind the manager's, so it is not
    // reached. With no other provider to go on to, the provider stays empty while the result is 0.
    script->page("/rest/v1/Providers/3",
                 "{\"Resources\":[{\"href\":\"/rest/v1/systems/1/cvnserversettings\"},"
                 "{\"href\":\"/rest/v1/systems/1/cvnwyn\",\"Type\":\"CvnWyn.1\"}]}");
    QString provider, page, type, manager;
    EXPECT_EQ(adapter->getZRVLinksForCVNToolsAndOSSettings(provider, page, type, manager), 0);
    // The manager ending is met first and ends the walk of that provider.
    EXPECT_EQ(manager, "/rest/v1/systems/1/cvnserversettings");
    EXPECT_EQ(provider, "");
    // A collection without "links" is treated as an empty list, not as a failure.
    script->page("/rest/v1/Providers", "{\"Name\":\"no links\"}");
    EXPECT_EQ(adapter->getZRVLinksForCVNToolsAndOSSettings(provider, page, type, manager), 0);
}
