// The post-engine road of a deployment and the failure recordings around it,
// shared by the deploy executor and the deploy-finish executor.

#include "installcommandexecutor.h"

#include "bootstamp.h"
#include "constants.h"
#include "cvntarqadapter.h"
#include "cvntoolsapplication.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "logger.h"
#include "report.h"
#include "stagingfolder.h"
#include "wynmetadatainterface.h"
#include "wynsettingsdata.h"
#include "zrvinterface.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <stdexcept>

#undef WYN_LOG_SOURCE
// Gives log lines written here the same source name as those from the main part of the class.
#define WYN_LOG_SOURCE "installcommandexecutor.cpp"

namespace
{
// Must equal the pattern with which execute() writes DeployStartTime, since updateDeployResults()
// parses that value with it.
const char* const TimeFormat = "yyyyMMddhhmmss";
const char* const OfflineActivated =
    "Deploy finished, putting the F/W deployment status to ACTIVATED since Mode is "
    "Offline";

bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

void show(CCommandExecutor* exec, const QString& text,
          CCommandExecutor::MsgType type = CCommandExecutor::Information)
{
    exec->printUserMessage(text, true, true, type, 0);
}

// Shortens the call for the common case without arguments or an engine message id. The result is 0
// when the state was stored; callers return another value as their own.
int record(CCommandExecutor* exec, const char* state, RetCode code, QList<RetCode> additional = {},
           QList<QStringList> args = {}, const QString& engineMessageId = QString())
{
    return exec->setStatusAndMessageID(QString::fromLatin1(state), code, additional, false, QStringList(),
                                       args, engineMessageId);
}

// Deployed, the reboot ahead: whether this mode may not reboot although the
// manager asks for it.
RetCode pendingRebootCode(CWYNMetadataInterface& metadata)
{
    const QString allowed =
        metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UpdateSubOperationAllowed"));
    const QString mode = metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
    // With the mode "AutoDeploy" and a permission that contains "Reboot", the result is
    // RC_HIGHER_WYN_MODE_IS_NEEDED. With another mode, or without that permission, it is plain
    // success. The code only explains the pending reboot and does not start or prevent one.
    if (!same(mode, "autodeploy") || !allowed.contains(QLatin1String("reboot"), Qt::CaseInsensitive))
        return RC_COMMAND_SUCCESS;
    WYN_INFO(QStringLiteral("Higher WYN mode is needed to perform reboot"));
    return RC_HIGHER_WYN_MODE_IS_NEEDED;
}

// The staging folder the engine's reports are read beside, through its door; empty when it is
// refused now (the reports are then read without its component names).
QString checkedStagingFolder(CWYNMetadataInterface& metadata)
{
    CStagingFolder staging(metadata);
    QString folder;
    const safepath::Outcome usable = staging.checkedPath(folder);
    // Only a folder that exists and was refused is worth a warning; a missing one passes silently.
    if (!usable && staging.exists())
        WYN_WARN(staging.refusal(usable));
    return folder;
}
} // namespace

// Follows the same results as postTARQExecute(), but only records them: it restores no settings,
// registers no service, and neither verifies, reboots nor waits.
int CInstallCommandExecutor::recordDetachedOutcome(CCommandExecutor* exec, CWYNMetadataInterface& metadata)
{
    const QString stagingFolder = checkedStagingFolder(metadata);
    const bool offline =
        same(metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("OperationMode")), "Offline");
    QString message;
    QStringList failed;
    const int engineResult = updateDeployResults(stagingFolder, offline, metadata, message, failed);
    show(exec, message);
    // 2, 3 and 4 are the engine's successes, and 3 is the one that needs a reboot. A 3 found
    // online thus ends as "InstalledPendingReboot", a 2 or 4 as "Activating".
    const bool done = engineResult == 2 || engineResult == 3 || engineResult == 4;
    // No deployment is running any more that could say which engine it used, so this is found out
    // from the staging folder.
    if (!done)
        return setDeployFailed(exec, CCVNTARQAdapter::isTARQDebranded(stagingFolder),
                               static_cast<RetCode>(engineResult), failed);
    int recorded = 0;
    if (offline)
    {
        message.clear();
        updateActivationResults(stagingFolder, metadata, message);
        show(exec, message);
        if (engineResult == 3)
            setLastRebootTime(metadata);
        recorded = record(exec, "Activated", RC_COMMAND_SUCCESS);
    }
    else if (engineResult == 3)
    {
        setLastRebootTime(metadata);
        recorded = record(exec, "InstalledPendingReboot", pendingRebootCode(metadata));
    }
    else
    {
        // Installed; the verification that makes it "Activated" is the
        // administrator's VERIFY.
        recorded = record(exec, "Activating", RC_COMMAND_SUCCESS);
    }
    // Success is announced only when the state could be stored.
    if (recorded != 0)
        return recorded;
    show(exec, QStringLiteral("Deployment successful"));
    if (!offline && engineResult == 3)
        show(exec, QStringLiteral("Reboot required"));
    message.clear();
    printStatusToFile(metadata, message);
    show(exec, message);
    return RC_COMMAND_SUCCESS;
}

QString CInstallCommandExecutor::deployResultsPath()
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("logs")) +
           QStringLiteral("/wyn_deploy_results.txt");
}

// Turns the engine's reports into the final request state. 3 means deployed with a reboot ahead, 2
// and 4 deployed without one, and other values failed. Offline, both kinds of success become
// "Activated" at once. Online, a 3 stays pending until the reboot, while 2 and 4 are verified
// right here. The return value is 0 for success, or else the error of recording, rebooting,
// verification or deployment.
int CInstallCommandExecutor::postTARQExecute(CCommandExecutor* exec, CWYNMetadataInterface& metadata,
                                             CZRVAdapter& adapter, CZRVInterface& dataInterface, bool offline,
                                             bool consoleOff, bool rebootAfterDeploy,
                                             QSharedPointer<CCommandExecutor> registerExec,
                                             QSharedPointer<CCommandExecutor> rebootExec,
                                             QSharedPointer<CCommandExecutor> verifyExec)
{
    // Comes first, because the staging folder, the inventory and the settings used below are all
    // read through the metadata after the engine has run.
    CCVNTOOLSApplication::restoreProvider(consoleOff, metadata, adapter, dataInterface, offline);
    const QString stagingFolder = checkedStagingFolder(metadata);
    QString message;
    QStringList failed;
    const int engineResult = updateDeployResults(stagingFolder, offline, metadata, message, failed);
    show(exec, message);

    int result = 0;
    if (engineResult == 3)
    {
        if (offline)
        {
            WYN_INFO(QString::fromLatin1(OfflineActivated));
            message.clear();
            updateActivationResults(stagingFolder, metadata, message);
            show(exec, message);
            setLastRebootTime(metadata);
            result = record(exec, "Activated", RC_COMMAND_SUCCESS);
        }
        else
        {
            // The boot time has to be saved while the old boot is still running, so before the
            // reboot executor below.
            setLastRebootTime(metadata);
            result = record(exec, "InstalledPendingReboot", pendingRebootCode(metadata));
        }
        if (result == 0)
        {
            show(exec, QStringLiteral("Deployment successful"));
            show(exec, QStringLiteral("Reboot required"));
            message.clear();
            printStatusToFile(metadata, message);
            show(exec, message);
            message.clear();
            // Comes after the state was recorded, because it reads RequestStatus back and
            // registers the service only for a deployment that still awaits its verification.
            registerServiceForVerification(metadata, message, registerExec);
            show(exec, message);
            result = RC_COMMAND_SUCCESS;
            // The reboot comes last, when the state and the results file are written. Its code
            // replaces the success; without a reboot executor the result is RC_FAILURE.
            if (rebootAfterDeploy)
                result = rebootExec ? rebootExec->execute() : RC_FAILURE;
        }
    }
    else if (engineResult == 2 || engineResult == 4)
    {
        if (offline)
        {
            WYN_INFO(QString::fromLatin1(OfflineActivated));
            message.clear();
            updateActivationResults(stagingFolder, metadata, message);
            show(exec, message);
            result = record(exec, "Activated", RC_COMMAND_SUCCESS);
        }
        else
        {
            // "Activating" covers the time of the verification, which then decides between
            // "Activated" and "ActivateFailed". This branch returns directly and skips the wait at
            // the end, which concerns offline runs only.
            record(exec, "Activating", RC_COMMAND_SUCCESS);
            WYN_INFO(QStringLiteral("reboot not required"));
            WYN_INFO(QStringLiteral("verifying before moving the state to activated"));
            show(exec, QStringLiteral("Deployment successful"));
            message.clear();
            printStatusToFile(metadata, message);
            show(exec, message);
            // Without a verify executor the deployment counts as not verified and ends as
            // "ActivateFailed".
            const int verified = verifyExec ? verifyExec->execute() : RC_FAILURE;
            if (verified == RC_COMMAND_SUCCESS)
            {
                const int recorded = record(exec, "Activated", RC_COMMAND_SUCCESS);
                return recorded != 0 ? recorded : RC_COMMAND_SUCCESS;
            }
            // The record keeps the verification's own code, while the caller receives the general
            // RC_ACTIVATION_FAILED.
            const int recorded = record(exec, "ActivateFailed", static_cast<RetCode>(verified));
            return recorded != 0 ? recorded : RC_ACTIVATION_FAILED;
        }
    }
    else
    {
        const bool debranded = CCVNTARQAdapter::isTARQDebranded(stagingFolder);
        WYN_INFO(QStringLiteral("Failed Components are ") + failed.join(QLatin1Char(',')));
        result = setDeployFailed(exec, debranded, static_cast<RetCode>(engineResult), failed);
    }
    // Reached after success and failure alike, so that the client has time to read either outcome.
    if (offline)
        waitForOffline(dataInterface);
    return result;
}

// Adds the end time and duration to the inventory, lets the adapter merge in the engine's reports
// and stores the whole. The return value is the adapter's code even when storing fails; that
// failure shows only in message. Names of failed components go out through failedComponents.
int CInstallCommandExecutor::updateDeployResults(QString stagingFolder, bool offline,
                                                 CWYNMetadataInterface& metadata, QString& message,
                                                 QStringList& failedComponents)
{
    const bool debranded = CCVNTARQAdapter::isTARQDebranded(stagingFolder);
    CCVNTARQAdapter adapter(stagingFolder, stagingFolder, metadata, offline, debranded);
    CCVNToolsSystemInventoryNS inventory;
    // If the inventory cannot be read, the engine's result is still worked out from an empty one,
    // but this is not stored, as it would replace the real record.
    const bool read = metadata.getCVNToolsSystemInventoryNS(inventory) == 0;

    bool ok = false;
    const QDateTime start = QDateTime::fromString(inventory.gs(QStringLiteral("DeployStartTime"), ok),
                                                  QString::fromLatin1(TimeFormat));
    const QDateTime end = QDateTime::currentDateTime();
    // Whole seconds, rounded down: 125900 ms give 125. A start time that is missing or does not
    // parse gives 0.
    const qlonglong seconds = start.isValid() ? start.msecsTo(end) / 1000 : 0;
    inventory.amm(QStringLiteral("TotalDeployTimeInSecs"), seconds);
    inventory.amm(QStringLiteral("DeployEndTime"), end.toString(QString::fromLatin1(TimeFormat)));
    WYN_INFO(QString("Deploy End time - %1").arg(end.toString(QString::fromLatin1(TimeFormat))));
    WYN_LOG(CLogger::INFO, QString("Total Deploy time - %1").arg(seconds), 7);

    const int result = adapter.updateDeployResults(inventory);
    WYN_INFO(QString("Return code from TARQ %1\n").arg(result));
    // The adapter uses this member only to pass the names on. It is taken out before the inventory
    // is stored, so it does not end up in the record.
    if (inventory.hasMember(QStringLiteral("FailedComponents")))
    {
        failedComponents = inventory.gsl(QStringLiteral("FailedComponents"), ok);
        inventory.removeMember(QStringLiteral("FailedComponents"));
    }
    if (read)
    {
        // 1 means that the adapter could not work the reports in, so the stored inventory is left
        // as it was.
        if (result == 1)
        {
            message = QStringLiteral("Failed to update deploy results");
            WYN_ERROR(QStringLiteral("Failed to update the System Inventory name space after deploy\n"));
        }
        else if (metadata.setCVNToolsSystemInventoryNS(inventory) != 0)
        {
            message = QStringLiteral("Failed to update deploy results");
            WYN_ERROR(
                QStringLiteral("Failed to update the deployment result in System Inventory namespace\n"));
        }
    }
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToKBX();
    return result;
}

// Reads the inventory, lets the adapter mark the activation and writes it back, stopping at the
// first step that fails and returning its code. Nothing is stored unless the adapter succeeded.
// message is set only when reading fails.
int CInstallCommandExecutor::updateActivationResults(QString stagingFolder, CWYNMetadataInterface& metadata,
                                                     QString& message)
{
    CCVNTARQAdapter adapter(stagingFolder, stagingFolder, metadata, false, false);
    CCVNToolsSystemInventoryNS inventory;
    const int read = metadata.getCVNToolsSystemInventoryNS(inventory);
    if (read != 0)
    {
        message = QStringLiteral("Failed to update activation results");
        WYN_ERROR(QStringLiteral("Failed to read the System Inventory name space\n"));
        return read;
    }
    const int updated = adapter.updateActivationResults(inventory, false);
    if (updated != 0)
        return updated;
    const int written = metadata.setCVNToolsSystemInventoryNS(inventory);
    if (written != 0)
    {
        WYN_ERROR(QStringLiteral("Failed to update the System Inventory name space after activation\n"));
        return written;
    }
    return 0;
}

void CInstallCommandExecutor::printStatusToFile(CWYNMetadataInterface& metadata, QString& message)
{
    const QString path = deployResultsPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        // The inner block ends the report object before the file is looked for below, so the
        // message names the file only if it exists once the report is done.
        CCVNToolsReport report(metadata, path, true);
        report.printResults(false);
    }
    message = QFile::exists(path) ? QString("For more details use wyn -status command or review %1").arg(path)
                                  : QStringLiteral("For more details use wyn -status command");
}

// Stores the time of the boot that is running now. Called after the reboot it would store the new
// boot instead, so callers do it while the reboot is still ahead.
void CInstallCommandExecutor::setLastRebootTime(CWYNMetadataInterface& metadata)
{
    const QString stamp = CBootStamp::format(CBootStamp::currentBootTime());
    WYN_INFO(QString("Last boot uptime detected as %1. Saving it in ZRV\n").arg(stamp));
    metadata.setString(CVNTOOLS_NS, QStringLiteral("LastBootUptime"), stamp);
}

void CInstallCommandExecutor::registerServiceForVerification(CWYNMetadataInterface& metadata,
                                                             QString& message,
                                                             QSharedPointer<CCommandExecutor> registerExec)
{
    const QString verify = metadata.getString(CVNTOOLS_NS, QStringLiteral("Verify"));
    WYN_INFO(QString("auto verify is :%1 \n").arg(verify));
    const QString mode = metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
    const QString state = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    WYN_INFO(QString("status is :%1 \n").arg(state));
    // All three conditions must hold: an on-demand mode, automatic verification, and a state that
    // awaits it. "OnDemand" with "autoVerify" and "InstalledPendingReboot" registers the service;
    // an offline run, already "Activated", returns here with message untouched.
    if (!mode.contains(QLatin1String("ondemand"), Qt::CaseInsensitive) || !same(verify, "autoVerify") ||
        !(same(state, "InstalledPendingReboot") || same(state, "Activating")))
        return;
    message = QStringLiteral("Registering WYN service for autoVerification");
    if (registerExec && registerExec->execute() == 0)
        WYN_INFO(QStringLiteral("Successfully installed the service"));
}

void CInstallCommandExecutor::waitForOffline(CZRVInterface& dataInterface)
{
    QString etag;
    int seconds = 0;
    try
    {
        // The read throws when the value is missing or of the wrong type, hence the handler; an
        // offline run must not end over a wait time.
        seconds = dataInterface.getInteger(CVNTOOLS_SETTINGS_NS, QStringLiteral("WaitTimeInSeconds"), etag);
    }
    catch (const std::runtime_error& error)
    {
        // A missing or mistyped value waits as long as a fresh settings record says.
        WYN_WARN(QString("WaitTimeInSeconds unreadable (%1); using the default").arg(error.what()));
        bool ok = false;
        // A newly built settings object carries the defaults, so the fallback needs no number of
        // its own here.
        seconds = CWYNSettingsData().gi(QStringLiteral("WaitTimeInSeconds"), ok);
    }
    WYN_INFO(QString("Waiting for %1 seconds for the client to read system inventory results").arg(seconds));
    // The sleep takes milliseconds: 30 seconds become 30000. Zero or a negative value means no
    // wait.
    if (seconds > 0)
        CGlobal::sleep(seconds * 1000);
}

// Records "InstallFailed" and returns the failure code of the engine in use, not result. result
// only decides which detail goes with the record: the failed components, or the message id from
// the engine's execution details.
int CInstallCommandExecutor::setDeployFailed(CCommandExecutor* exec, bool debranded, RetCode result,
                                             QStringList failedComponents)
{
    const RetCode failure = debranded ? RC_TARQ_DEPLOYMENT_FAILED : RC_CVNTARQ_DEPLOYMENT_FAILED;
    int recorded = 0;
    if (result == RC_COMPONENT_FAILED_TO_DEPLOY)
    {
        // The names become one argument, so "A" and "B" are passed as "A,B". With no names the
        // argument list stays empty instead of holding an empty text.
        const QStringList args =
            failedComponents.isEmpty() ? QStringList() : QStringList{failedComponents.join(QLatin1Char(','))};
        recorded = record(exec, "InstallFailed", failure, {RC_COMPONENT_FAILED_TO_DEPLOY}, {args});
    }
    else
        recorded = record(exec, "InstallFailed", failure, {}, {},
                          CCVNTARQAdapter::getMessageIDFromTARQExecutionDetailsXML());
    if (recorded != 0)
        return recorded;
    show(exec, QStringLiteral("Deployment Failed"), CCommandExecutor::Error);
    return failure;
}

// Records the failure of an engine that ran too long; measuring the time is up to the caller, and
// the engine is not stopped here. Unlike setDeployFailed(), it does not look for a message id in
// the engine's reports.
int CInstallCommandExecutor::updateTARQTimeOut(CCommandExecutor* exec, bool debranded)
{
    show(exec, QStringLiteral("TARQ process is still running after 6 hour; timeout happened"),
         CCommandExecutor::Error);
    const RetCode failure = debranded ? RC_TARQ_DEPLOYMENT_FAILED : RC_CVNTARQ_DEPLOYMENT_FAILED;
    const int recorded = record(exec, "InstallFailed", failure);
    if (recorded != 0)
        return recorded;
    show(exec, QStringLiteral("Deployment Failed"), CCommandExecutor::Error);
    return failure;
}
