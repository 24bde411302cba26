/*
 * Lists the agent's lock kinds by address, building a fresh list on each call.
 */
#include "lockkinds.h"

#include "deployrunmarker.h"
#include "deregisterlock.h"
#include "global.h"
#include "recordfile.h"
#include "recoveryclaim.h"
#include "settingslock.h"
#include "staginglocks.h"
#include "zrvadapter.h"

QList<const CFileLock::Kind*> wynLockKinds()
{
    // Entries point at the declared objects themselves, so callers must not delete them; a new
    // kind is missing here until added by hand.
    return {&CGlobal::ServiceLockKind,
            &CGlobal::OnDemandLockKind,
            &QueueWalkLock,
            &StageRunLock,
            &CDeployRunMarker::LockKind,
            &SettingsLock,
            &DeregisterLock,
            &CRecordFileLock::LockKind,
            &CZRVAdapter::RestLockKind,
            &CRecoveryClaim::LockKind};
}
