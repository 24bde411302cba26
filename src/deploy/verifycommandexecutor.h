#ifndef VERIFYCOMMANDEXECUTOR_H
#define VERIFYCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "wynmetadatainterface.h"

#include <QDateTime>
#include <QSharedPointer>

class CCVNToolsServiceManager;

// Finishes a deployment: confirms the reboot (VERIFY) or verifies at once
// (inside a deploy tree), checks the staged engine and components, lets the
// engine confirm the installed versions, and moves the request to "Activated"
// or "ActivateFailed". Removes the service that was installed only to verify
// after a reboot.
class CVerifyCommandExecutor : public CCommandExecutor
{
public:
    CVerifyCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                           QSharedPointer<CCommandExecutor> deregisterExecutor,
                           QSharedPointer<CCVNToolsServiceManager> serviceManager, bool skipRebootDetection,
                           bool force);
    ~CVerifyCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

private:
    int forceRoad();
    int rebootRoad(const QString& earlierMarker, bool& debranded, QDateTime& current, bool& currentRead);
    int verificationRoad(bool& debranded);
    int activate(bool updateFlag);
    void noRebootSteps(const QString& earlierMarker);
    void deregisterService(int& result);

    bool m_skipRebootDetection;
    bool m_forceflag;
    CWYNMetadataInterface m_metadataInterface;
    QSharedPointer<CCVNToolsServiceManager> m_serviceManager;
    QSharedPointer<CCommandExecutor> m_deregisterExecutor;
};

#endif // VERIFYCOMMANDEXECUTOR_H
