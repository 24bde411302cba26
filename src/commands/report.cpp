/*
 * Builds a status report from the agent's metadata and writes it to the console or to a file.
 * printResults first fills m_reportContent from the metadata, the schedule, the update mode and
 * the controller, then prints it line by line; outside Dunmere mode it may add an inventory report
 * held in m_inventoryContent. The request state in m_requestState steers the advice text, the
 * current operation line and the choice of inventory, so it has to be read before them. Advice
 * comes either from the fixed texts below or from JSON message registries.
 */
#include "report.h"

#include "recordnames.h"
#include "configtext.h"
#include "constants.h"
#include "global.h"
#include "retcode.h"
#include "secretmask.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>

#include <map>

using namespace configtext;

namespace
{
const QString MainRecord = RecordName::Main;
const QString SettingsRecord = RecordName::Settings;
const QString InventoryRecord = RecordName::Inventory;
const QString Separator = QStringLiteral("--------------------");
// Looked up in the staging directory, for messages whose identifier does not start with one of the
// agent's own prefixes.
const QString EngineRegistryName = QStringLiteral("TARQRegistryEN.json");

// A plain substring test, not a whole-word one: "deploy" is also found in "autodeployreboot". The
// check for "auto" in the mode relies on this.
bool containsWord(const QString& text, const char* word)
{
    return text.contains(QLatin1String(word), Qt::CaseInsensitive);
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

// The message name of a full identifier, and whether it comes from the
// agent's own registry.
QString messageName(const QString& id, bool& ownRegistry)
{
    // With empty parts kept, the split yields at least one part even for an empty identifier, so
    // first() and last() are valid. "WYN.1.0.Done" gives the name "Done" and sets ownRegistry; an
    // identifier without a dot is both prefix and name.
    const QStringList parts = id.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    ownRegistry = same(parts.first(), "CVNWYN") || same(parts.first(), "WYN");
    return parts.last();
}

// Fixed answers for getUserActionNeededFromModeAndState. The failed states do not use them: their
// text is looked up in a message registry.
const char* const T1 =
    "If the mode is one of the auto modes, wait for the service to start the operation / If the mode is "
    "onDemand, execute any command to update the status";
const char* const T2 =
    "To perform the firmware updates import the server to Panvue or use Nimo Vistarr. If imported into "
    "Panvue create a server profile with a firmware baseline and apply the profile to the server.";
const char* const T3 =
    "Currently WYN Service is not running, WYN service must be running at the scheduled time for "
    "deployment to happen.";
const char* const T4 = "Current mode is not supported for schedule, please make sure that mode is changed to "
                       "AutoDeployReboot before schedule time.";
const char* const T5 = "Current mode is not supported for schedule, please make sure that mode is changed to "
                       "AutoDeploy/AutoDeployReboot before schedule time.";
const char* const T6 =
    "Execute \"stage\" or \"deploy\" or \"deployreboot\" command to stage or deploy the components";
const char* const T7 =
    "The update state is waiting for a user triggered action. Provide further instructions from "
    "Management Appliance to allow the update to proceed.";
const char* const T8 =
    "An instance of TARQ is found to be running. Stage/Deploy operation cannot be performed when TARQ is "
    "running.";
const char* const T9 = "Staging is in progress and will take several minutes to complete";
const char* const T10 =
    "The current mode of WYN is not sufficient to proceed with update. Upgrade the WYN mode to proceed.";
const char* const T11 = "Execute \"deploy\" or \"deployreboot\" command to deploy the components";
const char* const T12 = "Deploy is in progress, user needs to wait for the operation to complete";
const char* const T13 =
    "Execute \"activate\" or \"deployreboot\" command to reboot the system to activate the components";
const char* const T14 = "Verification is automatic, user needs to wait until the state moves to Activated";
const char* const T15 = "Execute verify command after the system gets rebooted";
const char* const T16 = "None. Activation is complete and node is updated with the current baseline";
const char* const OfflineText =
    "Mode is recognised as Offline, but the Environment is Online. \"stage\", \"deploy\" and "
    "\"deployreboot\" commands are not allowed.";
} // namespace

// Seeds the content before touching the file. A file that cannot be opened is logged and leaves
// the object usable: printReportMessage then drops the lines, without falling back to the console.
CCVNToolsReport::CCVNToolsReport(CWYNMetadataInterface& metadata, QString fileName, bool toFile)
    : m_metadata(metadata), m_fileName(fileName), m_toFile(toFile)
{
    initializeReportContent();
    if (m_toFile)
    {
        m_outputFile.setFileName(m_fileName);
        if (!m_outputFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            WYN_ERROR(QStringLiteral("Failed to open %1 for writing").arg(m_fileName));
    }
}

CCVNToolsReport::~CCVNToolsReport()
{
    if (m_toFile && m_outputFile.isOpen())
        m_outputFile.close();
}

// Starts from a fresh CHIntent and gives the common keys an empty value, so a field that no later
// step fills prints blank. "Current Operation Status" is not among them, which lets
// displayStatusFields use hasMember to see whether it was read.
void CCVNToolsReport::initializeReportContent()
{
    m_reportContent.reset(new CHIntent());
    for (const char* key : {"System Update Manager", "Update Manager URL", "Task Status", "Baseline URI",
                            "Baseline Version", "Mode of Operation", "Force Deploy", "Optional Components",
                            "Scheduled Status", "Current Nimo Time in UTC"})
        m_reportContent->amm(QLatin1String(key), QString());
    m_reportContent->amm(QStringLiteral("Force Deploy"), QStringLiteral("No"));
}

// A negative width aligns left and pads to 40 characters: the 11 characters of "Task Status" are
// followed by 29 dots, then the colon. Longer text is not cut, so a long value just makes the line
// longer.
QString CCVNToolsReport::formatLine(const QString& key, const QString& value)
{
    return QStringLiteral("%1: %2").arg(key, -40, QLatin1Char('.')).arg(value, -40, QLatin1Char(' '));
}

void CCVNToolsReport::printReportMessage(QString line)
{
    if (!m_toFile)
    {
        CGlobal::printOnConsole(line, true);
        return;
    }
    if (m_outputFile.isOpen())
    {
        // The line break is added here, not by the callers. Flushing after each line keeps what
        // was reported so far if the run stops early.
        m_outputFile.write(line.toUtf8() + '\n');
        m_outputFile.flush();
    }
}

void CCVNToolsReport::displayOneLine(QString key, QString value, bool separator)
{
    if (separator)
        printReportMessage(Separator);
    printReportMessage(formatLine(key, value));
}

void CCVNToolsReport::displayOneLineComponentReport(QString key)
{
    bool ok = false;
    displayOneLine(key, m_reportContent->gs(key, ok), false);
}

// Reading comes before printing, because both the display step and the choice of inventory use
// what readStatusFields stored. In Dunmere mode the report ends after the status fields, with no
// inventory.
void CCVNToolsReport::printResults(bool offlineEnvironment)
{
    readStatusFields(offlineEnvironment);
    displayStatusFields();
    if (m_metadata.isDunmereMode())
    {
        WYN_INFO(QStringLiteral("Dunmere Mode : Fetch Nimo task queue directly"));
        return;
    }
    const QStringList messageIds = CWYNMetadataInterface::getAddMsgIDStrList(
        m_metadata.getHIntentList(SettingsRecord, QStringLiteral("AdditionalMessageIDs")));
    // A scheduled request shows staging results unless its messages contain the identifier for
    // RC_RETRY_STAGE_AT_SCHEDULE_TIME; with that identifier the inventory is left out.
    QString retryId;
    CGlobal::getRedfishMessageID(RC_RETRY_STAGE_AT_SCHEDULE_TIME, retryId);
    // -1 stands for no inventory report, so the values of FormatType must not be negative.
    int variant = -1;
    // The last branch takes every state not named before it, so "Activated" and "InstallFailed"
    // both get the deployment format, and so does a state unknown to this code. A new state
    // without deployment results has to be added to the -1 group.
    if (oneOf(m_requestState, {"Staged", "Installing"}))
        variant = StagingResults;
    else if (same(m_requestState, "Scheduled"))
        variant = messageIds.contains(retryId, Qt::CaseInsensitive) ? -1 : int(StagingResults);
    else if (oneOf(m_requestState, {"Idle", "Pending", "Staging", "StageFailed", "ScheduleFailed"}))
        variant = -1;
    else
        variant = DeploymentResults;
    // Reading has to come first, since it fills m_inventoryContent. When it finds no field,
    // nothing is printed, not even the heading.
    if (variant >= 0 && readInventoryReport(FormatType(variant)))
        displayInventoryReport(FormatType(variant));
}

// Puts three states on one line: the BIOS task, the storage task and the request itself. With no
// tasks and the request in "Staged" it returns "Bios:N/A; LocalStorage:N/A; Deploy:Staged".
// Dunmere mode returns a fixed hint instead.
QString CCVNToolsReport::readTaskStatus(bool offlineEnvironment)
{
    QString taskStatus;
    if (m_metadata.isDunmereMode())
    {
        taskStatus =
            QStringLiteral("To get the Nimo Queued Update Deploy status, refer the Inventory Report");
    }
    else
    {
        QString bios;
        QString storage;
        if (offlineEnvironment)
        {
            for (const QSharedPointer<CHIntent>& task :
                 m_metadata.getHIntentList(CVNTOOLS_TASKSETTINGS_NS, QStringLiteral("TaskSettings")))
            {
                const QSharedPointer<CHIntent> properties = child(task, "Properties");
                const QSharedPointer<CHIntent> baseline = child(properties, "BaselineSettings");
                // A task without baseline settings or without a type cannot be assigned to either
                // name and is skipped. If several tasks share a type, the state of the last one is
                // kept.
                if (baseline.isNull() || !baseline->hasMember(QStringLiteral("Type")))
                    continue;
                const QString type = text(baseline, "Type");
                const QString state = text(child(properties, "TaskResults"), "TaskState");
                if (same(type, "BIOS"))
                    bios = state;
                else if (same(type, "STORAGE"))
                    storage = state;
            }
        }
        taskStatus = (bios.isEmpty() ? QStringLiteral("Bios:N/A; ") : QStringLiteral("Bios:%1; ").arg(bios)) +
                     (storage.isEmpty() ? QStringLiteral("LocalStorage:N/A; ")
                                        : QStringLiteral("LocalStorage:%1; ").arg(storage)) +
                     QStringLiteral("Deploy:%1")
                         .arg(m_metadata.getString(SettingsRecord, QStringLiteral("RequestStatus")));
    }
    return taskStatus;
}

void CCVNToolsReport::readStatusFields(bool offlineEnvironment)
{
    const QString taskStatus = readTaskStatus(offlineEnvironment);
    // Kept as a member because printResults, readModeFields and the advice code all decide by it;
    // the steps after this one do not read the state anew.
    m_requestState = m_metadata.getString(SettingsRecord, QStringLiteral("RequestStatus"));
    const QString requestor = m_metadata.getString(MainRecord, QStringLiteral("OperationRequestor"));
    m_reportContent->amm(QStringLiteral("Task Status"), taskStatus);
    WYN_INFO(QStringLiteral("State = %1 Update Manager = %2").arg(m_requestState, requestor));
    if (same(requestor, "CVNPanvue"))
    {
        // displayStatusFields recognises this update manager by the stored text, so the spelling
        // with the blank must be the same in both places.
        m_reportContent->amm(QStringLiteral("System Update Manager"), QStringLiteral("CVN Panvue"));
        const QString appliance = m_metadata.getString(OS_SETTINGS_NS, QStringLiteral("ApplianceUri"));
        if (!appliance.isEmpty())
            m_reportContent->amm(QStringLiteral("Update Manager URL"), appliance);
        m_reportContent->amm(QStringLiteral("Deploy Type"),
                             m_metadata.getString(OS_SETTINGS_NS, QStringLiteral("InstallType")));
    }
    else
    {
        m_reportContent->amm(QStringLiteral("System Update Manager"), requestor);
    }
    m_reportContent->amm(QStringLiteral("Staging Directory"),
                         m_metadata.getString(MainRecord, QStringLiteral("StagingDirectory")));
    QString baseline = m_metadata.getString(SettingsRecord, QStringLiteral("UriBaseline"));
    // The address passes through CSecretMask before it is stored, so the report gets the returned
    // text and not the raw setting.
    baseline = CSecretMask::maskAndNote(baseline);
    m_reportContent->amm(QStringLiteral("Baseline URI"), baseline);
    const QString version = m_metadata.getString(SettingsRecord, QStringLiteral("UriBaselineVersion"));
    m_reportContent->amm(QStringLiteral("Baseline Version"),
                         version.isEmpty() ? QStringLiteral("Waiting for staging") : version);
    m_reportContent->amm(QStringLiteral("Mode of Operation"),
                         m_metadata.getString(MainRecord, QStringLiteral("Mode")));
    m_reportContent->amm(QStringLiteral("Polling Interval In Minutes"),
                         m_metadata.getInteger(MainRecord, QStringLiteral("PollingIntervalInMinutes")));

    bool ok = false;
    const QSharedPointer<CHIntent> force =
        m_metadata.getHIntent(SettingsRecord, QStringLiteral("InstallationOptions"));
    if (!force.isNull() &&
        (force->gb(QStringLiteral("Rewrite"), ok) || force->gb(QStringLiteral("Downgrade"), ok)))
        m_reportContent->amm(QStringLiteral("Force Deploy"), QStringLiteral("Yes"));
    const QSharedPointer<CHIntent> optional =
        m_metadata.getHIntent(SettingsRecord, QStringLiteral("OptionalComponents"));
    // A missing record leaves the field blank, while a record with no option switched on prints
    // "None". Names keep the order of the loop: with TLX and WBEM set the result is "TLX,WBEM".
    if (!optional.isNull())
    {
        QStringList names;
        for (const char* name : {"TLX", "SNMP", "WBEM"})
            if (optional->gb(QLatin1String(name), ok))
                names << QLatin1String(name);
        m_reportContent->amm(QStringLiteral("Optional Components"),
                             names.isEmpty() ? QStringLiteral("None") : names.join(QLatin1Char(',')));
    }
    // The schedule has to be read before the mode, because the advice for pending and scheduled
    // requests looks at the "Scheduled Status" stored by readScheduleFields.
    readScheduleFields();
    readModeFields(offlineEnvironment);
    readControllerFields();
}

// Without a schedule, or with one lacking a DateTime, none of the schedule fields is filled here,
// and displayStatusFields leaves them out because the scheduled time is empty.
void CCVNToolsReport::readScheduleFields()
{
    const QSharedPointer<CHIntent> schedule =
        m_metadata.getHIntent(SettingsRecord, QStringLiteral("Schedule"));
    if (schedule.isNull())
    {
        WYN_INFO(QStringLiteral("Schedule is null"));
    }
    else
    {
        const QString when = text(schedule, "DateTime");
        if (!when.isEmpty())
        {
            m_reportContent->amm(QStringLiteral("Scheduled Time in UTC"),
                                 QStringLiteral("%1(+15 minutes window to execute the schedule)").arg(when));
            const QString now = m_metadata.getNimoCurrentTime();
            m_reportContent->amm(QStringLiteral("Current Nimo Time in UTC"), now);
            QString status = text(schedule, "ScheduleStatus");
            if (same(status, "Waiting"))
            {
                const QDateTime at = QDateTime::fromString(when, Qt::ISODate);
                const QDateTime current = QDateTime::fromString(now, Qt::ISODate);
                const qint64 seconds = at.isValid() && current.isValid() ? current.secsTo(at) : 0;
                // Whole minutes, truncated toward zero: 125 seconds give 2 minutes remaining, -130
                // give 2 minutes passed. -959 seconds still give -15 and lie within the window;
                // -960 give -16 and are reported as missed.
                const qint64 minutes = seconds / 60;
                // The first two texts keep the word "Waiting", which
                // getUserActionNeededFromModeAndState searches for. The last one replaces it by
                // "Missed", so the advice then follows the mode instead of the schedule.
                if (minutes >= 1)
                    status =
                        QStringLiteral("%1 (%2 minutes remaining until deployment)").arg(status).arg(minutes);
                else if (minutes >= -15)
                    status = QStringLiteral(
                                 "%1 (%2 minutes have passed since the scheduled time, schedule will be "
                                 "executed in next polling interval)")
                                 .arg(status)
                                 .arg(-minutes);
                else
                    status = QStringLiteral(
                                 "%1 (More than 15 minutes have passed since the scheduled time, schedule "
                                 "could not be honored)")
                                 .arg(QStringLiteral("Missed"));
            }
            m_reportContent->amm(QStringLiteral("Scheduled Status"), status);
        }
    }
}

void CCVNToolsReport::readModeFields(bool offlineEnvironment)
{
    const bool queued = m_metadata.getBool(SettingsRecord, QStringLiteral("EnableNimoQueuedUpdates"));
    m_reportContent->amm(QStringLiteral("EnableNimoQueuedUpdates"), queued);

    const int mode = int(m_metadata.getUpdateMode());
    WYN_INFO(QStringLiteral("Update mode = %1").arg(mode));
    // Relies on the queue codes being numbered with no foreign code between the two ends. Inside
    // the range the code itself names the message whose resolution is shown; outside it the advice
    // is worked out from mode and state.
    if (mode >= RC_MODE_NIMO_QUEUE_PENDING && mode <= RC_MODE_NIMO_QUEUE_COMPLETED)
    {
        const QString name = convertRetCodeToMessageID(RetCode(mode));
        WYN_INFO(QStringLiteral("Message code = %1").arg(name));
        m_reportContent->amm(QStringLiteral("User Action Needed"),
                             getResolutionForMessageID(name, false, false));
    }
    else
    {
        QString action;
        if (getUserActionNeededFromModeAndState(offlineEnvironment, action) == 0)
            m_reportContent->amm(QStringLiteral("User Action Needed"), action);
    }
    // Progress is read only when updates are not queued, the environment is not offline and the
    // request is in one of three states in which work is under way. The state has to match in
    // exact case.
    if (!queued && !offlineEnvironment &&
        (m_requestState == QLatin1String("Staging") || m_requestState == QLatin1String("Installing") ||
         m_requestState == QLatin1String("Activating")))
        readCurrentOperationStatus();
}

void CCVNToolsReport::readControllerFields()
{
    // A value the controller did not give is said so, never shown as one.
    const QString notRead = QStringLiteral("Not read from Nimo");
    CZRVAdapter& adapter = m_metadata.dataInterface().adapter();
    QString security;
    const bool securityRead = adapter.getSecurityStatus(security) == 0 && !security.isEmpty();
    m_reportContent->amm(QStringLiteral("Nimo Security Mode"), securityRead ? security : notRead);
    bool certificateLogin = false;
    bool strict = false;
    // Both flags come from one call and start as false, so they are used only after it succeeded;
    // otherwise an unanswered query would be reported as "Off".
    if (adapter.getCACStatus(certificateLogin, strict) == 0)
    {
        m_reportContent->amm(QStringLiteral("Nimo CAC Smartcard Authentication"),
                             certificateLogin ? QStringLiteral("On") : QStringLiteral("Off"));
        m_reportContent->amm(QStringLiteral("Nimo CAC Strict Mode"),
                             strict ? QStringLiteral("On") : QStringLiteral("Off"));
    }
    else
    {
        m_reportContent->amm(QStringLiteral("Nimo CAC Smartcard Authentication"), notRead);
        m_reportContent->amm(QStringLiteral("Nimo CAC Strict Mode"), notRead);
    }
}

void CCVNToolsReport::displayStatusFields()
{
    bool ok = false;
    const bool panvue = same(m_reportContent->gs(QStringLiteral("System Update Manager"), ok), "CVN Panvue");
    const bool dunmere = m_metadata.isDunmereMode();
    const bool scheduled = !m_reportContent->gs(QStringLiteral("Scheduled Time in UTC"), ok).isEmpty();
    displayOneLineComponentReport(QStringLiteral("System Update Manager"));
    if (panvue)
    {
        displayOneLineComponentReport(QStringLiteral("Update Manager URL"));
        displayOneLineComponentReport(QStringLiteral("Deploy Type"));
    }
    displayOneLineComponentReport(QStringLiteral("Task Status"));
    displayOneLineComponentReport(QStringLiteral("Staging Directory"));
    if (!dunmere)
    {
        displayOneLineComponentReport(QStringLiteral("Baseline URI"));
        displayOneLineComponentReport(QStringLiteral("Baseline Version"));
    }
    for (const char* key :
         {"Mode of Operation", "Polling Interval In Minutes", "Force Deploy", "Optional Components"})
        displayOneLineComponentReport(QLatin1String(key));
    if (scheduled)
    {
        displayOneLineComponentReport(QStringLiteral("Scheduled Status"));
        displayOneLineComponentReport(QStringLiteral("Scheduled Time in UTC"));
        if (!m_reportContent->gs(QStringLiteral("Current Nimo Time in UTC"), ok).isEmpty())
            displayOneLineComponentReport(QStringLiteral("Current Nimo Time in UTC"));
    }
    displayOneLineComponentReport(QStringLiteral("EnableNimoQueuedUpdates"));
    displayOneLineComponentReport(QStringLiteral("User Action Needed"));
    if (m_reportContent->hasMember(QStringLiteral("Current Operation Status")))
        displayOneLineComponentReport(QStringLiteral("Current Operation Status"));
    displayOneLineComponentReport(QStringLiteral("Nimo Security Mode"));
    // readControllerFields asks for these two values regardless of the flag, which governs only
    // whether they are shown.
    if (CGlobal::g_isKyv10orHigher)
    {
        displayOneLineComponentReport(QStringLiteral("Nimo CAC Smartcard Authentication"));
        displayOneLineComponentReport(QStringLiteral("Nimo CAC Strict Mode"));
    }
}

// Placeholders %1, %2, ... are filled in one pass, the lowest number first,
// so an argument that itself holds "%1" is never filled again.
QString CCVNToolsReport::fillPlaceholders(QString text, const QStringList& args)
{
    static const QRegularExpression placeholder(QStringLiteral("%(\\d+)"));
    // Maps each number in the text to a position in the argument list, so the numbers need neither
    // start at 1 nor be consecutive. The map sorts by number and drops repeats: in "%5 failed on
    // %2, see %5" with the arguments "A" and "B", number 2 takes "A" and 5 takes "B", giving "B
    // failed on A, see B".
    std::map<int, int> order;
    QRegularExpressionMatchIterator it = placeholder.globalMatch(text);
    while (it.hasNext())
        order.emplace(it.next().captured(1).toInt(), 0);
    int next = 0;
    for (auto& entry : order)
        entry.second = next++;
    QString result;
    int last = 0;
    it = placeholder.globalMatch(text);
    while (it.hasNext())
    {
        const QRegularExpressionMatch match = it.next();
        result += text.mid(last, match.capturedStart() - last);
        const int slot = order[match.captured(1).toInt()];
        // With fewer arguments than placeholders, the surplus ones stay in the text as written,
        // for example "%3".
        result += slot < args.size() ? args.at(slot) : match.captured(0);
        last = match.capturedEnd();
    }
    result += text.mid(last);
    return result;
}

// Reads and parses the registry file on each call and looks up one message. Each failure is logged
// and returned as an empty string, so callers see an unreadable file and an unknown name alike.
// withMessage puts the message text in front of the resolution.
QString CCVNToolsReport::getResolutionForMessageID(QString name, bool withMessage, bool engineRegistry)
{
    // The engine's registry is expected in the current staging directory, the agent's own one is
    // found from the agent's binary folder.
    const QString path = engineRegistry
                             ? m_metadata.getString(MainRecord, QStringLiteral("StagingDirectory")) +
                                   QLatin1Char('/') + EngineRegistryName
                             : QDir::cleanPath(CGlobal::g_wynBinDir.absoluteFilePath(REGISTRY_EN));
    QString content;
    if (!CGlobal::readFromFile(content, path))
    {
        WYN_ERROR(QStringLiteral("Reading Contents from file %1 failed").arg(path));
        return QString();
    }
    const QSharedPointer<CHIntent> registry = CHIntent::toHIntentFromJson(content);
    if (registry.isNull())
    {
        WYN_ERROR(QStringLiteral("Could not convert JSON content from %1 to HIntent").arg(path));
        return QString();
    }
    const QSharedPointer<CHIntent> messages = child(registry, "Messages");
    if (messages.isNull())
    {
        WYN_ERROR(QStringLiteral("File %1 does not contain 'Messages' section").arg(path));
        return QString();
    }
    bool ok = false;
    const QSharedPointer<CHIntent> entry = messages->gh(name, ok);
    if (entry.isNull())
    {
        WYN_ERROR(QStringLiteral("File %1 does not contain %2 code").arg(path, name));
        return QString();
    }
    QString result = text(entry, "Resolution");
    if (withMessage)
    {
        const QString message = text(entry, "Message");
        // A resolution of "None" would add nothing behind a message, so the message stands alone.
        // Without withMessage, "None" is returned as it is.
        result = same(result, "None") ? message : message + result;
    }
    WYN_INFO(QStringLiteral("Resolution message is%1").arg(result));
    return result;
}

// Returns 0 once the advice is settled, even if textOut stays as the caller passed it because the
// state matched no branch; only the failed states can return 1. Needs m_requestState and the
// stored schedule status to be up to date.
int CCVNToolsReport::getUserActionNeededFromModeAndState(bool offlineEnvironment, QString& textOut)
{
    const QString mode = m_metadata.getString(MainRecord, QStringLiteral("Mode"));
    const QString requestor = m_metadata.getString(MainRecord, QStringLiteral("OperationRequestor"));
    const QString allowed =
        m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UpdateSubOperationAllowed"));
    const QList<QSharedPointer<CHIntent>> messages =
        m_metadata.getHIntentList(SettingsRecord, QStringLiteral("AdditionalMessageIDs"));
    const QStringList messageIds = CWYNMetadataInterface::getAddMsgIDStrList(messages);
    const QString operationMode = m_metadata.getString(SettingsRecord, QStringLiteral("OperationMode"));
    QString engineId;
    CGlobal::getRedfishMessageID(RC_TARQ_RUNNING_INSTANCE_FOUND, engineId);
    const bool engineRunning = messageIds.contains(engineId, Qt::CaseInsensitive);
    // The answer when nothing else is asked of the user: a running engine instance blocks stage
    // and deploy, so it is mentioned; otherwise the text is "None".
    const QString engineRule = QLatin1String(engineRunning ? T8 : "None");

    // Goes before the states, because with this mismatch the commands that several later texts
    // recommend are not allowed.
    if (!offlineEnvironment && same(operationMode, "Offline"))
    {
        textOut = QLatin1String(OfflineText);
        return 0;
    }
    const QString& state = m_requestState;
    // "autostage" counts as an auto mode but not as one of the deploying modes, so a waiting
    // schedule together with it still asks for a mode change.
    const bool autoDeployModes = same(mode, "autodeploy") || same(mode, "autodeployreboot");
    const bool autoMode = containsWord(mode, "auto");
    if (state == QLatin1String("Idle"))
    {
        textOut = QLatin1String(same(requestor, "CVNPanvue") || same(requestor, "Nimo Vistarr") ? T1 : T2);
    }
    else if (state == QLatin1String("Pending") || state == QLatin1String("Scheduled"))
    {
        bool ok = false;
        const QString schedule = m_reportContent->gs(QStringLiteral("Scheduled Status"), ok);
        // Covers both texts that begin with "Waiting", before the scheduled time and up to 15
        // minutes after it.
        if (containsWord(schedule, "Waiting"))
        {
            // A stopped service is reported first, since without it a suitable mode would not
            // help. An unsuitable mode comes next, with a text that depends on the requestor.
            if (!CGlobal::isCVNWYNServiceRunning())
                textOut = QLatin1String(T3);
            else if (same(requestor, "CVNPanvue") && !autoDeployModes)
                textOut = QLatin1String(T4);
            else if (!same(requestor, "CVNPanvue") && !autoDeployModes)
                textOut = QLatin1String(T5);
            else
                textOut = engineRule;
        }
        else if (same(mode, "ondemand"))
            textOut = QLatin1String(T6);
        else if (!containsWord(allowed, "stage") && autoMode)
            textOut = QLatin1String(T7);
        else
            textOut = engineRule;
    }
    else if (state == QLatin1String("Staging"))
    {
        textOut = QLatin1String(T9);
    }
    else if (state == QLatin1String("Staged"))
    {
        // onDemand needs a command to go on. In autostage, deploy among the allowed sub-operations
        // leads to the request to raise the mode, otherwise to the deploy commands. The other auto
        // modes get the text about a user triggered action when deploy is not allowed.
        if (same(mode, "ondemand"))
            textOut = QLatin1String(T11);
        else if (same(mode, "autostage"))
            textOut = QLatin1String(containsWord(allowed, "deploy") ? T10 : T11);
        else if (!containsWord(allowed, "deploy") && autoMode)
            textOut = QLatin1String(T7);
        else
            textOut = engineRule;
    }
    else if (state == QLatin1String("Installing"))
    {
        textOut = QLatin1String(T12);
    }
    else if (state == QLatin1String("InstalledPendingReboot"))
    {
        // T10 needs both an allowed reboot and an auto mode, so onDemand gets T13 whatever is
        // allowed. autodeployreboot is handled apart: it asks for action only when the reboot is
        // not allowed, and otherwise the user has nothing to do.
        if (oneOf(mode, {"ondemand", "autostage", "autodeploy"}))
            textOut = QLatin1String(containsWord(allowed, "reboot") && autoMode ? T10 : T13);
        else if (!containsWord(allowed, "reboot") && same(mode, "autodeployreboot"))
            textOut = QLatin1String(T7);
        else
            textOut = QStringLiteral("None");
    }
    else if (state == QLatin1String("Activating"))
    {
        if (same(mode, "ondemand"))
            textOut = QLatin1String(
                same(m_metadata.getString(MainRecord, QStringLiteral("Verify")), "autoVerify") ? T14 : T15);
        else
            textOut = QStringLiteral("None");
    }
    else if (state == QLatin1String("Activated"))
    {
        textOut = QLatin1String(T16);
    }
    else if (state == QLatin1String("StageFailed") || state == QLatin1String("InstallFailed") ||
             state == QLatin1String("ActivateFailed") || state == QLatin1String("ScheduleFailed"))
    {
        return failureResolution(messages, textOut);
    }
    return 0;
}

// Finds the text for a failed state. Each usable message overwrites the one before, so the last in
// the list wins; if there is none, the MessageID of the settings record is looked up. Returns 1
// and leaves textOut alone when no resolution is found.
int CCVNToolsReport::failureResolution(const QList<QSharedPointer<CHIntent>>& messages, QString& textOut)
{
    const QString success = convertRetCodeToMessageID(RC_COMMAND_SUCCESS);
    const QString dependency = convertRetCodeToMessageID(RC_FAILED_DEPENDENCY_COMPONENT);
    QString chosenName;
    bool chosenOwn = true;
    QStringList chosenArgs;
    for (const QSharedPointer<CHIntent>& message : messages)
    {
        const QString id = text(message, "MessageID");
        if (id.isEmpty())
            continue;
        bool own = false;
        const QString name = messageName(id, own);
        // Success and failed-dependency entries do not count as the cause. Given success, another
        // message and a failed dependency in that order, the middle one is chosen although it is
        // not the last entry.
        if (name == success || name == dependency)
            continue;
        bool ok = false;
        chosenName = name;
        chosenOwn = own;
        chosenArgs = message->gsl(QStringLiteral("MessageArgs"), ok);
    }
    if (!chosenName.isEmpty())
    {
        const QString resolution = getResolutionForMessageID(chosenName, true, !chosenOwn);
        if (resolution.isEmpty())
            return 1;
        textOut = fillPlaceholders(resolution, chosenArgs);
        return 0;
    }
    const QString resolution = getResolutionForMessageID(
        m_metadata.getString(SettingsRecord, QStringLiteral("MessageID")), false, false);
    if (resolution.isEmpty())
        return 1;
    textOut = resolution;
    return 0;
}

// Turns the first message of the tools settings into a progress line. Each early return leaves the
// field unset, and displayStatusFields then omits the line; this covers an empty list, an empty
// identifier and a plain success.
void CCVNToolsReport::readCurrentOperationStatus()
{
    const QList<QSharedPointer<CHIntent>> messages =
        m_metadata.getHIntentList(CVNTOOLS_SETTINGS_NS, QStringLiteral("AdditionalMessageIDs"));
    if (messages.isEmpty())
        return;
    const QString id = text(messages.first(), "MessageID");
    if (id.isEmpty())
        return;
    bool own = false;
    const QString name = messageName(id, own);
    if (name == convertRetCodeToMessageID(RC_COMMAND_SUCCESS))
        return;
    bool listed = false;
    QStringList args = messages.first()->gsl(QStringLiteral("MessageArgs"), listed);
    // This message is filled from its last three arguments: of five, the first two are dropped.
    // fillPlaceholders assigns by position, so leaving them in would shift the values to the wrong
    // placeholders.
    if (name.contains(QLatin1String("ComponentDeploymentInProgress")) && args.size() > 3)
        args = args.mid(args.size() - 3);
    QString status = getResolutionForMessageID(name, true, !own);
    if (listed && !args.isEmpty())
        status = fillPlaceholders(status, args);
    m_reportContent->amm(QStringLiteral("Current Operation Status"), status);
}

// Copies the inventory fields that exist into fresh content and returns whether at least one of
// the flags, the node status or the component count was found. The deployment format adds two
// fields that are not read for staging results.
bool CCVNToolsReport::readInventoryReport(FormatType format)
{
    m_inventoryContent.reset(new CHIntent());
    bool found = false;
    auto present = [this](const char* member)
    {
        if (m_metadata.hasMember(InventoryRecord, QLatin1String(member)))
            return true;
        WYN_INFO(QStringLiteral("Field %1 does not exist in %2 namespace")
                     .arg(QLatin1String(member), InventoryRecord));
        return false;
    };
    // Returns the flag itself, not whether it exists: a missing field gives false, like a field
    // that is false. The value is stored as "Yes" or "No", ready for printing.
    auto copyFlag = [&](const char* member)
    {
        if (!present(member))
            return false;
        const bool value = m_metadata.getBool(InventoryRecord, QLatin1String(member));
        m_inventoryContent->amm(QLatin1String(member), yesNo(value));
        found = true;
        return value;
    };
    if (format == DeploymentResults)
    {
        copyFlag("IsInstallerSuccess");
        if (present("NodeStatus"))
        {
            m_inventoryContent->amm(QStringLiteral("NodeStatus"),
                                    m_metadata.getString(InventoryRecord, QStringLiteral("NodeStatus")));
            found = true;
        }
    }
    const bool failedDependencies = copyFlag("HasFailedDependencies");
    copyFlag("HasOmittedComponents");
    copyFlag("RebootRequiredAfterDeploy");
    if (present("ComponentCount"))
    {
        const int count = m_metadata.getInteger(InventoryRecord, QStringLiteral("ComponentCount"));
        m_inventoryContent->amm(QStringLiteral("ComponentCount"), count);
        found = true;
        if (count >= 1)
        {
            for (const char* member : {"SoftwareAndDriverComponentCount", "FirmwareComponentCount"})
                if (present(member))
                    m_inventoryContent->amm(QLatin1String(member),
                                            m_metadata.getInteger(InventoryRecord, QLatin1String(member)));
            if (present("ComponentInventory"))
                m_inventoryContent->addModifyMember(
                    QStringLiteral("ComponentInventory"),
                    m_metadata.getHIntentList(InventoryRecord, QStringLiteral("ComponentInventory")), true);
        }
    }
    // The list is copied only when the flag is set, so a list left under a false flag does not
    // reach the report.
    if (failedDependencies && present("FailedDependencyComponents"))
        m_inventoryContent->addModifyMember(
            QStringLiteral("FailedDependencyComponents"),
            m_metadata.getHIntentList(InventoryRecord, QStringLiteral("FailedDependencyComponents")), true);
    return found;
}

void CCVNToolsReport::displayInventoryReport(FormatType format)
{
    // The heading depends on the metadata, not on format: without IsInstallerSuccess in the
    // record, the reader is told that the report rests on the staging results.
    if (m_metadata.hasMember(InventoryRecord, QStringLiteral("IsInstallerSuccess")))
    {
        printReportMessage(QStringLiteral("\n%1").arg(Separator));
        printReportMessage(QStringLiteral("[ INVENTORY REPORT ]"));
        printReportMessage(QStringLiteral("%1\n").arg(Separator));
    }
    else
    {
        // As long as the heading between the two rulers, which has 71 characters.
        const QString dashes(71, QLatin1Char('-'));
        printReportMessage(QStringLiteral("\n%1").arg(dashes));
        printReportMessage(
            QStringLiteral("[ INVENTORY REPORT ] <The report is based on the staging results alone>"));
        printReportMessage(QStringLiteral("%1\n").arg(dashes));
    }
    bool ok = false;
    auto line = [&](const char* member)
    {
        if (m_inventoryContent->hasMember(QLatin1String(member)))
            displayOneLine(QLatin1String(member), m_inventoryContent->gs(QLatin1String(member), ok), false);
    };
    int count = 0;
    if (m_inventoryContent->hasMember(QStringLiteral("ComponentCount")))
    {
        count = m_inventoryContent->gi(QStringLiteral("ComponentCount"), ok);
        line("ComponentCount");
    }
    line("HasFailedDependencies");
    line("HasOmittedComponents");
    if (format == DeploymentResults)
    {
        line("IsInstallerSuccess");
        line("NodeStatus");
    }
    line("RebootRequiredAfterDeploy");
    // A missing or zero count ends the report here, before the component lists and the failed
    // dependencies.
    if (count < 1)
        return;
    int softwareCount = 0;
    int firmwareCount = 0;
    // With DirectDeploy the components are not split by type, so both partial counts are left out
    // and stay 0; the branch that prints the undivided list does not look at them.
    if (!m_metadata.getBool(SettingsRecord, QStringLiteral("DirectDeploy")))
    {
        if (m_inventoryContent->hasMember(QStringLiteral("SoftwareAndDriverComponentCount")))
        {
            softwareCount = m_inventoryContent->gi(QStringLiteral("SoftwareAndDriverComponentCount"), ok);
            line("SoftwareAndDriverComponentCount");
        }
        if (m_inventoryContent->hasMember(QStringLiteral("FirmwareComponentCount")))
        {
            firmwareCount = m_inventoryContent->gi(QStringLiteral("FirmwareComponentCount"), ok);
            line("FirmwareComponentCount");
        }
    }
    if (m_inventoryContent->hasMember(QStringLiteral("ComponentInventory")))
    {
        QList<QSharedPointer<CHIntent>> components =
            m_inventoryContent->ghl(QStringLiteral("ComponentInventory"), ok);
        if (!m_metadata.getBool(SettingsRecord, QStringLiteral("DirectDeploy")))
        {
            QList<QSharedPointer<CHIntent>> software;
            QList<QSharedPointer<CHIntent>> firmware;
            createTypeList(components, software, firmware);
            if (softwareCount >= 1)
                displayComponentList(QStringLiteral("SOFTWARE AND DRIVER COMPONENTS"), software, format);
            if (firmwareCount >= 1)
                displayComponentList(QStringLiteral("FIRMWARE COMPONENTS"), firmware, format);
        }
        else
        {
            displayComponentList(QStringLiteral("Components"), components, format);
        }
    }
    const QList<QSharedPointer<CHIntent>> failed =
        m_inventoryContent->ghl(QStringLiteral("FailedDependencyComponents"), ok);
    if (failed.isEmpty())
        return;
    printReportMessage(QStringLiteral("\n%1\n").arg(QStringLiteral("FAILED DEPENDENCY COMPONENTS")));
    int number = 1;
    for (const QSharedPointer<CHIntent>& component : failed)
    {
        printReportMessage(QStringLiteral("Component %1)\n").arg(number++));
        for (const char* member : {"ComponentFileName", "ComponentName", "VersionInBaseline"})
            if (component->hasMember(QLatin1String(member)))
                displayOneLine(QLatin1String(member), component->gs(QLatin1String(member), ok), false);
        if (component->hasMember(QStringLiteral("ReasonForFailedDependency")))
        {
            displayOneLine(
                QStringLiteral("ReasonForFailedDependency"),
                QStringLiteral("Following components or libraries are not installed on the system"), false);
            // Prints one comma-separated part per line, under a key of 30 blanks that formatLine
            // pads with 10 dots, so the names stand indented below the line above. "a,b" gives two
            // lines.
            for (const QString& part : component->gs(QStringLiteral("ReasonForFailedDependency"), ok)
                                           .split(QLatin1Char(','), Qt::KeepEmptyParts))
                displayOneLine(QString(30, QLatin1Char(' ')), part, false);
        }
    }
}

// Sorts components into two lists, with software and driver sharing the first. The input objects
// stay unchanged, since new ones are appended. Types other than these three are logged and
// skipped, so the two lists together can be shorter than the input.
void CCVNToolsReport::createTypeList(QList<QSharedPointer<CHIntent>> components,
                                     QList<QSharedPointer<CHIntent>>& software,
                                     QList<QSharedPointer<CHIntent>>& firmware)
{
    for (const QSharedPointer<CHIntent>& component : components)
    {
        const QString type = text(component, "ComponentType");
        QList<QSharedPointer<CHIntent>>* target = nullptr;
        if (same(type, "software") || same(type, "driver"))
            target = &software;
        else if (same(type, "firmware"))
            target = &firmware;
        if (!target)
        {
            WYN_INFO(QStringLiteral("Component %1 is not Software or Driver or Firmware")
                         .arg(text(component, "ComponentFileName")));
            continue;
        }
        // The copy carries just the seven members that displayComponentList prints; a further one
        // has to be added in both places.
        QSharedPointer<CHIntent> copy(new CHIntent());
        for (const char* member :
             {"ComponentFileName", "ComponentName", "DeploymentResult", "InstalledVersion",
              "PreviousInstalledVersion", "RebootRequired", "VersionInBaseline"})
            copy->amm(QLatin1String(member), text(component, member));
        target->append(copy);
    }
}

void CCVNToolsReport::displayComponentList(QString title, QList<QSharedPointer<CHIntent>>& components,
                                           FormatType format)
{
    printReportMessage(QStringLiteral("\n%1").arg(title));
    int number = 1;
    bool ok = false;
    for (const QSharedPointer<CHIntent>& component : components)
    {
        printReportMessage(QStringLiteral("\nComponent %1)\n").arg(number++));
        for (const char* member :
             {"ComponentFileName", "ComponentName", "DeploymentResult", "InstalledVersion",
              "PreviousInstalledVersion", "VersionInBaseline", "RebootRequired"})
        {
            const QString name = QLatin1String(member);
            // A staging report omits these two members, as they describe the outcome of a
            // deployment.
            if (format != DeploymentResults && (name == QLatin1String("DeploymentResult") ||
                                                name == QLatin1String("PreviousInstalledVersion")))
                continue;
            if (!component->hasMember(name))
                continue;
            const QString value = component->gs(name, ok);
            // An empty baseline version is left out, while the other members are printed even when
            // empty.
            if (name == QLatin1String("VersionInBaseline") && value.isEmpty())
                continue;
            displayOneLine(name, value, false);
        }
    }
}
