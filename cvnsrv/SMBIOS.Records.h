// SMBIOS structure records (DSP0134 layout) and the maker's OEM records.
// All multi-byte fields are little-endian and may be unaligned, so they are
// read through the byte helpers below rather than through struct members.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvnsrv {

enum SMBIOS_RECTYPE : uint8_t {
    SMBIOS_RECTYPE_BIOS_INFO = 0,
    SMBIOS_RECTYPE_SYSTEM_INFO = 1,
    SMBIOS_RECTYPE_BASEBOARD_INFO = 2,
    SMBIOS_RECTYPE_CHASSIS_INFO = 3,
    SMBIOS_RECTYPE_MC_HOST_INTERFACE = 42,
    SMBIOS_RECTYPE_END_OF_TABLE = 127,
    SMBIOS_RECTYPE_OEM_FIRMWARE_INFO = 193,
    SMBIOS_RECTYPE_OEM_SYSTEM_ID = 195,
    SMBIOS_RECTYPE_OEM_VERSION_RECORD = 216,
    SMBIOS_RECTYPE_OEM_TPM_STATUS = 224,
    SMBIOS_RECTYPE_OEM_RESERVED_MEMORY = 229,
};

#pragma pack(push, 1)
struct SMBIOS_RECORD {
    uint8_t type;
    uint8_t length; // formatted area, header included
    uint16_t handle;
};

struct SMBIOS_BIOS_INFO {
    SMBIOS_RECORD header;
    uint8_t vendor;  // string number
    uint8_t version; // string number
    uint16_t startSegment;
    uint8_t releaseDate; // string number
    uint8_t romSize;
    uint8_t characteristics[8];
    uint8_t extension[2];
    uint8_t biosMajorRelease;
    uint8_t biosMinorRelease;
    uint8_t ecMajorRelease;
    uint8_t ecMinorRelease;
};

struct SMBIOS_SYSTEM_INFO {
    SMBIOS_RECORD header;
    uint8_t manufacturer;
    uint8_t productName;
    uint8_t version;
    uint8_t serialNumber;
    uint8_t uuid[16];
    uint8_t wakeUpType;
    uint8_t skuNumber;
    uint8_t family;
};

struct SMBIOS_OEM_TPM_STATUS {
    SMBIOS_RECORD header;
    uint8_t status; // 0x01 enabled, 0x02 present-disabled, 0x04 measuring option ROMs, 0x08 hidden
    uint8_t reserved;
    uint8_t type; // low four bits: TPM type (3 = TCM)
};

struct SMBIOS_OEM_RESERVED_MEMORY_ENTRY {
    uint32_t signature;
    uint8_t data[12];
};
#pragma pack(pop)

enum : uint8_t {
    SMBIOS_TPM_ENABLED = 0x01,
    SMBIOS_TPM_DISABLED = 0x02,
    SMBIOS_TPM_MEASURING_OPTION_ROMS = 0x04,
    SMBIOS_TPM_HIDDEN = 0x08,
};

enum : uint16_t {
    SMBIOS_FWTYPE_SYSTEM_ROM = 1,
    SMBIOS_FWTYPE_BB_DATE = 3,
    SMBIOS_FWTYPE_POWER_PIC = 4,
    SMBIOS_FWTYPE_CPLD = 8,
    SMBIOS_FWTYPE_SPS = 9,
};

// Byte access into a record's formatted area; 0 for offsets beyond it.
uint8_t SMBIOS_GetByte(const SMBIOS_RECORD* record, size_t offset);
uint16_t SMBIOS_GetWord(const SMBIOS_RECORD* record, size_t offset);
uint32_t SMBIOS_GetDword(const SMBIOS_RECORD* record, size_t offset);

} // namespace cvnsrv
