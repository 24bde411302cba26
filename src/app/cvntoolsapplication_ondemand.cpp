/*
 * Runs one administrator command from the raw arguments to an exit code. executeOnDemandMode
 * parses the line, settles the controller login, and then picks one of three roads: some commands
 * run at once, some run after a pending recovery is dealt with, and the rest first bring the
 * records in step and pass the update mode check. That check can refuse a deployment or choose the
 * variant in which the executor is built. The outcome is returned after the logs are handed over,
 * and the controller session is closed last unless the command keeps it open.
 */
#include "command.h"
#include "commandids.h"
#include "commandlineparser.h"
#include "constants.h"
#include "cvntoolsapplication.h"
#include "global.h"
#include "logger.h"

#include <QFile>

#include <cstdio>

namespace
{

// Closes the run's controller session however the run ends, also when a step
// throws (the help, version and clear-credentials commands keep it open).
class CSessionCloser
{
public:
    explicit CSessionCloser(CCVNTOOLSApplication& application) : m_application(application) {}
    ~CSessionCloser()
    {
        if (m_close)
            m_application.callDeleteSession();
    }
    void keepOpen() { m_close = false; }

private:
    CCVNTOOLSApplication& m_application;
    bool m_close = true;
};

// Matches a whole argument without regard to case, so a word that merely contains the name does
// not count.
bool hasArgument(const QStringList& arguments, const QString& name)
{
    for (const QString& argument : arguments)
        if (argument.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}
} // namespace

// Fills command step by step and returns 1 at the first thing that fails; a caller may use the id,
// tree and parameters only after a 0. Warnings are logged and shown on the error stream but do not
// stop the command.
int CCVNTOOLSApplication::parseOnDemandCommand(OnDemandCommand& command)
{
    CCommandLineParser parser(m_metadata);
    parser.initialize();
    QStringList arguments;
    getArgumentsOnLinux(arguments);
    // The first argument is the program name: for "wyn /help" the parser gets "/help".
    if (!arguments.isEmpty())
        arguments.removeFirst();
    // Run options are taken out before parsing, and the installer flag is kept apart for the
    // factory.
    command.arguments = CCommandLineParser::removeRunOptions(arguments, command.installer);
    // Arguments go through maskArguments before they reach the log.
    if (command.installer)
        WYN_INFO(QStringLiteral("Detected Installer parameter, truncating it to %1")
                     .arg(CCommand::maskArguments(command.arguments)));

    if (!parser.parseCommandLine(command.arguments.join(QLatin1Char(' '))))
    {
        const QString text =
            QStringLiteral("Command or parameter(s) is invalid or out-of-range. Use wyn /help "
                           "to get available commands and syntax.");
        CGlobal::printOnConsole(text, true);
        WYN_INFO(text);
        // The general line says that the line was refused; this one says
        // which word and why, on the error stream.
        const QString fault = parser.fault();
        if (!fault.isEmpty())
        {
            WYN_INFO(fault);
            std::fprintf(stderr, "%s\n", fault.toLocal8Bit().constData());
        }
        return 1;
    }
    for (const QString& warning : parser.warnings())
    {
        WYN_INFO(warning);
        std::fprintf(stderr, "%s\n", warning.toLocal8Bit().constData());
    }
    QSharedPointer<CHIntent> tree = parser.getCommandHIntent();
    if (tree.isNull())
    {
        CGlobal::printOnConsole(QStringLiteral("Command not supported"), true);
        WYN_INFO(QStringLiteral("Command not supported"));
        return 1;
    }
    bool ok = false;
    command.id = tree->getintMember(QStringLiteral("command_index"), ok);
    if (!ok)
    {
        CGlobal::printOnConsole(QStringLiteral("Command not supported"), true);
        WYN_INFO(QStringLiteral("Failed to retrieve command index"));
        return 1;
    }
    WYN_INFO(QStringLiteral("Executing command %1").arg(command.id));
    command.tree = tree;
    // A command without a parameter list is valid: parameters then stays empty and the result is
    // still 0.
    QSharedPointer<CHIntent> list = tree->getHIntentMember(QStringLiteral("parameters"), ok);
    if (ok && !list.isNull())
    {
        bool listOk = false;
        command.parameters = list->getHIntentListMember(QStringLiteral("parameter"), listOk);
    }
    return 0;
}

// Returns the executor's own result, or noExecutorResult when no factory was registered or the
// factory makes no executor for the id. Callers pass 1 on the direct roads and 27 after the update
// mode check.
int CCVNTOOLSApplication::runOnDemandCommand(const OnDemandCommand& command, bool dunmere,
                                             int noExecutorResult)
{
    // Declared before the executor, so the factory is destroyed after it.
    const std::unique_ptr<CExecutorFactory> factory =
        executorFactory(m_metadata, m_adapter, m_zrvInterface, false, m_offlineEnvironment, false, dunmere);
    QSharedPointer<CCommandExecutor> executor;
    if (!factory || !factory->create(command.id, command.parameters, executor, command.installer))
    {
        WYN_INFO(QStringLiteral("Object creation failed for command command %1").arg(command.id));
        return noExecutorResult;
    }
    WYN_INFO(QStringLiteral("Object creation successfull, executing the command %1").arg(command.id));
    const int executed = executor->execute();
    // Undoes the flag that executeOnDemandMode set for Configure. After a failed Configure, and
    // after Deploy, it stays set.
    if (command.id == CommandId::Configure && executed == 0)
        CGlobal::g_writeToBlob = false;
    return executed;
}

// Brings the records in step, asks for the update mode and decides from it. Only the deployment
// commands (Stage, Deploy, DeployReboot) can be refused; for any other id the mode merely selects
// the variant and which sync runs. For example, mode 83 refuses Stage, while a command outside
// that group is synced and runs with dunmere true.
bool CCVNTOOLSApplication::refusedByUpdateMode(int id, bool& dunmere)
{
    // The order matters: a missing provider is restored and an older one migrated before
    // syncFromZRV reads from the controller, and the mode is asked for after that sync.
    restoreProvider(false, m_metadata, m_adapter, m_zrvInterface, m_offlineEnvironment);
    migrateProvider(false);
    m_metadata.syncFromZRV(true, true, true, true);
    logOSDetailsAndNimoDetails();
    const RetCode mode = m_metadata.checkUpdateMode();
    WYN_INFO(QStringLiteral("Mode of update is detected as %1.").arg(static_cast<int>(mode)));

    const bool deployment =
        id == CommandId::Stage || id == CommandId::Deploy || id == CommandId::DeployReboot;
    bool refused = false;
    dunmere = false;
    switch (static_cast<int>(mode))
    {
    case 83:
        if (deployment)
        {
            const QString text = QStringLiteral(
                "No action needed, firmware deployment request and Nimo task queue both are empty.");
            WYN_INFO(text);
            CGlobal::printOnConsole(text, true);
            refused = true;
        }
        else
        {
            m_metadata.syncOStoCVNTools(true);
            dunmere = true;
        }
        break;
    // The one numbered mode here that leaves dunmere false, so the sync gets false as well.
    case 84:
        if (deployment)
        {
            WYN_INFO(QStringLiteral("A legacy update is initiated on a VMWare system. Skipping the request"));
            CGlobal::printOnConsole(QStringLiteral("Firmware update request is not supported"), true);
            refused = true;
        }
        else
            m_metadata.syncOStoCVNTools(false);
        break;
    case 85:
        m_metadata.syncOStoCVNTools(true);
        // Read after the sync above, so the check sees the requestor as it stands once the sync is
        // done.
        if (m_metadata.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"))
                .compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
            m_metadata.clearNonDunmereMode();
        dunmere = true;
        break;
    case 86:
    case 87:
        m_metadata.syncOStoCVNTools(true);
        dunmere = true;
        break;
    case 88:
        m_metadata.syncOStoCVNTools(true);
        dunmere = true;
        // Every queue item is finished: said, as in mode 83, and the
        // command still runs its controller-managed road (the walk's end, the
        // stage's clearing), which over a finished queue fails nothing.
        if (deployment)
        {
            const QString text =
                QStringLiteral("No action needed, Nimo queued firmware/software update is completed.");
            WYN_INFO(text);
            CGlobal::printOnConsole(text, true);
        }
        break;
    // Any other mode lands here without a sync and with dunmere false. Only a deployment in mode
    // RC_FAILURE is refused.
    default:
        // The queue could not be read (1): a deployment decided on a
        // guessed mode could run the wrong engine, so it is refused as in
        // the agent's own mode; other commands run normally.
        if (deployment && mode == RC_FAILURE)
        {
            const QString text =
                QStringLiteral("Unable to determine the update mode; the request is not started");
            WYN_INFO(text);
            CGlobal::printOnConsole(text, true);
            refused = true;
        }
        break;
    }
    // Also reached after a refusal, because the cases above set a flag instead of returning.
    if (m_offlineEnvironment)
        m_metadata.syncTaskSettingsFromPNV();
    return refused;
}

int CCVNTOOLSApplication::executeOnDemandMode()
{
    // A controller message of an earlier run is no part of this one's outcome.
    CZRVAdapter::clearNimomsgid();
    // Declared before the lambda and the log hand-over, so its destructor closes the session after
    // both.
    CSessionCloser session(*this);
    // The lambda gathers the early returns into one result, so the log hand-over below runs after
    // each of them. An exception skips the hand-over, but not the closing of the session when the
    // stack is unwound.
    const int result = [&]() -> int
    {
        WYN_INFO(QStringLiteral("Executing OnDemand mode command"));
        OnDemandCommand command;
        const int parsed = parseOnDemandCommand(command);
        if (parsed != 0)
            return parsed;
        const int id = command.id;
        if (id == CommandId::Help || id == CommandId::Version || id == CommandId::ClearNimoCreds)
            session.keepOpen();
        // Set before the executor is built; runOnDemandCommand clears it after a successful
        // Configure.
        if (id == CommandId::Deploy || id == CommandId::Configure)
            CGlobal::g_writeToBlob = true;
        // A SET whose controller login was refused, or a login typed without
        // a password, applies nothing of what it asks for, neither locally
        // nor on the controller.
        if (!handleNimoCredentials(id, command.tree, command.parameters))
            return 1;

        static const QList<int> direct = {CommandId::Help,           CommandId::Version,
                                          CommandId::DeployFinish,   CommandId::ClearNimoCreds,
                                          CommandId::AddCertificate, CommandId::ClearCertificate};
        // These commands skip both the recovery and the update mode check, so they work while an
        // initialization is still pending.
        if (direct.contains(id))
            return runOnDemandCommand(command, false, 1);

        // Either word in the arguments lets the command skip the recovery and the update mode
        // check, whatever its id.
        const bool unprepared = hasArgument(command.arguments, QStringLiteral("offlinehighsecurity")) ||
                                hasArgument(command.arguments, QStringLiteral("serversettings"));
        if (!unprepared && QFile::exists(RECOVERY_FILE))
        {
            // While the service runs, the initialization is left to it and the user is asked to
            // retry. Otherwise this process does the recovery itself and goes on only if that
            // returns 0.
            if (CGlobal::isCVNWYNServiceRunning())
            {
                CGlobal::printOnConsole(
                    QStringLiteral("WYN initialization is in progress, please retry the command later."),
                    true);
                return 1;
            }
            if (recoverInitialisation() != 0)
                return 1;
        }
        // Register and Deregister do wait for the recovery above, but run without the provider,
        // sync and mode steps.
        if (unprepared || id == CommandId::Register || id == CommandId::Deregister)
            return runOnDemandCommand(command, false, 1);

        bool dunmere = false;
        // 27 stands for a refusal here and for a missing executor below, so the exit code alone
        // does not tell the two apart; the log does.
        if (refusedByUpdateMode(id, dunmere))
            return 27;
        return runOnDemandCommand(command, dunmere, 27);
    }();
    if (CGlobal::gp_logger != nullptr)
        CGlobal::gp_logger->postLogsToKBX();
    return result;
}
