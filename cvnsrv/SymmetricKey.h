/*
 * Keeps a key's type, bytes and size together; callers size their buffers by GetKeySize(), since
 * the raw pointers carry no length.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "Init.h"

namespace cvnsrv {
namespace crypto {

class SymmetricKey {
public:
    explicit SymmetricKey(Algorithm::SymmetricCipherType type, const uint8_t *keyBytes = nullptr);
    ~SymmetricKey();
    SymmetricKey(const SymmetricKey &) = delete;
    SymmetricKey &operator=(const SymmetricKey &) = delete;

    int SetAlgorithm(Algorithm::SymmetricCipherType type);
    Algorithm::SymmetricCipherType GetAlgorithm() const { return m_type; }
    std::size_t GetKeySize() const { return m_size; }
    int GenerateRandomKey();
    int SetKeyBytes(const uint8_t *bytes);
    int ExportKey(uint8_t *out) const;
    // Points into this object, so it is valid only while the key lives.
    const uint8_t *GetKeyObject() const { return m_key; }
    int SetKeyObject(const void *object);

private:
    Algorithm::SymmetricCipherType m_type;
    uint8_t m_key[32];
    // Derived from m_type, at most 32.
    uint8_t m_size;
};

} // namespace crypto
} // namespace cvnsrv
