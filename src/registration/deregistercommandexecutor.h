#ifndef DEREGISTERCOMMANDEXECUTOR_H
#define DEREGISTERCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "cvntoolsservicemanager.h"

#include <QSharedPointer>
#include <QStringList>

class CZRVAdapter;

// DEREGISTER, the set command's change back to on-demand, and the deploy-side
// and verify trees: stops the service and takes it out of the host. For the
// administrator's command it also removes the agent's provider from the
// controller and, for an installer's command line, the lock files.
class CDeregisterCommandExecutor : public CCommandExecutor
{
public:
    // The longest wait for the service to end after the stop signal (it ends
    // after the step it is in), and the spacing of the looks while waiting.
    // A service still running then fails the deregistration: nothing is
    // uninstalled under it.
    static const int AfterStopMs = 60000;
    static const int StopLookIntervalMs = 250;

    // Throws std::runtime_error when serviceManager is null. afterStopMs is
    // shortened by unit tests only.
    CDeregisterCommandExecutor(bool consoleOff, bool silent,
                               QSharedPointer<CCVNToolsServiceManager> serviceManager,
                               QSharedPointer<CCommandExecutor> stopExecutor, CZRVAdapter& adapter,
                               CWYNMetadataInterface& metadata, bool removeProvider, bool deleteLockFiles,
                               int afterStopMs = AfterStopMs);
    ~CDeregisterCommandExecutor() override;

    // The result of the service removal, or 0 once the provider was removed.
    int execute() override;
    bool isCommandAllowed() override;

private:
    int removeService();
    enum LockHolder
    {
        NoneRan,
        Ended,
        // Said: a service still runs, or the lock cannot be looked at.
        StillRunning
    };
    // Stops a service known by its instance lock (whatever the pid file and
    // the init script say) and waits for its end.
    LockHolder stopLockHolder();
    // Whether the service has ended within afterStopMs.
    bool waitForServiceEnd();
    // The other wyn processes of this host, each as "wyn -deploy (pid N)":
    // every running wyn process of root's but this one, its ancestors (an
    // installer that a walk runs may deregister) and the service holding its
    // instance lock, which is stopped by it.
    static QStringList otherCommands();
    // Waits (at most afterStopMs) until no other wyn command runs, saying at
    // once whom it waits for: a command that is running would register the
    // provider again with its next write. False, said, when one still runs;
    // what names what was not removed.
    bool waitForOtherCommands(const QString& what);
    void removeLockFiles();

    QSharedPointer<CCVNToolsServiceManager> serviceManager;
    // Kept for the tree's lifetime; never run.
    QSharedPointer<CCommandExecutor> stopExecutor;
    CZRVAdapter& adapter;
    bool removeProvider;
    bool deleteLockFiles;
    int afterStopMs;
    // The service did not end after the stop signal.
    bool serviceLeftRunning = false;
    // A service that exists could not be stopped or uninstalled.
    bool serviceRemovalFailed = false;
};

#endif // DEREGISTERCOMMANDEXECUTOR_H
