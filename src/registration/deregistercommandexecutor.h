#ifndef DEREGISTERCOMMANDEXECUTOR_H
#define DEREGISTERCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "cvntoolsservicemanager.h"

#include <QSharedPointer>

class CZRVAdapter;

// DEREGISTER, the set command's change back to on-demand, and the deploy-side
// and verify trees: stops the service and takes it out of the host. For the
// administrator's command it also removes the agent's provider from the
// controller and, for an installer's command line, the lock files.
class CDeregisterCommandExecutor : public CCommandExecutor
{
public:
    // The pause after the stop signal, before the service is uninstalled.
    static const int AfterStopMs = 60000;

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
    void removeLockFiles();

    QSharedPointer<CCVNToolsServiceManager> serviceManager;
    // Kept for the tree's lifetime; never run.
    QSharedPointer<CCommandExecutor> stopExecutor;
    CZRVAdapter& adapter;
    bool removeProvider;
    bool deleteLockFiles;
    int afterStopMs;
};

#endif // DEREGISTERCOMMANDEXECUTOR_H
