// REST adapter figures against nimo-sim in a test host: Redfish requests and
// time of a provider registration, of one member write and of one page read,
// the requests counted from the stand-in's journal. Prints figures; no pass
// or fail. Run as root; outside a host it re-runs itself inside one.
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "hintent.h"
#include "zrvadapter.h"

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

const char kState[] = "/tmp/bench-adapter-state";
const QString kProgram = QStringLiteral("/tmp/bench-adapter/bin");
const QString kSchemas = QStringLiteral("/tmp/bench-adapter/schemas/");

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

QSharedPointer<CHIntent> recordFixture(const char* name)
{
    QFile f(QStringLiteral(WYN_SOURCE_DIR "/tests/agent/data/rec/") + QString::fromLatin1(name));
    f.open(QIODevice::ReadOnly);
    return CHIntent::toHIntentFromJson(QString::fromUtf8(f.readAll()));
}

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
    for (const char* name :
         {"WYNRegistryEN_Redfish_zipped.json", "WYNRegistryJP_Redfish_zipped.json",
          "WYNSchema_Redfish_zipped.json", "WYNSettingsSchema_Redfish_zipped.json",
          "WYNTasksettings_Redfish_zipped.json", "WYNSystemInventorySchema_Redfish_zipped.json"})
    {
        // About the size of a real registry or schema.
        QByteArray body = QByteArray("{\"Id\":\"") + name + "\",\"Messages\":{";
        for (int i = 0; i < 400; ++i)
            body += QByteArray("\"Message") + QByteArray::number(i) + "\":{\"Message\":\"text " +
                    QByteArray::number(i) + "\",\"Severity\":\"OK\"},";
        body += "\"End\":{}}}";
        writeFile(kSchemas + name, body);
        std::system(("gzip -f " + (kSchemas + name).toStdString()).c_str());
    }
}

int inside()
{
    prepare();
    CNimoSim sim;
    CNimoSim::Options o;
    o.stateDir = kState;
    std::string error;
    if (!sim.start(o, &error))
    {
        std::printf("nimo-sim did not start: %s\n", error.c_str());
        return 1;
    }
    std::system((std::string("cp ") + kState + "/ca.pem /etc/nimo-ca.pem").c_str());

    CZRVAdapter adapter(kProgram, false, true);
    CCVNToolsNS main;
    CCVNToolsSettingsNS settings;
    CCVNToolsSystemInventoryNS inventory;
    static_cast<CHIntent&>(main) = *recordFixture("CWYNData.json");
    static_cast<CHIntent&>(settings) = *recordFixture("CWYNSettingsData.json");

    // The client's own log-in happens on first use; keep it out of the figures.
    QString etag;
    adapter.isNIMOAccessible(etag);

    int before = sim.redfishRequestCount();
    auto start = Clock::now();
    const RetCode registered = adapter.initializeCVNWYNNS(main, settings, inventory, true);
    const double registrationMs = milliseconds(start);
    const int registrationRequests = sim.redfishRequestCount() - before;
    std::printf("registration: result %d, %d Redfish requests, %.1f ms\n", registered, registrationRequests,
                registrationMs);

    settings.amm(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
    const int rounds = 20;
    before = sim.redfishRequestCount();
    start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        adapter.patchCVNToolsSettingsNS(settings, QStringLiteral("RequestStatus"), MT_STRING, etag);
    std::printf("member write: %.1f Redfish requests, %.2f ms each\n",
                double(sim.redfishRequestCount() - before) / rounds, milliseconds(start) / rounds);

    before = sim.redfishRequestCount();
    start = Clock::now();
    for (int i = 0; i < rounds; ++i)
    {
        CCVNToolsSettingsNS read;
        adapter.getCVNToolsSettingsNS(read, etag);
    }
    std::printf("page read: %.1f Redfish requests, %.2f ms each\n",
                double(sim.redfishRequestCount() - before) / rounds, milliseconds(start) / rounds);
    // The journal dumps themselves are not counted: each dump is a state
    // request, not a Redfish request.
    sim.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return CTestHost::runMainInHost(argc, argv, inside);
}
