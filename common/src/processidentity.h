#ifndef WYN_PROCESSIDENTITY_H
#define WYN_PROCESSIDENTITY_H

// CProcessIdentity: a process known by what it is, not by what it is called:
// its pid together with its start time (clock ticks since the boot, which
// never changes while the process lives and which a later process with the
// same pid cannot have), its owner and its executable. A pid alone is not a
// process (the kernel hands it on), a command line is any text its author
// chose, and a descriptor it inherited is held by whatever it starts.
//
// CBootIdentity: the kernel's identity of the present boot, new at every boot
// and moved by no clock; one reader and one form of it.

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

class CBootIdentity
{
public:
    CBootIdentity() = default;

    // The present boot's (the one reader of the kernel's file); unknown where
    // the host has none.
    static CBootIdentity current();
    // A boot identity written as text (in any case); unknown for text that
    // is not one.
    static CBootIdentity fromText(const QString& text);

    bool isKnown() const { return !m_text.isEmpty(); }
    // Lower case; empty when unknown.
    const QString& text() const { return m_text; }

private:
    QString m_text;
};

class CProcessIdentity
{
public:
    CProcessIdentity() = default;

    // The process with this pid as it is now; !isValid() when there is none
    // (or it has ended and waits to be reaped).
    static CProcessIdentity of(qint64 pid);
    // This process.
    static CProcessIdentity self();

    bool isValid() const { return m_pid > 0 && m_startTicks > 0; }
    qint64 pid() const { return m_pid; }
    quint64 startTicks() const { return m_startTicks; }
    // The owner of the process's /proc entry: its effective uid (root's for a
    // process that made itself undumpable). What isRunning() compares.
    uid_t entryOwner() const { return m_owner; }
    // Whether the process runs as root with every one of its ids (real,
    // effective, saved and file-system); false when that cannot be read.
    static bool everyUidIsRoot(qint64 pid);
    // The executable's path (a script's interpreter for a script); empty when
    // it cannot be read.
    const QString& executable() const { return m_executable; }

    // Whether this process still runs: the pid names a live process with the
    // same start time and owner. The executable is not compared: a program
    // that execs another one (a script's wrapper) stays the same process.
    bool isRunning() const;

    // How long the process has run, in milliseconds of the clock that counts
    // from the boot (never stepped); -1 when it cannot be told.
    qint64 ageMs() const;

    // Sends sig to the process group this process leads and to the process
    // itself, only while it is still this process: a pidfd is opened before
    // the identity is checked again, and the process is signalled through it,
    // so a pid handed on meanwhile is never signalled. Where the kernel has
    // no pidfd, by the pid right after the check. False when it no longer runs.
    bool signalWithItsGroup(int sig) const;

    // The file a process's executable link names, without the kernel's
    // " (deleted)" for a file removed or replaced since (an upgrade renames a
    // new program over it); empty when it cannot be read.
    static QString executableOf(qint64 pid);
    // The file name the process was started with (for a script, the script,
    // where the executable names its interpreter); empty when it cannot be
    // read or is not an absolute name.
    static QString startedFileOf(qint64 pid);
    // A small file of the process's /proc entry ("status", "cmdline"), read
    // whole; empty when it cannot be.
    static QByteArray procFile(qint64 pid, const char* name);

    // Whether the host shows its processes under /proc (ESXi does not).
    static bool hostShowsProcesses();
    // The pids of the host's processes, from /proc.
    static QList<qint64> hostPids();
    // Whether some process (a zombie too, or one this one may not signal) has
    // the pid now; for a host without /proc, where nothing more can be told.
    static bool pidInUse(qint64 pid);

    // One line of text ("<pid> <start ticks> <owner>") and back; an invalid
    // identity for text that is not one. The lock notes and the records of a
    // program that keeps a lock are in this form.
    QString toText() const;
    static CProcessIdentity fromText(const QString& text);

    // The start as it tells this process apart in any boot
    // ("<start ticks>@<boot identity>"); empty for an invalid identity.
    QByteArray startStamp() const;
    // Writes the record of this process's start ("<pid> <start stamp>") to
    // path (root's, 0600); false when it could not be written.
    bool recordStart(const QString& path) const;
    // The start stamp recordStart wrote for pid to path; empty when the record
    // names another pid or there is none (a record of an earlier version).
    static QByteArray recordedStart(const QString& path, qint64 pid);

private:
    qint64 m_pid = 0;
    quint64 m_startTicks = 0;
    uid_t m_owner = uid_t(-1);
    QString m_executable;
};

#endif // WYN_PROCESSIDENTITY_H
