#include "verifycommandexecutor.h"

#include "cvntoolsservicemanager.h"
#include "global.h"

CVerifyCommandExecutor::CVerifyCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                               QSharedPointer<CCommandExecutor> deregisterExecutor,
                                               QSharedPointer<CCVNToolsServiceManager> serviceManager,
                                               bool skipRebootDetection, bool force)
    : CCommandExecutor(consoleOff, silent, metadata), m_skipRebootDetection(skipRebootDetection),
      m_forceflag(force), m_metadataInterface(metadata), m_serviceManager(serviceManager),
      m_deregisterExecutor(deregisterExecutor)
{
}

CVerifyCommandExecutor::~CVerifyCommandExecutor() = default;

bool CVerifyCommandExecutor::isCommandAllowed()
{
    return false;
}

int CVerifyCommandExecutor::execute()
{
    WYN_ERROR(QStringLiteral("The deployment engine adapter is not in this build; verify not performed"));
    return RC_FAILURE;
}
