/*
 * Turns a command id and its parameters into a ready executor, or answers false when there is none
 * to build. create() rejects unknown ids first. In dunmereMode it then sends the four deploy ids
 * to a helper that hands a clear-staging and a reboot executor to a queued-update executor; the
 * simpler commands it builds itself. The console flags given to the constructor are passed on to
 * the executors built here. Option names are compared without regard to case, and create() looks
 * only at the first parameter.
 */
#include "commandexecutorfactory.h"

#include "clearstagingdirectorycommandexecutor.h"
#include "commandids.h"
#include "global.h"
#include "helpcommandexecutor.h"
#include "isselfupdatecommandexecutor.h"
#include "nimoqueuedupdateexecutor.h"
#include "rebootcommandexecutor.h"
#include "securityutilitylinux.h"
#include "wynmetadatainterface.h"
#include "versioncommandexecutor.h"

#include <stdexcept>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "src/commandexecutorfactory"

namespace
{
const QString ParameterName = QStringLiteral("parameter_name");

// A null parameter gives an empty name, so comparing it with an option name fails instead of
// dereferencing the pointer.
QString nameOf(const QSharedPointer<CHIntent>& parameter)
{
    bool ok = false;
    return parameter.isNull() ? QString() : parameter->getStringMember(ParameterName, ok);
}

// Position matters: an option in second place is not seen. The empty test must stay in front,
// because first() may not be called on an empty list.
bool firstIs(const QList<QSharedPointer<CHIntent>>& parameters, const QString& name)
{
    return !parameters.isEmpty() && nameOf(parameters.first()).compare(name, Qt::CaseInsensitive) == 0;
}

// Ids that no command word gives (25 is the internal queued update).
bool isCommandId(int id)
{
    // True for 1 to 28 without 18, 21 and 24. So 25 passes although it has no command word, while
    // 21 makes create() throw.
    return id >= 1 && id <= 28 && id != 18 && id != 21 && id != 24;
}

// The trimmed value of the first parameter when it is "wynreturncode".
QString returnCodeText(const QList<QSharedPointer<CHIntent>>& parameters)
{
    // This check also rules out an empty list and a null first parameter, so the dereference below
    // needs no test of its own.
    if (!firstIs(parameters, QStringLiteral("wynreturncode")))
        return QString();
    bool ok = false;
    return parameters.first()->getStringMember(QStringLiteral("parameter_value"), ok).trimmed();
}

// The controller-managed tree of DEPLOY, DEPLOYREBOOT, DEPLOYFINISH and the
// internal queued update: the queue walk with the clear-staging and reboot
// executors it drives.
QSharedPointer<CCommandExecutor>
createDeployCommandExecutorDunmere(int id, const QList<QSharedPointer<CHIntent>>& parameters,
                                   CWYNMetadataInterface& metadata, CZRVAdapter& adapter, bool consoleOff,
                                   bool silent, bool offline)
{
    // Written while the tree is being built, so asking for this command changes the setting even
    // if the executor is never run.
    if (id == CommandId::DeployReboot && firstIs(parameters, QStringLiteral("noautoverify")))
        metadata.setString(CVNTOOLS_NS, QStringLiteral("Verify"), QStringLiteral("noAutoVerify"));
    QSharedPointer<CCommandExecutor> clearStaging(
        new CClearStagingDirectoryCommandExecutor(consoleOff, silent, metadata, true, true));
    QSharedPointer<CCommandExecutor> reboot(
        new CRebootCommandExecutor(consoleOff, silent, metadata, false, true));
    // Only these two ids hand on a return code: DEPLOYFINISH with wynreturncode and the value " 0
    // " passes "0", while DEPLOY with the same parameter passes an empty text.
    const bool fromQueue = id == CommandId::DeployFinish || id == CommandId::NimoQueuedUpdate;
    // The offline flag counts for DEPLOY only; DEPLOYREBOOT passes false even in an offline
    // environment.
    return QSharedPointer<CCommandExecutor>(new CNIMOQueuedUpdateExecutor(
        consoleOff, silent, metadata, adapter, clearStaging, reboot,
        QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), id == CommandId::DeployReboot,
        id == CommandId::Deploy && offline, fromQueue ? returnCodeText(parameters) : QString()));
}
} // namespace

const char* const CCommandExecutorFactory::NotAvailableText = "This command is not available in this build.";

// The base executor keeps metadata by reference, so that object must outlive the executors built
// here, not just the factory.
CCommandExecutorFactory::CCommandExecutorFactory(CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                                                 CZRVInterface& zrvInterface, bool consoleOff,
                                                 bool offlineEnvironment, bool silent, bool dunmereMode)
    : metadata(metadata), adapter(adapter), zrvInterface(zrvInterface), consoleOff(consoleOff),
      offlineEnvironment(offlineEnvironment), silent(silent), dunmereMode(dunmereMode)
{
}

CCommandExecutorFactory::~CCommandExecutorFactory() = default;

// Finds the two options at any position, unlike create(). It sets flags to true but never back to
// false, so the caller must initialize both.
void CCommandExecutorFactory::getOptions(QList<QSharedPointer<CHIntent>>& parameters, bool& noAutoVerify,
                                         bool& offlineHighSecurity)
{
    for (const auto& parameter : parameters)
    {
        const QString name = nameOf(parameter);
        if (name.compare(QLatin1String("noautoverify"), Qt::CaseInsensitive) == 0)
            noAutoVerify = true;
        else if (name.compare(QLatin1String("offlinehighsecurity"), Qt::CaseInsensitive) == 0)
            offlineHighSecurity = true;
    }
}

// Depends on the id alone. For the four deploy ids create() also needs dunmereMode before it
// builds anything.
bool CCommandExecutorFactory::isAvailable(int id)
{
    switch (id)
    {
    case CommandId::Help:
    case CommandId::Version:
    case CommandId::ClearStaging:
    case CommandId::Activate:
    case CommandId::IsSelfUpdate:
    case CommandId::Deploy:
    case CommandId::DeployReboot:
    case CommandId::DeployFinish:
    case CommandId::NimoQueuedUpdate:
        return true;
    default:
        return false;
    }
}

bool CCommandExecutorFactory::create(int id, QList<QSharedPointer<CHIntent>> parameters,
                                     QSharedPointer<CCommandExecutor>& executor, bool installer)
{
    Q_UNUSED(installer);
    // An id outside the command set throws, whereas a known command with no executor here returns
    // false, so callers must be ready for both.
    if (!isCommandId(id))
        throw std::runtime_error("Failed to initialize command execution object; unsupported command");
    // Has to come before the switch, whose default branch would answer false for the deploy ids.
    if (dunmereMode && (id == CommandId::Deploy || id == CommandId::DeployReboot ||
                        id == CommandId::DeployFinish || id == CommandId::NimoQueuedUpdate))
    {
        executor = createDeployCommandExecutorDunmere(id, parameters, metadata, adapter, consoleOff, silent,
                                                      offlineEnvironment);
        return true;
    }
    if (id == CommandId::NimoQueuedUpdate)
        return false;
    switch (id)
    {
    case CommandId::Help:
        executor.reset(new CHelpCommandExecutor(consoleOff, silent, metadata));
        return true;
    case CommandId::Version:
        executor.reset(new CVersionCommandExecutor(consoleOff, silent, metadata,
                                                   firstIs(parameters, QStringLiteral("short"))));
        return true;
    case CommandId::ClearStaging:
        executor.reset(new CClearStagingDirectoryCommandExecutor(consoleOff, silent, metadata, false, false));
        return true;
    case CommandId::Activate:
        // With "force" as first parameter the fourth argument becomes false, the value the reboot
        // executor inside the deploy tree also gets.
        executor.reset(new CRebootCommandExecutor(
            consoleOff, silent, metadata, !firstIs(parameters, QStringLiteral("force")), dunmereMode));
        return true;
    case CommandId::IsSelfUpdate:
        executor.reset(new CIsSelfUpdateCommandExecutor(consoleOff, silent, metadata));
        return true;
    default:
        // The executors of this command come with a later subsystem: nothing
        // is built and nothing is written (not even the "Verify" choice of a
        // deploy command, which would describe a tree that never runs).
        Q_UNUSED(adapter);
        Q_UNUSED(zrvInterface);
        Q_UNUSED(offlineEnvironment);
        Q_UNUSED(dunmereMode);
        return false;
    }
}
