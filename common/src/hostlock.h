#ifndef WYN_HOSTLOCK_H
#define WYN_HOSTLOCK_H

// Host-wide locks in the agent's work folder ("/var/tmp/wyn/<file>") between
// the agent's processes (the service and the commands an administrator or an
// installer starts beside it): a CFileLock of a kind its owner declares, with
// the waits the commands use. A lock nests inside a process when its kind
// says so (a queue walk that clears the staging folder through the
// clear-staging command takes the walk lock again).

#include "filelock.h"

#include <QString>

class CHostLock
{
public:
    // The longest wait of acquire() for another holder.
    static const int WaitLimitMs = 300000;

    explicit CHostLock(const CFileLock::Kind& kind);
    CHostLock(const CHostLock&) = delete;
    CHostLock& operator=(const CHostLock&) = delete;

    // Takes the lock without waiting: true when this object holds it now (or
    // this process already did), false when another process holds it or the
    // file cannot be opened (failed(), logged once).
    [[nodiscard]] bool tryAcquire();
    // Takes the lock, waiting at most waitLimitMs for another holder; a file
    // that cannot be opened ends the wait at once.
    [[nodiscard]] bool acquire(int waitLimitMs = WaitLimitMs);
    bool isHeld() const { return m_lock.isHeld(); }
    // Whether the last try failed on the file rather than on another holder.
    bool failed() const { return m_lock.failed(); }
    // What a refused caller says: the file's error when it failed, else the
    // text for a lock held elsewhere.
    QString refusal(const QString& heldElsewhereText) const;
    const CFileLock& lock() const { return m_lock; }

    // The lock file.
    static QString path(const CFileLock::Kind& kind);

    // While one exists, a program this thread starts (and names to
    // CFileLock::HandedToChildren::programStarted) keeps the lock of the kind
    // this process holds (nothing when it holds none): recorded in the lock's
    // file by its pid and start time, so that a program that outlives the
    // agent keeps the lock until it ends, and what it leaves running does not.
    class HandedOn
    {
    public:
        explicit HandedOn(const CFileLock::Kind& kind);
        ~HandedOn();
        HandedOn(const HandedOn&) = delete;
        HandedOn& operator=(const HandedOn&) = delete;

    private:
        CHostLock* m_share = nullptr;
        CFileLock::HandedToChildren* m_handed = nullptr;
    };

private:
    CFileLock m_lock;
};

#endif // WYN_HOSTLOCK_H
