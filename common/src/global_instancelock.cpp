// CGlobal: the instance lock files, by which one service and one administrator command run at a time.

#include "global.h"
#include "processidentity.h"

#include "logger.h"

#include <memory>
#include <vector>

// CGlobal's lines name global.cpp as their source, whichever file defines the operation.
#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE WYN_GLOBAL_SOURCE

// Lock files are root's and 0600: nobody else can open one to hold it.
const CFileLock::Kind CGlobal::ServiceLockKind = {"service lock", "service.lock", CFileLock::Nesting::None,
                                                  false, 0600};
const CFileLock::Kind CGlobal::OnDemandLockKind = {"on-demand lock", "ondemand.lock",
                                                   CFileLock::Nesting::None, false, 0600};

QString CGlobal::instanceLockPath(InstanceToCheck instance)
{
    QDir folder = g_wynBinDir;
    if (!folder.cdUp())
        return QString();
    return folder.absoluteFilePath(
        QLatin1String(instance == WYN_ONDEMAND_INSTANCE ? OnDemandLockKind.file : ServiceLockKind.file));
}

int CGlobal::lockFileForConcurrency(InstanceToCheck instance)
{
    WYN_INFO(QStringLiteral("In lockFileForConcurrency\n"));
    const bool onDemand = instance == WYN_ONDEMAND_INSTANCE;
    const QString lockPath = instanceLockPath(instance);
    if (lockPath.isEmpty())
        WYN_ERROR(QStringLiteral("Unable to get temp path"));
    WYN_INFO(QString("lockFile = [%1]").arg(lockPath));
    if (onDemand)
        WYN_INFO(QStringLiteral("Inside the Ondemand lock attempt"));
    // Held for the rest of the process's life; its note names the holder, so
    // that another process can tell which one runs before any pid file says so.
    static std::vector<std::unique_ptr<CFileLock>> held;
    auto lock = std::make_unique<CFileLock>(onDemand ? OnDemandLockKind : ServiceLockKind, lockPath);
    // The service waits a moment: a look by another process (a status query
    // of a start that waits for it) holds the file for an instant.
    const CFileLock::Result result = lockPath.isEmpty() ? CFileLock::Failed
                                     : onDemand         ? lock->tryLock()
                                                        : lock->lock(kServiceLockTakeMs);
    if (result == CFileLock::Taken)
    {
        // The service's note is its identity, so that a stop signals this
        // process and never one that got its pid later.
        if (onDemand)
            (void)lock->notePid();
        else
            (void)lock->writeNote(CProcessIdentity::self().toText().toLatin1() + '\n');
        (onDemand ? m_fdOnDemandLockFile : m_fdServiceLockFile) = lock->descriptor();
        WYN_INFO(onDemand ? QString("Locked the on demand file lock=%1").arg(lockPath)
                          : QString("Locked the service file lock=%1").arg(lockPath));
        held.push_back(std::move(lock));
        return 0;
    }
    (onDemand ? m_fdOnDemandLockFile : m_fdServiceLockFile) = -1;
    if (result == CFileLock::HeldElsewhere)
        WYN_ERROR(onDemand ? QString("Could not lock ondemand lock file=%1").arg(lockPath)
                           : QString("Could not lock service lock file=%1").arg(lockPath));
    else
        WYN_ERROR(QString("Unable to create %1 file: %2").arg(lockPath, lock->error()));
    return 1;
}

namespace
{
// The note of the service's lock when a service holds it (held); error says
// why the file could not be looked at (held stays false).
QByteArray heldServiceNote(bool& held, QString& error)
{
    const QString lockPath = CGlobal::instanceLockPath(WYN_SERVICE_INSTANCE);
    held = false;
    if (lockPath.isEmpty())
    {
        error = QStringLiteral("Unable to get temp path");
        return QByteArray();
    }
    // Looked at without making it: no file, no service.
    static const CFileLock::Kind look = {CGlobal::ServiceLockKind.name, CGlobal::ServiceLockKind.file,
                                         CFileLock::Nesting::None, false, 0};
    held = CFileLock::holdingOf(look, lockPath, &error) == CFileLock::Holding::HeldElsewhere;
    return held ? CFileLock::readNote(lockPath) : QByteArray();
}
} // namespace

qint64 CGlobal::serviceHolderPid(bool& held, QString& error)
{
    const QByteArray note = heldServiceNote(held, error);
    if (!held)
        return 0;
    const CProcessIdentity identity = CProcessIdentity::fromText(QString::fromLatin1(note));
    return identity.isValid() ? identity.pid() : CFileLock::pidOf(note);
}

CProcessIdentity CGlobal::serviceHolder(bool& held, QString& error)
{
    error.clear();
    const CProcessIdentity noted =
        CProcessIdentity::fromText(QString::fromLatin1(heldServiceNote(held, error)));
    return held && noted.isRunning() ? noted : CProcessIdentity();
}
