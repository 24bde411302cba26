// Arbitrary controller replies into the channel's receive and security
// layers and the command parsers above them. Input: a selector byte, then
// replies as (flags byte, u16 length, bytes); flags bit 0 makes the reply
// echo its request's sequence number and command, so that parsing goes
// past the packet layer; bit 1 pads or cuts the reply to one of the reply
// sizes of the protocol (bits 2 to 4 choose which); on a keyed channel
// bit 5 sends the reply in clear instead of encrypted with the session key.
// Requests beyond the given replies get an error reply.
//
// The controller answers in the same thread through the driver's I/O seam,
// and the receive wait runs on a clock that jumps a second per reading, so
// no input waits. Selectors 8 to 13 run the commands of 0 to 5 on a channel
// keyed as after a key agreement, so that the replies reach the security
// layer's decryption and, once past its tag, the parsers behind it; selector
// 14 logs in with a password on such a channel.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "DebugPrintImpl.h"
#include "HeapUtil.h"
#include "Init.h"
#include "VeskAPI.h"
#include "VeskAPI.private.h"
#include "VeskSecurity.h"
#include "VrexCi.Linux.h"
#include "openssl.private.h"
#include "ZOMI.Cmd.BLOB.h"
#include "ZOMI.Cmd.GetOEM.h"
#include "ZOMI.Cmd.GetStatus.h"

namespace
{

struct Reply
{
    uint8_t flags;
    std::vector<uint8_t> bytes;
};

std::vector<Reply> g_replies;
size_t g_next = 0;
std::map<int, std::deque<std::vector<uint8_t>>> g_queues; // per open device
std::string g_dir;
int g_devNull = -1;

const uint8_t kSessionKey[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 9,  10, 11,
                                 12,   13,   14,   15,   16,   17,   18,   19,   20, 21, 22,
                                 23,   24,   25,   26,   27,   28,   29,   30,   31, 32};
const uint8_t kSessionId[32] = {'S', 'E', 'S', 'S', 'I', 'O', 'N', 1,  2,  3,  4,  5,  6,  7,  8,  9,
                                10,  11,  12,  13,  14,  15,  16,  17, 18, 19, 20, 21, 22, 23, 24, 25};

// The keyed channel of the current input, and the controller's side of its keys.
_CHANNEL* g_keyed = nullptr;
_CHANNEL g_mirror{};
VESKSEC_CONTEXT g_mirrorContext;

void setKey(VESKSEC_CONTEXT* context)
{
    context->SessionKey.SetKeyBytes(kSessionKey);
    context->Cipher.SetKey(&context->SessionKey);
    std::memcpy(context->SessionId, kSessionId, sizeof(kSessionId));
}

// What the controller sends for a request.
std::vector<uint8_t> answer(const uint8_t* request, size_t length)
{
    Reply r;
    if (g_next < g_replies.size())
    {
        r = g_replies[g_next++];
    }
    else
    {
        r.flags = 1;
        r.bytes.assign(12, 0);
        r.bytes[0] = 12;
        r.bytes[4] = r.bytes[5] = 0xFF;
        r.bytes[8] = 1;
    }
    if (r.flags & 2)
    {
        static const size_t sizes[] = {12, 16, 28, 56, 100, 3602, 2088, 4096};
        r.bytes.resize(sizes[(r.flags >> 2) & 7], 0);
    }
    if ((r.flags & 1) && r.bytes.size() >= 8 && length >= 8)
    {
        std::memcpy(&r.bytes[2], &request[2], 4); // sequence number and command
        uint16_t n = static_cast<uint16_t>(r.bytes.size());
        std::memcpy(&r.bytes[0], &n, 2);
    }
    if (g_keyed && !(r.flags & 0x20) && r.bytes.size() >= 8 && r.bytes.size() + 48 <= VESK_MAX_PACKET)
    {
        // Encrypted as the controller does, with the nonce the host expects next.
        std::memcpy(g_mirrorContext.SendNonce, g_keyed->Security->RecvNonce,
                    sizeof(g_mirrorContext.SendNonce));
        std::vector<uint8_t> out(VESK_MAX_PACKET);
        int outLength = 0;
        if (VeskSec_PrepareSendPacket(&g_mirror, reinterpret_cast<const VESK::PACKET*>(r.bytes.data()),
                                      static_cast<int>(r.bytes.size()), out.data(), &outLength) == 0)
        {
            out.resize(static_cast<size_t>(outLength));
            return out;
        }
    }
    return r.bytes;
}

long deviceWrite(int fd, const void* data, unsigned long length)
{
    std::vector<uint8_t> reply = answer(static_cast<const uint8_t*>(data), length);
    if (!reply.empty())
        g_queues[fd].push_back(std::move(reply));
    return static_cast<long>(length);
}

long deviceRead(int fd, void* buffer, unsigned long length)
{
    auto& queue = g_queues[fd];
    if (queue.empty())
    {
        errno = EAGAIN;
        return -1;
    }
    std::vector<uint8_t> packet = std::move(queue.front());
    queue.pop_front();
    size_t n = std::min<size_t>(packet.size(), length); // a datagram: the rest is lost
    std::memcpy(buffer, packet.data(), n);
    return static_cast<long>(n);
}

int devicePoll(int fd, int)
{
    auto it = g_queues.find(fd);
    return it != g_queues.end() && !it->second.empty() ? 1 : 0;
}

const vrexci::IoHooks kHooks = {&deviceWrite, &deviceRead, &devicePoll};

int openHook(const char*, int)
{
    int fd = ::dup(g_devNull);
    if (fd >= 0)
        g_queues[fd].clear();
    return fd;
}

// Every reading is a second later than the one before: a wait for a reply
// that is not there ends at once.
std::chrono::steady_clock::time_point jumpingClock()
{
    static int64_t seconds = 0;
    return std::chrono::steady_clock::time_point(std::chrono::seconds(++seconds));
}

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Under TMPDIR: scripts/fuzz gives each run a folder of its own and removes it.
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/chanfuzzXXXXXX";
    g_dir = ::mkdtemp(&templ[0]);
    std::string device = g_dir + "/dev0";
    if (FILE* f = std::fopen(device.c_str(), "w"))
        std::fclose(f);
    g_devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    vrexci::SetDeviceNameTemplate((g_dir + "/dev%d").c_str());
    vrexci::SetOpenHook(&openHook);
    vrexci::SetIoHooks(&kHooks);
    VESK::detail::SetWaitScale(0);
    VESK::detail::SetClock(&jumpingClock);
    veskdetail::SetPinFile((g_dir + "/pin").c_str());
    // A refused certificate is reported on every such input; the reports are not the subject.
    cvnsrv::SetRunLogSink([](const char*) {});
    cvnsrv::crypto::Initialize();
    g_mirror.Security = &g_mirrorContext;
    VeskSec_CreateChannel(&g_mirror);
    setKey(&g_mirrorContext);
}

void parse(const uint8_t* data, size_t size)
{
    g_replies.clear();
    g_next = 0;
    size_t at = 0;
    while (at + 3 <= size && g_replies.size() < 16)
    {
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

// Turns an open plain channel into one keyed as after a key agreement.
void key(HCHANNEL handle)
{
    _CHANNEL* ch = handle;
    ch->Security = new VESKSEC_CONTEXT();
    ch->RecvBuffer = static_cast<uint8_t*>(ucalloc(1, VESK_MAX_PACKET));
    ch->SendBuffer = static_cast<uint8_t*>(ucalloc(1, VESK_MAX_PACKET));
    ch->SpareBuffer = static_cast<uint8_t*>(ucalloc(1, VESK_MAX_PACKET));
    VeskSec_CreateChannel(ch);
    setKey(ch->Security);
    ch->SecurityEnabled = 1;
    ch->NegotiationPending = 0;
    g_keyed = ch;
}

// The receive side of a secured context without a peer: fixed key, each
// reply mode.
void recvSecured(const uint8_t* data, size_t size)
{
    static uint8_t spare[4096];
    _CHANNEL channel{};
    VESKSEC_CONTEXT context;
    channel.Security = &context;
    channel.SpareBuffer = spare;
    VeskSec_CreateChannel(&channel);
    setKey(&context);
    uint8_t out[4096];
    for (uint32_t mode : {VESK_REPLY_BY_HEADER, VESK_REPLY_PLAIN, VESK_REPLY_ENCRYPTED})
    {
        channel.ReplyMode = mode;
        for (int outLength : {4096, 64, 8})
        {
            int n = outLength;
            VeskSec_ProcessRecvPacket(&channel, data, static_cast<int>(std::min<size_t>(size, 4096)), out,
                                      &n);
        }
    }
    channel.Security = nullptr;
}

void runCommand(VESK::Channel& ch, int command)
{
    std::vector<uint8_t> bytes;
    std::vector<std::string> names;
    switch (command)
    {
    case 0:
        (void)Nimo::BLOB::Read(&ch, "ns", "key", bytes, nullptr, nullptr);
        break;
    case 1:
        (void)Nimo::BLOB::List(&ch, "ns", names);
        break;
    case 2:
        (void)Nimo::BLOB::Redfish(&ch, "GET / HTTP/1.1\r\n\r\n", 18, bytes);
        break;
    case 3:
        (void)Nimo::GetFileFromRepo(&ch, "file", (g_dir + "/download").c_str());
        break;
    case 4:
        (void)Nimo::GetFirmwareVersionString(&ch);
        (void)Nimo::GetPassString(&ch);
        break;
    case 5:
    {
        uint8_t reply[64];
        uint8_t request[16] = {16, 0, 1, 0, 0x42, 0};
        (void)VeskPacketExchangeSpecifyTimeout(ch.GetHandle(), reinterpret_cast<VESK::PACKET*>(request),
                                               reinterpret_cast<VESK::PACKET*>(reply), sizeof(reply), 1);
        break;
    }
    case 6:
    { // secured purpose: key agreement and login parse the replies
        ZOMI::CMD::GetWexelInfo info(&ch);
        (void)info.Run(1);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUpOnce();
    if (size < 1)
        return 0;
    const uint8_t selector = data[0] % 15;
    if (selector == 7)
    {
        if (size > 9)
            recvSecured(data + 1, size - 1);
        return 0;
    }
    veskdetail::ResetSecurityState();
    Nimo::s_Generation = 0;
    VeskInitialize(nullptr);
    if (selector >= 8)
    {
        // A plain channel, opened before any fuzzed reply is used, then keyed.
        HCHANNEL handle = nullptr;
        g_replies.clear();
        g_next = 0;
        if (VeskCreateSpecial(&handle, 8) == 0)
        {
            VESK::Channel ch(handle, true);
            if (VeskReset(handle) == 0)
            {
                key(handle);
                parse(data + 1, size - 1);
                if (selector == 14)
                {
                    CVNSRV_CREDENTIALS login;
                    login.Type = CVNSRV_CRED_USER_PASSWORD;
                    login.UserName = const_cast<char*>("admin");
                    login.Password = const_cast<char*>("password");
                    if (VeskUseCredentials(&login) == 0)
                        (void)VeskSec_Authenticate(handle);
                }
                else
                {
                    runCommand(ch, selector - 8);
                }
            }
            g_keyed = nullptr; // its logout on closing goes in clear
        }
    }
    else
    {
        parse(data + 1, size - 1);
        VESK::Channel ch(selector == 6 ? 0 : 8);
        if (ch.GetHandle())
        {
            VeskSetRecvTimeout(ch.GetHandle(), 1);
            runCommand(ch, selector);
        }
    }
    VeskTerminate();
    veskdetail::ResetSecurityState();
    // Nothing of this input outlives it, so that libFuzzer's leak check has no cause to run.
    g_queues.clear();
    std::vector<Reply>().swap(g_replies);
    // OpenSSL keeps the texts of queued errors (a probe for an RSA key on an EC
    // certificate leaves one) until their slot is cleared.
    static auto clearErrors = reinterpret_cast<void (*)()>(openssl::ResolveSymbol("ERR_clear_error"));
    if (clearErrors)
        clearErrors();
    return 0;
}
