#include "migrationsequence.h"
#include "migrationsequence_p.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "global.h"
#include "logger.h"
#include "atomicfile.h"
#include "constants.h"
#include "recordfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace migrationsequence;

namespace
{

const QString CurrentVersion = QStringLiteral("2.7.1.0");
const QString DatabaseFile = QStringLiteral("wyn.pdb");
const QString KeyFile = QStringLiteral("wyn_aes");
const QString KeyFileTarget = WYN_RECORD_FOLDER + KeyFile;
const QString VersionFile = QStringLiteral("wynversion.txt");
const QString VersionMember = QStringLiteral("wynversionDB");

QString loginFilePath()
{
    return CRecordFile::path(LoginRecord);
}

// The login file is shared with the service, which rewrites "isread"; it is
// replaced under the record's lock, and always readable by root alone.
[[nodiscard]] bool writeLogin(const CRecordFileLock& lock, const CHIntent& record)
{
    return lock.write(record, 0600);
}

bool writeLoginOrLog(int line, const CRecordFileLock& lock, const CHIntent& record)
{
    if (writeLogin(lock, record))
        return true;
    WYN_LOG_AT(CLogger::ERROR, line, QStringLiteral("Unable to write the login file %1").arg(loginFilePath()),
               0);
    return false;
}

QSharedPointer<CHIntent> readLoginFile()
{
    return CRecordFile::read(LoginRecord);
}

// Stamps the running version into the login file when one reads; false when
// none does.
bool stampLoginVersion(const CRecordFileLock& lock)
{
    const QSharedPointer<CHIntent> login = lock.read();
    if (!login)
        return false;
    login->amm(VersionMember, CurrentVersion);
    (void)writeLoginOrLog(__LINE__, lock, *login);
    return true;
}

// The login record's defaults, from the record class; null when the class is
// not linked in (the login write then fails and says so).
QSharedPointer<CHIntent> defaultLoginRecord()
{
    return QSharedPointer<CHIntent>(CHIntent::factory(LoginRecord, false));
}

// A version text split at sep; a missing or non-numeric part counts as 0.
QList<long long> versionParts(const QString& text, QChar sep, int count)
{
    const QStringList parts = text.split(sep);
    QList<long long> numbers;
    for (int i = 0; i < count; ++i)
    {
        bool ok = false;
        const long long n = i < parts.size() ? parts.at(i).toLongLong(&ok, 10) : 0;
        numbers.append(ok ? n : 0);
    }
    return numbers;
}

} // namespace

CMigrationSequence::CMigrationSequence() : QObject(nullptr), m_searchFolder(QString())
{
    CHIntent::registerMetaTypes();
    m_hsharedptrId = QMetaType::type("HSharedPtr");
    m_hintentlistId = QMetaType::type("HIntentList");
    m_intlistId = QMetaType::type("IntList");
    m_doublelistId = QMetaType::type("DoubleList");
    m_boollistId = QMetaType::type("BoolList");
}

CMigrationSequence::~CMigrationSequence() = default;

// ---------------------------------------------------------------------------
// folders and versions

QStringList CMigrationSequence::getDirectoryList(QDir folder, QString fileName)
{
    // The whole name must match: "$" alone would also accept a trailing line break.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("\\d+_\\d+_\\d+_\\d+")));
    QStringList found;
    const QStringList entries = folder.entryList(QDir::Dirs | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& entry : entries)
    {
        if (!pattern.match(entry).hasMatch())
            continue;
        if (!QFileInfo::exists(folder.absoluteFilePath(entry) + QLatin1Char('/') + fileName))
            continue;
        WYN_INFO(QStringLiteral("Found a DB file in %1 directory.").arg(entry));
        found.append(entry);
    }
    return found;
}

QString CMigrationSequence::getHighestVersionDBFile(QStringList entries)
{
    QString chosen;
    QList<long long> highest = {0, 0, 0, 0};
    int n = 0;
    for (const QString& entry : entries)
    {
        ++n;
        const QString name = entry.mid(entry.lastIndexOf(QLatin1Char('/')) + 1);
        WYN_INFO(QStringLiteral("%1. Version %2 exists.").arg(n).arg(name));
        const QList<long long> parts = versionParts(name, QLatin1Char('_'), 4);
        if (parts > highest)
        {
            highest = parts;
            chosen = entry;
        }
    }
    return chosen;
}

QString CMigrationSequence::getCorrectVersionDBFile(QStringList folders)
{
    QString text;
    const QString versionFile = CGlobal::g_engineTmpDir.absoluteFilePath(VersionFile);
    if (!CGlobal::readFromFile(text, versionFile) || text.isEmpty())
        return getHighestVersionDBFile(folders);
    text.replace(QLatin1Char('.'), QLatin1Char('_'));
    if (folders.contains(text, Qt::CaseSensitive))
        return text;
    return getHighestVersionDBFile(folders);
}

bool CMigrationSequence::migrationAllowed(QString currentVersion, QString oldVersion)
{
    return versionParts(currentVersion, QLatin1Char('.'), 3) > versionParts(oldVersion, QLatin1Char('.'), 3);
}

bool CMigrationSequence::isFromVersionLessThan270(QString version)
{
    const QList<long long> parts = versionParts(version, QLatin1Char('.'), 2);
    WYN_INFO(QStringLiteral("major = %1 minor=%2").arg(parts.at(0)).arg(parts.at(1)));
    return parts.at(0) <= 1 || (parts.at(0) == 2 && parts.at(1) <= 6);
}

// Version folders and the key file of the work folder are trusted only when
// nobody but root could have put them there.
bool CMigrationSequence::trustedFolder(const QString& path, const QString& what)
{
    struct stat st;
    if (::lstat(path.toUtf8().constData(), &st) != 0)
        return false;
    const bool ok = st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!ok)
        WYN_ERROR(QStringLiteral("Skipping %1 %2: it is not owned by root or is writable by others.")
                      .arg(what, path));
    return ok;
}

void CMigrationSequence::retireFolders(const QStringList& folders)
{
    for (const QString& folder : folders)
    {
        if (m_searchFolder.exists(folder))
            m_searchFolder.rename(folder, folder + QStringLiteral("_old"));
    }
}

// The version a version folder holds ("2_6_0_0" reads "2.6.0.0"), and whether
// the running version may be migrated to from it.
bool CMigrationSequence::migrationAllowedFrom(const QString& folder, QString& oldVersion)
{
    oldVersion = folder;
    oldVersion.replace(QLatin1Char('_'), QLatin1Char('.'));
    m_currentVersion.replace(QLatin1Char('_'), QLatin1Char('.'));
    if (migrationAllowed(m_currentVersion, oldVersion))
        return true;
    WYN_INFO(QStringLiteral("Migration not allowed from %1 to %2.").arg(oldVersion, m_currentVersion));
    return false;
}

QSharedPointer<CHIntent> CMigrationSequence::findLoginRecord()
{
    bool ok = false;
    return CHIntent::findOne(LoginRecord, ok, QStringLiteral("nimoname"), QStringLiteral("localnimo"));
}

// Writes the login file and reads it back; the old copy of the login may be
// retired only when this succeeds.
bool CMigrationSequence::writeLoginFile(QSharedPointer<CHIntent> record)
{
    const QString path = loginFilePath();
    WYN_INFO(QStringLiteral("Writing to Metadata in File: %1").arg(path));
    {
        CRecordFileLock lock(LoginRecord);
        if (!writeLoginOrLog(__LINE__, lock, *record))
            return false;
    }
    const QSharedPointer<CHIntent> back = readLoginFile();
    bool ok = false;
    bool ok2 = false;
    if (!back || back->gs(VersionMember, ok) != record->gs(VersionMember, ok2))
    {
        WYN_ERROR(QStringLiteral("The login file %1 does not read back as written").arg(path));
        return false;
    }
    return true;
}

// Writes the login record's defaults; false when that failed.
bool CMigrationSequence::writeDefaultLogin(const CRecordFileLock& lock, int line)
{
    const QSharedPointer<CHIntent> defaults = defaultLoginRecord();
    if (!defaults)
    {
        WYN_LOG_AT(CLogger::ERROR, line,
                   QStringLiteral("Unable to write the login file %1").arg(loginFilePath()), 0);
        return false;
    }
    return writeLoginOrLog(line, lock, *defaults);
}

// ---------------------------------------------------------------------------
// start-up migration

int CMigrationSequence::migrateDBESXi()
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    m_currentVersion = CurrentVersion;
    // A writer killed between creating and renaming its temporary file left
    // it behind; the login record's copy holds the password.
    CRecordFile::removeTemporaries();
    const QStringList folders = trustedVersionFolders();

    if (loginFileSettled())
        return 0;
    WYN_INFO(QStringLiteral("The JSON file is empty"));

    if (folders.isEmpty())
        migrateFromLocalDatabase();
    else
        migrateFromVersionFolders(folders);
    return 0;
}

// The version folders of the work folder that hold an old database, when
// nobody but root could have put them there.
QStringList CMigrationSequence::trustedVersionFolders()
{
    const QString workFolder = CGlobal::g_engineTmpDir.canonicalPath();
    m_searchFolder = QDir(workFolder);
    QStringList folders;
    if (workFolder.isEmpty() || !trustedFolder(workFolder, QStringLiteral("work folder")))
        return folders;
    for (const QString& folder : getDirectoryList(m_searchFolder, DatabaseFile))
    {
        if (trustedFolder(m_searchFolder.absoluteFilePath(folder), QStringLiteral("version folder")))
            folders.append(folder);
    }
    return folders;
}

// True when there is nothing to migrate: a login file that reads is stamped
// with the running version, and one that does not read but cannot be moved
// aside stays as it is. A login file that does not read is kept aside, never
// replaced by what could be salvaged from it.
bool CMigrationSequence::loginFileSettled()
{
    CRecordFileLock lock(LoginRecord);
    if (stampLoginVersion(lock))
        return true;
    QString aside;
    if (!lock.keepDamagedAside(aside))
    {
        WYN_ERROR(QStringLiteral("The login file %1 cannot be read and could not be moved aside")
                      .arg(loginFilePath()));
        return true;
    }
    if (!aside.isEmpty())
        WYN_ERROR(QStringLiteral("The login file %1 cannot be read; it was kept as %2")
                      .arg(loginFilePath(), aside));
    return false;
}

// The login of the agent's own old database, read without changing it; null
// when there is none (a missing database is made). A database file that is not one is reported and kept.
QSharedPointer<CHIntent> CMigrationSequence::localDatabaseLogin()
{
    QFile file(WYN_LOCAL_DATABASE);
    if (!file.exists())
    {
        // A host without one gets the agent's local database, every table of
        // the record classes made in one commit; it holds no login yet.
        CGlobal::setDatabase();
        CDBConnectionPool::getInstance()->reset();
        return QSharedPointer<CHIntent>();
    }
    static const QByteArray sqliteHeader("SQLite format 3\0", 16);
    if (!file.open(QIODevice::ReadOnly) || file.read(sqliteHeader.size()) != sqliteHeader)
    {
        WYN_ERROR(QStringLiteral("The old database %1 is not an SQLite database; it is kept")
                      .arg(WYN_LOCAL_DATABASE));
        return QSharedPointer<CHIntent>();
    }
    file.close();
    // Only read here: no tables are made in a database that goes away next.
    CDBConnectionPool::getInstance()->setFileName(WYN_LOCAL_DATABASE);
    const QSharedPointer<CHIntent> record = findLoginRecord();
    CDBConnectionPool::getInstance()->reset();
    if (!record)
        WYN_ERROR(QStringLiteral("The old database %1 holds no login that can be read; it is kept")
                      .arg(WYN_LOCAL_DATABASE));
    return record;
}

void CMigrationSequence::migrateFromLocalDatabase()
{
    WYN_INFO(QStringLiteral("No previous version of WYN DB detected to migrate"));
    QSharedPointer<CHIntent> record = localDatabaseLogin();
    if (!record)
    {
        WYN_INFO(QStringLiteral("No entry in the DB..adding default values"));
        CRecordFileLock lock(LoginRecord);
        const QSharedPointer<CHIntent> login = lock.read();
        if (login)
        {
            WYN_INFO(QStringLiteral("JSON file is already present, updating the version"));
            login->amm(VersionMember, m_currentVersion);
            (void)writeLoginOrLog(__LINE__, lock, *login);
        }
        else if (writeDefaultLogin(lock, __LINE__))
        {
            WYN_INFO(QStringLiteral("written to JSON file"));
        }
        return;
    }

    bool ok = false;
    QString oldVersion = record->gs(VersionMember, ok);
    if (oldVersion.isEmpty())
    {
        WYN_INFO(QStringLiteral("l_wynVersionFromDB is empty"));
        return;
    }
    WYN_INFO(QStringLiteral("l_wynVersionFromDB is %1").arg(oldVersion));
    oldVersion.replace(QLatin1Char('_'), QLatin1Char('.'));
    m_currentVersion.replace(QLatin1Char('_'), QLatin1Char('.'));
    if (!migrationAllowed(m_currentVersion, oldVersion))
    {
        WYN_INFO(QStringLiteral("Migration not allowed from %1 to %2.").arg(oldVersion, m_currentVersion));
        return;
    }
    WYN_INFO(QStringLiteral("DB Migration allowed"));
    record->amm(VersionMember, m_currentVersion);
    if (!writeLoginFile(record))
    {
        WYN_ERROR(QStringLiteral("The old database %1 is kept").arg(WYN_LOCAL_DATABASE));
        return;
    }
    if (CGlobal::deleteFile(WYN_LOCAL_DATABASE))
        WYN_INFO(QStringLiteral("Deleted DB file"));
}

// Copies the old installation's key file beside the login file, replacing a
// copy there whole or not at all; readable by root alone, as it is a key.
// True when the key came with the login (or the folder holds none); false when
// it is there and was refused or not copied, so its folder must stay.
bool CMigrationSequence::carryKeyFile(const QString& folderPath)
{
    const QString keySource = folderPath + QStringLiteral("/") + KeyFile;
    struct stat st;
    if (::lstat(keySource.toUtf8().constData(), &st) != 0 && errno == ENOENT)
        return true;
    const bool keyTrusted = ::lstat(keySource.toUtf8().constData(), &st) == 0 && S_ISREG(st.st_mode) &&
                            st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!keyTrusted)
    {
        WYN_ERROR(QStringLiteral("Skipping key file %1: it is not a root-owned file writable only by root.")
                      .arg(keySource));
        return false;
    }
    QFile source(keySource);
    bool copied = source.open(QIODevice::ReadOnly);
    const QByteArray key = copied ? source.readAll() : QByteArray();
    copied =
        copied && source.error() == QFileDevice::NoError && CAtomicFile::replace(KeyFileTarget, key, 0600);
    if (copied)
        WYN_INFO(QStringLiteral("AES file copied successfully"));
    else
        WYN_ERROR(QStringLiteral("The key file %1 could not be copied to %2").arg(keySource, KeyFileTarget));
    return copied;
}

// A carried login is only of use with its key: without it the version folders
// stay, so the next run takes the key over once it can be read.
bool CMigrationSequence::carryLoginKey(const QString& folderPath)
{
    if (carryKeyFile(folderPath))
        return true;
    WYN_ERROR(QStringLiteral("The login's key was not taken over from %1; the version folders are kept")
                  .arg(folderPath));
    return false;
}

void CMigrationSequence::migrateFromVersionFolders(const QStringList& folders)
{
    const QString chosen = getCorrectVersionDBFile(folders);
    const QString folderPath = m_searchFolder.absoluteFilePath(chosen);
    QString oldVersion;
    if (!migrationAllowedFrom(chosen, oldVersion))
        return;
    WYN_INFO(QStringLiteral("Migration will be done from %1 to %2").arg(oldVersion, m_currentVersion));
    CDBConnectionPool::getInstance()->setFileName(folderPath + QStringLiteral("/") + DatabaseFile);
    QSharedPointer<CHIntent> record = findLoginRecord();
    bool carried = true;
    if (record)
    {
        record->amm(VersionMember, m_currentVersion);
        carried = writeLoginFile(record);
        CDBConnectionPool::getInstance()->reset();
        carried = carried && carryLoginKey(folderPath);
    }
    else
    {
        WYN_INFO(QStringLiteral("No entry in the DB..adding default values"));
        CRecordFileLock lock(LoginRecord);
        if (lock.read())
            WYN_INFO(QStringLiteral("WYN DB already initialised"));
        else if (writeDefaultLogin(lock, __LINE__))
            WYN_INFO(QStringLiteral("updated the JSON file"));
        else
            carried = false;
    }
    // Folders are retired only once their login is safely in the login file,
    // so a failed write is tried again at the next start.
    if (carried)
        retireFolders(folders);
}

// ---------------------------------------------------------------------------
// upgrade step

int CMigrationSequence::migrateDB()
{
    return migrateDBFrom(QCoreApplication::applicationDirPath() + QStringLiteral("/") +
                         QStringLiteral("../"));
}

int CMigrationSequence::migrateDBFrom(const QString& searchFolder)
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    m_currentVersion = CurrentVersion;
    m_searchFolder = QDir(searchFolder);
    m_currentVersion.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString runningFolder = m_searchFolder.absoluteFilePath(m_currentVersion);

    QStringList folders = getDirectoryList(m_searchFolder, DatabaseFile);
    if (folders.isEmpty())
        folders = getDirectoryList(m_searchFolder, LoginRecord + QStringLiteral(".json"));
    if (folders.isEmpty())
    {
        WYN_INFO(QStringLiteral("No previous version of WYN detected to migrate, migration is not needed."));
        return 0;
    }
    QString chosen = getCorrectVersionDBFile(folders);
    const QString oldDatabase = m_searchFolder.absoluteFilePath(chosen) + QStringLiteral("/") + DatabaseFile;
    QString oldVersion;
    if (!migrationAllowedFrom(chosen, oldVersion))
        return 0;

    if (isFromVersionLessThan270(oldVersion))
    {
        WYN_INFO(QStringLiteral("Migration will be done from %1 to %2").arg(oldVersion, m_currentVersion));
        CDBConnectionPool::getInstance()->setFileName(oldDatabase);
        CGlobal::setJsonFilesPath();
        QSharedPointer<CHIntent> record = findLoginRecord();
        bool carried = true;
        if (record)
        {
            if (record->amm(VersionMember, CurrentVersion))
                WYN_INFO(QStringLiteral("Updated the version in the JSON file"));
            carried = writeLoginFile(record);
        }
        CDBConnectionPool::getInstance()->reset();
        // The login's password is encrypted under the key of its own folder.
        carried = carried && (!record || carryLoginKey(m_searchFolder.absoluteFilePath(chosen)));
        if (!carried)
        {
            // The installer must learn that the controller login is not there.
            WYN_ERROR(QStringLiteral("The login of %1 was not carried over").arg(chosen));
            return 1;
        }
        retireFolders(folders);
        return 0;
    }

    WYN_INFO(QStringLiteral("Version is greater than or equal to 270"));
    chosen = oldVersion;
    chosen.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString source =
        m_searchFolder.absoluteFilePath(chosen) + QStringLiteral("/") + LoginRecord + QStringLiteral(".json");
    const QString target = runningFolder + QStringLiteral("/") + LoginRecord + QStringLiteral(".json");
    WYN_INFO(QStringLiteral("Paths are %1 %2").arg(source, target));
    if (CGlobal::copyFile(source, target, false))
        WYN_INFO(QStringLiteral("File copied successfully"));
    CRecordFileLock lock(LoginRecord);
    stampLoginVersion(lock);
    return 0;
}
