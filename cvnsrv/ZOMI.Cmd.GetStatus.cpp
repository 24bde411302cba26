/*
 * Runs the status, flash and information commands and decodes the status reply into generation,
 * version, date and security state. Each Nimo query builds its command inside withChannel, runs it
 * and takes what it needs from the reply before the command, which holds the reply buffer, goes
 * out of scope. The status reply comes either from the answer kept for the channel's handle or
 * from a new exchange, whose reply is then kept in turn. The first successful version query also
 * fills s_Generation, and GetGeneration answers from that afterwards.
 */
#include "ZOMI.Cmd.GetStatus.h"

#include <cstdio>
#include <cstring>

#include "DebugPrintImpl.h"
#include "VeskAPI.private.h"

namespace {
// The getters read as far as offset 72, so Run refuses a reply of fewer than 73 bytes before they
// are used.
constexpr uint32_t kStatusFields = 73; // through the security-state byte
}

namespace ZOMI {
namespace CMD {

GetStatus::GetStatus(VESK::Channel *channel)
    : COMMAND(channel, m_req, RequestLength, Command, m_resp, ResponseLength, 0, true)
{}

bool GetStatus::Run(int timeoutMs)
{
    Prepare();
    // The channel's opening asked the same question a moment ago (a key
    // agreement starts with it): the same opening gets that answer again.
    HCHANNEL handle = m_channel ? m_channel->GetHandle() : nullptr;
    // The length test reads the header in m_resp, so it must come after the kept reply has been
    // fetched. A missing or short kept reply falls through to a real exchange.
    if (handle && VeskGetKeptStatusReply(handle, m_resp, static_cast<int>(ResponseLength)) == 0 &&
        GetReceivedLength() >= kStatusFields) {
        // No exchange ran, so both statuses are set by hand before the reply is checked;
        // m_transactionStatus would otherwise still hold its starting value of 84.
        m_transactionStatus = 0;
        m_commandStatus = 0;
        CheckResponseForError();
        m_channel->SetLastStatus(0);
        return m_commandStatus == 0;
    }
    if (!ExecuteCommand(timeoutMs))
        return false;
    if (GetReceivedLength() < kStatusFields) {
        DEBUG_PRINT(DBG_ERROR, "ZOMI::CMD::GetStatus: Status reply too short (%u)\n", GetReceivedLength());
        // The exchange itself succeeded, so the failure has to be recorded here for ReportFailure
        // to see it.
        m_transactionStatus = 71;
        return false;
    }
    // Kept only after the length check, so a short reply is not handed to the next command on this
    // handle.
    if (handle)
        VeskKeepStatusReply(handle, m_resp, static_cast<int>(GetReceivedLength()));
    return true;
}

// The type byte at 68 decides: 0 to 3 give 1, 4 gives 2 and 5 gives 3. From 6 up, byte 71 holds
// the number itself, with 3 used when it is 0: type 6 with byte 71 at 5 gives 5. The result is
// therefore at least 1.
int GetStatus::GenerationFromReply(const uint8_t *reply)
{
    uint8_t type = reply[68];
    if (type < 4)
        return 1;
    if (type == 4)
        return 2;
    if (type == 5)
        return 3;
    return reply[71] != 0 ? reply[71] : 3;
}

int GetStatus::GetGeneration() const
{
    return GenerationFromReply(m_resp);
}

int GetStatus::GetMajor() const
{
    return m_resp[17];
}

int GetStatus::GetMinor() const
{
    return m_resp[16];
}

DATE GetStatus::GetDate() const
{
    DATE date;
    std::memcpy(&date, m_resp + 18, sizeof(date));
    return date;
}

// Byte 72 counts only from generation 5 on; earlier generations report 3 whatever the reply holds
// there.
int GetStatus::GetSecurityState() const
{
    return GetGeneration() > 4 ? m_resp[72] : 3;
}

// The minor number is padded to two digits and the date is month first: 5, 2, 7 and 9 March 2021
// give "Nimo 5 version 2.07 (03/09/2021)". A zero date drops the bracketed part.
std::string GetStatus::FormatFirmwareVersion(int generation, int major, int minor, const DATE &date)
{
    char suffix[32] = "";
    if (!date.IsZero())
        std::snprintf(suffix, sizeof(suffix), " (%02d/%02d/%04d)", date.Month(), date.Day(), date.Year());
    char text[96];
    std::snprintf(text, sizeof(text), "Nimo %d version %d.%02d%s", generation, major, minor, suffix);
    return text;
}

std::string GetStatus::GetFirmwareVersionString() const
{
    return FormatFirmwareVersion(GetGeneration(), GetMajor(), GetMinor(), GetDate());
}

LegacyFlash::LegacyFlash(VESK::Channel *channel)
    : COMMAND(channel, m_req, RequestLength, Command, m_resp, ResponseLength, 0, true)
{}

bool LegacyFlash::GetPassString(std::string &pass)
{
    pass.clear();
    Prepare();
    uint32_t sub = 4;
    std::memcpy(m_req + 8, &sub, 4);
    if (!ExecuteCommand(0))
        return false;
    uint32_t received = GetReceivedLength();
    // The string starts at offset 66, and its NUL is looked for in the received bytes only. A
    // reply of 66 bytes or fewer has nothing to search and counts as unterminated.
    const void *end = received > 66 ? std::memchr(m_resp + 66, 0, received - 66) : nullptr;
    if (!end) {
        DEBUG_PRINT(DBG_ERROR, "Nimo::GetPassString: Pass string is not terminated\n");
        m_transactionStatus = 71;
        return false;
    }
    pass = reinterpret_cast<const char *>(m_resp + 66);
    return true;
}

GetWexelInfo::GetWexelInfo(VESK::Channel *channel)
    : COMMAND(channel, m_req, RequestLength, Command, m_resp, ResponseLength, 0, true)
{}

// Unlike GetStatus::Run, this does not check the reply's length, so true says nothing about how
// many bytes arrived.
bool GetWexelInfo::Run(int timeoutMs)
{
    Prepare();
    return ExecuteCommand(timeoutMs);
}

} // namespace CMD
} // namespace ZOMI

namespace Nimo {

// 0 means no version query has succeeded yet, which is unambiguous because a decoded generation is
// at least 1.
int s_Generation = 0;

namespace {

using detail::withChannel;

bool queryStatus(ZOMI::CMD::GetStatus &command, const char *name)
{
    if (command.Run(0))
        return true;
    ReportFailure(name, command);
    return false;
}

} // namespace

bool GetFirmwareVersion(VESK::Channel *channel, int *major, int *minor, int *generation, ZOMI::DATE *date)
{
    return withChannel(channel, [&](VESK::Channel *ch) {
        ZOMI::CMD::GetStatus command(ch);
        if (!queryStatus(command, "Nimo::GetFirmwareVersion"))
            return false;
        if (s_Generation == 0)
            s_Generation = command.GetGeneration();
        // Each output pointer may be null, and after a failed query none of them has been written.
        if (major)
            *major = command.GetMajor();
        if (minor)
            *minor = command.GetMinor();
        if (generation)
            *generation = command.GetGeneration();
        if (date)
            *date = command.GetDate();
        return true;
    });
}

bool GetFirmwareVersion(VESK::Channel *channel, cvnsrv::FwVersion *version)
{
    int major = 0, minor = 0, generation = 0;
    ZOMI::DATE date = {};
    if (!GetFirmwareVersion(channel, &major, &minor, &generation, &date))
        return false;
    if (version) {
        version->generation = generation;
        version->major = major;
        version->minor = minor;
        // A zero date would decode as year 1990, month 0, day 0, so all three fields are stored as
        // 0 instead.
        version->year = date.IsZero() ? 0 : date.Year();
        version->month = date.IsZero() ? 0 : date.Month();
        version->day = date.IsZero() ? 0 : date.Day();
    }
    return true;
}

uint32_t GetPackedFirmwareVersion(VESK::Channel *channel)
{
    int major = 0, minor = 0, generation = 0;
    if (!GetFirmwareVersion(channel, &major, &minor, &generation, nullptr))
        return 0;
    // Generation 5, version 2.70 packs to 0x05024600, so values compare in version order. The low
    // byte stays 0, and a result of 0 means the query failed.
    return static_cast<uint32_t>(generation) << 24 | static_cast<uint32_t>(major & 0xFF) << 16 |
           static_cast<uint32_t>(minor & 0xFF) << 8;
}

int GetGeneration(VESK::Channel *channel)
{
    if (s_Generation != 0)
        return s_Generation;
    int generation = 0;
    if (!GetFirmwareVersion(channel, nullptr, nullptr, &generation, nullptr))
        return 0;
    // The successful call above has filled s_Generation if it was still 0.
    return s_Generation;
}

int GetSecurityState(VESK::Channel *channel)
{
    return withChannel(channel, [&](VESK::Channel *ch) {
        ZOMI::CMD::GetStatus command(ch);
        if (!queryStatus(command, "Nimo::GetSecurityState"))
            return 0;
        return command.GetSecurityState();
    });
}

std::string GetFirmwareVersionString(VESK::Channel *channel)
{
    return withChannel(channel, [&](VESK::Channel *ch) {
        ZOMI::CMD::GetStatus command(ch);
        // Both returns must be std::string, because the lambda's return type is deduced from them
        // and sets the type of withChannel's result.
        if (!queryStatus(command, "Nimo::GetFirmwareVersionString"))
            return std::string();
        return command.GetFirmwareVersionString();
    });
}

std::string GetPassString(VESK::Channel *channel)
{
    return withChannel(channel, [&](VESK::Channel *ch) {
        ZOMI::CMD::LegacyFlash command(ch);
        std::string pass;
        if (!command.GetPassString(pass)) {
            ReportFailure("Nimo::GetPassString", command);
            return std::string();
        }
        return pass;
    });
}

} // namespace Nimo
