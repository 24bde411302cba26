#ifndef DEPLOYRUNMARKER_H
#define DEPLOYRUNMARKER_H

// CDeployRunMarker: how another process tells whether a deployment is running.
// The deploy command holds an exclusive lock on "deploy.lock" in the agent's
// work folder from before it records "Installing" to its end; the kernel
// drops it with the process, however that ended. The engine inherits the
// descriptor, so a deployment killed while its engine works stays marked until
// the engine ends too. An "Installing" request state whose lock is free, with
// no engine behind it, was left by a deployment that is gone.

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

    // While one exists, the programs started get the lock's descriptor: an
    // engine that outlives the deployment keeps it marked as running.
    class Inherited
    {
    public:
        explicit Inherited(CDeployRunMarker* marker);
        ~Inherited();
        Inherited(const Inherited&) = delete;
        Inherited& operator=(const Inherited&) = delete;

    private:
        CDeployRunMarker* m_marker;
    };

private:
    void setInherited(bool inherited);

    int m_fd = -1;
};

#endif // DEPLOYRUNMARKER_H
