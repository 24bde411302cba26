#ifndef STALEDEPLOYRECOVERY_H
#define STALEDEPLOYRECOVERY_H

// CStaleDeployRecovery: closes a deployment that was killed. An "Installing"
// request state with no deployment running behind it (CDeployRunMarker) and
// no live engine (the engine process the main record names, or an engine
// service) would refuse every later stage and deployment for good; it is
// recorded as a failed deployment, after which everything goes on as after
// any failed deployment. The deploy and clear-staging commands run it first,
// and so does every automatic pass of the service.

#include "commandexecutor.h"

class CZRVAdapter;

class CStaleDeployRecovery : public CCommandExecutor
{
public:
    CStaleDeployRecovery(bool consoleOff, bool silent, CWYNMetadataInterface& metadata);
    ~CStaleDeployRecovery() override;

    // The service's pass.
    static void checkAtPass(CZRVAdapter& adapter, CWYNMetadataInterface& metadata);

    // When the request state is "Installing" and nothing runs behind it,
    // records "InstallFailed". True when it closed one.
    bool closeIfStale();

    // 0 (a stale deployment closed or none found).
    int execute() override;
    bool isCommandAllowed() override;
};

#endif // STALEDEPLOYRECOVERY_H
