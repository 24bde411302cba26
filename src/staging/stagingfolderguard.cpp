#include "stagingfolderguard.h"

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
    auto refuse = [this](const char* holder)
    {
        m_refusal = QStringLiteral("%1. %2 not allowed now; nothing was changed, retry later")
                        .arg(QLatin1String(holder), useText(m_use));
        return false;
    };
    m_walk.emplace(CHostLock::QueueWalk);
    if (!m_walk->tryAcquire())
        return refuse(kWalkHolds);
    if (!CStageRunMarker::heldInThisProcess() || m_use == Stage)
    {
        if (!m_stage.acquire())
            return refuse(kStageHolds);
    }
    if (m_use == Stage)
        m_walk.reset();
    return true;
}
