// The wyn program's costs, in a test host with wyn installed under /opt/wyn and
// nimo-sim as the controller: start-up time of "wyn -version" and "wyn -help"
// beside a bare program's start (p50/p95 of many runs), the service's resident
// memory after its first pass, the CPU time of start-up with that pass, and the
// Redfish requests the pass made (from nimo-sim's journal).
// Prints figures; no pass or fail. Run as root with /dev/fuse.
#include "nimosim.h"
#include "testhost.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

constexpr int kRuns = 40;

struct Figures
{
    double p50;
    double p95;
};

Figures startTimes(CTestHost& host, const std::vector<std::string>& argv)
{
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i)
    {
        const auto begin = std::chrono::steady_clock::now();
        host.run(argv);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[(ms.size() * 95) / 100]};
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
    const std::string stage = host.baseDir() + "/stage";
    if (std::system(("DESTDIR=" + stage + " cmake --install " WYN_BINARY_DIR " --prefix /opt/wyn > /dev/null")
                        .c_str()) != 0 ||
        !host.copyIn(stage + "/opt/wyn", "/opt/wyn"))
    {
        std::printf("cmake --install failed\n");
        return 1;
    }

    const Figures bare = startTimes(host, {"/bin/true"});
    const Figures version = startTimes(host, {"/opt/wyn/bin/wyn", "-version"});
    const Figures help = startTimes(host, {"/opt/wyn/bin/wyn", "-help"});
    std::printf("%-22s %10s %10s\n", "start (ms)", "p50", "p95");
    std::printf("%-22s %10.1f %10.1f\n", "bare program", bare.p50, bare.p95);
    std::printf("%-22s %10.1f %10.1f\n", "wyn -version", version.p50, version.p95);
    std::printf("%-22s %10.1f %10.1f\n", "wyn -help", help.p50, help.p95);

    CNimoSim sim;
    CNimoSim::Options options;
    options.stateDir = "/tmp/bench-nimo";
    if (!sim.start(host, options, &why))
    {
        std::printf("nimo-sim did not start: %s\n", why.c_str());
        return 1;
    }
    host.shell("cp /tmp/bench-nimo/ca.pem /etc/nimo-ca.pem");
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
