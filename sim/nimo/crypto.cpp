/*
 * Wraps OpenSSL for the rest of the program: random bytes, digests, key pairs, certificates and
 * their files, decryption, ECDH key agreement and signatures. For a channel key, publicPoint gives
 * the bytes to send, ecdhSecret combines our key with the peer's point, and deriveSessionKey turns
 * the result into 32 bytes, the key length that gcmEncrypt and gcmDecrypt take. Failures come back
 * as false, a null pointer or an empty result; only randomBytes ends the process. The functions
 * keep no state between calls, and those that decrypt with RSA, derive, sign or verify also empty
 * OpenSSL's error queue.
 */
#include "crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace nimo
{

const char* const kFactoryDefaultIssuer =
    "CN=Nimo Factory Default Certificate Authority, O=Nimo Systems, OU=Firmware, L=Austin, ST=TX, C=US";
// Both arrays are exactly as long as their text and have no terminating zero, so they must be used
// with their lengths, never as C strings.
const char kKdfLabel[8] = {'V', 'E', 'S', 'K', '-', 'K', 'D', 'F'};
const char kKdfContext[14] = {'h', 'o', 's', 't', '-', 's', 'e', 's', 's', 'i', 'o', 'n', '-', 'k'};

std::string hexOf(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i)
    {
        // High half first, so 0xA5 gives "a5".
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

Bytes randomBytes(size_t n)
{
    Bytes b(n);
    // Going on without good randomness could yield a guessable key or a repeated nonce that nobody
    // notices, so a failure ends the process. A request for 0 bytes gives an empty result without
    // asking OpenSSL.
    if (n && RAND_bytes(b.data(), int(n)) != 1)
        std::abort();
    return b;
}

static Bytes digestOf(const EVP_MD* md, const Bytes& data)
{
    // The buffer is sized from the digest, 48 bytes for SHA-384 and 64 for SHA-512, and then cut
    // to the length OpenSSL reports.
    Bytes out(EVP_MD_get_size(md));
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}
Bytes sha384(const Bytes& data)
{
    return digestOf(EVP_sha384(), data);
}
Bytes sha512(const Bytes& data)
{
    return digestOf(EVP_sha512(), data);
}

PkeyPtr generateRsa(int bits)
{
    // EVP_PKEY_Q_keygen takes variable arguments and reads the RSA size as a size_t, so the cast
    // is required: a plain int would be read with the wrong width.
    return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
}
PkeyPtr generateP384()
{
    return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
}

std::string nameOneLine(X509_NAME* name)
{
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, 0x2031F);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    // p points into the BIO's own memory, so the text must be copied before BIO_free.
    std::string s(p, size_t(n));
    BIO_free(bio);
    return s;
}

// Returns null when altNames cannot be parsed or signing fails. Without issuerCert, signKey must
// be the private half of pubkey for the result to be a valid self-signed certificate.
X509Ptr makeCertificate(const std::vector<NameEntry>& subject, EVP_PKEY* pubkey, X509* issuerCert,
                        EVP_PKEY* signKey, bool isCa, long serial, const std::string& altNames)
{
    X509Ptr cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows the extensions
    // added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from a day before, as a controller's certificate was issued long before a host meets
    // it: a host whose clock is hours behind (a test steps it) still takes it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
    X509_set_pubkey(cert.get(), pubkey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Entries are appended in the vector's order, which decides the encoded name. The first -1
    // makes OpenSSL take the length up to the terminating zero.
    for (const auto& e : subject)
        X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(e.value.c_str()), -1, -1, 0);
    // Must come after the subject is filled in, because a self-signed certificate copies that name
    // here.
    X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension code reads from this context: the subject key identifier hashes the public key
    // of cert, so the key has to be set already, and the authority key identifier is taken from
    // the issuer.
    X509V3_set_ctx(&ctx, issuerCert ? issuerCert : cert.get(), cert.get(), nullptr, nullptr, 0);
    const char* bc = isCa ? "critical,CA:TRUE" : "CA:FALSE";
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, bc))
    {
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (isCa)
    {
        if (X509_EXTENSION* ext =
                X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign"))
        {
            X509_add_ext(cert.get(), ext, -1);
            X509_EXTENSION_free(ext);
        }
    }
    // Key identifiers, which strict verifiers require of every certificate in a chain.
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash"))
    {
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (issuerCert)
        if (X509_EXTENSION* ext =
                X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always"))
        {
            X509_add_ext(cert.get(), ext, -1);
            X509_EXTENSION_free(ext);
        }
    if (!altNames.empty())
    {
        // The text comes from the caller and may be malformed. Here a refusal fails the whole
        // certificate, while the extensions above are just left out if they cannot be built.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altNames.c_str());
        if (!ext)
            return nullptr;
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last, because the signature covers every field and extension; a change after
    // it would make the certificate invalid.
    if (!X509_sign(cert.get(), signKey, EVP_sha256()))
        return nullptr;
    return cert;
}

Bytes toDer(X509* cert)
{
    unsigned char* p = nullptr;
    // With a null p, OpenSSL allocates the buffer itself, so it is copied and then released with
    // OPENSSL_free.
    int n = i2d_X509(cert, &p);
    if (n <= 0)
        return {};
    Bytes b(p, p + n);
    OPENSSL_free(p);
    return b;
}

X509Ptr fromDer(const Bytes& der)
{
    // d2i_X509 moves the pointer it is given past what it read, hence the separate variable. Bytes
    // that are not a certificate give null.
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

bool writePem(const std::string& path, X509* cert)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = PEM_write_X509(f, cert) == 1;
    // The file is closed even after a failed write. The result of fclose counts too, since
    // buffered data may reach the disk only then, and a full disk would show up here.
    return std::fclose(f) == 0 && ok;
}

// Private keys are the owner's alone, also when the file was there before.
bool writeKeyPem(const std::string& path, EVP_PKEY* key)
{
    // The mode given here applies only to a file that is newly created. O_NOFOLLOW makes the call
    // fail if the last part of the path is a symbolic link, so the key is not written through it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // fchmod narrows a file that existed before, ahead of the first key byte. After a successful
    // fdopen the stream owns fd and fclose closes it; until then fd has to be closed by hand.
    FILE* f = fchmod(fd, 0600) == 0 ? fdopen(fd, "w") : nullptr;
    if (!f)
    {
        ::close(fd);
        return false;
    }
    // No cipher is given, so the key is stored unencrypted and the file mode is its protection.
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

// A missing file and one without a readable certificate both give null.
X509Ptr readCertPem(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return X509Ptr(x);
}

PkeyPtr readKeyPem(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    // Expects an unencrypted key such as writeKeyPem writes: with no callback given, OpenSSL would
    // ask for a passphrase on the terminal.
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return PkeyPtr(k);
}

bool rsaDecrypt(EVP_PKEY* key, const uint8_t* in, size_t len, Bytes& out)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok =
        ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    size_t n = 0;
    // Called without a buffer, it gives the largest possible size, 256 bytes for a 2048-bit key.
    // The second call sets n to the true length, to which out is then cut.
    ok = ok && EVP_PKEY_decrypt(ctx, nullptr, &n, in, len) == 1;
    if (ok)
    {
        out.resize(n);
        ok = EVP_PKEY_decrypt(ctx, out.data(), &n, in, len) == 1;
        out.resize(ok ? n : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    // The error queue belongs to the thread. Entries left in it could be taken for the failure of
    // a later, unrelated OpenSSL call.
    ERR_clear_error();
    return ok;
}

bool aes256CbcDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t len, Bytes& out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Leaves room for the block that DecryptUpdate may write beyond len and for the one from
    // DecryptFinal. The default padding is removed, so 16 bytes of input give 0 to 15 bytes of
    // output.
    out.assign(len + 32, 0);
    int n1 = 0, n2 = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &n1, in, int(len)) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? size_t(n1 + n2) : 0);
    return ok;
}

// One routine for both directions: tag is written when encrypting and read when decrypting. out
// needs room for len bytes, as GCM does not change the length.
static bool gcm(bool enc, const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t len,
                uint8_t* out, uint8_t* tag)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce itself is loaded.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, enc ? 1 : 0) == 1;
    if (ok && !enc)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    // An empty message skips this step and still gets a tag, or has its tag checked.
    if (ok && len)
        ok = EVP_CipherUpdate(ctx, out, &n, in, int(len)) == 1;
    // When decrypting, this is the step that compares the tag. The plaintext is already in out by
    // then, so a caller must not use out after a false result.
    if (ok)
        ok = EVP_CipherFinal_ex(ctx, out + n, &m) == 1;
    if (ok && enc)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool gcmEncrypt(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t len, uint8_t* out,
                uint8_t* tag)
{
    return gcm(true, key, nonce, in, len, out, tag);
}

bool gcmDecrypt(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t len, const uint8_t* tag,
                uint8_t* out)
{
    uint8_t t[16];
    // The tag is copied because OpenSSL's control call takes a pointer that is not const.
    std::memcpy(t, tag, 16);
    return gcm(false, key, nonce, in, len, out, t);
}

Bytes publicPoint(EVP_PKEY* key)
{
    unsigned char* p = nullptr;
    // For the keys of generateP384 this is 0x04, then 48 bytes of x and 48 of y, together 97. On
    // failure n is 0 and the result is empty.
    size_t n = EVP_PKEY_get1_encoded_public_key(key, &p);
    Bytes b(p, p + n);
    OPENSSL_free(p);
    return b;
}

bool ecdhSecret(EVP_PKEY* ours, const uint8_t* point, size_t len, Bytes& secret)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-384", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, len);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    // Builds a public key from the peer's raw bytes. Bytes that do not decode as a P-384 point
    // fail here, before our private key is used.
    bool ok = fctx && EVP_PKEY_fromdata_init(fctx) == 1 &&
              EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (ok)
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours, nullptr);
        size_t n = 0;
        // The peer has to be set before the length is asked for. This first derive call only
        // reports the size; the one below produces the secret.
        ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
             EVP_PKEY_derive(ctx, nullptr, &n) == 1;
        if (ok)
        {
            secret.resize(n);
            ok = EVP_PKEY_derive(ctx, secret.data(), &n) == 1;
            secret.resize(ok ? n : 0);
        }
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(peer);
    ERR_clear_error();
    return ok;
}

// A key derivation in counter mode with a single round: HMAC-SHA-512 yields 64 bytes, more than
// the 32 that are kept. The HMAC key is the SHA-384 of the secret, 48 bytes, filled with zeros to
// 64.
Bytes deriveSessionKey(const Bytes& secret)
{
    Bytes z = sha384(secret);
    z.resize(64, 0);
    Bytes block;
    // The block has 31 bytes: counter 1 at offset 0, label at 4, a zero byte at 12, context at 13
    // and the length at 27. The other end must build the same bytes, or the two keys differ.
    putU32(block, 0, 1);
    putBytes(block, 4, kKdfLabel, 8);
    block.push_back(0);
    putBytes(block, 13, kKdfContext, 14);
    // The length is the full HMAC output in bits, 64 times 8, and not the 256 bits kept below.
    // Changing it changes the key.
    putU32(block, 27, 512);
    uint8_t mac[64];
    unsigned int len = 0;
    HMAC(EVP_sha512(), z.data(), int(z.size()), block.data(), block.size(), mac, &len);
    Bytes key(mac, mac + 32);
    // OPENSSL_cleanse is used because a plain memset on memory that is not read again may be
    // optimized away. The caller still holds secret and the returned key.
    OPENSSL_cleanse(mac, sizeof mac);
    OPENSSL_cleanse(z.data(), z.size());
    return key;
}

bool signDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, Bytes& sig)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    // The digest is signed as given and not hashed again, so its length must be that of md.
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    ok = ok && EVP_PKEY_sign(ctx, nullptr, &n, digest.data(), digest.size()) == 1;
    if (ok)
    {
        sig.resize(n);
        ok = EVP_PKEY_sign(ctx, sig.data(), &n, digest.data(), digest.size()) == 1;
        // An ECDSA signature in DER varies in length. The first call gave the maximum, so sig is
        // cut to what was really written.
        sig.resize(ok ? n : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

bool verifyDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, const uint8_t* sig, size_t len)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    // Only RSA has a padding mode; setting one on an EC key would fail.
    if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors, so
    // only 1 counts as verified.
    ok = ok && EVP_PKEY_verify(ctx, sig, len, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

// The store holds ca alone and no intermediates are passed, so cert must be issued directly by ca,
// and ca must be self-signed. The validity dates are checked against the current time as well. The
// store takes its own reference to ca, so the caller keeps its own.
bool verifyChain(X509* cert, X509* ca)
{
    if (!cert || !ca)
        return false;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    ERR_clear_error();
    return ok;
}

} // namespace nimo
