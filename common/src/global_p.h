#ifndef WYN_GLOBAL_P_H
#define WYN_GLOBAL_P_H

// Internal helpers shared by the files that define CGlobal.

#include "global.h"
#include "logger.h"

namespace wynglobal
{

// Replaces the file whole through CAtomicFile, keeping the mode of the file
// it replaces (0644 for a new one). False on any failure; the old file then
// stays whole.
[[nodiscard]] bool writeFileAtomically(const QString& path, const QByteArray& bytes);

// Decodes the status of a finished shell or child the way
// executeSystemCommand does.
int decodeWaitStatus(int status);

// Quotes a text as one word for the POSIX shell.
QString shellQuote(const QString& text);
// Quotes a path for the shell only when it holds characters the shell would
// read specially, so plain paths stay readable in logged command lines.
QString shellWord(const QString& path);

// The time a host command may take: the time the caller names; a call that
// names none (a negative time) gets limitMs, so that a hung command ends.
int boundedWait(int timeoutMs, int limitMs);

// Runs a program with arguments (no shell), its output discarded, and returns
// the raw wait status; -1 when it could not be started. Past timeoutMs it is
// killed with its process group (an ERROR names it).
int runProgramStatus(const QString& program, const QStringList& args, int timeoutMs);

// Runs a command line through /bin/sh -c, as system(3) does but in its own
// process group and with input from /dev/null, and returns the raw wait
// status; -1 when no shell could be started. Past timeoutMs the whole group is
// killed (an ERROR names the command) and timedOut is set.
int runShellStatus(QByteArray line, int timeoutMs, bool& timedOut);

// The folders an engine program of the agent's runs from: the staging folder
// of the records, the default staging folders and the agent's program folder.
QStringList engineFolders();
// Whether the path names an engine program (one of engineProgramNames())
// inside one of the folders.
bool isEngineProgramPath(const QString& path, const QStringList& folders);
// The judgement of a host without /proc, from its process listing (ps): a
// line counts only when its program, the first word of its command, is an
// engine program inside the folders (a word further on never counts). With
// pid above 0 only that process's line is looked at.
bool listingShowsEngine(const QByteArray& listing, const QStringList& folders, qint64 pid);
// The agent's processes in a full listing ("ps -fC wyn"): only lines of root
// whose program is the agent's; "/svc" as its first argument is the service,
// an option ("-...") an on-demand command.
void countAgentLines(const QByteArray& listing, int& serviceCount, int& onDemandCount);

} // namespace wynglobal

#endif
