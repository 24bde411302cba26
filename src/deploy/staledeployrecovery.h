#ifndef STALEDEPLOYRECOVERY_H
#define STALEDEPLOYRECOVERY_H

// CStaleDeployRecovery: the "Installing" row of the stale runs
// (CStaleRunRecovery). The run's lock is the deploy marker (CDeployRunMarker),
// which the deployment's engine keeps while it runs; the engine the main record names
// ("CVNTARQPID", while it still runs an engine program) or any engine program
// on the host keeps the deployment live as well. A deployment found gone whose
// engine ran and left its install details is recorded as those details say
// (what the host got); one that left none is recorded as a failed deployment,
// after which everything goes on as after any failed deployment. The deploy
// and clear-staging commands run it first, and so does every automatic pass
// of the service.
//
// The same check ends a self-update state that nothing on the host is behind
// ("SelfUpdateStatus" "InProgress" with no recovery file and no engine running,
// CSelfUpdateRun): whatever the request state, with the deploy marker held, so
// that no deployment about to start its engine is taken for one.

#include "deployrunmarker.h"
#include "stalerunrecovery.h"

class CZRVAdapter;

class CStaleDeployRecovery : public CStaleRunRecovery
{
public:
    // heldMarker: the deploy marker the caller holds already (a deployment
    // about to start, which keeps it from the check to its end); without one
    // the check takes the marker itself.
    CStaleDeployRecovery(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                         CDeployRunMarker* heldMarker = nullptr);
    ~CStaleDeployRecovery() override;

    // The service's pass.
    static void checkAtPass(CZRVAdapter& adapter, CWYNMetadataInterface& metadata);

    // Its row of the stale runs.
    static const Kind kRow;

protected:
    bool holdLock(QString& fault) override;
    bool outlivedByItsPrograms() override;
    bool endsElsewhere() override;
    bool recordOwnOutcome() override;
    void cleanUp() override;
    void takeLeftovers(const QString& state) override;

private:
    void endStaleSelfUpdate();

    CDeployRunMarker m_ownMarker;
    CDeployRunMarker& m_marker;
};

#endif // STALEDEPLOYRECOVERY_H
