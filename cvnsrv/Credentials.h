// The channel library's credential record and its conversions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvnsrv {
namespace crypto {
class PublicKeyContext;
}
} // namespace cvnsrv

enum CVNSRV_CREDENTIAL_TYPE {
    CVNSRV_CRED_DEFAULT = 0,
    CVNSRV_CRED_NONE = 1,
    CVNSRV_CRED_SYSTEM_SERVICE = 2,
    CVNSRV_CRED_STORED = 3,
    CVNSRV_CRED_USER_PASSWORD = 4,
    CVNSRV_CRED_USER_PASSWORD_ENCODED = 5,
    CVNSRV_CRED_CERTIFICATE = 6,
    CVNSRV_CRED_SMART_CARD = 7,
    CVNSRV_CRED_PUBLIC_KEY = 8,
    CVNSRV_CRED_SESSION_TOKEN = 9,
};

constexpr std::size_t CVNSRV_MAX_TOKEN = 96;

// 128 bytes, zeroed, copied and wiped as a whole.
struct CVNSRV_CREDENTIALS {
    int32_t Type;
    uint32_t TokenLength;
    union {
        struct {
            // user name (4, 5), named certificate (6) or key context (8)
            union {
                char *UserName;
                char *CertificateName;
                cvnsrv::crypto::PublicKeyContext *KeyContext;
            };
            // password (4, 5), PFX file (6); in a loaded type 8 record the
            // first 32 bits are the borrowed flag
            union {
                char *Password;
                char *PfxFile;
                uint32_t Borrowed;
            };
            char *CertificateFile;
            char *PrivateKeyFile;
            char *KeyPassword;
            uint32_t KeyPasswordEncoded;
            uint32_t Reserved;
            void *PfxData;
            std::size_t PfxDataSize;
            void *CertificateData;
            std::size_t CertificateDataSize;
            void *PrivateKeyData;
            std::size_t PrivateKeyDataSize;
        };
        char Token[CVNSRV_MAX_TOKEN + 1 + 23]; // type 9
    };

    CVNSRV_CREDENTIALS();
};
static_assert(sizeof(CVNSRV_CREDENTIALS) == 128, "CVNSRV_CREDENTIALS is 128 bytes");

// Flag bits of ParseCredentialsOnCmdLine that switch recognition off.
enum {
    CRED_FLAG_NO_SINGLE_DASH = 0x1,
    CRED_FLAG_NO_U_P = 0x2,
    CRED_FLAG_NO_USER = 0x4,
    CRED_FLAG_NO_PW = 0x8,
    CRED_FLAG_NO_CERT = 0x10,
    CRED_FLAG_NO_KEY = 0x20,
    CRED_FLAG_NO_PFX = 0x40,
    CRED_FLAG_NO_NC = 0x80,
    CRED_FLAG_NO_KP = 0x100,
    CRED_FLAG_NO_CAC = 0x200,
    CRED_FLAG_NO_ST = 0x400,
    CRED_FLAG_NO_C = 0x800,
    CRED_FLAG_NO_ENC = 0x1000,
    CRED_FLAG_NO_NOSEC = 0x2000,
};

int ParseCredentialsOnCmdLine(CVNSRV_CREDENTIALS *record, int *argc, char ***argv, uint32_t flags);
int LoadCredentialsFromFile(CVNSRV_CREDENTIALS *record, const char *path);
int SaveCredentialsToFile(const CVNSRV_CREDENTIALS *record, const char *path);
int ProcessCredentials(const CVNSRV_CREDENTIALS *record, CVNSRV_CREDENTIALS *loaded);
void FreeLoadedCredentials(CVNSRV_CREDENTIALS *record);
