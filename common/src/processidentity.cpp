#include "processidentity.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char kDeleted[] = " (deleted)";

// The fields of /proc/PID/stat after the command name, which may hold blanks
// and parentheses of its own: the last ")" ends it.
bool readStat(qint64 pid, char& state, quint64& startTicks)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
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

} // namespace

QString CProcessIdentity::executableOf(qint64 pid)
{
    QString target = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (target.endsWith(QLatin1String(kDeleted)))
        target.chop(int(sizeof(kDeleted)) - 1);
    return target;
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

bool CProcessIdentity::isRunning() const
{
    if (!isValid())
        return false;
    const CProcessIdentity now = of(m_pid);
    return now.isValid() && now.m_startTicks == m_startTicks && now.m_owner == m_owner;
}

bool CProcessIdentity::isSameProgramRunning() const
{
    if (!isValid() || m_executable.isEmpty())
        return false;
    const CProcessIdentity now = of(m_pid);
    return now.isValid() && now.m_startTicks == m_startTicks && now.m_owner == m_owner &&
           now.m_executable == m_executable;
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
