// The installed wyn against a slow controller: `wyn -status` of a registered
// agent in a test host against nimo-sim's default seed, first as it answers,
// then with every channel reply made late by DelayReplies. Beside the slow
// run's wall time: (its Redfish requests x the delay) + the fixed waits of its
// channel openings (100 ms after each opening, another 100 ms before a
// reopening closes the old device; openings made at once wait at the same
// time), which is what the delay must cost; and the channel exchanges per
// Redfish request from nimo-sim's journal, by command (BLOB packets, pings,
// status and away checks, logins, retries), which is what it does cost.
// Prints figures; no pass or fail. Run as root with /dev/fuse.
// `bench_slow_controller [DELAY_MS] [--sequence]` (default 250; --sequence
// also lists the undelayed run's channel events in order, by device).
#include "benchhost.h"
#include "nimosim.h"
#include "testhost.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace
{

using namespace benchhost;

const char kState[] = "/tmp/bench-slow-state";
const char kSeed[] = "/tmp/bench-slow-seed";

// What one command did on the channel, from the journal entries it added.
struct Exchanges
{
    int redfish = 0; // Redfish requests over the channel
    int https = 0;   // Redfish requests over HTTPS (DelayReplies does not slow them)
    int packets = 0; // channel requests of any command
    int delayed = 0; // replies DelayReplies made late
    int opens = 0;   // device openings
    int reopens = 0; // openings while the same device was still open (a reset)
    FixedWaits waits;
    std::map<std::string, int> byName;
};

Exchanges count(const QJsonArray& journal, int from)
{
    Exchanges e;
    std::map<int, int> open; // device -> openings not yet closed
    for (int i = from; i < journal.size(); ++i)
    {
        const QJsonObject j = journal[i].toObject();
        if (j["Transport"].toString() != "channel")
        {
            e.https += j["Redfish"].toObject().contains("Method");
            continue;
        }
        const int device = j["Device"].toInt();
        const QString event = j["Event"].toString();
        if (event == "Open")
        {
            ++e.opens;
            const bool reset = open[device]++ > 0;
            e.reopens += reset;
            e.waits.opening(j["TimeMs"].toDouble(), reset);
            continue;
        }
        if (event == "Close")
        {
            if (open[device] > 0)
                --open[device];
            continue;
        }
        if (!j.contains("Command"))
            continue;
        ++e.packets;
        ++e.byName[j["Name"].toString().toStdString()];
        if (j.contains("DelayMs"))
            ++e.delayed;
        if (j["Redfish"].toObject().contains("Method"))
            ++e.redfish;
    }
    return e;
}

// The waits the channel protocol fixes for these openings, in ms: the time
// they cover (openings made at once wait at the same time).
double fixedWaitsMs(const Exchanges& e)
{
    return e.waits.coveredMs();
}

void printExchanges(const char* what, const Exchanges& e)
{
    std::printf("  %s: %d Redfish requests over the channel and %d over HTTPS, %d channel exchanges "
                "(%.1f per channel Redfish request), %d device openings (%d of them resets), %d replies "
                "delayed\n",
                what, e.redfish, e.https, e.packets, e.redfish ? double(e.packets) / e.redfish : 0.0, e.opens,
                e.reopens, e.delayed);
    std::printf("    by command:");
    for (const auto& n : e.byName)
        std::printf(" %s %d,", n.first.c_str(), n.second);
    std::printf("\n");
}

// The command's channel events in order (device, time, what), so that it
// shows which openings and exchanges follow one another.
void printSequence(const QJsonArray& journal, int from)
{
    qint64 t0 = -1;
    for (int i = from; i < journal.size(); ++i)
    {
        const QJsonObject j = journal[i].toObject();
        if (j["Transport"].toString() != "channel")
            continue;
        const qint64 t = static_cast<qint64>(j["TimeMs"].toDouble());
        if (t0 < 0)
            t0 = t;
        QString what = j.contains("Event") ? j["Event"].toString() : j["Name"].toString();
        if (j.contains("HealthLog"))
            what += " " + QString::number(j["HealthLog"].toObject()["Operation"].toInt());
        std::printf("    %6lld ms  device %d  %s\n", static_cast<long long>(t - t0), j["Device"].toInt(),
                    qPrintable(what));
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string why;
    if (!CNimoSim::available(&why))
    {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    const int delayMs = argc > 1 ? std::atoi(argv[1]) : 250;
    // "--sequence" after the delay also lists the quick run's channel events.
    const bool sequence = argc > 2 && std::string(argv[2]) == "--sequence";
    CTestHost host;
    CNimoSim sim;
    if (!installWyn(host) || !host.copyIn(CNimoSim::defaultSeed(), kSeed))
        return 1;
    CNimoSim::Options o;
    o.stateDir = kState;
    o.seed = kSeed;
    o.httpsPort = 0;
    if (!sim.start(host, o, &why))
    {
        std::printf("nimo-sim did not start: %s\n", why.c_str());
        return 1;
    }
    // A fresh installation's records, automatic mode, the queue off.
    if (!host.shell(std::string("cp ") + kState + "/ca.pem /etc/nimo-ca.pem").ok() ||
        !host.shell("rm -rf /etc/config/wyn /var/tmp/wyn && mkdir -p /etc/config/wyn && "
                    "python3 -c 'import json; m = json.load(open(\"/opt/wyn/schemas/WYN.json\")); "
                    "m[\"Mode\"] = \"autodeploy\"; m[\"PollingIntervalInMinutes\"] = 60; "
                    "json.dump(m, open(\"/etc/config/wyn/CWYNData.json\", \"w\")); "
                    "s = json.load(open(\"/opt/wyn/schemas/WYNSettings_Kyv10.json\")); "
                    "s[\"EnableNimoQueuedUpdates\"] = False; "
                    "json.dump(s, open(\"/etc/config/wyn/CWYNSettingsData.json\", \"w\"))'")
             .ok())
        return 1;
    // Registered once; the figures are those of a registered agent.
    host.run({"/opt/wyn/bin/wyn", "-status"});
    int seen = sim.dump()["Journal"].toArray().size();

    const Timed quick = timedShell(host, "/opt/wyn/bin/wyn -status");
    QJsonArray journal = sim.dump()["Journal"].toArray();
    const Exchanges asIs = count(journal, seen);
    if (sequence)
        printSequence(journal, seen);
    seen = journal.size();

    sim.setFault("DelayReplies", QJsonObject{{"Ms", delayMs}});
    const Timed slow = timedShell(host, "/opt/wyn/bin/wyn -status");
    sim.clearFault("DelayReplies");
    journal = sim.dump()["Journal"].toArray();
    const Exchanges late = count(journal, seen);
    sim.stop();

    std::printf("wyn -status, registered agent, default seed; every channel reply %d ms late\n", delayMs);
    printExchanges("as the controller answers", asIs);
    std::printf(
        "    wall %.1f ms (exit %d), fixed waits of its openings %.0f ms (%.0f ms one after another)\n",
        quick.wallMs, quick.exitCode, fixedWaitsMs(asIs), asIs.waits.summedMs());
    printExchanges("slow controller", late);
    const double owed = late.redfish * double(delayMs) + fixedWaitsMs(late);
    std::printf(
        "    wall %.1f ms (exit %d)   plain (%d channel requests x %d ms + %.0f ms fixed waits) %.1f ms   "
        "ratio %.1fx\n",
        slow.wallMs, slow.exitCode, late.redfish, delayMs, fixedWaitsMs(late), owed,
        owed > 0 ? slow.wallMs / owed : 0);
    std::printf("    the delayed replies explain %.1f ms (%d x %d ms + fixed waits)\n",
                late.delayed * double(delayMs) + fixedWaitsMs(late), late.delayed, delayMs);
    std::printf("  target: within 1.5x of the plain figure: %s\n",
                slow.wallMs <= 1.5 * owed ? "met" : "NOT met");
    return 0;
}
