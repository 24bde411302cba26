#include "recordfile.h"

#include "atomicfile.h"
#include "constants.h"
#include "recordmemberorder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QScopedPointer>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <exception>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// lock

// A rewrite nests inside the thread that holds it; another thread of this
// process waits on the flock like a second process would.
const CFileLock::Kind CRecordFileLock::LockKind = {"record lock", ".<record>.lock",
                                                   CFileLock::Nesting::PerThread, false, 0600};

QString CRecordFileLock::lockFilePath(const QString& recordName)
{
    return WYN_RECORD_FOLDER + QLatin1Char('.') + recordName + QStringLiteral(".lock");
}

CRecordFileLock::CRecordFileLock(const QString& recordName)
    : m_record(recordName), m_lock(LockKind, lockFilePath(recordName))
{
    (void)m_lock.lock(CFileLock::NoLimit);
}

CRecordFileLock::~CRecordFileLock() = default;

// ---------------------------------------------------------------------------
// record text

namespace
{

const QString LoginRecord = QString::fromLatin1(CRecordFile::LoginRecordName);

// The members of a record in the order its class registered (CRecordMemberOrder, looked up by the
// member the object sits under, else by its own name), followed by those it does not list, in name
// order.
QStringList orderedMembers(const CHIntent& object, const QString& key)
{
    QStringList present = object.getMemberList();
    std::sort(present.begin(), present.end());
    QStringList order = CRecordMemberOrder::lookup(key);
    if (order.isEmpty())
        order = CRecordMemberOrder::lookup(object.getName());
    if (order.isEmpty())
        return present;
    QStringList ordered;
    for (const QString& name : order)
    {
        if (present.removeOne(name))
            ordered.append(name);
    }
    return ordered + present;
}

// A record file carries no default member and no member for a child that is not there.
const CHIntent::JsonLayout& recordLayout()
{
    static const CHIntent::JsonLayout layout{orderedMembers, CHIntent::defaultMemberNames(), false};
    return layout;
}

} // namespace

QString CRecordFile::path(const QString& recordName)
{
    return WYN_RECORD_FOLDER + recordName + QStringLiteral(".json");
}

QString CRecordFile::json(const CHIntent& object, const QString& recordName)
{
    return object.generateJson(recordLayout(), recordName);
}

// ---------------------------------------------------------------------------
// reading and writing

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

namespace
{

// The record a temporary file of the record folder belongs to
// (".<record>.json.tmpXXXXXX", or ".<record>.json.XXXXXX" as earlier versions
// named it); empty for another file's temporary, null when the name is none.
QString temporaryOwner(const QString& name)
{
    static const QRegularExpression older(QStringLiteral("^\\.(.+)\\.json\\.[A-Za-z0-9]{6}$"));
    static const QRegularExpression record(QStringLiteral("^\\.(.+)\\.json\\.tmp[A-Za-z0-9]{6}$"));
    if (CAtomicFile::isTemporaryName(name.toStdString()))
    {
        const QRegularExpressionMatch m = record.match(name);
        return m.hasMatch() ? m.captured(1) : QStringLiteral("");
    }
    const QRegularExpressionMatch m = older.match(name);
    return m.hasMatch() ? m.captured(1) : QString();
}

bool unlinkRegularAt(int dirFd, const QString& name)
{
    const QByteArray native = QFile::encodeName(name);
    struct stat st;
    return ::fstatat(dirFd, native.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           ::unlinkat(dirFd, native.constData(), 0) == 0;
}

} // namespace

int CRecordFile::removeTemporaries()
{
    const int dirFd =
        ::open(QFile::encodeName(WYN_RECORD_FOLDER).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    QHash<QString, QStringList> byOwner;
    for (const QString& name : QDir(WYN_RECORD_FOLDER).entryList(QDir::Files | QDir::Hidden | QDir::System))
    {
        const QString owner = temporaryOwner(name);
        if (!owner.isNull())
            byOwner[owner].append(name);
    }
    int removed = 0;
    for (auto it = byOwner.constBegin(); it != byOwner.constEnd(); ++it)
    {
        // A record's temporary file may belong to a write in progress in another
        // process; under the record's lock no write of it is.
        QScopedPointer<CRecordFileLock> lock(it.key().isEmpty() ? nullptr : new CRecordFileLock(it.key()));
        if (lock && !lock->isLocked())
            continue;
        for (const QString& name : it.value())
            removed += unlinkRegularAt(dirFd, name) ? 1 : 0;
    }
    ::close(dirFd);
    return removed;
}

// ---------------------------------------------------------------------------
// writing, under the lock

QSharedPointer<CHIntent> CRecordFileLock::read(QString* error) const
{
    if (!isLocked())
        return QSharedPointer<CHIntent>();
    return CRecordFile::read(m_record, error);
}

bool CRecordFileLock::write(const CHIntent& object, int mode) const
{
    if (!isLocked())
        return false;
    const QByteArray data = CRecordFile::json(object, m_record).toUtf8();
    if (mode == KeepMode)
        return CAtomicFile::replace(CRecordFile::path(m_record), data, m_record == LoginRecord ? 0600 : 0644,
                                    CAtomicFile::KeepExistingMode);
    return CAtomicFile::replace(CRecordFile::path(m_record), data, mode_t(mode), CAtomicFile::ExactMode);
}

namespace
{

// Renames from to to unless to exists; false with errno EEXIST when it does.
bool renameNoReplace(const QByteArray& from, const QByteArray& to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link is made exclusively too.
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

// Distinct names for copies kept within one millisecond.
const int kAsideAttempts = 1000;

} // namespace

bool CRecordFileLock::keepDamagedAside(QString& aside) const
{
    aside.clear();
    if (!isLocked())
        return false;
    const QString file = CRecordFile::path(m_record);
    const QFileInfo info(file);
    if (!info.exists() || info.size() == 0)
        return true;
    const QString base = file + QStringLiteral(".damaged-") +
                         QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddhhmmsszzz"));
    const QByteArray from = QFile::encodeName(file);
    for (int n = 0; n < kAsideAttempts; ++n)
    {
        const QString target = n == 0 ? base : base + QLatin1Char('-') + QString::number(n);
        if (renameNoReplace(from, QFile::encodeName(target)))
        {
            aside = target;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}
