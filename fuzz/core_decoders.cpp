// Fuzzes the core decoders of outside text: Base64, hex, the credential
// scrambler's reader, version texts, bracketed values and URI masking.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <QString>

#include "global.h"
#include "secretmask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    unsigned long n = 0;
    unsigned char* decoded = CGlobal::base64Decode(text.c_str(), static_cast<unsigned long>(size), &n);
    free(decoded);

    char* plain = CGlobal::decodeCredentialData(text.c_str());
    free(plain);

    std::string hex = text;
    long len = static_cast<long>(hex.size() & ~static_cast<size_t>(1));
    char* bytes = CGlobal::hexDecode(&hex[0], len);
    delete[] bytes;

    const QString q = QString::fromUtf8(text.data(), static_cast<int>(size));
    CGlobal::isHigherVersion(q);
    CGlobal::isWYNSameVersion(q);
    CGlobal::extractStringWithinSubstrings(q, "[<", ">]");
    CGlobal::extractXPKPathFromURI(q);
    CSecretMask::maskAndNote(q);
    return 0;
}
