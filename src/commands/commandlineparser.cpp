/*
 * Turns one command line into a validated CCommand, or into a text saying why it was refused.
 * parseCommandLine() clears the last fault and refuses an empty line. parseSingleCommand() then
 * checks the prefix, looks the first word up in the table and leaves the remaining text to the
 * command's own validation. One CCommand object is kept and set up again for later lines. After a
 * successful parse the caller reads the tree and the warnings from it.
 */
#include "commandlineparser.h"

#include "command.h"
#include "commandids.h"
#include "global.h"
#include "logger.h"

CCommandLineParser::CCommandLineParser(CWYNMetadataInterface& metadata) : m_metadata(metadata)
{
    initialize();
}

// Defined here, where command.h is included, because the header only declares CCommand and the
// unique_ptr needs the full type to delete it.
CCommandLineParser::~CCommandLineParser()
{
    m_commandTable.clear();
}

// Keys must be upper case, since the lookup converts the typed word to upper case first. The
// internal ids Schedule and NimoQueuedUpdate get no row, so they cannot be typed.
void CCommandLineParser::initialize()
{
    m_commandTable.clear();
    m_commandTable.insert(QStringLiteral("HELP"), CommandId::Help);
    m_commandTable.insert(QStringLiteral("?"), CommandId::Help);
    m_commandTable.insert(QStringLiteral("STATUS"), CommandId::Status);
    m_commandTable.insert(QStringLiteral("STAGE"), CommandId::Stage);
    m_commandTable.insert(QStringLiteral("DEPLOY"), CommandId::Deploy);
    m_commandTable.insert(QStringLiteral("DEPLOYREBOOT"), CommandId::DeployReboot);
    m_commandTable.insert(QStringLiteral("SET"), CommandId::Set);
    m_commandTable.insert(QStringLiteral("IMPORTCONFIG"), CommandId::ImportConfig);
    m_commandTable.insert(QStringLiteral("EXPORTCONFIG"), CommandId::ExportConfig);
    m_commandTable.insert(QStringLiteral("REGISTER"), CommandId::Register);
    m_commandTable.insert(QStringLiteral("DEREGISTER"), CommandId::Deregister);
    m_commandTable.insert(QStringLiteral("CLEARSTAGING"), CommandId::ClearStaging);
    m_commandTable.insert(QStringLiteral("ACTIVATE"), CommandId::Activate);
    m_commandTable.insert(QStringLiteral("STOP"), CommandId::Stop);
    m_commandTable.insert(QStringLiteral("START"), CommandId::Start);
    m_commandTable.insert(QStringLiteral("VERSION"), CommandId::Version);
    m_commandTable.insert(QStringLiteral("DEPLOYFINISH"), CommandId::DeployFinish);
    m_commandTable.insert(QStringLiteral("VERIFY"), CommandId::Verify);
    m_commandTable.insert(QStringLiteral("ISSELFUPDATE"), CommandId::IsSelfUpdate);
    m_commandTable.insert(QStringLiteral("CONFIGURE"), CommandId::Configure);
    m_commandTable.insert(QStringLiteral("IMPORTKEYS"), CommandId::ImportKeys);
    m_commandTable.insert(QStringLiteral("IMPORTCONFIGFROMXPK"), CommandId::ImportConfigFromXPK);
    m_commandTable.insert(QStringLiteral("CLEARNIMOCREDS"), CommandId::ClearNimoCreds);
    m_commandTable.insert(QStringLiteral("ADDCERTIFICATE"), CommandId::AddCertificate);
    m_commandTable.insert(QStringLiteral("CLEARCERTIFICATE"), CommandId::ClearCertificate);
}

bool CCommandLineParser::parseCommandLine(QString line)
{
    WYN_DEBUG(QStringLiteral("Command without EXE name: %1").arg(CCommand::maskPassword(line)));
    // parseSingleCommand() does not clear the fault itself; it relies on this so that fault() is
    // empty after an accepted line.
    m_fault.clear();
    if (line.isEmpty())
    {
        WYN_INFO(QStringLiteral("No command provided"));
        m_fault = QStringLiteral("No command given");
        return false;
    }
    return parseSingleCommand(line);
}

bool CCommandLineParser::parseSingleCommand(QString line)
{
    if (!line.startsWith(QLatin1Char('-')) && !line.startsWith(QLatin1Char('/')))
    {
        WYN_INFO(QStringLiteral("Command %1 is invalid").arg(CCommand::maskPassword(line)));
        // Only the text up to the first blank is repeated to the user, and it is masked too.
        m_fault = QStringLiteral("Unknown command: %1 (a command starts with \"-\")")
                      .arg(CCommand::maskPassword(line.section(QLatin1Char(' '), 0, 0)));
    }
    else
    {
        // Empty pieces are kept so that the join below restores repeated blanks inside a value:
        // "-set a  b" gives the key "SET" and the parameters "a  b" with both blanks.
        QStringList pieces = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
        // Drops the one-character prefix, so "/?" looks up "?". A blank right after the prefix, as
        // in "- help", leaves an empty key, which matches no row.
        const QString key = pieces.takeFirst().mid(1).trimmed().toUpper();
        const QString parameters = pieces.join(QLatin1Char(' ')).trimmed();
        const auto row = m_commandTable.constFind(key);
        if (row == m_commandTable.constEnd())
        {
            // The key is the whole first piece, so it may carry a password.
            WYN_INFO(QStringLiteral("Command %1 is invalid").arg(CCommand::maskPassword(key)));
            m_fault = QStringLiteral("Unknown command: %1")
                          .arg(CCommand::maskPassword(line.section(QLatin1Char(' '), 0, 0)));
        }
        else
        {
            // The command is created on the first known word and set up again after that, so a
            // pointer to it stays valid from line to line.
            if (!m_command)
                m_command.reset(new CCommand(row.value(), key, parameters, m_metadata));
            else
                m_command->initialize(row.value(), key, parameters);
            if (m_command->validateParameterAndValues())
                return true;
            m_fault = m_command->fault();
            // The fallback makes sure a refusal has a reason: if the command gives none, a refused
            // "-SET" reports "Invalid parameters for -set".
            if (m_fault.isEmpty())
                m_fault = QStringLiteral("Invalid parameters for -%1").arg(key.toLower());
        }
    }
    // Reached by each refusal in this method; an accepted line has already returned above.
    WYN_INFO(QStringLiteral("at the end of the parseSingleCommand status is false"));
    return false;
}

QSharedPointer<CHIntent> CCommandLineParser::getCommandHIntent() const
{
    if (!m_command)
        return QSharedPointer<CHIntent>();
    QSharedPointer<CHIntent> command = m_command->getCommandHIntent();
    // A tree without a command_name counts as no command, so callers need to test only for null.
    if (!command || !command->hasMember(QStringLiteral("command_name")))
        return QSharedPointer<CHIntent>();
    return command;
}

QString CCommandLineParser::fault() const
{
    return m_fault;
}

QStringList CCommandLineParser::warnings() const
{
    return m_command ? m_command->warnings() : QStringList();
}

// Matches whole arguments and keeps the order of the rest: "-Deploy", "--SILENT", "-installer"
// leaves "-Deploy" and sets installer to true. A single-dash "-silent" is not taken out. The flag
// is reset first, so its earlier value does not matter.
QStringList CCommandLineParser::removeRunOptions(QStringList arguments, bool& installer)
{
    installer = false;
    QStringList rest;
    for (const QString& argument : arguments)
    {
        // A second "--silent" would otherwise reach the parser and refuse the line.
        if (argument.compare(QLatin1String("--silent"), Qt::CaseInsensitive) == 0)
            continue;
        if (argument.compare(QLatin1String("-installer"), Qt::CaseInsensitive) == 0)
        {
            installer = true;
            continue;
        }
        rest.append(argument);
    }
    return rest;
}
