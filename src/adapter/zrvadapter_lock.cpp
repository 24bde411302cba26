// CZRVAdapter: the REST lock, which keeps the agent's processes from talking to the
// controller at the same time.

#include "zrvadapter.h"

#include "global.h"
#include "logger.h"

#include <QDir>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "zrvadapter.cpp"

namespace
{

const QString LockFileName = QStringLiteral("nimorest.lock");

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

bool CZRVAdapter::lockOrLog(int line)
{
    if (lockCVNREST() == 0)
        return true;
    WYN_LOG_AT(CLogger::ERROR, line, QStringLiteral("Unable to lock nimorest.lock"), 0);
    return false;
}

int CZRVAdapter::onChannel(int line, const std::function<int(CRedfishLib&)>& call)
{
    if (!lockOrLog(line))
        return RC_FAILURE;
    ensureRedfishLib();
    const int result = m_redfishlib ? call(*m_redfishlib) : RC_FAILURE;
    unlockCVNREST();
    return result;
}

int CZRVAdapter::unlockCVNREST()
{
    if (m_lockfd == -1)
        return 1;
    return ::flock(m_lockfd, LOCK_UN) == 0 ? 0 : 1;
}
