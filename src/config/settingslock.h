#ifndef SETTINGSLOCK_H
#define SETTINGSLOCK_H

#include "filelock.h"

// The read-modify-write of the agent's pages and records by the set command
// (and the imports that run it), so that two of them beside each other keep
// every member: a second one waits for the first.
extern const CFileLock::Kind SettingsLock;

#endif // SETTINGSLOCK_H
