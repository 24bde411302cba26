// Settings facade figures against nimo-sim in a test host: Redfish requests
// and time of a registration through the facade, of a full pull of every page
// and of one member write, the requests counted from the stand-in's journal.
// Prints figures; no pass or fail. Run as root; outside a host it re-runs
// itself inside one.
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "hintent.h"
#include "jsonInterface.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include "nimosim.h"
#include "testhost.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// Holds the simulator's state and its ca.pem. run() removes it before each start, so the second
// pass does not inherit the first one's controller.
const char kState[] = "/tmp/bench-datainterface-state";
const QString kProgram = QStringLiteral("/tmp/bench-datainterface/bin");
// A sibling of the program folder. Only kProgram is handed to the adapter below.
const QString kSchemas = QStringLiteral("/tmp/bench-datainterface/schemas/");

double milliseconds(Clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
}

// A record fixture without the local bookkeeping: the initial values of a page.
void initialValues(const char* fixture, const QString& target)
{
    QFile f(QStringLiteral(WYN_SOURCE_DIR "/tests/agent/data/rec/") + QString::fromLatin1(fixture));
    f.open(QIODevice::ReadOnly);
    // The fixture is parsed and written out again instead of copied, so that the two members can
    // be taken out in between.
    QSharedPointer<CHIntent> page = CHIntent::toHIntentFromJson(QString::fromUtf8(f.readAll()));
    page->removeMember(QStringLiteral("etag"));
    page->removeMember(QStringLiteral("isWriteSynced"));
    writeFile(target, page->toJsonFromHIntent().toUtf8());
}

// Runs once, before both passes. The files it writes are shared by them, while the state that a
// pass changes is reset in run().
void prepare()
{
    QDir().mkpath(QStringLiteral("/var/tmp/wyn"));
    CGlobal::g_engineTmpDir = QDir(QStringLiteral("/var/tmp/wyn"));
    QDir().mkpath(kProgram);
    QDir().mkpath(kSchemas);
    writeFile(kSchemas + "WYNProvider_Kyv10.json",
              "{\"Name\":\"WYN\",\"Resources\":[{\"href\":\"/redfish/v1/systems/1/cvnwyn/\",\"Type\":"
              "\"WYN.v2_7_1\"},{\"href\":\"/redfish/v1/systems/1/cvnserversettings/\"}]}");
    writeFile(kSchemas + "WYNTasksettings.json", "{\"TaskSettings\":[]}");
    initialValues("CWYNData.json", kSchemas + "WYN.json");
    initialValues("CWYNSettingsData.json", kSchemas + "WYNSettings_Kyv10.json");
    // Only the folder is made here. run() empties it with a wildcard, which leaves the folder
    // itself in place.
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    for (const char* name :
         {"WYNRegistryEN_Redfish_zipped.json", "WYNRegistryJP_Redfish_zipped.json",
          "WYNSchema_Redfish_zipped.json", "WYNSettingsSchema_Redfish_zipped.json",
          "WYNTasksettings_Redfish_zipped.json", "WYNSystemInventorySchema_Redfish_zipped.json"})
    {
        // About the size of a real registry or schema.
        QByteArray body = QByteArray("{\"Id\":\"") + name + "\",\"Messages\":{";
        // Each entry ends in a comma, and the empty "End" object after the loop lets the list
        // close as valid JSON. The entry for 12 is 50 bytes long; all 400 come to 20580 bytes
        // before compression.
        for (int i = 0; i < 400; ++i)
            body += QByteArray("\"Message") + QByteArray::number(i) + "\":{\"Message\":\"text " +
                    QByteArray::number(i) + "\",\"Severity\":\"OK\"},";
        body += "\"End\":{}}}";
        writeFile(kSchemas + name, body);
        // gzip replaces the file by one with .gz added to its name. With -f it overwrites a .gz
        // left by an earlier run instead of stopping to ask.
        std::system(("gzip -f " + (kSchemas + name).toStdString()).c_str());
    }
}

// The default controller, with or without a manager request page for this server.
std::string seed(bool managerPage)
{
    if (!managerPage)
        return std::string();
    const std::string folder = "/tmp/bench-datainterface-seed";
    // The default seed is copied so that the extra page never lands in the original. The old copy
    // has to go first: if the folder still existed, cp -r would put the seed inside it, one level
    // too deep.
    std::system(("rm -rf " + folder + " && cp -r " + CNimoSim::defaultSeed() + " " + folder).c_str());
    // A page is a folder named after its path with an index.json in it, so adding the folder and
    // the file adds the page to the seed.
    const QString page =
        QString::fromStdString(folder) +
        QStringLiteral("/redfish/v1/Systems/1/cvnserversettings/firmwaredriverbaselinesettings");
    QDir().mkpath(page);
    writeFile(page + QStringLiteral("/index.json"),
              "{\"InstallState\":{\"State\":\"Uninitialized\",\"MessageID\":\"\"},\"InstallType\":"
              "\"FirmwareOnly\",\"BaselineUri\":\"\",\"EnableNimoQueuedUpdates\":false}");
    return folder;
}

// One complete pass: clean state, a new simulator, new client objects, then registration, pulls
// and writes in that order, so the pulls and writes work on pages already registered. Only a
// simulator that does not start makes it return 1; the result codes of registration and pull are
// just printed.
int run(bool managerPage)
{
    std::printf("-- %s\n", managerPage ? "with a manager request page" : "without a manager request page");
    // Clearing both places lets the second pass register from the same starting point as the
    // first, which keeps their request counts comparable.
    std::system((std::string("rm -rf ") + kState + " /etc/config/wyn/*").c_str());
    CNimoSim sim;
    CNimoSim::Options o;
    o.stateDir = kState;
    o.seed = seed(managerPage);
    std::string error;
    if (!sim.start(o, &error))
    {
        std::printf("nimo-sim did not start: %s\n", error.c_str());
        return 1;
    }
    // The certificate is copied once the simulator has started and before the adapter's first
    // request below.
    std::system((std::string("cp ") + kState + "/ca.pem /etc/nimo-ca.pem").c_str());

    // Each object is built from ones declared above it: the adapter feeds the interface and the
    // store, and the facade takes those two. Keep this order; destruction then runs the other way
    // round.
    CZRVAdapter adapter(kProgram, false, true);
    CZRVInterface dataInterface(adapter, false);
    CJSONInterface store(false, true, adapter);
    CWYNMetadataInterface facade(dataInterface, store, false);

    // The client's own log-in happens on first use; keep it out of the figures.
    QString etag;
    adapter.isNIMOAccessible(etag);

    // The counter keeps running through the whole pass, so each figure is the difference from a
    // value taken just before. That also leaves out the log-in above.
    int before = sim.redfishRequestCount();
    auto start = Clock::now();
    const RetCode registered = facade.initializeCVNWYNNS(true);
    std::printf("registration: result %d, %d Redfish requests, %.1f ms\n", registered,
                sim.redfishRequestCount() - before, milliseconds(start));

    const int rounds = 20;
    before = sim.redfishRequestCount();
    start = Clock::now();
    RetCode pulled = 0;
    // Every round overwrites the result, so the one printed belongs to the twentieth pull.
    for (int i = 0; i < rounds; ++i)
        pulled = facade.syncFromZRV(true, true, true, true);
    // The cast keeps the fraction: 30 requests in 20 rounds print as 1.5, where integer division
    // would give 1.
    std::printf("full pull: result %d, %.1f Redfish requests, %.2f ms each\n", pulled,
                double(sim.redfishRequestCount() - before) / rounds, milliseconds(start) / rounds);

    before = sim.redfishRequestCount();
    start = Clock::now();
    // Even rounds write Pending and odd rounds Idle, so each write differs from the one before it.
    // The last round, 19, leaves Idle.
    for (int i = 0; i < rounds; ++i)
        facade.setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"),
                         i % 2 ? QStringLiteral("Idle") : QStringLiteral("Pending"));
    std::printf("member write: %.1f Redfish requests, %.2f ms each\n",
                double(sim.redfishRequestCount() - before) / rounds, milliseconds(start) / rounds);
    sim.stop();
    return 0;
}

int inside()
{
    prepare();
    const int without = run(false);
    // run(true) stands first in the condition so that it is carried out even when the first pass
    // failed; with the operands swapped, && would skip it.
    return run(true) == 0 && without == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    return CTestHost::runMainInHost(argc, argv, inside);
}
