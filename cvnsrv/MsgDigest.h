#pragma once

#include <cstddef>
#include <cstdint>

#include "Init.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct hmac_ctx_st HMAC_CTX;

namespace cvnsrv {
namespace crypto {

// A digest, or an HMAC when a key is given.
class MsgDigest {
public:
    explicit MsgDigest(Algorithm::DigestType type, const void *key = nullptr, std::size_t keyLength = 0);
    ~MsgDigest();
    MsgDigest(const MsgDigest &) = delete;
    MsgDigest &operator=(const MsgDigest &) = delete;

    std::size_t GetDigestSize() const { return m_size; }
    int Update(const void *data, std::size_t length);
    int Finish(void *out, std::size_t outLength);

private:
    EVP_MD_CTX *m_md = nullptr;
    HMAC_CTX *m_hmac = nullptr;
    bool m_hmacLegacy = false;
    std::size_t m_size = 0;
};

// One-shot digest or HMAC; -1 when the module is not ready.
int _CreateMsgDigest(Algorithm::DigestType type, const void *data, std::size_t length, void *out, std::size_t outLength,
                     const void *key = nullptr, std::size_t keyLength = 0);

} // namespace crypto
} // namespace cvnsrv
