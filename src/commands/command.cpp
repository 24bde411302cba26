/*
 * Checks a command's parameter string against the rule of its command id and turns an accepted
 * string into the member tree that later code reads. validateParameterAndValues picks the rule;
 * most rules split the string at blanks, record each accepted token in m_parameters and end with
 * addParamToCommand, which completes m_command. A token may already be recorded when a later one
 * is refused, so the trees mean something only after a rule returned true. Records, fault and
 * warnings add up inside the object, so initialize has to run before another string is checked.
 * Text taken from the command line passes through maskPassword before it reaches a fault or the
 * log.
 */
#include "command.h"
#include "ownedfolder.h"

#include "global.h"
#include "logger.h"
#include "secretmask.h"

#include <QDir>
#include <QFileInfo>

namespace
{
// In capitals because the rules upper-case a typed name before they compare it with == against
// kNimoPassword or kReturnCode; a constant in lower case would never match.
const QString kNimoUsername = QStringLiteral("NIMOUSERNAME");
const QString kNimoPassword = QStringLiteral("NIMOPASSWORD");
const QString kNimoCertificate = QStringLiteral("NIMOCERTIFICATE");
const QString kReturnCode = QStringLiteral("WYNRETURNCODE");
// The "=" belongs to the marker: a bare "nimopassword" carries no value, so there is nothing to
// mask.
const QString kPasswordMarker = QStringLiteral("nimopassword=");

// A token's name and value: the pieces before the first and second "="; text
// from a second "=" on is not part of the value.
struct Token
{
    QString name;
    QString value;
    // Tells "dir" from "dir=": both leave value empty, but only the second has a value.
    bool hasValue = false;
};

// A token's name as a refusal shows it. A word after a password may be a
// piece of that password (the joined line no longer tells where it ended), so
// it is not named.
QString shownName(const QString& name, bool afterPassword)
{
    if (afterPassword)
        return QStringLiteral("(a word after the password)");
    // A token's name ends before its first "=", so the password marker cannot occur in it; the
    // call is here for its other work, escaping control characters and masking a URI's user
    // information.
    return CCommand::maskPassword(name);
}

Token splitToken(const QString& token)
{
    // Keeping empty parts gives at least one piece even for an empty token, so at(0) is in range.
    // "a=b=c" gives the name "a" and the value "b".
    const QStringList pieces = token.split(QLatin1Char('='), Qt::KeepEmptyParts);
    Token t;
    t.name = pieces.at(0);
    if (pieces.size() > 1)
    {
        t.value = pieces.at(1);
        t.hasValue = true;
    }
    return t;
}
} // namespace

CCommand::CCommand(int commandId, QString commandName, QString parameterString,
                   CWYNMetadataInterface& metadata)
    : m_metadata(metadata)
{
    // Creates both trees as well, which the rules use without a null check.
    initialize(commandId, commandName, parameterString);
}

CCommand::~CCommand() = default;

void CCommand::initialize(int commandId, QString commandName, QString parameterString)
{
    m_commandId = commandId;
    m_commandName = commandName;
    m_parameterString = parameterString;
    // Only the set rule gives this another value; the records of all other rules carry -1 as their
    // "parameter_index".
    m_parameterIndex = -1;
    // Callers that took the old trees keep them; this command starts afresh.
    m_parameters.reset(new CHIntent());
    m_command.reset(new CHIntent());
    m_userSettableNames.clear();
    m_internalNames.clear();
    // refuse() keeps the first reason it is given, so one left from an earlier command would hide
    // the new one.
    m_fault.clear();
    m_warnings.clear();
    // For any other command both name tables stay empty.
    if (commandId == CommandId::Set)
        initSetCommandParamHash(m_userSettableNames, m_internalNames);
}

bool CCommand::validateParameterAndValues()
{
    // An id without a rule is refused here or in the default branch below; neither sets a fault
    // text, so the caller has only the false to go by.
    if (m_commandId < 0 || m_commandId > CommandId::Highest)
        return false;
    switch (m_commandId)
    {
    case CommandId::Help:
        return validateParametersHelpCommand();
    case CommandId::Status:
        WYN_INFO(QStringLiteral("Inside the validate parameter check for status"));
        return validateParametersStatusCommand();
    case CommandId::Stage:
        return validateParametersStageCommand();
    case CommandId::Deploy:
        return validateParametersInstallCommand();
    case CommandId::DeployReboot:
        return validateParametersInstallrebootCommand();
    case CommandId::Set:
        return validateParametersSetCommand();
    case CommandId::ImportConfig:
        return validateParametersImportConfigCommand();
    case CommandId::ExportConfig:
        return validateParametersExportConfigCommand();
    case CommandId::Register:
        return validateParametersRegisterCommand();
    case CommandId::Deregister:
        return validateParametersDeregisterCommand();
    case CommandId::ClearStaging:
        return validateParametersClearStagingCommand();
    case CommandId::Activate:
        return validateParametersActivateCommand();
    case CommandId::Stop:
        return validateParametersStopCommand();
    case CommandId::Start:
        return validateParametersStartCommand();
    case CommandId::Version:
        return validateParametersVersionCommand();
    case CommandId::DeployFinish:
        return validateParametersInstallFinishCommand();
    case CommandId::Verify:
        return validateParametersVerifyCommand();
    case CommandId::IsSelfUpdate:
        return validateParametersIsSelfUpdateCommand();
    case CommandId::Configure:
        return validateParametersConfigureCommand();
    case CommandId::ImportKeys:
        return validateParametersImportKeysCommand();
    case CommandId::ImportConfigFromXPK:
        return validateParametersImportConfigFromXPKCommand();
    case CommandId::NimoQueuedUpdate:
        return validateParametersNimoQueuedUpdateCommand();
    case CommandId::ClearNimoCreds:
        return validateParametersClearNIMOCredsCommand();
    case CommandId::AddCertificate:
        return validateParametersAddCertificateCommand();
    case CommandId::ClearCertificate:
        return validateParametersClearCertificateCommand();
    default:
        // 0, 18, 21 and 24 name no command.
        return false;
    }
}

// The last step of each accepting path. A refusing rule returns before it, so the command tree
// then stays without its members.
void CCommand::addParamToCommand()
{
    m_command->amm(QStringLiteral("command_name"), m_commandName);
    m_command->amm(QStringLiteral("command_index"), m_commandId);
    if (m_parameters)
        m_command->amm(QStringLiteral("parameters"), m_parameters, true);
    m_command->setName(QStringLiteral("command"));
}

void CCommand::createAndAppendParameters(QString name, QString value)
{
    const QString list = QStringLiteral("parameter");
    // The list is made together with the first record. A command accepted without parameters
    // therefore has a "parameters" child that holds no "parameter" list.
    if (m_parameters->lcount(list) <= 0)
        m_parameters->amm(list, QList<QSharedPointer<CHIntent>>(), true);
    QSharedPointer<CHIntent> parameter(new CHIntent());
    parameter->amm(QStringLiteral("parameter_name"), name);
    parameter->amm(QStringLiteral("parameter_value"), value);
    parameter->amm(QStringLiteral("parameter_index"), m_parameterIndex);
    m_parameters->append(list, parameter, true);
}

bool CCommand::refuse(const QString& reason)
{
    // Some rules go on through the remaining tokens after a refusal and call this again; the word
    // reported is the first one at fault, not the last.
    if (m_fault.isEmpty())
        m_fault = reason;
    return false;
}

QString CCommand::commandWord() const
{
    return QLatin1Char('-') + m_commandName.toLower();
}

bool CCommand::validateParametersNoParam()
{
    // No fault is set here: a caller either words the refusal itself or goes on to try a list of
    // names.
    if (!m_parameterString.isEmpty())
        return false;
    addParamToCommand();
    return true;
}

// Judges names only: a value, or its absence, is recorded as it came. All tokens are gone through
// even after a bad one. For activate, "force foo" records FORCE, then refuses "foo" and returns
// false without completing the command tree.
bool CCommand::validateParametersFromList(QStringList allowedNames)
{
    bool valid = true;
    bool afterPassword = false;
    QStringList valued;
    // There is no quoting: a blank always ends a token, so "nimopassword=ab cd" arrives as
    // "nimopassword=ab" and "cd", and the second is refused as unknown.
    const QStringList tokens = m_parameterString.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString& text : tokens)
    {
        const Token token = splitToken(text);
        // The records carry the name in capitals however it was typed. The allowed lists may hold
        // lower case, such as "serversettings", so the lookup below ignores case.
        const QString name = token.name.toUpper();
        // An empty token, from two blanks in a row, is never on the list.
        if (!name.isEmpty() && allowedNames.contains(name, Qt::CaseInsensitive))
        {
            createAndAppendParameters(name, token.value);
            // A login given twice is used as the last one says: said, so
            // that the first is not believed to be in use.
            if (token.hasValue && valued.contains(name))
                m_warnings << QStringLiteral(
                                  "Parameter %1 of %2 is given more than once; the last one is used")
                                  .arg(token.name.toLower(), commandWord());
            // Only tokens with a value count as repeats: "force force" gives no warning,
            // "nimousername=a nimousername=b" gives one. Both tokens are recorded in either case,
            // in the order typed.
            if (token.hasValue)
                valued << name;
        }
        else
        {
            // The loop goes on, but nothing sets this back to true, so one bad token refuses the
            // whole string.
            valid = false;
            if (name.isEmpty())
                refuse(QStringLiteral("Empty parameter for %1 (two blanks in a row)").arg(commandWord()));
            else
                refuse(QStringLiteral("Unknown parameter for %1: %2")
                           .arg(commandWord(), shownName(token.name, afterPassword)));
        }
        // Set only after this token has been judged, so it affects the words that follow and not
        // the password's own name.
        if (name == kNimoPassword)
            afterPassword = true;
    }
    if (!valid)
        return false;
    addParamToCommand();
    return true;
}

bool CCommand::checkFileExists(QString path)
{
    // QFileInfo::exists is true for a folder as well, which the import-keys rule relies on to test
    // its "dir" value.
    return !path.isEmpty() && QFileInfo::exists(path);
}

bool CCommand::checkDirExists(QString path)
{
    // Tests the folder that holds the path, not the path itself: "/data/out/a.xml" asks for
    // "/data/out", and a bare "a.xml" asks for the current folder.
    return QFileInfo(path).absoluteDir().exists();
}

bool CCommand::validateParametersNone()
{
    if (validateParametersNoParam())
        return true;
    // Only the first word, cut before its "=", goes into the message, so no value typed there is
    // shown.
    const QString first = m_parameterString.section(QLatin1Char(' '), 0, 0).section(QLatin1Char('='), 0, 0);
    return refuse(QStringLiteral("%1 takes no parameters: %2").arg(commandWord(), maskPassword(first)));
}

bool CCommand::validateParametersOptionalList(const QStringList& allowedNames)
{
    // An empty string has to be settled here: split at blanks it still gives one empty token,
    // which the list rule would refuse.
    if (m_parameterString.isEmpty() && validateParametersNoParam())
        return true;
    return validateParametersFromList(allowedNames);
}

bool CCommand::validateParametersStatusCommand()
{
    return validateParametersOptionalList(
        {QStringLiteral("serversettings"), kNimoUsername, kNimoPassword, kNimoCertificate});
}

// "simulate" is a word of the command line that nothing carries out: taken,
// it would stage or deploy for real. It is refused by name instead.
bool CCommand::refuseSimulate()
{
    // Compares the name part of each token, so "SIMULATE" and "simulate=1" are found too, at any
    // position.
    for (const QString& text : m_parameterString.split(QLatin1Char(' '), Qt::KeepEmptyParts))
        if (splitToken(text).name.compare(QLatin1String("simulate"), Qt::CaseInsensitive) == 0)
            return refuse(
                QStringLiteral("%1 simulate is not supported: there is no dry run; nothing was done")
                    .arg(commandWord()));
    return true;
}

bool CCommand::validateParametersStageCommand()
{
    // refuseSimulate has to come first: no token is recorded yet when it refuses, and its reason
    // becomes the fault.
    return refuseSimulate() && validateParametersOptionalList({QStringLiteral("simulate"), kNimoUsername,
                                                               kNimoPassword, kNimoCertificate});
}

bool CCommand::validateParametersInstallCommand()
{
    return refuseSimulate() &&
           validateParametersOptionalList({QStringLiteral("simulate"), QStringLiteral("noautoverify"),
                                           QStringLiteral("offlinehighsecurity"), kNimoUsername,
                                           kNimoPassword, kNimoCertificate});
}

bool CCommand::validateParametersInstallrebootCommand()
{
    // Neither "simulate" nor "offlinehighsecurity" is on this list; both are refused here as
    // unknown parameters.
    return validateParametersOptionalList(
        {QStringLiteral("noautoverify"), kNimoUsername, kNimoPassword, kNimoCertificate});
}

bool CCommand::validateParametersClearStagingCommand()
{
    // Unlike stop, this rule does not list the certificate, so NIMOCERTIFICATE is refused as
    // unknown.
    return validateParametersOptionalList({kNimoUsername, kNimoPassword});
}

bool CCommand::validateParametersActivateCommand()
{
    // Verify uses this rule too, so a name added here is accepted for both commands.
    return validateParametersOptionalList(
        {QStringLiteral("force"), kNimoUsername, kNimoPassword, kNimoCertificate});
}

bool CCommand::validateParametersStopCommand()
{
    // Start uses this rule too; a change here applies to both.
    return validateParametersOptionalList({kNimoUsername, kNimoPassword, kNimoCertificate});
}

// Shared by the import-config and add-certificate commands. Nothing is split at "=", so "a=b.xml"
// is simply a file name.
bool CCommand::validateParametersFileCommand()
{
    // The whole string is one path, blanks included.
    const QString path = m_parameterString.trimmed();
    if (path.isEmpty())
        return refuse(QStringLiteral("%1 needs a file name").arg(commandWord()));
    if (!checkFileExists(path))
        return refuse(QStringLiteral("File not found for %1: %2").arg(commandWord(), maskPassword(path)));
    createAndAppendParameters(QStringLiteral("FILENAME"), path);
    addParamToCommand();
    return true;
}

bool CCommand::validateParametersExportConfigCommand()
{
    const QString path = m_parameterString.trimmed();
    // The path may be left out: FILENAME is then still recorded, with an empty value. When a path
    // is given, only the folder around it is tested, so the file itself need not exist yet.
    if (path.isEmpty() || checkDirExists(path))
    {
        createAndAppendParameters(QStringLiteral("FILENAME"), path);
        addParamToCommand();
        return true;
    }
    // Drops the file name: for "/data/new/a.xml" this is "/data/new", and only that folder is
    // made, not the file.
    const QString folder = QFileInfo(path).absolutePath();
    WYN_INFO(QStringLiteral("Absolute path of the file is %1").arg(maskPassword(folder)));
    // Reached from "/" through root's folders alone, the missing ones made
    // root's: a folder of another account's (or her link) on the way would
    // let her choose which of root's files the export replaces.
    safepath::FolderHandle handle;
    // This rule changes the disk while it validates: once it has returned true the folder is
    // there, before the export itself has begun.
    const safepath::Outcome made = safepath::openCheckedFolder(folder, true, handle);
    if (!made)
    {
        WYN_INFO(QStringLiteral("Could not create the provided location"));
        return refuse(QStringLiteral("Folder cannot be made for %1: %2: %3")
                          .arg(commandWord(), maskPassword(folder), made.reason()));
    }
    WYN_INFO(QStringLiteral("Successfully created the location provided"));
    createAndAppendParameters(QStringLiteral("FILENAME"), path);
    addParamToCommand();
    return true;
}

bool CCommand::validateParametersVersionCommand()
{
    if (validateParametersNoParam())
        return true;
    // Compares the whole string, so "short=1" or "short" with a blank after it is refused, while
    // "SHORT" is accepted.
    if (m_parameterString.compare(QLatin1String("short"), Qt::CaseInsensitive) != 0)
        return refuse(
            QStringLiteral("Unknown parameter for %1: %2")
                .arg(commandWord(), maskPassword(m_parameterString.section(QLatin1Char('='), 0, 0))));
    // The name keeps the case it was typed in.
    createAndAppendParameters(m_parameterString, QString());
    addParamToCommand();
    return true;
}

bool CCommand::validateParametersConfigureCommand()
{
    // No parameters at all is a refusal here: an empty string gives one token with an empty name,
    // which ends in the unknown-parameter branch. Unlike the list rule, this one stops at the
    // first bad token.
    const QStringList tokens = m_parameterString.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString& text : tokens)
    {
        const Token token = splitToken(text);
        const QString name = token.name.toUpper();
        if (name == QLatin1String("OPTIONS"))
        {
            if (!token.hasValue)
                return refuse(QStringLiteral("Parameter options of %1 needs a value").arg(commandWord()));
            // Looks for either word anywhere in the value, in any case, so "bios,localstorage"
            // passes as well as "bios".
            if (!token.value.contains(QLatin1String("BIOS"), Qt::CaseInsensitive) &&
                !token.value.contains(QLatin1String("LOCALSTORAGE"), Qt::CaseInsensitive))
                return refuse(QStringLiteral("Invalid value for parameter options of %1: %2")
                                  .arg(commandWord(), maskPassword(token.value)));
            createAndAppendParameters(name, token.value.trimmed());
        }
        else if (name == QLatin1String("SERVERSETTINGS") || name == QLatin1String("STAGE"))
        {
            // A value typed after these names is not kept: "stage=x" is recorded just like
            // "stage".
            createAndAppendParameters(name, QString());
        }
        else
        {
            return refuse(
                QStringLiteral("Unknown parameter for %1: %2").arg(commandWord(), maskPassword(token.name)));
        }
    }
    addParamToCommand();
    return true;
}

bool CCommand::validateParametersInstallFinishCommand()
{
    return validateParametersReturnCode(QStringLiteral("validateParametersInstallFinishCommand"));
}

bool CCommand::validateParametersNimoQueuedUpdateCommand()
{
    return validateParametersReturnCode(QStringLiteral("validateParametersNimoQueuedUpdateCommand"));
}

// ruleName only serves the log line; both commands are judged alike. "wynreturncode=3" records
// WYNRETURNCODE with the value "3"; the value stays text and is not tested for being a number.
bool CCommand::validateParametersReturnCode(const QString& ruleName)
{
    WYN_INFO(
        QStringLiteral("Inside %1 rest of the command %2").arg(ruleName, maskPassword(m_parameterString)));
    bool refused = false;
    const QStringList tokens = m_parameterString.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString& text : tokens)
    {
        const Token token = splitToken(text);
        const QString name = token.name.toUpper();
        WYN_INFO(QStringLiteral("Parameter name %1").arg(maskPassword(name)));
        if (name == kReturnCode)
        {
            // A missing value ends the check at once, whereas an unknown word lets the loop go on.
            if (!token.hasValue)
                return refuse(
                    QStringLiteral("Parameter wynreturncode of %1 needs a value").arg(commandWord()));
            WYN_INFO(QStringLiteral("Parameter value %1").arg(maskPassword(token.value)));
            createAndAppendParameters(name, token.value.trimmed());
        }
        else if (!m_parameterString.isEmpty())
        {
            // The remaining tokens are still gone through.
            refused = true;
            refuse(
                QStringLiteral("Unknown parameter for %1: %2").arg(commandWord(), maskPassword(token.name)));
        }
    }
    if (refused)
        return false;
    addParamToCommand();
    return true;
}

bool CCommand::validateParametersImportKeysCommand()
{
    // Since blanks separate tokens, a folder name with a blank cannot be given here, unlike the
    // path of the file commands. An empty string is refused through its one empty name.
    const QStringList tokens = m_parameterString.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString& text : tokens)
    {
        const Token token = splitToken(text);
        if (token.name.compare(QLatin1String("dir"), Qt::CaseInsensitive) != 0)
            return refuse(
                QStringLiteral("Unknown parameter for %1: %2").arg(commandWord(), maskPassword(token.name)));
        if (!token.hasValue)
            return refuse(QStringLiteral("Parameter dir of %1 needs a folder").arg(commandWord()));
        if (!checkFileExists(token.value))
            return refuse(
                QStringLiteral("Folder not found for %1: %2").arg(commandWord(), maskPassword(token.value)));
        // Recorded under IMPORTKEYS, not under the typed "dir". Each "dir" token adds a record of
        // its own, so "dir=/a dir=/b" gives two if both exist.
        createAndAppendParameters(QStringLiteral("IMPORTKEYS"), token.value);
    }
    addParamToCommand();
    return true;
}

QString CCommand::maskPassword(const QString& text)
{
    // A URI's user information is masked as well (a baseline URI on the command line).
    const int at = text.indexOf(kPasswordMarker, 0, Qt::CaseInsensitive);
    if (at < 0)
        return CSecretMask::maskUriUserInfo(CLogger::escapeControls(text));
    // The marker is 13 characters long. For the text "nimopassword=" alone this is 13, equal to
    // its size: no value follows, and the text is kept without a mask.
    const int valueStart = at + kPasswordMarker.size();
    // A fixed mask: the length of the password is not shown either.
    return CSecretMask::maskUriUserInfo(CLogger::escapeControls(
        valueStart < text.size() ? text.left(valueStart) + CSecretMask::valueMask() : text));
}

QString CCommand::maskArguments(const QStringList& arguments)
{
    QStringList shown;
    shown.reserve(arguments.size());
    // Masked one by one before joining, while the end of a password is still known. For the
    // arguments "nimopassword=a b" and "force" the word "force" survives; masking the joined line
    // would swallow it.
    for (const QString& argument : arguments)
        shown << maskPassword(argument);
    return shown.join(QLatin1Char(' '));
}
