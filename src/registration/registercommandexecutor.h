#ifndef REGISTERCOMMANDEXECUTOR_H
#define REGISTERCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "cvntoolsservicemanager.h"

#include <QSharedPointer>
#include <QString>

// REGISTER, the set command's change to an automatic mode and the deploy-side
// trees: installs the agent as a host service and, unless told not to, starts
// it. A reachable controller also gets the staging folder made on disk.
class CRegisterCommandExecutor : public CCommandExecutor
{
public:
    // The pause after installing, before anything asks for the service.
    static const int InstallSettleMs = 5000;

    // Throws std::runtime_error when serviceManager is null. installSettleMs
    // is shortened by unit tests only.
    CRegisterCommandExecutor(bool consoleOff, bool silent,
                             QSharedPointer<CCVNToolsServiceManager> serviceManager,
                             QSharedPointer<CCommandExecutor> startExecutor, QString applicationFilePath,
                             CWYNMetadataInterface& metadata, bool skipModeCheck, bool noStart,
                             int installSettleMs = InstallSettleMs);
    ~CRegisterCommandExecutor() override;

    // 0 success, 14 refused, otherwise the failing step's result.
    int execute() override;
    bool isCommandAllowed() override;

    // The set command's change to an automatic mode installs the service
    // before it stores the mode, so that a mode is never recorded without its
    // service (a start-up of the installed service finishes a change cut
    // short after it). 0 when installed (or already there); execute() then
    // starts it.
    int installFirst();
    // Takes out again a service installFirst() installed, when the mode it
    // was for could not be stored; true when there was one.
    bool undoInstallFirst();

private:
    QSharedPointer<CCVNToolsServiceManager> serviceManager;
    QSharedPointer<CCommandExecutor> startExecutor;
    QString applicationFilePath;
    bool nimoAccessible = false;
    bool skipModeCheck;
    bool noStart;
    int installSettleMs;
    // installFirst() installed the service in this run.
    bool installedFirst = false;
};

#endif // REGISTERCOMMANDEXECUTOR_H
