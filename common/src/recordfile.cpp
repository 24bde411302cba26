#include "recordfile.h"

#include "constants.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// lock

namespace
{

struct HeldLock
{
    int fd = -1;
    int depth = 0;
};

// Locks this process holds, by record name and thread. Only the thread that
// holds a lock nests into it; another thread of this process opens its own
// descriptor and so waits on the flock like a second process would.
QMutex& tableMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, HeldLock>& heldLocks()
{
    static QHash<QString, HeldLock> table;
    return table;
}

} // namespace

QString CRecordFileLock::lockFilePath(const QString& recordName)
{
    return WYN_RECORD_FOLDER + QLatin1Char('.') + recordName + QStringLiteral(".lock");
}

CRecordFileLock::CRecordFileLock(const QString& recordName)
    : m_name(recordName + QLatin1Char('#') +
             QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()))),
      m_locked(false)
{
    {
        QMutexLocker guard(&tableMutex());
        auto it = heldLocks().find(m_name);
        if (it != heldLocks().end())
        {
            ++it->depth;
            m_locked = true;
            return;
        }
    }

    const QByteArray path = lockFilePath(recordName).toUtf8();
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    int rc;
    do
    {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
        ::close(fd);
        return;
    }

    QMutexLocker guard(&tableMutex());
    HeldLock held;
    held.fd = fd;
    held.depth = 1;
    heldLocks().insert(m_name, held);
    m_locked = true;
}

CRecordFileLock::~CRecordFileLock()
{
    if (!m_locked)
        return;
    QMutexLocker guard(&tableMutex());
    auto it = heldLocks().find(m_name);
    if (it == heldLocks().end())
        return;
    if (--it->depth > 0)
        return;
    const int fd = it->fd;
    heldLocks().erase(it);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// ---------------------------------------------------------------------------
// record text

namespace
{

const QString LoginRecord = QStringLiteral("CWYNNimoDetails");

// Member order of every record and nested record, as the record classes build
// them; the key is the record name, or the member name a nested record sits
// under (records read back carry that name).
const QHash<QString, QStringList>& memberOrders()
{
    static const QHash<QString, QStringList> orders = []
    {
        QHash<QString, QStringList> o;
        o.insert(QStringLiteral("CWYNData"),
                 {QStringLiteral("ServiceState"), QStringLiteral("ServiceVersion"), QStringLiteral("Mode"),
                  QStringLiteral("PollingIntervalInMinutes"), QStringLiteral("OperationRequestor"),
                  QStringLiteral("StagingDirectory"), QStringLiteral("IsSelfUpdate"),
                  QStringLiteral("CVNTARQPID"), QStringLiteral("LastBootUptime"),
                  QStringLiteral("LastOperationTime"), QStringLiteral("Verify"),
                  QStringLiteral("SelfUpdateStatus"), QStringLiteral("WYNCompName"), QStringLiteral("etag"),
                  QStringLiteral("isWriteSynced")});
        o.insert(QStringLiteral("CWYNSettingsData"), {QStringLiteral("AdditionalBaseline"),
                                                      QStringLiteral("IgnoreWarnings"),
                                                      QStringLiteral("InstallationOptions"),
                                                      QStringLiteral("MessageID"),
                                                      QStringLiteral("InstallOrStageOccurredViaMode"),
                                                      QStringLiteral("OptionalComponents"),
                                                      QStringLiteral("RebootOptions"),
                                                      QStringLiteral("RebootAllowed"),
                                                      QStringLiteral("RequestStatus"),
                                                      QStringLiteral("SaveLogs"),
                                                      QStringLiteral("TpmByPassFlag"),
                                                      QStringLiteral("Schedule"),
                                                      QStringLiteral("OperationMode"),
                                                      QStringLiteral("UriBaseline"),
                                                      QStringLiteral("StageRetryCount"),
                                                      QStringLiteral("StageRetryDelay"),
                                                      QStringLiteral("UriBaselineVersion"),
                                                      QStringLiteral("InstallSet"),
                                                      QStringLiteral("AdditionalMessageIDs"),
                                                      QStringLiteral("DirectDeploy"),
                                                      QStringLiteral("EnableNimoQueuedUpdates"),
                                                      QStringLiteral("WaitTimeInSeconds"),
                                                      QStringLiteral("UpdateSubOperationAllowed"),
                                                      QStringLiteral("etag"),
                                                      QStringLiteral("isWriteSynced")});
        const QStringList installOptions = {QStringLiteral("Downgrade"), QStringLiteral("FirmwareOnly"),
                                            QStringLiteral("Rewrite"), QStringLiteral("SoftwareOnly")};
        o.insert(QStringLiteral("CWYNInstallationOptions"), installOptions);
        o.insert(QStringLiteral("InstallationOptions"), installOptions);
        const QStringList optional = {QStringLiteral("TLX"), QStringLiteral("SNMP"), QStringLiteral("WBEM")};
        o.insert(QStringLiteral("CWYNOptionalComponents"), optional);
        o.insert(QStringLiteral("OptionalComponents"), optional);
        const QStringList reboot = {QStringLiteral("Action"), QStringLiteral("DelaySeconds"),
                                    QStringLiteral("RebootMessage")};
        o.insert(QStringLiteral("CWYNRebootOptions"), reboot);
        o.insert(QStringLiteral("RebootOptions"), reboot);
        const QStringList schedule = {
            QStringLiteral("DateTime"),        QStringLiteral("Recurrence"),
            QStringLiteral("ScheduleType"),    QStringLiteral("ScheduleStatus"),
            QStringLiteral("ScheduleOptions"), QStringLiteral("ScheduledDelayedDateTime")};
        o.insert(QStringLiteral("CWYNSchedule"), schedule);
        o.insert(QStringLiteral("Schedule"), schedule);
        o.insert(QStringLiteral("CSystemInventory"),
                 {QStringLiteral("FailedDependencyComponents"), QStringLiteral("ComponentInventory"),
                  QStringLiteral("IsInstallerSuccess"), QStringLiteral("hasFailedDependency"),
                  QStringLiteral("HasOmittedComponents"), QStringLiteral("NodeStatus"),
                  QStringLiteral("RebootRequiredAfterDeploy"), QStringLiteral("ComponentCount"),
                  QStringLiteral("SoftwareAndDriverComponentCount"),
                  QStringLiteral("FirmwareComponentCount")});
        const QStringList component = {
            QStringLiteral("ComponentFile"),    QStringLiteral("ComponentName"),
            QStringLiteral("ComponentType"),    QStringLiteral("VersionInBaseline"),
            QStringLiteral("InstalledVersion"), QStringLiteral("PreviousInstalledVersion"),
            QStringLiteral("RebootRequired"),   QStringLiteral("DeploymentResult")};
        o.insert(QStringLiteral("CComponentInventory"), component);
        o.insert(QStringLiteral("ComponentInventory"), component);
        const QStringList failed = {
            QStringLiteral("ComponentFile"),    QStringLiteral("ComponentName"),
            QStringLiteral("ComponentType"),    QStringLiteral("VersionInBaseline"),
            QStringLiteral("InstalledVersion"), QStringLiteral("ReasonForFailedDependency")};
        o.insert(QStringLiteral("CFailedDependencyComponents"), failed);
        o.insert(QStringLiteral("FailedDependencyComponents"), failed);
        o.insert(QStringLiteral("CPNVData"),
                 {QStringLiteral("ApplianceUri"), QStringLiteral("BaselineUri"),
                  QStringLiteral("EnableNimoQueuedUpdates"), QStringLiteral("InstallState"),
                  QStringLiteral("InstallSchedule"), QStringLiteral("InstallType"), QStringLiteral("etag"),
                  QStringLiteral("isWriteSynced")});
        const QStringList installState = {
            QStringLiteral("AdditionalMessageIDs"), QStringLiteral("InstallOrStageOccurredViaMode"),
            QStringLiteral("InstalledStateTimestamp"), QStringLiteral("MessageID"), QStringLiteral("State")};
        o.insert(QStringLiteral("CPNVInstallState"), installState);
        o.insert(QStringLiteral("InstallState"), installState);
        const QStringList installSchedule = {QStringLiteral("DateTime"), QStringLiteral("ScheduleOptions"),
                                             QStringLiteral("ScheduleType"),
                                             QStringLiteral("ScheduledDelayedDateTime")};
        o.insert(QStringLiteral("CPNVInstallSchedule"), installSchedule);
        o.insert(QStringLiteral("InstallSchedule"), installSchedule);
        o.insert(QStringLiteral("CWYNNimoDetails"),
                 {QStringLiteral("nimoname"), QStringLiteral("passphrase"), QStringLiteral("username"),
                  QStringLiteral("password"), QStringLiteral("certificatepath"),
                  QStringLiteral("privatekeypath"), QStringLiteral("privatekeypassword"),
                  QStringLiteral("providertype"), QStringLiteral("wynversionDB"), QStringLiteral("isread")});
        o.insert(QStringLiteral("AdditionalMessageIDs"),
                 {QStringLiteral("MessageID"), QStringLiteral("MessageArgs")});
        return o;
    }();
    return orders;
}

bool isDefaultMember(const QString& name)
{
    return name == QLatin1String("h_id") || name == QLatin1String("attachable_id") ||
           name == QLatin1String("attachable_type") || name == QLatin1String("created_at") ||
           name == QLatin1String("update_at");
}

QStringList orderedMembers(const CHIntent& object, const QString& key)
{
    QStringList present = object.getMemberList();
    present.erase(std::remove_if(present.begin(), present.end(), isDefaultMember), present.end());
    std::sort(present.begin(), present.end());
    auto it = memberOrders().constFind(key);
    if (it == memberOrders().constEnd())
        it = memberOrders().constFind(object.getName());
    if (it == memberOrders().constEnd())
        return present;
    QStringList ordered;
    for (const QString& name : *it)
    {
        if (present.removeOne(name))
            ordered.append(name);
    }
    return ordered + present;
}

// One scalar or value-list member in the object model's own JSON form
// ("name":value), so the record files keep its value formats and escapes.
QString scalarMemberJson(const CHIntent& object, const QString& name)
{
    CHIntent single;
    bool ok = false;
    const int t = object.type(name);
    if (t == QMetaType::Bool)
        single.amm(name, object.gb(name, ok));
    else if (t == QMetaType::LongLong)
        single.amm(name, object.gll(name, ok));
    else if (t == QMetaType::Double)
        single.amm(name, object.gd(name, ok));
    else if (t == QMetaType::QString)
        single.amm(name, object.gs(name, ok));
    else if (t == QMetaType::QStringList)
        single.amm(name, object.gsl(name, ok));
    else if (t == CHIntent::m_intlist_id)
        single.amm(name, object.gil(name, ok));
    else if (t == CHIntent::m_doublelist_id)
        single.amm(name, object.gdl(name, ok));
    else if (t == CHIntent::m_boollist_id)
        single.amm(name, object.gbl(name, ok));
    else
        return QString();
    const QString text = single.generateJson();
    return text.mid(1, text.length() - 2);
}

// The quoted, escaped member name followed by the colon.
QString memberKey(const QString& name)
{
    CHIntent single;
    single.amm(name, QStringLiteral("x"));
    const QString text = single.generateJson();
    // {"name":"x"} -> "name":
    return text.mid(1, text.length() - 5);
}

QString objectJson(const CHIntent& object, const QString& key)
{
    QStringList parts;
    for (const QString& name : orderedMembers(object, key))
    {
        const int t = object.type(name);
        bool ok = false;
        if (t == CHIntent::m_hsharedptr_id)
        {
            const QSharedPointer<CHIntent> child = object.gh(name, ok);
            if (child)
                parts.append(memberKey(name) + objectJson(*child, name));
        }
        else if (t == CHIntent::m_hintentlist_id)
        {
            QStringList elements;
            for (const QSharedPointer<CHIntent>& child : object.ghl(name, ok))
            {
                if (child)
                    elements.append(objectJson(*child, name));
            }
            parts.append(memberKey(name) + QLatin1Char('[') + elements.join(QLatin1Char(',')) +
                         QLatin1Char(']'));
        }
        else
        {
            const QString member = scalarMemberJson(object, name);
            if (!member.isEmpty())
                parts.append(member);
        }
    }
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0)
    {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

QString CRecordFile::path(const QString& recordName)
{
    return WYN_RECORD_FOLDER + recordName + QStringLiteral(".json");
}

QString CRecordFile::json(const CHIntent& object, const QString& recordName)
{
    return objectJson(object, recordName);
}

// ---------------------------------------------------------------------------
// reading and writing

bool CRecordFile::write(const CHIntent& object, const QString& recordName, int mode)
{
    const QByteArray target = path(recordName).toUtf8();
    const QByteArray data = json(object, recordName).toUtf8();

    mode_t fileMode = mode_t(mode);
    if (mode == KeepMode)
    {
        fileMode = recordName == LoginRecord ? 0600 : 0644;
        struct stat existing;
        if (::stat(target.constData(), &existing) == 0)
            fileMode = existing.st_mode & 0777;
    }

    QByteArray tmpl =
        (WYN_RECORD_FOLDER + QLatin1Char('.') + recordName + QStringLiteral(".json.XXXXXX")).toUtf8();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, data) && ::fchmod(fd, fileMode) == 0 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmpl.constData(), target.constData()) == 0;
    if (!ok)
    {
        ::unlink(tmpl.constData());
        return false;
    }
    // Make the rename itself durable.
    const int dirFd = ::open(WYN_RECORD_FOLDER.toUtf8().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0)
    {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

QSharedPointer<CHIntent> CRecordFile::read(const QString& recordName, QString* error)
{
    bool ok = false;
    QSharedPointer<CHIntent> record;
    try
    {
        record = CHIntent::findJson(recordName, ok);
    }
    catch (const std::exception& e)
    {
        if (error)
            *error = QString::fromUtf8(e.what());
        return QSharedPointer<CHIntent>();
    }
    if (!ok)
        return QSharedPointer<CHIntent>();
    return record;
}

bool CRecordFile::keepDamagedAside(const QString& recordName, QString& aside)
{
    aside.clear();
    const QString file = path(recordName);
    const QFileInfo info(file);
    if (!info.exists() || info.size() == 0)
        return true;
    const QString target = file + QStringLiteral(".damaged-") +
                           QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddhhmmsszzz"));
    if (::rename(file.toUtf8().constData(), target.toUtf8().constData()) != 0)
        return false;
    aside = target;
    return true;
}
