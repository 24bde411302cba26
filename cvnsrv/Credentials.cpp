/*
 * Collects credentials from a command line or a text file into one 128-byte record and converts it
 * into a second record. ParseCredentialsOnCmdLine fills the first and hands back the arguments it
 * did not take; ProcessCredentials builds the second, with scrambled user and password texts, a
 * key context or a token. The fields of a record share storage, so its Type decides what it owns
 * and has to be right before anything is freed. FreeLoadedCredentials releases the second record
 * and wipes it back to Type 0.
 */
#include "Credentials.h"
#include "atomicfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "DebugPrintImpl.h"
#include "FileIo.h"
#include "HeapUtil.h"
#include "Path.h"
#include "PublicKey.h"
#include "obscure.h"
#include "RetCode.h"

CVNSRV_CREDENTIALS::CVNSRV_CREDENTIALS()
{
    std::memset(static_cast<void *>(this), 0, sizeof(*this));
}

namespace {

// Clears the whole record but frees nothing, so what its pointers own has to be released first. A
// plain memset could be dropped by the compiler when the record is not read again.
void wipe(CVNSRV_CREDENTIALS *record)
{
    SecureZeroMemory(record, sizeof(*record));
}

// Texts the parser put into a record it could not finish.
void freeParsedTexts(CVNSRV_CREDENTIALS *r)
{
    // The token's bytes lie over the pointer fields; freeing those would take token text for
    // addresses.
    if (r->Type == CVNSRV_CRED_SESSION_TOKEN) {
        wipe(r);
        return;
    }
    // UserName and CertificateName are one pointer under two names, as are Password and PfxFile,
    // so just the branch of the current Type may run.
    if (r->Type == CVNSRV_CRED_USER_PASSWORD || r->Type == CVNSRV_CRED_USER_PASSWORD_ENCODED) {
        FreeCredentialDataBuffer(r->UserName);
        FreeCredentialDataBuffer(r->Password);
    } else if (r->Type == CVNSRV_CRED_CERTIFICATE) {
        ufree(r->CertificateName);
        ufree(r->PfxFile);
        ufree(r->CertificateFile);
        ufree(r->PrivateKeyFile);
        FreeCredentialDataBuffer(r->KeyPassword);
    }
    wipe(r);
}

// Overwrites an argument in place with X, so that the process's argument list no longer shows it;
// its length stays the same. The text is lost, so the caller has to copy it before. Null is
// accepted.
void hideArgument(char *argument)
{
    for (char *p = argument; p && *p; ++p)
        *p = 'X';
}

enum SwitchKind {
    SW_USER,
    SW_PW,
    SW_CERT,
    SW_KEY,
    SW_PFX,
    SW_NC,
    SW_KP,
    SW_CAC,
    SW_ST,
    SW_C,
    SW_CREDFMT,
    SW_ENC,
    SW_NOSEC
};

// disabledBy holds the CRED_FLAG bit that turns this spelling off; 0 means that no flag can. With
// CRED_FLAG_NO_U_P, -U and -P are no longer taken, while -USER and -PW still are.
struct SwitchName {
    const char *name;
    uint32_t disabledBy;
    SwitchKind kind;
};

const SwitchName kSwitches[] = {
    {"U", CRED_FLAG_NO_U_P, SW_USER},
    {"USER", CRED_FLAG_NO_USER, SW_USER},
    {"NIMOUSER", 0, SW_USER},
    {"BMCUSER", 0, SW_USER},
    {"P", CRED_FLAG_NO_U_P, SW_PW},
    {"PW", CRED_FLAG_NO_PW, SW_PW},
    {"NIMOPW", 0, SW_PW},
    {"BMCPW", 0, SW_PW},
    {"CERT", CRED_FLAG_NO_CERT, SW_CERT},
    {"CERTFILE", CRED_FLAG_NO_CERT, SW_CERT},
    {"NIMOCERT", 0, SW_CERT},
    {"BMCCERT", 0, SW_CERT},
    {"KEY", CRED_FLAG_NO_KEY, SW_KEY},
    {"NIMOKEY", 0, SW_KEY},
    {"BMCKEY", 0, SW_KEY},
    {"PFX", CRED_FLAG_NO_PFX, SW_PFX},
    {"NIMOPFX", 0, SW_PFX},
    {"BMCPFX", 0, SW_PFX},
    {"NC", CRED_FLAG_NO_NC, SW_NC},
    {"NAMEDCERT", 0, SW_NC},
    {"KP", CRED_FLAG_NO_KP, SW_KP},
    {"NIMOKP", 0, SW_KP},
    {"BMCKP", 0, SW_KP},
    {"CAC", CRED_FLAG_NO_CAC, SW_CAC},
    {"SMARTCARD", 0, SW_CAC},
    {"ST", CRED_FLAG_NO_ST, SW_ST},
    {"AUTHTOKEN", 0, SW_ST},
    {"SESSIONTOKEN", 0, SW_ST},
    {"C", CRED_FLAG_NO_C, SW_C},
    {"CREDFILE", 0, SW_C},
    {"NIMOCRED", 0, SW_C},
    {"BMCCRED", 0, SW_C},
    {"CREDFMT", 0, SW_CREDFMT},
    {"NIMOCREDFMT", 0, SW_CREDFMT},
    {"BMCCREDFMT", 0, SW_CREDFMT},
    {"ENC", CRED_FLAG_NO_ENC, SW_ENC},
    {"NOSEC", CRED_FLAG_NO_NOSEC, SW_NOSEC},
};

// Looks for the whole name without regard to case, so -user=bob does not match USER. A spelling
// turned off by flags gives null just like an unknown one, and the parser then leaves the argument
// to the caller.
const SwitchName *findSwitch(const char *name, uint32_t flags)
{
    for (const SwitchName &s : kSwitches)
        if (!strcasecmp(s.name, name) && !(s.disabledBy & flags))
            return &s;
    return nullptr;
}

// The three kinds listed stand alone; for the rest the parser consumes the next argument too. A
// new switch without a value has to be added here, or it would swallow its neighbour.
bool needsValue(SwitchKind kind)
{
    return kind != SW_CAC && kind != SW_ENC && kind != SW_NOSEC;
}

// Sets the record's type, or -15 when another one is set already.
int claimType(CVNSRV_CREDENTIALS *r, int32_t type)
{
    // Claiming the same type again succeeds, which lets -cert, -key and -kp build one certificate
    // record together.
    if (r->Type == 0) {
        r->Type = type;
        return 0;
    }
    return r->Type == type ? 0 : CVNSRV_E_CONFLICTING_OPTIONS;
}

void replaceText(char *&field, const char *value)
{
    ufree(field);
    field = ustrdup(value);
}

// Sorts the arguments after the program name into the record or into out. For prog -user bob -x
// -pw abc, out ends as prog and -x, and the record has Type 4 with both texts. An error returns at
// once with the record half filled; the caller has to release it.
int parse(CVNSRV_CREDENTIALS *r, int argc, char **argv, uint32_t flags, char **out, int &outCount)
{
    // Remembers an encoded format switch for the texts that follow it; texts read before it are
    // corrected when the switch is met.
    bool encodedMarker = false;
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        const char *name = nullptr;
        if (arg && arg[0] == '-' && arg[1] != 0) {
            if (arg[1] == '-')
                name = arg + 2;
            else if (!(flags & CRED_FLAG_NO_SINGLE_DASH))
                name = arg + 1;
        }
        const SwitchName *sw = name ? findSwitch(name, flags) : nullptr;
        if (!sw) {
            out[outCount++] = arg;
            continue;
        }
        char *value = nullptr;
        if (needsValue(sw->kind)) {
            if (i + 1 >= argc) {
                DEBUG_PRINT(DBG_ERROR, "ParseCredentials: Missing parameter after %s switch\n", arg);
                return CVNSRV_E_MISSING_PARAMETER;
            }
            // The next argument is taken as it stands, even with a leading dash: -pw -abc gives
            // the password -abc.
            value = argv[++i];
        }
        switch (sw->kind) {
        case SW_USER:
        case SW_PW: {
            if (r->Type == 0)
                r->Type = encodedMarker ? CVNSRV_CRED_USER_PASSWORD_ENCODED : CVNSRV_CRED_USER_PASSWORD;
            else if (r->Type != CVNSRV_CRED_USER_PASSWORD && r->Type != CVNSRV_CRED_USER_PASSWORD_ENCODED)
                return CVNSRV_E_CONFLICTING_OPTIONS;
            char *&field = sw->kind == SW_USER ? r->UserName : r->Password;
            if (field)
                FreeCredentialDataBuffer(field);
            field = ustrdup(value);
            if (sw->kind == SW_USER)
                DEBUG_PRINT(DBG_INFO, "ParseCredentials: User name = %s\n", value);
            else
                DEBUG_PRINT(DBG_INFO, "ParseCredentials: User password = (hidden)\n");
            hideArgument(value);
            break;
        }
        case SW_CERT:
        case SW_KEY:
        case SW_PFX:
        case SW_NC:
        case SW_KP:
            if (claimType(r, CVNSRV_CRED_CERTIFICATE))
                return CVNSRV_E_CONFLICTING_OPTIONS;
            if (sw->kind == SW_CERT) {
                replaceText(r->CertificateFile, value);
                DEBUG_PRINT(DBG_INFO, "ParseCredentials: Certificate file = %s\n", value);
            } else if (sw->kind == SW_KEY) {
                replaceText(r->PrivateKeyFile, value);
                DEBUG_PRINT(DBG_INFO, "ParseCredentials: Private Key file = %s\n", value);
            } else if (sw->kind == SW_PFX) {
                replaceText(r->PfxFile, value);
                DEBUG_PRINT(DBG_INFO, "ParseCredentials: PFX file = %s\n", value);
            } else if (sw->kind == SW_NC) {
                replaceText(r->CertificateName, value);
                DEBUG_PRINT(DBG_INFO, "ParseCredentials: Named certificate = %s\n", value);
            } else {
                if (r->KeyPassword)
                    FreeCredentialDataBuffer(r->KeyPassword);
                r->KeyPassword = ustrdup(value);
                // Certificate records have a single Type, so the encoding of the key password is
                // kept in its own field.
                r->KeyPasswordEncoded = encodedMarker ? 1 : 0;
                DEBUG_PRINT(DBG_INFO, "ParseCredentials: Key password = (hidden)\n");
                hideArgument(value);
            }
            break;
        case SW_CAC:
            if (claimType(r, CVNSRV_CRED_SMART_CARD))
                return CVNSRV_E_CONFLICTING_OPTIONS;
            DEBUG_PRINT(DBG_INFO, "ParseCredentials: Use Smart Card\n");
            break;
        case SW_ST: {
            if (claimType(r, CVNSRV_CRED_SESSION_TOKEN))
                return CVNSRV_E_CONFLICTING_OPTIONS;
            std::size_t n = std::strlen(value);
            // Up to 96 bytes are accepted into a 120-byte field, so a zero byte always follows the
            // token.
            if (n > CVNSRV_MAX_TOKEN) {
                DEBUG_PRINT(DBG_ERROR, "ParseCredentials: Token is too large\n");
                return CVNSRV_E_INVALID_PARAMETER;
            }
            std::memset(r->Token, 0, sizeof(r->Token));
            std::memcpy(r->Token, value, n);
            r->TokenLength = static_cast<uint32_t>(n);
            DEBUG_PRINT(DBG_INFO, "ParseCredentials: Token = (hidden)\n");
            hideArgument(value);
            break;
        }
        case SW_C: {
            DEBUG_PRINT(DBG_INFO, "ParseCredentials: Credential file = %s\n", value);
            // The file's user name and password replace any given earlier on the command line; a
            // -user or -pw after this switch replaces the file's in turn.
            int rc = LoadCredentialsFromFile(r, value);
            if (rc != 0) {
                DEBUG_PRINT(DBG_ERROR, "ParseCredentials: Failed to load credentials\n");
                return rc;
            }
            break;
        }
        case SW_CREDFMT:
        case SW_ENC:
            // Also applies to what was read before, so the order does not matter: -user a -pw b
            // -enc and -enc -user a -pw b both end as Type 5.
            if (sw->kind == SW_ENC || !strcasecmp(value, "encoded")) {
                if (r->Type == CVNSRV_CRED_USER_PASSWORD)
                    r->Type = CVNSRV_CRED_USER_PASSWORD_ENCODED;
                if (r->Type == CVNSRV_CRED_CERTIFICATE)
                    r->KeyPasswordEncoded = 1;
                encodedMarker = true;
                DEBUG_PRINT(DBG_INFO, "ParseCredentials: Credential format = encoded\n");
            } else if (!strcasecmp(value, "plain")) {
                if (encodedMarker)
                    return CVNSRV_E_CONFLICTING_OPTIONS;
                DEBUG_PRINT(DBG_INFO, "ParseCredentials: Credential format = %s\n", value);
            } else {
                DEBUG_PRINT(DBG_ERROR, "ParseCredentials: Invalid credential format: %s\n", value);
                return CVNSRV_E_INVALID_PARAMETER;
            }
            break;
        case SW_NOSEC:
            // Needs an untouched record. The Type 1 it sets then makes a later user, password,
            // certificate, smart card or token switch fail as a conflict.
            if (r->Type != 0) {
                DEBUG_PRINT(DBG_ERROR, "ParseCredentials: Conflicting credential types\n");
                return CVNSRV_E_CONFLICTING_OPTIONS;
            }
            r->Type = CVNSRV_CRED_NONE;
            DEBUG_PRINT(DBG_INFO, "ParseCredentials: Credentials disabled\n");
            break;
        }
    }
    // A certificate may come from one source: a PFX file, a named certificate, or a certificate
    // file with its key. A key file alone passes here, but importCertificate finds no usable
    // source in it.
    if (r->Type == CVNSRV_CRED_CERTIFICATE) {
        bool pfx = r->PfxFile, cert = r->CertificateFile, key = r->PrivateKeyFile, named = r->CertificateName;
        if (cert && !key) {
            DEBUG_PRINT(DBG_ERROR, "ParseCredentials: Private key is required for certificate\n");
            return CVNSRV_E_CONFLICTING_OPTIONS;
        }
        if ((pfx && (cert || key || named)) || (cert && named) || (named && (cert || key || pfx))) {
            DEBUG_PRINT(DBG_ERROR, "ParseCredentials: Conflicting certificate options\n");
            return CVNSRV_E_CONFLICTING_OPTIONS;
        }
    }
    return 0;
}

bool loadFile(cvnsrv::FileData &data, const char *path)
{
    data.SetMode("rb");
    return path && data.Load(path) && !data.empty();
}

// Imports one certificate source into ctx; the import's status.
int importCertificate(const CVNSRV_CREDENTIALS *r, cvnsrv::crypto::PublicKeyContext *ctx, const char *keyPassword)
{
    using cvnsrv::crypto::Encoding::DER;
    using cvnsrv::crypto::Encoding::Detect;
    // The first source present decides, in the order of these tests; when its import fails, the
    // next is not tried.
    if (r->CertificateName)
        return ctx->ImportCertificateByName(r->CertificateName);
    if (r->PfxFile) {
        cvnsrv::FileData pfx;
        if (!loadFile(pfx, r->PfxFile))
            return CVNSRV_E_FAIL;
        return ctx->ImportPFX(pfx.data(), pfx.size(), keyPassword, DER);
    }
    if (r->PfxData && r->PfxDataSize)
        return ctx->ImportPFX(r->PfxData, r->PfxDataSize, keyPassword, DER);
    if (r->CertificateFile && r->PrivateKeyFile) {
        cvnsrv::FileData cert, key;
        if (!loadFile(cert, r->CertificateFile) || !loadFile(key, r->PrivateKeyFile))
            return CVNSRV_E_FAIL;
        int rc = ctx->ImportCertificate(cert.data(), cert.size(), Detect);
        if (rc == 0)
            rc = ctx->ImportPrivateKey(key.data(), key.size(), keyPassword, Detect);
        return rc;
    }
    if (r->CertificateData && r->CertificateDataSize && r->PrivateKeyData && r->PrivateKeyDataSize) {
        int rc = ctx->ImportCertificate(r->CertificateData, r->CertificateDataSize, Detect);
        if (rc == 0)
            rc = ctx->ImportPrivateKey(r->PrivateKeyData, r->PrivateKeyDataSize, keyPassword, Detect);
        return rc;
    }
    return CVNSRV_E_INVALID_PARAMETER;
}

} // namespace

// On success argv points to a new array without the credential switches, while its strings are
// still the original ones. On failure argc and argv stay as they were, but values read so far may
// already be masked with X. The record is wiped without being freed, so it must own nothing on
// entry.
int ParseCredentialsOnCmdLine(CVNSRV_CREDENTIALS *record, int *argc, char ***argv, uint32_t flags)
{
    if (!record || !argc || !argv || !*argv || *argc < 1)
        return CVNSRV_E_INVALID_PARAMETER;
    wipe(record);
    int count = *argc;
    // One zeroed slot more than there are arguments keeps the list null-terminated even if none is
    // taken out.
    char **out = static_cast<char **>(ucalloc(static_cast<std::size_t>(count) + 1, sizeof(char *)));
    int outCount = 0;
    out[outCount++] = (*argv)[0];
    int rc = parse(record, count, *argv, flags, out, outCount);
    if (rc != 0) {
        // FreeLoadedCredentials would not do here, as it does not release the texts of a
        // certificate record.
        freeParsedTexts(record);
        ufree(out);
        return rc;
    }
    *argc = outCount;
    *argv = out;
    return 0;
}

// Reads name=value lines into a user and password record. If the file can't be opened the record
// is left as it was; after that its old contents are gone, and a failure leaves it empty. The
// record has to be initialised, because its Type is read to free it.
int LoadCredentialsFromFile(CVNSRV_CREDENTIALS *record, const char *path)
{
    if (!record)
        return CVNSRV_E_INVALID_PARAMETER;
    cvnsrv::TextFileReader reader;
    if (!path || !reader.Load(path)) {
        DEBUG_PRINT(DBG_ERROR, "LoadCredentialsFromFile: Can't open %s\n", path ? path : "(null)");
        return CVNSRV_E_FAIL;
    }
    FreeLoadedCredentials(record);
    // Set before reading, so that FreeLoadedCredentials releases a lone user name or password if
    // the other is missing.
    record->Type = CVNSRV_CRED_USER_PASSWORD;
    bool encoded = false;
    while (char *line = reader.ReadLine()) {
        while (*line == ' ' || *line == '\t')
            ++line;
        if (!*line || *line == '#' || *line == ';')
            continue;
        char *name = nullptr, *value = nullptr;
        if (!cvnsrv::TextFileReader::Split(line, name, value, '='))
            continue;
        // The format is noted and applied after the loop, so credfmt may stand before or after the
        // texts; the last valid one counts.
        if (!strcasecmp(name, "credfmt")) {
            if (!strcasecmp(value, "encoded"))
                encoded = true;
            else if (!strcasecmp(value, "plain"))
                encoded = false;
            else
                DEBUG_PRINT(DBG_ERROR, "LoadCredentialsFromFile: Invalid credential format\n");
        } else if (!strcasecmp(name, "user")) {
            FreeCredentialDataBuffer(record->UserName);
            record->UserName = ustrdup(value);
        } else if (!strcasecmp(name, "password")) {
            FreeCredentialDataBuffer(record->Password);
            record->Password = ustrdup(value);
        } else {
            DEBUG_PRINT(DBG_ERROR, "LoadCredentialsFromFile: Invalid directive\n");
        }
        SecureZeroMemory(line, std::strlen(line));
    }
    if (encoded)
        record->Type = CVNSRV_CRED_USER_PASSWORD_ENCODED;
    if (!record->UserName || !record->Password) {
        FreeLoadedCredentials(record);
        return CVNSRV_E_INVALID_DATA;
    }
    return 0;
}

// Writes a user and password record in the form LoadCredentialsFromFile reads. The file is marked
// encoded whatever the record's type, so plain texts are scrambled first.
int SaveCredentialsToFile(const CVNSRV_CREDENTIALS *record, const char *path)
{
    if (!record || !path)
        return CVNSRV_E_INVALID_PARAMETER;
    if (record->Type != CVNSRV_CRED_USER_PASSWORD && record->Type != CVNSRV_CRED_USER_PASSWORD_ENCODED) {
        DEBUG_PRINT(DBG_ERROR, "SaveCredentialsToFile: Unsupported credential type\n");
        return CVNSRV_E_INVALID_DATA;
    }
    std::string user, password;
    if (record->Type == CVNSRV_CRED_USER_PASSWORD) {
        char *u = EncodeCredentialData(record->UserName);
        char *p = EncodeCredentialData(record->Password);
        user = u ? u : "";
        password = p ? p : "";
        FreeCredentialDataBuffer(u);
        FreeCredentialDataBuffer(p);
    } else {
        // These are encoded already; a second pass would not be undone by a single decode.
        user = record->UserName ? record->UserName : "";
        password = record->Password ? record->Password : "";
    }
    std::string text =
        "# Management processor credentials\ncredfmt=encoded\nuser=" + user + "\npassword=" + password + "\n";

    // Replaced whole, never readable by others (it holds the password).
    bool ok = CAtomicFile::replace(std::string(path), text, 0600);
    std::fill(text.begin(), text.end(), 0);
    if (!ok) {
        DEBUG_PRINT(DBG_ERROR, "SaveCredentialsToFile: Can't write %s\n", path);
        return CVNSRV_E_FAIL;
    }
    DEBUG_PRINT(DBG_INFO, "SaveCredentialsToFile: Saved to %s\n", path);
    return 0;
}

// Builds loaded from record, which is not changed: types 0 and 1 become 1, 4 and 5 become 5, 6
// becomes 8, and 8 and 9 keep their type. loaded is wiped first without being freed, so it must
// own nothing and must not be record itself. The result is released with FreeLoadedCredentials.
int ProcessCredentials(const CVNSRV_CREDENTIALS *record, CVNSRV_CREDENTIALS *loaded)
{
    if (!record || !loaded)
        return CVNSRV_E_INVALID_PARAMETER;
    wipe(loaded);
    switch (record->Type) {
    case CVNSRV_CRED_DEFAULT:
    case CVNSRV_CRED_NONE:
        DEBUG_PRINT(DBG_INFO, record->Type == 0 ? "ProcessCredentials: CredentialType = Default\n"
                                                : "ProcessCredentials: CredentialType = None\n");
        loaded->Type = CVNSRV_CRED_NONE;
        return 0;
    case CVNSRV_CRED_SYSTEM_SERVICE:
        DEBUG_PRINT(DBG_ERROR, "ProcessCredentials: System Service credentials aren't supported\n");
        loaded->Type = record->Type;
        return CVNSRV_E_NOT_SUPPORTED;
    case CVNSRV_CRED_STORED:
        DEBUG_PRINT(DBG_ERROR, "ProcessCredentials: Stored credentials aren't supported\n");
        loaded->Type = record->Type;
        return CVNSRV_E_NOT_SUPPORTED;
    case CVNSRV_CRED_USER_PASSWORD:
    case CVNSRV_CRED_USER_PASSWORD_ENCODED:
        if (!record->UserName) {
            DEBUG_PRINT(DBG_ERROR, "ProcessCredentials: Invalid parameter: pszUserName == NULL\n");
            return CVNSRV_E_INVALID_PARAMETER;
        }
        if (!record->Password) {
            DEBUG_PRINT(DBG_ERROR, "ProcessCredentials: Invalid parameter: pszPassword == NULL\n");
            return CVNSRV_E_INVALID_PARAMETER;
        }
        loaded->Type = CVNSRV_CRED_USER_PASSWORD_ENCODED;
        if (record->Type == CVNSRV_CRED_USER_PASSWORD) {
            loaded->UserName = EncodeCredentialData(record->UserName);
            loaded->Password = EncodeCredentialData(record->Password);
        } else {
            loaded->UserName = ustrdup(record->UserName);
            loaded->Password = ustrdup(record->Password);
        }
        // An empty text scrambles to nothing; keep it as an empty text.
        if (!loaded->UserName)
            loaded->UserName = ustrdup("");
        if (!loaded->Password)
            loaded->Password = ustrdup("");
        return 0;
    case CVNSRV_CRED_CERTIFICATE: {
        auto *ctx = new cvnsrv::crypto::PublicKeyContext();
        char *keyPassword = nullptr;
        if (record->KeyPassword)
            keyPassword =
                record->KeyPasswordEncoded ? DecodeCredentialData(record->KeyPassword) : ustrdup(record->KeyPassword);
        // A key password that was given but could not be decoded ends here, rather than being
        // tried as no password.
        int rc = (record->KeyPassword && !keyPassword) ? CVNSRV_E_FAIL : importCertificate(record, ctx, keyPassword);
        FreeCredentialDataBuffer(keyPassword);
        if (rc == 0) {
            // loaded now owns the context, and Borrowed 0 makes FreeLoadedCredentials delete it.
            loaded->Type = CVNSRV_CRED_PUBLIC_KEY;
            loaded->KeyContext = ctx;
            loaded->Borrowed = 0;
            return 0;
        }
        delete ctx;
        wipe(loaded);
        if (rc == -2) {
            DEBUG_PRINT(DBG_ERROR, "ProcessCredentials: Invalid certificate parameters\n");
            return CVNSRV_E_INVALID_PARAMETER;
        }
        if (rc == -4) {
            DEBUG_PRINT(DBG_ERROR, "ProcessCredentials: Unsupported certificate options\n");
            return CVNSRV_E_NOT_SUPPORTED;
        }
        DEBUG_PRINT(DBG_ERROR, "ProcessCredentials: Failed to use certificate\n");
        return CVNSRV_E_ACCESS_DENIED;
    }
    case CVNSRV_CRED_SMART_CARD: {
        cvnsrv::crypto::PublicKeyContext ctx;
        int rc = ctx.ImportCertificateUI();
        wipe(loaded);
        if (rc == -4) {
            DEBUG_PRINT(DBG_ERROR, "ProcessCredentials: Smart Card credentials aren't supported\n");
            return CVNSRV_E_NOT_SUPPORTED;
        }
        if (rc == -31) {
            DEBUG_PRINT(DBG_ERROR, "ProcessCredentials: User cancel\n");
            return CVNSRV_E_CANCELED;
        }
        DEBUG_PRINT(DBG_ERROR, "ProcessCredentials: Failed to use Smart Card credentials\n");
        return CVNSRV_E_ACCESS_DENIED;
    }
    case CVNSRV_CRED_PUBLIC_KEY:
        loaded->Type = CVNSRV_CRED_PUBLIC_KEY;
        // The context is shared, not copied: it still belongs to record's owner and has to outlive
        // loaded, and Borrowed 1 keeps FreeLoadedCredentials from deleting it.
        loaded->KeyContext = record->KeyContext;
        loaded->Borrowed = 1;
        return 0;
    case CVNSRV_CRED_SESSION_TOKEN:
        // The token lies inside the record with no pointers, so a flat copy shares nothing with
        // the source.
        std::memcpy(static_cast<void *>(loaded), record, sizeof(*loaded));
        return 0;
    default:
        DEBUG_PRINT(DBG_ERROR, "ProcessCredentials: Invalid credential type (%d)\n", record->Type);
        return CVNSRV_E_INVALID_PARAMETER;
    }
}

// Releases a record made by ProcessCredentials or LoadCredentialsFromFile. The wipe at the end
// sets Type to 0, so a second call finds nothing to free.
void FreeLoadedCredentials(CVNSRV_CREDENTIALS *record)
{
    if (!record)
        return;
    if (record->Type == CVNSRV_CRED_USER_PASSWORD || record->Type == CVNSRV_CRED_USER_PASSWORD_ENCODED) {
        FreeCredentialDataBuffer(record->UserName);
        FreeCredentialDataBuffer(record->Password);
    } else if (record->Type == CVNSRV_CRED_PUBLIC_KEY) {
        if (!record->Borrowed)
            delete record->KeyContext;
    }
    wipe(record);
}
