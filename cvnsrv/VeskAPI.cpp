#include "VeskAPI.h"
#include "VeskAPI.private.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "DebugPrintImpl.h"
#include "HeapUtil.h"
#include "VeskHelper.h"
#include "VeskSecurity.h"

namespace vesk_state {

std::atomic<int> s_DefaultRecvTimeout{15000};
std::atomic<uint32_t> s_SequenceCounter{0};
std::atomic<int> s_WaitScale{1};
std::atomic<int> s_RecvWaitCap{0};
std::atomic<VESK::detail::Clock> s_Clock{nullptr};
std::atomic<VESK_WAIT_NOTICE> s_WaitNotice{nullptr};
std::atomic<VESK_REPLY_NOTICE> s_ReplyNotice{nullptr};

} // namespace vesk_state

using namespace vesk_state;

namespace {

const uint8_t kSignature[8] = {'C', 'h', 'a', 'n', 0, 0, 0, 0};
constexpr uint32_t kFreedSignature = 0xDEADBEEF;

std::atomic<int> s_VeskInitCount{0};
std::recursive_mutex s_ChannelListCritSec;
_CHANNEL *s_pFirstChannel = nullptr;
// Set when a receive waited its whole time-out in vain or a reset-and-verify
// ran out of time: the controller is away. Any reply ends it. While it lasts,
// the next exchange first makes one check (awayCheck: a ping that waits as
// long as that exchange would have waited). A check that gets no reply spends
// it: later exchanges fail at once, without a wait, until a reply comes or
// VeskRecheckControllerAway() asks for a new check (the service does at the
// start of each pass). So a slow controller is waited for as any request
// would be, and a silent one costs its whole wait once, not at every call.
std::atomic<bool> s_ControllerAway{false};
std::atomic<bool> s_AwayCheckSpent{false};

// A handle is looked up in the channel list before its signature is read, so
// a closed (freed) handle is refused without touching its memory.
_CHANNEL *valid(HCHANNEL channel)
{
    if (!channel)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(s_ChannelListCritSec);
    for (_CHANNEL *ch = s_pFirstChannel; ch; ch = ch->Next)
        if (ch == channel)
            return std::memcmp(channel->Signature, kSignature, sizeof(kSignature)) == 0 ? channel : nullptr;
    return nullptr;
}

const int kSystemErrorList[42] = {
    0,  19, 19, 12, 5,  22, 22, 12, 12, 12, 12, 22, 2, 2,   12, 12, 12, 12, 12, 5, 16,
    11, 5,  5,  13, 32, 5,  5,  5,  5,  5,  95, 5,  5, 110, 5,  32, 5,  32, 22, 5, 5,
};

// Applies what a driver status says about the channel, then maps it.
int mapStatus(_CHANNEL *ch, int ci)
{
    if (ci == 20 || ci == 36 || ci == 38)
        ch->NeedsReset = 1;
    if (ci == 25) {
        ch->NeedsReset = 1;
        closeDriver(ch);
    }
    if (ci == 1 && ch->Driver) {
        closeDriver(ch);
        ch->NeedsReset = 1;
    }
    return CiStatusToSystemErrorCode(ci);
}

int sendPacket(_CHANNEL *ch, const VESK::PACKET *packet)
{
    if (!ch->Driver)
        return 32;
    int length = packet->Header.PacketLength & 0x3FFF;
    if (length < 8 || length > VESK_MAX_PACKET) {
        DEBUG_PRINT(DBG_ERROR, "SendPacket: Invalid packet size\n");
        return 22;
    }
    const uint8_t *data = packet->Bytes();
    // A reply to a plain request is judged by its own header: an encrypted one
    // (an error reply, or a late reply of an earlier exchange) must still be
    // decrypted so that the receive counter keeps in step with the controller.
    ch->ReplyMode = VESK_REPLY_BY_HEADER;
    ch->ExpectedCommand = packet->Header.Command;
    if (ch->SecurityEnabled && !ch->NegotiationPending && VeskSec_ShouldEncryptPacket(packet)) {
        int outLength = 0;
        int rc = VeskSec_PrepareSendPacket(ch, packet, length, ch->SendBuffer, &outLength);
        if (rc != 0) {
            DEBUG_PRINT(DBG_ERROR, "SendPacket: PrepareSendPacket failed\n");
            return rc;
        }
        data = ch->SendBuffer;
        length = outLength;
        ch->ReplyMode = VESK_REPLY_ENCRYPTED;
    }
    int ci = 0;
    for (int write = 0; write < 11; ++write) {
        if (write)
            VESK::detail::Sleep(50);
        VrexCiSend(ch->Driver, data, static_cast<uint32_t>(length), &ci);
        if (ci != CI_BUSY)
            break;
    }
    return mapStatus(ch, ci);
}

int recvPacket(_CHANNEL *ch, VESK::PACKET *buffer, int bufferLength, int timeoutMs, int *received)
{
    *received = 0;
    bool viaSecurity = ch->SecurityEnabled && !ch->NegotiationPending;
    uint8_t *target = viaSecurity ? ch->RecvBuffer : buffer->Bytes();
    uint32_t targetLength = viaSecurity ? VESK_MAX_PACKET : static_cast<uint32_t>(bufferLength);

    // The wait is the time-out rounded up to whole seconds.
    long waitMs = ((timeoutMs + 999) / 1000) * 1000L;
    const int cap = s_RecvWaitCap.load();
    if (cap > 0 && waitMs > cap)
        waitMs = cap;
    const auto start = VESK::detail::Now();
    int rc = 0;
    uint32_t got = 0;
    bool noticed = false;
    for (;;) {
        if (!ch->Driver)
            return 32;
        long elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(VESK::detail::Now() - start).count();
        int ci = 0;
        if (waitMs == 0) {
            got = VrexCiRecv(ch->Driver, target, targetLength, &ci, nullptr);
        } else {
            long remaining = waitMs - elapsedMs;
            // Until the notice is given, a poll ends when it is due, so a
            // late reply is announced at VESK_WAIT_NOTICE_MS, not a poll later.
            long slice = 6000;
            if (!noticed && elapsedMs < VESK_WAIT_NOTICE_MS)
                slice = VESK_WAIT_NOTICE_MS - elapsedMs;
            VREXCI_TIMEOUT t = {static_cast<uint32_t>(remaining < slice ? (remaining > 0 ? remaining : 0) : slice)};
            got = VrexCiRecv(ch->Driver, target, targetLength, &ci, &t);
        }
        rc = mapStatus(ch, ci);
        if (rc == 110 || rc == 11) {
            DEBUG_PRINT(DBG_DETAIL, "RecvPacket: Retry\n");
            if (waitMs == 0)
                break;
        } else if (rc == 16) {
            DEBUG_PRINT(DBG_DETAIL, "RecvPacket: Retry (device busy)\n");
            VESK::detail::Sleep(1000);
        } else {
            break;
        }
        elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(VESK::detail::Now() - start).count();
        if (elapsedMs >= waitMs)
            break;
        if (!noticed && elapsedMs >= VESK_WAIT_NOTICE_MS) {
            noticed = true;
            CVeskHelper::replyLate(static_cast<int>(waitMs));
        }
    }
    // A whole wait without a reply: the controller takes requests and does
    // not answer them.
    if ((rc == 110 || rc == 11) && waitMs > 0)
        s_ControllerAway = true;
    if (rc != 0)
        return rc;
    if (got < 8) {
        DEBUG_PRINT(DBG_ERROR, "RecvPacket: Runt packet (Size=%d)\n", (int)got);
        return 71;
    }
    controllerAnswered();
    if (viaSecurity) {
        int outLength = bufferLength;
        rc = VeskSec_ProcessRecvPacket(ch, ch->RecvBuffer, static_cast<int>(got), buffer->Bytes(), &outLength);
        if (rc != 0) {
            DEBUG_PRINT(DBG_ERROR, "RecvPacket: ProcessRecvPacket failed\n");
            return rc;
        }
        got = static_cast<uint32_t>(outLength);
    }
    *received = static_cast<int>(got);
    return 0;
}

int packetExchange(_CHANNEL *ch, const VESK::PACKET *request, VESK::PACKET *response, int responseLength, int timeoutMs)
{
    int rc = sendPacket(ch, request);
    int received = 0;
    if (rc != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: SendPacket failed (%d)\n", rc);
    } else {
        int mismatches = 0;
        for (;;) {
            if (!ch->Driver) {
                rc = 32;
                break;
            }
            if (responseLength < 8) {
                rc = 34;
                break;
            }
            rc = recvPacket(ch, response, responseLength, timeoutMs, &received);
            if (rc != 0)
                break;
            if (response->Header.SequenceNumber != request->Header.SequenceNumber) {
                DEBUG_PRINT(DBG_WARNING, "VeskPacketExchange: Sequence number mismatch (Sent=%04X, Recv=%04X)\n",
                            request->Header.SequenceNumber, response->Header.SequenceNumber);
                if (++mismatches >= 3) {
                    rc = 71;
                    break;
                }
                continue;
            }
            break;
        }
    }
    if (rc == 0) {
        if (received >= 8 && response->Header.Command == VESK_ERROR_REPLY) {
            if (received >= 12) {
                uint32_t code;
                std::memcpy(&code, response->Bytes() + 8, 4);
                rc = (code == VESK_ERROR_ACCESS_DENIED) ? 13 : 8;
                DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: VESK error (%08X) - %s\n", code,
                            rc == 13 ? "Access Denied" : "Command Failed");
            } else {
                rc = 8;
                DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: VESK error\n");
            }
        } else if (response->Header.PacketLength > responseLength) {
            DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: Buffer overflow (PktLen=%04X, BuffLen=%04X)\n",
                        response->Header.PacketLength, responseLength);
            rc = 34;
        } else if (received < response->Header.PacketLength) {
            DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: Incomplete packet (Recv=%04X, PktLen=%04X)\n", received,
                        response->Header.PacketLength);
            rc = 71;
        } else if (ch->ReplyMode == VESK_REPLY_ENCRYPTED && response->Header.Command != request->Header.Command) {
            // The header is outside the tag: a reply for another command is not ours.
            DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: Reply command mismatch (Sent=%04X, Recv=%04X)\n",
                        request->Header.Command, response->Header.Command);
            rc = 71;
        }
    }
    if (rc != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: Error on CHANNEL %p (%d)\n", (void *)ch, ch->ChannelNumber);
        if (rc == 110 || rc == 11)
            DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: Receive timeout\n");
        else
            DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: Exchange failed (%d)\n", rc);
    }
    ch->ReplyMode = VESK_REPLY_BY_HEADER;
    return rc;
}

// The check while the controller is taken for away: one ping that waits
// waitMs (as long as the call it guards would wait), plain, on a driver
// channel of its own (one opened during the silence may never answer). Any
// reply counts, an error reply or a refusal too. That driver channel is
// closed again unprepared, so the exchange that follows opens and prepares
// its own as usual. 0 clears the away state; no reply spends the check.
int awayCheck(_CHANNEL *ch, int waitMs)
{
    closeDriver(ch);
    int opened = createDriverChannel(ch);
    if (opened != 0)
        return opened;
    drainRecvQueue(ch);
    const int security = ch->SecurityEnabled;
    ch->SecurityEnabled = 0; // no keys on this driver channel
    alignas(8) uint8_t request[16] = {};
    alignas(8) uint8_t reply[16] = {};
    VESK::PACKET *p = reinterpret_cast<VESK::PACKET *>(request);
    p->Header.PacketLength = 16;
    // A fresh number, so a late reply to an earlier check is never taken for this one's.
    p->Header.SequenceNumber = VESK::Channel::GetNextSequenceNumber();
    p->Header.Command = VESK_PING_COMMAND;
    int rc = packetExchange(ch, p, reinterpret_cast<VESK::PACKET *>(reply), sizeof(reply), waitMs);
    ch->SecurityEnabled = security;
    closeDriver(ch);
    if (rc == 0 || rc == 8 || rc == 13 || !s_ControllerAway.load()) {
        DEBUG_PRINT(DBG_INFO, "VeskPacketExchange: Nimo answers again on CHANNEL %p\n", (void *)ch);
        controllerAnswered();
        return 0;
    }
    DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: Nimo is still not answering on CHANNEL %p\n", (void *)ch);
    s_AwayCheckSpent = true;
    return 110;
}

int purposeTable(CHANNELPURPOSE purpose, uint64_t &sendSize, uint64_t &recvSize, uint64_t &recvDepth)
{
    switch (purpose) {
    case 0:
    case 1:
    case 4:
        sendSize = recvSize = 4096;
        recvDepth = 2;
        return 1;
    case 5:
        sendSize = recvSize = 4096;
        recvDepth = 4;
        return 1;
    case 2:
    case 6:
    case 7:
        sendSize = recvSize = 1024;
        recvDepth = 2;
        return 0;
    case 3:
        sendSize = recvSize = 1024;
        recvDepth = 4;
        return 0;
    default:
        sendSize = recvSize = 4096;
        recvDepth = 2;
        return 0;
    }
}

void freeChannel(_CHANNEL *ch)
{
    std::memcpy(ch->Signature, &kFreedSignature, sizeof(kFreedSignature));
    if (ch->Security)
        delete ch->Security;
    ufree(ch->RecvBuffer);
    ufree(ch->SendBuffer);
    ufree(ch->SpareBuffer);
    delete ch;
}

} // namespace

namespace vesk_state {

// A reply of any kind (late, for another request, an error) shows the
// controller is there.
void controllerAnswered()
{
    s_ControllerAway = false;
    s_AwayCheckSpent = false;
    CVeskHelper::replyCame();
}

bool awayCheckSpent()
{
    return s_ControllerAway.load() && s_AwayCheckSpent.load();
}

bool initialized()
{
    return s_VeskInitCount.load() > 0;
}

// Common refusal of a public operation; 0 when the handle may be used.
int checkHandle(const char *op, HCHANNEL channel)
{
    if (!initialized()) {
        DEBUG_PRINT(DBG_ERROR, "%s: VESK module is not initialized\n", op);
        return 84;
    }
    if (!channel) {
        DEBUG_PRINT(DBG_ERROR, "%s: Invalid parameter: hChannel == NULL\n", op);
        return 22;
    }
    if (!valid(channel)) {
        DEBUG_PRINT(DBG_ERROR, "%s: Invalid HCHANNEL: %p\n", op, (void *)channel);
        return 22;
    }
    return 0;
}

} // namespace vesk_state

int CiStatusToSystemErrorCode(int ciStatus)
{
    if (ciStatus < 0)
        return 5;
    if (ciStatus >= 42)
        ciStatus = 41;
    return kSystemErrorList[ciStatus];
}

void VESK::PACKET::ClearPayload()
{
    if (Header.PacketLength > 8)
        std::memset(Bytes() + 8, 0, Header.PacketLength - 8u);
}

void VeskInitialize(void *reserved)
{
    if (s_VeskInitCount.fetch_add(1) == 0) {
        VrexCiInitialize(reserved);
        {
            std::lock_guard<std::recursive_mutex> lock(s_ChannelListCritSec);
            s_pFirstChannel = nullptr;
        }
        VeskSec_Initialize();
        DEBUG_PRINT(DBG_INFO, "VeskInitialize: VESK module initialized\n");
    }
}

void VeskTerminate()
{
    int count = s_VeskInitCount.fetch_sub(1) - 1;
    if (count < 0) {
        s_VeskInitCount.fetch_add(1);
        DEBUG_PRINT(DBG_ERROR, "VeskTerminate: Negative init count!\n");
        return;
    }
    if (count > 0)
        return;
    // Close what is still open while the module counts as initialised; a
    // status query still under way on a channel of its own ends first.
    s_VeskInitCount.fetch_add(1);
    // A channel still being prepared beside another ends its preparation
    // before any channel is closed.
    vesk_alongside::closeLeft();
    for (;;) {
        HCHANNEL first;
        {
            std::lock_guard<std::recursive_mutex> lock(s_ChannelListCritSec);
            first = s_pFirstChannel;
        }
        if (!first)
            break;
        DEBUG_PRINT(DBG_DETAIL, "VeskTerminate: Closing CHANNEL %p (%d)\n", (void *)first, first->ChannelNumber);
        VeskClose(first);
    }
    s_VeskInitCount.fetch_sub(1);
    VeskSec_Terminate();
    DEBUG_PRINT(DBG_INFO, "VeskTerminate: VESK module terminated\n");
    VrexCiTerminate();
}

int VeskCreateSpecial(HCHANNEL *out, CHANNELPURPOSE purpose)
{
    if (!initialized()) {
        DEBUG_PRINT(DBG_ERROR, "VeskCreate: VESK module is not initialized\n");
        return 84;
    }
    if (!out) {
        DEBUG_PRINT(DBG_ERROR, "VeskCreate: Invalid parameter: hChannel == NULL\n");
        return 22;
    }
    *out = nullptr;
    if (purpose == 0) {
        if (_CHANNEL *ready = vesk_alongside::take()) {
            DEBUG_PRINT(DBG_DETAIL, "VeskCreate: Handing over CHANNEL %p, opened beforehand\n", (void *)ready);
            *out = ready;
            return 0;
        }
    }
    return createChannel(out, purpose);
}

namespace vesk_state {

int createChannel(HCHANNEL *out, CHANNELPURPOSE purpose)
{
    *out = nullptr;
    uint64_t sendSize, recvSize, recvDepth;
    bool securedPurpose = purposeTable(purpose, sendSize, recvSize, recvDepth) != 0;
    // An unknown generation still makes a secured channel: its opening asks
    // on its own device and refuses until the answer is known, never falling
    // back to clear; below generation 5 the opening turns it plain.
    bool secured = securedPurpose && (VeskSec_GenerationUnknown() || VeskIsSecuritySupported() != 0);

    // Without crypto a secured purpose would silently run in clear; refuse it
    // where the controller speaks security.
    if (securedPurpose && !secured && VeskSec_CryptoUnavailable()) {
        if (VESKSEC::s_Generation == 0)
            VESKSEC::UpdateStatus();
        if (VESKSEC::s_Generation == 0) {
            DEBUG_PRINT(DBG_ERROR, "VeskCreate: Can't learn the Nimo generation without crypto services\n");
            return 84;
        }
        if (VESKSEC::s_Generation >= 5) {
            cvnsrv::ReportToRunLog("VeskCreate: Crypto services aren't available; refusing an unencrypted channel to "
                                   "a Nimo that supports channel security (generation %d)",
                                   VESKSEC::s_Generation.load());
            return 13;
        }
    }

    _CHANNEL *ch = new (std::nothrow) _CHANNEL();
    if (!ch) {
        DEBUG_PRINT(DBG_ERROR, "VeskCreate: Can't allocate CHANNEL structure\n");
        return 12;
    }
    std::memcpy(ch->Signature, kSignature, sizeof(kSignature));
    ch->ChannelNumber = -1;
    ch->Purpose = purpose;
    ch->SendQueueDepth = 2;
    ch->SendPacketSize = sendSize;
    ch->RecvQueueDepth = recvDepth;
    ch->RecvPacketSize = recvSize;
    ch->Priority = 0;
    ch->RecvTimeout = static_cast<uint32_t>(s_DefaultRecvTimeout.load());
    if (secured) {
        ch->SecurityEnabled = 1;
        try {
            ch->Security = new VESKSEC_CONTEXT();
            ch->RecvBuffer = static_cast<uint8_t *>(ucalloc(1, VESK_MAX_PACKET));
            ch->SendBuffer = static_cast<uint8_t *>(ucalloc(1, VESK_MAX_PACKET));
            ch->SpareBuffer = static_cast<uint8_t *>(ucalloc(1, VESK_MAX_PACKET));
        } catch (const std::bad_alloc &) {
            freeChannel(ch);
            DEBUG_PRINT(DBG_ERROR, "VeskCreate: Can't allocate CHANNEL structure\n");
            return 12;
        }
        int rc = VeskSec_CreateChannel(ch);
        if (rc != 0) {
            freeChannel(ch);
            DEBUG_PRINT(DBG_ERROR, "VeskCreate: Security initialization failed\n");
            return rc;
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(s_ChannelListCritSec);
        ch->Next = s_pFirstChannel;
        if (s_pFirstChannel)
            s_pFirstChannel->Prev = ch;
        s_pFirstChannel = ch;
    }
    *out = ch;
    return 0;
}

} // namespace vesk_state

int VeskCreate(HCHANNEL *channel)
{
    return VeskCreateSpecial(channel, 0);
}

int VeskClose(HCHANNEL channel)
{
    if (!channel) {
        DEBUG_PRINT(DBG_ERROR, "VeskClose: Invalid parameter: hChannel == NULL\n");
        return 22;
    }
    if (!valid(channel)) {
        DEBUG_PRINT(DBG_ERROR, "VeskClose: Invalid HCHANNEL: %p\n", (void *)channel);
        return 22;
    }
    _CHANNEL *ch = channel;
    // One opened beside another and never handed out: its preparation ends first.
    if (ch->Alongside)
        vesk_alongside::giveBack(ch);
    {
        std::lock_guard<std::recursive_mutex> lock(ch->Mutex);
        if (ch->Security)
            VeskSec_CloseChannel(ch);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(s_ChannelListCritSec);
        if (ch->Prev)
            ch->Prev->Next = ch->Next;
        else if (s_pFirstChannel == ch)
            s_pFirstChannel = ch->Next;
        if (ch->Next)
            ch->Next->Prev = ch->Prev;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(ch->Mutex);
        closeDriver(ch);
    }
    freeChannel(ch);
    return 0;
}

int VeskNeedsReset(HCHANNEL channel)
{
    if (int rc = checkHandle("VeskNeedsReset", channel))
        return rc;
    return (!channel->Driver || channel->NeedsReset) ? 1 : 0;
}

int VeskResetSpecial(HCHANNEL channel, int force)
{
    if (int rc = checkHandle("VeskReset", channel))
        return rc;
    _CHANNEL *ch = channel;
    std::lock_guard<std::recursive_mutex> lock(ch->Mutex);
    if (ch->Preparing) {
        DEBUG_PRINT(DBG_ERROR, "VeskReset: Reset invalid during init callback\n");
        return 22;
    }
    if (ch->Driver && !force && !ch->NeedsReset)
        return 0;
    int rc = createAndPrepareChannel(ch);
    if (rc == 0)
        DEBUG_PRINT(DBG_INFO, "VeskReset: CHANNEL %p is ready\n", (void *)ch);
    else
        DEBUG_PRINT(DBG_ERROR, "VeskReset: CHANNEL %p is NOT ready\n", (void *)ch);
    return rc;
}

int VeskReset(HCHANNEL channel)
{
    return VeskResetSpecial(channel, 0);
}

int VeskResetAndVerify(HCHANNEL channel, int limitSeconds)
{
    if (limitSeconds <= 0)
        limitSeconds = 60;
    const auto start = VESK::detail::Now();
    if (s_ControllerAway.load()) {
        if (int rc = checkHandle("VeskReset", channel))
            return rc;
        std::lock_guard<std::recursive_mutex> lock(channel->Mutex);
        if (!channel->Preparing && awayCheck(channel, limitSeconds * 1000) != 0)
            return 110;
    }
    const bool away = s_ControllerAway.load();
    int rc = 0;
    for (;;) {
        rc = VeskResetSpecial(channel, 1);
        if (rc == 13 || rc == 19 || rc == 22 || rc == 84) {
            DEBUG_PRINT(DBG_ERROR, "VeskResetAndVerify: Fatal error on CHANNEL %p\n", (void *)channel);
            return rc;
        }
        if (rc == 0) {
            rc = VeskPing(channel);
            if (rc == 0) {
                controllerAnswered();
                return 0;
            }
        }
        if (away) {
            DEBUG_PRINT(DBG_ERROR, "VeskResetAndVerify: Nimo is still not answering on CHANNEL %p\n", (void *)channel);
            return rc ? rc : 110;
        }
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(VESK::detail::Now() - start);
        if (elapsed.count() > limitSeconds) {
            s_ControllerAway = true;
            s_AwayCheckSpent = true;
            return 110;
        }
        VESK::detail::Sleep(1000);
        if (s_WaitScale.load() == 0)
            return rc ? rc : 110;
    }
}

int VeskIsControllerAway(void)
{
    return s_ControllerAway.load() ? 1 : 0;
}

int VeskIsAwayCheckSpent(void)
{
    return awayCheckSpent() ? 1 : 0;
}

void VeskRecheckControllerAway(void)
{
    s_AwayCheckSpent = false;
}

void VeskSetWaitNotice(VESK_WAIT_NOTICE notice)
{
    vesk_state::s_WaitNotice = notice;
}

void VeskSetReplyNotice(VESK_REPLY_NOTICE notice)
{
    vesk_state::s_ReplyNotice = notice;
}

int VeskPing(HCHANNEL channel)
{
    alignas(8) uint8_t request[16] = {}; // the filler goes out as zeros
    alignas(8) uint8_t reply[16] = {};
    VESK::PACKET *p = reinterpret_cast<VESK::PACKET *>(request);
    p->Header.PacketLength = 16;
    p->Header.SequenceNumber = VESK_PING_SEQUENCE;
    p->Header.Command = VESK_PING_COMMAND;
    return VeskPacketExchangeSpecifyTimeout(channel, p, reinterpret_cast<VESK::PACKET *>(reply), sizeof(reply), 10000);
}

int VeskPacketExchangeSpecifyTimeout(HCHANNEL channel, const VESK::PACKET *request, VESK::PACKET *response,
                                     int responseLength, int timeoutMs)
{
    if (int rc = checkHandle("VeskPacketExchange", channel))
        return rc;
    if (!request) {
        DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: Invalid parameter: pRequestPacket == NULL\n");
        return 22;
    }
    if (!response) {
        DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: Invalid parameter: pResponsePacket == NULL\n");
        return 22;
    }
    if (responseLength < static_cast<int>(sizeof(VESKHDR))) {
        DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: Invalid parameter: ResponseBufferLength < sizeof(VESKHDR)\n");
        return 22;
    }
    if (timeoutMs < 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: Invalid parameter: RecvTimeout < 0\n");
        return 22;
    }
    _CHANNEL *ch = channel;
    // The lock comes first so that only the preparing thread itself (which
    // holds it) takes the short road below.
    std::lock_guard<std::recursive_mutex> lock(ch->Mutex);
    if (timeoutMs == 0)
        timeoutMs = static_cast<int>(ch->RecvTimeout);
    if (ch->Preparing)
        return packetExchange(ch, request, response, responseLength, timeoutMs);
    if (ch->NeedsReset && !ch->AutoReset) {
        DEBUG_PRINT(DBG_WARNING, "VeskPacketExchange: Channel needs to be reset\n");
        return 32;
    }
    // A controller taken for away costs this exchange one ping with its own
    // wait, not the channel's preparation too; once such a check went
    // unanswered, nothing more is waited for until a new check is asked for.
    if (s_ControllerAway.load()) {
        if (s_AwayCheckSpent.load()) {
            DEBUG_PRINT(DBG_DETAIL, "VeskPacketExchange: Nimo is not answering; not sent\n");
            return 110;
        }
        if (awayCheck(ch, timeoutMs) != 0)
            return 110;
    }
    int rc = 0;
    for (int pass = 0; pass < 2; ++pass) {
        if (!ch->Driver || ch->NeedsReset) {
            rc = createAndPrepareChannel(ch);
            if (rc != 0) {
                DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: CreateAndPrepareChannel failed (%d)\n", rc);
                return rc;
            }
        } else if ((rc = loginIfPending(ch)) != 0) {
            return rc;
        }
        if (ch->SecurityEnabled && ch->NegotiationPending) {
            ch->Preparing = 1;
            rc = VeskSec_NegotiateEncryption(ch);
            ch->Preparing = 0;
            if (rc != 0) {
                DEBUG_PRINT(DBG_ERROR, "VeskPacketExchange: NegotiateEncryption failed (%d)\n", rc);
                return rc;
            }
            ch->NegotiationPending = 0;
        }
        rc = packetExchange(ch, request, response, responseLength, timeoutMs);
        if (rc == 0)
            controllerAnswered();
        if (rc == 0 || !ch->NeedsReset || !ch->AutoReset || pass == 1)
            return rc;
    }
    return rc;
}

int VeskPacketExchange(HCHANNEL channel, const VESK::PACKET *request, VESK::PACKET *response, int responseLength)
{
    return VeskPacketExchangeSpecifyTimeout(channel, request, response, responseLength, 0);
}

int VeskSend(HCHANNEL channel, const VESK::PACKET *packet)
{
    if (int rc = checkHandle("VeskSend", channel))
        return rc;
    if (!packet) {
        DEBUG_PRINT(DBG_ERROR, "VeskSend: Invalid parameter: pPacket == NULL\n");
        return 22;
    }
    _CHANNEL *ch = channel;
    std::lock_guard<std::recursive_mutex> lock(ch->Mutex);
    if (ch->Preparing)
        return sendPacket(ch, packet);
    if (ch->NeedsReset) {
        DEBUG_PRINT(DBG_WARNING, "VeskSend: Channel needs to be reset\n");
        return 32;
    }
    if (int rc = ch->Driver ? loginIfPending(ch) : createAndPrepareChannel(ch))
        return rc;
    int rc = sendPacket(ch, packet);
    if (rc != 0)
        DEBUG_PRINT(DBG_ERROR, "VeskSend: SendPacket failed (%d)\n", rc);
    // A later VeskRecv has no request to judge its packet by.
    ch->ReplyMode = VESK_REPLY_BY_HEADER;
    return rc;
}

int VeskRecvSpecifyTimeout(HCHANNEL channel, VESK::PACKET *buffer, int bufferLength, int timeoutMs)
{
    if (int rc = checkHandle("VeskRecv", channel))
        return rc;
    if (!buffer || bufferLength < 8) {
        DEBUG_PRINT(DBG_ERROR, "VeskRecv: Invalid parameter: pPacket == NULL\n");
        return 22;
    }
    if (timeoutMs < 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskRecv: Invalid parameter: RecvTimeout < 0\n");
        return 22;
    }
    _CHANNEL *ch = channel;
    std::lock_guard<std::recursive_mutex> lock(ch->Mutex);
    if (timeoutMs == 0)
        timeoutMs = static_cast<int>(ch->RecvTimeout);
    if (!ch->Preparing) {
        if (ch->NeedsReset) {
            DEBUG_PRINT(DBG_WARNING, "VeskRecv: Channel needs to be reset\n");
            return 32;
        }
        if (int rc = ch->Driver ? loginIfPending(ch) : createAndPrepareChannel(ch))
            return rc;
    } else if (!ch->Driver) {
        return 32;
    }
    ch->ReplyMode = VESK_REPLY_BY_HEADER;
    int received = 0;
    int rc = recvPacket(ch, buffer, bufferLength, timeoutMs, &received);
    if (rc == 110 || rc == 11) {
        DEBUG_PRINT(DBG_ERROR, "VeskRecv: RecvPacket timeout\n");
        return rc;
    }
    if (rc != 0)
        return rc;
    if (buffer->Header.PacketLength > bufferLength)
        return 34;
    if (received < buffer->Header.PacketLength && buffer->Header.Command != VESK_ERROR_REPLY)
        return 71;
    return 0;
}

int VeskRecv(HCHANNEL channel, VESK::PACKET *buffer, int bufferLength)
{
    return VeskRecvSpecifyTimeout(channel, buffer, bufferLength, 0);
}

int VeskGetSessionKey(HCHANNEL channel, uint8_t *key, int *length)
{
    if (int rc = checkHandle("VeskGetSessionKey", channel))
        return rc;
    if (!key || !length)
        return 22;
    _CHANNEL *ch = channel;
    std::lock_guard<std::recursive_mutex> lock(ch->Mutex);
    if (ch->Preparing)
        return 84;
    if (ch->NeedsReset && !ch->AutoReset)
        return 32;
    if (!ch->SecurityEnabled) {
        DEBUG_PRINT(DBG_WARNING, "VeskGetSessionKey: Not using session keys\n");
        return 95;
    }
    if (int rc = (!ch->Driver || ch->NeedsReset) ? createAndPrepareChannel(ch) : loginIfPending(ch))
        return rc;
    if (!ch->SecurityEnabled) {
        DEBUG_PRINT(DBG_WARNING, "VeskGetSessionKey: Not using session keys\n");
        return 95;
    }
    int rc = VeskSec_GetSessionKey(ch, key, length);
    if (rc == 95)
        DEBUG_PRINT(DBG_WARNING, "VeskGetSessionKey: Not using session keys\n");
    return rc;
}

namespace {
std::atomic<unsigned> s_KeptStatusEpoch{0};
} // namespace

void VeskKeepStatusReply(_CHANNEL *channel, const uint8_t *reply, int length)
{
    if (!channel || !reply || length <= 0)
        return;
    if (length > VESK_STATUS_REPLY_SIZE)
        length = VESK_STATUS_REPLY_SIZE;
    std::lock_guard<std::recursive_mutex> lock(channel->Mutex);
    if (!channel->Driver)
        return;
    std::memcpy(channel->KeptStatus, reply, static_cast<std::size_t>(length));
    channel->KeptStatusLength = length;
    channel->KeptStatusAt = VESK::detail::Now();
    channel->KeptStatusEpoch = s_KeptStatusEpoch.load();
}

void VeskForgetKeptStatusReplies(void)
{
    ++s_KeptStatusEpoch;
}

int VeskGetKeptStatusReply(HCHANNEL channel, uint8_t *reply, int length)
{
    if (int rc = checkHandle("VeskGetKeptStatusReply", channel))
        return rc;
    if (!reply || length < 8)
        return 22;
    _CHANNEL *ch = channel;
    std::lock_guard<std::recursive_mutex> lock(ch->Mutex);
    if (!ch->Driver || ch->NeedsReset || ch->KeptStatusLength == 0)
        return 2;
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(VESK::detail::Now() - ch->KeptStatusAt);
    if (age.count() < 0 || age.count() >= VESK_STATUS_KEPT_MS || ch->KeptStatusEpoch != s_KeptStatusEpoch.load()) {
        ch->KeptStatusLength = 0;
        return 2;
    }
    const int n = ch->KeptStatusLength < length ? ch->KeptStatusLength : length;
    std::memset(reply, 0, static_cast<std::size_t>(length));
    std::memcpy(reply, ch->KeptStatus, static_cast<std::size_t>(n));
    return 0;
}
