#ifndef RECOVERYCLAIM_H
#define RECOVERYCLAIM_H

#include "filelock.h"

#include <QString>

#include <functional>

// Which process carries out the recovery of an interrupted initialisation.
//
// The claim is a lock of the agent's own ("recovery.lock" in the work folder,
// root's, 0600), never the installation's recovery file, which others can
// read and so could hold: the process that finishes the initialisation holds
// the lock until it has deleted the recovery file. Another process that
// finds it claimed waits; it then finds the file gone (the holder finished
// the recovery, so there is nothing left to do) or takes the claim itself
// (the holder failed and kept the file for a retry). Without this a deploy-finish command whose import starts
// the service would import the settings twice and lose its own finalisation to the service's start-up pass.
//
// Claims nest within one process (the service holds the claim around the
// deploy-finish run, which takes it again). The descriptor is never inherited
// by a child, so a service started while the claim is held does not hold it.
class CRecoveryClaim
{
public:
    enum Outcome
    {
        // This process carries the recovery out: it holds the claim (or, logged,
        // the file could not be locked at all, and it goes on as it would
        // without a claim).
        Claimed,
        // There is no recovery file (any more): nothing to recover.
        NoRecovery,
        // Another process still holds the claim after the wait.
        StillClaimed
    };

    // The longest wait for another process's claim (its initialisation
    // registers the provider and imports two files, each of which may start
    // the service), and the spacing of the looks while waiting.
    static const int WaitLimitMs = 600000;
    static const CFileLock::Kind LockKind;
    static const int LookIntervalMs = 250;

    // lockFile: the claim's lock file; empty for the work folder's.
    explicit CRecoveryClaim(const QString& recoveryFile, const QString& lockFile = QString());
    CRecoveryClaim(const CRecoveryClaim&) = delete;
    CRecoveryClaim& operator=(const CRecoveryClaim&) = delete;

    // Takes the claim, waiting while another process holds it, at most
    // waitLimitMs; giveUp, when given, is asked between looks and ends the
    // wait when true (a stop request). An object that holds the claim
    // answers Claimed again.
    Outcome take(int waitLimitMs = WaitLimitMs, const std::function<bool()>& giveUp = {});

private:
    QString m_recoveryFile;
    CFileLock m_lock;
};

#endif // RECOVERYCLAIM_H
