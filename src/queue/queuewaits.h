#ifndef QUEUEWAITS_H
#define QUEUEWAITS_H

#include "global.h"

// The fixed pauses of a queue run, in milliseconds. The service always runs
// with these values; unit tests pass shorter ones to the executor.
struct CQueueWaits
{
    // Between the reads of an item that another party carries out.
    int pollIntervalMs = 30000;
    // The longest wait for such an item.
    int completionLimitMs = 3600000;
    // How long an item is still awaited after it was first not found.
    int notFoundGraceMs = 300000;
    // The one wait for the manager to move the request to InstalledPendingReboot.
    int managerStateWaitMs = 30000;
    // Between the reads of an item's repository entry.
    int componentRetryMs = 5000;
    // Scale of a Wait item's seconds.
    int waitSecondMs = 1000;
    // The longest any host command of the installer may run.
    int hostCommandLimitMs = CGlobal::kHostCommandTimeLimitMs;
};

#endif // QUEUEWAITS_H
