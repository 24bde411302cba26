// CNIMOQueuedUpdateExecutor: reboot detection, server reset, recovery of
// unfinished items and the wait for items that other parties carry out.

#include "nimoqueuedupdateexecutor.h"

#include "bootstamp.h"
#include "constants.h"
#include "global.h"
#include "install.h"
#include "nimoupdatetask.h"
#include "rebootcommandexecutor.h"
#include "selfupdatereturncode.h"
#include "wynmetadatainterface.h"

#include <QElapsedTimer>
#include <QFile>

namespace
{
const QString PendingReboot = QStringLiteral("InstalledPendingReboot");
const int kProgressEveryPolls = 20;
const int kNotCarriedOut = 95;

QString member(const QSharedPointer<CHIntent>& object, const QString& name)
{
    bool ok = false;
    return object.isNull() ? QString() : object->gs(name, ok);
}

// Compares whole names in any case. An empty requestor matches none of them, so resetServer then
// goes on without waiting for a manager's status.
bool isManager(const QString& requestor)
{
    for (const char* name : {"CVN Panvue", "CVNPanvue", "Nimo Vistarr"})
        if (requestor.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}
} // namespace

// Stores the present boot as the stamp that requiredRebootDetected later compares with. True needs
// both a boot time that could be read and a record that was made; resetServer refuses to reboot
// otherwise.
bool CNIMOQueuedUpdateExecutor::recordBootTime()
{
    const CBootStamp::Boot boot = CBootStamp::currentBootTime();
    bool recorded = false;
    metadataInterface.setString(CVNTOOLS_NS, QStringLiteral("LastBootUptime"),
                                CBootStamp::record(boot, &recorded));
    // Without the agent's record no later walk can tell whether the reboot happened.
    return boot.read && recorded;
}

// False has two meanings, told apart by comparable: when it is true, the comparison found no
// reboot since the stamp; when it is false, there was nothing to compare. Callers have to look at
// it before taking false as proof that the host was not rebooted.
bool CNIMOQueuedUpdateExecutor::bootedSinceStamp(const QString& stamp, bool& comparable)
{
    const CBootStamp::Boot boot = CBootStamp::currentBootTime();
    // Neither a stamp that is no stamp nor an unknown boot proves a reboot.
    comparable = boot.read && CBootStamp::recorded(stamp).read;
    if (!comparable)
        return false;
    if (CBootStamp::compare(stamp, boot) != CBootStamp::Since::Rebooted)
        return false;
    WYN_INFO(QString("Recorded last boot : %1").arg(CBootStamp::recordForm(CBootStamp::recorded(stamp))));
    WYN_INFO(QString("Actual last boot   : %1").arg(CBootStamp::recordForm(boot)));
    return true;
}

// Reports a reset item as Complete whatever happened; only the result identifier tells success
// from failure. itemPayload is not cleared first, and the returned value is the one from
// patchItem.
int CNIMOQueuedUpdateExecutor::reportReset(const QString& uri, RetCode resetResult)
{
    itemPayload->amm(QStringLiteral("State"), QStringLiteral("Complete"));
    itemPayload->amm(QStringLiteral("ResultLog"), QStringLiteral("!WYN!"));
    // Only a reboot that was really started is a success.
    setPayloadResult(resetResult == RC_COMMAND_SUCCESS ? UpdateSuccessOnly : UpdateFailed);
    return patchItem(uri);
}

// Starts a requested reboot or says why not. The boot time is recorded first, since
// requiredRebootDetected needs that stamp afterwards. Then come the checks: permission, which
// force overrides, and for a manager's request a status of InstalledPendingReboot, which force
// does not override. A null rebootExecutor gives RC_REBOOT_ERROR and the other refusals give
// RC_FAILURE; otherwise the caller gets what execute returns.
RetCode CNIMOQueuedUpdateExecutor::resetServer(bool force)
{
    if (!recordBootTime())
    {
        printUserMessage(
            QStringLiteral(
                "Reset server request is not processed by WYN as server uptime is empty or cannot be read"),
            true, true, Information, 0);
        return RC_FAILURE;
    }
    if (!rebootAllowed && !force)
    {
        queueResult = RC_MODE_NIMO_QUEUE_REBOOT_REQUIRED;
        metadataInterface.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"),
                                    convertRetCodeToMessageID(RC_MODE_NIMO_QUEUE_REBOOT_REQUIRED));
        printUserMessage(QStringLiteral("Reset server request is not processed by WYN"), true, true,
                         Information, 0);
        printUserMessage(QStringLiteral("Set the wyn service mode to autodeployreboot using command wyn -set "
                                        "mode=autodeployreboot or issue wyn -deployreboot ondemand command"),
                         true, true, Information, 0);
        return RC_FAILURE;
    }
    const QString requestor = metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"));
    if (!isManager(requestor))
    {
        printUserMessage(QStringLiteral("Processing reset server request"), true, true, Information, 0);
        // The result and its MessageID are stored before execute is called, because a reboot may
        // end the process before later lines get to run.
        queueResult = RC_MODE_NIMO_QUEUE_REBOOT_REQUIRED;
        metadataInterface.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"),
                                    convertRetCodeToMessageID(RC_MODE_NIMO_QUEUE_REBOOT_REQUIRED));
        if (rebootExecutor.isNull())
            return RC_REBOOT_ERROR;
        if (force)
            rebootExecutor->setOverrideFlag(true);
        return rebootExecutor->execute();
    }
    QString state = metadataInterface.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (state.compare(PendingReboot, Qt::CaseInsensitive) != 0)
    {
        printUserMessage(
            QString("Current state is %1, WYN will Wait for 30 seconds for the state to be moved to "
                    "InstalledPendingReboot by Panvue.")
                .arg(state),
            true, true, Error, 0);
        // The wait is done once, not in a loop. The two syncs come before the second read so that
        // it can see a status changed in the meantime. The message above names 30 seconds, so it
        // has to be kept in step with managerStateWaitMs.
        CGlobal::sleep(waits.managerStateWaitMs);
        metadataInterface.syncFromZRV(true, true, true, true);
        metadataInterface.syncOStoCVNTools(true);
        state = metadataInterface.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    }
    if (state.compare(PendingReboot, Qt::CaseInsensitive) == 0)
    {
        printUserMessage(
            QString("Operation requestor is %1 and state is %2 continue processing reset server request")
                .arg(requestor, state),
            true, true, Information, 0);
        if (rebootExecutor.isNull())
            return RC_REBOOT_ERROR;
        // The flag is only switched on here; without force the executor keeps whatever was set
        // before.
        if (force)
            rebootExecutor->setOverrideFlag(true);
        return rebootExecutor->execute();
    }
    printUserMessage(
        QString("Operation requestor is %1 and state is %2, could not honor the reset server request")
            .arg(requestor, state),
        true, true, Information, 0);
    printUserMessage(
        QStringLiteral("Manually reboot the server or set the wyn service mode to autodeployreboot using "
                       "command wyn -set mode=autodeployreboot or issue wyn -deployreboot ondemand command "
                       "once the state is changed to InstalledPendingReboot by Panvue"),
        true, true, Information, 0);
    setStatusAndMessageID(state, RC_REBOOT_COULD_NOT_BE_HONORED, QList<RetCode>(), false, QStringList(),
                          QList<QStringList>(), QString());
    return RC_FAILURE;
}

// Tells whether the reboot for which recordBootTime left a stamp has happened. An empty stamp or
// the word none means that nothing was recorded. A stamp that cannot be compared also answers
// false, with a warning, so an unproven reboot is not taken as done.
bool CNIMOQueuedUpdateExecutor::requiredRebootDetected()
{
    const QString stamp = metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("LastBootUptime"));
    if (stamp.isEmpty() || stamp.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
    {
        WYN_INFO(QStringLiteral("Last reboot time is not set, reboot is not yet performed"));
        return false;
    }
    bool comparable = false;
    if (bootedSinceStamp(stamp, comparable))
    {
        WYN_INFO(QStringLiteral("Requested reboot is already performed"));
        return true;
    }
    if (!comparable)
        WYN_WARN(QString("Reboot detection cannot compare the recorded boot [%1] with the host's")
                     .arg(CLogger::escapeControls(stamp)));
    return false;
}

// Settles an item that an earlier run started but did not report, recognised by !WYN! at the start
// of its result log. Returns 0 with a Complete payload, kNotCarriedOut with an Exception payload,
// or RC_FAILURE with an empty one. RC_FAILURE has two sources: the host gave no answer, which also
// sets run.unsettled, or the marker is absent, which does not.
RetCode CNIMOQueuedUpdateExecutor::recoverComponentState(QSharedPointer<CHIntent> item)
{
    itemPayload->clearHIntent();
    // Outer blanks and case are ignored, so a log reading " !wyn! started" matches as well. A null
    // item gives empty text and therefore no match.
    if (member(item, QStringLiteral("resultlog"))
            .trimmed()
            .startsWith(QLatin1String("!WYN!"), Qt::CaseInsensitive))
    {
        // The agent was stopped between starting the item and reporting it, perhaps while the host
        // installed it: the host's packages tell which.
        bool ok = false;
        const QSharedPointer<CHIntent> component =
            item.isNull() ? QSharedPointer<CHIntent>() : item->gh(QStringLiteral("component"), ok);
        const QString fileName = member(component, QStringLiteral("filename"));
        const QString uri = member(item, QStringLiteral("uri"));
        QString detail;
        const CInstall::OnHost onHost = isComponentOnHost(component, detail);
        if (onHost == CInstall::OnHost::Unknown)
        {
            // Not knowing is no failure of the item: a later walk looks again.
            printUserMessage(
                QString("Component %1 of the interrupted item %2 cannot be looked for on the host "
                        "(%3); the item is left InProgress for a later walk")
                    .arg(fileName, uri, detail),
                true, true, Warning, 0);
            // Marks the item as still open. RC_FAILURE alone would not tell, as an item without
            // the marker returns it too.
            run.unsettled = true;
            return RC_FAILURE;
        }
        if (onHost == CInstall::OnHost::Installed)
        {
            const QString found =
                QString("Component %1 of the interrupted item %2 is installed on the host: %3; the item is "
                        "reported Complete")
                    .arg(fileName, uri, detail);
            // Said where the administrator who interrupted it looks next, not only in the run log.
            printUserMessage(found, true, true, Information, 7);
            itemPayload->amm(QStringLiteral("State"), QStringLiteral("Complete"));
            itemPayload->amm(QStringLiteral("ResultLog"), getCompLogFor2048Bits(found));
            setPayloadResult(UpdateSuccessOnly);
            return 0;
        }
        printUserMessage(
            QString("Component %1 of the interrupted item %2 is not installed on the host (%3); the item is "
                    "reported failed (Exception, %4)")
                .arg(fileName, uri, detail, UpdateFailed),
            true, true, Warning, 0);
        itemPayload->amm(QStringLiteral("State"), QStringLiteral("Exception"));
        setPayloadResult(UpdateFailed);
        return kNotCarriedOut;
    }
    return RC_FAILURE;
}

// Closes the item of an interrupted self-update. The evidence is taken in order: a recovery file
// means the installation is not finished, a return code that is no success means failure, and
// anything else, an empty code included, is decided by recoverComponentState. Only a settled item
// reaches the clean-up of the flags at the end.
RetCode CNIMOQueuedUpdateExecutor::completeSelfUpdate(QSharedPointer<CHIntent> item)
{
    itemPayload->clearHIntent();
    const QString uri = member(item, QStringLiteral("uri"));
    // Has to come first: while the installation is unfinished, neither a return code nor the
    // host's packages would give a final answer.
    if (QFile::exists(RECOVERY_FILE))
    {
        printUserMessage(QString("The installation of WYN by the interrupted item %1 is not finished (%2 is "
                                 "there); the item is left InProgress for a later walk")
                             .arg(uri, RECOVERY_FILE),
                         true, true, Warning, 0);
        run.unsettled = true;
        return RC_FAILURE;
    }
    RetCode settled = RC_FAILURE;
    if (!returnCodeText.isEmpty() && !selfUpdateSucceeded(returnCodeText))
    {
        // The installer itself reported the failure.
        printUserMessage(
            QString("The installation of WYN by the interrupted item %1 returned %2; the item is "
                    "reported failed (Exception, %3)")
                .arg(uri, CLogger::escapeControls(returnCodeText), UpdateFailed),
            true, true, Warning, 0);
        itemPayload->amm(QStringLiteral("State"), QStringLiteral("Exception"));
        itemPayload->amm(QStringLiteral("ResultLog"), getCompLogFor2048Bits(CInstall::getCompUpdateLog()));
        setPayloadResult(UpdateFailed);
        settled = kNotCarriedOut;
    }
    else
    {
        // A success is the host's to show: its packages tell which build of the agent is installed,
        // the page's flags do not.
        settled = recoverComponentState(item);
        // Leaves IsSelfUpdate and CVNTARQPID untouched, so a later walk still finds the
        // self-update open and can ask again.
        if (settled == RC_FAILURE)
            return settled;
    }
    metadataInterface.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), false);
    metadataInterface.setInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID"), 0);
    const QString logText = CInstall::getCompUpdateLog();
    // The item's name becomes the log file's name: only a plain file name stays in the log folder.
    const QString fileName = member(item, QStringLiteral("Filename"));
    if (!isPlainFileName(fileName))
        WYN_WARN(QStringLiteral("The item's Filename is not a plain file name; no component log file is "
                                "written for it"));
    else if (CInstall::generateComponentLogFile(fileName, logText) == 1)
        WYN_WARN(QString("Writing compont log failed for component %1").arg(fileName));
    // Read again from the settings because resetServer tests the member, not the stored value.
    rebootAllowed = metadataInterface.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("RebootAllowed"));
    return settled;
}

// Polls one queue item until it reaches an end state (returns 0) or time runs out (returns
// RC_FAILURE). Zero says only that the item ended, not that it went well: failure and reboot are
// passed on in isCumulativeFailure and isCumulativeReboot. A failed read does not end the wait by
// itself; the item is read again after the next pause.
int CNIMOQueuedUpdateExecutor::waitForTaskQueueCompletion(QString itemUri)
{
    QElapsedTimer clock;
    clock.start();
    qint64 deadline = waits.completionLimitMs;
    bool notFoundSeen = false;
    int lastRead = 0;
    int polls = 1;
    QString lastFileName;
    for (;;)
    {
        QSharedPointer<CHIntent> item;
        lastRead = updateTask->getUpdateTaskQueueItem(itemUri, item);
        if (lastRead == 0)
        {
            lastFileName = member(item, QStringLiteral("Filename"));
            bool found = false;
            const qlonglong state = item->gll(QStringLiteral("state"), found);
            if (found && (state == CNIMOUpdateTask::TaskComplete || state == CNIMOUpdateTask::TaskExpired ||
                          state == CNIMOUpdateTask::TaskException))
            {
                printUserMessage(QString("Component [%1] deployment completed").arg(lastFileName), true, true,
                                 Error, 0);
                // The first failure decides for the run: it drops a reboot noted earlier, and
                // after it neither flag is changed here by later items. Without a failure, a noted
                // reboot stays noted.
                if (!isCumulativeFailure)
                {
                    isCumulativeFailure = isComponentUpdateFailed(item);
                    if (isCumulativeFailure)
                        isCumulativeReboot = false;
                    else if (!isCumulativeReboot)
                        isCumulativeReboot = isComponentUpdateRequiresReboot(item);
                }
                return 0;
            }
        }
        else if (lastRead == RC_REST_NOT_FOUND && !notFoundSeen)
        {
            // The first 404 replaces the deadline: with a grace of 60000 ms and the 404 seen at
            // 10000 ms, it becomes 70000 ms. notFoundSeen keeps further 404s from pushing it back
            // each time.
            notFoundSeen = true;
            deadline = clock.elapsed() + waits.notFoundGraceMs;
        }
        CGlobal::sleep(waits.pollIntervalMs);
        ++polls;
        // At a count of 20 the message says 20 / 2 = 10 minutes, which assumes two polls a minute;
        // another pollIntervalMs needs another divisor.
        if (polls % kProgressEveryPolls == 0)
            printUserMessage(QString("Waited for the Nimo task queue for %1 minutes").arg(polls / 2), true,
                             true, Information, 0);
        if (clock.elapsed() > deadline)
            break;
    }
    // Only the last read chooses the message, so a 404 followed by a readable but unfinished item
    // is reported as a timeout.
    if (lastRead == RC_REST_NOT_FOUND)
        printUserMessage(
            QString("GET command for %1 failed with return code 404, Task queue URI might have deleted. "
                    "Please retry the operation to update other pending task queue items.")
                .arg(itemUri),
            true, true, Error, 0);
    else
        printUserMessage(
            QString("Component %1 not completed within one hour timeout period").arg(lastFileName), true,
            true, Error, 0);
    return RC_FAILURE;
}
