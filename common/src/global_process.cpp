// CGlobal: running programs, probing processes and the instance lock files.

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
    void setupChildProcess() override { ::setpgid(0, 0); }
};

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

// Whether the host shows its processes under /proc (ESXi does not).
bool hostHasProc()
{
    struct stat st;
    return ::stat("/proc/self/stat", &st) == 0;
}

QString procFile(qint64 pid, const char* name)
{
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name));
}

// A small file of /proc read whole (at most limit bytes); empty when it cannot be.
QByteArray readProcFile(const QString& path, int limit = 65536)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray data;
    char buffer[4096];
    while (data.size() < limit)
    {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buffer, int(n));
    }
    ::close(fd);
    return data.left(limit);
}

// The file name the process was started with (execve's first argument, which
// the kernel keeps as AT_EXECFN at the top of the process's stack): for a
// script, the script itself, where the executable link names its interpreter.
// Not a word of the command line, which any process may rewrite; only root can
// read it, and it is looked at only for a process of root's. Empty when it
// cannot be read or is not an absolute name.
QString startedFileOf(qint64 pid)
{
    const QByteArray auxv = readProcFile(procFile(pid, "auxv"));
    unsigned long address = 0;
    const int entry = int(2 * sizeof(unsigned long));
    for (int at = 0; at + entry <= auxv.size(); at += entry)
    {
        unsigned long type = 0;
        unsigned long value = 0;
        std::memcpy(&type, auxv.constData() + at, sizeof(type));
        std::memcpy(&value, auxv.constData() + at + sizeof(type), sizeof(value));
        if (type == AT_EXECFN)
        {
            address = value;
            break;
        }
    }
    if (address == 0)
        return QString();
    const int fd = ::open(QFile::encodeName(procFile(pid, "mem")).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QString();
    // The name lies at the very top of the stack: read no further than its page.
    const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    const size_t toPageEnd = size_t(page) - size_t(address % (unsigned long)page);
    char buffer[PATH_MAX + 1];
    size_t size = qMin<size_t>(toPageEnd, PATH_MAX);
    ssize_t n = ::pread(fd, buffer, size, off_t(address));
    if (n > 0 && size_t(n) == size && ::memchr(buffer, '\0', size_t(n)) == nullptr && size < PATH_MAX)
    {
        // The name runs into the next page.
        const ssize_t more = ::pread(fd, buffer + n, PATH_MAX - size, off_t(address + size));
        if (more > 0)
            n += more;
    }
    ::close(fd);
    if (n <= 0)
        return QString();
    const void* end = ::memchr(buffer, '\0', size_t(n));
    if (!end)
        return QString();
    const QString name = QFile::decodeName(QByteArray(buffer, int(static_cast<const char*>(end) - buffer)));
    return name.startsWith(QLatin1Char('/')) ? QDir::cleanPath(name) : QString();
}

bool isUnderFolder(const QString& path, const QString& folder)
{
    const QString base = QDir::cleanPath(folder);
    return !base.isEmpty() && base != QLatin1String("/") && path.startsWith(base + QLatin1Char('/'));
}

// The agent's own program: the installed one, the running one.
QStringList agentPrograms()
{
    QStringList programs{WYN_INSTALL_PATH + QStringLiteral("bin/wyn")};
    const QString binDir = CGlobal::g_wynBinDir.path();
    if (!binDir.isEmpty() && binDir != QLatin1String("."))
        programs << CGlobal::g_wynBinDir.absoluteFilePath(QStringLiteral("wyn"));
    if (QCoreApplication::instance())
        programs << QCoreApplication::applicationFilePath();
    QStringList known;
    for (const QString& path : programs)
    {
        known << QDir::cleanPath(path);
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
    if (pid <= 0 || !CGlobal::runsAsRoot(pid))
        return false;
    executable = CProcessIdentity::executableOf(pid);
    if (executable.isEmpty())
        return false;
    started = startedFileOf(pid);
    return true;
}

bool rootEngineProcess(qint64 pid, const QStringList& folders)
{
    QString executable;
    QString started;
    if (!rootProcessFiles(pid, executable, started))
        return false;
    return wynglobal::isEngineProgramPath(executable, folders) ||
           (!started.isEmpty() && wynglobal::isEngineProgramPath(started, folders));
}

// The pids of the host's processes, from /proc.
QList<qint64> hostProcesses()
{
    QList<qint64> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return pids;
    while (struct dirent* entry = ::readdir(dir))
    {
        bool ok = false;
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&ok);
        if (ok && pid > 0)
            pids << pid;
    }
    ::closedir(dir);
    return pids;
}

// The start of pid that recordEngineStart noted, empty when the record names
// another pid or there is none (a record of an earlier version).
QByteArray recordedEngineStart(qint64 pid)
{
    const QString path = CGlobal::engineStartRecordPath();
    if (!safepath::checkOwnFile(path))
        return QByteArray();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QList<QByteArray> words = file.read(256).simplified().split(' ');
    if (words.size() != 2 || words.at(0).toLongLong() != pid)
        return QByteArray();
    return words.at(1);
}

// The listing's column layout: where the command starts (the offset of the
// header's last column) and which column holds the pid.
struct ListingColumns
{
    int commandAt = -1;
    int pidColumn = -1;
    int userColumn = -1;
};

ListingColumns columnsOf(const QString& header)
{
    ListingColumns columns;
    const QStringList words = header.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return columns;
    columns.pidColumn = words.indexOf(QStringLiteral("PID"));
    columns.userColumn = words.indexOf(QStringLiteral("UID")) >= 0 ? words.indexOf(QStringLiteral("UID"))
                                                                   : words.indexOf(QStringLiteral("USER"));
    columns.commandAt = header.lastIndexOf(words.last());
    return columns;
}

} // namespace

QStringList wynglobal::engineFolders()
{
    QStringList folders;
    const QSharedPointer<CHIntent> main = CRecordFile::read(RecordName::Main);
    if (main)
    {
        bool ok = false;
        const QString staging = main->gs(QStringLiteral("StagingDirectory"), ok);
        if (ok && staging.startsWith(QLatin1Char('/')))
            folders << QDir::cleanPath(staging);
    }
    folders << safepath::installedStagingFolder() << safepath::defaultStagingFolder();
    folders << QDir::cleanPath(WYN_INSTALL_PATH);
    // An executable's link names the file with the links on its way resolved.
    for (const QString& folder : QStringList(folders))
    {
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
    const QString cleaned = QDir::cleanPath(path);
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
    if (columns.commandAt < 0)
        return false;
    for (int i = 1; i < lines.size(); ++i)
    {
        const QString& line = lines.at(i);
        if (line.size() <= columns.commandAt)
            continue;
        if (pid > 0)
        {
            const QStringList words = line.simplified().split(QLatin1Char(' '));
            if (columns.pidColumn < 0 || words.value(columns.pidColumn).toLongLong() != pid)
                continue;
        }
        const QString program = line.mid(columns.commandAt).simplified().section(QLatin1Char(' '), 0, 0);
        if (isEngineProgramPath(program, folders))
            return true;
    }
    return false;
}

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
        if (user != QLatin1String("root") && user != QLatin1String("0"))
            continue;
        const QStringList command = line.mid(columns.commandAt).simplified().split(QLatin1Char(' '));
        if (QFileInfo(command.value(0)).fileName() != QLatin1String("wyn"))
            continue;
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
    if (process.state() != QProcess::NotRunning)
    {
        const qint64 pid = process.processId();
        if (pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        process.kill();
        process.waitForFinished(5000);
    }
}

// Spawns argv in a new process group with the given standard streams set up
// and waits for it; past timeoutMs the group is killed. Returns the raw wait
// status, or -1 when it did not start.
int spawnAndWait(std::vector<char*>& argv, bool usePath, bool quietOutput, int timeoutMs, bool& timedOut)
{
    timedOut = false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (quietOutput)
    {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = -1;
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
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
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
            while (waitpid(child, &status, 0) < 0 && errno == EINTR)
            {
            }
            break;
        }
        if (pidFd >= 0)
        {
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
    if (input)
        process.write(*input + '\n');
    const int limit = hostCommandWait(timeoutMs);
    if (!process.waitForFinished(limit))
    {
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
    return true;
}

} // namespace

int wynglobal::boundedWait(int timeoutMs, int limitMs)
{
    return timeoutMs < 0 ? limitMs : timeoutMs;
}

QString wynglobal::shellQuote(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString wynglobal::shellWord(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    return plain.match(path).hasMatch() ? path : shellQuote(path);
}

int wynglobal::runProgramStatus(const QString& program, const QStringList& args, int timeoutMs)
{
    QByteArrayList storage;
    storage << QFile::encodeName(program);
    for (const QString& arg : args)
        storage << arg.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    bool timedOut = false;
    const int limit = hostCommandWait(timeoutMs);
    const int status = spawnAndWait(argv, true, true, limit, timedOut);
    if (timedOut)
        reportKilled(QStringList(QStringList() << program << args).join(' '), limit);
    return status;
}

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

int wynglobal::decodeWaitStatus(int status)
{
    const int low = status & 0x7f;
    if (low == 0)
        return (status >> 8) & 0xff;
    if (low == 0x7f)
        return 1;
    return low;
}

bool CGlobal::runProcess(QString workDir, QString program, QStringList args, int timeoutMs)
{
    CGroupProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TERM"), QStringLiteral("vt100"));
    process.setProcessEnvironment(env);
    return startAndWait(process, workDir, program, args, timeoutMs, false);
}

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
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!startAndWait(process, workDir, program, args, timeoutMs, false))
        return false;
    out = process.readAllStandardOutput().trimmed();
    err.clear();
    return true;
}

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
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached(&pid);
}

int CGlobal::executeSystemCommand(QString command, bool log, int timeoutMs)
{
    bool timedOut = false;
    const int status = wynglobal::runShellStatus(command.toLatin1(), timeoutMs, timedOut);
    if (log)
        WYN_INFO(QString("System command completed with return code (%1)").arg(status));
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
        const bool started = process.state() != QProcess::NotRunning;
        killAndReap(process);
        if (started)
            reportKilled(command, kShellWaitMs);
        WYN_ERROR(QString("Failed to exec %1.").arg(command));
        return false;
    }
    out = process.readAllStandardOutput().trimmed();
    const int exitCode = process.exitCode();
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
    if (removeOutputFile && !isNullDevice && QFile::exists(outputFile))
        deleteFile(outputFile);
    // The file name is quoted so that it can only ever name the output file.
    const QString line = command + QString(" > %1").arg(wynglobal::shellWord(outputFile));
    bool timedOut = false;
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

bool CGlobal::isProcessRunning(qint64 pid)
{
    if (kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno != ESRCH;
}

bool CGlobal::checkInstanceisRunninginLinux(QString name)
{
    return anyInstanceRunning(QStringList() << name);
}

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
    if (!hostHasProc())
    {
        // ESXi: no owner and no executable to look at; the listing's program
        // word must be an engine program inside the agent's folders.
        QByteArray listing;
        return CGlobal::runProcess(QString(), QStringLiteral("ps"), QStringList(), listing, kListingWaitMs) &&
               wynglobal::listingShowsEngine(listing, folders, 0);
    }
    const qint64 self = ::getpid();
    for (const qint64 pid : hostProcesses())
    {
        if (pid != self && rootEngineProcess(pid, folders))
            return true;
    }
    return false;
}

bool CGlobal::isEngineProcess(qint64 pid)
{
    if (pid <= 0 || !isProcessRunning(pid))
        return false;
    const QStringList folders = wynglobal::engineFolders();
    if (!hostHasProc())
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
    const QByteArray recorded = recordedEngineStart(pid);
    return recorded.isEmpty() || recorded == processStartStamp(pid);
}

bool CGlobal::runsAsRoot(qint64 pid)
{
    if (pid <= 0)
        return false;
    const QList<QByteArray> lines = readProcFile(procFile(pid, "status")).split('\n');
    for (const QByteArray& line : lines)
    {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        if (ids.size() != 4)
            return false;
        for (const QByteArray& id : ids)
            if (id != "0")
                return false;
        return true;
    }
    return false;
}

QByteArray CGlobal::processStartStamp(qint64 pid)
{
    // Its start in clock ticks since the boot, and the boot: a later process with the same pid, in
    // this boot or another, has another stamp.
    const CProcessIdentity process = CProcessIdentity::of(pid);
    if (!process.isValid())
        return QByteArray();
    const QByteArray boot = readProcFile(QStringLiteral("/proc/sys/kernel/random/boot_id"), 64).trimmed();
    return QByteArray::number(process.startTicks()) + '@' + boot;
}

QString CGlobal::engineStartRecordPath()
{
    return WYN_RECORD_FOLDER + QStringLiteral("CVNTARQPID.start");
}

bool CGlobal::recordEngineStart(qint64 pid)
{
    const QByteArray stamp = processStartStamp(pid);
    if (pid <= 0 || stamp.isEmpty())
        return false;
    return CAtomicFile::replace(engineStartRecordPath(), QByteArray::number(pid) + ' ' + stamp + '\n', 0600);
}

bool CGlobal::checkCVNWYNInstanceisRunninginLinux(int& serviceCount, int& onDemandCount)
{
    serviceCount = 0;
    onDemandCount = 0;
    if (!hostHasProc())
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
    for (const qint64 pid : hostProcesses())
    {
        QString executable;
        QString started;
        if (!rootProcessFiles(pid, executable, started) || !programs.contains(executable))
            continue;
        // The role of a process that is the agent is its own first argument.
        const QList<QByteArray> arguments = readProcFile(procFile(pid, "cmdline")).split('\0');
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
    return checkCVNWYNInstanceisRunninginLinux(serviceCount, onDemandCount) && serviceCount >= 1;
}

int CGlobal::lockRunningCVNToolsInstance(InstanceToCheck)
{
    return 0;
}

int CGlobal::unlockFileForConcurrency(InstanceToCheck)
{
    return 0;
}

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

// Lock files are root's and 0600: nobody else can open one to hold it.
const CFileLock::Kind CGlobal::ServiceLockKind = {"service lock", "service.lock", CFileLock::Nesting::None,
                                                  false, 0600};
const CFileLock::Kind CGlobal::OnDemandLockKind = {"on-demand lock", "ondemand.lock",
                                                   CFileLock::Nesting::None, false, 0600};

QString CGlobal::instanceLockPath(InstanceToCheck instance)
{
    QDir folder = g_wynBinDir;
    if (!folder.cdUp())
        return QString();
    return folder.absoluteFilePath(
        QLatin1String(instance == WYN_ONDEMAND_INSTANCE ? OnDemandLockKind.file : ServiceLockKind.file));
}

int CGlobal::lockFileForConcurrency(InstanceToCheck instance)
{
    WYN_INFO(QStringLiteral("In lockFileForConcurrency\n"));
    const bool onDemand = instance == WYN_ONDEMAND_INSTANCE;
    const QString lockPath = instanceLockPath(instance);
    if (lockPath.isEmpty())
        WYN_ERROR(QStringLiteral("Unable to get temp path"));
    WYN_INFO(QString("lockFile = [%1]").arg(lockPath));
    if (onDemand)
        WYN_INFO(QStringLiteral("Inside the Ondemand lock attempt"));
    // Held for the rest of the process's life; its note names the holder, so
    // that another process can tell which one runs before any pid file says so.
    static std::vector<std::unique_ptr<CFileLock>> held;
    auto lock = std::make_unique<CFileLock>(onDemand ? OnDemandLockKind : ServiceLockKind, lockPath);
    // The service waits a moment: a look by another process (a status query
    // of a start that waits for it) holds the file for an instant.
    const CFileLock::Result result = lockPath.isEmpty() ? CFileLock::Failed
                                     : onDemand         ? lock->tryLock()
                                                        : lock->lock(kServiceLockTakeMs);
    if (result == CFileLock::Taken)
    {
        // The service's note is its identity, so that a stop signals this
        // process and never one that got its pid later.
        if (onDemand)
            (void)lock->notePid();
        else
            (void)lock->writeNote(CProcessIdentity::self().toText().toLatin1() + '\n');
        (onDemand ? m_fdOnDemandLockFile : m_fdServiceLockFile) = lock->descriptor();
        WYN_INFO(onDemand ? QString("Locked the on demand file lock=%1").arg(lockPath)
                          : QString("Locked the service file lock=%1").arg(lockPath));
        held.push_back(std::move(lock));
        return 0;
    }
    (onDemand ? m_fdOnDemandLockFile : m_fdServiceLockFile) = -1;
    if (result == CFileLock::HeldElsewhere)
        WYN_ERROR(onDemand ? QString("Could not lock ondemand lock file=%1").arg(lockPath)
                           : QString("Could not lock service lock file=%1").arg(lockPath));
    else
        WYN_ERROR(QString("Unable to create %1 file: %2").arg(lockPath, lock->error()));
    return 1;
}

qint64 CGlobal::serviceHolderPid(bool& held, QString& error)
{
    const QString lockPath = instanceLockPath(WYN_SERVICE_INSTANCE);
    held = false;
    if (lockPath.isEmpty())
    {
        error = QStringLiteral("Unable to get temp path");
        return 0;
    }
    // Looked at without making it: no file, no service.
    static const CFileLock::Kind look = {ServiceLockKind.name, ServiceLockKind.file, CFileLock::Nesting::None,
                                         false, 0};
    const CFileLock::Result result = CFileLock::heldElsewhere(look, lockPath, &error);
    if (result == CFileLock::Failed || result == CFileLock::Absent)
        return 0;
    held = result == CFileLock::HeldElsewhere;
    if (!held)
        return 0;
    const QByteArray note = CFileLock::readNote(lockPath);
    const CProcessIdentity identity = CProcessIdentity::fromText(QString::fromLatin1(note));
    return identity.isValid() ? identity.pid() : CFileLock::pidOf(note);
}

CProcessIdentity CGlobal::serviceHolder(bool& held, QString& error)
{
    held = false;
    error.clear();
    (void)serviceHolderPid(held, error);
    if (!held)
        return CProcessIdentity();
    const CProcessIdentity noted = CProcessIdentity::fromText(
        QString::fromLatin1(CFileLock::readNote(instanceLockPath(WYN_SERVICE_INSTANCE))));
    return noted.isValid() && noted.isRunning() ? noted : CProcessIdentity();
}

bool CGlobal::closeStandardFds()
{
    WYN_INFO(QStringLiteral("CVNTools: closeStandardFds\n"));
    return true;
}
