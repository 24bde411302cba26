// The set command's staging folder: whether a run changes it, the guard
// that keeps the folder's other users off while it does, the change itself
// and the removal of the folder it replaces.
#include "setcommandexecutor.h"

#include "command.h"
#include "commandids.h"
#include "configtext.h"
#include "constants.h"
#include "global.h"
#include "logger.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "stagingfolder.h"
#include "stagingfolderguard.h"
#include "wynmetadatainterface.h"

#include <QDir>
#include <QFileInfo>

using namespace configtext;

namespace
{
const QString ParameterIndex = QStringLiteral("parameter_index");
const QString ParameterValue = QStringLiteral("parameter_value");

// Whether one folder is the other or lies inside it.
bool nested(const QString& a, const QString& b)
{
    const QString x = QDir::cleanPath(a) + QLatin1Char('/');
    const QString y = QDir::cleanPath(b) + QLatin1Char('/');
    return x.startsWith(y) || y.startsWith(x);
}

bool holdsEntries(const QString& folder)
{
    return !QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
}
} // namespace

bool CSetCommandExecutor::changesStagingDirectory() const
{
    const QString current = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"));
    for (const QSharedPointer<CHIntent>& parameter : m_parameters)
    {
        bool ok = false;
        if (parameter.isNull() || parameter->gi(ParameterIndex, ok) != SetParameterIndex::StagingDirectory ||
            !ok)
            continue;
        const QString value = parameter->gs(ParameterValue, ok);
        if (!ok || safepath::normalFolderName(value).compare(safepath::normalFolderName(current),
                                                             Qt::CaseInsensitive) != 0)
            return true;
    }
    return false;
}

bool CSetCommandExecutor::guardStagingFolderChange(CStagingFolderGuard& guard, bool& entryRefused)
{
    entryRefused = false;
    if (!changesStagingDirectory() || guard.acquire())
        return true;
    printUserMessage(guard.refusal(), true, true, Error, 0);
    if (!m_importMode)
        return false;
    // An import changes the other settings it holds; only the folder waits.
    QList<QSharedPointer<CHIntent>> kept;
    for (const QSharedPointer<CHIntent>& parameter : m_parameters)
    {
        bool ok = false;
        if (parameter.isNull() || parameter->gi(ParameterIndex, ok) != SetParameterIndex::StagingDirectory ||
            !ok)
            kept << parameter;
    }
    m_parameters = kept;
    entryRefused = true;
    printUserMessage(
        QStringLiteral("Config file entry STAGINGDIRECTORY is not imported; the other entries are"), true,
        true, Error, 0);
    return true;
}

void CSetCommandExecutor::removeOldStagingDirectory(const QString& oldFolder, const QString& newFolder)
{
    // The new folder was made or found empty by the handler: from now on it is
    // the agent's, with the staged files it may have moved in.
    const safepath::Outcome marked =
        newFolder.isEmpty() ? safepath::Outcome{} : safepath::markOwnedFolder(newFolder);
    if (!marked)
        WYN_WARN(QStringLiteral("Staging directory %1 could not be marked as the agent's: %2")
                     .arg(CLogger::escapeControls(newFolder), marked.reason()));
    if (oldFolder.isEmpty() || !QFileInfo(oldFolder).isDir())
        return;
    // Never the new folder or one that holds it; any other folder is removed
    // only when the agent's own removal takes it (a folder the agent made or
    // marked, on a way that only root can change, named by the folder rule).
    if (nested(oldFolder, newFolder))
    {
        WYN_WARN(QStringLiteral("Previous staging directory %1 is left in place").arg(oldFolder));
        return;
    }
    const safepath::Outcome removed = safepath::removeOwnedFolder(oldFolder);
    if (removed)
        printUserMessage(QStringLiteral("Previous staging directory %1 deleted").arg(oldFolder), true, true,
                         Information, 0);
    else if (removed.reason().startsWith(QLatin1String("it was not made or taken over empty")) ||
             !safepath::checkFolderName(oldFolder))
        WYN_WARN(QStringLiteral("Previous staging directory %1 is left in place: %2")
                     .arg(CLogger::escapeControls(oldFolder), removed.reason()));
    else
    {
        WYN_WARN(QStringLiteral("Previous staging directory %1: %2")
                     .arg(CLogger::escapeControls(oldFolder), removed.reason()));
        printUserMessage(QStringLiteral("Failed to remove previous staging directory %1").arg(oldFolder),
                         true, true, Error, 0);
    }
}

bool CSetCommandExecutor::setStagingDirectory(QString oldFolder, QString newFolder, CHIntent& main,
                                              QString& reply, bool& stagingChanged)
{
    if (newFolder.compare(oldFolder, Qt::CaseInsensitive) == 0)
    {
        printUserMessage(QStringLiteral("Set StagingDirectory: %1\n").arg(newFolder), true, true, Information,
                         0);
        return true;
    }
    const QString state = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (newFolder.startsWith(QLatin1Char('\\')))
    {
        reply += QStringLiteral("Failed to set StagingDirectory: Target directory cannot be a UNC path\n");
        return failed();
    }
    // The staged components would be copied into their own folder, and the
    // removal of the old folder would take the new one with it.
    if (!oldFolder.isEmpty() && nested(oldFolder, newFolder))
    {
        reply +=
            QStringLiteral("Failed to set StagingDirectory: Target directory cannot lie inside the current "
                           "staging directory or hold it\n");
        return failed();
    }
    if (!QFileInfo(newFolder).isDir() && !safepath::makeOwnedFolder(newFolder))
    {
        reply += QStringLiteral("Failed to set StagingDirectory: Target directory could not be created\n");
        return failed();
    }
    // Everything in a staging folder is the agent's to delete later, so it
    // must hold nothing else when it is taken, whoever names it.
    if (holdsEntries(newFolder))
    {
        reply += QStringLiteral("Failed to set StagingDirectory: Target directory is not empty\n");
        return failed();
    }
    if (oneOf(state, {"Staged", "Scheduled", "InstalledPendingReboot"}))
    {
        // Out of the old folder only through its door: a folder that passes its chain now, entries
        // of root's only, no link followed.
        CStagingFolder old(m_metadata, oldFolder);
        QStringList skipped;
        const safepath::Outcome copied = old.exists()
                                             ? old.copyOutTo(newFolder, skipped)
                                             : safepath::Outcome{QStringLiteral("it does not exist")};
        for (const QString& entry : qAsConst(skipped))
            WYN_WARN(QStringLiteral("%1 is not moved to the new staging directory: it is not a plain file or "
                                    "folder of root's on the folder's own file system")
                         .arg(CLogger::escapeControls(entry)));
        if (!copied)
        {
            reply += QStringLiteral("Failed to set StagingDirectory: Copy operation Failed: %1\n")
                         .arg(old.refusal(copied));
            return failed();
        }
        reply += QStringLiteral("Staged components moved to %1\n").arg(newFolder);
    }
    if (!main.amm(QStringLiteral("StagingDirectory"), newFolder))
    {
        reply += QStringLiteral("Failed to set StagingDirectory\n");
        return failed();
    }
    reply += QStringLiteral("Set StagingDirectory: %1\n").arg(newFolder);
    stagingChanged = true;
    return true;
}
