// The controller's certificate as the channel's key agreement trusts it: one a
// CA vouches for, or a self-signed or factory-default one pinned on first use.
#include "VeskCertificatePin.h"
#include "VeskSecurity.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "CvnsrvConstants.h"
#include "atomicfile.h"
#include "DebugPrintImpl.h"
#include "MsgDigest.h"
#include "RetCode.h"
#include "VeskHelper.h"

namespace {

using namespace cvnsrv::crypto;

// Two channels may be prepared at once (VeskSetOpenAlongside): the certificate
// check and its pin file are used under this lock, which is held across no
// exchange and no call out of the library; a refusal is said once it is let go
// (README, "Locks inside a process").
std::mutex s_CertificateMutex;
std::string s_PinFile = cvnsrv::constants::kCertificatePinFile;

std::string hex(const uint8_t *bytes, std::size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

bool ensureFolder(const std::string &file)
{
    std::string folder = file.substr(0, file.rfind('/'));
    if (folder.empty())
        return true;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        partial = folder.substr(0, pos);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool writePin(const std::string &fingerprint)
{
    if (!ensureFolder(s_PinFile))
        return false;
    return CAtomicFile::replace(s_PinFile, fingerprint + "\n", 0600);
}

// A refusal's line for the run log, said once the certificate lock is let go.
void report(std::string &line, const char *format, ...) __attribute__((format(printf, 2, 3)));
void report(std::string &line, const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    line = text;
}

// A certificate no CA vouches for is trusted on first use only: its SHA-256
// fingerprint is kept, and a different certificate later is refused (the
// reason in `refusal`).
int checkPinnedCertificate(const PublicKeyContext &cert, int validation, std::string &refusal)
{
    uint8_t der[3072];
    std::size_t derLength = sizeof(der);
    uint8_t digest[32];
    if (cert.ExportCertificate(der, &derLength, Encoding::DER) != 0 ||
        _CreateMsgDigest(Algorithm::SHA256, der, derLength, digest, sizeof(digest)) != 0) {
        report(refusal, "VeskSec_NegotiateEncryption: Can't compute the Nimo certificate fingerprint");
        return 13;
    }
    const std::string fingerprint = hex(digest, sizeof(digest));
    const char *kind = validation == -26 ? "factory-default" : "self-signed";

    int fd = ::open(s_PinFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char text[256] = {};
        ssize_t n = ::read(fd, text, sizeof(text) - 1);
        ::close(fd);
        std::string pinned = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
        while (!pinned.empty() && (pinned.back() == '\n' || pinned.back() == '\r' || pinned.back() == ' '))
            pinned.pop_back();
        if (pinned == fingerprint) {
            DEBUG_PRINT(DBG_INFO, "VeskSec_NegotiateEncryption: %s Nimo certificate matches the pinned fingerprint\n",
                        kind);
            return 0;
        }
        report(refusal,
               "VeskSec_NegotiateEncryption: The %s Nimo certificate (SHA-256 %s) differs from the "
               "pinned certificate (SHA-256 %s); channel refused. Remove %s to trust the new "
               "certificate.",
               kind, fingerprint.c_str(), pinned.empty() ? "unreadable" : pinned.c_str(), s_PinFile.c_str());
        return 13;
    }
    if (errno != ENOENT) {
        report(refusal,
               "VeskSec_NegotiateEncryption: Can't read the pinned Nimo certificate %s (errno %d); "
               "channel refused",
               s_PinFile.c_str(), errno);
        return 13;
    }
    if (!writePin(fingerprint)) {
        report(refusal,
               "VeskSec_NegotiateEncryption: Can't pin the %s Nimo certificate (SHA-256 %s) in %s; "
               "channel refused",
               kind, fingerprint.c_str(), s_PinFile.c_str());
        return 13;
    }
    DEBUG_PRINT(DBG_WARNING, "VeskSec_NegotiateEncryption: Pinned the %s Nimo certificate (SHA-256 %s)\n", kind,
                fingerprint.c_str());
    return 0;
}

} // namespace

int VeskSec_TrustCertificate(const PublicKeyContext &cert)
{
    // A first certificate is pinned once, not by two channels at the same time.
    std::unique_lock<std::mutex> certificateLock(s_CertificateMutex);
    int rc = cert.ValidateCertificate();
    std::string refusal;
    if (rc == -25 || rc == -26) {
        DEBUG_PRINT(DBG_WARNING,
                    rc == -25 ? "VeskSec_NegotiateEncryption: Certificate is self-signed and can't be validated\n"
                              : "VeskSec_NegotiateEncryption: Default Nimo certificate can't be validated\n");
        rc = checkPinnedCertificate(cert, rc, refusal) != 0 ? 13 : 0;
    } else if (rc != 0) {
        DEBUG_PRINT(DBG_ERROR, "VeskSec_NegotiateEncryption: Unable to validate certificate\n");
        DEBUG_PRINT(DBG_ERROR, "VeskSec_NegotiateEncryption: %s\n", CVNSRV_GetMessage(rc));
        rc = 13;
    }
    certificateLock.unlock();
    if (!refusal.empty())
        CVeskHelper::reportToRunLog("%s", refusal.c_str());
    return rc != 0 ? 13 : 0;
}

namespace veskdetail {

void SetPinFile(const char *path)
{
    s_PinFile = path ? path : cvnsrv::constants::kCertificatePinFile;
}

const char *GetPinFile()
{
    return s_PinFile.c_str();
}

} // namespace veskdetail
