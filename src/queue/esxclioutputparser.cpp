/*
 * Reads the text esxcli printed and reduces it to a numeric code and a message name that the
 * installer acts on. The first line selects how the rest is read: as "key: value" pairs or as one
 * run of error text, which is then matched against known phrases. The caller clears, processes,
 * then fetches the result; the pairs stay behind so that the downgrade question can still be asked
 * afterwards. A firmware program's exit status skips the parsing and is mapped straight to a
 * message name.
 */
#include "esxclioutputparser.h"

#include "constants.h"
#include "global.h"

#include <QStringList>

namespace
{
const QString HeaderResultColon = QStringLiteral("Installation Result:");
const QString HeaderResult = QStringLiteral("Installation Result");
const QString HeaderInstallationError = QStringLiteral("[InstallationError]");
const QString HeaderDependencyError = QStringLiteral("[DependencyError]");
const QString HeaderDowngradeError = QStringLiteral("[ComponentDowngradeError]");

const QString KeyMessage = QStringLiteral("Message");
const QString KeyRebootRequired = QStringLiteral("Reboot Required");
const QString KeyImpacted =
    QStringLiteral("Downgrade of a Component is not supported. Impacted Components in this transaction");

// The downgrade header is bracketed like the two error headers but belongs here, because the
// impacted component is read from its body as a key and value.
bool isAttributeHeader(const QString& header)
{
    return header.compare(HeaderResultColon, Qt::CaseInsensitive) == 0 ||
           header.compare(HeaderResult, Qt::CaseInsensitive) == 0 ||
           header.compare(HeaderDowngradeError, Qt::CaseInsensitive) == 0;
}
} // namespace

CEsxcliOutputParser::CEsxcliOutputParser() : resultCode(NotRecognised), resultsAvailable(false)
{
    // These numbers are the case labels of the switch in process(), where 0 and 1 share a branch.
    // A new header needs an entry here and a case there, plus a place in isAttributeHeader() if
    // its body holds pairs.
    headerTable.insert(HeaderResultColon, 0);
    headerTable.insert(HeaderResult, 1);
    headerTable.insert(HeaderInstallationError, 2);
    headerTable.insert(HeaderDependencyError, 3);
    headerTable.insert(HeaderDowngradeError, 4);
}

CEsxcliOutputParser::~CEsxcliOutputParser() = default;

// Needed before each process(), which adds pairs to those already held: a stale downgrade key
// would otherwise still be reported. The last code and message name stay, but getDeployResults()
// no longer hands them out.
void CEsxcliOutputParser::clearResults()
{
    headerLine.clear();
    attributes.clear();
    errorText.clear();
    resultsAvailable = false;
}

int CEsxcliOutputParser::process(QString output, componentType type)
{
    Q_UNUSED(type);
    resultsAvailable = true;
    outputText = output.trimmed();
    const int lineEnd = outputText.indexOf(QLatin1Char('\n'));
    // simplified() also drops a carriage return at the line's end, which would defeat the exact
    // lookup below.
    headerLine = (lineEnd < 0 ? outputText : outputText.left(lineEnd)).simplified();
    if (!headerTable.contains(headerLine))
    {
        resultCode = NotRecognised;
        messageId = UpdateFailed;
        WYN_ERROR(QString("ESXCLI console output has an unknown header string = [%1]").arg(headerLine));
        WYN_INFO(QString("ESXCLI console output is : %1").arg(outputText));
    }

    QStringList body = outputText.split(QLatin1Char('\n'));
    // Splitting an empty output still yields one empty string, so there is a first element to
    // remove.
    body.removeFirst();
    if (isAttributeHeader(headerLine))
    {
        for (const QString& raw : body)
        {
            const QString line = raw.simplified();
            QStringList parts = line.split(QLatin1Char(':'));
            if (parts.size() < 2)
            {
                WYN_INFO(QString("Ignoring line [%1]").arg(line));
                continue;
            }
            const QString key = parts.takeFirst().simplified();
            // Only the first colon separates, so "Message: a: b" gives the key "Message" and the
            // value "a: b". A repeated key keeps its last value.
            attributes.insert(key, parts.join(QLatin1Char(':')).simplified());
        }
        errorText.clear();
    }
    else
    {
        // Line breaks become single spaces, so a phrase wrapped over two lines still matches
        // below.
        errorText = body.join(QLatin1Char('\n')).simplified();
        attributes.clear();
    }

    switch (headerTable.value(headerLine, -1))
    {
    case 0:
    case 1:
    {
        const QString message = attributes.value(KeyMessage);
        // A missing key gives an empty value and so counts as no reboot.
        const bool reboot =
            attributes.value(KeyRebootRequired).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        if (message.contains(QLatin1String("Host is not changed"), Qt::CaseInsensitive))
        {
            resultCode = reboot ? RebootRequired : HostNotChanged;
            messageId = reboot ? UpdateRebootRequired : UpdateSuccessOnly;
        }
        else if (message.contains(QLatin1String("Operation finished successfully"), Qt::CaseInsensitive) ||
                 message.contains(QLatin1String("update completed successfully"), Qt::CaseInsensitive))
        {
            resultCode = reboot ? RebootRequired : Installed;
            messageId = reboot ? UpdateRebootRequired : UpdateSuccessOnly;
        }
        else
        {
            resultCode = NotRecognised;
            messageId = UpdateFailed;
            WYN_ERROR(QString("ESXCLI console output Message string [%1] does not match known values")
                          .arg(message));
            WYN_INFO(QString("ESXCLI console output is : %1").arg(outputText));
        }
        break;
    }
    case 2:
        if (errorText.contains(QLatin1String("Could not find a trusted signer"), Qt::CaseInsensitive))
        {
            // Unlike 6 and 7, this code does not make deployVMwareComponent() try a second time.
            resultCode = UntrustedSigner;
            messageId = UpdateInvalidFile;
        }
        else
        {
            resultCode = NotRecognised;
            messageId = UpdateFailed;
            WYN_ERROR(QStringLiteral("ESXCLI console output has an unknown installation error"));
            WYN_INFO(QString("ESXCLI console output is : %1").arg(outputText));
        }
        break;
    case 3:
        if (errorText.contains(QLatin1String("change the host acceptance level"), Qt::CaseInsensitive))
        {
            resultCode = DependencyError;
            messageId = UpdateDependencyFailure;
        }
        else
        {
            resultCode = NotRecognised;
            messageId = UpdateFailed;
            WYN_ERROR(QStringLiteral("ESXCLI console output has an unknown dependency error"));
            WYN_INFO(QString("ESXCLI console output is : %1").arg(outputText));
        }
        break;
    case 4:
        resultCode = DowngradeRefused;
        messageId = UpdateFailed;
        break;
    // An unknown header gives -1 and lands here, keeping the failure set above.
    default:
        break;
    }
    return 0;
}

int CEsxcliOutputParser::getDeployResults(int& code, QString& id)
{
    if (!resultsAvailable)
        return 1;
    code = resultCode;
    id = messageId;
    return 0;
}

bool CEsxcliOutputParser::isComponentDowngradeRequired(QString& impacted)
{
    // The answer rests on the key alone, not on the header or result code; impacted is left as it
    // was when the answer is false.
    const QString value = attributes.value(KeyImpacted);
    if (value.isEmpty())
        return false;
    impacted = value;
    return true;
}

void CEsxcliOutputParser::calculateMessageId(int code, QString& id)
{
    resultCode = code;
    switch (code)
    {
    case 0:
        messageId = UpdateSuccessOnly;
        break;
    case 1:
        messageId = UpdateRebootRequired;
        break;
    case 2:
        messageId = UpToDate;
        break;
    case 3:
        // Status 3 depends on the header still held: after clearResults() it is empty, so 3 means
        // up to date, while a held downgrade header makes it a failure.
        messageId =
            headerLine.compare(HeaderDowngradeError, Qt::CaseInsensitive) == 0 ? UpdateFailed : UpToDate;
        break;
    case 5:
        messageId = UpdateCancelled;
        break;
    case 6:
        messageId = UpdateDependencyFailure;
        break;
    case 100:
        messageId = UpdateInternalError;
        break;
    // CInstall's own statuses also end here: 127 for a program that did not start, 9 for one
    // stopped at the time limit, and 128 plus the signal number, such as 139 for signal 11.
    default: // 4, 7 and every other status
        messageId = UpdateFailed;
        break;
    }
    id = messageId;
}
