#include "installcommandexecutor.h"

#include "global.h"
#include "securityutility.h"

CInstallCommandExecutor::CInstallCommandExecutor(
    bool consoleOff, bool silent, CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
    CZRVInterface& dataInterface, QSharedPointer<CCommandExecutor> stageExecutor,
    QSharedPointer<CCommandExecutor> rebootExecutor, QSharedPointer<CCommandExecutor> registerExecutor,
    QSharedPointer<CCommandExecutor> verifyExecutor, QSharedPointer<CSecurityUtility> securityUtility,
    bool rebootAfterDeploy, bool offline)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata), m_adapter(adapter),
      m_dataInterface(dataInterface), m_stageExecutor(stageExecutor), m_rebootExecutor(rebootExecutor),
      m_registerExecutor(registerExecutor), m_verifyExecutor(verifyExecutor),
      m_securityUtility(securityUtility), m_rebootAfterDeploy(rebootAfterDeploy), m_offline(offline)
{
}

CInstallCommandExecutor::~CInstallCommandExecutor() = default;

bool CInstallCommandExecutor::isCommandAllowed()
{
    return false;
}

int CInstallCommandExecutor::execute()
{
    WYN_ERROR(QStringLiteral("The deployment engine adapter is not in this build; deploy not performed"));
    return RC_FAILURE;
}
