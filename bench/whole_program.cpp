// The installed wyn as a user meets it, in a test host against nimo-sim's
// default seed (no infrastructure manager), each beside the same work done
// the plain way in the same run:
//  - `wyn -status` of a registered agent, against a replay of the same
//    Redfish requests with curl over one kept-alive HTTPS connection (login
//    included) and jq over the replies, and beside that replay plus the
//    waits the channel protocol fixes around the command's channel openings
//    (counted from nimo-sim's journal; openings made at once wait together);
//  - the service's first automatic pass after installation (mode 84) with a
//    queue of 1, 4 and 16 items, against a curl replay of the pass's requests
//    plus the same host-program calls;
//  - `wyn -version` with the controller running, against a C program that
//    prints the same bytes;
//  - the peak memory of `wyn -status` when the agent's settings page on the
//    controller holds a 30 MB member, beside the reply's size and the peak of
//    the same command without it (the footprint).
// Medians of alternating rounds, with the targets beside them; no pass or
// fail. Run as root with /dev/fuse. `bench_whole_program status|pass|version|memory` runs one.
#include "benchhost.h"
#include "nimosim.h"
#include "testhost.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <csignal>
#include <ctime>
#include <map>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

using namespace benchhost;

const char kState[] = "/tmp/bench-whole-state";
const char kSeed[] = "/tmp/bench-whole-seed";
const char kReplay[] = "/tmp/bench-whole-replay";
const int kRounds = 5;

struct Request
{
    std::string method, path, body;
    std::vector<std::string> headers; // "Name: value", login headers left out
};

class CBench
{
public:
    CTestHost host;
    CNimoSim sim;
    int seen = 0; // journal entries already taken
    // Channel device openings in the entries last taken, and those of them
    // made while the same device was still open (a reset).
    int opens = 0, reopens = 0;
    FixedWaits waits;

    // The waits the channel protocol fixes around those openings: 100 ms
    // after each, another 100 ms before a reset closes the old device; those
    // of openings made at once count for the time they cover together.
    double fixedWaitsMs() const { return waits.coveredMs(); }

    bool startSim(int queueItems)
    {
        sim.stop();
        host.remove(kState);
        host.remove(kSeed);
        if (!host.copyIn(CNimoSim::defaultSeed(), kSeed))
            return false;
        for (int id = 1; id <= queueItems; ++id)
        {
            const std::string folder =
                std::string(kSeed) + "/redfish/v1/UpdateService/UpdateTaskQueue/" + std::to_string(id);
            const std::string item = "{\"@odata.id\": \"/redfish/v1/UpdateService/UpdateTaskQueue/" +
                                     std::to_string(id) + "\", \"Id\": \"" + std::to_string(id) +
                                     "\", \"Name\": \"fw-" + std::to_string(id) +
                                     "\", \"State\": \"Pending\", \"Command\": \"ApplyUpdate\"}";
            if (!host.makeDir(folder) || !host.writeFile(folder + "/index.json", item))
                return false;
        }
        CNimoSim::Options o;
        o.stateDir = kState;
        o.seed = kSeed;
        o.httpsPort = 0;
        std::string why;
        if (!sim.start(host, o, &why))
        {
            std::printf("nimo-sim did not start: %s\n", why.c_str());
            return false;
        }
        seen = 0;
        return host.shell(std::string("cp ") + kState + "/ca.pem /etc/nimo-ca.pem").ok();
    }

    // The agent's records as a fresh installation has them (the installed
    // initial values) with automatic mode and the queue off (mode 84).
    bool freshRecords()
    {
        return host
            .shell("rm -rf /etc/config/wyn /var/tmp/wyn && mkdir -p /etc/config/wyn && "
                   "python3 -c 'import json; m = json.load(open(\"/opt/wyn/schemas/WYN.json\")); "
                   "m[\"Mode\"] = \"autodeploy\"; m[\"PollingIntervalInMinutes\"] = 60; "
                   "json.dump(m, open(\"/etc/config/wyn/CWYNData.json\", \"w\")); "
                   "s = json.load(open(\"/opt/wyn/schemas/WYNSettings_Kyv10.json\")); "
                   "s[\"EnableNimoQueuedUpdates\"] = False; "
                   "json.dump(s, open(\"/etc/config/wyn/CWYNSettingsData.json\", \"w\"))'")
            .ok();
    }

    // The Redfish requests the controller saw since the last call.
    std::vector<Request> newRequests()
    {
        std::vector<Request> out;
        const QJsonArray journal = sim.dump()["Journal"].toArray();
        std::map<int, int> open; // device -> openings not yet closed
        opens = reopens = 0;
        waits = FixedWaits();
        for (int i = seen; i < journal.size(); ++i)
        {
            const QJsonObject entry = journal[i].toObject();
            if (entry["Transport"].toString() == "channel" && entry["Event"].toString() == "Open")
            {
                ++opens;
                const bool reset = open[entry["Device"].toInt()]++ > 0;
                reopens += reset;
                waits.opening(entry["TimeMs"].toDouble(), reset);
            }
            else if (entry["Transport"].toString() == "channel" && entry["Event"].toString() == "Close" &&
                     open[entry["Device"].toInt()] > 0)
                --open[entry["Device"].toInt()];
            const QJsonObject r = entry["Redfish"].toObject();
            if (!r.contains("Method"))
                continue;
            Request q;
            q.method = r["Method"].toString().toStdString();
            q.path = r["Path"].toString().toStdString();
            const QByteArray body = r["Body"].toString().toUtf8();
            q.body = (r["BodyEncoding"].toString() == "hex" ? QByteArray::fromHex(body) : body).toStdString();
            for (const QJsonValue& h : r["Headers"].toArray())
            {
                const QString name = h.toArray()[0].toString();
                const QString lower = name.toLower();
                if (lower == "content-type" || lower == "content-encoding" || lower.startsWith("odata") ||
                    lower == "if-match" || lower == "x-provider")
                    q.headers.push_back((name + ": " + h.toArray()[1].toString()).toStdString());
            }
            out.push_back(q);
        }
        seen = journal.size();
        return out;
    }

    // A script that logs in over HTTPS, sends the requests through one curl
    // on one kept-alive connection, runs jq over the replies to the reads and
    // then makes the host-program calls; its path inside the host.
    std::string replayScript(const std::vector<Request>& requests,
                             const std::vector<std::vector<std::string>>& hostCalls)
    {
        host.remove(kReplay);
        host.makeDir(kReplay);
        const std::string dir = kReplay;
        const std::string base = "https://localhost:" + std::to_string(sim.httpsPort());
        std::string config;
        for (size_t i = 0; i < requests.size(); ++i)
        {
            const Request& r = requests[i];
            if (i)
                config += "next\n";
            // Each transfer after "next" starts from no options.
            config += "url = \"" + base + r.path + "\"\nrequest = \"" + r.method + "\"\n";
            config += "silent\nshow-error\ncacert = \"" + std::string(kState) +
                      "/ca.pem\"\nresolve = \"localhost:" + std::to_string(sim.httpsPort()) +
                      ":127.0.0.1\"\nwrite-out = \"%{num_connects}\\n\"\n";
            config += "header = \"@" + dir + "/auth\"\n";
            for (const std::string& h : r.headers)
                config += "header = \"" + h + "\"\n";
            if (!r.body.empty())
            {
                const std::string file = dir + "/body" + std::to_string(i);
                host.writeFile(file, r.body);
                config += "data-binary = \"@" + file + "\"\n";
            }
            config +=
                "output = \"" + dir + (r.method == "GET" ? "/get" : "/put") + std::to_string(i) + "\"\n";
        }
        host.writeFile(dir + "/curl.cfg", config);
        std::string calls;
        for (const std::vector<std::string>& call : hostCalls)
        {
            for (const std::string& word : call)
            {
                std::string quoted = "'";
                for (char c : word)
                    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
                calls += quoted + "' ";
            }
            calls += "> /dev/null 2>&1\n";
        }
        const std::string curl = "curl -sS --cacert " + std::string(kState) +
                                 "/ca.pem --resolve localhost:" + std::to_string(sim.httpsPort()) +
                                 ":127.0.0.1";
        const std::string script = "set -e\ncd " + dir + "\nt0=$(date +%s%N)\n" + curl +
                                   " -D login.h -o /dev/null -X POST -H 'Content-Type: application/json' "
                                   "--data '{\"UserName\": \"admin\", \"Password\": \"nimo-admin-pass\"}' " +
                                   base + "/redfish/v1/SessionService/Sessions\n" +
                                   "printf 'X-Auth-Token: %s\\n' \"$(awk 'tolower($1) == \"x-auth-token:\" "
                                   "{print $2}' login.h | tr -d "
                                   "'\\r')\" > auth\n" +
                                   "curl -K curl.cfg > connects\n" +
                                   "cat get* 2> /dev/null | jq -c . > /dev/null\nset +e\nt1=$(date +%s%N)\n" +
                                   calls +
                                   "t2=$(date +%s%N)\necho $(( (t1 - t0) / 1000 )) $(( (t2 - t1) / 1000 )) " +
                                   std::to_string(hostCalls.size()) +
                                   " $(awk '{n += $1} END {print n + 0}' connects) > " + dir + "/split\n";
        host.writeFile(dir + "/replay.sh", script);
        return dir + "/replay.sh";
    }

    // Host-program calls recorded by the stand-ins since they were cleared.
    std::vector<std::vector<std::string>> hostCalls()
    {
        std::vector<std::vector<std::string>> out;
        const std::string listing = host.shell("ls /var/log/wyn-sim/calls 2>/dev/null").out;
        size_t at = 0;
        while (at < listing.size())
        {
            size_t end = listing.find('\n', at);
            if (end == std::string::npos)
                end = listing.size();
            const std::string program = listing.substr(at, end - at);
            at = end + 1;
            if (program.empty())
                continue;
            for (std::vector<std::string> call : host.calls(program))
            {
                call.insert(call.begin(), program);
                out.push_back(call);
            }
        }
        return out;
    }

    void clearHostCalls() { host.shell("rm -rf /var/log/wyn-sim/calls"); }
};

// Time of day in ms of the first run-log line holding text ("hh:mm:ss:zzz am").
long long logTimeMs(const std::string& log, const std::string& text)
{
    const size_t at = log.find(text);
    if (at == std::string::npos)
        return -1;
    const size_t lineStart = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    const std::string line = log.substr(lineStart, at - lineStart);
    int h = 0, m = 0, s = 0, ms = 0;
    char ampm[3] = {0};
    const size_t colon = line.find(" :: ");
    if (colon == std::string::npos)
        return -1;
    const size_t stamp = line.find(' ', colon + 4); // after the date
    if (stamp == std::string::npos ||
        std::sscanf(line.c_str() + stamp + 1, "%d:%d:%d:%d %2s", &h, &m, &s, &ms, ampm) != 5)
        return -1;
    h = h % 12 + (std::string(ampm) == "pm" ? 12 : 0);
    return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

long long nowTimeOfDayMs()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local = {};
    localtime_r(&t, &local);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000 + ms;
}

// CPU time of a process of the host and its waited-for children.
double cpuMsOf(CTestHost& host, int hostPid)
{
    const std::string stat = host.readFile("/proc/" + std::to_string(hostPid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::vector<double> fields;
    const char* p = stat.c_str() + paren + 2;
    for (int i = 0; i < 16 && *p; ++i)
    {
        fields.push_back(std::atof(p));
        p = std::strchr(p, ' ');
        if (!p)
            break;
        ++p;
    }
    // utime, stime, cutime, cstime: fields 14 to 17 of the line (11 to 14 after the state).
    if (fields.size() < 15)
        return -1;
    return (fields[11] + fields[12] + fields[13] + fields[14]) * 1000.0 / ::sysconf(_SC_CLK_TCK);
}

// The replay's own split: its HTTPS part (login, curl, jq) and its host
// calls, from the last run.
void printSplit(CBench& b)
{
    double httpsUs = 0, callsUs = 0;
    int calls = 0, connects = 0;
    if (std::sscanf(b.host.readFile(std::string(kReplay) + "/split").c_str(), "%lf %lf %d %d", &httpsUs,
                    &callsUs, &calls, &connects) == 4)
        std::printf(
            "  replay: HTTPS part (login, curl on %d connection(s), jq) %.1f ms, %d host-program calls "
            "%.1f ms\n",
            connects, httpsUs / 1000, calls, callsUs / 1000);
}

void printRow(const char* what, double wyn, double plain, const char* unit)
{
    std::printf("  %-34s %10.1f %s   plain %9.1f %s   ratio %7.1fx\n", what, wyn, unit, plain, unit,
                plain > 0 ? wyn / plain : 0);
}

int statusFigures(CBench& b)
{
    if (!b.startSim(0) || !b.freshRecords())
        return 1;
    // Registered once; the figures are those of a registered agent.
    b.host.run({"/opt/wyn/bin/wyn", "-status"});
    b.newRequests();
    std::vector<double> wall, cpu, plainWall, plainCpu, waits, summed;
    size_t requests = 0;
    int opens = 0, reopens = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        b.clearHostCalls();
        const Timed t = timedShell(b.host, "/opt/wyn/bin/wyn -status");
        const std::vector<Request> seen = b.newRequests();
        requests = seen.size();
        waits.push_back(b.fixedWaitsMs());
        summed.push_back(b.waits.summedMs());
        opens = b.opens;
        reopens = b.reopens;
        wall.push_back(t.wallMs);
        cpu.push_back(t.cpuMs);
        const std::string script = b.replayScript(seen, b.hostCalls());
        b.newRequests();
        const Timed plain = timedShell(b.host, "bash " + script);
        if (plain.exitCode != 0)
            std::printf("  the replay failed: %s\n",
                        b.host.shell("bash " + script + " 2>&1 | tail -3").out.c_str());
        b.newRequests();
        plainWall.push_back(plain.wallMs);
        plainCpu.push_back(plain.cpuMs);
    }
    std::printf("wyn -status, registered agent, default seed (%zu Redfish requests), median of %d rounds\n",
                requests, kRounds);
    printRow("wall", median(wall), median(plainWall), "ms");
    printRow("CPU", median(cpu), median(plainCpu), "ms");
    printSplit(b);
    const double owed = median(waits) + median(plainWall);
    std::printf(
        "  fixed waits of its channel openings (%d openings, %d resets) %.0f ms as they overlap, %.0f ms "
        "one after another\n",
        opens, reopens, median(waits), median(summed));
    printRow("wall beside fixed waits + replay", median(wall), owed, "ms");
    std::printf("  target: within 1.5x of the fixed waits + the replay: %s\n",
                median(wall) <= 1.5 * owed ? "met" : "NOT met");
    std::printf("  target: under 1000 ms wall and within 10x the replay: %s\n",
                median(wall) < 1000 && median(wall) <= 10 * median(plainWall) ? "met" : "NOT met");
    return 0;
}

int passFigures(CBench& b, int items)
{
    std::vector<double> wall, cpu, plainWall, plainCpu, waits, summed;
    size_t requests = 0;
    int providers = 0, opens = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        if (!b.startSim(items) || !b.freshRecords())
            return 1;
        b.clearHostCalls();
        const long long started = nowTimeOfDayMs();
        const int service = b.host.start({"/opt/wyn/bin/wyn", "/svc"});
        std::string log;
        for (int i = 0; i < 3000 && logTimeMs(log, "PollingIntervalInMinutes=") < 0; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            log = b.host.shell("cat /var/tmp/wyn/wynservice*.log 2>/dev/null").out;
        }
        const long long ended = logTimeMs(log, "PollingIntervalInMinutes=");
        if (ended < 0)
        {
            std::printf("the service ran no pass\n");
            return 1;
        }
        wall.push_back(double(ended - started));
        cpu.push_back(cpuMsOf(b.host, std::atoi(b.host.readFile("/var/run/wynd.pid").c_str())));
        const std::vector<Request> seen = b.newRequests();
        requests = seen.size();
        opens = b.opens;
        waits.push_back(b.fixedWaitsMs());
        summed.push_back(b.waits.summedMs());
        const std::vector<std::vector<std::string>> calls = b.hostCalls();
        const QJsonObject tree = b.sim.dump()["Tree"].toObject();
        b.newRequests();
        providers = 0;
        for (auto it = tree.begin(); it != tree.end(); ++it)
        {
            QString key = it.key().toLower();
            if (key.endsWith('/'))
                key.chop(1);
            providers += key.startsWith("/redfish/v1/providers/");
        }
        b.host.signal(service, SIGUSR1);
        b.host.wait(service, 60000);
        // The plain way on a controller as fresh as the agent met it.
        if (!b.startSim(items))
            return 1;
        const std::string script = b.replayScript(seen, calls);
        const Timed plain = timedShell(b.host, "bash " + script);
        if (plain.exitCode != 0)
            std::printf("  the replay failed: %s\n",
                        b.host.shell("bash " + script + " 2>&1 | tail -3").out.c_str());
        plainWall.push_back(plain.wallMs);
        plainCpu.push_back(plain.cpuMs);
    }
    std::printf("first automatic pass after installation, mode 84, %d queue item(s) (%zu Redfish requests), "
                "median of %d rounds\n",
                items, requests, kRounds);
    printRow("wall (service start to pass end)", median(wall), median(plainWall), "ms");
    printRow("CPU", median(cpu), median(plainCpu), "ms");
    printSplit(b);
    std::printf("  providers on the controller after the pass: %d (target 1)\n", providers);
    std::printf(
        "  channel openings up to the pass's end %d: fixed waits %.0f ms as they overlap, %.0f ms one after "
        "another\n",
        opens, median(waits), median(summed));
    std::printf("  target: within 1500 ms wall beyond the fixed waits: %s; CPU within 2x the replay: %s\n",
                median(wall) - median(plainWall) <= 1500 ? "met" : "NOT met",
                median(cpu) <= 2 * median(plainCpu) ? "met" : "NOT met");
    return 0;
}

// Peak resident size (KiB) of a command in the host, from GNU time.
long peakKiB(CTestHost& host, const std::string& command)
{
    const std::string out =
        host.shell("/usr/bin/time -f 'peak=%M' " + command + " 2>&1 > /dev/null | grep '^peak=' | tail -1")
            .out;
    return out.rfind("peak=", 0) == 0 ? std::atol(out.c_str() + 5) : -1;
}

int memoryFigures(CBench& b)
{
    if (!b.startSim(0) || !b.freshRecords())
        return 1;
    b.host.run({"/opt/wyn/bin/wyn", "-status"});
    const long footprint = peakKiB(b.host, "/opt/wyn/bin/wyn -status");
    // The settings page gets a member of 30 MB, written on the controller over HTTPS.
    const std::string dir = "/tmp/bench-whole-memory";
    const std::string curl = "curl -sS --cacert " + std::string(kState) +
                             "/ca.pem --resolve localhost:" + std::to_string(b.sim.httpsPort()) +
                             ":127.0.0.1";
    const std::string base = "https://localhost:" + std::to_string(b.sim.httpsPort());
    const std::string page = base + "/redfish/v1/systems/1/cvnwyn/settings/";
    const CTestHost::Result made = b.host.shell(
        "set -e; rm -rf " + dir + "; mkdir -p " + dir + "; cd " + dir + "; " + curl +
        " -D login.h -o /dev/null -X POST -H 'Content-Type: application/json' --data '{\"UserName\": "
        "\"admin\", \"Password\": \"nimo-admin-pass\"}' " +
        base + "/redfish/v1/SessionService/Sessions; " +
        "printf 'X-Auth-Token: %s\\n' \"$(awk 'tolower($1) == \"x-auth-token:\" {print $2}' login.h | tr -d "
        "'\\r')\" > auth; " +
        "python3 -c 'import json; print(json.dumps({\"BenchLargeMember\": \"x\" * 30000000}))' > big.json; " +
        curl +
        " -o /dev/null -X PATCH -H @auth -H 'Content-Type: application/json' --data-binary @big.json " +
        page + "; " + curl + " -H @auth -o page.json " + page + "; stat -c %s page.json");
    const long reply = std::atol(made.out.c_str());
    if (!made.ok() || reply < 30000000)
    {
        std::printf("the large settings page could not be made: %s\n", made.out.c_str());
        return 1;
    }
    std::vector<double> peaks;
    for (int round = 0; round < 3; ++round)
        peaks.push_back(double(peakKiB(b.host, "/opt/wyn/bin/wyn -status")));
    const double peakMb = median(peaks) / 1024.0, footprintMb = footprint / 1024.0,
                 replyMb = reply / 1048576.0;
    std::printf("wyn -status, settings page with a 30 MB member (reply %.1f MiB), median of 3 runs\n",
                replyMb);
    std::printf(
        "  peak resident %8.1f MiB   footprint (same command, small page) %6.1f MiB   peak / reply %5.1fx\n",
        peakMb, footprintMb, peakMb / replyMb);
    std::printf("  target: at most 3x the reply plus the footprint (%.1f MiB): %s\n",
                3 * replyMb + footprintMb, peakMb <= 3 * replyMb + footprintMb ? "met" : "NOT met");
    const double limitMb = 120e6 / 1048576.0;
    std::printf("  target: at most 120 MB (%.1f MiB): %s\n", limitMb, peakMb <= limitMb ? "met" : "NOT met");
    return 0;
}

int versionFigures(CBench& b)
{
    if (!b.startSim(0))
        return 1;
    const std::string text = b.host.run({"/opt/wyn/bin/wyn", "-version"}).out;
    const std::string printer = makePrinter("version-text", text);
    if (printer.empty())
    {
        std::printf("cc failed; no baseline for -version\n");
        return 1;
    }
    std::vector<double> wyn, plain;
    for (int i = 0; i < 40; ++i)
    {
        wyn.push_back(timedShell(b.host, "/opt/wyn/bin/wyn -version").wallMs);
        plain.push_back(timedShell(b.host, printer).wallMs);
    }
    std::printf("wyn -version with nimo-sim running (%zu bytes), 40 alternating runs\n", text.size());
    printRow("wall p50", median(wyn), median(plain), "ms");
    printRow("wall p95", percentile95(wyn), percentile95(plain), "ms");
    std::printf("  target: within 50 ms: %s\n", median(wyn) <= 50 ? "met" : "NOT met");
    return 0;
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
    CBench b;
    if (!installWyn(b.host))
        return 1;
    const std::string only = argc > 1 ? argv[1] : "";
    int status = 0;
    if (only.empty() || only == "version")
        status |= versionFigures(b);
    if (only.empty() || only == "status")
        status |= statusFigures(b);
    if (only.empty() || only == "memory")
        status |= memoryFigures(b);
    for (int items : {1, 4, 16})
        if (only.empty() || only == "pass")
            status |= passFigures(b, items);
    b.sim.stop();
    return status;
}
