#ifndef STATUSCOMMANDEXECUTOR_H
#define STATUSCOMMANDEXECUTOR_H

#include "commandexecutor.h"

class CWYNMetadataInterface;

// STATUS in the agent's own mode: the status and inventory report, or with
// "serversettings" the short view of what the infrastructure manager asked
// (Production) or whether an offline install set is present (high security).
class CStatusCommandExecutor : public CCommandExecutor
{
public:
    CStatusCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                           bool offlineEnvironment, bool serverSettings);
    ~CStatusCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    int displayServerSettingsOnlyStatus();
    void displayHighSecurityOfflineStatus();

private:
    CWYNMetadataInterface& m_metadata;
    bool m_offlineEnvironment;
    bool m_serverSettings;
};

#endif // STATUSCOMMANDEXECUTOR_H
