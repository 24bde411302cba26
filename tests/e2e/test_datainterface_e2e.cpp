// The data interface and the settings facade through the real Redfish client
// and channel against the controller stand-in: empty pages created from the
// cached objects, the re-registration on a missing namespace, the order and
// bookkeeping of member writes and pulls, a manager request taken over and
// reported, the update mode from seeded queues, schedule states and the
// gathered logs in the blob store. Each test runs in a fresh test host.
#include "recordsyncstate.h"
#include "constants.h"
#include "global.h"
#include "hintent.h"
#include "jsonInterface.h"
#include "tarqloggatherer.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include "installedwyn.h"
#include "nimosim.h"
#include "testhost.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace
{

const QString kRoot = QStringLiteral("/tmp/di-e2e");
const QString kProgram = kRoot + QStringLiteral("/bin");
const QString kSchemas = kRoot + QStringLiteral("/schemas/");
const QString kMainUri = QStringLiteral("/redfish/v1/systems/1/cvnwyn/");
const QString kSettingsUri = kMainUri + QStringLiteral("settings/");
const QString kManagerUri =
    QStringLiteral("/redfish/v1/Systems/1/cvnserversettings/firmwaredriverbaselinesettings");
const QString kManagerTasksUri = QStringLiteral("/redfish/v1/Systems/1/cvnserversettings/tasksettings");

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

QJsonObject json(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

QByteArray text(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A record of the test data without its bookkeeping members: the first
// contents the agent ships next to the program.
QByteArray initialValues(const char* record)
{
    QFile f(QStringLiteral(WYN_SOURCE_DIR "/tests/agent/data/rec/") + record);
    f.open(QIODevice::ReadOnly);
    QJsonObject page = json(f.readAll());
    page.remove("etag");
    page.remove(CRecordSyncState::MarkMember);
    return text(page);
}

// The run's work folder, the record folder and what the registration reads
// in "../schemas".
void prepareHost()
{
    QDir().mkpath(QStringLiteral("/var/tmp/wyn"));
    CGlobal::g_engineTmpDir = QDir(QStringLiteral("/var/tmp/wyn"));
    QDir().mkpath(kProgram);
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    writeFile(kSchemas + "WYNProvider_Kyv10.json",
              "{\"Name\":\"WYN\",\"Resources\":[{\"href\":\"/redfish/v1/systems/1/cvnwyn/\",\"@odata.type\":"
              "\"WYN.v2_7_1\"},{\"href\":\"/redfish/v1/systems/1/cvnserversettings/\"}]}");
    writeFile(kSchemas + "WYNTasksettings.json", "{\"TaskSettings\":[]}");
    writeFile(kSchemas + "WYN.json", initialValues("CWYNData.json"));
    writeFile(kSchemas + "WYNSettings_Kyv10.json", initialValues("CWYNSettingsData.json"));
    for (const char* name :
         {"WYNRegistryEN_Redfish_zipped.json", "WYNRegistryJP_Redfish_zipped.json",
          "WYNSchema_Redfish_zipped.json", "WYNSettingsSchema_Redfish_zipped.json",
          "WYNTasksettings_Redfish_zipped.json", "WYNSystemInventorySchema_Redfish_zipped.json"})
    {
        writeFile(kSchemas + name, QByteArray("{\"Id\":\"") + name + "\"}");
        std::system(("gzip -f " + (kSchemas + name).toStdString()).c_str());
    }
}

// The default seed with extra resources (resource path -> contents) and
// controller members.
std::string makeSeed(const std::string& name, const std::map<QString, QByteArray>& resources,
                     const QJsonObject& controller = QJsonObject())
{
    const std::string dir = kRoot.toStdString() + "/seed-" + name;
    std::system(("rm -rf " + dir + " && cp -r " + CNimoSim::defaultSeed() + " " + dir).c_str());
    for (const auto& r : resources)
        writeFile(QString::fromStdString(dir) + r.first + "/index.json", r.second);
    if (!controller.isEmpty())
    {
        QFile f(QString::fromStdString(dir) + "/controller.json");
        f.open(QIODevice::ReadOnly);
        QJsonObject merged = json(f.readAll());
        f.close();
        for (auto it = controller.begin(); it != controller.end(); ++it)
            merged[it.key()] = it.value();
        writeFile(QString::fromStdString(dir) + "/controller.json", text(merged));
    }
    return dir;
}

bool startSim(CNimoSim& sim, const std::string& seed = std::string(), const std::string& state = "default")
{
    CNimoSim::Options o;
    o.stateDir = kRoot.toStdString() + "/state-" + state;
    o.seed = seed;
    return startNimoSim(sim, o);
}

bool samePath(QString a, QString b)
{
    while (a.endsWith('/'))
        a.chop(1);
    while (b.endsWith('/'))
        b.chop(1);
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A resource of the stand-in's tree.
QJsonObject resource(CNimoSim& sim, const QString& path)
{
    const QJsonObject tree = sim.dump()["Tree"].toObject();
    for (auto it = tree.begin(); it != tree.end(); ++it)
    {
        if (samePath(it.key(), path))
            return it.value().toObject();
    }
    return QJsonObject();
}

QJsonObject faultReply(const char* method, const QString& path, int status, int count, int skip = 0)
{
    QJsonObject reply;
    reply["Method"] = method;
    reply["Path"] = path;
    reply["Status"] = status;
    reply["Count"] = count;
    reply["Skip"] = skip;
    QJsonObject faults;
    faults["RedfishReply"] = reply;
    return faults;
}

// The agent's side: the REST adapter, the data interface, the local records
// and the settings facade over them.
struct Agent
{
    CZRVAdapter adapter{kProgram, false, true, 100};
    CZRVInterface dataInterface{adapter, false, 1};
    CJSONInterface store{false, true, adapter};
    CWYNMetadataInterface facade{dataInterface, store, false};

    // The controller's current ETag of a page.
    QString controllerETag(const QString& uri)
    {
        QSharedPointer<CHIntent> page(new CHIntent());
        QString etag;
        EXPECT_EQ(adapter.executeRawGetCommand(uri, page, etag), 0);
        return etag;
    }
};

// An engine whose log gathering makes an archive of a chosen size.
class CSizedLogGatherer : public CTARQLogGatherer
{
public:
    explicit CSizedLogGatherer(int size) : m_size(size) {}
    bool isTARQDebranded(QString) override { return false; }
    bool gatherLogs(QString prefix, bool, bool, QString folder, QString& archivePath, bool, bool) override
    {
        archivePath = QDir(folder).absoluteFilePath(prefix + QStringLiteral("_gatherlogs.zip"));
        QByteArray bytes(m_size, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char('a' + (i / CZRVInterface::BLOB_CHUNK_SIZE) % 26);
        QFile file(archivePath);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

private:
    int m_size;
};

const QString kCountKey = QStringLiteral("FWU_CVNTARQDETAILLOG_NCHUNKS");
const QString kChunkKey = QStringLiteral("FWU_CVNTARQDETAILLOG_CHUNK");

} // namespace

// A registered page never written answers 204 (here: the provider was
// registered afresh behind the agent's back): a forced load creates it from
// the cached object, with the agent's own staging folder and version on the
// main page, and the next use reads nothing.
TEST(DataInterfaceE2E, EmptyPagesAreCreatedFromTheCachedObjects)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    Agent agent;
    ASSERT_EQ(agent.facade.initializeCVNWYNNS(true), 0);
    QString etag;
    ASSERT_EQ(agent.adapter.deregisterCVNToolsNS(etag), 0);
    ASSERT_EQ(agent.adapter.registerCVNToolsNS(etag), 0);

    struct Case
    {
        QString page;
        QString uri;
        const char* member; // one member the page must hold afterwards
        const char* value;
    };
    const Case cases[] = {
        {CVNTOOLS_NS, kMainUri, "ServiceVersion", WYN_VERSION_FOUR_PART},
        {CVNTOOLS_SETTINGS_NS, kSettingsUri, "UriBaseline", "None"},
        {CVNTOOLS_SYSTEM_INVENTORY_NS, kMainUri + "systeminventory/", "@odata.id",
         "/redfish/v1/Systems/1/cvnwyn/systeminventory/"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.page.toStdString());
        const int before = sim.redfishRequests().size();
        QString pageETag;
        EXPECT_EQ(agent.dataInterface.initialize(c.page, pageETag, true), 0);
        EXPECT_EQ(agent.dataInterface.initialize(c.page, pageETag, false), 0); // cached now
        QStringList seen;
        for (const QString& line : sim.redfishRequests().mid(before))
        {
            if (samePath(line.section(' ', 1, 1), c.uri))
                seen << line.section(' ', 0, 0) + " " + line.section(' ', 2, 2);
        }
        ASSERT_EQ(seen.size(), 3) << sim.redfishRequests().mid(before).join("\n").toStdString();
        EXPECT_EQ(seen[0], "GET 204");
        EXPECT_TRUE(seen[1] == "PUT 200" || seen[1] == "PUT 201") << seen.join("\n").toStdString();
        EXPECT_EQ(seen[2], "GET 200");
        const QString held = resource(sim, c.uri)[c.member].toString();
        EXPECT_TRUE(samePath(held, c.value)) << held.toStdString(); // as a path: case and end slash aside
        EXPECT_EQ(pageETag, agent.controllerETag(c.uri));
    }
    sim.stop();
}

// The provider disappears behind the agent's back: a member write answered 404
// registers the namespaces again from the local records and then really
// reaches the controller.
TEST(DataInterfaceE2E, WriteToAMissingNamespaceRegistersAgainAndIsSent)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    Agent agent;
    ASSERT_EQ(agent.facade.initializeCVNWYNNS(true), 0);
    ASSERT_EQ(agent.facade.setString(CVNTOOLS_NS, "WYNCompName", "kept-locally"), 0);
    QString etag;
    ASSERT_EQ(agent.adapter.deregisterCVNToolsNS(etag), 0);

    const int before = sim.redfishRequests().size();
    EXPECT_EQ(agent.facade.setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staging"), 0);
    const QStringList seen = sim.redfishRequests().mid(before);
    const QString all = seen.join("\n");
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_TRUE(seen.first().startsWith("PATCH ") && seen.first().endsWith(" 404")) << all.toStdString();
    const int post = seen.indexOf(QRegExp("POST /redfish/v1/Providers/? 20[01]", Qt::CaseInsensitive));
    EXPECT_GE(post, 0) << all.toStdString();
    int lastPatch = -1;
    for (int i = 0; i < seen.size(); ++i)
    {
        if (seen[i].startsWith("PATCH ") && samePath(seen[i].section(' ', 1, 1), kSettingsUri))
            lastPatch = i;
    }
    EXPECT_GT(lastPatch, post) << all.toStdString();
    EXPECT_TRUE(seen.value(lastPatch).endsWith(" 200")) << all.toStdString();

    EXPECT_EQ(resource(sim, kSettingsUri)["RequestStatus"].toString(), "Staging");
    EXPECT_EQ(resource(sim, kMainUri)["WYNCompName"].toString(), "kept-locally");
    EXPECT_FALSE(resource(sim, kMainUri).contains(CRecordSyncState::MarkMember));
    EXPECT_TRUE(agent.store.getBool("CWYNSettingsData", CRecordSyncState::MarkMember));
    EXPECT_EQ(agent.store.getString("CWYNSettingsData", "etag"), agent.controllerETag(kSettingsUri));
    sim.stop();
}

// A member write reaches the controller before the record, which keeps the
// ETag of the controller's reply; a refused one leaves the record unsynced,
// and the next pull pushes the local change back instead of undoing it.
TEST(DataInterfaceE2E, MemberWritesGoToTheControllerFirstAndRefusedOnesArePushedBack)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    Agent agent;
    ASSERT_EQ(agent.facade.initializeCVNWYNNS(true), 0);

    ASSERT_EQ(agent.facade.setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staging"), 0);
    EXPECT_EQ(resource(sim, kSettingsUri)["RequestStatus"].toString(), "Staging");
    EXPECT_EQ(agent.store.getString("CWYNSettingsData", "RequestStatus"), "Staging");
    EXPECT_EQ(agent.store.getString("CWYNSettingsData", "etag"), agent.controllerETag(kSettingsUri));
    EXPECT_TRUE(agent.store.getBool("CWYNSettingsData", CRecordSyncState::MarkMember));

    ASSERT_TRUE(sim.setFaults(faultReply("PATCH", kSettingsUri, 500, -1)));
    EXPECT_EQ(agent.facade.setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staged"), 0);
    EXPECT_EQ(resource(sim, kSettingsUri)["RequestStatus"].toString(), "Staging");
    EXPECT_EQ(agent.store.getString("CWYNSettingsData", "RequestStatus"), "Staged");
    EXPECT_FALSE(agent.store.getBool("CWYNSettingsData", CRecordSyncState::MarkMember));

    ASSERT_TRUE(sim.setFaults(QJsonObject()));
    agent.facade.syncFromZRVToDB(true, false);
    EXPECT_EQ(resource(sim, kSettingsUri)["RequestStatus"].toString(), "Staged");
    EXPECT_EQ(agent.store.getString("CWYNSettingsData", "RequestStatus"), "Staged");
    EXPECT_TRUE(agent.store.getBool("CWYNSettingsData", CRecordSyncState::MarkMember));
    EXPECT_EQ(agent.store.getString("CWYNSettingsData", "etag"), agent.controllerETag(kSettingsUri));
    sim.stop();
}

// A member the controller refused stays owed when a later write of another
// member (or of the schedule state) reaches the controller: the record counts
// as synced only once the refused member was delivered, so the next pull
// sends it instead of taking the controller's older value.
TEST(DataInterfaceE2E, ALaterWriteDoesNotDeliverAnEarlierRefusedMember)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    Agent agent;
    ASSERT_EQ(agent.facade.initializeCVNWYNNS(true), 0);
    agent.facade.syncFromZRVToDB(true, false);

    ASSERT_TRUE(sim.setFaults(faultReply("PATCH", kSettingsUri, 500, 3)));
    EXPECT_EQ(agent.facade.setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staged"), 0);
    ASSERT_EQ(resource(sim, kSettingsUri)["RequestStatus"].toString(), "Idle");
    ASSERT_TRUE(sim.setFaults(QJsonObject()));
    EXPECT_EQ(agent.facade.setString(CVNTOOLS_SETTINGS_NS, "MessageID", "StageInProgress"), 0);
    agent.facade.setScheduleState(CZRVInterface::SCHEDULE_PENDING);
    EXPECT_FALSE(agent.store.getBool("CWYNSettingsData", CRecordSyncState::MarkMember));

    agent.facade.syncFromZRVToDB(true, false);
    EXPECT_EQ(resource(sim, kSettingsUri)["RequestStatus"].toString(), "Staged");
    EXPECT_EQ(resource(sim, kSettingsUri)["MessageID"].toString(), "StageInProgress");
    EXPECT_EQ(agent.store.getString("CWYNSettingsData", "RequestStatus"), "Staged");
    EXPECT_TRUE(agent.store.getBool("CWYNSettingsData", CRecordSyncState::MarkMember));
    sim.stop();
}

// Another client changes the page: the pull takes the controller's page and
// its new ETag into the record.
TEST(DataInterfaceE2E, PullTakesANewerControllerPage)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    Agent agent;
    ASSERT_EQ(agent.facade.initializeCVNWYNNS(true), 0);
    const QString old = agent.store.getString("CWYNSettingsData", "etag");
    ASSERT_FALSE(old.isEmpty());

    QSharedPointer<CHIntent> patch(new CHIntent());
    patch->amm(QStringLiteral("UriBaselineVersion"), QStringLiteral("2031.01.0"));
    QString etag;
    ASSERT_EQ(agent.adapter.executeRawPatchCommand(patch, kSettingsUri, false, etag), 0);
    ASSERT_NE(etag, old);

    agent.facade.syncFromZRVToDB(true, false);
    EXPECT_EQ(agent.store.getString("CWYNSettingsData", "UriBaselineVersion"), "2031.01.0");
    EXPECT_EQ(agent.store.getString("CWYNSettingsData", "etag"), agent.controllerETag(kSettingsUri));
    EXPECT_TRUE(agent.store.getBool("CWYNSettingsData", CRecordSyncState::MarkMember));
    EXPECT_EQ(agent.facade.getString(CVNTOOLS_SETTINGS_NS, "UriBaselineVersion"), "2031.01.0");
    sim.stop();
}

// The controller manages updates (a queued item is pending) and the manager
// has a request: the agent takes it over into its settings and reports its
// message back into the manager's "InstallState", leaving the rest of the
// manager's page as the manager wrote it.
TEST(DataInterfaceE2E, ManagerRequestTakenOverAndReportedInControllerManagedMode)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    const QByteArray manager =
        "{\"InstallState\":{\"State\":\"Pending\",\"MessageID\":\"NimoQueuedUpdatePending\","
        "\"AdditionalMessageIDs\":[],\"InstalledStateTimestamp\":\"\",\"UpdateSubOperationAllowed\":"
        "\"Ignore\",\"InstallOrStageOccurredViaMode\":\"\"},\"InstallType\":\"FirmwareAndSoftware\","
        "\"ForceInstall\":false,\"BaselineUri\":\"http://10.0.0.5/baseline\",\"EnableNimoQueuedUpdates\":"
        "true,\"WaitTimeInSeconds\":0,\"AdditionalMessageIDs\":[]}";
    const std::string seed = makeSeed(
        "manager", {{"/redfish/v1/Systems/1/cvnserversettings/firmwaredriverbaselinesettings", manager},
                    {"/redfish/v1/Systems/1/cvnserversettings/tasksettings", "{\"TaskSettings\":[]}"},
                    {"/redfish/v1/UpdateService/UpdateTaskQueue/1",
                     "{\"Id\":\"1\",\"Name\":\"nic firmware\",\"State\":\"Pending\"}"}});
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim, seed));
    Agent agent;
    ASSERT_EQ(agent.facade.initializeCVNWYNNS(true), 0);

    agent.facade.syncFromZRV(false, true, true, true);
    EXPECT_EQ(resource(sim, kMainUri)["OperationRequestor"].toString(), "CVNPanvue");
    EXPECT_EQ(agent.facade.checkUpdateMode(), RC_MODE_NIMO_QUEUE_PENDING);
    ASSERT_TRUE(agent.facade.isDunmereMode());
    EXPECT_EQ(agent.store.getString("CPNVData", "BaselineUri"), "http://10.0.0.5/baseline");

    agent.facade.syncOStoCVNTools(true);
    const QJsonObject settings = resource(sim, kSettingsUri);
    EXPECT_EQ(settings["RequestStatus"].toString(), "Pending");
    EXPECT_EQ(settings["IgnoreWarnings"], QJsonValue(true));
    EXPECT_EQ(settings["UriBaseline"].toString(), "None");
    EXPECT_EQ(settings["MessageID"].toString(), "NimoQueuedUpdatePending");
    EXPECT_EQ(agent.store.getString("CWYNSettingsData", "RequestStatus"), "Pending");

    ASSERT_EQ(agent.facade.setString(CVNTOOLS_SETTINGS_NS, "MessageID", "NimoQueuedUpdateInProgress"), 0);
    const int before = sim.redfishRequests().size();
    EXPECT_EQ(agent.facade.syncCVNToolstoOS(false, false), 0);
    const QStringList writes = sim.redfishRequests().mid(before).filter(
        QRegExp("^(PATCH|PUT) .*firmwaredriverbaselinesettings", Qt::CaseInsensitive));
    EXPECT_EQ(writes.size(), 1) << sim.redfishRequests().mid(before).join("\n").toStdString();

    const QJsonObject reported = resource(sim, kManagerUri);
    const QJsonObject state = reported["InstallState"].toObject();
    EXPECT_EQ(state["MessageID"].toString(), "NimoQueuedUpdateInProgress");
    EXPECT_TRUE(QDateTime::fromString(state["InstalledStateTimestamp"].toString(), Qt::ISODate).isValid())
        << text(state).toStdString();
    EXPECT_EQ(state["State"].toString(), "Pending"); // the manager's state is not the agent's to set here
    EXPECT_EQ(reported["BaselineUri"].toString(), "http://10.0.0.5/baseline");
    QJsonObject rest = reported;
    QJsonObject written = json(manager);
    rest.remove("InstallState");
    written.remove("InstallState");
    for (const QString& key : rest.keys())
    {
        if (key.startsWith("@odata."))
            rest.remove(key);
    }
    EXPECT_EQ(rest, written);
    sim.stop();
}

// Outside the controller-managed modes the agent reports its own progress as
// the manager's "InstallState"; when the manager withdraws the request while
// the agent stages, the agent marks its request failed and leaves the
// manager's new state alone.
TEST(DataInterfaceE2E, ManagerRequestReportedWithTheAgentsState)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    const QByteArray manager =
        "{\"InstallState\":{\"State\":\"Pending\",\"MessageID\":\"\",\"AdditionalMessageIDs\":[],"
        "\"InstalledStateTimestamp\":\"\",\"InstallOrStageOccurredViaMode\":\"\"},\"InstallType\":"
        "\"FirmwareAndSoftware\",\"ForceInstall\":false,\"BaselineUri\":\"http://10.0.0.5/spp.iso\","
        "\"EnableNimoQueuedUpdates\":false}";
    CNimoSim sim;
    ASSERT_TRUE(startSim(
        sim, makeSeed("report", {{"/redfish/v1/Systems/1/cvnserversettings/firmwaredriverbaselinesettings",
                                  manager}})));
    Agent agent;
    ASSERT_EQ(agent.facade.initializeCVNWYNNS(true), 0);
    agent.facade.syncFromZRV(false, true, true, true);
    EXPECT_EQ(agent.facade.checkUpdateMode(), RC_MODE_NORMAL);
    agent.facade.syncOStoCVNTools(false);
    QJsonObject settings = resource(sim, kSettingsUri);
    EXPECT_EQ(settings["RequestStatus"].toString(), "Pending");
    EXPECT_EQ(settings["UriBaseline"].toString(), "http://10.0.0.5/spp.iso");
    EXPECT_EQ(settings["OperationMode"].toString(), "Online");

    ASSERT_EQ(agent.facade.setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staging"), 0);
    EXPECT_EQ(agent.facade.syncCVNToolstoOS(false, false), 0);
    QJsonObject state = resource(sim, kManagerUri)["InstallState"].toObject();
    EXPECT_EQ(state["State"].toString(), "Staging") << text(state).toStdString();
    EXPECT_TRUE(QDateTime::fromString(state["InstalledStateTimestamp"].toString(), Qt::ISODate).isValid());
    EXPECT_EQ(agent.store.getString("CPNVData", "etag"), agent.controllerETag(kManagerUri));

    // The manager withdraws its request.
    QSharedPointer<CHIntent> withdrawn = CHIntent::toHIntentFromJson(QString::fromUtf8(manager));
    ASSERT_TRUE(withdrawn);
    QSharedPointer<CHIntent> uninitialized(new CHIntent());
    uninitialized->amm(QStringLiteral("State"), QStringLiteral("Uninitialized"));
    withdrawn->removeMember(QStringLiteral("InstallState"));
    withdrawn->amm(QStringLiteral("InstallState"), uninitialized);
    QString etag;
    ASSERT_EQ(agent.adapter.executeRawPutCommand(withdrawn, kManagerUri, etag), 0);
    EXPECT_EQ(agent.facade.syncCVNToolstoOS(false, false), RC_STATE_CHANGED_IN_SERVER_SETTINGS);
    settings = resource(sim, kSettingsUri);
    EXPECT_EQ(settings["RequestStatus"].toString(), "StageFailed");
    EXPECT_EQ(settings["UpdateSubOperationAllowed"].toString(), "Ignore");
    state = resource(sim, kManagerUri)["InstallState"].toObject();
    EXPECT_EQ(state["State"].toString(), "Uninitialized") << text(state).toStdString();
    EXPECT_EQ(agent.store.getString("CWYNSettingsData", "RequestStatus"), "StageFailed");
    sim.stop();
}

// The update mode from the controller's update task queue, one seeded queue a
// case.
TEST(DataInterfaceE2E, UpdateModeFromSeededQueues)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    struct Case
    {
        const char* name;
        QStringList states; // of the queue's items, in order
        bool queuedUpdates;
        const char* messageId; // the settings page's, when given
        bool failItemRead;
        RetCode mode;
    };
    const Case cases[] = {
        {"empty", {}, true, nullptr, false, RC_MODE_NIMO_QUEUE_ENABLED_EMPTY},
        {"pending", {"Complete", "Pending"}, true, nullptr, false, RC_MODE_NIMO_QUEUE_PENDING},
        {"inprogress",
         {"Complete", "InProgress", "Pending"},
         true,
         nullptr,
         false,
         RC_MODE_NIMO_QUEUE_IN_PROGRESS},
        {"complete", {"Complete", "Complete"}, true, nullptr, false, RC_MODE_NIMO_QUEUE_REBOOT_REQUIRED},
        {"recorded", {"Complete"}, true, "NimoQueuedUpdateCompleted", false, RC_MODE_NIMO_QUEUE_COMPLETED},
        {"disabled", {"Pending"}, false, nullptr, false, RC_MODE_NORMAL},
        {"unread", {"Pending"}, true, nullptr, true, RC_FAILURE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::map<QString, QByteArray> items;
        for (int i = 0; i < c.states.size(); ++i)
            items[QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/%1").arg(i + 1)] =
                QStringLiteral("{\"Id\":\"%1\",\"Name\":\"item %1\",\"State\":\"%2\"}")
                    .arg(i + 1)
                    .arg(c.states[i])
                    .toUtf8();
        CNimoSim sim;
        ASSERT_TRUE(startSim(sim, makeSeed(c.name, items), c.name));
        Agent agent;
        ASSERT_EQ(agent.facade.initializeCVNWYNNS(true), 0);
        ASSERT_EQ(agent.facade.setBool(CVNTOOLS_SETTINGS_NS, "EnableNimoQueuedUpdates", c.queuedUpdates), 0);
        if (c.messageId)
        {
            ASSERT_EQ(agent.facade.setString(CVNTOOLS_SETTINGS_NS, "MessageID", c.messageId), 0);
        }
        if (c.failItemRead) // the count is read, the items are not
        {
            ASSERT_TRUE(
                sim.setFaults(faultReply("GET", "/redfish/v1/UpdateService/UpdateTaskQueue", 500, -1, 1)));
        }
        EXPECT_EQ(agent.facade.checkUpdateMode(), c.mode);
        EXPECT_EQ(agent.facade.getUpdateMode(), c.mode);
        EXPECT_EQ(agent.facade.isNimoTaskQueueNonEmpty(), !c.states.isEmpty());
        sim.stop();
    }
}

// The schedule state follows the manager's request state, the way the
// request came about and the schedule, timed by the controller's clock (two
// days ahead of the host's here).
TEST(DataInterfaceE2E, ScheduleStatesFromTheManagersRequest)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    QJsonObject controller;
    controller["ClockOffsetSeconds"] = 2 * 24 * 3600;
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim, makeSeed("schedule", {}, controller)));
    {
        Agent first;
        ASSERT_EQ(first.facade.initializeCVNWYNNS(true), 0);
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString passedOnTheController = now.addDays(1).toString(Qt::ISODate);
    const QString ahead = now.addDays(3).toString(Qt::ISODate);
    struct Case
    {
        const char* state;
        const char* via;
        const char* options;
        QString dateTime; // empty: no schedule
        int expected;
        const char* status;
    };
    const Case cases[] = {
        {"Pending", "", "StageAlongWithDeploy", ahead, 4, "Waiting"},
        {"Pending", "", "StageImmediately", ahead, 2, "Waiting"},
        {"Staged", "StagedInAutoMode", "StageAlongWithDeploy", ahead, 7, "In Progress"},
        {"Staged", "StagedInAutoMode", "StageImmediatelyAndRetryAtDeployTime", passedOnTheController, 7,
         "In Progress"},
        {"Staged", "StagedInAutoMode", "StageImmediatelyAndRetryAtDeployTime", ahead, 6, "Waiting"},
        {"StageFailed", "StagedInAutoMode", "StageImmediately", ahead, 3, "Missed"},
        {"InstalledPendingReboot", "DeployedInAutoMode", "StageImmediately", ahead, 8, "Completed"},
        {"Staged", "StagedInAutoMode", "StageImmediately", QString(), 1, "Idle"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.state) + " " + c.options + " " + c.dateTime.toStdString());
        QJsonObject installState = json("{\"MessageID\":\"\",\"AdditionalMessageIDs\":[]}");
        installState["State"] = c.state;
        installState["InstallOrStageOccurredViaMode"] = c.via;
        QJsonObject manager =
            json("{\"InstallType\":\"FirmwareAndSoftware\",\"ForceInstall\":false,"
                 "\"BaselineUri\":\"http://10.0.0.5/b.iso\",\"EnableNimoQueuedUpdates\":true}");
        manager["InstallState"] = installState;
        if (!c.dateTime.isEmpty())
        {
            QJsonObject schedule;
            schedule["DateTime"] = c.dateTime;
            schedule["ScheduleOptions"] = c.options;
            manager["InstallSchedule"] = schedule;
        }
        Agent agent;
        QString etag;
        ASSERT_EQ(agent.adapter.executeRawPutCommand(
                      CHIntent::toHIntentFromJson(QString::fromUtf8(text(manager))), kManagerUri, etag),
                  0);
        agent.facade.syncFromZRV(false, true, false, true);
        agent.facade.syncOStoCVNTools(false);
        EXPECT_EQ(agent.dataInterface.getScheduleState(), c.expected);
        const QJsonObject schedule = resource(sim, kSettingsUri)["Schedule"].toObject();
        EXPECT_EQ(schedule["ScheduleStatus"].toString(), c.status) << text(schedule).toStdString();
        EXPECT_EQ(schedule["DateTime"].toString(), c.dateTime);
        const QSharedPointer<CHIntent> local = agent.facade.getHIntent(CVNTOOLS_SETTINGS_NS, "Schedule");
        ASSERT_TRUE(local);
        bool ok = false;
        EXPECT_EQ(local->gs("ScheduleStatus", ok), c.status);
    }
    sim.stop();
}

// An offline run's gathered logs land in the blob store's "tmp" namespace as
// chunks beside their count; an empty archive writes nothing.
TEST(DataInterfaceE2E, GatheredLogsLandAsChunksWithTheirCount)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    const QString engine = kRoot + "/engine";
    QDir().mkpath(engine);
    struct Case
    {
        int size;
        RetCode result;
        int chunks; // 0: nothing written
        QList<int> sizes;
    };
    const Case cases[] = {
        {0, CZRVInterface::GATHERLOGS_EMPTY_ARCHIVE, 0, {}},
        {10, 0, 1, {10}},
        {15280, 0, 2, {15280, 0}},
        {30561, 0, 3, {15280, 15280, 1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        CTARQLogGatherer::install(std::make_shared<CSizedLogGatherer>(c.size));
        Agent agent;
        EXPECT_EQ(agent.facade.gatherOfflineLogs(engine, "Stage"), c.result);
        const QJsonObject blobs = sim.dump()["Blobs"].toObject()["tmp"].toObject();
        if (c.chunks == 0)
        {
            EXPECT_TRUE(blobs.isEmpty()) << text(blobs).toStdString();
            continue;
        }
        EXPECT_EQ(blobs[kCountKey].toObject()["Text"].toString(), QString::number(c.chunks));
        for (int i = 0; i < c.chunks; ++i)
        {
            const QJsonObject chunk = blobs[kChunkKey + QString::number(i)].toObject();
            ASSERT_FALSE(chunk.isEmpty()) << i;
            EXPECT_EQ(chunk["Size"].toInt(), c.sizes[i]) << i;
            const QByteArray bytes = QByteArray::fromBase64(chunk["Base64"].toString().toLatin1());
            EXPECT_EQ(bytes, QByteArray(c.sizes[i], char('a' + i))) << i;
        }
        EXPECT_FALSE(QFile::exists(engine + "/Stage_gatherlogs.zip"));
    }
    CTARQLogGatherer::install(nullptr);
    sim.stop();
}

// A chunk the controller refuses: the count is taken back to 0, so that no
// reader takes the chunks, and the upload reports the failure.
TEST(DataInterfaceE2E, FailedChunkRevertsTheCount)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    const QString engine = kRoot + "/engine";
    QDir().mkpath(engine);
    QJsonObject busy;
    busy["Key"] = kChunkKey + "1";
    busy["Count"] = -1;
    QJsonObject faults;
    faults["BlobKeyBusy"] = busy;
    ASSERT_TRUE(sim.setFaults(faults));
    CTARQLogGatherer::install(std::make_shared<CSizedLogGatherer>(30561));
    Agent agent;
    EXPECT_EQ(agent.facade.gatherOfflineLogs(engine, "Error"), CZRVInterface::GATHERLOGS_CHUNKS_FAILED);
    CTARQLogGatherer::install(nullptr);
    const QJsonObject blobs = sim.dump()["Blobs"].toObject()["tmp"].toObject();
    EXPECT_EQ(blobs[kCountKey].toObject()["Text"].toString(), "0") << text(blobs).toStdString();
    EXPECT_EQ(blobs[kChunkKey + "0"].toObject()["Size"].toInt(), 15280);
    EXPECT_FALSE(blobs.contains(kChunkKey + "2"));
    EXPECT_FALSE(QFile::exists(engine + "/Error_gatherlogs.zip"));
    EXPECT_FALSE(QFile::exists(CGlobal::g_engineTmpDir.absoluteFilePath("chunknumber")));
    sim.stop();
}
