#ifndef WYN_HOSTLOCK_H
#define WYN_HOSTLOCK_H

// Host-wide locks between the agent's processes (the service and the commands
// an administrator or an installer starts beside it). Each is an exclusive
// flock on a file in the agent's work folder ("/var/tmp/wyn/<name>.lock"):
// the kernel drops it with the process however that ended, so a killed holder
// leaves nothing held and no file has to be cleaned up. The files are never
// removed (a new file beside a held one would let a second holder in).
//
// A lock nests inside a process: an object taken while this process already
// holds the lock shares the holding (a queue walk that clears the staging
// folder through the clear-staging command takes the walk lock again). The
// descriptor is never inherited by a child.

#include <QString>

class CHostLock
{
public:
    enum Kind
    {
        // A walk of the controller's update task queue (one a host): held for
        // the walk's whole run; the staging folder's other users (clearing it,
        // changing it, staging into it) look at it before they touch it.
        QueueWalk,
        // The read-modify-write of the agent's pages and records by the set
        // command, so that two of them beside each other keep every member.
        Settings
    };

    // The longest wait of acquire() for another holder, and the spacing of
    // its looks.
    static const int WaitLimitMs = 300000;
    static const int LookIntervalMs = 100;

    explicit CHostLock(Kind kind);
    // Releases what this object took.
    ~CHostLock();
    CHostLock(const CHostLock&) = delete;
    CHostLock& operator=(const CHostLock&) = delete;

    // Takes the lock without waiting: true when this object holds it now (or
    // this process already did), false when another process holds it or the
    // file cannot be opened (logged).
    bool tryAcquire();
    // Takes the lock, waiting at most waitLimitMs for another holder.
    bool acquire(int waitLimitMs = WaitLimitMs);
    bool isHeld() const { return m_held; }

    // Whether another process holds the lock now (this process holding it
    // does not count). A look, not a holding: what it answers may change at once.
    static bool heldElsewhere(Kind kind);
    // The lock file.
    static QString path(Kind kind);

private:
    Kind m_kind;
    bool m_held = false;
};

#endif // WYN_HOSTLOCK_H
