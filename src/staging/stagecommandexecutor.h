#ifndef STAGECOMMANDEXECUTOR_H
#define STAGECOMMANDEXECUTOR_H

// CStageCommandExecutor: the stage command. It mounts the baseline bundle
// through the controller's virtual media (or finds it at "/mnt/boot" offline),
// copies the deployment engine into the staging folder and checks it, brings
// in the components, lets the engine's dry run say which apply, keeps only
// those, records "Staged", "Activated" or "StageFailed" and writes the system
// inventory.

#include "commandexecutor.h"
#include "hintent.h"
#include "retcode.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>

class CZRVAdapter;
class CWYNMetadataInterface;
class CSecurityUtility;
class CISOMounter;
class CCVNTARQAdapter;
class CStageRunMarker;
class QDateTime;

class CStageCommandExecutor : public CCommandExecutor
{
public:
    // The whole stage, from the mount to the dry run, on CGlobal::g_timer.
    static constexpr int kStageBudgetMs = 7200000;
    // No dry run starts with this much or less of the budget left.
    static constexpr int kMinimumDryRunMs = 300000;
    // Pause before the bundle's baseline file is copied beside the components.
    static constexpr int kBaselineFileWaitMs = 10000;
    // Free space asked beyond twice the engine's size.
    static constexpr unsigned long long kEngineSpaceMargin = 1000000000ULL;
    // Results of the flow that the return-code table has no name for.
    static constexpr RetCode kNoAdditionalCode = 111;
    static constexpr RetCode kGateRefused = 14;
    static constexpr RetCode kMediaBusy = 28;

    struct Waits
    {
        int baselineFileMs = kBaselineFileWaitMs;
        int mountInsertMs = 15000;
        int mountOwnMs = 5000;
    };

    CStageCommandExecutor(bool consoleOff, bool silent, CZRVAdapter& adapter, CWYNMetadataInterface& metadata,
                          QSharedPointer<CCommandExecutor> clearStagingExecutor,
                          QSharedPointer<CSecurityUtility> securityUtility, bool offlineEnvironment,
                          bool queuedUpdateMode);
    // The same with shorter waits (unit tests).
    CStageCommandExecutor(bool consoleOff, bool silent, CZRVAdapter& adapter, CWYNMetadataInterface& metadata,
                          QSharedPointer<CCommandExecutor> clearStagingExecutor,
                          QSharedPointer<CSecurityUtility> securityUtility, bool offlineEnvironment,
                          bool queuedUpdateMode, const Waits& waits);
    ~CStageCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    // Records a stage outcome: the schedule rule ("Scheduled" while a schedule
    // waits), the failed-dependency report, the extra code. code when the
    // record was made; a non-zero failure value otherwise (never code itself).
    [[nodiscard]] RetCode updateRequestStatus(QString status, QString message, RetCode code, bool upToDate,
                                              RetCode extraCode, QStringList extraArgs,
                                              QString engineMessageId);

    // The components the bundle's database names for discovery, plus the
    // component files it does not know. 0 when complete, 1 otherwise.
    int getSelfDiscoveryComponentList(QStringList& components, QString databaseFile, QString componentFolder);

    // Self-update decision for a package of the agent itself.
    bool isSelfUpdateAllowed(QString folder, QString fileName, bool& isAgentComponent);
    bool getSelfUpdateDetails(QList<QSharedPointer<CHIntent>> components, QString folder,
                              QString& componentName);
    bool selfUpgradeCalculate(bool& isSelfUpdate, QString& componentName,
                              QList<QSharedPointer<CHIntent>>& components, QString stagingFolder,
                              bool& componentFound);
    int getCompNameAndVersion(QString fileName, QString& name, QString& version);

    // Engine staging.
    bool checkFreeSpaceCVNTARQ(QString bundleFolder, QStringList fileNames, QString stagingFolder,
                               unsigned long long& requiredBytes);
    [[nodiscard]] RetCode copyRequiredFiles(QString bundleFolder, QString stagingFolder, bool debranded,
                                            QStringList engineFiles, QStringList restToolFiles);
    [[nodiscard]] RetCode copyRemainingFiles(QString bundleFolder, QString stagingFolder, bool debranded,
                                             QStringList remainingFiles);

    // Component download.
    [[nodiscard]] RetCode downloadComponents(QString bundleFolder, QString stagingFolder,
                                             QList<QSharedPointer<CHIntent>>& components,
                                             QStringList& discoveryList, bool directDeploy, bool debranded,
                                             bool& activated);
    bool checkFreeSpaceComp(QString sourceFolder, QStringList fileNames, QString targetFolder,
                            unsigned long long& requiredBytes);
    bool copyCompsigFiles(QString sourceFolder, QString targetFolder, QStringList fileNames);

    // Applicable components.
    RetCode removeInApplicableComponents(QString stagingFolder,
                                         QList<QSharedPointer<CHIntent>>& applicableComponents);
    bool checkFreeSpaceCVNTARQComp(QString sourceFolder, QList<QSharedPointer<CHIntent>> components,
                                   QString stagingFolder);
    [[nodiscard]] RetCode copyApplicableComponents(QList<QSharedPointer<CHIntent>>& applicableComponents,
                                                   QString stagingFolder, QString sourceFolder,
                                                   QString ownComponentFile, bool& selfUpdate,
                                                   bool& ownComponentFound);

    // The engine's file lists for one layout.
    static QStringList engineFileList(bool debranded);
    static QStringList restToolFileList(bool debranded);
    static QStringList remainingFileList();
    // The non-RPM component packages looked for when the bundle names none.
    static const QStringList& fallbackPackageTable();
    // A component's configuration folder beside it, as the bundle holds it and the engine reads it:
    // its file name with every ".rpm" removed, then "_conf" ("a-1.0.x86_64.rpm": "a-1.0.x86_64_conf").
    static QString configurationFolderOf(QString fileName);
    // The self-discovery components' files, and each one's own configuration folder, removed from
    // the staging folder with the bundle's baseline file and database once the dry run's download is
    // done.
    void removeDiscoveryLeftovers(const QString& stagingFolder, const QStringList& discoveryList);

private:
    struct Run;
    // The stage's first steps, up to the recorded "Staging"; false when the
    // stage ends there (run.result says how).
    bool prepareStage(Run& run, QSharedPointer<CHIntent>& rebootOptions);
    // The bundle mounted, staged from and ejected.
    void stageFromMedia(Run& run, std::unique_ptr<CISOMounter>& mounter,
                        std::unique_ptr<CCVNTARQAdapter>& engine);
    bool mountBundle(const QString& uri, const QString& maskedUri, QStringList& mountPoints,
                     std::unique_ptr<CISOMounter>& mounter, int& result);
    void ejectBundle(CISOMounter& mounter);
    void stageFromBundle(const QString& bundleFolder, const QString& stagingFolder, const QString& maskedUri,
                         const QDateTime& startTime, std::unique_ptr<CCVNTARQAdapter>& engine, int& result,
                         bool& engineReached, bool& debranded);
    // The bundle's self-discovery list, read from its component database
    // copied into the staging folder (online, branded layout only).
    void readSelfDiscoveryList(const QString& bundleFolder, const QString& stagingFolder, bool debranded,
                               bool& selfDiscovery, QStringList& discoveryList);
    // The bundle checked, and its engine copied into the staging folder and
    // verified; false with result set when the stage ends there.
    bool stageEngine(const QString& bundleFolder, const QString& stagingFolder, const QString& maskedUri,
                     CCVNTARQAdapter& engine, bool debranded, int& result);
    void recordDryRunOutcome(QList<QSharedPointer<CHIntent>>& components, const QString& stagingFolder,
                             const QString& engineRoot, bool selfDiscovery, bool debranded, bool directDeploy,
                             bool& selfUpdate, bool& ownComponentFound, QString& componentName, int& result);
    void recordInventory(CCVNTARQAdapter& engine, const QDateTime& startTime, const QString& bundleVersion,
                         int& result);
    RetCode recordCopyFailure();
    int recordEngineSignatureFailure();
    int recordComponentSignatureFailure();
    void clearRejectedFiles(const QString& what);
    // The engine files copied after its signature check against the signed
    // aggregate hash list; 0 when each is listed with a matching digest.
    int verifyLateEngineFiles(const QString& stagingFolder, bool debranded);

    CZRVAdapter& zrvAdapter;
    bool offlineEnvironment;
    bool queuedUpdateMode;

protected:
    // Filled from the engine's dry run; read by updateRequestStatus.
    bool hasFailedDependencies;
    QList<QSharedPointer<CHIntent>> failedDependencyComponents;

private:
    QSharedPointer<CCommandExecutor> clearStagingExecutor;
    QSharedPointer<CSecurityUtility> securityUtility;
    Waits waits;
    // Held for the whole run of execute(), so other processes can tell a
    // running stage from one that was killed.
    CStageRunMarker* runMarker = nullptr;
};

#endif // STAGECOMMANDEXECUTOR_H
