// CGlobal: running programs and probing processes (the instance lock files: global_instancelock.cpp).

#include "recordnames.h"
#include "global.h"
#include "processidentity.h"

#include "global_p.h"
#include "atomicfile.h"
#include "logger.h"
#include "ownedfolder.h"
#include "recordfile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegExp>
#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <dirent.h>
#include <elf.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <vector>

// CGlobal's lines name global.cpp as their source, whichever file defines the operation.
#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE WYN_GLOBAL_SOURCE

namespace
{

// Every child gets this long to start.
const int kStartWaitMs = 30000;
// execCmdWithOutput waits this long for the shell.
const int kShellWaitMs = 30000;
// How long the process listings may take.
const int kListingWaitMs = 30000;

// A QProcess whose child leads a process group of its own, so that a hung
// command is killed together with whatever it started.
class CGroupProcess : public QProcess
{
protected:
    // Runs in the child between fork and exec. The child's pid becomes its group id, which is what
    // lets killAndReap signal the whole group through the negative pid.
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// Every wait for a host command in this file that takes a caller's time-out passes through here,
// so a negative value turns into kHostCommandTimeLimitMs.
int hostCommandWait(int timeoutMs)
{
    return wynglobal::boundedWait(timeoutMs, CGlobal::kHostCommandTimeLimitMs);
}

// Whether the process listing holds a line ending in one of the names (at a
// blank or the line end); one listing for all of them. Only the by-name check
// of checkInstanceisRunninginLinux still uses it: no road of the agent decides
// by it.
bool anyInstanceRunning(const QStringList& names)
{
    QByteArray listing;
    if (!CGlobal::runProcess(QString(), QStringLiteral("ps"), QStringList(), listing, kListingWaitMs))
        return false;
    QList<QRegExp> expressions;
    // The name must end the line or be followed by a blank: "wyn" is found in "/opt/bin/wyn" and
    // in "wyn /svc", but not in "wynx". Nothing is asked of the text before it, so "mywyn" matches
    // too.
    for (const QString& name : names)
        expressions.append(QRegExp(name + QStringLiteral("($|\\s)"), Qt::CaseSensitive));
    const QStringList lines = QString::fromLocal8Bit(listing).split('\n');
    for (const QString& line : lines)
    {
        const QString trimmed = line.trimmed();
        for (const QRegExp& expression : expressions)
        {
            if (expression.indexIn(trimmed) >= 0)
                return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- what a process is

bool isUnderFolder(const QString& path, const QString& folder)
{
    // cleanPath drops a trailing slash and the comparison adds one back, so /opt/a covers /opt/a/x
    // but neither /opt/ab/x nor /opt/a itself. The root folder is refused because it would cover
    // every absolute path.
    const QString base = QDir::cleanPath(folder);
    return !base.isEmpty() && base != QLatin1String("/") && path.startsWith(base + QLatin1Char('/'));
}

// The agent's own program: the installed one, the running one.
QStringList agentPrograms()
{
    QStringList programs{WYN_INSTALL_PATH + QStringLiteral("bin/wyn")};
    const QString binDir = CGlobal::g_wynBinDir.path();
    // A path of "." is what a QDir has before it is set; a program path built from it would depend
    // on the current directory.
    if (!binDir.isEmpty() && binDir != QLatin1String("."))
        programs << CGlobal::g_wynBinDir.absoluteFilePath(QStringLiteral("wyn"));
    // applicationFilePath needs an application object, so a caller running before one exists gets
    // the other paths only.
    if (QCoreApplication::instance())
        programs << QCoreApplication::applicationFilePath();
    QStringList known;
    for (const QString& path : programs)
    {
        known << QDir::cleanPath(path);
        // The resolved form is kept beside the plain one because /proc names an executable with
        // its links resolved. It is empty for a file that does not exist.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty())
            known << canonical;
    }
    known.removeDuplicates();
    return known;
}

// What /proc says of a process that runs as root, for the judgements below:
// its executable and the file it was started from. False for a process of
// another account, one that is gone, or one that cannot be read.
bool rootProcessFiles(qint64 pid, QString& executable, QString& started)
{
    if (pid <= 0 || !CProcessIdentity::everyUidIsRoot(pid))
        return false;
    executable = CProcessIdentity::executableOf(pid);
    if (executable.isEmpty())
        return false;
    // The started file may stay empty without failing the call, so a caller must test it before
    // use.
    started = CProcessIdentity::startedFileOf(pid);
    return true;
}

bool rootEngineProcess(qint64 pid, const QStringList& folders)
{
    QString executable;
    QString started;
    if (!rootProcessFiles(pid, executable, started))
        return false;
    // One match is enough: the executable itself, or the file the process was started from when
    // that is known.
    return wynglobal::isEngineProgramPath(executable, folders) ||
           (!started.isEmpty() && wynglobal::isEngineProgramPath(started, folders));
}

// The listing's column layout: where the command starts (the offset of the
// header's last column) and which column holds the pid.
struct ListingColumns
{
    // In each field -1 means that the header has no such column; the readers of the listing test
    // for it before they use the value.
    int commandAt = -1;
    int pidColumn = -1;
    int userColumn = -1;
};

// For the header "  PID TTY          TIME CMD" the result is pidColumn 0, userColumn -1 and
// commandAt 24. The pid and user are found by word index, the command by character offset, since a
// command may itself hold blanks.
ListingColumns columnsOf(const QString& header)
{
    ListingColumns columns;
    const QStringList words = header.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return columns;
    columns.pidColumn = words.indexOf(QStringLiteral("PID"));
    columns.userColumn = words.indexOf(QStringLiteral("UID")) >= 0 ? words.indexOf(QStringLiteral("UID"))
                                                                   : words.indexOf(QStringLiteral("USER"));
    // Searched from the right, so that an earlier occurrence of the same letters in the header is
    // not taken for the last column.
    columns.commandAt = header.lastIndexOf(words.last());
    return columns;
}

} // namespace

QStringList wynglobal::engineFolders()
{
    QStringList folders;
    // Without a readable main record the list still holds the default staging folders and the
    // program folder.
    const QSharedPointer<CHIntent> main = CRecordFile::read(RecordName::Main);
    if (main)
    {
        bool ok = false;
        const QString staging = main->gs(QStringLiteral("StagingDirectory"), ok);
        // A relative staging path is left out: isEngineProgramPath accepts absolute paths only, so
        // such a folder could never match.
        if (ok && staging.startsWith(QLatin1Char('/')))
            folders << QDir::cleanPath(staging);
    }
    folders << safepath::installedStagingFolder() << safepath::defaultStagingFolder();
    folders << QDir::cleanPath(WYN_INSTALL_PATH);
    // An executable's link names the file with the links on its way resolved.
    for (const QString& folder : QStringList(folders))
    {
        // The loop walks a copy of the list because it appends to the list itself. A folder that
        // does not exist has no canonical path and adds nothing.
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (!canonical.isEmpty())
            folders << canonical;
    }
    folders.removeDuplicates();
    return folders;
}

bool wynglobal::isEngineProgramPath(const QString& path, const QStringList& folders)
{
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    // Cleaned before any comparison, so ".." cannot fake a folder: /opt/a/../b/tarq_bin_x64 is
    // judged as /opt/b/tarq_bin_x64 and is not under /opt/a.
    const QString cleaned = QDir::cleanPath(path);
    // The file name must equal one of the known names in full; a longer name that merely begins
    // with one does not count.
    if (!CGlobal::engineProgramNames().contains(QFileInfo(cleaned).fileName()))
        return false;
    for (const QString& folder : folders)
        if (isUnderFolder(cleaned, folder))
            return true;
    return false;
}

bool wynglobal::listingShowsEngine(const QByteArray& listing, const QStringList& folders, qint64 pid)
{
    const QStringList lines = QString::fromLocal8Bit(listing).split(QLatin1Char('\n'));
    if (lines.isEmpty())
        return false;
    const ListingColumns columns = columnsOf(lines.first());
    // An empty listing or a blank first line gives no command column, and the answer is then that
    // no engine runs.
    if (columns.commandAt < 0)
        return false;
    for (int i = 1; i < lines.size(); ++i)
    {
        const QString& line = lines.at(i);
        // Skips the empty piece after the last newline and lines too short to hold a command.
        if (line.size() <= columns.commandAt)
            continue;
        if (pid > 0)
        {
            const QStringList words = line.simplified().split(QLatin1Char(' '));
            // Without a PID column no line can be tied to the pid, so each is skipped. A missing
            // or unreadable number becomes 0, which never equals a pid above 0.
            if (columns.pidColumn < 0 || words.value(columns.pidColumn).toLongLong() != pid)
                continue;
        }
        // Cut at the header's offset and then at the first blank. With the command column at 24, a
        // line whose text from there is "/opt/a/tarq_bin_x64 -d" yields "/opt/a/tarq_bin_x64", and
        // the arguments play no part.
        const QString program = line.mid(columns.commandAt).simplified().section(QLatin1Char(' '), 0, 0);
        if (isEngineProgramPath(program, folders))
            return true;
    }
    return false;
}

// Adds to the two counts and does not reset them; checkCVNWYNInstanceisRunninginLinux sets them to
// zero first. Without a command column or a user column it counts nothing, since ownership could
// not be checked.
void wynglobal::countAgentLines(const QByteArray& listing, int& serviceCount, int& onDemandCount)
{
    const QStringList lines = QString::fromLocal8Bit(listing).split(QLatin1Char('\n'));
    if (lines.isEmpty())
        return;
    const ListingColumns columns = columnsOf(lines.first());
    if (columns.commandAt < 0 || columns.userColumn < 0)
        return;
    for (int i = 1; i < lines.size(); ++i)
    {
        const QString& line = lines.at(i);
        if (line.size() <= columns.commandAt)
            continue;
        const QString user =
            line.simplified().section(QLatin1Char(' '), columns.userColumn, columns.userColumn);
        // Some listings print the account as a number, so uid 0 is accepted beside the name.
        if (user != QLatin1String("root") && user != QLatin1String("0"))
            continue;
        const QStringList command = line.mid(columns.commandAt).simplified().split(QLatin1Char(' '));
        // Only the file name is compared here, whatever the folder, whereas the /proc road
        // compares whole paths with agentPrograms().
        if (QFileInfo(command.value(0)).fileName() != QLatin1String("wyn"))
            continue;
        // A missing first argument gives an empty role, and such a line counts as neither kind.
        const QString role = command.value(1);
        if (role == QLatin1String("/svc"))
            ++serviceCount;
        else if (role.startsWith(QLatin1Char('-')))
            ++onDemandCount;
    }
}

namespace
{

void reportKilled(const QString& command, int timeoutMs)
{
    WYN_ERROR(
        QString("The host command [%1] did not finish within %2 ms; it was killed with its process group")
            .arg(command)
            .arg(timeoutMs));
}

// A child that outlived its time-out is killed with its group and reaped
// before the call ends.
void killAndReap(QProcess& process)
{
    // A process that never started or has already ended is left alone, so its old pid is not
    // signalled.
    if (process.state() != QProcess::NotRunning)
    {
        const qint64 pid = process.processId();
        // The negative pid addresses the whole group that CGroupProcess made, including what the
        // command itself started. The pid has to be read while the process object still knows it.
        if (pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        // Reaches the child directly in case the group signal found no such group.
        process.kill();
        // Lets QProcess collect the ended child; the bound of 5 seconds keeps the call from
        // hanging on one that does not go away.
        process.waitForFinished(5000);
    }
}

// Spawns argv in a new process group with the given standard streams set up
// and waits for it; past timeoutMs the group is killed. Returns the raw wait
// status, or -1 when it did not start.
int spawnAndWait(std::vector<char*>& argv, bool usePath, bool quietOutput, int timeoutMs, bool& timedOut)
{
    // Set before anything can fail, so a return of -1 for a failed start never leaves a caller's
    // old value in place.
    timedOut = false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A command that tries to read input sees the end of file at once instead of waiting for a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (quietOutput)
    {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 stands for the child's own pid, so the later kill of -child reaches the child and
    // its descendants in that group, and not this process.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = -1;
    // Only posix_spawnp searches PATH; posix_spawn takes the program's path as given, which suits
    // the fixed /bin/sh.
    const int rc = usePath ? posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ)
                           : posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    // A process descriptor lets the wait sleep until the child ends; where
    // the kernel has none, the wait polls.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int status = 0;
    QElapsedTimer clock;
    clock.start();
    for (;;)
    {
        // The child is asked for before the clock is read, so one that has ended by the time the
        // limit passes is still reported as finished. With a limit of 0 the child gets just this
        // one look before it is killed.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        // Any failure other than an interrupted call means that the status cannot be had, and the
        // caller sees the same -1 as for a failed start.
        if (done < 0 && errno != EINTR)
        {
            status = -1;
            break;
        }
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
        {
            timedOut = true;
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            // Blocks until the killed child is collected, so no zombie stays behind. An
            // interrupted wait is repeated, and status then normally holds the SIGKILL.
            while (waitpid(child, &status, 0) < 0 && errno == EINTR)
            {
            }
            break;
        }
        if (pidFd >= 0)
        {
            // The descriptor becomes readable when the child ends, so poll normally returns at
            // once then. Its result is not needed, as the next turn asks waitpid; the cap of 1000
            // ms only sets how long one sleep may last.
            struct pollfd ready = {pidFd, POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(qMin<qint64>(left, 1000)));
        }
        else
        {
            CGlobal::sleep(static_cast<int>(qMin<qint64>(left, 20)));
        }
    }
    if (pidFd >= 0)
        ::close(pidFd);
    return status;
}

// Starts program in workDir (when given), writes input to it (when given) and waits
// for it to end. False when it did not start or outlived timeoutMs; logTimeout gives
// the time-out its own run-log line.
bool startAndWait(QProcess& process, const QString& workDir, const QString& program, const QStringList& args,
                  int timeoutMs, bool logTimeout, const QByteArray* input = nullptr)
{
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.start(program, args, QIODevice::ReadWrite);
    if (!process.waitForStarted(kStartWaitMs))
        return false;
    // The line end is added here, so callers pass their input without one. An empty input that is
    // given still sends a newline.
    if (input)
        process.write(*input + '\n');
    const int limit = hostCommandWait(timeoutMs);
    if (!process.waitForFinished(limit))
    {
        // This line shows the time as the caller gave it, so it may read -1, while reportKilled
        // names the limit that was applied.
        if (logTimeout)
            WYN_INFO(QString("Timeout occurred = %1 \n").arg(timeoutMs));
        killAndReap(process);
        reportKilled(QStringList(QStringList() << program << args).join(' '), limit);
        return false;
    }
    // A child ended by a signal has no exit code: the number the process
    // object reports is the signal's, which must not pass for the program's
    // own answer. Such a run did not complete.
    if (process.exitStatus() != QProcess::NormalExit)
    {
        WYN_ERROR(QString("The host command [%1] was ended by signal %2; it did not complete")
                      .arg(QStringList(QStringList() << program << args).join(' '))
                      .arg(process.exitCode()));
        return false;
    }
    // True says only that the program ran to its own end. A non-zero exit code also comes here,
    // and callers that care must read it.
    return true;
}

} // namespace

int wynglobal::boundedWait(int timeoutMs, int limitMs)
{
    // With a limit of 30000, a time of -1 gives 30000 and 500 stays 500. Zero is a named time too
    // and is kept, so it means no waiting rather than no limit.
    return timeoutMs < 0 ? limitMs : timeoutMs;
}

QString wynglobal::shellQuote(const QString& text)
{
    QString quoted = text;
    // Nothing can be escaped inside single quotes, so each quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString wynglobal::shellWord(const QString& path)
{
    // /opt/a-1/x.log stays as it is, while "/opt/a b" gets quotes. The pattern asks for at least
    // one character, so an empty path becomes '' and remains a word of its own.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    return plain.match(path).hasMatch() ? path : shellQuote(path);
}

int wynglobal::runProgramStatus(const QString& program, const QStringList& args, int timeoutMs)
{
    // Owns the bytes that argv points into, so it must outlive the spawn. The pointers are taken
    // only after the last append, because growing the list could move them.
    QByteArrayList storage;
    storage << QFile::encodeName(program);
    for (const QString& arg : args)
        storage << arg.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    // The spawn functions find the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    bool timedOut = false;
    const int limit = hostCommandWait(timeoutMs);
    const int status = spawnAndWait(argv, true, true, limit, timedOut);
    if (timedOut)
        reportKilled(QStringList(QStringList() << program << args).join(' '), limit);
    return status;
}

// The line comes by value because the argument vector needs a writable buffer of its own. The
// command's output is not redirected: it goes wherever this process's output goes unless the line
// says otherwise.
int wynglobal::runShellStatus(QByteArray line, int timeoutMs, bool& timedOut)
{
    QByteArray shell("/bin/sh");
    QByteArray flag("-c");
    std::vector<char*> argv = {shell.data(), flag.data(), line.data(), nullptr};
    const int limit = hostCommandWait(timeoutMs);
    const int status = spawnAndWait(argv, false, false, limit, timedOut);
    if (timedOut)
        reportKilled(QString::fromLocal8Bit(line), limit);
    return status;
}

// A normal exit gives its exit code: 768 is 3 << 8 and yields 3. A death by signal gives the
// signal number: 9 yields 9, and 139 yields 11 because the core dump bit is masked off. The -1 of
// a failed start has all low bits set and so yields 1, like a stopped child.
int wynglobal::decodeWaitStatus(int status)
{
    const int low = status & 0x7f;
    if (low == 0)
        return (status >> 8) & 0xff;
    if (low == 0x7f)
        return 1;
    return low;
}

// The output is not handed back; only whether the program ran to its end is told.
bool CGlobal::runProcess(QString workDir, QString program, QStringList args, int timeoutMs)
{
    CGroupProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TERM"), QStringLiteral("vt100"));
    process.setProcessEnvironment(env);
    return startAndWait(process, workDir, program, args, timeoutMs, false);
}

// On failure out keeps what it held before, so callers must test the result first. Error output is
// captured apart and not returned.
bool CGlobal::runProcess(QString workDir, QString program, QStringList args, QByteArray& out, int timeoutMs)
{
    CGroupProcess process;
    if (!startAndWait(process, workDir, program, args, timeoutMs, false))
        return false;
    out = process.readAllStandardOutput().trimmed();
    return true;
}

bool CGlobal::runProcess(QString workDir, QString program, QStringList args, QByteArray& out, QByteArray& err,
                         int timeoutMs)
{
    CGroupProcess process;
    // Both streams arrive in out in the order they were read, which is why err always comes back
    // empty from this overload.
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!startAndWait(process, workDir, program, args, timeoutMs, false))
        return false;
    out = process.readAllStandardOutput().trimmed();
    err.clear();
    return true;
}

// A true result with a non-zero exitCode is a program that ran and failed by its own account. On
// false, out, err and exitCode are left untouched.
bool CGlobal::runProcess(QString workDir, QString program, QStringList args, QByteArray& out, QByteArray& err,
                         int& exitCode, int timeoutMs)
{
    CGroupProcess process;
    if (!startAndWait(process, workDir, program, args, timeoutMs, true))
        return false;
    out = process.readAllStandardOutput().trimmed();
    err = process.readAllStandardError().trimmed();
    exitCode = process.exitCode();
    return true;
}

bool CGlobal::runProcess(QString workDir, QString program, QStringList args, QByteArray input,
                         QByteArray& out, QByteArray& err, int& exitCode, int timeoutMs, QString engineRoot,
                         bool newRootName)
{
    CGroupProcess process;
    if (!engineRoot.isEmpty())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Added to a copy of the current environment, so the child sees the root under exactly one
        // name chosen by newRootName while this process's own environment stays unchanged.
        env.insert(newRootName ? QStringLiteral("TARQ_ROOT") : QStringLiteral("CVNTARQ_ROOT"), engineRoot);
        process.setProcessEnvironment(env);
    }
    if (!startAndWait(process, workDir, program, args, timeoutMs, true, &input))
        return false;
    out = process.readAllStandardOutput().trimmed();
    err = process.readAllStandardError().trimmed();
    exitCode = process.exitCode();
    return true;
}

bool CGlobal::runProcessDetached(QString workDir, QString program, QStringList args, qint64& pid)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    // The child may outlive this process, so its output goes to the null device instead of a pipe
    // that nobody would read.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // Success means that the child was started. Nothing waits for it or limits its time, and pid
    // is the caller's only hold on it.
    return process.startDetached(&pid);
}

int CGlobal::executeSystemCommand(QString command, bool log, int timeoutMs)
{
    bool timedOut = false;
    const int status = wynglobal::runShellStatus(command.toLatin1(), timeoutMs, timedOut);
    if (log)
        WYN_INFO(QString("System command completed with return code (%1)").arg(status));
    // For a command that exits with 3 the first log line shows the raw 768 and the second shows 3.
    // A command killed at its time-out normally gives 9, which cannot be told from an exit code of
    // 9 by the result alone.
    const int result = wynglobal::decodeWaitStatus(status);
    if (log)
        WYN_INFO(QString("The operation return code is : (%1)").arg(result));
    return result;
}

bool CGlobal::execCmdWithOutput(const QString& command, QByteArray& out)
{
    WYN_DEBUG(QString("exec command: %1").arg(command));
    CGroupProcess process;
    process.start(QStringLiteral("sh"), QStringList() << QStringLiteral("-c") << command,
                  QIODevice::ReadWrite);
    if (!process.waitForFinished(kShellWaitMs))
    {
        // Read before killAndReap, which changes the state. A shell that never started also ends
        // up in this branch, and no kill may be reported for it.
        const bool started = process.state() != QProcess::NotRunning;
        killAndReap(process);
        if (started)
            reportKilled(command, kShellWaitMs);
        WYN_ERROR(QString("Failed to exec %1.").arg(command));
        return false;
    }
    out = process.readAllStandardOutput().trimmed();
    const int exitCode = process.exitCode();
    // An empty output counts as failure even with exit code 0, so this call suits only commands
    // that must print something. In that case out has already been overwritten.
    if (exitCode == 0 && !out.isEmpty())
        return true;
    WYN_ERROR(QString("The command %1 failed with return code (%2)").arg(command).arg(exitCode));
    return false;
}

bool CGlobal::execute(QString command, QByteArray& out, QString outputFile, QStringList args,
                      bool removeOutputFile, int timeoutMs)
{
    Q_UNUSED(args);
    const bool isNullDevice = outputFile.endsWith(QStringLiteral("/dev/null"));
    // An old file is removed first, so its content cannot pass for this command's output if the
    // redirect fails. The null device is never deleted, here or below.
    if (removeOutputFile && !isNullDevice && QFile::exists(outputFile))
        deleteFile(outputFile);
    // The file name is quoted so that it can only ever name the output file.
    const QString line = command + QString(" > %1").arg(wynglobal::shellWord(outputFile));
    bool timedOut = false;
    // The command's exit status is dropped: true from this method means that the output file could
    // be read, not that the command succeeded. After a time-out the file is neither read nor
    // removed.
    wynglobal::runShellStatus(line.toUtf8(), timeoutMs, timedOut);
    if (timedOut)
        return false;
    QFile file(outputFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    {
        WYN_ERROR(QStringLiteral("Could not open the file : ") + outputFile);
        return false;
    }
    out = file.readAll();
    file.close();
    if (removeOutputFile && !isNullDevice)
        deleteFile(outputFile);
    return true;
}

bool CGlobal::checkInstanceisRunninginLinux(QString name)
{
    return anyInstanceRunning(QStringList() << name);
}

// Two prefixes, four programs and two widths give 16 names such as "tarq_drop_table_x86", and one
// single name makes 17. The list is built on the first call and shared by reference afterwards.
const QStringList& CGlobal::engineProgramNames()
{
    static const QStringList names = []()
    {
        QStringList list;
        for (const char* prefix : {"cvntarq_", "tarq_"})
            for (const char* program : {"service", "bin", "drop_table", "migration"})
                for (const char* width : {"_x86", "_x64"})
                    list << QLatin1String(prefix) + QLatin1String(program) + QLatin1String(width);
        list << QStringLiteral("cvnoncfg");
        return list;
    }();
    return names;
}

bool CGlobal::checkForRunningCVNTARQInstance()
{
    const QStringList folders = wynglobal::engineFolders();
    if (!CProcessIdentity::hostShowsProcesses())
    {
        // ESXi: no owner and no executable to look at; the listing's program
        // word must be an engine program inside the agent's folders.
        QByteArray listing;
        // Pid 0 asks for a look at every line. A listing that fails or times out reads as no
        // engine running.
        return CGlobal::runProcess(QString(), QStringLiteral("ps"), QStringList(), listing, kListingWaitMs) &&
               wynglobal::listingShowsEngine(listing, folders, 0);
    }
    const qint64 self = ::getpid();
    for (const qint64 pid : CProcessIdentity::hostPids())
    {
        if (pid != self && rootEngineProcess(pid, folders))
            return true;
    }
    return false;
}

bool CGlobal::isEngineProcess(qint64 pid)
{
    // A cheap way out before the records are read and perhaps a listing is run.
    if (pid <= 0 || !CProcessIdentity::pidInUse(pid))
        return false;
    const QStringList folders = wynglobal::engineFolders();
    if (!CProcessIdentity::hostShowsProcesses())
    {
        QByteArray listing;
        return CGlobal::runProcess(QString(), QStringLiteral("ps"), QStringList(), listing, kListingWaitMs) &&
               wynglobal::listingShowsEngine(listing, folders, pid);
    }
    if (!rootEngineProcess(pid, folders))
        return false;
    // A pid recorded with its start is that process only while it started
    // then; one recorded without (an earlier version's record) is judged by
    // its owner and program alone.
    const QByteArray recorded = CProcessIdentity::recordedStart(engineStartRecordPath(), pid);
    // An empty record leaves the owner and program check as the whole answer. Otherwise the stamps
    // must be equal, so a process that later got the same pid is turned down even when it is an
    // engine itself.
    return recorded.isEmpty() || recorded == CProcessIdentity::of(pid).startStamp();
}

QString CGlobal::engineStartRecordPath()
{
    return WYN_RECORD_FOLDER + QStringLiteral("CVNTARQPID.start");
}

// False means that the listing could not be taken; both counts are then 0 and say nothing about
// what runs.
bool CGlobal::checkCVNWYNInstanceisRunninginLinux(int& serviceCount, int& onDemandCount)
{
    serviceCount = 0;
    onDemandCount = 0;
    if (!CProcessIdentity::hostShowsProcesses())
    {
        QByteArray listing;
        if (!runProcess(QString(), QStringLiteral("ps"),
                        QStringList() << QStringLiteral("-fC") << QStringLiteral("wyn"), listing,
                        kListingWaitMs))
            return false;
        wynglobal::countAgentLines(listing, serviceCount, onDemandCount);
        return true;
    }
    const QStringList programs = agentPrograms();
    // This process is not skipped, so an agent calling this as root can find itself in the counts.
    for (const qint64 pid : CProcessIdentity::hostPids())
    {
        QString executable;
        QString started;
        if (!rootProcessFiles(pid, executable, started) || !programs.contains(executable))
            continue;
        // The role of a process that is the agent is its own first argument.
        const QList<QByteArray> arguments = CProcessIdentity::procFile(pid, "cmdline").split('\0');
        // The entries of cmdline are separated by NUL bytes, so an argument with blanks stays
        // whole. A process without arguments gives an empty role and is not counted.
        const QByteArray role = arguments.value(1);
        if (role == "/svc")
            ++serviceCount;
        else if (role.startsWith('-'))
            ++onDemandCount;
    }
    return true;
}

bool CGlobal::isCVNWYNServiceRunning()
{
    int serviceCount = 0;
    int onDemandCount = 0;
    // A listing that failed counts as no service running, so false is not proof that none runs.
    return checkCVNWYNInstanceisRunninginLinux(serviceCount, onDemandCount) && serviceCount >= 1;
}

int CGlobal::lockRunningCVNToolsInstance(InstanceToCheck)
{
    return 0;
}

// Releases nothing: the locks taken by lockFileForConcurrency are kept in its static list until
// the process ends, and a caller still holds its lock after this returns 0.
int CGlobal::unlockFileForConcurrency(InstanceToCheck)
{
    return 0;
}

// A fixed answer without a look at the host; the number of on-demand commands comes from
// checkCVNWYNInstanceisRunninginLinux.
bool CGlobal::isCVNWYNOnDemandRunning()
{
    return false;
}

int CGlobal::checkForRunningCVNToolsInstance(InstanceToCheck)
{
    return 1;
}

int CGlobal::checkForFileLock(InstanceToCheck)
{
    return 1;
}

bool CGlobal::closeStandardFds()
{
    WYN_INFO(QStringLiteral("CVNTools: closeStandardFds\n"));
    return true;
}
