/*
 * Encrypts and decrypts whole buffers with AES-256 through OpenSSL, in GCM or CBC mode as the
 * key's algorithm value decides. SetKey picks the mode and prepares a context; the public calls
 * then check that they suit the mode and hand over to run, which does one complete operation. CBC
 * uses Encrypt and Decrypt, GCM the two calls that take a tag, and the wrong pair returns
 * CVNSRV_E_NOT_SUPPORTED. The context is reused from call to call, so one object serves one
 * operation at a time.
 */
#include "SymmetricCipher.h"

#include "DebugPrintImpl.h"
#include "openssl.private.h"
#include "RetCode.h"

namespace cvnsrv {
namespace crypto {

// SetKey's result is not reported here; if no context was made, run later answers
// CVNSRV_E_INVALID_OPERATION.
SymmetricCipher::SymmetricCipher(SymmetricKey *key)
{
    if (key)
        SetKey(key);
}

SymmetricCipher::~SymmetricCipher()
{
    dropContext();
}

void SymmetricCipher::dropContext()
{
    if (!m_ctx)
        return;
    // Release must mirror the allocation in SetKey: a context held in a plain buffer is cleaned
    // up, then deleted as the byte array it was created as.
    if (OSSL(EVP_CIPHER_CTX_free)) {
        OSSL(EVP_CIPHER_CTX_free)(m_ctx);
    } else if (OSSL(EVP_CIPHER_CTX_cleanup)) {
        OSSL(EVP_CIPHER_CTX_cleanup)(m_ctx);
        delete[] reinterpret_cast<uint8_t *>(m_ctx);
    }
    m_ctx = nullptr;
}

// The key is kept by pointer and not freed here, so it must stay alive for as long as run may use
// it.
int SymmetricCipher::SetKey(SymmetricKey *key)
{
    dropContext();
    m_key = key;
    // The second byte of the algorithm value selects the mode: 0x0210 gives 2 and so GCM, while
    // 0x0110 gives 1 and so CBC.
    m_gcm = key && ((key->GetAlgorithm() >> 8) & 0xFF) == 2;
    if (!IsInitialized())
        return CVNSRV_E_FAIL;
    if (OSSL(EVP_CIPHER_CTX_new)) {
        m_ctx = OSSL(EVP_CIPHER_CTX_new)();
    } else {
        // The 1.0 interface initialises a context the caller holds.
        m_ctx = reinterpret_cast<EVP_CIPHER_CTX *>(new uint8_t[512]());
        OSSL(EVP_CIPHER_CTX_init)(m_ctx);
    }
    return m_ctx ? 0 : CVNSRV_E_FAIL;
}

int SymmetricCipher::run(bool encrypt, const void *in, std::size_t length, void *out, std::size_t *outLength,
                         const void *iv, std::size_t ivLength, void *tag, std::size_t tagLength)
{
    if (!m_key || !m_ctx)
        return CVNSRV_E_INVALID_OPERATION;
    if (!in && length)
        return CVNSRV_E_INVALID_PARAMETER;
    // CBC pads by default, so 16 bytes in become 32 out, and out must have room for that.
    if (!out || !outLength)
        return CVNSRV_E_INVALID_PARAMETER;
    const EVP_CIPHER *cipher = m_gcm ? OSSL(EVP_aes_256_gcm)() : OSSL(EVP_aes_256_cbc)();
    const int enc = encrypt ? 1 : 0;
    const char *step = nullptr;
    int rc = -1;
    int written = 0, final = 0;
    // The order matters. The cipher is set first without key or IV, because GCM needs the IV
    // length fixed before the IV is loaded. On decryption the expected tag must be in place before
    // the final step, which checks it; on encryption the tag exists only after that step.
    if (OSSL(EVP_CipherInit_ex)(m_ctx, cipher, nullptr, nullptr, nullptr, enc) != 1) {
        step = "crypto::SymmetricCipherImpl: EVP_CipherInit_ex[1] failed";
    } else if (m_gcm &&
               OSSL(EVP_CIPHER_CTX_ctrl)(m_ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLength), nullptr) != 1) {
        step = "crypto::SymmetricCipherImpl: EVP_CipherInit_ex[1] failed";
    } else if (OSSL(EVP_CipherInit_ex)(m_ctx, nullptr, nullptr, m_key->GetKeyObject(),
                                       static_cast<const unsigned char *>(iv), enc) != 1) {
        step = "crypto::SymmetricCipherImpl: EVP_CipherInit_ex[2] failed";
    } else if (OSSL(EVP_CipherUpdate)(m_ctx, static_cast<unsigned char *>(out), &written,
                                      static_cast<const unsigned char *>(in), static_cast<int>(length)) != 1) {
        step = "crypto::SymmetricCipherImpl: EVP_CipherUpdate failed";
    } else if (m_gcm && !encrypt &&
               OSSL(EVP_CIPHER_CTX_ctrl)(m_ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLength), tag) != 1) {
        step = "crypto::SymmetricCipherImpl: EVP_CTRL_GCM_SET_TAG failed";
    } else if (OSSL(EVP_CipherFinal_ex)(m_ctx, static_cast<unsigned char *>(out) + written, &final) != 1) {
        step = "crypto::SymmetricCipherImpl: EVP_CipherFinal_ex failed";
        // The final step of GCM decryption fails when the tag does not match, hence a code of its
        // own. Decrypted bytes may already be in out by then, so callers must use them only when
        // the result is 0.
        if (m_gcm && !encrypt)
            rc = -21;
    } else if (m_gcm && encrypt &&
               OSSL(EVP_CIPHER_CTX_ctrl)(m_ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagLength), tag) != 1) {
        step = "crypto::SymmetricCipherImpl: EVP_CTRL_GCM_GET_TAG failed";
    } else {
        *outLength = static_cast<std::size_t>(written + final);
        return 0;
    }
    DEBUG_PRINT(DBG_ERROR, "%s\n", step);
    DebugPrintCryptoErrorMsg("crypto::SymmetricCipherImpl");
    *outLength = 0;
    return rc;
}

int SymmetricCipher::Encrypt(const void *in, std::size_t length, void *out, std::size_t *outLength, const void *iv,
                             std::size_t ivLength)
{
    if (m_gcm)
        return CVNSRV_E_NOT_SUPPORTED;
    return run(true, in, length, out, outLength, iv, ivLength, nullptr, 0);
}

int SymmetricCipher::Decrypt(const void *in, std::size_t length, void *out, std::size_t *outLength, const void *iv,
                             std::size_t ivLength)
{
    if (m_gcm)
        return CVNSRV_E_NOT_SUPPORTED;
    return run(false, in, length, out, outLength, iv, ivLength, nullptr, 0);
}

int SymmetricCipher::EncryptAndCreateTag(const void *in, std::size_t length, void *out, std::size_t *outLength,
                                         const void *iv, std::size_t ivLength, void *tag, std::size_t tagLength,
                                         const void *, std::size_t)
{
    if (!m_gcm)
        return CVNSRV_E_NOT_SUPPORTED;
    return run(true, in, length, out, outLength, iv, ivLength, tag, tagLength);
}

int SymmetricCipher::DecryptAndVerifyTag(const void *in, std::size_t length, void *out, std::size_t *outLength,
                                         const void *iv, std::size_t ivLength, const void *tag, std::size_t tagLength,
                                         const void *, std::size_t)
{
    if (!m_gcm)
        return CVNSRV_E_NOT_SUPPORTED;
    // OpenSSL's control call takes a non-const pointer, though setting the tag only reads it.
    return run(false, in, length, out, outLength, iv, ivLength, const_cast<void *>(tag), tagLength);
}

} // namespace crypto
} // namespace cvnsrv
