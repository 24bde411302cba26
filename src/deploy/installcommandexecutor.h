#ifndef INSTALLCOMMANDEXECUTOR_H
#define INSTALLCOMMANDEXECUTOR_H

#include "commandexecutor.h"

#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CCVNTARQAdapter;
class CDeployRunMarker;
class CSecurityUtility;
class CStagingFolder;
class CZRVAdapter;
class CZRVInterface;

// A deployment in the agent's own mode (DEPLOY, DEPLOYREBOOT, and the deploy
// step of the schedule and deploy-finish trees): stages when the request still
// needs it, checks the staged engine and components, runs the engine, and
// takes the post-engine road, or starts the agent's own self-update instead.
// installingBackup is the export executor that writes installingBackupPath()
// before the engine runs; the factory builds it with the rest of the tree.
class CInstallCommandExecutor : public CCommandExecutor
{
public:
    CInstallCommandExecutor(
        bool consoleOff, bool silent, CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
        CZRVInterface& dataInterface, QSharedPointer<CCommandExecutor> stageExecutor,
        QSharedPointer<CCommandExecutor> rebootExecutor, QSharedPointer<CCommandExecutor> registerExecutor,
        QSharedPointer<CCommandExecutor> verifyExecutor, QSharedPointer<CSecurityUtility> securityUtility,
        QSharedPointer<CCommandExecutor> installingBackup, bool rebootAfterDeploy, bool offline);
    ~CInstallCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    // ---- The post-engine road, shared with the deploy-finish executor ----
    // exec reports the messages and records the states; the three executors
    // are those of the calling tree.
    static int postTARQExecute(CCommandExecutor* exec, CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                               CZRVInterface& dataInterface, bool offline, bool consoleOff,
                               bool rebootAfterDeploy, QSharedPointer<CCommandExecutor> registerExec,
                               QSharedPointer<CCommandExecutor> rebootExec,
                               QSharedPointer<CCommandExecutor> verifyExec);
    // The outcome a deployment's engine left after the deployment itself was
    // killed: the install details read into the inventory and the state they
    // give (the verification and the reboot are left to the administrator).
    static int recordDetachedOutcome(CCommandExecutor* exec, CWYNMetadataInterface& metadata);
    static int updateDeployResults(QString stagingFolder, bool offline, CWYNMetadataInterface& metadata,
                                   QString& message, QStringList& failedComponents);
    static int updateActivationResults(QString stagingFolder, CWYNMetadataInterface& metadata,
                                       QString& message);
    static void printStatusToFile(CWYNMetadataInterface& metadata, QString& message);
    static void setLastRebootTime(CWYNMetadataInterface& metadata);
    static void registerServiceForVerification(CWYNMetadataInterface& metadata, QString& message,
                                               QSharedPointer<CCommandExecutor> registerExec);
    static void waitForOffline(CZRVInterface& dataInterface);
    static int setDeployFailed(CCommandExecutor* exec, bool debranded, RetCode result,
                               QStringList failedComponents);
    static int updateTARQTimeOut(CCommandExecutor* exec, bool debranded);

    // The deploy results file, rewritten after each successful deployment.
    static QString deployResultsPath();
    // The settings backup written before the engine runs and restored after it.
    static QString installingBackupPath();

private:
    int doStagingIfNeeded(QString state, QStringList& additionalIds);
    bool checkTARQAndComponentsIntegrity(CCVNTARQAdapter& adapter);
    int handleTARQCheckErrors(RetCode code);
    void deleteTARQPDB(QString stagingFolder, CCVNTARQAdapter& adapter);
    int runTARQForDeployment(CCVNTARQAdapter& adapter, bool debranded);
    int triggerSelfUpdate(CStagingFolder& staging);
    int runSelfUpdate(QString stagingFolder);
    int checkIfTARQisRunningAndUpdate();
    void clearEnginePid();
    void collectLogsAndWriteToBlobIfNeeded(CWYNMetadataInterface& metadata, bool offline, bool debranded);
    int deployWithEngine(CStagingFolder& staging, bool& debranded);

    CWYNMetadataInterface& m_metadata;
    CZRVAdapter& m_adapter;
    CZRVInterface& m_dataInterface;
    QSharedPointer<CCommandExecutor> m_stageExecutor;
    QSharedPointer<CCommandExecutor> m_rebootExecutor;
    QSharedPointer<CCommandExecutor> m_registerExecutor;
    QSharedPointer<CCommandExecutor> m_verifyExecutor;
    QSharedPointer<CSecurityUtility> m_securityUtility;
    QSharedPointer<CCommandExecutor> m_installingBackup;
    bool m_rebootAfterDeploy;
    bool m_offline;
};

#endif // INSTALLCOMMANDEXECUTOR_H
