#include "recoveryclaim.h"

#include "global.h"
#include "hostlock.h"
#include "logger.h"

#include <QElapsedTimer>
#include <QFile>

#include <sys/stat.h>

// A lock of the agent's own beside the installer's file, which only says
// whether there is anything to recover.
const CFileLock::Kind CRecoveryClaim::LockKind = {"recovery claim", "recovery.lock",
                                                  CFileLock::Nesting::PerProcess, false, 0600};

namespace
{
// Whether the installer's recovery file is there (a regular file at its name,
// no link followed): a holder that finished deleted it, and an installer may
// have put a new one in its place.
bool recoveryPending(const QString& path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}
} // namespace

CRecoveryClaim::CRecoveryClaim(const QString& recoveryFile, const QString& lockFile)
    : m_recoveryFile(recoveryFile),
      m_lock(LockKind, lockFile.isEmpty() ? CHostLock::path(LockKind) : lockFile)
{
}

CRecoveryClaim::Outcome CRecoveryClaim::take(int waitLimitMs, const std::function<bool()>& giveUp)
{
    if (m_lock.isHeld())
        return Claimed;
    QElapsedTimer waited;
    waited.start();
    bool told = false;
    for (;;)
    {
        switch (m_lock.tryLock())
        {
        case CFileLock::Taken:
            if (recoveryPending(m_recoveryFile))
                return Claimed;
            m_lock.unlock();
            if (told)
                WYN_INFO(QStringLiteral("The recovery of the initialisation was carried out by another "
                                        "WYN process"));
            return NoRecovery;
        case CFileLock::Absent:
        case CFileLock::Failed:
            if (!recoveryPending(m_recoveryFile))
                return NoRecovery;
            // Not expected for root; the recovery goes on unclaimed, as it
            // would without the claim.
            WYN_WARN(QStringLiteral("%1; the recovery is claimed without it").arg(m_lock.error()));
            return Claimed;
        case CFileLock::HeldElsewhere:
            break;
        }
        if (!told)
        {
            WYN_INFO(QStringLiteral("The recovery of the initialisation is being carried out by another "
                                    "WYN process; waiting for it"));
            told = true;
        }
        if (waited.elapsed() >= waitLimitMs || (giveUp && giveUp()))
        {
            WYN_WARN(QStringLiteral("The recovery of the initialisation is still being carried out by "
                                    "another WYN process; not waiting any longer"));
            return StillClaimed;
        }
        CGlobal::sleep(LookIntervalMs);
    }
}
