#ifndef STAGINGLOCKS_H
#define STAGINGLOCKS_H

// The locks of the staging folder's users, in the agent's work folder. The
// queue walk's is declared here rather than beside the walk: the stage, the
// deployment's clear-staging and the set command look at it too, and they
// lie below the queue.

#include "filelock.h"

// A walk of the controller's update task queue (one a host): held for the
// walk's whole run and kept by the installer it starts (recorded in the file
// by its pid and start time), so that an installer left by a killed walk
// keeps the next walk off until it ends, and what that installer leaves
// running does not; the
// staging folder's other users (clearing it, changing it, staging into it)
// look at it before they touch it.
extern const CFileLock::Kind QueueWalkLock;

// A stage's run (CStageRunMarker): held for its whole run and kept by the
// engine's dry run while that runs; its note says what a recovery would have
// to undo.
extern const CFileLock::Kind StageRunLock;

#endif // STAGINGLOCKS_H
