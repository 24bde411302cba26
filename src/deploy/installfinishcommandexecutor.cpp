#include "installfinishcommandexecutor.h"

#include "constants.h"
#include "cvntarqadapter.h"
#include "cvntoolsapplication.h"
#include "cvntoolssysteminventoryns.h"
#include "deployrunmarker.h"
#include "global.h"
#include "ownedfolder.h"
#include "installcommandexecutor.h"
#include "recoveryclaim.h"
#include "selfupdatereturncode.h"
#include "selfupdaterun.h"
#include "staledeployrecovery.h"
#include "stagingfolder.h"
#include "wynmetadatainterface.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <optional>

namespace
{
bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Only an engine's own process is waited for: after a reboot the id may
// belong to something else.
bool engineRunning(qint64 pid)
{
    return CGlobal::isEngineProcess(pid);
}
} // namespace

CInstallFinishCommandExecutor::CInstallFinishCommandExecutor(
    bool consoleOff, bool silent, CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
    CZRVInterface& dataInterface, QSharedPointer<CCommandExecutor> rebootExecutor,
    QSharedPointer<CCommandExecutor> registerExecutor, QSharedPointer<CCommandExecutor> verifyExecutor,
    QSharedPointer<CCommandExecutor> registerProviderExecutor,
    QSharedPointer<CCommandExecutor> deployExecutor, QString returnCode, bool doInitialisation,
    bool rebootAfterDeployment, bool offline)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata), m_adapter(adapter),
      m_dataInterface(dataInterface), m_rebootExecutor(rebootExecutor),
      m_registerProviderExecutor(registerProviderExecutor), m_verifyExecutor(verifyExecutor),
      m_registerExecutor(registerExecutor), m_deployExecutor(deployExecutor), m_returnCode(returnCode),
      m_doInitialisation(doInitialisation), m_rebootAfterDeployment(rebootAfterDeployment), m_offline(offline)
{
}

CInstallFinishCommandExecutor::~CInstallFinishCommandExecutor() = default;

bool CInstallFinishCommandExecutor::isCommandAllowed()
{
    return true;
}

int CInstallFinishCommandExecutor::execute()
{
    isCommandAllowed();
    // Held while this command finishes the deployment, so that a service the
    // imported settings start does not take its "Installing" for one left by a
    // killed deployment and close it under this command. Taken only when free:
    // an engine that still keeps it belongs to the deployment finished here.
    // Given up before a deployment is started from here (it takes its own).
    std::optional<CDeployRunMarker> finishing(std::in_place);
    if (!finishing->acquire())
        finishing.reset();
    if (m_doInitialisation && !performInstallInitialization(finishing ? &*finishing : nullptr))
        return RC_FAILURE;

    const int mode = m_metadata.checkUpdateMode();
    WYN_INFO(QString("update mode is detected as : %1").arg(mode));
    if (mode == RC_MODE_NIMO_QUEUE_IN_PROGRESS)
    {
        finishing.reset();
        return CCVNTOOLSApplication::deployFinishForDunmere(true, m_metadata, m_adapter, m_dataInterface,
                                                            m_offline, m_returnCode);
    }

    const QString state = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (same(state, "Installing"))
    {
        m_metadata.syncFromZRV(true, true, true, true);
        return waitForTARQAndFinalize();
    }
    if (same(state, "Staged") || same(state, "Scheduled"))
    {
        const bool selfUpdate =
            same(m_metadata.getString(CVNTOOLS_NS, QStringLiteral("SelfUpdateStatus")), "InProgress");
        if (selfUpdate)
            m_metadata.syncFromZRV(true, true, true, true);
        QString installed;
        const QString named = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("WYNCompName"));
        if (selfUpdate && !CSelfUpdateRun::installedBuildIs(named, installed))
        {
            // This installation is not the one the self-update named: the page's state is no
            // self-update of this host's, and no deployment follows from it.
            printUserMessage(QString("The installed build of WYN (%1) is not the one the self-update named "
                                     "(%2): the self-update is ended as a stale run, not completed")
                                 .arg(installed.isEmpty() ? QStringLiteral("unknown") : installed,
                                      CLogger::escapeControls(named)),
                             true, true, Warning, 0);
            m_metadata.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), false);
            m_metadata.setString(CVNTOOLS_NS, QStringLiteral("SelfUpdateStatus"), QStringLiteral("None"));
        }
        else if (selfUpdate)
        {
            finalizeSelfUpdate();
            if (same(m_metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode")), "ondemand"))
            {
                finishing.reset();
                if (m_deployExecutor)
                    m_deployExecutor->execute();
            }
            else
            {
                WYN_INFO(QStringLiteral("Mode is not ondemand; so exiting"));
                // The exit status says the deployment is still pending: the console says who carries it out.
                printUserMessage(QStringLiteral("The installation of WYN is finished; the deployment (%1) is "
                                                "left to the service in %2 mode")
                                     .arg(state, CLogger::escapeControls(m_metadata.getString(
                                                     CVNTOOLS_NS, QStringLiteral("Mode")))),
                                 true, true, Information, 0);
            }
        }
        else
            printUserMessage(QStringLiteral("The deployment is %1 and no installation of WYN is in progress; "
                                            "there is nothing to finish")
                                 .arg(state),
                             true, true, Information, 0);
        // Not a finished command: the pending deployment is what counts.
        return RC_FAILURE;
    }
    return RC_SUCCESS;
}

bool CInstallFinishCommandExecutor::performInstallInitialization(CDeployRunMarker* finishing)
{
    WYN_INFO(QStringLiteral("Performing the initialization related to installation"));
    // Claimed before the imports: an import that starts the service must not
    // have the service's start-up pass import the same files again. Held
    // until the recovery file is gone.
    CRecoveryClaim claim(RECOVERY_FILE);
    if (claim.take() == CRecoveryClaim::StillClaimed)
    {
        printUserMessage(
            QStringLiteral("Another wyn process is finishing the installation; nothing was done"), true, true,
            Information, 0);
        return false;
    }
    if (m_registerProviderExecutor)
        m_registerProviderExecutor->execute();

    // The installer's backup of the agent's settings carries its internal
    // state; the user settings carry only what an administrator may set.
    bool backupRefused = false;
    auto importIfPresent = [this, &backupRefused](const QString& path, const char* line, bool ownBackup)
    {
        if (!QFile::exists(path))
            return 0;
        // The agent's internal state comes only from a backup of root's
        // that no one else could have written or swapped.
        const safepath::Outcome own = ownBackup ? safepath::checkOwnFile(path) : safepath::Outcome{};
        if (!own)
        {
            // Left where it is, and no reason to keep the install unfinished.
            WYN_WARN(QStringLiteral("The backup %1 is not imported: %2").arg(path, own.reason()));
            backupRefused = true;
            return 0;
        }
        WYN_INFO(QString::fromLatin1(line));
        return CCVNTOOLSApplication::importSettingsFromBackup(
            consoleOff, m_metadata, m_adapter, m_dataInterface, m_offline, path, false, ownBackup);
    };
    const int backup = importIfPresent(INSTALLER_BACKUP_CONFIG_FILE, "Importing backup config", true);
    const int user = importIfPresent(INSTALLER_USER_CONFIG_FILE, "Importing user config", false);
    // A file that was never there was not deleted: the line is only for a
    // file this run imported and removed.
    auto deleteImported = [](const QString& path, const char* line)
    {
        if (QFile::exists(path) && CGlobal::deleteFile(path))
            WYN_INFO(QString::fromLatin1(line));
    };
    if (backup == 0 && !backupRefused)
        deleteImported(INSTALLER_BACKUP_CONFIG_FILE, "Backup config file successfully deleted after import");
    if (user == 0)
        deleteImported(INSTALLER_USER_CONFIG_FILE, "User config file successfully deleted after import");
    // Each road that leaves the installation unfinished says why on the
    // console: the command's exit status alone tells an administrator nothing.
    if (backup != 0 || user != 0)
    {
        printUserMessage(QStringLiteral("The settings saved by the installer could not be imported (%1); the "
                                        "installation is not finished, see the run log %2")
                             .arg(backup != 0 ? INSTALLER_BACKUP_CONFIG_FILE : INSTALLER_USER_CONFIG_FILE,
                                  CGlobal::g_gLogFilepath),
                         true, true, Error, 0);
        return false;
    }
    if (!QFile::exists(RECOVERY_FILE))
    {
        printUserMessage(QStringLiteral("No installation of WYN is waiting to be finished (%1 is not there); "
                                        "nothing was done")
                             .arg(RECOVERY_FILE),
                         true, true, Information, 0);
        // A self-update state with no installation behind it is a stale run, not one to finish later.
        CStaleDeployRecovery(consoleOff, silent, m_metadata, finishing).check();
        return false;
    }
    WYN_INFO(QStringLiteral("Recovery file exists, removing it"));
    if (!CGlobal::deleteFile(RECOVERY_FILE))
    {
        printUserMessage(QStringLiteral("The recovery file %1 could not be removed; the installation is not "
                                        "finished")
                             .arg(RECOVERY_FILE),
                         true, true, Error, 0);
        return false;
    }
    WYN_INFO(QStringLiteral("Recovery file successfully deleted after initialisation"));
    return true;
}

int CInstallFinishCommandExecutor::waitForTARQAndFinalize()
{
    const bool selfUpdate = m_metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
    const qint64 pid = m_metadata.getInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID"));
    const QString stagingFolder = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"));
    const bool debranded = CCVNTARQAdapter::isTARQDebranded(stagingFolder);

    int result = RC_FAILURE;
    if (pid <= 0)
        printUserMessage(QStringLiteral("Invalid TARQ pid found"), true, true, Error, 0);
    else
    {
        QElapsedTimer watch;
        watch.start();
        WYN_INFO(QString("Check for TARQ PID %1").arg(pid));
        if (engineRunning(pid))
            printUserMessage(QStringLiteral("Deployment in progress..."), true, false, Information, 0);
        while (engineRunning(pid))
        {
            if (watch.elapsed() >= TarqWaitLimitMs)
                break;
            WYN_INFO(QStringLiteral("Waiting for TARQ to exit"));
            CGlobal::timeToWait(TarqPollMs);
            printUserMessage(QStringLiteral("."), true, false, Information, 0);
        }
        if (watch.elapsed() >= TarqWaitLimitMs)
            result = CInstallCommandExecutor::updateTARQTimeOut(this, debranded);
        else
        {
            WYN_INFO(QStringLiteral("TARQ process finished"));
            removeStagingDirectoryLock();
            result = CInstallCommandExecutor::postTARQExecute(
                this, m_metadata, m_adapter, m_dataInterface, m_offline, consoleOff, m_rebootAfterDeployment,
                m_registerExecutor, m_rebootExecutor, m_verifyExecutor);
        }
    }

    m_metadata.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), false);
    m_metadata.setInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID"), 0);
    if (m_metadata.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("SaveLogs")) && selfUpdate)
    {
        QString archive;
        CStagingFolder staging(m_metadata);
        bool engineScript = true;
        const QString folder = staging.logGatheringFolder(engineScript);
        CCVNTARQAdapter::gatherLogs(QStringLiteral("Deploy"), engineScript, true, folder, archive, false,
                                    debranded);
    }
    return result;
}

void CInstallFinishCommandExecutor::removeStagingDirectoryLock()
{
    const QString folder = CGlobal::g_oldCVNWYNDir.absoluteFilePath(STAGING_DIRECTORY_NAME);
    if (CGlobal::g_oldCVNWYNDir.path().isEmpty() || !QDir(folder).exists())
    {
        WYN_INFO(QStringLiteral("Old staging directory is not present"));
        return;
    }
    const QStringList args = {QStringLiteral("-R"), QStringLiteral("-i"), folder};
    WYN_INFO(QString("Removing the lock created on cvnwyn staging directory using %1")
                 .arg(QStringLiteral("chattr ") + args.join(QLatin1Char(' '))));
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    if (CGlobal::runProcess(QString(), QStringLiteral("chattr"), args, out, err, exitCode,
                            CGlobal::kHostCommandTimeLimitMs) &&
        exitCode == 0)
        WYN_INFO(QStringLiteral("cvnwyn staging directory lock successfully removed"));
    else
        WYN_INFO(QStringLiteral("Could not remove cvnwyn staging directory lock"));
}

void CInstallFinishCommandExecutor::finalizeSelfUpdate()
{
    const bool dunmere = m_metadata.checkUpdateMode() == RC_MODE_NIMO_QUEUE_IN_PROGRESS;
    if (dunmere)
        WYN_INFO(QStringLiteral("WYN is in dunmere mode, not setting self-update flag to false"));
    else
    {
        CCVNToolsSystemInventoryNS inventory;
        if (m_metadata.getCVNToolsSystemInventoryNS(inventory) != 0)
            WYN_ERROR(QStringLiteral("Failed to read the System Inventory name space"));
        else
        {
            const bool success = selfUpdateSucceeded(m_returnCode);
            updateWYNStatus(inventory, success);
            if (!success)
                WYN_INFO(QStringLiteral("WYN installation failed"));
            if (m_metadata.setCVNToolsSystemInventoryNS(inventory) != 0)
            {
                printUserMessage(QStringLiteral("Failed to update deploy results"), true, true, Information,
                                 0);
                WYN_ERROR(QStringLiteral(
                    "Failed to update the WYN deployment result in System Inventory namespace"));
            }
        }
    }
    m_metadata.setString(CVNTOOLS_NS, QStringLiteral("SelfUpdateStatus"), QStringLiteral("Completed"));
    if (!dunmere)
        m_metadata.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), false);
    const QString component = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("WYNCompName"));
    if (component.isEmpty())
        return;
    // The name may come from a page: only a plain file of that name in a
    // staging folder that is the agent's own is ever deleted, never one of
    // the agent's program or config folders.
    CStagingFolder staging(m_metadata);
    const safepath::Outcome removed = staging.removeFile(component);
    if (!removed)
        WYN_WARN(QStringLiteral("WYN component %1 in the staging directory %2 is not deleted: %3")
                     .arg(CLogger::escapeControls(component), CLogger::escapeControls(staging.path()),
                          removed.reason()));
}

void CInstallFinishCommandExecutor::updateWYNStatus(CCVNToolsSystemInventoryNS& inventory, bool success)
{
    WYN_INFO(QStringLiteral("In CInstallFinishCommandExecutor::updateWYNStatus()"));
    bool ok = false;
    const QList<QSharedPointer<CHIntent>> components =
        inventory.ghl(QStringLiteral("ComponentInventory"), ok);
    if (components.isEmpty())
    {
        WYN_ERROR(QStringLiteral("Component inventory is empty"));
        return;
    }
    const QString name = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("WYNCompName"));
    QList<QSharedPointer<CHIntent>> updated;
    for (const QSharedPointer<CHIntent>& component : components)
    {
        if (component.isNull() || !component->gs(QStringLiteral("ComponentFileName"), ok).contains(name))
        {
            updated.append(component);
            continue;
        }
        QSharedPointer<CHIntent> entry(component->clone());
        if (success)
        {
            const QString installed = entry->gs(QStringLiteral("InstalledVersion"), ok);
            entry->amm(QStringLiteral("PreviousInstalledVersion"),
                       installed.isEmpty() ? QStringLiteral("NotInstalled") : installed);
            entry->amm(QStringLiteral("InstalledVersion"),
                       entry->gs(QStringLiteral("VersionInBaseline"), ok));
            entry->amm(QStringLiteral("DeploymentResult"), QStringLiteral("Success"));
        }
        else
        {
            entry->amm(QStringLiteral("InstalledVersion"), QString());
            entry->amm(QStringLiteral("DeploymentResult"), QStringLiteral("Failed"));
        }
        updated.append(entry);
    }
    inventory.amm(QStringLiteral("ComponentInventory"), updated);
}
