// The host's SMBIOS structure table: loaded once, indexed by record type.
#pragma once

#include "SMBIOS.Records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cvnsrv {

// Owns one heap copy of the table. The record, string and UUID pointers it returns lead into that
// copy or to the shared empty values, so callers must not free them, and must not use them after
// Unload, a new load or destruction. Lookups may trigger loading, so threads sharing an object
// need outside locking.
class SMBIOS {
public:
    static const char* const DevicePath; // "/vmfs/devices/char/mem/smbios"
    static const char EmptyString[];
    static const uint8_t EmptyGUID[16];

    explicit SMBIOS(bool load = false);
    ~SMBIOS();
    // Copying is off because two objects would free the same table and index.
    SMBIOS(const SMBIOS&) = delete;
    SMBIOS& operator=(const SMBIOS&) = delete;

    bool Load();
    // Not a plain test: it loads the table when no records have been counted yet.
    bool IsValid();
    bool LoadVMware();
    // Reads a device image (entry point followed by the structure table).
    bool LoadFromFile(const char* path);
    // Takes a device image from memory: 32 to 65,535 bytes, the first 31 of
    // which are the entry point and are skipped.
    bool LoadImage(const uint8_t* data, size_t size);
    // Second half of loading, needed after a direct call to LoadImage, LoadFromFile or LoadVMware;
    // Load runs it by itself.
    bool CountRecordsAndCreateIndex();
    void Unload();

    // Zero until the index is built; reading it does not trigger a load.
    uint32_t GetRecordCount() const { return m_recordCount; }
    uint32_t GetTableLength() const { return m_tableLength; }

    const SMBIOS_RECORD* GetFirstRecordOfType(unsigned type);
    const SMBIOS_RECORD* _GetNextRecord(const SMBIOS_RECORD* record) const;
    const SMBIOS_RECORD* GetRecordByType(unsigned type, unsigned index);
    // The unnamed pointer only selects the overload and is not read, so a typed null will do. A
    // record can be shorter than the struct, so check header.length before reading later fields.
    const SMBIOS_BIOS_INFO* GetRecordByType(const SMBIOS_BIOS_INFO*, unsigned index = 0);
    const SMBIOS_SYSTEM_INFO* GetRecordByType(const SMBIOS_SYSTEM_INFO*, unsigned index = 0);
    const SMBIOS_OEM_TPM_STATUS* GetRecordByType(const SMBIOS_OEM_TPM_STATUS*, unsigned index = 0);
    const SMBIOS_RECORD* GetRecordByHandle(uint16_t handle);
    unsigned CountRecordsByType(unsigned type);
    std::vector<const SMBIOS_RECORD*> GetRecordListByType(unsigned type);

    const SMBIOS_RECORD* GetVersionRecordByFirmwareType(uint16_t firmwareType, unsigned index);
    unsigned CountVersionRecordsByFirmwareType(uint16_t firmwareType);
    std::vector<const SMBIOS_RECORD*> GetVersionRecordListByFirmwareType(uint16_t firmwareType);

    // The record must belong to this object, since its bounds are measured against this table.
    const char* GetString(const SMBIOS_RECORD* record, unsigned number) const;

    const char* GetRomVendor();
    const char* GetRomFamily();
    const char* GetRomDate();
    unsigned GetRomMajorVersion();
    unsigned GetRomMinorVersion();
    unsigned GetEcMajorVersion();
    unsigned GetEcMinorVersion();
    std::string GetRomVersionString();

    const char* GetSystemManufacturer();
    const char* GetSystemProductName();
    const char* GetSystemVersionString();
    const char* GetSystemSerialNumber();
    const char* GetSystemSKU();
    const char* GetSystemFamily();
    const uint8_t* GetSystemUUID();

    const char* GetBaseBoardManufacturer();
    const char* GetBaseBoardProduct();
    const char* GetBaseBoardVersionString();
    const char* GetBaseBoardSerialNumber();

    const char* GetChassisManufacturer();
    const char* GetChassisSerialNumber();
    const char* GetChassisAssetTag();

    const char* GetOemRomName();
    const char* GetOemRomDate();
    const char* GetSystemId();
    uint16_t GetPlatformId();
    std::string GetPlatformIdString();

    uint8_t GetTPMStatus();
    bool IsTPMInstalled();
    bool IsTPMEnabled();
    bool IsTPMDisabled();
    bool IsTPMMeasuringOptionROMs();
    bool IsTPMHidden();
    unsigned GetTPMType();
    bool IsTCMInstalled();

    const char* GetCPLDName(int index);
    unsigned GetCPLDVersion(int index);
    const char* GetPowerPICVersionString();
    const char* GetBBDate();
    std::string GetSPSVersionString();

    const SMBIOS_OEM_RESERVED_MEMORY_ENTRY* GetReservedMemoryArea(uint32_t signature);
    std::vector<const SMBIOS_OEM_RESERVED_MEMORY_ENTRY*> GetReservedMemoryAreaList();

private:
    // Size of the record with its string set, or 0 when it runs past the table.
    size_t recordSpan(const uint8_t* at) const;
    const char* stringAt(unsigned type, size_t offset);
    bool LoadFromPhysicalMemory();

    // Comes from umalloc, so it must go back through ufree, not delete[].
    uint8_t* m_table = nullptr;
    uint32_t m_tableLength = 0;
    // Doubles as the loaded flag for Load and IsValid.
    uint32_t m_recordCount = 0;
    // One slot per type value, pointing into m_table, so it must be dropped whenever the table is.
    const SMBIOS_RECORD** m_index = nullptr;
};

} // namespace cvnsrv
