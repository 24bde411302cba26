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

#include "secretmask.h"
#include "test_core_support.h"

namespace
{

void ensureCrypto()
{
    if (!CGlobal::g_openSSLHandle)
    {
        ASSERT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
    }
}

QByteArray runOpenssl(const QStringList& args, const QByteArray& input = QByteArray())
{
    QProcess p;
    p.start("openssl", args);
    p.waitForStarted();
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

// AES-CBC with a zero IV and no padding of OpenSSL's own, as hex.
QString referenceCipher(const char* cipher, const QString& hexKey, const QByteArray& plain)
{
    return QString::fromLatin1(
        runOpenssl({"enc", cipher, "-K", hexKey, "-iv", QString(32, '0'), "-nopad"}, plain).toHex());
}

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
    QDir(b.path()).mkdir("libcrypto.so.7");
    QStringList names;
    EXPECT_EQ(CGlobal::getOpenSSLLibrariesIn({a.path(), b.path()}, names), 0);
    EXPECT_EQ(names, QStringList({"libcrypto.so", "libcrypto.so.1.1", "libcrypto.so.10", "libcrypto.so.3"}));

    QTemporaryDir empty;
    names = QStringList({"kept"});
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
    EXPECT_TRUE(log.contains("Unable to find symbol EVP_MD_CTX_create, ["));
    EXPECT_TRUE(log.contains("Look for EVP_MD_CTX_new"));
    EXPECT_TRUE(log.contains("Look for EVP_CIPHER_CTX_reset"));
    EXPECT_TRUE(log.contains("OpenSSL library libcrypto.so.3 on the system is going to be used"));
    EXPECT_TRUE(CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new != nullptr);
    EXPECT_TRUE(CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free != nullptr);
    EXPECT_TRUE(CGlobal::g_OpenSSL_fptr_EVP_DigestVerifyFinal != nullptr);

    EXPECT_EQ(CGlobal::setupCryptoLibraryFunctionsFrom({"libz.so.1"}), 1);
    EXPECT_EQ(CGlobal::g_openSSLHandle, nullptr);
    EXPECT_EQ(CGlobal::g_OpenSSL_fptr_EVP_sha512, nullptr);
    EXPECT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
}

// ---------------------------------------------------------------- AES layouts

TEST(CoreCipher, Aes256AlwaysPadsAndRoundTrips)
{
    ensureCrypto();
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
    QString out = "untouched";
    EXPECT_FALSE(CGlobal::decryptAES256(QString(96, 'a'), kKey256, out, false))
        << "48 bytes: not whole blocks";
    EXPECT_TRUE(run.logText().contains("Decryption failed."));
    EXPECT_FALSE(CGlobal::decryptAES256("abc", kKey256, out, false)) << "odd digit count";
    EXPECT_TRUE(run.logText().contains("Failure while hex decoding the data"));
    EXPECT_FALSE(CGlobal::encryptAES256("abc", kKey256.left(63), out, false)) << "short key";
    EXPECT_FALSE(CGlobal::encryptAES256("abc", "zz" + kKey256.mid(2), out, false)) << "bad key digit";
    EXPECT_EQ(out, "untouched");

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
    EXPECT_EQ(out, referenceCipher("-aes-128-cbc", kKey128, QByteArray(16, 13) + "abc" + QByteArray(13, 13)));
    EXPECT_TRUE(run.logText().contains("Data encryption success return buffer size is 32"));

    const QByteArray sixteen = "ABCDEFGHIJKLMNOP";
    ASSERT_EQ(CGlobal::encrypt(QString::fromLatin1(sixteen), out, kKey128), 0);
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
        long len = 2;
        char* byte = CGlobal::hexDecode(digits, len);
        ASSERT_NE(byte, nullptr);
        EXPECT_EQ(len, 1);
        EXPECT_EQ(static_cast<unsigned char>(byte[0]), 171);
        delete[] byte;
    }
    long len = 2;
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
    char* text = CGlobal::base64Encode(data, 16, "P:");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "P:YW55IGNhcm5hbCBwbGVhcw==");
    free(text);
    EXPECT_EQ(CGlobal::base64Encode(data, 0, nullptr), nullptr);

    const char* wrapped = "YW55IGNh\r\ncm5hbCBw\nbGVhcw==";
    unsigned long n = 0;
    unsigned char* back = CGlobal::base64Decode(wrapped, strlen(wrapped), &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(back), static_cast<int>(n)), "any carnal pleas");
    free(back);
    EXPECT_EQ(CGlobal::base64Decode("YW5*", 4, &n), nullptr);
    EXPECT_EQ(CGlobal::base64_dec_map[static_cast<int>('=')], 64);
    EXPECT_EQ(CGlobal::base64_dec_map[static_cast<int>('*')], 127);
    EXPECT_EQ(CGlobal::base64_enc_map[63], '/');
}

TEST(CoreEncoding, RandomByteAndUuid)
{
    for (int i = 0; i < 20000; ++i)
        ASSERT_NE(CGlobal::randomByte(), 0);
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

TEST(CoreEncoding, MaskingUserInformation)
{
    struct Case
    {
        const char* in;
        const char* out;
    } const cases[] = {
        {"https://admin:secret@10.0.0.1/repo/bundle.iso", "https://<********>10.0.0.1/repo/bundle.iso"},
        {"http://admin:secret@host/https/x.iso", "http://<********>host/https/x.iso"},
        // The scheme in any case, the password with "@", "/", ":" and "%".
        {"HTTPS://admin:pw@host/b.iso", "HTTPS://<********>host/b.iso"},
        {"Http://admin:pw@host/b.iso", "Http://<********>host/b.iso"},
        {"https://admin:p@ss@host/x", "https://<********>host/x"},
        {"https://admin:s3cr@tPass@127.0.0.1/f.img", "https://<********>127.0.0.1/f.img"},
        {"https://admin:p/w@host/b.iso", "https://<********>host/b.iso"},
        {"https://admin:a/b@c/d@host:8443/b.iso", "https://<********>host:8443/b.iso"},
        {"https://u%40x:p%2Fw:q@host/x", "https://<********>host/x"},
        // Any scheme, and a user name alone (it may be a token).
        {"ftp://u:p@host/x", "ftp://<********>host/x"},
        {"https://token@host/x", "https://<********>host/x"},
        // Text around a URI stays; each URI of a text is masked on its own.
        {"uri is https://u:p@host now", "uri is https://<********>host now"},
        {"a=https://u:p@h1/x b=HTTP://v:q@h2/y", "a=https://<********>h1/x b=HTTP://<********>h2/y"},
        {"line one https://u:p@h\nnext user@mail", "line one https://<********>h\nnext user@mail"},
        // In a JSON body the URI ends with its string; an escaped quote stays inside.
        {"{\"Image\":\"https://a:p\\\"w@h/b.iso\",\"Mail\":\"x@y\"}",
         "{\"Image\":\"https://<********>h/b.iso\",\"Mail\":\"x@y\"}"},
        // Whatever the password holds between the scheme and the host: a quote,
        // a tab, a blank, an escaped line break, "://".
        {"https://wynuser:Qt1\"rest@host/b.iso", "https://<********>host/b.iso"},
        {"Set Baseline URI: https://u:Tb1\tx@host/b.iso done",
         "Set Baseline URI: https://<********>host/b.iso done"},
        {"https://u:Sp1 ce@host/b.iso", "https://<********>host/b.iso"},
        {"value https://u:Nl1\\nx@host/b.iso is invalid", "value https://<********>host/b.iso is invalid"},
        {"https://u:a://b@host/x.iso", "https://<********>host/x.iso"},
        // The JSON-escaped scheme, alone and in a body.
        {"https:\\/\\/u:Es1@h/b.iso", "https:\\/\\/<********>h/b.iso"},
        {"{\"UriBaseline\":\"https:\\/\\/u:Es1@h\\/b.iso\",\"@odata.id\":\"/x\"}",
         "{\"UriBaseline\":\"https:\\/\\/<********>h\\/b.iso\",\"@odata.id\":\"/x\"}"},
        // A URI without user information keeps the members after its string.
        {"{\"Image\":\"http://h/b.iso\",\"@odata.type\":\"#V\"}",
         "{\"Image\":\"http://h/b.iso\",\"@odata.type\":\"#V\"}"},
        // One with none before one with a password on the same line: the
        // first one's "://" may be the password's, so both go under the mask.
        {"a=https://h1/x b=https://u:p@h2/y", "a=https://<********>h2/y"},
        // Nothing to mask.
        {"https://host/b.iso", "https://host/b.iso"},
        {"https://admin@", "https://<********>"},
        {"https://", "https://"},
        {"user@host", "user@host"},
        {"None", "None"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        const QString masked = CSecretMask::maskUriUserInfo(QString::fromUtf8(c.in));
        EXPECT_EQ(masked, QString::fromUtf8(c.out)) << c.in;
        EXPECT_EQ(CSecretMask::maskUriUserInfo(masked), masked) << "masking twice changes nothing: " << c.in;
    }
}

// A long line of many URIs (a logged request body): each one is masked on
// its own, the text between them kept.
TEST(CoreEncoding, MaskingManyUrisOnOneLine)
{
    QString line;
    QString expected;
    for (int i = 0; i < 3000; ++i)
    {
        line += QStringLiteral("{\"Image\":\"https://u:Pw%1@h%1/b.iso\",\"@odata.id\":\"/m/%1\"},").arg(i);
        expected +=
            QStringLiteral("{\"Image\":\"https://<********>h%1/b.iso\",\"@odata.id\":\"/m/%1\"},").arg(i);
    }
    EXPECT_EQ(CSecretMask::maskUriUserInfo(line), expected);
}

// One value that stands for a URI (a refused setting quoted in a message):
// masked to its last "@", with or without a scheme.
TEST(CoreEncoding, MaskingOneUriValue)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://u:p\"q r@h/b.iso", "https://<********>h/b.iso"},
        {"https://u:p\nq@h/b.iso", "https://<********>h/b.iso"},
        {"https:\\/\\/u:p@h/b.iso", "https:\\/\\/<********>h/b.iso"},
        {"https:/u:Ty1@h/b.iso", "<********>h/b.iso"},
        {"u:Ty1@h/b.iso", "<********>h/b.iso"},
        {"https://h/b.iso", "https://h/b.iso"},
        {"None", "None"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        const QString masked = CSecretMask::maskUriValue(QString::fromUtf8(c.in));
        EXPECT_EQ(masked, QString::fromUtf8(c.out)) << c.in;
        EXPECT_EQ(CSecretMask::maskUriValue(masked), masked) << c.in;
    }
}

TEST(CoreEncoding, MaskingAUriInPlaceLogsTheMaskedForm)
{
    CRunLogFixture run;
    const char* const unchanged[] = {"https://host/x", "None"};
    for (const char* text : unchanged)
    {
        QString uri = text;
        CGlobal::maskUsernameAndPassword(uri);
        EXPECT_EQ(uri, text);
    }
    QString uri = "HTTPS://admin:p/w@host/b.iso";
    CGlobal::maskUsernameAndPassword(uri);
    EXPECT_EQ(uri, "HTTPS://<********>host/b.iso");
    EXPECT_EQ(run.logText().count("the masked uri is : "), 1) << "unchanged texts log nothing";
}

TEST(CoreEncoding, RunLogLinesNeverCarryUserInformation)
{
    CRunLogFixture run;
    WYN_INFO(QStringLiteral("Baseline HTTPS://admin:S3cr/t@Pw@host/b.iso was set"));
    WYN_ERROR(QStringLiteral("Download from ftp://u:Zq9@h/x failed"));
    const QString log = run.logText();
    EXPECT_FALSE(log.contains("S3cr")) << log.toStdString();
    EXPECT_FALSE(log.contains("Zq9")) << log.toStdString();
    EXPECT_TRUE(log.contains("Baseline HTTPS://<********>host/b.iso was set")) << log.toStdString();
}

// ---------------------------------------------------------------- scrambler

TEST(CoreScrambler, RoundTripAndDamage)
{
    EXPECT_EQ(CGlobal::encodeCredentialData(nullptr), nullptr);
    EXPECT_EQ(CGlobal::encodeCredentialData(""), nullptr);
    EXPECT_EQ(CGlobal::decodeCredentialData(nullptr), nullptr);

    char* one = CGlobal::encodeCredentialData("x");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(strlen(one), 12u);
    free(one);

    const char* secret = "Adm\xc3\xadn-p\xe2\x82\xacss"; // bytes above 127
    char* first = CGlobal::encodeCredentialData(secret);
    char* second = CGlobal::encodeCredentialData(secret);
    ASSERT_TRUE(first && second);
    EXPECT_STRNE(first, second) << "a fresh key each time";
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
        damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
        char* back = CGlobal::decodeCredentialData(damaged.c_str());
        EXPECT_EQ(back, nullptr) << "position " << at;
        free(back);
    }
    free(first);
    free(second);

    EXPECT_EQ(CGlobal::decodeCredentialData("AAAAAAAA"), nullptr) << "6 bytes";
    EXPECT_EQ(CGlobal::decodeCredentialData("not base64!"), nullptr);
}

// ---------------------------------------------------------------- file signature

namespace
{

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
        write(data, header + content);
        const QByteArray sig = runOpenssl({"dgst", "-sha512", "-sign", key, data});
        QByteArray b64 = sig.toBase64();
        QByteArray wrapped;
        for (int i = 0; i < b64.size(); i += 64)
            wrapped += b64.mid(i, 64) + "\n";
        write(signature, "Name: hash.txt\n" + QByteArray(textPadding, '#') + "\nSignature: " + wrapped +
                             "Fingerprint Length: 20\n" + header);
    }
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
    EXPECT_TRUE(CGlobal::verifyHashSignature(s.file, s.signature, s.spki, true));
    EXPECT_TRUE(CGlobal::verifyHashSignature(s.file, s.signature, s.pkcs1, false));
    EXPECT_FALSE(CGlobal::verifyHashSignature(s.file, s.signature, s.pkcs1, true)) << "other PEM form";
    EXPECT_FALSE(CGlobal::verifyHashSignature(s.file, s.signature, s.spki, false)) << "other PEM form";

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
    const QByteArray limit(33554432, 'h');
    s.make(limit);
    EXPECT_TRUE(CGlobal::verifyHashSignature(s.file, s.signature, s.spki, true))
        << "exactly 32 MiB is covered";
    // The same signature with one byte more: the extra byte would go unchecked.
    QFile f(s.file);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("X");
    f.close();
    EXPECT_FALSE(CGlobal::verifyHashSignature(s.file, s.signature, s.spki, true));
}
