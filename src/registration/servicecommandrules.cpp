/*
 * Stateless helpers that read deploy states without regard to letter case and send audit events
 * through the global logger.
 */
#include "servicecommandrules.h"

#include "global.h"
#include "logger.h"

const char* const CServiceCommandRules::NullServiceManagerText =
    "Uninitialized pointer of type CCVNToolsServiceManagerSharedPtr";

bool CServiceCommandRules::isUnderWay(const QString& state)
{
    // Only the ending counts: "Staging" and "PENDING" match, "Scheduled" and an empty state do
    // not.
    return state.endsWith(QLatin1String("ing"), Qt::CaseInsensitive);
}

bool CServiceCommandRules::is(const QString& state, const char* name)
{
    return state.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

bool CServiceCommandRules::isDeployStepRunning(const QString& state)
{
    return is(state, "Staging") || is(state, "Installing") || is(state, "Activating");
}

void CServiceCommandRules::postAudit(const QString& text)
{
    // Without a logger the event is silently dropped.
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postEventLog(text, 0, QString(), false, 3, 1);
}
