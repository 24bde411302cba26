#include "recovercommandexecutor.h"

#include "global.h"

CRecoverCommandExecutor::CRecoverCommandExecutor(bool consoleOff, bool silent,
                                                 CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                                                 QSharedPointer<CCommandExecutor> deployFinishExecutor)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata), m_adapter(adapter),
      m_deployFinishExecutor(deployFinishExecutor)
{
}

CRecoverCommandExecutor::~CRecoverCommandExecutor() = default;

bool CRecoverCommandExecutor::isCommandAllowed()
{
    return true;
}

int CRecoverCommandExecutor::execute()
{
    WYN_ERROR(QStringLiteral("The deployment engine adapter is not in this build; recovery not performed"));
    return 27;
}
