// The channel opened beside the first purpose-0 channel of a process
// (VeskSetOpenAlongside): made once, opened and keyed on a helper thread while
// the first opening passes its own waits, and handed to the next VeskCreate of
// purpose 0. It is prepared only as far as the caller will use it as it is:
// it logs in on its first use, with the credentials loaded by then; it takes a
// free device in one attempt or none, so it never holds one another opening
// waits for; and its helper calls nothing outside the library.
#include "VeskAPI.h"
#include "VeskAPI.private.h"

#include <cstdlib>
#include <mutex>

#include "DebugPrintImpl.h"
#include "VeskHelper.h"
#include "VeskSecurity.h"

using namespace vesk_state;

namespace {

struct Beside {
    _CHANNEL *channel = nullptr;
    CVeskHelper helper;
};

std::atomic<bool> s_On{false};
// Guards the slot and whether this process made its channel beside; held
// only to move a pointer, never across a preparation or a close.
std::mutex s_Mutex;
bool s_Made = false;
// On the heap: a process that ends without VeskTerminate must not destroy a
// helper whose thread still runs before the exit handler has closed it.
Beside *s_Beside = nullptr;

// The helper's work: the opening's steps up to and with the key agreement.
int prepare(_CHANNEL *ch, const std::atomic<bool> &cancelled)
{
    std::lock_guard<std::recursive_mutex> hold(ch->Mutex);
    int rc = createDriverChannel(ch);
    if (rc != 0)
        return rc;
    VESK::detail::Sleep(100);
    if (cancelled)
        return 32;
    drainRecvQueue(ch);
    ch->Preparing = 1;
    const int failing = cancelled ? 32 : prepareKeys(ch);
    ch->Preparing = 0;
    if (failing) {
        closeDriver(ch);
        return failing == 13 ? 13 : 32;
    }
    ch->LoginPending = 1;
    ch->NeedsReset = 0;
    return 0;
}

Beside *takeSlot(const _CHANNEL *only)
{
    std::lock_guard<std::mutex> lock(s_Mutex);
    if (!s_Beside || (only && s_Beside->channel != only))
        return nullptr;
    Beside *taken = s_Beside;
    s_Beside = nullptr;
    return taken;
}

void closeAtExit()
{
    vesk_alongside::closeLeft();
}

} // namespace

namespace vesk_alongside {

void openBeside(const _CHANNEL *first)
{
    // Without crypto the channel's creation may ask the controller: not here.
    if (!s_On.load() || first->Purpose != 0 || first->Alongside || VeskSec_CryptoUnavailable())
        return;
    {
        std::lock_guard<std::mutex> lock(s_Mutex);
        if (s_Made || s_Beside)
            return;
        s_Made = true;
    }
    HCHANNEL channel = nullptr;
    if (createChannel(&channel, 0) != 0)
        return;
    channel->Alongside = true;
    Beside *beside = new (std::nothrow) Beside;
    if (!beside) {
        channel->Alongside = false;
        VeskClose(channel);
        return;
    }
    beside->channel = channel;
    DEBUG_PRINT(DBG_DETAIL, "VeskCreate: Opening CHANNEL %p beside CHANNEL %p\n", (void *)channel, (void *)first);
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(closeAtExit); });
    // Started before it can be taken; without a thread it is handed out
    // unprepared, and given back.
    beside->helper.start([channel](const std::atomic<bool> &cancelled) { return prepare(channel, cancelled); });
    std::lock_guard<std::mutex> lock(s_Mutex);
    s_Beside = beside;
}

_CHANNEL *take()
{
    Beside *beside = takeSlot(nullptr);
    if (!beside)
        return nullptr;
    _CHANNEL *ch = beside->channel;
    // The helper's notices are given out here, on the caller's thread.
    const int prepared = beside->helper.handOver();
    delete beside;
    ch->Alongside = false;
    if (prepared == 0 && ch->Driver && !ch->NeedsReset)
        return ch;
    VeskClose(ch);
    return nullptr;
}

void giveBack(_CHANNEL *ch)
{
    if (Beside *beside = takeSlot(ch)) {
        beside->helper.cancel();
        delete beside;
    }
    ch->Alongside = false;
}

void closeLeft()
{
    Beside *beside = takeSlot(nullptr);
    if (!beside)
        return;
    _CHANNEL *ch = beside->channel;
    beside->helper.cancel();
    delete beside;
    ch->Alongside = false;
    // Closed as VeskClose closes any channel: a session it holds is ended.
    VeskClose(ch);
}

} // namespace vesk_alongside

void VeskSetOpenAlongside(int on)
{
    std::lock_guard<std::mutex> lock(s_Mutex);
    s_On = on != 0;
    s_Made = false;
}
