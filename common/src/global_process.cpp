// CGlobal: running programs, probing processes and the instance lock files.

#include "global.h"

#include "global_p.h"
#include "logger.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegExp>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>
#include <sys/types.h>
#include <unistd.h>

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

// A child that outlived its time-out is killed and reaped before the call ends.
void killAndReap(QProcess& process)
{
    if (process.state() != QProcess::NotRunning)
    {
        process.kill();
        process.waitForFinished(5000);
    }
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
    if (!process.waitForFinished(timeoutMs))
    {
        if (logTimeout)
            WYN_INFO(QString("Timeout occurred = %1 \n").arg(timeoutMs));
        killAndReap(process);
        return false;
    }
    return true;
}

} // namespace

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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    QElapsedTimer clock;
    clock.start();
    for (;;)
    {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
        if (timeoutMs >= 0 && clock.elapsed() > timeoutMs)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return status;
        }
        CGlobal::sleep(20);
    }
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
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TERM"), QStringLiteral("vt100"));
    process.setProcessEnvironment(env);
    return startAndWait(process, workDir, program, args, timeoutMs, false);
}

bool CGlobal::runProcess(QString workDir, QString program, QStringList args, QByteArray& out, int timeoutMs)
{
    QProcess process;
    if (!startAndWait(process, workDir, program, args, timeoutMs, false))
        return false;
    out = process.readAllStandardOutput().trimmed();
    return true;
}

bool CGlobal::runProcess(QString workDir, QString program, QStringList args, QByteArray& out, QByteArray& err,
                         int timeoutMs)
{
    QProcess process;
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
    QProcess process;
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
    QProcess process;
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

int CGlobal::executeSystemCommand(QString command, bool log)
{
    const QByteArray line = command.toLatin1();
    const int status = system(line.constData());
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
    QProcess process;
    process.start(QStringLiteral("sh"), QStringList() << QStringLiteral("-c") << command,
                  QIODevice::ReadWrite);
    if (!process.waitForFinished(kShellWaitMs))
    {
        killAndReap(process);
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
                      bool removeOutputFile)
{
    Q_UNUSED(args);
    const bool isNullDevice = outputFile.endsWith(QStringLiteral("/dev/null"));
    if (removeOutputFile && !isNullDevice && QFile::exists(outputFile))
        deleteFile(outputFile);
    // The file name is quoted so that it can only ever name the output file.
    const QString line = command + QString(" > %1").arg(wynglobal::shellWord(outputFile));
    const QByteArray bytes = line.toUtf8();
    const int status = system(bytes.constData());
    Q_UNUSED(status);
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
    QByteArray listing;
    if (!runProcess(QString(), QStringLiteral("ps"), QStringList(), listing, kListingWaitMs))
        return false;
    const QRegExp expression(name + QStringLiteral("($|\\s)"), Qt::CaseSensitive);
    const QStringList lines = QString::fromLocal8Bit(listing).split('\n');
    for (const QString& line : lines)
    {
        if (expression.indexIn(line.trimmed()) >= 0)
            return true;
    }
    return false;
}

bool CGlobal::checkForRunningCVNTARQInstance()
{
    static const char* const names[] = {"cvntarq_service_x86", "tarq_service_x86", "cvntarq_service_x64",
                                        "tarq_service_x64"};
    for (const char* name : names)
    {
        if (checkInstanceisRunninginLinux(QString::fromLatin1(name)))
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

int CGlobal::lockFileForConcurrency(InstanceToCheck instance)
{
    WYN_INFO(QStringLiteral("In lockFileForConcurrency\n"));
    const bool onDemand = instance == WYN_ONDEMAND_INSTANCE;
    QString lockPath;
    QDir folder = g_wynBinDir;
    if (!folder.cdUp())
    {
        WYN_ERROR(QStringLiteral("Unable to get temp path"));
    }
    else
    {
        lockPath = folder.absoluteFilePath(onDemand ? QStringLiteral("ondemand.lock")
                                                    : QStringLiteral("service.lock"));
    }
    WYN_INFO(QString("lockFile = [%1]").arg(lockPath));
    if (onDemand)
        WYN_INFO(QStringLiteral("Inside the Ondemand lock attempt"));
    const QByteArray path = lockPath.toLocal8Bit();
    const int fd = lockPath.isEmpty() ? -1 : ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0700);
    if (onDemand)
        m_fdOnDemandLockFile = fd;
    else
        m_fdServiceLockFile = fd;
    if (fd < 0)
    {
        WYN_ERROR(QString("Unable to create %1 file").arg(lockPath));
        return 1;
    }
    struct flock lock;
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;
    if (fcntl(fd, F_SETLK, &lock) != 0)
    {
        WYN_ERROR(onDemand ? QString("Could not lock ondemand lock file=%1").arg(lockPath)
                           : QString("Could not lock service lock file=%1").arg(lockPath));
        return 1;
    }
    WYN_INFO(onDemand ? QString("Locked the on demand file lock=%1").arg(lockPath)
                      : QString("Locked the service file lock=%1").arg(lockPath));
    return 0;
}

bool CGlobal::closeStandardFds()
{
    WYN_INFO(QStringLiteral("CVNTools: closeStandardFds\n"));
    return true;
}
