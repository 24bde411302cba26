#include "processidentity.h"

#include "atomicfile.h"
#include "ownedfolder.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
const char kDeleted[] = " (deleted)";
const char kBootIdFile[] = "/proc/sys/kernel/random/boot_id";

QString procPath(qint64 pid, const char* name)
{
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name));
}

// A small file of /proc read whole (at most limit bytes); empty when it cannot be.
QByteArray readSmallFile(const QString& path, int limit = 65536)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray data;
    char buffer[4096];
    while (data.size() < limit)
    {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buffer, int(n));
    }
    ::close(fd);
    return data.left(limit);
}

// The fields of /proc/PID/stat after the command name, which may hold blanks
// and parentheses of its own: the last ")" ends it.
bool readStat(qint64 pid, char& state, quint64& startTicks)
{
    const QByteArray text = readSmallFile(procPath(pid, "stat"));
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return false;
    // Field 3 (the state) is the first after the name, field 22 the start time.
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    if (fields.size() < 20 || fields.at(0).isEmpty())
        return false;
    state = fields.at(0).at(0);
    bool ok = false;
    startTicks = fields.at(19).toULongLong(&ok);
    return ok && startTicks > 0;
}

// The address of AT_EXECFN in the process's auxiliary vector; 0 when it has none.
unsigned long execFnAddress(qint64 pid)
{
    const QByteArray auxv = readSmallFile(procPath(pid, "auxv"));
    const int entry = int(2 * sizeof(unsigned long));
    for (int at = 0; at + entry <= auxv.size(); at += entry)
    {
        unsigned long type = 0;
        unsigned long value = 0;
        std::memcpy(&type, auxv.constData() + at, sizeof(type));
        std::memcpy(&value, auxv.constData() + at + sizeof(type), sizeof(value));
        if (type == AT_EXECFN)
            return value;
    }
    return 0;
}

int pidfdOpen(qint64 pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool pidfdSignal(int pidFd, int sig)
{
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidFd, sig, nullptr, 0) == 0;
#else
    (void)pidFd;
    (void)sig;
    errno = ENOSYS;
    return false;
#endif
}

} // namespace

CBootIdentity CBootIdentity::current()
{
    // Read at each call, never kept: a test host renews it without a new process.
    return fromText(QString::fromLatin1(readSmallFile(QLatin1String(kBootIdFile), 128)));
}

CBootIdentity CBootIdentity::fromText(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f-]{8,64}$"));
    CBootIdentity boot;
    const QString lower = text.trimmed().toLower();
    if (form.match(lower).hasMatch())
        boot.m_text = lower;
    return boot;
}

QString CProcessIdentity::executableOf(qint64 pid)
{
    QString target = QFile::symLinkTarget(procPath(pid, "exe"));
    if (target.endsWith(QLatin1String(kDeleted)))
        target.chop(int(sizeof(kDeleted)) - 1);
    return target;
}

QByteArray CProcessIdentity::procFile(qint64 pid, const char* name)
{
    return readSmallFile(procPath(pid, name));
}

// execve's first argument, which the kernel keeps as AT_EXECFN at the top of
// the process's stack. Not a word of the command line, which any process may
// rewrite; only root can read it.
QString CProcessIdentity::startedFileOf(qint64 pid)
{
    const unsigned long address = execFnAddress(pid);
    if (address == 0)
        return QString();
    const int fd = ::open(QFile::encodeName(procPath(pid, "mem")).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QString();
    // The name lies at the very top of the stack: read no further than its page.
    const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    const size_t toPageEnd = size_t(page) - size_t(address % (unsigned long)page);
    char buffer[PATH_MAX + 1];
    size_t size = qMin<size_t>(toPageEnd, PATH_MAX);
    ssize_t n = ::pread(fd, buffer, size, off_t(address));
    if (n > 0 && size_t(n) == size && ::memchr(buffer, '\0', size_t(n)) == nullptr && size < PATH_MAX)
    {
        // The name runs into the next page.
        const ssize_t more = ::pread(fd, buffer + n, PATH_MAX - size, off_t(address + size));
        if (more > 0)
            n += more;
    }
    ::close(fd);
    if (n <= 0)
        return QString();
    const void* end = ::memchr(buffer, '\0', size_t(n));
    if (!end)
        return QString();
    const QString name = QFile::decodeName(QByteArray(buffer, int(static_cast<const char*>(end) - buffer)));
    return name.startsWith(QLatin1Char('/')) ? QDir::cleanPath(name) : QString();
}

CProcessIdentity CProcessIdentity::of(qint64 pid)
{
    CProcessIdentity identity;
    if (pid <= 0)
        return identity;
    char state = 0;
    quint64 start = 0;
    // A zombie has ended: it only waits for its parent.
    if (!readStat(pid, state, start) || state == 'Z' || state == 'X')
        return identity;
    struct stat st = {};
    if (::stat(QStringLiteral("/proc/%1").arg(pid).toLocal8Bit().constData(), &st) != 0)
        return identity;
    identity.m_pid = pid;
    identity.m_startTicks = start;
    identity.m_owner = st.st_uid;
    identity.m_executable = executableOf(pid);
    return identity;
}

CProcessIdentity CProcessIdentity::self()
{
    return of(qint64(::getpid()));
}

bool CProcessIdentity::everyUidIsRoot(qint64 pid)
{
    if (pid <= 0)
        return false;
    const QList<QByteArray> lines = procFile(pid, "status").split('\n');
    for (const QByteArray& line : lines)
    {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        if (ids.size() != 4)
            return false;
        for (const QByteArray& id : ids)
            if (id != "0")
                return false;
        return true;
    }
    return false;
}

bool CProcessIdentity::isRunning() const
{
    if (!isValid())
        return false;
    const CProcessIdentity now = of(m_pid);
    return now.isValid() && now.m_startTicks == m_startTicks && now.m_owner == m_owner;
}

qint64 CProcessIdentity::ageMs() const
{
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    struct timespec now = {};
    if (!isValid() || ticksPerSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return -1;
    const qint64 nowMs = qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    const qint64 startMs = qint64(m_startTicks * 1000 / quint64(ticksPerSecond));
    return nowMs >= startMs ? nowMs - startMs : 0;
}

bool CProcessIdentity::signalWithItsGroup(int sig) const
{
    if (!isValid())
        return false;
    // Opened first: a check that then finds this process proves that the
    // pidfd is this process's, since a process that got the pid later could
    // not have started when this one did.
    const int pidFd = pidfdOpen(m_pid);
    if (!isRunning())
    {
        if (pidFd >= 0)
            ::close(pidFd);
        return false;
    }
    // While the process lives, no other group can have its pid for an id.
    ::kill(-pid_t(m_pid), sig);
    bool sent = false;
    if (pidFd >= 0)
    {
        sent = pidfdSignal(pidFd, sig);
        ::close(pidFd);
    }
    else
    {
        sent = ::kill(pid_t(m_pid), sig) == 0;
    }
    return sent;
}

bool CProcessIdentity::hostShowsProcesses()
{
    struct stat st;
    return ::stat("/proc/self/stat", &st) == 0;
}

QList<qint64> CProcessIdentity::hostPids()
{
    QList<qint64> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return pids;
    while (struct dirent* entry = ::readdir(dir))
    {
        bool ok = false;
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&ok);
        if (ok && pid > 0)
            pids << pid;
    }
    ::closedir(dir);
    return pids;
}

bool CProcessIdentity::pidInUse(qint64 pid)
{
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno != ESRCH;
}

QString CProcessIdentity::toText() const
{
    if (!isValid())
        return QString();
    return QStringLiteral("%1 %2 %3").arg(m_pid).arg(m_startTicks).arg(qulonglong(m_owner));
}

CProcessIdentity CProcessIdentity::fromText(const QString& text)
{
    CProcessIdentity identity;
    const QStringList words = text.simplified().split(QLatin1Char(' '));
    if (words.size() != 3)
        return identity;
    bool pidOk = false;
    bool startOk = false;
    bool ownerOk = false;
    const qint64 pid = words.at(0).toLongLong(&pidOk);
    const quint64 start = words.at(1).toULongLong(&startOk);
    const qulonglong owner = words.at(2).toULongLong(&ownerOk);
    if (!pidOk || !startOk || !ownerOk || pid <= 0 || start == 0)
        return identity;
    identity.m_pid = pid;
    identity.m_startTicks = start;
    identity.m_owner = uid_t(owner);
    return identity;
}

QByteArray CProcessIdentity::startStamp() const
{
    // A later process with the same pid, in this boot or another, has another stamp.
    if (!isValid())
        return QByteArray();
    return QByteArray::number(m_startTicks) + '@' + CBootIdentity::current().text().toLatin1();
}

bool CProcessIdentity::recordStart(const QString& path) const
{
    const QByteArray stamp = startStamp();
    if (stamp.isEmpty())
        return false;
    return CAtomicFile::replace(path, QByteArray::number(m_pid) + ' ' + stamp + '\n', 0600);
}

QByteArray CProcessIdentity::recordedStart(const QString& path, qint64 pid)
{
    if (!safepath::checkOwnFile(path))
        return QByteArray();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QList<QByteArray> words = file.read(256).simplified().split(' ');
    if (words.size() != 2 || words.at(0).toLongLong() != pid)
        return QByteArray();
    return words.at(1);
}
