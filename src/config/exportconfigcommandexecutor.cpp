#include "exportconfigcommandexecutor.h"

#include "global.h"

CExportConfigCommandExecutor::CExportConfigCommandExecutor(bool consoleOff, bool silent, bool internalUse,
                                                           CWYNMetadataInterface& md,
                                                           QList<QSharedPointer<CHIntent>> params,
                                                           bool includeInternalState)
    : CCommandExecutor(consoleOff, silent, md), m_internalUse(internalUse),
      m_includeInternalState(includeInternalState), m_metadata(md), m_parameters(params)
{
}

CExportConfigCommandExecutor::~CExportConfigCommandExecutor() = default;

bool CExportConfigCommandExecutor::isCommandAllowed()
{
    return true;
}

int CExportConfigCommandExecutor::execute()
{
    WYN_ERROR(QStringLiteral("The export command is not built yet"));
    return 1;
}
