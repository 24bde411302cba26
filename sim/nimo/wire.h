// Little-endian field access and the constants of the host channel as the
// controller sees them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nimo
{

using Bytes = std::vector<uint8_t>;

inline uint16_t getU16(const Bytes& b, size_t off)
{
    if (off + 2 > b.size())
        return 0;
    return uint16_t(b[off] | (b[off + 1] << 8));
}
inline uint32_t getU32(const Bytes& b, size_t off)
{
    if (off + 4 > b.size())
        return 0;
    return uint32_t(b[off]) | (uint32_t(b[off + 1]) << 8) | (uint32_t(b[off + 2]) << 16) |
           (uint32_t(b[off + 3]) << 24);
}
inline void putU16(Bytes& b, size_t off, uint16_t v)
{
    if (off + 2 > b.size())
        b.resize(off + 2);
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}
inline void putU32(Bytes& b, size_t off, uint32_t v)
{
    if (off + 4 > b.size())
        b.resize(off + 4);
    for (int i = 0; i < 4; ++i)
        b[off + i] = uint8_t(v >> (8 * i));
}
inline void putBytes(Bytes& b, size_t off, const void* p, size_t n)
{
    if (off + n > b.size())
        b.resize(off + n);
    if (n)
        std::memcpy(b.data() + off, p, n);
}
// A zero-terminated text in a fixed field; never reads past the field or the packet.
inline std::string getText(const Bytes& b, size_t off, size_t width)
{
    std::string s;
    for (size_t i = 0; i < width && off + i < b.size(); ++i)
    {
        if (b[off + i] == 0)
            break;
        s.push_back(char(b[off + i]));
    }
    return s;
}
// Writes at most width-1 characters and a terminator.
inline void putText(Bytes& b, size_t off, size_t width, const std::string& s)
{
    size_t n = std::min(s.size(), width ? width - 1 : 0);
    if (off + width > b.size())
        b.resize(off + width);
    std::memset(b.data() + off, 0, width);
    if (n)
        std::memcpy(b.data() + off, s.data(), n);
}

constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxPacket = 4096;
constexpr size_t kTagSize = 16;
constexpr size_t kSessionIdSize = 32;

// Header fields.
constexpr size_t kOffLength = 0;
constexpr size_t kOffSequence = 2;
constexpr size_t kOffCommand = 4;
constexpr size_t kOffService = 6;
constexpr size_t kOffFlags = 7;
constexpr uint8_t kFlagSecured = 0x01;

// Commands.
constexpr uint16_t kCmdError = 0xFFFF;
constexpr uint16_t kCmdStatus = 0x0002;
constexpr uint16_t kCmdLegacyFlash = 0x0050;
constexpr uint16_t kCmdLogin = 0x0078;
constexpr uint16_t kCmdLegacyBlob = 0x0108;
constexpr uint16_t kCmdBlob = 0x011C;
constexpr uint16_t kCmdInfo = 0x0124;
constexpr uint16_t kCmdGetOem = 0x0129;
constexpr uint16_t kCmdGetCertificate = 0x0140;
constexpr uint16_t kCmdKeyAgreement = 0x0141;
constexpr uint16_t kCmdCertLogin = 0x014A;
constexpr uint16_t kCmdPing = 0x0FFF;

constexpr uint8_t kServiceHealthLog = 0x11;

// Error codes carried at offset 8 of an error reply.
constexpr uint32_t kErrFailed = 0xFFFF0001;
constexpr uint32_t kErrBadLength = 0xFFFF0002;
constexpr uint32_t kErrUnknownCommand = 0xFFFF0003;
constexpr uint32_t kErrAccessDenied = 0xFFFF0004;

// The largest plaintext reply each command's host buffer takes.
constexpr size_t kReplyPing = 16;
constexpr size_t kReplyStatus = 100;
constexpr size_t kReplyInfo = 24;
constexpr size_t kReplyCertificate = 3602;
constexpr size_t kReplyKeyAgreement = 28;
constexpr size_t kReplyLogin = 56;
constexpr size_t kReplyCertLogin = 44;
constexpr size_t kReplyBlob = 4096;
constexpr size_t kReplyLegacyBlob = 4096;
constexpr size_t kReplyGetOem = 2088;
constexpr size_t kReplyLegacyFlash = 189;
constexpr size_t kReplyHealthLog = 592;

// BLOB command statuses (offset 8 of the reply).
constexpr uint32_t kBlobOk = 0;
constexpr uint32_t kBlobMore = 1; // list: more names follow
constexpr uint32_t kBlobInvalidNamespace = 2;
constexpr uint32_t kBlobNotFound = 3;
constexpr uint32_t kBlobExists = 4;
constexpr uint32_t kBlobPrecondition = 5; // ETag did not match
constexpr uint32_t kBlobInvalidArgument = 7;
constexpr uint32_t kBlobTooLarge = 8;
constexpr uint32_t kBlobFinalized = 9;
constexpr uint32_t kBlobUnknownSub = 10;
constexpr uint32_t kBlobBusy = 101;

constexpr size_t kBlobChunk = 3820;
constexpr size_t kBlobHeaderSize = 368;
constexpr size_t kBlobIdSize = 48;
constexpr size_t kRepoChunk = 2048;

inline uint16_t packetLength(const Bytes& p)
{
    return getU16(p, kOffLength);
}
inline uint16_t packetCommand(const Bytes& p)
{
    return getU16(p, kOffCommand);
}
inline uint8_t packetService(const Bytes& p)
{
    return p.size() > kOffService ? p[kOffService] : 0;
}

// Which packets travel encrypted on a keyed channel, judged on the packet's own header.
inline bool isEncryptedKind(uint16_t command, uint8_t service)
{
    if (service != 0)
        return false;
    uint16_t c = command & 0x7FFF;
    return !(c == kCmdGetCertificate || c == kCmdKeyAgreement || c == kCmdPing || c == kCmdStatus);
}

std::string hexOf(const uint8_t* p, size_t n);

} // namespace nimo
