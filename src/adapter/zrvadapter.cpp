#include "zrvadapter.h"

#include "atomicfile.h"
#include "baselineuricredentials.h"
#include "constants.h"
#include "cryptointerfacelinux.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "global_p.h"
#include "hintent.h"
#include "logger.h"
#include "nimotaskqueuens.h"
#include "operatingsystemsettingsns.h"
#include "pnvtasksettingsns.h"
#include "recordfile.h"
#include "redfishlib.h"
#include "tasksettingsns.h"
#include "wynnimodetails.h"

#include "AppInfo.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "zrvadapter.cpp"

namespace
{

const QString LoginRecord = QStringLiteral("CWYNNimoDetails");
const QString LockFileName = QStringLiteral("nimorest.lock");
const QString KeyFilePath = WYN_RECORD_FOLDER + QStringLiteral("wyn_aes");
const QString ConnectionsBusyText = QStringLiteral("Maximum number of connections are already established");
const QString MinimumFirmwareText = QStringLiteral("2.30");
// Lowest firmware of generation 4 that the agent works with, in hundredths.
const int MinimumFirmwareHundredths = 230;
const QString RequiredDetailsText =
    QStringLiteral("The configuration changes for the command will be saved once the details are provided");

// The lower-case page names the page operations address.
const QString SettingsPage = CVNTOOLS_SETTINGS_NS.toLower();
const QString TaskSettingsPage = CVNTOOLS_TASKSETTINGS_NS.toLower();
const QString InventoryPage = CVNTOOLS_SYSTEM_INVENTORY_NS.toLower();
const QString ManagerPage = OS_SETTINGS_NS.toLower();
const QString ManagerBaselinePage = OS_FWSETTINGS_NS.toLower();
const QString ManagerTaskSettingsPage = OS_PNVTASKSETTINGS_NS.toLower();
const QString TaskQueuePage = NIMO_TASK_QUEUE.toLower();

bool isWrite(const QString& op)
{
    return op.compare(REST_PATCH, Qt::CaseInsensitive) == 0 ||
           op.compare(REST_PUT, Qt::CaseInsensitive) == 0 || op.compare(REST_POST, Qt::CaseInsensitive) == 0;
}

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

QString textMember(const CHIntent& object, const QString& name)
{
    bool ok = false;
    const QString value = object.gs(name, ok);
    return ok ? value : QString();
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
    const QSharedPointer<CHIntent> settings = CRecordFile::read(QStringLiteral("CWYNSettingsData"));
    bool ok = false;
    return !settings.isNull() &&
           CBaselineUriCredentials::isProtected(settings->gs(QStringLiteral("UriBaseline"), ok));
}

// The login record holds secrets: owner-only, whatever mode an older file had.
bool writeLoginRecord(const CRecordFileLock& lock, const CHIntent& record)
{
    return ensurePrivateRecordFolder() && lock.write(record, 0600);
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

// The REST lock file, shared by an adapter and its copies; closed with the
// last of them.
class CZRVAdapter::LockFile
{
public:
    explicit LockFile(int fd) : m_fd(fd) {}
    ~LockFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int m_fd;
};

QString CZRVAdapter::Nimomsgid;

// ===================================================================== construction

CZRVAdapter::CZRVAdapter(QString programDir, bool offlineFlag, bool isKyv10)
    : CZRVAdapter(programDir, offlineFlag, isKyv10, REST_RETRY_WAIT_MS)
{
}

CZRVAdapter::CZRVAdapter(QString programDir, bool, bool isKyv10, int retryWaitMs, RedfishLibFactory factory)
    : m_appdirpath(programDir), m_virtualmediapathfound(false), m_nsinitialized(false), m_iskyv10(isKyv10),
      m_aeskeyfile(KeyFilePath), m_messageshown(false), m_cryptointerface(nullptr), m_redfishlib(nullptr),
      m_redfishlibready(false), m_lockfd(-1), m_retryWaitMs(retryWaitMs),
      m_redfishLibFactory(std::move(factory))
{
    initCVNRESTLock();
    fillUriSet();
}

CZRVAdapter::CZRVAdapter(const CZRVAdapter& other)
    : m_cryptointerface(nullptr), m_redfishlib(nullptr), m_redfishlibready(false), m_lockfd(-1)
{
    copyFrom(other);
}

CZRVAdapter& CZRVAdapter::operator=(const CZRVAdapter& other)
{
    if (&other == this)
        return *this;
    releaseOwned();
    copyFrom(other);
    return *this;
}

CZRVAdapter::~CZRVAdapter()
{
    releaseOwned();
}

void CZRVAdapter::copyFrom(const CZRVAdapter& other)
{
    m_appdirpath = other.m_appdirpath;
    m_settingsjsonfile = other.m_settingsjsonfile;
    m_cvnwynuri = other.m_cvnwynuri;
    m_ossettingsuri = other.m_ossettingsuri;
    m_virtualmediapath = other.m_virtualmediapath;
    m_virtualmediapathfound = other.m_virtualmediapathfound;
    m_nsinitialized = other.m_nsinitialized;
    m_iskyv10 = other.m_iskyv10;
    m_provideruri = other.m_provideruri;
    m_manageruri = other.m_manageruri;
    m_registryenuri = other.m_registryenuri;
    m_registryjpuri = other.m_registryjpuri;
    m_schemaenuri = other.m_schemaenuri;
    m_settingsschemaenuri = other.m_settingsschemaenuri;
    m_tasksettingsschemaenuri = other.m_tasksettingsschemaenuri;
    m_inventoryschemaenuri = other.m_inventoryschemaenuri;
    m_schemajpuri = other.m_schemajpuri;
    m_settingsschemajpuri = other.m_settingsschemajpuri;
    m_tasksettingsschemajpuri = other.m_tasksettingsschemajpuri;
    m_inventoryschemajpuri = other.m_inventoryschemajpuri;
    m_datetimeuri = other.m_datetimeuri;
    m_providerfile = other.m_providerfile;
    m_registryenfile = other.m_registryenfile;
    m_registryjpfile = other.m_registryjpfile;
    m_schemafile = other.m_schemafile;
    m_settingsschemafile = other.m_settingsschemafile;
    m_tasksettingsschemafile = other.m_tasksettingsschemafile;
    m_inventoryschemafile = other.m_inventoryschemafile;
    m_oemword = other.m_oemword;
    m_aeskeyfile = other.m_aeskeyfile;
    m_messageshown = other.m_messageshown;
    m_nimousername = other.m_nimousername;
    m_nimopassword = other.m_nimopassword;
    m_certificatepath = other.m_certificatepath;
    m_privatekeypath = other.m_privatekeypath;
    m_privatekeypassword = other.m_privatekeypassword;
    m_virtualmediapaths = other.m_virtualmediapaths;
    // The copy makes its own key object and client when it needs them.
    m_cryptointerface = nullptr;
    m_redfishlib = nullptr;
    m_redfishlibready = false;
    m_lockfd = other.m_lockfd;
    m_lockfile = other.m_lockfile;
    m_retryWaitMs = other.m_retryWaitMs;
    m_redfishLibFactory = other.m_redfishLibFactory;
}

void CZRVAdapter::releaseOwned()
{
    delete m_cryptointerface;
    m_cryptointerface = nullptr;
    // Releasing the client logs out of the controller, a controller call
    // like any other.
    if (m_redfishlib)
    {
        const bool locked = lockCVNREST() == 0;
        delete m_redfishlib;
        m_redfishlib = nullptr;
        if (locked)
            unlockCVNREST();
    }
    m_redfishlibready = false;
    uninitCVNRESTLock();
}

void CZRVAdapter::fillUriSet()
{
    const bool redfish = m_iskyv10;
    auto pick = [redfish](const char* kyv10, const char* legacy)
    { return QString::fromLatin1(redfish ? kyv10 : legacy); };
    m_provideruri = pick("/redfish/v1/Providers/", "/rest/v1/Providers");
    m_manageruri = pick("/redfish/v1/Managers/", "/rest/v1/Managers");
    m_registryenuri = pick("/redfish/v1/registrystore/registries/en/wynreg.v2_7_1.wynreg/",
                           "/rest/v1/registrystore/registries/en/wynreg.2.7.1");
    m_registryjpuri = pick("/redfish/v1/registrystore/registries/jp/wynreg.v2_7_1.wynreg/",
                           "/rest/v1/registrystore/registries/jp/wynreg.2.7.1");
    m_schemaenuri = pick("/redfish/v1/schemastore/en/WYN.v2_7_1.json/", "/rest/v1/schemastore/en/wyn.2.7.1");
    m_settingsschemaenuri = pick("/redfish/v1/schemastore/en/WYNSettings.v2_7_1.json/",
                                 "/rest/v1/schemastore/en/wynsettings.2.7.1");
    m_tasksettingsschemaenuri = pick("/redfish/v1/schemastore/en/WYNTaskSettings.v2_7_1.json/",
                                     "/redfish/v1/schemastore/en/WYNTaskSettings.2.7.1");
    m_inventoryschemaenuri = pick("/redfish/v1/schemastore/en/WYNSystemInventory.v2_7_1.json/",
                                  "/rest/v1/schemastore/en/wynsysteminventory.2.7.1");
    m_schemajpuri = pick("/redfish/v1/schemastore/jp/WYN.v2_7_1.json/", "/rest/v1/schemastore/jp/wyn.2.7.1");
    m_settingsschemajpuri = pick("/redfish/v1/schemastore/jp/WYNSettings.v2_7_1.json/",
                                 "/rest/v1/schemastore/jp/wynsettings.2.7.1");
    m_tasksettingsschemajpuri = pick("/redfish/v1/schemastore/jp/WYNTaskSettings.v2_7_1.json/",
                                     "/redfish/v1/schemastore/jp/WYNTaskSettings.2.7.1");
    m_inventoryschemajpuri = pick("/redfish/v1/schemastore/jp/WYNSystemInventory.v2_7_1.json/",
                                  "/rest/v1/schemastore/jp/wynsysteminventory.2.7.1");
    m_datetimeuri = pick("/redfish/v1/Managers/1/DateTime/", "/rest/v1/Managers/1/DateTime");
    m_cvnwynuri = pick("/redfish/v1/systems/1/cvnwyn/", "/rest/v1/systems/1/cvnwyn");
    m_ossettingsuri =
        pick("/redfish/v1/systems/1/cvnserversettings/", "/rest/v1/systems/1/cvnserversettings");
    m_providerfile = pick("../schemas/WYNProvider_Kyv10.json", "../schemas/WYNProvider.json");
    m_registryenfile = pick("../schemas/WYNRegistryEN_Redfish_zipped.json.gz",
                            "../schemas/WYNRegistryEN_Legacy_zipped.json.gz");
    m_registryjpfile = pick("../schemas/WYNRegistryJP_Redfish_zipped.json.gz",
                            "../schemas/WYNRegistryJP_Legacy_zipped.json.gz");
    m_schemafile =
        pick("../schemas/WYNSchema_Redfish_zipped.json.gz", "../schemas/WYNSchema_Legacy_zipped.json.gz");
    m_settingsschemafile = pick("../schemas/WYNSettingsSchema_Redfish_zipped.json.gz",
                                "../schemas/WYNSettingsSchema_Legacy_zipped.json.gz");
    m_tasksettingsschemafile = pick("../schemas/WYNTasksettings_Redfish_zipped.json.gz",
                                    "../schemas/WYNTasksettings_Legacy_zipped.json.gz");
    m_inventoryschemafile = pick("../schemas/WYNSystemInventorySchema_Redfish_zipped.json.gz",
                                 "../schemas/WYNSystemInventorySchema_Legacy_zipped.json.gz");
    m_settingsjsonfile = pick("../schemas/WYNSettings_Kyv10.json", "../schemas/WYNSettings.json");
    m_oemword = QStringLiteral("Cvn");
}

// ===================================================================== REST lock

void CZRVAdapter::initCVNRESTLock()
{
    // The work folder is set up at start-up; an adapter built before that (a
    // record-store test, for one) has no lock and every controller call fails.
    const QString folder = CGlobal::g_engineTmpDir.path();
    QString lockPath;
    if (folder.isEmpty() || folder == QLatin1String("."))
    {
        WYN_ERROR(QStringLiteral("Unable to get temp path"));
    }
    else
    {
        if (!QDir(folder).exists())
        {
            // Made private to root, as the agent's work folder is.
            if (QDir().mkpath(folder))
                ::chmod(folder.toUtf8().constData(), 0700);
        }
        if (QDir(folder).exists())
            lockPath = QDir(folder).absoluteFilePath(LockFileName);
        else
            WYN_ERROR(QStringLiteral("Unable to get temp path"));
    }
    m_lockfd = lockPath.isEmpty()
                   ? -1
                   : ::open(lockPath.toUtf8().constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (m_lockfd == -1)
    {
        WYN_ERROR(QStringLiteral("Unable to create %1 file").arg(lockPath));
        m_lockfile.reset();
        return;
    }
    m_lockfile = std::make_shared<LockFile>(m_lockfd);
}

void CZRVAdapter::uninitCVNRESTLock()
{
    // The descriptor closes with the last adapter that shares it.
    m_lockfile.reset();
    m_lockfd = -1;
}

int CZRVAdapter::lockCVNREST()
{
    if (m_lockfd == -1)
        return 1;
    int rc;
    do
        rc = ::flock(m_lockfd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : 1;
}

int CZRVAdapter::unlockCVNREST()
{
    if (m_lockfd == -1)
        return 1;
    return ::flock(m_lockfd, LOCK_UN) == 0 ? 0 : 1;
}

// ===================================================================== request road

void CZRVAdapter::clearNimomsgid()
{
    Nimomsgid.clear();
}

void CZRVAdapter::makeRedfishLib(const QString& userName, const QString& password)
{
    delete m_redfishlib;
    m_redfishlib = m_redfishLibFactory ? m_redfishLibFactory(userName, password, m_iskyv10, m_certificatepath,
                                                             m_privatekeypath, m_privatekeypassword)
                                       : new CRedfishLib(userName, password, m_iskyv10, m_certificatepath,
                                                         m_privatekeypath, m_privatekeypassword);
    m_redfishlibready = m_redfishlib != nullptr;
}

void CZRVAdapter::ensureRedfishLib()
{
    if (m_redfishlibready && m_redfishlib)
        return;
    QString user, password;
    getNimoCredentials(user, password);
    makeRedfishLib(user, password);
}

bool CZRVAdapter::isFinalAnswer(FinalAnswer final, int result, const QByteArray& body)
{
    switch (final)
    {
    case FinalAnswer::NotFound:
        return result == RC_REST_NOT_FOUND;
    case FinalAnswer::MediaBusy:
        return result == RC_REST_BAD_REQUEST &&
               QString::fromUtf8(body).contains(ConnectionsBusyText, Qt::CaseInsensitive);
    case FinalAnswer::None:
        break;
    }
    return false;
}

int CZRVAdapter::runRedfishLib(QString op, QString uri, QByteArray& body, QString payload, QString& etag,
                               FinalAnswer final)
{
    // No reply, no ETag: a null text tells the local store that none was given.
    etag = QString();
    if (lockCVNREST() != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to lock nimorest.lock"));
        return RC_FAILURE;
    }
    ensureRedfishLib();
    if (!m_redfishlib)
    {
        unlockCVNREST();
        return RC_FAILURE;
    }
    int result = RC_FAILURE;
    bool completed = false;
    // Said for this call only, whichever way the loop ends.
    struct NotFoundIsAnswer
    {
        CRedfishLib* lib;
        ~NotFoundIsAnswer() { lib->setNotFoundIsAnswer(false); }
    } const notFoundScope{m_redfishlib};
    m_redfishlib->setNotFoundIsAnswer(final == FinalAnswer::NotFound);
    for (int attempt = 1; attempt <= REST_ATTEMPTS; ++attempt)
    {
        result = m_redfishlib->executeRedfishCall(op, uri, payload, body, etag, 0);
        if (result == 0 || result == 19)
        {
            completed = true;
            break;
        }
        if (result == 124 || result == 21 || result == 123)
        {
            unlockCVNREST();
            return result;
        }
        if (isFinalAnswer(final, result, body))
        {
            if (final == FinalAnswer::NotFound)
                WYN_INFO(QStringLiteral("%1 does not exist on the controller (404)").arg(uri));
            else
                WYN_ERROR(QStringLiteral("REST call failed, the virtual media is busy; the call is not "
                                         "retried\n"));
            unlockCVNREST();
            return result;
        }
        // The channel has already waited for the controller in vain; more
        // attempts would only stretch the outage over every call.
        if (m_redfishlib->isNimoUnreachable())
        {
            WYN_ERROR(QStringLiteral("REST call failed, Nimo is not answering; the call is not retried\n"));
            unlockCVNREST();
            return result;
        }
        WYN_ERROR(QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time\n").arg(attempt));
        QThread::msleep(static_cast<unsigned long>(m_retryWaitMs));
    }
    unlockCVNREST();
    if (!completed)
        return result;
    // A delete answered "no content" is a completed delete.
    if (result == 19 && op.compare(REST_DELETE, Qt::CaseInsensitive) == 0)
        return RC_SUCCESS;
    // The caller gets the resource as it now stands, with its fresh ETag.
    if (isWrite(op))
        return runRedfishLib(REST_GET, uri, body, payload, etag);
    return result;
}

void CZRVAdapter::recordErrorMessageId(const QByteArray& body)
{
    const int brace = body.indexOf('{');
    if (brace < 0)
        return;
    const QSharedPointer<CHIntent> reply = CHIntent::toHIntentFromJson(QString::fromUtf8(body.mid(brace)));
    if (reply.isNull())
        return;
    bool ok = false;
    const QSharedPointer<CHIntent> error = reply->gh(QStringLiteral("error"), ok);
    if (!ok || error.isNull())
        return;
    const QList<QSharedPointer<CHIntent>> details = error->ghl(QStringLiteral("@Message.ExtendedInfo"), ok);
    if (!ok || details.isEmpty() || details.first().isNull())
    {
        WYN_INFO(QStringLiteral("No error details in response"));
        return;
    }
    const QString id = details.first()->gs(QStringLiteral("MessageId"), ok);
    if (ok)
        Nimomsgid = id;
    WYN_INFO(QStringLiteral("Nimo Error Msg ID is %1").arg(ok ? id : QString()));
}

int CZRVAdapter::performZRVcalls(QString op, QString uri, QByteArray& body, QString& etag,
                                 const CHIntent& object, FinalAnswer final)
{
    WYN_INFO(QStringLiteral("Performing %1 onto %2").arg(op, uri));
    const int result = runRedfishLib(op, uri, body, object.toJsonFromHIntent(), etag, final);
    if (result == 0)
        return result;
    // The manager's request page is often absent; its 404 is no error.
    if (op.compare(REST_GET, Qt::CaseInsensitive) == 0 && uri.contains(OS_SETTINGS_NS, Qt::CaseInsensitive))
        return result;
    recordErrorMessageId(body);
    return result;
}

int CZRVAdapter::performZRVcallsForGZip(QString op, QString uri, QByteArray& body, char* data, int length)
{
    Q_UNUSED(body);
    WYN_INFO(QStringLiteral("Performing %1 onto %2").arg(op, uri));
    if (lockCVNREST() != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to lock nimorest.lock"));
        return RC_FAILURE;
    }
    ensureRedfishLib();
    int result = RC_FAILURE;
    if (m_redfishlib)
        result = m_redfishlib->executeUpdateGZip(uri, data, length, m_iskyv10);
    unlockCVNREST();
    // An upload answered "no content" is a completed upload.
    return result == 19 ? RC_SUCCESS : result;
}

QString CZRVAdapter::pageUri(const QString& pageName, const QString& subPageName, bool forGet) const
{
    auto join = [](const QString& base, const QString& name)
    {
        if (base.endsWith(OS_SETTINGS_URI_END_REDFISH, Qt::CaseInsensitive) ||
            base.endsWith(CVNTOOLS_URI_END_REDFISH, Qt::CaseInsensitive))
            return base + name + QLatin1Char('/');
        return base + QLatin1Char('/') + name;
    };
    if (pageName == ManagerPage)
    {
        if (subPageName.isEmpty())
            return m_ossettingsuri;
        if (subPageName.compare(OS_PNVTASKSETTINGS_NS, Qt::CaseInsensitive) == 0)
            return join(m_ossettingsuri, CVNTOOLS_TASKSETTINGS_NS);
        return join(m_ossettingsuri, subPageName);
    }
    if (forGet && pageName == TaskQueuePage)
        return UPDATETASKQUEUE_URI;
    if (pageName.isEmpty())
        return m_cvnwynuri;
    return join(m_cvnwynuri, pageName);
}

int CZRVAdapter::putPatch(CHIntent* object, QString pageName, QString op, QString& etag, QString subPageName)
{
    if (!object)
        return RC_FAILURE;
    QByteArray body;
    return performZRVcalls(op, pageUri(pageName, subPageName, false), body, etag, *object);
}

int CZRVAdapter::get(QString pageName, CHIntent& object, QString& etag, QString subPageName,
                     FinalAnswer final)
{
    QSharedPointer<CHIntent> page;
    const int result = funcZRVGet(pageUri(pageName, subPageName, true), page, etag, false, final);
    if (result != 0)
        return result;
    // The object keeps its own class and record name.
    const QString name = object.getName();
    object = *page;
    object.setName(name);
    return 0;
}

int CZRVAdapter::funcZRVGet(QString uri, QSharedPointer<CHIntent>& object, QString& etag, bool,
                            FinalAnswer final)
{
    QByteArray body;
    const int result = performZRVcalls(REST_GET, uri, body, etag, CHIntent(), final);
    if (result != 0)
        return result;
    const int brace = body.indexOf('{');
    if (brace < 0)
        return RC_FAILURE;
    const QString text = QString::fromUtf8(body.mid(brace));
    if (text.isEmpty())
        return RC_FAILURE;
    // A reply that does not parse leaves the caller's object as it was.
    QSharedPointer<CHIntent> parsed = CHIntent::toHIntentFromJson(text);
    if (parsed.isNull())
        return RC_FAILURE;
    object = parsed;
    return RC_SUCCESS;
}

int CZRVAdapter::executeRawGetCommand(QString uri, QSharedPointer<CHIntent>& object, QString& etag)
{
    return funcZRVGet(uri, object, etag, false);
}

int CZRVAdapter::executeRawPatchCommand(QSharedPointer<CHIntent> object, QString uri, bool, QString& etag)
{
    if (object.isNull())
        return RC_FAILURE;
    QByteArray body;
    return performZRVcalls(REST_PATCH, uri, body, etag, *object);
}

int CZRVAdapter::executeRawPutCommand(QSharedPointer<CHIntent> object, QString uri, QString& etag, bool)
{
    if (object.isNull())
        return RC_FAILURE;
    QByteArray body;
    return performZRVcalls(REST_PUT, uri, body, etag, *object);
}

int CZRVAdapter::deleteSession(QString& etag)
{
    Q_UNUSED(etag);
    if (!m_redfishlib)
        return RC_FAILURE;
    if (lockCVNREST() != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to lock nimorest.lock"));
        return RC_FAILURE;
    }
    // The client's logout ends its session on the controller.
    delete m_redfishlib;
    m_redfishlib = nullptr;
    m_redfishlibready = false;
    unlockCVNREST();
    return RC_SUCCESS;
}

bool CZRVAdapter::copySingleMemberFromHIntent(CHIntent& source, CHIntent& target, QString member,
                                              MemberType type)
{
    bool found = false;
    switch (type)
    {
    case MT_BOOL:
        target.amm(member, source.gb(member, found));
        break;
    case MT_INT:
        target.amm(member, source.gi(member, found));
        break;
    case MT_DOUBLE:
        target.amm(member, source.gd(member, found));
        break;
    case MT_STRING:
        target.amm(member, source.gs(member, found));
        break;
    case MT_LONGLONG:
        target.amm(member, static_cast<long long>(source.gll(member, found)));
        break;
    case MT_HINTENT:
        target.amm(member, source.gh(member, found), true);
        break;
    case MT_HINTENTLIST:
        target.amm(member, source.ghl(member, found), true);
        break;
    default:
        return false;
    }
    return found;
}

bool CZRVAdapter::getHIntentFromJSONFile(QString path, CHIntent& object)
{
    WYN_INFO(QStringLiteral("inside getHIntentFromJSONFile"));
    QString text;
    if (!CGlobal::readFromFile(text, path))
        return true;
    const QSharedPointer<CHIntent> parsed = CHIntent::toHIntentFromJson(text);
    if (parsed.isNull())
        return true;
    object = *parsed;
    return false;
}

// ===================================================================== stored login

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
    // Making the client logs in over the channel: a controller call.
    if (lockCVNREST() != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to lock nimorest.lock"));
        return;
    }
    makeRedfishLib(userName, password);
    unlockCVNREST();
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
    if (lockCVNREST() != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to lock nimorest.lock"));
        return;
    }
    QString user, password;
    getNimoCredentials(user, password);
    makeRedfishLib(user, password);
    unlockCVNREST();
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
    if (m_redfishlib)
    {
        const bool locked = lockCVNREST() == 0;
        delete m_redfishlib;
        m_redfishlib = nullptr;
        if (locked)
            unlockCVNREST();
    }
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
    WYN_DEBUG(QStringLiteral("Export the passphrase"));
    QString passPhrase;
    result = m_cryptointerface->exportKey(CCryptoInterface::PassPhrase, passPhrase, false);
    if (result != 0)
        return result;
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
    int result = m_cryptointerface->importKey(CCryptoInterface::PassPhrase,
                                              textMember(*record, QStringLiteral("passphrase")), false);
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
        if (record.isNull())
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

// ===================================================================== controller queries

int CZRVAdapter::tpmCheck()
{
    if (lockCVNREST() != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to lock nimorest.lock"));
        return TPM_CHECK_LOCK_FAILED;
    }
    // The TPM state comes from the host's SMBIOS table and needs no login.
    const int result = m_redfishlib ? m_redfishlib->getTPMState() : (cvnsrv::System::IsTPMEnabled() ? 0 : 1);
    unlockCVNREST();
    return result;
}

RetCode CZRVAdapter::getNimoFirmwareVersion(int& generation, float& version, QString& etag, bool ownChannel)
{
    Q_UNUSED(etag);
    if (lockCVNREST() != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to lock nimorest.lock"));
        return RC_FAILURE;
    }
    RetCode result = RC_FAILURE;
    if (ownChannel)
    {
        result = CRedfishLib::getNimoFirmwareVersionStatic(generation, version);
    }
    else
    {
        ensureRedfishLib();
        if (m_redfishlib)
            result = m_redfishlib->getNimoFirmwareVersion(generation, version);
    }
    unlockCVNREST();
    return result;
}

int CZRVAdapter::versionHundredths(float version)
{
    return qRound(static_cast<double>(version) * 100.0);
}

RetCode CZRVAdapter::NimoversionAndKQZcheck(QString& etag)
{
    int generation = 0;
    float version = 0.0f;
    const RetCode result = getNimoFirmwareVersion(generation, version, etag, false);
    if (result != 0)
        return result;
    if (generation > 4)
        return RC_SUCCESS;
    if (generation == 4)
        return versionHundredths(version) >= MinimumFirmwareHundredths ? RC_SUCCESS : NIMO_VERSION_TOO_OLD;
    return NIMO_VERSION_TOO_OLD;
}

void CZRVAdapter::NimoversionAndKQZcheckMessaging()
{
    QString etag;
    QString message;
    QString state;
    if (NimoversionAndKQZcheck(etag) == NIMO_VERSION_TOO_OLD)
        message =
            QStringLiteral("Current Nimo version is less than v%1. Upgrade Nimo firmware to v%1 or higher")
                .arg(MinimumFirmwareText);
    else if (!CGlobal::isVESKDriverAvailable())
        message = QStringLiteral(
            "Nimo Channel Interface Driver is not installed; WYN cannot function with out Nimo "
            "Channel Interface Driver");
    else if (!m_iskyv10)
        message =
            QStringLiteral("Unable to read Nimo version details. Ensure that Nimo version is v%1 or higher")
                .arg(MinimumFirmwareText);
    else if (getSecurityStatus(state) == 0 &&
             state.compare(QLatin1String("Production"), Qt::CaseInsensitive) != 0)
        message = QStringLiteral(
            "Nimo is in a higher security mode. WYN needs credentials to communicate with Nimo. Use wyn -set "
            "nimousername=<username> nimopassword=<password> to set the Nimo credentials. If Nimo is in CAC "
            "mode, "
            "then use wyn -addcertificate <path_to_certificate_file> to set the certificate details");
    else
        message = QStringLiteral(
            "Communication to Nimo failed. If Nimo is configured in any of the higher security modes, then "
            "use wyn "
            "-set nimousername=<username> nimopassword=<password> to set the Nimo credentials. If Nimo is in "
            "CAC "
            "mode, then use wyn -addcertificate <path_to_certificate_file> to set the certificate details");
    if (m_messageshown)
        return;
    m_messageshown = true;
    CGlobal::printOnConsole(message);
    CGlobal::printOnConsole(RequiredDetailsText);
}

RetCode CZRVAdapter::getSecurityStatus(QString& state)
{
    if (lockCVNREST() != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to lock nimorest.lock"));
        return RC_FAILURE;
    }
    ensureRedfishLib();
    RetCode result = RC_FAILURE;
    if (m_redfishlib)
        result = m_redfishlib->getNimoSecurityState(state) ? RC_FAILURE : RC_SUCCESS;
    unlockCVNREST();
    return result;
}

QString CZRVAdapter::getNimoTime(QString& etag)
{
    QSharedPointer<CHIntent> object;
    if (funcZRVGet(m_datetimeuri, object, etag, false) != 0 || object.isNull())
    {
        WYN_INFO(QStringLiteral("Unable to get NIMO Time at this moment."));
        return QString();
    }
    return textMember(*object, QStringLiteral("DateTime"));
}

bool CZRVAdapter::isNIMOAccessible(QString& etag)
{
    QSharedPointer<CHIntent> object;
    return funcZRVGet(m_manageruri, object, etag, false) == 0;
}

RetCode CZRVAdapter::getCACStatus(bool& certificateLoginEnabled, bool& strictCACModeEnabled)
{
    QByteArray body;
    QString etag;
    const int result = performZRVcalls(REST_GET, CERTIFICATE_URI, body, etag, CHIntent());
    if (result != 0)
        return result;
    const int brace = body.indexOf('{');
    if (brace < 0)
        return RC_FAILURE;
    const QString text = QString::fromUtf8(body.mid(brace));
    const QSharedPointer<CHIntent> object =
        text.isEmpty() ? QSharedPointer<CHIntent>() : CHIntent::toHIntentFromJson(text);
    if (object.isNull())
        return RC_FAILURE;
    bool ok = false;
    const bool login = object->gb(CERTIFICATE_LOGIN_ENABLED, ok);
    certificateLoginEnabled = ok && login;
    const bool strict = object->gb(STRICT_CAC_MODE_ENABLED, ok);
    strictCACModeEnabled = ok && strict;
    WYN_INFO(QStringLiteral("isCertificateLoginEnabled is - %1 and isStrictCACModeEnabled is - %2")
                 .arg(certificateLoginEnabled ? 1 : 0)
                 .arg(strictCACModeEnabled ? 1 : 0));
    return RC_SUCCESS;
}

RetCode CZRVAdapter::executeDownloadCommand(QString source, QString destination, bool)
{
    WYN_INFO(QStringLiteral("Performing component download from %1 to path %2").arg(source, destination));
    QByteArray body;
    QString etag;
    return runRedfishLib(REST_DOWNLOADCOMP, source, body, destination, etag);
}

// ===================================================================== namespace pages

QString CZRVAdapter::stagingDirectory()
{
    // The agent's private work folder, never a folder under the shared /tmp.
    QString folder = CGlobal::g_engineTmpDir.path();
    if (folder.isEmpty() || folder == QLatin1String("."))
        folder = QStringLiteral("/var/tmp/wyn");
    return QDir(QDir(folder).absolutePath()).absoluteFilePath(STAGING_DIRECTORY_NAME);
}

RetCode CZRVAdapter::putCVNToolsNS(CCVNToolsNS& page, QString& etag)
{
    if (!page.isValid())
    {
        WYN_INFO(QStringLiteral("Failed to put into cvnwyn name space"));
        return RC_FAILURE;
    }
    return putPatch(&page, QString(), REST_PUT, etag, QString());
}

RetCode CZRVAdapter::initCVNToolsNS(CCVNToolsNS& page, QString& etag)
{
    page.amm(QStringLiteral("StagingDirectory"), stagingDirectory());
    page.amm(QStringLiteral("ServiceVersion"), QStringLiteral(WYN_VERSION_FOUR_PART));
    return putCVNToolsNS(page, etag);
}

RetCode CZRVAdapter::putCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString& etag)
{
    if (!page.isValid())
    {
        WYN_INFO(QStringLiteral("Failed to put into wyn settings name space"));
        return RC_FAILURE;
    }
    return putPatch(&page, SettingsPage, REST_PUT, etag, QString());
}

RetCode CZRVAdapter::initCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString& etag)
{
    return putCVNToolsSettingsNS(page, etag);
}

RetCode CZRVAdapter::putCVNToolsTasksettingsNS(CTaskSettingsNS& page, QString& etag)
{
    return putPatch(&page, TaskSettingsPage, REST_PUT, etag, QString());
}

RetCode CZRVAdapter::putTaskSettingsNS(CTaskSettingsNS& page, QString& etag)
{
    return putCVNToolsTasksettingsNS(page, etag);
}

QString CZRVAdapter::programFile(const QString& relativeName) const
{
    return QDir::cleanPath(QDir(m_appdirpath).absoluteFilePath(relativeName));
}

RetCode CZRVAdapter::initCVNToolsTasksettingsNS(CTaskSettingsNS& page)
{
    const QString path = programFile(CVNWYN_TASKSETTINGS_JSON);
    if (getHIntentFromJSONFile(path, page))
    {
        WYN_INFO(QStringLiteral("Failed to read initial values from %1").arg(path));
        return RC_FAILURE;
    }
    QString etag;
    return putCVNToolsTasksettingsNS(page, etag);
}

RetCode CZRVAdapter::putCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page, QString& etag)
{
    return putPatch(&page, InventoryPage, REST_PUT, etag, QString());
}

RetCode CZRVAdapter::initCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page, QString& etag)
{
    return putCVNToolsSystemInventoryNS(page, etag);
}

RetCode CZRVAdapter::patchPNVTaskSettingsNS(CPNVTaskSettingsNS& page, QString& etag)
{
    return putPatch(&page, ManagerPage, REST_PATCH, etag, ManagerTaskSettingsPage);
}

RetCode CZRVAdapter::patchMember(CHIntent& page, const QString& pageName, const QString& subPageName,
                                 const QString& member, MemberType type, QString& etag)
{
    CHIntent one;
    if (!copySingleMemberFromHIntent(page, one, member, type))
        return RC_FAILURE;
    return putPatch(&one, pageName, REST_PATCH, etag, subPageName);
}

RetCode CZRVAdapter::patchCVNToolsNS(CCVNToolsNS& page, QString member, MemberType type, QString& etag)
{
    return patchMember(page, QString(), QString(), member, type, etag);
}

RetCode CZRVAdapter::patchCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString member, MemberType type,
                                             QString& etag)
{
    return patchMember(page, SettingsPage, QString(), member, type, etag);
}

RetCode CZRVAdapter::patchTaskSettingsNS(CTaskSettingsNS& page, QString member, MemberType type,
                                         QString& etag)
{
    return patchMember(page, TaskSettingsPage, QString(), member, type, etag);
}

RetCode CZRVAdapter::patchOperatingSystemSettingsNS(COperatingSystemSettingsNS& page, QString member,
                                                    MemberType type, QString& etag)
{
    return patchMember(page, ManagerPage, ManagerBaselinePage, member, type, etag);
}

RetCode CZRVAdapter::validatedRead(CHIntent& page, CHIntent& fresh, const QString& pageName,
                                   const QString& message, QString& etag)
{
    // A missing page means the agent is not registered: its 404 is the answer.
    RetCode result = get(pageName, fresh, etag, QString(), FinalAnswer::NotFound);
    if (result == 0)
    {
        bool valid = false;
        if (auto* main = dynamic_cast<CCVNToolsNS*>(&fresh))
            valid = main->isValid();
        else if (auto* settings = dynamic_cast<CCVNToolsSettingsNS*>(&fresh))
        {
            // One member another client set outside its rule must not cost the whole page.
            settings->keepLocalValuesOfInvalidMembers();
            valid = settings->isValid();
        }
        else if (auto* tasks = dynamic_cast<CTaskSettingsNS*>(&fresh))
            valid = tasks->isValid();
        if (valid)
        {
            page = fresh;
            return RC_SUCCESS;
        }
        result = RC_FAILURE;
    }
    // A missing page (71) goes back untouched on every page, so that the
    // caller registers the namespaces again.
    else if (result != 19 && result != 71)
    {
        result = RC_FAILURE;
    }
    WYN_INFO(message);
    return result;
}

RetCode CZRVAdapter::getCVNToolsNS(CCVNToolsNS& page, QString& etag)
{
    CCVNToolsNS fresh;
    return validatedRead(page, fresh, QString(), QStringLiteral("Failed to get data from wyn name space"),
                         etag);
}

RetCode CZRVAdapter::getCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString& etag)
{
    CCVNToolsSettingsNS fresh;
    return validatedRead(page, fresh, SettingsPage,
                         QStringLiteral("Failed to get data from wyn settings name space"), etag);
}

RetCode CZRVAdapter::getTaskSettingsNS(CTaskSettingsNS& page, QString& etag)
{
    CTaskSettingsNS fresh;
    return validatedRead(page, fresh, TaskSettingsPage,
                         QStringLiteral("Failed to get data from wyn tasksettings name space"), etag);
}

RetCode CZRVAdapter::getCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page, QString& etag)
{
    WYN_INFO(QStringLiteral("Reading from SystemInventory ZRV"));
    return get(InventoryPage, page, etag, QString(), FinalAnswer::NotFound);
}

RetCode CZRVAdapter::getOperatingSystemSettingsNS(COperatingSystemSettingsNS& page, QString& etag)
{
    // Absent on every controller without an infrastructure manager.
    return get(ManagerPage, page, etag, ManagerBaselinePage, FinalAnswer::NotFound);
}

RetCode CZRVAdapter::getPNVTaskSettingsNS(CPNVTaskSettingsNS& page, QString& etag)
{
    return get(ManagerPage, page, etag, ManagerTaskSettingsPage);
}

RetCode CZRVAdapter::getNIMOTaskQueueNS(CNIMOTaskQueueNS& page, QString& etag)
{
    if (!m_iskyv10)
    {
        WYN_INFO(QStringLiteral("Skip reading Nimo Task Queue as system is not a Kyv10 system"));
        return RC_SUCCESS;
    }
    CNIMOTaskQueueNS fresh;
    const RetCode result = get(TaskQueuePage, fresh, etag, QString());
    if (result != 0)
    {
        WYN_INFO(QStringLiteral("Failed to get data from nimo task queue name space"));
        return result;
    }
    static_cast<CHIntent&>(page) = fresh;
    return RC_SUCCESS;
}

bool CZRVAdapter::doesCVNWYNNameSpaceExists(QString& etag)
{
    int result = 0;
    return doesCVNWYNNameSpaceExists(etag, result);
}

bool CZRVAdapter::doesCVNWYNNameSpaceExists(QString& etag, int& result)
{
    CCVNToolsNS scratch;
    result = get(QString(), scratch, etag, QString(), FinalAnswer::NotFound);
    return result == 0;
}

RetCode CZRVAdapter::getZRVLinksForCVNToolsAndOSSettings(QString& providerUri, QString& agentPageUri,
                                                         QString& providerType, QString& managerPageUri)
{
    const bool redfish = m_iskyv10;
    const QString agentEnd = redfish ? CVNTOOLS_URI_END_REDFISH : CVNTOOLS_URI_END_LEGACY;
    const QString managerEnd = redfish ? OS_SETTINGS_URI_END_REDFISH : OS_SETTINGS_URI_END_LEGACY;
    QString etag;
    QSharedPointer<CHIntent> collection;
    RetCode result = funcZRVGet(m_provideruri, collection, etag, false);
    if (result != 0)
        return result;
    bool ok = false;
    QList<QSharedPointer<CHIntent>> members;
    if (redfish)
    {
        members = collection->ghl(QStringLiteral("Members"), ok);
    }
    else
    {
        const QSharedPointer<CHIntent> links = collection->gh(QStringLiteral("links"), ok);
        if (ok && links)
            members = links->ghl(QStringLiteral("Member"), ok);
    }
    if (!ok)
        return RC_SUCCESS;
    const QString memberUriName = redfish ? QStringLiteral("@odata.id") : QStringLiteral("href");
    // The agent's provider file marks its page the way the controller's
    // generation names the type: "@odata.type" on Kyv10 and later.
    const QString typeName = redfish ? QStringLiteral("@odata.type") : QStringLiteral("Type");
    bool agentFound = false;
    bool managerFound = false;
    for (const QSharedPointer<CHIntent>& member : members)
    {
        if (member.isNull())
            continue;
        const QString uri = member->gs(memberUriName, ok);
        if (!ok)
            continue;
        QSharedPointer<CHIntent> provider;
        result = funcZRVGet(uri, provider, etag, false);
        if (result != 0)
            return result;
        const QList<QSharedPointer<CHIntent>> resources = provider->ghl(QStringLiteral("Resources"), ok);
        for (const QSharedPointer<CHIntent>& resource : resources)
        {
            if (resource.isNull())
                continue;
            const QString href = resource->gs(QStringLiteral("href"), ok);
            if (!ok)
                continue;
            if (href.endsWith(agentEnd, Qt::CaseInsensitive))
            {
                const QString type = resource->gs(typeName, ok);
                if (ok)
                {
                    providerType = type;
                    agentPageUri = href;
                    providerUri = uri;
                    agentFound = true;
                }
                break;
            }
            if (href.endsWith(managerEnd, Qt::CaseInsensitive))
            {
                managerPageUri = href;
                managerFound = true;
                break;
            }
        }
        if (agentFound && managerFound)
            return RC_SUCCESS;
    }
    return RC_SUCCESS;
}

// ===================================================================== registration

RetCode CZRVAdapter::registerCVNToolsNS(QString& etag)
{
    CHIntent provider;
    const QString path = programFile(m_providerfile);
    // An empty provider description would register nothing useful.
    if (getHIntentFromJSONFile(path, provider))
    {
        WYN_ERROR(QStringLiteral("Failed to read from file %1").arg(path));
        return RC_FAILURE;
    }
    QByteArray body;
    return performZRVcalls(REST_POST, m_provideruri, body, etag, provider);
}

RetCode CZRVAdapter::uploadGZipFile(const QString& file, const QStringList& uris)
{
    char* data = nullptr;
    int length = 0;
    const int read = CGlobal::readFromZipFile(programFile(file), &data, length);
    if (read != 0)
        return read;
    RetCode result = RC_SUCCESS;
    for (const QString& uri : uris)
    {
        QByteArray body;
        result = performZRVcallsForGZip(REST_PUT, uri, body, data, length);
        if (result != 0)
        {
            WYN_INFO(QStringLiteral("Failed to register schema for %1").arg(uri));
            break;
        }
    }
    std::free(data);
    return result;
}

RetCode CZRVAdapter::registerMessageCatalog(QString& etag)
{
    Q_UNUSED(etag);
    RetCode result = uploadGZipFile(m_registryenfile, {m_registryenuri});
    if (result != 0)
        return result;
    return uploadGZipFile(m_registryjpfile, {m_registryjpuri});
}

RetCode CZRVAdapter::registerSchemas(QString& etag)
{
    Q_UNUSED(etag);
    const QList<QPair<QString, QStringList>> uploads = {
        {m_schemafile, {m_schemajpuri, m_schemaenuri}},
        {m_settingsschemafile, {m_settingsschemajpuri, m_settingsschemaenuri}},
        {m_tasksettingsschemafile, {m_tasksettingsschemajpuri, m_tasksettingsschemaenuri}},
        {m_inventoryschemafile, {m_inventoryschemajpuri, m_inventoryschemaenuri}}};
    for (const auto& upload : uploads)
    {
        const RetCode result = uploadGZipFile(upload.first, upload.second);
        if (result != 0)
            return result;
    }
    return RC_SUCCESS;
}

RetCode CZRVAdapter::deregisterCVNToolsNS(QString& etag)
{
    QString providerUri, agentPageUri, providerType, managerPageUri;
    getZRVLinksForCVNToolsAndOSSettings(providerUri, agentPageUri, providerType, managerPageUri);
    if (providerUri.isEmpty())
        return RC_SUCCESS;
    QByteArray body;
    return performZRVcalls(REST_DELETE, providerUri, body, etag, CHIntent());
}

RetCode CZRVAdapter::initializeCVNWYNNS(CCVNToolsNS& main, CCVNToolsSettingsNS& settings,
                                        CCVNToolsSystemInventoryNS& inventory, bool force)
{
    RetCode result = RC_SUCCESS;
    QString etag;
    if (force || !m_nsinitialized)
    {
        WYN_INFO(QStringLiteral("WYN is not registered in NIMO. Registering as a provider"));
        result = registerCVNToolsNS(etag);
        if (result != 0)
        {
            NimoversionAndKQZcheckMessaging();
            WYN_INFO(QStringLiteral("Failed to register WYN as external provider"));
            initMsgCtgAndSchema();
            return result;
        }
        WYN_INFO(QStringLiteral("NIMO registration successful"));

        int failedStep = 0;
        RetCode pageResult = initCVNToolsNS(main, etag);
        if (pageResult != 0)
        {
            WYN_ERROR(QStringLiteral("Failed to PUT values to %1 page").arg(CVNWYN_JSON));
            failedStep = 5;
        }
        if (failedStep == 0)
        {
            pageResult = initCVNToolsSettingsNS(settings, etag);
            if (pageResult != 0)
            {
                WYN_ERROR(QStringLiteral("Failed to PUT values to %1/%2 page")
                              .arg(CVNWYN_JSON, CVNTOOLS_SETTINGS_NS));
                failedStep = 4;
            }
        }
        if (failedStep == 0)
        {
            if (initCVNToolsSystemInventoryNS(inventory, etag) != 0)
                WYN_INFO(QStringLiteral("Unable to PUT default value in cvnwyn/systeminventory namespace"));
            CTaskSettingsNS tasks;
            pageResult = initCVNToolsTasksettingsNS(tasks);
            if (pageResult != 0)
            {
                WYN_ERROR(QStringLiteral("Failed to PUT values to %1 registries").arg(m_registryenuri));
                failedStep = 2;
            }
        }
        if (failedStep == 0)
        {
            if (registerMessageCatalog(etag) != 0)
                WYN_WARN(QStringLiteral("Failed to PUT values to %1 registries").arg(m_registryenuri));
            if (registerSchemas(etag) != 0)
                WYN_WARN(QStringLiteral("Failed to PUT values to %1 schemas").arg(m_schemaenuri));
            WYN_INFO(QStringLiteral("Namespace path=%1\n").arg(m_cvnwynuri));
            m_nsinitialized = true;
        }
        else
        {
            WYN_INFO(
                QStringLiteral("Failed to create one of the WYN pages, trying to deregister WYN provider"));
            const RetCode removed = deregisterCVNToolsNS(etag);
            if (removed == 0)
            {
                // Nothing is left on the controller; the caller must learn
                // that the registration failed.
                WYN_INFO(QStringLiteral("WYN provider deregistered successfully"));
                result = pageResult;
            }
            else
            {
                WYN_ERROR(QStringLiteral("Failed to deregister the external provider WYN"));
                const QString path = programFile(REGISTRY_SEQUENCE);
                CHIntent sequence;
                sequence.amm(REGSEQ_TAG, failedStep);
                if (wynglobal::writeFileAtomically(path, sequence.toJsonFromHIntent().toUtf8()))
                    WYN_ERROR(QStringLiteral("Recovery file %1 is created").arg(path));
                else
                    WYN_ERROR(QStringLiteral("Recovery file %1 creation failed").arg(path));
                WYN_INFO(
                    QStringLiteral("Internal error occurred while WYN provider registration, but not able to "
                                   "deregister WYN provider"));
                result = removed;
            }
        }
    }
    initMsgCtgAndSchema();
    return result;
}

void CZRVAdapter::initMsgCtgAndSchema()
{
    const QString path = programFile(REGISTRY_SEQUENCE);
    if (!QFileInfo::exists(path))
        return;
    WYN_INFO(
        QStringLiteral("WYN recovery file %1 exists attempting to recover message catalogue and schema files")
            .arg(path));
    CHIntent sequence;
    if (getHIntentFromJSONFile(path, sequence))
    {
        WYN_INFO(QStringLiteral("Failed to read from file %1").arg(REGISTRY_SEQUENCE));
        return;
    }
    QString etag;
    bool ok = false;
    const int step = sequence.gi(REGSEQ_TAG, ok);
    if (!ok || step != 1)
    {
        if (registerMessageCatalog(etag) != 0)
        {
            WYN_ERROR(QStringLiteral("WYN Message Catalog registration failed"));
            return;
        }
    }
    if (registerSchemas(etag) != 0)
        WYN_WARN(QStringLiteral("Failed to PUT values to %1 schemas").arg(m_schemaenuri));
    WYN_INFO(QStringLiteral("WYN Message Catalog or schema registration is success during recovery attempt"));
    if (!CGlobal::deleteFile(path))
        WYN_ERROR(QStringLiteral("Failed to delete file %1").arg(path));
}

// ===================================================================== virtual media

RetCode CZRVAdapter::getVirtualMediaPath(QString& uri, QString mediaType)
{
    const QString key = mediaType.toLower();
    if (m_virtualmediapaths.contains(key))
    {
        uri = m_virtualmediapaths.value(key);
        return RC_SUCCESS;
    }
    QString etag;
    QSharedPointer<CHIntent> managers;
    RetCode result = funcZRVGet(m_manageruri, managers, etag, false);
    if (result != 0)
        return result;
    managers->changeBasicToList(QStringLiteral("Members"));
    bool ok = false;
    const QList<QSharedPointer<CHIntent>> managerList = managers->ghl(QStringLiteral("Members"), ok);
    if (!ok)
        return RC_SUCCESS;
    QString found;
    for (const QSharedPointer<CHIntent>& manager : managerList)
    {
        if (!found.isEmpty())
            break;
        if (manager.isNull())
            continue;
        const QString managerUri = manager->gs(QStringLiteral("@odata.id"), ok);
        if (!ok)
            continue;
        QSharedPointer<CHIntent> managerPage;
        result = funcZRVGet(managerUri, managerPage, etag, false);
        if (result != 0)
            continue;
        const QSharedPointer<CHIntent> media = managerPage->gh(QStringLiteral("VirtualMedia"), ok);
        const QString mediaUri = (ok && media) ? media->gs(QStringLiteral("@odata.id"), ok) : QString();
        if (!ok)
            continue;
        QSharedPointer<CHIntent> collection;
        result = funcZRVGet(mediaUri, collection, etag, false);
        if (result != 0)
            continue;
        collection->changeBasicToList(QStringLiteral("Members"));
        const QList<QSharedPointer<CHIntent>> devices = collection->ghl(QStringLiteral("Members"), ok);
        for (const QSharedPointer<CHIntent>& device : devices)
        {
            if (device.isNull())
                continue;
            const QString deviceUri = device->gs(QStringLiteral("@odata.id"), ok);
            if (!ok)
                continue;
            QSharedPointer<CHIntent> devicePage;
            result = funcZRVGet(deviceUri, devicePage, etag, false);
            if (result != 0)
                continue;
            const QStringList types = devicePage->gsl(QStringLiteral("MediaTypes"), ok);
            if (ok && types.contains(mediaType, Qt::CaseInsensitive))
            {
                found = deviceUri;
                break;
            }
        }
    }
    if (found.isEmpty())
        return result;
    // One device per media type: a floppy image never goes to the DVD drive.
    m_virtualmediapaths.insert(key, found);
    m_virtualmediapath = found;
    m_virtualmediapathfound = true;
    uri = found;
    return RC_SUCCESS;
}

bool CZRVAdapter::isMediaMounted(QString mediaType, QString& etag)
{
    QString uri;
    const RetCode result = getVirtualMediaPath(uri, mediaType);
    WYN_INFO(QStringLiteral("Virtual Media path:%1").arg(uri));
    if (result != 0 || uri.isEmpty())
    {
        WYN_INFO(QStringLiteral("Unable to get Virtual Media path"));
        return false;
    }
    QSharedPointer<CHIntent> device;
    const int read = funcZRVGet(uri, device, etag, false);
    if (read != 0)
    {
        WYN_INFO(QStringLiteral("GET REST call error code = %1 for %2").arg(read).arg(uri));
        return false;
    }
    bool ok = false;
    const bool inserted = device->gb(QStringLiteral("Inserted"), ok) && ok;
    WYN_INFO(QStringLiteral("Nimo Virtual media is mounted :%1").arg(inserted ? "YES" : "NO"));
    return inserted;
}

RetCode CZRVAdapter::mountISOViaNIMO(QString imageUri, QString mediaType, QString& etag)
{
    QString uri;
    const RetCode search = getVirtualMediaPath(uri, mediaType);
    WYN_INFO(QStringLiteral("Virtual Media path:%1").arg(uri));
    // Without a device there is nothing to send the image to.
    if (search != 0 || uri.isEmpty())
    {
        WYN_INFO(QStringLiteral("Not able to retreive the virtual media path"));
        return RC_FAILURE;
    }
    CHIntent insert;
    insert.amm(QStringLiteral("Image"), imageUri);
    if (mediaType.compare(QLatin1String("DVD"), Qt::CaseInsensitive) == 0)
    {
        CHIntent boot;
        boot.amm(QStringLiteral("BootOnNextServerReset"), false);
        CHIntent oem;
        oem.amm(m_oemword, &boot, true);
        insert.amm(QStringLiteral("Oem"), &oem, true);
    }
    QByteArray body;
    const int result = performZRVcalls(REST_PATCH, uri, body, etag, insert, FinalAnswer::MediaBusy);
    if (isFinalAnswer(FinalAnswer::MediaBusy, result, body))
        return VIRTUAL_MEDIA_BUSY;
    return result;
}

RetCode CZRVAdapter::disMountISO(QString mediaType)
{
    QString uri;
    const RetCode search = getVirtualMediaPath(uri, mediaType);
    WYN_INFO(QStringLiteral("Virtual Media path:%1").arg(uri));
    if (search != 0 || uri.isEmpty())
    {
        WYN_INFO(QStringLiteral("Not able to retreive the virtual media path"));
        return RC_FAILURE;
    }
    const QSharedPointer<CHIntent> eject = CHIntent::toHIntentFromJson(QStringLiteral("{\"Image\": null}"));
    QByteArray body;
    QString etag;
    const int result = eject.isNull() ? RC_FAILURE : performZRVcalls(REST_PATCH, uri, body, etag, *eject);
    WYN_INFO(QStringLiteral("ret:%1").arg(result));
    return result;
}
