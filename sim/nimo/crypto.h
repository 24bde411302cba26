// The controller's cryptography, on OpenSSL 3 (linked: this is a stand-in, not the agent).
#pragma once

#include "wire.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace nimo
{

struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The factory-default certificate authority's name as the host prints it (one line,
// ", " separators, RFC 2253 escaping): exactly 97 bytes. Both ends of the channel must
// agree on these bytes.
extern const char* const kFactoryDefaultIssuer;
// Key derivation constants of the ECDH key agreement; shared with the host.
extern const char kKdfLabel[8];
extern const char kKdfContext[14];

Bytes randomBytes(size_t n);
Bytes sha384(const Bytes& data);
Bytes sha512(const Bytes& data);

PkeyPtr generateRsa(int bits);
PkeyPtr generateP384();

// One-line name text in the host's form (flags 0x2031F).
std::string nameOneLine(X509_NAME* name);

struct NameEntry
{
    const char* field;
    std::string value;
};
// A certificate for pubkey, signed by signKey; the issuer is issuerCert's subject or,
// without one, the certificate's own subject. altNames: a subjectAltName in OpenSSL's
// configuration form ("IP:127.0.0.1,DNS:localhost"), or none.
X509Ptr makeCertificate(const std::vector<NameEntry>& subject, EVP_PKEY* pubkey, X509* issuerCert,
                        EVP_PKEY* signKey, bool isCa, long serial,
                        const std::string& altNames = std::string());

Bytes toDer(X509* cert);
X509Ptr fromDer(const Bytes& der);
bool writePem(const std::string& path, X509* cert);
bool writeKeyPem(const std::string& path, EVP_PKEY* key);
X509Ptr readCertPem(const std::string& path);
PkeyPtr readKeyPem(const std::string& path);

bool rsaDecrypt(EVP_PKEY* key, const uint8_t* in, size_t len, Bytes& out);
bool aes256CbcDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t len, Bytes& out);
// AES-256-GCM, 12-byte nonce, 16-byte tag, no additional data.
bool gcmEncrypt(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t len, uint8_t* out,
                uint8_t* tag);
bool gcmDecrypt(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t len, const uint8_t* tag,
                uint8_t* out);

// Uncompressed point of a P-384 key (97 bytes, leading 0x04).
Bytes publicPoint(EVP_PKEY* key);
// Raw ECDH secret (the x coordinate, 48 bytes) of our key and the peer's point.
bool ecdhSecret(EVP_PKEY* ours, const uint8_t* point, size_t len, Bytes& secret);
// The channel session key from an ECDH secret.
Bytes deriveSessionKey(const Bytes& secret);

// Signature over a digest (RSA PKCS#1 v1.5 with the digest's DigestInfo, or ECDSA in DER).
bool signDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, Bytes& sig);
bool verifyDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, const uint8_t* sig, size_t len);
// The certificate chains to ca.
bool verifyChain(X509* cert, X509* ca);

} // namespace nimo
