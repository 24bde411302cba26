/*
 * Turns a shared secret into key bytes, either by plain copy or by the two-step KDF_ZOMI scheme.
 * That scheme hashes the secret with SHA-384, then feeds the result and a fixed 31-byte block to a
 * SHA-512 digest. The SymmetricKey overload derives into a local buffer and sets the key only on
 * success.
 */
#include "KDF.h"

#include <cstring>

#include "CvnsrvConstants.h"
#include "MsgDigest.h"
#include "SymmetricKey.h"
#include "RetCode.h"

namespace cvnsrv {
namespace crypto {

int DeriveKey_ZOMI(const void *secret, std::size_t secretLength, void *out, std::size_t outLength)
{
    if (outLength != 32)
        return CVNSRV_E_INVALID_SIZE;
    std::memset(out, 0, outLength);
    // SHA-384 fills 48 of the 64 bytes. The second digest receives all 64, so the last 16 must
    // stay zero for the result to be reproducible.
    uint8_t z[64] = {};
    uint8_t block[31];
    uint8_t mac[64] = {};

    int rc = _CreateMsgDigest(Algorithm::SHA384, secret, secretLength, z, sizeof(z));
    if (rc == 0) {
        // counter 1, label, 0, context, output bits 512 (little-endian)
        std::memset(block, 0, sizeof(block));
        block[0] = 1;
        std::memcpy(block + 4, constants::kKdfLabel, constants::kKdfLabelSize);
        std::memcpy(block + 13, constants::kKdfContext, constants::kKdfContextSize);
        // Bytes 27 to 30 hold the length: 0x00 + 0x02 * 256 = 512, with the upper two bytes zero
        // from the memset.
        block[27] = 0x00;
        block[28] = 0x02;
        rc = _CreateMsgDigest(Algorithm::SHA512, block, sizeof(block), mac, sizeof(mac), z, sizeof(z));
        // Only the first half of the 64-byte digest becomes the key; after a failed digest out
        // stays all zero.
        if (rc == 0)
            std::memcpy(out, mac, 32);
    }
    std::memset(block, 0xFF, sizeof(block));
    std::memset(mac, 0xFF, sizeof(mac));
    std::memset(z, 0xFF, sizeof(z));
    return rc;
}

int DeriveKey(Algorithm::KDFType type, const void *secret, std::size_t secretLength, void *out, std::size_t outLength)
{
    if (!out)
        return CVNSRV_E_INVALID_PARAMETER;
    std::memset(out, 0, outLength);
    switch (type) {
    case Algorithm::KDF_Copy:
        // A 48-byte secret copied to a 32-byte output loses its last 16 bytes; a shorter secret
        // leaves the tail zero.
        std::memcpy(out, secret, outLength < secretLength ? outLength : secretLength);
        return 0;
    case Algorithm::KDF_ZOMI:
        return DeriveKey_ZOMI(secret, secretLength, out, outLength);
    default:
        return CVNSRV_E_INVALID_ALGORITHM;
    }
}

int DeriveKey(Algorithm::KDFType type, const void *secret, std::size_t secretLength, SymmetricKey *key)
{
    if (!key)
        return CVNSRV_E_INVALID_PARAMETER;
    uint8_t buffer[32];
    // The cap keeps the derivation within buffer. KDF_ZOMI accepts exactly 32 bytes, so a 16-byte
    // key fails with CVNSRV_E_INVALID_SIZE.
    int rc = DeriveKey(type, secret, secretLength, buffer, key->GetKeySize() > 32 ? 32 : key->GetKeySize());
    if (rc == 0)
        key->SetKeyBytes(buffer);
    std::memset(buffer, 0xFF, sizeof(buffer));
    return rc;
}

} // namespace crypto
} // namespace cvnsrv
