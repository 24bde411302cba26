#ifndef WYN_FILELOCK_H
#define WYN_FILELOCK_H

// CFileLock: the one lock between the agent's processes. An exclusive flock on
// a file the kernel drops with its holder, however that ended, so a killed
// process leaves nothing held and no file to clean up. The files are never
// removed while the agent runs (a new file beside a held one would let a
// second holder in).
//
// Each kind of lock is declared by the folder that owns what it guards, as a
// CFileLock::Kind: its name, its file, how it nests inside a process and
// whether a program the agent starts may be handed it. A lock file that
// cannot be opened as a regular file of its own (a link, a folder, a folder
// that is read-only or full) is a failure naming the file at once, never a
// lock held by someone else.
//
// A lock is a file only root can open: a regular file of root's, mode 0600
// (an older one of root's is made 0600 when opened; one of another account's
// is refused), in a folder of root's that no one else may write, opened
// through that folder's handle. The handle form (a folder descriptor and a
// bare name) is for a folder the caller opened and checked; the path form
// opens the file's folder through the work folder's handle or its checked
// chain from "/" (CWorkFolder::openFolderOf). No lock is ever taken on a file
// another account can open, so no account can hold the agent's work by
// holding a descriptor.
//
// A program the agent starts never inherits a lock (every descriptor is
// close-on-exec): what such a program leaves running (a daemon an install
// script restarts) must not hold the agent's locks. Where a kind says a
// program keeps the lock, the holder records the program it started in the
// lock's file (its pid, start time and owner, and the longest it may run):
// while that process lives, the lock counts as held by it; once it is gone
// the record is nothing; one that runs past its limit is stopped by the next
// taker, as the agent would have stopped it. A look (holdingOf) only looks:
// it stops nothing and writes nothing.

#include "processidentity.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

class CFileLock
{
public:
    enum class Nesting
    {
        // Every object opens the file itself: a second one in this process
        // waits for the first like another process would.
        None,
        // An object taken while this process holds the lock shares the holding.
        PerProcess,
        // As PerProcess, but only inside the thread that holds it; another
        // thread waits like another process would.
        PerThread
    };

    struct Kind
    {
        // How the lock is named in messages and in the README's lock table.
        const char* name;
        // The file, as the README's table names it.
        const char* file;
        Nesting nesting;
        // Whether a program the agent starts keeps the lock (while that very
        // process lives, also when the agent is gone): said here so that the
        // table says it too.
        bool handedToChildren;
        // The mode of a file made by the lock; a kind with 0 never makes it
        // (the file is the lock's subject, and its absence means something).
        mode_t createMode;
    };

    enum Result
    {
        Taken,
        // Another holder has it (after the wait, when one was asked for).
        HeldElsewhere,
        // The file is not there (only for a kind that does not make it).
        Absent,
        // The file cannot be opened or locked: error() says why.
        Failed
    };

    // What a look finds.
    enum class Holding
    {
        // No one holds it (a program recorded as keeping it is gone).
        Free,
        // A holding of this process that nests has it.
        HeldHere,
        // Another holder has it: another process, a program that keeps it,
        // or another object of this process for a kind without nesting.
        HeldElsewhere,
        // The file is not there (only for a kind that does not make it).
        NoFile,
        // The file cannot be opened or looked at: the error says why.
        Failed
    };

    // A look the lock's waits make between tries.
    static const int LookIntervalMs = 100;
    // A wait without a limit.
    static const int NoLimit = -1;
    // The longest note.
    static const int NoteLimit = 64;
    // The longest record of a program that keeps the lock.
    static const int RecordLimit = 96;

    CFileLock(const Kind& kind, const QString& path);
    // The lock file name (a bare name) in the open folder folderFd, which
    // the lock duplicates: the caller's descriptor stays the caller's.
    CFileLock(const Kind& kind, int folderFd, const QString& name);
    // Releases what this object took.
    ~CFileLock();
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    // Opens the file for good (a kind without nesting only): the takes that
    // follow lock it and unlock() unlocks it, the descriptor staying open
    // until the object goes. Taken when open.
    Result open();
    // The descriptor open() opened, -1 before.
    int openDescriptor() const { return m_keptOpen ? m_fd : -1; }

    // Takes the lock without waiting. A program recorded as keeping it that
    // is gone is forgotten, one past its limit is stopped (see lock()).
    [[nodiscard]] Result tryLock();
    // Takes the lock, waiting at most waitLimitMs (NoLimit: as long as it
    // takes) for another holder. Each try settles the record of a program
    // that keeps the lock: the record of one gone is dropped, one that runs
    // past its limit is stopped with its process group (the very process
    // that was checked, CProcessIdentity::signalWithItsGroup) and the lock
    // is taken.
    [[nodiscard]] Result lock(int waitLimitMs);
    // Takes the lock as the agent's locks between processes do: without
    // waiting (or at most waitLimitMs); a file that cannot be opened (or is
    // absent) is logged as an error naming it, never taken for a holder
    // elsewhere. True when this object holds the lock now.
    [[nodiscard]] bool take(int waitLimitMs = 0);
    // Whether the last take() failed on the file rather than on a holder.
    bool failed() const { return m_failed; }
    // What a refused caller says after take(): the file's error when it
    // failed, else the text for a holder elsewhere.
    QString refusal(const QString& heldElsewhereText) const;
    // Gives up this object's share of the holding.
    void unlock();
    bool isHeld() const { return m_held; }

    const Kind& kind() const { return m_kind; }
    const QString& path() const { return m_path; }
    // Why the last try failed, naming the file; empty after a success.
    const QString& error() const { return m_error; }
    // The descriptor of the holding, -1 when nothing is held.
    int descriptor() const;

    // The note kept in the file (a few bytes: what a recovery would have to
    // undo, the holder's pid); read and written by the holder only.
    QByteArray note() const;
    // durable: on the disk before it returns.
    bool writeNote(const QByteArray& note, bool durable = false);
    // Notes this process's pid.
    bool notePid();

    // Who holds the lock now: a look, not a holding (what it answers may
    // change at once), that stops no program and writes nothing. A program
    // recorded as keeping the lock holds it while it runs, past its limit
    // too (the next taker stops it). Failed (with error) when the file
    // cannot be opened; a kind that does not make its file finds NoFile
    // without one.
    static Holding holdingOf(const Kind& kind, const QString& path, QString* error = nullptr);
    static Holding holdingOf(const Kind& kind, int folderFd, const QString& name, QString* error = nullptr);
    // Locks a file the caller opened itself (a writer's temporary file, which
    // it holds until its rename) without waiting; true when taken. The lock
    // goes with the descriptor's last close.
    static bool tryLockOpenFile(int fd);
    // Whether a holding of this process that nests has the lock now.
    static bool heldHere(const Kind& kind, const QString& path);
    // The object of this process that has held a lock of this kind the
    // longest (any file), nullptr when none holds one.
    static const CFileLock* heldInThisProcess(const Kind& kind);
    // The note in the file, read without the lock (a holder's pid for a
    // message); empty when there is none.
    static QByteArray readNote(const QString& path);
    // The program recorded in the file as keeping the lock (invalid when
    // none is), read without the lock: whether it still runs is for
    // CProcessIdentity::isRunning().
    static CProcessIdentity readKeeper(const QString& path);
    // The pid a note names, 0 when it names none.
    static qint64 pidOf(const QByteArray& note);

    // While one exists, a program this thread starts and names by
    // programStarted() keeps the lock: it is recorded in the lock's file, so
    // that a program that outlives the agent keeps the lock until it ends
    // (or until its limit is spent). The record goes when the scope ends,
    // after the program did.
    class HandedToChildren
    {
    public:
        explicit HandedToChildren(const CFileLock* lock);
        ~HandedToChildren();
        HandedToChildren(const HandedToChildren&) = delete;
        HandedToChildren& operator=(const HandedToChildren&) = delete;

        // Called by whoever starts a program, once it runs: records it in
        // the lock of every scope of this thread. limitMs: the longest it may
        // run (negative: no limit).
        static void programStarted(qint64 pid, int limitMs);

    private:
        void record(const CProcessIdentity& program, int limitMs);

        int m_fd;
        bool m_recorded = false;
        HandedToChildren* m_outer = nullptr;
    };

private:
    QString tableKey() const;
    void setHeld(bool held);

    const Kind& m_kind;
    QString m_path; // as messages name it
    // The handle form's folder (the lock's own duplicate) and the file's
    // name in it; -1 for the path form.
    int m_folderFd = -1;
    QString m_name;
    QString m_error;
    // The descriptor of a holding without nesting.
    int m_fd = -1;
    bool m_keptOpen = false;
    bool m_held = false;
    bool m_failed = false;
};

#endif // WYN_FILELOCK_H
