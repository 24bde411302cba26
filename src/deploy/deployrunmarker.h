#ifndef DEPLOYRUNMARKER_H
#define DEPLOYRUNMARKER_H

// CDeployRunMarker: how another process tells whether a deployment is running.
// The deploy command holds an exclusive lock on "deploy.lock" in the agent's
// work folder from before it records "Installing" to its end; the kernel
// drops it with the process, however that ended. An "Installing" request state
// whose lock is free, with no engine behind it, was left by a deployment that
// is gone.

#include <QString>

class CDeployRunMarker
{
public:
    CDeployRunMarker();
    ~CDeployRunMarker();
    CDeployRunMarker(const CDeployRunMarker&) = delete;
    CDeployRunMarker& operator=(const CDeployRunMarker&) = delete;

    // The lock file.
    static QString path();

    // Takes the lock without waiting: true when this object holds it now,
    // false when another deployment holds it (or the file cannot be opened).
    bool acquire();
    bool isHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

#endif // DEPLOYRUNMARKER_H
