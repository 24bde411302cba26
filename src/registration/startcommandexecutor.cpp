/*
 * Starts the installed service and waits until it either runs, fails or is still pending when the
 * time is up. execute() asks the adapter whether the controller answers, then applies two gates,
 * the deploy state and the stored mode, before it acts on the current service status. With an
 * unreachable controller both gates are open. Results go to the user, and the outcome of a start
 * attempt also goes to the audit trail.
 */
#include "startcommandexecutor.h"

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "servicecommandrules.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"

#include <stdexcept>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "src/startcommandexecutor"

using Rules = CServiceCommandRules;

CStartCommandExecutor::CStartCommandExecutor(bool consoleOff, bool silent,
                                             QSharedPointer<CCVNToolsServiceManager> serviceManager,
                                             CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                                             bool dunmereMode, int startSettleMs)
    : CCommandExecutor(consoleOff, silent, metadata), serviceManager(serviceManager), adapter(adapter),
      dunmereMode(dunmereMode), startSettleMs(startSettleMs)
{
    // execute() uses the manager without testing it, so a null one must not get past construction.
    if (this->serviceManager.isNull())
        throw std::runtime_error(Rules::NullServiceManagerText);
}

CStartCommandExecutor::~CStartCommandExecutor() = default;

bool CStartCommandExecutor::isCommandAllowed()
{
    // Relies on the flag that execute() has just set; before that it is false and the command
    // would be allowed.
    if (!nimoAccessible)
        return true;
    const QString state = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const bool selfUpdate = metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
    // Unlike registering, starting is also allowed during "Activating". "Staging" fails this test
    // because it ends in "ing", and "Installing" is left to the self-update test below.
    if (Rules::is(state, "Pending") || Rules::is(state, "Activating") || !Rules::isUnderWay(state))
        return true;
    if (Rules::is(state, "Installing") && selfUpdate)
        return true;
    // This mode lifts the state check altogether, so even "Staging" does not stop the command.
    if (dunmereMode)
        return true;
    printUserMessage(QString("Current deploy status is %1. start command is not allowed").arg(state), true,
                     true, Information, 0);
    return false;
}

int CStartCommandExecutor::execute()
{
    QString error;
    // Must precede the permission check. The error text is not used; only a return of 0 counts as
    // reachable.
    nimoAccessible = adapter.NimoversionAndKQZcheck(error) == 0;
    if (!isCommandAllowed())
        return 1;
    const QString mode = nimoAccessible ? metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode")) : QString();
    // Anything without "auto" is refused, an empty mode included, although the message speaks of
    // onDemand.
    if (nimoAccessible && !mode.contains(QLatin1String("auto"), Qt::CaseInsensitive))
    {
        printUserMessage(QStringLiteral("This operation is not allowed as the mode is onDemand"), true, true,
                         Information, 0);
        return 1;
    }
    const QString failed = QStringLiteral("Failed to start WYN Service");
    const QString failedEvent = QStringLiteral("WYN failed to start its service");
    switch (serviceManager->getServiceStatus())
    {
    case Rules::Stopped:
    {
        // A start that is refused outright ends here, without the wait.
        if (serviceManager->startService() != 0)
        {
            printUserMessage(failed, true, true, Error, 7);
            Rules::postAudit(failedEvent);
            return 1;
        }
        // Until the service holds its instance lock, or the process it was
        // has ended without it.
        int status = Rules::StartPending;
        (void)CGlobal::waitUntil(
            [&]()
            {
                // status is captured by reference, so the last reading survives the wait. If time
                // runs out it still holds StartPending, which is how the code below tells a slow
                // start from a failed one without looking at the wait's own result.
                status = serviceManager->getServiceStatus();
                return status != Rules::StartPending;
            },
            startSettleMs, QStringLiteral("WYN Service to start"), consoleOff);
        if (status == Rules::Running)
        {
            const QString text = QStringLiteral("WYN Service started successfully");
            printUserMessage(text, true, true, Information, 7);
            Rules::postAudit(text);
            return 0;
        }
        // Still pending after startSettleMs, 20000 by default, counts as success: the request was
        // accepted and the command returns 0.
        if (status == Rules::StartPending)
        {
            // Printed unsimplified: the line break belongs to the message.
            const QString text = QStringLiteral("WYN Service accepted the start request successfully\nCheck "
                                                "the service status after some time");
            printUserMessage(text, false, true, Information, 7);
            Rules::postAudit(text);
            return 0;
        }
        // Any other status means the start did not hold, for example when the service is back to
        // Stopped. The manager's reason is added to the message if it has one.
        const QString why = serviceManager->whyNotStarted();
        printUserMessage(why.isEmpty() ? failed : QStringLiteral("%1: %2").arg(failed, why), true, true,
                         Information, 7);
        Rules::postAudit(failedEvent);
        return 1;
    }
    case Rules::Running:
        printUserMessage(QStringLiteral("WYN Service is already running"), true, true, Information, 0);
        return 0;
    case Rules::NotInstalled:
        printUserMessage(
            QStringLiteral("Failed to get details of WYN Service; WYN may not be registered as a service"),
            true, true, Information, 0);
        return 1;
    // A service found pending, StartPending (12) or StopPending (13), lands here: nothing is
    // started, and 1 is returned without a message.
    default:
        return 1;
    }
}
