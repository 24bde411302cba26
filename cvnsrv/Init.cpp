/*
 * Brings up the OpenSSL back end once per process, then reports its errors and maps digest codes
 * to OpenSSL digests. Initialize runs the loader through s_Once and reads the outcome from
 * s_CryptoData. The other functions test that flag or the function pointers they need and never
 * start the loading themselves.
 */
#include "Init.h"

#include <mutex>

#include "DebugPrintImpl.h"
#include "InitOnce.h"
#include "openssl.private.h"
#include "RetCode.h"

namespace cvnsrv {
namespace crypto {

namespace detail {
std::recursive_mutex &RandomMutex();
}

namespace {

struct CryptoData {
    bool initialized = false;
};

CryptoData s_CryptoData;
ONETIMEINIT s_Once = ONETIMEINIT_INITIALIZER;

// Runs under s_Once. If the library fails to load, the flag stays false and later Initialize calls
// fail without another attempt.
void initializeOnce()
{
    s_CryptoData = CryptoData();
    (void)detail::RandomMutex();
    if (openssl::LoadLibrary() == 0) {
        s_CryptoData.initialized = true;
        DEBUG_PRINT(DBG_INFO, "crypto::Initialize: Cryptography module ready\n");
    }
}

} // namespace

int Initialize()
{
    // Concurrent callers wait here until the routine has finished, so the flag is settled when it
    // is read below.
    OneTimeInit(&s_Once, initializeOnce);
    if (!s_CryptoData.initialized) {
        DEBUG_PRINT(DBG_ERROR, "crypto::Initialize: Cryptography module initialization failed\n");
        return CVNSRV_E_FAIL;
    }
    return 0;
}

bool IsInitialized()
{
    return s_CryptoData.initialized;
}

const char *GetImplementationName()
{
    return "openssl";
}

void DebugPrintCryptoErrorMsg(const char *prefix)
{
    if (!s_CryptoData.initialized || !OSSL(ERR_get_error))
        return;
    unsigned long code;
    // OpenSSL queues errors per thread. The loop empties the queue even with the trace off, so old
    // entries do not show up under a later failure's prefix.
    while ((code = OSSL(ERR_get_error)()) != 0) {
        char text[512];
        OSSL(ERR_error_string_n)(code, text, sizeof(text));
        DEBUG_PRINT(DBG_ERROR, "%s: %s\n", prefix ? prefix : "", text);
    }
}

void DebugPrintX509StoreErrorMsg(X509_STORE_CTX *storeContext, const char *prefix)
{
    // The function pointers are tested because this can be called when they were not loaded; the
    // trace then gets a generic message.
    if (OSSL(X509_STORE_CTX_get_error) && OSSL(X509_STORE_CTX_get_error_depth) && OSSL(X509_verify_cert_error_string)) {
        int error = OSSL(X509_STORE_CTX_get_error)(storeContext);
        DEBUG_PRINT(DBG_ERROR, "%s: %s (depth %d)\n", prefix, OSSL(X509_verify_cert_error_string)(error),
                    OSSL(X509_STORE_CTX_get_error_depth)(storeContext));
    } else {
        DEBUG_PRINT(DBG_ERROR, "%s: X509_verify_cert failed\n", prefix);
    }
}

const EVP_MD *GetMsgDigestType(Algorithm::DigestType type)
{
    if (!s_CryptoData.initialized)
        return nullptr;
    // Dropping the keyed bit lets HMAC codes share the plain digests: HMAC_SHA256 0x1000102
    // becomes 0x1000002, which is SHA256. MD5 has no case and yields null.
    switch (type & ~Algorithm::KeyedFlag) {
    case Algorithm::SHA1:
        return OSSL(EVP_sha1)();
    case Algorithm::SHA256:
        return OSSL(EVP_sha256)();
    case Algorithm::SHA384:
        return OSSL(EVP_sha384)();
    case Algorithm::SHA512:
        return OSSL(EVP_sha512)();
    default:
        return nullptr;
    }
}

} // namespace crypto
} // namespace cvnsrv
