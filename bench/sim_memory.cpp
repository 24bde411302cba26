// nimo-sim's memory through BLOB transfers: its idle resident size, its peak (VmHWM)
// through a 4 MiB BLOB written and read back over a secured channel and a state dump, the
// ratio, and the resident size after each further round (flat over a long run); then the
// health log over a long run (resident size after every 2,000 records of 976 bytes) and the
// idle process's wake-ups per second beside a process asleep in one call (none).
// Prints figures; no pass or fail. Run as root with /dev/fuse.
#include "nimosimclient.h"

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>

using namespace nimotest;

namespace
{

constexpr size_t kBlobBytes = 4u << 20;
constexpr size_t kChunk = 3820;
constexpr int kRounds = 20;

long statusKiB(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

Bytes blobPacket(uint16_t seq, uint32_t sub, const std::string& key)
{
    Bytes p = packet(4016, seq, 0x011C);
    set32(p, 8, sub);
    setText(p, 12, "tmp");
    setText(p, 28, key);
    return p;
}

// Writes the BLOB chunk by chunk, reads it back whole, asks for a state dump while it is
// stored, and deletes it; false on any failure.
bool transfer(SecureChannel& ch, CNimoSim& sim, uint16_t& seq, const std::string& key)
{
    if (u32(ch.call(blobPacket(seq++, 1, key)), 8) != 0)
        return false;
    std::string chunk(kChunk, 'x');
    for (size_t off = 0; off < kBlobBytes; off += kChunk)
    {
        size_t n = std::min(kChunk, kBlobBytes - off);
        Bytes w = blobPacket(seq++, 2, key);
        set32(w, 124, uint32_t(off));
        set32(w, 128, uint32_t(n));
        std::memset(w.data() + 132, 0xFF, 63);
        for (size_t i = 0; i < n; ++i)
            w[196 + i] = uint8_t('A' + (off + i) % 26);
        if (u32(ch.call(w), 8) != 0)
            return false;
    }
    size_t got = 0;
    while (got < kBlobBytes)
    {
        Bytes rd = blobPacket(seq++, 4, key);
        set32(rd, 60, uint32_t(got));
        set32(rd, 64, uint32_t(kChunk));
        Bytes r = ch.call(rd);
        if (u32(r, 8) != 0 || u32(r, 12) == 0)
            return false;
        got += u32(r, 12);
    }
    if (sim.dump().isEmpty())
        return false;
    return u32(ch.call(blobPacket(seq++, 5, key)), 8) == 0;
}

// Voluntary and involuntary context switches of every thread of the process.
long contextSwitches(pid_t pid)
{
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return -1;
    while (dirent* e = readdir(dir))
    {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::atol(line.c_str() + line.find(':') + 1);
    }
    closedir(dir);
    return total;
}

// Health-log records of 976 bytes on a plain channel of its own; false on any failure.
bool logRecords(CNimoSim& sim, int count)
{
    RawDevice d;
    if (d.open(sim.devicePath(1)) != 0)
        return false;
    auto health = [](uint32_t op, uint16_t seq)
    {
        Bytes p = packet(1008, seq, 0, 0x11);
        set32(p, 8, 2);
        set32(p, 12, op);
        return p;
    };
    Bytes alloc = health(13, 1);
    setText(alloc, 20, "BENCH");
    const uint32_t cls = u32(d.exchange(alloc), 8);
    Bytes reg = health(1, 2);
    setText(reg, 16, "BENCH");
    set32(reg, 48, cls);
    set32(reg, 56, 976);
    const uint32_t handle = u32(d.exchange(reg), 12);
    for (int i = 0; i < count; ++i)
    {
        Bytes log = health(6, uint16_t(i));
        set32(log, 16, handle);
        set32(log, 20, 976);
        if (u32(d.exchange(log), 8) != 0)
            return false;
    }
    return true;
}

} // namespace

int main()
{
    std::string why;
    if (!CNimoSim::available(&why))
    {
        std::printf("sim_memory: skipped: %s\n", why.c_str());
        return 0;
    }
    std::string dir = tempDir("bench");
    CNimoSim sim;
    CNimoSim::Options o;
    o.stateDir = dir + "/state";
    o.mountDir = dir + "/dev";
    std::string err;
    if (!sim.start(o, &err))
    {
        std::printf("sim_memory: nimo-sim did not start: %s\n", err.c_str());
        return 1;
    }
    SecureChannel ch;
    if (ch.open(sim.devicePath(0)) != 0 || ch.agree(false) != 0)
    {
        std::printf("sim_memory: no secured channel\n");
        return 1;
    }
    long idle = statusKiB(sim.pid(), "VmRSS:");
    uint16_t seq = 0x100;
    if (!transfer(ch, sim, seq, "BENCHBLOB"))
    {
        std::printf("sim_memory: the transfer failed\n");
        return 1;
    }
    long peak = statusKiB(sim.pid(), "VmHWM:");
    std::printf("nimo-sim idle resident size:                       %8.1f MiB\n", idle / 1024.0);
    std::printf("nimo-sim peak (VmHWM) through a 4 MiB BLOB + dump:  %8.1f MiB (target below 64 MiB)\n",
                peak / 1024.0);
    std::printf("peak / idle:                                       %8.2f\n", double(peak) / double(idle));
    std::printf("peak - idle, per byte transferred:                 %8.2f\n",
                double(peak - idle) * 1024.0 / double(kBlobBytes));
    for (int round = 2; round <= kRounds; ++round)
    {
        if (!transfer(ch, sim, seq, "BENCHBLOB" + std::to_string(round)))
        {
            std::printf("sim_memory: round %d failed\n", round);
            return 1;
        }
        std::printf("after round %d: resident %8.1f MiB, peak %8.1f MiB\n", round,
                    statusKiB(sim.pid(), "VmRSS:") / 1024.0, statusKiB(sim.pid(), "VmHWM:") / 1024.0);
    }
    sim.dump();
    std::printf("after the last dump: resident %8.1f MiB, peak %8.1f MiB\n",
                statusKiB(sim.pid(), "VmRSS:") / 1024.0, statusKiB(sim.pid(), "VmHWM:") / 1024.0);
    for (int round = 1; round <= 5; ++round)
    {
        if (!logRecords(sim, 2000))
        {
            std::printf("sim_memory: health-log round %d failed\n", round);
            return 1;
        }
        std::printf("after %5d health-log records: resident %8.1f MiB\n", round * 2000,
                    statusKiB(sim.pid(), "VmRSS:") / 1024.0);
    }
    sim.dump();
    std::printf("after their dump:              resident %8.1f MiB\n",
                statusKiB(sim.pid(), "VmRSS:") / 1024.0);
    const long before = contextSwitches(sim.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = contextSwitches(sim.pid());
    std::printf("idle wake-ups per second: nimo-sim %.1f, plain (a process asleep) 0.0\n",
                (after - before) / 2.0);
    ch.close();
    sim.stop();
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
