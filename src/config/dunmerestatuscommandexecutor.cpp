#include "dunmerestatuscommandexecutor.h"

#include "global.h"

CDunmereStatusCommandExecutor::CDunmereStatusCommandExecutor(bool consoleOff, bool silent,
                                                             CWYNMetadataInterface& metadata,
                                                             bool offlineEnvironment, bool serverSettings)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata),
      m_offlineEnvironment(offlineEnvironment), m_serverSettings(serverSettings), m_componentCount(0),
      m_agentUpdatableCount(0), m_controllerUpdatableCount(0), m_firmwareUpdatableCount(0),
      m_rebootAfterDeploy(0)
{
}

CDunmereStatusCommandExecutor::~CDunmereStatusCommandExecutor() = default;

bool CDunmereStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

int CDunmereStatusCommandExecutor::execute()
{
    WYN_ERROR(QStringLiteral("The controller-managed status command is not built yet"));
    return 1;
}
