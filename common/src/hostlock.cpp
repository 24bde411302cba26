#include "hostlock.h"

#include "global.h"
#include "logger.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
struct Holding
{
    int fd = -1;
    int depth = 0;
};

QMutex& tableMutex()
{
    static QMutex mutex;
    return mutex;
}

Holding& holding(CHostLock::Kind kind)
{
    static Holding table[2];
    return table[kind == CHostLock::QueueWalk ? 0 : 1];
}

int openLockFile(CHostLock::Kind kind)
{
    const QByteArray native = QFile::encodeName(CHostLock::path(kind));
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        WYN_ERROR(QStringLiteral("Unable to open the lock file %1").arg(CHostLock::path(kind)));
    return fd;
}

// 1: locked, 0: another holder, -1: failed.
int lockWithoutWaiting(int fd)
{
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return 1;
    return errno == EWOULDBLOCK ? 0 : -1;
}
} // namespace

CHostLock::CHostLock(Kind kind) : m_kind(kind) {}

CHostLock::~CHostLock()
{
    if (!m_held)
        return;
    QMutexLocker guard(&tableMutex());
    Holding& held = holding(m_kind);
    if (--held.depth == 0)
    {
        ::close(held.fd);
        held.fd = -1;
    }
}

QString CHostLock::path(Kind kind)
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(kind == QueueWalk ? QStringLiteral("queue.lock")
                                                                      : QStringLiteral("settings.lock"));
}

bool CHostLock::tryAcquire()
{
    if (m_held)
        return true;
    QMutexLocker guard(&tableMutex());
    Holding& held = holding(m_kind);
    if (held.depth > 0)
    {
        ++held.depth;
        m_held = true;
        return true;
    }
    const int fd = openLockFile(m_kind);
    if (fd < 0)
        return false;
    if (lockWithoutWaiting(fd) != 1)
    {
        ::close(fd);
        return false;
    }
    held.fd = fd;
    held.depth = 1;
    m_held = true;
    return true;
}

bool CHostLock::acquire(int waitLimitMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!tryAcquire())
    {
        if (waited.elapsed() >= waitLimitMs)
            return false;
        ::usleep(LookIntervalMs * 1000);
    }
    return true;
}

bool CHostLock::heldElsewhere(Kind kind)
{
    {
        QMutexLocker guard(&tableMutex());
        if (holding(kind).depth > 0)
            return false;
    }
    const int fd = openLockFile(kind);
    if (fd < 0)
        return false;
    const int locked = lockWithoutWaiting(fd);
    ::close(fd);
    return locked == 0;
}
