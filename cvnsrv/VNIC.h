// Discovery of the controller's Redfish service on its virtual NIC, from the
// SMBIOS management controller host interface record (type 42).
#pragma once

#include <cstdint>
#include <string>

namespace Nimo {

class VNIC {
public:
    static bool Exists();
    static bool ReadyToUse(bool recheck = false);
    static bool VerifyConnectivity();
    static int ConfigureOSNetworkStack();
    static int GetServicePort();
    static std::string GetIPAddress();
    static std::string GetHostAddress();
    static std::string GetFQDN();
    static std::string GetDeviceID();
    static std::string GetSubnet();
    static void FormatAddress(std::string& result, int format, const uint8_t* address);

    // Forgets the cached record and readiness (the table it points into may
    // have been reloaded).
    static void ResetCache();

private:
    static const uint8_t* s_pType42Record;
    static const uint8_t* s_pUsbInfo;
    static const uint8_t* s_pRedfishInfo;
    static bool s_bReadinessChecked;
    static bool s_bIsReady;
};

} // namespace Nimo
