#include "setcommandexecutor.h"

#include "global.h"

CSetCommandExecutor::CSetCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                         QList<QSharedPointer<CHIntent>> parameters,
                                         QSharedPointer<CCommandExecutor> registerExecutor,
                                         QSharedPointer<CCommandExecutor> deregisterExecutor,
                                         QSharedPointer<CCommandExecutor> exportExecutor,
                                         QString applicationFilePath, bool importMode)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata), m_parameters(parameters),
      m_registerExecutor(registerExecutor), m_deregisterExecutor(deregisterExecutor),
      m_exportExecutor(exportExecutor), m_applicationFilePath(applicationFilePath), m_importMode(importMode),
      m_selfUpdateRequested(false)
{
}

CSetCommandExecutor::~CSetCommandExecutor() = default;

void CSetCommandExecutor::setParameterList(QList<QSharedPointer<CHIntent>> parameters)
{
    m_parameters = parameters;
}

int CSetCommandExecutor::execute()
{
    WYN_ERROR(QStringLiteral("The set command is not built yet"));
    return 1;
}
