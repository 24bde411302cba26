/*
 * Declares the key agreement object, which owns its OpenSSL handles and keeps the raw shared
 * secret until it is destroyed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "Init.h"

// Repeats OpenSSL's own typedefs so that users of this header need not include its headers.
typedef struct ec_key_st EC_KEY;
typedef struct ec_point_st EC_POINT;

namespace cvnsrv {
namespace crypto {

class SymmetricKey;

// Ephemeral ECDH on P-384; one curve, one key pair, one peer key per object.
class ECDH {
public:
    ECDH() = default;
    ~ECDH();
    // A copy would free the same OpenSSL handles twice.
    ECDH(const ECDH &) = delete;
    ECDH &operator=(const ECDH &) = delete;

    int SetCurve(Algorithm::PubKeyCipherType curve);
    int GenerateKeyPair();
    int UseStaticKeyPair(const void *privateKey, const void *publicKey);
    std::size_t GetOurPublicKeySize() const { return 129; }
    int ExportOurPublicKey(uint8_t *buffer, std::size_t *length);
    int ExportOurPrivateKey(uint8_t *buffer, std::size_t *length);
    int ImportPeerPublicKey(const uint8_t *data, std::size_t length);
    int ComputeSharedSecret();
    int DeriveKey(Algorithm::KDFType type, SymmetricKey *key);
    std::size_t GetSharedSecretLength() const { return m_secretLength; }
    const uint8_t *GetSharedSecret() const { return m_secret; }

private:
    EC_KEY *m_ours = nullptr;
    // Supplies the curve group for decoding; the peer's point itself is in m_peerPoint.
    EC_KEY *m_peerKey = nullptr;
    EC_POINT *m_peerPoint = nullptr;
    int m_curve = 0;
    uint8_t m_secret[128] = {};
    // Zero until ComputeSharedSecret succeeds; DeriveKey tests it.
    std::size_t m_secretLength = 0;
};

} // namespace crypto
} // namespace cvnsrv
