// The wyn program's costs, in a test host with wyn installed under /opt/wyn and
// nimo-sim as the controller (running while everything is measured): the
// start-up time of "wyn -version" and "wyn -help", without and then with a
// stored controller login, beside a program that prints the same bytes
// (p50/p95 of alternating runs), the service's resident
// memory after its first pass, the CPU time of start-up with that pass, and
// the Redfish requests the pass made (from nimo-sim's journal).
// Prints figures; no pass or fail. Run as root with /dev/fuse.
#include "benchhost.h"
#include "nimosim.h"
#include "testhost.h"

#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

using namespace benchhost;

constexpr int kRuns = 40;

struct Figures
{
    double p50;
    double p95;
};

// Alternating runs of the command and of its printer.
void startTimes(CTestHost& host, const std::vector<std::string>& argv, const std::string& printer,
                Figures& wyn, Figures& plain)
{
    std::vector<double> a, b;
    for (int i = 0; i < kRuns; ++i)
    {
        Clock::time_point begin = Clock::now();
        host.run(argv);
        a.push_back(msSince(begin));
        begin = Clock::now();
        host.run({printer});
        b.push_back(msSince(begin));
    }
    wyn = {median(a), percentile95(a)};
    plain = {median(b), percentile95(b)};
}

long field(CTestHost& host, const std::string& pid, const std::string& name)
{
    const std::string out = host.shell("grep '^" + name + ":' /proc/" + pid + "/status").out;
    return std::atol(out.c_str() + name.size() + 1);
}

} // namespace

int main()
{
    std::string why;
    if (!CNimoSim::available(&why))
    {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    CTestHost host;
    if (!installWyn(host))
        return 1;

    CNimoSim sim;
    CNimoSim::Options options;
    options.stateDir = "/tmp/bench-nimo";
    if (!sim.start(host, options, &why))
    {
        std::printf("nimo-sim did not start: %s\n", why.c_str());
        return 1;
    }
    host.shell("cp /tmp/bench-nimo/ca.pem /etc/nimo-ca.pem");

    std::printf("%-40s %10s %10s\n", "start with the controller running (ms)", "p50", "p95");
    // Without a stored controller login, then with one (read at start-up; the
    // client that logs in with it waits for a request that needs it).
    for (const char* login : {"", " with a stored login"})
    {
        if (*login && host.run({"/opt/wyn/bin/wyn", "-set", "nimousername=admin", "nimopassword=bench-pass"})
                              .exitCode != 0)
        {
            std::printf("storing a controller login failed\n");
            return 1;
        }
        for (const char* word : {"-version", "-help"})
        {
            const std::vector<std::string> argv = {"/opt/wyn/bin/wyn", word};
            const std::string printer = makePrinter(std::string("app-startup") + word, host.run(argv).out);
            if (printer.empty())
            {
                std::printf("cc failed; no baseline for %s\n", word);
                return 1;
            }
            Figures wyn, plain;
            startTimes(host, argv, printer, wyn, plain);
            std::printf("%-40s %10.1f %10.1f\n", (std::string("wyn ") + word + login).c_str(), wyn.p50,
                        wyn.p95);
            std::printf("%-40s %10.1f %10.1f\n", "  a program printing the same bytes", plain.p50, plain.p95);
        }
    }

    const int service = host.start({"/opt/wyn/bin/wyn", "/svc"});
    bool passed = false;
    for (int i = 0; i < 600 && !passed; ++i)
    {
        passed = host.shell("grep -aq 'PollingIntervalInMinutes=' /var/tmp/wyn/wynservice*.log").ok();
        if (!passed)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!passed)
    {
        std::printf("the service ran no pass\n");
        return 1;
    }
    const std::string pid = host.readFile("/var/run/wynd.pid");
    // First pass done; let one idle cycle go by before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const long rss = field(host, pid, "VmRSS");
    const std::string stat = host.shell("cat /proc/" + pid + "/stat").out;
    const std::string afterName = stat.substr(stat.rfind(')') + 2);
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < afterName.size())
    {
        const size_t end = afterName.find(' ', at);
        fields.push_back(afterName.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double cpuMs = fields.size() > 12
                             ? (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) * 1000.0 / tick
                             : -1;
    const int requests = sim.redfishRequestCount();
    std::printf("\n%-44s %10ld\n", "service resident memory after a pass (KiB)", rss);
    std::printf("%-44s %10.0f\n", "CPU time, start-up and first pass (ms)", cpuMs);
    std::printf("%-44s %10d\n", "Redfish requests, start-up and first pass", requests);
    host.signal(service, SIGUSR1);
    host.wait(service, 30000);
    sim.stop();
    return 0;
}
