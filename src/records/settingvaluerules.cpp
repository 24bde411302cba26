/*
 * Decides whether a text given as the value of a setting may be taken, by comparing it with a list
 * of words, a number range or a set of allowed characters. A rule that takes the quiet flag ends a
 * refusal in report(), which always logs the reason and prints it unless quiet; the rules without
 * the flag just answer yes or no. Some rules take the value by reference and put it into its plain
 * form when they accept it, so the text must be read again after the check, not before. The rules
 * keep no state between calls and can be asked in any order.
 */
#include "settingvaluerules.h"

#include "baseconstants.h"
#include "global.h"
#include "logger.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "secretmask.h"

#include <QRegularExpression>
#include <QStringList>

#include <climits>
#include <cstdio>
#include <cstring>

// The rules' messages keep the source name they have always carried in the run log.
#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "command_set.cpp"

namespace
{
// installationOptions() quotes these words by position, 0 to 5, in its message, so a word added or
// removed here needs that message changed too. The same holds for the optional components below,
// with positions 0 to 3.
const char* const kForceValues[] = {"DOWNGRADE", "REWRITE", "FIRMWARE", "SOFTWARE", "ALL", "None"};
const char* const kOptionalComponentValues[] = {"SNMP", "TLX", "WBEM", "None"};
const char* const kModes[] = {"AUTOSTAGE", "AUTODEPLOY", "AUTODEPLOYREBOOT", "ONDEMAND"};
const char* const kRebootActions[] = {"ALWAYS", "NEVER", "IFNEEDED", "yes", "no"};
const char* const kOccurredModes[] = {"DeployedInAutoMode",
                                      "DeployedInOnDemandMode",
                                      "StagedInAutoMode",
                                      "StagedInOnDemandMode",
                                      "StagedInOnDemandNimoQueuedMode",
                                      "StagedInAutoNimoQueuedMode",
                                      "DeployedInOnDemandNimoQueuedMode",
                                      "DeployedInAutoNimoQueuedMode",
                                      "None",
                                      ""};

const char* const kSelfUpdateStates[] = {"None", "Pending", "InProgress", "Completed"};
const char* const kVerifyStates[] = {"autoVerify", "noAutoVerify", "verifying", "noVerify"};

// The size N is deduced from the table, so a word added to a table needs no count changed. The
// whole text is compared, ignoring case and without trimming: "snmp" matches "SNMP", " SNMP" does
// not.
template <size_t N> bool isOneOf(const QString& value, const char* const (&words)[N])
{
    for (const char* word : words)
        if (value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Empty pieces are kept so that they fail: "SNMP,,TLX" splits into "SNMP", "" and "TLX", and the
// middle one is no word of the table. An empty value gives one empty piece and is refused in the
// same way. Blanks are not trimmed, so "SNMP, TLX" fails as well.
template <size_t N> bool isListOf(const QString& value, const char* const (&words)[N])
{
    const QStringList pieces = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& piece : pieces)
        if (!isOneOf(piece, words))
            return false;
    return true;
}

// A decimal whole number within the range; text that is not a number fails
// rather than reading as 0. No value at all is said as such, not as a number
// out of range.
bool isNumberInRange(const QString& value, int low, int high, bool quiet)
{
    if (value.trimmed().isEmpty())
    {
        CSettingValueRules::report(
            QStringLiteral("Invalid options: No value given; a number from %1 to %2 is needed")
                .arg(low)
                .arg(high),
            quiet);
        return false;
    }
    // The base is fixed at 10, so "010" reads as ten and "0x10" is no number. Both ends of the
    // range are allowed.
    bool ok = false;
    const int number = value.toInt(&ok, 10);
    if (ok && number >= low && number <= high)
        return true;
    // Digits too many for a number are still a number, out of range.
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    // toInt() also fails on a number too large for an int. "99999999999" is all digits, so it
    // passes by this branch and gets the range message below; "12a" is not, and is told that it is
    // no number.
    if (!ok && !digits.match(value.trimmed()).hasMatch())
    {
        CSettingValueRules::report(
            QStringLiteral(
                "Invalid options: Value given is not a number; a whole number from %1 to %2 is needed")
                .arg(low)
                .arg(high),
            quiet);
        return false;
    }
    CSettingValueRules::report(
        QStringLiteral("Invalid options: Value given is out of range (%1-%2)").arg(low).arg(high), quiet);
    return false;
}

bool isTrueOrFalse(const QString& value)
{
    return value.compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0 ||
           value.compare(QLatin1String("FALSE"), Qt::CaseInsensitive) == 0;
}

const QString kTrueOrFalseMessage = QStringLiteral("Invalid options: Supported values are true or false");
} // namespace

// ---------------------------------------------------------------- "CVNWYN"

bool CSettingValueRules::pollingIntervalInMinutes(const QString& value, bool quiet)
{
    return isNumberInRange(value, PollingIntervalMin, PollingIntervalMax, quiet);
}

bool CSettingValueRules::mode(const QString& value, bool quiet)
{
    // Case is ignored but not corrected: "AutoStage" is accepted and stays "AutoStage", so code
    // that compares the mode later has to ignore case too.
    if (isOneOf(value, kModes))
        return true;
    report(QStringLiteral(
               "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot"),
           quiet);
    return false;
}

// The staging folder is emptied and filled by the agent as root, and its name
// may come from the controller or an import as well as from the command line:
// only an absolute path that is none of the agent's own or the system's
// folders is taken. A repeated or final "/" names the same folder: the value
// becomes its plain form.
bool CSettingValueRules::stagingFolderName(QString& value, bool quiet)
{
    // Tested first so that a missing name gets a message of its own rather than the reason of the
    // path check.
    if (value.isEmpty())
    {
        report(QStringLiteral("Invalid options: Staging directory path cannot be empty"), quiet);
        return false;
    }
    // Taken as it stands, before the name check, which accepts absolute paths of this host only.
    // The value is not rewritten on this way out.
    if (isOldWindowsStagingDefault(value))
        return true;
    const safepath::Outcome checked = safepath::checkFolderName(value);
    if (!checked)
    {
        report(QStringLiteral("Invalid options: %1").arg(stagingFolderRefusal(value, checked)), quiet);
        return false;
    }
    // Done only once the name has passed, so that the refusal above still quotes the folder as it
    // was given.
    value = safepath::normalFolderName(value);
    return true;
}

// The text may stand anywhere in the value and in any case, so
// "C:\Windows\System32\config\systemprofile\AppData\Local\wyn\x" matches whatever its drive
// letter. A value with a NUL in it never matches and has to pass the name check.
bool CSettingValueRules::isOldWindowsStagingDefault(const QString& value)
{
    // A Windows path only: a name with "/" in it is a path of this host and meets the name rule.
    return !value.contains(QLatin1Char('/')) && !value.contains(QLatin1Char('\0')) &&
           value.contains(QStringLiteral("Windows\\System32\\config\\systemprofile\\AppData\\Local\\wyn"),
                          Qt::CaseInsensitive);
}

// Chosen by an administrator, the folder must also be one that no one but
// root can change on its whole way from "/".
bool CSettingValueRules::stagingDirectory(QString& value, bool quiet)
{
    // The name rule may rewrite what it is given, so it works on a copy. The caller's value stays
    // untouched until both checks have passed, and a refusal by the second one quotes the folder
    // as it was typed.
    QString named = value;
    if (!stagingFolderName(named, quiet))
        return false;
    const safepath::Outcome checked = safepath::checkChain(value);
    if (!checked)
    {
        report(QStringLiteral("Invalid options: %1").arg(stagingFolderRefusal(value, checked)), quiet);
        return false;
    }
    value = named;
    return true;
}

// Makes one sentence of the folder and the reason. mid(2) drops "it" but keeps the blank after it,
// so a reason "it is a link" for "/x" gives "Staging directory /x is a link". Any other reason
// follows a colon.
QString CSettingValueRules::stagingFolderRefusal(const QString& folder, const safepath::Outcome& outcome)
{
    const QString why = outcome.reason();
    const QString named = QStringLiteral("Staging directory %1").arg(CLogger::escapeControls(folder));
    if (why.startsWith(QLatin1String("it ")))
        return named + why.mid(2);
    return named + QStringLiteral(": ") + why;
}

// An empty name passes, as it does in the two checks after this one. None of the three says why it
// refuses; a message is up to the caller.
bool CSettingValueRules::wynComponentName(const QString& value)
{
    return value.isEmpty() || safepath::isBareName(value);
}

bool CSettingValueRules::selfUpdateStatus(const QString& value)
{
    return value.isEmpty() || isOneOf(value, kSelfUpdateStates);
}

bool CSettingValueRules::verify(const QString& value)
{
    return value.isEmpty() || isOneOf(value, kVerifyStates);
}

// Takes a long long so that a number too large for an int can be seen before it is narrowed:
// 2147483648 is refused here, where a cast to int would have changed it. 0 is allowed.
bool CSettingValueRules::processId(long long value)
{
    return value >= 0 && value <= INT_MAX;
}

// ---------------------------------------------------------------- "Settings"

bool CSettingValueRules::installationOptions(QString& value, bool quiet)
{
    // This call may also change the value: a list with "ALL" in it comes back as just "ALL".
    if (isInstallationOptionsList(value))
        return true;
    report(QStringLiteral("Invalid options: Supported values are %1, %2, %3, %4, %5 or %6")
               .arg(QLatin1String(kForceValues[0]), QLatin1String(kForceValues[1]),
                    QLatin1String(kForceValues[2]), QLatin1String(kForceValues[3]),
                    QLatin1String(kForceValues[4]), QLatin1String(kForceValues[5])),
           quiet);
    return false;
}

bool CSettingValueRules::optionalComponents(const QString& value, bool quiet)
{
    if (isOptionalComponentsList(value))
        return true;
    report(QStringLiteral("Invalid options: Supported values are %1, %2, %3, or %4")
               .arg(QLatin1String(kOptionalComponentValues[0]), QLatin1String(kOptionalComponentValues[1]),
                    QLatin1String(kOptionalComponentValues[2]), QLatin1String(kOptionalComponentValues[3])),
           quiet);
    return false;
}

bool CSettingValueRules::trueOrFalse(const QString& value, bool quiet)
{
    if (isTrueOrFalse(value))
        return true;
    report(kTrueOrFalseMessage, quiet);
    return false;
}

bool CSettingValueRules::uriBaseline(const QString& value, bool quiet)
{
    // "None" stands for no baseline and is the initial value of the UriBaseline member, so it must
    // pass before the tests for a URI, which it would fail.
    if (value.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
        return true;
    if (!(value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
          value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) ||
        !value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive))
    {
        report(
            QStringLiteral("Invalid options: Baselineuri value must start with http/https and end with .iso"),
            quiet);
        return false;
    }
    // A blank, a quote or a control character is no part of a URI, and the
    // texts that show one could no longer tell where its password ends. The
    // masked form an export writes ("https://<********>host/b.iso") stands for
    // the stored URI: its mask is no character of it.
    QString checked = value;
    const int userStart = value.indexOf(QLatin1String("://")) + 3;
    // The mask is left out only directly after the scheme, and only in the copy that is checked;
    // the value itself keeps it. Anywhere else in the URI its "<" is refused like any other
    // character outside the set.
    if (value.midRef(userStart).startsWith(REPLACINGSTRING))
        checked.remove(userStart, REPLACINGSTRING.size());
    if (!holdsOnlyUriCharacters(checked))
    {
        // The value may carry a password and report() also writes to the log, so the message shows
        // it only in its masked form.
        report(
            QStringLiteral("Invalid options: Baselineuri value %1 holds a character that a URI cannot hold "
                           "(only the characters of RFC 3986 are allowed, \"%\" as the start of a "
                           "%XX escape)")
                .arg(CLogger::escapeControls(CSecretMask::maskUriValue(value))),
            quiet);
        return false;
    }
    return true;
}

bool CSettingValueRules::stageRetryCount(const QString& value, bool quiet)
{
    // No value reads as 0 retries, within the range; a word that is not a
    // number is refused as a slip of the keyboard.
    if (value.trimmed().isEmpty())
        return true;
    return isNumberInRange(value, StageRetryCountMin, StageRetryCountMax, quiet);
}

bool CSettingValueRules::installOrStageOccurredViaMode(const QString& value)
{
    return isOneOf(value, kOccurredModes);
}

// "yes" and "no" become "True" and "False", so that after this rule the value is one of the two
// truth words. A "true" or "false" given as such passes in the case it was typed in.
bool CSettingValueRules::rebootAllowed(QString& value, bool quiet)
{
    if (value.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0)
    {
        value = QStringLiteral("True");
        return true;
    }
    if (value.compare(QLatin1String("NO"), Qt::CaseInsensitive) == 0)
    {
        value = QStringLiteral("False");
        return true;
    }
    return trueOrFalse(value, quiet);
}

// ---------------------------------------------------------------- "RebootOptions"

bool CSettingValueRules::rebootAction(const QString& value, bool quiet)
{
    if (isOneOf(value, kRebootActions))
        return true;
    report(QStringLiteral("Invalid options: Supported values for rebootaction are Always, Never or IfNeeded"),
           quiet);
    return false;
}

bool CSettingValueRules::rebootMessage(const QString& value, bool quiet)
{
    // The control characters are looked for first, so a message that is both too long and broken
    // over lines is refused for the line break.
    if (!plainText(QStringLiteral("rebootmessage"), value, quiet))
        return false;
    // The limit itself is allowed, and so is an empty message. length() counts UTF-16 units, so a
    // character outside the basic plane, such as an emoji, counts as two or more.
    if (value.length() <= MaxRebootMessageLength)
        return true;
    report(QStringLiteral("Invalid options: Maximum allowed length for rebootmessage is %1 characters")
               .arg(MaxRebootMessageLength),
           quiet);
    return false;
}

bool CSettingValueRules::rebootDelaySeconds(const QString& value, bool quiet)
{
    return isNumberInRange(value, RebootDelayMin, RebootDelayMax, quiet);
}

// ---------------------------------------------------------------- shared

bool CSettingValueRules::isInstallationOptionsList(QString& value)
{
    if (!isListOf(value, kForceValues))
        return false;
    const QStringList pieces = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    // "ALL" includes the other words, so "firmware,all" becomes "ALL". A list without it is left
    // as typed, case and order included. The words were checked before this, so an unknown word
    // beside "ALL" is still refused.
    if (pieces.contains(QStringLiteral("ALL"), Qt::CaseInsensitive))
        value = QStringLiteral("ALL");
    return true;
}

bool CSettingValueRules::isOptionalComponentsList(const QString& value)
{
    return isListOf(value, kOptionalComponentValues);
}

// The category covers U+0000 to U+001F and U+007F to U+009F, so tab, line breaks, NUL and DEL all
// count. Looking at single 16-bit units is enough, as no control character lies beyond them.
bool CSettingValueRules::holdsControlCharacter(const QString& value)
{
    for (const QChar c : value)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

bool CSettingValueRules::plainText(const QString& member, const QString& value, bool quiet)
{
    if (!holdsControlCharacter(value))
        return true;
    // Names the member but does not show the value, whose control characters would otherwise end
    // up in the console and the log.
    report(QStringLiteral("Invalid options: %1 value must not hold a line break, a tab or another control "
                          "character")
               .arg(member),
           quiet);
    return false;
}

bool CSettingValueRules::holdsOnlyUriCharacters(const QString& value)
{
    // "%" is not among the marks because it is allowed only as the start of an escape, which has
    // its own branch below.
    static const char kMarks[] = "-._~:/?#[]@!$&'()*+,;=";
    auto isHex = [](ushort c)
    { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    for (int i = 0; i < value.size(); ++i)
    {
        const ushort c = value.at(i).unicode();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            continue;
        if (c == '%')
        {
            // Two more characters must follow the "%". In "a%4" it stands at 1 and the size is 3,
            // so 1 + 2 >= 3 refuses it before anything is read past the end. In "%20" both digits
            // are there; i moves to 2 and the loop goes on at 3.
            if (i + 2 >= value.size() || !isHex(value.at(i + 1).unicode()) ||
                !isHex(value.at(i + 2).unicode()))
                return false;
            i += 2;
            continue;
        }
        // Both first tests are needed before strchr(). It would find a 0 at the end of kMarks and
        // so accept a NUL, and the cast to char would cut a wide character down to its low byte:
        // U+012F would pass as "/" (0x2F).
        if (c >= 0x80 || c == 0 || !std::strchr(kMarks, static_cast<char>(c)))
            return false;
    }
    return true;
}

// Quiet silences only the console: the log gets the message either way, so it must hold nothing
// that may not be written there.
void CSettingValueRules::report(const QString& message, bool quiet)
{
    if (!quiet)
    {
        CGlobal::printOnConsole(message, true);
        // Standard output is buffered when it goes to a pipe or a file; the flush makes the
        // message appear at once rather than when the buffer fills or the program ends.
        std::fflush(stdout);
    }
    WYN_INFO(message);
}
