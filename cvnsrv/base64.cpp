/*
 * Wraps the mbedTLS Base64 routines so that each successful call returns a new NUL-terminated
 * umalloc buffer owned by the caller, and each failure returns null with nothing left allocated.
 */
#include "base64.h"

#include <cstring>

#include <mbedtls/base64.h>

#include "HeapUtil.h"

char *Base64Encode(const void *data, std::size_t length, const char *prefix)
{
    if (!data || length == 0)
        return nullptr;
    std::size_t prefixLength = prefix ? std::strlen(prefix) : 0;
    // Four characters for every started group of three bytes: 4 bytes give (6 / 3) * 4 = 8.
    std::size_t encoded = ((length + 2) / 3) * 4;
    char *out = static_cast<char *>(umalloc(prefixLength + encoded + 2));
    if (prefixLength)
        std::memcpy(out, prefix, prefixLength);
    std::size_t written = 0;
    // mbedTLS wants room for its own NUL as well, hence the + 1.
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out + prefixLength), encoded + 1, &written,
                              static_cast<const unsigned char *>(data), length) != 0) {
        ufree(out);
        return nullptr;
    }
    out[prefixLength + written] = 0;
    return out;
}

unsigned char *Base64Decode(const char *text, std::size_t length, std::size_t *outLength)
{
    if (outLength)
        *outLength = 0;
    if (!text || length == 0)
        return nullptr;
    std::size_t needed = 0;
    const unsigned char *src = reinterpret_cast<const unsigned char *>(text);
    // With no buffer this call only measures: it sets needed and reports a buffer that is too
    // small, so just the invalid-character code counts as an error.
    int rc = mbedtls_base64_decode(nullptr, 0, &needed, src, length);
    if (rc == MBEDTLS_ERR_BASE64_INVALID_CHARACTER || needed == 0)
        return nullptr;
    unsigned char *out = static_cast<unsigned char *>(umalloc(needed + 1));
    std::size_t written = 0;
    if (mbedtls_base64_decode(out, needed, &written, src, length) != 0 || written == 0) {
        ufree(out);
        return nullptr;
    }
    out[written] = 0;
    if (outLength)
        *outLength = written;
    return out;
}
