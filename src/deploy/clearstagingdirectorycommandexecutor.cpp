#include "clearstagingdirectorycommandexecutor.h"

#include "constants.h"
#include "global.h"
#include "ownedfolder.h"
#include "stagingfolder.h"
#include "stagingfolderguard.h"
#include "staledeployrecovery.h"

#include <QDir>

#include <optional>

CClearStagingDirectoryCommandExecutor::CClearStagingDirectoryCommandExecutor(bool consoleOff, bool silent,
                                                                             CWYNMetadataInterface& metadata,
                                                                             bool internalUse,
                                                                             bool dunmereMode)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadataCopy(metadata), m_internalUse(internalUse),
      m_dunmereMode(dunmereMode)
{
}

CClearStagingDirectoryCommandExecutor::~CClearStagingDirectoryCommandExecutor() = default;

bool CClearStagingDirectoryCommandExecutor::isCommandAllowed()
{
    const QString state = m_metadataCopy.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    auto is = [&state](const char* name)
    { return state.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
    bool allowed = true;
    if (is("Staging") || is("Installing") || is("InstalledPendingReboot"))
        allowed = m_dunmereMode;
    else if (is("Staged"))
        allowed = m_internalUse || m_dunmereMode;
    if (!allowed)
        printUserMessage(
            QString("Current deploy status is %1. Staging directory cannot be cleared in this state")
                .arg(state),
            true, true, Information, 0);
    return allowed;
}

int CClearStagingDirectoryCommandExecutor::execute()
{
    return clear(nullptr);
}

int CClearStagingDirectoryCommandExecutor::clearFolder(CStagingFolder& folder)
{
    return clear(&folder);
}

int CClearStagingDirectoryCommandExecutor::clear(CStagingFolder* given)
{
    // A deployment killed before it ended would refuse this command for good;
    // one that still lives (its engine works) keeps its state.
    if (!m_dunmereMode)
        CStaleDeployRecovery(consoleOff, silent, m_metadataCopy).check();
    if (!isCommandAllowed())
        return RC_FAILURE;
    // The folder is never emptied under a queued update's install or a stage
    // of another process; the guard keeps either from starting meanwhile. A
    // walk or a stage of this process clears it itself.
    CStagingFolderGuard guard(CStagingFolderGuard::Clear);
    if (!guard.acquire())
    {
        printUserMessage(guard.refusal(), true, true, Error, 0);
        return RC_FAILURE;
    }
    std::optional<CStagingFolder> own;
    if (!given)
        given = &own.emplace(m_metadataCopy);
    CStagingFolder& staging = *given;
    WYN_INFO(QString("Clearing staging directory %1").arg(staging.path()));
    staging.leaveBrandedFolder();
    const QString folder = staging.path();
    if (folder.isEmpty() || !QDir(folder).exists())
    {
        printUserMessage(QString("Clear staging: Staging directory %1 does not exist").arg(folder), true,
                         true, Error, 0);
        return RC_SUCCESS;
    }
    // Only a folder the agent made or took over empty is emptied, through the
    // handle that was checked.
    safepath::Outcome cleared = staging.open(false);
    if (cleared)
        cleared = safepath::clearOwnedFolderAt(staging.handle());
    if (!cleared)
    {
        WYN_ERROR(QString("Staging directory %1 is not cleared: %2")
                      .arg(CLogger::escapeControls(folder), cleared.reason()));
        printUserMessage(QStringLiteral("Failed to clear staging directory"), true, true, Error, 0);
        return RC_FAILURE;
    }
    printUserMessage(QStringLiteral("Cleared Staging directory"), true, true, Information, 0);
    return RC_SUCCESS;
}
