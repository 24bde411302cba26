// The credential scrambler: an obfuscation, not protection (see obscure.h).
#include "obscure.h"

#include <cstdlib>
#include <cstring>

#include "HeapUtil.h"
#include "base64.h"

namespace {

// Fixed for both directions; changing them makes stored texts unreadable.
constexpr uint32_t kChecksumSeed = 0x811C9DC5u;
// Checksum and text travel together, so encoder and decoder must agree on this value as well as on
// the seed.
constexpr uint32_t kChecksumMultiplier = 0x01000193u;

uint32_t checksum(const uint8_t *text, std::size_t n)
{
    // Each step multiplies before adding the byte, modulo 2^32, so the order of the bytes counts.
    // With n of 0 the result is the seed itself.
    uint32_t value = kChecksumSeed;
    for (std::size_t i = 0; i < n; ++i)
        value = value * kChecksumMultiplier + text[i];
    return value;
}

// XOR backwards from the byte before the key, cycling through the key bytes.
void applyKey(uint8_t *bytes, std::size_t beforeKey, const uint8_t key[4])
{
    // With beforeKey 6, bytes[5] takes key[0], bytes[4] key[1], and bytes[1] key[0] again. XOR
    // undoes itself, so encoding and decoding share this routine.
    for (std::size_t j = 0; j < beforeKey; ++j)
        bytes[beforeKey - 1 - j] ^= key[j % 4];
}

} // namespace

uint8_t RandomByte()
{
    for (;;) {
        int value = std::rand();
        if (value & 0xFF)
            return static_cast<uint8_t>(value & 0xFF);
    }
}

char *EncodeCredentialData(const char *text)
{
    if (!text || !*text)
        return nullptr;
    std::size_t n = std::strlen(text);
    // Layout is text, 4 checksum bytes, 4 key bytes. "abc" takes 11 bytes: checksum at 3, key at
    // 7, and the first 7 are masked.
    uint8_t *buffer = static_cast<uint8_t *>(umalloc(n + 8));
    std::memcpy(buffer, text, n);
    // Taken over the clear text, so it has to come before applyKey.
    uint32_t sum = checksum(buffer, n);
    std::memcpy(buffer + n, &sum, 4);
    uint8_t *key = buffer + n + 4;
    for (int i = 0; i < 4; ++i)
        key[i] = RandomByte();
    applyKey(buffer, n + 4, key);
    char *encoded = Base64Encode(buffer, n + 8, nullptr);
    SecureZeroMemory(buffer, n + 8);
    ufree(buffer);
    return encoded;
}

char *DecodeCredentialData(const char *text)
{
    if (!text || !*text)
        return nullptr;
    std::size_t length = 0;
    uint8_t *bytes = Base64Decode(text, std::strlen(text), &length);
    if (!bytes)
        return nullptr;
    // Exactly 8 bytes still passes and can decode to an empty string.
    if (length < 8) {
        SecureZeroMemory(bytes, length);
        ufree(bytes);
        return nullptr;
    }
    uint8_t key[4];
    std::memcpy(key, bytes + length - 4, 4);
    applyKey(bytes, length - 4, key);
    std::size_t n = length - 8;
    uint32_t stored;
    std::memcpy(&stored, bytes + n, 4);
    // Clears checksum and key, already copied out, and so terminates the text; the strlen test
    // then rejects an embedded NUL.
    std::memset(bytes + n, 0, 8);
    if (checksum(bytes, n) != stored || std::strlen(reinterpret_cast<char *>(bytes)) != n) {
        SecureZeroMemory(bytes, length);
        ufree(bytes);
        return nullptr;
    }
    return reinterpret_cast<char *>(bytes);
}

void FreeCredentialDataBuffer(char *buffer)
{
    if (!buffer)
        return;
    std::memset(buffer, 0xFF, std::strlen(buffer));
    ufree(buffer);
}
