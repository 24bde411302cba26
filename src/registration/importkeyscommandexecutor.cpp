/*
 * Takes a folder of public signing keys from the command's parameters, has the security utility
 * import it and tells the user how that went. isCommandAllowed() does more than decide: it also
 * stores the folder in a member that execute() then passes on, so the import has to follow the
 * check.
 */
#include "importkeyscommandexecutor.h"

#include "constants.h"
#include "logger.h"
#include "securityutilitylinux.h"
#include "servicecommandrules.h"
#include "wynmetadatainterface.h"

CImportKeysCommandExecutor::CImportKeysCommandExecutor(bool consoleOff, bool silent,
                                                       CWYNMetadataInterface& metadata,
                                                       CZRVInterface& zrvInterface,
                                                       QSharedPointer<CSecurityUtilityLinux> securityUtility,
                                                       QList<QSharedPointer<CHIntent>> parameters)
    : CCommandExecutor(consoleOff, silent, metadata), zrvInterface(zrvInterface), parameters(parameters),
      securityUtility(securityUtility)
{
    Q_UNUSED(this->zrvInterface);
}

CImportKeysCommandExecutor::~CImportKeysCommandExecutor() = default;

bool CImportKeysCommandExecutor::isCommandAllowed()
{
    bool found = false;
    for (const QSharedPointer<CHIntent>& parameter : parameters)
    {
        // Emptiness alone decides: a null parameter counts as an empty value, and ok is not looked
        // at afterwards.
        bool ok = false;
        const QString value =
            parameter.isNull() ? QString() : parameter->gs(QStringLiteral("parameter_value"), ok);
        if (!value.isEmpty())
        {
            // There is no break, so a later value replaces an earlier one: "/a" followed by "/b"
            // leaves "/b".
            folder = value;
            found = true;
        }
    }
    const QString state = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (CServiceCommandRules::is(state, "Installing"))
    {
        printUserMessage(
            QStringLiteral("The Import of public keys has failed since the status is Installing."), true,
            true, Information, 0);
        return false;
    }
    return found;
}

int CImportKeysCommandExecutor::execute()
{
    // The check runs first because it fills folder. A null security utility ends here as well,
    // before it would be dereferenced below.
    if (!isCommandAllowed() || securityUtility.isNull())
    {
        printUserMessage(
            QStringLiteral("The Import of public keys has failed. The command was not structured correctly."),
            true, true, Information, 0);
        return 1;
    }
    const int result = securityUtility->importPublicKeys(folder, true);
    if (result == 0)
    {
        printUserMessage(QStringLiteral("The Import of the public keys has been successfully done."), true,
                         true, Information, 0);
        return 0;
    }
    // Rejected keys are named one by one before the general failure line; escaping keeps control
    // characters in a key's text out of the output.
    for (const QString& key : securityUtility->keysNotTrusted())
        printUserMessage(QStringLiteral("The public key %1 was not added to the trusted keys.")
                             .arg(CLogger::escapeControls(key)),
                         true, true, Information, 0);
    printUserMessage(QStringLiteral("The Import of public keys has failed. Check Logs for more details."),
                     true, true, Information, 0);
    return result;
}
