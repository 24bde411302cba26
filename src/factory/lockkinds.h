#ifndef LOCKKINDS_H
#define LOCKKINDS_H

// Every kind of lock between the agent's processes, gathered from the folders
// that declare them: the one list the README's lock table is checked against.

#include "filelock.h"

#include <QList>

QList<const CFileLock::Kind*> wynLockKinds();

#endif // LOCKKINDS_H
