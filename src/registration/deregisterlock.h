#ifndef DEREGISTERLOCK_H
#define DEREGISTERLOCK_H

#include "filelock.h"

// The administrator's deregistration, so that two of them at once do not each
// wait for the other: the first one deregisters, a second one refuses at once,
// naming it. Its note names the holder's pid.
extern const CFileLock::Kind DeregisterLock;

#endif // DEREGISTERLOCK_H
