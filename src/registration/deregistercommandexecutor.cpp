#include "deregistercommandexecutor.h"

#include "constants.h"
#include "cvntoolslinuxservicemanager.h"
#include "global.h"
#include "logger.h"
#include "servicecommandrules.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <csignal>
#include <stdexcept>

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
    if (this->serviceManager.isNull())
        throw std::runtime_error(Rules::NullServiceManagerText);
}

CDeregisterCommandExecutor::~CDeregisterCommandExecutor() = default;

bool CDeregisterCommandExecutor::isCommandAllowed()
{
    return true;
}

CDeregisterCommandExecutor::LockHolder CDeregisterCommandExecutor::stopLockHolder()
{
    bool held = false;
    QString error;
    const qint64 holder = CGlobal::serviceHolderPid(held, error);
    if (!error.isEmpty())
    {
        printUserMessage(QStringLiteral("%1; whether a WYN service runs cannot be told. Nothing was removed. "
                                        "Service deregistration failed")
                             .arg(error),
                         true, true, Error, 7);
        Rules::postAudit(QStringLiteral("WYN service deregistration failed"));
        return StillRunning;
    }
    if (!held)
        return NoneRan;
    // The service holds its instance lock from its first moment, before its
    // pid file or the init script says anything: the lock's note names it.
    if (holder <= 0 || !CCVNToolsLinuxServiceManager::isAgentServiceProcess(holder) ||
        ::kill(static_cast<pid_t>(holder), SIGUSR1) != 0)
    {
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
        serviceLeftRunning = true;
        return 1;
    }
    // An installed service that is not running has nothing to stop, but its
    // script must still go, or the host starts the agent again at boot. One
    // stopped by its lock has ended.
    if (holder == NoneRan && serviceManager->getServiceStatus() != Rules::Stopped)
    {
        const int stopped = serviceManager->stopService();
        if (stopped != 0)
        {
            printUserMessage(QStringLiteral("Failed to stop service. Service deregistration failed"), true,
                             true, Information, 7);
            Rules::postAudit(QStringLiteral("WYN failed to stop its service. Service deregistration failed"));
            serviceRemovalFailed = true;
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
    const int removed = serviceManager->unInstallService();
    if (removed != 0)
    {
        printUserMessage(QStringLiteral("Service deregistration failed"), true, true, Information, 7);
        Rules::postAudit(QStringLiteral("WYN service deregistration failed"));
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
        const int status = serviceManager->getServiceStatus();
        if (status != Rules::Running && status != Rules::StopPending)
            return true;
        if (waited.elapsed() >= afterStopMs)
            return false;
        CGlobal::sleep(StopLookIntervalMs);
    }
}

void CDeregisterCommandExecutor::removeLockFiles()
{
    QDir folder = CGlobal::g_wynBinDir;
    if (!folder.cdUp())
    {
        WYN_INFO(QString("Unable to access folder  %1").arg(CGlobal::g_wynBinDir.absolutePath()));
        return;
    }
    for (const char* name : {"service.lock", "ondemand.lock", "nimorest.lock"})
    {
        const QString path = folder.absoluteFilePath(QLatin1String(name));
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
    int result = removeService();
    if (!removeProvider || serviceLeftRunning)
        return result;

    QString error;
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
    if (deleteLockFiles)
        removeLockFiles();
    return result;
}
