#pragma once

#include <cstddef>

namespace cvnsrv {
namespace crypto {

// 0, or -1 when the module is not ready or the generator fails.
int GenerateRandomBytes(void *buffer, std::size_t length);

namespace detail {
// Test seam: a deterministic source in place of OpenSSL's (null restores it).
typedef int (*RandomSource)(void *buffer, std::size_t length);
void SetRandomSource(RandomSource source);
} // namespace detail

} // namespace crypto
} // namespace cvnsrv
