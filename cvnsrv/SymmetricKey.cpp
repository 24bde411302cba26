/*
 * Holds the bytes of a symmetric key in a fixed array and wipes them on destruction. The algorithm
 * type fixes how many bytes each copy, in or out, moves.
 */
#include "SymmetricKey.h"

#include <cstring>

#include "HeapUtil.h"
#include "RNG.h"
#include "RetCode.h"

namespace cvnsrv {
namespace crypto {

namespace {
uint8_t keySizeOf(Algorithm::SymmetricCipherType type)
{
    // Bits 19 and up hold the size in bytes: 0x01000000 >> 19 is 32. The cap keeps copies inside
    // the 32-byte m_key.
    uint32_t size = type >> 19;
    return static_cast<uint8_t>(size > 32 ? 32 : size);
}
} // namespace

SymmetricKey::SymmetricKey(Algorithm::SymmetricCipherType type, const uint8_t *keyBytes)
    : m_type(type), m_key(), m_size(keySizeOf(type))
{
    if (keyBytes)
        std::memcpy(m_key, keyBytes, m_size);
}

SymmetricKey::~SymmetricKey()
{
    SecureZeroMemory(m_key, sizeof(m_key));
}

int SymmetricKey::SetAlgorithm(Algorithm::SymmetricCipherType type)
{
    // Bytes already in m_key stay; only the count in use changes.
    m_type = type;
    m_size = keySizeOf(type);
    return 0;
}

int SymmetricKey::GenerateRandomKey()
{
    return GenerateRandomBytes(m_key, m_size);
}

int SymmetricKey::SetKeyBytes(const uint8_t *bytes)
{
    if (!bytes)
        return CVNSRV_E_INVALID_PARAMETER;
    std::memcpy(m_key, bytes, m_size);
    return 0;
}

int SymmetricKey::ExportKey(uint8_t *out) const
{
    if (!out)
        return CVNSRV_E_INVALID_PARAMETER;
    std::memcpy(out, m_key, m_size);
    return 0;
}

int SymmetricKey::SetKeyObject(const void *)
{
    return CVNSRV_E_NOT_SUPPORTED;
}

} // namespace crypto
} // namespace cvnsrv
