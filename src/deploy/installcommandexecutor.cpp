/*
 * Takes a deploy command from its permission checks to the launch of the engine. execute() first
 * settles what a killed deployment left, then stages if the request still needs it, and either
 * starts the self-update or records "Installing" and calls deployWithEngine(). That one checks the
 * folder, the engine files, the components and the engine version before runTARQForDeployment()
 * launches the engine and passes on to postTARQExecute(). The steps share the request state in the
 * metadata, so it is read again after staging instead of being carried along.
 */
#include "installcommandexecutor.h"

#include "constants.h"
#include "cvntarqadapter.h"
#include "cvntoolssysteminventoryns.h"
#include "deployrunmarker.h"
#include "global.h"
#include "safepath.h"
#include "securityutility.h"
#include "staledeployrecovery.h"
#include "stagingfolder.h"
#include "wynmetadatainterface.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

namespace
{
// Compares the whole value without regard to case, so "staged" equals "Staged" but "StagedX" does
// not.
bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Matches a part of the text without regard to case: "AutoDeploy" contains both "Auto" and
// "Deploy", which the mode checks below rely on.
bool contains(const QString& text, const char* word)
{
    return text.contains(QLatin1String(word), Qt::CaseInsensitive);
}

// Fourteen digits without separators. updateDeployResults() parses the stored start time with its
// own copy of this pattern, so the two must stay equal or the duration falls back to 0.
const char* const TimeFormat = "yyyyMMddhhmmss";
} // namespace

CInstallCommandExecutor::CInstallCommandExecutor(
    bool consoleOff, bool silent, CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
    CZRVInterface& dataInterface, QSharedPointer<CCommandExecutor> stageExecutor,
    QSharedPointer<CCommandExecutor> rebootExecutor, QSharedPointer<CCommandExecutor> registerExecutor,
    QSharedPointer<CCommandExecutor> verifyExecutor, QSharedPointer<CSecurityUtility> securityUtility,
    QSharedPointer<CCommandExecutor> installingBackup, bool rebootAfterDeploy, bool offline)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata), m_adapter(adapter),
      m_dataInterface(dataInterface), m_stageExecutor(stageExecutor), m_rebootExecutor(rebootExecutor),
      m_registerExecutor(registerExecutor), m_verifyExecutor(verifyExecutor),
      m_securityUtility(securityUtility), m_installingBackup(installingBackup),
      m_rebootAfterDeploy(rebootAfterDeploy), m_offline(offline)
{
}

CInstallCommandExecutor::~CInstallCommandExecutor() = default;

QString CInstallCommandExecutor::installingBackupPath()
{
    // The restore after the engine reads the same file beside the program.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           INSTALLING_BACKUP_FILE);
}

// Applies the gates in order: operation mode, request state, running engine, manager's permission.
// It is not a pure question, because it may set the Verify field and record a message id on the
// way. A refusal is explained here; execute() only turns it into a return code.
bool CInstallCommandExecutor::isCommandAllowed()
{
    const QString operationMode = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("OperationMode"));
    if (m_offline)
    {
        if (operationMode == QLatin1String("Offline"))
        {
            WYN_INFO(QStringLiteral("Deploy Command, Mode is recognised as Offline"));
            // An offline deployment is not verified afterwards: registerServiceForVerification()
            // registers the service only when this field says autoVerify. A failed write does not
            // refuse the command.
            if (m_metadata.setString(CVNTOOLS_NS, QStringLiteral("Verify"), QStringLiteral("noVerify")) == 0)
                WYN_INFO(QStringLiteral("successfully set verify field to noverify\n"));
        }
        else
        {
            printUserMessage(
                QStringLiteral(
                    "Mode is recognised as Online but Environment is Offline. Command will not proceed"),
                true, true, Error, 0);
            return false;
        }
    }
    else if (operationMode == QLatin1String("Offline"))
    {
        printUserMessage(
            QStringLiteral(
                "Mode is recognised as Offline, but the Environment is Online. Command will not proceed"),
            true, true, Error, 0);
        return false;
    }

    const QString state = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    // "InstalledPendingReboot" passes only when the command includes a reboot, because execute()
    // then has nothing left to do but reboot.
    const bool allowedState = same(state, "Pending") || same(state, "Staged") || same(state, "Scheduled") ||
                              (m_rebootAfterDeploy && same(state, "InstalledPendingReboot"));
    if (!allowedState)
    {
        printUserMessage(QString("Current deploy status is %1. Deployment not allowed").arg(state), true,
                         true, Information, 0);
        return false;
    }
    if (CGlobal::checkForRunningCVNTARQInstance())
    {
        printUserMessage(QStringLiteral("An instance of TARQ is already running. Deployment not allowed"),
                         true, true, Information, 0);
        return false;
    }
    const QString mode = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
    const QString allowed =
        m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UpdateSubOperationAllowed"));
    // Only automatic modes are held to the manager's permission here, and "Ignore" lifts it. With
    // the mode "AutoDeploy", a permission of "Stage" passes, so staging can still take place;
    // execute() tests for "Deploy" again before it deploys. A permission that names neither
    // "Deploy" nor "Stage" is refused as still waiting for the manager.
    if (contains(mode, "Auto") && !contains(allowed, "Ignore"))
    {
        if (contains(allowed, "Deploy") || contains(allowed, "Stage"))
        {
            if (!contains(mode, "Deploy"))
            {
                // The current state is written back unchanged; only the message id that explains
                // the refusal is new.
                setStatusAndMessageID(state, RC_HIGHER_WYN_MODE_IS_NEEDED, {}, false, {}, {}, QString());
                return false;
            }
        }
        else
        {
            setStatusAndMessageID(state, RC_WAITING_FOR_UPDATE_MANAGER_INSTRUCTION, {}, false, {}, {},
                                  QString());
            return false;
        }
    }
    return true;
}

// Writes only when an id is stored, so a record that is already 0 is left untouched. A failed
// write is logged and does not stop the deployment.
void CInstallCommandExecutor::clearEnginePid()
{
    if (m_metadata.getInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID")) != 0 &&
        m_metadata.setInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID"), 0) != 0)
        WYN_WARN(QStringLiteral("The TARQ process id could not be cleared"));
}

// Chooses the return code after isCommandAllowed() said no. It looks for the engine afresh:
// without one the answer is 14, whatever the reason for the refusal was. With one, the message id
// is added to the record, and RC_FAILURE is returned if that fails.
int CInstallCommandExecutor::checkIfTARQisRunningAndUpdate()
{
    if (!CGlobal::checkForRunningCVNTARQInstance())
        return 14;
    return setAdditionalMessageID({RC_TARQ_RUNNING_INSTANCE_FOUND}) == 0 ? RC_TARQ_RUNNING_INSTANCE_FOUND
                                                                         : RC_FAILURE;
}

// Stages a "Pending" request, and a "Scheduled" one only if its message ids say that staging is to
// be retried at the scheduled time. A "Staged" request returns success without touching the stage
// executor.
int CInstallCommandExecutor::doStagingIfNeeded(QString state, QStringList& additionalIds)
{
    QString retryId;
    // The stored list holds message id texts, not codes, so the code has to be translated before
    // it can be looked up.
    CGlobal::getRedfishMessageID(RC_RETRY_STAGE_AT_SCHEDULE_TIME, retryId);
    const bool stage =
        same(state, "Pending") || (same(state, "Scheduled") && additionalIds.contains(retryId));
    if (!stage)
        return RC_COMMAND_SUCCESS;
    setGranularMessage(RC_PENDING_REQUEST_ACCEPTED, QString(), true);
    // A tree built without a stage executor counts as failed staging, which stops the deployment
    // in execute().
    const int result = m_stageExecutor ? m_stageExecutor->execute() : RC_FAILURE;
    WYN_INFO(QString("In CInstallCommandExecutor::execute(); After stage retCode=%1").arg(result));
    return result;
}

int CInstallCommandExecutor::execute()
{
    // Held until the deployment ends, so that no other process takes its
    // "Installing" for one left by a killed deployment. Taken before the
    // check of a killed deployment (which would refuse this one for good) and
    // handed to it, so that no other deployment starts between the two.
    // Another deployment holding it is refused below, where it always was.
    CDeployRunMarker running;
    CStaleDeployRecovery(consoleOff, silent, m_metadata, running.acquire() ? &running : nullptr).check();
    if (!isCommandAllowed())
        return checkIfTARQisRunningAndUpdate();

    const QString state = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    QStringList additionalIds = CWYNMetadataInterface::getAddMsgIDStrList(
        m_metadata.getHIntentList(CVNTOOLS_SETTINGS_NS, QStringLiteral("AdditionalMessageIDs")));
    CStagingFolder staging(m_metadata);
    // Filled in by checkedEngineFolder() within deployWithEngine() and needed here again, since
    // the logs are gathered according to which engine was used.
    bool debranded = false;
    int result = RC_COMMAND_SUCCESS;

    // Reached only by a command that includes the reboot, as isCommandAllowed() refuses this state
    // otherwise. Neither staging nor the engine runs again.
    if (same(state, "InstalledPendingReboot"))
    {
        // Deployed already: only the reboot is left.
        result = m_rebootExecutor ? m_rebootExecutor->execute() : RC_FAILURE;
        collectLogsAndWriteToBlobIfNeeded(m_metadata, m_offline, false);
        return result;
    }

    const int stageResult = doStagingIfNeeded(state, additionalIds);
    // The results 2, 3 and 4 let the deployment go on just like success; a 3, for example,
    // continues below. Another code ends the command and is handed to the caller unchanged.
    if (stageResult != RC_COMMAND_SUCCESS && stageResult != 2 && stageResult != 3 && stageResult != 4)
    {
        printUserMessage(QStringLiteral("Staging failed; could not proceed to deploy"), true, true, Error, 0);
        collectLogsAndWriteToBlobIfNeeded(m_metadata, m_offline, false);
        return stageResult;
    }

    CCVNToolsSystemInventoryNS inventory;
    // The start time is taken after staging, so the total that updateDeployResults() works out
    // from it leaves the staging out. If the inventory cannot be read or written, the deployment
    // still goes on.
    if (m_metadata.getCVNToolsSystemInventoryNS(inventory) == 0)
    {
        const QString start = QDateTime::currentDateTime().toString(QString::fromLatin1(TimeFormat));
        inventory.amm(QStringLiteral("DeployStartTime"), start);
        WYN_INFO(QString("Deploy Start time - %1").arg(start));
        if (m_metadata.setCVNToolsSystemInventoryNS(inventory) != 0)
            WYN_ERROR(QStringLiteral("Updating inventory results to systeminventory failed"));
    }

    // The state read above dates from before staging. A request that is neither "Staged" nor
    // "Scheduled" by now is not deployed, even when the stage result was a success, and that
    // result is what the caller gets.
    const QString stateNow = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (!same(stateNow, "Staged") && !same(stateNow, "Scheduled"))
    {
        collectLogsAndWriteToBlobIfNeeded(m_metadata, m_offline, false);
        return stageResult;
    }

    const QString allowed =
        m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UpdateSubOperationAllowed"));
    // This holds for every mode, unlike the check in isCommandAllowed(). A permission of "Stage"
    // ends here with the request staged, and the caller receives the staging result rather than an
    // error.
    if (!contains(allowed, "Ignore") && !contains(allowed, "Deploy"))
    {
        WYN_INFO(QString("Deploy is not performed since the updatesuboperationallowed is %1").arg(allowed));
        setStatusAndMessageID(stateNow, RC_WAITING_FOR_UPDATE_MANAGER_INSTRUCTION, {}, false, {}, {},
                              QString());
        return stageResult;
    }

    // Only tells the user; the schedule itself is not changed here.
    if (!consoleOff && m_metadata.isScheduleRequest())
        printUserMessage(
            QStringLiteral("There is a schedule deploy pending. Schedule deploy will be ignored and "
                           "OnDemand deploy will start."),
            true, true, Information, 0);

    // The agent's own update leaves before "Installing" is recorded and without the engine being
    // started.
    if (m_metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate")))
    {
        result = triggerSelfUpdate(staging);
        // 32 is the one value by which the self-update helpers say no: unusable folder, missing or
        // unfit component name, or failed verification. All of them are recorded as a failed
        // component verification.
        if (result == 32)
        {
            result =
                setStatusAndMessageID(QStringLiteral("InstallFailed"), RC_COMP_SECURITY_VERIFICATION_FAILED,
                                      {}, false, {}, {}, QString());
            // The message is printed only once the failure is on record. If recording fails,
            // result already holds that error and is returned instead.
            if (result == 0)
            {
                printUserMessage(
                    QStringLiteral("Signature verification of components failed; Staging Failed"), true, true,
                    Error, 0);
                result = RC_COMP_SECURITY_VERIFICATION_FAILED;
            }
        }
        collectLogsAndWriteToBlobIfNeeded(m_metadata, m_offline, false);
        return result;
    }

    // The marker is normally held since the start of this function, and acquire() then simply
    // confirms it. If the first try failed because of another deployment, that one may have ended
    // during staging, so the answer is asked for again.
    if (!running.acquire())
    {
        printUserMessage(
            running.refusal(QStringLiteral("Another deployment is running. Deployment not allowed")), true,
            true, Information, 0);
        return RC_FAILURE;
    }
    // An engine id left from before names no engine of this deployment.
    clearEnginePid();
    // Written only while the marker is held, because "Installing" with a free lock and no engine
    // is taken for the remains of a dead deployment. If the write fails, the engine is not
    // started.
    result =
        setStatusAndMessageID(QStringLiteral("Installing"), RC_COMMAND_SUCCESS, {}, false, {}, {}, QString());
    if (result == 0)
        result = deployWithEngine(staging, debranded);
    // The deployment has recorded its outcome: its engine is nothing to wait for.
    clearEnginePid();
    collectLogsAndWriteToBlobIfNeeded(m_metadata, m_offline, debranded);
    return result;
}

// Runs the checks that need the staged files, then clears old reports and starts the engine. The
// order matters: the folder is checked before anything in it is used, and the old reports go only
// after the engine has proved usable. Where a failure is recorded here, an error from the
// recording itself is returned in preference to the failure's own code.
int CInstallCommandExecutor::deployWithEngine(CStagingFolder& staging, bool& debranded)
{
    printUserMessage(
        QString("Deploying using baseline %1")
            .arg(m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaselineVersion"))),
        true, true, Information, 0);

    // A verification that never finished (a crash, a forced VERIFY) or one of
    // the last deployment would refuse the verification of this one.
    const QString marker = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("Verify"));
    // Offline, "noVerify" was set on purpose by isCommandAllowed() and has to survive, so only an
    // online deployment puts the field back to "autoVerify".
    if (!m_offline && (same(marker, "verifying") || same(marker, "noVerify")))
        m_metadata.setString(CVNTOOLS_NS, QStringLiteral("Verify"), QStringLiteral("autoVerify"));

    // The engine runs from the folder only as its door checked it now, whoever named it.
    QString stagingFolder;
    const safepath::Outcome usable = staging.checkedEngineFolder(stagingFolder, debranded);
    // A folder that exists but fails its check is kept apart from one that is absent, handled
    // next. Both record the same code with the path as argument; only the text shown to the user
    // differs.
    if (staging.exists() && !usable)
    {
        const int recorded =
            setStatusAndMessageID(QStringLiteral("InstallFailed"), RC_STAGING_DIRECTORY_VALIDATION_FAILED,
                                  {RC_STAGING_DIRECTORY_VALIDATION_FAILED_DETAIL}, false, {},
                                  {QStringList{staging.path()}}, QString());
        if (recorded != 0)
            return recorded;
        printUserMessage(staging.refusal(usable), true, true, Error, 0);
        return RC_STAGING_DIRECTORY_VALIDATION_FAILED;
    }
    if (!usable)
    {
        stagingFolder = staging.path();
        const int recorded =
            setStatusAndMessageID(QStringLiteral("InstallFailed"), RC_STAGING_DIRECTORY_VALIDATION_FAILED,
                                  {RC_STAGING_DIRECTORY_VALIDATION_FAILED_DETAIL}, false, {},
                                  {QStringList{stagingFolder}}, QString());
        if (recorded != 0)
            return recorded;
        printUserMessage(QStringLiteral("Staging directory does not exists; deploy failed"), true, true,
                         Error, 0);
        return RC_STAGING_DIRECTORY_VALIDATION_FAILED;
    }

    // Built from the path that checkedEngineFolder() handed out, not from staging.path(), so the
    // adapter works on the folder that was checked.
    CCVNTARQAdapter adapter(stagingFolder, stagingFolder, m_metadata, m_offline, debranded);
    if (!checkTARQAndComponentsIntegrity(adapter))
    {
        const int recorded =
            setStatusAndMessageID(QStringLiteral("InstallFailed"), RC_INSTALL_FAILED_DUE_TO_MISSING_FILES, {},
                                  false, {}, {}, QString());
        if (recorded != 0)
            return recorded;
        printUserMessage(
            QStringLiteral("Deployment failed due to missing TARQ files/components in the staging directory"),
            true, true, Error, 0);
        return RC_INSTALL_FAILED_DUE_TO_MISSING_FILES;
    }
    const int version = adapter.checkCVNTARQVersion();
    if (version != 0)
        return handleTARQCheckErrors(static_cast<RetCode>(version));
    // Failing to remove these reports is only logged, whereas the install details below must go.
    if (CCVNTARQAdapter::removeExecutionDetailsXMLs() == 1)
        WYN_INFO(QString("Failed to remove TARQ_Execution_Details.xml from path %1\n").arg("/var/log/tarq"));
    // The outcome is later read from the engine's reports, not from its return code. Details left
    // from an earlier deployment could then pass for the result of this one, so the engine is not
    // started while they remain.
    if (CCVNTARQAdapter::removeInstallDetailsXML(debranded) != 0)
    {
        WYN_ERROR(
            QString("Failed to remove %1\n").arg(CCVNTARQAdapter::getPathToInstallDetailsXML(debranded)));
        // 111 does not become the return value: setDeployFailed() returns the general deployment
        // failure code that debranded selects, and uses this argument only to recognise a
        // component failure.
        return setDeployFailed(this, debranded, static_cast<RetCode>(111), QStringList());
    }
    deleteTARQPDB(stagingFolder, adapter);
    // Has to happen before the engine starts, since the settings are restored from this file
    // afterwards. The export is optional, and its result does not hold up the deployment.
    if (m_installingBackup)
        m_installingBackup->execute();
    return runTARQForDeployment(adapter, debranded);
}

// Answers true only if the engine's files are complete and, except for a direct deployment, the
// staged components match the inventory. An inventory that cannot be read counts as a failed
// check.
bool CInstallCommandExecutor::checkTARQAndComponentsIntegrity(CCVNTARQAdapter& adapter)
{
    setGranularMessage(RC_VERIFY_STAGED_FILES, QString(), true);
    // The adapter answers true when one of the engine's files is missing.
    const bool filesOk = !adapter.compareCVNTARQFiles();
    // A direct deployment is judged by the engine's files alone; the inventory is not consulted.
    if (m_metadata.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("DirectDeploy")))
        return filesOk;
    CCVNToolsSystemInventoryNS inventory;
    if (m_metadata.getCVNToolsSystemInventoryNS(inventory) != 0)
        return false;
    QStringList exclusions;
    // Once the agent has updated itself, its own package is left out of the comparison. The name
    // is the one runSelfUpdate() installs from.
    if (same(m_metadata.getString(CVNTOOLS_NS, QStringLiteral("SelfUpdateStatus")), "Completed"))
        exclusions << m_metadata.getString(CVNTOOLS_NS, QStringLiteral("WYNCompName"));
    // The components are compared only when the engine's files are complete, because the second
    // test is skipped otherwise.
    return filesOk && adapter.compareComponents(inventory, exclusions) == 0;
}

// Turns a code from the version check into a user text and a recorded "InstallFailed". The text
// appears only after the state is stored; if storing fails, that error is returned without it.
int CInstallCommandExecutor::handleTARQCheckErrors(RetCode code)
{
    QString text;
    switch (code)
    {
    case RC_CVNTARQ_VERSION_MISMATCH:
        text = QStringLiteral("Version of TARQ in the baseline ISO is lower than 7.4; Deploy Failed");
        break;
    case RC_TARQ_VERSION_MISMATCH_IN_HIGH_SECURITY_MODE:
        text = QStringLiteral(
            "Version of TARQ in the baseline ISO is lower than 8.1.0; in higher security modes, the "
            "minimum required version of TARQ is 8.1.0; Deploy Failed");
        break;
    case RC_TARQ_EXECUTION_ERROR:
    case RC_CVNTARQ_EXECUTION_ERROR:
        text = QStringLiteral("Unable to execute TARQ to verify TARQ version; Deploy Failed");
        break;
    default:
        return RC_FAILURE;
    }
    const int recorded =
        setStatusAndMessageID(QStringLiteral("InstallFailed"), code, {}, false, {}, {}, QString());
    if (recorded != 0)
        return recorded;
    printUserMessage(text, true, true, Error, 0);
    return code;
}

// The cached database files are removed only when the staging folder brings its own
// db/BaselineDB.pdb; without one the cache stays. Trouble in removing them is logged and the
// deployment continues.
void CInstallCommandExecutor::deleteTARQPDB(QString stagingFolder, CCVNTARQAdapter& adapter)
{
    if (!QFile::exists(QDir(stagingFolder).filePath(QStringLiteral("db/BaselineDB.pdb"))))
        return;
    QString workFolder;
    adapter.getCvntarqDirPath(false, workFolder);
    if (!adapter.removeDbCacheFiles(workFolder))
        WYN_INFO(QStringLiteral("Unable to remove .db and .shm files\n"));
}

// Launches the engine, waits for install() to return and leaves the verdict to postTARQExecute(),
// whose result is the result of the deployment.
int CInstallCommandExecutor::runTARQForDeployment(CCVNTARQAdapter& adapter, bool debranded)
{
    Q_UNUSED(debranded);
    WYN_INFO(QStringLiteral("Calling install() in cvntarq adapter\n"));
    setGranularMessage(RC_LAUNCH_TARQ_INSTALL, QString(), true);
    // Declared outside the block because the hand-over of the marker must end with install().
    // Programs started later, by the reboot or the verification for instance, are not to keep the
    // lock.
    int code = RC_FAILURE;
    {
        // An engine that outlives this process still marks the deployment as running.
        const CDeployRunMarker::HandedToTheEngine byTheEngine;
        code = adapter.install();
    }
    WYN_LOG(CLogger::INFO, QString("install() returned retCode=%1\n").arg(code), 7);
    // The post-engine road reads the engine's reports, not its return code.
    return postTARQExecute(this, m_metadata, m_adapter, m_dataInterface, m_offline, consoleOff,
                           m_rebootAfterDeploy, m_registerExecutor, m_rebootExecutor, m_verifyExecutor);
}

// Returns 0 when the self-update was started or is not "Pending", and 32 when it was refused. A
// second call while it is in progress therefore does nothing and reports success.
int CInstallCommandExecutor::triggerSelfUpdate(CStagingFolder& staging)
{
    if (same(m_metadata.getString(CVNTOOLS_NS, QStringLiteral("SelfUpdateStatus")), "Pending"))
    {
        QString stagingFolder;
        // The plain folder check is enough here, as no engine is run from the folder; the package
        // itself is verified in runSelfUpdate().
        const safepath::Outcome usable = staging.checkedPath(stagingFolder);
        if (!usable)
        {
            printUserMessage(staging.refusal(usable), true, true, Error, 0);
            return 32;
        }
        return runSelfUpdate(stagingFolder);
    }
    WYN_INFO(QStringLiteral("Self-update is in progress; doing nothing"));
    return 0;
}

// Prepares the update but does not install the package itself: it checks the name, verifies the
// file, sets the status to "InProgress" and tells the user that the agent will exit. Each refusal
// returns 32 with the status still "Pending".
int CInstallCommandExecutor::runSelfUpdate(QString stagingFolder)
{
    const QString component = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("WYNCompName"));
    if (component.isEmpty())
        return 32;
    // Only the agent's own package inside the staging folder is checked and installed.
    const safepath::Joined own = safepath::joinName(stagingFolder, component);
    if (!own.ok())
    {
        // The name comes from the record, so control characters in it are escaped before they can
        // break up the log line.
        WYN_ERROR(QStringLiteral("WYN component name %1 is not a file name in the staging directory: %2")
                      .arg(CLogger::escapeControls(component), own.reason()));
        return 32;
    }
    // Without a security utility nothing can be verified, and that counts as a failed
    // verification.
    if (!m_securityUtility || m_securityUtility->verifyComponent(own.path) != 0)
        return 32;
    // Set only after the verification, because triggerSelfUpdate() acts on "Pending" alone:
    // setting it earlier would keep a refused package from being tried again.
    m_metadata.setString(CVNTOOLS_NS, QStringLiteral("SelfUpdateStatus"), QStringLiteral("InProgress"));
    printUserMessage(
        QStringLiteral("Another version of WYN is about to get deployed. WYN will now exit for "
                       "self-update. Use status command after sometime to know the deployment status"),
        true, true, Information, 0);
    return 0;
}

// Does nothing offline, when saving logs is switched off, or during a self-update. execute() can
// therefore call it on its way out without testing for these cases.
void CInstallCommandExecutor::collectLogsAndWriteToBlobIfNeeded(CWYNMetadataInterface& metadata, bool offline,
                                                                bool debranded)
{
    if (offline || !metadata.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("SaveLogs")) ||
        metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate")))
        return;
    QString archive;
    // Looks the folder up afresh from the metadata, as some callers end before a checked path
    // exists. logGatheringFolder() also settles whether the engine's script may be used, through
    // engineScript.
    CStagingFolder staging(metadata);
    bool engineScript = true;
    const QString folder = staging.logGatheringFolder(engineScript);
    CCVNTARQAdapter::gatherLogs(QStringLiteral("Deploy"), engineScript, true, folder, archive, false,
                                debranded);
}
