// GetSignatureAlgorithm: the key kind and digest of a certificate's
// signature, for RSA and ECDSA signatures over each digest the table holds.
#include <gtest/gtest.h>

#include "PublicKey.h"
#include "test_chan_fakenimo.h"

#include <openssl/x509.h>

using namespace cvnsrv::crypto;
using chantest::Bytes;
using chantest::Identity;

namespace
{

// Signs a fresh certificate with each pairing of key and digest, encodes it as DER, imports it
// into a PublicKeyContext and compares the reported key kind and digest with the table. OpenSSL is
// initialised once for the suite, before any of its functions are called.
struct SignatureAlgorithmTest : ::testing::Test
{
    static void SetUpTestSuite() { ASSERT_EQ(Initialize(), 0) << "OpenSSL must load at run time"; }
};

TEST_F(SignatureAlgorithmTest, KindAndDigestPerSignature)
{
    struct Case
    {
        const char* key;
        // A function pointer, because OpenSSL hands out its digests through calls and not as
        // constants.
        const EVP_MD* (*md)();
        Algorithm::PubKeyCipherType kind;
        Algorithm::DigestType digest;
    };
    const Case cases[] = {
        {"rsa2048", EVP_sha1, 4, Algorithm::SHA1},     {"rsa2048", EVP_sha256, 4, Algorithm::SHA256},
        {"rsa2048", EVP_sha384, 4, Algorithm::SHA384}, {"rsa2048", EVP_sha512, 4, Algorithm::SHA512},
        {"ec384", EVP_sha1, 7, Algorithm::SHA1},       {"ec384", EVP_sha256, 7, Algorithm::SHA256},
        {"ec384", EVP_sha384, 7, Algorithm::SHA384},   {"ec384", EVP_sha512, 7, Algorithm::SHA512},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + " " + EVP_MD_get0_name(c.md()));
        Identity id = Identity::make(c.key, "signed");
        // Replaces the signature that make() had put on the certificate, so the DER has to be
        // encoded again below. The return value is the signature's size, 0 on failure.
        ASSERT_GT(X509_sign(id.cert, id.key, c.md()), 0);
        // With a null output, i2d_X509 only returns the length needed.
        const int n = i2d_X509(id.cert, nullptr);
        Bytes der(static_cast<size_t>(n));
        // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy and der
        // keeps its start.
        unsigned char* p = der.data();
        i2d_X509(id.cert, &p);
        PublicKeyContext context;
        ASSERT_EQ(context.ImportCertificate(der.data(), der.size(), Encoding::DER), 0);
        // 99 appears nowhere in the table, so an output that was never written shows up.
        Algorithm::PubKeyCipherType kind = 99;
        Algorithm::DigestType digest = 99;
        ASSERT_EQ(context.GetSignatureAlgorithm(&kind, &digest), 0);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(digest, c.digest);
        // Either output may be left out.
        EXPECT_EQ(context.GetSignatureAlgorithm(nullptr, &digest), 0);
        EXPECT_EQ(digest, c.digest);
        id.release();
    }
    PublicKeyContext empty;
    Algorithm::PubKeyCipherType kind = 99;
    EXPECT_EQ(empty.GetSignatureAlgorithm(&kind, nullptr), -1);
    // On failure the output is set to 0 and does not keep the 99 it came in with.
    EXPECT_EQ(kind, 0u);
}

} // namespace
