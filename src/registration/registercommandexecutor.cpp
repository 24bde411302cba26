/*
 * Installs the agent as a host service, starts it through a separate start executor, and then
 * settles the staging folder setting when the controller is reachable. execute() first records
 * whether the controller answers, since the permission check, the mode test and the staging step
 * all depend on that flag. A caller may install ahead of time with installFirst(); execute() then
 * recognises that service and goes straight to starting it, while undoInstallFirst() takes it back
 * out. The result covers installing and starting only, not the staging folder.
 */
#include "registercommandexecutor.h"

#include "command.h"
#include "constants.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "global.h"
#include "logger.h"
#include "servicecommandrules.h"
#include "settingvaluerules.h"
#include "wynmetadatainterface.h"

#include <QDir>

#include <stdexcept>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "src/registercommandexecutor"

using Rules = CServiceCommandRules;

CRegisterCommandExecutor::CRegisterCommandExecutor(bool consoleOff, bool silent,
                                                   QSharedPointer<CCVNToolsServiceManager> serviceManager,
                                                   QSharedPointer<CCommandExecutor> startExecutor,
                                                   QString applicationFilePath,
                                                   CWYNMetadataInterface& metadata, bool skipModeCheck,
                                                   bool noStart, int installSettleMs)
    : CCommandExecutor(consoleOff, silent, metadata), serviceManager(serviceManager),
      startExecutor(startExecutor), applicationFilePath(applicationFilePath), skipModeCheck(skipModeCheck),
      noStart(noStart), installSettleMs(installSettleMs)
{
    // Later calls dereference the manager without a test, so a null one is stopped here. The start
    // executor may be null; execute() handles that.
    if (this->serviceManager.isNull())
        throw std::runtime_error(Rules::NullServiceManagerText);
}

CRegisterCommandExecutor::~CRegisterCommandExecutor() = default;

bool CRegisterCommandExecutor::isCommandAllowed()
{
    // Without a controller there is no deploy state to respect. The flag starts as false and is
    // set by execute(), so a call made before that also ends here.
    if (!nimoAccessible)
        return true;
    const QString state = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const bool selfUpdate = metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
    if (selfUpdate && Rules::is(state, "Installing"))
        return true;
    // "Pending" needs its own test because it ends in "ing" and would count as under way. So
    // "Pending" and "Scheduled" pass, "Staging" is refused, and "Installing" passes only during a
    // self-update, through the test above.
    if (Rules::is(state, "Pending") || !Rules::isUnderWay(state))
        return true;
    printUserMessage(QString("Current deploy status is %1. Register command is not allowed").arg(state), true,
                     true, Information, 0);
    return false;
}

int CRegisterCommandExecutor::installFirst()
{
    const int status = serviceManager->getServiceStatus();
    // Any status but NotInstalled counts as already there and leaves installedFirst alone, so
    // undoInstallFirst() cannot remove a service that this object did not install.
    if (status != Rules::NotInstalled)
        return 0;
    const int result = serviceManager->installService(applicationFilePath);
    WYN_INFO(QString("installService status is = %1").arg(result));
    installedFirst = result == 0;
    return result;
}

bool CRegisterCommandExecutor::undoInstallFirst()
{
    if (!installedFirst)
        return false;
    // Cleared before the removal is tried, so a second call does nothing and returns false, even
    // if this removal fails.
    installedFirst = false;
    return serviceManager->unInstallService() == 0;
}

int CRegisterCommandExecutor::execute()
{
    // Has to come before isCommandAllowed(), which reads the flag.
    nimoAccessible = metadata.NimoversionAndKQZcheck() == 0;
    if (!isCommandAllowed())
        return 14;
    WYN_INFO(QString("Nimo Accessibility = %1").arg(nimoAccessible ? 1 : 0));
    const QString mode = nimoAccessible ? metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode")) : QString();

    int result = 0;
    // An unreachable controller cannot supply a mode, so it does not block the installation.
    // Otherwise the mode must contain "auto" in any letter case, unless the caller skips the
    // check.
    const bool modeAllows =
        skipModeCheck || !nimoAccessible || mode.contains(QLatin1String("auto"), Qt::CaseInsensitive);
    if (modeAllows)
    {
        bool start = !noStart;
        const int status = serviceManager->getServiceStatus();
        // In this branch and the next the service exists already, so nothing is installed, but
        // start keeps its value: registering an installed service still runs the start step.
        if (installedFirst && (status == Rules::Running || status == Rules::Stopped))
            WYN_INFO(QStringLiteral("The WYN Service was installed before the mode was stored"));
        else if (status == Rules::Running || status == Rules::Stopped)
            printUserMessage(QStringLiteral("Service already registered"), true, true, Information, 0);
        else
        {
            // Reached for every status other than Running and Stopped, the pending ones included.
            // The outcome of the wait below is dropped, so the start step follows even if the
            // service has not shown up by then.
            result = serviceManager->installService(applicationFilePath);
            // Until the service manager sees the installed service.
            if (result == 0)
                (void)CGlobal::waitUntil(
                    [&]() { return serviceManager->getServiceStatus() != Rules::NotInstalled; },
                    installSettleMs, QStringLiteral("the installed WYN Service to settle"), consoleOff);
            WYN_INFO(QString("installService status is = %1").arg(result));
            if (result != 0)
                start = false;
        }
        if (start)
        {
            // The start result replaces the install result. A service that was installed but did
            // not start is therefore reported as a failed registration, and it stays installed. A
            // null start executor counts as failure 1.
            result = startExecutor.isNull() ? 1 : startExecutor->execute();
            WYN_INFO(QString("start command retCode is = %1").arg(result));
        }
    }

    if (result == 0)
    {
        printUserMessage(QStringLiteral("Registration successful"), true, true, Information, 7);
        Rules::postAudit(QStringLiteral("WYN service is registered successfully"));
    }
    else
    {
        printUserMessage(QStringLiteral("Registration failed"), true, true, Error, 7);
        Rules::postAudit(QStringLiteral("WYN service registration failed"));
    }

    // Runs whether or not the registration succeeded, and nothing in it changes result.
    if (nimoAccessible)
    {
        // The stored value may come from the controller: it is made only when
        // it passes the same rule as a folder given on the command line.
        QString staging = metadata.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"));
        // A name the rule takes is the administrator's choice and stays even
        // when the folder cannot be used now (its mode, an owner on the way):
        // registration writes no setting it was not asked to.
        QString named = staging;
        // The rule gets the copy, so staging keeps the text exactly as stored. The chain check
        // runs only for an accepted name.
        const bool nameTaken = CSettingValueRules::stagingFolderName(named, true);
        const safepath::Outcome chain = nameTaken ? safepath::checkChain(staging) : safepath::Outcome();
        if (nameTaken && !chain)
        {
            printUserMessage(QStringLiteral("%1; it is kept, and cannot be used until it is mended")
                                 .arg(CSettingValueRules::stagingFolderRefusal(staging, chain)),
                             true, true, Warning, 0);
        }
        else if (!nameTaken)
        {
            // A folder an earlier version took is never registered: the
            // agent's own staging folder takes its place.
            const QString own = safepath::defaultStagingFolder();
            WYN_WARN(QStringLiteral("The stored staging directory %1 is replaced with %2")
                         .arg(CLogger::escapeControls(staging), own));
            // staging moves to the new folder only after the setting has been written, so the two
            // do not drift apart.
            if (metadata.setString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"), own) == 0)
                staging = own;
        }
        // An existing folder is left as it is. A failure to create one is not reported through the
        // return value.
        if (chain && !QDir(staging).exists())
            (void)safepath::makeOwnedFolder(staging);
    }
    return result;
}
