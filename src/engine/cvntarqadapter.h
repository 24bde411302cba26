#ifndef CVNTARQADAPTER_H
#define CVNTARQADAPTER_H

// CCVNTARQAdapter: the agent's one door to the deployment engine TARQ, a
// program that comes inside the firmware bundle. One adapter serves one
// command run on one thread: it checks the staged engine, writes the engine's
// encrypted input file, runs the engine with a time limit while a watcher
// thread mirrors its progress, maps its exit codes, reads its reports into the
// system inventory and gathers its logs.

#include "retcode.h"
#include "tarqgranularupdate.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CHIntent;
class CWYNMetadataInterface;
class CCVNToolsSystemInventoryNS;
class CCVNToolsDeployResultNS;

// Names of the engine's files, switches and input-file lines. The stage
// executor uses the same names when it copies the engine.
inline const QString CVNTARQBINARY = QStringLiteral("cvntarq_bin_x64");
inline const QString CVNTARQBINARY_DEBRANDED = QStringLiteral("tarq_bin_x64");
inline const QString GATHERLOGS_SCRIPT = QStringLiteral("gatherlogs.sh");
inline const QString CVNONCFGNAME = QStringLiteral("cvnoncfg");
inline const QString CVNONCFGDLLNAME = QStringLiteral("libcvnoncfg64.so");
inline const QString CVNTARQDROPTABLE = QStringLiteral("cvntarq_drop_table_x64");
inline const QString CVNTARQMIGRATION = QStringLiteral("cvntarq_migration_x64");
inline const QString CVNTARQDROPTABLE_DEBRANDED = QStringLiteral("tarq_drop_table_x64");
inline const QString CVNTARQMIGRATION_DEBRANDED = QStringLiteral("tarq_migration_x64");
inline const QString CVNTARQBUILDFILENAME = QStringLiteral("*tarq*_b*.txt");
inline const QString CVNTARQ_INPUT_FILE_ENC = QStringLiteral("-inputfileenc");
inline const QString CVNTARQ_IGNORE_WARN = QStringLiteral("-ignore_warnings");
inline const QString CVNTARQ_OVERRIDE_DB = QStringLiteral("-overridedb");
inline const QString CVNTARQ_TPMBYPASS = QStringLiteral("-tpmbypass");
inline const QString CVNTARQ_IGNORETPM = QStringLiteral("-ignore_tpm");
inline const QString CVNTARQ_VERSION = QStringLiteral("-v");
inline const QString TARQ_INPUTFILE_SECTION_TARGETS = QStringLiteral("[TARGETS]");
inline const QString TARQ_INPUTFILE_HOST = QStringLiteral("HOST=localhost");
inline const QString TARQ_INPUTFILE_USECURRENTCREDENTIAL = QStringLiteral("USECURRENTCREDENTIAL=YES");
inline const QString TARQ_INPUTFILE_SECTION_END = QStringLiteral("[END]");
inline const QString TARQ_INPUTFILE_OPTION_NIMO_USERNAME = QStringLiteral("NIMO_USERNAME");
inline const QString TARQ_INPUTFILE_OPTION_NIMO_PASSWORD = QStringLiteral("NIMO_PASSWORD");
inline const QString CVNTARQ_INPUT_FILENAME_STAGE = QStringLiteral("stageinputfile.txt");
inline const QString CVNTARQ_INPUT_FILENAME_DEPLOY = QStringLiteral("deployinputfile.txt");
inline const QString CVNTARQ_INPUT_FILENAME_VERIFY = QStringLiteral("verifyinputfile.txt");
inline const QString CVNTARQ_DESC = QStringLiteral("Brennic Manager");
inline const QString CVNTARQ_TEMP_LOCATION_LINUX = QStringLiteral("/tmp/CVNTARQ/localhost/");

class CCVNTARQAdapter
{
public:
    // The engine's waits and time limits.
    static constexpr int kEngineStartWaitMs = 30000;
    static constexpr int kWatcherGraceMs = 30000;
    static constexpr int kVersionRunMs = 300000;
    static constexpr int kDeployRunMs = 21600000;
    static constexpr int kShortDeployRunMs = 3600000;
    static constexpr int kVerifyRunMs = 3600000;
    static constexpr int kGatherLogsRunMs = 300000;
    // At most this many gathered-log archives are kept.
    static constexpr int kGatheredLogHistory = 6;

    // The waits one adapter uses; the defaults are the constants above.
    struct Waits
    {
        int engineStartMs = kEngineStartWaitMs;
        int watcherGraceMs = kWatcherGraceMs;
        int watcherPollMs = CTarqGranularUpdate::kPollMs;
        int versionRunMs = kVersionRunMs;
    };

    CCVNTARQAdapter(QString engineFolder, QString sourcePath, CWYNMetadataInterface& metadata,
                    bool shortDeploy, bool debranded);
    // The same with other waits (unit tests).
    CCVNTARQAdapter(QString engineFolder, QString sourcePath, CWYNMetadataInterface& metadata,
                    bool shortDeploy, bool debranded, const Waits& waits);
    ~CCVNTARQAdapter();
    CCVNTARQAdapter(const CCVNTARQAdapter&) = delete;
    CCVNTARQAdapter& operator=(const CCVNTARQAdapter&) = delete;

    // ---- paths and names ----------------------------------------------------
    static QString getDefaultDirectoryFilePath(bool debranded);
    static QString getPathToInstallDetailsXML(bool debranded);
    static int removeInstallDetailsXML(bool debranded);
    bool getCvntarqDirPath(bool flag, QString& path);
    static bool isTARQDebranded(QString folder);

    // ---- report state -------------------------------------------------------
    bool getFailedDependencyCompFlag();
    QList<QSharedPointer<CHIntent>> getFailedDependencyCompList();
    QString getEngineVersion() const { return engineVersion; }
    QStringList getExpectedEngineFiles() const { return expectedEngineFiles; }
    QStringList getNeedsInstallNames() const { return needsInstallNames; }

    // ---- bundle and engine folder ---------------------------------------------
    bool getBPXMLFile(QString folder, QString& file);
    RetCode isXPKValid(QString folder);
    RetCode readXPKVersion(QString& version);
    bool removeDbCacheFiles(QString folder);
    // True when an expected engine file is MISSING from the engine folder.
    bool compareCVNTARQFiles();
    bool isCVNTARQRunning();
    bool isTARQ820OrHigher(QString version);

    // ---- input file -------------------------------------------------------------
    QString prepareInputFileContents(QString operation);
    void updateTPMFlag(QStringList& arguments, QString& text);
    void getCommandArgList(QStringList& arguments, QString inputFile, QString operation);
    [[nodiscard]] RetCode createEncryptedInputFile(QString text, QString filePath, QString& key);

    // ---- run ----------------------------------------------------------------------
    RetCode runCVNTARQ(QStringList& arguments, int timeoutMs, QString key, QString engineRoot);
    static RetCode validateCommandResponse(int exitCode);
    static QString convertToZRVNodeStatus(int exitCode);

    // ---- version checks -------------------------------------------------------------
    RetCode checkCVNTARQVersion();
    bool checkCVNTARQVersionForHighSecurityMode();

    // ---- stage, deploy and verify runs ------------------------------------------------
    RetCode stage(QList<QSharedPointer<CHIntent>>& components, bool& selfUpdate, QString& selfUpdateFile,
                  int timeoutMs);
    RetCode install();
    RetCode verify(QList<QSharedPointer<CHIntent>>& components);

    // ---- combined report ---------------------------------------------------------------
    int readComponentsfromXML(QList<QSharedPointer<CHIntent>>& components, bool& selfUpdate,
                              QString& selfUpdateFile, bool& nothingToInstall, bool verifyMode);
    void removeWYNComponents(QList<QSharedPointer<CHIntent>>& list);
    bool VerificationFailedCompCheck(bool& nothingToInstall);

    // ---- inventory results ---------------------------------------------------------------
    RetCode getInventoryResults(CCVNToolsSystemInventoryNS& inventory);
    bool modifyListToInventoryZRVFormat(QList<QSharedPointer<CHIntent>> records,
                                        QList<QSharedPointer<CHIntent>>& inventoryRecords,
                                        int& softwareAndDriverCount, int& firmwareCount,
                                        bool& rebootRequired);
    RetCode updateExistingComponentDetailsList(QList<QSharedPointer<CHIntent>>& details,
                                               CCVNToolsSystemInventoryNS& inventory);
    RetCode compareComponents(CCVNToolsSystemInventoryNS& inventory, QStringList& exclusions);

    // ---- install details and deploy results ----------------------------------------------
    RetCode updateDeployResults(CCVNToolsSystemInventoryNS& inventory);
    // The same from an install-details file at another path.
    RetCode updateDeployResultsFrom(QString path, CCVNToolsSystemInventoryNS& inventory);
    void updateComponentDetailsListFromInstallDetails(QList<QSharedPointer<CHIntent>>& components,
                                                      CCVNToolsSystemInventoryNS& inventory);
    RetCode updateActivationResults(CCVNToolsSystemInventoryNS& inventory, bool allComponents);
    RetCode getDeploymentResults(CCVNToolsDeployResultNS& results);
    bool writeComponentMappingToXML(QList<QSharedPointer<CHIntent>> components);

    // ---- execution details ------------------------------------------------------------------
    // The engine's own message identifier for the last run's failure, from the
    // newest execution-details file that this process's last engine run made.
    static QString getMessageIDFromTARQExecutionDetailsXML();
    // The same from one execution-details file.
    static QString getMessageIDFromExecutionDetailsFile(QString path);
    static RetCode removeExecutionDetailsXMLs();
    // The engine's execution-details folder and name pattern.
    static QString executionDetailsFolder();
    static QString executionDetailsPattern();
    // The execution-details files, newest first (equal times by name).
    static QStringList executionDetailsNewestFirst();

    // ---- log gathering --------------------------------------------------------------------------
    // Makes the engine's temporary folder ("/tmp/CVNTARQ", in a folder anyone
    // may write) root's before the engine writes there or its logs are packed
    // from it: one of another account's, or a link, is set aside with a WARN and
    // never used. False (with an ERROR) when no folder of root's could be had.
    static bool makeEngineTempFolder();
    static bool gatherLogs(QString operationName, bool useEngineScript, bool keepCopy, QString engineFolder,
                           QString& archivePath, bool includeAgentLogs, bool passDebugLogDir);
    // The same with the agent's own script folder and the run limit given (unit tests).
    static bool gatherLogsFrom(QString programFolder, int runLimitMs, QString operationName,
                               bool useEngineScript, bool keepCopy, QString engineFolder,
                               QString& archivePath, bool includeAgentLogs, bool passDebugLogDir);

private:
    QString programPath() const;
    QString inputFilePath(const QString& name) const;
    bool applyInstallationOptions(const QString& operation, QString& text);
    RetCode runWithInputFile(const QString& operation, const QString& fileName, bool applyTpmRule,
                             int timeoutMs, const QString& engineRoot);

    QString sourcePath;
    QString engineFolder;
    QString engineVersion;
    QStringList needsInstallNames;
    CWYNMetadataInterface& metadata;
    QList<QSharedPointer<CHIntent>> inventoryComponents;
    QList<QSharedPointer<CHIntent>> failedDependencyComponents;
    QList<QSharedPointer<CHIntent>> signatureFailedComponents;
    bool hasFailedDependencies;
    bool hasOmittedComponents;
    bool shortDeploy;
    bool debranded;
    QStringList expectedEngineFiles;
    Waits waits;
    // Set by prepareInputFileContents when a value would break the file's
    // lines; the run then does not start the engine.
    bool inputRefused = false;
    // Set by install(): the deployment's engine is recorded as "CVNTARQPID"
    // once it runs, so another process knows it lives after this one.
    bool recordEnginePid = false;

    // The execution-details files that were there when this process last
    // started the engine, and whether it has.
    static QStringList s_namesBeforeLastRun;
    static bool s_engineRunInProcess;
    // Their time stamps then, and when that run started: a file of an earlier
    // run that the engine wrote again belongs to this run, as the watcher
    // counts it.
    static QMap<QString, QDateTime> s_timesBeforeLastRun;
    static QDateTime s_lastRunStartedAt;
};

#endif // CVNTARQADAPTER_H
