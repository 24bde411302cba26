// CGlobal: running programs, probing processes and the instance lock files.

#include "global.h"

#include "global_p.h"
#include "logger.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegExp>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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
// blank or the line end); one listing for all of them.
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
    return anyInstanceRunning(engineProgramNames());
}

bool CGlobal::isEngineProcess(qint64 pid)
{
    if (pid <= 0 || !isProcessRunning(pid))
        return false;
    const QString folder = QStringLiteral("/proc/%1").arg(pid);
    QStringList candidates;
    candidates << QFileInfo(QFile::symLinkTarget(folder + QStringLiteral("/exe"))).fileName();
    QFile cmdline(folder + QStringLiteral("/cmdline"));
    if (cmdline.open(QIODevice::ReadOnly))
    {
        // The program, or the script its interpreter runs.
        const QList<QByteArray> words = cmdline.readAll().split('\0');
        for (int i = 0; i < qMin(2, words.size()); ++i)
            candidates << QFileInfo(QFile::decodeName(words.at(i))).fileName();
    }
    for (const QString& candidate : candidates)
    {
        if (!candidate.isEmpty() && engineProgramNames().contains(candidate))
            return true;
    }
    return false;
}

bool CGlobal::checkCVNWYNInstanceisRunninginLinux(int& serviceCount, int& onDemandCount)
{
    serviceCount = 0;
    onDemandCount = 0;
    QByteArray listing;
    if (!runProcess(QString(), QStringLiteral("ps"),
                    QStringList() << QStringLiteral("-fC") << QStringLiteral("wyn"), listing, kListingWaitMs))
        return false;
    const QStringList lines = QString::fromLocal8Bit(listing).split('\n');
    for (const QString& raw : lines)
    {
        const QString line = raw.simplified();
        const int at = line.lastIndexOf(QStringLiteral("wyn"), -1, Qt::CaseInsensitive);
        if (at < 0)
            continue;
        const QString rest = line.mid(at).trimmed();
        if (rest.contains('/'))
        {
            const QStringList pieces = rest.split('/');
            if (pieces.value(0).trimmed() == QLatin1String("wyn") &&
                pieces.value(1).trimmed() == QLatin1String("svc"))
                ++serviceCount;
        }
        else if (rest.contains('-'))
        {
            if (rest.split('-').value(0).trimmed() == QLatin1String("wyn"))
                ++onDemandCount;
        }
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

const CFileLock::Kind CGlobal::ServiceLockKind = {"service lock", "service.lock", CFileLock::Nesting::None,
                                                  false, 0700};
const CFileLock::Kind CGlobal::OnDemandLockKind = {"on-demand lock", "ondemand.lock",
                                                   CFileLock::Nesting::None, false, 0700};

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
    const CFileLock::Result result = lockPath.isEmpty() ? CFileLock::Failed : lock->tryLock();
    if (result == CFileLock::Taken)
    {
        (void)lock->notePid();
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
    return held ? CFileLock::pidOf(CFileLock::readNote(lockPath)) : 0;
}

bool CGlobal::closeStandardFds()
{
    WYN_INFO(QStringLiteral("CVNTools: closeStandardFds\n"));
    return true;
}
