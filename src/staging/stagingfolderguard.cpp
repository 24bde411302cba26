/*
 * Tries the queue walk's lock, then the stage's, and words a refusal from the lock that was not
 * won and the use that wanted it. For Change and Clear the walk's lock stays held as long as the
 * guard does.
 */
#include "stagingfolderguard.h"

#include "staginglocks.h"

namespace
{
const char* const kWalkHolds = "A queued update is being installed from the staging directory";
const char* const kStageHolds = "Another stage is running";

QString useText(CStagingFolderGuard::Use use)
{
    switch (use)
    {
    case CStagingFolderGuard::Change:
        return QStringLiteral("Changing the staging directory");
    case CStagingFolderGuard::Clear:
        return QStringLiteral("Clearing the staging directory");
    case CStagingFolderGuard::Stage:
        break;
    }
    return QStringLiteral("Staging");
}
} // namespace

CStagingFolderGuard::CStagingFolderGuard(Use use) : m_use(use) {}

bool CStagingFolderGuard::acquire()
{
    // A lock file that cannot be opened is said as it is, never as a road
    // holding the folder.
    const auto refusedBy = [this](const char* holder)
    {
        return QStringLiteral("%1. %2 not allowed now; nothing was changed, retry later")
            .arg(QLatin1String(holder), useText(m_use));
    };
    m_walk.emplace(QueueWalkLock);
    if (!m_walk->tryAcquire())
    {
        m_refusal = m_walk->refusal(refusedBy(kWalkHolds));
        return false;
    }
    // When a stage already runs in this process, a change or a clear works under its lock and
    // skips this step; a stage has to win the lock itself.
    if (!CStageRunMarker::heldInThisProcess() || m_use == Stage)
    {
        if (!m_stage.acquire())
        {
            m_refusal = m_stage.refusal(refusedBy(kStageHolds));
            return false;
        }
    }
    // Let go after the stage's lock is held, so no moment passes without either.
    if (m_use == Stage)
        m_walk.reset();
    return true;
}
