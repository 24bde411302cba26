/*
 * Fills a caller's buffer with random bytes from OpenSSL, or from an installed replacement source,
 * under one process-wide lock that also guards the swap of sources.
 */
#include "RNG.h"

#include <mutex>

#include "Init.h"
#include "openssl.private.h"
#include "RetCode.h"

namespace cvnsrv {
namespace crypto {

namespace detail {

// Recursive, so a source running under the lock can call back into this module on the same thread.
std::recursive_mutex &RandomMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

namespace {
RandomSource s_Source = nullptr;
}

void SetRandomSource(RandomSource source)
{
    std::lock_guard<std::recursive_mutex> lock(RandomMutex());
    s_Source = source;
}

} // namespace detail

int GenerateRandomBytes(void *buffer, std::size_t length)
{
    if (!buffer)
        return CVNSRV_E_FAIL;
    std::lock_guard<std::recursive_mutex> lock(detail::RandomMutex());
    if (detail::s_Source)
        return detail::s_Source(buffer, length) == 0 ? 0 : CVNSRV_E_FAIL;
    if (!IsInitialized() || !OSSL(RAND_bytes))
        return CVNSRV_E_FAIL;
    // Checked after readiness, so a zero length still fails before initialisation.
    if (length == 0)
        return 0;
    return OSSL(RAND_bytes)(static_cast<unsigned char *>(buffer), static_cast<int>(length)) == 1 ? 0 : CVNSRV_E_FAIL;
}

} // namespace crypto
} // namespace cvnsrv
