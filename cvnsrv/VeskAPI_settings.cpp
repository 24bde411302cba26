// VESK channel library: the settings of the module and of a channel (waits, automatic reset,
// callbacks, the session key), the channel object and the test hooks.
#include "VeskAPI.h"
#include "VeskAPI.private.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "DebugPrintImpl.h"
#include "VeskSecurity.h"

using namespace vesk_state;

int VeskGetDefaultRecvTimeout(int *timeoutMs)
{
    if (!initialized())
        return 84;
    if (!timeoutMs)
        return 22;
    *timeoutMs = s_DefaultRecvTimeout.load();
    return 0;
}

int VeskSetDefaultRecvTimeout(int timeoutMs)
{
    if (!initialized())
        return 84;
    if (timeoutMs <= 0)
        return 22;
    // VeskSetRecvTimeout resolves its own zero to this value when called, so zero is refused here
    // and a channel can't be given an empty default.
    s_DefaultRecvTimeout = timeoutMs;
    return 0;
}

int VeskGetRecvTimeout(HCHANNEL channel, int *timeoutMs)
{
    if (int rc = checkHandle("VeskGetRecvTimeout", channel))
        return rc;
    if (!timeoutMs)
        return 22;
    *timeoutMs = static_cast<int>(channel->RecvTimeout);
    return 0;
}

int VeskSetRecvTimeout(HCHANNEL channel, int timeoutMs)
{
    if (int rc = checkHandle("VeskSetRecvTimeout", channel))
        return rc;
    if (timeoutMs < 0)
        return 22;
    // Zero takes the module default as it stands now. With a default of 5000, a channel set to 0
    // holds 5000 and keeps it when VeskSetDefaultRecvTimeout later changes the default.
    channel->RecvTimeout = static_cast<uint32_t>(timeoutMs == 0 ? s_DefaultRecvTimeout.load() : timeoutMs);
    return 0;
}

int VeskGetAutoReset(HCHANNEL channel, int *autoReset)
{
    if (int rc = checkHandle("VeskGetAutoReset", channel))
        return rc;
    if (!autoReset)
        return 22;
    *autoReset = channel->AutoReset ? 1 : 0;
    return 0;
}

int VeskSetAutoReset(HCHANNEL channel, int autoReset)
{
    if (int rc = checkHandle("VeskSetAutoReset", channel))
        return rc;
    channel->AutoReset = autoReset ? 1 : 0;
    return 0;
}

// Returns no code, so a caller with a bad handle isn't told that the event was not set.
void VeskSetAbortEvent(HCHANNEL channel, void *event)
{
    if (checkHandle("VeskSetAbortEvent", channel) == 0)
        channel->AbortEvent = event;
}

int VeskSetInitCallback(HCHANNEL channel, VESK_INIT_CALLBACK callback, void *context)
{
    if (int rc = checkHandle("VeskSetInitCallback", channel))
        return rc;
    // Takes effect at the next preparation: the callback runs there as the last step after the
    // login, and a nonzero result fails the preparation and closes the driver channel. Null turns
    // it off.
    channel->InitCallback = callback;
    channel->InitContext = context;
    return 0;
}

namespace VESK {

Channel::Channel(CHANNELPURPOSE purpose)
{
    m_status = VeskCreateSpecial(&m_handle, purpose);
    m_owned = true;
}

int Channel::Close()
{
    if (!m_handle) {
        m_status = 0;
        return 0;
    }
    if (!m_owned) {
        m_status = 95;
        return 95;
    }
    m_status = VeskClose(m_handle);
    // The handle is dropped whatever VeskClose returned, so a second Close finds none and returns
    // 0.
    m_handle = nullptr;
    m_owned = false;
    return m_status;
}

// Skips the numbers 0xFFFF and 0, which are neighbours once the counter is cut to 16 bits, so two
// redraws get past both. From a counter of 0xFFFE the draws are 0xFFFF, 0x10000 (low half 0) and
// 0x10001, and 1 is returned.
uint16_t Channel::GetNextSequenceNumber()
{
    uint32_t value = s_SequenceCounter.fetch_add(1) + 1;
    for (int i = 0; i < 2; ++i) {
        uint16_t low = static_cast<uint16_t>(value);
        if (low != 0xFFFF && low != 0)
            break;
        value = s_SequenceCounter.fetch_add(1) + 1;
    }
    return static_cast<uint16_t>(value);
}

void Channel::UpdateSequenceNumber(PACKET *packet)
{
    if (packet)
        packet->Header.SequenceNumber = GetNextSequenceNumber();
}

namespace detail {

void SetSequenceCounter(uint32_t value)
{
    // The next number drawn is one above this value: after 5, GetNextSequenceNumber returns 6.
    s_SequenceCounter = value;
}

void SetWaitScale(int scale)
{
    s_WaitScale = scale;
}

void SetRecvWaitCap(int milliseconds)
{
    s_RecvWaitCap = milliseconds;
}

void SetClock(Clock clock)
{
    s_Clock = clock;
}

std::chrono::steady_clock::time_point Now()
{
    Clock clock = s_Clock.load();
    return clock ? clock() : std::chrono::steady_clock::now();
}

void Sleep(unsigned milliseconds)
{
    int scale = s_WaitScale.load();
    // A scale of zero or less drops the wait altogether; otherwise it multiplies it, so 100 ms at
    // scale 2 sleeps 200 ms.
    if (scale > 0 && milliseconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds * scale));
}

} // namespace detail
} // namespace VESK
