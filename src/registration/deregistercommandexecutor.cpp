/*
 * Takes the agent's service out of the host and, when removeProvider is set, the provider off the
 * controller. In that form execute() takes the deregister lock, waits for other wyn processes,
 * calls removeService(), waits once more and only then removes the provider. removeService() stops
 * a service found by its instance lock, or else one the service manager reports, and then
 * uninstalls it. Two flags carry its outcome back: serviceLeftRunning ends execute() early, and
 * serviceRemovalFailed keeps a provider removal that works from hiding the failure. Each wait
 * counts afterStopMs from its own start.
 */
#include "deregistercommandexecutor.h"

#include "constants.h"
#include "cvntoolslinuxservicemanager.h"
#include "deregisterlock.h"
#include "global.h"
#include "hostlock.h"
#include "logger.h"
#include "servicecommandrules.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <unistd.h>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "src/deregistercommandexecutor"

using Rules = CServiceCommandRules;

CDeregisterCommandExecutor::CDeregisterCommandExecutor(bool consoleOff, bool silent,
                                                       QSharedPointer<CCVNToolsServiceManager> serviceManager,
                                                       QSharedPointer<CCommandExecutor> stopExecutor,
                                                       CZRVAdapter& adapter, CWYNMetadataInterface& metadata,
                                                       bool removeProvider, bool deleteLockFiles,
                                                       int afterStopMs)
    : CCommandExecutor(consoleOff, silent, metadata), serviceManager(serviceManager),
      stopExecutor(stopExecutor), adapter(adapter), removeProvider(removeProvider),
      deleteLockFiles(deleteLockFiles), afterStopMs(afterStopMs)
{
    // Checked once here, so that the other methods can use serviceManager without a null check.
    if (this->serviceManager.isNull())
        throw std::runtime_error(Rules::NullServiceManagerText);
}

CDeregisterCommandExecutor::~CDeregisterCommandExecutor() = default;

// No request state bars a deregistration. What can hold it back is a running service or command,
// and execute() finds that out itself.
bool CDeregisterCommandExecutor::isCommandAllowed()
{
    return true;
}

CDeregisterCommandExecutor::LockHolder CDeregisterCommandExecutor::stopLockHolder()
{
    bool held = false;
    QString error;
    const CProcessIdentity service = CCVNToolsLinuxServiceManager::runningService(held, error);
    const qint64 holder = service.pid();
    // A lock that cannot be looked at counts as a running service: failing here is better than
    // uninstalling under a live one.
    if (!error.isEmpty())
    {
        printUserMessage(QStringLiteral("%1; whether a WYN service runs cannot be told. Nothing was removed. "
                                        "Service deregistration failed")
                             .arg(error),
                         true, true, Error, 7);
        Rules::postAudit(QStringLiteral("WYN service deregistration failed"));
        return StillRunning;
    }
    // A free lock does not mean that no service is installed; removeService() asks the service
    // manager next.
    if (!held)
        return NoneRan;
    // The service holds its instance lock from its first moment, before its
    // pid file or the init script says anything: the lock's note names it.
    if (!service.isValid() || ::kill(static_cast<pid_t>(holder), SIGUSR1) != 0)
    {
        // Reached when the holder cannot be identified, so no signal is sent to a doubtful pid, or
        // when kill() fails, for example with EPERM for lack of rights.
        printUserMessage(
            QStringLiteral("A WYN service (pid %1) holds %2 and could not be stopped; nothing was "
                           "removed. Service deregistration failed")
                .arg(holder)
                .arg(CGlobal::instanceLockPath(WYN_SERVICE_INSTANCE)),
            true, true, Error, 7);
        Rules::postAudit(QStringLiteral("WYN failed to stop its service. Service deregistration failed"));
        return StillRunning;
    }
    WYN_INFO(QStringLiteral("Waiting for the WYN service to stop"));
    QElapsedTimer waited;
    waited.start();
    // The look comes before the time check, so an end during the last sleep still counts. With
    // 60000 ms and a look every 250 ms there are at most about 240 looks.
    for (;;)
    {
        bool stillHeld = false;
        (void)CGlobal::serviceHolderPid(stillHeld, error);
        if (!stillHeld)
            return Ended;
        if (waited.elapsed() >= afterStopMs)
            break;
        CGlobal::sleep(StopLookIntervalMs);
    }
    printUserMessage(QStringLiteral("The WYN service did not stop within %1 seconds; nothing was removed. "
                                    "Service deregistration failed, retry later")
                         .arg(afterStopMs / 1000),
                     true, true, Error, 7);
    Rules::postAudit(QStringLiteral("WYN service did not stop in time. Service deregistration failed"));
    return StillRunning;
}

int CDeregisterCommandExecutor::removeService()
{
    const LockHolder holder = stopLockHolder();
    if (holder == StillRunning)
    {
        // Makes execute() stop before the provider, which a service still running could write to
        // again.
        serviceLeftRunning = true;
        return 1;
    }
    // An installed service that is not running has nothing to stop, but its
    // script must still go, or the host starts the agent again at boot. One
    // stopped by its lock has ended.
    const int status = holder == NoneRan ? serviceManager->getServiceStatus() : int(Rules::Stopped);
    // Every status but Stopped goes through stopService(), NotInstalled included; how a failure
    // counts is decided below.
    if (status != Rules::Stopped)
    {
        const int stopped = serviceManager->stopService();
        if (stopped != 0)
        {
            printUserMessage(QStringLiteral("Failed to stop service. Service deregistration failed"), true,
                             true, Information, 7);
            Rules::postAudit(QStringLiteral("WYN failed to stop its service. Service deregistration failed"));
            // Without an installed service (the on-demand mode) there was
            // nothing to stop: the provider's removal decides the result. A
            // service that exists and could not be stopped keeps it a failure.
            serviceRemovalFailed = status != Rules::NotInstalled;
            // serviceLeftRunning stays false here, so a run that removes the provider still goes
            // on to it after this failure.
            return stopped;
        }
        if (!waitForServiceEnd())
        {
            serviceLeftRunning = true;
            printUserMessage(
                QStringLiteral("The WYN service did not stop within %1 seconds; nothing was removed. "
                               "Service deregistration failed, retry later")
                    .arg(afterStopMs / 1000),
                true, true, Error, 7);
            Rules::postAudit(
                QStringLiteral("WYN service did not stop in time. Service deregistration failed"));
            return 1;
        }
    }
    // A service that was installed but idle comes straight here; the others come only after their
    // end was waited for.
    const int removed = serviceManager->unInstallService();
    if (removed != 0)
    {
        printUserMessage(QStringLiteral("Service deregistration failed"), true, true, Information, 7);
        Rules::postAudit(QStringLiteral("WYN service deregistration failed"));
        // Remembered apart from the return value, because execute() may set its result to 0 after
        // removing the provider.
        serviceRemovalFailed = true;
    }
    else
    {
        printUserMessage(QStringLiteral("Service deregistration successful"), true, true, Information, 7);
        Rules::postAudit(QStringLiteral("WYN service deregistration successful"));
    }
    return removed;
}

bool CDeregisterCommandExecutor::waitForServiceEnd()
{
    WYN_INFO(QStringLiteral("Waiting for the WYN service to stop"));
    QElapsedTimer waited;
    waited.start();
    for (;;)
    {
        // Every status but Running and StopPending counts as ended. The time is checked after the
        // look, so even a limit of 0 ms gets one look.
        const int status = serviceManager->getServiceStatus();
        if (status != Rules::Running && status != Rules::StopPending)
            return true;
        if (waited.elapsed() >= afterStopMs)
            return false;
        CGlobal::sleep(StopLookIntervalMs);
    }
}

QStringList CDeregisterCommandExecutor::otherCommands()
{
    // The walk goes from this process to its parent and on upwards until it reaches pid 0. The set
    // also ends it if a pid comes up twice, which could otherwise loop when pids are reused
    // between reads.
    QSet<qint64> skipped;
    // This process and its ancestors.
    for (qint64 pid = qint64(::getpid()); pid > 0 && !skipped.contains(pid);)
    {
        skipped.insert(pid);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            break;
        // "pid (name) state ppid ...": the name may hold blanks and brackets.
        const QByteArray line = stat.read(1024);
        // The last bracket ends the name. In "42 (a) b) S 7" it stands at index 8, so the text
        // from index 10 on is "S 7" and field 1 gives the parent, 7.
        const int close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // Without a bracket, or with a missing or non-numeric field, pid becomes 0 and the walk
        // ends.
        pid = close < 0 ? 0 : fields.value(1).toLongLong();
    }
    bool held = false;
    QString error;
    // removeService() stops this process itself. Were it not skipped, the first wait, which comes
    // before that stop, would run to its limit on every host with a running service.
    const qint64 service = CGlobal::serviceHolderPid(held, error);
    if (held && service > 0)
        skipped.insert(service);
    QList<qint64> pids;
    // Processes are the folders with a number for a name; others, such as "sys", fail the
    // conversion and drop out.
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (number && pid > 0 && !skipped.contains(pid))
            pids << pid;
    }
    // entryList() sorts names as text, which puts 10 before 9; the message lists the processes by
    // number.
    std::sort(pids.begin(), pids.end());
    QStringList found;
    for (const qint64 pid : pids)
    {
        if (CZRVAdapter::isAgentProcess(pid))
            found << QStringLiteral("%1 (pid %2)").arg(CZRVAdapter::describeProcess(pid)).arg(pid);
    }
    return found;
}

bool CDeregisterCommandExecutor::waitForOtherCommands(const QString& what)
{
    QElapsedTimer waited;
    waited.start();
    bool said = false;
    for (;;)
    {
        // Listed anew at each look, so a command that starts during the wait is waited for too,
        // within the same limit.
        const QStringList others = otherCommands();
        if (others.isEmpty())
            return true;
        const QString names = others.join(QStringLiteral(", "));
        // Said once the wait is more than a moment (a command that is ending).
        if (!said && waited.elapsed() >= CGlobal::kAnnouncedWaitMs)
        {
            said = true;
            printUserMessage(QStringLiteral("Waiting for %1 to end before deregistering (at most %2 seconds)")
                                 .arg(names)
                                 .arg(afterStopMs / 1000),
                             true, true, Information, 0);
        }
        if (waited.elapsed() >= afterStopMs)
        {
            printUserMessage(QStringLiteral("Another wyn command is still running on this host: %1; %2. "
                                            "Service deregistration failed, retry when it has ended")
                                 .arg(names, what),
                             true, true, Error, 7);
            Rules::postAudit(
                QStringLiteral("Another WYN command was still running. Service deregistration failed"));
            return false;
        }
        CGlobal::timeToWait(StopLookIntervalMs);
    }
}

void CDeregisterCommandExecutor::removeLockFiles()
{
    // A copy, because cdUp() changes the folder it is called on and the global one must stay as it
    // is.
    QDir folder = CGlobal::g_wynBinDir;
    if (!folder.cdUp())
    {
        WYN_INFO(QString("Unable to access folder  %1").arg(CGlobal::g_wynBinDir.absolutePath()));
        return;
    }
    for (const char* name : {"service.lock", "ondemand.lock", "nimorest.lock"})
    {
        const QString path = folder.absoluteFilePath(QLatin1String(name));
        // A missing file is passed over. One that cannot be removed is only logged and does not
        // change the command's result.
        if (!QFile::exists(path))
            continue;
        if (QFile::remove(path))
            WYN_INFO(QString("Deleted %1").arg(path));
        else
            WYN_INFO(QString("Failed to delete %1").arg(path));
    }
}

int CDeregisterCommandExecutor::execute()
{
    (void)isCommandAllowed();
    // One administrator's deregistration at a time: a second one would wait
    // for the first as for any other command, and the first for it.
    CFileLock alone(DeregisterLock, CHostLock::path(DeregisterLock));
    // Only the form that removes the provider takes the lock. The lock object lives until
    // execute() returns, and so spans both waits and both removals.
    if (removeProvider)
    {
        if (!alone.take())
        {
            // The pid in the message comes from the note that the holder wrote with notePid().
            const qint64 other = CFileLock::pidOf(CFileLock::readNote(alone.path()));
            printUserMessage(
                alone.refusal(
                    QStringLiteral("Another wyn -deregister (pid %1) is deregistering this host; this "
                                   "one does nothing. Service deregistration failed")
                        .arg(other)),
                true, true, Error, 7);
            return 1;
        }
        (void)alone.notePid();
    }
    // The administrator's deregistration removes the provider: no command that
    // is running may write its pages after that (its next write would register
    // the provider again). The set command's and the deploy trees' run inside
    // such a command and remove only the service.
    if (removeProvider && !waitForOtherCommands(QStringLiteral("nothing was removed")))
        return 1;
    int result = removeService();
    // Of the service failures only serviceLeftRunning stops here; after the others the provider is
    // still removed.
    if (!removeProvider || serviceLeftRunning)
        return result;
    // One started while the service was being stopped.
    if (!waitForOtherCommands(QStringLiteral("the WYN provider was not removed")))
        return 1;

    QString error;
    // Say removeService() returned 3 on a host without an installed service, with
    // serviceRemovalFailed false. Removing the provider turns that 3 into 0; if the namespace does
    // not exist or its removal fails, the 3 stays.
    if (adapter.doesCVNWYNNameSpaceExists(error))
    {
        if (adapter.deregisterCVNToolsNS(error) == 0)
        {
            printUserMessage(QStringLiteral("Successfully removed WYN ZRV Provider"), true, true, Information,
                             0);
            metadata.unInitialize(CVNTOOLS_NS);
            metadata.unInitialize(CVNTOOLS_SETTINGS_NS);
            metadata.unInitialize(CVNTOOLS_SYSTEM_INVENTORY_NS);
            // A service removal that failed stays a failure.
            if (!serviceRemovalFailed)
                result = 0;
        }
        else
            printUserMessage(QStringLiteral("Failed to remove the WYN ZRV Provider"), true, true, Error, 0);
    }
    // Done even when the provider could not be removed, but only after the waits above found no
    // other wyn command running.
    if (deleteLockFiles)
        removeLockFiles();
    return result;
}
