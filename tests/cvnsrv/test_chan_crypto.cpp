// Crypto back end and certificates (OpenSSL loaded at run time), checked
// against OpenSSL linked into the test.
#include <gtest/gtest.h>

#include "CvnsrvConstants.h"
#include "ECDH.h"
#include "KDF.h"
#include "MsgDigest.h"
#include "PublicKey.h"
#include "RNG.h"
#include "SymmetricCipher.h"
#include "openssl.private.h"
#include <openssl/pkcs12.h>
#include "test_chan_fakenimo.h"

using namespace cvnsrv::crypto;
using chantest::Bytes;
using chantest::Identity;

namespace
{

// Loads the back end once for the suite, before its first test. There is no matching tear-down, so
// a test that changes a library-wide setting has to put it back itself.
struct CryptoTest : ::testing::Test
{
    static void SetUpTestSuite() { ASSERT_EQ(Initialize(), 0) << "OpenSSL must load at run time"; }
};

TEST_F(CryptoTest, LoaderResolvesEveryRequiredName)
{
    int entries = 0;
    // The table ends at the entry with a null name. Optional entries may stay unresolved; the
    // others need a filled slot.
    for (const openssl::ImportEntry* e = openssl::ImportTable; e->name; ++e)
    {
        ++entries;
        if (!e->optional)
        {
            EXPECT_NE(*e->slot, nullptr) << e->name;
        }
    }
    // The count is pinned, so adding or dropping an import means changing this number too.
    EXPECT_EQ(entries, 149);
    EXPECT_STREQ(GetImplementationName(), "openssl");
}

TEST_F(CryptoTest, DigestsAndHmacMatchOpenSsl)
{
    const std::string data = "The quick brown fox";
    uint8_t ours[64], theirs[64];
    ASSERT_EQ(_CreateMsgDigest(Algorithm::SHA384, data.data(), data.size(), ours, sizeof(ours)), 0);
    SHA384((const uint8_t*)data.data(), data.size(), theirs);
    // SHA-384 fills 48 of the 64 bytes; the rest of both buffers is not set and must stay out of
    // the comparison.
    EXPECT_EQ(0, std::memcmp(ours, theirs, 48));

    unsigned int len = 0;
    ASSERT_EQ(_CreateMsgDigest(Algorithm::SHA256, data.data(), data.size(), ours, sizeof(ours), "key", 3), 0);
    HMAC(EVP_sha256(), "key", 3, (const uint8_t*)data.data(), data.size(), theirs, &len);
    EXPECT_EQ(0, std::memcmp(ours, theirs, 32)) << "a key makes it an HMAC";

    MsgDigest plain(Algorithm::SHA256, "", 0);
    EXPECT_EQ(plain.GetDigestSize(), 32u) << "a zero-length key is a plain digest";
    // 31 is one byte short of the digest. The call must refuse instead of cutting the result.
    EXPECT_EQ(plain.Finish(ours, 31), -18);

    MsgDigest md5(Algorithm::MD5);
    EXPECT_EQ(md5.Finish(ours, sizeof(ours)), -1) << "MD5 objects have no context";
}

TEST_F(CryptoTest, SessionKeyDerivation)
{
    uint8_t secret[48];
    // Gives 1, 4, 7 and so on up to 47 * 3 + 1 = 142. The bytes all differ, so a wrong order or
    // offset in the derivation changes the result.
    for (int i = 0; i < 48; ++i)
        secret[i] = (uint8_t)(i * 3 + 1);
    uint8_t ours[32], expected[32];
    ASSERT_EQ(DeriveKey_ZOMI(secret, sizeof(secret), ours, sizeof(ours)), 0);
    chantest::kdfZomi(secret, sizeof(secret), expected);
    EXPECT_EQ(0, std::memcmp(ours, expected, 32));

    uint8_t out[48];
    // The pattern makes a write visible: after the two refused sizes, 16 and 48, the first byte
    // must still be 0xAA. The derivation accepts 32 bytes of output here.
    std::memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(DeriveKey_ZOMI(secret, 48, out, 16), -17);
    EXPECT_EQ(DeriveKey_ZOMI(secret, 48, out, 48), -17);
    EXPECT_EQ(out[0], 0xAA) << "nothing written";

    // The copy type takes the first 32 of the 48 secret bytes.
    EXPECT_EQ(DeriveKey(Algorithm::KDF_Copy, secret, 48, out, 32), 0);
    EXPECT_EQ(0, std::memcmp(out, secret, 32));
    EXPECT_EQ(DeriveKey(0x999, secret, 48, out, 32), -19);
    // The copy above left secret[0], which is 1, in this byte, so reading 0 shows that it was
    // cleared.
    EXPECT_EQ(out[0], 0) << "an unknown type zeroes the output";
}

TEST_F(CryptoTest, CbcAndGcm)
{
    SymmetricKey cbcKey(Algorithm::AES256_CBC);
    ASSERT_EQ(cbcKey.GenerateRandomKey(), 0);
    EXPECT_EQ(cbcKey.GetKeySize(), 32u);
    SymmetricCipher cbc(&cbcKey);
    uint8_t iv[16] = {1, 2, 3}, in[32] = {9}, out[64], back[64];
    std::size_t n = 0, m = 0;
    ASSERT_EQ(cbc.Encrypt(in, 32, out, &n, iv, 16), 0);
    // 32 bytes are exactly two blocks, and the padding then adds a whole third one: 48. Decryption
    // strips it again.
    EXPECT_EQ(n, 48u);
    ASSERT_EQ(cbc.Decrypt(out, n, back, &m, iv, 16), 0);
    EXPECT_EQ(m, 32u);
    EXPECT_EQ(0, std::memcmp(in, back, 32));
    uint8_t tag[16];
    // The modes do not mix: CBC refuses the calls with a tag, and GCM below refuses the calls
    // without one, both with -4.
    EXPECT_EQ(cbc.EncryptAndCreateTag(in, 32, out, &n, iv, 12, tag, 16), -4);

    SymmetricKey gcmKey(Algorithm::AES256_GCM);
    ASSERT_EQ(gcmKey.GenerateRandomKey(), 0);
    SymmetricCipher gcm(&gcmKey);
    EXPECT_EQ(gcm.Encrypt(in, 32, out, &n, iv, 16), -4);
    ASSERT_EQ(gcm.EncryptAndCreateTag(in, 32, out, &n, iv, 12, tag, 16), 0);
    // GCM adds no padding, and its tag is returned apart, so the length stays 32.
    EXPECT_EQ(n, 32u);
    // The fake controller's GCM opens what the library sealed.
    uint8_t key[32];
    gcmKey.ExportKey(key);
    ASSERT_TRUE(chantest::gcm(false, key, iv, out, 32, back, tag));
    EXPECT_EQ(0, std::memcmp(in, back, 32));
    ASSERT_EQ(gcm.DecryptAndVerifyTag(out, 32, back, &m, iv, 12, tag, 16), 0);
    // A single wrong tag bit must fail the whole packet, although key, nonce and ciphertext are
    // right.
    tag[5] ^= 1;
    EXPECT_EQ(gcm.DecryptAndVerifyTag(out, 32, back, &m, iv, 12, tag, 16), -21);
}

// Walks two parties through the order the object demands: curve, key pair, export, peer import,
// secret, derivation. A step taken too early or twice answers -20.
TEST_F(CryptoTest, EcdhAgreesWithPeer)
{
    ECDH a, b;
    EXPECT_EQ(a.GenerateKeyPair(), -20) << "no curve yet";
    // EC_P384 is the type reported for certificate keys and is not accepted here. The refusal
    // leaves the object ready for the right curve.
    EXPECT_EQ(a.SetCurve(Algorithm::EC_P384), -1);
    ASSERT_EQ(a.SetCurve(Algorithm::ECDH_P384), 0);
    ASSERT_EQ(b.SetCurve(Algorithm::ECDH_P384), 0);
    ASSERT_EQ(a.GenerateKeyPair(), 0);
    EXPECT_EQ(a.GenerateKeyPair(), -20);
    ASSERT_EQ(b.GenerateKeyPair(), 0);
    uint8_t pa[129], pb[129];
    // 96 is one byte less than the point needs, so the first export gives -18. The length is also
    // an output, which is why it is set again before the second try.
    std::size_t la = 96, lb = sizeof(pb);
    EXPECT_EQ(a.ExportOurPublicKey(pa, &la), -18);
    la = sizeof(pa);
    ASSERT_EQ(a.ExportOurPublicKey(pa, &la), 0);
    ASSERT_EQ(b.ExportOurPublicKey(pb, &lb), 0);
    // An uncompressed P-384 point is the prefix byte 4 and two coordinates of 48 bytes: 1 + 2 * 48
    // = 97.
    EXPECT_EQ(la, 97u);
    EXPECT_EQ(pa[0], 4);
    ASSERT_EQ(a.ImportPeerPublicKey(pb, lb), 0);
    ASSERT_EQ(b.ImportPeerPublicKey(pa, la), 0);
    EXPECT_EQ(a.ImportPeerPublicKey(pb, lb), -20);
    ASSERT_EQ(a.ComputeSharedSecret(), 0);
    ASSERT_EQ(b.ComputeSharedSecret(), 0);
    // The shared secret is one coordinate, hence 48 bytes.
    EXPECT_EQ(a.GetSharedSecretLength(), 48u);
    EXPECT_EQ(0, std::memcmp(a.GetSharedSecret(), b.GetSharedSecret(), 48));
    SymmetricKey ka(Algorithm::AES256_GCM), kb(Algorithm::AES256_GCM);
    ASSERT_EQ(a.DeriveKey(Algorithm::KDF_ZOMI, &ka), 0);
    ASSERT_EQ(b.DeriveKey(Algorithm::KDF_ZOMI, &kb), 0);
    EXPECT_EQ(0, std::memcmp(ka.GetKeyObject(), kb.GetKeyObject(), 32));
}

TEST_F(CryptoTest, RandomSourceCanBeReplaced)
{
    detail::SetRandomSource(
        [](void* b, std::size_t n)
        {
            std::memset(b, 0x42, n);
            return 0;
        });
    uint8_t bytes[8];
    ASSERT_EQ(GenerateRandomBytes(bytes, sizeof(bytes)), 0);
    // Null brings back the built-in source. The replacement is not tied to an object, so leaving
    // it in place would feed fixed bytes to later tests.
    detail::SetRandomSource(nullptr);
    EXPECT_EQ(bytes[7], 0x42);
    ASSERT_EQ(GenerateRandomBytes(bytes, sizeof(bytes)), 0);
}

TEST_F(CryptoTest, CertificatesAreClassifiedAndChecked)
{
    Identity self = Identity::make("rsa2048", "nimo");
    PublicKeyContext ctx;
    EXPECT_EQ(ctx.ImportPrivateKey("x", 1, nullptr, Encoding::Detect), -20) << "no certificate yet";
    ASSERT_EQ(ctx.ImportCertificate(self.der.data(), self.der.size(), Encoding::Detect), 0);
    // A context takes one certificate in its life; a second import is refused even with the same
    // data.
    EXPECT_EQ(ctx.ImportCertificate(self.der.data(), self.der.size(), Encoding::DER), -20);
    EXPECT_EQ(ctx.GetPubKeyAlgorithm(), Algorithm::RSA2048);
    EXPECT_TRUE(ctx.IsSelfSignedCertificate());
    EXPECT_EQ(ctx.ValidateCertificate(), -25);
    uint8_t der[4096];
    // One byte too few for the export, which must report -17.
    std::size_t len = self.der.size() - 1;
    EXPECT_EQ(ctx.ExportCertificate(der, &len, Encoding::DER), -17);
    EXPECT_EQ(ctx.ExportCertificate(der, &len, Encoding::PEM), -3);
    Algorithm::PubKeyCipherType kind;
    Algorithm::DigestType digest;
    ASSERT_EQ(ctx.GetSignatureAlgorithm(&kind, &digest), 0);
    EXPECT_EQ(kind, 4u);
    EXPECT_EQ(digest, Algorithm::SHA256);

    std::string keyPem = self.keyPem();
    ASSERT_EQ(ctx.ImportPrivateKey(keyPem.data(), keyPem.size(), nullptr, Encoding::Detect), 0);
    uint8_t hash[48] = {1, 2, 3}, sig[512];
    std::size_t sigLen = sizeof(sig);
    // The call signs a finished digest and does not hash, so any 48 bytes will do as a SHA-384
    // value.
    ASSERT_EQ(ctx.SignMsgDigest(Algorithm::SHA384, hash, 48, sig, &sigLen), 0);
    EXPECT_EQ(ctx.VerifyMsgDigest(Algorithm::SHA384, hash, 48, sig, sigLen), 0);
    sig[10] ^= 1;
    EXPECT_EQ(ctx.VerifyMsgDigest(Algorithm::SHA384, hash, 48, sig, sigLen), -22);
    uint8_t secret[32] = {7}, enc[256], dec[256];
    // RSA-2048 output is always 256 bytes, the size of both buffers. Decryption removes the
    // padding and returns the 32 bytes put in.
    std::size_t encLen = sizeof(enc), decLen = sizeof(dec);
    ASSERT_EQ(ctx.Encrypt(secret, 32, enc, &encLen), 0);
    ASSERT_EQ(ctx.Decrypt(enc, encLen, dec, &decLen), 0);
    EXPECT_EQ(decLen, 32u);

    Identity wide = Identity::make("rsa3072", "nimo");
    PublicKeyContext rsa3072;
    // Of the RSA sizes tried here 2048 is taken and 3072 is refused at import, before any use of
    // the key.
    EXPECT_EQ(rsa3072.ImportCertificate(wide.der.data(), wide.der.size(), Encoding::DER), -19);

    Identity ec = Identity::make("ec384", "nimo");
    PublicKeyContext p384;
    ASSERT_EQ(p384.ImportCertificate(ec.der.data(), ec.der.size(), Encoding::DER), 0);
    EXPECT_EQ(p384.GetPubKeyAlgorithm(), Algorithm::EC_P384);
    EXPECT_EQ(p384.Encrypt(secret, 32, enc, &encLen), -4);

    // Only the issuer text is set. No signer is given, so the certificate is signed with its own
    // key, and the text alone decides that it counts as a default one: -26, not -25.
    Identity factory = Identity::make("rsa2048", "nimo", cvnsrv::constants::kFactoryDefaultIssuer);
    PublicKeyContext def;
    ASSERT_EQ(def.ImportCertificate(factory.der.data(), factory.der.size(), Encoding::DER), 0);
    EXPECT_EQ(def.GetIssuerText(), cvnsrv::constants::kFactoryDefaultIssuer);
    EXPECT_TRUE(def.IsDefaultCertificate());
    EXPECT_EQ(def.ValidateCertificate(), -26);

    PublicKeyContext shortPem;
    EXPECT_EQ(shortPem.ImportCertificate("-----BEG", 8, Encoding::Detect), -3);
    PublicKeyContext pem;
    std::string text = self.pem();
    EXPECT_EQ(pem.ImportCertificate(text.data(), text.size(), Encoding::Detect), 0);
    // This context already holds a certificate, so -20 comes before any look at the data. The
    // empty context below gets as far as parsing and gives -3.
    EXPECT_EQ(pem.ImportPFX(text.data(), text.size(), "", Encoding::Detect), -20);
    PublicKeyContext pfx;
    EXPECT_EQ(pfx.ImportPFX(text.data(), text.size(), "", Encoding::Detect), -3) << "PEM is no PFX";
    for (Identity* i : {&self, &wide, &ec, &factory})
        i->release();
}

TEST_F(CryptoTest, Pkcs12Bundles)
{
    Identity id = Identity::make("rsa2048", "client");
    PKCS12* p12 = PKCS12_create("pfx-pass", "client", id.key, id.cert, nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(p12, nullptr);
    // The first call only measures. The second writes and moves the pointer it is given, so it
    // gets a copy of the buffer's address.
    int n = i2d_PKCS12(p12, nullptr);
    Bytes der(n);
    unsigned char* p = der.data();
    i2d_PKCS12(p12, &p);
    PKCS12_free(p12);

    PublicKeyContext good;
    ASSERT_EQ(good.ImportPFX(der.data(), der.size(), "pfx-pass", Encoding::Detect), 0);
    EXPECT_TRUE(good.HasCertificate());
    EXPECT_TRUE(good.HasPrivateKey());
    PublicKeyContext wrong;
    // A wrong password gives the same -3 as data that cannot be parsed, and no key may remain in
    // the context.
    EXPECT_EQ(wrong.ImportPFX(der.data(), der.size(), "other", Encoding::DER), -3);
    EXPECT_FALSE(wrong.HasPrivateKey());
    id.release();
}

// Both leaf certificates carry the same subject and differ only in their signer, so trust in the
// first authority alone must tell them apart.
TEST_F(CryptoTest, CaValidation)
{
    Identity ca = Identity::make("rsa2048", "Test CA", nullptr, nullptr, true);
    Identity leaf = Identity::make("rsa2048", "nimo", nullptr, &ca);
    Identity stranger = Identity::make("rsa2048", "Other CA", nullptr, nullptr, true);
    Identity other = Identity::make("rsa2048", "nimo", nullptr, &stranger);
    char dir[] = "/tmp/chancaXXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    std::string caFile = std::string(dir) + "/ca.pem";
    FILE* f = std::fopen(caFile.c_str(), "w");
    std::fputs(ca.pem().c_str(), f);
    std::fclose(f);
    detail::SetCaFiles((std::string(dir) + "/missing.pem").c_str(), caFile.c_str());
    // Without this the machine's own certificate store could influence the result.
    detail::SetUseDefaultCaPaths(false);
    PublicKeyContext good, bad;
    ASSERT_EQ(good.ImportCertificate(leaf.der.data(), leaf.der.size(), Encoding::DER), 0);
    ASSERT_EQ(bad.ImportCertificate(other.der.data(), other.der.size(), Encoding::DER), 0);
    EXPECT_EQ(good.ValidateCertificate(), 0) << "a missing CA file is skipped";
    EXPECT_EQ(bad.ValidateCertificate(), -27);
    // These settings are library-wide and the files are about to go, so the defaults return first.
    detail::SetCaFiles(nullptr, nullptr);
    detail::SetUseDefaultCaPaths(true);
    ::unlink(caFile.c_str());
    ::rmdir(dir);
    for (Identity* i : {&ca, &leaf, &stranger, &other})
        i->release();
}

} // namespace
