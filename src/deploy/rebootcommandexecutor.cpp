/*
 * Asks the host to restart and keeps the request status in step with the outcome. execute() runs
 * the permission check, syncs the record, reads the reboot options, may ask on the console,
 * records "Activating" and then goes through rebootServer() to rebootEsxiServer(), which runs
 * esxcli with its output in a log file. The check and execute() share m_recordState: either may
 * change it, and it decides whether later states are recorded. setOverrideFlag() and
 * setStagingFolder() take effect only when called before execute().
 */
#include "rebootcommandexecutor.h"

#include "bootstamp.h"
#include "command.h"
#include "constants.h"
#include "global.h"
#include "logger.h"
#include "ownedfolder.h"
#include "wynmetadatainterface.h"

#include <QDir>
#include <QProcess>

#include <iostream>
#include <string>

namespace
{
const QString RebootLogName = QStringLiteral("wynsystemreboot.log");
const QString MaintenanceLogName = QStringLiteral("wynmaintenancemode.log");

// Runs a program with its arguments (no shell sees them) and sends its
// standard output and standard error to a log file that is emptied first.
// The exit status; -1 when it could not start, was ended by a signal or hung.
int runToLog(const QString& program, const QStringList& args, const QString& logPath)
{
    QProcess process;
    // Merging sends error text into the same file, so the log that is read back after a failure
    // also holds what esxcli wrote to standard error.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(logPath, QIODevice::Truncate);
    // A program that tries to read input gets end of file at once instead of waiting for someone
    // to type.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args);
    if (!process.waitForStarted())
        return -1;
    if (!process.waitForFinished(CGlobal::kHostCommandTimeLimitMs))
    {
        // kill() only asks for the end of the process; the second wait lets it be gone before the
        // QProcess object is destroyed.
        process.kill();
        process.waitForFinished();
        return -1;
    }
    // exitCode() has a meaning only after a normal exit, so a crash is turned into -1 and cannot
    // be taken for success.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Where the reboot's command logs go: the staging folder when it is there and
// passes the staging-folder rule, else the work folder. A missing or doubtful
// staging folder must never stop a reboot, and a log is never written as root
// into a folder that others could have planted a link in.
QDir commandLogFolder(const QString& stagingFolder)
{
    // The empty test has to come first: a QDir built from an empty path stands for the current
    // directory, which would pass the existence test.
    if (!stagingFolder.isEmpty() && QDir(stagingFolder).exists() &&
        CCommand::validateStagingDirectory(stagingFolder, true))
        return QDir(stagingFolder);
    const QDir work(CGlobal::g_engineTmpDir.absolutePath());
    if (!work.exists())
    {
        // Made private to root and never taken over, as at start-up.
        safepath::FolderHandle made;
        (void)safepath::openPrivateFolder(work.absolutePath(), made);
    }
    WYN_INFO(QString("The staging folder (%1) is missing or not usable; the reboot's command logs go to %2")
                 .arg(stagingFolder, work.absolutePath()));
    return work;
}

// A substring test, so "Auto" is found in both "AutoDeploy" and "AutoDeployReboot", while "Reboot"
// is found only in the second.
bool contains(const QString& text, const char* word)
{
    return text.contains(QLatin1String(word), Qt::CaseInsensitive);
}
} // namespace

// The metadata is kept by reference and must outlive this executor.
CRebootCommandExecutor::CRebootCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                               bool confirmOnConsole, bool dunmereMode)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata),
      m_confirmOnConsole(confirmOnConsole), m_dunmereMode(dunmereMode)
{
}

CRebootCommandExecutor::~CRebootCommandExecutor() = default;

// The two settings are read for the log and keep their values; the override itself lives in
// m_overrideFlag alone.
void CRebootCommandExecutor::setOverrideFlag(bool value)
{
    m_overrideFlag = value;
    WYN_INFO(QStringLiteral(
        "Overriding the present WYN settings to perform reboot action due to reset server task"));
    WYN_INFO(QString("The present WYN mode value is (%1)").arg(m_metadata.getString(CVNTOOLS_NS, "Mode")));
    WYN_INFO(QString("The present suboperation allowed value is (%1)")
                 .arg(m_metadata.getString(CVNTOOLS_SETTINGS_NS, "UpdateSubOperationAllowed")));
}

// An empty folder also counts as set: it hides the folder in the metadata, and commandLogFolder()
// then falls back to the work folder.
void CRebootCommandExecutor::setStagingFolder(const QString& folder)
{
    m_runFolder = folder;
}

// Tests run from the widest permission to the narrowest: override, administrator request in the
// controller-managed mode, a run that records no state, and then request status, boot time and
// mode. A refusal leaves the request status as it was and either prints the reason or records a
// message id.
bool CRebootCommandExecutor::isCommandAllowed()
{
    const QString requestor = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"));
    if (m_overrideFlag)
        return true;
    // This case skips the status, boot and mode tests, and also stops the recording of states.
    if (m_dunmereMode && requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
    {
        m_recordState = false;
        return true;
    }
    // m_recordState starts as true, so this shortcut can apply only after an earlier check or
    // execute() has cleared it.
    if (!m_recordState)
        return true;

    const QString state = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const QString allowed =
        m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UpdateSubOperationAllowed"));
    const QString stamp = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("LastBootUptime"));
    const QString mode = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));

    // Only a definite Rebooted counts; with any other result of the comparison the check goes on.
    const bool rebooted =
        CBootStamp::compare(stamp, CBootStamp::currentBootTime()) == CBootStamp::Since::Rebooted;

    if (state.compare(QLatin1String("InstalledPendingReboot"), Qt::CaseInsensitive) != 0)
    {
        printUserMessage(QString("Current deploy status is %1. Activation cannot be performed.").arg(state),
                         true, true, Information, 0);
        return false;
    }
    // Tested after the status, so this hint appears only for a request that is still recorded as
    // waiting for its reboot.
    if (rebooted)
    {
        printUserMessage(
            QStringLiteral("Reboot detected. Use -verify command to move the state to activated"), true, true,
            Information, 7);
        return false;
    }
    // In an automatic mode both settings must agree unless the permission contains "Ignore". Mode
    // "AutoDeploy" with permission "Reboot" passes the first test below but fails the second, as
    // the mode lacks "Reboot"; "AutoDeployReboot" with "Reboot" passes both. Other modes skip this
    // block.
    if (contains(mode, "Auto") && !contains(allowed, "Ignore"))
    {
        if (!contains(allowed, "Reboot"))
        {
            // Handing the present state back keeps the request status and changes just the message
            // that explains the wait.
            setStatusAndMessageID(state, RC_WAITING_FOR_UPDATE_MANAGER_INSTRUCTION, {}, false, {}, {},
                                  QString());
            return false;
        }
        if (!contains(mode, "Reboot"))
        {
            setStatusAndMessageID(state, RC_HIGHER_WYN_MODE_IS_NEEDED, {}, false, {}, {}, QString());
            return false;
        }
    }
    return true;
}

int CRebootCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_FAILURE;
    // The permission check has used the record as it stood before this sync; the reboot options
    // are read after it.
    m_metadata.syncFromZRV(true, false, false, true);
    const QSharedPointer<CHIntent> options =
        m_metadata.getHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("RebootOptions"));
    bool ok = false;
    // Missing options give an empty action, which is not in the list below and so ends as a manual
    // reboot.
    const QString action =
        options.isNull() ? QString() : options->getStringMember(QStringLiteral("Action"), ok);
    // Set anew whatever the permission check left: outside the controller-managed mode states are
    // recorded, inside it they are not. It must follow the check, which treats a cleared flag as
    // permission.
    m_recordState = !m_dunmereMode;

    // Anything else, "Never" among them, leaves the reboot to the operator.
    // The options may come in any case from the controller or an import.
    static const QStringList rebootActions = {QStringLiteral("Always"), QStringLiteral("IfNeeded"),
                                              QStringLiteral("Yes"), QStringLiteral("No")};
    if (!rebootActions.contains(action, Qt::CaseInsensitive))
    {
        printUserMessage(
            QStringLiteral("Manual reboot is required as Operation requestor requested a manual reboot"),
            true, true, Error, 0);
        return RC_FAILURE;
    }
    // Asked before anything is recorded, so an aborted activation leaves the request status as it
    // was and can be started again.
    if (m_confirmOnConsole && !consoleOff)
    {
        printUserMessage(
            QStringLiteral("Ready to activate\nneed to reboot the server\nproceed with reboot?[yes/no]:"),
            true, false, Information, 0);
        std::string line;
        std::getline(std::cin, line);
        // Any answer containing "yes" is accepted, in any case; "y" is not. End of input leaves
        // the line empty and so counts as a refusal.
        if (!QString::fromStdString(line).contains(QLatin1String("yes"), Qt::CaseInsensitive))
        {
            printUserMessage(QStringLiteral("Activate aborted"), true, true, Error, 0);
            return RC_FAILURE;
        }
    }
    // Recorded ahead of the request, because the host may go down soon after it. If the recording
    // fails, no reboot is requested and its code is returned.
    if (m_recordState)
    {
        const int recorded = setStatusAndMessageID(QStringLiteral("Activating"), RC_COMMAND_SUCCESS, {},
                                                   false, {}, {}, QString());
        if (recorded != 0)
            return recorded;
    }
    const int delay = options.isNull() ? 0 : options->getintMember(QStringLiteral("DelaySeconds"), ok);
    QString event = QStringLiteral("WYN is requesting system reboot");
    if (m_overrideFlag)
        event += QStringLiteral(" in order to perform reset server task");
    // The logger may be absent, which costs the event but not the reboot. The event is posted
    // before the request, while the host is still up.
    if (CGlobal::gp_logger)
    {
        CGlobal::gp_logger->postEventLog(event, 0, QString(), false, 3, 1);
        CGlobal::gp_logger->postLogsToKBX();
    }
    const QString message =
        options.isNull() ? QString() : options->getStringMember(QStringLiteral("RebootMessage"), ok);
    // A negative delay is raised to 0 before the conversion; -5 would otherwise become a huge
    // unsigned number.
    if (rebootServer(message, static_cast<unsigned int>(qMax(0, delay))))
    {
        // The 10 in this text is written out by hand, so it has to change together with
        // RebootDelaySeconds.
        printUserMessage(QStringLiteral("System is going to be rebooted in 10 seconds"), true, true,
                         Information, 0);
        return RC_COMMAND_SUCCESS;
    }
    // Replaces "Activating", which would otherwise remain as the status of a reboot that never
    // began.
    if (m_recordState)
    {
        const int recorded = setStatusAndMessageID(QStringLiteral("ActivateFailed"), RC_REBOOT_ERROR, {},
                                                   false, {}, {}, QString());
        if (recorded != 0)
            return recorded;
    }
    printUserMessage(QStringLiteral("Reboot Failed"), true, true, Error, 0);
    return RC_REBOOT_ERROR;
}

bool CRebootCommandExecutor::rebootServer(QString message, unsigned int delay)
{
    Q_UNUSED(delay);
    // Set before the command starts, since there may be little time left once the host has
    // accepted it.
    setGranularMessage(RC_REBOOTING_SYSTEM, QString(), true);
    return rebootEsxiServer(message, RebootDelaySeconds);
}

// Returns true only when esxcli ends with 0. After any other result, -1 included, it gathers the
// reasons, namely the command's output and the maintenance mode, and returns false whatever it
// finds.
bool CRebootCommandExecutor::rebootEsxiServer(QString message, unsigned int delay)
{
    // A folder given by the driving run wins over the one in the metadata.
    const QDir logFolder = commandLogFolder(
        m_runFolder ? *m_runFolder : m_metadata.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory")));
    const QString rebootLog = logFolder.absoluteFilePath(RebootLogName);
    const QString maintenanceLog = logFolder.absoluteFilePath(MaintenanceLogName);

    const QString program = QStringLiteral("esxcli");
    // The message is a single list element, so spaces and quotes in it reach esxcli unchanged.
    // With a delay of 10 and the message "Patch" the call is: esxcli system shutdown reboot -d 10
    // -r Patch.
    const QStringList args = {QStringLiteral("system"),
                              QStringLiteral("shutdown"),
                              QStringLiteral("reboot"),
                              QStringLiteral("-d"),
                              QString::number(delay),
                              QStringLiteral("-r"),
                              message};
    // The joined text is for the log only; the program is started from the list.
    const QString text = QStringList(QStringList() << program << args).join(QLatin1Char(' '));
    WYN_INFO(QString("Rebooting the system using command (%1)").arg(text));
    if (runToLog(program, args, rebootLog) == 0)
        return true;

    WYN_ERROR(QString("Rebooting the system using command (%1) failed").arg(text));
    QString content;
    if (CGlobal::readFromFile(content, rebootLog))
        WYN_INFO(QString("Console log content for the command is : [%1]").arg(content));

    const QStringList queryArgs = {QStringLiteral("system"), QStringLiteral("maintenanceMode"),
                                   QStringLiteral("get")};
    const QString queryText = QStringList(QStringList() << program << queryArgs).join(QLatin1Char(' '));
    // The exit status is not used: what counts is the text in the log, and if that cannot be read
    // the diagnosis ends there.
    runToLog(program, queryArgs, maintenanceLog);
    if (!CGlobal::readFromFile(content, maintenanceLog))
        return false;
    WYN_INFO(QString("Console log content for the command (%1) is : %2").arg(queryText, content));
    // Adds the likely reason for the refusal to the metadata and syncs it at once. A failed sync
    // is only logged, as the reboot has failed either way.
    if (content.contains(QLatin1String("Disabled"), Qt::CaseInsensitive))
    {
        m_metadata.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"),
                             convertRetCodeToMessageID(RC_SYSTEM_NOT_IN_MAINTENANCE_MODE));
        if (m_metadata.syncCVNToolstoOS(true, false) != 0)
            WYN_ERROR(QStringLiteral("Failed to patch Maintenance mode information to PNV"));
    }
    return false;
}
