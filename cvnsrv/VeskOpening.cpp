// The opening of a channel: its driver channel, the late packets drained,
// the keys (the generation learned on its own device while unknown, the key
// agreement) and the login; a channel prepared beside another logs in on its
// first use.
#include "VeskAPI.h"
#include "VeskAPI.private.h"

#include "DebugPrintImpl.h"
#include "VeskSecurity.h"

using namespace vesk_state;

namespace vesk_state {

void closeDriver(_CHANNEL *ch)
{
    if (ch->Driver) {
        VrexCiClose(ch->Driver);
        ch->Driver = nullptr;
    }
    ch->ChannelNumber = -1;
    ch->KeptStatusLength = 0;
    ch->StatusFresh = 0;
    ch->LoginPending = 0;
}

int createDriverChannel(_CHANNEL *ch)
{
    int ci = 0;
    // A channel opened beside another takes a free device or none: it never
    // waits for one that another opening might need.
    const int attempts = ch->Alongside ? 1 : 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt) {
            DEBUG_PRINT(DBG_WARNING, "CreateChannel: Retrying VrexCiCreate\n");
            VESK::detail::Sleep(2000);
        }
        VREXCI_HANDLE h = nullptr;
        ci = VrexCiCreate(nullptr, &h, ch->SendQueueDepth, ch->SendPacketSize, ch->RecvQueueDepth, ch->RecvPacketSize,
                          ch->Priority);
        if (ci == CI_SUCCESS) {
            ch->Driver = h;
            ch->ChannelNumber = VrexCiGetChannelNumber(h, nullptr);
            return 0;
        }
        DEBUG_PRINT(DBG_ERROR, "CreateChannel: VrexCiCreate failed (CiStatus=%d)\n", ci);
        if (ci == CI_NO_DEVICE || ci == CI_ACCESS_DENIED)
            break;
    }
    return CiStatusToSystemErrorCode(ci);
}

void drainRecvQueue(_CHANNEL *ch)
{
    int drained = 0;
    bool packet = false;
    for (int i = 0; i < 8 && ch->Driver; ++i) {
        uint8_t buffer[8];
        int status = 0;
        const uint32_t got = VrexCiRecv(ch->Driver, buffer, sizeof(buffer), &status, nullptr);
        if (status != CI_SUCCESS)
            break;
        ++drained;
        packet = packet || got >= 8;
    }
    if (drained)
        DEBUG_PRINT(DBG_WARNING, "DrainRecvQueue: Drained %d packet(s)\n", drained);
    // A late reply is a reply: the controller is there.
    if (packet)
        controllerAnswered();
}

int prepareKeys(_CHANNEL *ch)
{
    if (!ch->SecurityEnabled)
        return 0;
    const int supported = VeskSec_SupportedOnOpening(ch);
    if (supported == 0) {
        ch->SecurityEnabled = 0;
        DEBUG_PRINT(DBG_DETAIL, "PrepareChannel: Encryption is not supported\n");
        return 0;
    }
    if (supported < 0)
        return 84;
    ch->NegotiationPending = 1;
    const int rc = VeskSec_NegotiateEncryption(ch);
    if (rc == 0) {
        ch->NegotiationPending = 0;
    } else if (rc == 95) {
        DEBUG_PRINT(DBG_DETAIL, "PrepareChannel: Encryption not required for CHANNEL %p (%d)\n", (void *)ch, rc);
        ch->SecurityEnabled = 0;
        ch->NegotiationPending = 0;
    } else {
        DEBUG_PRINT(DBG_ERROR, "PrepareChannel: NegotiateEncryption failed for CHANNEL %p (%d)\n", (void *)ch, rc);
        return rc;
    }
    return 0;
}

} // namespace vesk_state

namespace {

// The login and the init callback: the last steps of a preparation.
int prepareLogin(_CHANNEL *ch)
{
    int rc = 0;
    if (ch->SecurityEnabled) {
        rc = VeskSec_Authenticate(ch);
        if (rc == 95) {
            DEBUG_PRINT(DBG_DETAIL, "PrepareChannel: Authentication not required for CHANNEL %p (%d)\n", (void *)ch,
                        rc);
        } else if (rc != 0) {
            DEBUG_PRINT(DBG_ERROR, "PrepareChannel: Authentication failed for CHANNEL %p (%d)\n", (void *)ch, rc);
            return rc;
        }
    }
    if (ch->InitCallback) {
        rc = ch->InitCallback(ch, ch->InitContext);
        if (rc != 0) {
            DEBUG_PRINT(DBG_ERROR, "PrepareChannel: InitCallback failed for CHANNEL %p (%d)\n", (void *)ch, rc);
            return rc;
        }
    }
    return 0;
}

int endPreparation(_CHANNEL *ch, int failing)
{
    if (!failing) {
        ch->NeedsReset = 0;
        return 0;
    }
    closeDriver(ch);
    return failing == 13 ? 13 : 32;
}

} // namespace

namespace vesk_state {

int createAndPrepareChannel(_CHANNEL *ch)
{
    // An opening's key steps wait for replies as any exchange does; once a
    // check of the away controller went unanswered, a reset (the health log's
    // after each failed write, a session key's) waits for nothing either.
    if (awayCheckSpent()) {
        DEBUG_PRINT(DBG_DETAIL, "CreateOrResetChannel: Nimo is not answering; not prepared\n");
        return 110;
    }
    ch->KeptStatusLength = 0;
    ch->StatusFresh = 0;
    ch->LoginPending = 0;
    VREXCI_HANDLE old = nullptr;
    const bool first = !ch->Driver;
    if (ch->Driver) {
        DEBUG_PRINT(DBG_DETAIL, "CreateOrResetChannel: Will close VrexCi channel %p\n", (void *)ch->Driver);
        old = ch->Driver;
        ch->Driver = nullptr;
        ch->ChannelNumber = -1;
        VESK::detail::Sleep(100);
    }
    int rc = createDriverChannel(ch);
    if (old) {
        VrexCiClose(old);
        if (rc != 0) {
            rc = createDriverChannel(ch);
            if (rc != 0)
                return rc;
        }
    } else if (rc != 0) {
        return rc;
    }
    // With its own device held, the first opening starts the one beside it,
    // whose waits then pass with these.
    if (first)
        vesk_alongside::openBeside(ch);
    VESK::detail::Sleep(100);
    drainRecvQueue(ch);

    ch->Preparing = 1;
    int failing = prepareKeys(ch);
    if (!failing)
        failing = prepareLogin(ch);
    ch->Preparing = 0;
    return endPreparation(ch, failing);
}

// A channel prepared beside another logs in on its first use, with the
// credentials loaded by then, as a channel opened on first use would.
int loginIfPending(_CHANNEL *ch)
{
    if (!ch->LoginPending)
        return 0;
    ch->LoginPending = 0;
    ch->Preparing = 1;
    const int failing = prepareLogin(ch);
    ch->Preparing = 0;
    const int rc = endPreparation(ch, failing);
    if (rc != 0)
        DEBUG_PRINT(DBG_ERROR, "PrepareChannel: CHANNEL %p opened beforehand failed its login (%d)\n", (void *)ch, rc);
    return rc;
}

} // namespace vesk_state
