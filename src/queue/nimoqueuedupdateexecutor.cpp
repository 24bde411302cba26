/*
 * Carries out the controller's update task queue on this host, item by item and in order. execute
 * takes a host-wide lock, checks that the command is allowed, prepares the staging folder and
 * hands each member to walkItem, which fetches the item and picks a handler by its state and by
 * who may update it. Handlers fill the shared itemPayload, patch it to the controller and answer
 * with a Next that lets the walk go on or ends it. The cumulative flags and the run marks collect
 * what the items leave behind; finishRun turns them into queueResult, a possible reboot and the
 * recorded MessageID.
 */
#include "nimoqueuedupdateexecutor.h"

#include "clearstagingdirectorycommandexecutor.h"
#include "constants.h"
#include "global.h"
#include "hostlock.h"
#include "staginglocks.h"
#include "install.h"
#include "nimoupdatetask.h"
#include "rebootcommandexecutor.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "securityutility.h"
#include "stagingfolder.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"

#include <QDateTime>

#include <climits>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace
{
// Written to an item's ResultLog when the agent starts it. A later run that finds a wait or a
// reset "InProgress" looks for this prefix to tell whether the agent was the one that started it.
const QString WynMarker = QStringLiteral("!WYN!");
const QString OsAdministrator = QStringLiteral("OS Administrator");
const QString StateInProgress = QStringLiteral("InProgress");
const QString StateComplete = QStringLiteral("Complete");
const QString StateExpired = QStringLiteral("Expired");
const QString StateException = QStringLiteral("Exception");

const QString MemberState = QStringLiteral("State");
const QString MemberResultLog = QStringLiteral("ResultLog");
const QString MemberResult = QStringLiteral("Result");
const QString MemberMessageId = QStringLiteral("MessageId");

// The same number CInstall returns for a component it refused or found no bundle for. As a run
// result it means state "Exception", and runStartedItem ends the walk on it.
const int kNotCarriedOut = 95;
// These three are the answers of withinSchedule. They share the RetCode type with real results, so
// they are compared there and not passed on as the outcome of an item.
const int kExpired = 92;
const int kWithinWindow = 93;
const int kNotYetOpen = 94;
// Counted in UTF-8 bytes, not in characters: 1000 characters of three bytes each make 3000 bytes
// and are cut.
const int kResultLogBytes = 2048;

// Gives a null string for a null object, so callers can chain lookups without testing first. The
// found flag is dropped; a caller that needs it has to call gs itself.
QString text(const QSharedPointer<CHIntent>& object, const QString& name)
{
    bool ok = false;
    return object.isNull() ? QString() : object->gs(name, ok);
}

// Gives 0 both for a stored 0 and for a number that was not found; found is the way to tell them
// apart. The 64-bit value is narrowed to int, so this suits small numbers such as a state. The
// timeout in walkItem is read with gll directly for that reason.
int wholeNumber(const QSharedPointer<CHIntent>& object, const QString& name, bool& found)
{
    found = false;
    if (object.isNull())
        return 0;
    const qlonglong value = object->gll(name, found);
    return found ? int(value) : 0;
}

// An absent result gives a null string, which isSuccessMessageId does not count as success.
// Callers therefore ask hasResult first where "no result" must not read as "failed".
QString resultMessageId(const QSharedPointer<CHIntent>& item)
{
    bool ok = false;
    const QSharedPointer<CHIntent> result =
        item.isNull() ? QSharedPointer<CHIntent>() : item->gh(QStringLiteral("result"), ok);
    return ok && !result.isNull() ? text(result, MemberMessageId) : QString();
}

bool hasResult(const QSharedPointer<CHIntent>& item)
{
    bool ok = false;
    // The order of the operands matters: gh sets ok, and && guarantees that ok is read after that
    // call.
    return !item.isNull() && !item->gh(QStringLiteral("result"), ok).isNull() && ok;
}

// An ISO 8601 time; invalid when the text does not parse.
QDateTime isoTime(const QString& value)
{
    QDateTime time = QDateTime::fromString(value, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(value, Qt::ISODate);
    return time;
}

QString flag(bool value)
{
    return value ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
}

} // namespace

// updateTask and installer are created here and owned by this object alone; the destructor deletes
// them. The metadata interface and the adapter belong to the caller. queueResult starts as
// RC_FAILURE and keeps that value when execute returns before finishRun.
CNIMOQueuedUpdateExecutor::CNIMOQueuedUpdateExecutor(
    bool consoleOff, bool silent, CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
    QSharedPointer<CClearStagingDirectoryCommandExecutor> clearStaging,
    QSharedPointer<CRebootCommandExecutor> reboot, QSharedPointer<CSecurityUtility> securityUtility,
    bool rebootAllowed, bool offline, QString returnCodeText, const CQueueWaits& waits)
    : CCommandExecutor(consoleOff, silent, metadata), metadataInterface(metadata), adapter(adapter),
      clearStagingExecutor(clearStaging), rebootExecutor(reboot),
      updateTask(new CNIMOUpdateTask(&adapter, waits.componentRetryMs)), rebootAllowed(rebootAllowed),
      isCumulativeReboot(false), isCumulativeFailure(false), offline(offline), returnCodeText(returnCodeText),
      installer(new CInstall(waits.hostCommandLimitMs)), itemPayload(new CHIntent()),
      securityUtility(securityUtility), queueResult(RC_FAILURE), waits(waits)
{
}

CNIMOQueuedUpdateExecutor::~CNIMOQueuedUpdateExecutor()
{
    delete updateTask;
    delete installer;
}

// ------------------------------------------------------------------ small operations

CNIMOQueuedUpdateExecutor::command CNIMOQueuedUpdateExecutor::getCommandEnumFromString(QString value)
{
    // The index found is cast straight to the command enum, so the names must stand in the order
    // of its values: "resetserver" matches index 1 and gives command(1). A new command needs the
    // same position in both places and a higher loop bound.
    static const char* const names[] = {"ApplyUpdate", "ResetServer", "ResetBmc", "HardPowerCycle", "Wait"};
    for (int i = 0; i < 5; ++i)
        if (value.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
            return command(i);
    // An unknown name is not refused here. It reaches the default branch of the command switches,
    // which gives the item state "Exception" and the result UpdateNotApplicable.
    return Unknown;
}

// Every code but 95 gives "Complete", including codes of failed installations. "Complete"
// therefore means that the item ran to its end; whether it succeeded is told by the MessageId in
// its result, which isComponentUpdateFailed reads.
void CNIMOQueuedUpdateExecutor::convertRetCodeState(RetCode code, QString& state)
{
    state = code == kNotCarriedOut ? StateException : StateComplete;
}

// Judges the item's window by the controller's clock, not the host's. With the clock at 12:00, an
// Expire of 11:00 gives 92 and a StartAfter of 13:00 gives 94; a bound of exactly 12:00 still
// counts as within. Expire is tested first, so an item that is past its end is expired whatever
// its StartAfter says.
RetCode CNIMOQueuedUpdateExecutor::withinSchedule(QSharedPointer<CHIntent> item)
{
    // QDateTime compares instants, so a clock and a bound written with different UTC offsets are
    // still ordered correctly.
    const QDateTime now = isoTime(metadataInterface.getNimoCurrentTime());
    // A bound that does not parse counts as absent.
    const QDateTime startAfter = isoTime(text(item, QStringLiteral("StartAfter")));
    const QDateTime expire = isoTime(text(item, QStringLiteral("Expire")));
    if (!now.isValid())
    {
        // An item without usable bounds needs no clock, so a time that cannot be read does not
        // hold it back.
        if (!startAfter.isValid() && !expire.isValid())
            return kWithinWindow;
        // Without the controller's clock the window cannot be judged: the
        // item waits for a later run rather than run outside its window.
        WYN_WARN(QStringLiteral("The controller's time cannot be read, the item's schedule is not judged"));
        return kNotYetOpen;
    }
    if (expire.isValid() && expire < now)
        return kExpired;
    if (startAfter.isValid() && now < startAfter)
        return kNotYetOpen;
    return kWithinWindow;
}

// One matching entry is enough, whoever else is listed beside it. False sends the item down the
// road of other updaters, where it is waited for or passed and not installed by the agent.
bool CNIMOQueuedUpdateExecutor::updatableByAgent(QSharedPointer<CHIntent> record)
{
    if (record.isNull())
        return false;
    bool ok = false;
    for (const QString& entry : record->gsl(QStringLiteral("updatableby"), ok))
        if (entry.compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) == 0 ||
            entry.compare(QLatin1String("TARQ/WYN"), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Uefi must be the sole entry: a list of "Uefi" and one other updater gives false. The difference
// decides in passOtherPendingItem between stopping for a reboot and waiting for the other updater
// to finish.
bool CNIMOQueuedUpdateExecutor::updatableByUefiOnly(QSharedPointer<CHIntent> record)
{
    if (record.isNull())
        return false;
    bool ok = false;
    const QStringList list = record->gsl(QStringLiteral("updatableby"), ok);
    return list.size() == 1 && list.first().compare(QLatin1String("Uefi"), Qt::CaseInsensitive) == 0;
}

// Chooses how an interrupted "ApplyUpdate" is finished: completeSelfUpdate when the component
// installs the agent, recoverComponentState otherwise.
bool CNIMOQueuedUpdateExecutor::isSelfUpdateSet(QSharedPointer<CHIntent> item)
{
    // The page's "IsSelfUpdate" is any client's to write: only the item's own component tells
    // whether it installs the agent, and the host then tells what became of it.
    bool ok = false;
    const QSharedPointer<CHIntent> component =
        item.isNull() ? QSharedPointer<CHIntent>() : item->gh(QStringLiteral("component"), ok);
    return isAgentComponent(component);
}

// An item without a result counts as not failed, while a result whose MessageId is empty or not
// among the success names counts as failed.
bool CNIMOQueuedUpdateExecutor::isComponentUpdateFailed(QSharedPointer<CHIntent> item)
{
    WYN_INFO(QString("Task Queue Item Contents : [%1]")
                 .arg(item.isNull() ? QString() : item->toJsonFromHIntent()));
    if (!hasResult(item))
        return false;
    return !isSuccessMessageId(resultMessageId(item));
}

// The name is looked for anywhere in the MessageId, so a registry prefix before it does not
// matter. Without a result the answer is false.
bool CNIMOQueuedUpdateExecutor::isComponentUpdateRequiresReboot(QSharedPointer<CHIntent> item)
{
    WYN_INFO(QString("Task Queue Item Contents : [%1]")
                 .arg(item.isNull() ? QString() : item->toJsonFromHIntent()));
    if (!hasResult(item))
        return false;
    return resultMessageId(item).contains(UpdateRebootRequired, Qt::CaseInsensitive);
}

// Keeps the end of the log, where the outcome of an installation is usually written, and cuts the
// beginning. Take 2050 bytes that start with the three-byte "€": the last 2048 begin with that
// character's third byte, which is dropped as well, so 2047 bytes remain.
QString CNIMOQueuedUpdateExecutor::getCompLogFor2048Bits(QString value)
{
    QByteArray bytes = value.toUtf8();
    if (bytes.size() > kResultLogBytes)
    {
        bytes = bytes.right(kResultLogBytes);
        // Start at a character, never inside one.
        int skip = 0;
        // A UTF-8 continuation byte has the top bits 10, so 0xAC & 0xC0 is 0x80 and is skipped,
        // while "A" (0x41) gives 0x40 and ends the loop. The size test ends it for a tail made of
        // such bytes alone.
        while (skip < bytes.size() && (uchar(bytes.at(skip)) & 0xC0) == 0x80)
            ++skip;
        bytes.remove(0, skip);
    }
    // Searched after the cut, so a NUL in the dropped beginning has no effect. One in the kept
    // part ends the text there, and what follows it is lost.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

// Stricter than asking for a name without a folder: ".." is refused anywhere, so "cp1..2.zip"
// fails although it names a plain file, and a leading dot rules out hidden names.
bool CNIMOQueuedUpdateExecutor::isPlainFileName(const QString& name)
{
    // A leading ":" is the prefix of Qt's built-in resources, which file operations would read instead.
    if (!safepath::isBareName(name) || name.startsWith(QLatin1Char('.')) ||
        name.startsWith(QLatin1Char(':')) || name.contains(QLatin1String("..")))
        return false;
    // A control character (a line break, NUL) makes a name that splits the log lines naming it.
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}

// Success here means that the component was installed or needed nothing, so ids that still ask for
// a reboot or a device reset count, and so does UpToDate. The match ignores case and accepts the
// name anywhere in the id; an empty id is a failure.
bool CNIMOQueuedUpdateExecutor::isSuccessMessageId(const QString& messageId)
{
    if (messageId.isEmpty())
        return false;
    for (const QString& name :
         {UpdateSuccessOnly, UpdateSuccess, UpdateRebootRequired, UpdateDeviceResetRequired, UpToDate,
          UpdateResetRequired, FWFlashTPMOverrideEnabled})
        if (messageId.contains(name, Qt::CaseInsensitive))
            return true;
    return false;
}

// Changes itemPayload and nothing else; the controller sees the result when patchItem sends the
// payload.
void CNIMOQueuedUpdateExecutor::setPayloadResult(const QString& messageId)
{
    QSharedPointer<CHIntent> result(new CHIntent());
    result->amm(MemberMessageId, messageId);
    itemPayload->amm(MemberResult, result, true);
}

// Marks the item as refused in the payload and the run as failed, but sends nothing: the caller
// still has to patch the item. A later walk that meets the stored "Exception" state stops there.
void CNIMOQueuedUpdateExecutor::refuseItem(const QString& messageId)
{
    itemPayload->amm(MemberState, StateException);
    isCumulativeFailure = true;
    setPayloadResult(messageId);
}

// Sends the whole of itemPayload, so every member must be set before the call. The answer is 0 on
// success, which the callers test for.
int CNIMOQueuedUpdateExecutor::patchItem(const QString& uri)
{
    return updateTask->updateUpdateTaskQUeueItem(uri, itemPayload);
}

void CNIMOQueuedUpdateExecutor::logCumulative()
{
    WYN_INFO(QString("Cumulative Reboot  : %1").arg(flag(isCumulativeReboot)));
    WYN_INFO(QString("Cumulative Failure : %1").arg(flag(isCumulativeFailure)));
}

// ------------------------------------------------------------------ the run

bool CNIMOQueuedUpdateExecutor::isCommandAllowed()
{
    // The recorded mode must agree with how this run was started. The comparison is exact, so a
    // text other than "Offline", even "offline", counts as online: it refuses an offline run and
    // lets an online one go on.
    const QString mode = metadataInterface.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("OperationMode"));
    if (offline && mode != QLatin1String("Offline"))
    {
        printUserMessage(
            QStringLiteral("Deploy Command, Mode is recognised as Online but Environment is Offline. "
                           "Command will not proceed"),
            true, true, Error, 0);
        return false;
    }
    if (!offline && mode == QLatin1String("Offline"))
    {
        printUserMessage(
            QStringLiteral("Deploy Command, Mode is recognised as Offline, but the Environment is Online. "
                           "Command will not proceed"),
            true, true, Error, 0);
        return false;
    }
    if (CGlobal::checkForRunningCVNTARQInstance())
    {
        printUserMessage(QStringLiteral("An instance of TARQ is already running. Deployment not allowed"),
                         true, true, Information, 0);
        return false;
    }
    // A request by the OS administrator may start in whatever state it is. Another requestor's
    // must have reached one of the four states below, compared without regard to case.
    const QString requestor = metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"));
    const QString state = metadataInterface.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (requestor.compare(OsAdministrator, Qt::CaseInsensitive) == 0)
        return true;
    for (const char* allowed : {"Staged", "Installing", "InstalledPendingReboot", "Scheduled"})
        if (state.compare(QLatin1String(allowed), Qt::CaseInsensitive) == 0)
            return true;
    printUserMessage(
        QString("Operation Requestor is %1 and Request state is %2, not starting deployment until staged "
                "or installing or scheduled state is reached")
            .arg(requestor, state),
        true, true, Information, 0);
    return false;
}

int CNIMOQueuedUpdateExecutor::execute()
{
    // One walk a host: a second one would clear the staging folder under the
    // first one's install and take its live "InProgress" item for an
    // interrupted one. The lock is held until the walk returns.
    CHostLock walkLock(QueueWalkLock);
    if (!walkLock.tryAcquire())
    {
        printUserMessage(
            walkLock.refusal(QStringLiteral("Another update is in progress on this host (a queued "
                                            "update is being installed); nothing was done, retry "
                                            "later")),
            true, true, Error, 0);
        return RC_FAILURE;
    }
    if (!isCommandAllowed())
    {
        // isCommandAllowed answers just yes or no, so the running instance is looked for once more
        // to give it a code of its own. That code is returned if its message id could be recorded,
        // else RC_FAILURE; the other refusals give 14.
        if (CGlobal::checkForRunningCVNTARQInstance())
            return setAdditionalMessageID(QList<RetCode>() << RC_TARQ_RUNNING_INSTANCE_FOUND) == 0
                       ? int(RC_TARQ_RUNNING_INSTANCE_FOUND)
                       : int(RC_FAILURE);
        return 14;
    }

    const RetCode mode = metadataInterface.getUpdateMode();
    // Read once: the clear, the download and the install of every item use this folder, whatever
    // the record says later in the run.
    stagingFolder.reset(new CStagingFolder(metadataInterface));
    // The folder is cleared and opened in the two queue modes alone. The folder object itself is
    // made in all modes, since stagingPath and the reboot executor ask it for the path.
    if (mode == RC_MODE_NIMO_QUEUE_PENDING || mode == RC_MODE_NIMO_QUEUE_IN_PROGRESS)
    {
        const int prepared = prepareStagingFolder();
        if (prepared != 0)
            return prepared;
    }
    // A reset item's reboot writes its command logs into the run's folder too.
    if (!rebootExecutor.isNull())
        rebootExecutor->setStagingFolder(stagingPath());

    // The members supply the links to the items. walkItem fetches each item when its turn comes,
    // so its state is judged as it is then and not as it was when the list was read.
    const QList<QSharedPointer<CHIntent>> members =
        metadataInterface.getHIntentList(QStringLiteral("updatetaskqueue"), QStringLiteral("Members"));
    // An empty queue ends here, before finishRun: no reboot is decided and no MessageID is
    // written.
    if (members.isEmpty())
        return 0;
    WYN_INFO(QString("Number of entries in the task queue is %1").arg(members.size()));

    // The marks belong to one walk. A resetHandled or unsettled left from an earlier call would
    // steer finishRun to the wrong outcome.
    run = RunMarks();
    for (const QSharedPointer<CHIntent>& member : members)
    {
        const Next next = walkItem(member);
        // GoOn and GoOnLogged both take the next item; the second also logs the two flags. Stop
        // leaves the items behind untouched for a later run, which keeps the queue in order.
        if (next == Next::GoOnLogged)
            logCumulative();
        if (next == Next::Stop)
            break;
    }
    // Reached after a Stop as well, so the outcome is recorded however the walk ended. The return
    // value is what the handlers last left in run.result, while queueResult goes into the
    // MessageID.
    finishRun();
    return run.result;
}

// Empty until execute has made the folder object for the run.
QString CNIMOQueuedUpdateExecutor::stagingPath() const
{
    return stagingFolder ? stagingFolder->path() : QString();
}

// Gives 0 only when the folder is both cleared and open. If it can be opened but was not cleared,
// the code of the clear is returned, so that the queue waits for a later pass; if it cannot be
// opened, the user is told why and RC_FAILURE is returned. execute gives up on either before it
// reads the members.
int CNIMOQueuedUpdateExecutor::prepareStagingFolder()
{
    CStagingFolder& folder = *stagingFolder;
    folder.leaveWindowsDefault();
    QString reason;
    if (QFileInfo(folder.path()).isDir())
    {
        // Without a clear executor the folder counts as not cleared, so items are not unpacked
        // among files left from an earlier run.
        const int cleared =
            clearStagingExecutor.isNull() ? int(RC_FAILURE) : clearStagingExecutor->clearFolder(folder);
        // Opened for the run; made when the clear moved the run to a folder that is not there yet.
        const safepath::Outcome usable = folder.open(true);
        if (cleared == 0 && usable)
            return 0;
        // Another road holding the folder only puts the queue off to a later pass, and so does a
        // folder the agent cannot use at all: that is this host's fault, not an item's.
        if (usable)
        {
            WYN_INFO(QStringLiteral("Clearing Staging directory failed"));
            return cleared;
        }
        reason = usable.reason();
    }
    else
    {
        // Made by the agent, and so the agent's to empty later.
        const safepath::Outcome made = folder.open(true);
        if (made)
            return 0;
        reason = made.reason();
    }
    // No item is read, started or failed for it: each pass says so once, and the first pass after
    // the folder is mended carries the queue out.
    printUserMessage(QString("Staging directory %1 cannot be used: %2; the update task queue is left as it "
                             "is until the folder is mended")
                         .arg(CLogger::escapeControls(folder.path()), reason),
                     true, true, Error, 0);
    return RC_FAILURE;
}

// Chooses the handler by state. Pending and in-progress items split again by whether the agent may
// update them, and a complete one is only weighed for failure or a needed reboot. An expired or
// failed item ends the walk, because the items behind it rely on the queue's order.
CNIMOQueuedUpdateExecutor::Next CNIMOQueuedUpdateExecutor::walkItem(const QSharedPointer<CHIntent>& member)
{
    WalkItem w;
    w.uri = text(member, QStringLiteral("@odata.id"));
    w.fetched = updateTask->getUpdateTaskQueueItem(w.uri, w.item);
    // A failed query is logged and does not return yet: the state read below decides, and a "not
    // found" answer is weighed once no known state has matched.
    if (w.fetched != 0)
        WYN_ERROR(QString("Querying %1 Failed with %2").arg(w.uri).arg(w.fetched));
    WYN_INFO(QString("Querying %1").arg(w.uri));
    WYN_DEBUG(QString("Content : %1").arg(w.item->toJsonFromHIntent()));

    w.byAgent = updatableByAgent(w.item);
    bool found = false;
    w.state = wholeNumber(w.item, QStringLiteral("state"), found);
    const qlonglong timeoutMinutes = w.item->gll(QStringLiteral("executiontimeoutminutes"), found);
    // Gives the seconds for the log: 90 minutes make 5400, and an absent, zero or negative timeout
    // is shown as 3600. The limit of LLONG_MAX / 60 keeps the multiplication from overflowing.
    WYN_INFO(QString("Component Execution Timeout is %1 seconds.")
                 .arg(found && timeoutMinutes > 0 ? qMin(timeoutMinutes, LLONG_MAX / 60) * 60 : 3600));
    w.commandText = text(w.item, QStringLiteral("command"));
    w.cmd = getCommandEnumFromString(w.commandText);
    w.fileName = text(w.item, QStringLiteral("Filename"));
    // Every item starts from an empty payload, so nothing of an earlier item reaches it.
    itemPayload->clearHIntent();

    // The payload is cleared before this point, since both pending and in-progress handlers add
    // members to it without removing any.
    if (w.state == CNIMOUpdateTask::TaskPending)
        return w.byAgent ? startOwnPendingItem(w) : passOtherPendingItem(w);
    if (w.state == CNIMOUpdateTask::TaskInProgress)
        return w.byAgent ? finishOwnInProgressItem(w) : waitForOther(w);
    if (w.state == CNIMOUpdateTask::TaskComplete)
        return weighCompleteItem(w);
    // Set before the cases are told apart, so it also holds for an item that is not found and then
    // waited for: complete items after it no longer lead to a reboot.
    isCumulativeFailure = true;
    isCumulativeReboot = false;
    if (w.state == CNIMOUpdateTask::TaskExpired || w.state == CNIMOUpdateTask::TaskException)
    {
        WYN_INFO(QString("Component state is %1 : further processing of the Nimo queue is skipped")
                     .arg(CNIMOUpdateTask::getStringFromTaskState(CNIMOUpdateTask::eTaskState(w.state))));
        return Next::Stop;
    }
    // The controller does not know the item under its link. The wait is left to settle it; without
    // a link there would be nothing to poll, so an empty one stops the walk below.
    if (w.fetched == RC_REST_NOT_FOUND && !w.uri.isEmpty())
        return waitForOther(w);
    WYN_INFO(QString("Component state %1 is unknown : further processing of the Nimo queue is skipped")
                 .arg(QStringLiteral("Unknown")));
    return Next::Stop;
}

// The answer of the wait becomes the run's result. A 1 stops the walk; other values let it go on
// to the next item.
CNIMOQueuedUpdateExecutor::Next CNIMOQueuedUpdateExecutor::waitForOther(const WalkItem& w)
{
    printUserMessage(QString("Wait for the component %1 to be updated").arg(w.fileName), true, true,
                     Information, 0);
    run.result = waitForTaskQueueCompletion(w.uri);
    return run.result == 1 ? Next::Stop : Next::GoOnLogged;
}

// The order of the steps carries the recovery: the window is judged, the boot time is stored for a
// reset, the item is marked "InProgress" at the controller, and only then is the command run. A
// run that is cut short is thus found by the next one through the item's state.
CNIMOQueuedUpdateExecutor::Next CNIMOQueuedUpdateExecutor::startOwnPendingItem(const WalkItem& w)
{
    const RetCode window = withinSchedule(w.item);
    if (window == kExpired)
    {
        isCumulativeReboot = false;
        itemPayload->amm(MemberState, StateExpired);
        itemPayload->amm(MemberResultLog, WynMarker);
        printUserMessage(QString("Component schedule expired for component %1, skip polling").arg(w.fileName),
                         true, true, Error, 7);
        WYN_ERROR(QString("Component state to be set to %1").arg(StateExpired));
        // The walk stops whether or not this write succeeds, because an expired item of the agent
        // holds back those behind it.
        const int patched = patchItem(w.uri);
        if (patched != 0)
            WYN_ERROR(QString("Updating task queue item failed with return code %1").arg(patched));
        return Next::Stop;
    }
    // Nothing is written, so the item stays "Pending" and is judged again by a later run. The
    // items behind it wait as well.
    if (window != kWithinWindow)
    {
        isCumulativeReboot = false;
        WYN_INFO(QString("Component state is %1 : updatable by agent but component schedule is not reached, "
                         "skip polling")
                     .arg(QStringLiteral("Pending")));
        return Next::Stop;
    }
    // itemStarted is set once an item has run and its result was written, so these settings are
    // recorded for the first item of the walk and not again after it has ended well.
    if (!run.itemStarted)
    {
        metadataInterface.setString(
            CVNTOOLS_SETTINGS_NS, QStringLiteral("InstallOrStageOccurredViaMode"),
            convertRetCodeToMessageID(consoleOff ? RC_DEPLOYED_IN_AUTO_NIMO_QUEUED_MODE
                                                 : RC_DEPLOYED_IN_ONDEMAND_NIMO_QUEUED_MODE));
        if (metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"))
                .compare(OsAdministrator, Qt::CaseInsensitive) == 0)
        {
            queueResult = RC_MODE_NIMO_QUEUE_IN_PROGRESS;
            metadataInterface.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"),
                                        convertRetCodeToMessageID(RC_MODE_NIMO_QUEUE_IN_PROGRESS));
        }
    }
    // The boot time is on record before the item shows the reset started, so a restart
    // that finds it "InProgress" can tell whether the host has rebooted since.
    if (w.cmd == ResetServer)
        recordBootTime();
    WYN_INFO(QString("Component state set to %1").arg(StateInProgress));
    itemPayload->amm(MemberState, StateInProgress);
    itemPayload->amm(MemberResultLog, WynMarker);
    WYN_INFO(QString("Querying %1").arg(w.uri));
    WYN_INFO(QString("Content : %1").arg(itemPayload->toJsonFromHIntent()));
    // If the mark cannot be written, the command is not run: an interruption would otherwise leave
    // a half-done item that still reads "Pending" and would be started afresh.
    const int marked = patchItem(w.uri);
    if (marked != 0)
    {
        WYN_ERROR(QString("Updating task queue item failed with return code %1").arg(marked));
        return Next::Stop;
    }
    return runStartedItem(w);
}

CNIMOQueuedUpdateExecutor::Next CNIMOQueuedUpdateExecutor::runStartedItem(const WalkItem& w)
{
    WYN_INFO(QString("Executing command %1").arg(w.commandText));
    bool stopAfter = false;
    const int finalPatch = carryOutStartedCommand(w, stopAfter);
    // A value of 0 or more means that the command has already written the item and gives the code
    // of that write; -1 means that the payload is ready and has to be sent here. This keeps a
    // reset item from being written twice.
    const int patched = finalPatch >= 0 ? finalPatch : patchItem(w.uri);
    // The command has run but the controller may still show "InProgress". The walk stops, so that
    // nothing is started behind an item whose outcome is not on record.
    if (patched != 0)
    {
        WYN_ERROR(QString("Updating task queue item failed with return code %1").arg(patched));
        WYN_INFO(QString("Task URI : %1").arg(w.uri));
        WYN_INFO(QString("Pay Load : %1").arg(itemPayload->toJsonFromHIntent()));
        return Next::Stop;
    }
    // Tested after the write, so the item's own state reaches the controller before the walk ends.
    if (run.result == kNotCarriedOut)
    {
        WYN_ERROR(
            QStringLiteral("Component state is Exception, further processing of the Nimo queue is skipped"));
        isCumulativeFailure = true;
        return Next::Stop;
    }
    // Set this late on purpose: an item that was refused or could not be reported does not count
    // as started.
    run.itemStarted = true;
    if (!stopAfter)
        return Next::GoOnLogged;
    logCumulative();
    return Next::Stop;
}

// Runs the command and fills the payload with its outcome, without sending it except for a reset.
// stopAfter is set for a reset alone, since nothing should be started on a host that is about to
// reboot.
int CNIMOQueuedUpdateExecutor::carryOutStartedCommand(const WalkItem& w, bool& stopAfter)
{
    switch (w.cmd)
    {
    case ApplyUpdate:
        run.result = applyUpdateQueueItem(w.item);
        return -1;
    case Wait:
    {
        const QString seconds = text(w.item, QStringLiteral("waittimeseconds"));
        printUserMessage(QString("Processing wait request, waiting for %1 number of seconds").arg(seconds),
                         true, true, Information, 7);
        bool ok = false;
        // With waitSecondMs at 1000, "30" gives 30000, while "3000000" gives 3000000000, which is
        // computed in 64 bits and cut to INT_MAX. A text that is no number, zero or a negative one
        // means no wait, and the item still completes.
        const int count = seconds.toInt(&ok);
        if (ok && count > 0)
            CGlobal::sleep(int(qMin<qlonglong>(qlonglong(count) * waits.waitSecondMs, INT_MAX)));
        itemPayload->amm(MemberState, StateComplete);
        itemPayload->amm(MemberResultLog, WynMarker);
        setPayloadResult(UpdateSuccessOnly);
        run.result = 0;
        return -1;
    }
    case ResetServer:
    {
        printUserMessage(
            QStringLiteral("Processing Reset server request and overriding present WYN settings"), true, true,
            Information, 7);
        // "Complete" only once the reboot has been asked for: until then the item
        // stays "InProgress", which a restart finishes.
        run.result = resetServer(true);
        // Set whether or not the reset succeeded, so finishRun does not ask for a second reboot in
        // the same run.
        run.resetHandled = true;
        stopAfter = true;
        // This write is the item's last: the tail does not repeat it.
        return reportReset(w.uri, run.result);
    }
    // Also takes "ResetBmc" and "HardPowerCycle", which are known names without a branch here. The
    // 95 makes runStartedItem report the item and then end the walk.
    default:
        itemPayload->amm(MemberState, StateException);
        itemPayload->amm(MemberResultLog, WynMarker);
        setPayloadResult(UpdateNotApplicable);
        printUserMessage(QString("Command is %1 : command execution is not implemented").arg(w.commandText),
                         true, true, Error, 7);
        run.result = kNotCarriedOut;
        return -1;
    }
}

// The item belongs to another updater, so its state is not written here. An expired one is passed
// over and the walk goes on, unlike an expired item of the agent's own, which stops it.
CNIMOQueuedUpdateExecutor::Next CNIMOQueuedUpdateExecutor::passOtherPendingItem(const WalkItem& w)
{
    const RetCode window = withinSchedule(w.item);
    if (window == kExpired)
        return Next::GoOnLogged;
    if (window != kWithinWindow)
    {
        isCumulativeReboot = false;
        return Next::Stop;
    }
    if (w.cmd == ResetServer)
    {
        // Keeps the boot time from before the other party's reset, so that a later run can tell
        // whether the host has rebooted since.
        recordBootTime();
        isCumulativeReboot = false;
        printUserMessage(QStringLiteral("There is a Reboot action to be performed but not owned by WYN"),
                         true, true, Information, 0);
        printUserMessage(
            QStringLiteral(
                "WYN is not performing the reboot, user needs to wait till the system is rebooted"),
            true, true, Information, 0);
        return Next::Stop;
    }
    // Such a component is updated during boot, so waiting for it now would not end. The walk
    // stops, and finishRun asks for the reboot through stoppedForUefi.
    if (updatableByUefiOnly(w.item))
    {
        printUserMessage(QString("Updating the component %1 requires reboot").arg(w.fileName), true, true,
                         Information, 0);
        isCumulativeReboot = true;
        run.stoppedForUefi = true;
        return Next::Stop;
    }
    return waitForOther(w);
}

// The walk lock rules out a live run, so an item of the agent found "InProgress" was left by an
// interrupted one. Each branch settles it from what can still be learned, and patch tells whether
// the payload is then sent: it is not when the branch could not settle the item, left it to
// another or wrote it itself.
CNIMOQueuedUpdateExecutor::Next CNIMOQueuedUpdateExecutor::finishOwnInProgressItem(const WalkItem& w)
{
    WYN_INFO(QString("Command is %1").arg(w.commandText));
    bool patch = true;
    bool resumedReset = false;
    switch (w.cmd)
    {
    case ApplyUpdate:
        if (isSelfUpdateSet(w.item))
        {
            WYN_INFO(
                QString("Component state is %1 : updatable by agent, self update mode").arg(StateInProgress));
            run.result = completeSelfUpdate(w.item);
            patch = run.result != RC_FAILURE;
        }
        else
        {
            WYN_INFO(
                QString("Component state is %1 : updatable by agent, needs recovery").arg(StateInProgress));
            run.result = recoverComponentState(w.item);
            // An item of the agent without its marker is not the agent's to finish.
            patch = run.result != RC_FAILURE;
        }
        break;
    case Wait:
        if (text(w.item, QStringLiteral("resultlog")).trimmed().startsWith(WynMarker, Qt::CaseInsensitive))
        {
            // Only the agent finishes the wait it started; an interrupted one is done now.
            itemPayload->amm(MemberState, StateComplete);
            itemPayload->amm(MemberResultLog, WynMarker);
            setPayloadResult(UpdateSuccessOnly);
            run.result = 0;
        }
        else
        {
            printUserMessage(QStringLiteral("Wait for the Wait task to be completed"), true, true,
                             Information, 0);
            run.result = waitForTaskQueueCompletion(w.uri);
            patch = false;
        }
        break;
    case ResetServer:
        resumedReset = finishInProgressReset(w);
        // finishInProgressReset has already written the item when it returns true, so a second
        // write is left out.
        patch = !resumedReset;
        break;
    default:
        itemPayload->amm(MemberResultLog, WynMarker);
        itemPayload->amm(MemberState, StateException);
        setPayloadResult(UpdateNotApplicable);
        WYN_LOG(CLogger::INFO,
                QString("Command is %1 : command execution is not implemented").arg(w.commandText), 7);
        run.result = kNotCarriedOut;
        break;
    }
    if (patch)
    {
        const int patched = patchItem(w.uri);
        if (patched != 0)
            WYN_ERROR(QString("Updating task queue item failed with return code %1").arg(patched));
    }
    // finishRun sees the same mark and reports the queue as still in progress, without a reboot.
    if (run.unsettled)
    {
        // Nothing behind it runs before it is known what became of it.
        isCumulativeReboot = false;
        return Next::Stop;
    }
    if (!resumedReset)
        return Next::GoOnLogged;
    // As after a reset started from "Pending": nothing behind it runs before the reboot.
    logCumulative();
    return Next::Stop;
}

// Settles a reset in one of three ways. If the host has booted since the stored time, the reset is
// complete; if not and the marker is absent, it failed; if not and the marker is there, the reboot
// is asked for again. True is returned for the last case alone, where the item is already written;
// in the others the caller sends the payload.
bool CNIMOQueuedUpdateExecutor::finishInProgressReset(const WalkItem& w)
{
    bool comparable = false;
    const bool booted = bootedSinceStamp(
        metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("LastBootUptime")), comparable);
    itemPayload->amm(MemberResultLog, WynMarker);
    if (booted)
    {
        WYN_INFO(
            QString("The host has rebooted since the reset of %1 was started: it is complete").arg(w.uri));
        itemPayload->amm(MemberState, StateComplete);
        setPayloadResult(UpdateSuccessOnly);
        return false;
    }
    if (!text(w.item, QStringLiteral("resultlog")).trimmed().startsWith(WynMarker, Qt::CaseInsensitive))
    {
        // Not the agent's reset, and no reboot since: it did not happen.
        itemPayload->amm(MemberState, StateException);
        setPayloadResult(UpdateFailed);
        return false;
    }
    // The agent started this reset and was stopped before the host rebooted: the
    // reboot is asked for now, once, and the item reported after it.
    WYN_INFO(QString("The reset of %1 was interrupted before the host rebooted; resetting the server now")
                 .arg(w.uri));
    printUserMessage(QStringLiteral("Processing Reset server request and overriding present WYN settings"),
                     true, true, Information, 7);
    run.result = resetServer(true);
    const int patched = reportReset(w.uri, run.result);
    if (patched != 0)
        WYN_ERROR(QString("Updating task queue item failed with return code %1").arg(patched));
    run.resetHandled = true;
    return true;
}

// Handles items that were already finished when the walk reached them. A failure, once seen,
// sticks for the rest of the walk and cancels the reboot earlier items needed, so the remaining
// complete items are no longer examined.
CNIMOQueuedUpdateExecutor::Next CNIMOQueuedUpdateExecutor::weighCompleteItem(const WalkItem& w)
{
    if (isCumulativeFailure)
    {
        isCumulativeReboot = false;
        return Next::GoOn;
    }
    isCumulativeFailure = isComponentUpdateFailed(w.item);
    if (isCumulativeFailure)
    {
        isCumulativeReboot = false;
        return Next::GoOn;
    }
    // A needed reboot stays set: a later item that needs none does not clear it.
    if (!isCumulativeReboot)
        isCumulativeReboot = isComponentUpdateRequiresReboot(w.item);
    // Say two complete items each needed a reboot and the host has rebooted since. The first sets
    // the flag, the detection clears it and sets rebootSeen; the second sets it again and
    // rebootSeen clears it without another detection.
    if (isCumulativeReboot && (run.rebootSeen || requiredRebootDetected()))
    {
        isCumulativeReboot = false;
        run.rebootSeen = true;
    }
    return Next::GoOn;
}

// Decides the outcome in order of precedence: a reset's reboot, an unsettled item, a component
// waiting for UEFI, a failure, a needed reboot and last the user's reboot option. The first match
// wins, so a queue with both a failed and an unsettled item is reported as in progress and not as
// completed.
void CNIMOQueuedUpdateExecutor::finishRun()
{
    // The second step passes on what the first has fetched, so it is left out when the fetch
    // fails.
    if (metadataInterface.syncFromZRV(true, true, true, true) == 0)
        metadataInterface.syncOStoCVNTools(true);

    if (run.resetHandled && queueResult == RC_MODE_NIMO_QUEUE_REBOOT_REQUIRED)
    {
        // The reset item's reboot is the queue's outcome: it keeps 86.
    }
    else if (run.unsettled)
    {
        // The queue is not finished while an item of it is still to be settled.
        isCumulativeReboot = false;
        queueResult = RC_MODE_NIMO_QUEUE_IN_PROGRESS;
    }
    else if (run.stoppedForUefi)
    {
        if (rebootAllowed)
            printUserMessage(
                QStringLiteral("There is a Component exists in the Nimo Repository which will be deployed "
                               "by UEFI after a reboot."),
                true, true, Information, 0);
        // An earlier failure does not hold back this reboot, since the UEFI component cannot be
        // deployed without it.
        isCumulativeFailure = false;
        isCumulativeReboot = true;
        queueResult = RC_MODE_NIMO_QUEUE_REBOOT_REQUIRED;
    }
    else if (isCumulativeFailure)
    {
        // Completed here means that the walk is over; the failure itself shows in the items. No
        // reboot is asked for after one.
        queueResult = RC_MODE_NIMO_QUEUE_COMPLETED;
        isCumulativeReboot = false;
    }
    else if (isCumulativeReboot)
    {
        // The reboot may have taken place already, before this run. Then the queue is finished and
        // the host is not restarted once more.
        if (requiredRebootDetected())
        {
            isCumulativeReboot = false;
            queueResult = RC_MODE_NIMO_QUEUE_COMPLETED;
        }
        else
        {
            queueResult = RC_MODE_NIMO_QUEUE_REBOOT_REQUIRED;
        }
    }
    else
    {
        decideRebootOption();
    }

    // A reset item of this run already asked for the reboot (or said why it could not): the
    // reboot an earlier item needed comes with it, and is not asked for, nor advised, again.
    if (isCumulativeReboot && run.resetHandled)
    {
        WYN_INFO(QStringLiteral("The reboot was already asked for by the reset item of this run"));
        isCumulativeReboot = false;
    }
    if (isCumulativeReboot)
    {
        // Passes false, where a reset item passes true to override the present settings.
        const RetCode rebooted = resetServer(false);
        WYN_INFO(QString("The reboot action return code [%1]").arg(rebooted));
    }
    // Written last, so it records queueResult as the reboot request left it.
    metadataInterface.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"),
                                convertRetCodeToMessageID(queueResult));
}

// Reached when nothing failed and no item needs a reboot. One is still asked for if the OS
// administrator made the request and the reboot action is "Always". The requestor is compared
// without regard to case, the action exactly.
void CNIMOQueuedUpdateExecutor::decideRebootOption()
{
    const QString requestor = metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"));
    const QSharedPointer<CHIntent> options =
        metadataInterface.getHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("RebootOptions"));
    const QString action = text(options, QStringLiteral("Action"));
    if (requestor.compare(OsAdministrator, Qt::CaseInsensitive) != 0 || action != QLatin1String("Always"))
    {
        queueResult = RC_MODE_NIMO_QUEUE_COMPLETED;
    }
    else if (requiredRebootDetected())
    {
        // Without this case, each later pass over the same finished queue would ask for the reboot
        // again.
        queueResult = RC_MODE_NIMO_QUEUE_COMPLETED;
    }
    else
    {
        queueResult = RC_MODE_NIMO_QUEUE_REBOOT_REQUIRED;
        isCumulativeReboot = true;
    }
}
