#ifndef STALESTAGERECOVERY_H
#define STALESTAGERECOVERY_H

// CStaleStageRecovery: closes a stage that was killed. A "Staging" request
// state with no stage running behind it (CStageRunMarker) would refuse every
// later stage for good; it is recorded as a failed stage, the virtual DVD the
// stage had inserted is ejected and the staging folder is emptied, after which
// everything goes on as after any failed stage. A stage that ended in any
// other state but whose note says its DVD was never taken out gets only the
// eject and the unmount. The next stage runs it first, and so does every
// automatic pass of the service.

#include "commandexecutor.h"

class CStageRunMarker;
class CZRVAdapter;

class CStaleStageRecovery : public CCommandExecutor
{
public:
    CStaleStageRecovery(bool consoleOff, bool silent, CZRVAdapter& adapter, CWYNMetadataInterface& metadata);
    ~CStaleStageRecovery() override;

    // The service's pass: closes a stale stage unless a stage runs, and
    // removes what cut-short downloads left in the staging folder.
    static void checkAtPass(CZRVAdapter& adapter, CWYNMetadataInterface& metadata);

    // With the marker held by the caller (so no stage can be running): when
    // the request state is "Staging", closes that stage. True when it found one.
    // In any other state, takes out the media a gone stage noted and left.
    bool closeIfStale(CStageRunMarker& heldMarker);

    // Takes the marker itself: 0 when no stage runs (a stale one closed or
    // none found), 1 when a stage is running.
    int execute() override;
    bool isCommandAllowed() override;

private:
    // Unmounts the fixed mount point and ejects the DVD where they are left;
    // true when nothing is left.
    bool ejectLeftMedia();
    void emptyStagingFolder();

    CZRVAdapter& m_adapter;
};

#endif // STALESTAGERECOVERY_H
