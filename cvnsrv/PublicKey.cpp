/*
 * Loads X.509 certificates and private keys through OpenSSL, classifies them, checks them against
 * CA files, and encrypts, decrypts, signs and verifies with their keys. Both working certificate
 * imports end in processCertificate, which extracts the public key, names its algorithm and calls
 * classify; the later operations rely on those results. ValidateCertificate combines the flags set
 * there with two trust stores that the whole process shares under one mutex. The cipher and
 * signature methods run through withPkeyContext, so context clean-up and error logging sit in one
 * place. A certificate has to be imported before a separate private key can be.
 */
#include "PublicKey.h"

#include <cstring>
#include <mutex>
#include <string>

#include <sys/stat.h>

#include "CvnsrvConstants.h"
#include "DebugPrintImpl.h"
#include "openssl.private.h"
#include "RetCode.h"

namespace cvnsrv {
namespace crypto {

namespace {

// trustStore stamps these paths on each call, so a changed path makes the cached stores differ
// from their sources and be rebuilt.
std::string s_NimoCa = constants::kNimoCaFile;
std::string s_BmcCa = constants::kBmcCaFile;
bool s_UseDefaultPaths = true;

// What a trust store was built from: each CA file's path and modification
// time (none when it was missing) and whether OpenSSL's default locations
// were added.
struct CaFileStamp {
    std::string path;
    bool present = false;
    struct timespec mtime = {};
    bool operator==(const CaFileStamp &other) const
    {
        // Nanoseconds count as well, so a file rewritten within the same second is still noticed
        // where the file system records finer times.
        return path == other.path && present == other.present && mtime.tv_sec == other.mtime.tv_sec &&
               mtime.tv_nsec == other.mtime.tv_nsec;
    }
};

// Any stat failure counts as missing and leaves the time at zero; once the file appears its stamp
// differs and the store is rebuilt.
CaFileStamp stampOf(const std::string &path)
{
    CaFileStamp stamp;
    stamp.path = path;
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0) {
        stamp.present = true;
        stamp.mtime = st.st_mtim;
    }
    return stamp;
}

// The key of a cached store: as long as it compares equal, the built store is reused.
struct TrustSources {
    CaFileStamp nimoCa, bmcCa;
    bool defaultPaths = true;
    bool operator==(const TrustSources &other) const
    {
        return nimoCa == other.nimoCa && bmcCa == other.bmcCa && defaultPaths == other.defaultPaths;
    }
};

// Reading the system's CA bundle costs more than the rest of a key agreement,
// so each store is built once and again only when its sources change. The
// controller's certificate is first checked against the CA files alone, and
// the store with OpenSSL's default locations is built only for a certificate
// they do not verify: the same anchors are trusted, but a process whose
// controller chains to its CA file never reads the system's bundle. Never
// freed: OpenSSL's own clean-up at exit would run before a static destructor.
struct CachedStore {
    X509_STORE *store = nullptr;
    TrustSources sources;
};
std::mutex s_StoreMutex;
// Two separate slots, one without and one with the default locations, so that a validation using
// both does not evict either.
CachedStore s_CaStore, s_FullStore;

// Returns a new store that the caller owns, or null when none can be allocated. A file that cannot
// be loaded adds no certificates but does not fail the build.
X509_STORE *buildStore(const TrustSources &sources)
{
    X509_STORE *store = OSSL(X509_STORE_new)();
    if (!store)
        return nullptr;
    for (const CaFileStamp *file : {&sources.nimoCa, &sources.bmcCa}) {
        if (file->present)
            OSSL(X509_STORE_load_locations)(store, file->path.c_str(), nullptr);
    }
    if (sources.defaultPaths)
        OSSL(X509_STORE_set_default_paths)(store);
    return store;
}

// The store for the current CA files, with or without the default
// locations; s_StoreMutex is held by the caller.
X509_STORE *trustStore(CachedStore &cache, bool defaultPaths)
{
    // The stamps are taken before the files are read: if a file changes in between, the next call
    // sees a different time and builds again.
    TrustSources sources;
    sources.nimoCa = stampOf(s_NimoCa);
    sources.bmcCa = stampOf(s_BmcCa);
    sources.defaultPaths = defaultPaths;
    if (cache.store && sources == cache.sources)
        return cache.store;
    X509_STORE *fresh = buildStore(sources);
    if (!fresh)
        return nullptr;
    // The old store is released only after its replacement exists, so a failed build leaves the
    // cache intact. Pointers returned earlier become invalid here, which is why the caller must
    // keep the lock until its verification is done.
    if (cache.store)
        OSSL(X509_STORE_free)(cache.store);
    cache.store = fresh;
    cache.sources = sources;
    return cache.store;
}

// 0 when the certificate verifies against the store, else -27 (logged when
// asked: only the last check's failure is the validation's).
int verifyAgainst(X509_STORE *store, X509 *cert, bool logFailure)
{
    // A missing or unreadable CA file leaves errors that are not this check's.
    while (OSSL(ERR_get_error)() != 0) {
    }
    // Starts as a failure that only a result of 1 from X509_verify_cert clears, so a context that
    // cannot be created or initialised also counts as not verified.
    int result = -27;
    X509_STORE_CTX *ctx = OSSL(X509_STORE_CTX_new)();
    if (ctx && OSSL(X509_STORE_CTX_init)(ctx, store, cert, nullptr) == 1) {
        if (OSSL(X509_verify_cert)(ctx) == 1)
            result = 0;
        else if (logFailure)
            DebugPrintX509StoreErrorMsg(ctx, "crypto::ValidateCertificate");
    }
    if (ctx)
        OSSL(X509_STORE_CTX_free)(ctx);
    return result;
}

// A read-only or writable OpenSSL memory buffer, freed with the object.
class BIO_MemBuffer {
public:
    // OpenSSL reads the caller's bytes in place without copying them, so the data must outlive
    // this object.
    BIO_MemBuffer(const void *data, std::size_t length) : m_bio(OSSL(BIO_new_mem_buf)(data, static_cast<int>(length)))
    {}
    BIO_MemBuffer() : m_bio(OSSL(BIO_new)(OSSL(BIO_s_mem)())) {}
    ~BIO_MemBuffer()
    {
        if (m_bio)
            OSSL(BIO_free)(m_bio);
    }
    BIO *get() const { return m_bio; }
    // The BIO keeps ownership of the bytes it reports, so they are copied into a string that
    // survives its destruction. An empty or failed buffer gives an empty string.
    std::string text() const
    {
        char *data = nullptr;
        long n = m_bio ? OSSL(BIO_ctrl)(m_bio, BIO_CTRL_INFO, 0, &data) : 0;
        return (n > 0 && data) ? std::string(data, static_cast<std::size_t>(n)) : std::string();
    }

private:
    BIO *m_bio;
};

// These flags fix the exact text of a printed name. classify compares that text byte for byte with
// kFactoryDefaultIssuer, so changing them would stop the default certificate from being
// recognised.
constexpr unsigned long kNameFlags = 0x2031F;

// An empty result stands for every failure, including a null name; classify treats it as a name
// that could not be read.
std::string printName(X509_NAME *name)
{
    if (!name)
        return std::string();
    BIO_MemBuffer out;
    if (!out.get() || OSSL(X509_NAME_print_ex)(out.get(), name, 0, kNameFlags) < 0)
        return std::string();
    return out.text();
}

// One EVP_PKEY operation on a context of its own: `call` runs its init and the
// operation itself; any failure is logged under `where` and returns `failure`.
template <typename Call> int withPkeyContext(EVP_PKEY *key, int failure, const char *where, Call call)
{
    EVP_PKEY_CTX *ctx = OSSL(EVP_PKEY_CTX_new)(key, nullptr);
    // A null context ends the test early, so the callable never receives one.
    int rc = (ctx && call(ctx)) ? 0 : failure;
    if (rc != 0)
        DebugPrintCryptoErrorMsg(where);
    if (ctx)
        OSSL(EVP_PKEY_CTX_free)(ctx);
    return rc;
}

// OpenSSL signature identifiers and what GetSignatureAlgorithm reports for
// them: kind 4 RSA, 7 ECDSA; 912 (RSASSA-PSS) names its digest elsewhere.
struct SignatureRow {
    int nid;
    Algorithm::PubKeyCipherType kind;
    Algorithm::DigestType digest;
};
// 0x104 still has 4 in its low byte, so masking with 0xFF reads it as RSA; its digest stays 0
// because the identifier alone does not tell it.
constexpr SignatureRow kSignatureRows[] = {
    {8, 4, Algorithm::MD5},      {65, 4, Algorithm::SHA1},
    {416, 7, Algorithm::SHA1},   {668, 4, Algorithm::SHA256},
    {669, 4, Algorithm::SHA384}, {670, 4, Algorithm::SHA512},
    {794, 7, Algorithm::SHA256}, {795, 7, Algorithm::SHA384},
    {796, 7, Algorithm::SHA512}, {912, 0x104, 0},
};

} // namespace

// The marker must be at the very first byte: PEM text with a blank line or a comment in front of
// it is reported as DER.
Encoding::Type CheckEncoding(const void *data, std::size_t length)
{
    if (data && length >= 10 && std::memcmp(data, "-----BEGIN", 10) == 0)
        return Encoding::PEM;
    return Encoding::DER;
}

PublicKeyContext::~PublicKeyContext()
{
    // The release functions come from OpenSSL, so they are not called without it. Nothing is lost
    // then, since the imports that first fill these members refuse to run uninitialised.
    if (!IsInitialized())
        return;
    // m_publicKey, m_rsa and m_ec refer to the same key but each holds a reference of its own, so
    // each needs its own release.
    if (m_rsa)
        OSSL(RSA_free)(m_rsa);
    if (m_ec)
        OSSL(EC_KEY_free)(m_ec);
    if (m_publicKey)
        OSSL(EVP_PKEY_free)(m_publicKey);
    if (m_privateKey)
        OSSL(EVP_PKEY_free)(m_privateKey);
    if (m_cert)
        OSSL(X509_free)(m_cert);
}

// An object takes one certificate in its lifetime; a second import is refused rather than
// replacing the pointers already held. After detection, any encoding other than DER is parsed as
// PEM.
int PublicKeyContext::ImportCertificate(const void *data, std::size_t length, Encoding::Type encoding)
{
    if (m_cert)
        return CVNSRV_E_INVALID_OPERATION;
    if (!IsInitialized())
        return CVNSRV_E_FAIL;
    if (!data || !length)
        return CVNSRV_E_INVALID_FORMAT;
    if (encoding == Encoding::Detect)
        encoding = CheckEncoding(data, length);
    if (encoding == Encoding::DER) {
        // d2i_X509 advances the pointer it is given, hence the local copy.
        const unsigned char *p = static_cast<const unsigned char *>(data);
        m_cert = OSSL(d2i_X509)(nullptr, &p, static_cast<long>(length));
    } else {
        BIO_MemBuffer in(data, length);
        if (in.get())
            m_cert = OSSL(PEM_read_bio_X509)(in.get(), nullptr, nullptr, nullptr);
    }
    if (!m_cert) {
        DEBUG_PRINT(DBG_ERROR, "crypto::ImportCertificate: X509 parse failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportCertificate");
        return CVNSRV_E_INVALID_FORMAT;
    }
    return processCertificate();
}

int PublicKeyContext::ImportCertificateByName(const char *)
{
    return CVNSRV_E_NOT_SUPPORTED;
}

int PublicKeyContext::ImportCertificateUI()
{
    return CVNSRV_E_NOT_SUPPORTED;
}

// Expects m_cert to be set and fills in everything derived from it. A failure here leaves m_cert
// in place for the destructor, so a retry needs a new object.
int PublicKeyContext::processCertificate()
{
    m_publicKey = OSSL(X509_get_pubkey)(m_cert);
    if (!m_publicKey)
        return CVNSRV_E_INVALID_FORMAT;
    m_algorithm = 0;
    m_rsa = OSSL(EVP_PKEY_get1_RSA)(m_publicKey);
    if (m_rsa) {
        // RSA_size gives the modulus length in bytes: 256 * 8 = 2048 selects RSA2048, while 384 *
        // 8 = 3072 matches no case, leaves the algorithm at 0 and is rejected below.
        switch (OSSL(RSA_size)(m_rsa) * 8) {
        case 1024:
            m_algorithm = Algorithm::RSA1024;
            break;
        case 2048:
            m_algorithm = Algorithm::RSA2048;
            break;
        case 4096:
            m_algorithm = Algorithm::RSA4096;
            break;
        default:
            break;
        }
    } else {
        OSSL(ERR_get_error)(); // not an RSA key: clear that error
        m_ec = OSSL(EVP_PKEY_get1_EC_KEY)(m_publicKey);
        if (m_ec) {
            const EC_GROUP *group = OSSL(EC_KEY_get0_group)(m_ec);
            // Only curve 715 is accepted; an EC key on another curve leaves the algorithm at 0 and
            // fails the import.
            if (group && OSSL(EC_GROUP_get_curve_name)(group) == 715)
                m_algorithm = Algorithm::EC_P384;
        }
    }
    // Empties the thread's OpenSSL error queue, so that leftovers from probing the key type are
    // not logged as the cause of a later failure.
    while (OSSL(ERR_get_error)() != 0) {
    }
    if (m_algorithm == 0) {
        DEBUG_PRINT(DBG_ERROR, "crypto::ProcessCertificate: Unknown public key type\n");
        return CVNSRV_E_INVALID_ALGORITHM;
    }
    classify();
    return 0;
}

// Sets the two flags that ValidateCertificate tests before it looks at any store. If either name
// cannot be read both flags stay false, and validation goes on to the CA check.
void PublicKeyContext::classify()
{
    m_selfSigned = m_default = false;
    if (!OSSL(X509_get_subject_name) || !OSSL(X509_get_issuer_name) || !OSSL(X509_NAME_print_ex))
        return;
    m_subject = printName(OSSL(X509_get_subject_name)(m_cert));
    m_issuer = printName(OSSL(X509_get_issuer_name)(m_cert));
    if (m_subject.empty())
        DEBUG_PRINT(DBG_ERROR, "crypto::PublicKeyImpl: Can't get certificate Subject\n");
    else
        DEBUG_PRINT(DBG_DETAIL, "crypto::PublicKeyImpl: Subject: %.*s\n", (int)m_subject.size(), m_subject.data());
    if (m_issuer.empty())
        DEBUG_PRINT(DBG_ERROR, "crypto::PublicKeyImpl: Can't get certificate Issuer\n");
    else
        DEBUG_PRINT(DBG_DETAIL, "crypto::PublicKeyImpl: Issuer:  %.*s\n", (int)m_issuer.size(), m_issuer.data());
    if (m_subject.empty() || m_issuer.empty())
        return;
    // Self-signed is judged by the names alone: equal subject and issuer text is enough, and no
    // signature is checked here.
    if (m_subject == m_issuer) {
        m_selfSigned = true;
        DEBUG_PRINT(DBG_INFO, "crypto::PublicKeyImpl: Self-signed certificate\n");
    }
    // The lengths are compared first, so memcmp never reads past the end of a shorter issuer.
    if (m_issuer.size() == constants::kFactoryDefaultIssuerSize &&
        std::memcmp(m_issuer.data(), constants::kFactoryDefaultIssuer, constants::kFactoryDefaultIssuerSize) == 0) {
        m_default = true;
        DEBUG_PRINT(DBG_INFO, "crypto::PublicKeyImpl: Default Nimo certificate\n");
    }
}

// Needs a certificate imported earlier, because the key is checked against it, and accepts only
// one key per object.
int PublicKeyContext::ImportPrivateKey(const void *data, std::size_t length, const char *password,
                                       Encoding::Type encoding)
{
    if (!m_publicKey || m_privateKey)
        return CVNSRV_E_INVALID_OPERATION;
    if (!data || !length)
        return CVNSRV_E_INVALID_FORMAT;
    if (encoding == Encoding::Detect)
        encoding = CheckEncoding(data, length);
    {
        BIO_MemBuffer in(data, length);
        if (in.get()) {
            // With no callback, OpenSSL takes this pointer as the passphrase. It must not be null,
            // or OpenSSL's default callback would prompt on the terminal.
            void *pw = const_cast<char *>(password ? password : "");
            if (encoding == Encoding::PEM)
                m_privateKey = OSSL(PEM_read_bio_PrivateKey)(in.get(), nullptr, nullptr, pw);
            else
                m_privateKey = OSSL(d2i_PKCS8PrivateKey_bio)(in.get(), nullptr, nullptr, pw);
        }
    }
    if (!m_privateKey) {
        DEBUG_PRINT(DBG_ERROR, "crypto::ImportPrivateKey: PKCS #8 import failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPrivateKey");
        return CVNSRV_E_INVALID_FORMAT;
    }
    if (OSSL(X509_check_private_key) && OSSL(X509_check_private_key)(m_cert, m_privateKey) != 1) {
        DEBUG_PRINT(DBG_ERROR, "crypto::ImportPrivateKey: Private key doesn't match certificate\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPrivateKey");
        // A key that does not match is freed and the pointer cleared, so HasPrivateKey stays false
        // and the caller can try another key.
        OSSL(EVP_PKEY_free)(m_privateKey);
        m_privateKey = nullptr;
        return CVNSRV_E_INVALID_FORMAT;
    }
    return 0;
}

// Takes certificate and private key from one PKCS #12 container, so the object must still be
// empty.
int PublicKeyContext::ImportPFX(const void *data, std::size_t length, const char *password, Encoding::Type encoding)
{
    if (m_cert || m_publicKey || m_privateKey)
        return CVNSRV_E_INVALID_OPERATION;
    if (!IsInitialized())
        return CVNSRV_E_FAIL;
    if (!data || !length)
        return CVNSRV_E_INVALID_FORMAT;
    if (encoding == Encoding::Detect)
        encoding = CheckEncoding(data, length);
    // PKCS #12 is read in binary form only; input detected as PEM is refused here.
    if (encoding != Encoding::DER)
        return CVNSRV_E_INVALID_FORMAT;
    PKCS12 *p12 = nullptr;
    {
        BIO_MemBuffer in(data, length);
        if (in.get())
            p12 = OSSL(d2i_PKCS12_bio)(in.get(), nullptr);
    }
    if (!p12) {
        DEBUG_PRINT(DBG_ERROR, "crypto::ImportPFX: d2i_PKCS12_bio failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPFX");
        return CVNSRV_E_INVALID_FORMAT;
    }
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    // The last argument is null, so additional certificates in the container are not returned.
    int ok = OSSL(PKCS12_parse)(p12, password ? password : "", &key, &cert, nullptr);
    OSSL(PKCS12_free)(p12);
    if (ok != 1) {
        DEBUG_PRINT(DBG_ERROR, "crypto::ImportPFX: PKCS12_parse failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPFX");
        return CVNSRV_E_INVALID_FORMAT;
    }
    // The caller owns what PKCS12_parse returns. The key is stored before the certificate is
    // checked, so the destructor releases it even when the import fails just below.
    m_privateKey = key;
    if (!cert) {
        DEBUG_PRINT(DBG_ERROR, "crypto::ImportPFX: No certificate found\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPFX");
        return CVNSRV_E_INVALID_FORMAT;
    }
    m_cert = cert;
    return processCertificate();
}

// Reports how the certificate itself was signed, which can differ from the kind of key it carries.
// An identifier missing from the table gives 0 for both values and still returns 0, so callers
// must look at the outputs.
int PublicKeyContext::GetSignatureAlgorithm(Algorithm::PubKeyCipherType *kind, Algorithm::DigestType *digest) const
{
    // Cleared before any return, so the outputs are defined even on failure.
    if (kind)
        *kind = 0;
    if (digest)
        *digest = 0;
    if (!m_cert)
        return CVNSRV_E_FAIL;
    if (!OSSL(X509_get_signature_nid))
        return 0;
    Algorithm::PubKeyCipherType k = 0;
    Algorithm::DigestType d = 0;
    const int nid = OSSL(X509_get_signature_nid)(m_cert);
    for (const SignatureRow &row : kSignatureRows) {
        if (row.nid == nid) {
            k = row.kind;
            d = row.digest;
            break;
        }
    }
    if (kind)
        *kind = k;
    if (digest)
        *digest = d;
    return 0;
}

// On entry *length is the buffer's capacity, on success the number of bytes written. It is left
// unchanged on failure, also when the buffer is too small.
int PublicKeyContext::ExportCertificate(uint8_t *buffer, std::size_t *length, Encoding::Type encoding) const
{
    if (encoding != Encoding::DER)
        return CVNSRV_E_INVALID_FORMAT;
    if (!m_cert)
        return CVNSRV_E_FAIL;
    if (!length)
        return CVNSRV_E_INVALID_PARAMETER;
    // With a null output i2d_X509 only reports the size, which lets the capacity be checked before
    // anything is written.
    int needed = OSSL(i2d_X509)(m_cert, nullptr);
    if (needed <= 0)
        return CVNSRV_E_FAIL;
    if (!buffer || *length < static_cast<std::size_t>(needed))
        return CVNSRV_E_INVALID_SIZE;
    // i2d_X509 moves the pointer past the bytes it writes, so it gets a copy.
    unsigned char *p = buffer;
    int written = OSSL(i2d_X509)(m_cert, &p);
    if (written <= 0)
        return CVNSRV_E_FAIL;
    *length = static_cast<std::size_t>(written);
    return 0;
}

// Returns 0 only when the certificate chains to a trusted anchor. The factory default and
// self-signed cases have codes of their own, so a caller can tell them from a broken chain.
int PublicKeyContext::ValidateCertificate() const
{
    if (!m_cert)
        return CVNSRV_E_FAIL;
    // Tested before the self-signed flag, since both can be set and the more specific answer
    // should win.
    if (m_default)
        return CVNSRV_E_DEFAULT_CERTIFICATE;
    if (m_selfSigned)
        return CVNSRV_E_SELF_SIGNED;
    // OpenSSL's functions are found at run time; a null entry would crash when called, so they are
    // tested together before any store is touched.
    if (!OSSL(X509_STORE_new) || !OSSL(X509_STORE_load_locations) || !OSSL(X509_STORE_set_default_paths) ||
        !OSSL(X509_STORE_free) || !OSSL(X509_STORE_CTX_new) || !OSSL(X509_STORE_CTX_init) ||
        !OSSL(X509_STORE_CTX_free) || !OSSL(X509_verify_cert))
        return CVNSRV_E_NOT_SUPPORTED;
    // The stores serve every validation of the process; a validation runs on
    // them under their lock.
    std::lock_guard<std::mutex> lock(s_StoreMutex);
    X509_STORE *store = trustStore(s_CaStore, false);
    if (!store)
        return CVNSRV_E_CA_CHAIN;
    // A failure is logged here only if no second check follows. A certificate that chains to a CA
    // file returns 0 and skips the block below; any other is tried again with the default
    // locations, and that result is final.
    int result = verifyAgainst(store, m_cert, !s_UseDefaultPaths);
    if (result != 0 && s_UseDefaultPaths) {
        store = trustStore(s_FullStore, true);
        if (!store)
            return CVNSRV_E_CA_CHAIN;
        result = verifyAgainst(store, m_cert, true);
    }
    return result;
}

namespace {
// Encryption with the public key and decryption with the private one take
// the same steps; only the two OpenSSL calls differ.
int rsaCipher(EVP_PKEY *key, Algorithm::PubKeyCipherType algorithm, decltype(&::EVP_PKEY_encrypt_init) init,
              decltype(&::EVP_PKEY_encrypt) cipher, const char *where, const void *in, std::size_t length, uint8_t *out,
              std::size_t *outLength)
{
    if (!key)
        return CVNSRV_E_INVALID_OPERATION;
    // The low byte of the algorithm holds the key kind, so one test covers the 1024, 2048 and 4096
    // bit variants; EC keys cannot encrypt here.
    if ((algorithm & 0xFF) != Algorithm::KindRSA)
        return CVNSRV_E_NOT_SUPPORTED;
    if (!in || !out || !outLength)
        return CVNSRV_E_INVALID_PARAMETER;
    // On entry *outLength must hold the capacity of out; OpenSSL replaces it with the length
    // written. No padding is set, so OpenSSL's default for RSA, PKCS #1 v1.5, applies in both
    // directions.
    return withPkeyContext(key, -1, where, [&](EVP_PKEY_CTX *ctx) {
        return init(ctx) == 1 && cipher(ctx, out, outLength, static_cast<const unsigned char *>(in), length) == 1;
    });
}
} // namespace

int PublicKeyContext::Encrypt(const void *in, std::size_t length, uint8_t *out, std::size_t *outLength) const
{
    return rsaCipher(m_publicKey, m_algorithm, OSSL(EVP_PKEY_encrypt_init), OSSL(EVP_PKEY_encrypt), "crypto::Encrypt",
                     in, length, out, outLength);
}

int PublicKeyContext::Decrypt(const void *in, std::size_t length, uint8_t *out, std::size_t *outLength) const
{
    return rsaCipher(m_privateKey, m_algorithm, OSSL(EVP_PKEY_decrypt_init), OSSL(EVP_PKEY_decrypt), "crypto::Decrypt",
                     in, length, out, outLength);
}

// An upper bound for sizing buffers: exactly 256 bytes for RSA2048, whereas an EC signature is DER
// encoded and often shorter. SignMsgDigest reports the real length.
std::size_t PublicKeyContext::GetSignatureSize() const
{
    if (!m_publicKey)
        return 0;
    int n = OSSL(EVP_PKEY_size)(m_publicKey);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

namespace {
// RSA keys: PKCS #1 v1.5 with the digest's algorithm identifier; EC keys sign
// the digest bytes as they are.
bool setSignatureParameters(EVP_PKEY_CTX *ctx, bool rsa, Algorithm::DigestType type)
{
    // An EC key returns before the digest type is looked at, so an unknown type fails only for
    // RSA.
    if (!rsa)
        return true;
    const EVP_MD *md = GetMsgDigestType(type);
    if (!md)
        return false;
    if (OSSL(EVP_PKEY_CTX_ctrl)(ctx, EVP_PKEY_RSA, -1, EVP_PKEY_CTRL_RSA_PADDING, RSA_PKCS1_PADDING, nullptr) <= 0)
        return false;
    return OSSL(EVP_PKEY_CTX_ctrl)(ctx, -1, EVP_PKEY_OP_TYPE_SIG, EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD *>(md)) > 0;
}
} // namespace

// Signs a digest that was already computed; nothing is hashed here. *signatureLength is the
// buffer's capacity on entry and the signature's length on success.
int PublicKeyContext::SignMsgDigest(Algorithm::DigestType type, const void *digest, std::size_t digestLength,
                                    uint8_t *signature, std::size_t *signatureLength) const
{
    if (!m_privateKey)
        return CVNSRV_E_INVALID_OPERATION;
    if (!digest || !signature || !signatureLength)
        return CVNSRV_E_FAIL;
    return withPkeyContext(m_privateKey, -1, "crypto::SignMsgDigest", [&](EVP_PKEY_CTX *ctx) {
        // The order matters: the init call selects the operation, and OpenSSL rejects the padding
        // and digest settings on a context without one.
        return OSSL(EVP_PKEY_sign_init)(ctx) == 1 &&
               setSignatureParameters(ctx, (m_algorithm & 0xFF) == Algorithm::KindRSA, type) &&
               OSSL(EVP_PKEY_sign)(ctx, signature, signatureLength, static_cast<const unsigned char *>(digest),
                                   digestLength) == 1;
    });
}

int PublicKeyContext::VerifyMsgDigest(Algorithm::DigestType type, const void *digest, std::size_t digestLength,
                                      const uint8_t *signature, std::size_t signatureLength) const
{
    if (!m_publicKey)
        return CVNSRV_E_INVALID_OPERATION;
    if (!digest || !signature)
        return CVNSRV_E_SIGNATURE;
    // OpenSSL returns 1 for a match, 0 for a mismatch and a negative value for an error; testing
    // for 1 turns the last two into the same -22.
    return withPkeyContext(m_publicKey, -22, "crypto::VerifyMsgDigest", [&](EVP_PKEY_CTX *ctx) {
        return OSSL(EVP_PKEY_verify_init)(ctx) == 1 &&
               setSignatureParameters(ctx, (m_algorithm & 0xFF) == Algorithm::KindRSA, type) &&
               OSSL(EVP_PKEY_verify)(ctx, signature, signatureLength, static_cast<const unsigned char *>(digest),
                                     digestLength) == 1;
    });
}

namespace detail {
// Nothing is rebuilt here; the next validation finds that the stamps differ and builds its store
// from the new paths.
void SetCaFiles(const char *nimoCa, const char *bmcCa)
{
    s_NimoCa = nimoCa ? nimoCa : constants::kNimoCaFile;
    s_BmcCa = bmcCa ? bmcCa : constants::kBmcCaFile;
}
void SetUseDefaultCaPaths(bool use)
{
    s_UseDefaultPaths = use;
}
} // namespace detail

} // namespace crypto
} // namespace cvnsrv
