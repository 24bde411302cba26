#include "deregistercommandexecutor.h"

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "servicecommandrules.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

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

int CDeregisterCommandExecutor::removeService()
{
    // An installed service that is not running has nothing to stop, but its
    // script must still go, or the host starts the agent again at boot.
    if (serviceManager->getServiceStatus() != Rules::Stopped)
    {
        const int stopped = serviceManager->stopService();
        if (stopped != 0)
        {
            printUserMessage(QStringLiteral("Failed to stop service. Service deregistration failed"), true,
                             true, Information, 7);
            Rules::postAudit(QStringLiteral("WYN failed to stop its service. Service deregistration failed"));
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
            result = 0;
        }
        else
            printUserMessage(QStringLiteral("Failed to remove the WYN ZRV Provider"), true, true, Error, 0);
    }
    if (deleteLockFiles)
        removeLockFiles();
    return result;
}
