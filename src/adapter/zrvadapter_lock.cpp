// CZRVAdapter: the REST lock, which keeps the agent's processes from talking to the
// controller at the same time.

#include "zrvadapter.h"

#include "global.h"
#include "logger.h"
#include "ownedfolder.h"

#include <QDir>

#include <atomic>
#include <sys/stat.h>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "zrvadapter.cpp"

const CFileLock::Kind CZRVAdapter::RestLockKind = {"REST lock", "nimorest.lock", CFileLock::Nesting::None,
                                                   false, 0700};

namespace
{

// Set when a wait of this process for the REST lock ran out; cleared when it
// takes the lock again.
std::atomic<bool> g_waitRanOut{false};

} // namespace

// The REST lock file, shared by an adapter and its copies; closed with the
// last of them.
class CZRVAdapter::LockFile
{
public:
    explicit LockFile(const QString& path) : m_lock(RestLockKind, path) {}
    CFileLock m_lock;
};

bool CZRVAdapter::restLockWaitRanOut()
{
    return g_waitRanOut;
}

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
            // Made private to root, as the agent's work folder is, and never by its name.
            safepath::FolderHandle made;
            (void)safepath::openPrivateFolder(folder, made);
        }
        if (QDir(folder).exists())
            lockPath = QDir(folder).absoluteFilePath(QLatin1String(RestLockKind.file));
        else
            WYN_ERROR(QStringLiteral("Unable to get temp path"));
    }
    auto file = lockPath.isEmpty() ? nullptr : std::make_shared<LockFile>(lockPath);
    if (!file || file->m_lock.open() != CFileLock::Taken)
    {
        WYN_ERROR(file && !file->m_lock.error().isEmpty()
                      ? file->m_lock.error()
                      : QStringLiteral("Unable to create %1 file").arg(lockPath));
        m_lockfd = -1;
        m_lockfile.reset();
        return;
    }
    m_lockfile = file;
    m_lockfd = file->m_lock.openDescriptor();
}

void CZRVAdapter::uninitCVNRESTLock()
{
    // The descriptor closes with the last adapter that shares it.
    m_lockfile.reset();
    m_lockfd = -1;
}

int CZRVAdapter::lockCVNREST()
{
    if (!m_lockfile)
        return 1;
    CFileLock& lock = m_lockfile->m_lock;
    const CFileLock::Result result = lock.lock(g_waitRanOut ? 0 : RestLockWaitMs);
    if (result == CFileLock::Taken)
    {
        g_waitRanOut = false;
        (void)lock.notePid();
        return 0;
    }
    if (result == CFileLock::HeldElsewhere)
    {
        const qint64 holder = CFileLock::pidOf(CFileLock::readNote(lock.path()));
        const QString text =
            (holder > 0
                 ? QStringLiteral("Another wyn process (pid %1) holds the controller channel").arg(holder)
                 : QStringLiteral("Another wyn process holds the controller channel")) +
            QStringLiteral("; not waiting for it any longer, retry later");
        WYN_ERROR(text);
        if (!g_waitRanOut.exchange(true))
            CGlobal::printOnConsole(text, true);
    }
    else
    {
        WYN_ERROR(lock.error());
    }
    return 1;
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
    if (!m_lockfile)
        return 1;
    m_lockfile->m_lock.unlock();
    return 0;
}
