/*
 * Gives the set lock its file name, per-process nesting and mode.
 */
#include "settingslock.h"

const CFileLock::Kind SettingsLock = {"set lock", "settings.lock", CFileLock::Nesting::PerProcess, false,
                                      0600};
