#pragma once

#include <cstddef>
#include <cstdint>

#include "Init.h"

namespace cvnsrv {
namespace crypto {

class SymmetricKey;

int DeriveKey(Algorithm::KDFType type, const void *secret, std::size_t secretLength, void *out, std::size_t outLength);
int DeriveKey(Algorithm::KDFType type, const void *secret, std::size_t secretLength, SymmetricKey *key);
// The channel session key from an ECDH secret; out length must be 32.
int DeriveKey_ZOMI(const void *secret, std::size_t secretLength, void *out, std::size_t outLength);

} // namespace crypto
} // namespace cvnsrv
