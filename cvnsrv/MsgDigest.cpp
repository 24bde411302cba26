/*
 * Computes digests and HMACs through whichever OpenSSL context functions the loaded library
 * offers. A key, or the keyed flag in the type, selects an HMAC context; otherwise a plain digest
 * context is made, so at most one of the two is held. Data goes through Update one or more times
 * and then once through Finish. When set-up made no context, both return an error.
 */
#include "MsgDigest.h"

#include <cstdlib>

#include "DebugPrintImpl.h"
#include "openssl.private.h"
#include "RetCode.h"

namespace cvnsrv {
namespace crypto {

MsgDigest::MsgDigest(Algorithm::DigestType type, const void *key, std::size_t keyLength)
{
    if (key && keyLength)
        type |= Algorithm::KeyedFlag;
    const EVP_MD *md = GetMsgDigestType(type);
    if (!md) {
        DEBUG_PRINT(DBG_ERROR, "crypto::MsgDigestImpl: Invalid algorithm (0x%08X)\n", type);
        // Both contexts stay null here, which is how Update and Finish later report the bad type.
        return;
    }
    m_size = static_cast<std::size_t>(OSSL(EVP_MD_size)(md));
    if (type & Algorithm::KeyedFlag) {
        if (OSSL(HMAC_CTX_new)) {
            m_hmac = OSSL(HMAC_CTX_new)();
        } else {
            // Older libraries have no allocator for this context, so a zeroed block is allocated
            // here and then initialised.
            m_hmac = static_cast<HMAC_CTX *>(std::calloc(1, 384));
            m_hmacLegacy = true;
            if (m_hmac)
                OSSL(HMAC_CTX_init)(m_hmac);
        }
        if (m_hmac && OSSL(HMAC_Init_ex)(m_hmac, key, static_cast<int>(keyLength), md, nullptr) != 1) {
            DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl");
        }
    } else {
        m_md = OSSL(EVP_MD_CTX_new) ? OSSL(EVP_MD_CTX_new)() : OSSL(EVP_MD_CTX_create)();
        if (m_md && OSSL(EVP_DigestInit_ex)(m_md, md, nullptr) != 1) {
            DEBUG_PRINT(DBG_ERROR, "crypto::MsgDigestImpl: EVP_DigestInit_ex failed\n");
            DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl");
        }
    }
}

MsgDigest::~MsgDigest()
{
    if (m_md) {
        if (OSSL(EVP_MD_CTX_free))
            OSSL(EVP_MD_CTX_free)(m_md);
        else
            OSSL(EVP_MD_CTX_destroy)(m_md);
    }
    if (m_hmac) {
        // Teardown must match the allocation: a block from calloc is cleaned up and freed, one
        // from HMAC_CTX_new goes back to the library.
        if (m_hmacLegacy) {
            OSSL(HMAC_CTX_cleanup)(m_hmac);
            std::free(m_hmac);
        } else {
            OSSL(HMAC_CTX_free)(m_hmac);
        }
    }
}

int MsgDigest::Update(const void *data, std::size_t length)
{
    if (m_hmac)
        return OSSL(HMAC_Update)(m_hmac, static_cast<const unsigned char *>(data), length) == 1 ? 0 : CVNSRV_E_FAIL;
    if (m_md)
        return OSSL(EVP_DigestUpdate)(m_md, data, length) == 1 ? 0 : CVNSRV_E_FAIL;
    return CVNSRV_E_FAIL;
}

int MsgDigest::Finish(void *out, std::size_t outLength)
{
    if (!m_hmac && !m_md)
        return CVNSRV_E_FAIL;
    // Checked before finalising, so a short buffer leaves the context usable for another Finish;
    // for SHA-256, 31 bytes are refused and 32 pass.
    if (outLength < m_size) {
        DEBUG_PRINT(DBG_ERROR, "crypto::MsgDigestImpl::Finish: Buffer is too small (%lu < %lu)\n",
                    (unsigned long)outLength, (unsigned long)m_size);
        return CVNSRV_E_BUFFER_TOO_SMALL;
    }
    unsigned int written = 0;
    int ok = m_hmac ? OSSL(HMAC_Final)(m_hmac, static_cast<unsigned char *>(out), &written)
                    : OSSL(EVP_DigestFinal_ex)(m_md, static_cast<unsigned char *>(out), &written);
    return ok == 1 ? 0 : CVNSRV_E_FAIL;
}

int _CreateMsgDigest(Algorithm::DigestType type, const void *data, std::size_t length, void *out, std::size_t outLength,
                     const void *key, std::size_t keyLength)
{
    if (!IsInitialized())
        return CVNSRV_E_FAIL;
    MsgDigest digest(type, key, keyLength);
    int rc = digest.Update(data, length);
    if (rc != 0)
        return rc;
    return digest.Finish(out, outLength);
}

} // namespace crypto
} // namespace cvnsrv
