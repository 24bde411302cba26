/*
 * Has the adapter forget the stored Nimo certificate and turns its result into a message and an
 * exit code, next to a separate check of the deploy state.
 */
#include "deletecertificatecommandexecutor.h"

#include "constants.h"
#include "servicecommandrules.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"

CDeleteCertificateCommandExecutor::CDeleteCertificateCommandExecutor(bool consoleOff, bool silent,
                                                                     CWYNMetadataInterface& metadata,
                                                                     CZRVAdapter& adapter)
    : CCommandExecutor(consoleOff, silent, metadata), adapter(adapter)
{
}

CDeleteCertificateCommandExecutor::~CDeleteCertificateCommandExecutor() = default;

bool CDeleteCertificateCommandExecutor::isCommandAllowed()
{
    // The same stored value and the same rule decide whether Nimo credentials may be cleared, so a
    // change to one of the two refusals probably concerns the other.
    const QString state = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (CServiceCommandRules::isDeployStepRunning(state))
    {
        printUserMessage(
            QString("Current deploy status is %1. Nimo certificates cannot be cleared in this state")
                .arg(state),
            true, true, Information, 0);
        return false;
    }
    return true;
}

int CDeleteCertificateCommandExecutor::execute()
{
    // The adapter does the removal, not the metadata object: its class also saves the certificate
    // when one is added.
    if (adapter.removeNimoCertificate() == 0)
    {
        printUserMessage(QStringLiteral("Removed Nimo certificate details from database."), true, true,
                         Information, 0);
        return 0;
    }
    printUserMessage(QStringLiteral("Unable to remove Nimo certificate details from database."), true, true,
                     Information, 0);
    return 1;
}
