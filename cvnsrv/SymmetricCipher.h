#pragma once

#include <cstddef>
#include <cstdint>

#include "SymmetricKey.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace cvnsrv {
namespace crypto {

// AES-256 in CBC (PKCS#7 padding) or GCM mode, chosen by the key's type.
// The key is not owned and must outlive the cipher.
class SymmetricCipher {
public:
    explicit SymmetricCipher(SymmetricKey *key = nullptr);
    ~SymmetricCipher();
    SymmetricCipher(const SymmetricCipher &) = delete;
    SymmetricCipher &operator=(const SymmetricCipher &) = delete;

    int SetKey(SymmetricKey *key);
    int Encrypt(const void *in, std::size_t length, void *out, std::size_t *outLength, const void *iv,
                std::size_t ivLength);
    int Decrypt(const void *in, std::size_t length, void *out, std::size_t *outLength, const void *iv,
                std::size_t ivLength);
    // Additional authenticated data is not supported; pass none.
    int EncryptAndCreateTag(const void *in, std::size_t length, void *out, std::size_t *outLength, const void *iv,
                            std::size_t ivLength, void *tag, std::size_t tagLength, const void *aad = nullptr,
                            std::size_t aadLength = 0);
    int DecryptAndVerifyTag(const void *in, std::size_t length, void *out, std::size_t *outLength, const void *iv,
                            std::size_t ivLength, const void *tag, std::size_t tagLength, const void *aad = nullptr,
                            std::size_t aadLength = 0);

private:
    int run(bool encrypt, const void *in, std::size_t length, void *out, std::size_t *outLength, const void *iv,
            std::size_t ivLength, void *tag, std::size_t tagLength);
    void dropContext();

    SymmetricKey *m_key = nullptr;
    bool m_gcm = false;
    EVP_CIPHER_CTX *m_ctx = nullptr;
};

} // namespace crypto
} // namespace cvnsrv
