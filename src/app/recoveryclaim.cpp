#include "recoveryclaim.h"

#include "global.h"
#include "logger.h"

#include <QElapsedTimer>
#include <QFile>

#include <sys/stat.h>

// The file is the installer's and its absence is the answer: the claim never
// makes it.
const CFileLock::Kind CRecoveryClaim::LockKind = {"recovery claim", "the installation's recovery file",
                                                  CFileLock::Nesting::PerProcess, false, 0};

namespace
{
// Whether the descriptor's file is still the one the path names: a holder that
// finished deleted it, and an installer may have put a new one in its place.
bool stillNamedBy(int fd, const QByteArray& path)
{
    struct stat opened = {};
    struct stat named = {};
    return fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
           ::stat(path.constData(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}
} // namespace

CRecoveryClaim::CRecoveryClaim(const QString& recoveryFile) : m_lock(LockKind, recoveryFile) {}

CRecoveryClaim::Outcome CRecoveryClaim::take(int waitLimitMs, const std::function<bool()>& giveUp)
{
    if (m_lock.isHeld())
        return Claimed;
    const QByteArray path = QFile::encodeName(m_lock.path());
    QElapsedTimer waited;
    waited.start();
    bool told = false;
    for (;;)
    {
        switch (m_lock.tryLock())
        {
        case CFileLock::Taken:
            if (stillNamedBy(m_lock.descriptor(), path))
                return Claimed;
            m_lock.unlock(); // finished or replaced meanwhile: look at the path again
            continue;
        case CFileLock::Absent:
            if (told)
                WYN_INFO(QStringLiteral("The recovery of the initialisation was carried out by another "
                                        "WYN process"));
            return NoRecovery;
        case CFileLock::Failed:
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
