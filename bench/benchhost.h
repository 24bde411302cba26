// Shared pieces of the whole-program benchmarks: wyn installed in a test host
// as a user gets it, commands timed with their CPU, a program that prints
// given bytes (the plain way of printing what a command prints), medians.
#pragma once

#include "testhost.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace benchhost
{

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double percentile95(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[(v.size() * 95) / 100];
}

// The waits the channel protocol fixes around a command's channel openings,
// from the journal's times: 100 ms after each opening, another 100 ms before a
// reset closes the old device. Openings whose waits overlap (two channels
// opened at once) cost the time their waits cover together, not their sum.
struct FixedWaits
{
    std::vector<std::pair<double, double>> spans; // from, to in ms
    int opens = 0, reopens = 0;

    void opening(double atMs, bool reset)
    {
        ++opens;
        reopens += reset;
        spans.emplace_back(reset ? atMs - 100 : atMs, atMs + 100);
    }
    // One after another, as if none overlapped.
    double summedMs() const { return 100.0 * (opens + reopens); }
    double coveredMs() const
    {
        std::vector<std::pair<double, double>> s = spans;
        std::sort(s.begin(), s.end());
        double total = 0, from = 0, to = -1e300;
        for (const auto& span : s)
        {
            if (span.first > to)
            {
                if (to > from)
                    total += to - from;
                from = span.first;
            }
            to = std::max(to, span.second);
        }
        if (!s.empty() && to > from)
            total += to - from;
        return total;
    }
};

// "cmake --install" with the prefix /opt/wyn, staged outside (the build tree
// is read-only inside) and copied in. WYN_BENCH_INSTALL names another build
// tree to install from (an earlier build, for figures before a change).
inline bool installWyn(CTestHost& host)
{
    const char* other = std::getenv("WYN_BENCH_INSTALL");
    const std::string tree = other && *other ? other : WYN_BINARY_DIR;
    const std::string stage = host.baseDir() + "/stage";
    const std::string command =
        "DESTDIR=" + stage + " cmake --install " + tree + " --prefix /opt/wyn > " + stage + ".log 2>&1";
    if (std::system(command.c_str()) != 0 || !host.copyIn(stage + "/opt/wyn", "/opt/wyn"))
    {
        std::printf("cmake --install failed: %s\n", command.c_str());
        return false;
    }
    return true;
}

struct Timed
{
    double wallMs = 0;
    double cpuMs = 0; // user and system time of the command and its children
    int exitCode = -1;
};

// Runs a shell command line in the host; its output goes to /dev/null. Wall
// time from here, CPU time from the shell's `times`.
inline Timed timedShell(CTestHost& host, const std::string& command)
{
    Timed t;
    const Clock::time_point start = Clock::now();
    const CTestHost::Result r =
        host.run({"/bin/bash", "-c", "{ " + command + " ; } > /dev/null 2>&1; s=$?; times; exit $s"});
    t.wallMs = msSince(start);
    t.exitCode = r.exitCode;
    // Second line of `times`: the children's "XmY.YYYs XmY.YYYs".
    const size_t line = r.out.find('\n');
    if (line != std::string::npos)
    {
        double minutes = 0, seconds = 0, total = 0;
        const char* p = r.out.c_str() + line + 1;
        for (int i = 0; i < 2 && std::sscanf(p, "%lfm%lfs", &minutes, &seconds) == 2; ++i)
        {
            total += minutes * 60 + seconds;
            p = std::strchr(p, ' ');
            if (!p)
                break;
            ++p;
        }
        t.cpuMs = total * 1000;
    }
    return t;
}

// A C program that writes these bytes to standard output, compiled on the
// machine (visible in every host at the same path); empty when cc fails.
inline std::string makePrinter(const std::string& name, const std::string& bytes)
{
    const std::string source = std::string(WYN_BINARY_DIR) + "/bench-" + name + ".c";
    const std::string binary = std::string(WYN_BINARY_DIR) + "/bench-" + name;
    std::string literal;
    char hex[8];
    for (unsigned char c : bytes)
    {
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        literal += hex;
    }
    std::ofstream(source)
        << "#include <unistd.h>\n"
           "static const char text[] = \""
        << literal
        << "\";\n"
           "int main(void) { return write(1, text, sizeof text - 1) == sizeof text - 1 ? 0 : 1; }\n";
    if (std::system(("cc -O2 -o " + binary + " " + source).c_str()) != 0)
        return std::string();
    return binary;
}

} // namespace benchhost
