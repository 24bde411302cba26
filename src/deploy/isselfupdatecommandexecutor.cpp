/*
 * Answers, with one printed word, whether the metadata marks the present deployment as a
 * self-update; the flag is only read, and because isCommandAllowed() grants every call, execute()
 * runs it without looking at the result.
 */
#include "isselfupdatecommandexecutor.h"

#include "constants.h"
#include "wynmetadatainterface.h"

CIsSelfUpdateCommandExecutor::CIsSelfUpdateCommandExecutor(bool consoleOff, bool silent,
                                                           CWYNMetadataInterface& metadata)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata)
{
}

CIsSelfUpdateCommandExecutor::~CIsSelfUpdateCommandExecutor() = default;

bool CIsSelfUpdateCommandExecutor::isCommandAllowed()
{
    return true;
}

int CIsSelfUpdateCommandExecutor::execute()
{
    isCommandAllowed();
    const bool selfUpdate = m_metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
    printUserMessage(selfUpdate ? QStringLiteral("yes") : QStringLiteral("no"), true, true, Information, 0);
    // A question, not a completed command: the exit status stays 1.
    return RC_FAILURE;
}
