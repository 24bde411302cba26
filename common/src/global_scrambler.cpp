// CGlobal: the in-memory credential scrambler. It hides values from casual
// inspection and detects damage; it is not a cipher.

#include "global.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Start value of the checksum; forms live only in one process's memory, so
// any constant serves as long as both directions use it.
const quint32 kCheckSeed = 0x5A3C96E1u;
const int kTrailer = 8;

quint32 checksum(const unsigned char* bytes, size_t n)
{
    quint32 sum = kCheckSeed;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<quint32>(bytes[i]) + 4u * sum;
    return sum;
}

// XOR bytes [0, keyAt) walking backwards, key bytes in turn from the first.
void mix(unsigned char* block, size_t keyAt)
{
    const unsigned char* key = block + keyAt;
    size_t k = 0;
    for (size_t i = keyAt; i-- > 0;)
    {
        block[i] ^= key[k];
        k = (k + 1) % 4;
    }
}

} // namespace

char* CGlobal::encodeCredentialData(const char* text)
{
    if (!text || !*text)
        return nullptr;
    const size_t n = strlen(text);
    unsigned char* block = static_cast<unsigned char*>(malloc(n + kTrailer));
    if (!block)
        return nullptr;
    memcpy(block, text, n);
    const quint32 sum = checksum(block, n);
    for (int i = 0; i < 4; ++i)
        block[n + static_cast<size_t>(i)] = static_cast<unsigned char>((sum >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i)
        block[n + 4 + static_cast<size_t>(i)] = randomByte();
    mix(block, n + 4);
    char* encoded = base64Encode(block, static_cast<unsigned long>(n + kTrailer), nullptr);
    memset(block, 0, n + kTrailer);
    free(block);
    return encoded;
}

char* CGlobal::decodeCredentialData(const char* scrambled)
{
    if (!scrambled)
        return nullptr;
    unsigned long m = 0;
    unsigned char* block = base64Decode(scrambled, static_cast<unsigned long>(strlen(scrambled)), &m);
    if (!block)
        return nullptr;
    if (m < static_cast<unsigned long>(kTrailer))
    {
        free(block);
        return nullptr;
    }
    mix(block, m - 4);
    quint32 stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= static_cast<quint32>(block[m - 8 + static_cast<unsigned long>(i)]) << (8 * i);
    memset(block + (m - 8), 0, kTrailer);
    if (checksum(block, m - 8) != stored)
    {
        memset(block, 0, m);
        free(block);
        return nullptr;
    }
    return reinterpret_cast<char*>(block);
}
