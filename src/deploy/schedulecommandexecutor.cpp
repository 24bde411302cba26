/*
 * Carries a scheduled request forward by one step for each call of execute(). The schedule state
 * in the metadata picks the handler, which compares the clock with the schedule time, runs the
 * stage or deploy executor when due and writes the next state. What has to last between calls is
 * therefore in the metadata, while m_nimoTime is just the clock reading of the present run and
 * must be set before the time helpers are used. Many paths return RC_FAILURE merely because the
 * time has not come, so the state tells more than the return value.
 */
#include "schedulecommandexecutor.h"

#include "constants.h"
#include "global.h"
#include "operatingsystemsettingsns.h"
#include "secretmask.h"
#include "wynmetadatainterface.h"

#include <QDateTime>

namespace
{
bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Text that cannot be parsed gives an invalid QDateTime, which callers must test for. A time
// without an offset is taken as local time.
QDateTime isoTime(const QString& text)
{
    return QDateTime::fromString(text.trimmed(), Qt::ISODate);
}

const char* const NotHonoredText =
    "Unable to honor the schedule request, it can happen if service is not running or "
    "the mode is not AutoDeploy/AutoDeployReboot at the schedule time.";
} // namespace

// Either executor may be null; stage() or deploy() then returns RC_FAILURE.
CScheduleCommandExecutor::CScheduleCommandExecutor(bool consoleOff, bool silent,
                                                   CWYNMetadataInterface& metadata,
                                                   QSharedPointer<CCommandExecutor> stageExecutor,
                                                   QSharedPointer<CCommandExecutor> deployExecutor,
                                                   bool offline)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata), m_stageExecutor(stageExecutor),
      m_deployExecutor(deployExecutor), m_offline(offline)
{
}

CScheduleCommandExecutor::~CScheduleCommandExecutor() = default;

// Used by deployInWindow() just before a deployment. A request in "StageFailed", for example, is
// refused here.
bool CScheduleCommandExecutor::isCommandAllowed()
{
    const QString state = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (same(state, "Pending") || same(state, "Scheduled") || same(state, "Staged"))
        return true;
    WYN_INFO(QString("Command is not allowed when the request status is %1.").arg(state));
    return false;
}

int CScheduleCommandExecutor::stage()
{
    WYN_INFO(QStringLiteral("Performing schedule stage."));
    // The cast below serves the log text only; callers get the executor's number unchanged and
    // compare it themselves.
    const int result = m_stageExecutor ? m_stageExecutor->execute() : RC_FAILURE;
    WYN_INFO(QString("Schedule stage completed with return code : %1.")
                 .arg(convertRetCodeToMessageID(static_cast<RetCode>(result))));
    return result;
}

// Leaves the schedule state alone, so callers have to set it before and after the call.
int CScheduleCommandExecutor::deploy()
{
    WYN_INFO(QStringLiteral("Performing schedule deploy."));
    const int result = m_deployExecutor ? m_deployExecutor->execute() : RC_FAILURE;
    WYN_INFO(QString("Schedule deploy completed with return code %1.")
                 .arg(convertRetCodeToMessageID(static_cast<RetCode>(result))));
    return result;
}

// Gives the whole minutes until the schedule time, negative once it has gone by: 150 seconds ahead
// is 2, 150 seconds late is -2. Returns false, with minutes untouched, when the clock reading is
// invalid.
bool CScheduleCommandExecutor::canWeGetMinutesLeft(int& minutes)
{
    const QDateTime now = isoTime(m_nimoTime);
    if (!now.isValid())
    {
        WYN_INFO(QString("Nimo DateTime [%1] is not valid at this moment.").arg(m_nimoTime));
        return false;
    }
    // An unreadable schedule time gives 0 and so counts as due now; checkAndExecSchedulePending()
    // rejects such a time before it asks for the minutes.
    const QDateTime scheduled = isoTime(m_metadata.getScheduleTime());
    // Both truncations go toward zero, so 59 seconds either side is minute 0.
    minutes = scheduled.isValid() ? static_cast<int>(now.secsTo(scheduled) / 60) : 0;
    return true;
}

// True only beyond the window: with a window of W minutes, -W is still inside and -W-1 has passed.
// Without a valid clock the answer is false, so a request is not failed for lack of the time.
bool CScheduleCommandExecutor::isScheduleTimePassed()
{
    int minutes = 0;
    if (!canWeGetMinutesLeft(minutes) || minutes >= -WindowMinutes)
        return false;
    WYN_INFO(QString("Scheduled time passed by %1 minutes.").arg(-minutes));
    return true;
}

// True from minute 0 down to and including -WindowMinutes. As minutes are truncated, the last 59
// seconds before the schedule time already count as arrived. False can mean too early, too late or
// no valid clock, which is why callers also ask isScheduleTimePassed().
bool CScheduleCommandExecutor::isScheduleTimeArrived()
{
    int minutes = 0;
    if (!canWeGetMinutesLeft(minutes))
        return false;
    if (minutes > 0)
    {
        WYN_INFO(QString("Waiting .... %1 minutes left for schedule time.").arg(minutes));
        return false;
    }
    if (minutes >= -WindowMinutes)
    {
        WYN_INFO(QString("Schedule time arrived with %1 minutes difference in scheduled time.").arg(minutes));
        return true;
    }
    return false;
}

// Compares whole mode names, so another mode that merely contains one of them does not qualify.
bool CScheduleCommandExecutor::ifCurrentModeSupportsSchedule()
{
    const QString mode = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
    return same(mode, "autodeploy") || same(mode, "autodeployreboot");
}

bool CScheduleCommandExecutor::isBaselineChangedByOnDemandCommand()
{
    QString agentUri = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaseline"));
    QString managerUri = m_metadata.getString(OS_SETTINGS_NS, QStringLiteral("BaselineUri"));
    if (agentUri.compare(managerUri, Qt::CaseInsensitive) == 0)
        return false;
    // Masked only after the comparison, because two different addresses could look alike once
    // masked.
    agentUri = CSecretMask::maskAndNote(agentUri);
    managerUri = CSecretMask::maskAndNote(managerUri);
    WYN_INFO(QString("Baseline URI has been changed from %1 to %2 in onDemand command/mode.")
                 .arg(managerUri, agentUri));
    return true;
}

// Tells whether something other than the schedule has moved the request on while it was waiting.
// The order matters: "Pending" means no even when the baseline differs, and a changed baseline
// means yes even in a waiting state. With an unchanged baseline, "Staged" gives false and
// "Installed" gives true.
bool CScheduleCommandExecutor::isOnDemandStageDeployExecuted()
{
    COperatingSystemSettingsNS page = m_metadata.getOperatingSystemSettingsNS();
    bool ok = false;
    const QSharedPointer<CHIntent> installState = page.getHIntentMember(QStringLiteral("InstallState"), ok);
    // Without an install state there is no sign that the request is still waiting, so it counts as
    // executed.
    if (!ok || installState.isNull())
        return true;
    const QString state = installState->getStringMember(QStringLiteral("State"), ok);
    if (state == QLatin1String("Pending"))
        return false;
    if (isBaselineChangedByOnDemandCommand())
        return true;
    static const QStringList waiting = {QStringLiteral("Scheduled"), QStringLiteral("Staged"),
                                        QStringLiteral("Staging"), QStringLiteral("StageFailed")};
    return !waiting.contains(state);
}

int CScheduleCommandExecutor::setStatusAndMessageIDAndAdditionalMessageIds(QString state,
                                                                           ScheduleState scheduleState,
                                                                           RetCode code,
                                                                           QList<RetCode> additionalCodes,
                                                                           QList<QStringList> additionalArgs)
{
    // The schedule state is changed even if the recording that follows fails; the return value
    // covers the recording only.
    m_metadata.setScheduleState(scheduleState);
    return setStatusAndMessageID(state, code, additionalCodes, false, QStringList(), additionalArgs,
                                 QString());
}

// The code serves both as the main message and as the single additional one, whose arguments, such
// as a rejected time, come in args.
int CScheduleCommandExecutor::recordScheduleFailed(RetCode code, QList<QStringList> args)
{
    return setStatusAndMessageIDAndAdditionalMessageIds(QStringLiteral("ScheduleFailed"),
                                                        ScheduleCouldNotHonor, code, {code}, args);
}

int CScheduleCommandExecutor::execute()
{
    // One clock reading serves the whole run, so the passed and arrived tests cannot disagree;
    // only a finished stage reads it again.
    m_nimoTime = m_metadata.getNimoCurrentTime();
    const int scheduleState = m_metadata.getScheduleState();
    WYN_INFO(QString("Schedule current State = %1.")
                 .arg(CWYNMetadataInterface::getScheduleStateString(scheduleState)));
    WYN_INFO(QString("Schedule Option = %1.").arg(m_metadata.getScheduleOption()));
    const QString requestState = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const QString selfUpdateStatus = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("SelfUpdateStatus"));

    // Comes before the switch, so no handler stages or deploys in a mode without schedule support.
    if (!ifCurrentModeSupportsSchedule())
    {
        // Only an outstanding schedule can be missed: a finished or discarded
        // one keeps the request state its own run left.
        if (!m_metadata.isScheduleRequest())
        {
            WYN_INFO(QStringLiteral("Nothing to do... Schedule request completed or discarded."));
            return RC_SUCCESS;
        }
        if (isScheduleTimePassed())
        {
            recordScheduleFailed(RC_SCHEDULE_MISSED);
            WYN_ERROR(QString::fromLatin1(NotHonoredText));
        }
        else
        {
            // The schedule state is left alone, so the request can still be honored if the mode
            // changes back before the window closes.
            setAdditionalMessageID({RC_UNSUPPORTED_MODE_FOR_SCHEDULE});
            WYN_INFO(QStringLiteral("Cannot process schedule request at this moment as the current mode is "
                                    "not supported for schedule."));
        }
        return RC_SUCCESS;
    }

    switch (scheduleState)
    {
    case SchedulePending:
        return checkAndExecSchedulePending();
    // Both waiting states need the same work at the schedule time, namely a deployment that does
    // not rely on an earlier stage.
    case ScheduleWaitingForStageAndDeploy:
    case ScheduleWaitingForRetryStageAndDeploy:
        return checkAndExecStageDeployPending();
    case ScheduleWaitingForDeploy:
        return checkAndExecDeployPending();
    case ScheduleDeployInProgress:
        // A finished self-update with the request back in "Staged" still has its deployment to do,
        // so it is run now. In any other combination the deployment is taken to be under way and
        // is not started twice.
        if (same(selfUpdateStatus, "Completed") && same(requestState, "Staged"))
        {
            WYN_INFO(QStringLiteral("Self update completed."));
            const int result = deploy();
            m_metadata.setScheduleState(ScheduleCompleted);
            return result;
        }
        WYN_INFO(QStringLiteral("Scheduled deploy in progress."));
        return RC_SUCCESS;
    default:
        WYN_INFO(QStringLiteral("Nothing to do... Schedule request completed or discarded."));
        return RC_SUCCESS;
    }
}

int CScheduleCommandExecutor::deployNowFromPending()
{
    // Recorded before the deployment starts, so that a run interrupted by it finds the work in
    // progress and does not begin again.
    m_metadata.setScheduleState(ScheduleDeployInProgress);
    const int result = deploy();
    markDeployFinished();
    return result;
}

// The result of the deployment plays no part: a failed one ends the schedule too, and it is not
// tried again.
void CScheduleCommandExecutor::markDeployFinished()
{
    // A deployment that updates the agent itself goes on in the new agent,
    // whose schedule run picks the request up again.
    if (m_metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate")))
    {
        WYN_INFO(QStringLiteral("This is self update case, deploy is in progress."));
        m_metadata.setScheduleState(ScheduleDeployInProgress);
    }
    else
        m_metadata.setScheduleState(ScheduleCompleted);
}

int CScheduleCommandExecutor::checkAndExecSchedulePending()
{
    const QString scheduleTime = m_metadata.getScheduleTime();
    if (!isoTime(scheduleTime).isValid())
    {
        WYN_INFO(QStringLiteral("Schedule time is not valid, can not accept the request."));
        m_metadata.setScheduleState(ScheduleIdle);
        recordScheduleFailed(RC_INVALID_SCHEDULE_TIME, {QStringList{scheduleTime}});
        return RC_FAILURE;
    }
    const QString option = m_metadata.getScheduleOption();
    // Checked before the option is looked at, so a request that came too late starts neither a
    // stage nor a deployment.
    if (isScheduleTimePassed())
    {
        recordScheduleFailed(RC_SCHEDULE_MISSED);
        WYN_ERROR(QStringLiteral("Unable to honor the schedule request, it can happen if schedule time "
                                 "selected is already passed."));
        return RC_FAILURE;
    }
    const bool stageNow =
        same(option, "StageImmediately") || same(option, "StageImmediatelyAndRetryAtDeployTime");
    if (!stageNow)
    {
        // Stored before the time is tested: if it is too early, the next run goes straight to
        // checkAndExecStageDeployPending().
        m_metadata.setScheduleState(ScheduleWaitingForStageAndDeploy);
        if (!isScheduleTimeArrived())
            return RC_FAILURE;
        return deployNowFromPending();
    }

    const int result = stage();
    if (result == RC_COMMAND_SUCCESS)
    {
        // The stage run has already brought the request to its end, so no deployment is left to
        // wait for.
        if (same(m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus")), "Activated"))
        {
            m_metadata.setScheduleState(ScheduleCompleted);
            return RC_COMMAND_SUCCESS;
        }
        // Staging can take long, so the clock is read again. With 10 minutes left at the start and
        // 12 spent on staging, minutes is -2 and the deployment starts now. There is no lower
        // limit here, so a stage that outlasts the window is still deployed.
        m_nimoTime = m_metadata.getNimoCurrentTime();
        int minutes = 0;
        if (canWeGetMinutesLeft(minutes) && minutes <= 0)
            return deployNowFromPending();
        m_metadata.setScheduleState(ScheduleWaitingForDeploy);
        return RC_COMMAND_SUCCESS;
    }
    // The schedule state stays as it was, so the next run tries the stage again.
    if (result == RC_TARQ_RUNNING_INSTANCE_FOUND || result == 14)
    {
        WYN_INFO(QStringLiteral("Deploy not permitted at this moment."));
        return result;
    }
    // This option allows a single attempt, so the failure is final; the retry option goes on to
    // wait for the schedule time instead.
    if (same(option, "StageImmediately"))
    {
        recordScheduleFailed(static_cast<RetCode>(result));
        WYN_INFO(QStringLiteral("Could not honor the schedule as schedule stage failed."));
        return result;
    }
    m_metadata.setScheduleState(ScheduleWaitingForRetryStageAndDeploy);
    return result;
}

// Common part of both waiting handlers. waitingState tells whether a stage has already been done,
// which affects the baseline check, the log texts and the state restored when the deployment
// cannot start yet.
int CScheduleCommandExecutor::deployInWindow(ScheduleState waitingState)
{
    const bool deployOnly = waitingState == ScheduleWaitingForDeploy;
    if (!isScheduleTimeArrived())
    {
        // Asked before the passed test, so a request overtaken by an on-demand command is given up
        // at once, even long before its time.
        if (isOnDemandStageDeployExecuted())
        {
            WYN_ERROR(QStringLiteral(
                "Unable to honor the schedule request as onDemand stage/deploy was executed."));
            m_metadata.setScheduleState(ScheduleCouldNotHonor);
            // Only adds a message; unlike recordScheduleFailed() it leaves the request status that
            // the on-demand run produced.
            setAdditionalMessageID({RC_SCHEDULE_MISSED});
            return RC_FAILURE;
        }
        if (isScheduleTimePassed())
        {
            WYN_ERROR(QString::fromLatin1(NotHonoredText));
            recordScheduleFailed(RC_SCHEDULE_MISSED);
        }
        // Also the normal result while waiting: the schedule state is unchanged and the next run
        // looks again.
        return RC_FAILURE;
    }
    if (!isCommandAllowed())
    {
        if (!deployOnly)
            WYN_ERROR(QString("Unable to honor the schedule request as deploy not allowed in the state %1")
                          .arg(m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"))));
        m_metadata.setScheduleState(ScheduleCouldNotHonor);
        setAdditionalMessageID({RC_SCHEDULE_MISSED});
        return RC_FAILURE;
    }
    // What was staged belongs to the earlier baseline, so a changed one must not be deployed. The
    // check is skipped for requests from "CVNPanvue", and when nothing was staged in advance.
    if (deployOnly &&
        !same(m_metadata.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor")), "CVNPanvue") &&
        isBaselineChangedByOnDemandCommand())
    {
        WYN_ERROR(QStringLiteral("Unable to honor the schedule request, baseline URI has been changed."));
        m_metadata.setScheduleState(ScheduleCouldNotHonor);
        recordScheduleFailed(RC_SCHEDULE_MISSED);
        return RC_FAILURE;
    }
    m_metadata.setScheduleState(ScheduleDeployInProgress);
    const int result = deploy();
    if (result == RC_TARQ_RUNNING_INSTANCE_FOUND || result == 14)
    {
        WYN_INFO(deployOnly ? QStringLiteral("Deploy not permitted at this moment.")
                            : QStringLiteral("Stage/Deploy not permitted at this moment."));
        // Takes back the in-progress state, so later runs can try again while the window is open.
        // A request waiting for a retry comes back as ScheduleWaitingForStageAndDeploy, which
        // leads to the same handler.
        m_metadata.setScheduleState(deployOnly ? ScheduleWaitingForDeploy : ScheduleWaitingForStageAndDeploy);
        return result;
    }
    markDeployFinished();
    return result;
}

// Also serves the retry state, after an immediate stage has failed.
int CScheduleCommandExecutor::checkAndExecStageDeployPending()
{
    return deployInWindow(ScheduleWaitingForStageAndDeploy);
}

int CScheduleCommandExecutor::checkAndExecDeployPending()
{
    return deployInWindow(ScheduleWaitingForDeploy);
}
