/*
 * Reads little-endian values out of a record, with offsets counted from the start of its header
 * and bounded by its own length byte.
 */
#include "SMBIOS.Records.h"

namespace cvnsrv {

uint8_t SMBIOS_GetByte(const SMBIOS_RECORD* record, size_t offset)
{
    if (!record || offset >= record->length)
        return 0;
    return reinterpret_cast<const uint8_t*>(record)[offset];
}

// A null record or a word that is only partly inside gives 0. Bytes 34 12 give 0x1234.
uint16_t SMBIOS_GetWord(const SMBIOS_RECORD* record, size_t offset)
{
    if (!record || offset + 2 > record->length)
        return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(record) + offset;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// With a length of 8, offset 4 is the last that can be read.
uint32_t SMBIOS_GetDword(const SMBIOS_RECORD* record, size_t offset)
{
    if (!record || offset + 4 > record->length)
        return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(record) + offset;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace cvnsrv
