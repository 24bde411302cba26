// The channel record behind an HCHANNEL. Private to the channel library: the
// packet layer and the security layer use it; callers only hold the handle.
#pragma once

#include <cstdint>
#include <mutex>

#include "VeskAPI.h"
#include "VrexCi.Linux.h"

#include <atomic>
#include <chrono>

constexpr int VESK_STATUS_REPLY_SIZE = 100;

// The module's state shared by its two files (VeskAPI.cpp, VeskAPI_settings.cpp).
namespace vesk_state {
extern std::atomic<int> s_DefaultRecvTimeout;
extern std::atomic<uint32_t> s_SequenceCounter;
extern std::atomic<int> s_WaitScale;
extern std::atomic<int> s_RecvWaitCap;
extern std::atomic<VESK::detail::Clock> s_Clock;
// Whether VeskInitialize() was called more often than VeskTerminate().
bool initialized();
// Common refusal of a public operation; 0 when the handle may be used.
int checkHandle(const char* op, HCHANNEL channel);
} // namespace vesk_state

// How the reply of an exchange is judged (_CHANNEL::ReplyMode).
enum : uint32_t { VESK_REPLY_BY_HEADER = 0, VESK_REPLY_PLAIN = 1, VESK_REPLY_ENCRYPTED = 2 };

struct _CHANNEL {
    uint8_t Signature[8];
    uint32_t Purpose;
    uint64_t SendQueueDepth, SendPacketSize, RecvQueueDepth, RecvPacketSize;
    uint32_t Priority;
    uint32_t RecvTimeout;
    VREXCI_HANDLE Driver;
    void* AbortEvent;
    std::recursive_mutex Mutex;
    VESK_INIT_CALLBACK InitCallback;
    void* InitContext;
    uint32_t SecurityEnabled;
    VESKSEC_CONTEXT* Security;
    uint8_t *RecvBuffer, *SendBuffer, *SpareBuffer;
    uint32_t NegotiationPending;
    uint32_t NeedsReset;
    uint32_t AutoReset;
    uint32_t Preparing;
    int32_t ChannelNumber;
    _CHANNEL *Prev, *Next;
    // How the reply of the current exchange is judged: by its own header (no
    // request, or the request went plain), or as encrypted with the request's
    // command (the request went encrypted). VESK_REPLY_PLAIN is no longer set
    // and is judged by the header too.
    uint32_t ReplyMode;
    uint16_t ExpectedCommand;
    // The status reply the current opening received (length 0: none) and
    // when it came; see VeskGetKeptStatusReply.
    uint8_t KeptStatus[VESK_STATUS_REPLY_SIZE];
    int KeptStatusLength;
    std::chrono::steady_clock::time_point KeptStatusAt;
    unsigned KeptStatusEpoch;
    // Opened beside another channel for the next caller and not handed out yet.
    bool Alongside;
};

// Keeps a status reply received on the channel's current opening.
void VeskKeepStatusReply(_CHANNEL* channel, const uint8_t* reply, int length);
