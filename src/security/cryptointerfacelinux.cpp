/*
 * Keeps a session key and a pass phrase as hexadecimal text in memory and moves them in and out,
 * plain or wrapped. Wrapping forms a chain: a host key read from a file on this machine wraps the
 * pass phrase, the pass phrase wraps the session key, and the session key encrypts the texts. On
 * import the pass phrase must therefore be in place before a wrapped session key. Exporting a
 * wrapped pass phrase may create the host key or set an unusable one aside, while importing one
 * only reads it.
 */
#include "cryptointerfacelinux.h"

#include "global.h"
#include "guardedtext.h"
#include "logger.h"

#include <QByteArray>
#include <QDateTime>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Sizes count bytes; the keys are held as hexadecimal text, so a 32-byte key is 64 characters
// long.
const int kDefaultKeySize = 32;
const int kAes256KeyBytes = 32;
const int kAes128KeyBytes = 16;
// The wrapped session key is whole AES-256 blocks of this size, so it needs no padding.
const int kWrapUnit = 32;
const char kRandomDevice[] = "/dev/urandom";

// Wipes a buffer holding key material before it is released.
void wipe(QByteArray& bytes)
{
    // data() detaches a shared buffer before it is overwritten, so another array that holds the
    // same bytes keeps them.
    if (!bytes.isEmpty())
        memset(bytes.data(), 0, static_cast<size_t>(bytes.size()));
    bytes.clear();
}

// The characters are overwritten before the storage is let go. A text that shares its data is
// detached first, so a copy already handed on stays intact.
void wipe(QString& text)
{
    text.fill(QLatin1Char('0'));
    text.clear();
}

// The bytes of a whole hexadecimal text; false for an odd length or a character that is no digit.
bool decodeHex(const QString& text, QByteArray& bytes)
{
    if (text.size() % 2 != 0)
        return false;
    // QByteArray::fromHex skips characters that are no digits, so without this check malformed
    // text would give fewer bytes instead of failing. An empty text passes with no bytes;
    // aes256Blocks then refuses it.
    for (const QChar c : text)
    {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    bytes = QByteArray::fromHex(text.toLatin1());
    return true;
}

// Runs whole AES-256-CBC blocks (zero IV) through the cipher, without padding of any kind.
bool aes256Blocks(bool encrypt, const QByteArray& keyBytes, const QByteArray& in, QByteArray& out)
{
    // Only whole units of 32 bytes are taken: 32 or 64 bytes pass, while 48 is refused although it
    // is a multiple of the 16-byte AES block. Empty input fails as well, so a missing key is not
    // wrapped into an empty result.
    if (keyBytes.size() != kAes256KeyBytes || in.isEmpty() || in.size() % kWrapUnit != 0)
        return false;
    // OpenSSL is reached through function pointers, so one that is not set must end the work here
    // and not at the call.
    if (!CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new)
        return false;
    evp_cipher_ctx_st* ctx = CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    // The cipher helpers want writable bytes. data() detaches these copies, so the caller's arrays
    // stay unchanged whatever is done to them or wiped below.
    QByteArray key = keyBytes;
    QByteArray data = in;
    unsigned char* keyData = reinterpret_cast<unsigned char*>(key.data());
    bool ok = encrypt ? CGlobal::evp_aes_encrypt256_init(keyData, ctx)
                      : CGlobal::evp_aes_decrypt256_init(keyData, ctx);
    if (ok)
    {
        // n holds the input length before the call and is read as the length of the result after
        // it. Without padding the two must match: 32 bytes in, 32 bytes out, and a different
        // length counts as failure.
        int n = data.size();
        unsigned char* result =
            encrypt
                ? CGlobal::evp_aes_encrypt_any_cbc(ctx, reinterpret_cast<unsigned char*>(data.data()), &n)
                : CGlobal::evp_aes_decrypt_any_cbc(ctx, reinterpret_cast<unsigned char*>(data.data()), &n);
        ok = result && n == data.size();
        // The result is an array this function has to release. It may hold a plain key, so it is
        // zeroed first, even when its length was not the expected one.
        if (result)
        {
            if (ok)
                out = QByteArray(reinterpret_cast<const char*>(result), n);
            memset(result, 0, static_cast<size_t>(n > 0 ? n : 0));
            delete[] result;
        }
    }
    if (CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free)
        CGlobal::g_OpenSSL_fptr_EVP_CIPHER_CTX_free(ctx);
    wipe(key);
    wipe(data);
    return ok;
}

// Writes all of `bytes` to `fd`.
bool writeWhole(int fd, const QByteArray& bytes)
{
    qint64 done = 0;
    while (done < bytes.size())
    {
        // write may take only part of the bytes, so each round goes on from what is done. An
        // interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from
        // spinning.
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Flushes the folder itself, because syncing a file does not make its new name or a rename
// durable. It is a best effort: the caller's change is already made, so a failure here is not
// reported.
void syncFolder(const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

// Beside the program's other private state (the trusted-key list), not in the record folder.
const QString CCryptoInterfaceLinux::HostKeyFile = QStringLiteral("/opt/wyn/.loginkey");
// The colon and most of the letters cannot occur in hexadecimal text, so a generated pass phrase
// in plain is not mistaken for a wrapped one.
const QString CCryptoInterfaceLinux::WrappedPassPhrasePrefix = QStringLiteral("hostwrapped:");

bool CCryptoInterfaceLinux::isWrappedPassPhrase(const QString& text)
{
    return text.startsWith(WrappedPassPhrasePrefix);
}

namespace
{

// Each state leads hostKey to a different step: take the key, make a new one, or move the entry
// away first. Missing is separate from Unusable because it leaves nothing to move.
enum class HostKeyState
{
    Usable,
    Missing,
    Unusable
};

// What was wrong with the host key file when it was last examined.
CGuardedText& hostKeyFault()
{
    // A static inside the function is built on first use, so it does not depend on the order in
    // which other static objects are set up.
    static CGuardedText text;
    return text;
}

// Examines the host key file without following a link and reads the key from
// the very file examined. Usable: `key` holds it. Unusable: `problem` says what
// is wrong, and `seen` is the entry that was examined.
HostKeyState inspectHostKey(const QByteArray& path, QByteArray& key, QString& problem, struct stat& seen)
{
    if (::lstat(path.constData(), &seen) != 0)
    {
        if (errno == ENOENT)
            return HostKeyState::Missing;
        problem = QStringLiteral("cannot be examined (%1)").arg(QString::fromLocal8Bit(strerror(errno)));
        return HostKeyState::Unusable;
    }
    // The first fault found gives the message: kind of entry, then owner, then mode. For the mode
    // 0640, 0640 & 0077 is 0040, so being readable by the group is enough to refuse the file; 0600
    // and 0400 pass.
    if (S_ISLNK(seen.st_mode))
        problem = QStringLiteral("is a symbolic link, not the key file itself");
    else if (S_ISDIR(seen.st_mode))
        problem = QStringLiteral("is a folder, not a key file");
    else if (!S_ISREG(seen.st_mode))
        problem = QStringLiteral("is not a regular file");
    else if (seen.st_uid != ::geteuid())
        problem = QStringLiteral("belongs to the user id %1, not to the user id %2 the agent runs as")
                      .arg(seen.st_uid)
                      .arg(::geteuid());
    else if ((seen.st_mode & 0077) != 0)
        problem = QStringLiteral("has the mode %1; only its owner may read it (0600)")
                      .arg(seen.st_mode & 07777, 4, 8, QLatin1Char('0'));
    if (!problem.isEmpty())
        return HostKeyState::Unusable;

    // O_NOFOLLOW refuses a link that took the name after lstat, and O_NONBLOCK keeps the open from
    // hanging on a pipe put there meanwhile.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        problem = QStringLiteral("cannot be opened (%1)").arg(QString::fromLocal8Bit(strerror(errno)));
        return HostKeyState::Unusable;
    }
    // The open file must have the device and inode of the entry examined above; otherwise the
    // checks of kind, owner and mode would belong to another file than the one read.
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
    {
        ::close(fd);
        problem = QStringLiteral("was replaced while it was read");
        return HostKeyState::Unusable;
    }
    // Two bytes more than the 64 digits make a longer file noticeable: 64 bytes read are a whole
    // key, 65 with a final line feed get a message of their own, and 66 mean that the file is too
    // long.
    QByteArray text(2 * kAes256KeyBytes + 2, '\0');
    ssize_t n = -1;
    do
        n = ::read(fd, text.data(), static_cast<size_t>(text.size()));
    while (n < 0 && errno == EINTR);
    // Kept at once, because close may change errno before the message is made.
    const int readError = errno;
    ::close(fd);
    QByteArray bytes;
    const bool whole = n == 2 * kAes256KeyBytes;
    // This looks at the first 64 characters only, so it can also hold for a longer file. A key is
    // accepted only together with the exact length in whole.
    const bool digits = n >= 2 * kAes256KeyBytes &&
                        decodeHex(QString::fromLatin1(text.constData(), 2 * kAes256KeyBytes), bytes) &&
                        bytes.size() == kAes256KeyBytes;
    const bool newline = n == 2 * kAes256KeyBytes + 1 && text.at(2 * kAes256KeyBytes) == '\n';
    wipe(text);
    if (whole && digits)
    {
        key = bytes;
        wipe(bytes);
        return HostKeyState::Usable;
    }
    wipe(bytes);
    // The file is refused from here on and only the wording is chosen. The size reported comes
    // from fstat, so a file of 100 bytes is described as 100 although at most 66 were read.
    if (n < 0)
        problem = QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(strerror(readError)));
    else if (n == 0)
        problem = QStringLiteral("is empty");
    else if (digits && newline)
        problem =
            QStringLiteral("ends with a line break after its %1 hexadecimal digits").arg(2 * kAes256KeyBytes);
    else if (opened.st_size != 2 * kAes256KeyBytes)
        problem = QStringLiteral("holds %1 bytes instead of %2 hexadecimal digits")
                      .arg(opened.st_size)
                      .arg(2 * kAes256KeyBytes);
    else
        problem = QStringLiteral("holds characters that are not hexadecimal digits");
    return HostKeyState::Unusable;
}

// Moves the unusable entry that was examined out of the way, under a new name
// beside it, so that it can still be looked at; a link is moved itself, never
// followed. True when the name is free now.
bool setAside(const QByteArray& path, const struct stat& seen, const QString& problem)
{
    struct stat now;
    // A name that has vanished meanwhile is already free, which is what the caller needs.
    if (::lstat(path.constData(), &now) != 0)
        return errno == ENOENT;
    // Another process put a new key there meanwhile: it is examined again.
    if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino)
        return true;
    const QByteArray stem =
        path + ".unusable-" +
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmssZ")).toLatin1();
    // Entries set aside within the same second share the stem, so the names tried are the stem
    // itself and then the stem with -1 to -99.
    for (int i = 0; i < 100; ++i)
    {
        const QByteArray target = i == 0 ? stem : stem + '-' + QByteArray::number(i);
        // The flag makes the rename fail with EEXIST when the target exists, so an entry set aside
        // earlier is not overwritten.
        int result = ::renameat2(AT_FDCWD, path.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS))
        {
            // A file system without the no-replace rename.
            struct stat taken;
            // A plain rename would replace the target without a word, so a name already taken is
            // skipped before it is called.
            if (::lstat(target.constData(), &taken) == 0)
                continue;
            result = ::rename(path.constData(), target.constData());
        }
        if (result == 0)
        {
            WYN_WARN(QStringLiteral("The host key file %1 %2; it is kept as %3 and a new host key is made")
                         .arg(QFile::decodeName(path), problem, QFile::decodeName(target)));
            syncFolder(QFile::encodeName(QFileInfo(QFile::decodeName(path)).absolutePath()));
            return true;
        }
        // Only a taken name is worth trying the next number; another error ends the attempt.
        if (errno != EEXIST)
        {
            WYN_ERROR(QStringLiteral("The host key file %1 %2, and it cannot be set aside (%3)")
                          .arg(QFile::decodeName(path), problem, QString::fromLocal8Bit(strerror(errno))));
            return false;
        }
    }
    WYN_ERROR(QStringLiteral("The host key file %1 %2, and no free name was found to set it aside")
                  .arg(QFile::decodeName(path), problem));
    return false;
}

} // namespace

// Gives the text hostKey leaves when it may not create a key and finds none it can use; a later
// successful read empties it.
QString CCryptoInterfaceLinux::hostKeyProblem()
{
    return hostKeyFault().get();
}

// With create, a missing file takes two passes (make, read back) and an unusable one takes three
// (set aside, make, read back), which is why the loop has three. A new key is not returned
// directly: the next pass reads it, so the key used is the one the file holds. Without create the
// first pass decides and the file is left as it is.
bool CCryptoInterfaceLinux::hostKey(QByteArray& key, bool create)
{
    const QByteArray path = QFile::encodeName(HostKeyFile);
    // Set aside an unusable file, make a new key, read it back (made by
    // this process or by another one first).
    for (int pass = 0; pass < 3; ++pass)
    {
        QString problem;
        struct stat seen = {};
        const HostKeyState state = inspectHostKey(path, key, problem, seen);
        if (state == HostKeyState::Usable)
        {
            hostKeyFault().set(QString());
            return true;
        }
        if (state == HostKeyState::Unusable)
        {
            // A caller that wants to unwrap gets only the report. Replacing the key here would not
            // help it, since a new key cannot open what the old one wrapped.
            if (!create)
            {
                const QString text =
                    QStringLiteral(
                        "The host key file %1 %2: the stored login cannot be unwrapped with it. Store "
                        "the login again (wyn -set nimousername=<username> nimopassword=<password>); "
                        "the file is then set aside and a new key is made")
                        .arg(HostKeyFile, problem);
                WYN_ERROR(text);
                hostKeyFault().set(text);
                return false;
            }
            if (!setAside(path, seen, problem))
                return false;
            // The name is now free or holds another process's entry; the next pass finds out
            // which.
            continue;
        }
        if (!create)
        {
            const QString text = QStringLiteral("The host key file %1 is missing: the stored login cannot be "
                                                "unwrapped. Store the login again (wyn -set "
                                                "nimousername=<username> nimopassword=<password>)")
                                     .arg(HostKeyFile);
            WYN_ERROR(text);
            hostKeyFault().set(text);
            return false;
        }
        // A new key is written whole to a temporary file and linked into place, so a reader never
        // sees half a key and two processes making one at once end up with the same.
        const QString folder = QFileInfo(HostKeyFile).absolutePath();
        QDir().mkpath(folder);
        QByteArray random(kAes256KeyBytes, '\0');
        if (readRandomBytes(random.data(), random.size()) != random.size())
        {
            wipe(random);
            WYN_ERROR(QStringLiteral("Unable to read /dev/urandom"));
            return false;
        }
        QByteArray hex = random.toHex();
        wipe(random);
        // mkstemp replaces the X characters and creates the file. It lies beside the key because a
        // hard link cannot cross file systems.
        QByteArray temp = QFile::encodeName(HostKeyFile) + ".XXXXXX";
        const int fd = ::mkstemp(temp.data());
        // The order matters: the mode is set before the first digit is written, and the contents
        // are synced before the link gives them their final name.
        bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 && writeWhole(fd, hex) && ::fsync(fd) == 0;
        wipe(hex);
        if (fd >= 0)
            ::close(fd);
        const bool linked = written && ::link(temp.constData(), path.constData()) == 0;
        // Taken before unlink can change errno. It describes the link only when written holds, as
        // link is not called otherwise, so the test below checks both.
        const int linkError = errno;
        if (fd >= 0)
            ::unlink(temp.constData());
        // EEXIST after a complete write means that another process linked its file first. That is
        // no failure: the next pass examines that file and takes its key.
        if (!linked && !(written && linkError == EEXIST))
        {
            WYN_ERROR(QStringLiteral("Unable to write the host key file %1").arg(HostKeyFile));
            return false;
        }
        syncFolder(QFile::encodeName(folder));
    }
    // Reached when no pass found a usable key, for example when the file just made was replaced by
    // an unusable one before it was read.
    WYN_ERROR(QStringLiteral("The host key file %1 cannot be read").arg(HostKeyFile));
    return false;
}

CCryptoInterfaceLinux::CCryptoInterfaceLinux() : m_keySize(kDefaultKeySize) {}

// The size is taken as given. generateKey refuses 0 or less, encrypt refuses sizes other than 16
// and 32, and wrapping needs a pass phrase of 32 bytes.
CCryptoInterfaceLinux::CCryptoInterfaceLinux(int keySize) : m_keySize(keySize) {}

CCryptoInterfaceLinux::~CCryptoInterfaceLinux()
{
    wipe(m_passPhrase);
    wipe(m_sessionKey);
}

// Returns the number of bytes obtained, or -1 when the random device cannot be opened. A short
// count is possible, so a caller must compare the result with size and not just test for a
// negative value.
int CCryptoInterfaceLinux::readRandomBytes(char* buffer, int size)
{
    int got = 0;
    while (got < size)
    {
        // With flags of 0 the call waits until the kernel's random source is initialised instead
        // of failing early.
        const ssize_t n = getrandom(buffer + got, static_cast<size_t>(size - got), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    if (got == size)
        return got;

    // A kernel without getrandom(2): the random device gives the same bytes.
    const int fd = ::open(kRandomDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Counting starts over, so the device fills the whole buffer and overwrites what getrandom may
    // have delivered in part.
    got = 0;
    while (got < size)
    {
        const ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    ::close(fd);
    return got;
}

// Turns random bytes into text of twice the length, so 32 bytes become 64 characters. The member
// is touched only in the last step, which is how a failure leaves the old key in place.
int CCryptoInterfaceLinux::generateKey(cryptokeytypes type)
{
    if (type != SessionKey && type != PassPhrase)
    {
        WYN_ERROR(QString("Key generation of an unknown type [%1] is requested").arg(static_cast<int>(type)));
        WYN_ERROR(QStringLiteral("Failed to generate key"));
        return 1;
    }
    if (m_keySize <= 0)
    {
        WYN_ERROR(QStringLiteral("Unable to read /dev/urandom"));
        WYN_ERROR(QStringLiteral("Failed to generate key"));
        return 1;
    }
    QByteArray bytes(m_keySize, '\0');
    const int got = readRandomBytes(bytes.data(), bytes.size());
    if (got < 0)
    {
        WYN_ERROR(QStringLiteral("Unable to open /dev/urandom to generate the key"));
        WYN_ERROR(QStringLiteral("Failed to generate key"));
        wipe(bytes);
        return 1;
    }
    // A key with fewer random bytes than its size would be weaker than it looks, so a short read
    // fails as an empty one does.
    if (got < m_keySize)
    {
        WYN_ERROR(QStringLiteral("Unable to read /dev/urandom"));
        WYN_ERROR(QStringLiteral("Failed to generate key"));
        wipe(bytes);
        return 1;
    }
    // length holds the number of bytes before the call and is used as the number of characters
    // after it.
    long length = bytes.size();
    char* hex = CGlobal::hexEncode(bytes.data(), length);
    wipe(bytes);
    if (!hex)
    {
        WYN_ERROR(QStringLiteral("Failed to generate key"));
        return 1;
    }
    QString key = QString::fromLatin1(hex, static_cast<int>(length));
    memset(hex, 0, static_cast<size_t>(length));
    delete[] hex;
    // After the swap, key holds the previous key, so the wipe below clears the old one and not the
    // new one.
    if (type == SessionKey)
        m_sessionKey.swap(key);
    else
        m_passPhrase.swap(key);
    wipe(key);
    return 0;
}

int CCryptoInterfaceLinux::destroyKey()
{
    return 0;
}

// The pass phrase must decode to 32 bytes and the session key to a multiple of 32. Nothing is
// added, so a session key of 64 digits gives a wrapped text of 64 digits. On failure out is left
// alone.
bool CCryptoInterfaceLinux::wrapSessionKey(QString& out) const
{
    QByteArray session, phrase, wrapped;
    bool ok = decodeHex(m_sessionKey, session) && decodeHex(m_passPhrase, phrase) &&
              aes256Blocks(true, phrase, session, wrapped);
    if (ok)
        out = QString::fromLatin1(wrapped.toHex());
    wipe(session);
    wipe(phrase);
    wipe(wrapped);
    return ok;
}

// The pass phrase must be the one that wrapped the text. The bytes go back to lower-case
// hexadecimal, the form in which the session key is held.
bool CCryptoInterfaceLinux::unwrapSessionKey(const QString& text, QString& out) const
{
    QByteArray cipher, phrase, session;
    // Every decrypted byte belongs to the key: nothing is taken off the end.
    bool ok = decodeHex(text, cipher) && decodeHex(m_passPhrase, phrase) &&
              aes256Blocks(false, phrase, cipher, session);
    if (ok)
        out = QString::fromLatin1(session.toHex());
    wipe(cipher);
    wipe(phrase);
    wipe(session);
    return ok;
}

int CCryptoInterfaceLinux::exportKey(cryptokeytypes type, QString& out, bool wrap)
{
    if (type == PassPhrase)
    {
        if (!wrap)
        {
            out = m_passPhrase;
            return 0;
        }
        // This path may create the host key file. A 32-byte pass phrase leaves as the 12-character
        // prefix and 64 digits, 76 characters in all; importKey needs the prefix to accept it.
        QByteArray host, phrase, wrapped;
        const bool ok = hostKey(host, true) && decodeHex(m_passPhrase, phrase) &&
                        aes256Blocks(true, host, phrase, wrapped);
        if (ok)
            out = WrappedPassPhrasePrefix + QString::fromLatin1(wrapped.toHex());
        wipe(host);
        wipe(phrase);
        wipe(wrapped);
        if (!ok)
        {
            WYN_ERROR(QStringLiteral("Failed to protect the pass phrase with the host key"));
            return 1;
        }
        return 0;
    }
    if (type != SessionKey)
    {
        WYN_ERROR(
            QString("Export operation of an unknown type [%1] is requested").arg(static_cast<int>(type)));
        return 1;
    }
    if (!wrap)
    {
        out = m_sessionKey;
        return 0;
    }
    QString wrapped;
    if (!wrapSessionKey(wrapped))
    {
        WYN_ERROR(QStringLiteral("Failed to encrypt the session key"));
        return 1;
    }
    out = wrapped;
    return 0;
}

int CCryptoInterfaceLinux::importKey(cryptokeytypes type, QString text, bool wrapped)
{
    if (type == PassPhrase)
    {
        if (!wrapped)
        {
            // The text is not examined here; wrapping and unwrapping decode it and fail when it is
            // not hexadecimal.
            m_passPhrase = text;
            return 0;
        }
        QByteArray host, cipher, phrase;
        // The steps stop at the first failure, so a text without the prefix is refused before the
        // host key file is looked at. The current pass phrase is replaced only when all of them
        // succeed.
        const bool ok = isWrappedPassPhrase(text) && hostKey(host, false) &&
                        decodeHex(text.mid(WrappedPassPhrasePrefix.size()), cipher) &&
                        aes256Blocks(false, host, cipher, phrase);
        if (ok)
            m_passPhrase = QString::fromLatin1(phrase.toHex());
        wipe(host);
        wipe(cipher);
        wipe(phrase);
        if (!ok)
        {
            WYN_ERROR(QStringLiteral("Failed to unwrap the pass phrase with the host key"));
            return 1;
        }
        return 0;
    }
    if (type != SessionKey)
    {
        WYN_ERROR(
            QString("Import operation of an unknown type [%1] is requested").arg(static_cast<int>(type)));
        return 1;
    }
    if (!wrapped)
    {
        m_sessionKey = text;
        return 0;
    }
    QString session;
    if (!unwrapSessionKey(text, session))
    {
        WYN_ERROR(QStringLiteral("Failed to decrypt the session key"));
        return 1;
    }
    // Only a successful unwrap gets this far; the swap leaves the old key in session for the wipe.
    m_sessionKey.swap(session);
    wipe(session);
    return 0;
}

int CCryptoInterfaceLinux::encrypt(QString text, QString& out)
{
    // The size picks the routine, and the two report success differently: CGlobal::encrypt with 0,
    // encryptAES256 with true. That is why the tests look opposite. out is set only on success.
    if (m_keySize == kAes128KeyBytes)
    {
        QString result;
        if (CGlobal::encrypt(text, result, m_sessionKey) != 0)
            return 1;
        out = result;
        return 0;
    }
    if (m_keySize == kAes256KeyBytes)
    {
        QString result;
        if (!CGlobal::encryptAES256(text, m_sessionKey, result, false))
            return 1;
        out = result;
        return 0;
    }
    WYN_ERROR(QString("Key Size [%1] is not supported").arg(m_keySize));
    return 1;
}

int CCryptoInterfaceLinux::decrypt(QString text, QString& out)
{
    QString result;
    if (!CGlobal::decryptAES256(text, m_sessionKey, result, false))
        return 1;
    out = result;
    // The wipe detaches from the data shared with out, so the caller keeps the plain text.
    wipe(result);
    return 0;
}
