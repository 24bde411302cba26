/*
 * Runs the agent as a single service per host: it takes the service lock, writes the pid file, and
 * then alternates doPolling() and a short wait until SIGUSR1 sets the stop flag. doPolling()
 * carries its timers and self-update watch in m_polling from cycle to cycle and decides when a
 * pass is due. A pass, executeAutoMode(), finishes any pending recovery, migrates the provider,
 * syncs with the controller, and acts on the detected update mode, which may start a deployment.
 * Exceptions inside protected steps are logged and the loop goes on.
 */
#include "recordnames.h"
#include "VeskAPI.h"
#include "constants.h"
#include "selfupdaterun.h"
#include "cvntoolsapplication.h"
#include "global.h"
#include "jsonInterface.h"
#include "logger.h"

#include <QFile>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <unistd.h>

namespace
{
const QString IntervalMember = QStringLiteral("PollingIntervalInMinutes");
// The record's default interval, used when the setting is missing or unreadable.
const int DefaultPollingIntervalMinutes = 5;
// The interval for the rest of a cycle whose reading of it threw.
const int FallbackPollingIntervalMinutes = 2;
const int ScheduleLimitMs = 600000;
const int WaitStepSeconds = 5;
const int EventSliceMs = 1000;

// The agent's main record as stored: a cycle reads the members it needs from
// one reading of the file instead of one reading each.
QSharedPointer<CHIntent> readMainRecord()
{
    // Both readers of this result, intervalOf() and isSelfUpdateInProgress(), test the pointer for
    // null before using it.
    return CJSONInterface::readRecordFile(RecordName::Main);
}

// The polling interval the record sets; its default when it sets none or no
// positive one.
int intervalOf(const QSharedPointer<CHIntent>& record)
{
    if (!record || !record->hasMember(IntervalMember))
        return DefaultPollingIntervalMinutes;
    bool ok = false;
    const int interval = record->gi(IntervalMember, ok);
    // Zero and negative values fall back to 5, so a stored 0 cannot make passes run back to back;
    // 30 is returned as it is.
    return interval <= 0 ? DefaultPollingIntervalMinutes : interval;
}

bool equalsNoCase(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

void logException(const std::exception* error)
{
    if (error != nullptr)
        WYN_ERROR(QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(error->what())));
    else
        WYN_INFO(QStringLiteral("Unknown application error\n"));
}
} // namespace

// ---------------------------------------------------------------- service main

bool CCVNTOOLSApplication::registerSignalhandler()
{
    struct sigaction action = {};
    action.sa_handler = &CCVNTOOLSApplication::killSignalHandler;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a stop request never fails an installation step in
    // progress; the loop reads the flag between its steps.
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    return true;
}

void CCVNTOOLSApplication::killSignalHandler(int signal)
{
    Q_UNUSED(signal);
    // Only the flag is stored here, because very little else may be done inside a signal handler;
    // logging and cleanup wait until the loop has seen it.
    killSignalReceived.store(true);
}

bool CCVNTOOLSApplication::serviceTerminated()
{
    return killSignalReceived.load();
}

int startOnLinuxAsService()
{
    WYN_INFO(QStringLiteral("WYN: startOnLinuxAsService\n"));
    auto* application = qobject_cast<CCVNTOOLSApplication*>(QCoreApplication::instance());
    if (application == nullptr)
    {
        WYN_ERROR(QStringLiteral("startOnLinuxAsService:pCVNToolsApplication is NULL\n"));
        return 1;
    }
    // One service a host: the service lock is held for the life of this
    // process (the kernel drops it with the process), and the pid file and
    // the service state are written only under it.
    if (CGlobal::lockFileForConcurrency(WYN_SERVICE_INSTANCE) != 0)
    {
        const QString text =
            QStringLiteral("Another WYN service is already running on this host; this one exits");
        WYN_ERROR(text);
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return 1;
    }
    // Comes after the lock check, whose refusal is still printed to stderr for whoever started the
    // second service.
    CGlobal::closeStandardFds();
    // Installed before the pid file is written: the default action of SIGUSR1 ends the process, so
    // a stop request sent to the published pid would otherwise skip the cleanup below.
    application->registerSignalhandler();

    // Becomes true only when the loop ends through a stop request. A pid file that cannot be
    // written, or an exception that leaves the loop, keeps it false and the function returns 1.
    bool orderly = false;
    bool pidWritten = false;
    try
    {
        WYN_LOG(CLogger::INFO, QStringLiteral("Service started\n"), 7);
        // A missing record is made first: writing the state may have to
        // register the agent's pages on the controller from the records.
        application->initializeDB();
        application->setServiceState(QStringLiteral("Running"));
        if (!CGlobal::writeLinuxServicePidToFile())
            WYN_ERROR(QStringLiteral("writeLinuxServicePidToFile:not able to create a pid file\n"));
        else
        {
            pidWritten = true;
            WYN_INFO(QStringLiteral("CVNTools: writeLinuxServicePidToFile\n"));
            WYN_INFO(QStringLiteral("Starting polling loop\n"));
            while (!application->serviceTerminated())
            {
                application->doPolling();
                application->waitForPollingInterval();
            }
            orderly = true;
        }
    }
    catch (const std::exception& error)
    {
        logException(&error);
    }
    catch (...)
    {
        logException(nullptr);
    }

    // Every end leaves the host and the controller showing a stopped service.
    if (orderly)
        WYN_LOG(CLogger::INFO, QStringLiteral("Service stopped\n"), 7);
    else
        WYN_ERROR(QStringLiteral("Service ended abnormally\n"));
    // Deleted only if this run wrote it, and before the controller is contacted, so a slow or
    // failing exchange cannot leave the file behind.
    if (pidWritten)
        CGlobal::deleteLinuxServicePidFile();
    // Guarded separately, since a throw while reporting the stopped state would otherwise skip
    // posting the logs and lose the return code.
    try
    {
        application->setServiceState(QStringLiteral("Stopped"));
    }
    catch (const std::exception& error)
    {
        logException(&error);
    }
    catch (...)
    {
        logException(nullptr);
    }
    if (CGlobal::gp_logger != nullptr)
        CGlobal::gp_logger->postLogsToKBX();
    return orderly ? 0 : 1;
}

// ---------------------------------------------------------------- polling

template <typename Step> bool CCVNTOOLSApplication::protectedStep(Step step)
{
    // Turns an exception into a log entry and a false result. What the step changed before it
    // threw stays changed, so a step that captures by reference can leave its work half done.
    try
    {
        step();
        return true;
    }
    catch (const std::exception& error)
    {
        logException(&error);
    }
    catch (...)
    {
        logException(nullptr);
    }
    return false;
}

void CCVNTOOLSApplication::runAutomaticPass()
{
    protectedStep([this]() { executeAutoMode(); });
}

void CCVNTOOLSApplication::doPolling()
{
    // Runs one cycle; the order is credentials, records, self-update watch, first pass, interval
    // pass. Work outside protectedStep() that throws ends the service loop, so a new step that may
    // fail belongs inside one.
    PollingState& state = m_polling;
    bool ok = false;
    QSharedPointer<CHIntent> login = CHIntent::findJson(RecordName::Login, ok);
    if (ok && !login.isNull())
    {
        bool readOk = false;
        const bool isRead = login->getboolMember(QStringLiteral("isread"), readOk);
        // A flag that is missing or unreadable counts as not read, so the credentials are read
        // again rather than passed over.
        if (!readOk || !isRead)
        {
            m_metadata.readNimoCredentials();
            if (markLoginRead(true))
                WYN_INFO(QStringLiteral("Successfully set the isread flag to true"));
        }
    }

    // Repeated in each cycle and ahead of the interval reading, so a record deleted while the
    // service runs is back before it is needed.
    initializeDB();

    int interval = FallbackPollingIntervalMinutes;
    protectedStep(
        [&]()
        {
            // If this reading throws, interval stays at the fallback of 2; if something later in
            // the step throws, the value read here is kept.
            interval = intervalOf(readMainRecord());

            const bool inProgress = isSelfUpdateInProgress();
            // The watch holds back automatic passes while a self-update runs. It is armed when one
            // is first seen, unless that one was already given up; selfUpdateGivenUp is cleared
            // only once no self-update is seen, which lets the next one be watched again.
            if (!state.selfUpdateWatch)
            {
                if (!inProgress)
                    state.selfUpdateGivenUp = false;
                else if (!state.selfUpdateGivenUp)
                {
                    state.selfUpdateTimer.start();
                    state.selfUpdateWatch = true;
                }
            }
            else if (!inProgress)
                state.selfUpdateWatch = false;
            else if (state.selfUpdateTimer.elapsed() >= m_selfUpdateLimits.watchLimitMs)
            {
                // Given up on this self-update: passes resume at once, and the
                // watch is not armed again until it is seen finished.
                state.selfUpdateWatch = false;
                state.selfUpdateGivenUp = true;
                interval = 0;
            }
            else if (state.timeElapsed >= m_selfUpdateLimits.recheckMs)
            {
                // The local record may lag behind the controller, so it is synced before the
                // question is asked a second time.
                m_metadata.syncFromZRV(true, false, false, false);
                if (isSelfUpdateInProgress())
                {
                    WYN_INFO(
                        QStringLiteral("Self update is in progress; waiting for completion before resuming "
                                       "normal auto mode execution.\n"));
                    // Restarts the measured time, so the next recheck waits for a whole recheckMs
                    // again instead of syncing in each cycle.
                    state.passTimer.start();
                }
                else
                {
                    WYN_INFO(
                        QStringLiteral("Self update process is completed and WYN Service is going to resume "
                                       "the normal mode of operation"));
                    state.selfUpdateWatch = false;
                    // An interval of 0 makes the limit below 0, so a pass runs in this same cycle
                    // rather than after a full interval.
                    interval = 0;
                }
            }
        });

    // A timeElapsed of 0 marks the first cycle. passTimer is started here even when the pass is
    // skipped, because the last line of this function reads it.
    if (state.timeElapsed == 0)
    {
        if (state.selfUpdateWatch)
            WYN_INFO(QStringLiteral("Self update is in progress; skipping automode execution\n"));
        else
        {
            WYN_INFO(QStringLiteral("Running automode on service start\n"));
            protectedStep(
                [this]()
                {
                    logOSDetailsAndNimoDetails();
                    executeAutoMode();
                });
        }
        WYN_INFO(QStringLiteral("PollingIntervalInMinutes=%1 minutes\n").arg(interval));
        state.passTimer.start();
    }

    qint64 limit = static_cast<qint64>(interval) * 60000;
    // Intervals up to 14 minutes keep their own limit. With 30 minutes the limit falls from
    // 1800000 ms to 600000 ms while a schedule is pending.
    if (m_metadata.isScheduleRequest() && interval > 14)
    {
        WYN_INFO(
            QStringLiteral("Polling interval is %1 and there is a schedule deploy pending, sync will happen "
                           "in every 10 minutes.")
                .arg(interval));
        limit = ScheduleLimitMs;
    }
    if (state.timeElapsed >= limit)
    {
        WYN_INFO(QStringLiteral("Polling interval reached\n"));
        if (!state.selfUpdateWatch)
        {
            WYN_INFO(QStringLiteral("Running automode\n"));
            runAutomaticPass();
        }
        state.passTimer.start();
    }
    // The added 1 keeps the value above 0 even right after a restart of the timer, so the
    // first-cycle branch cannot run a second time.
    state.timeElapsed = state.passTimer.elapsed() + 1;
}

void CCVNTOOLSApplication::waitForPollingInterval()
{
    // Sets only the pause between cycles, not the time between passes. A setting of 5 gives 5 * 60
    // = 300 ms, and both error values also end the wait after one round.
    int interval = 0;
    try
    {
        interval = intervalOf(readMainRecord());
    }
    catch (const std::exception& error)
    {
        logException(&error);
        interval = 5;
    }
    catch (...)
    {
        logException(nullptr);
        interval = 0;
    }
    // Deliberately a thousandth of the interval: cycles follow each other
    // every few seconds and doPolling() measures the interval itself.
    waitForTimeElapsedOrKillSignal(interval * 60);
}

void CCVNTOOLSApplication::waitForTimeElapsedOrKillSignal(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    for (;;)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, EventSliceMs);
        // A plain sleep: the stop signal cuts it short.
        struct timespec step = {WaitStepSeconds, 0};
        nanosleep(&step, nullptr);
        // Checked after the sleep, so a round takes about five seconds even for a limit of 300 ms.
        // A setting of 100 gives 6000 ms and usually needs two rounds. The stop flag is looked at
        // after each round, which bounds the delay of a stop request.
        if (timer.elapsed() >= milliseconds)
            return;
        if (serviceTerminated())
            return;
    }
}

bool CCVNTOOLSApplication::engineProcessRunning()
{
    const int pid = m_metadata.getInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID"));
    // A recorded id that now names another program is no engine.
    return CGlobal::isEngineProcess(pid);
}

bool CCVNTOOLSApplication::isSelfUpdateInProgress()
{
    const QSharedPointer<CHIntent> record = readMainRecord();
    bool ok = false;
    // Only the status "None" reaches the checks further down. Without a record the text is empty,
    // which is neither "None" nor "InProgress", so the answer is false.
    const QString status = record ? record->gs(QStringLiteral("SelfUpdateStatus"), ok) : QString();
    // The page's state alone makes no self-update: only its installer's recovery file or its engine
    // does. One without either is ended by the pass's stale-run check.
    if (!equalsNoCase(status, QStringLiteral("None")))
        return equalsNoCase(status, QStringLiteral("InProgress")) &&
               CSelfUpdateRun::installerAtWork(m_metadata);
    if (!(record && record->gb(QStringLiteral("IsSelfUpdate"), ok)))
        return false;
    const QString requestor = record->gs(QStringLiteral("OperationRequestor"), ok);
    // When these conditions hold, the engine process alone decides and RequestStatus is not
    // consulted. In both branches a recorded request is not enough: without a live engine the
    // answer is false, so a leftover flag does not hold back the passes.
    if (m_adapter.isKyv10OrHigher() && equalsNoCase(requestor, QStringLiteral("OS Administrator")) &&
        m_metadata.getInteger(NIMO_TASK_QUEUE, QStringLiteral("Members@odata.count")) > 0)
        return engineProcessRunning();
    if (equalsNoCase(m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus")),
                     QStringLiteral("Installing")))
        return engineProcessRunning();
    return false;
}

// ---------------------------------------------------------------- automatic pass

void CCVNTOOLSApplication::executeAutoMode()
{
    // A controller left unanswering by the last pass is asked again, with a
    // whole wait, by this pass's first exchange; what its status was is asked
    // afresh too.
    VeskRecheckControllerAway();
    VeskForgetKeptStatusReplies();
    CZRVAdapter::clearNimomsgid();
    CGlobal::unInitializeWYNLogger();
    CGlobal::initializeWYNLogger(QStringLiteral("wynservice"));
    // With a recovery file present the pass goes on only if the recovery returns 0. Otherwise
    // everything up to the posting of the logs is skipped and a later pass tries again.
    const bool go = !QFile::exists(RECOVERY_FILE) || recoverInitialisation() == 0;
    if (go)
    {
        // The result is ignored on purpose of the flow: 1 is also the ordinary answer when the
        // provider is already current.
        migrateProvider(true);
        // Written after the migration, which may have removed the provider's namespace and set it
        // up again.
        setServiceState(QStringLiteral("Running"));
        m_metadata.syncFromZRV(true, true, true, true);
        if (s_passCheck != nullptr)
            s_passCheck(m_adapter, m_metadata);
        const RetCode mode = m_metadata.checkUpdateMode();
        WYN_INFO(QStringLiteral("Mode of update is detected as %1.").arg(static_cast<int>(mode)));
        if (m_offlineEnvironment)
            m_metadata.syncTaskSettingsFromPNV();
        switch (static_cast<int>(mode))
        {
        case 1:
            WYN_ERROR(QStringLiteral("Not able to determine the update mode"));
            break;
        case 83:
            m_metadata.syncOStoCVNTools(true);
            WYN_INFO(QStringLiteral(
                "No action needed, firmware deployment request is empty and Nimo queue is empty."));
            break;
        case 84:
            WYN_INFO(QStringLiteral("A legacy update is initiated on a VMWare system. Skipping the request"));
            break;
        case 85:
            m_metadata.syncOStoCVNTools(true);
            if (equalsNoCase(m_metadata.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor")),
                             QStringLiteral("OS Administrator")))
                m_metadata.clearNonDunmereMode();
            executeDunmereAutoMode();
            break;
        case 86:
        case 87:
            m_metadata.syncOStoCVNTools(true);
            executeDunmereAutoMode();
            break;
        case 88:
        {
            m_metadata.syncOStoCVNTools(true);
            WYN_INFO(QStringLiteral("No action needed, Nimo queued firmware/software update is completed."));
            QSharedPointer<CHIntent> options =
                m_metadata.getHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("RebootOptions"));
            if (options.isNull())
                options.reset(new CHIntent());
            bool ok = false;
            const QString action = options->getStringMember(QStringLiteral("Action"), ok);
            // The set command stores the action as typed, so any case counts.
            if (!equalsNoCase(action, QStringLiteral("IfNeeded")) &&
                !equalsNoCase(action, QStringLiteral("No")))
            {
                options->amm(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
                options->amm(QStringLiteral("DelaySeconds"), 60);
                options->amm(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
                m_metadata.setHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("RebootOptions"), options);
            }
            break;
        }
        default:
            break;
        }
    }
    if (CGlobal::gp_logger != nullptr)
        CGlobal::gp_logger->postLogsToKBX();
}

int CCVNTOOLSApplication::executeDunmereAutoMode()
{
    const QString mode = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
    // Sorts out modes without "auto" first; "autostage", "autodeploy" and "autodeployreboot" are
    // then matched whole. A mode such as "automatic" passes here but ends as unknown with 1.
    if (!mode.contains(QLatin1String("auto"), Qt::CaseInsensitive))
    {
        WYN_ERROR(QStringLiteral("Mode is not auto mode, exiting"));
        return 1;
    }
    if (equalsNoCase(mode, QStringLiteral("autostage")))
    {
        WYN_INFO(QStringLiteral("auto mode is %1 : nothing to be done").arg(mode));
        WYN_INFO(QStringLiteral(
            "Execute deploy or deployreboot command to deploy the components in the task queue "
            "or change the auto mode to autodeploy or autodeployreboot."));
        return 0;
    }
    int command = 0;
    // Request states from which a deployment may start. "InstalledPendingReboot" is added for
    // autodeployreboot alone, so in that state autodeploy returns 1 unless the requestor is the OS
    // Administrator.
    QStringList allowed = {QStringLiteral("Staged"), QStringLiteral("Installing"),
                           QStringLiteral("Scheduled")};
    if (equalsNoCase(mode, QStringLiteral("autodeploy")))
        command = 4;
    else if (equalsNoCase(mode, QStringLiteral("autodeployreboot")))
    {
        command = 5;
        allowed.append(QStringLiteral("InstalledPendingReboot"));
    }
    else
    {
        WYN_ERROR(QStringLiteral("Unknown Auto mode : %1").arg(mode));
        return 1;
    }
    const std::unique_ptr<CExecutorFactory> factory =
        executorFactory(m_metadata, m_adapter, m_zrvInterface, true, m_offlineEnvironment, false, true);
    const QString requestState = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const QString requestor = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"));
    // A request from the OS Administrator is enough in any state; for other requestors the state
    // must be in the list. Both comparisons ignore case.
    if (equalsNoCase(requestor, QStringLiteral("OS Administrator")) ||
        allowed.contains(requestState, Qt::CaseInsensitive))
    {
        QSharedPointer<CCommandExecutor> executor;
        if (!factory || !factory->create(command, QList<QSharedPointer<CHIntent>>(), executor, false))
            return 1;
        WYN_INFO(QStringLiteral("Performing deployment\n"));
        return executor->execute();
    }
    WYN_INFO(QStringLiteral("Operation Requestor is %1 and Request state is %2, not starting deployment")
                 .arg(requestor, requestState));
    return 1;
}

void CCVNTOOLSApplication::logOSDetailsAndNimoDetails()
{
    // Pads to 99 characters and adds the bar, which makes 100, the width of the dashed line.
    // Longer text is not cut, so its bar moves to the right.
    auto row = [](const QString& text)
    { return text.leftJustified(99, QLatin1Char(' ')) + QLatin1Char('|'); };
    const QString dashes(100, QLatin1Char('-'));
    QString block = QStringLiteral("OS and Nimo details:\n") + dashes + QStringLiteral("\n");
    bool any = false;
    int generation = 0;
    float version = 0;
    QString etag;
    if (m_adapter.getNimoFirmwareVersion(generation, version, etag, false) == 0)
    {
        block +=
            row(QStringLiteral("|          %1: Nimo%2").arg(QStringLiteral("NIMO Type")).arg(generation));
        block += row(QStringLiteral("|          %1: %2")
                         .arg(QStringLiteral("Firmware Version"),
                              QString::number(static_cast<double>(version), 'f', 2)));
        any = true;
    }
    QString osName;
    QString osVersion;
    if (CGlobal::getOSDetails(osName, osVersion))
    {
        block += row(QStringLiteral("|          %1: %2").arg(QStringLiteral("OS Name"), osName));
        block += row(QStringLiteral("|          %1: %2").arg(QStringLiteral("OS Version"), osVersion));
        any = true;
    }
    // With neither the firmware nor the OS details available, nothing is logged, not even the
    // heading.
    if (!any)
        return;
    block += dashes;
    WYN_LOG(CLogger::INFO, block, 7);
}
