/*
 * Turns a command id and its parameters into a ready tree of executors. create() rejects ids
 * outside the accepted set, records the verify choice of the deploy commands and then takes one of
 * two ways: in Dunmere mode the deploy commands become a queue walk, and everything else goes
 * through three builders, for deployment, service and settings, until one returns an executor. The
 * deploy, finish and schedule commands outside that queue walk share buildLegacyTree(), which
 * wires the same parts with different flags. Inner executors are built first, because the outer
 * ones take them in their constructors.
 */
#include "commandexecutorfactory.h"

#include "addcertificatecommandexecutor.h"
#include "clearnimocredscommandexecutor.h"
#include "clearstagingdirectorycommandexecutor.h"
#include "commandids.h"
#include "constants.h"
#include "registerprovidercommandexecutor.h"
#include "verifycommandexecutor.h"
#include "schedulecommandexecutor.h"
#include "installfinishcommandexecutor.h"
#include "installcommandexecutor.h"
#include "configurecommandexecutor.h"
#include "cvntoolslinuxservicemanager.h"
#include "deletecertificatecommandexecutor.h"
#include "deregistercommandexecutor.h"
#include "dunmerestatuscommandexecutor.h"
#include "exportconfigcommandexecutor.h"
#include "global.h"
#include "helpcommandexecutor.h"
#include "highsecurityofflinedeploycommandexecutor.h"
#include "importconfigcommandexecutor.h"
#include "importconfigfromxpkcommandexecutor.h"
#include "importkeyscommandexecutor.h"
#include "isselfupdatecommandexecutor.h"
#include "nimoqueuedupdateexecutor.h"
#include "rebootcommandexecutor.h"
#include "registercommandexecutor.h"
#include "securityutilitylinux.h"
#include "setcommandexecutor.h"
#include "stagecommandexecutor.h"
#include "startcommandexecutor.h"
#include "statuscommandexecutor.h"
#include "stopcommandexecutor.h"
#include "versioncommandexecutor.h"
#include "wynmetadatainterface.h"
#include "zrvinterface.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <stdexcept>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "src/commandexecutorfactory"

namespace
{
const QString ParameterName = QStringLiteral("parameter_name");

QString nameOf(const QSharedPointer<CHIntent>& parameter)
{
    // A null parameter counts as one with an empty name, so it matches no option and callers need
    // no null check of their own.
    bool ok = false;
    return parameter.isNull() ? QString() : parameter->getStringMember(ParameterName, ok);
}

bool firstIs(const QList<QSharedPointer<CHIntent>>& parameters, const QString& name)
{
    // Only the first parameter counts here, without regard to case; an option in second place is
    // not seen. anyIs() below is the test that accepts every position.
    return !parameters.isEmpty() && nameOf(parameters.first()).compare(name, Qt::CaseInsensitive) == 0;
}

// Ids the factory builds: 21 (schedule) and 25 (queued update) are internal
// and come from no command word; 18 and 24 are no command (an interrupted
// stage or deployment is closed by the stale-run checks of the runs themselves).
bool isCommandId(int id)
{
    // This leaves 26 ids. For 0, 18, 24 or 29 the answer is false and create() throws. A new
    // command needs both a place in this range and a case in one of the builders.
    return id >= 1 && id <= 28 && id != 18 && id != 24;
}

bool anyIs(const QList<QSharedPointer<CHIntent>>& parameters, const QString& name)
{
    // An empty list gives false, as does a list in which the option is missing.
    for (const auto& parameter : parameters)
        if (nameOf(parameter).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The set executor with what it drives: the service manager, start, stop,
// register and deregister executors and the settings backup.
QSharedPointer<CCommandExecutor> buildSetExecutor(CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                                                  CZRVInterface& zrvInterface, bool consoleOff, bool silent,
                                                  bool dunmereMode,
                                                  const QList<QSharedPointer<CHIntent>>& parameters,
                                                  bool importMode, bool restoresOwnBackup = false)
{
    // One service manager is shared by the four executors below. Start has to exist before
    // register and stop before deregister, since each is handed to the other's constructor.
    QSharedPointer<CCVNToolsServiceManager> manager(new CCVNToolsLinuxServiceManager(zrvInterface));
    QSharedPointer<CCommandExecutor> start(
        new CStartCommandExecutor(consoleOff, silent, manager, metadata, adapter, dunmereMode));
    QSharedPointer<CCommandExecutor> stop(
        new CStopCommandExecutor(consoleOff, silent, manager, adapter, metadata));
    const QString program = QCoreApplication::applicationFilePath();
    // The last two flags are false here, as for the REGISTER command; the legacy deploy trees pass
    // true for both.
    QSharedPointer<CCommandExecutor> registerExecutor(
        new CRegisterCommandExecutor(consoleOff, silent, manager, start, program, metadata, false, false));
    QSharedPointer<CCommandExecutor> deregisterExecutor(
        new CDeregisterCommandExecutor(consoleOff, silent, manager, stop, adapter, metadata, false, false));
    // The export executor takes its target file as a command parameter, so a FILENAME parameter is
    // made up here just as a command line would supply it.
    QSharedPointer<CHIntent> backupName(new CHIntent());
    backupName->amm(QStringLiteral("parameter_name"), QStringLiteral("FILENAME"));
    backupName->amm(QStringLiteral("parameter_value"),
                    QLatin1String(CExportConfigCommandExecutor::BackupFilePath));
    // The backup is silent even when the set command is not, passes true for ignoring a
    // self-update, and leaves the internal data out.
    QSharedPointer<CCommandExecutor> backup(
        new CExportConfigCommandExecutor(consoleOff, true, true, metadata, {backupName}, false));
    // Start and stop are not passed on themselves; the set executor gets them only through the
    // register and deregister executors.
    return QSharedPointer<CCommandExecutor>(
        new CSetCommandExecutor(consoleOff, silent, metadata, parameters, registerExecutor,
                                deregisterExecutor, backup, program, importMode, restoresOwnBackup));
}

// The trimmed value of the first parameter when it is "wynreturncode".
QString returnCodeText(const QList<QSharedPointer<CHIntent>>& parameters)
{
    // The parameter must stand first; in any other place it is ignored and the text is empty. The
    // value is not checked to be a number here, only trimmed.
    if (!firstIs(parameters, QStringLiteral("wynreturncode")))
        return QString();
    bool ok = false;
    return parameters.first()->getStringMember(QStringLiteral("parameter_value"), ok).trimmed();
}

// The return-code text of DEPLOYFINISH: "1" (a successful installation) without the parameter.
QString returnCodeOrOne(const QList<QSharedPointer<CHIntent>>& parameters)
{
    // A missing parameter and an empty value differ: without the parameter the result is "1", with
    // a blank value it is "", and with " 3 " it is "3".
    return firstIs(parameters, QStringLiteral("wynreturncode")) ? returnCodeText(parameters)
                                                                : QStringLiteral("1");
}

// The controller-managed tree of DEPLOY, DEPLOYREBOOT, DEPLOYFINISH and the
// internal queued update: the queue walk with the clear-staging and reboot
// executors it drives.
QSharedPointer<CCommandExecutor>
createDeployCommandExecutorDunmere(int id, const QList<QSharedPointer<CHIntent>>& parameters,
                                   CWYNMetadataInterface& metadata, CZRVAdapter& adapter, bool consoleOff,
                                   bool silent, bool offline)
{
    // The fourth argument is true wherever another executor drives the clearing and false only for
    // the command of its own. The fifth is the Dunmere flag, fixed to true because create() comes
    // here in that mode only.
    QSharedPointer<CClearStagingDirectoryCommandExecutor> clearStaging(
        new CClearStagingDirectoryCommandExecutor(consoleOff, silent, metadata, true, true));
    // The queue walk reboots without asking: the confirmation flag is false and the Dunmere flag
    // true.
    QSharedPointer<CRebootCommandExecutor> reboot(
        new CRebootCommandExecutor(consoleOff, silent, metadata, false, true));
    // Only these two ids carry a return code. DEPLOY and DEPLOYREBOOT pass an empty text even if
    // the parameter was given, and a missing parameter stays empty here, unlike the "1" of the
    // legacy finish.
    const bool fromQueue = id == CommandId::DeployFinish || id == CommandId::NimoQueuedUpdate;
    // The two flags near the end depend on the id: DEPLOYREBOOT sets the first, and DEPLOY sets
    // the second when the environment is offline. DEPLOYFINISH with wynreturncode 0 therefore
    // passes false, false and "0".
    return QSharedPointer<CCommandExecutor>(new CNIMOQueuedUpdateExecutor(
        consoleOff, silent, metadata, adapter, clearStaging, reboot,
        QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), id == CommandId::DeployReboot,
        id == CommandId::Deploy && offline, fromQueue ? returnCodeText(parameters) : QString()));
}
} // namespace

// Stores the surroundings only; no executor is built and nothing is written before create() is
// called. The flags apply to every command this factory builds, except where a tree fixes its own
// value.
CCommandExecutorFactory::CCommandExecutorFactory(CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                                                 CZRVInterface& zrvInterface, bool consoleOff,
                                                 bool offlineEnvironment, bool silent, bool dunmereMode)
    : metadata(metadata), adapter(adapter), zrvInterface(zrvInterface), consoleOff(consoleOff),
      offlineEnvironment(offlineEnvironment), silent(silent), dunmereMode(dunmereMode)
{
}

CCommandExecutorFactory::~CCommandExecutorFactory() = default;

void CCommandExecutorFactory::getOptions(QList<QSharedPointer<CHIntent>>& parameters, bool& noAutoVerify,
                                         bool& offlineHighSecurity)
{
    // The flags are only ever raised, so the caller must set both to false first. Position and
    // case do not matter, and parameters with other names are passed over.
    for (const auto& parameter : parameters)
    {
        const QString name = nameOf(parameter);
        if (name.compare(QLatin1String("noautoverify"), Qt::CaseInsensitive) == 0)
            noAutoVerify = true;
        else if (name.compare(QLatin1String("offlinehighsecurity"), Qt::CaseInsensitive) == 0)
            offlineHighSecurity = true;
    }
}

// Gives true with the executor set, or false with the caller's pointer unchanged when nothing is
// built for the id; an id that is no command throws instead. The installer flag matters to
// DEREGISTER only.
bool CCommandExecutorFactory::create(int id, QList<QSharedPointer<CHIntent>> parameters,
                                     QSharedPointer<CCommandExecutor>& executor, bool installer)
{
    if (!isCommandId(id))
        throw std::runtime_error("Failed to initialize command execution object; unsupported command");
    if (id == CommandId::Deploy)
    {
        bool noAutoVerify = false;
        bool offlineHighSecurity = false;
        getOptions(parameters, noAutoVerify, offlineHighSecurity);
        // This option outranks everything else on DEPLOY: the function returns before the Dunmere
        // branch and before the verify choice is recorded, so a "noautoverify" beside it has no
        // effect here.
        if (offlineHighSecurity)
        {
            executor.reset(new CHighSecurityOfflineDeployCommandExecutor(consoleOff, silent, metadata,
                                                                         offlineEnvironment));
            return true;
        }
        // Recorded ahead of the branch below, so that the queue walk and the legacy tree both run
        // with the choice already stored.
        recordVerifyChoice(id, parameters);
    }
    else if (id == CommandId::DeployReboot)
        recordVerifyChoice(id, parameters);
    // Only these four ids change their tree with the mode. Other commands take the ordinary way
    // below even in Dunmere mode, and several of them hand the flag on to their executors.
    if (dunmereMode && (id == CommandId::Deploy || id == CommandId::DeployReboot ||
                        id == CommandId::DeployFinish || id == CommandId::NimoQueuedUpdate))
    {
        executor = createDeployCommandExecutorDunmere(id, parameters, metadata, adapter, consoleOff, silent,
                                                      offlineEnvironment);
        return true;
    }
    // The queued update exists in Dunmere mode only, where the branch above has already built it.
    if (id == CommandId::NimoQueuedUpdate)
        return false;
    // No id is named in two of the builders, so their order does not change the result. Each
    // answers null for an id that is not its own, and that null is what lets the next one try.
    QSharedPointer<CCommandExecutor> built = createDeploymentExecutor(id, parameters);
    if (built.isNull())
        built = createServiceExecutor(id, installer);
    if (built.isNull())
        built = createSettingsExecutor(id, parameters);
    // An id none of them builds: nothing is built and nothing is written (not
    // even the "Verify" choice of a deploy command, which would describe a
    // tree that never runs).
    if (built.isNull())
        return false;
    // The caller's pointer is replaced only now, once a builder has succeeded.
    executor = built;
    return true;
}

QSharedPointer<CCommandExecutor>
CCommandExecutorFactory::createDeploymentExecutor(int id, const QList<QSharedPointer<CHIntent>>& parameters)
{
    // Reached for the deploy ids only outside Dunmere mode, as create() has returned by then. The
    // ids not listed fall to the null at the end.
    switch (id)
    {
    case CommandId::ClearStaging:
        return QSharedPointer<CCommandExecutor>(
            new CClearStagingDirectoryCommandExecutor(consoleOff, silent, metadata, false, false));
    case CommandId::Activate:
        // The user is asked before the reboot unless "force" is the first parameter; "force" in a
        // later place does not switch the question off.
        return QSharedPointer<CCommandExecutor>(new CRebootCommandExecutor(
            consoleOff, silent, metadata, !firstIs(parameters, QStringLiteral("force")), dunmereMode));
    case CommandId::Stage:
    {
        // The staging executor gets its own clearing executor, with the factory's mode. The stage
        // inside a legacy tree differs: its last flag is fixed to false.
        QSharedPointer<CCommandExecutor> clearStaging(
            new CClearStagingDirectoryCommandExecutor(consoleOff, silent, metadata, true, dunmereMode));
        return QSharedPointer<CCommandExecutor>(new CStageCommandExecutor(
            consoleOff, silent, adapter, metadata, clearStaging,
            QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), offlineEnvironment, dunmereMode));
    }
    case CommandId::Deploy:
        return createDeployCommandExecutorLegacy();
    case CommandId::DeployReboot:
        // The tree is a temporary that ends with this statement. Its stage, reboot, register and
        // verify executors were already handed to the deploy executor when that was constructed.
        return buildLegacyTree(LegacyTree::DeployReboot).deploy;
    case CommandId::DeployFinish:
    {
        // This is the one kind whose tree has a provider registration, which the finish executor
        // needs. The finish gets the same reboot, register and verify objects that the tree's
        // deploy executor holds, not new ones.
        const LegacyTree tree = buildLegacyTree(LegacyTree::DeployFinish);
        return QSharedPointer<CCommandExecutor>(new CInstallFinishCommandExecutor(
            consoleOff, silent, metadata, adapter, zrvInterface, tree.reboot, tree.registerExecutor,
            tree.verify, tree.registerProvider, tree.deploy, returnCodeOrOne(parameters), true, false,
            false));
    }
    case CommandId::Schedule:
    {
        // The stage passed here is the same object that the deploy executor was built with, so
        // both steps of a scheduled run share it.
        const LegacyTree tree = buildLegacyTree(LegacyTree::Schedule);
        return QSharedPointer<CCommandExecutor>(new CScheduleCommandExecutor(
            consoleOff, silent, metadata, tree.stage, tree.deploy, offlineEnvironment));
    }
    case CommandId::Verify:
    {
        // Verify takes the manager directly as well as through deregister and stop, so all three
        // work on one object.
        QSharedPointer<CCVNToolsServiceManager> manager(new CCVNToolsLinuxServiceManager(zrvInterface));
        QSharedPointer<CCommandExecutor> stop(
            new CStopCommandExecutor(consoleOff, silent, manager, adapter, metadata));
        QSharedPointer<CCommandExecutor> deregister(new CDeregisterCommandExecutor(
            consoleOff, silent, manager, stop, adapter, metadata, false, false));
        // Here "force" counts in every position, unlike for ACTIVATE. The flag before it is false
        // for the command of its own and true for the verify inside a deploy tree.
        return QSharedPointer<CCommandExecutor>(
            new CVerifyCommandExecutor(consoleOff, silent, metadata, deregister, manager, false,
                                       anyIs(parameters, QStringLiteral("force"))));
    }
    default:
        return QSharedPointer<CCommandExecutor>();
    }
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::createServiceExecutor(int id, bool installer)
{
    // Each of these commands builds a fresh service manager and shares it only among the executors
    // of its own tree.
    switch (id)
    {
    case CommandId::Register:
    {
        // Start is built first because the register executor takes it in its constructor.
        QSharedPointer<CCVNToolsServiceManager> manager(new CCVNToolsLinuxServiceManager(zrvInterface));
        QSharedPointer<CCommandExecutor> start(
            new CStartCommandExecutor(consoleOff, silent, manager, metadata, adapter, dunmereMode));
        return QSharedPointer<CCommandExecutor>(
            new CRegisterCommandExecutor(consoleOff, silent, manager, start,
                                         QCoreApplication::applicationFilePath(), metadata, false, false));
    }
    case CommandId::Deregister:
    {
        QSharedPointer<CCVNToolsServiceManager> manager(new CCVNToolsLinuxServiceManager(zrvInterface));
        QSharedPointer<CCommandExecutor> stop(
            new CStopCommandExecutor(consoleOff, silent, manager, adapter, metadata));
        // The second flag from the end is true only for this command; the deregister executors
        // built as part of other trees pass false for it and for the installer flag.
        return QSharedPointer<CCommandExecutor>(new CDeregisterCommandExecutor(
            consoleOff, silent, manager, stop, adapter, metadata, true, installer));
    }
    case CommandId::Stop:
        return QSharedPointer<CCommandExecutor>(new CStopCommandExecutor(
            consoleOff, silent,
            QSharedPointer<CCVNToolsServiceManager>(new CCVNToolsLinuxServiceManager(zrvInterface)), adapter,
            metadata));
    case CommandId::Start:
        return QSharedPointer<CCommandExecutor>(new CStartCommandExecutor(
            consoleOff, silent,
            QSharedPointer<CCVNToolsServiceManager>(new CCVNToolsLinuxServiceManager(zrvInterface)), metadata,
            adapter, dunmereMode));
    default:
        return QSharedPointer<CCommandExecutor>();
    }
}

QSharedPointer<CCommandExecutor>
CCommandExecutorFactory::createSettingsExecutor(int id, const QList<QSharedPointer<CHIntent>>& parameters)
{
    // The last group to be asked: a null from here makes create() return false.
    switch (id)
    {
    case CommandId::Help:
        return QSharedPointer<CCommandExecutor>(new CHelpCommandExecutor(consoleOff, silent, metadata));
    case CommandId::Version:
        // "short" must be the first parameter to have an effect.
        return QSharedPointer<CCommandExecutor>(new CVersionCommandExecutor(
            consoleOff, silent, metadata, firstIs(parameters, QStringLiteral("short"))));
    case CommandId::IsSelfUpdate:
        return QSharedPointer<CCommandExecutor>(
            new CIsSelfUpdateCommandExecutor(consoleOff, silent, metadata));
    case CommandId::ImportKeys:
        return QSharedPointer<CCommandExecutor>(new CImportKeysCommandExecutor(
            consoleOff, silent, metadata, zrvInterface,
            QSharedPointer<CSecurityUtilityLinux>(new CSecurityUtilityLinux()), parameters));
    case CommandId::ClearNimoCreds:
        return QSharedPointer<CCommandExecutor>(
            new CClearNIMOCredsCommandExecutor(consoleOff, silent, metadata));
    case CommandId::AddCertificate:
        return QSharedPointer<CCommandExecutor>(
            new CAddCertificateCommandExecutor(consoleOff, silent, metadata, adapter, parameters));
    case CommandId::ClearCertificate:
        return QSharedPointer<CCommandExecutor>(
            new CDeleteCertificateCommandExecutor(consoleOff, silent, metadata, adapter));
    case CommandId::Status:
        // The mode is asked of the interface at this moment, not taken from the factory's own
        // flag, which the deploy commands go by.
        if (zrvInterface.isDunmereMode())
            return QSharedPointer<CCommandExecutor>(
                new CDunmereStatusCommandExecutor(consoleOff, silent, metadata, offlineEnvironment,
                                                  anyIs(parameters, QStringLiteral("serversettings"))));
        else
            return QSharedPointer<CCommandExecutor>(
                new CStatusCommandExecutor(consoleOff, silent, metadata, offlineEnvironment,
                                           anyIs(parameters, QStringLiteral("serversettings"))));
    case CommandId::Set:
        // The false is the import mode: these parameters come from the command itself and not from
        // an imported configuration.
        return buildSetExecutor(metadata, adapter, zrvInterface, consoleOff, silent, dunmereMode, parameters,
                                false);
    case CommandId::ImportConfig:
        // The same parameters go to the import executor and to the set executor inside it.
        // "restoreownbackup" has to reach both, so it is looked up twice; a change to one lookup
        // must be made to the other.
        return QSharedPointer<CCommandExecutor>(new CImportConfigCommandExecutor(
            consoleOff, silent, metadata, parameters,
            buildSetExecutor(metadata, adapter, zrvInterface, consoleOff, silent, dunmereMode, parameters,
                             true, anyIs(parameters, QStringLiteral("restoreownbackup"))),
            anyIs(parameters, QStringLiteral("importeverything")), offlineEnvironment,
            anyIs(parameters, QStringLiteral("restoreownbackup"))));
    case CommandId::ExportConfig:
        // Unlike the backups made inside other trees, this export keeps the caller's silent flag
        // and does not ignore a self-update. Internal data is left out.
        return QSharedPointer<CCommandExecutor>(
            new CExportConfigCommandExecutor(consoleOff, silent, false, metadata, parameters, false));
    case CommandId::Configure:
        return QSharedPointer<CCommandExecutor>(new CConfigureCommandExecutor(
            consoleOff, silent, parameters, metadata, zrvInterface, adapter, offlineEnvironment,
            anyIs(parameters, QStringLiteral("serversettings"))));
    case CommandId::ImportConfigFromXPK:
        // Every executor of this tree is silent: it runs inside a self-update.
        return QSharedPointer<CCommandExecutor>(new CImportConfigFromXPKCommandExecutor(
            consoleOff, true, metadata, adapter, zrvInterface, parameters,
            buildSetExecutor(metadata, adapter, zrvInterface, consoleOff, true, dunmereMode, parameters,
                             true)));
    default:
        return QSharedPointer<CCommandExecutor>();
    }
}

// Stores "autoVerify" or "noAutoVerify" under "Verify". DEPLOY writes one of them each time and
// finds the option in every position. DEPLOYREBOOT looks at the first parameter only:
// "noautoverify" there stores noAutoVerify, no parameters at all store autoVerify, and another
// first parameter leaves the stored value as it was.
void CCommandExecutorFactory::recordVerifyChoice(int id, const QList<QSharedPointer<CHIntent>>& parameters)
{
    QString value;
    QString logged;
    if (id == CommandId::Deploy)
    {
        bool noAutoVerify = false;
        bool offlineHighSecurity = false;
        // getOptions() takes a list it could change, so it is given a copy; the parameters here
        // are const.
        QList<QSharedPointer<CHIntent>> list = parameters;
        getOptions(list, noAutoVerify, offlineHighSecurity);
        value = noAutoVerify ? QStringLiteral("noAutoVerify") : QStringLiteral("autoVerify");
        logged = QStringLiteral("successfully set verify field to %1\n").arg(value);
    }
    else if (firstIs(parameters, QStringLiteral("noautoverify")))
    {
        value = QStringLiteral("noAutoVerify");
        logged = QStringLiteral("successfully set verify field to noautoverify");
    }
    else if (parameters.isEmpty())
    {
        value = QStringLiteral("autoVerify");
        logged = QStringLiteral("successfully set verify field to autoverify");
    }
    else
        return;
    // This changes the log text only; the stored value is the same in both modes.
    if (id == CommandId::DeployReboot && dunmereMode)
        logged += QLatin1Char('\n');
    // A failed write only leaves out the log line. The function returns nothing, so create() goes
    // on to build the executor.
    if (metadata.setString(CVNTOOLS_NS, QStringLiteral("Verify"), value) == 0)
        WYN_INFO(logged);
}

// Builds the parts from the inside out, as each constructor takes parts that must exist already:
// clearing before stage, start before register, stop before deregister, and all of them before
// deploy. The kind decides the flags. With an offline environment, Deploy gives offline true,
// reboot afterwards false and confirmation true; DeployReboot gives false, true and false.
CCommandExecutorFactory::LegacyTree CCommandExecutorFactory::buildLegacyTree(LegacyTree::Kind kind)
{
    // DEPLOY keeps the factory's offline flag and asks before a reboot; the
    // trees that reboot on their own neither ask nor run offline.
    const bool deployTree = kind == LegacyTree::Deploy;
    // Schedule follows Deploy for the offline and confirmation flags, but takes its reboot choice
    // from the stored mode.
    const bool scheduleTree = kind == LegacyTree::Schedule;
    const bool offline = (deployTree || scheduleTree) && offlineEnvironment;
    bool rebootAfterDeploy = kind == LegacyTree::DeployReboot || kind == LegacyTree::DeployFinish;
    // The mode is read once, while the tree is built: "AutoDeployReboot" in any case gives true
    // and every other text false. A later change of the setting does not reach this tree.
    if (scheduleTree)
        rebootAfterDeploy = metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"))
                                .compare(QLatin1String("autodeployreboot"), Qt::CaseInsensitive) == 0;
    // Schedule keeps the confirmation flag even when the stored mode turned the reboot on above.
    const bool confirmReboot = deployTree || scheduleTree;
    // Through create() only the Schedule kind can come here with dunmereMode true, because the
    // deploy ids have then gone to the queue walk. DeployReboot fixes the flag to false
    // regardless.
    const bool rebootDunmere = kind == LegacyTree::DeployReboot ? false : dunmereMode;

    LegacyTree tree;
    // One verifier serves both the stage and the deploy executor of the tree.
    QSharedPointer<CSecurityUtility> verifier(new CSecurityUtilityLinux());
    tree.clearStaging.reset(
        new CClearStagingDirectoryCommandExecutor(consoleOff, silent, metadata, true, dunmereMode));
    // The stage gets the offline value worked out above, not the factory's own, so that it agrees
    // with the deploy executor built from the same value below.
    tree.stage.reset(new CStageCommandExecutor(consoleOff, silent, adapter, metadata, tree.clearStaging,
                                               verifier, offline, false));
    tree.reboot.reset(new CRebootCommandExecutor(consoleOff, silent, metadata, confirmReboot, rebootDunmere));
    // Kept in the tree and shared by start, stop, register, deregister and verify, so that all of
    // them act through one manager.
    tree.manager.reset(new CCVNToolsLinuxServiceManager(zrvInterface));
    QSharedPointer<CCommandExecutor> start(
        new CStartCommandExecutor(consoleOff, silent, tree.manager, metadata, adapter, dunmereMode));
    QSharedPointer<CCommandExecutor> stop(
        new CStopCommandExecutor(consoleOff, silent, tree.manager, adapter, metadata));
    // Both closing flags are true in these trees only; the REGISTER command and the set executor
    // pass false.
    tree.registerExecutor.reset(new CRegisterCommandExecutor(consoleOff, silent, tree.manager, start,
                                                             QCoreApplication::applicationFilePath(),
                                                             metadata, true, true));
    QSharedPointer<CCommandExecutor> deregister(new CDeregisterCommandExecutor(
        consoleOff, silent, tree.manager, stop, adapter, metadata, false, false));
    // Inside a tree the verify is never forced; only the VERIFY command can ask for that.
    tree.verify.reset(
        new CVerifyCommandExecutor(consoleOff, silent, metadata, deregister, tree.manager, true, false));
    // For the other kinds this member stays null, so code that takes it from a tree must have
    // asked for the DeployFinish kind.
    if (kind == LegacyTree::DeployFinish)
        tree.registerProvider.reset(new CRegisterProviderCommandExecutor(consoleOff, silent, metadata));
    // The settings as they were before the engine ran, restored after it.
    const QSharedPointer<CCommandExecutor> installingBackup = formExportConfigCommandExecutorObject(
        consoleOff, true, CInstallCommandExecutor::installingBackupPath(), metadata, true);
    // Comes last because it takes nearly everything built above. The clearing executor reaches it
    // only through the stage, and the manager only through the register and verify executors.
    tree.deploy.reset(new CInstallCommandExecutor(consoleOff, silent, metadata, adapter, zrvInterface,
                                                  tree.stage, tree.reboot, tree.registerExecutor, tree.verify,
                                                  verifier, installingBackup, rebootAfterDeploy, offline));
    return tree;
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::createDeployCommandExecutorLegacy()
{
    // Only the deploy executor leaves this function; the tree that held the other parts ends here.
    return buildLegacyTree(LegacyTree::Deploy).deploy;
}

// Builds a silent export whose file is chosen by the form of the name: "backup_cfg.dat" goes to
// the fixed backup path, an absolute path is used as it stands, and a bare name such as "x.dat"
// becomes "x.dat" inside the engine's temporary folder. That folder must exist by then, because
// canonicalFilePath() gives an empty text for a missing one.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::formExportConfigCommandExecutorObject(
    bool consoleOff, bool ignoreSelfUpdate, QString fileName, CWYNMetadataInterface& metadata,
    bool includeInternalData)
{
    QString path;
    // The comparison is exact, including case, and comes before the test for an absolute path.
    if (fileName == QLatin1String("backup_cfg.dat"))
        path = QLatin1String(CExportConfigCommandExecutor::BackupFilePath);
    else if (QDir::isAbsolutePath(fileName))
        // A caller that names its file in full (the installing backup beside the program).
        path = fileName;
    else
        path = QFileInfo(CGlobal::g_engineTmpDir.absolutePath()).canonicalFilePath() + QLatin1Char('/') +
               fileName;
    // The chosen path travels as a FILENAME parameter, the same form in which the set executor's
    // backup gets its target.
    QSharedPointer<CHIntent> parameter(new CHIntent());
    parameter->amm(QStringLiteral("parameter_name"), QStringLiteral("FILENAME"));
    parameter->amm(QStringLiteral("parameter_value"), path);
    // Silent is fixed to true, whatever the factory's flag says. The caller decides about
    // self-update and internal data; the installing backup of the legacy trees passes true for
    // both.
    return QSharedPointer<CCommandExecutor>(
        new CExportConfigCommandExecutor(consoleOff, true, ignoreSelfUpdate, metadata,
                                         QList<QSharedPointer<CHIntent>>{parameter}, includeInternalData));
}
