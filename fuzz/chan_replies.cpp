// Arbitrary controller replies into the channel's receive and security
// layers and the command parsers above them. Input: a selector byte, then
// replies as (flags byte, u16 length, bytes); flags bit 0 makes the reply
// echo its request's sequence number and command, so that parsing goes
// past the packet layer; bit 1 pads or cuts the reply to one of the reply
// sizes of the protocol (bits 2 to 4 choose which). Requests beyond the
// given replies get an error reply.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Init.h"
#include "VeskAPI.h"
#include "VeskAPI.private.h"
#include "VeskSecurity.h"
#include "VrexCi.Linux.h"
#include "ZOMI.Cmd.BLOB.h"
#include "ZOMI.Cmd.GetOEM.h"
#include "ZOMI.Cmd.GetStatus.h"

namespace {

struct Reply {
    uint8_t flags;
    std::vector<uint8_t> bytes;
};

std::mutex g_mutex;
std::vector<Reply> g_replies;
size_t g_next = 0;
std::vector<std::thread> g_threads;
std::string g_dir;

void serve(int fd)
{
    uint8_t request[8192];
    for (;;) {
        ssize_t n = ::recv(fd, request, sizeof(request), 0);
        if (n <= 0)
            break;
        Reply r;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_next < g_replies.size()) {
                r = g_replies[g_next++];
            } else {
                r.flags = 1;
                r.bytes.assign(12, 0);
                r.bytes[0] = 12;
                r.bytes[4] = r.bytes[5] = 0xFF;
                r.bytes[8] = 1;
            }
        }
        if (r.flags & 2) {
            static const size_t sizes[] = {12, 16, 28, 56, 100, 3602, 2088, 4096};
            r.bytes.resize(sizes[(r.flags >> 2) & 7], 0);
        }
        if ((r.flags & 1) && r.bytes.size() >= 8 && n >= 8) {
            std::memcpy(&r.bytes[2], &request[2], 4); // sequence number and command
            uint16_t length = static_cast<uint16_t>(r.bytes.size());
            std::memcpy(&r.bytes[0], &length, 2);
        }
        if (!r.bytes.empty())
            ::send(fd, r.bytes.data(), r.bytes.size(), 0);
    }
    ::close(fd);
}

int openHook(const char *, int)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return -1;
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_threads.emplace_back(serve, sv[1]);
    return sv[0];
}

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char templ[] = "/tmp/chanfuzzXXXXXX";
    g_dir = ::mkdtemp(templ);
    std::string device = g_dir + "/dev0";
    if (FILE *f = std::fopen(device.c_str(), "w"))
        std::fclose(f);
    vrexci::SetDeviceNameTemplate((g_dir + "/dev%d").c_str());
    vrexci::SetOpenHook(&openHook);
    VESK::detail::SetWaitScale(0);
    VESK::detail::SetRecvWaitCap(20);
    veskdetail::SetPinFile((g_dir + "/pin").c_str());
    cvnsrv::crypto::Initialize();
}

void parse(const uint8_t *data, size_t size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_replies.clear();
    g_next = 0;
    size_t at = 0;
    while (at + 3 <= size && g_replies.size() < 16) {
        Reply r;
        r.flags = data[at];
        size_t length = data[at + 1] | (size_t(data[at + 2]) << 8);
        at += 3;
        length = std::min(length, size - at);
        r.bytes.assign(data + at, data + at + length);
        at += length;
        g_replies.push_back(std::move(r));
    }
}

void joinThreads()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        threads.swap(g_threads);
    }
    for (auto &t : threads)
        t.join();
}

// The receive side of a secured context without a peer: fixed key, each
// reply mode.
void recvSecured(const uint8_t *data, size_t size)
{
    static uint8_t spare[4096];
    _CHANNEL channel{};
    VESKSEC_CONTEXT context;
    channel.Security = &context;
    channel.SpareBuffer = spare;
    VeskSec_CreateChannel(&channel);
    uint8_t key[32] = {1, 2, 3};
    context.SessionKey.SetKeyBytes(key);
    uint8_t out[4096];
    for (uint32_t mode : {VESK_REPLY_BY_HEADER, VESK_REPLY_PLAIN, VESK_REPLY_ENCRYPTED}) {
        channel.ReplyMode = mode;
        for (int outLength : {4096, 64, 8}) {
            int n = outLength;
            VeskSec_ProcessRecvPacket(&channel, data, static_cast<int>(std::min<size_t>(size, 4096)), out, &n);
        }
    }
    channel.Security = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpOnce();
    if (size < 1)
        return 0;
    const uint8_t selector = data[0] % 8;
    if (selector == 7) {
        if (size > 9)
            recvSecured(data + 1, size - 1);
        return 0;
    }
    parse(data + 1, size - 1);
    veskdetail::ResetSecurityState();
    Nimo::s_Generation = 0;
    VeskInitialize(nullptr);
    {
        VESK::Channel ch(selector == 6 ? 0 : 8);
        if (ch.GetHandle()) {
            VeskSetRecvTimeout(ch.GetHandle(), 1);
            std::vector<uint8_t> bytes;
            std::vector<std::string> names;
            switch (selector) {
            case 0:
                Nimo::BLOB::Read(&ch, "ns", "key", bytes, nullptr, nullptr);
                break;
            case 1:
                Nimo::BLOB::List(&ch, "ns", names);
                break;
            case 2:
                Nimo::BLOB::Redfish(&ch, "GET / HTTP/1.1\r\n\r\n", 18, bytes);
                break;
            case 3:
                Nimo::GetFileFromRepo(&ch, "file", (g_dir + "/download").c_str());
                break;
            case 4:
                Nimo::GetFirmwareVersionString(&ch);
                Nimo::GetPassString(&ch);
                break;
            case 5: {
                uint8_t reply[64];
                uint8_t request[16] = {16, 0, 1, 0, 0x42, 0};
                VeskPacketExchangeSpecifyTimeout(ch.GetHandle(), reinterpret_cast<VESK::PACKET *>(request),
                                                 reinterpret_cast<VESK::PACKET *>(reply), sizeof(reply), 1);
                break;
            }
            case 6: { // secured purpose: key agreement and login parse the replies
                ZOMI::CMD::GetWexelInfo info(&ch);
                info.Run(1);
                break;
            }
            }
        }
    }
    VeskTerminate();
    joinThreads();
    return 0;
}
