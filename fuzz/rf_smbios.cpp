// SMBIOS device images: loading, walking and every getter stay inside the table.
#include "Misc.h"
#include "SMBIOS.h"
#include "VNIC.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The table is one global object shared by all inputs, so both exits unload it.
    cvnsrv::SMBIOS& s = cvnsrv::SMBios;
    // Cleared before loading, so that the VNIC getters cannot answer from the previous image.
    Nimo::VNIC::ResetCache();
    if (!s.LoadImage(data, size) || !s.CountRecordsAndCreateIndex())
    {
        // Also reached when the image loaded but its indexing failed, so it may still be held.
        s.Unload();
        return 0;
    }
    // Summing the lengths makes strlen walk each string to its terminator, which exposes a getter
    // whose text runs past the table. A null return would crash too.
    size_t total = 0;
    for (unsigned type = 0; type < 256; ++type)
        for (const cvnsrv::SMBIOS_RECORD* r : s.GetRecordListByType(type))
            for (unsigned n = 0; n < 8; ++n)
                total += std::strlen(s.GetString(r, n));
    const char* texts[] = {
        s.GetRomVendor(), s.GetSystemSerialNumber(),    s.GetChassisAssetTag(), s.GetOemRomName(),
        s.GetBBDate(),    s.GetPowerPICVersionString(), s.GetCPLDName(3),       s.GetSystemId()};
    for (const char* t : texts)
        total += std::strlen(t);
    total += s.GetRomVersionString().size() + s.GetSPSVersionString().size() + s.GetPlatformIdString().size();
    total += s.GetCPLDVersion(1) + s.GetTPMType() + s.IsTPMEnabled() + s.GetSystemUUID()[15];
    total += s.GetReservedMemoryAreaList().size();
    if (Nimo::VNIC::Exists())
        total += Nimo::VNIC::GetIPAddress().size() + Nimo::VNIC::GetFQDN().size() +
                 Nimo::VNIC::GetHostAddress().size();
    (void)total;
    Nimo::VNIC::ResetCache();
    s.Unload();
    return 0;
}
