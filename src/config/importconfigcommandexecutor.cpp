/*
 * Reads a settings file in which a key line such as "[<KEY>]" is followed by a value line, and
 * hands the entries to an inner set executor that applies them. execute() asks isCommandAllowed()
 * first, takes the path from its first parameter, and has readConfigFile() pass the file's text to
 * parseConfigText(). Entries travel as CHIntent objects, their names checked against two tables
 * filled in the constructor. The static readers take those tables as arguments, so another
 * executor can call them with its own. Restoring the system inventory from the staging folder is a
 * separate last step that leaves the result alone.
 */
#include "importconfigcommandexecutor.h"

#include "command.h"
#include "configtext.h"
#include "constants.h"
#include "cvntoolssysteminventoryns.h"
#include "exportconfigcommandexecutor.h"
#include "global.h"
#include "logger.h"
#include "secretmask.h"
#include "stagingfolder.h"
#include "wynmetadatainterface.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

using namespace configtext;

namespace
{
// The exported inventory is a page of the controller's: far below this.
const qint64 InventoryFileLimit = 64 * 1024 * 1024;
// An entry is a CHIntent with these three members. The parser writes them, and execute() and
// dropInternalEntries() read them back by the same strings.
const QString ParameterName = QStringLiteral("parameter_name");
const QString ParameterValue = QStringLiteral("parameter_value");
const QString ParameterIndex = QStringLiteral("parameter_index");

// The public table is searched first, so a name present in both yields its public index. On a miss
// index keeps its old value, so callers must go by the return value. Names are matched exactly as
// given; parseConfigText() upper-cases the key before it calls this.
bool lookUp(const QString& name, const QHash<QString, int>& publicTable,
            const QHash<QString, int>& internalTable, int& index)
{
    if (publicTable.contains(name))
    {
        index = publicTable.value(name);
        return true;
    }
    if (internalTable.contains(name))
    {
        index = internalTable.value(name);
        return true;
    }
    return false;
}
} // namespace

CImportConfigCommandExecutor::CImportConfigCommandExecutor(bool consoleOff, bool silent,
                                                           CWYNMetadataInterface& metadata,
                                                           QList<QSharedPointer<CHIntent>> parameterList,
                                                           QSharedPointer<CCommandExecutor> setExecutor,
                                                           bool importEverything, bool offlineEnvironment,
                                                           bool restoreInternal)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata), m_parameterList(parameterList),
      m_setExecutor(setExecutor), m_importEverything(importEverything),
      m_offlineEnvironment(offlineEnvironment), m_restoreInternal(restoreInternal)
{
    CCommand::initSetCommandParamHash(m_publicParameterHash, m_internalParameterHash);
}

CImportConfigCommandExecutor::~CImportConfigCommandExecutor() = default;

// Three grounds admit the import, tried in turn: a self-update in one of its running states, a
// resting state, or the stored operation mode. For example, "Staged" passes during a self-update;
// without one it fails the first two checks and is refused unless the operation mode lets it
// through.
bool CImportConfigCommandExecutor::isCommandAllowed()
{
    const QString state = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const bool selfUpdate = m_metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
    if (selfUpdate && oneOf(state, {"Staged", "Scheduled", "Installing"}))
        return true;
    if (oneOf(state, {"Idle", "Pending", "StageFailed", "InstallFailed", "Activated", "ActivateFailed",
                      "InstalledPendingReboot"}))
        return true;
    // The state no longer counts here: a stored mode of "Offline", in any letter case, admits the
    // import, unless this executor was built for an offline environment.
    const QString operationMode = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("OperationMode"));
    if (!m_offlineEnvironment && operationMode.compare(QLatin1String("Offline"), Qt::CaseInsensitive) == 0)
        return true;
    printUserMessage(
        QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed").arg(state), true,
        true, Information, 0);
    return false;
}

bool CImportConfigCommandExecutor::isConfigParameterNameValid(QString name, int& index)
{
    return lookUp(name, m_publicParameterHash, m_internalParameterHash, index);
}

// The value is a copy, so whatever the rule rewrites in it is lost to the caller.
// parseConfigText() calls the rule itself because it needs the rewritten text.
bool CImportConfigCommandExecutor::isConfigParameterValueValid(int index, QString value)
{
    if (index == -1)
        return false;
    return CCommand::validateValuesSetCommandParam(index, value, silent);
}

bool CImportConfigCommandExecutor::readConfigFileContents(QString fileName,
                                                          QList<QSharedPointer<CHIntent>>& parameters)
{
    QString fault;
    if (readConfigFile(fileName, m_publicParameterHash, m_internalParameterHash, silent, parameters, &fault))
        return true;
    // The fault stays empty for a file that cannot be opened, an empty key or a refused value.
    // Those cases leave a log line, and execute() adds its general message.
    if (!fault.isEmpty())
        printUserMessage(fault, true, true, Error, 0);
    return false;
}

bool CImportConfigCommandExecutor::readConfigFile(const QString& fileName,
                                                  const QHash<QString, int>& publicTable,
                                                  const QHash<QString, int>& internalTable, bool quiet,
                                                  QList<QSharedPointer<CHIntent>>& parameters, QString* fault)
{
    // Cleared before the file is opened, so a failed read cannot leave entries of an earlier one
    // behind.
    parameters.clear();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    {
        WYN_INFO(QStringLiteral("File read operation failed"));
        return false;
    }
    const QByteArray bytes = file.readAll();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
    {
        const QString text =
            QStringLiteral("Line %1 of config file %2 holds a NUL byte; nothing was imported")
                .arg(bytes.left(nul).count('\n') + 1)
                .arg(fileName);
        WYN_ERROR(text);
        if (fault)
            *fault = text;
        return false;
    }
    return parseConfigText(QString::fromUtf8(bytes), publicTable, internalTable, quiet, parameters, fault);
}

bool CImportConfigCommandExecutor::parseConfigText(const QString& text,
                                                   const QHash<QString, int>& publicTable,
                                                   const QHash<QString, int>& internalTable, bool quiet,
                                                   QList<QSharedPointer<CHIntent>>& parameters,
                                                   QString* fault)
{
    // On a false return the list may still hold the entries accepted before the faulty line, so a
    // caller must check the result before using it.
    parameters.clear();
    QSharedPointer<CHIntent> pending;
    QString pendingName;
    int index = -1;
    // The parser has two states: true waits for a key line, false for the value of the pending
    // key. A key line sets it to false and an accepted value sets it back.
    bool expectKey = true;
    QString all = text;
    QTextStream stream(&all, QIODevice::ReadOnly);
    int lineNumber = 0;
    while (!stream.atEnd())
    {
        // Trimming means that blanks around a value are not part of it. Empty lines and comment
        // lines are skipped in both states, so they may stand between a key and its value, and a
        // value cannot itself begin with "#" or "//".
        const QString line = stream.readLine().trimmed();
        ++lineNumber;
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1String("//")))
            continue;
        if (line.startsWith(QLatin1String("[<")) && line.endsWith(QLatin1String(">]")) && line.size() >= 4)
        {
            // For "[< Abc >]" start is 2 and end is 7, the text between is " Abc ", and the name
            // looked up is "ABC". For "[<>]" both are 2, which gives an empty key and ends the
            // parse.
            const int start = line.indexOf(QLatin1String("[<")) + 2;
            const int end = line.lastIndexOf(QLatin1String(">]"));
            const QString key = line.mid(start, end - start).trimmed();
            if (key.isEmpty())
            {
                WYN_INFO(QStringLiteral("Parameter name is an empty string; config file incorrect"));
                return false;
            }
            const QString name = key.toUpper();
            if (!lookUp(name, publicTable, internalTable, index))
            {
                WYN_INFO(QStringLiteral("Parameter name %1 is invalid").arg(name));
                // A misspelled key: the administrator is told which one, and where.
                const QString text =
                    QStringLiteral(
                        "Config file entry [<%1>] on line %2 is not a setting; nothing was imported")
                        .arg(CLogger::escapeControls(key))
                        .arg(lineNumber);
                if (fault)
                    *fault = text;
                else
                    WYN_ERROR(text);
                return false;
            }
            // Key lines are recognised in either state, so a key that follows another key directly
            // replaces the pending entry, and the earlier key adds nothing to the list.
            pending.reset(new CHIntent());
            pending->amm(ParameterName, name);
            pending->amm(ParameterIndex, index);
            pendingName = name;
            expectKey = false;
            continue;
        }
        // With the lines "[<KEY>]", "x", "y", the value "x" completes the entry and "y" arrives
        // here while pendingName is still "KEY", which lets the message name the entry. Text
        // before the first key also fails here, but with no name to report.
        if (expectKey)
        {
            WYN_INFO(QStringLiteral("Parameter followed by multiple values"));
            // The line after a value: that value was written with a line break in it.
            if (!pendingName.isEmpty())
            {
                const QString text = QStringLiteral("Config file entry %1 holds more than one line; a value "
                                                    "cannot hold a line break. Nothing was imported")
                                         .arg(pendingName);
                if (fault)
                    *fault = text;
                else
                    WYN_ERROR(text);
            }
            return false;
        }
        // The rule may rewrite its argument, so it works on a copy and the log below can show the
        // line as it was written.
        QString value = line;
        if (index == -1 || !CCommand::validateValuesSetCommandParam(index, value, quiet))
        {
            // A refused value may be a URI with a password in it, written any way.
            WYN_INFO(QStringLiteral("Parameter value %1 for parameter %2 is invalid")
                         .arg(CSecretMask::maskUriValue(CLogger::escapeControls(line)), pendingName));
            return false;
        }
        // The value as the rule wrote it ("yes" becomes "True"), as the
        // command line hands it over.
        pending->amm(ParameterValue, value);
        parameters.append(pending);
        // This releases the parser's own pointer; the list still holds the entry. pendingName is
        // kept on purpose for the check on a stray following line.
        pending.reset();
        expectKey = true;
    }
    // A text without any entries also counts as read, and gives an empty list.
    return true;
}

void CImportConfigCommandExecutor::dropInternalEntries(QList<QSharedPointer<CHIntent>>& parameters)
{
    QList<QSharedPointer<CHIntent>> kept;
    for (const QSharedPointer<CHIntent>& parameter : parameters)
    {
        bool ok = false;
        const int index = parameter ? parameter->gi(ParameterIndex, ok) : -1;
        // An entry that is null or has no readable index cannot be recognised as internal and is
        // kept. Entries from parseConfigText() carry the index that the name tables gave them.
        if (ok && CCommand::isInternalSetParameter(index))
        {
            WYN_WARN(QStringLiteral("Config file entry %1 is the agent's own state and is not imported")
                         .arg(CLogger::escapeControls(parameter->gs(ParameterName, ok))));
            continue;
        }
        kept.append(parameter);
    }
    parameters = kept;
}

int CImportConfigCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    printUserMessage(QStringLiteral("Importing configuration settings"), true, true, Information, 0);
    QString path;
    // The path is taken from the first parameter alone, and only if it is named FILENAME;
    // otherwise it stays empty and is reported below as a file that does not exist.
    if (!m_parameterList.isEmpty() && !m_parameterList.first().isNull())
    {
        bool ok = false;
        if (m_parameterList.first()->gs(ParameterName, ok) == QLatin1String("FILENAME"))
            path = m_parameterList.first()->gs(ParameterValue, ok);
    }
    WYN_INFO(QStringLiteral("Importing from config file %1").arg(CLogger::escapeControls(path)));
    // Failure is the starting value, so each branch that does not reach the set executor returns 1
    // without setting it.
    int result = 1;
    QList<QSharedPointer<CHIntent>> parameters;
    if (path.isEmpty() || !QFileInfo(path).isFile())
    {
        printUserMessage(QStringLiteral("Config file %1 does not exist in XPK").arg(path), true, true, Error,
                         0);
    }
    else if (!readConfigFileContents(path, parameters))
    {
        printUserMessage(QStringLiteral("Error while reading config file %1").arg(path), true, true, Error,
                         0);
    }
    else if (m_setExecutor.isNull())
    {
        WYN_ERROR(QStringLiteral("No set executor was given to the import"));
    }
    else
    {
        // This must come before the list is handed over, since the set executor applies what it is
        // given.
        if (!m_restoreInternal)
            dropInternalEntries(parameters);
        m_setExecutor->setParameterList(parameters);
        result = m_setExecutor->execute();
        if (result == 0)
            printUserMessage(
                QStringLiteral("Configuration settings imported successfully and will take effect during "
                               "stage/deploy operation"),
                true, true, Information, 0);
        else
            printUserMessage(QStringLiteral("Failed to import configuration settings"), true, true, Error, 0);
    }
    // This step runs even when the settings failed to import. Its own failure is logged and does
    // not change the returned result, which speaks for the settings alone.
    if (m_importEverything || m_metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate")))
    {
        WYN_INFO(QStringLiteral("Importing system inventory content"));
        CCVNToolsSystemInventoryNS inventory;
        // The order matters: the inventory is stored only after it was read and parsed, so a
        // failed read leaves the stored one as it was.
        if (importSystemInventoryNS(inventory) != 0 ||
            m_metadata.setCVNToolsSystemInventoryNS(inventory) != 0)
            WYN_ERROR(QStringLiteral("Failed to import system inventory name space content"));
        else
            WYN_INFO(QStringLiteral("Successfully imported system inventory name space content"));
    }
    return result;
}

// Returns 0 when inventory was filled, else 1. The argument is not touched until the file has been
// read and parsed, so on failure the caller's object is unchanged.
int CImportConfigCommandExecutor::importSystemInventoryNS(CHIntent& inventory)
{
    // Read through the staging folder's door: root's own file in a folder that passes its chain now.
    CStagingFolder staging(m_metadata);
    const QString name = QLatin1String(CExportConfigCommandExecutor::InventoryFileName);
    const QString path = staging.path() + QLatin1Char('/') + name;
    QByteArray bytes;
    bool missing = false;
    const safepath::Outcome read = staging.readFile(name, bytes, InventoryFileLimit, &missing);
    if (!read)
    {
        if (missing)
            WYN_ERROR(QStringLiteral("File %1 does not exists").arg(CLogger::escapeControls(path)));
        else
            WYN_ERROR(QStringLiteral("Failed to read from %1: %2")
                          .arg(CLogger::escapeControls(path), staging.refusal(read)));
        return 1;
    }
    const QString text = QString::fromUtf8(bytes);
    const QSharedPointer<CHIntent> parsed = CHIntent::toHIntentFromJson(text);
    if (parsed.isNull())
    {
        WYN_ERROR(QStringLiteral("Failed to create JSON out of %1").arg(path));
        return 1;
    }
    // These members describe the JSON document rather than the inventory, so they are taken out
    // before the object is copied into the namespace.
    for (const char* member : {"Type", "@odata.type", "@odata.id", "@odata.context"})
        if (parsed->hasMember(QLatin1String(member)))
            parsed->removeMember(QLatin1String(member));
    // The name is saved first because the assignment replaces the whole object; putting it back
    // keeps the target's own class name whatever the parsed JSON brought along.
    const QString className = inventory.getName();
    inventory = *parsed;
    inventory.setName(className);
    return 0;
}
