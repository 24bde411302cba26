// The REST adapter through the real Redfish client and channel against the
// controller stand-in: page writes with their read-back and ETags, refused
// writes, provider registration and removal in the generic tree, virtual
// media and the controller queries. Each test runs in a fresh test host.
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "hintent.h"
#include "zrvadapter.h"

#include "imageserver.h"
#include "installedwyn.h"
#include "nimosim.h"
#include "testhost.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

// Handed to the simulator as its state folder by startSim. The path is the same in each test, so
// the tests rely on their separate hosts to keep one controller's state from reaching the next.
const char kState[] = "/tmp/adapter-nimo-state";
// Its parent matters as well: "../schemas" seen from here is /tmp/adapter-e2e/schemas, the folder
// that prepareHost makes and prepareSchemas fills. Changing one path means changing the others.
const QString kProgram = QStringLiteral("/tmp/adapter-e2e/bin");
const QString kSettings = QStringLiteral("/redfish/v1/systems/1/cvnwyn/settings/");

bool startSim(CNimoSim& sim)
{
    CNimoSim::Options o;
    o.stateDir = kState;
    return startNimoSim(sim, o);
}

// Keeps the journal lines that contain the given text, whatever the case of method or path. The
// journal is cumulative, so a count taken late in a test includes the requests of its earlier
// steps.
QStringList journalWith(CNimoSim& sim, const QString& part)
{
    return sim.redfishRequests().filter(part, Qt::CaseInsensitive);
}

// The run's work folder and program folder, as start-up leaves them.
void prepareHost()
{
    QDir().mkpath(QStringLiteral("/var/tmp/wyn"));
    // A global of the whole process, so it has to be set before a test builds its adapter.
    CGlobal::g_engineTmpDir = QDir(QStringLiteral("/var/tmp/wyn"));
    QDir().mkpath(kProgram);
    // Has to exist before a schema file is written, because opening a QFile for writing does not
    // create missing folders.
    QDir().mkpath(QStringLiteral("/tmp/adapter-e2e/schemas"));
}

CCVNToolsSettingsNS settingsPage()
{
    QFile f(QStringLiteral(WYN_SOURCE_DIR "/tests/agent/data/rec/CWYNSettingsData.json"));
    f.open(QIODevice::ReadOnly);
    CCVNToolsSettingsNS page;
    const QSharedPointer<CHIntent> parsed = CHIntent::toHIntentFromJson(QString::fromUtf8(f.readAll()));
    // The assignment goes through the base class: the parsed CHIntent replaces just that part of
    // the page object. When parsing gives a null pointer, the page stays as its constructor made
    // it.
    if (parsed)
        static_cast<CHIntent&>(page) = *parsed;
    return page;
}

CCVNToolsNS mainPage()
{
    QFile f(QStringLiteral(WYN_SOURCE_DIR "/tests/agent/data/rec/CWYNData.json"));
    f.open(QIODevice::ReadOnly);
    CCVNToolsNS page;
    // Same base-class assignment as in settingsPage; a null parse result leaves a default page.
    const QSharedPointer<CHIntent> parsed = CHIntent::toHIntentFromJson(QString::fromUtf8(f.readAll()));
    if (parsed)
        static_cast<CHIntent&>(page) = *parsed;
    return page;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
}

// What ships in "../schemas": the provider description, the task settings'
// first contents and the gzip-compressed registries and schemas.
void prepareSchemas()
{
    const QString dir = QStringLiteral("/tmp/adapter-e2e/schemas/");
    // Two resources are declared, and the first one carries a type. The provider search is
    // expected to hand back that href and type as the agent's page.
    writeFile(dir + "WYNProvider_Kyv10.json",
              "{\"Name\":\"WYN\",\"Resources\":[{\"href\":\"/redfish/v1/systems/1/cvnwyn/\",\"@odata.type\":"
              "\"WYN.v2_7_1\"},{\"href\":\"/redfish/v1/systems/1/cvnserversettings/\"}]}");
    writeFile(dir + "WYNTasksettings.json", "{\"TaskSettings\":[]}");
    for (const char* name :
         {"WYNRegistryEN_Redfish_zipped.json", "WYNRegistryJP_Redfish_zipped.json",
          "WYNSchema_Redfish_zipped.json", "WYNSettingsSchema_Redfish_zipped.json",
          "WYNTasksettings_Redfish_zipped.json", "WYNSystemInventorySchema_Redfish_zipped.json"})
    {
        // The content is a small JSON object naming its own file, for example
        // {"Id":"WYNSchema_Redfish_zipped.json"}. The registration test checks where these files
        // are sent, not what they hold.
        writeFile(dir + name, QByteArray("{\"Id\":\"") + name + "\"}");
        // gzip replaces the plain file with one of the same name plus .gz, and -f makes it
        // overwrite an earlier .gz instead of asking.
        std::system(("gzip -f " + (dir + name).toStdString()).c_str());
    }
}

} // namespace

// Pins the full order of a registration: the provider is posted and read, four pages are each PUT
// and then read back, and two registries and four schemas in two languages follow without a
// read-back. That makes 2 + 8 + 2 + 8 = 20 requests.
TEST(AdapterE2E, RegistrationSequence)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    prepareSchemas();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    CZRVAdapter adapter(kProgram, false, true, 100);
    CCVNToolsNS main = mainPage();
    CCVNToolsSettingsNS settings = settingsPage();
    CCVNToolsSystemInventoryNS inventory;
    ASSERT_EQ(adapter.initializeCVNWYNNS(main, settings, inventory, true), 0);
    EXPECT_TRUE(adapter.m_nsinitialized);
    QStringList seen;
    // Fields 0 to 1 are the method and the path, so "PUT /redfish/v1/x/ 201" becomes "put
    // /redfish/v1/x/". Lower case keeps the comparison independent of how the adapter spells a
    // path.
    for (const QString& line : sim.redfishRequests())
        seen << line.section(' ', 0, 1).toLower();
    const QStringList expected = {
        "post /redfish/v1/providers/",
        "get /redfish/v1/providers/",
        "put /redfish/v1/systems/1/cvnwyn/",
        "get /redfish/v1/systems/1/cvnwyn/",
        "put /redfish/v1/systems/1/cvnwyn/settings/",
        "get /redfish/v1/systems/1/cvnwyn/settings/",
        "put /redfish/v1/systems/1/cvnwyn/systeminventory/",
        "get /redfish/v1/systems/1/cvnwyn/systeminventory/",
        "put /redfish/v1/systems/1/cvnwyn/tasksettings/",
        "get /redfish/v1/systems/1/cvnwyn/tasksettings/",
        "put /redfish/v1/registrystore/registries/en/wynreg.v2_7_1.wynreg/",
        "put /redfish/v1/registrystore/registries/jp/wynreg.v2_7_1.wynreg/",
        "put /redfish/v1/schemastore/jp/wyn.v2_7_1.json/",
        "put /redfish/v1/schemastore/en/wyn.v2_7_1.json/",
        "put /redfish/v1/schemastore/jp/wynsettings.v2_7_1.json/",
        "put /redfish/v1/schemastore/en/wynsettings.v2_7_1.json/",
        "put /redfish/v1/schemastore/jp/wyntasksettings.v2_7_1.json/",
        "put /redfish/v1/schemastore/en/wyntasksettings.v2_7_1.json/",
        "put /redfish/v1/schemastore/jp/wynsysteminventory.v2_7_1.json/",
        "put /redfish/v1/schemastore/en/wynsysteminventory.v2_7_1.json/",
    };
    // Session set-up requests of the client may come first.
    const QStringList tail = seen.mid(seen.size() - expected.size());
    // Just the last 20 requests are compared. Extra ones before the sequence are tolerated, but
    // one inside it or after it shifts the list and fails the test.
    EXPECT_EQ(tail, expected) << sim.redfishRequests().join("\n").toStdString();
    // A blank followed by 4 is how a status such as 404 starts in a journal line, so one refused
    // request anywhere fails the test, even if a retry succeeded.
    EXPECT_FALSE(sim.redfishRequests().join("\n").contains(" 4"))
        << sim.redfishRequests().join("\n").toStdString();
    sim.stop();
}

// The settings page cannot be created: the provider is removed again and the
// registration reports the failure.
TEST(AdapterE2E, FailedPageRollsTheRegistrationBack)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    prepareSchemas();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    QJsonObject reply;
    reply["Method"] = "PUT";
    reply["Path"] = "/redfish/v1/systems/1/cvnwyn/settings";
    reply["Status"] = 500;
    // Enough for a write that is tried three times, as the refused PATCH in a later test is. With
    // a smaller count a later try could get through and the registration would not fail.
    reply["Count"] = 3;
    QJsonObject faults;
    faults["RedfishReply"] = reply;
    ASSERT_TRUE(sim.setFaults(faults));
    CZRVAdapter adapter(kProgram, false, true, 100);
    CCVNToolsNS main = mainPage();
    CCVNToolsSettingsNS settings = settingsPage();
    CCVNToolsSystemInventoryNS inventory;
    EXPECT_EQ(adapter.initializeCVNWYNNS(main, settings, inventory, true), 17);
    // The main page comes before the settings page in the sequence, so the failure strikes a
    // half-finished registration, which must not count as initialized.
    EXPECT_FALSE(adapter.m_nsinitialized);
    // Exactly one removal: the rollback deletes the provider it posted and does not repeat the
    // request.
    EXPECT_EQ(journalWith(sim, "DELETE /redfish/v1/Providers/").size(), 1)
        << sim.redfishRequests().join("\n").toStdString();
    EXPECT_FALSE(QFile::exists("/tmp/adapter-e2e/schemas/WYNRegisterSequence.json"));
    QString etag;
    EXPECT_FALSE(adapter.doesCVNWYNNameSpaceExists(etag)); // nothing left on the controller
    sim.stop();
}

TEST(AdapterE2E, PageWritesAreReadBackWithFreshETags)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    prepareSchemas();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    CZRVAdapter adapter(kProgram, false, true, 100);
    // The agent's pages exist once its provider is registered.
    QString registered;
    ASSERT_EQ(adapter.registerCVNToolsNS(registered), 0);

    CCVNToolsSettingsNS page = settingsPage();
    QString putETag;
    ASSERT_EQ(adapter.putCVNToolsSettingsNS(page, putETag), 0);
    EXPECT_FALSE(putETag.isEmpty());
    // Kept as the controller sent it: If-Match must carry exactly that.
    EXPECT_TRUE(putETag.startsWith("W/\"") && putETag.endsWith('"')) << putETag.toStdString();
    const QStringList afterPut = journalWith(sim, "cvnwyn/settings");
    // Registration alone leaves the settings page untouched, so the two lines are this write and
    // its read-back. A settings request added to registerCVNToolsNS would break this count.
    ASSERT_EQ(afterPut.size(), 2);
    EXPECT_TRUE(afterPut[0].startsWith("PUT ")) << afterPut.join("\n").toStdString();
    EXPECT_TRUE(afterPut[1].startsWith("GET "));

    // The new value goes into the local page first; the patch call names the member and its type
    // but is not given the value separately.
    page.amm(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
    QString patchETag;
    ASSERT_EQ(adapter.patchCVNToolsSettingsNS(page, "RequestStatus", MT_STRING, patchETag), 0);
    EXPECT_FALSE(patchETag.isEmpty());
    // A changed page must come back with a new ETag; with the old one, a later conditional write
    // would no longer match the page.
    EXPECT_NE(patchETag, putETag);

    CCVNToolsSettingsNS read;
    QString readETag;
    ASSERT_EQ(adapter.getCVNToolsSettingsNS(read, readETag), 0);
    // The ETag returned by the patch is the page's current one, so a caller can use it for the
    // next write without another read.
    EXPECT_EQ(readETag, patchETag);
    bool ok = false;
    EXPECT_EQ(read.gs("RequestStatus", ok), "Pending");
    sim.stop();
}

// No provider is registered here: the prepared reply answers all three tries, so the page need not
// exist on the controller.
TEST(AdapterE2E, RefusedWriteIsTriedThreeTimesAndKeepsTheMessageId)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    CZRVAdapter adapter(kProgram, false, true, 100);
    // The message id is static and outlives a single adapter. Clearing it first ties the value
    // checked at the end to this PATCH.
    CZRVAdapter::clearNimomsgid();

    QJsonObject reply;
    reply["Method"] = "PATCH";
    reply["Path"] = "/redfish/v1/systems/1/cvnwyn/settings";
    reply["Status"] = 400;
    reply["Count"] = 3;
    // The body holds two ids, the general code and the MessageId in the extended info. The test
    // expects the second, more specific one to be kept.
    reply["Body"] =
        "{\"error\":{\"code\":\"Base.1.8.GeneralError\",\"@Message.ExtendedInfo\":[{\"MessageId\":"
        "\"Base.1.8.PropertyValueNotInList\"}]}}";
    QJsonObject faults;
    faults["RedfishReply"] = reply;
    ASSERT_TRUE(sim.setFaults(faults));

    QSharedPointer<CHIntent> patch(new CHIntent());
    patch->amm(QStringLiteral("RequestStatus"), QStringLiteral("Bogus"));
    QString etag;
    EXPECT_EQ(adapter.executeRawPatchCommand(patch, kSettings, false, etag), 20);
    const QStringList seen = journalWith(sim, "cvnwyn/settings");
    EXPECT_EQ(seen.filter("PATCH").size(), 3) << seen.join("\n").toStdString();
    // A refused write has nothing to read back, so no GET may follow any of the tries.
    EXPECT_EQ(seen.filter("GET").size(), 0);
    EXPECT_EQ(CZRVAdapter::Nimomsgid, "Base.1.8.PropertyValueNotInList");
    sim.stop();
}

// The generic tree creates the posted provider in the collection; the
// provider search finds it by its resources and the removal deletes it.
TEST(AdapterE2E, ProviderPostSearchAndDelete)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    QFile provider(QStringLiteral("/tmp/adapter-e2e/schemas/WYNProvider_Kyv10.json"));
    ASSERT_TRUE(provider.open(QIODevice::WriteOnly));
    provider.write("{\"Name\":\"WYN\",\"Resources\":[{\"href\":\"/redfish/v1/systems/1/cvnwyn/"
                   "\",\"@odata.type\":\"WYN.v2_7_1\"},"
                   "{\"href\":\"/redfish/v1/systems/1/cvnserversettings/\"}]}");
    // Flushes the buffered bytes to disk. The QFile object lives until the end of the test, so
    // without this the adapter could read an empty or partial description.
    provider.close();
    CZRVAdapter adapter(kProgram, false, true, 100);

    QString etag;
    ASSERT_EQ(adapter.registerCVNToolsNS(etag), 0);
    QString providerUri, agentPage, type, managerPage;
    ASSERT_EQ(adapter.getZRVLinksForCVNToolsAndOSSettings(providerUri, agentPage, type, managerPage), 0);
    EXPECT_FALSE(providerUri.isEmpty());
    EXPECT_EQ(type, "WYN.v2_7_1");
    EXPECT_EQ(agentPage, "/redfish/v1/systems/1/cvnwyn/");

    EXPECT_EQ(adapter.deregisterCVNToolsNS(etag), 0);
    EXPECT_EQ(journalWith(sim, "DELETE ").size(), 1);
    // Emptied so that the URI from the first search cannot pass for a result of the second. A
    // search that finds no provider still returns 0, and the empty URI is what tells the caller.
    providerUri.clear();
    ASSERT_EQ(adapter.getZRVLinksForCVNToolsAndOSSettings(providerUri, agentPage, type, managerPage), 0);
    EXPECT_TRUE(providerUri.isEmpty());
    EXPECT_EQ(adapter.deregisterCVNToolsNS(etag), 0); // nothing left: no request
    // Still the one DELETE from the first removal, since the journal keeps earlier requests.
    EXPECT_EQ(journalWith(sim, "DELETE ").size(), 1);
    sim.stop();
}

TEST(AdapterE2E, VirtualMediaSearchAndPatches)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    CZRVAdapter adapter(kProgram, false, true, 100);
    QString uri;
    ASSERT_EQ(adapter.getVirtualMediaPath(uri, "floppy"), 0);
    EXPECT_TRUE(uri.endsWith("/VirtualMedia/1")) << uri.toStdString();
    QString etag;
    // The controller fetches what it inserts.
    CImageServer images;
    std::system("echo floppy > /tmp/adapter-e2e/f.img");
    images.serveFile("/f.img", "/tmp/adapter-e2e/f.img");
    EXPECT_EQ(adapter.mountISOViaNIMO(QString::fromStdString(images.httpUrl("/f.img")), "Floppy", etag), 0);
    EXPECT_TRUE(adapter.isMediaMounted("Floppy", etag));
    EXPECT_EQ(adapter.disMountISO("Floppy"), 0);
    EXPECT_FALSE(adapter.isMediaMounted("Floppy", etag));
    const QStringList patches = journalWith(sim, "PATCH ");
    // One PATCH inserts and one ejects; the mount checks in between add none.
    ASSERT_EQ(patches.size(), 2);
    EXPECT_TRUE(patches[0].contains("VirtualMedia/1"));

    // A busy controller: one refused insert, then the busy result at once
    // (the stage has its own retries with a longer wait).
    QJsonObject faults;
    faults["VirtualMediaBusy"] = true;
    ASSERT_TRUE(sim.setFaults(faults));
    EXPECT_EQ(adapter.mountISOViaNIMO("http://10.0.0.1/b.iso", "DVD", etag), CZRVAdapter::VIRTUAL_MEDIA_BUSY);
    // Limited to the second device, which leaves out the floppy's earlier PATCH requests on the
    // first. A single request shows that the busy result is not retried here.
    EXPECT_EQ(journalWith(sim, "PATCH ").filter("VirtualMedia/2").size(), 1);
    sim.stop();
}

TEST(AdapterE2E, ControllerQueries)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CNimoSim sim;
    ASSERT_TRUE(startSim(sim));
    CZRVAdapter adapter(kProgram, false, true, 100);
    QString etag;
    // Both outputs start at 0, so the values checked below must come from the query.
    int generation = 0;
    float version = 0;
    ASSERT_EQ(adapter.getNimoFirmwareVersion(generation, version, etag, false), 0);
    EXPECT_EQ(generation, 5);
    // Compared as a whole number because 2.3 has no exact float form: version 2.30 becomes 230.
    EXPECT_EQ(CZRVAdapter::versionHundredths(version), 230);
    EXPECT_EQ(adapter.NimoversionAndKQZcheck(etag), 0);
    QString state;
    EXPECT_EQ(adapter.getSecurityStatus(state), 0);
    EXPECT_EQ(state, "Production");
    EXPECT_TRUE(adapter.isNIMOAccessible(etag));
    EXPECT_FALSE(adapter.getNimoTime(etag).isEmpty());
    EXPECT_EQ(adapter.deleteSession(etag), 0);
    sim.stop();
}
