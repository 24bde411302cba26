// Provider registration: the sequence, the rollback, the recovery file.

#include "test_adapter_util.h"

#include "constants.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"

namespace
{

// These URIs end in a slash, the legacy ones do not; traces are compared as exact text, so the
// slash matters.
const QString Providers = QStringLiteral("/redfish/v1/Providers/");
const QString Main = QStringLiteral("/redfish/v1/systems/1/cvnwyn/");
const QString Settings = QStringLiteral("/redfish/v1/systems/1/cvnwyn/settings/");
const QString Inventory = QStringLiteral("/redfish/v1/systems/1/cvnwyn/systeminventory/");
const QString Tasks = QStringLiteral("/redfish/v1/systems/1/cvnwyn/tasksettings/");

// Entries are written as trace() gives them, operation and URI, and their order is part of what is
// checked: English goes first here, Japanese first in the schemas.
const QStringList RegistryUploads = {
    "gzipput /redfish/v1/registrystore/registries/en/wynreg.v2_7_1.wynreg/",
    "gzipput /redfish/v1/registrystore/registries/jp/wynreg.v2_7_1.wynreg/",
};
const QStringList SchemaUploads = {
    "gzipput /redfish/v1/schemastore/jp/WYN.v2_7_1.json/",
    "gzipput /redfish/v1/schemastore/en/WYN.v2_7_1.json/",
    "gzipput /redfish/v1/schemastore/jp/WYNSettings.v2_7_1.json/",
    "gzipput /redfish/v1/schemastore/en/WYNSettings.v2_7_1.json/",
    "gzipput /redfish/v1/schemastore/jp/WYNTaskSettings.v2_7_1.json/",
    "gzipput /redfish/v1/schemastore/en/WYNTaskSettings.v2_7_1.json/",
    "gzipput /redfish/v1/schemastore/jp/WYNSystemInventory.v2_7_1.json/",
    "gzipput /redfish/v1/schemastore/en/WYNSystemInventory.v2_7_1.json/",
};

// Fixture in which a registration succeeds as it stands: the files are on disk, provider 7 is
// already listed, and uploads and its removal answer 0. A test then changes just the replies it is
// about. One that wants to see the provider's POST has to empty the Providers page first.
class AdapterRegistration : public AdapterTest
{
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        writeSchemaFile("WYNProvider_Kyv10.json", "{\"Name\":\"WYN\",\"Resources\":[]}");
        writeSchemaFile("WYNTasksettings.json", "{\"TaskSettings\":[]}");
        // Two registries, one per language, and four schemas; a schema file is sent for both
        // languages, which makes 2 + 4 x 2 = 10 uploads.
        const char* gz[] = {
            "WYNRegistryEN_Redfish_zipped.json.gz",   "WYNRegistryJP_Redfish_zipped.json.gz",
            "WYNSchema_Redfish_zipped.json.gz",       "WYNSettingsSchema_Redfish_zipped.json.gz",
            "WYNTasksettings_Redfish_zipped.json.gz", "WYNSystemInventorySchema_Redfish_zipped.json.gz"};
        // The content is the start of a gzip header and the file's own name, so the uploaded bytes
        // tell which file they came from.
        for (const char* name : gz)
            writeSchemaFile(name, QByteArray("\x1f\x8b\x08", 3) + name);
        // A controller that keeps what it is given; the provider listing
        // answers as a registered provider.
        script->enablePageStore();
        script->page(Providers, "{\"Members\":[{\"@odata.id\":\"/redfish/v1/Providers/7/\"}]}");
        // The href to cvnwyn is what marks a provider as the agent's; one whose hrefs all lie
        // elsewhere is left alone by the deregistration.
        script->page("/redfish/v1/Providers/7/",
                     "{\"Resources\":[{\"href\":\"/redfish/v1/systems/1/cvnwyn/\",\"@odata.type\":\"WYN\"},"
                     "{\"href\":\"/redfish/v1/systems/1/cvnserversettings/\"}]}");
        // The default for uploads; a reply that a test sets later for one URI goes before it.
        script->reply(CFakeRedfishScript::GZipPut, "*", 0);
        script->reply(REST_DELETE, "/redfish/v1/Providers/7/", 0);
        const QSharedPointer<CHIntent> mainPage =
            CHIntent::toHIntentFromJson(QString::fromUtf8(fixture("CWYNData.json")));
        const QSharedPointer<CHIntent> settingsPage =
            CHIntent::toHIntentFromJson(QString::fromUtf8(fixture("CWYNSettingsData.json")));
        ASSERT_TRUE(mainPage && settingsPage);
        // Only the CHIntent part is assigned: main and settings keep their own class and take over
        // the fixture's members.
        static_cast<CHIntent&>(main) = *mainPage;
        static_cast<CHIntent&>(settings) = *settingsPage;
    }
    // Forcing is the default because an adapter that is already registered sends nothing
    // otherwise, and a test that registers twice needs the whole sequence again.
    RetCode registerOnce(CZRVAdapter& adapter, bool force = true)
    {
        return adapter.initializeCVNWYNNS(main, settings, inventory, force);
    }
    // The adapter writes this file when a rollback fails and removes it once the uploads it still
    // owes have gone through.
    QString recoveryFile() const { return schemaFile("WYNRegisterSequence.json"); }

    CCVNToolsNS main;
    CCVNToolsSettingsNS settings;
    CCVNToolsSystemInventoryNS inventory;
};

} // namespace

// The order is the search for a provider, the provider itself, its four pages, the registries and
// last the schemas, so a failed provider or page can end the run before any upload is sent.
TEST_F(AdapterRegistration, TheWholeSequenceInOrder)
{
    // No provider of the agent yet: the listing comes first, then the POST.
    script->page(Providers, "{\"Members\":[]}");
    auto adapter = makeAdapter();
    EXPECT_EQ(registerOnce(*adapter), 0);
    EXPECT_TRUE(adapter->m_nsinitialized);
    // The GET after a POST or PUT is the read-back of that completed write; only the very first
    // GET is the search for a provider. Uploads have no read-back.
    QStringList expected = {"rawget " + Providers, "rawpost " + Providers, "rawget " + Providers,
                            "rawput " + Main,      "rawget " + Main,       "rawput " + Settings,
                            "rawget " + Settings,  "rawput " + Inventory,  "rawget " + Inventory,
                            "rawput " + Tasks,     "rawget " + Tasks};
    expected += RegistryUploads;
    expected += SchemaUploads;
    EXPECT_EQ(script->trace(), expected);
    EXPECT_TRUE(sameJson(script->callsOf(REST_POST).first().payload, "{\"Name\":\"WYN\",\"Resources\":[]}"));
    // The registries and schemas go byte for byte as they lie on disk.
    EXPECT_EQ(script->callsOf(CFakeRedfishScript::GZipPut).first().gzip,
              QByteArray("\x1f\x8b\x08", 3) + "WYNRegistryEN_Redfish_zipped.json.gz");
    EXPECT_TRUE(log().has("Namespace path=/redfish/v1/systems/1/cvnwyn/\n"));

    // Unforced while registered: nothing is sent; forced: all again.
    script->clearCalls();
    EXPECT_EQ(registerOnce(*adapter, false), 0);
    EXPECT_TRUE(script->calls().isEmpty());
    // The listing is still scripted as empty, so the forced run finds no provider and posts once
    // more, which makes the trace the same.
    EXPECT_EQ(registerOnce(*adapter, true), 0);
    EXPECT_EQ(script->trace(), expected);
}

TEST_F(AdapterRegistration, UploadFailuresAreWarningsAndSchemasStopAtTheFirst)
{
    auto adapter = makeAdapter();
    script->reply(CFakeRedfishScript::GZipPut,
                  "/redfish/v1/registrystore/registries/en/wynreg.v2_7_1.wynreg/", 17);
    script->reply(CFakeRedfishScript::GZipPut, "/redfish/v1/schemastore/jp/WYN.v2_7_1.json/", 20);
    EXPECT_EQ(registerOnce(*adapter), 0);
    EXPECT_TRUE(adapter->m_nsinitialized);
    const QStringList gz = script->trace().filter("gzipput");
    // Two uploads are left of ten, one attempt each: the failed English registry holds back the
    // Japanese one but not the schemas, and the first failed schema holds back the other seven.
    EXPECT_EQ(gz, QStringList({RegistryUploads.first(), SchemaUploads.first()}));
    EXPECT_TRUE(log().has("Failed to register schema for /redfish/v1/schemastore/jp/WYN.v2_7_1.json/"));
    EXPECT_TRUE(log().has("Failed to PUT values to /redfish/v1/schemastore/en/WYN.v2_7_1.json/ schemas"));
}

// The controller holds one provider of the agent at any time: a registered
// one is used again (no POST), further ones are removed, and providers that
// cannot be listed are not posted over.
TEST_F(AdapterRegistration, AnExistingProviderIsUsedAgainAndFurtherOnesRemoved)
{
    auto adapter = makeAdapter();
    EXPECT_EQ(registerOnce(*adapter), 0);
    EXPECT_TRUE(script->callsOf(REST_POST).isEmpty());
    EXPECT_EQ(script->trace().filter("rawput").size(), 4);

    script->page(Providers, "{\"Members\":[{\"@odata.id\":\"/redfish/v1/Providers/7/\"},"
                            "{\"@odata.id\":\"/redfish/v1/Providers/8/\"},"
                            "{\"@odata.id\":\"/redfish/v1/Providers/9/\"}]}");
    // Here the href has no slash at its end and still counts as the agent's.
    script->page("/redfish/v1/Providers/8/", "{\"Resources\":[{\"href\":\"/redfish/v1/systems/1/cvnwyn\"}]}");
    script->page("/redfish/v1/Providers/9/", "{\"Resources\":[{\"href\":\"/redfish/v1/systems/1/other/\"}]}");
    script->reply(REST_DELETE, "/redfish/v1/Providers/8/", 0);
    script->clearCalls();
    EXPECT_EQ(registerOnce(*adapter), 0);
    EXPECT_TRUE(script->callsOf(REST_POST).isEmpty());
    // Of the agent's two providers the first one listed, 7, is kept and 8 is removed; 9 belongs to
    // another client.
    EXPECT_EQ(script->callsOf(REST_DELETE).size(), 1);
    EXPECT_EQ(script->count(REST_DELETE, "/redfish/v1/Providers/8/"), 1);

    // Deregistration removes every provider of the agent, the other client's stays.
    script->clearCalls();
    QString etag;
    // The scripted listing still names all three providers, so 8 is found and deleted a second
    // time.
    EXPECT_EQ(adapter->deregisterCVNToolsNS(etag), 0);
    EXPECT_EQ(script->count(REST_DELETE, "/redfish/v1/Providers/7/"), 1);
    EXPECT_EQ(script->count(REST_DELETE, "/redfish/v1/Providers/8/"), 1);
    EXPECT_EQ(script->count(REST_DELETE, "/redfish/v1/Providers/9/"), 0);

    // A listing that fails: nothing is posted, the failure is the result.
    script->reply(REST_GET, Providers, 17);
    script->clearCalls();
    EXPECT_EQ(registerOnce(*adapter), 17);
    EXPECT_TRUE(script->callsOf(REST_POST).isEmpty());
    EXPECT_EQ(adapter->deregisterCVNToolsNS(etag), 17);
    EXPECT_TRUE(script->callsOf(REST_DELETE).isEmpty());
}

// A rollback whose provider search fails reports that failure, never that the
// provider was removed.
TEST_F(AdapterRegistration, RollbackWithAFailedSearchIsNoSuccess)
{
    auto adapter = makeAdapter();
    // The registration's own listing answers; the rollback's fails.
    script->replyOnce(REST_GET, Providers, 0, "{\"Members\":[{\"@odata.id\":\"/redfish/v1/Providers/7/\"}]}");
    // The one-time reply above is used up by the first listing; this standing one then answers the
    // later ones, so it is the rollback's search that fails.
    script->reply(REST_GET, Providers, 17);
    script->reply(REST_PUT, Settings, 20);
    // The rollback's failure takes the place of the 20 from the settings page that started it.
    EXPECT_EQ(registerOnce(*adapter), 17);
    EXPECT_FALSE(adapter->m_nsinitialized);
    EXPECT_FALSE(log().has("WYN provider deregistered successfully"));
    EXPECT_TRUE(log().has("Failed to deregister the external provider WYN"));
    EXPECT_TRUE(script->callsOf(REST_DELETE).isEmpty());
}

TEST_F(AdapterRegistration, FailedProviderPostSendsNothingElse)
{
    script->page(Providers, "{\"Members\":[]}");
    auto adapter = makeAdapter();
    script->reply(REST_POST, Providers, 20);
    script->setSecurityState("Production");
    testing::internal::CaptureStdout();
    EXPECT_EQ(registerOnce(*adapter), 20);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(adapter->m_nsinitialized);
    EXPECT_EQ(script->trace().filter("rawput").size(), 0);
    // No provider was made, so there is nothing to take back and no recovery to note down.
    EXPECT_FALSE(QFile::exists(recoveryFile()));
    EXPECT_TRUE(log().has("Failed to register WYN as external provider"));

    // An unreadable provider file: no empty registration is posted.
    QFile::remove(schemaFile("WYNProvider_Kyv10.json"));
    script->clearCalls();
    testing::internal::CaptureStdout();
    // A POST would still be answered with 20, so the result of 1 shows that the run ended at the
    // file, before the POST.
    EXPECT_EQ(registerOnce(*adapter), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(script->callsOf(REST_POST).size(), 0);
}

// A page that cannot be created: the provider is removed again and the
// failure is reported, never a success.
TEST_F(AdapterRegistration, FailedPageRollsBack)
{
    struct Case
    {
        QString page;
        int step;
    };
    // The inventory page is not among them: its failure does not roll back, as the end of the test
    // shows.
    const Case cases[] = {{Main, 5}, {Settings, 4}, {Tasks, 2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.page.toStdString());
        auto adapter = makeAdapter();
        script->clearCalls();
        // Three failures use up the three attempts of a PUT; after that the page can be written
        // again, which the next row needs for the pages before its own.
        script->replyTimes(3, REST_PUT, c.page, 20);
        EXPECT_EQ(registerOnce(*adapter), 20);
        EXPECT_FALSE(adapter->m_nsinitialized);
        // The rollback does not depend on who posted the provider: 7 was listed before this run
        // and is removed all the same.
        EXPECT_EQ(script->count(REST_DELETE, "/redfish/v1/Providers/7/"), 1);
        EXPECT_TRUE(script->trace().filter("gzipput").isEmpty());
        EXPECT_FALSE(QFile::exists(recoveryFile()));
    }
    EXPECT_TRUE(log().has("WYN provider deregistered successfully"));
    // A failed inventory page neither stops the sequence nor rolls back.
    auto adapter = makeAdapter();
    script->clearCalls();
    script->replyTimes(3, REST_PUT, Inventory, 17);
    EXPECT_EQ(registerOnce(*adapter), 0);
    EXPECT_EQ(script->callsOf(REST_DELETE).size(), 0);
    EXPECT_TRUE(log().has("Unable to PUT default value in cvnwyn/systeminventory namespace"));
}

TEST_F(AdapterRegistration, FailedRollbackWritesTheRecoveryFileWhichIsActedOnAtOnce)
{
    auto adapter = makeAdapter();
    script->reply(REST_PUT, Settings, 20);
    // With the DELETE refused as well, the provider stays on the controller without its registries
    // and schemas; the recovery file records that these are still owed.
    script->reply(REST_DELETE, "/redfish/v1/Providers/7/", 17);
    EXPECT_EQ(registerOnce(*adapter), 17);
    EXPECT_FALSE(adapter->m_nsinitialized);
    EXPECT_TRUE(log().has("Recovery file " + recoveryFile() + " is created"));
    // The same call uploaded what the sequence did not reach and removed the file.
    QStringList uploads = RegistryUploads + SchemaUploads;
    // All ten uploads, in the usual order, though the adapter does not count as initialized.
    EXPECT_EQ(script->trace().filter("gzipput"), uploads);
    EXPECT_FALSE(QFile::exists(recoveryFile()));

    // When the recovery upload fails too, the file stays and says which step.
    script->clearCalls();
    script->reply(CFakeRedfishScript::GZipPut,
                  "/redfish/v1/registrystore/registries/en/wynreg.v2_7_1.wynreg/", 17);
    EXPECT_EQ(registerOnce(*adapter), 17);
    QFile f(recoveryFile());
    // The file goes only after the uploads have succeeded; here the first one fails, so it has to
    // be there.
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "{\"RegisterSequence\":4}");
    EXPECT_TRUE(log().has("WYN Message Catalog registration failed"));
    // A later run recovers from it.
    script->reply(CFakeRedfishScript::GZipPut, "*", 0);
    // The reply of 17 was set for this one URI, so it is set back by name as well as through the
    // default.
    script->reply(CFakeRedfishScript::GZipPut,
                  "/redfish/v1/registrystore/registries/en/wynreg.v2_7_1.wynreg/", 0);
    // A new adapter that has registered nothing itself: the file on disk is what carries the open
    // recovery from one run to the next.
    auto later = makeAdapter();
    later->initMsgCtgAndSchema();
    EXPECT_FALSE(QFile::exists(recoveryFile()));
}

TEST_F(AdapterRegistration, RecoveryFileContents)
{
    struct Case
    {
        QByteArray text;
        bool registries;
        // Whether the file is left in place; in that case no upload is sent at all.
        bool kept;
    };
    // Only the number 1 leaves the registries out. 2, 9 and a file without the number send all ten
    // uploads, while text cut off in the middle sends nothing and keeps the file.
    const Case cases[] = {
        {"{\"RegisterSequence\":1}", false, false}, {"{\"RegisterSequence\":2}", true, false},
        {"{\"RegisterSequence\":9}", true, false},  {"{\"Other\":true}", true, false},
        {"{\"RegisterSequence\":", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text.toStdString());
        writeSchemaFile("WYNRegisterSequence.json", c.text);
        auto adapter = makeAdapter();
        script->clearCalls();
        adapter->initMsgCtgAndSchema();
        const QStringList gz = script->trace().filter("gzipput");
        EXPECT_EQ(gz.filter("registrystore").size(), c.registries ? 2 : 0);
        EXPECT_EQ(gz.filter("schemastore").size(), c.kept ? 0 : 8);
        EXPECT_EQ(QFile::exists(recoveryFile()), c.kept);
    }
    EXPECT_TRUE(log().has("Failed to read from file ../schemas/WYNRegisterSequence.json"));
    QFile::remove(recoveryFile());
}

TEST_F(AdapterRegistration, DeregistrationWithoutAProviderSendsNothing)
{
    auto adapter = makeAdapter();
    script->page("/redfish/v1/Providers/7/", "{\"Resources\":[{\"href\":\"/elsewhere/\"}]}");
    QString etag;
    // Nothing to remove counts as success; the provider with the foreign href is not touched.
    EXPECT_EQ(adapter->deregisterCVNToolsNS(etag), 0);
    EXPECT_TRUE(script->callsOf(REST_DELETE).isEmpty());
    // A provider answered "no content" to its DELETE is gone.
    script->page("/redfish/v1/Providers/7/",
                 "{\"Resources\":[{\"href\":\"/redfish/v1/systems/1/cvnwyn/\",\"@odata.type\":\"W\"}]}");
    script->reply(REST_DELETE, "/redfish/v1/Providers/7/", 19);
    // The href decides, not the type: the type is W here instead of WYN, and the provider is still
    // the agent's.
    EXPECT_EQ(adapter->deregisterCVNToolsNS(etag), 0);
    EXPECT_EQ(script->callsOf(REST_DELETE).size(), 1);
}

// A legacy controller gets other files, other addresses and another form of listing, while the
// order of pages and uploads stays the same.
TEST_F(AdapterRegistration, LegacyControllerUsesTheLegacyTree)
{
    writeSchemaFile("WYNProvider.json", "{\"Name\":\"CVNWYN\"}");
    for (const char* name :
         {"WYNRegistryEN_Legacy_zipped.json.gz", "WYNRegistryJP_Legacy_zipped.json.gz",
          "WYNSchema_Legacy_zipped.json.gz", "WYNSettingsSchema_Legacy_zipped.json.gz",
          "WYNTasksettings_Legacy_zipped.json.gz", "WYNSystemInventorySchema_Legacy_zipped.json.gz"})
        writeSchemaFile(name, QByteArray("\x1f\x8b\x08", 3) + name);
    // The legacy listing keeps its entries under links and Member, not under Members.
    script->page("/rest/v1/Providers", "{\"links\":{\"Member\":[]}}");
    auto adapter = makeAdapter(false);
    EXPECT_EQ(registerOnce(*adapter), 0);
    EXPECT_EQ(script->trace().filter("rawput"),
              QStringList({"rawput /rest/v1/systems/1/cvnwyn", "rawput /rest/v1/systems/1/cvnwyn/settings",
                           "rawput /rest/v1/systems/1/cvnwyn/systeminventory",
                           "rawput /rest/v1/systems/1/cvnwyn/tasksettings"}));
    // The task settings schema goes to the redfish store even here; the other eight uploads go to
    // the rest store. The version is written 2.7.1 instead of v2_7_1.
    EXPECT_EQ(
        script->trace().filter("gzipput"),
        QStringList({"gzipput /rest/v1/registrystore/registries/en/wynreg.2.7.1",
                     "gzipput /rest/v1/registrystore/registries/jp/wynreg.2.7.1",
                     "gzipput /rest/v1/schemastore/jp/wyn.2.7.1", "gzipput /rest/v1/schemastore/en/wyn.2.7.1",
                     "gzipput /rest/v1/schemastore/jp/wynsettings.2.7.1",
                     "gzipput /rest/v1/schemastore/en/wynsettings.2.7.1",
                     "gzipput /redfish/v1/schemastore/jp/WYNTaskSettings.2.7.1",
                     "gzipput /redfish/v1/schemastore/en/WYNTaskSettings.2.7.1",
                     "gzipput /rest/v1/schemastore/jp/wynsysteminventory.2.7.1",
                     "gzipput /rest/v1/schemastore/en/wynsysteminventory.2.7.1"}));
    EXPECT_EQ(script->calls().first().uri, "/rest/v1/Providers");
}
