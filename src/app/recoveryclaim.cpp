#include "recoveryclaim.h"

#include "global.h"
#include "logger.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The claims this process holds, by file: the descriptor that carries the
// lock and how many CRecoveryClaim objects share it.
struct HeldClaim
{
    int fd = -1;
    int depth = 0;
};

QHash<QString, HeldClaim>& heldClaims()
{
    static QHash<QString, HeldClaim> claims;
    return claims;
}

// Whether the descriptor's file is still the one the path names: a holder that
// finished deleted it, and an installer may have put a new one in its place.
bool stillNamedBy(int fd, const QByteArray& path)
{
    struct stat opened = {};
    struct stat named = {};
    return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 && ::stat(path.constData(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}
} // namespace

CRecoveryClaim::CRecoveryClaim(const QString& recoveryFile) : m_path(recoveryFile) {}

CRecoveryClaim::~CRecoveryClaim()
{
    if (!m_held)
        return;
    auto it = heldClaims().find(m_path);
    if (it == heldClaims().end())
        return;
    if (--it->depth > 0)
        return;
    ::flock(it->fd, LOCK_UN);
    ::close(it->fd);
    heldClaims().erase(it);
}

CRecoveryClaim::Outcome CRecoveryClaim::take(int waitLimitMs, const std::function<bool()>& giveUp)
{
    if (m_held)
        return Claimed;
    auto held = heldClaims().find(m_path);
    if (held != heldClaims().end())
    {
        ++held->depth;
        m_held = true;
        return Claimed;
    }

    const QByteArray path = QFile::encodeName(m_path);
    QElapsedTimer waited;
    waited.start();
    bool told = false;
    for (;;)
    {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            if (errno == ENOENT)
            {
                if (told)
                    WYN_INFO(QStringLiteral("The recovery of the initialisation was carried out by another "
                                            "WYN process"));
                return NoRecovery;
            }
            // Not expected for root; the recovery goes on unclaimed, as it
            // would without the claim.
            WYN_WARN(QStringLiteral("Unable to open %1 to claim the recovery: %2")
                         .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
            return Claimed;
        }
        for (;;)
        {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            {
                if (!stillNamedBy(fd, path))
                    break; // finished or replaced meanwhile: look at the path again
                heldClaims().insert(m_path, HeldClaim{fd, 1});
                m_held = true;
                return Claimed;
            }
            if (errno != EWOULDBLOCK && errno != EINTR)
            {
                WYN_WARN(QStringLiteral("Unable to lock %1 to claim the recovery: %2")
                             .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
                ::close(fd);
                return Claimed;
            }
            if (!stillNamedBy(fd, path))
                break; // the holder finished: the file is gone
            if (!told)
            {
                WYN_INFO(QStringLiteral("The recovery of the initialisation is being carried out by another "
                                        "WYN process; waiting for it"));
                told = true;
            }
            if (waited.elapsed() >= waitLimitMs || (giveUp && giveUp()))
            {
                ::close(fd);
                WYN_WARN(QStringLiteral("The recovery of the initialisation is still being carried out by "
                                        "another WYN process; not waiting any longer"));
                return StillClaimed;
            }
            CGlobal::sleep(LookIntervalMs);
        }
        ::close(fd);
    }
}
