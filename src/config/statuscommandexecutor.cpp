#include "statuscommandexecutor.h"

#include "global.h"

CStatusCommandExecutor::CStatusCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                               bool offlineEnvironment, bool serverSettings)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata),
      m_offlineEnvironment(offlineEnvironment), m_serverSettings(serverSettings)
{
}

CStatusCommandExecutor::~CStatusCommandExecutor() = default;

bool CStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

int CStatusCommandExecutor::execute()
{
    WYN_ERROR(QStringLiteral("The status command is not built yet"));
    return 1;
}
