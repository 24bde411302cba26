#include "installfinishcommandexecutor.h"

#include "global.h"

CInstallFinishCommandExecutor::CInstallFinishCommandExecutor(
    bool consoleOff, bool silent, CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
    CZRVInterface& dataInterface, QSharedPointer<CCommandExecutor> rebootExecutor,
    QSharedPointer<CCommandExecutor> registerExecutor, QSharedPointer<CCommandExecutor> verifyExecutor,
    QSharedPointer<CCommandExecutor> registerProviderExecutor,
    QSharedPointer<CCommandExecutor> deployExecutor, QString returnCode, bool doInitialisation,
    bool rebootAfterDeployment, bool offline)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata), m_adapter(adapter),
      m_dataInterface(dataInterface), m_rebootExecutor(rebootExecutor),
      m_registerProviderExecutor(registerProviderExecutor), m_verifyExecutor(verifyExecutor),
      m_registerExecutor(registerExecutor), m_deployExecutor(deployExecutor), m_returnCode(returnCode),
      m_doInitialisation(doInitialisation), m_rebootAfterDeployment(rebootAfterDeployment), m_offline(offline)
{
}

CInstallFinishCommandExecutor::~CInstallFinishCommandExecutor() = default;

bool CInstallFinishCommandExecutor::isCommandAllowed()
{
    return true;
}

int CInstallFinishCommandExecutor::execute()
{
    WYN_ERROR(
        QStringLiteral("The deployment engine adapter is not in this build; deploy finish not performed"));
    return RC_FAILURE;
}
