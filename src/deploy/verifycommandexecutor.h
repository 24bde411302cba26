#ifndef VERIFYCOMMANDEXECUTOR_H
#define VERIFYCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "wynmetadatainterface.h"

#include <QSharedPointer>

class CCVNTARQAdapter;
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
    // The three roads set the result only where they decide it.
    void forceRoad(int& result);
    void rebootRoad(int& result, const QString& earlierMarker, bool& debranded);
    // bootStamp: written as "LastBootUptime" afterwards (empty inside a deploy tree).
    void verificationRoad(int& result, bool& debranded, const QString& bootStamp);
    int activate(CCVNTARQAdapter& adapter, bool updateFlag);
    void deregisterService(int& result);

    bool m_skipRebootDetection;
    bool m_forceflag;
    CWYNMetadataInterface m_metadataInterface;
    QSharedPointer<CCVNToolsServiceManager> m_serviceManager;
    QSharedPointer<CCommandExecutor> m_deregisterExecutor;
};

#endif // VERIFYCOMMANDEXECUTOR_H
