// Status, flash-information and information commands, and the controller
// queries built on them.
#pragma once

#include <cstdint>
#include <string>

#include "ZOMI.Cmd.BLOB.h"

namespace ZOMI {

#pragma pack(push, 1)
// Firmware date; bytes 2 and 3 hold day (bits 1-5), month (6-9), year-1990 (10-15).
struct DATE {
    // These bytes take no part in the decoded date, but IsZero requires them to be 0 as well.
    uint8_t Reserved[2];
    // 9 March 2021 is 9 << 1 | 3 << 6 | 31 << 10, which is 0x7CD2. Bit 0 is ignored.
    uint16_t Packed;
    bool IsZero() const { return Reserved[0] == 0 && Reserved[1] == 0 && Packed == 0; }
    int Day() const { return (Packed >> 1) & 0x1F; }
    int Month() const { return (Packed >> 6) & 0x0F; }
    // Six bits of year cover 1990 to 2053.
    int Year() const { return ((Packed >> 10) & 0x3F) + 1990; }
};
#pragma pack(pop)
// GetDate copies sizeof(DATE) bytes out of the reply, so a change of size would pull in
// neighbouring fields.
static_assert(sizeof(DATE) == 4, "ZOMI::DATE is 4 bytes");

namespace CMD {

// The getters read m_resp without checking it, so their values mean something only after Run has
// returned true.
class GetStatus : public COMMAND {
public:
    static constexpr uint16_t Command = 0x0002;
    static constexpr uint16_t RequestLength = 8;
    static constexpr uint32_t ResponseLength = 100;
    explicit GetStatus(VESK::Channel *channel);
    bool Run(int timeoutMs = 0);

    // Read a received reply.
    int GetGeneration() const;
    int GetMajor() const;
    int GetMinor() const;
    DATE GetDate() const;
    int GetSecurityState() const;
    std::string GetFirmwareVersionString() const;

    // Decoding of a status reply's bytes (shared with channel security).
    static int GenerationFromReply(const uint8_t *reply);
    static std::string FormatFirmwareVersion(int generation, int major, int minor, const DATE &date);

private:
    // The base constructor is given the addresses of both buffers, so they must live as long as
    // the command; the alignment suits their use as VESK::PACKET.
    alignas(8) uint8_t m_req[RequestLength];
    alignas(8) uint8_t m_resp[ResponseLength];
};

class LegacyFlash : public COMMAND {
public:
    static constexpr uint16_t Command = 0x0050;
    // The 8-byte header and the 4-byte sub-command at offset 8.
    static constexpr uint16_t RequestLength = 12;
    // With the string at offset 66, 123 bytes remain, enough for 122 characters and the NUL.
    static constexpr uint32_t ResponseLength = 189;
    explicit LegacyFlash(VESK::Channel *channel);
    bool GetPassString(std::string &pass);

private:
    alignas(8) uint8_t m_req[RequestLength];
    alignas(8) uint8_t m_resp[ResponseLength];
};

// Offers no decoding of its own; callers read the raw reply through Response().
class GetWexelInfo : public COMMAND {
public:
    static constexpr uint16_t Command = 0x0124;
    static constexpr uint16_t RequestLength = 8;
    static constexpr uint32_t ResponseLength = 24;
    explicit GetWexelInfo(VESK::Channel *channel);
    bool Run(int timeoutMs = 0);

private:
    alignas(8) uint8_t m_req[RequestLength];
    alignas(8) uint8_t m_resp[ResponseLength];
};

} // namespace CMD
} // namespace ZOMI

namespace cvnsrv {
// Year, month and day are all 0 when the controller gives no date.
struct FwVersion {
    int generation = 0;
    int major = 0;
    int minor = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    // GetFirmwareVersion leaves this field as it finds it.
    int build = 0;
};
} // namespace cvnsrv

namespace Nimo {

extern int s_Generation;

// A null channel: the function opens (and closes) its own purpose-0 channel.
bool GetFirmwareVersion(VESK::Channel *channel, int *major, int *minor, int *generation, ZOMI::DATE *date);
bool GetFirmwareVersion(VESK::Channel *channel, cvnsrv::FwVersion *version);
uint32_t GetPackedFirmwareVersion(VESK::Channel *channel);
int GetGeneration(VESK::Channel *channel);
int GetSecurityState(VESK::Channel *channel);
std::string GetFirmwareVersionString(VESK::Channel *channel);
std::string GetPassString(VESK::Channel *channel);

} // namespace Nimo
