// The key interface: key texts, the wrapped session key and both cipher forms. Expected cipher texts
// come from the openssl command, independent of the code under test.

#include "cryptointerfacelinux.h"
#include "test_sec_util.h"
#include "testhost.h"

#include <QRegularExpression>
#include <QSet>

namespace
{

// 64 hex digits are 32 bytes, the key size that a key object made without an argument also uses.
// It serves as the raw AES-256 key when a session key is wrapped.
const QString kPhrase = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const QString kSession = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// 32 hex digits, so 16 bytes: the session key for objects built with size 16, whose cipher form
// differs from that of size 32.
const QString kSession128 = "2b7e151628aed2a6abf7158809cf4f3c";

// Encrypts with the openssl command and gives lowercase hex, the same shape as the key interface's
// output. The IV is fixed (32 hex digits, 16 bytes), so equal key and input give equal cipher text
// and the two sides can be compared as strings. With nopad the input must already be whole 16-byte
// blocks, or openssl fails and the check in secOpenssl reports it.
QString opensslCipher(const char* cipher, const QString& key, const QByteArray& plain, bool nopad)
{
    QStringList args = {"enc", cipher, "-K", key, "-iv", QString(32, '0')};
    if (nopad)
        args << "-nopad";
    return QString::fromLatin1(secOpenssl(args, plain).toHex());
}

// A key object whose random source gives only some of the bytes asked for, or cannot be opened.
class CShortRandom : public CCryptoInterfaceLinux
{
public:
    // A negative give stands for a source that cannot be opened; zero or more is the number of
    // bytes it hands out at most.
    CShortRandom(int keySize, int give) : CCryptoInterfaceLinux(keySize), m_give(give) {}

protected:
    int readRandomBytes(char* buffer, int size) override
    {
        if (m_give < 0)
            return -1;
        // Capped at size, so the buffer is not overrun when give is larger than the request.
        const int n = qMin(size, m_give);
        // One fixed byte value makes the resulting key predictable: 0x5a is the letter Z, and the
        // last check of ShortOrMissingRandomBytesFailAndKeepTheOldKey relies on that.
        memset(buffer, 0x5a, static_cast<size_t>(n));
        return n;
    }

private:
    int m_give;
};

} // namespace

TEST(SecKeys, GeneratedKeysAreLowercaseHexOfTheKeySize)
{
    CSecLog log;
    for (int size : {16, 32})
    {
        CCryptoInterfaceLinux keys(size);
        QSet<QString> seen;
        for (int i = 0; i < 4; ++i)
        {
            ASSERT_EQ(keys.generateKey(CCryptoInterface::SessionKey), 0);
            QString key;
            ASSERT_EQ(keys.exportKey(CCryptoInterface::SessionKey, key, false), 0);
            // Two digits for each byte: size 16 must give exactly 32 digits and size 32 exactly
            // 64. The anchors reject longer texts and stray characters.
            EXPECT_TRUE(QRegularExpression(QString("^[0-9a-f]{%1}$").arg(2 * size)).match(key).hasMatch())
                << key.toStdString();
            seen.insert(key);
        }
        // The set drops duplicates, so it holds four entries only if the four keys all differ.
        EXPECT_EQ(seen.size(), 4) << "fresh random bytes every time";
    }
    CCryptoInterfaceLinux byDefault;
    ASSERT_EQ(byDefault.generateKey(CCryptoInterface::SessionKey), 0);
    QString key;
    byDefault.exportKey(CCryptoInterface::SessionKey, key, false);
    EXPECT_EQ(key.size(), 64);
}

TEST(SecKeys, EachTypeChangesOnlyItsOwnKey)
{
    CSecLog log;
    CCryptoInterfaceLinux keys;
    // The last argument of importKey and exportKey selects the form: false is the plain hex text,
    // true the wrapped one. Both keys get known values here, so that a change to either one shows.
    ASSERT_EQ(keys.importKey(CCryptoInterface::SessionKey, kSession, false), 0);
    ASSERT_EQ(keys.importKey(CCryptoInterface::PassPhrase, kPhrase, false), 0);
    ASSERT_EQ(keys.generateKey(CCryptoInterface::PassPhrase), 0);
    QString session, phrase;
    keys.exportKey(CCryptoInterface::SessionKey, session, false);
    keys.exportKey(CCryptoInterface::PassPhrase, phrase, false);
    EXPECT_EQ(session, kSession);
    EXPECT_NE(phrase, kPhrase);
    EXPECT_EQ(keys.destroyKey(), 0);
    keys.exportKey(CCryptoInterface::SessionKey, session, false);
    EXPECT_EQ(session, kSession) << "destroyKey keeps the keys";
}

// The pass phrase at rest is wrapped with the host key, which lives in its own
// file apart from the login record: the wrapped form is no plain pass phrase,
// a second object unwraps it through the same file, and without that file (or
// with one that others could read) nothing is unwrapped.
TEST(SecKeys, PassPhraseIsWrappedWithTheHostKey)
{
    WYN_RUN_IN_TEST_HOST();
    secEnsureCrypto();
    CSecLog log;
    const QString hostKey = CCryptoInterfaceLinux::HostKeyFile;
    // Starting without a host key means that the file found further down was made by the calls in
    // between, not left by an earlier run.
    QFile::remove(hostKey);
    CCryptoInterfaceLinux keys;
    ASSERT_EQ(keys.importKey(CCryptoInterface::PassPhrase, kPhrase, false), 0);
    QString wrapped;
    ASSERT_EQ(keys.exportKey(CCryptoInterface::PassPhrase, wrapped, true), 0);
    EXPECT_TRUE(CCryptoInterfaceLinux::isWrappedPassPhrase(wrapped)) << wrapped.toStdString();
    // The wrapped text must not carry the plain digits anywhere inside it, for instance behind a
    // prefix.
    EXPECT_FALSE(wrapped.contains(kPhrase));
    EXPECT_FALSE(CCryptoInterfaceLinux::isWrappedPassPhrase(kPhrase));
    ASSERT_TRUE(QFile::exists(hostKey));
    const QFileDevice::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFile::permissions(hostKey) & others, QFileDevice::Permissions()) << "owner-only";
    QString again;
    // Wrapping again must reuse the stored host key and add nothing random. A new key for each
    // wrap would leave the earlier text unreadable.
    ASSERT_EQ(keys.exportKey(CCryptoInterface::PassPhrase, again, true), 0);
    EXPECT_EQ(again, wrapped) << "one host key for every wrap";

    // This object shares nothing with the first but the wrapped text and the host key file, as
    // after a restart.
    CCryptoInterfaceLinux reader;
    ASSERT_EQ(reader.importKey(CCryptoInterface::PassPhrase, wrapped, true), 0);
    QString phrase;
    reader.exportKey(CCryptoInterface::PassPhrase, phrase, false);
    EXPECT_EQ(phrase, kPhrase);

    // Others may read the host key: it is not used.
    ASSERT_TRUE(QFile::setPermissions(hostKey, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    CCryptoInterfaceLinux refused;
    // A known pass phrase goes in first, so that there is something for the failed unwrap to
    // preserve.
    ASSERT_EQ(refused.importKey(CCryptoInterface::PassPhrase, kPhrase, false), 0);
    EXPECT_EQ(refused.importKey(CCryptoInterface::PassPhrase, wrapped, true), 1);
    refused.exportKey(CCryptoInterface::PassPhrase, phrase, false);
    EXPECT_EQ(phrase, kPhrase) << "a failed unwrap keeps the pass phrase";
    // Gone: a plain text is no wrapped pass phrase either.
    ASSERT_TRUE(QFile::remove(hostKey));
    EXPECT_EQ(refused.importKey(CCryptoInterface::PassPhrase, wrapped, true), 1);
    EXPECT_EQ(refused.importKey(CCryptoInterface::PassPhrase, kPhrase, true), 1);
    EXPECT_GE(log.indexOf("ERROR", "Failed to unwrap the pass phrase with the host key"), 0);
}

TEST(SecKeys, UnknownTypesAreRefusedAndChangeNothing)
{
    CSecLog log;
    CCryptoInterfaceLinux keys;
    keys.importKey(CCryptoInterface::SessionKey, kSession, false);
    keys.importKey(CCryptoInterface::PassPhrase, kPhrase, false);
    EXPECT_EQ(keys.generateKey(static_cast<CCryptoInterface::cryptokeytypes>(2)), 1);
    // The specific message must come directly before the general one. If neither were logged, the
    // sides would be 0 and -1, so the check fails then too.
    EXPECT_EQ(log.indexOf("ERROR", "Key generation of an unknown type [2] is requested") + 1,
              log.indexOf("ERROR", "Failed to generate key"));
    QString out = "untouched";
    EXPECT_EQ(keys.exportKey(static_cast<CCryptoInterface::cryptokeytypes>(5), out, false), 1);
    // The output text is written on success only; a caller's earlier value survives a refusal.
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(log.has("ERROR", "Export operation of an unknown type [5] is requested"));
    EXPECT_EQ(keys.importKey(static_cast<CCryptoInterface::cryptokeytypes>(7), "ab", false), 1);
    EXPECT_TRUE(log.has("ERROR", "Import operation of an unknown type [7] is requested"));
    QString session, phrase;
    keys.exportKey(CCryptoInterface::SessionKey, session, false);
    keys.exportKey(CCryptoInterface::PassPhrase, phrase, false);
    EXPECT_EQ(session, kSession);
    EXPECT_EQ(phrase, kPhrase);
}

TEST(SecKeys, ShortOrMissingRandomBytesFailAndKeepTheOldKey)
{
    struct Case
    {
        // Bytes handed out for a request of 32. The value 31 matters most: a read that is one byte
        // short must count as a failure, not yield a key with an unfilled last byte.
        int give;
        const char* message;
    } cases[] = {{-1, "Unable to open /dev/urandom to generate the key"},
                 {0, "Unable to read /dev/urandom"},
                 {31, "Unable to read /dev/urandom"}};
    for (const Case& c : cases)
    {
        CSecLog log;
        CShortRandom keys(32, c.give);
        // Importing draws no random bytes, so it works with the failing source and sets the key
        // that must survive.
        keys.importKey(CCryptoInterface::SessionKey, kSession, false);
        EXPECT_EQ(keys.generateKey(CCryptoInterface::SessionKey), 1) << c.give;
        QString session;
        keys.exportKey(CCryptoInterface::SessionKey, session, false);
        EXPECT_EQ(session, kSession) << c.give;
        EXPECT_EQ(log.indexOf("ERROR", c.message) + 1, log.indexOf("ERROR", "Failed to generate key"))
            << c.give;
    }
    CSecLog log;
    // The counterpart to the failing cases: with all 32 bytes delivered, the same class generates
    // a key.
    CShortRandom whole(32, 32);
    EXPECT_EQ(whole.generateKey(CCryptoInterface::PassPhrase), 0);
    QString phrase;
    whole.exportKey(CCryptoInterface::PassPhrase, phrase, false);
    // Each byte 0x5a becomes the digits "5a", so the key text is that pair 32 times. The random
    // bytes go into the key unaltered and in full.
    EXPECT_EQ(phrase, QString(32, 'Z').toLatin1().toHex());
}

TEST(SecKeys, WrappedKeyMatchesOpensslAndUnwrapsOnAnotherObject)
{
    // Fills the crypto function table unless an earlier test in this process has done so; wrapping
    // and the cipher calls need it.
    secEnsureCrypto();
    CSecLog log;
    // The last byte of a session key may look like padding (01 to 1f); unwrapping keeps every byte.
    const QStringList sessions = {kSession, QString(62, 'a') + "01", QString(62, 'c') + "1f",
                                  QString(62, '0') + "20"};
    for (const QString& session : sessions)
    {
        CCryptoInterfaceLinux first;
        first.importKey(CCryptoInterface::PassPhrase, kPhrase, false);
        first.importKey(CCryptoInterface::SessionKey, session, false);
        QString wrapped;
        ASSERT_EQ(first.exportKey(CCryptoInterface::SessionKey, wrapped, true), 0);
        // The wrapped form is AES-256-CBC over the 32 raw key bytes, not over their hex text, with
        // the pass phrase's bytes as the key and no padding.
        EXPECT_EQ(wrapped,
                  opensslCipher("-aes-256-cbc", kPhrase, QByteArray::fromHex(session.toLatin1()), true));
        // 32 bytes are exactly two AES blocks and give 64 digits. A padding block would make it
        // 96.
        EXPECT_EQ(wrapped.size(), 64);

        CCryptoInterfaceLinux second;
        // The pass phrase has to be imported before the wrapped key, because the unwrap uses it at
        // once.
        second.importKey(CCryptoInterface::PassPhrase, kPhrase, false);
        ASSERT_EQ(second.importKey(CCryptoInterface::SessionKey, wrapped, true), 0);
        QString back;
        second.exportKey(CCryptoInterface::SessionKey, back, false);
        EXPECT_EQ(back, session);
    }
}

TEST(SecKeys, FailedWrapAndUnwrapLeaveKeysAndOutput)
{
    secEnsureCrypto();
    CSecLog log;
    CCryptoInterfaceLinux keys;
    keys.importKey(CCryptoInterface::SessionKey, kSession, false);
    QString out = "untouched";
    EXPECT_EQ(keys.exportKey(CCryptoInterface::SessionKey, out, true), 1) << "no pass phrase yet";
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(log.has("ERROR", "Failed to encrypt the session key"));

    keys.importKey(CCryptoInterface::PassPhrase, kPhrase, false);
    // Each text fails for a reason of its own: whole blocks but 48 bytes instead of 32, nothing at
    // all, an odd number of digits, and the right length without being hex.
    const QStringList bad = {QString(96, 'a') /* 48 bytes */, "", "abc", QString(64, 'x')};
    for (const QString& text : bad)
    {
        // Emptied for each text, so that the message found below belongs to this import and not to
        // an earlier one.
        log.clear();
        EXPECT_EQ(keys.importKey(CCryptoInterface::SessionKey, text, true), 1) << text.toStdString();
        EXPECT_TRUE(log.has("ERROR", "Failed to decrypt the session key"));
        QString session;
        keys.exportKey(CCryptoInterface::SessionKey, session, false);
        EXPECT_EQ(session, kSession);
    }
}

TEST(SecCipher, EngineFormMatchesOpenssl)
{
    secEnsureCrypto();
    CSecLog log;
    CCryptoInterfaceLinux keys(16);
    keys.importKey(CCryptoInterface::SessionKey, kSession128, false);
    // A leading block of the pad value, the Latin-1 text, then the pad.
    const QStringList texts = {"hello", QString(16, 'x'), "caf\u00e9 <ScriptDir>/x"};
    for (const QString& text : texts)
    {
        const QByteArray bytes = text.toLatin1();
        // Bytes missing to the next 16-byte boundary, or 0 when the text already ends on one.
        // "hello" gives 11 and the 16 x's give 0. The third text has 18 Latin-1 bytes, as the
        // accented letter takes one byte and not two, and gives 14.
        const int pad = bytes.size() % 16 ? 16 - bytes.size() % 16 : 0;
        // The leading block is there even when the pad is 0; it then holds 16 zero bytes and
        // nothing follows the text. For "hello" the whole is 16 + 5 + 11 = 32 bytes.
        const QByteArray plain = QByteArray(16, char(pad)) + bytes + QByteArray(pad, char(pad));
        QString out;
        ASSERT_EQ(keys.encrypt(text, out), 0);
        EXPECT_EQ(out, opensslCipher("-aes-128-cbc", kSession128, plain, true)) << text.toStdString();
    }
    QString five;
    keys.encrypt("12345", five);
    // 16 leading bytes, 5 of text and 11 of pad are 32 bytes, so 64 digits.
    EXPECT_EQ(five.size(), 64);

    CCryptoInterfaceLinux noKey(16);
    QString out = "untouched";
    EXPECT_EQ(noKey.encrypt("text", out), 1);
    EXPECT_EQ(out, "untouched");
}

TEST(SecCipher, StoredFormMatchesOpensslBothWays)
{
    secEnsureCrypto();
    CSecLog log;
    CCryptoInterfaceLinux keys;
    keys.importKey(CCryptoInterface::SessionKey, kSession, false);
    // One to 32 bytes of the pad value, always (a full block for a whole number of blocks), so a text
    // never loses its own last bytes.
    struct Case
    {
        QByteArray text;
        // Expected length of the cipher text in hex digits, two for each padded byte.
        int digits;
    } cases[] = {
        {"Passw0rd!", 64}, {QByteArray(31, 'p'), 64}, {QByteArray(32, 'p'), 128}, {QByteArray(33, 'p'), 128}};
    for (const Case& c : cases)
    {
        QString out;
        ASSERT_EQ(keys.encrypt(QString::fromLatin1(c.text), out), 0);
        // Padding runs to a multiple of 32, not to the AES block of 16, so openssl's own padding
        // cannot stand in for it. 9 bytes get 23 and 31 bytes get 1, both 64 digits. 32 bytes get
        // a full 32 and 33 bytes get 31, both 64 bytes or 128 digits.
        const int pad = 32 - c.text.size() % 32;
        EXPECT_EQ(out, opensslCipher("-aes-256-cbc", kSession, c.text + QByteArray(pad, char(pad)), true))
            << c.text.size();
        EXPECT_EQ(out.size(), c.digits);
        QString back;
        ASSERT_EQ(keys.decrypt(out, back), 0);
        EXPECT_EQ(back, QString::fromLatin1(c.text));
    }
    // Cipher text made by openssl decrypts to its text.
    const QString made =
        opensslCipher("-aes-256-cbc", kSession, QByteArray("administrator") + QByteArray(19, char(19)), true);
    QString plain;
    // The 13 letters plus 19 bytes of value 19 make one 32-byte unit; decrypt reads the pad value
    // and takes off that many bytes.
    ASSERT_EQ(keys.decrypt(made, plain), 0);
    EXPECT_EQ(plain, "administrator");

    QString out = "untouched";
    EXPECT_EQ(keys.decrypt("", out), 1);
    // 16 good bytes followed by two characters that are not hex: the text is refused as a whole
    // instead of being decrypted up to the bad spot.
    EXPECT_EQ(keys.decrypt(made.left(32) + "zz", out), 1);
    // 40 digits are 20 bytes, one AES block and a quarter of the next.
    EXPECT_EQ(keys.decrypt(made.left(40), out), 1) << "not whole blocks";
    EXPECT_EQ(out, "untouched");
    // Without a session key both directions refuse, and the output still holds the text it had
    // before the first failed call.
    CCryptoInterfaceLinux noKey;
    EXPECT_EQ(noKey.decrypt(made, out), 1);
    EXPECT_EQ(noKey.encrypt("text", out), 1);
    EXPECT_EQ(out, "untouched");
}

TEST(SecCipher, UnsupportedKeySizeRefusesToEncrypt)
{
    CSecLog log;
    CCryptoInterfaceLinux keys(24);
    // Generating a key of 24 bytes succeeds, so the refusal that follows comes from the key size
    // and not from a missing key.
    ASSERT_EQ(keys.generateKey(CCryptoInterface::SessionKey), 0);
    QString out = "untouched";
    EXPECT_EQ(keys.encrypt("text", out), 1);
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(log.has("ERROR", "Key Size [24] is not supported"));
}

TEST(SecCipher, StoredLoginRoundTripThroughTheInterface)
{
    secEnsureCrypto();
    CSecLog log;
    QString wrapped, phrase, cipher;
    {
        // The object lives only inside this block. What outlasts it is the three texts: the
        // wrapped session key, the plain pass phrase and the cipher text, which is all the later
        // object gets.
        std::unique_ptr<CCryptoInterface> first(new CCryptoInterfaceLinux());
        ASSERT_EQ(first->generateKey(CCryptoInterface::PassPhrase), 0);
        ASSERT_EQ(first->generateKey(CCryptoInterface::SessionKey), 0);
        ASSERT_EQ(first->exportKey(CCryptoInterface::SessionKey, wrapped, true), 0);
        ASSERT_EQ(first->exportKey(CCryptoInterface::PassPhrase, phrase, false), 0);
        ASSERT_EQ(first->encrypt(QString::fromUtf8("s\u00e9cret p\u00e4ss"), cipher), 0);
    }
    std::unique_ptr<CCryptoInterface> later(new CCryptoInterfaceLinux());
    // Order matters: the session key can be unwrapped only once the pass phrase is in place, and
    // decrypt needs the session key.
    ASSERT_EQ(later->importKey(CCryptoInterface::PassPhrase, phrase, false), 0);
    ASSERT_EQ(later->importKey(CCryptoInterface::SessionKey, wrapped, true), 0);
    QString plain;
    ASSERT_EQ(later->decrypt(cipher, plain), 0);
    EXPECT_EQ(plain, QString::fromUtf8("s\u00e9cret p\u00e4ss"));
    // CSecLog::contains ignores white space, so a key broken over two lines by the log's wrapping
    // would still be found.
    EXPECT_FALSE(log.contains(phrase)) << "no key in the run log";
    EXPECT_FALSE(log.contains(wrapped));
}
