#ifndef CVNTOOLSAPPLICATION_H
#define CVNTOOLSAPPLICATION_H

#include "executorfactory.h"
#include "hintent.h"
#include "jsonInterface.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

// The agent's application: one per process. It owns the objects through which
// every part of the agent reaches the controller and the settings (the REST
// adapter, the settings facade, the data interface and the local record
// store) and carries the two roles of the program: one administrator command
// (executeOnDemandMode) and the background service (startOnLinuxAsService).
class CCVNTOOLSApplication : public QCoreApplication
{
    Q_OBJECT

public:
    // The self-update watch's limits, in milliseconds: the longest watch and
    // the spacing of its re-checks. Unit tests pass shorter ones.
    struct SelfUpdateLimits
    {
        int watchLimitMs = 21600000;
        int recheckMs = 30000;
    };

    CCVNTOOLSApplication(int& argc, char** argv, bool offlineEnvironment, bool kyv10OrHigher);
    CCVNTOOLSApplication(int& argc, char** argv, bool offlineEnvironment, bool kyv10OrHigher,
                         SelfUpdateLimits limits);
    ~CCVNTOOLSApplication() override;

    // ---- the object and its companions ----
    void getArgumentsOnLinux(QStringList& arguments);
    void callDeleteSession();
    // Writes "ServiceState" when it differs; a stop also marks the stored
    // login unread, so that the next service start loads it again.
    int setServiceState(QString state);

    // ---- controller credentials of a command ----
    // False when a SET's controller login could not be verified or stored, and
    // when a user name is given with an empty password (typed or prompted).
    bool handleNimoCredentials(int commandId, QSharedPointer<CHIntent> command,
                               QList<QSharedPointer<CHIntent>>& parameters);

    // ---- on-demand run ----
    int executeOnDemandMode();

    // ---- service loop ----
    bool registerSignalhandler();
    static void killSignalHandler(int signal);
    bool serviceTerminated();
    void doPolling();
    void waitForPollingInterval();
    void waitForTimeElapsedOrKillSignal(int milliseconds);
    bool isSelfUpdateInProgress();

    // ---- automatic pass ----
    void executeAutoMode();
    int executeDunmereAutoMode();
    void logOSDetailsAndNimoDetails();

    // ---- recovery, migration, initial records ----
    int recoverInitialisation();
    // Imports a settings backup through the import command, without console
    // output. 0 when the import succeeded; the caller deletes the file.
    // restoreInternal: the file is one of the agent's own backups, whose
    // entries of the agent's internal state are restored too; from any other
    // file only the settings an administrator may set are taken.
    static int importSettingsFromBackup(bool consoleOff, CWYNMetadataInterface& metadata,
                                        CZRVAdapter& adapter, CZRVInterface& zrvInterface,
                                        bool offlineEnvironment, QString fileName, bool importEverything,
                                        bool restoreInternal);
    // Carries on with the controller's update task queue after a deployment
    // finished, with the deployment's return code.
    static int deployFinishForDunmere(bool dunmereMode, CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                                      CZRVInterface& zrvInterface, bool offlineEnvironment,
                                      QString returnCode);
    // Re-imports the installing backup when the agent's main page is missing
    // on the controller; 1 when nothing was imported.
    static int restoreProvider(bool consoleOff, CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                               CZRVInterface& zrvInterface, bool offlineEnvironment);
    int migrateProvider(bool consoleOff);
    static bool isProviderWYNLowerThan250(QString version);
    // Whether a provider type names exactly this agent's provider version
    // (its version fields compared one by one, not as a substring).
    static bool providerTypeIsCurrent(const QString& providerType);
    void initializeDB();
    static int getHIntentFromJSONFile(QString fileName, CHIntent& target);

    CZRVAdapter& adapter() { return m_adapter; }
    CWYNMetadataInterface& metadata() { return m_metadata; }
    CZRVInterface& zrvInterface() { return m_zrvInterface; }
    CJSONInterface& store() { return m_store; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }

    // A check the automatic pass makes once the records are in step with the
    // controller and before it decides the update mode. Checks that belong to
    // higher subsystems (a stage interrupted half-way) are put here by the entry
    // point; without one the pass goes straight on.
    using PassCheck = void (*)(CZRVAdapter& adapter, CWYNMetadataInterface& metadata);
    static void setPassCheck(PassCheck check);

    // The executor factories, which stand above every executor: the entry point
    // puts them here before the application runs a command.
    static void setExecutorFactories(const CExecutorFactories* factories);
    // A factory for one caller's flags; null, with an ERROR, while none was put here.
    static std::unique_ptr<CExecutorFactory>
    executorFactory(CWYNMetadataInterface& metadata, CZRVAdapter& adapter, CZRVInterface& zrvInterface,
                    bool consoleOff, bool offlineEnvironment, bool silent, bool dunmereMode);

    static std::atomic<bool> killSignalReceived;
    static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is written by a signal handler");

private:
    static PassCheck s_passCheck;
    static const CExecutorFactories* s_factories;

    // Polling state kept from one cycle of the service loop to the next.
    struct PollingState
    {
        QElapsedTimer passTimer;
        qint64 timeElapsed = 0;
        QElapsedTimer selfUpdateTimer;
        bool selfUpdateWatch = false;
        // The watch ended by its time limit for this self-update: it is not
        // armed again until the self-update is seen finished.
        bool selfUpdateGivenUp = false;
    };

    // Runs one protected step of a cycle: an exception is logged and the
    // cycle goes on. False when the step threw.
    // An on-demand run's command as parsed: the command tree, its id and
    // parameters, the arguments it was parsed from and the installer flag.
    struct OnDemandCommand
    {
        QSharedPointer<CHIntent> tree;
        int id = 0;
        QList<QSharedPointer<CHIntent>> parameters;
        QStringList arguments;
        bool installer = false;
    };
    // 0 with the command filled, or the run's result when the line is refused.
    int parseOnDemandCommand(OnDemandCommand& command);
    // Builds the command's tree in the given variant and runs it.
    int runOnDemandCommand(const OnDemandCommand& command, bool dunmere, int noExecutorResult);
    // The preparation of an on-demand command and the decision by update
    // mode: true when the command is refused; dunmere is the variant to run.
    bool refusedByUpdateMode(int id, bool& dunmere);
    template <typename Step> bool protectedStep(Step step);
    void runAutomaticPass();
    // Sets "isread" of the stored login under the record's lock, so that a
    // login stored meanwhile by another process is kept; false when there is
    // no login record or it could not be written.
    bool markLoginRead(bool isRead);
    bool engineProcessRunning();

    CZRVAdapter m_adapter;
    CWYNMetadataInterface m_metadata;
    CZRVInterface m_zrvInterface;
    CJSONInterface m_store;
    bool m_offlineEnvironment;
    bool m_kyv10OrHigher;
    int m_argc;
    char** m_argv;
    PollingState m_polling;
    SelfUpdateLimits m_selfUpdateLimits;
};

// The service main: runs the polling loop until SIGUSR1. 0 after an orderly
// stop, 1 when the service ended abnormally (no pid file, an exception); every
// end removes the pid file it wrote, marks the service stopped and hands the
// health-log lines over.
int startOnLinuxAsService();

#endif // CVNTOOLSAPPLICATION_H
