/*
 * Copies the host's SMBIOS structure table into memory and answers lookups from that copy. Loading
 * drops the entry point, then a walk over the table counts the records and notes the first of each
 * type. The getters go through GetRecordByType or a record list, which load the table on first
 * use, and take numbers with the SMBIOS_Get helpers and text with GetString. recordSpan is the
 * shared bounds check: a record that does not fit inside the table ends a walk. Absent data comes
 * back as null, zero or an empty value rather than as an error.
 */
#include "SMBIOS.h"

#include "AppInfo.h"
#include "HeapUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cvnsrv {

const char* const SMBIOS::DevicePath = "/vmfs/devices/char/mem/smbios";
const char SMBIOS::EmptyString[] = "";
const uint8_t SMBIOS::EmptyGUID[16] = {};

namespace {
const size_t kEntryPointSize = 31; // SMBIOS 2.x entry point ahead of the table
const size_t kMinImage = 32;
const size_t kMaxImage = 65535;
} // namespace

SMBIOS::SMBIOS(bool load)
{
    if (load)
        Load();
}

SMBIOS::~SMBIOS()
{
    Unload();
}

// Returns the object to its unloaded state. Pointers to records or strings handed out earlier
// dangle afterwards.
void SMBIOS::Unload()
{
    ufree(m_table);
    m_table = nullptr;
    m_tableLength = 0;
    m_recordCount = 0;
    delete[] m_index;
    m_index = nullptr;
}

// A nonzero record count marks a finished load, so further calls return at once. A table without a
// valid first record stays at count 0 and gives false, and the next call reads the device again.
bool SMBIOS::Load()
{
    if (m_recordCount)
        return true;
    if (!LoadVMware())
        return false;
    return CountRecordsAndCreateIndex();
}

// Lookups come through here, which makes loading lazy; after a failed load, the next lookup tries
// again.
bool SMBIOS::IsValid()
{
    return m_recordCount ? true : Load();
}

bool SMBIOS::LoadVMware()
{
    // This open is only a probe to pick the route. Once the device opens, a failed read or a
    // rejected image returns false without trying physical memory.
    FILE* device = std::fopen(DevicePath, "rb");
    if (!device)
        return LoadFromPhysicalMemory();
    std::fclose(device);
    return LoadFromFile(DevicePath);
}

bool SMBIOS::LoadFromFile(const char* path)
{
    if (!path)
        return false;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    // Read up to one byte past the limit so an oversized device is recognised
    // even when it reports no size (character devices).
    std::vector<uint8_t> image(kMaxImage + 1);
    size_t got = 0;
    // fread may deliver less than asked, so reading goes on until it returns 0 or the buffer is
    // full. A full buffer holds 65,536 bytes, which LoadImage rejects.
    while (got < image.size()) {
        size_t n = std::fread(image.data() + got, 1, image.size() - got, f);
        if (n == 0)
            break;
        got += n;
    }
    std::fclose(f);
    return LoadImage(image.data(), got);
}

bool SMBIOS::LoadImage(const uint8_t* data, size_t size)
{
    // The old table goes first, so a rejected image leaves the object empty rather than with its
    // former contents. After a success CountRecordsAndCreateIndex must run; while the count is 0,
    // a lookup calls Load, which turns to the device instead of using this image.
    Unload();
    if (!data || size < kMinImage || size > kMaxImage)
        return false;
    // The size check keeps this positive: 32 bytes leave a table of 1, and 65,535 leave 65,504.
    m_tableLength = static_cast<uint32_t>(size - kEntryPointSize);
    m_table = static_cast<uint8_t*>(umalloc(m_tableLength));
    std::memcpy(m_table, data + kEntryPointSize, m_tableLength);
    return true;
}

bool SMBIOS::LoadFromPhysicalMemory()
{
    // Search the legacy BIOS area for a 2.x entry point. Physical memory is not
    // readable on this platform, so in practice this finds nothing.
    std::vector<uint8_t> area(0x10000);
    if (!System::ReadPhysicalMemory(0xF0000, area.data(), static_cast<unsigned long>(area.size())))
        return false;
    // Tries successive byte offsets and requires both anchors, since four letters alone could turn
    // up in unrelated data. The i + 32 limit keeps the reads, which reach i + 27, inside the area.
    for (size_t i = 0; i + 32 <= area.size() && i <= 65531; ++i) {
        if (std::memcmp(&area[i], "_SM_", 4) != 0 || std::memcmp(&area[i + 16], "_DMI_", 5) != 0)
            continue;
        // Length and address are little-endian: bytes 60 09 at offset 22 give 0x0960, or 2,400
        // bytes.
        uint32_t length = area[i + 22] | (area[i + 23] << 8);
        uint32_t address =
            area[i + 24] | (area[i + 25] << 8) | (area[i + 26] << 16) | (static_cast<uint32_t>(area[i + 27]) << 24);
        // The first entry point found decides the outcome; with a zero length the search ends
        // instead of moving on.
        if (!length)
            return false;
        Unload();
        m_table = static_cast<uint8_t*>(umalloc(length));
        if (!System::ReadPhysicalMemory(address, m_table, length)) {
            Unload();
            return false;
        }
        m_tableLength = length;
        return true;
    }
    return false;
}

// Measures a record as its formatted area plus its string set, which is also the distance to the
// next record. With a 4-byte header followed by "AB" and two NULs, the scan starts at 4, finds the
// pair at 6 and 7, and returns 8. With no strings the pair is at 4 and 5 and the span is 6.
size_t SMBIOS::recordSpan(const uint8_t* at) const
{
    if (!m_table || at < m_table)
        return 0;
    size_t offset = static_cast<size_t>(at - m_table);
    // The header must be inside the table before its length byte is read.
    if (offset + sizeof(SMBIOS_RECORD) > m_tableLength)
        return 0;
    size_t formatted = at[1];
    // A length below 4 could not cover the header itself. Zero padding after the last record fails
    // here and so ends the walk.
    if (formatted < sizeof(SMBIOS_RECORD) || offset + formatted > m_tableLength)
        return 0;
    // The string set ends with a double NUL (two NULs when there are no strings).
    size_t p = offset + formatted;
    while (p + 1 < m_tableLength) {
        if (m_table[p] == 0 && m_table[p + 1] == 0)
            return p + 2 - offset;
        ++p;
    }
    return 0;
}

// Walks from the start of the table, one span at a time, and stops at the first position that
// holds no complete record. Records before that point stay counted and usable. An end-of-table
// record is counted like the rest and does not itself stop the walk.
bool SMBIOS::CountRecordsAndCreateIndex()
{
    delete[] m_index;
    m_index = nullptr;
    m_recordCount = 0;
    if (!m_table)
        return false;
    // The type is one byte, so 256 slots cover its whole range. The trailing () zeroes them, and
    // null means no record of that type.
    m_index = new const SMBIOS_RECORD*[256]();
    size_t offset = 0;
    while (offset < m_tableLength) {
        size_t span = recordSpan(m_table + offset);
        if (!span)
            break;
        const SMBIOS_RECORD* record = reinterpret_cast<const SMBIOS_RECORD*>(m_table + offset);
        // Keeps the earliest record of a type, which is where GetRecordByType begins counting.
        if (!m_index[record->type])
            m_index[record->type] = record;
        ++m_recordCount;
        offset += span;
    }
    return m_recordCount > 0;
}

const SMBIOS_RECORD* SMBIOS::GetFirstRecordOfType(unsigned type)
{
    if (type > 255)
        return nullptr;
    if (!IsValid())
        return nullptr;
    if (!m_index)
        return reinterpret_cast<const SMBIOS_RECORD*>(m_table);
    return m_index[type];
}

// Steps to the following record of whatever type, so callers filter by type themselves. The next
// record is measured before it is returned, so a truncated one gives null, just as the end of the
// table does.
const SMBIOS_RECORD* SMBIOS::_GetNextRecord(const SMBIOS_RECORD* record) const
{
    if (!record)
        return nullptr;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(record);
    size_t span = recordSpan(at);
    if (!span)
        return nullptr;
    const uint8_t* next = at + span;
    if (!recordSpan(next))
        return nullptr;
    return reinterpret_cast<const SMBIOS_RECORD*>(next);
}

// The index is zero-based and counts only records of the given type, in table order: 1 returns the
// second match, and an index past the last match gives null.
const SMBIOS_RECORD* SMBIOS::GetRecordByType(unsigned type, unsigned index)
{
    unsigned seen = 0;
    for (const SMBIOS_RECORD* r = GetFirstRecordOfType(type); r; r = _GetNextRecord(r)) {
        if (r->type != type)
            continue;
        if (seen++ == index)
            return r;
    }
    return nullptr;
}

const SMBIOS_BIOS_INFO* SMBIOS::GetRecordByType(const SMBIOS_BIOS_INFO*, unsigned index)
{
    return reinterpret_cast<const SMBIOS_BIOS_INFO*>(GetRecordByType(SMBIOS_RECTYPE_BIOS_INFO, index));
}

const SMBIOS_SYSTEM_INFO* SMBIOS::GetRecordByType(const SMBIOS_SYSTEM_INFO*, unsigned index)
{
    return reinterpret_cast<const SMBIOS_SYSTEM_INFO*>(GetRecordByType(SMBIOS_RECTYPE_SYSTEM_INFO, index));
}

const SMBIOS_OEM_TPM_STATUS* SMBIOS::GetRecordByType(const SMBIOS_OEM_TPM_STATUS*, unsigned index)
{
    return reinterpret_cast<const SMBIOS_OEM_TPM_STATUS*>(GetRecordByType(SMBIOS_RECTYPE_OEM_TPM_STATUS, index));
}

// Handles are not indexed, so this walks from the first record. The handle lies at offset 2,
// inside the 4-byte header that recordSpan has already required.
const SMBIOS_RECORD* SMBIOS::GetRecordByHandle(uint16_t handle)
{
    if (!IsValid())
        return nullptr;
    if (!recordSpan(m_table))
        return nullptr;
    for (const SMBIOS_RECORD* r = reinterpret_cast<const SMBIOS_RECORD*>(m_table); r; r = _GetNextRecord(r))
        if (SMBIOS_GetWord(r, 2) == handle)
            return r;
    return nullptr;
}

unsigned SMBIOS::CountRecordsByType(unsigned type)
{
    return static_cast<unsigned>(GetRecordListByType(type).size());
}

// Walks on to the end of the table after the first match, since records of one type need not be
// adjacent.
std::vector<const SMBIOS_RECORD*> SMBIOS::GetRecordListByType(unsigned type)
{
    std::vector<const SMBIOS_RECORD*> list;
    for (const SMBIOS_RECORD* r = GetFirstRecordOfType(type); r; r = _GetNextRecord(r))
        if (r->type == type)
            list.push_back(r);
    return list;
}

// The index counts within the filtered list, not among all version records.
const SMBIOS_RECORD* SMBIOS::GetVersionRecordByFirmwareType(uint16_t firmwareType, unsigned index)
{
    std::vector<const SMBIOS_RECORD*> list = GetVersionRecordListByFirmwareType(firmwareType);
    return index < list.size() ? list[index] : nullptr;
}

unsigned SMBIOS::CountVersionRecordsByFirmwareType(uint16_t firmwareType)
{
    return static_cast<unsigned>(GetVersionRecordListByFirmwareType(firmwareType).size());
}

// Filters the version records on the word at offset 4. A record too short to hold that word reads
// as 0, so it can match only a firmwareType of 0.
std::vector<const SMBIOS_RECORD*> SMBIOS::GetVersionRecordListByFirmwareType(uint16_t firmwareType)
{
    std::vector<const SMBIOS_RECORD*> list;
    for (const SMBIOS_RECORD* r : GetRecordListByType(SMBIOS_RECTYPE_OEM_VERSION_RECORD))
        if (SMBIOS_GetWord(r, 4) == firmwareType)
            list.push_back(r);
    return list;
}

// String numbers start at 1; 0 in a record's field means no string. The walk passes one
// NUL-terminated string per number, and an empty string marks the end of the set. For "AB" and
// "C", number 2 skips past the first NUL and returns "C", while number 3 returns EmptyString.
const char* SMBIOS::GetString(const SMBIOS_RECORD* record, unsigned number) const
{
    if (!record || number == 0)
        return EmptyString;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(record);
    size_t span = recordSpan(at);
    if (!span)
        return EmptyString;
    const uint8_t* p = at + record->length;
    const uint8_t* end = at + span - 1; // the final NUL of the set
    for (unsigned n = 1; p < end && *p; ++n) {
        if (n == number)
            return reinterpret_cast<const char*>(p);
        while (p < end && *p)
            ++p;
        ++p; // past this string's NUL
    }
    return EmptyString;
}

// Takes the byte at offset in the first record of the type as a string number and resolves it. A
// record too short to have that field gives EmptyString.
const char* SMBIOS::stringAt(unsigned type, size_t offset)
{
    const SMBIOS_RECORD* r = GetRecordByType(type, 0);
    if (!r || offset >= r->length)
        return EmptyString;
    return GetString(r, SMBIOS_GetByte(r, offset));
}

const char* SMBIOS::GetRomVendor()
{
    return stringAt(SMBIOS_RECTYPE_BIOS_INFO, 4);
}
const char* SMBIOS::GetRomFamily()
{
    return stringAt(SMBIOS_RECTYPE_BIOS_INFO, 5);
}
const char* SMBIOS::GetRomDate()
{
    return stringAt(SMBIOS_RECTYPE_BIOS_INFO, 8);
}
// A missing record needs no check here or in the next three getters, because SMBIOS_GetByte gives
// 0 for null as well as for a short record.
unsigned SMBIOS::GetRomMajorVersion()
{
    return SMBIOS_GetByte(GetRecordByType(SMBIOS_RECTYPE_BIOS_INFO, 0), 20);
}
unsigned SMBIOS::GetRomMinorVersion()
{
    return SMBIOS_GetByte(GetRecordByType(SMBIOS_RECTYPE_BIOS_INFO, 0), 21);
}
unsigned SMBIOS::GetEcMajorVersion()
{
    return SMBIOS_GetByte(GetRecordByType(SMBIOS_RECTYPE_BIOS_INFO, 0), 22);
}
unsigned SMBIOS::GetEcMinorVersion()
{
    return SMBIOS_GetByte(GetRecordByType(SMBIOS_RECTYPE_BIOS_INFO, 0), 23);
}

// Prefers the text of the version record and falls back to the numbers in the BIOS record. Text
// starting "v1.40 " gives "1.40"; another shape, such as "v10.20", goes on to the fallback.
std::string SMBIOS::GetRomVersionString()
{
    const SMBIOS_RECORD* rom = GetVersionRecordByFirmwareType(SMBIOS_FWTYPE_SYSTEM_ROM, 0);
    if (rom) {
        std::string v = GetString(rom, SMBIOS_GetByte(rom, 7));
        // "vN.NN " : the four characters after the "v"
        if (v.size() >= 6 && v[0] == 'v' && v[2] == '.' && v[5] == ' ')
            return v.substr(1, 4);
    }
    const SMBIOS_RECORD* bios = GetRecordByType(SMBIOS_RECTYPE_BIOS_INFO, 0);
    if (bios && bios->length >= 22) {
        unsigned major = SMBIOS_GetByte(bios, 20);
        unsigned minor = SMBIOS_GetByte(bios, 21);
        // Major values 0 and 255 count as no version. A major of 2 with a minor of 5 prints as
        // "2.05".
        if (major >= 1 && major <= 254) {
            char text[16];
            std::snprintf(text, sizeof text, "%u.%02u", major, minor);
            return text;
        }
    }
    return std::string();
}

const char* SMBIOS::GetSystemManufacturer()
{
    return stringAt(SMBIOS_RECTYPE_SYSTEM_INFO, 4);
}
const char* SMBIOS::GetSystemProductName()
{
    return stringAt(SMBIOS_RECTYPE_SYSTEM_INFO, 5);
}
const char* SMBIOS::GetSystemVersionString()
{
    return stringAt(SMBIOS_RECTYPE_SYSTEM_INFO, 6);
}
const char* SMBIOS::GetSystemSerialNumber()
{
    return stringAt(SMBIOS_RECTYPE_SYSTEM_INFO, 7);
}
const char* SMBIOS::GetSystemSKU()
{
    return stringAt(SMBIOS_RECTYPE_SYSTEM_INFO, 25);
}
const char* SMBIOS::GetSystemFamily()
{
    return stringAt(SMBIOS_RECTYPE_SYSTEM_INFO, 26);
}

// The 16 bytes start at offset 8, so the record must be at least 24 long. They are returned in
// table order, with no byte swapping.
const uint8_t* SMBIOS::GetSystemUUID()
{
    const SMBIOS_RECORD* r = GetRecordByType(SMBIOS_RECTYPE_SYSTEM_INFO, 0);
    if (!r || r->length < 24)
        return EmptyGUID;
    return reinterpret_cast<const uint8_t*>(r) + 8;
}

const char* SMBIOS::GetBaseBoardManufacturer()
{
    return stringAt(SMBIOS_RECTYPE_BASEBOARD_INFO, 4);
}
const char* SMBIOS::GetBaseBoardProduct()
{
    return stringAt(SMBIOS_RECTYPE_BASEBOARD_INFO, 5);
}
const char* SMBIOS::GetBaseBoardVersionString()
{
    return stringAt(SMBIOS_RECTYPE_BASEBOARD_INFO, 6);
}
const char* SMBIOS::GetBaseBoardSerialNumber()
{
    return stringAt(SMBIOS_RECTYPE_BASEBOARD_INFO, 7);
}

const char* SMBIOS::GetChassisManufacturer()
{
    return stringAt(SMBIOS_RECTYPE_CHASSIS_INFO, 4);
}
const char* SMBIOS::GetChassisSerialNumber()
{
    return stringAt(SMBIOS_RECTYPE_CHASSIS_INFO, 7);
}
const char* SMBIOS::GetChassisAssetTag()
{
    return stringAt(SMBIOS_RECTYPE_CHASSIS_INFO, 8);
}

// The length check covers the byte that holds the string number: offset 7 needs a length of 8.
const char* SMBIOS::GetOemRomName()
{
    const SMBIOS_RECORD* r = GetRecordByType(SMBIOS_RECTYPE_OEM_FIRMWARE_INFO, 0);
    return (r && r->length >= 8) ? GetString(r, SMBIOS_GetByte(r, 7)) : EmptyString;
}

const char* SMBIOS::GetOemRomDate()
{
    const SMBIOS_RECORD* r = GetRecordByType(SMBIOS_RECTYPE_OEM_FIRMWARE_INFO, 0);
    return (r && r->length >= 9) ? GetString(r, SMBIOS_GetByte(r, 8)) : EmptyString;
}

const char* SMBIOS::GetSystemId()
{
    return stringAt(SMBIOS_RECTYPE_OEM_SYSTEM_ID, 4);
}

// The word takes bytes 5 and 6, so the length must exceed 6. A result of 0 stands for no id, which
// GetPlatformIdString turns into an empty string.
uint16_t SMBIOS::GetPlatformId()
{
    const SMBIOS_RECORD* r = GetRecordByType(SMBIOS_RECTYPE_OEM_SYSTEM_ID, 0);
    return (r && r->length > 6) ? SMBIOS_GetWord(r, 5) : 0;
}

std::string SMBIOS::GetPlatformIdString()
{
    uint16_t id = GetPlatformId();
    if (!id)
        return std::string();
    char text[8];
    // Pads to four digits, so an id of 0x225 becomes "!0225".
    std::snprintf(text, sizeof text, "!%04X", id);
    return text;
}

// Feeds the flag tests that follow. Without the record it is 0, so they return false.
uint8_t SMBIOS::GetTPMStatus()
{
    return SMBIOS_GetByte(GetRecordByType(SMBIOS_RECTYPE_OEM_TPM_STATUS, 0), 4);
}
// Either state bit proves presence; the measuring and hidden bits alone, 0x0C, do not.
bool SMBIOS::IsTPMInstalled()
{
    return (GetTPMStatus() & (SMBIOS_TPM_ENABLED | SMBIOS_TPM_DISABLED)) != 0;
}
bool SMBIOS::IsTPMEnabled()
{
    return (GetTPMStatus() & SMBIOS_TPM_ENABLED) != 0;
}
bool SMBIOS::IsTPMDisabled()
{
    return (GetTPMStatus() & SMBIOS_TPM_DISABLED) != 0;
}
bool SMBIOS::IsTPMMeasuringOptionROMs()
{
    return (GetTPMStatus() & SMBIOS_TPM_MEASURING_OPTION_ROMS) != 0;
}
bool SMBIOS::IsTPMHidden()
{
    return (GetTPMStatus() & SMBIOS_TPM_HIDDEN) != 0;
}

// The mask drops the high four bits: 0x13 gives 3, the value IsTCMInstalled looks for.
unsigned SMBIOS::GetTPMType()
{
    const SMBIOS_RECORD* r = GetRecordByType(SMBIOS_RECTYPE_OEM_TPM_STATUS, 0);
    return (r && r->length > 6) ? (SMBIOS_GetByte(r, 6) & 0x0F) : 0;
}

bool SMBIOS::IsTCMInstalled()
{
    return GetTPMType() == 3;
}

// A version record at this index wins even when its string is empty. Otherwise indexes 0 to 5 map
// to bytes 22 to 27 of the firmware record, hence the length of 28.
const char* SMBIOS::GetCPLDName(int index)
{
    if (index < 0)
        return EmptyString;
    const SMBIOS_RECORD* v = GetVersionRecordByFirmwareType(SMBIOS_FWTYPE_CPLD, static_cast<unsigned>(index));
    if (v)
        return GetString(v, SMBIOS_GetByte(v, 6));
    if (index <= 5) {
        const SMBIOS_RECORD* r = GetRecordByType(SMBIOS_RECTYPE_OEM_FIRMWARE_INFO, 0);
        if (r && r->length >= 28)
            return GetString(r, SMBIOS_GetByte(r, 22 + static_cast<size_t>(index)));
    }
    return EmptyString;
}

// Uses the same order of sources as GetCPLDName, but the byte order differs between them. In the
// version record byte 10 is the high one, so 01 02 gives 258; the fallback words at offsets 10 to
// 20 are little-endian.
unsigned SMBIOS::GetCPLDVersion(int index)
{
    if (index < 0)
        return 0;
    const SMBIOS_RECORD* v = GetVersionRecordByFirmwareType(SMBIOS_FWTYPE_CPLD, static_cast<unsigned>(index));
    if (v)
        return SMBIOS_GetByte(v, 10) * 256u + SMBIOS_GetByte(v, 11);
    if (index <= 5) {
        const SMBIOS_RECORD* r = GetRecordByType(SMBIOS_RECTYPE_OEM_FIRMWARE_INFO, 0);
        if (r && r->length >= 28)
            return SMBIOS_GetWord(r, 10 + 2 * static_cast<size_t>(index));
    }
    return 0;
}

// The firmware record is consulted only when no version record exists, not when that record's
// string is empty.
const char* SMBIOS::GetPowerPICVersionString()
{
    const SMBIOS_RECORD* v = GetVersionRecordByFirmwareType(SMBIOS_FWTYPE_POWER_PIC, 0);
    if (v)
        return GetString(v, SMBIOS_GetByte(v, 7));
    const SMBIOS_RECORD* r = GetRecordByType(SMBIOS_RECTYPE_OEM_FIRMWARE_INFO, 0);
    return (r && r->length >= 10) ? GetString(r, SMBIOS_GetByte(r, 9)) : EmptyString;
}

const char* SMBIOS::GetBBDate()
{
    const SMBIOS_RECORD* v = GetVersionRecordByFirmwareType(SMBIOS_FWTYPE_BB_DATE, 0);
    if (v)
        return GetString(v, SMBIOS_GetByte(v, 7));
    const SMBIOS_RECORD* r = GetRecordByType(SMBIOS_RECTYPE_OEM_FIRMWARE_INFO, 0);
    return (r && r->length > 6) ? GetString(r, SMBIOS_GetByte(r, 6)) : EmptyString;
}

// Joins four big-endian words from offsets 9, 11, 13 and 15. The last byte read is 16, so the
// record needs a length of 17. Bytes 04 01 print as "0401", and the whole text takes 19 characters
// plus the NUL.
std::string SMBIOS::GetSPSVersionString()
{
    const SMBIOS_RECORD* v = GetVersionRecordByFirmwareType(SMBIOS_FWTYPE_SPS, 0);
    if (!v || v->length < 17)
        return std::string();
    auto be16 = [v](size_t off) { return SMBIOS_GetByte(v, off) * 256u + SMBIOS_GetByte(v, off + 1); };
    char text[24];
    std::snprintf(text, sizeof text, "%04x.%04x.%04x.%04x", be16(9), be16(11), be16(13), be16(15));
    return text;
}

// Matches in either byte order, so 0x11223344 and 0x44332211 find the same entry. The first match
// in table order is returned.
const SMBIOS_OEM_RESERVED_MEMORY_ENTRY* SMBIOS::GetReservedMemoryArea(uint32_t signature)
{
    uint32_t reversed =
        ((signature & 0xFF) << 24) | ((signature & 0xFF00) << 8) | ((signature >> 8) & 0xFF00) | (signature >> 24);
    for (const SMBIOS_OEM_RESERVED_MEMORY_ENTRY* e : GetReservedMemoryAreaList()) {
        uint32_t s;
        std::memcpy(&s, &e->signature, sizeof s);
        if (s == signature || s == reversed)
            return e;
    }
    return nullptr;
}

std::vector<const SMBIOS_OEM_RESERVED_MEMORY_ENTRY*> SMBIOS::GetReservedMemoryAreaList()
{
    std::vector<const SMBIOS_OEM_RESERVED_MEMORY_ENTRY*> list;
    for (const SMBIOS_RECORD* r : GetRecordListByType(SMBIOS_RECTYPE_OEM_RESERVED_MEMORY)) {
        if (r->length < 4)
            continue;
        // Entries are 16 bytes each after the 4-byte header. A length of 40 gives (40 - 4) / 16 =
        // 2, and the 4 bytes left over are ignored.
        size_t count = (r->length - 4u) / 16u;
        const uint8_t* base = reinterpret_cast<const uint8_t*>(r) + 4;
        for (size_t i = 0; i < count; ++i)
            list.push_back(reinterpret_cast<const SMBIOS_OEM_RESERVED_MEMORY_ENTRY*>(base + 16 * i));
    }
    return list;
}

} // namespace cvnsrv
