#pragma once

#include <string>

namespace cvnsrv {

class System {
public:
    static std::string GetApplicationPath();
    static std::string GetApplicationDirectory();
    // Physical memory is not readable in this build: always false.
    static bool ReadPhysicalMemory(unsigned long long address, void *buffer, unsigned long length);
    // TPM state of the host, from the process-wide SMBIOS instance (defined in Misc.cpp).
    static bool IsTPMInstalled();
    static bool IsTPMEnabled();
};

} // namespace cvnsrv
