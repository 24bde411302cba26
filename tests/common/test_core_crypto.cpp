// The run-time crypto table, the AES layouts, encodings, masking, the
// credential scrambler and the file signature check. Expected cipher texts and
// signatures come from the openssl command, independent of the code under test.

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>

#include "test_core_support.h"

namespace
{

// The function table is static state shared by the tests of this process, so it is loaded when the
// handle is null and reused otherwise. A failed ASSERT here leaves this helper, not the test that
// called it.
void ensureCrypto()
{
    if (!CGlobal::g_openSSLHandle)
    {
        ASSERT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
    }
}

// The exit code is checked with EXPECT, because a fatal assertion cannot be used in a function
// that returns a value. A failing command therefore marks the test as failed and still hands back
// whatever it printed.
QByteArray runOpenssl(const QStringList& args, const QByteArray& input = QByteArray())
{
    QProcess p;
    p.start("openssl", args);
    p.waitForStarted();
    p.write(input);
    // openssl reads its input to the end, so without closing the channel it would wait for more
    // and run into the 60 second limit.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

// AES-CBC with a zero IV and no padding of OpenSSL's own, as hex.
QString referenceCipher(const char* cipher, const QString& hexKey, const QByteArray& plain)
{
    // With -nopad the caller must supply whole 16-byte blocks. That is the point: each test spells
    // out the padding bytes itself, so the full layout is compared and not just the text.
    return QString::fromLatin1(
        runOpenssl({"enc", cipher, "-K", hexKey, "-iv", QString(32, '0'), "-nopad"}, plain).toHex());
}

// Keys are written as hex digits, the form that both openssl's -K and the functions under test
// take: 64 digits for AES-256 here, 32 for AES-128 below.
const QString kKey256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const QString kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";

} // namespace

// ---------------------------------------------------------------- loading

TEST(CoreCryptoLoad, CandidatesAreFilesSortedAndUnique)
{
    QTemporaryDir a, b;
    for (const char* name :
         {"libcrypto.so.3", "libcrypto.so", "libcrypto.so.10", ".libcrypto.so.9", "libssl.so.3"})
        QFile(a.filePath(name)).open(QIODevice::WriteOnly);
    for (const char* name : {"libcrypto.so.1.1", "libcrypto.so.3"})
        QFile(b.filePath(name)).open(QIODevice::WriteOnly);
    // A folder whose name matches must not become a candidate, so "libcrypto.so.7" is missing from
    // the expected list.
    QDir(b.path()).mkdir("libcrypto.so.7");
    QStringList names;
    EXPECT_EQ(CGlobal::getOpenSSLLibrariesIn({a.path(), b.path()}, names), 0);
    // The order is that of text, not of version numbers: "libcrypto.so.10" comes before
    // "libcrypto.so.3" because "1" sorts before "3". The name found in both folders appears once,
    // and the hidden file and libssl are left out.
    EXPECT_EQ(names, QStringList({"libcrypto.so", "libcrypto.so.1.1", "libcrypto.so.10", "libcrypto.so.3"}));

    QTemporaryDir empty;
    names = QStringList({"kept"});
    // When nothing is found the call returns 1 and leaves the caller's list as it was, even if one
    // of the folders does not exist.
    EXPECT_EQ(CGlobal::getOpenSSLLibrariesIn({empty.path(), "/nonexistent"}, names), 1);
    EXPECT_EQ(names, QStringList({"kept"}));

    // This machine keeps OpenSSL 3 in the multiarch folder, which is searched too.
    EXPECT_EQ(CGlobal::getOpenSSLLibraries(names), 0);
    EXPECT_TRUE(names.contains("libcrypto.so.3"));
}

TEST(CoreCryptoLoad, IncompleteCandidatesAreSkipped)
{
    CRunLogFixture run;
    // Tried from the last: the zlib library lacks the table's names, then OpenSSL 3 loads.
    ASSERT_EQ(CGlobal::setupCryptoLibraryFunctionsFrom({"libcrypto.so.3", "libz.so.1", "libmissing.so.9"}),
              0);
    const QString log = run.logText();
    EXPECT_TRUE(log.contains("Failed opening library libmissing.so.9, error is ["));
    EXPECT_TRUE(log.contains("Unable to find symbol AES_set_decrypt_key, error is : ["));
    // OpenSSL 1.1.0 renamed EVP_MD_CTX_create to EVP_MD_CTX_new, so a miss on the older name is
    // logged and followed by a look for the newer one.
    EXPECT_TRUE(log.contains("Unable to find symbol EVP_MD_CTX_create, ["));
    EXPECT_TRUE(log.contains("Look for EVP_MD_CTX_new"));
    EXPECT_TRUE(log.contains("Look for EVP_CIPHER_CTX_reset"));
    EXPECT_TRUE(log.contains("OpenSSL library libcrypto.so.3 on the system is going to be used"));
    EXPECT_TRUE(CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new != nullptr);
    EXPECT_TRUE(CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free != nullptr);
    EXPECT_TRUE(CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyFinal != nullptr);

    // A load that ends without a usable library returns 1 and leaves the handle and the function
    // pointer null, so nothing from the earlier successful load stays in the table.
    EXPECT_EQ(CGlobal::setupCryptoLibraryFunctionsFrom({"libz.so.1"}), 1);
    EXPECT_EQ(CGlobal::g_openSSLHandle, nullptr);
    EXPECT_EQ(CGlobal::g_OpenSSL_fptr_EVP_sha512, nullptr);
    // The table is shared, so it is loaded again for the tests that run after this one.
    EXPECT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
}

// ---------------------------------------------------------------- AES layouts

TEST(CoreCipher, Aes256AlwaysPadsAndRoundTrips)
{
    ensureCrypto();
    // Padding fills up to a multiple of 32 bytes, not of AES's own 16, and each added byte holds
    // the number added: 3 bytes get 29 bytes of value 29, 33 bytes get 31 to make 64. A text of
    // exactly 32 bytes gets 32 more, so the last byte can be read as a count.
    struct Case
    {
        const char* name;
        QByteArray plain;
        int padding;
    } const cases[] = {
        {"three letters", "abc", 29},
        {"a whole block gets a block of padding", QByteArray(32, 'k'), 32},
        {"33 bytes", QByteArray(33, 'k'), 31},
    };
    for (const Case& c : cases)
    {
        QString cipher;
        ASSERT_TRUE(CGlobal::encryptAES256(QString::fromLatin1(c.plain), kKey256, cipher, false)) << c.name;
        EXPECT_EQ(cipher,
                  referenceCipher("-aes-256-cbc", kKey256, c.plain + QByteArray(c.padding, char(c.padding))))
            << c.name;
        QString back;
        ASSERT_TRUE(CGlobal::decryptAES256(cipher, kKey256, back, false)) << c.name;
        EXPECT_EQ(back, QString::fromLatin1(c.plain)) << c.name;
    }
    // Non-ASCII text comes back unchanged.
    QString cipher, back;
    ASSERT_TRUE(CGlobal::encryptAES256(QString::fromUtf8("pässwörd€"), kKey256, cipher, false));
    ASSERT_TRUE(CGlobal::decryptAES256(cipher, kKey256, back, false));
    EXPECT_EQ(back, QString::fromUtf8("pässwörd€"));
}

TEST(CoreCipher, Aes256WrappedKeyEndingInSmallByteComesBackWhole)
{
    ensureCrypto();
    // A 32-byte key whose last byte is 5: the old layout cut it short.
    const QString wrapped = "9f8e7d6c5b4a39281706f5e4d3c2b1a00112233445566778899aabbccddeef05";
    QString cipher, back;
    // With true as the last argument the text is taken as hex digits: the 64 digits go in as 32
    // bytes, gain 32 bytes of padding, and the 64 bytes come out as 128 hex digits. The final byte
    // is then the count 32, so the key's own 05 is not mistaken for one. Decoding writes
    // lower-case digits, whatever case went in.
    ASSERT_TRUE(CGlobal::encryptAES256(wrapped.toUpper(), kKey256, cipher, true));
    EXPECT_EQ(cipher.size(), 128);
    ASSERT_TRUE(CGlobal::decryptAES256(cipher, kKey256, back, true));
    EXPECT_EQ(back, wrapped) << "lower-case digits, all 32 bytes";
}

TEST(CoreCipher, Aes256ReadsTheOldLayout)
{
    ensureCrypto();
    // Written before padding was always added: whole blocks had none.
    const QByteArray whole = "0123456789abcdefghijklmnopqrstuv";
    QString back;
    // The last byte is "v", 118, which is no possible count between 1 and 32, so the block comes
    // back whole. The second text ends in 29, a valid count, and is cut to "abc".
    ASSERT_TRUE(
        CGlobal::decryptAES256(referenceCipher("-aes-256-cbc", kKey256, whole), kKey256, back, false));
    EXPECT_EQ(back, QString::fromLatin1(whole));
    ASSERT_TRUE(CGlobal::decryptAES256(referenceCipher("-aes-256-cbc", kKey256, "abc" + QByteArray(29, 29)),
                                       kKey256, back, false));
    EXPECT_EQ(back, "abc");
}

TEST(CoreCipher, Aes256RefusesBadInput)
{
    ensureCrypto();
    CRunLogFixture run;
    // The preset value shows that a refused call leaves the caller's output alone.
    QString out = "untouched";
    // 96 digits are 48 bytes: three AES blocks, but not a multiple of the 32 bytes this layout
    // works in.
    EXPECT_FALSE(CGlobal::decryptAES256(QString(96, 'a'), kKey256, out, false))
        << "48 bytes: not whole blocks";
    EXPECT_TRUE(run.logText().contains("Decryption failed."));
    EXPECT_FALSE(CGlobal::decryptAES256("abc", kKey256, out, false)) << "odd digit count";
    EXPECT_TRUE(run.logText().contains("Failure while hex decoding the data"));
    EXPECT_FALSE(CGlobal::encryptAES256("abc", kKey256.left(63), out, false)) << "short key";
    EXPECT_FALSE(CGlobal::encryptAES256("abc", "zz" + kKey256.mid(2), out, false)) << "bad key digit";
    EXPECT_EQ(out, "untouched");

    // Both outputs start with junk, so null and 0 afterwards can only have been set by the refused
    // call.
    char* cipher = reinterpret_cast<char*>(1);
    long len = 5;
    EXPECT_FALSE(CGlobal::cbcEncrypt256(nullptr, const_cast<char*>("00"), cipher, len));
    EXPECT_EQ(cipher, nullptr);
    EXPECT_EQ(len, 0);
}

TEST(CoreCipher, Aes128EngineLayout)
{
    ensureCrypto();
    CRunLogFixture run;
    QString out;
    ASSERT_EQ(CGlobal::encrypt("abc", out, kKey128), 0);
    // This layout pads to 16 bytes and puts a block in front in which each byte holds the padding
    // count. "abc" needs 13, so the plain data is 16 bytes of 13, the text, and 13 more bytes of
    // 13: the 32 bytes named in the log line.
    EXPECT_EQ(out, referenceCipher("-aes-128-cbc", kKey128, QByteArray(16, 13) + "abc" + QByteArray(13, 13)));
    EXPECT_TRUE(run.logText().contains("Data encryption success return buffer size is 32"));

    const QByteArray sixteen = "ABCDEFGHIJKLMNOP";
    ASSERT_EQ(CGlobal::encrypt(QString::fromLatin1(sixteen), out, kKey128), 0);
    // A text that already fills its block gets no padding, so the leading block is filled with
    // zeros.
    EXPECT_EQ(out, referenceCipher("-aes-128-cbc", kKey128, QByteArray(16, 0) + sixteen));

    const QByteArray before = run.logBytes();
    out = "kept";
    EXPECT_EQ(CGlobal::encrypt("abc", out, ""), 1);
    EXPECT_EQ(run.logBytes(), before) << "an empty key is refused silently";
    EXPECT_EQ(CGlobal::encrypt("abc", out, kKey128.left(31)), 1);
    EXPECT_EQ(out, "kept");
}

// ---------------------------------------------------------------- encodings

TEST(CoreEncoding, HexDigits)
{
    char upper[] = "AB";
    char lower[] = "ab";
    char other[] = "zz";
    for (char* digits : {upper, lower})
    {
        // The length goes in as a number of digits and comes back as a number of bytes, here 2 and
        // then 1. "AB" is 10 * 16 + 11 = 171 in either case.
        long len = 2;
        char* byte = CGlobal::hexDecode(digits, len);
        ASSERT_NE(byte, nullptr);
        EXPECT_EQ(len, 1);
        EXPECT_EQ(static_cast<unsigned char>(byte[0]), 171);
        // The caller owns the buffers of the hex functions and releases them with delete[], while
        // the Base64 ones below go back with free.
        delete[] byte;
    }
    long len = 2;
    // Characters that are no hex digits are not refused but decode to 0; an odd number of digits
    // is what yields null.
    char* zero = CGlobal::hexDecode(other, len);
    EXPECT_EQ(zero[0], 0);
    delete[] zero;
    char odd[] = "abc";
    len = 3;
    EXPECT_EQ(CGlobal::hexDecode(odd, len), nullptr);

    char data[] = {'\x00', '\x7f', '\xab', '\xff'};
    len = 4;
    char* hex = CGlobal::hexEncode(data, len);
    EXPECT_EQ(QByteArray(hex, static_cast<int>(len)), "007fabff");
    delete[] hex;
    EXPECT_EQ(CGlobal::hexToCharLookup(-1), -1);
    EXPECT_EQ(CGlobal::hexToCharLookup(15), 'f');
}

TEST(CoreEncoding, Base64)
{
    const unsigned char data[] = "any carnal pleas";
    // The length leaves out the literal's closing NUL. 16 bytes are five groups of three and one
    // byte over, hence the "==" at the end, and the prefix stands in front of the encoded text.
    char* text = CGlobal::base64Encode(data, 16, "P:");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "P:YW55IGNhcm5hbCBwbGVhcw==");
    free(text);
    EXPECT_EQ(CGlobal::base64Encode(data, 0, nullptr), nullptr);

    // Line ends of both kinds are skipped while decoding, whereas a foreign character such as "*"
    // makes the whole call fail.
    const char* wrapped = "YW55IGNh\r\ncm5hbCBw\nbGVhcw==";
    unsigned long n = 0;
    unsigned char* back = CGlobal::base64Decode(wrapped, strlen(wrapped), &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(back), static_cast<int>(n)), "any carnal pleas");
    free(back);
    EXPECT_EQ(CGlobal::base64Decode("YW5*", 4, &n), nullptr);
    // Real digits map to 0 to 63, so the marks for "=" and for a foreign character cannot be taken
    // for one.
    EXPECT_EQ(CGlobal::base64_dec_map[static_cast<int>('=')], 64);
    EXPECT_EQ(CGlobal::base64_dec_map[static_cast<int>('*')], 127);
    EXPECT_EQ(CGlobal::base64_enc_map[63], '/');
}

TEST(CoreEncoding, RandomByteAndUuid)
{
    // If zero were as likely as any other byte value, about 78 of the 20,000 draws would hit it,
    // so a generator that allows it would hardly pass.
    for (int i = 0; i < 20000; ++i)
        ASSERT_NE(CGlobal::randomByte(), 0);
    // The pattern fixes the version digit to 4 and the first digit of the fourth group to 8, 9, a
    // or b, as a random UUID requires.
    const QRegularExpression v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    QSet<QString> seen;
    for (int i = 0; i < 100; ++i)
    {
        const QString id = CGlobal::generateUUID();
        EXPECT_TRUE(v4.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100) << "every message gets its own identifier";
}

// ---------------------------------------------------------------- scrambler

TEST(CoreScrambler, RoundTripAndDamage)
{
    EXPECT_EQ(CGlobal::encodeCredentialData(nullptr), nullptr);
    EXPECT_EQ(CGlobal::encodeCredentialData(""), nullptr);
    EXPECT_EQ(CGlobal::decodeCredentialData(nullptr), nullptr);

    char* one = CGlobal::encodeCredentialData("x");
    ASSERT_NE(one, nullptr);
    // The scrambled form holds 8 bytes more than the text, so 1 byte becomes 9, which Base64
    // writes as 12 characters.
    EXPECT_EQ(strlen(one), 12u);
    free(one);

    const char* secret = "Adm\xc3\xadn-p\xe2\x82\xacss"; // bytes above 127
    char* first = CGlobal::encodeCredentialData(secret);
    char* second = CGlobal::encodeCredentialData(secret);
    ASSERT_TRUE(first && second);
    EXPECT_STRNE(first, second) << "a fresh key each time";
    // The secret is 13 bytes in UTF-8. With the 8 extra bytes that makes 21, seven groups of
    // three, so 28 characters.
    EXPECT_EQ(strlen(first), 4 * ((strlen(secret) + 8 + 2) / 3));
    for (char* form : {first, second})
    {
        char* back = CGlobal::decodeCredentialData(form);
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back, secret);
        free(back);
    }
    // One changed character in the text or checksum part is detected.
    for (size_t at = 0; at < 12; ++at)
    {
        std::string damaged(first);
        // Swapping to "B" where an "A" already stands makes sure the character really changes,
        // while the text stays valid Base64. The refusal must then come from the content and not
        // from the decoding.
        damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
        char* back = CGlobal::decodeCredentialData(damaged.c_str());
        EXPECT_EQ(back, nullptr) << "position " << at;
        free(back);
    }
    free(first);
    free(second);

    // Valid Base64, but its 6 bytes are fewer than the 8 that are added to each text, so it cannot
    // be a scrambled form.
    EXPECT_EQ(CGlobal::decodeCredentialData("AAAAAAAA"), nullptr) << "6 bytes";
    EXPECT_EQ(CGlobal::decodeCredentialData("not base64!"), nullptr);
}

// ---------------------------------------------------------------- file signature

namespace
{

// Makes a fresh RSA key pair per object and saves the public half in two PEM forms, since the
// verifier is told which one to expect. make() then produces a matching pair of file and
// signature, which a test can damage afterwards. Everything lives in the temporary folder and goes
// with the object.
class CSignedFiles
{
public:
    CSignedFiles()
    {
        key = dir.filePath("key.pem");
        spki = dir.filePath("pub_spki.pem");
        pkcs1 = dir.filePath("pub_pkcs1.pem");
        runOpenssl({"genrsa", "-out", key, "2048"});
        runOpenssl({"rsa", "-in", key, "-pubout", "-out", spki});
        runOpenssl({"rsa", "-in", key, "-RSAPublicKey_out", "-out", pkcs1});
    }
    // Writes file and a signature file over header + the file's first bytes.
    void make(const QByteArray& content, const QByteArray& header = QByteArray("ZKIMAGE\0hdr\x01\x02", 13),
              int textPadding = 0)
    {
        file = dir.filePath("hash.txt");
        signature = dir.filePath("hash.sig");
        write(file, content);
        const QString data = dir.filePath("signed.bin");
        // The signature covers header plus content, but the file itself gets the content alone.
        // The verifier has to take the header from the end of the signature file and put it in
        // front of the file's bytes.
        write(data, header + content);
        const QByteArray sig = runOpenssl({"dgst", "-sha512", "-sign", key, data});
        QByteArray b64 = sig.toBase64();
        QByteArray wrapped;
        // The signature is broken into lines of 64 characters: a 2048-bit key gives 256 bytes, 344
        // Base64 characters and so six lines.
        for (int i = 0; i < b64.size(); i += 64)
            wrapped += b64.mid(i, 64) + "\n";
        // The header comes last, after the text part, and starts with the marker when a test
        // passes one. textPadding lengthens the text and so moves the marker further into the
        // file.
        write(signature, "Name: hash.txt\n" + QByteArray(textPadding, '#') + "\nSignature: " + wrapped +
                             "Fingerprint Length: 20\n" + header);
    }
    // Static and public so that a test can overwrite a file after signing. It returns nothing
    // because ASSERT_TRUE needs a void function.
    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QTemporaryDir dir;
    QString key, spki, pkcs1, file, signature;
};

} // namespace

TEST(CoreSignature, ValidAndTampered)
{
    ensureCrypto();
    CRunLogFixture run;
    CSignedFiles s;
    s.make("sha512 hashes of the engine files\n");
    // The last argument names the PEM form of the key: true for the -pubout file, false for the
    // -RSAPublicKey_out one. A key in the other form is refused, although it is the same key.
    EXPECT_TRUE(CGlobal::verifyHashSignature(s.file, s.signature, s.spki, true));
    EXPECT_TRUE(CGlobal::verifyHashSignature(s.file, s.signature, s.pkcs1, false));
    EXPECT_FALSE(CGlobal::verifyHashSignature(s.file, s.signature, s.pkcs1, true)) << "other PEM form";
    EXPECT_FALSE(CGlobal::verifyHashSignature(s.file, s.signature, s.spki, false)) << "other PEM form";

    // One letter differs and the length stays the same, so nothing but the signature can show the
    // change.
    CSignedFiles::write(s.file, "sha512 hashes of the engine filez\n");
    EXPECT_FALSE(CGlobal::verifyHashSignature(s.file, s.signature, s.spki, true));
    EXPECT_TRUE(run.logText().contains("EVP_DigestVerifyFinal failure"));
}

TEST(CoreSignature, MarkerPlacementAndMissingFiles)
{
    ensureCrypto();
    CRunLogFixture run;
    CSignedFiles s;
    // A text part longer than one read piece puts the marker past 16,384 bytes.
    s.make("content", QByteArray("ZKIMAGE\0hdr", 11), 20000);
    EXPECT_TRUE(CGlobal::verifyHashSignature(s.file, s.signature, s.spki, true));

    s.make("content", QByteArray("NOMARKER"));
    EXPECT_FALSE(CGlobal::verifyHashSignature(s.file, s.signature, s.spki, true))
        << "without the marker the header is not part of the signed data";

    // The signed file, the signature file and the key file are taken away in turn, and each
    // absence fails with its own log line.
    EXPECT_FALSE(CGlobal::verifyHashSignature(s.dir.filePath("none"), s.signature, s.spki, true));
    EXPECT_TRUE(run.logText().contains("Error in opening " + s.dir.filePath("none")));
    EXPECT_FALSE(CGlobal::verifyHashSignature(s.file, s.dir.filePath("none.sig"), s.spki, true));
    EXPECT_TRUE(
        run.logText().contains("Error opening the hash signature file at " + s.dir.filePath("none.sig")));
    EXPECT_FALSE(CGlobal::verifyHashSignature(s.file, s.signature, s.dir.filePath("none.pem"), true));
    EXPECT_TRUE(run.logText().contains("Unable to find NIMO.rsa public key file"));
}

TEST(CoreSignature, FilesLongerThanTheSignedLimitFail)
{
    ensureCrypto();
    CSignedFiles s;
    // 33554432 is 32 * 1024 * 1024. The header is signed on top of that and still passes, so the
    // limit counts the file's bytes alone.
    const QByteArray limit(33554432, 'h');
    s.make(limit);
    EXPECT_TRUE(CGlobal::verifyHashSignature(s.file, s.signature, s.spki, true))
        << "exactly 32 MiB is covered";
    // The same signature with one byte more: the extra byte would go unchecked.
    QFile f(s.file);
    // Appending leaves the first 32 MiB as they were signed. A verifier that simply stopped
    // reading at the limit would still accept the signature, so the refusal has to come from
    // noticing the extra byte.
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("X");
    // QFile buffers writes, so without closing first the verifier could read the file without its
    // extra byte.
    f.close();
    EXPECT_FALSE(CGlobal::verifyHashSignature(s.file, s.signature, s.spki, true));
}
