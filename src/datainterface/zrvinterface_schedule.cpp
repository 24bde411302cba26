// CZRVInterface: the update mode from the controller's update task queue, and
// the schedule state that follows the infrastructure manager's schedule.

#include "zrvinterface.h"

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "zrvadapter.h"
#include "zrvinterface_p.h"

#include <QDateTime>
#include <QMetaType>
#include <QThread>

#include <stdexcept>

#undef WYN_LOG_SOURCE
// Set after the last include, so a definition brought in by a header is dropped first. It names
// zrvinterface.cpp, not this source file.
#define WYN_LOG_SOURCE "zrvinterface.cpp"

using namespace zrvinterface;

namespace
{

const int ServiceHealthCode = 7;

// Gives a null string both when InstallState is absent and when the member cannot be read as text,
// so a caller comparing the result with a state name simply gets no match.
QString installStateText(const CHIntent& managerPage, const QString& member)
{
    bool ok = false;
    const QSharedPointer<CHIntent> installState = managerPage.gh(QStringLiteral("InstallState"), ok);
    if (!ok || !installState)
        return QString();
    const QString value = installState->gs(member, ok);
    return ok ? value : QString();
}

} // namespace

// ---------------------------------------------------------------- update mode

bool CZRVInterface::isDunmereMode() const
{
    // A range test on the numeric codes: it holds only while the queue modes keep their order, and
    // any code placed between these two counts as a queue mode too. It reads what
    // checkUpdateMode() stored last.
    return m_updateMode >= RC_MODE_NIMO_QUEUE_PENDING && m_updateMode <= RC_MODE_NIMO_QUEUE_COMPLETED;
}

// Tells whether the manager's page, rather than the agent's own settings, supplies the update
// request. The page is not loaded here or in checkUpdateMode(), so it has to be read beforehand.
bool CZRVInterface::managerHasRequest() const
{
    bool ok = false;
    const QSharedPointer<CHIntent> installState = m_managerPage.gh(QStringLiteral("InstallState"), ok);
    if (!m_managerExists || !ok || !installState)
        return false;
    const QString state = installState->gs(QStringLiteral("State"), ok);
    // An InstallState whose State cannot be read is compared as empty text and therefore counts as
    // a request; only an explicit "Uninitialized" says there is none.
    return !sameName(ok ? state : QString(), QStringLiteral("Uninitialized"));
}

// Takes the queued flag from the manager's page or the own settings, lets processNimoTaskQueue()
// judge the queue, then corrects that answer by flag and entry count. The result is returned and
// kept in m_updateMode. An exception from the queue read passes through and leaves m_updateMode at
// its former value.
RetCode CZRVInterface::checkUpdateMode()
{
    if (!m_adapter->isKyv10OrHigher())
    {
        m_updateMode = RC_MODE_NORMAL;
        return m_updateMode;
    }
    WYN_INFO(QStringLiteral("This system generation is Kyv10 or Higher."));

    // A local etag for the settings and queue reads of this check, so none held by a caller is
    // altered.
    QString own;
    const bool managerRequest = managerHasRequest();
    // The manager's request page may leave both out: a missing flag is no
    // queued update asked for, a missing baseline is none.
    bool ok = false;
    const QString queuedMember = QStringLiteral("EnableNimoQueuedUpdates");
    const QString managerBaseline = QStringLiteral("BaselineUri");
    // The kind is tested before the value is fetched, so a flag that is absent or not a boolean
    // counts as false.
    const bool queued = managerRequest ? m_managerPage.type(queuedMember) == QMetaType::Bool &&
                                             m_managerPage.gb(queuedMember, ok) && ok
                                       : getBool(CVNTOOLS_SETTINGS_NS, queuedMember, own);
    const QString baseline = managerRequest
                                 ? (m_managerPage.type(managerBaseline) == QMetaType::QString
                                        ? m_managerPage.gs(managerBaseline, ok)
                                        : QString())
                                 : getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaseline"), own);
    // The text "None" in any letter case stands for no baseline. The result goes to the log and
    // has no influence on the mode.
    const bool baselineEmpty = baseline.isEmpty() || sameName(baseline, QStringLiteral("None"));

    // The queue is read even when the queued flag is off, so an unreadable queue gives RC_FAILURE
    // in that case as well.
    RetCode mode = processNimoTaskQueue();
    if (mode == RC_MODE_NIMO_QUEUE_COMPLETED)
    {
        // Finished queue entries do not prove that the host has restarted. With a manager request
        // its install state decides: "InstalledPendingReboot" turns completed into reboot
        // required.
        if (managerRequest)
        {
            if (sameName(installStateText(m_managerPage, QStringLiteral("State")),
                         QStringLiteral("InstalledPendingReboot")))
                mode = RC_MODE_NIMO_QUEUE_REBOOT_REQUIRED;
        }
        else if (!sameName(getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"), own),
                           QStringLiteral("NimoQueuedUpdateCompleted")))
        {
            // Without a manager request the own settings must already carry the completion
            // message. Any other MessageID, an empty one included, means the reboot is still due.
            mode = RC_MODE_NIMO_QUEUE_REBOOT_REQUIRED;
        }
    }
    // This has to come before the flag and count are applied, or a failed read with the flag off
    // would end as RC_MODE_NORMAL.
    if (mode == RC_FAILURE)
    {
        m_updateMode = RC_FAILURE;
        return m_updateMode;
    }

    WYN_INFO(QStringLiteral("Nimo Task Queue contains %1 number of entries.").arg(m_taskQueueCount));
    WYN_INFO(QStringLiteral("Nimo queued update flag is : %1.").arg(queued ? 1 : 0));
    WYN_INFO(QStringLiteral("Baseline URI empty is : %1.")
                 .arg(baselineEmpty ? QStringLiteral("true") : QStringLiteral("false")));

    // The flag outranks the queue: three entries with one pending still give RC_MODE_NORMAL when
    // it is off. With the flag on, a count of 0 replaces the plain RC_SUCCESS of
    // processNimoTaskQueue(), which is not a mode, with RC_MODE_NIMO_QUEUE_ENABLED_EMPTY.
    if (!queued)
        mode = RC_MODE_NORMAL;
    else if (m_taskQueueCount <= 0)
        mode = RC_MODE_NIMO_QUEUE_ENABLED_EMPTY;
    m_updateMode = mode;
    return m_updateMode;
}

// Works in two steps: the queue page gives the entry count, and only a count above zero leads to
// the second query, which fetches the entries with their states. RC_SUCCESS means an empty queue;
// a reply without a usable count throws std::runtime_error.
RetCode CZRVInterface::processNimoTaskQueue()
{
    QString own;
    // A queue that cannot be read is no empty queue: the mode is unknown.
    if (m_adapter->isKyv10OrHigher() && initialize(NIMO_TASK_QUEUE, own, true) != 0)
        return RC_FAILURE;
    // The count is read as the typed getters read it: a reply without it or
    // with another kind is an error of the reply, not an empty queue.
    if (!m_taskQueue.hasMember(TaskQueueCountMember))
        throw std::runtime_error(QStringLiteral("Field %1 is missing while reading from Nimo")
                                     .arg(TaskQueueCountMember)
                                     .toStdString());
    bool countOk = false;
    // Any kind other than LongLong leaves countOk false, so the 0 chosen here ends in the
    // exception below and is never taken for an empty queue.
    const int count = m_taskQueue.type(TaskQueueCountMember) == QMetaType::LongLong
                          ? m_taskQueue.gi(TaskQueueCountMember, countOk)
                          : 0;
    if (!countOk)
        throw std::runtime_error(QStringLiteral("Type mismatch when reading field %1 from Nimo")
                                     .arg(TaskQueueCountMember)
                                     .toStdString());
    // Stored before the entries are fetched, because checkUpdateMode() tests the member, not the
    // return value, to recognise an empty queue.
    m_taskQueueCount = count;
    if (count <= 0)
        return RC_SUCCESS;

    QSharedPointer<CHIntent> queue(new CHIntent());
    const RetCode read = m_adapter->executeRawGetCommand(EXPANDED_NIMO_TASK_QUEUE_QUERY, queue, own);
    // Any failed read of the items is a failure: an unread queue must not
    // count as finished (that would lead to recording completion or rebooting).
    if (read != 0 || !queue)
        return RC_FAILURE;

    bool ok = false;
    const QList<QSharedPointer<CHIntent>> items = queue->ghl(QStringLiteral("Members"), ok);
    for (const QSharedPointer<CHIntent>& item : items)
    {
        bool stateOk = false;
        const QString state = item ? item->gs(QStringLiteral("State"), stateOk) : QString();
        // An entry without a readable State decides nothing; the search goes on with the next one.
        if (!stateOk)
            continue;
        // The first open entry in list order decides. For the states Completed, InProgress,
        // Pending the result is in progress, and the pending entry is not reached.
        if (sameName(state, QStringLiteral("Pending")))
            return RC_MODE_NIMO_QUEUE_PENDING;
        if (sameName(state, QStringLiteral("InProgress")))
            return RC_MODE_NIMO_QUEUE_IN_PROGRESS;
    }
    // Reached when no entry was found pending or in progress. Every other state counts as
    // finished, whether it names a success or a failure.
    return RC_MODE_NIMO_QUEUE_COMPLETED;
}

// ---------------------------------------------------------------- schedule state

QString CZRVInterface::scheduleStatusText(int state)
{
    // Several codes share one text, so the code cannot be recovered from the status written to the
    // page.
    switch (state)
    {
    case SCHEDULE_PENDING:
    case SCHEDULE_WAITING_FOR_STAGE_AND_DEPLOY:
    case SCHEDULE_WAITING_FOR_RETRY_STAGE_AND_DEPLOY:
    case SCHEDULE_WAITING_FOR_DEPLOY:
        return QStringLiteral("Waiting");
    case SCHEDULE_COULD_NOT_HONOR:
        return QStringLiteral("Missed");
    case SCHEDULE_DEPLOY_IN_PROGRESS:
        return QStringLiteral("In Progress");
    case SCHEDULE_COMPLETED:
        return QStringLiteral("Completed");
    default:
        return QStringLiteral("Idle");
    }
}

QString CZRVInterface::getScheduleStatus() const
{
    return scheduleStatusText(m_scheduleState);
}

// Changes the state in memory first and then writes its text to the settings page. If the page has
// no Schedule or the write fails, the new state still stands in memory and the return value alone
// tells of the failure.
RetCode CZRVInterface::setScheduleState(int state, QString& etag)
{
    m_scheduleState = state;
    const QString status = scheduleStatusText(state);
    QSharedPointer<CHIntent> schedule = getHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("Schedule"), etag);
    if (!schedule)
    {
        WYN_INFO(QStringLiteral("Schedule is null in WYN settings unable to set status = %1.").arg(status));
        return RC_FAILURE;
    }
    // Only the status is changed in the object just read, so the other members of Schedule are
    // written back with it.
    schedule->amm(QStringLiteral("ScheduleStatus"), status);
    const RetCode result = setHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("Schedule"), schedule, etag);
    WYN_LOG(CLogger::INFO, QStringLiteral("Schedule status set = %1. retCode=%2").arg(status).arg(result),
            ServiceHealthCode);
    return result;
}

// Derives the schedule state from the manager's state, its schedule options and how the last stage
// or install came about, then fills schedule for the caller, creating it when null.
void CZRVInterface::setScheduleInfo(QString managerState, COperatingSystemSettingsNS& managerPage,
                                    QSharedPointer<CHIntent>& schedule, QString& etag)
{
    bool ok = false;
    QString via;
    QStringList messages;
    const QSharedPointer<CHIntent> installState = managerPage.gh(QStringLiteral("InstallState"), ok);
    if (ok && installState)
    {
        via = installState->gs(QStringLiteral("InstallOrStageOccurredViaMode"), ok);
        if (!ok)
            via.clear();
        messages = getAddMsgIDStrList(installState->ghl(QStringLiteral("AdditionalMessageIDs"), ok));
    }

    QString dateTime;
    QString options;
    const QSharedPointer<CHIntent> installSchedule = managerPage.gh(QStringLiteral("InstallSchedule"), ok);
    if (!ok || !installSchedule || !installSchedule->hasMember(QStringLiteral("DateTime")))
    {
        // Without a schedule the state is reset in memory only; setScheduleState() is not called,
        // so this branch does not write to the settings page.
        m_scheduleState = SCHEDULE_IDLE;
        WYN_INFO(QStringLiteral("Schedule State reset to  Idle"));
    }
    else
    {
        dateTime = installSchedule->gs(QStringLiteral("DateTime"), ok);
        options = installSchedule->gs(QStringLiteral("ScheduleOptions"), ok);
        if (!ok)
            options.clear();
        // An unparsable time gives an invalid value, which overdue() answers with false.
        const QDateTime scheduled = QDateTime::fromString(dateTime, Qt::ISODate);
        WYN_INFO(QStringLiteral("Schedule info available with Datetime=%1 and ScheduleOption=%2.")
                     .arg(dateTime, options));

        auto contains = [&messages](RetCode code)
        {
            QString full;
            CGlobal::getRedfishMessageID(code, full);
            // Compares whole list entries, not parts of them, so the code is first turned into its
            // full message ID.
            return messages.contains(full, Qt::CaseInsensitive);
        };
        const bool autoStaged = sameName(via, QStringLiteral("StagedInAutoMode"));
        const bool autoDeployed = sameName(via, QStringLiteral("DeployedInAutoMode"));
        const bool alongWithDeploy = sameName(options, QStringLiteral("StageAlongWithDeploy"));
        // Kept as a lambda so that the setting is read only in the branches that need it, and
        // there only when autoDeployed is false.
        auto selfUpdate = [this, &etag]()
        { return getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), etag); };
        // The schedule time lies at least a whole minute before the controller's clock.
        auto overdue = [this, &etag, &scheduled]()
        {
            // This can block through the retries of getNimoCurrentTime(), which is why overdue()
            // stands last in its condition below.
            const QDateTime now = QDateTime::fromString(getNimoCurrentTime(etag), Qt::ISODate);
            if (!now.isValid() || !scheduled.isValid())
                return false;
            // The division drops the fraction: a schedule 59 seconds past gives -59 / 60 = 0 and
            // is not overdue, one 60 seconds past gives -1 and is.
            return now.secsTo(scheduled) / 60 < 0;
        };

        const QString& s = managerState;
        int next = 0; // 0: the state stays as it is
        if (sameName(s, QStringLiteral("Pending")))
            next = alongWithDeploy ? SCHEDULE_WAITING_FOR_STAGE_AND_DEPLOY : SCHEDULE_PENDING;
        else if (sameName(s, QStringLiteral("Staging")) || sameName(s, QStringLiteral("Staged")))
        {
            // Order matters here. An automatic stage that belongs to the deploy means the deploy
            // has begun. With retry at deploy time the clock decides: for a 02:00 schedule, 02:05
            // gives in progress and 01:55 gives waiting for deploy.
            if (autoStaged && alongWithDeploy)
                next = SCHEDULE_DEPLOY_IN_PROGRESS;
            else if (autoStaged &&
                     sameName(options, QStringLiteral("StageImmediatelyAndRetryAtDeployTime")) && overdue())
                next = SCHEDULE_DEPLOY_IN_PROGRESS;
            else if (autoStaged)
                next = SCHEDULE_WAITING_FOR_DEPLOY;
            else
                next = alongWithDeploy ? SCHEDULE_WAITING_FOR_STAGE_AND_DEPLOY : SCHEDULE_WAITING_FOR_DEPLOY;
        }
        else if (sameName(s, QStringLiteral("StageFailed")))
        {
            // A failed stage that was not automatic leaves the schedule state untouched.
            if (autoStaged)
                next = sameName(options, QStringLiteral("StageImmediately")) ? SCHEDULE_COULD_NOT_HONOR
                                                                             : SCHEDULE_COMPLETED;
        }
        else if (sameName(s, QStringLiteral("Scheduled")))
        {
            // The missed message is tested first, so it wins when both messages are present.
            if (contains(RC_SCHEDULE_MISSED))
                next = SCHEDULE_COULD_NOT_HONOR;
            else if (contains(RC_RETRY_STAGE_AT_SCHEDULE_TIME))
                next = SCHEDULE_WAITING_FOR_RETRY_STAGE_AND_DEPLOY;
            else
                next = SCHEDULE_WAITING_FOR_DEPLOY;
        }
        else if (sameName(s, QStringLiteral("Installing")))
        {
            // An install started neither by the schedule nor as a self update does not touch the
            // schedule state.
            if (autoDeployed || selfUpdate())
                next = SCHEDULE_DEPLOY_IN_PROGRESS;
        }
        else if (sameName(s, QStringLiteral("InstallFailed")) ||
                 sameName(s, QStringLiteral("InstalledPendingReboot")) ||
                 sameName(s, QStringLiteral("Activating")) || sameName(s, QStringLiteral("Activated")) ||
                 isActivateFailed(s))
        {
            // Completed says that the scheduled run took place, not that it succeeded:
            // InstallFailed gets it too. After an install made another way the schedule is still
            // judged as missed, to be retried or waiting.
            if (autoDeployed || selfUpdate())
                next = SCHEDULE_COMPLETED;
            else if (contains(RC_SCHEDULE_MISSED))
                next = SCHEDULE_COULD_NOT_HONOR;
            else if (contains(RC_RETRY_STAGE_AT_SCHEDULE_TIME))
                next = SCHEDULE_WAITING_FOR_RETRY_STAGE_AND_DEPLOY;
            else
                next = alongWithDeploy ? SCHEDULE_WAITING_FOR_STAGE_AND_DEPLOY : SCHEDULE_WAITING_FOR_DEPLOY;
        }
        else if (sameName(s, QStringLiteral("ScheduleFailed")))
            next = SCHEDULE_COULD_NOT_HONOR;
        else
            next = SCHEDULE_IDLE;
        // The result is not looked at: getScheduleStatus() below reports the state in memory even
        // if the page could not be written.
        if (next != 0)
            setScheduleState(next, etag);
    }

    if (!schedule)
        schedule = QSharedPointer<CHIntent>(new CHIntent());
    schedule->amm(QStringLiteral("DateTime"), dateTime);
    schedule->amm(QStringLiteral("ScheduleOptions"), options);
    schedule->amm(QStringLiteral("ScheduleType"), QString());
    schedule->amm(QStringLiteral("Recurrence"), 1);
    schedule->amm(QStringLiteral("ScheduledDelayedDateTime"), QString());
    // Must follow the choice of state above, since it reads m_scheduleState.
    schedule->amm(QStringLiteral("ScheduleStatus"), getScheduleStatus());
}

// Asks until a non-empty time arrives and blocks the calling thread between attempts. An empty
// result means that all attempts failed.
QString CZRVInterface::getNimoCurrentTime(QString& etag)
{
    for (int attempt = 1; attempt <= NIMO_TIME_ATTEMPTS; ++attempt)
    {
        const QString now = m_adapter->getNimoTime(etag);
        if (!now.isEmpty())
        {
            WYN_INFO(QStringLiteral("Successfully retrieved the Nimo DateTime, Current Nimo DateTime = %1.")
                         .arg(now));
            return now;
        }
        // No wait follows the last attempt, so three attempts would wait twice.
        if (attempt < NIMO_TIME_ATTEMPTS)
        {
            WYN_INFO(QStringLiteral(
                         "Try # %1 was unsuccessful to get the current Nimo DateTime, will retry after %2 "
                         "seconds again.")
                         .arg(attempt)
                         .arg(NIMO_TIME_RETRY_WAIT_MS / 1000));
            QThread::msleep(static_cast<unsigned long>(m_nimoTimeRetryWaitMs));
        }
    }
    WYN_ERROR(
        QStringLiteral("Try # %1 was unsuccessful to get the current Nimo DateTime, unable get the current "
                       "Nimo DateTime after 3 attempts.")
            .arg(NIMO_TIME_ATTEMPTS));
    // For overdue() this is an invalid time, so the schedule is treated as not yet due.
    return QString();
}
