// CJSONInterface: the schedule state and the scheduled request.

#include "jsonInterface.h"
#include "jsonInterface_p.h"

#include "global.h"
#include "logger.h"
#include "schedulestate.h"
#include "wynschedule.h"

#include <QDateTime>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "jsonInterface.cpp"

using namespace jsoninterface;

namespace
{

// A stored message name may be bare or the full identifier "WYN.<version>.<name>".
bool namesHold(const QStringList& names, const QString& wanted)
{
    for (const QString& name : names)
    {
        // The dot keeps the match to the last whole part of the identifier: for a wanted
        // "ScheduleMissed", "WYN.1.0.ScheduleMissed" matches and "WYN.1.0.NotScheduleMissed" does
        // not.
        if (equalsIgnoringCase(name, wanted) || name.endsWith(QLatin1Char('.') + wanted, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// The fallback stands in when the code has no message name, so that followRequestState does not
// compare with an empty name, which would equal the empty mode of a record without an install
// state.
QString messageName(RetCode code, const char* fallback)
{
    const QString name = convertRetCodeToMessageID(code);
    return name.isEmpty() ? QString::fromLatin1(fallback) : name;
}

} // namespace

int CJSONInterface::getScheduleState()
{
    return m_scheduleState;
}

// Answers from the state held in memory, as getScheduleStatus does; no record is read.
bool CJSONInterface::isScheduleRequest()
{
    return scheduleStateInfo(m_scheduleState).request;
}

QString CJSONInterface::getScheduleStateString(int state)
{
    return QString::fromLatin1(scheduleStateInfo(state).name);
}

QString CJSONInterface::getScheduleStatus()
{
    return QString::fromLatin1(scheduleStateInfo(m_scheduleState).status);
}

// The state in memory changes first and stays changed even when there is no Schedule to write to
// or the write fails; the getters for state and status answer from memory, not from the record.
void CJSONInterface::setScheduleState(int state)
{
    m_scheduleState = state;
    const QString status = getScheduleStatus();
    QSharedPointer<CHIntent> schedule = getHIntent(SettingsRecord, QStringLiteral("Schedule"));
    if (!schedule)
    {
        WYN_INFO(QStringLiteral("Schedule is null in WYN settings unable to set status = %1.").arg(status));
        return;
    }
    schedule->amm(QStringLiteral("ScheduleStatus"), status);
    // With an empty ETag and writeSynced false, setMember neither replaces the stored ETag nor
    // marks the record as synced: a status change is local news only.
    const int rc = setHIntent(SettingsRecord, QStringLiteral("Schedule"), schedule, QString(), false);
    WYN_LOG(CLogger::INFO, QStringLiteral("Schedule status set = %1. retCode=%2").arg(status).arg(rc), 7);
}

// The fallback covers a missing settings record and a missing Schedule. A Schedule that is there
// answers for itself, whatever gs gives for its ScheduleOptions.
QString CJSONInterface::getScheduleOption()
{
    const QString fallback = QStringLiteral("StageImmediatelyAndRetryAtDeployTime");
    const QSharedPointer<CHIntent> record = readRecordFile(SettingsRecord);
    if (!record)
        return fallback;
    bool ok = false;
    const QSharedPointer<CHIntent> schedule = record->gh(QStringLiteral("Schedule"), ok);
    if (!schedule)
        return fallback;
    return schedule->gs(QStringLiteral("ScheduleOptions"), ok);
}

QString CJSONInterface::getScheduleTime()
{
    // Without a settings record the answer is empty and nothing is logged; a record that lacks its
    // Schedule gets a log line below.
    if (!isNameSpaceExists(SettingsRecord))
        return QString();
    const QSharedPointer<CHIntent> schedule = getHIntent(SettingsRecord, QStringLiteral("Schedule"));
    if (!schedule)
    {
        WYN_INFO(QStringLiteral("Schedule is null in WYN settings unable to get scheduled date time"));
        return QString();
    }
    bool ok = false;
    const QString when = schedule->gs(QStringLiteral("DateTime"), ok);
    WYN_LOG(CLogger::INFO, QStringLiteral("Schedule time read from DB = %1.").arg(when), 7);
    return when;
}

// What the manager's record says about its request: the message names and
// the mode of its install state, and the time and options of its schedule.
CJSONInterface::ScheduleRequest CJSONInterface::readScheduleRequest()
{
    ScheduleRequest request;
    bool ok = false;
    const QSharedPointer<CHIntent> manager = readRecordFile(ManagerRecord);
    if (!manager)
        return request;
    // Lets setScheduleInfo tell a missing manager record, which keeps the schedule state as it
    // was, from a record without a schedule, which resets it to idle.
    request.managerPresent = true;
    const QSharedPointer<CHIntent> installState = manager->gh(QStringLiteral("InstallState"), ok);
    if (installState)
    {
        request.names = getAddMsgIDStrList(installState->ghl(QStringLiteral("AdditionalMessageIDs"), ok));
        request.viaMode = installState->gs(QStringLiteral("InstallOrStageOccurredViaMode"), ok);
    }
    const QSharedPointer<CHIntent> installSchedule = manager->gh(QStringLiteral("InstallSchedule"), ok);
    // The presence of DateTime alone makes the request a scheduled one; an empty or unreadable
    // value still counts here, and scheduleDue then finds it not due.
    if (installSchedule && installSchedule->hasMember(QStringLiteral("DateTime")))
    {
        request.scheduled = true;
        request.dateTime = installSchedule->gs(QStringLiteral("DateTime"), ok);
        request.options = installSchedule->gs(QStringLiteral("ScheduleOptions"), ok);
    }
    return request;
}

// A schedule staged in auto mode, to stage immediately and retry at deploy
// time, is due once it lies a whole minute or more behind the controller's
// clock; an unreadable time counts as 0.
bool CJSONInterface::scheduleDue(const QString& dateTime)
{
    // secsTo compares points in time, so the two texts may carry different UTC offsets.
    const QDateTime now = QDateTime::fromString(m_clock->controllerTime(), Qt::ISODate);
    const QDateTime scheduled = QDateTime::fromString(dateTime, Qt::ISODate);
    // Whole minutes, cut towards zero: 59 seconds past the scheduled time gives -59 / 60 = 0, not
    // yet due, while 60 seconds past gives -1, due.
    qint64 minutes = 0;
    if (now.isValid() && scheduled.isValid())
        minutes = now.secsTo(scheduled) / 60;
    return minutes < 0;
}

// Moves the schedule state on by the manager's install state.
void CJSONInterface::followRequestState(const QString& state, const ScheduleRequest& request)
{
    const QString stagedAuto = messageName(RC_STAGED_IN_AUTO_MODE, "StagedInAutoMode");
    const QString deployedAuto = messageName(RC_DEPLOYED_IN_AUTO_MODE, "DeployedInAutoMode");
    const QString missed = messageName(RC_SCHEDULE_MISSED, "ScheduleMissed");
    const QString retry = messageName(RC_RETRY_STAGE_AT_SCHEDULE_TIME, "RetryStageAtScheduleTime");
    const bool alongWithDeploy = equalsIgnoringCase(request.options, QStringLiteral("StageAlongWithDeploy"));
    const bool viaStagedAuto = equalsIgnoringCase(request.viaMode, stagedAuto);
    // Where a request rests before its deploy: with StageAlongWithDeploy the stage is still ahead
    // as well.
    const ScheduleState waiting =
        alongWithDeploy ? ScheduleWaitingForStageAndDeploy : ScheduleWaitingForDeploy;
    // Run only by the branches that call it, and IsSelfUpdate is read only when the mode has not
    // settled the question already.
    auto deployedAutoOrSelfUpdate = [&]()
    {
        return equalsIgnoringCase(request.viaMode, deployedAuto) ||
               getBool(MainRecord, QStringLiteral("IsSelfUpdate"));
    };
    auto stateIs = [&state](const char* name) { return equalsIgnoringCase(state, QLatin1String(name)); };

    if (stateIs("Pending"))
    {
        setScheduleState(alongWithDeploy ? ScheduleWaitingForStageAndDeploy : SchedulePending);
    }
    else if (stateIs("Staging") || stateIs("Staged"))
    {
        // In auto mode the options decide. With StageImmediatelyAndRetryAtDeployTime, a DateTime
        // of 10:00 and a controller clock of 10:05, scheduleDue gets -300 / 60 = -5 and the deploy
        // counts as in progress; at 09:55 it gets 5 and the state is waiting for deploy.
        if (!viaStagedAuto)
            setScheduleState(waiting);
        else if (alongWithDeploy)
            setScheduleState(ScheduleDeployInProgress);
        else if (equalsIgnoringCase(request.options, QStringLiteral("StageImmediatelyAndRetryAtDeployTime")))
            setScheduleState(scheduleDue(request.dateTime) ? ScheduleDeployInProgress
                                                           : ScheduleWaitingForDeploy);
        else
            setScheduleState(ScheduleWaitingForDeploy);
    }
    else if (stateIs("StageFailed"))
    {
        // A failed stage outside auto mode leaves the schedule state as it was.
        if (viaStagedAuto)
            setScheduleState(equalsIgnoringCase(request.options, QStringLiteral("StageImmediately"))
                                 ? ScheduleCouldNotHonor
                                 : ScheduleCompleted);
    }
    else if (stateIs("Scheduled"))
    {
        if (namesHold(request.names, retry))
            setScheduleState(ScheduleWaitingForRetryStageAndDeploy);
        setScheduleState(namesHold(request.names, missed) ? ScheduleCouldNotHonor : ScheduleWaitingForDeploy);
    }
    else if (stateIs("Installing"))
    {
        // When neither condition holds, the schedule state is left alone.
        if (deployedAutoOrSelfUpdate())
            setScheduleState(ScheduleDeployInProgress);
    }
    else if (stateIs("InstallFailed") || stateIs("InstalledPendingReboot") || stateIs("Activating") ||
             stateIs("Activated") || stateIs("ActivateFailed"))
    {
        // The order matters: an auto deploy or a self update is completed whatever the message
        // names say, and a missed schedule wins over a retry when the record names both.
        if (deployedAutoOrSelfUpdate())
            setScheduleState(ScheduleCompleted);
        else if (namesHold(request.names, missed))
            setScheduleState(ScheduleCouldNotHonor);
        else if (namesHold(request.names, retry))
            setScheduleState(ScheduleWaitingForRetryStageAndDeploy);
        else
            setScheduleState(waiting);
    }
    else if (stateIs("ScheduleFailed"))
    {
        setScheduleState(ScheduleCouldNotHonor);
    }
    else
    {
        // An empty or unknown install state ends here too. The idle status also goes to the
        // settings record, unlike the reset in setScheduleInfo.
        setScheduleState(ScheduleIdle);
    }
}

// Brings the schedule state up to date from the manager record, then fills the caller's schedule
// object with the request and the resulting status.
void CJSONInterface::setScheduleInfo(QString state, QSharedPointer<CHIntent>& schedule)
{
    const ScheduleRequest request = readScheduleRequest();
    if (request.managerPresent && !request.scheduled)
    {
        // Set directly and not through setScheduleState, so the status stored in the settings
        // record is not rewritten.
        m_scheduleState = ScheduleIdle;
        WYN_INFO(QStringLiteral("Schedule State reset to  Idle"));
    }
    else if (request.managerPresent)
    {
        WYN_INFO(QStringLiteral("Schedule info available with Datetime=%1 and ScheduleOption=%2.")
                     .arg(request.dateTime, request.options));
        // Has to come before the members are filled below, since getScheduleStatus reads the state
        // this sets.
        followRequestState(state, request);
    }

    // A null pointer is replaced for the caller, who passes it by reference; an object already
    // there keeps its other members.
    if (!schedule)
        schedule = QSharedPointer<CHIntent>(new CWYNSchedule());
    schedule->amm(QStringLiteral("DateTime"), request.dateTime);
    schedule->amm(QStringLiteral("ScheduleOptions"), request.options);
    schedule->amm(QStringLiteral("ScheduleType"), QString());
    schedule->amm(QStringLiteral("Recurrence"), 1);
    schedule->amm(QStringLiteral("ScheduledDelayedDateTime"), QString());
    schedule->amm(QStringLiteral("ScheduleStatus"), getScheduleStatus());
}
