#include "configurecommandexecutor.h"

#include "global.h"

const char* const CConfigureCommandExecutor::SignatureFolder = "/opt/wyn/signature_files/";
const char* const CConfigureCommandExecutor::KeyringFolder = "/etc/config/wyn/configurekeys/";

CConfigureCommandExecutor::CConfigureCommandExecutor(bool consoleOff, bool silent,
                                                     QList<QSharedPointer<CHIntent>> parameters,
                                                     CWYNMetadataInterface& facade,
                                                     CZRVInterface& dataInterface, CZRVAdapter& adapter,
                                                     bool offlineEnvironment, bool serverSettings)
    : CConfigureCommandExecutor(consoleOff, silent, parameters, facade, dataInterface, adapter,
                                offlineEnvironment, serverSettings, MountRetryWaitMs, EjectWaitMs)
{
}

CConfigureCommandExecutor::CConfigureCommandExecutor(bool consoleOff, bool silent,
                                                     QList<QSharedPointer<CHIntent>> parameters,
                                                     CWYNMetadataInterface& facade,
                                                     CZRVInterface& dataInterface, CZRVAdapter& adapter,
                                                     bool offlineEnvironment, bool serverSettings,
                                                     int mountRetryWaitMs, int ejectWaitMs)
    : CCommandExecutor(consoleOff, silent, facade), m_dataInterface(dataInterface), m_adapter(adapter),
      m_offlineEnvironment(offlineEnvironment), m_serverSettings(serverSettings), m_biosRequested(false),
      m_localStorageRequested(false), m_stageRequested(false), m_parameters(parameters),
      m_mountRetryWaitMs(mountRetryWaitMs), m_ejectWaitMs(ejectWaitMs)
{
}

CConfigureCommandExecutor::~CConfigureCommandExecutor() = default;

bool CConfigureCommandExecutor::isCommandAllowed()
{
    return false;
}

int CConfigureCommandExecutor::execute()
{
    WYN_ERROR(QStringLiteral("The configure command is not built yet"));
    return 1;
}
