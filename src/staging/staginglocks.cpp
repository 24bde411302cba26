/*
 * Defines both lock kinds: the queue walk's nests per process, the stage's does not.
 */
#include "staginglocks.h"

const CFileLock::Kind QueueWalkLock = {"queue walk", "queue.lock", CFileLock::Nesting::PerProcess, true,
                                       0600};

const CFileLock::Kind StageRunLock = {"stage marker", "stage.lock", CFileLock::Nesting::None, true, 0600};
