#ifndef STOPCOMMANDEXECUTOR_H
#define STOPCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "cvntoolsservicemanager.h"

#include <QSharedPointer>

class CZRVAdapter;

// The stop command's pauses.
struct StopCommandWaits
{
    // The first wait for the service's end after the stop signal.
    int afterSignalMs = 20000;
    // Kept for the callers that set it: the status is now looked at every
    // CGlobal::kWaitLookMs.
    int pollMs = 10000;
    // The wait after the first one, said, ends once this much has passed.
    int pollLimitMs = 299999;
};

// STOP: stops the running service, waits until it has gone and records the
// service state. Refused while a queued controller update of the local
// administrator or a deployment step of the agent's own runs.
class CStopCommandExecutor : public CCommandExecutor
{
public:
    using Waits = StopCommandWaits;

    // Throws std::runtime_error when serviceManager is null. waits is
    // shortened by unit tests only.
    CStopCommandExecutor(bool consoleOff, bool silent, QSharedPointer<CCVNToolsServiceManager> serviceManager,
                         CZRVAdapter& adapter, CWYNMetadataInterface& metadata, Waits waits = Waits());
    ~CStopCommandExecutor() override;

    // 0 when the service stopped, was not running or is still finishing an
    // operation at the time limit; 14 when refused; 1 otherwise.
    int execute() override;
    bool isCommandAllowed() override;

private:
    QSharedPointer<CCVNToolsServiceManager> serviceManager;
    CZRVAdapter& adapter;
    bool nimoAccessible = false;
    Waits waits;
};

#endif // STOPCOMMANDEXECUTOR_H
