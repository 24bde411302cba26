// Unaligned reads and writes of packet fields, in host order (the wire and
// every host this runs on are little-endian).
#pragma once

#include <cstdint>
#include <cstring>

namespace cvnsrv {
namespace wire {

inline uint16_t rd16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void wr16(uint8_t *p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}
inline void wr32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

} // namespace wire
} // namespace cvnsrv
