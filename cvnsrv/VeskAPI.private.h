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

struct _CHANNEL;

// The module's state shared by its files (VeskAPI.cpp, VeskAPI_settings.cpp,
// VeskOpening.cpp, VeskAlongside.cpp, VeskHelper.cpp).
namespace vesk_state {
extern std::atomic<int> s_DefaultRecvTimeout;
extern std::atomic<uint32_t> s_SequenceCounter;
extern std::atomic<int> s_WaitScale;
extern std::atomic<int> s_RecvWaitCap;
extern std::atomic<VESK::detail::Clock> s_Clock;
extern std::atomic<VESK_WAIT_NOTICE> s_WaitNotice;
extern std::atomic<VESK_REPLY_NOTICE> s_ReplyNotice;
// Whether VeskInitialize() was called more often than VeskTerminate().
bool initialized();
// Common refusal of a public operation; 0 when the handle may be used.
int checkHandle(const char* op, HCHANNEL channel);
// A new channel record, its driver channel not open yet.
int createChannel(HCHANNEL* out, CHANNELPURPOSE purpose);
// The steps of an opening: the driver channel (one attempt for a channel
// opened beside another, else up to five, 2 s apart), the late packets
// drained, the keys (generation, key agreement); closing the driver channel.
int createDriverChannel(_CHANNEL* ch);
void drainRecvQueue(_CHANNEL* ch);
int prepareKeys(_CHANNEL* ch);
void closeDriver(_CHANNEL* ch);
// A whole opening (or reopening, a reset): 0, 13 when refused, 110 at once
// while awayCheckSpent(), else 32.
int createAndPrepareChannel(_CHANNEL* ch);
// The controller is taken for away and the check since went unanswered.
bool awayCheckSpent();
// The login a channel prepared beside another makes on its first use.
int loginIfPending(_CHANNEL* ch);
// Any reply came: the controller is not away, and the reply notice is given.
void controllerAnswered();
} // namespace vesk_state

// The channel opened beside the first purpose-0 channel (VeskSetOpenAlongside,
// VeskAlongside.cpp).
namespace vesk_alongside {
// Called by an opening that holds its device: starts the one beside it when
// it is the process's first purpose-0 opening and the mode is on.
void openBeside(const _CHANNEL* first);
// The channel prepared beside, once its preparation ended well (it logs in on
// its first use); null when there is none or it would not serve (then closed).
_CHANNEL* take();
// VeskClose of a channel still beside: its preparation is cancelled first.
void giveBack(_CHANNEL* ch);
// VeskTerminate and the process's exit: one still beside is closed.
void closeLeft();
} // namespace vesk_alongside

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
    // Prepared beside another without its login, which its first use makes.
    bool LoginPending;
    // The opening asked for the status while learning the generation: its key
    // agreement uses that reply.
    bool StatusFresh;
};

// Keeps a status reply received on the channel's current opening.
void VeskKeepStatusReply(_CHANNEL* channel, const uint8_t* reply, int length);
