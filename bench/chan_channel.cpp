// Channel figures against nimo-sim in a test host: small secured exchanges
// per second, BLOB write and read throughput of 4 MiB, and the raw device
// round trip of one 4096-byte packet without crypto. Prints figures; no
// pass or fail. Run as root; outside a host it re-runs itself inside one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "CvnsrvConstants.h"
#include "VeskAPI.h"
#include "ZOMI.Cmd.BLOB.h"
#include "ZOMI.Cmd.GetStatus.h"
#include "nimosim.h"
#include "testhost.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Reads the clock at the call, so two calls with the same start give different values, the later
// one the larger.
double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// One write of a 4096-byte packet and one read of its reply, straight on a
// device that has seen no key agreement.
double rawRoundTripMicroseconds(int rounds)
{
    // The helper opens its own device by number and talks to it with plain reads and writes. A
    // result of -1 means there is no figure; inside() guards its raw divisions with rawUs > 0, so
    // the ratios print as 0 in that case.
    char name[128];
    std::snprintf(name, sizeof(name), cvnsrv::constants::kDeviceNameTemplate, 7);
    int fd = ::open(name, O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0)
    {
        std::perror(name);
        return -1;
    }
    std::vector<uint8_t> packet(4096, 0), reply(4096);
    // The packet starts with three 16-bit fields in host byte order: length at offset 0, sequence
    // at 2, command at 4. The length covers all 4096 bytes, so the rest of the packet is zero
    // padding.
    uint16_t length = 4096, command = 0x0124; // the information command, padded
    std::memcpy(&packet[0], &length, 2);
    std::memcpy(&packet[4], &command, 2);
    auto start = Clock::now();
    int answered = 0;
    for (int i = 0; i < rounds; ++i)
    {
        // Sequence numbers run from 1 to the round count, 1 to 2000 here. Above 65535 rounds the
        // cast would wrap them back to 0.
        uint16_t seq = static_cast<uint16_t>(i + 1);
        std::memcpy(&packet[2], &seq, 2);
        if (::write(fd, packet.data(), packet.size()) != 4096)
            break;
        // The wait is limited to five seconds, so a device that never answers ends the loop
        // instead of blocking in read().
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        if (::read(fd, reply.data(), reply.size()) >= 8)
            ++answered;
    }
    // Dividing by at least 1 avoids a division by zero when nothing was answered. With 2000
    // answers in 0.1 s the result is 50 us.
    double us = seconds(start) * 1e6 / (answered ? answered : 1);
    ::close(fd);
    // One missing or short reply discards the average, since its time would include the failed
    // exchange.
    return answered == rounds ? us : -1;
}

int inside()
{
    CNimoSim sim;
    CNimoSim::Options o;
    o.stateDir = "/tmp/bench-state";
    std::string error;
    if (!sim.start(o, &error))
    {
        std::fprintf(stderr, "nimo-sim: %s\n", error.c_str());
        return 1;
    }
    std::ifstream ca(o.stateDir + "/ca.pem");
    std::stringstream text;
    text << ca.rdbuf();
    std::ofstream(cvnsrv::constants::kNimoCaFile) << text.str();

    // Measured before VeskInitialize and before the secured channel exists, because the helper
    // needs a device without a key agreement.
    const double rawUs = rawRoundTripMicroseconds(2000);

    VeskInitialize(nullptr);
    int rc = 0;
    double perSecond = 0, writeMBs = 0, readMBs = 0;
    {
        // The enclosing braces end the channel's life before VeskTerminate() is called below.
        VESK::Channel ch(0);
        ZOMI::CMD::GetWexelInfo info(&ch);
        // This first command runs before the clock starts, so whatever it has to set up stays out
        // of the exchange rate.
        if (!info.Run())
        {
            std::fprintf(stderr, "secured channel failed (%u)\n", info.GetTransactionStatus());
            rc = 1;
        }
        else
        {
            int count = 0;
            auto start = Clock::now();
            // The time is checked before each command, so the last one may end after three
            // seconds. The rate therefore divides by the time really elapsed, not by 3.
            while (seconds(start) < 3.0 && info.Run())
                ++count;
            perSecond = count / seconds(start);

            // 4 << 20 is 4194304 bytes. The pattern goes 0, 31, 62 and so on up to 248, then 23
            // (279 - 256), and takes all 256 byte values before it repeats.
            std::vector<uint8_t> data(4 << 20);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<uint8_t>(i * 31);
            (void)Nimo::BLOB::Create(&ch, "tmp", "bench", nullptr, nullptr); // may exist from an earlier run
            start = Clock::now();
            if (Nimo::BLOB::Write(&ch, "tmp", "bench", data.data(), data.size(), nullptr, nullptr) != 0)
                rc = 1;
            writeMBs = data.size() / 1048576.0 / seconds(start);
            std::vector<uint8_t> back;
            start = Clock::now();
            // Wrong bytes fail the run just as an error code does. A failed write does not stop
            // the read or the delete that follow.
            if (Nimo::BLOB::Read(&ch, "tmp", "bench", back, nullptr, nullptr) != 0 || back != data)
                rc = 1;
            readMBs = data.size() / 1048576.0 / seconds(start);
            Nimo::BLOB::Delete(&ch, "tmp", "bench", nullptr);
        }
    }
    VeskTerminate();
    sim.stop();

    // 5000 exchanges per second become 200 us each. For the raw device 4096 bytes are counted once
    // per round trip, so 100 us gives about 39.1 MB/s.
    const double exchangeUs = perSecond > 0 ? 1e6 / perSecond : 0;
    const double rawMBs = rawUs > 0 ? 4096.0 / 1048576.0 / (rawUs / 1e6) : 0;
    std::printf("raw device, one 4096-byte write + reply read, no crypto: %.1f us (%.1f MB/s of packet)\n",
                rawUs, rawMBs);
    std::printf(
        "secured small ZOMI commands (0x0124): %.0f exchanges/s (%.1f us each, %.2fx the raw round trip)\n",
        perSecond, exchangeUs, rawUs > 0 ? exchangeUs / rawUs : 0);
    std::printf("secured BLOB write, 4 MiB: %.2f MB/s (%.2fx raw)\n", writeMBs,
                rawMBs > 0 ? writeMBs / rawMBs : 0);
    std::printf("secured BLOB read, 4 MiB: %.2f MB/s (%.2fx raw)\n", readMBs,
                rawMBs > 0 ? readMBs / rawMBs : 0);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    return CTestHost::runMainInHost(argc, argv, inside);
}
