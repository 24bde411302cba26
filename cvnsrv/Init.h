// Crypto back end of the channel library: OpenSSL, loaded at run time.
#pragma once

#include <cstdint>

typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct evp_md_st EVP_MD;

namespace cvnsrv {
namespace crypto {

namespace Algorithm {
// (digest bits << 16) | keyed 0x100 | family (2 SHA, 1 MD)
typedef uint32_t DigestType;
constexpr DigestType SHA1 = 0xA00002;
constexpr DigestType SHA256 = 0x1000002;
constexpr DigestType SHA384 = 0x1800002;
constexpr DigestType SHA512 = 0x2000002;
constexpr DigestType HMAC_SHA1 = 0xA00102;
constexpr DigestType HMAC_SHA256 = 0x1000102;
constexpr DigestType HMAC_SHA384 = 0x1800102;
constexpr DigestType HMAC_SHA512 = 0x2000102;
constexpr DigestType MD5 = 0x800001;
constexpr DigestType KeyedFlag = 0x100;

// (key bits << 16) | (mode << 8) | algorithm (3 AES); mode 1 CBC, 2 GCM
typedef uint32_t SymmetricCipherType;
constexpr SymmetricCipherType AES256_CBC = 0x1000103;
constexpr SymmetricCipherType AES256_GCM = 0x1000203;

// (key bits << 16) | kind
typedef uint32_t PubKeyCipherType;
constexpr PubKeyCipherType RSA1024 = 0x4000004;
constexpr PubKeyCipherType RSA2048 = 0x8000004;
constexpr PubKeyCipherType RSA4096 = 0x10000004;
constexpr PubKeyCipherType EC_P384 = 0x1808005;
constexpr PubKeyCipherType ECDH_P384 = 0x1808006;
constexpr PubKeyCipherType KindRSA = 4;
constexpr PubKeyCipherType KindECDSA = 7;
constexpr PubKeyCipherType KindRSAPSS = 0x104;

typedef uint32_t KDFType;
constexpr KDFType KDF_Copy = 0x108;
constexpr KDFType KDF_ZOMI = 0x208;
} // namespace Algorithm

namespace Encoding {
enum Type { Detect = 0, DER = 1, PEM = 2 };
}

// Loads OpenSSL once per process; 0 when ready, else -1 (and stays -1).
int Initialize();
bool IsInitialized();
const char *GetImplementationName();
void DebugPrintCryptoErrorMsg(const char *prefix);
void DebugPrintX509StoreErrorMsg(X509_STORE_CTX *storeContext, const char *prefix);
// OpenSSL digest of a SHA code (keyed or not), null otherwise.
const EVP_MD *GetMsgDigestType(Algorithm::DigestType type);

} // namespace crypto
} // namespace cvnsrv
