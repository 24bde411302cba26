// The settings facade over the data interface and the local records (in a
// test host, which holds the record folder): where reads are answered, writes
// to both stores with the ETag bookkeeping, the 71 rule and the pulls that
// push local changes back.

#include "recordsyncstate.h"
#include "test_di_util.h"

#include "jsonInterface.h"
#include "testhost.h"
#include "wynmetadatainterface.h"

using namespace di;

class SettingsFacade : public DataInterfaceTest
{
protected:
    // Called in the body, inside the host.
    void start(bool registration = true)
    {
        // The installed agent's record folder, empty.
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/etc/config/wyn")));
        store.reset(new CJSONInterface(false, true, *adapter));
        facade.reset(new CWYNMetadataInterface(*dataInterface, *store, false));
        script->storePage(MainUri, mainPage());
        script->storePage(SettingsUri, settingsPage());
        script->storePage(InventoryUri, "{\"@odata.id\":\"/redfish/v1/Systems/1/cvnwyn/systeminventory/\"}");
        script->page("/redfish/v1/Managers/1/DateTime/", "{\"DateTime\":\"2024-05-01T10:00:00Z\"}");
        if (registration)
            registrationFiles();
        // The first pull makes the local records.
        facade->syncFromZRVToDB(true, false);
        script->clearCalls();
    }
    // What a registration reads next to the program.
    void registrationFiles()
    {
        auto write = [this](const QString& relative, const QByteArray& bytes)
        {
            QFile file(QDir(path("bin")).absoluteFilePath(relative));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << relative.toStdString();
            file.write(bytes);
        };
        write(adapter->m_providerfile, "{\"Name\":\"WYN\"}");
        // The controller's provider collection, without the agent's provider.
        script->page(QStringLiteral("/redfish/v1/Providers/"), "{\"Members\":[]}");
        write(QStringLiteral("../schemas/WYNTasksettings.json"), "{\"TaskSettings\":[]}");
        for (const QString& file : {adapter->m_registryenfile, adapter->m_registryjpfile,
                                    adapter->m_schemafile, adapter->m_settingsschemafile,
                                    adapter->m_tasksettingsschemafile, adapter->m_inventoryschemafile})
            write(file, QByteArray("\x1f\x8b gzip", 7));
        script->reply(CFakeRedfishScript::GZipPut, "*", 0);
    }
    QString recordText(const QString& record, const QString& member)
    {
        return store->getString(record, member);
    }
    bool synced(const QString& record) { return store->getBool(record, CRecordSyncState::MarkMember); }

    std::unique_ptr<CJSONInterface> store;
    std::unique_ptr<CWYNMetadataInterface> facade;
};

TEST_F(SettingsFacade, MemberWriteGoesToTheControllerThenTheRecord)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    ASSERT_TRUE(synced("CWYNSettingsData"));
    EXPECT_EQ(facade->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staging"), 0);
    EXPECT_EQ(stored(SettingsUri).value("RequestStatus").toString(), "Staging");
    EXPECT_EQ(recordText("CWYNSettingsData", "RequestStatus"), "Staging");
    EXPECT_FALSE(recordText("CWYNSettingsData", "etag").isEmpty());
    EXPECT_TRUE(synced("CWYNSettingsData"));

    // The controller refuses: the record takes the value and is marked not
    // write-synced, so that the next pull pushes it instead of undoing it.
    script->replyTimes(CZRVAdapter::REST_ATTEMPTS, REST_PATCH, SettingsUri, 17);
    EXPECT_EQ(facade->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staged"), 0);
    EXPECT_TRUE(log().has("Unable to perform set string in ZRV for Settings"));
    EXPECT_EQ(recordText("CWYNSettingsData", "RequestStatus"), "Staged");
    EXPECT_FALSE(synced("CWYNSettingsData"));
    EXPECT_EQ(stored(SettingsUri).value("RequestStatus").toString(), "Staging");

    facade->syncFromZRVToDB(true, false);
    EXPECT_TRUE(log().has("The ETAG and isWriteSynced flags are not matching"));
    EXPECT_EQ(stored(SettingsUri).value("RequestStatus").toString(), "Staged");
    EXPECT_EQ(recordText("CWYNSettingsData", "RequestStatus"), "Staged");
    EXPECT_TRUE(synced("CWYNSettingsData"));
    EXPECT_TRUE(log().has("In SyncFromZRVToDB(): Sync of CVNTOOLS SETTINGS NS is successful"));
}

TEST_F(SettingsFacade, FailedPushMarksNothingSyncedAndKeepsTheLocalChange)
{
    WYN_RUN_IN_TEST_HOST();
    start(false); // no registration files: a push cannot succeed
    script->reply(REST_PATCH, SettingsUri, 17);
    facade->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staged");
    ASSERT_FALSE(synced("CWYNSettingsData"));
    facade->syncFromZRVToDB(true, true);
    EXPECT_TRUE(log().has("In SyncFromZRVToDB(): Unable to write CVNTOOLS SETTINGS NS, DB operation failed"));
    EXPECT_EQ(recordText("CWYNSettingsData", "RequestStatus"), "Staged");
    EXPECT_FALSE(synced("CWYNSettingsData"));
    // The manager's record was not part of any push and is not touched by one.
    EXPECT_EQ(stored(SettingsUri).value("RequestStatus").toString(), "Idle");
}

TEST_F(SettingsFacade, MissingNamespaceIsRegisteredAgainAndTheWriteResent)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    script->replyTimes(CZRVAdapter::REST_ATTEMPTS, REST_PATCH, SettingsUri, 71);
    EXPECT_EQ(facade->setBool(CVNTOOLS_SETTINGS_NS, "IgnoreWarnings", true), 0);
    EXPECT_GT(script->callsOf(REST_POST).size(), 0) << "registered again";
    EXPECT_EQ(script->count(REST_PATCH, SettingsUri), CZRVAdapter::REST_ATTEMPTS + 1);
    EXPECT_EQ(stored(SettingsUri).value("IgnoreWarnings"), QJsonValue(true));
    EXPECT_TRUE(synced("CWYNSettingsData"));
    // The pages were rebuilt from the local records, without their bookkeeping.
    const QList<QJsonObject> pushed = sent(REST_PUT, MainUri);
    ASSERT_FALSE(pushed.isEmpty());
    for (const QJsonObject& body : pushed)
    {
        EXPECT_FALSE(body.contains("etag"));
        EXPECT_FALSE(body.contains(CRecordSyncState::MarkMember));
    }
}

// A settings record that its checks refuse, or none at all beside the main
// record, registers a page the controller accepts: the refused and missing
// members take the initial values, every other stored member is kept.
TEST_F(SettingsFacade, InvalidOrMissingSettingsRecordRegistersAValidPage)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    QFile initial(QDir(path("bin")).absoluteFilePath(adapter->m_settingsjsonfile));
    ASSERT_TRUE(initial.open(QIODevice::WriteOnly));
    initial.write(settingsPage());
    initial.close();
    const QString record = QStringLiteral("/etc/config/wyn/CWYNSettingsData.json");
    struct Case
    {
        const char* name;
        QByteArray stored; // empty: no settings record
        const char* replaced;
        bool saveLogs;
    };
    const Case cases[] = {
        {"reboot delay out of range",
         settingsPage("{\"SaveLogs\":false,\"RebootOptions\":{\"Action\":\"Never\",\"DelaySeconds\":5,"
                      "\"RebootMessage\":\"m\"}}"),
         "the initial values are used for: RebootOptions", false},
        {"no settings record", QByteArray(), "The stored WYN settings are not valid", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QFile::remove(record);
        if (!c.stored.isEmpty())
        {
            QFile file(record);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.stored);
        }
        script->clearCalls();
        EXPECT_EQ(facade->initializeCVNWYNNS(true), 0);
        const QList<QJsonObject> pushed = sent(REST_PUT, SettingsUri);
        ASSERT_EQ(pushed.size(), 1);
        EXPECT_EQ(pushed.first().value("RebootOptions").toObject().value("DelaySeconds").toInt(), 60);
        EXPECT_EQ(pushed.first().value("SaveLogs"), QJsonValue(c.saveLogs));
        EXPECT_TRUE(script->callsOf(REST_DELETE).isEmpty()) << "the provider stays registered";
        EXPECT_TRUE(log().has(c.replaced));
    }
}

TEST_F(SettingsFacade, FirstRegistrationWithoutInitialValuesStillFillsTheRecords)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/etc/config/wyn")));
    store.reset(new CJSONInterface(false, true, *adapter));
    facade.reset(new CWYNMetadataInterface(*dataInterface, *store, false));
    script->storePage(MainUri, mainPage("CVNPanvue"));
    script->storePage(SettingsUri, settingsPage("{\"RequestStatus\":\"Staged\"}"));
    // The main page's initial values exist, the settings page's do not.
    QFile initial(QDir(path("bin")).absoluteFilePath(CVNWYN_JSON));
    ASSERT_TRUE(initial.open(QIODevice::WriteOnly));
    initial.write(mainPage());
    initial.close();
    EXPECT_EQ(facade->initializeCVNWYNNS(true), 1);
    EXPECT_TRUE(log().has("Failed to read initial values from"));
    EXPECT_TRUE(script->callsOf(REST_POST).isEmpty());
    EXPECT_EQ(recordText("CWYNData", "OperationRequestor"), "CVNPanvue");
    EXPECT_EQ(recordText("CWYNSettingsData", "RequestStatus"), "Staged");
    EXPECT_TRUE(store->isNameSpaceExists("CSystemInventory"));
}

TEST_F(SettingsFacade, ReadsComeFromTheRecordsOrTheLivePages)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    script->storePage(TasksUri, "{\"TaskSettings\":[],\"Owner\":\"controller\"}");
    script->storePage(SettingsUri, settingsPage("{\"RequestStatus\":\"ChangedOnController\"}"));
    EXPECT_EQ(facade->getString(CVNTOOLS_SETTINGS_NS, "RequestStatus"), "Idle");
    EXPECT_EQ(facade->getString(CVNTOOLS_TASKSETTINGS_NS, "Owner"), "controller");
    EXPECT_FALSE(facade->hasMember(CVNTOOLS_TASKSETTINGS_NS, "Owner"));
    EXPECT_THROW(facade->getBool(CVNTOOLS_TASKSETTINGS_NS, "Missing"), std::runtime_error);
    EXPECT_EQ(CWYNMetadataInterface::convertNStoDBname("settings"), "settings");
    EXPECT_EQ(CWYNMetadataInterface::convertNStoDBname(OS_SETTINGS_NS), "CPNVData");
    EXPECT_EQ(CWYNMetadataInterface::getScheduleStateString(0), "Idle");
    EXPECT_EQ(CWYNMetadataInterface::getScheduleStateString(5), "WaitingForRetryStageAndDeploy");
    // A copy sees the same stores.
    CWYNMetadataInterface copy(*facade);
    facade->setString(CVNTOOLS_NS, "OperationRequestor", "CVNPanvue");
    EXPECT_EQ(copy.getString(CVNTOOLS_NS, "OperationRequestor"), "CVNPanvue");
}

TEST_F(SettingsFacade, WholePageWriteFailureIsKeptLocallyAndNotSynced)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    CCVNToolsSettingsNS page = facade->getCVNToolsSettingsNS();
    ASSERT_TRUE(page.hasMember(CRecordSyncState::MarkMember));
    page.amm(QStringLiteral("RequestStatus"), QStringLiteral("Staged"));
    script->replyTimes(CZRVAdapter::REST_ATTEMPTS, REST_PATCH, SettingsUri, 17);
    EXPECT_EQ(facade->setCVNToolsSettingsNS(page), 0);
    EXPECT_TRUE(log().has("Unable to set CVN Tools Settings in ZRV"));
    EXPECT_FALSE(synced("CWYNSettingsData"));
    EXPECT_EQ(recordText("CWYNSettingsData", "RequestStatus"), "Staged");
    // Only the changed member goes, never the bookkeeping.
    const QList<QJsonObject> bodies = sent(REST_PATCH, SettingsUri);
    ASSERT_FALSE(bodies.isEmpty());
    for (const QJsonObject& body : bodies)
        EXPECT_EQ(body.keys(), QStringList({"RequestStatus"}));
    // The schedule state changes locally even with the controller failing.
    script->reply(REST_PATCH, SettingsUri, 17);
    facade->setScheduleState(2);
    EXPECT_EQ(facade->getScheduleState(), 2);
    bool ok = false;
    const QSharedPointer<CHIntent> schedule = facade->getHIntent(CVNTOOLS_SETTINGS_NS, "Schedule");
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule->gs("ScheduleStatus", ok), "Waiting");
    EXPECT_FALSE(synced("CWYNSettingsData"));
}

TEST_F(SettingsFacade, FailedInventoryPullKeepsTheLocalInventory)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    CCVNToolsSystemInventoryNS inventory;
    QSharedPointer<CHIntent> component(new CHIntent());
    component->amm(QStringLiteral("Name"), QStringLiteral("nic"));
    inventory.amm(QStringLiteral("ComponentInventory"), QList<QSharedPointer<CHIntent>>{component});
    inventory.amm(QStringLiteral("NodeStatus"), QStringLiteral("three"));
    ASSERT_EQ(facade->setCVNToolsSystemInventoryNS(inventory), 0);
    script->reply(REST_GET, InventoryUri, 17);
    EXPECT_EQ(facade->syncFromZRVToDB(false, false), 1);
    CCVNToolsSystemInventoryNS local;
    ASSERT_EQ(facade->getCVNToolsSystemInventoryNS(local), 0);
    bool ok = false;
    EXPECT_EQ(local.gs("NodeStatus", ok), "three");
    EXPECT_EQ(local.lcount("ComponentInventory"), 1);
}

TEST_F(SettingsFacade, ResetOfRequestDataHappensLocallyWhenTheControllerFails)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    facade->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staged");
    script->reply(REST_PATCH, SettingsUri, 17);
    facade->clearNonDunmereMode();
    EXPECT_EQ(recordText("CWYNSettingsData", "RequestStatus"), "Idle");
    EXPECT_EQ(recordText("CWYNSettingsData", "UriBaseline"), "None");
    EXPECT_FALSE(synced("CWYNSettingsData"));
}

TEST_F(SettingsFacade, ManagerPageFollowsTheManagerAfterAFailedRead)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    script->storePage(ManagerUri, "{\"InstallState\":{\"State\":\"Pending\"},\"BaselineUri\":\"first\"}");
    facade->syncFromZRVToDB(false, true);
    ASSERT_EQ(recordText("CPNVData", "BaselineUri"), "first");
    // A read without an ETag counts as failed and marks the record.
    script->replyOnce(REST_GET, ManagerUri, 0, "{\"BaselineUri\":\"unsure\"}", QString());
    facade->syncFromZRVToDB(false, true);
    EXPECT_TRUE(log().has("In SyncFromZRVToDB(): Unable to read PNV NS, sync operation failed"));
    EXPECT_EQ(recordText("CPNVData", "BaselineUri"), "first");
    EXPECT_FALSE(synced("CPNVData"));
    // The next good read is taken.
    script->storePage(ManagerUri, "{\"InstallState\":{\"State\":\"Staged\"},\"BaselineUri\":\"second\"}");
    facade->syncFromZRVToDB(false, true);
    EXPECT_EQ(recordText("CPNVData", "BaselineUri"), "second");
    EXPECT_TRUE(synced("CPNVData"));
}

// Controller facts passed on by the facade; no record is touched.
using SettingsFacadeFacts = DataInterfaceTest;

TEST_F(SettingsFacadeFacts, PassedOnFromTheDataInterface)
{
    CJSONInterface store(false, true, *adapter);
    CWYNMetadataInterface facade(*dataInterface, store, false);
    script->storePage(SettingsUri, settingsPage("{\"OperationMode\":\"Offline\"}"));
    script->storePage(UPDATETASKQUEUE_URI, "{\"Members@odata.count\":1}");
    script->reply(REST_GET, EXPANDED_NIMO_TASK_QUEUE_QUERY, 17);
    EXPECT_EQ(facade.getOperationMode(), "Offline");
    EXPECT_TRUE(log().has("operation mode: Offline"));
    EXPECT_EQ(facade.checkUpdateMode(), 1);
    EXPECT_TRUE(log().has("Unable to check update mode from ZRV"));
    EXPECT_EQ(facade.getUpdateMode(), 1);
    EXPECT_FALSE(facade.isDunmereMode());
    EXPECT_TRUE(facade.isNimoTaskQueueNonEmpty());

    script->page(EXPANDED_NIMO_TASK_QUEUE_QUERY, "{\"Members\":[{\"State\":\"Pending\"}]}");
    EXPECT_EQ(facade.checkUpdateMode(), 85);
    EXPECT_EQ(log().count("Unable to check update mode from ZRV"), 1);
    EXPECT_TRUE(facade.isDunmereMode());

    script->reply(REST_GET, "/redfish/v1/Managers/1/DateTime/", 17);
    EXPECT_EQ(facade.getNimoCurrentTime(), "");
    EXPECT_TRUE(log().has("Unable to query current Nimo time from DB"));
}

TEST_F(SettingsFacade, BaselineCredentialsAreEncryptedInTheRecordAndSentAsWritten)
{
    WYN_RUN_IN_TEST_HOST();
    // The credential key's ciphers come from the run-time crypto library.
    ASSERT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
    start();
    const QString path = CJSONInterface::recordFilePath("CWYNSettingsData");
    auto onDisk = [&path]
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const QString uri = "https://admin:S3cret@repo.example/base.iso";

    // A member write: the controller gets the URI as written, the record the
    // token of the credential key (made now, as none was stored yet).
    ASSERT_EQ(facade->setString(CVNTOOLS_SETTINGS_NS, "UriBaseline", uri), 0);
    EXPECT_EQ(stored(SettingsUri).value("UriBaseline").toString(), uri);
    EXPECT_FALSE(onDisk().contains("S3cret")) << onDisk().toStdString();
    EXPECT_FALSE(onDisk().contains("admin:"));
    EXPECT_TRUE(QFile::exists("/etc/config/wyn/wyn_aes"));
    EXPECT_EQ(facade->getString(CVNTOOLS_SETTINGS_NS, "UriBaseline"), uri);
    bool ok = false;
    EXPECT_EQ(facade->getCVNToolsSettingsNS().gs("UriBaseline", ok), uri);

    // A whole-page write, and the pull of a page the controller changed.
    CCVNToolsSettingsNS page = facade->getCVNToolsSettingsNS();
    page.amm("UriBaseline", QString("http://bob:Wh0le@repo.example/two.iso"));
    ASSERT_EQ(facade->setCVNToolsSettingsNS(page), 0);
    EXPECT_EQ(stored(SettingsUri).value("UriBaseline").toString(), "http://bob:Wh0le@repo.example/two.iso");
    EXPECT_FALSE(onDisk().contains("Wh0le"));
    script->storePage(SettingsUri,
                      settingsPage("{\"UriBaseline\":\"https://carol:Pu11ed@repo.example/c.iso\"}"));
    facade->syncFromZRVToDB(true, false);
    EXPECT_EQ(facade->getString(CVNTOOLS_SETTINGS_NS, "UriBaseline"),
              "https://carol:Pu11ed@repo.example/c.iso");
    EXPECT_FALSE(onDisk().contains("Pu11ed")) << onDisk().toStdString();

    // A record whose change the controller refused is pushed back with the
    // URI as written, not the token.
    script->replyTimes(CZRVAdapter::REST_ATTEMPTS, REST_PATCH, SettingsUri, 17);
    facade->setString(CVNTOOLS_SETTINGS_NS, "UriBaseline", uri);
    ASSERT_FALSE(synced("CWYNSettingsData"));
    facade->syncFromZRVToDB(true, false);
    EXPECT_EQ(stored(SettingsUri).value("UriBaseline").toString(), uri);
    EXPECT_FALSE(onDisk().contains("S3cret"));
    EXPECT_FALSE(log().text().contains("S3cret"));
}

// An object member written whole replaces the record's object; the PATCH
// holds the fields it changed, added or left out (one left out as its absent
// value, the record's), and none it holds alike, so another client's write
// of those stands.
TEST_F(SettingsFacade, AnObjectWrittenWholeSendsTheFieldsItChangedOrLeftOut)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    auto object = [](const char* json) { return CHIntent::toHIntentFromJson(QString::fromLatin1(json)); };
    auto lastPatch = [&]
    {
        const QList<FakeCall> patches = script->callsOf(REST_PATCH);
        return patches.isEmpty() ? QJsonObject() : di::json(patches.last().payload.toUtf8());
    };
    auto recordOptions = [&]
    {
        return di::json(
            facade->getHIntent(CVNTOOLS_SETTINGS_NS, "InstallationOptions")->toJsonFromHIntent().toUtf8());
    };
    ASSERT_EQ(
        facade->setHIntent(
            CVNTOOLS_SETTINGS_NS, "InstallationOptions",
            object(R"({"Downgrade": true, "FirmwareOnly": true, "Rewrite": false, "SoftwareOnly": false})")),
        0);
    EXPECT_EQ(lastPatch().value("InstallationOptions").toObject(),
              di::json(R"({"Downgrade":true,"FirmwareOnly":true})"));
    script->clearCalls();

    ASSERT_EQ(
        facade->setHIntent(CVNTOOLS_SETTINGS_NS, "InstallationOptions", object(R"({"SoftwareOnly": true})")),
        0);
    EXPECT_EQ(lastPatch().value("InstallationOptions").toObject(),
              di::json(R"({"Downgrade":false,"FirmwareOnly":false,"SoftwareOnly":true})"));
    const QJsonObject options = recordOptions();
    EXPECT_EQ(options.value("SoftwareOnly"), QJsonValue(true));
    EXPECT_EQ(options.value("FirmwareOnly"), QJsonValue(false));
    EXPECT_EQ(options.value("Downgrade"), QJsonValue(false));
    EXPECT_TRUE(synced("CWYNSettingsData"));
    script->clearCalls();

    // The same object again: nothing to send.
    ASSERT_EQ(
        facade->setHIntent(CVNTOOLS_SETTINGS_NS, "InstallationOptions", object(R"({"SoftwareOnly": true})")),
        0);
    EXPECT_TRUE(script->callsOf(REST_PATCH).isEmpty());
}
