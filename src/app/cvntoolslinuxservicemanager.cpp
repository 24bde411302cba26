/*
 * Installs, removes, starts, stops and reports on the WYN service of a Linux host, in the
 * init-script or the systemd layout; checkLinuxOSVersion picks the layout for status, install and
 * uninstall. runningService turns the holder of the instance lock into a checked process identity,
 * and both the status and the stop rest on it. startService and stopService note in the object
 * what was asked and of which process, and getServiceStatus reads those notes to tell 12 from 9
 * and 13 from 8. A pending request is therefore known only to the object that made it.
 */
#include "cvntoolslinuxservicemanager.h"

#include "global.h"
#include "logger.h"
#include "processidentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <csignal>
#include <unistd.h>
#include <sys/types.h>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "src/cvntoolslinuxservicemanager"

namespace
{
// Every folder here ends in a slash; path() and systemctl() join folder and name with nothing
// between them.
const QString PackagedFolder = QStringLiteral("/opt/wyn/scripts/");
const QString ScriptName = QStringLiteral("wynd");
const QString UnitName = QStringLiteral("wyn.service");
const QString InitFolder = QStringLiteral("/etc/init.d/");
const QString SystemdScriptFolder = QStringLiteral("/usr/lib/systemd/scripts/");
const QString SystemdUnitFolder = QStringLiteral("/usr/lib/systemd/system/");
const QString ProgramFolder = QStringLiteral("/opt/wyn/bin/");
const QString ProgramName = QStringLiteral("wyn");
const QString ServiceArgument = QStringLiteral("/svc");
const QString PidFile = QStringLiteral("/var/run/wynd.pid");
// By the SysV convention an S link starts the script on entering the run level and a K link stops
// it, in the order of the numbers.
const QStringList RunLevelLinks = {QStringLiteral("/etc/rc.d/rc3.d/S99wynd"),
                                   QStringLiteral("/etc/rc.d/rc5.d/S99wynd"),
                                   QStringLiteral("/etc/rc.d/rc6.d/K15wynd")};

QString path(const QString& folder, const QString& name)
{
    return QStringLiteral("%1%2").arg(folder, name);
}

// The commands are fixed texts; no outside input reaches them.
void runShell(const QString& command)
{
    CGlobal::executeSystemCommand(command);
}

// The shell's outcome is not passed on, so callers look for the copied file afterwards.
void copyInto(const QString& source, const QString& folder)
{
    runShell(QStringLiteral("%1 %2 %3").arg(QStringLiteral("cp -f "), source, folder));
}

void removeFile(const QString& file)
{
    runShell(QStringLiteral("%1 %2").arg(QStringLiteral("rm -f "), file));
}

// The verb "enable" gives "systemctl enable /usr/lib/systemd/system/wyn.service" with all output
// discarded.
QString systemctl(const QString& verb)
{
    return QStringLiteral("%1 %2 %3%4 %5")
        .arg(QStringLiteral("systemctl"), verb, SystemdUnitFolder, UnitName,
             QStringLiteral(">/dev/null 2>&1"));
}

// The pid in the pid file, 0 when it has none; false when the file cannot be read.
bool readPid(qint64& pid)
{
    pid = 0;
    QFile file(PidFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // Only the first line counts: "4711" gives 4711, while an empty or non-numeric line gives 0,
    // which isAgentServiceProcess refuses.
    pid = QString::fromLatin1(file.readLine()).trimmed().toLongLong();
    return true;
}
} // namespace

CCVNToolsLinuxServiceManager::CCVNToolsLinuxServiceManager(CZRVInterface& zrvInterface)
    : m_zrvInterface(zrvInterface)
{
}

CCVNToolsLinuxServiceManager::~CCVNToolsLinuxServiceManager() = default;

// True selects the systemd layout; a host whose details cannot be had gets the init-script layout.
bool CCVNToolsLinuxServiceManager::checkLinuxOSVersion()
{
    QString name;
    QString version;
    if (!CGlobal::getOSDetails(name, version))
        return false;
    bool ok = false;
    const double number = version.trimmed().toDouble(&ok);
    // The fraction is cut off: "7.9" gives 7 and passes the Red Hat test, "6.10" gives 6 and does
    // not. Text that is no plain number counts as 0 and fails both tests.
    const int major = ok ? static_cast<int>(number) : 0;
    return (name == QLatin1String("Red Hat Linux") && major > 6) ||
           (name == QLatin1String("SUSE Linux") && major > 14);
}

bool CCVNToolsLinuxServiceManager::isAgentServiceProcess(qint64 pid)
{
    // Another account may run a copy of the program: only root's counts.
    if (pid <= 0 || !CProcessIdentity::pidInUse(pid) || !CProcessIdentity::everyUidIsRoot(pid))
        return false;
    // The program file it runs; a link target that still exists may pass through linked folders.
    const QString started = CProcessIdentity::executableOf(pid);
    if (started.isEmpty())
        return false;
    const QString canonical = QFileInfo(started).canonicalFilePath();
    const QString executable = canonical.isEmpty() ? started : canonical;
    // A program that is not there gives an empty path, which cannot match, since executable is
    // never empty at this point.
    const QString installed = QFileInfo(path(ProgramFolder, ProgramName)).canonicalFilePath();
    const QString own = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    if (executable != installed && executable != own)
        return false;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    // The kernel separates the arguments with NUL bytes, so "wyn /svc" splits into the program,
    // "/svc" and an empty tail. A process without a command line yields a single empty element,
    // and the size test keeps at(1) in range.
    const QList<QByteArray> arguments = cmdline.readAll().split('\0');
    return arguments.size() > 1 &&
           QString::fromLocal8Bit(arguments.at(1)).contains(ServiceArgument, Qt::CaseInsensitive);
}

namespace
{
// Whether the process is root's and runs the installed program or this one.
bool runsAgentProgram(const CProcessIdentity& process)
{
    // Unlike isAgentServiceProcess this does not look for "/svc" in the command line; the process
    // passed in was found through the service's instance lock.
    if (!process.isValid() || process.entryOwner() != 0)
        return false;
    const QString started = CProcessIdentity::executableOf(process.pid());
    if (started.isEmpty())
        return false;
    const QString canonical = QFileInfo(started).canonicalFilePath();
    const QString executable = canonical.isEmpty() ? started : canonical;
    return executable == QFileInfo(path(ProgramFolder, ProgramName)).canonicalFilePath() ||
           executable == QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
}

bool sameProcess(const CProcessIdentity& a, const CProcessIdentity& b)
{
    // The kernel reuses pids, so the start time has to agree too: pid 4711 started at tick 100 is
    // not pid 4711 started at tick 900. Two invalid identities never match.
    return a.isValid() && b.isValid() && a.pid() == b.pid() && a.startTicks() == b.startTicks();
}

// The status by the pid file alone, where the lock cannot be looked at.
int statusByPidFile(bool stopRequested)
{
    qint64 pid = 0;
    if (!QFile::exists(PidFile) || !readPid(pid) || !CCVNToolsLinuxServiceManager::isAgentServiceProcess(pid))
        return 9;
    // The process is not compared with the signalled one here: after a stop request, a live
    // service named by the pid file counts as still stopping.
    return stopRequested ? 13 : 8;
}
} // namespace

CProcessIdentity CCVNToolsLinuxServiceManager::runningService(bool& held, QString& error)
{
    const QString lockPath = CGlobal::instanceLockPath(WYN_SERVICE_INSTANCE);
    CProcessIdentity holder;
    // A holder notes itself right after taking the lock: a look in between
    // is made again a few times.
    for (int look = 0; look < 20; ++look)
    {
        // Ends at once when the lock is free or its holder is known; otherwise it gives up after
        // 20 looks with 10 ms between them, about 200 ms.
        holder = CGlobal::serviceHolder(held, error);
        if (!held || holder.isValid())
            break;
        const QByteArray note = CFileLock::readNote(lockPath);
        // The note of an earlier version names the pid only.
        if (!CProcessIdentity::fromText(QString::fromLatin1(note)).isValid() && CFileLock::pidOf(note) > 0)
        {
            // A bare pid says nothing about when its process started, so this is whichever process
            // has the pid now; the check at the end decides whether it counts.
            holder = CProcessIdentity::of(CFileLock::pidOf(note));
            break;
        }
        CGlobal::sleep(10);
    }
    // Dropping a foreign holder here, while held stays true, is what keeps stopService from
    // signalling a process that is not the agent's.
    return runsAgentProgram(holder) ? holder : CProcessIdentity();
}

bool CCVNToolsLinuxServiceManager::isServiceInstalledOrRunning()
{
    // A static function has no object to ask for the layout, so a script in either place counts.
    if (QFile::exists(path(InitFolder, ScriptName)) || QFile::exists(path(SystemdScriptFolder, ScriptName)))
        return true;
    bool held = false;
    QString error;
    (void)CGlobal::serviceHolderPid(held, error);
    return held;
}

// The checks run in a fixed order: a missing script gives 10 even if a service still runs, then
// the lock decides, and the request flags only refine its answer. Asking can change the host, as a
// stale pid file is removed on the way.
int CCVNToolsLinuxServiceManager::getServiceStatus()
{
    const bool systemd = checkLinuxOSVersion();
    const QString script = systemd ? path(SystemdScriptFolder, ScriptName) : path(InitFolder, ScriptName);
    if (!QFile::exists(script))
        return 10;
    bool held = false;
    QString error;
    const CProcessIdentity service = runningService(held, error);
    if (!error.isEmpty())
    {
        WYN_ERROR(QStringLiteral("%1; the WYN service's status is read from its pid file").arg(error));
        const int status = statusByPidFile(m_stopRequested);
        if (status == 13)
            WYN_INFO(QStringLiteral("WYN Stop service request pending"));
        return status;
    }
    if (held)
    {
        // The service that was signalled runs until it has ended, although it
        // removes its pid file before its last steps.
        if (m_stopRequested && (!service.isValid() || sameProcess(service, m_signalled)))
        {
            WYN_INFO(QStringLiteral("WYN Stop service request pending"));
            return 13;
        }
        // Also reached with the stop flag still set, when the holder is a different process from
        // the signalled one, such as a service started since.
        return 8;
    }
    qint64 pid = 0;
    // A pid file without a service holding the lock was left by a killed one.
    if (QFile::exists(PidFile) && readPid(pid))
    {
        // The lock is looked at again because a service may have started since the first look;
        // without this its fresh pid file would be deleted.
        bool again = false;
        (void)CGlobal::serviceHolderPid(again, error);
        if (!again)
        {
            WYN_INFO(
                QStringLiteral("The pid file %1 names no running WYN service; removing it").arg(PidFile));
            QFile::remove(PidFile);
        }
    }
    if (m_startRequested && m_started.isRunning())
    {
        // The launched process lives but has not taken the lock yet. Once it ends without doing so
        // the status falls to 9, and whyNotStarted has the explanation.
        WYN_INFO(QStringLiteral("WYN Start service request pending"));
        return 12;
    }
    return 9;
}

// Judges by the start flag and the launched process, not by the lock, so it suits a caller that
// has just seen the service fail to come up. After a successful stop request the flag is off and
// the answer is empty.
QString CCVNToolsLinuxServiceManager::whyNotStarted()
{
    if (!m_startRequested || m_started.isRunning())
        return QString();
    return QStringLiteral("the started service ended without taking its instance lock %1; its run log "
                          "(/var/tmp/wyn/wynservice_N.log) says why")
        .arg(CGlobal::instanceLockPath(WYN_SERVICE_INSTANCE));
}

// Success means that the process was launched, not that the service is up; the status tells that
// later.
int CCVNToolsLinuxServiceManager::startService()
{
    WYN_INFO(QStringLiteral("Start WYN service using command = [%1 %2]\n").arg(ProgramName, ServiceArgument));
    qint64 pid = 0;
    if (CGlobal::runProcessDetached(ProgramFolder, path(ProgramFolder, ProgramName),
                                    QStringList(ServiceArgument), pid))
    {
        // The flags describe the last request.
        m_startRequested = true;
        // Left set, this would make a new service that has not yet noted itself in the lock show
        // as 13.
        m_stopRequested = false;
        m_started = CProcessIdentity::of(pid);
        WYN_INFO(QStringLiteral("Starting WYN service Succeeded"));
        return 0;
    }
    WYN_INFO(QStringLiteral("Starting WYN service failed"));
    return 1;
}

// Returns as soon as the signal is sent, without waiting for the service to end.
int CCVNToolsLinuxServiceManager::stopService()
{
    bool held = false;
    QString error;
    const CProcessIdentity service = runningService(held, error);
    if (!service.isValid())
    {
        // Nothing was signalled: a holder that cannot be told may still run.
        if (!error.isEmpty())
            WYN_INFO(QStringLiteral("%1; the WYN service was not stopped").arg(error));
        else if (held)
            WYN_INFO(QStringLiteral("The holder of %1 is no WYN service of this host; nothing was signalled")
                         .arg(CGlobal::instanceLockPath(WYN_SERVICE_INSTANCE)));
        return 1;
    }
    // SIGUSR1 ends a process that has no handler for it, so it may go only to the identity
    // runningService has just checked.
    if (::kill(static_cast<pid_t>(service.pid()), SIGUSR1) == 0)
    {
        m_stopRequested = true;
        m_startRequested = false;
        m_signalled = service;
        return 0;
    }
    WYN_INFO(QStringLiteral("Stopping WYN service failed with status = %1\n").arg(-1));
    return 1;
}

int CCVNToolsLinuxServiceManager::installService(QString programPath)
{
    // The files come from the packaged folder, wherever the caller's program lies.
    Q_UNUSED(programPath);
    const QString packagedScript = path(PackagedFolder, ScriptName);
    if (checkLinuxOSVersion())
    {
        const QString packagedUnit = path(PackagedFolder, UnitName);
        if (!QFile::exists(packagedUnit))
        {
            WYN_ERROR(QStringLiteral("WYN service script is not present in %1").arg(PackagedFolder));
            return 1;
        }
        // mkdir makes one level only, so the parent folder has to exist.
        for (const QString& folder : {SystemdScriptFolder, SystemdUnitFolder})
            if (!QDir(folder).exists())
                QDir().mkdir(folder);
        copyInto(packagedScript, SystemdScriptFolder);
        copyInto(packagedUnit, SystemdUnitFolder);
        // Comes after the copies because the command names the unit file by its full path.
        runShell(systemctl(QStringLiteral("enable")));
        if (QFile::exists(path(SystemdScriptFolder, ScriptName)) &&
            QFile::exists(path(SystemdUnitFolder, UnitName)))
            return 0;
        WYN_ERROR(
            QStringLiteral("WYN init script name wynd and wyn.service copy to /lib/systemd/scripts/ and  "
                           "/usr/lib/systemd/system/ directory failed\n"));
        return 1;
    }
    if (!QFile::exists(packagedScript))
    {
        WYN_INFO(QStringLiteral("WYN init script is not present in %1").arg(PackagedFolder));
        return 1;
    }
    copyInto(packagedScript, InitFolder);
    if (QFile::exists(path(InitFolder, ScriptName)))
        return 0;
    WYN_INFO(QStringLiteral("WYN init script name wynd copy to /etc/init.d directory failed\n"));
    return 1;
}

int CCVNToolsLinuxServiceManager::unInstallService()
{
    if (checkLinuxOSVersion())
    {
        runShell(systemctl(QStringLiteral("disable")));
        removeFile(path(SystemdScriptFolder, ScriptName));
        removeFile(path(SystemdUnitFolder, UnitName));
        // "rm -f" does not complain about a missing file, so removing an absent service succeeds
        // too; what counts is that neither file is left.
        if (QFile::exists(path(SystemdScriptFolder, ScriptName)) ||
            QFile::exists(path(SystemdUnitFolder, UnitName)))
        {
            WYN_INFO(QStringLiteral("WYN Failed to delete wynd and wyn.service\n"));
            return 1;
        }
        return 0;
    }
    const QString initScript = path(InitFolder, ScriptName);
    if (!QFile::exists(initScript))
        return 0;
    // Removing a link leaves the script it points to, which goes last and alone decides the
    // result.
    for (const QString& link : RunLevelLinks)
        removeFile(link);
    removeFile(initScript);
    if (QFile::exists(initScript))
    {
        WYN_INFO(QStringLiteral("WYN Failed to delete wynd\n"));
        return 1;
    }
    return 0;
}
