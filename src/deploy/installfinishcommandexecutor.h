#ifndef INSTALLFINISHCOMMANDEXECUTOR_H
#define INSTALLFINISHCOMMANDEXECUTOR_H

#include "commandexecutor.h"

#include <QSharedPointer>
#include <QString>

class CCVNToolsSystemInventoryNS;
class CDeployRunMarker;
class CZRVAdapter;
class CZRVInterface;

// DEPLOYFINISH (16) and the start-up recovery of an interrupted
// initialisation: finishes what another run began (the initialisation of a
// freshly installed agent, a deployment whose engine outlived the agent, the
// agent's own self-update).
class CInstallFinishCommandExecutor : public CCommandExecutor
{
public:
    // The five executors come in this order; returnCode is the installation's
    // return code ("1" when none was given).
    CInstallFinishCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                  CZRVAdapter& adapter, CZRVInterface& dataInterface,
                                  QSharedPointer<CCommandExecutor> rebootExecutor,
                                  QSharedPointer<CCommandExecutor> registerExecutor,
                                  QSharedPointer<CCommandExecutor> verifyExecutor,
                                  QSharedPointer<CCommandExecutor> registerProviderExecutor,
                                  QSharedPointer<CCommandExecutor> deployExecutor, QString returnCode,
                                  bool doInitialisation, bool rebootAfterDeployment, bool offline);
    ~CInstallFinishCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    int waitForTARQAndFinalize();
    // finishing: the deploy marker when execute() holds it, else null.
    bool performInstallInitialization(CDeployRunMarker* finishing);
    void removeStagingDirectoryLock();
    void finalizeSelfUpdate();
    void updateWYNStatus(CCVNToolsSystemInventoryNS& inventory, bool success);

    // How long the engine of a detached deployment is waited for, and how often looked at.
    static const int TarqWaitLimitMs = 21600000;
    static const int TarqPollMs = 10000;

private:
    CWYNMetadataInterface& m_metadata;
    CZRVAdapter& m_adapter;
    CZRVInterface& m_dataInterface;
    QSharedPointer<CCommandExecutor> m_rebootExecutor;
    QSharedPointer<CCommandExecutor> m_registerProviderExecutor;
    QSharedPointer<CCommandExecutor> m_verifyExecutor;
    QSharedPointer<CCommandExecutor> m_registerExecutor;
    QSharedPointer<CCommandExecutor> m_deployExecutor;
    QString m_returnCode;
    bool m_doInitialisation;
    bool m_rebootAfterDeployment;
    bool m_offline;
};

#endif // INSTALLFINISHCOMMANDEXECUTOR_H
