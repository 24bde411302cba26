/*
 * Has the metadata object remove the stored Nimo credentials and turns its result into a message
 * and an exit code, next to a separate check of the deploy state.
 */
#include "clearnimocredscommandexecutor.h"

#include "constants.h"
#include "servicecommandrules.h"
#include "wynmetadatainterface.h"

CClearNIMOCredsCommandExecutor::CClearNIMOCredsCommandExecutor(bool consoleOff, bool silent,
                                                               CWYNMetadataInterface& metadata)
    : CCommandExecutor(consoleOff, silent, metadata)
{
}

CClearNIMOCredsCommandExecutor::~CClearNIMOCredsCommandExecutor() = default;

bool CClearNIMOCredsCommandExecutor::isCommandAllowed()
{
    // Read afresh at each call, so the answer holds for that moment only; nothing here keeps a
    // deployment from starting afterwards.
    const QString state = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (CServiceCommandRules::isDeployStepRunning(state))
    {
        printUserMessage(
            QString("Current deploy status is %1. Nimo credentials cannot be cleared in this state")
                .arg(state),
            true, true, Information, 0);
        return false;
    }
    return true;
}

int CClearNIMOCredsCommandExecutor::execute()
{
    if (metadata.removeNimoCredentials() == 0)
    {
        printUserMessage(QStringLiteral("Removed Nimo credentials from database."), true, true, Information,
                         0);
        return 0;
    }
    // Printed as Information just like the success message: a caller tells the two apart by the
    // return value.
    printUserMessage(QStringLiteral("Unable to remove Nimo credentials from database."), true, true,
                     Information, 0);
    return 1;
}
