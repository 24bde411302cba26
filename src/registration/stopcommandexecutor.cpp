/*
 * Asks a running service to stop, waits for it in two stages and records the service state in the
 * settings. execute() first notes whether the controller answers, because isCommandAllowed() uses
 * that flag to decide if the deploy state matters. The service status read before the stop steers
 * the rest: only Running leads to a stop request, Stopped is accepted as it is, and any other
 * status fails.
 */
#include "stopcommandexecutor.h"

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "servicecommandrules.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"

#include <stdexcept>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "src/stopcommandexecutor"

using Rules = CServiceCommandRules;

namespace
{
// Both numbers are compared with the result of metadata.getUpdateMode().
const int QueueItemInProgress = 87;
const int AgentOwnMode = 84;
} // namespace

CStopCommandExecutor::CStopCommandExecutor(bool consoleOff, bool silent,
                                           QSharedPointer<CCVNToolsServiceManager> serviceManager,
                                           CZRVAdapter& adapter, CWYNMetadataInterface& metadata, Waits waits)
    : CCommandExecutor(consoleOff, silent, metadata), serviceManager(serviceManager), adapter(adapter),
      waits(waits)
{
    // execute() calls the manager without a test, so construction fails on a null one.
    if (this->serviceManager.isNull())
        throw std::runtime_error(Rules::NullServiceManagerText);
}

CStopCommandExecutor::~CStopCommandExecutor() = default;

bool CStopCommandExecutor::isCommandAllowed()
{
    QString error;
    const bool pageExists = adapter.doesCVNWYNNameSpaceExists(error);
    // Without the controller or the agent's namespace there is no deploy state to protect, so the
    // stop is allowed.
    if (!nimoAccessible || !pageExists)
        return true;
    const QString state = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const int updateMode = metadata.getUpdateMode();
    const QString requestor = metadata.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"));
    const bool selfUpdate = metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
    // This refusal does not look at the deploy state: the update mode and the requestor together
    // are enough.
    if (updateMode == QueueItemInProgress && Rules::is(requestor, "OS Administrator"))
    {
        printUserMessage(QStringLiteral("Stop command is not allowed when Nimo queued update is in progress"),
                         true, true, Information, 0);
        return false;
    }
    bool allowed = true;
    // Being under way is not enough to refuse; the update mode must also be one of the two
    // constants. With state "Staging", mode 84 or 87 refuses and any other mode allows. "Pending",
    // "Activating" and a self-update's "Installing" skip the test, so allowed stays true.
    if (Rules::isUnderWay(state) && !Rules::is(state, "Pending") && !Rules::is(state, "Activating") &&
        !(Rules::is(state, "Installing") && selfUpdate))
        allowed = updateMode != AgentOwnMode && updateMode != QueueItemInProgress;
    if (!allowed)
    {
        printUserMessage(QString("Current deploy status is %1. stop command is not allowed").arg(state), true,
                         true, Information, 0);
        return false;
    }
    // Only a notice: the stop goes ahead, and the user learns that the scheduled request will
    // wait.
    if (Rules::is(state, "Scheduled"))
        printUserMessage(
            QString("A deploy request has been Scheduled at %1. Scheduled deploy request will not be "
                    "processed when the service is stopped.")
                .arg(metadata.getScheduleTime()),
            true, true, Information, 0);
    return true;
}

int CStopCommandExecutor::execute()
{
    QString error;
    // Set before isCommandAllowed() reads it; the error text is not used.
    nimoAccessible = adapter.NimoversionAndKQZcheck(error) == 0;
    const QString mode = metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
    if (!isCommandAllowed())
        return 14;
    // The mode does not prevent stopping a running service. It selects the message when no service
    // can be stopped and the state stored at the end, "Disabled" or "Stopped".
    const bool onDemand = mode.contains(QLatin1String("onDemand"), Qt::CaseInsensitive);
    const QString stopped = QStringLiteral("WYN Service stopped successfully");
    const QString notStopped = QStringLiteral("WYN Service could not be stopped");
    const int status = serviceManager->getServiceStatus();
    if (status == Rules::Running)
    {
        // Said only when there is a service to take the request: a stop of
        // a service that is not running says only that.
        printUserMessage(QStringLiteral("WYN Service accepted the stop request successfully"), true, true,
                         Information, 0);
        // The signal goes out under the REST lock, so it never cuts a
        // controller request of the service in half.
        (void)adapter.lockCVNREST();
        // The lock spans only this message and the stop call. It is released before the waiting
        // starts, so it is not held for the length of the shutdown.
        printUserMessage(QStringLiteral("WYN Service is running; stopping it"), true, true, Information, 0);
        (void)serviceManager->stopService();
        (void)adapter.unlockCVNREST();
        // Until the service has ended (its instance lock is free): first
        // for afterSignalMs, then, said, for at most pollLimitMs more.
        int now = Rules::StopPending;
        // Both waits share this test and leave the latest status in now. It starts as StopPending,
        // so any other value comes from a real reading.
        const auto ended = [&]()
        {
            now = serviceManager->getServiceStatus();
            return now != Rules::StopPending;
        };
        const QString what = QStringLiteral("WYN Service to stop");
        bool stillBusy = false;
        // stillBusy becomes true only when both waits run out. A service that ends during the
        // first one skips the second along with its message.
        if (!CGlobal::waitUntil(ended, waits.afterSignalMs, what, consoleOff))
        {
            printUserMessage(QStringLiteral("Waiting for WYN Service to stop"), true, true, Information, 0);
            stillBusy = !CGlobal::waitUntil(ended, waits.pollLimitMs, what, true);
        }
        if (stillBusy)
            printUserMessage(
                QStringLiteral("WYN Service is performing an operation, Check the service status after "
                               "the operation is completed"),
                true, true, Information, 0);
        else if (now == Rules::Stopped)
            printUserMessage(stopped, true, true, Information, 0);
        else
        {
            // The wait ended with a status other than Stopped, for example Running again.
            // Returning here leaves ServiceState unwritten.
            printUserMessage(notStopped, true, true, Information, 0);
            return 1;
        }
    }
    else if (status == Rules::Stopped)
        printUserMessage(QStringLiteral("WYN is not running as a service"), true, true, Information, 0);
    else
    {
        // Covers NotInstalled and the two pending statuses. The log warning is for NotInstalled
        // alone, while the user message depends on the mode first.
        if (status == Rules::NotInstalled)
            WYN_WARN(QStringLiteral(
                "Failed to get details of WYN Service; WYN may not be registered as a service\n"));
        if (onDemand)
            printUserMessage(QStringLiteral("This operation is not allowed as the mode is onDemand"), true,
                             true, Information, 0);
        // In an automatic mode the command fails: said, not only logged.
        else if (status == Rules::NotInstalled)
            printUserMessage(QStringLiteral("WYN is not registered as a service; there is no service to stop "
                                            "(wyn -register installs it)"),
                             true, true, Information, 0);
        else
            printUserMessage(QStringLiteral("Failed to get details of WYN Service; nothing was stopped"),
                             true, true, Information, 0);
        // Leaves before the ServiceState write below, so a failed command does not alter the
        // stored state.
        return 1;
    }
    (void)metadata.setString(CVNTOOLS_NS, QStringLiteral("ServiceState"),
                             onDemand ? QStringLiteral("Disabled") : QStringLiteral("Stopped"));
    // The run log, the controller's health log and the audit trail hear of a
    // stop only when this command stopped a service.
    if (status == Rules::Running)
    {
        // status still holds the reading from before the stop request, so a service that was
        // already stopped adds no entry here.
        WYN_LOG(CLogger::INFO, stopped, 7);
        Rules::postAudit(stopped);
    }
    return 0;
}
