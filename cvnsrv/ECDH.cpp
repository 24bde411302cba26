/*
 * Runs a P-384 ECDH exchange through OpenSSL functions reached by the OSSL macro. The calls build
 * on each other: SetCurve needs an initialized crypto module, GenerateKeyPair and
 * ImportPeerPublicKey need the curve, ComputeSharedSecret needs both keys, and DeriveKey needs the
 * secret. A step taken too early returns CVNSRV_E_INVALID_OPERATION or, for SetCurve,
 * CVNSRV_E_FAIL. The raw secret stays in the object, and DeriveKey passes it to the key derivation
 * function of the same name.
 */
#include "ECDH.h"

#include <cstring>

#include "DebugPrintImpl.h"
#include "KDF.h"
#include "openssl.private.h"
#include "RetCode.h"

namespace cvnsrv {
namespace crypto {

namespace {
// OpenSSL's numeric identifier (NID) for secp384r1, as EC_KEY_new_by_curve_name expects it.
constexpr int kCurveP384 = 715;
}

ECDH::~ECDH()
{
    std::memset(m_secret, 0xFF, sizeof(m_secret));
    // The point is allocated separately and never attached to m_peerKey, so freeing the key would
    // not release it.
    if (m_peerPoint)
        OSSL(EC_POINT_free)(m_peerPoint);
    if (m_peerKey)
        OSSL(EC_KEY_free)(m_peerKey);
    if (m_ours)
        OSSL(EC_KEY_free)(m_ours);
}

int ECDH::SetCurve(Algorithm::PubKeyCipherType curve)
{
    if (curve != Algorithm::ECDH_P384 || !IsInitialized())
        return CVNSRV_E_FAIL;
    m_curve = kCurveP384;
    return 0;
}

int ECDH::GenerateKeyPair()
{
    // An existing pair is never replaced. A failed generation resets m_ours to null, so the call
    // may be repeated.
    if (!m_curve || m_ours)
        return CVNSRV_E_INVALID_OPERATION;
    m_ours = OSSL(EC_KEY_new_by_curve_name)(m_curve);
    if (!m_ours || OSSL(EC_KEY_generate_key)(m_ours) != 1) {
        DebugPrintCryptoErrorMsg("crypto::ECDH");
        if (m_ours)
            OSSL(EC_KEY_free)(m_ours);
        m_ours = nullptr;
        return CVNSRV_E_FAIL;
    }
    return 0;
}

int ECDH::UseStaticKeyPair(const void *, const void *)
{
    return CVNSRV_E_NOT_SUPPORTED;
}

// On entry *length is the capacity of buffer, on success the bytes written. A null or short buffer
// gives CVNSRV_E_BUFFER_TOO_SMALL and leaves *length as it was, so this call cannot be used to ask
// for the size.
int ECDH::ExportOurPublicKey(uint8_t *buffer, std::size_t *length)
{
    if (!m_ours)
        return CVNSRV_E_INVALID_OPERATION;
    if (!length)
        return CVNSRV_E_INVALID_PARAMETER;
    const EC_GROUP *group = OSSL(EC_KEY_get0_group)(m_ours);
    const EC_POINT *point = OSSL(EC_KEY_get0_public_key)(m_ours);
    // With a null buffer the call only reports the encoded size: for P-384, 1 format byte plus two
    // 48-byte coordinates, 97 in all.
    std::size_t needed = OSSL(EC_POINT_point2oct)(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    if (needed == 0)
        return CVNSRV_E_FAIL;
    if (!buffer || *length < needed)
        return CVNSRV_E_BUFFER_TOO_SMALL;
    std::size_t written =
        OSSL(EC_POINT_point2oct)(group, point, POINT_CONVERSION_UNCOMPRESSED, buffer, *length, nullptr);
    if (written == 0)
        return CVNSRV_E_FAIL;
    *length = written;
    return 0;
}

int ECDH::ExportOurPrivateKey(uint8_t *, std::size_t *)
{
    return CVNSRV_E_NOT_SUPPORTED;
}

int ECDH::ImportPeerPublicKey(const uint8_t *data, std::size_t length)
{
    if (!m_curve || m_peerKey)
        return CVNSRV_E_INVALID_OPERATION;
    if (!data || !length)
        return CVNSRV_E_FAIL;
    m_peerKey = OSSL(EC_KEY_new_by_curve_name)(m_curve);
    if (!m_peerKey)
        return CVNSRV_E_FAIL;
    const EC_GROUP *group = OSSL(EC_KEY_get0_group)(m_peerKey);
    m_peerPoint = OSSL(EC_POINT_new)(group);
    // Decoding fails for a malformed encoding or a point off the curve. m_peerPoint then goes back
    // to null, which makes ComputeSharedSecret refuse to run.
    if (!m_peerPoint || OSSL(EC_POINT_oct2point)(group, m_peerPoint, data, length, nullptr) != 1) {
        DebugPrintCryptoErrorMsg("crypto::ECDH");
        if (m_peerPoint)
            OSSL(EC_POINT_free)(m_peerPoint);
        m_peerPoint = nullptr;
        return CVNSRV_E_FAIL;
    }
    return 0;
}

int ECDH::ComputeSharedSecret()
{
    if (!m_ours || !m_peerPoint)
        return CVNSRV_E_INVALID_OPERATION;
    const EC_GROUP *group = OSSL(EC_KEY_get0_group)(m_ours);
    // Rounds the field size up to whole bytes: (384 + 7) / 8 = 48, which fits the 128-byte
    // m_secret.
    std::size_t length = (static_cast<std::size_t>(OSSL(EC_GROUP_get_degree)(group)) + 7) / 8;
    if (length > sizeof(m_secret)) {
        m_secretLength = 0;
        return CVNSRV_E_FAIL;
    }
    // Without a KDF callback OpenSSL stores the raw x coordinate of the shared point. Each failure
    // path sets m_secretLength to 0 so that DeriveKey cannot use a stale secret.
    int n = OSSL(ECDH_compute_key)(m_secret, length, m_peerPoint, m_ours, nullptr);
    if (n <= 0) {
        DebugPrintCryptoErrorMsg("crypto::ECDH");
        m_secretLength = 0;
        return CVNSRV_E_FAIL;
    }
    m_secretLength = static_cast<std::size_t>(n);
    return 0;
}

int ECDH::DeriveKey(Algorithm::KDFType type, SymmetricKey *key)
{
    if (m_secretLength == 0)
        return CVNSRV_E_INVALID_OPERATION;
    return cvnsrv::crypto::DeriveKey(type, m_secret, m_secretLength, key);
}

} // namespace crypto
} // namespace cvnsrv
