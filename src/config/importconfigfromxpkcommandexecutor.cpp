#include "importconfigfromxpkcommandexecutor.h"

#include "command.h"
#include "global.h"

CImportConfigFromXPKCommandExecutor::CImportConfigFromXPKCommandExecutor(
    bool consoleOff, bool silent, CWYNMetadataInterface& metadata, CZRVAdapter& zrvAdapter,
    CZRVInterface& zrvInterface, QList<QSharedPointer<CHIntent>> parameterList,
    QSharedPointer<CCommandExecutor> setExecutor)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadataCopy(metadata), m_zrvInterface(zrvInterface),
      m_zrvAdapter(zrvAdapter), m_parameterList(parameterList), m_setExecutor(setExecutor)
{
    CCommand::initSetCommandParamHash(m_publicParameterHash, m_internalParameterHash);
}

CImportConfigFromXPKCommandExecutor::~CImportConfigFromXPKCommandExecutor() = default;

bool CImportConfigFromXPKCommandExecutor::isCommandAllowed()
{
    return false;
}

int CImportConfigFromXPKCommandExecutor::execute()
{
    WYN_ERROR(QStringLiteral("The import from the bundle is not built yet"));
    return 1;
}
