// CZRVAdapter: the stored login (user name and password, or certificate), its key
// file and its record.

#include "recordnames.h"
#include "zrvadapter.h"
#include "zrvadapter_p.h"

#include "atomicfile.h"
#include "baselineuricredentials.h"
#include "constants.h"
#include "cryptointerfacelinux.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "recordfile.h"
#include "redfishlib.h"
#include "wynnimodetails.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "zrvadapter.cpp"

using namespace zrvadapter;

namespace
{

const QString LoginRecord = RecordName::Login;

QString scramble(const QString& text)
{
    if (text.isEmpty())
        return QString();
    QByteArray bytes = text.toUtf8();
    char* encoded = CGlobal::encodeCredentialData(bytes.constData());
    bytes.fill('\0');
    if (!encoded)
        return QString();
    const QString result = QString::fromLatin1(encoded);
    std::free(encoded);
    return result;
}

QString unscramble(const QString& held)
{
    if (held.isEmpty())
        return QString();
    const QByteArray bytes = held.toLatin1();
    char* decoded = CGlobal::decodeCredentialData(bytes.constData());
    if (!decoded)
        return QString();
    const QString result = QString::fromUtf8(decoded);
    std::memset(decoded, 0, std::strlen(decoded));
    std::free(decoded);
    return result;
}

// The folder of the login record and key file: private to root.
bool ensurePrivateRecordFolder()
{
    const QByteArray folder = WYN_RECORD_FOLDER.toUtf8();
    if (!QDir().mkpath(WYN_RECORD_FOLDER))
        return false;
    struct stat st;
    if (::lstat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.constData(), 0700) != 0)
        return false;
    return true;
}

// Result of reading the key file.
enum KeyFileState
{
    KeyFileRead,
    KeyFileMissing,
    KeyFileRefused
};

// Reads the wrapped session key. A key file that is a link, that belongs to
// another account or that others can write is refused; one that others can
// merely read is tightened.
KeyFileState readKeyFile(const QString& path, QString& text)
{
    const QByteArray native = path.toUtf8();
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return KeyFileMissing;
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode))
    {
        WYN_ERROR(QStringLiteral("The key file %1 is not a regular file; it is not used").arg(path));
        return KeyFileRefused;
    }
    if (st.st_uid != ::geteuid())
    {
        WYN_ERROR(
            QStringLiteral("The key file %1 belongs to another account; it is not used. Remove it and store "
                           "the Nimo login again")
                .arg(path));
        return KeyFileRefused;
    }
    if ((st.st_mode & 0022) != 0)
    {
        WYN_ERROR(
            QStringLiteral("The key file %1 can be written by other accounts; it is not used. Remove it and "
                           "store the Nimo login again")
                .arg(path));
        return KeyFileRefused;
    }
    if ((st.st_mode & 0044) != 0)
    {
        WYN_WARN(
            QStringLiteral("The key file %1 could be read by other accounts; it is now readable by its owner "
                           "only")
                .arg(path));
        if (::chmod(native.constData(), 0600) != 0)
            WYN_ERROR(QStringLiteral("Unable to restrict the permissions of %1").arg(path));
    }
    if (!CGlobal::readFromFile(text, path))
        return KeyFileMissing;
    return KeyFileRead;
}

// Replaces the key file whole, owner-only whatever mode an older file had.
bool writeKeyFile(const QString& path, const QByteArray& wrapped)
{
    return CAtomicFile::replace(path, wrapped, 0600, CAtomicFile::ExactMode);
}

// The login record holds the pass phrase: a record that others can read is
// made owner-only again.
void tightenLoginRecord()
{
    const QString path = CRecordFile::path(LoginRecord);
    const QByteArray native = path.toUtf8();
    struct stat st;
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0077) == 0)
        return;
    WYN_WARN(QStringLiteral(
                 "The login file %1 could be read by other accounts; it is now readable by its owner only")
                 .arg(path));
    if (::chmod(native.constData(), 0600) != 0)
        WYN_ERROR(QStringLiteral("Unable to restrict the permissions of %1").arg(path));
}

// The stored login, or the default record when there is none yet. A login
// file that exists but does not read is moved aside first, so the defaults
// never replace the stored login; null when it could not be moved.
QSharedPointer<CHIntent> loadOrDefault(const CRecordFileLock& lock, bool& existed)
{
    existed = false;
    QSharedPointer<CHIntent> record = lock.read();
    if (!record.isNull())
    {
        existed = true;
        return record;
    }
    QString aside;
    if (!lock.keepDamagedAside(aside))
    {
        WYN_ERROR(QStringLiteral("The login file %1 cannot be read and could not be moved aside")
                      .arg(CRecordFile::path(LoginRecord)));
        return QSharedPointer<CHIntent>();
    }
    if (!aside.isEmpty())
        WYN_ERROR(QStringLiteral("The login file %1 cannot be read; it was kept as %2")
                      .arg(CRecordFile::path(LoginRecord), aside));
    return QSharedPointer<CHIntent>(new CWYNNimoDetails());
}

// Whether the local settings record keeps a baseline URI whose user name and
// password are protected with the credential key.
bool baselineUriNeedsKey()
{
    const QSharedPointer<CHIntent> settings = CRecordFile::read(RecordName::Settings);
    bool ok = false;
    return !settings.isNull() &&
           CBaselineUriCredentials::isProtected(settings->gs(QStringLiteral("UriBaseline"), ok));
}

// The login record holds secrets: owner-only, whatever mode an older file had.
// Its pass phrase is stored wrapped with the host key; a record of an older
// version, which holds it plain, is rewritten so at its first write.
bool writeLoginRecord(const CRecordFileLock& lock, const CHIntent& record)
{
    // Only a pass phrase that is a key (64 hexadecimal digits) opens anything;
    // any other text is written as it is.
    static const QRegularExpression keyText(QStringLiteral("^[0-9a-fA-F]{64}$"));
    bool ok = false;
    const QString phrase = record.gs(QStringLiteral("passphrase"), ok);
    if (!ok || !keyText.match(phrase).hasMatch())
        return ensurePrivateRecordFolder() && lock.write(record, 0600);
    CCryptoInterfaceLinux keys;
    QString wrapped;
    const QScopedPointer<CHIntent> copy(record.clone());
    if (keys.importKey(CCryptoInterface::PassPhrase, phrase, false) != 0 ||
        keys.exportKey(CCryptoInterface::PassPhrase, wrapped, true) != 0 ||
        !copy->amm(QStringLiteral("passphrase"), wrapped))
    {
        WYN_ERROR(QStringLiteral("The login record is not written: its pass phrase could not be protected"));
        return false;
    }
    return ensurePrivateRecordFolder() && lock.write(*copy, 0600);
}

// Stores the given login members (an empty text is left as it was) and marks
// the login unread, so that a running service takes it up.
RetCode updateMembers(const QString& passphrase, const QList<QPair<QString, QString>>& members,
                      int providertype, bool certificate)
{
    CRecordFileLock lock(LoginRecord);
    if (!lock.isLocked())
        return RC_FAILURE;
    bool existed = false;
    QSharedPointer<CHIntent> record = loadOrDefault(lock, existed);
    if (record.isNull())
        return RC_FAILURE;
    if (existed)
        WYN_INFO(certificate ? QStringLiteral("DB contain Nimo certificate, updating the entry")
                             : QStringLiteral("DB contain Nimo credentials, updating the entry"));
    else
        WYN_INFO(certificate ? QStringLiteral("DB does not contain Nimo certificate, creating a new entry")
                             : QStringLiteral("DB does not contain Nimo credentials, creating a new entry"));
    if (!passphrase.isEmpty())
        record->amm(QStringLiteral("passphrase"), passphrase);
    for (const auto& member : members)
    {
        if (!member.second.isEmpty())
            record->amm(member.first, member.second);
    }
    if (providertype != 0)
        record->amm(QStringLiteral("providertype"), providertype);
    record->amm(QStringLiteral("isread"), false);
    return writeLoginRecord(lock, *record) ? RC_SUCCESS : RC_FAILURE;
}

} // namespace

int CZRVAdapter::protectPassphrase(const QString& plain, QString& cipher)
{
    if (!m_cryptointerface)
        return RC_FAILURE;
    return m_cryptointerface->encrypt(plain, cipher);
}

int CZRVAdapter::recoverPassphrase(const QString& cipher, QString& plain)
{
    if (!m_cryptointerface)
        return RC_FAILURE;
    return m_cryptointerface->decrypt(cipher, plain);
}

void CZRVAdapter::setNimoCredentials(QString userName, QString password)
{
    m_nimousername = scramble(userName);
    m_nimopassword = scramble(password);
    if (m_redfishlib)
    {
        m_redfishlib->setNimoCredentials(userName, password);
        m_redfishlibready = true;
        return;
    }
    // Making the client opens the channel and logs in: that waits for the first
    // request that needs the controller (ensureRedfishLib), so a command that
    // never asks it does not pay for it.
    m_redfishlibready = false;
}

void CZRVAdapter::setNimoCertificate(QString certificatePath, QString privateKeyPath,
                                     QString privateKeyPassword)
{
    m_certificatepath = certificatePath;
    m_privatekeypath = privateKeyPath;
    m_privatekeypassword = privateKeyPassword;
    if (m_redfishlib)
    {
        m_redfishlib->setNimoCertificate(certificatePath, privateKeyPath, privateKeyPassword);
        m_redfishlibready = true;
        return;
    }
    m_redfishlibready = false;
}

void CZRVAdapter::getNimoCredentials(QString& userName, QString& password)
{
    userName = unscramble(m_nimousername);
    password = unscramble(m_nimopassword);
}

void CZRVAdapter::clearHeldLogin()
{
    m_nimousername.clear();
    m_nimopassword.clear();
    m_certificatepath.clear();
    m_privatekeypath.clear();
    m_privatekeypassword.clear();
    m_redfishlibready = false;
    delete m_cryptointerface;
    m_cryptointerface = nullptr;
    dropRedfishLib();
}

RetCode CZRVAdapter::initializeKeys()
{
    WYN_INFO(QStringLiteral("Initializing keys"));
    delete m_cryptointerface;
    m_cryptointerface = new CCryptoInterfaceLinux();
    WYN_DEBUG(QStringLiteral("Generate pass phrase using generateKey"));
    int result = m_cryptointerface->generateKey(CCryptoInterface::PassPhrase);
    if (result != 0)
        return result;
    WYN_DEBUG(QStringLiteral("Generate AES key"));
    result = m_cryptointerface->generateKey(CCryptoInterface::SessionKey);
    if (result != 0)
        return result;
    WYN_DEBUG(QStringLiteral("Export the AES key using passphrase"));
    QString wrapped;
    result = m_cryptointerface->exportKey(CCryptoInterface::SessionKey, wrapped, true);
    if (result != 0)
        return result;
    // The pass phrase is stored wrapped with the host key. It is wrapped before
    // the key file is written, so a host key that cannot be had leaves the
    // stored keys as they were.
    WYN_DEBUG(QStringLiteral("Export the passphrase"));
    QString passPhrase;
    result = m_cryptointerface->exportKey(CCryptoInterface::PassPhrase, passPhrase, true);
    if (result != 0)
    {
        delete m_cryptointerface;
        m_cryptointerface = nullptr;
        return result;
    }
    WYN_DEBUG(QStringLiteral("Store AES key in file"));
    // Without the wrap on disk nothing encrypted under this session key
    // could ever be read again, so the save stops here.
    if (!ensurePrivateRecordFolder() || !writeKeyFile(m_aeskeyfile, wrapped.toLatin1()))
    {
        WYN_ERROR(QStringLiteral("Failed to write AES key to file"));
        delete m_cryptointerface;
        m_cryptointerface = nullptr;
        return RC_FAILURE;
    }
    WYN_DEBUG(QStringLiteral("Store passphrase in DB"));
    WYN_DEBUG(QStringLiteral("Store provider type %1 in DB").arg(0));
    result = updateNimoCredentialsToDB(passPhrase, QString(), QString(), 0);
    if (result != 0)
        WYN_ERROR(QStringLiteral("Failed to update Nimo credentials to DB"));
    return result;
}

RetCode CZRVAdapter::loadKeysAndCredentials(bool loadAll)
{
    delete m_cryptointerface;
    m_cryptointerface = new CCryptoInterfaceLinux();
    const QSharedPointer<CHIntent> record = CRecordFile::read(LoginRecord);
    if (record.isNull())
        return RC_FAILURE;
    tightenLoginRecord();
    // Records of older versions hold the pass phrase plain.
    const QString phrase = textMember(*record, QStringLiteral("passphrase"));
    int result = m_cryptointerface->importKey(CCryptoInterface::PassPhrase, phrase,
                                              CCryptoInterfaceLinux::isWrappedPassPhrase(phrase));
    if (result != 0)
    {
        WYN_ERROR(QStringLiteral("Failed to import passphrase key"));
        return result;
    }
    QString wrapped;
    const KeyFileState keyFile = readKeyFile(m_aeskeyfile, wrapped);
    if (keyFile != KeyFileRead)
    {
        if (keyFile == KeyFileMissing)
            WYN_ERROR(QStringLiteral("Failed to read from AES file"));
        // Nothing is loaded, and the callers must not go on as if it were.
        return RC_FAILURE;
    }
    result = m_cryptointerface->importKey(CCryptoInterface::SessionKey, wrapped, true);
    if (result != 0)
    {
        WYN_ERROR(QStringLiteral("Failed to import session key"));
        return result;
    }
    if (!loadAll)
        return RC_SUCCESS;

    WYN_INFO(QStringLiteral("Loading nimo credentials"));
    const QString user = textMember(*record, QStringLiteral("username"));
    QString password;
    const QString storedPassword = textMember(*record, QStringLiteral("password"));
    if (!storedPassword.isEmpty() && recoverPassphrase(storedPassword, password) != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to decrypt nimo credentials"));
        password.clear();
    }
    WYN_INFO(QStringLiteral("Loading nimo certificate"));
    const QString certificate = textMember(*record, QStringLiteral("certificatepath"));
    const QString key = textMember(*record, QStringLiteral("privatekeypath"));
    QString keyPassword;
    const QString storedKeyPassword = textMember(*record, QStringLiteral("privatekeypassword"));
    if (!storedKeyPassword.isEmpty() && recoverPassphrase(storedKeyPassword, keyPassword) != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to decrypt nimo certificate"));
        keyPassword.clear();
    }
    if (!certificate.isEmpty())
        setNimoCertificate(certificate, key, keyPassword);
    if (!user.isEmpty())
        setNimoCredentials(user, password);
    return RC_SUCCESS;
}

RetCode CZRVAdapter::keysForSave()
{
    QString wrapped;
    const KeyFileState keyFile = readKeyFile(m_aeskeyfile, wrapped);
    if (keyFile == KeyFileRefused)
        return RC_FAILURE;
    if (keyFile == KeyFileMissing)
        return initializeKeys();
    if (wrapped.isEmpty())
    {
        WYN_INFO(QStringLiteral("File content is empty"));
        return initializeKeys();
    }
    // The other stored secret stays encrypted under the session key whose
    // wrap the key file holds, so that key (loaded afresh, whatever key
    // object is in hand) encrypts the new one too.
    const RetCode loaded = loadKeysAndCredentials(false);
    if (loaded == RC_SUCCESS)
        return RC_SUCCESS;
    if (loaded == RC_FAILURE)
        return initializeKeys();
    return loaded;
}

RetCode CZRVAdapter::saveNimoCredentials(QString userName, QString password)
{
    RetCode result = keysForSave();
    if (result != 0)
        return result;
    QString encrypted;
    result = protectPassphrase(password, encrypted);
    if (result != 0)
        return result;
    result = updateNimoCredentialsToDB(QString(), userName, encrypted, 0);
    if (result != 0)
    {
        WYN_ERROR(QStringLiteral("Failed to update Nimo credentials to DB"));
        return result;
    }
    setNimoCredentials(userName, password);
    return RC_SUCCESS;
}

RetCode CZRVAdapter::saveNimoCertificate(QString certificatePath, QString privateKeyPath,
                                         QString privateKeyPassword)
{
    RetCode result = keysForSave();
    if (result != 0)
        return result;
    QString encrypted;
    result = protectPassphrase(privateKeyPassword, encrypted);
    if (result != 0)
        return result;
    result = updateNimoCertificateInDB(QString(), certificatePath, privateKeyPath, encrypted, 0);
    if (result != 0)
    {
        WYN_ERROR(QStringLiteral("Failed to update Nimo certificate to DB"));
        return result;
    }
    setNimoCertificate(certificatePath, privateKeyPath, privateKeyPassword);
    return RC_SUCCESS;
}

RetCode CZRVAdapter::readNimoCredentials()
{
    const QSharedPointer<CHIntent> record = CRecordFile::read(LoginRecord);
    if (QFileInfo::exists(m_aeskeyfile))
    {
        if (record.isNull() || !record->hasMember(QStringLiteral("username")) ||
            !record->hasMember(QStringLiteral("password")))
            return RC_FAILURE;
        // The service reads the stored login again when a command stored a
        // new one: the login in memory gives way to the stored one.
        clearHeldLogin();
        return loadKeysAndCredentials(true);
    }
    QString user, password;
    getNimoCredentials(user, password);
    if (!user.isEmpty() || !password.isEmpty() || !m_certificatepath.isEmpty())
        clearHeldLogin();
    return RC_SUCCESS;
}

RetCode CZRVAdapter::updateNimoCredentialsToDB(QString passphrase, QString username, QString password,
                                               int providertype)
{
    return updateMembers(passphrase,
                         {{QStringLiteral("username"), username}, {QStringLiteral("password"), password}},
                         providertype, false);
}

RetCode CZRVAdapter::updateNimoCertificateInDB(QString passphrase, QString certificatePath,
                                               QString privateKeyPath, QString privateKeyPassword,
                                               int providertype)
{
    return updateMembers(passphrase,
                         {{QStringLiteral("certificatepath"), certificatePath},
                          {QStringLiteral("privatekeypath"), privateKeyPath},
                          {QStringLiteral("privatekeypassword"), privateKeyPassword}},
                         providertype, true);
}

RetCode CZRVAdapter::removeMembers(bool certificate)
{
    const QStringList members =
        certificate ? QStringList{QStringLiteral("certificatepath"), QStringLiteral("privatekeypath"),
                                  QStringLiteral("privatekeypassword")}
                    : QStringList{QStringLiteral("username"), QStringLiteral("password")};
    const QString otherKind = certificate ? QStringLiteral("username") : QStringLiteral("certificatepath");
    bool otherEmpty = true;
    {
        CRecordFileLock lock(LoginRecord);
        if (!lock.isLocked())
            return RC_FAILURE;
        // A writer killed before its rename may have left a copy of the login
        // (with what is being removed) beside it.
        CRecordFile::removeTemporaries();
        const QSharedPointer<CHIntent> record = lock.read();
        // The record that start-up writes holds no login: with every member of
        // this kind empty there is nothing stored to remove.
        bool stored = false;
        for (const QString& member : members)
            stored = stored || (!record.isNull() && !textMember(*record, member).isEmpty());
        if (!stored)
        {
            WYN_INFO(certificate ? QStringLiteral("DB does not contain Nimo certificate, doing nothing")
                                 : QStringLiteral("DB does not contain Nimo credentials, doing nothing"));
            return RC_FAILURE;
        }
        WYN_INFO(certificate ? QStringLiteral("DB contain Nimo certificate, removing it")
                             : QStringLiteral("DB contain Nimo credentials, removing it"));
        for (const QString& member : members)
        {
            if (!record->amm(member, QString()))
                return RC_FAILURE;
        }
        if (!writeLoginRecord(lock, *record))
            return RC_FAILURE;
        WYN_INFO(QStringLiteral("In success"));
        otherEmpty = textMember(*record, otherKind).isEmpty();
    }
    // No login left that the key could decrypt, and no baseline URI whose
    // credentials it protects: without the key those could never be read again.
    if (otherEmpty && !baselineUriNeedsKey())
        CGlobal::deleteFile(m_aeskeyfile);
    return RC_SUCCESS;
}

RetCode CZRVAdapter::removeNimoCredentials()
{
    return removeMembers(false);
}

RetCode CZRVAdapter::removeNimoCertificate()
{
    return removeMembers(true);
}
