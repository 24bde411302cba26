#include "recordfilelock.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
    return QStringLiteral("/etc/config/wyn/.") + recordName + QStringLiteral(".lock");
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
