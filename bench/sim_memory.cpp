// nimo-sim's memory through BLOB transfers: its idle resident size, its peak (VmHWM)
// through a 4 MiB BLOB written and read back over a secured channel and a state dump, the
// ratio, and the resident size after each further round (flat over a long run).
// Prints figures; no pass or fail. Run as root with /dev/fuse.
#include "nimosimclient.h"

#include <cstdio>
#include <fstream>
#include <string>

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
    ch.close();
    sim.stop();
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
