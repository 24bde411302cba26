#ifndef WYN_PROCESSIDENTITY_H
#define WYN_PROCESSIDENTITY_H

// CProcessIdentity: a process known by what it is, not by what it is called:
// its pid together with its start time (clock ticks since the boot, which
// never changes while the process lives and which a later process with the
// same pid cannot have), its owner and its executable. A pid alone is not a
// process (the kernel hands it on), a command line is any text its author
// chose, and a descriptor it inherited is held by whatever it starts.

#include <QString>

#include <sys/types.h>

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
    uid_t owner() const { return m_owner; }
    // The executable's path (a script's interpreter for a script); empty when
    // it cannot be read.
    const QString& executable() const { return m_executable; }

    // Whether this process still runs: the pid names a live process with the
    // same start time and owner. The executable is not compared: a program
    // that execs another one (a script's wrapper) stays the same process.
    bool isRunning() const;
    // Whether the pid names a live process with the same start time, owner
    // and executable.
    bool isSameProgramRunning() const;

    // How long the process has run, in milliseconds of the clock that counts
    // from the boot (never stepped); -1 when it cannot be told.
    qint64 ageMs() const;

    // The file a process's executable link names, without the kernel's
    // " (deleted)" for a file removed or replaced since (an upgrade renames a
    // new program over it); empty when it cannot be read.
    static QString executableOf(qint64 pid);

    // One line of text ("<pid> <start ticks> <owner>") and back; an invalid
    // identity for text that is not one.
    QString toText() const;
    static CProcessIdentity fromText(const QString& text);

private:
    qint64 m_pid = 0;
    quint64 m_startTicks = 0;
    uid_t m_owner = uid_t(-1);
    QString m_executable;
};

#endif // WYN_PROCESSIDENTITY_H
