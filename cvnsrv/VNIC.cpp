/*
 * Finds the Redfish-over-IP entry in the SMBIOS host interface record and reads the service's
 * address, port and name from it. Exists does the search and caches pointers into the record; the
 * getters call it first and then read fixed offsets from s_pRedfishInfo. ReadyToUse adds a cached
 * TCP connection test on top. ResetCache must run when the SMBIOS table is reloaded, since the
 * pointers would otherwise refer to the old one.
 */
#include "VNIC.h"

#include "DebugPrintImpl.h"
#include "Misc.h"
#include "RetCode.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Nimo {

const uint8_t* VNIC::s_pType42Record = nullptr;
const uint8_t* VNIC::s_pUsbInfo = nullptr;
const uint8_t* VNIC::s_pRedfishInfo = nullptr;
bool VNIC::s_bReadinessChecked = false;
bool VNIC::s_bIsReady = false;

namespace {
const uint8_t kNetworkHostInterface = 0x40;
const uint8_t kUsbNetworkInterface = 2;
const uint8_t kRedfishOverIp = 4;
// Offsets up to 90 are read without a further check and the name starts at 91, so 92 bytes keep
// those reads inside the data.
const size_t kRedfishDataMin = 92;
const int kConnectSeconds = 10;
} // namespace

void VNIC::ResetCache()
{
    s_pType42Record = nullptr;
    s_pUsbInfo = nullptr;
    s_pRedfishInfo = nullptr;
    s_bReadinessChecked = false;
    s_bIsReady = false;
}

bool VNIC::Exists()
{
    if (s_pType42Record)
        return true;
    const cvnsrv::SMBIOS_RECORD* record = cvnsrv::SMBios.GetFirstRecordOfType(cvnsrv::SMBIOS_RECTYPE_MC_HOST_INTERFACE);
    if (!record)
        return false;
    const uint8_t* r = reinterpret_cast<const uint8_t*>(record);
    const size_t length = record->length;
    if (length < 7 || r[4] != kNetworkHostInterface)
        return false;
    const size_t n = r[5];
    if (n < 8 || r[6] != kUsbNetworkInterface)
        return false;
    // The n bytes of interface data start at r[6], so the protocol count follows at r[6 + n]; with
    // n = 8 the count is r[14] and the first entry starts at 15.
    if (6 + n >= length)
        return false;
    unsigned count = r[6 + n];
    size_t pos = 7 + n;
    for (unsigned i = 0; i < count && pos + 2 <= length; ++i) {
        uint8_t type = r[pos];
        size_t dataLength = r[pos + 1];
        const uint8_t* data = r + pos + 2;
        // An entry is a type byte, a length byte and its data; one running past the record ends
        // the search.
        if (pos + 2 + dataLength > length)
            break;
        // data[51] is the format of the service address; 1 is IPv4, as in FormatAddress.
        if (type == kRedfishOverIp && dataLength >= kRedfishDataMin && data[51] == 1) {
            s_pType42Record = r;
            s_pUsbInfo = r + 6;
            s_pRedfishInfo = data;
            return true;
        }
        pos += 2 + dataLength;
    }
    DEBUG_PRINT(DBG_ERROR, "Nimo::VNIC::Exists: No IPv4 protocol\n");
    return false;
}

bool VNIC::ReadyToUse(bool recheck)
{
    if (recheck)
        s_bReadinessChecked = false;
    if (s_bReadinessChecked)
        return s_bIsReady;
    // Set before the test, so a failure is remembered too and costs its wait once until a recheck
    // or ResetCache.
    s_bReadinessChecked = true;
    s_bIsReady = false;
    if (!Exists())
        return false;
    DEBUG_PRINT(DBG_DETAIL, "Nimo::VNIC::ReadyToUse: Checking VNIC\n");
    if (!VerifyConnectivity()) {
        DEBUG_PRINT(DBG_ERROR, "Nimo::VNIC::ReadyToUse: Can't connect using VNIC!\n");
        return false;
    }
    DEBUG_PRINT(DBG_DETAIL, "Nimo::VNIC::ReadyToUse: VNIC is ready\n");
    s_bIsReady = true;
    return true;
}

bool VNIC::VerifyConnectivity()
{
    if (!Exists())
        return false;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    // The four bytes are already in network order, so they are copied as they are; the port does
    // need htons.
    std::memcpy(&address.sin_addr, s_pRedfishInfo + 52, 4);
    int port = GetServicePort();
    address.sin_port = htons(static_cast<uint16_t>(port ? port : 443));

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // Non-blocking, so connect returns at once and select can limit the wait to kConnectSeconds.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(fd, &writable);
        FD_SET(fd, &failed);
        timeval limit{kConnectSeconds, 0};
        if (::select(fd + 1, nullptr, &writable, &failed, &limit) > 0 && FD_ISSET(fd, &writable)) {
            // Writable also means "failed"; only a clean socket error counts.
            int error = 0;
            socklen_t size = sizeof error;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
    ::close(fd);
    return ok;
}

int VNIC::ConfigureOSNetworkStack()
{
    if (!Exists())
        return CVNSRV_E_NOT_FOUND;
    // Sets nothing up; it only reports whether the service can be reached.
    return ReadyToUse(false) ? CVNSRV_OK : CVNSRV_E_NOT_SUPPORTED;
}

int VNIC::GetServicePort()
{
    if (!Exists())
        return 443;
    // Low byte first: 0xBB and 0x01 give 0xBB | 0x100 = 443.
    return s_pRedfishInfo[84] | (s_pRedfishInfo[85] << 8);
}

std::string VNIC::GetIPAddress()
{
    std::string result;
    if (Exists())
        FormatAddress(result, s_pRedfishInfo[51], s_pRedfishInfo + 52);
    return result;
}

std::string VNIC::GetHostAddress()
{
    std::string result;
    if (Exists())
        FormatAddress(result, s_pRedfishInfo[17], s_pRedfishInfo + 18);
    return result;
}

std::string VNIC::GetFQDN()
{
    if (!Exists())
        return std::string();
    // The protocol record's data length bounds the name.
    size_t dataLength = s_pRedfishInfo[-1];
    size_t length = s_pRedfishInfo[90];
    // With dataLength 100 and a stated length of 20, 111 exceeds 100 and the name is cut to 9.
    // Index -1 above works because Exists set the pointer just past the length byte.
    if (91 + length > dataLength)
        length = dataLength > 91 ? dataLength - 91 : 0;
    return std::string(reinterpret_cast<const char*>(s_pRedfishInfo + 91), length);
}

std::string VNIC::GetDeviceID()
{
    Exists();
    return std::string();
}

std::string VNIC::GetSubnet()
{
    Exists();
    return std::string();
}

void VNIC::FormatAddress(std::string& result, int format, const uint8_t* address)
{
    if (!address)
        return;
    if (format == 1) {
        char text[16];
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
        result = text;
    } else if (format == 2) {
        char text[INET6_ADDRSTRLEN];
        if (::inet_ntop(AF_INET6, address, text, sizeof text))
            result = text;
        else
            result = "[0::0]";
    }
}

} // namespace Nimo
