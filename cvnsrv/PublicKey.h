/*
 * Declares a holder for one certificate and its keys, which owns the OpenSSL objects behind them
 * and frees them in its destructor. An object starts empty and is filled once, either by ImportPFX
 * or by ImportCertificate followed, if needed, by ImportPrivateKey. After that the const methods
 * validate, export, encrypt, decrypt, sign and verify with what was loaded. Results are int codes
 * with 0 for success.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Init.h"

// Repeats OpenSSL's own typedefs so that users of this header need not include OpenSSL; the struct
// tags must stay the same as the library's.
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct rsa_st RSA;
typedef struct ec_key_st EC_KEY;

namespace cvnsrv {
namespace crypto {

// One X.509 certificate with its public key and, optionally, the private key.
class PublicKeyContext {
public:
    PublicKeyContext() = default;
    ~PublicKeyContext();
    // Copying would make two objects free the same OpenSSL pointers.
    PublicKeyContext(const PublicKeyContext &) = delete;
    PublicKeyContext &operator=(const PublicKeyContext &) = delete;

    int ImportCertificate(const void *data, std::size_t length, Encoding::Type encoding);
    // Lets callers find out beforehand that this way of importing answers with
    // CVNSRV_E_NOT_SUPPORTED.
    bool HasImportCertificateByName() const { return false; }
    int ImportCertificateByName(const char *name);
    bool HasImportCertificateUI() const { return false; }
    int ImportCertificateUI();
    int ImportPFX(const void *data, std::size_t length, const char *password, Encoding::Type encoding);
    int ImportPrivateKey(const void *data, std::size_t length, const char *password, Encoding::Type encoding);

    bool HasCertificate() const { return m_cert != nullptr; }
    bool HasPublicKey() const { return m_publicKey != nullptr; }
    bool HasPrivateKey() const { return m_privateKey != nullptr; }
    // 0 until an import has recognised the key; the low byte gives the key's kind.
    Algorithm::PubKeyCipherType GetPubKeyAlgorithm() const { return m_algorithm; }
    int GetSignatureAlgorithm(Algorithm::PubKeyCipherType *kind, Algorithm::DigestType *digest) const;
    int ExportCertificate(uint8_t *buffer, std::size_t *length, Encoding::Type encoding) const;
    // A borrowed pointer: the object keeps ownership, so callers must neither free it nor use it
    // after the object is gone.
    X509 *GetInternalCertificate() const { return m_cert; }
    EVP_PKEY *GetInternalPrivateKey() const { return m_privateKey; }
    bool IsSelfSignedCertificate() const { return m_selfSigned; }
    bool IsDefaultCertificate() const { return m_default; }
    int ValidateCertificate() const;
    int Encrypt(const void *in, std::size_t length, uint8_t *out, std::size_t *outLength) const;
    int Decrypt(const void *in, std::size_t length, uint8_t *out, std::size_t *outLength) const;
    std::size_t GetSignatureSize() const;
    int SignMsgDigest(Algorithm::DigestType type, const void *digest, std::size_t digestLength, uint8_t *signature,
                      std::size_t *signatureLength) const;
    int VerifyMsgDigest(Algorithm::DigestType type, const void *digest, std::size_t digestLength,
                        const uint8_t *signature, std::size_t signatureLength) const;

    // Subject and issuer as classified (one line, RFC 2253 escaping, ", ").
    const std::string &GetSubjectText() const { return m_subject; }
    const std::string &GetIssuerText() const { return m_issuer; }

private:
    // Runs once m_cert is set, and calls classify as its last step.
    int processCertificate();
    void classify();

    X509 *m_cert = nullptr;
    bool m_selfSigned = false;
    bool m_default = false;
    Algorithm::PubKeyCipherType m_algorithm = 0;
    EVP_PKEY *m_publicKey = nullptr;
    // At most one of m_rsa and m_ec is set, according to the type of the public key.
    RSA *m_rsa = nullptr;
    EC_KEY *m_ec = nullptr;
    EVP_PKEY *m_privateKey = nullptr;
    std::string m_subject, m_issuer;
};

// "Encoding detection": PEM when at least 10 bytes begin with "-----BEGIN".
Encoding::Type CheckEncoding(const void *data, std::size_t length);

namespace detail {
// Test seam: the CA files ValidateCertificate reads (null restores the host's).
void SetCaFiles(const char *nimoCa, const char *bmcCa);
// Test seam: skip OpenSSL's default locations.
void SetUseDefaultCaPaths(bool use);
} // namespace detail

} // namespace crypto
} // namespace cvnsrv
