#ifndef COMMANDEXECUTORFACTORY_H
#define COMMANDEXECUTORFACTORY_H

#include "executorfactory.h"

#include <QList>
#include <QSharedPointer>
#include <QString>

class CCVNToolsServiceManager;
class CWYNMetadataInterface;
class CZRVAdapter;
class CZRVInterface;

// Turns a command id and its parameters into a ready executor tree for one
// caller (an administrator's command, the automatic pass, recovery). The
// caller runs the root through execute() only; the tree lives as long as the
// caller's pointer to it.
//
// The factory is the one place that knows every executor, so it stands above
// all of them, in the composition root above the configuration commands: the
// callers (the application) see it only as a CExecutorFactory, made by
// CWynExecutorFactories, which the entry point hands to the application. An
// executor that drives another one receives it from here and never builds it
// itself.
class CCommandExecutorFactory : public CExecutorFactory
{
public:
    CCommandExecutorFactory(CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                            CZRVInterface& zrvInterface, bool consoleOff, bool offlineEnvironment,
                            bool silent, bool dunmereMode);
    ~CCommandExecutorFactory() override;
    CCommandExecutorFactory(const CCommandExecutorFactory&) = delete;
    CCommandExecutorFactory& operator=(const CCommandExecutorFactory&) = delete;

    // Sets the flags for "noautoverify" and "offlinehighsecurity" found
    // anywhere in the list; never clears them.
    static void getOptions(QList<QSharedPointer<CHIntent>>& parameters, bool& noAutoVerify,
                           bool& offlineHighSecurity);

    // Builds the tree of a command id into executor (released first). False,
    // with nothing built and executor unchanged, for a command whose executors
    // this build lacks and for the internal queued update outside the
    // controller-managed mode. Throws std::runtime_error for an id that no
    // command has (0, 18, 21, 24, negative, above 28).
    bool create(int id, QList<QSharedPointer<CHIntent>> parameters,
                QSharedPointer<CCommandExecutor>& executor, bool installer) override;

    // The legacy DEPLOY tree; its root is the deploy executor.
    QSharedPointer<CCommandExecutor> createDeployCommandExecutorLegacy() override;

    // An export executor that writes a settings backup: "backup_cfg.dat" is the
    // fixed backup file, an absolute name is used as given, any other name is
    // placed in the work folder. Silent; the caller runs it.
    static QSharedPointer<CCommandExecutor>
    formExportConfigCommandExecutorObject(bool consoleOff, bool ignoreSelfUpdate, QString fileName,
                                          CWYNMetadataInterface& metadata, bool includeInternalData);

private:
    // The agent-mode deploy group: the objects of one deploy tree, connected as
    // the deploy executor drives them.
    struct LegacyTree
    {
        enum Kind
        {
            Deploy,
            DeployReboot,
            DeployFinish,
            Schedule
        };
        QSharedPointer<CCVNToolsServiceManager> manager;
        QSharedPointer<CCommandExecutor> clearStaging;
        QSharedPointer<CCommandExecutor> stage;
        QSharedPointer<CCommandExecutor> reboot;
        QSharedPointer<CCommandExecutor> registerExecutor;
        QSharedPointer<CCommandExecutor> registerProvider;
        QSharedPointer<CCommandExecutor> verify;
        QSharedPointer<CCommandExecutor> deploy;
    };
    LegacyTree buildLegacyTree(LegacyTree::Kind kind);
    // The trees of create() by kind, null for an id of another kind: staging,
    // deployment and activation; the service's registration, start and stop;
    // settings, reports, keys and certificates.
    QSharedPointer<CCommandExecutor>
    createDeploymentExecutor(int id, const QList<QSharedPointer<CHIntent>>& parameters);
    QSharedPointer<CCommandExecutor> createServiceExecutor(int id, bool installer);
    QSharedPointer<CCommandExecutor>
    createSettingsExecutor(int id, const QList<QSharedPointer<CHIntent>>& parameters);
    // "Verify" of the main namespace as DEPLOY and DEPLOYREBOOT choose it, before their tree is built.
    void recordVerifyChoice(int id, const QList<QSharedPointer<CHIntent>>& parameters);

    CWYNMetadataInterface& metadata;
    CZRVAdapter& adapter;
    CZRVInterface& zrvInterface;
    bool consoleOff;
    bool offlineEnvironment;
    bool silent;
    bool dunmereMode;
};

#endif // COMMANDEXECUTORFACTORY_H
