// Constants of the controller channel library that both ends of the channel,
// or the host's file layout, fix. Kept in one place so that a change is made once.
#pragma once

#include <cstddef>

namespace cvnsrv {
namespace constants {

// Host-interface driver devices, indices 0 to kMaxDevices-1.
constexpr const char *kDeviceNameTemplate = "/vmfs/devices/char/vmkdriver/cvnnimo-d0ccb%d";
constexpr int kMaxDevices = 24;

// Session-key derivation of the ECDH key agreement: fixed bytes of the
// controller's protocol (8-byte label, 14-byte context, no terminators).
constexpr const char kKdfLabel[] = "VESK-KDF";
constexpr std::size_t kKdfLabelSize = 8;
constexpr const char kKdfContext[] = "host-session-k";
constexpr std::size_t kKdfContextSize = 14;
static_assert(sizeof(kKdfLabel) - 1 == kKdfLabelSize, "KDF label must be 8 bytes");
static_assert(sizeof(kKdfContext) - 1 == kKdfContextSize, "KDF context must be 14 bytes");

// Issuer of the controller's factory certificates, as OpenSSL prints it on one
// line with RFC 2253 escaping and ", " separators.
constexpr const char kFactoryDefaultIssuer[] =
    "CN=Nimo Factory Default Certificate Authority, O=Nimo Systems, OU=Firmware, L=Austin, ST=TX, C=US";
constexpr std::size_t kFactoryDefaultIssuerSize = 97;
static_assert(sizeof(kFactoryDefaultIssuer) - 1 == kFactoryDefaultIssuerSize,
              "factory-default issuer must be 97 bytes");

// Certificate-authority files read when a controller certificate is validated.
constexpr const char *kNimoCaFile = "/etc/nimo-ca.pem";
constexpr const char *kBmcCaFile = "/etc/bmc-ca.pem";

// A controller certificate that no CA vouches for (self-signed or factory
// default) is trusted on first use: its SHA-256 fingerprint is kept here.
constexpr const char *kRecordFolder = "/etc/config/wyn/";
constexpr const char *kCertificatePinFile = "/etc/config/wyn/nimo-cert.sha256";

// Default debug trace file.
constexpr const char *kDefaultDebugLog = "/tmp/server.debug.log";

} // namespace constants
} // namespace cvnsrv
