/*
 * Runs the stage command from its first checks to the final log hand-over. The execute method
 * settles the queued-update case first, then takes the folder guard, closes a stage that was
 * killed earlier and asks isCommandAllowed whether to go on. After that prepareStage cleans up and
 * records "Staging", and stageFromMedia checks the baseline URI, mounts the bundle, stages from it
 * and ejects it. One Run object carries the result and paths between these steps, and a step that
 * ends the stage puts its code in run.result before returning. Failures found along the way go
 * through updateRequestStatus, which applies the schedule rule and detects a record that could not
 * be made.
 */
#include "stagecommandexecutor.h"

#include "constants.h"
#include "cvntarqadapter.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "isomounter.h"
#include "logger.h"
#include "secretmask.h"
#include "securityutility.h"
#include "settingvaluerules.h"
#include "stagecommandexecutor_p.h"
#include "stagerunmarker.h"
#include "stagingfolder.h"
#include "stagingfolderguard.h"
#include "stalestagerecovery.h"
#include "wynmetadatainterface.h"
#include "zrvinterface.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <memory>

using namespace stagenames;

namespace
{
// Stands in for the mount points that virtual media would give, so offline the bundle is looked
// for in "/mnt/boot/packages" and then "/mnt/boot/cvn/swpackages".
const QString kOfflineMountPoint = QStringLiteral("/mnt/boot");

bool isValidBaselineUri(const QString& uri)
{
    return (uri.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) ||
            uri.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive)) &&
           uri.endsWith(QStringLiteral(".iso"), Qt::CaseInsensitive) &&
           CSettingValueRules::holdsOnlyUriCharacters(uri);
}

// The first mount point holding either layout wins, and within one mount point "/packages" is
// tried before "/cvn/swpackages". If the first point has just "/cvn/swpackages" and the second has
// "/packages", the result is the first point's "/cvn/swpackages".
QString bundleFolderOf(const QStringList& mountPoints)
{
    for (const QString& point : mountPoints)
    {
        if (QFileInfo(point + QStringLiteral("/packages")).isDir())
            return point + QStringLiteral("/packages");
        if (QFileInfo(point + QStringLiteral("/cvn/swpackages")).isDir())
            return point + QStringLiteral("/cvn/swpackages");
    }
    // No match gives an empty string, which stageFromMedia hands on to stageFromBundle as it is.
    return QString();
}
} // namespace

// Delegates with a default Waits: 10000 ms before the baseline file copy, 15000 ms for the media
// insert and 5000 ms for the own mount.
CStageCommandExecutor::CStageCommandExecutor(bool consoleOff, bool silent, CZRVAdapter& adapter,
                                             CWYNMetadataInterface& metadata,
                                             QSharedPointer<CCommandExecutor> clearStagingExecutor,
                                             QSharedPointer<CSecurityUtility> securityUtility,
                                             bool offlineEnvironment, bool queuedUpdateMode)
    : CStageCommandExecutor(consoleOff, silent, adapter, metadata, clearStagingExecutor, securityUtility,
                            offlineEnvironment, queuedUpdateMode, Waits())
{
}

// The adapter is kept as a reference, not owned, so it must outlive this object. The clearing
// executor and the security utility are held through shared pointers.
CStageCommandExecutor::CStageCommandExecutor(bool consoleOff, bool silent, CZRVAdapter& adapter,
                                             CWYNMetadataInterface& metadata,
                                             QSharedPointer<CCommandExecutor> clearStagingExecutor,
                                             QSharedPointer<CSecurityUtility> securityUtility,
                                             bool offlineEnvironment, bool queuedUpdateMode,
                                             const Waits& waits)
    : CCommandExecutor(consoleOff, silent, metadata), zrvAdapter(adapter),
      offlineEnvironment(offlineEnvironment), queuedUpdateMode(queuedUpdateMode),
      hasFailedDependencies(false), clearStagingExecutor(clearStagingExecutor),
      securityUtility(securityUtility), waits(waits)
{
}

CStageCommandExecutor::~CStageCommandExecutor()
{
    securityUtility.reset();
    clearStagingExecutor.reset();
    failedDependencyComponents.clear();
}

// Turns the outcome of a stage into the state to record while a schedule is waiting. The status
// comes back unchanged when the request is not a schedule, when it is "Activated" or when the
// schedule is not "Waiting"; otherwise the answer is "Scheduled", whether the stage worked or
// failed. With the retry option a failure also appends one code and one empty argument list, so
// the caller's two lists stay the same length.
QString stagenames::stateForSchedule(CWYNMetadataInterface& metadata, const QString& status,
                                     QList<RetCode>& codes, QList<QStringList>& argumentLists)
{
    if (!metadata.isScheduleRequest() || status == QStringLiteral("Activated") ||
        !equalsNoCase(metadata.getScheduleStatus(), QStringLiteral("Waiting")))
        return status;
    if (equalsNoCase(metadata.getScheduleOption(), QStringLiteral("StageImmediatelyAndRetryAtDeployTime")) &&
        equalsNoCase(status, kStageFailed))
    {
        codes << RC_RETRY_STAGE_AT_SCHEDULE_TIME;
        argumentLists << QStringList();
    }
    return QStringLiteral("Scheduled");
}

// ---------------------------------------------------------------- gate

bool CStageCommandExecutor::isCommandAllowed()
{
    // The checks run from mode to state to running engine to permission, and the first that fails
    // ends the method. The state is kept because the last refusal writes it back unchanged.
    const QString state = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const QString operationMode = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("OperationMode"));
    const bool modeOffline = equalsNoCase(operationMode, QStringLiteral("Offline"));
    // The configured mode and the real environment must agree in both directions. An OperationMode
    // other than "Offline", an empty one included, counts as online.
    if (offlineEnvironment)
    {
        if (!modeOffline)
        {
            printUserMessage(
                QStringLiteral(
                    "Mode is recognised as Online but Environment is Offline. Command will not proceed"),
                true, true, Error, 0);
            return false;
        }
        WYN_INFO(QStringLiteral("Stage Command, Mode is recognised as Offline"));
    }
    else if (modeOffline)
    {
        printUserMessage(
            QStringLiteral(
                "Mode is recognised as Offline, but the Environment is Online. Command will not proceed"),
            true, true, Error, 0);
        return false;
    }

    // Other states are refused, among them the "StageFailed" that the recovery in execute may just
    // have recorded.
    if (!equalsNoCase(state, QStringLiteral("Pending")) && !equalsNoCase(state, QStringLiteral("Staged")) &&
        !equalsNoCase(state, QStringLiteral("Scheduled")))
    {
        printUserMessage(QStringLiteral("Current deploy status is %1. Staging not allowed").arg(state), true,
                         true, Information, 0);
        return false;
    }

    if (CGlobal::checkForRunningCVNTARQInstance())
    {
        printUserMessage(QStringLiteral("An instance of TARQ is already running. Staging not allowed"), true,
                         true, Information, 0);
        return false;
    }

    const QString mode = metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
    const QString allowed =
        metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UpdateSubOperationAllowed"));
    // This bars automatic modes until "Stage" or "Ignore" appears somewhere in the permitted
    // operations. An empty permission text contains neither, so it blocks an automatic mode; a
    // mode without "Auto" is not held back here.
    if (mode.contains(QStringLiteral("Auto"), Qt::CaseInsensitive) &&
        !allowed.contains(QStringLiteral("Ignore"), Qt::CaseInsensitive) &&
        !allowed.contains(QStringLiteral("Stage"), Qt::CaseInsensitive))
    {
        // The state is recorded again as it was, with a code saying that an instruction is
        // awaited. The refusals above just print a message and leave the record alone.
        setStatusAndMessageID(state, RC_WAITING_FOR_UPDATE_MANAGER_INSTRUCTION, QList<RetCode>(), false,
                              QStringList(), QList<QStringList>(), QString());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- request status

RetCode CStageCommandExecutor::updateRequestStatus(QString status, QString message, RetCode code,
                                                   bool upToDate, RetCode extraCode, QStringList extraArgs,
                                                   QString engineMessageId)
{
    // Codes and their argument lists are built side by side; the lists go to
    // the record only when some code carries arguments.
    QList<RetCode> codes;
    // Entry i belongs to codes[i], so a code without arguments still needs an empty list here.
    // With a retry code and an extra code, the lists are an empty one followed by extraArgs.
    QList<QStringList> argumentLists;
    bool withArguments = false;
    const bool hasExtra = extraCode != kNoAdditionalCode;

    // This has to come first, since the later steps work on the state really recorded. A failure
    // turned into "Scheduled" here no longer matches kStageFailed below and so carries no
    // dependency list.
    status = stagenames::stateForSchedule(metadata, status, codes, argumentLists);

    if (hasFailedDependencies && equalsNoCase(status, kStageFailed))
    {
        QStringList names;
        for (const auto& component : failedDependencyComponents)
        {
            bool ok = false;
            names << component->getStringMember(QStringLiteral("ComponentFileName"), ok);
        }
        // The names travel as one argument joined by commas, such as "a.rpm,b.rpm", not as one
        // argument for each component.
        codes << RC_FAILED_DEPENDENCY_COMPONENT;
        argumentLists << QStringList{names.join(QLatin1Char(','))};
        withArguments = true;
    }

    if (hasExtra)
    {
        codes << extraCode;
        argumentLists << extraArgs;
        withArguments = true;
    }
    // A retry code alone leaves one empty list behind, which is dropped here so that the record
    // gets no argument lists.
    if (!withArguments)
        argumentLists.clear();

    const int ret =
        setStatusAndMessageID(status, code, codes, upToDate, QStringList(), argumentLists, engineMessageId);
    // Zero means that the record was made, and the caller then gets its own code back. The user
    // message is printed on this path alone, so it does not announce a state that was not stored.
    if (ret == 0)
    {
        printUserMessage(message, true, true, Information, 0);
        return code;
    }
    // The record was not made: the base returns the code itself then, which
    // must not pass for the success it would name.
    if (ret == static_cast<int>(code))
    {
        WYN_ERROR(QStringLiteral("The request state %1 could not be recorded").arg(status));
        return RC_FAILURE;
    }
    // Another non-zero value is the reason the recording failed and is passed on in place of the
    // code.
    return static_cast<RetCode>(ret);
}

// ---------------------------------------------------------------- the stage flow

// What one run carries from step to step.
struct CStageCommandExecutor::Run
{
    // Becomes the return value of execute. Zero and RC_COMMAND_SUCCESS are both treated as success
    // when the media is released.
    int result = 0;
    QDateTime startTime;
    // Holds the URI as configured, which the mount needs. Messages and log lines use maskedUri
    // instead, so keep the two apart when adding output.
    QString uri;
    QString maskedUri;
    QStringList mountPoints;
    QString bundleFolder;
    QString stagingFolder;
    bool mounted = false;
    // Set through a reference by stageFromBundle. The log gathering at the end of execute uses it
    // to decide whether the debranded value means anything.
    bool engineReached = false;
    bool debranded = false;
};

namespace
{
void postLogs()
{
    // The logger pointer may be null, in which case nothing is posted. Each return path of execute
    // calls this helper before leaving.
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToKBX();
}
} // namespace

// Returns 0 or a code for the way the run ended. The guard is a local object, so the folder stays
// claimed through staging and log gathering and is released on return.
int CStageCommandExecutor::execute()
{
    // Success here needs both a cleared folder and a completed queue. If clearing works but the
    // queue is in another state, the result is still RC_FAILURE.
    if (queuedUpdateMode)
    {
        // Said first: the clearing below may itself be refused (a queued
        // update installing from the folder).
        printUserMessage(
            QStringLiteral("Nimo queued updates mode is enabled, staging operation is not required"), true,
            true, Information, 0);
        const bool cleared = clearStagingExecutor->execute() == 0;
        if (!cleared)
            printUserMessage(QStringLiteral("Failed to clear staging directory"), true, true, Information, 0);
        postLogs();
        // Over a finished queue nothing is left to stage: nothing failed.
        return cleared && metadata.getUpdateMode() == RC_MODE_NIMO_QUEUE_COMPLETED ? 0 : RC_FAILURE;
    }

    // Taken before the recovery and the gate, so both look at the request state while this process
    // holds the folder. A refused guard changes no request state.
    CStagingFolderGuard guard(CStagingFolderGuard::Stage);
    if (!guard.acquire())
    {
        printUserMessage(guard.refusal(), true, true, Information, 0);
        postLogs();
        return kGateRefused;
    }
    CStageRunMarker& marker = guard.stageMarker();
    // A "Staging" left by a killed stage is closed first; the gate then
    // sees "StageFailed".
    CStaleStageRecovery(consoleOff, silent, zrvAdapter, metadata, &marker).check();
    // Must stay after the recovery, which is given this marker: clearing earlier would take away
    // the notes the killed stage left. From here on the notes describe the present run.
    marker.clearNotes();
    struct MarkerInUse
    {
        // A reference to the member pointer itself, so the destructor can set runMarker to null on
        // every way out of execute. It is declared after the guard and therefore destroyed before
        // it, which keeps runMarker from outliving the marker it points to.
        CStageRunMarker*& slot;
        ~MarkerInUse() { slot = nullptr; }
    } inUse{runMarker};
    runMarker = &marker;

    if (!isCommandAllowed())
    {
        int result = kGateRefused;
        // The gate answers with a plain yes or no, so the engine check is repeated to learn
        // whether a running instance should be reported. Its code is returned only if the message
        // could be recorded; if not, the result is RC_FAILURE. Other refusals give kGateRefused.
        if (CGlobal::checkForRunningCVNTARQInstance())
            result = setAdditionalMessageID(QList<RetCode>{RC_TARQ_RUNNING_INSTANCE_FOUND}) == 0
                         ? RC_TARQ_RUNNING_INSTANCE_FOUND
                         : RC_FAILURE;
        postLogs();
        return result;
    }

    // This is a notice, not a refusal: the stage goes on after it.
    if (!consoleOff && metadata.isScheduleRequest())
        printUserMessage(
            QStringLiteral("There is a schedule deploy pending. Schedule deploy will be ignored and "
                           "OnDemand stage will start"),
            true, true, Information, 0);

    Run run;
    std::unique_ptr<CISOMounter> mounter;
    std::unique_ptr<CCVNTARQAdapter> engine;
    QSharedPointer<CHIntent> rebootOptions;
    // When the preparation fails, run.result is already set and no media is touched. Control still
    // falls through to the ending, so logs are gathered and posted for failed stages too.
    if (prepareStage(run, rebootOptions))
        stageFromMedia(run, mounter, engine);
    // The engine adapter is released before the mounter, and both before the logs are gathered.
    engine.reset();
    mounter.reset();

    // Ending.
    if (metadata.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("SaveLogs")))
    {
        QString archive;
        CStagingFolder staging(metadata);
        bool engineScript = run.engineReached;
        // The folder is chosen from whether the engine was reached, because a stage that ended
        // earlier has no engine run to collect from. In that case the last argument of gatherLogs
        // is fixed at true instead of using run.debranded.
        const QString stagingFolder = staging.logGatheringFolder(engineScript);
        CCVNTARQAdapter::gatherLogs(QStringLiteral("Stage"), engineScript, true, stagingFolder, archive,
                                    false, run.engineReached ? run.debranded : true);
    }
    rebootOptions.reset();
    postLogs();
    return run.result;
}

// Old results are cleared first and "Staging" is recorded last, so a stage refused in between
// never shows as running. On false, run.result holds the code to return; on true it is 0.
bool CStageCommandExecutor::prepareStage(Run& run, QSharedPointer<CHIntent>& rebootOptions)
{
    WYN_INFO(QStringLiteral("Clearing existing system inventory and deploy results in WYN namespace"));
    metadata.clearCVNToolsSystemInventoryNS();
    WYN_INFO(QStringLiteral("Clearing previous Additional Message ID's from WYN Settings "));
    metadata.dataInterface().clearAdditionalMessageIDNS(false);

    rebootOptions = metadata.getHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("RebootOptions"));
    if (rebootOptions)
    {
        bool ok = false;
        const QString action = rebootOptions->getStringMember(QStringLiteral("Action"), ok);
        // "IfNeeded" and "No" are kept with their other members untouched. Another action is
        // replaced by "IfNeeded" with a 60 second delay and a fixed message, and the changed
        // intent has to be written back to take effect. The comparison is case-sensitive, so "no"
        // is replaced as well.
        if (action != QStringLiteral("IfNeeded") && action != QStringLiteral("No"))
        {
            rebootOptions->addModifyMember(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
            rebootOptions->addModifyMember(QStringLiteral("DelaySeconds"), 60);
            rebootOptions->addModifyMember(QStringLiteral("RebootMessage"),
                                           QStringLiteral("Rebooting this server"));
            metadata.setHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("RebootOptions"), rebootOptions);
        }
    }

    // The name space is validated for this one requestor alone; for others the second operand is
    // not evaluated.
    if (equalsNoCase(metadata.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor")),
                     QStringLiteral("CVNPanvue")) &&
        metadata.validatePNVNameSpace() != 0)
    {
        run.result = updateRequestStatus(
            kStageFailed,
            QStringLiteral("WYN could not understand request received from CVN Panvue. Staging failed"),
            RC_UNKNOWN_DATA_IN_CVN_SERVER_SETTINGS, false, kNoAdditionalCode, QStringList(), QString());
        return false;
    }

    // New files must not mix with those of an earlier stage, so a folder that cannot be cleared
    // ends the stage. The debug log and CVNTARQ directories below are treated more lightly:
    // failing to remove them is logged and the stage goes on.
    if (clearStagingExecutor->execute() != 0)
    {
        run.result = updateRequestStatus(
            kStageFailed, QStringLiteral("Could not clear the staging directory. Staging failed"),
            RC_CLEAR_STAGING_FAILED, false, kNoAdditionalCode, QStringList(), QString());
        return false;
    }

    const QString debugLogDir =
        QFileInfo(CGlobal::g_tmpDir.path()).canonicalFilePath() + QStringLiteral("/tarq");
    WYN_LOG(CLogger::INFO, QStringLiteral("TARQ debugLogDir is %1").arg(debugLogDir), kHealthLog);
    if (QFileInfo(debugLogDir).isDir())
    {
        WYN_INFO(QStringLiteral("Removing TARQ debugLogDir before the update"));
        if (CGlobal::removeFolder(debugLogDir))
            WYN_INFO(QStringLiteral("Successfully removed TARQ debug log dir folder"));
        else
            WYN_WARN(QStringLiteral("Failed to remove TARQ debug log dir folder"));
    }
    if (!CGlobal::removeCvntarqDir(consoleOff))
        WYN_INFO(QStringLiteral("Failed to remove CVNTARQ directory."));

    // The timer and the start time are set after the clean-up and before the mount, so the time
    // spent clearing is not charged to the stage.
    CGlobal::restartTimer();
    run.startTime = QDateTime::currentDateTime();

    run.result = setStatusAndMessageID(QStringLiteral("Staging"), RC_COMMAND_SUCCESS,
                                       QList<RetCode>{RC_COMMAND_SUCCESS}, false, QStringList(),
                                       QList<QStringList>(), QString());
    // A record that could not be made comes back as the code itself, which
    // names a success: the stage has not begun and must not pass for one.
    if (run.result == static_cast<int>(RC_COMMAND_SUCCESS))
    {
        WYN_ERROR(QStringLiteral("The request state Staging could not be recorded; stage failed"));
        printUserMessage(QStringLiteral("Unable to record the staging state. stage failed"), true, true,
                         Error, 0);
        run.result = RC_FAILURE;
        return false;
    }
    if (run.result != 0)
    {
        // A request changed by someone else in the meantime is told to the user; other recording
        // failures go to the log. In both cases the stage stops before any media is mounted.
        if (run.result == RC_STATE_CHANGED_IN_SERVER_SETTINGS)
            printUserMessage(QStringLiteral("Operation request was changed unexpectedly while processing "
                                            "previous request. stage failed"),
                             true, true, Information, 0);
        else
            WYN_ERROR(QStringLiteral("Failed to update OS Settings name space"));
        return false;
    }
    printUserMessage(QStringLiteral("Staging in progress..."), true, true, Information, 0);
    return true;
}

// The mounter and the engine are created through the caller's pointers, so they live on after this
// method and execute decides when they go.
void CStageCommandExecutor::stageFromMedia(Run& run, std::unique_ptr<CISOMounter>& mounter,
                                           std::unique_ptr<CCVNTARQAdapter>& engine)
{
    run.uri = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaseline"));
    run.maskedUri = run.uri;
    run.maskedUri = CSecretMask::maskAndNote(run.maskedUri);
    if (!isValidBaselineUri(run.uri))
    {
        // A baseline the controller's page held and the agent refused is
        // "None" in the record: the detail names the refused one.
        const QString refused = CCVNToolsSettingsNS::takeRefusedBaseline();
        // With "None" recorded and a refused baseline noted, the detail shows the refused one.
        // Otherwise it shows the configured text, with secrets masked and control characters
        // escaped because it failed validation and may hold anything.
        const QString shown =
            run.uri.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0 && !refused.isEmpty()
                ? refused
                : CLogger::escapeControls(CSecretMask::maskUriValue(run.uri));
        // The URI is checked before the offline case is considered, so an offline stage needs a
        // valid baseline URI too, although nothing is mounted from it.
        run.result = updateRequestStatus(
            kStageFailed, QStringLiteral("Invalid baselineuri provided. Staging failed"),
            RC_INVALID_BASELINE_URI, false, RC_INVALID_BASELINE_URI_DETAIL, QStringList{shown}, QString());
        return;
    }

    // On false, mountBundle has already recorded the failure and filled run.result, so nothing is
    // added here.
    if (!mountBundle(run.uri, run.maskedUri, run.mountPoints, mounter, run.result))
        return;
    run.mounted = !offlineEnvironment;

    WYN_LOG(CLogger::INFO,
            offlineEnvironment
                ? QStringLiteral("ISO already mounted in Offline Mode.")
                : QStringLiteral("Mounting ISO successful; mounted at %1\n").arg(run.mountPoints.value(0)),
            kHealthLog);
    run.bundleFolder = bundleFolderOf(run.mountPoints);
    run.stagingFolder = metadata.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"));

    stageFromBundle(run.bundleFolder, run.stagingFolder, run.maskedUri, run.startTime, engine, run.result,
                    run.engineReached, run.debranded);

    // Media and offline logs.
    if (run.result == 0 || run.result == RC_COMMAND_SUCCESS)
    {
        // Online, the media is ejected after success and failure alike. Offline, nothing was
        // inserted, so there is nothing to eject.
        if (!offlineEnvironment)
            ejectBundle(*mounter);
    }
    else if (offlineEnvironment)
    {
        // Whether this collection works affects the message alone; run.result keeps the code of
        // the stage failure.
        if (metadata.gatherOfflineLogs(run.stagingFolder, QStringLiteral("Stage")) == 0)
            printUserMessage(QStringLiteral("Successful collection of gatherlogs during offline mode"), true,
                             true, Information, 0);
        else
            printUserMessage(QStringLiteral("Collection of gatherlogs during offline mode failed"), true,
                             true, Error, 0);
    }
    else
        ejectBundle(*mounter);
}

// A failed dismount is logged and does not change the stage's result. The marker's notes are then
// kept, so that a later recovery can still find the media.
void CStageCommandExecutor::ejectBundle(CISOMounter& mounter)
{
    WYN_INFO(QStringLiteral("Dismounting ISO\n"));
    if (mounter.disMount(QStringLiteral("DVD")) != 0)
        WYN_INFO(QStringLiteral("Dismounting ISO failed\n"));
    else if (runMarker)
        runMarker->clearNotes(); // nothing left for a recovery to take out
}

// Fills mountPoints and returns true, or records the failure, sets result and returns false. The
// mounter is created even offline, where it is not used to mount.
bool CStageCommandExecutor::mountBundle(const QString& uri, const QString& maskedUri,
                                        QStringList& mountPoints, std::unique_ptr<CISOMounter>& mounter,
                                        int& result)
{
    CISOMounter::Waits mountWaits;
    mountWaits.insertMs = waits.mountInsertMs;
    mountWaits.ownMountMs = waits.mountOwnMs;
    mounter.reset(new CISOMounter(zrvAdapter, mountWaits));
    mountPoints.clear();
    if (offlineEnvironment)
    {
        WYN_INFO(QStringLiteral(
            "Staging operation being performed in Offline Mode. Mounting of ISO will be skipped"));
        // Offline the fixed path becomes the one mount point and the same success message is
        // recorded, so later steps need no separate case.
        mountPoints << kOfflineMountPoint;
        setGranularMessage(RC_VIRTUAL_MEDIA_MOUNT_SUCCESSFUL, QString(), true);
        return true;
    }

    // Values from the controller's page that skipped the set command's rule
    // are held to its range.
    const int count =
        qBound(0, metadata.getInteger(CVNTOOLS_SETTINGS_NS, QStringLiteral("StageRetryCount")), 10);
    // The delay is in seconds and a negative one becomes 0. The retry count above is held to 0
    // through 10, which allows between 1 and 11 attempts.
    const int delay = qMax(0, metadata.getInteger(CVNTOOLS_SETTINGS_NS, QStringLiteral("StageRetryDelay")));
    RetCode last = RC_FAILURE;
    // The count names retries, not attempts. With a count of 2 the attempts are 1, 2 and 3,
    // remaining goes 2, 1, 0, and the pause comes after the first two.
    for (int attempt = 1; attempt <= count + 1; ++attempt)
    {
        const int remaining = count + 1 - attempt;
        printUserMessage(QStringLiteral("Mounting Baseline URI %1...").arg(maskedUri), true, true,
                         Information, 0);
        WYN_LOG(CLogger::INFO,
                QStringLiteral("Baseline URI [%1] mount attempt %2 retry count %3\n")
                    .arg(CGlobal::extractXPKPathFromURI(maskedUri))
                    .arg(attempt)
                    .arg(remaining),
                kHealthLog);
        // Noted before the insert starts, so a stage killed in the middle of mounting still leaves
        // a trace for the recovery.
        if (runMarker)
            runMarker->noteMediaInsert();
        last = mounter->mountISO(uri, mountPoints, QStringLiteral("DVD"));
        if (last == 0)
        {
            setGranularMessage(RC_VIRTUAL_MEDIA_MOUNT_SUCCESSFUL, QString(), true);
            return true;
        }
        if (last == kMediaBusy)
            printUserMessage(QStringLiteral("Nimo Virtual Media is busy"), true, true, Information, 0);
        // Leaves before the retry message and the pause, so the final failure is reported without
        // another wait.
        if (remaining == 0)
            break;
        setGranularMessage(RC_VIRTUAL_MEDIA_MOUNT_RETRY, QString(), true);
        printUserMessage(
            QStringLiteral("Mount attempt failed sleeping for %1 seconds before retry %2 out of total "
                           "%3 retries.")
                .arg(delay)
                .arg(attempt)
                .arg(count),
            true, true, Information, 0);
        CGlobal::sleep(delay * 1000);
    }
    // The code depends on the last attempt alone: busy media on the first try followed by another
    // error on the last is recorded as RC_VIRTUAL_MEDIA_MOUNTING_FAILED.
    result =
        updateRequestStatus(kStageFailed, QStringLiteral("ISO Mounting failed; Staging Failed"),
                            last == kMediaBusy ? RC_VIRTUAL_MEDIA_BUSY : RC_VIRTUAL_MEDIA_MOUNTING_FAILED,
                            false, kNoAdditionalCode, QStringList(), QString());
    return false;
}
