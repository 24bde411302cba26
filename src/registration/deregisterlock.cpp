/*
 * Sets the name, file and mode of the lock CDeregisterCommandExecutor takes.
 */
#include "deregisterlock.h"

const CFileLock::Kind DeregisterLock = {"deregister lock", "deregister.lock", CFileLock::Nesting::None, false,
                                        0600};
