// Packet layer of the host-to-controller channel (VESK). Functions return
// errno-style ints, 0 for success.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "VrexCi.Linux.h"

#pragma pack(push, 1)
// Header of every packet, little-endian.
struct VESKHDR {
    uint16_t PacketLength; // whole packet, header included
    uint16_t SequenceNumber;
    uint16_t Command; // 0xFFFF in a reply: error reply
    uint8_t Service;  // 0 controller commands, 0x11 health log
    uint8_t Flags;    // bit 0: secured packet
};
#pragma pack(pop)
static_assert(sizeof(VESKHDR) == 8, "VESKHDR is 8 bytes");

constexpr uint16_t VESK_ERROR_REPLY = 0xFFFF;
constexpr uint32_t VESK_ERROR_ACCESS_DENIED = 0xFFFF0004u;
constexpr uint8_t VESK_FLAG_SECURED = 0x01;
constexpr uint16_t VESK_PING_SEQUENCE = 0xFFEE;
constexpr uint16_t VESK_PING_COMMAND = 0x0FFF;

// The waits that decide how long a controller that takes requests and never
// answers can hold a caller.
// Once an exchange waited its whole time-out in vain, the controller is taken
// for away; the next exchange (and every reset-and-verify) first sends one
// ping and waits its own time-out for any reply. Unanswered, later exchanges
// fail at once until a reply comes or VeskRecheckControllerAway() is called.
//
// A reply still not there after this long is announced through the wait
// notice (VeskSetWaitNotice), once per exchange.
constexpr int VESK_WAIT_NOTICE_MS = 2000;
constexpr int VESK_MAX_PACKET = 4096;

typedef uint32_t CHANNELPURPOSE;

namespace VESK {

// A header followed by its payload: the packet's buffer holds the payload
// after the header (offset 8), reached through Bytes().
struct PACKET {
    VESKHDR Header;

    uint8_t *Bytes() { return reinterpret_cast<uint8_t *>(this); }
    const uint8_t *Bytes() const { return reinterpret_cast<const uint8_t *>(this); }
    void ClearPayload();
};

} // namespace VESK

struct _CHANNEL;
typedef _CHANNEL *HCHANNEL;
typedef int (*VESK_INIT_CALLBACK)(HCHANNEL channel, void *context);

struct VESKSEC_CONTEXT; // VeskSecurity.h

void VeskInitialize(void *reserved);
void VeskTerminate();
int VeskCreateSpecial(HCHANNEL *channel, CHANNELPURPOSE purpose);
int VeskCreate(HCHANNEL *channel);
int VeskClose(HCHANNEL channel);
int VeskNeedsReset(HCHANNEL channel);
int VeskResetSpecial(HCHANNEL channel, int force);
int VeskReset(HCHANNEL channel);
int VeskResetAndVerify(HCHANNEL channel, int limitSeconds);
int VeskPing(HCHANNEL channel);
// 1 while the controller is taken for away: an exchange waited its whole
// time-out for a reply, or a reset-and-verify ran out of time, and nothing
// has got through since.
int VeskIsControllerAway(void);
// 1 while the controller is taken for away and the check since went
// unanswered: exchanges and resets fail at once, nothing sent.
int VeskIsAwayCheckSpent(void);
// While the controller is taken for away, lets the next exchange check again
// (with its whole wait) instead of failing at once.
void VeskRecheckControllerAway(void);
// Called (on the waiting thread) when a reply has not come within
// VESK_WAIT_NOTICE_MS, with the whole wait in milliseconds; null for none. A
// helper thread of the library never calls it (nor the reply notice): what it
// noticed is given on the thread that takes its work over.
typedef void (*VESK_WAIT_NOTICE)(int waitMs);
void VeskSetWaitNotice(VESK_WAIT_NOTICE notice);
// Called (on the receiving thread) for every reply that comes from the
// controller, late ones too: the channel is making progress. Null for none.
typedef void (*VESK_REPLY_NOTICE)(void);
void VeskSetReplyNotice(VESK_REPLY_NOTICE notice);

int VeskPacketExchangeSpecifyTimeout(HCHANNEL channel, const VESK::PACKET *request, VESK::PACKET *response,
                                     int responseLength, int timeoutMs);
int VeskPacketExchange(HCHANNEL channel, const VESK::PACKET *request, VESK::PACKET *response, int responseLength);
int VeskSend(HCHANNEL channel, const VESK::PACKET *packet);
int VeskRecvSpecifyTimeout(HCHANNEL channel, VESK::PACKET *buffer, int bufferLength, int timeoutMs);
int VeskRecv(HCHANNEL channel, VESK::PACKET *buffer, int bufferLength);
int VeskGetSessionKey(HCHANNEL channel, uint8_t *key, int *length);

// The status reply the channel's current opening received (its key agreement
// asks for one), for a status command on the same opening to answer from: 0
// and the reply copied (at most `length` bytes) while the opening is the same,
// the reply younger than VESK_STATUS_KEPT_MS (a command's span, with a
// controller that answers slowly) and not forgotten since; 2 when there is
// none. VeskForgetKeptStatusReplies forgets every channel's (the service does
// at the start of each pass, so that a pass asks the controller afresh).
constexpr int VESK_STATUS_KEPT_MS = 300000;
int VeskGetKeptStatusReply(HCHANNEL channel, uint8_t *reply, int length);
void VeskForgetKeptStatusReplies(void);

// When on, the first opening of a purpose-0 channel in the process also opens
// one more purpose-0 channel on a helper thread, up to and with its key
// agreement, and the next VeskCreate of purpose 0 is handed that one (it logs
// in on its first use, with the credentials loaded by then), so that the two
// openings' fixed waits and key agreements run at the same time. For a process
// that opens a second channel of its own (the health log's); off by default.
// Each call with 1 allows one such opening again.
void VeskSetOpenAlongside(int on);

int VeskGetDefaultRecvTimeout(int *timeoutMs);
int VeskSetDefaultRecvTimeout(int timeoutMs);
int VeskGetRecvTimeout(HCHANNEL channel, int *timeoutMs);
int VeskSetRecvTimeout(HCHANNEL channel, int timeoutMs);
int VeskGetAutoReset(HCHANNEL channel, int *autoReset);
int VeskSetAutoReset(HCHANNEL channel, int autoReset);
void VeskSetAbortEvent(HCHANNEL channel, void *event);
int VeskSetInitCallback(HCHANNEL channel, VESK_INIT_CALLBACK callback, void *context);

// Driver status to errno-style result (the 42-entry table).
int CiStatusToSystemErrorCode(int ciStatus);

namespace VESK {

// The wrapper the controller commands take.
class Channel {
public:
    explicit Channel(CHANNELPURPOSE purpose = 0);
    // Wraps a handle owned elsewhere.
    explicit Channel(HCHANNEL handle, bool owned) : m_handle(handle), m_status(0), m_owned(owned) {}
    ~Channel() { Close(); }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    int Close();
    HCHANNEL GetHandle() const { return m_handle; }
    int GetLastStatus() const { return m_status; }
    void SetLastStatus(int status) { m_status = status; }
    bool IsOwned() const { return m_owned; }

    static void UpdateSequenceNumber(PACKET *packet);
    static uint16_t GetNextSequenceNumber();

private:
    HCHANNEL m_handle = nullptr;
    int m_status = 0;
    bool m_owned = false;
};

namespace detail {
// Test seams: the process-wide sequence counter, and the fixed waits (1 = real
// time; 0 makes every wait of the layer return at once).
void SetSequenceCounter(uint32_t value);
void SetWaitScale(int scale);
// Test seam: the longest a receive waits, in ms (0: no cap), so that fuzzing
// does not wait out a controller's time-out on every dropped reply.
void SetRecvWaitCap(int milliseconds);
void Sleep(unsigned milliseconds);
// Test seam: the clock the receive wait is measured with (null: the steady
// clock), so that a caller whose controller never answers late need not wait.
typedef std::chrono::steady_clock::time_point (*Clock)();
void SetClock(Clock clock);
std::chrono::steady_clock::time_point Now();
} // namespace detail

} // namespace VESK
