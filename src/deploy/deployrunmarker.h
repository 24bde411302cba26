#ifndef DEPLOYRUNMARKER_H
#define DEPLOYRUNMARKER_H

// CDeployRunMarker: how another process tells whether a deployment is running.
// The deploy command holds an exclusive lock on "deploy.lock" in the agent's
// work folder from before it records "Installing" to its end; the kernel
// drops it with the process, however that ended. The engine's deploy run
// keeps the lock while that very process runs (recorded in the file by its
// pid and start time; nothing the deployment or the engine starts inherits
// it), so a deployment whose agent was killed while its engine works stays
// marked until the engine ends too. An "Installing" request state whose lock is free, with
// no engine behind it, was left by a deployment that is gone.

#include "filelock.h"

#include <QString>

class CDeployRunMarker
{
public:
    static const CFileLock::Kind LockKind;

    CDeployRunMarker();
    ~CDeployRunMarker();
    CDeployRunMarker(const CDeployRunMarker&) = delete;
    CDeployRunMarker& operator=(const CDeployRunMarker&) = delete;

    // The lock file.
    static QString path();

    // Takes the lock without waiting: true when this object holds it now,
    // false when another deployment holds it or the file cannot be opened
    // (failed(), logged).
    [[nodiscard]] bool acquire();
    bool isHeld() const { return m_lock.isHeld(); }
    bool failed() const { return m_lock.failed(); }
    // What a refused caller says: the file's error when it failed, else the
    // text for a deployment running elsewhere.
    QString refusal(const QString& heldElsewhereText) const;

    // While one exists, the engine started (and named to
    // CFileLock::HandedToChildren::programStarted) keeps the lock the
    // deployment of this process holds (none when no marker is held here).
    class HandedToTheEngine
    {
    public:
        HandedToTheEngine();

    private:
        CFileLock::HandedToChildren m_handed;
    };

private:
    CFileLock m_lock;
};

#endif // DEPLOYRUNMARKER_H
