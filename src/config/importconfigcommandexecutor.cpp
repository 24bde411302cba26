#include "importconfigcommandexecutor.h"

#include "command.h"
#include "global.h"

CImportConfigCommandExecutor::CImportConfigCommandExecutor(bool consoleOff, bool silent,
                                                           CWYNMetadataInterface& metadata,
                                                           QList<QSharedPointer<CHIntent>> parameterList,
                                                           QSharedPointer<CCommandExecutor> setExecutor,
                                                           bool importEverything, bool offlineEnvironment)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata), m_parameterList(parameterList),
      m_setExecutor(setExecutor), m_importEverything(importEverything),
      m_offlineEnvironment(offlineEnvironment)
{
    CCommand::initSetCommandParamHash(m_publicParameterHash, m_internalParameterHash);
}

CImportConfigCommandExecutor::~CImportConfigCommandExecutor() = default;

bool CImportConfigCommandExecutor::isCommandAllowed()
{
    return false;
}

int CImportConfigCommandExecutor::execute()
{
    WYN_ERROR(QStringLiteral("The import command is not built yet"));
    return 1;
}
