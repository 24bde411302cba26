/*
 * Sets up certificate login for the controller. execute() drives the order: isCommandAllowed()
 * checks the controller's generation and firmware, the certificate path comes from the command's
 * first parameter, and the key path and password are asked for at the terminal. The three strings
 * are kept as members and handed over to addCertificateToDB(), which gives them to the adapter,
 * tests the connection and stores them only if it works. So that method must not run before the
 * members are filled.
 */
#include "addcertificatecommandexecutor.h"

#include "global.h"
#include "logger.h"
#include "terminalprompt.h"
#include "zrvadapter.h"

#include <QFileInfo>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "src/addcertificatecommandexecutor"

namespace
{
// Certificate login came with generation 5, firmware 2.10 (read as 2.1).
const int MinGeneration = 5;
const float MinVersion = 2.1f;

bool isFile(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}
} // namespace

CAddCertificateCommandExecutor::CAddCertificateCommandExecutor(bool consoleOff, bool silent,
                                                               CWYNMetadataInterface& metadata,
                                                               CZRVAdapter& adapter,
                                                               QList<QSharedPointer<CHIntent>> parameters)
    : CCommandExecutor(consoleOff, silent, metadata), adapter(adapter), parameters(parameters)
{
}

CAddCertificateCommandExecutor::~CAddCertificateCommandExecutor()
{
    // The key password leaves no copy behind in freed memory.
    privateKeyPassword.fill(QLatin1Char('\0'));
}

bool CAddCertificateCommandExecutor::isCommandAllowed()
{
    int generation = 0;
    float version = 0.0f;
    QString error;
    // Only 0 means that the version was read. A failed query refuses the command, so execute()
    // then ends with 14 just as for an old controller.
    if (adapter.getNimoFirmwareVersion(generation, version, error, true) != 0)
    {
        WYN_ERROR(QStringLiteral("Failed to get Nimo version"));
        return false;
    }
    WYN_INFO(QString("Nimo version is %1, %2").arg(generation).arg(double(version), 0, 'g', 6));
    // Single precision on both sides, so firmware "2.10" meets 2.1 exactly.
    if (generation >= MinGeneration && version >= MinVersion)
        return true;
    printUserMessage(
        QStringLiteral(
            "Adding certificates is supported only for Nimo 5 with version greater than or equal to 2.10"),
        true, true, Information, 7);
    return false;
}

bool CAddCertificateCommandExecutor::addCertificateToDB()
{
    WYN_INFO(QStringLiteral("Adding the certificate"));
    // The values go to the adapter before the access check, so that the check below runs with this
    // certificate; storing it comes last.
    adapter.setNimoCertificate(certificatePath, privateKeyPath, privateKeyPassword);
    QString error;
    QString text;
    bool stored = false;
    if (!adapter.isNIMOAccessible(error))
        text = QStringLiteral(
            "Nimo connection was unsuccessful. Try again or verify Nimo is in CAC mode and that "
            "this certificate has been imported");
    else if (adapter.saveNimoCertificate(certificatePath, privateKeyPath, privateKeyPassword) != 0)
        text = QStringLiteral("Error while saving certificate to database.");
    else
    {
        text =
            QStringLiteral("Successfully connected to Nimo. Use the command wyn -clearcertificate to clear "
                           "stored Nimo certificate.");
        stored = true;
    }
    CGlobal::printOnConsole(text, true);
    fflush(stdout);
    WYN_INFO(text);
    return stored;
}

int CAddCertificateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 14;
    if (!parameters.isEmpty() && !parameters.first().isNull())
    {
        bool ok = false;
        // Only the first parameter is looked at, and only under the exact name FILENAME. Otherwise
        // certificatePath stays empty, and the file check below ends the command with 1.
        if (parameters.first()->gs(QStringLiteral("parameter_name"), ok) == QLatin1String("FILENAME"))
            certificatePath = parameters.first()->gs(QStringLiteral("parameter_value"), ok);
    }
    // One template for both files: arg() returns a filled copy, so the %1 is still there for the
    // key's message.
    const QString missing = QStringLiteral("The file %1 is not present in the provided location");
    if (!isFile(certificatePath))
    {
        printUserMessage(missing.arg(certificatePath), true, true, Error, 0);
        return 1;
    }
    privateKeyPath = CTerminalPrompt::ask(QStringLiteral("Enter private key path :"), true).trimmed();
    if (!isFile(privateKeyPath))
    {
        printUserMessage(missing.arg(privateKeyPath), true, true, Error, 0);
        return 1;
    }
    const QString answer =
        CTerminalPrompt::ask(QStringLiteral("Does private key has an associated password(yes/no) :"), true)
            .trimmed();
    // An answer that contains "yes" in whatever case counts, "YES please" too. Other answers, an
    // empty one included, leave the password empty.
    if (answer.contains(QLatin1String("yes"), Qt::CaseInsensitive))
        privateKeyPassword =
            CTerminalPrompt::ask(QStringLiteral("Enter private key password :"), false).trimmed();
    // A certificate that could not be tested or stored is a failed command.
    return addCertificateToDB() ? 0 : 1;
}
