#include "filelock.h"

#include "global.h"
#include "logger.h"
#include "safepath.h"
#include "workfolder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QList>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The holdings of this process that nest, by file (and thread): the
// descriptor that carries the lock and how many objects share it.
struct Nested
{
    int fd = -1;
    int depth = 0;
};

// std::mutex, not QMutex: the thread sanitizer sees only pthread mutexes,
// and locks are taken from more than one thread.
std::mutex& tableMutex()
{
    static std::mutex mutex;
    return mutex;
}

QHash<QString, Nested>& holdings()
{
    static QHash<QString, Nested> table;
    return table;
}

// Every object of this process that holds its lock, the longest holder first.
// Never destroyed: a lock held for the life of the process (the instance
// locks) is released by a static destructor that may run after this one.
std::mutex& heldMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

QList<const CFileLock*>& heldObjects()
{
    static QList<const CFileLock*>* objects = new QList<const CFileLock*>;
    return *objects;
}

QString reason(int error)
{
    switch (error)
    {
    case ELOOP:
        return QStringLiteral("it is a symbolic link");
    case EISDIR:
        return QStringLiteral("it is a folder");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

QString openFailure(const QString& path, const QString& why)
{
    return QStringLiteral("Unable to open the lock file %1: %2").arg(path, why);
}

// Where a lock file lies: a folder's handle and a name in it (the handle
// form), or a path (folderFd -1).
struct Where
{
    int folderFd;
    const QString& name;
    const QString& path;
};

// The lock file opened as a regular file of root's that no one else can open;
// -1 with error (or absent) set when it cannot be.
int openLockFile(const CFileLock::Kind& kind, const Where& where, QString& error, bool& absent)
{
    absent = false;
    const int flags =
        O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (kind.createMode != 0 ? (O_RDWR | O_CREAT) : O_RDONLY);
    // Never an execute bit, never a bit for group or others.
    const mode_t mode = kind.createMode & 0600;
    if (where.folderFd < 0 && !where.name.isEmpty())
    {
        error = openFailure(where.path, QStringLiteral("its folder is not open"));
        return -1;
    }
    safepath::FolderHandle pathFolder;
    int folderFd = where.folderFd;
    if (folderFd < 0)
    {
        // A lock in the work folder is opened through its handle, any other
        // through its folder's checked chain.
        const safepath::Outcome opened = CWorkFolder::openFolderOf(where.path, pathFolder);
        if (!opened)
        {
            if (errno == ENOENT && kind.createMode == 0)
                absent = true;
            else
                error = openFailure(where.path, opened.reason());
            return -1;
        }
        folderFd = pathFolder.get();
    }
    // Only root may change what the folder holds: no one else can put a file
    // of her own (one she can open) at the lock's name.
    struct stat folderStat = {};
    if (::fstat(folderFd, &folderStat) != 0 || (folderStat.st_uid != 0 && folderStat.st_uid != ::geteuid()) ||
        (folderStat.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        error = openFailure(where.path, QStringLiteral("its folder is not root's alone"));
        return -1;
    }
    const QString name =
        where.folderFd >= 0 ? where.name : where.path.mid(where.path.lastIndexOf(QLatin1Char('/')) + 1);
    if (!safepath::isBareName(name))
    {
        error = openFailure(where.path, QStringLiteral("it is not a plain file name"));
        return -1;
    }
    int fd;
    do
        fd = ::openat(folderFd, QFile::encodeName(name).constData(), flags, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        if (errno == ENOENT && kind.createMode == 0)
            absent = true;
        else
            error = openFailure(where.path, reason(errno));
        return -1;
    }
    struct stat st = {};
    QString fault;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        fault = QStringLiteral("it is not a regular file");
    else if (st.st_uid != 0 && st.st_uid != ::geteuid())
        fault = QStringLiteral("it is owned by uid %1, not by root").arg(st.st_uid);
    else if ((st.st_mode & 07777 & ~mode_t(0600)) != 0 && ::fchmod(fd, 0600) != 0)
        fault = QStringLiteral("it could not be made 0600 (%1)").arg(reason(errno));
    if (!fault.isEmpty())
    {
        ::close(fd);
        error = openFailure(where.path, fault);
        return -1;
    }
    return fd;
}

// The path a handle form's file is named by in messages and the nesting table.
QString shownPath(int folderFd, const QString& name)
{
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", folderFd);
    char target[4096];
    const ssize_t n = folderFd >= 0 ? ::readlink(link, target, sizeof(target) - 1) : -1;
    const QString folder = n > 0 ? QFile::decodeName(QByteArray(target, int(n))) : QStringLiteral("?");
    return folder == QLatin1String("/") ? folder + name : folder + QLatin1Char('/') + name;
}

// 0: locked, EWOULDBLOCK: another holder, else the error.
int flockRetrying(int fd, bool wait)
{
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// The file holds the note, then the record of a program that keeps the lock:
// "@keeper <pid> <start ticks> <owner> <limit ms>".
const QByteArray kKeeperTag("@keeper ");

struct Content
{
    QByteArray note;
    QByteArray record;
};

Content split(const QByteArray& all)
{
    int at = all.startsWith(kKeeperTag) ? 0 : all.indexOf("\n" + kKeeperTag);
    if (at > 0)
        ++at;
    if (at < 0)
        return Content{all, QByteArray()};
    return Content{all.left(at), all.mid(at)};
}

Content readContent(int fd)
{
    char buffer[CFileLock::NoteLimit + CFileLock::RecordLimit];
    const ssize_t n = ::pread(fd, buffer, sizeof(buffer), 0);
    return split(n > 0 ? QByteArray(buffer, int(n)) : QByteArray());
}

bool writeContent(int fd, const Content& content, bool durable)
{
    const QByteArray all = content.note + content.record;
    if (all.isEmpty())
        return ::ftruncate(fd, 0) == 0;
    if (::pwrite(fd, all.constData(), size_t(all.size()), 0) != all.size() ||
        ::ftruncate(fd, all.size()) != 0)
        return false;
    return !durable || ::fdatasync(fd) == 0;
}

QByteArray recordOf(const CProcessIdentity& program, int limitMs)
{
    return kKeeperTag + program.toText().toLatin1() + ' ' + QByteArray::number(limitMs) + '\n';
}

CProcessIdentity keeperOf(const QByteArray& record, int* limitMs = nullptr)
{
    if (!record.startsWith(kKeeperTag))
        return CProcessIdentity();
    // The identity's own text, then the limit.
    const QByteArray words = record.mid(kKeeperTag.size()).simplified();
    const int last = words.lastIndexOf(' ');
    bool ok = false;
    const int limit = last > 0 ? words.mid(last + 1).toInt(&ok) : 0;
    if (!ok)
        return CProcessIdentity();
    if (limitMs)
        *limitMs = limit;
    return CProcessIdentity::fromText(QString::fromLatin1(words.left(last)));
}

// Whether the program recorded in the content keeps the lock: it runs (past
// its limit too: only a taker stops it).
bool keptByRecordedProgram(const Content& content)
{
    return !content.record.isEmpty() && keeperOf(content.record).isRunning();
}

// With the lock taken on fd: whether the program recorded in it still runs
// within its limit, and so still holds it. Else the record is settled: the
// record of a program that is gone is dropped; one that ran past its limit
// is stopped with the processes of its group, as its starter would have
// stopped it, and then dropped.
bool keptElseSettled(int fd, const QString& path)
{
    Content content = readContent(fd);
    if (content.record.isEmpty())
        return false;
    int limitMs = -1;
    const CProcessIdentity keeper = keeperOf(content.record, &limitMs);
    if (keeper.isRunning())
    {
        const qint64 age = keeper.ageMs();
        if (limitMs < 0 || age < 0 || age <= limitMs)
            return true;
        (void)keeper.signalWithItsGroup(SIGKILL);
        WYN_ERROR(
            QStringLiteral("The program (pid %1) that keeps the lock file %2 did not finish within %3 ms "
                           "and was stopped")
                .arg(keeper.pid())
                .arg(path)
                .arg(limitMs));
    }
    content.record.clear();
    writeContent(fd, content, false);
    return false;
}

QString keyOf(const CFileLock::Kind& kind, const QString& path)
{
    if (kind.nesting == CFileLock::Nesting::PerThread)
        return path + QLatin1Char('#') +
               QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()));
    return path;
}
} // namespace

CFileLock::CFileLock(const Kind& kind, const QString& path) : m_kind(kind), m_path(path) {}

CFileLock::CFileLock(const Kind& kind, int folderFd, const QString& name)
    : m_kind(kind), m_folderFd(folderFd >= 0 ? ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0) : -1), m_name(name)
{
    m_path = shownPath(m_folderFd, name);
}

CFileLock::~CFileLock()
{
    unlock();
    if (m_keptOpen)
        ::close(m_fd);
    if (m_folderFd >= 0)
        ::close(m_folderFd);
}

CFileLock::Result CFileLock::open()
{
    if (m_keptOpen)
        return Taken;
    if (m_kind.nesting != Nesting::None || m_held)
        return Failed;
    m_error.clear();
    bool absent = false;
    m_fd = openLockFile(m_kind, Where{m_folderFd, m_name, m_path}, m_error, absent);
    if (m_fd < 0)
        return absent ? Absent : Failed;
    m_keptOpen = true;
    return Taken;
}

void CFileLock::setHeld(bool held)
{
    m_held = held;
    const std::lock_guard<std::mutex> guard(heldMutex());
    if (held)
        heldObjects().append(this);
    else
        heldObjects().removeAll(this);
}

const CFileLock* CFileLock::heldInThisProcess(const Kind& kind)
{
    const std::lock_guard<std::mutex> guard(heldMutex());
    for (const CFileLock* lock : heldObjects())
        if (&lock->m_kind == &kind)
            return lock;
    return nullptr;
}

QString CFileLock::tableKey() const
{
    return keyOf(m_kind, m_path);
}

int CFileLock::descriptor() const
{
    if (!m_held)
        return -1;
    if (m_kind.nesting == Nesting::None)
        return m_fd;
    const std::lock_guard<std::mutex> guard(tableMutex());
    const auto it = holdings().constFind(tableKey());
    return it == holdings().constEnd() ? -1 : it->fd;
}

CFileLock::Result CFileLock::tryLock()
{
    return lock(0);
}

bool CFileLock::take(int waitLimitMs)
{
    if (m_held)
        return true;
    const Result result = lock(waitLimitMs);
    m_failed = result == Failed || result == Absent;
    if (m_failed)
        WYN_ERROR(m_error.isEmpty() ? QStringLiteral("Unable to open the lock file %1").arg(m_path)
                                    : m_error);
    return result == Taken;
}

QString CFileLock::refusal(const QString& heldElsewhereText) const
{
    return m_failed ? m_error + QStringLiteral("; nothing was done") : heldElsewhereText;
}

CFileLock::Result CFileLock::lock(int waitLimitMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;)
    {
        if (m_held)
            return Taken;
        m_error.clear();
        const bool nests = m_kind.nesting != Nesting::None;
        if (nests)
        {
            const std::lock_guard<std::mutex> guard(tableMutex());
            auto it = holdings().find(tableKey());
            if (it != holdings().end())
            {
                ++it->depth;
                setHeld(true);
                return Taken;
            }
        }
        bool absent = false;
        const int fd =
            m_keptOpen ? m_fd : openLockFile(m_kind, Where{m_folderFd, m_name, m_path}, m_error, absent);
        if (fd < 0)
            return absent ? Absent : Failed;
        int rc = flockRetrying(fd, waitLimitMs == NoLimit);
        // A program the last holder started and recorded holds it while it runs.
        const bool kept = rc == 0 && keptElseSettled(fd, m_path);
        if (kept)
        {
            ::flock(fd, LOCK_UN);
            rc = EWOULDBLOCK;
        }
        if (rc != 0)
        {
            if (!m_keptOpen)
                ::close(fd);
            if (rc != EWOULDBLOCK)
            {
                m_error = QStringLiteral("Unable to lock the lock file %1: %2").arg(m_path, reason(rc));
                return Failed;
            }
            const qint64 left = qint64(waitLimitMs) - waited.elapsed();
            if ((waitLimitMs == NoLimit && !kept) || (waitLimitMs != NoLimit && left <= 0))
                return HeldElsewhere;
            ::usleep(
                useconds_t(waitLimitMs == NoLimit ? LookIntervalMs : qMin<qint64>(left, LookIntervalMs)) *
                1000);
            continue;
        }
        if (nests)
        {
            const std::lock_guard<std::mutex> guard(tableMutex());
            holdings().insert(tableKey(), Nested{fd, 1});
        }
        else
        {
            m_fd = fd;
        }
        setHeld(true);
        return Taken;
    }
}

void CFileLock::unlock()
{
    if (!m_held)
        return;
    setHeld(false);
    // Closed, never unlocked: a program the lock was handed to shares the
    // holding and keeps it.
    if (m_keptOpen)
    {
        ::flock(m_fd, LOCK_UN);
        return;
    }
    if (m_kind.nesting == Nesting::None)
    {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    const std::lock_guard<std::mutex> guard(tableMutex());
    auto it = holdings().find(tableKey());
    if (it == holdings().end() || --it->depth > 0)
        return;
    ::close(it->fd);
    holdings().erase(it);
}

QByteArray CFileLock::note() const
{
    const int fd = descriptor();
    return fd < 0 ? QByteArray() : readContent(fd).note;
}

bool CFileLock::writeNote(const QByteArray& note, bool durable)
{
    const int fd = descriptor();
    if (fd < 0 || note.size() > NoteLimit)
        return false;
    // The record of a program that keeps the lock stays beside the note.
    Content content = readContent(fd);
    content.note = note;
    return writeContent(fd, content, durable);
}

bool CFileLock::notePid()
{
    return writeNote(QByteArray::number(qint64(::getpid())) + '\n', false);
}

namespace
{
CFileLock::Holding lookAt(const CFileLock::Kind& kind, const Where& where, QString* error)
{
    using Holding = CFileLock::Holding;
    if (kind.nesting != CFileLock::Nesting::None)
    {
        const std::lock_guard<std::mutex> guard(tableMutex());
        if (holdings().contains(keyOf(kind, where.path)))
            return Holding::HeldHere;
    }
    QString why;
    bool absent = false;
    const int fd = openLockFile(kind, where, why, absent);
    if (fd < 0)
    {
        if (error)
            *error = why;
        return absent ? Holding::NoFile : Holding::Failed;
    }
    const int rc = flockRetrying(fd, false);
    // Read under the lock, so that no taker rewrites it meanwhile; the close drops the lock.
    const bool kept = rc == 0 && keptByRecordedProgram(readContent(fd));
    ::close(fd);
    if (kept || rc == EWOULDBLOCK)
        return Holding::HeldElsewhere;
    if (rc == 0)
        return Holding::Free;
    if (error)
        *error = QStringLiteral("Unable to lock the lock file %1: %2").arg(where.path, reason(rc));
    return Holding::Failed;
}
} // namespace

CFileLock::Holding CFileLock::holdingOf(const Kind& kind, const QString& path, QString* error)
{
    const QString none;
    return lookAt(kind, Where{-1, none, path}, error);
}

CFileLock::Holding CFileLock::holdingOf(const Kind& kind, int folderFd, const QString& name, QString* error)
{
    if (folderFd < 0)
    {
        if (error)
            *error = openFailure(name, QStringLiteral("its folder is not open"));
        return Holding::Failed;
    }
    return lookAt(kind, Where{folderFd, name, shownPath(folderFd, name)}, error);
}

bool CFileLock::tryLockOpenFile(int fd)
{
    return flockRetrying(fd, false) == 0;
}

bool CFileLock::heldHere(const Kind& kind, const QString& path)
{
    const std::lock_guard<std::mutex> guard(tableMutex());
    return kind.nesting != Nesting::None && holdings().contains(keyOf(kind, path));
}

namespace
{
Content readContentOf(const QString& path)
{
    const int fd = CWorkFolder::openFile(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return Content();
    struct stat st = {};
    const Content content = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? readContent(fd) : Content();
    ::close(fd);
    return content;
}
} // namespace

QByteArray CFileLock::readNote(const QString& path)
{
    return readContentOf(path).note;
}

CProcessIdentity CFileLock::readKeeper(const QString& path)
{
    return keeperOf(readContentOf(path).record);
}

qint64 CFileLock::pidOf(const QByteArray& note)
{
    bool ok = false;
    const qint64 pid = note.trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

namespace
{
// The scopes of this thread, innermost first.
thread_local CFileLock::HandedToChildren* t_innermost = nullptr;
} // namespace

CFileLock::HandedToChildren::HandedToChildren(const CFileLock* lock) : m_fd(lock ? lock->descriptor() : -1)
{
    if (m_fd < 0)
        return;
    m_outer = t_innermost;
    t_innermost = this;
}

CFileLock::HandedToChildren::~HandedToChildren()
{
    if (m_fd < 0)
        return;
    t_innermost = m_outer;
    // The program has ended (its starter waited for it, or stopped it): what
    // it left running keeps nothing.
    if (m_recorded)
    {
        Content content = readContent(m_fd);
        content.record.clear();
        writeContent(m_fd, content, false);
    }
}

void CFileLock::HandedToChildren::record(const CProcessIdentity& program, int limitMs)
{
    Content content = readContent(m_fd);
    content.record = recordOf(program, limitMs);
    if (writeContent(m_fd, content, false))
        m_recorded = true;
    else
        WYN_WARN(QStringLiteral("Unable to record the program (pid %1) that keeps a lock: %2")
                     .arg(program.pid())
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
}

void CFileLock::HandedToChildren::programStarted(qint64 pid, int limitMs)
{
    if (!t_innermost)
        return;
    const CProcessIdentity program = CProcessIdentity::of(pid);
    // A program that has ended already keeps nothing.
    if (!program.isValid())
        return;
    for (HandedToChildren* scope = t_innermost; scope; scope = scope->m_outer)
        scope->record(program, limitMs);
}
