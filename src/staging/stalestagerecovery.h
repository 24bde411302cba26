#ifndef STALESTAGERECOVERY_H
#define STALESTAGERECOVERY_H

// CStaleStageRecovery: the "Staging" row of the stale runs (CStaleRunRecovery).
// The run's lock is the stage marker (CStageRunMarker); a stage found gone is
// recorded as a failed stage is (a waiting schedule keeps the request), the
// virtual DVD it had inserted is ejected and the staging folder is emptied,
// after which everything goes on as after any failed stage. A stage that ended
// in any other state but whose note says its DVD was never taken out gets only
// the eject and the unmount. The next stage runs it first, and so does every
// automatic pass of the service.

#include "stagerunmarker.h"
#include "stalerunrecovery.h"

class CZRVAdapter;

class CStaleStageRecovery : public CStaleRunRecovery
{
public:
    // heldMarker: the stage marker the caller holds already (a stage about
    // to start); without one the check takes the marker itself.
    CStaleStageRecovery(bool consoleOff, bool silent, CZRVAdapter& adapter, CWYNMetadataInterface& metadata,
                        CStageRunMarker* heldMarker = nullptr);
    ~CStaleStageRecovery() override;

    // The service's pass: closes a stale stage unless a stage runs, and
    // removes what cut-short downloads left in the staging folder.
    static void checkAtPass(CZRVAdapter& adapter, CWYNMetadataInterface& metadata);

    // Its row of the stale runs.
    static const Kind kRow;

protected:
    bool holdLock(QString& fault) override;
    QString failedState(QList<RetCode>& codes) override;
    void cleanUp() override;
    void takeLeftovers(const QString& state) override;

private:
    // Unmounts the fixed mount point and ejects the DVD where they are left;
    // true when nothing is left.
    bool ejectLeftMedia();
    void emptyStagingFolder();

    CZRVAdapter& m_adapter;
    CStageRunMarker m_ownMarker;
    CStageRunMarker& m_marker;
};

#endif // STALESTAGERECOVERY_H
