#ifndef STARTCOMMANDEXECUTOR_H
#define STARTCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "cvntoolsservicemanager.h"

#include <QSharedPointer>

class CZRVAdapter;

// START, and the start step of registering: starts the installed service and
// tells whether it came up. Refused in the on-demand mode and, outside the
// controller-managed mode, while a deployment step is under way.
class CStartCommandExecutor : public CCommandExecutor
{
public:
    // The longest wait for the started service to take its instance lock.
    static const int StartSettleMs = 20000;

    // Throws std::runtime_error when serviceManager is null. startSettleMs is
    // shortened by unit tests only.
    CStartCommandExecutor(bool consoleOff, bool silent,
                          QSharedPointer<CCVNToolsServiceManager> serviceManager,
                          CWYNMetadataInterface& metadata, CZRVAdapter& adapter, bool dunmereMode,
                          int startSettleMs = StartSettleMs);
    ~CStartCommandExecutor() override;

    // 0 when the service runs, was running or accepted the start; 1 otherwise.
    int execute() override;
    bool isCommandAllowed() override;

private:
    QSharedPointer<CCVNToolsServiceManager> serviceManager;
    CZRVAdapter& adapter;
    bool nimoAccessible = false;
    bool dunmereMode;
    int startSettleMs;
};

#endif // STARTCOMMANDEXECUTOR_H
