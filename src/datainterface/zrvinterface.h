#ifndef ZRVINTERFACE_H
#define ZRVINTERFACE_H

// CZRVInterface: the agent's in-memory view of the controller pages it reads
// and writes, on top of the REST adapter.
//  - Each page is read the first time it is used and kept; typed getters and
//    setters address a member by page name and member name, and every setter
//    writes the change through to the controller at once.
//  - It decides the update mode from the controller's update task queue, runs
//    the schedule state, takes the infrastructure manager's requests over into
//    the agent's settings page and reports the agent's progress back, and
//    uploads an offline run's gathered logs to the controller's blob store.
//
// 71 (the controller answered 404: the agent's namespaces are missing) is
// handed back untouched; the settings facade registers the namespaces again
// and repeats its step.
//
// One instance lives for the run (the offline log hand-over makes a short-lived
// second one). Not copyable; it holds the adapter by reference.

#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "hintent.h"
#include "nimotaskqueuens.h"
#include "operatingsystemsettingsns.h"
#include "pnvtasksettingsns.h"
#include "retcode.h"
#include "tasksettingsns.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CZRVAdapter;

class CZRVInterface
{
public:
    // Pause between two tries of reading the controller's clock.
    static const int NIMO_TIME_RETRY_WAIT_MS = 10000;
    // Tries of reading the controller's clock.
    static const int NIMO_TIME_ATTEMPTS = 3;
    // Size of one gathered-log chunk in the blob store.
    static const int BLOB_CHUNK_SIZE = 15280;

    // Schedule states.
    enum ScheduleState
    {
        SCHEDULE_IDLE = 1,
        SCHEDULE_PENDING = 2,
        SCHEDULE_COULD_NOT_HONOR = 3,
        SCHEDULE_WAITING_FOR_STAGE_AND_DEPLOY = 4,
        SCHEDULE_WAITING_FOR_RETRY_STAGE_AND_DEPLOY = 5,
        SCHEDULE_WAITING_FOR_DEPLOY = 6,
        SCHEDULE_DEPLOY_IN_PROGRESS = 7,
        SCHEDULE_COMPLETED = 8
    };

    // Results of gatherOfflineLogs besides 0 and 1.
    enum GatherLogsResult
    {
        GATHERLOGS_EMPTY_ARCHIVE = 60,
        GATHERLOGS_COUNT_FILE_FAILED = 61,
        GATHERLOGS_CHUNKS_FAILED = 62
    };

    CZRVInterface(CZRVAdapter& adapter, bool offlineEnvironment);
    // As above, with the pause between tries of the controller clock read
    // (unit tests pass a short one).
    CZRVInterface(CZRVAdapter& adapter, bool offlineEnvironment, int nimoTimeRetryWaitMs);
    ~CZRVInterface();
    CZRVInterface(const CZRVInterface&) = delete;
    CZRVInterface& operator=(const CZRVInterface&) = delete;

    // ---- page cache -------------------------------------------------------
    RetCode initialize(QString page, QString& etag, bool force);
    int unInitialize(QString page);
    // A deep copy of the cached page; an empty object for an unknown name.
    CHIntent selectNSObject(QString page);
    bool checkOSSettingsExists();

    // ---- typed reads: a missing or mistyped member of a loaded page throws
    // std::runtime_error; a page that cannot be loaded gives the neutral value.
    int getInteger(QString page, QString member, QString& etag);
    QString getString(QString page, QString member, QString& etag);
    double getNumber(QString page, QString member, QString& etag);
    bool getBool(QString page, QString member, QString& etag);
    // ---- typed reads without a type test (null or empty when missing).
    QSharedPointer<CHIntent> getHIntent(QString page, QString member, QString& etag);
    QList<QSharedPointer<CHIntent>> getHIntentList(QString page, QString member, QString& etag);
    QStringList getStringList(QString page, QString member, QString& etag);

    // ---- typed writes through to the controller ----------------------------
    RetCode setString(QString page, QString member, QString value, QString& etag);
    RetCode setInteger(QString page, QString member, int value, QString& etag);
    RetCode setNumber(QString page, QString member, double value, QString& etag);
    RetCode setBool(QString page, QString member, bool value, QString& etag);
    RetCode setHIntent(QString page, QString member, QSharedPointer<CHIntent> value, QString& etag);
    RetCode setHIntentList(QString page, QString member, QList<QSharedPointer<CHIntent>> value,
                           QString& etag);

    // ---- whole pages ---------------------------------------------------------
    RetCode getCVNToolsNS(CCVNToolsNS& page, QString& etag, bool force);
    RetCode getCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString& etag, bool force);
    RetCode getOperatingSystemSettingsNS(COperatingSystemSettingsNS& page, QString& etag, bool force);
    RetCode getPNVTaskSettingsNS(CPNVTaskSettingsNS& page, QString& etag);
    RetCode getTaskSettingsNS(CTaskSettingsNS& page, QString& etag);
    RetCode getCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page, QString& etag, bool force);
    RetCode setCVNToolsNS(CCVNToolsNS page, QString& etag);
    RetCode setCVNToolsSettingsNS(CCVNToolsSettingsNS page, QString& etag);
    RetCode setCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS page, QString& etag);
    RetCode setTaskSettingsNS(CTaskSettingsNS page, QString& etag);
    RetCode setPNVTaskSettingsNS(CPNVTaskSettingsNS page, QString& etag);
    RetCode clearCVNToolsSystemInventoryNS();

    // ---- further page operations -------------------------------------------
    RetCode getOperationMode(QString& mode);
    RetCode getCVNWYNProviderType(QString& type, QString& etag);
    RetCode setLastOperationTime(QString& etag);
    RetCode getNimoFirmwareVersion(int& generation, float& version, QString& etag, bool flag);
    RetCode syncTaskSettingsFromPNV();
    RetCode syncTaskSettingsToPNV(int index);

    // ---- update mode ---------------------------------------------------------
    RetCode checkUpdateMode();
    RetCode processNimoTaskQueue();
    RetCode getUpdateMode() const { return m_updateMode; }
    bool isNimoTaskQueueNonEmpty() const { return m_taskQueueCount > 0; }
    bool isDunmereMode() const;
    // Whether the last read of the manager's request page found that it does
    // not exist (404), as on a controller without the infrastructure manager:
    // a normal state, unlike a page that exists and could not be read.
    bool managerPageAbsent() const { return m_managerAbsent; }

    // ---- schedule state ------------------------------------------------------
    int getScheduleState() const { return m_scheduleState; }
    QString getScheduleStatus() const;
    static QString scheduleStatusText(int state);
    RetCode setScheduleState(int state, QString& etag);
    void setScheduleInfo(QString managerState, COperatingSystemSettingsNS& managerPage,
                         QSharedPointer<CHIntent>& schedule, QString& etag);
    QString getNimoCurrentTime(QString& etag);

    // ---- infrastructure manager: taking a request over -----------------------
    RetCode syncOStoCVNTools(QString& etag, bool dunmere);
    RetCode setInstallForceType(COperatingSystemSettingsNS& page, QSharedPointer<CHIntent>& options);
    RetCode setOperationRequestor(QString& etag);
    RetCode clearNonDunmereMode(QString& etag);
    RetCode syncFromZRV(bool agentPages, bool managerPages, bool taskQueue, bool requestor, QString& etag);
    RetCode validatePNVNameSpace();

    // ---- additional message identifiers ---------------------------------------
    RetCode clearAdditionalMessageIDNS(bool);
    static QStringList getAddMsgIDStrList(QList<QSharedPointer<CHIntent>> list);
    // The ten-entry list that holds one message (arguments split at every
    // comma when splitArgs is set) and nine blank entries.
    static QList<QSharedPointer<CHIntent>> makeAdditionalMessageList(const QString& messageId,
                                                                     const QString& args, bool splitArgs);

    // ---- infrastructure manager: reporting the agent's state ------------------
    RetCode syncCVNToolstoOS(QString& etag, bool messageIdOnly, bool rawWrite);
    RetCode setPNVState(COperatingSystemSettingsNS& fresh, bool force, bool rawWrite);
    RetCode syncMessageIDtoPNV(COperatingSystemSettingsNS& fresh);
    static bool isOverWriteOSSettingsNSState(COperatingSystemSettingsNS& fresh,
                                             COperatingSystemSettingsNS& cached);
    int compareOSSettingsNSState(COperatingSystemSettingsNS& first, COperatingSystemSettingsNS& second);
    RetCode SetAdditionalMessageID(QString messageId, QString args, bool splitArgs);

    // ---- gathered logs in the controller blob store ----------------------------
    RetCode gatherOfflineLogs(QString folder, QString prefix);
    RetCode writeGatherlogsToBlob(int chunkCount, QString folder, QString archivePath,
                                  QStringList& existingKeys);
    void revertBlobWrite();
    // The offline log hand-over of the run log: builds an adapter and a data
    // interface of its own and uploads the engine's gathered logs.
    static int handOverOfflineLogs(const QString& programFolder, bool kyv10OrHigher,
                                   const QString& stagingFolder, const QString& label);

    // ---- what the settings facade reaches through the data interface -----------
    CZRVAdapter& adapter() const { return *m_adapter; }
    QString programDir() const { return m_appDirPath; }
    QString settingsJsonFile() const { return m_settingsJsonFile; }

private:
    CHIntent* cachedPage(const QString& page);
    RetCode loadProviderPage(const QString& page, QString& etag);
    RetCode finishLoad(RetCode result, bool& loaded, bool providerPage);
    template <typename T>
    bool readChecked(const QString& page, const QString& member, QString& etag, T& value);
    template <typename T>
    RetCode writeMember(const QString& page, const QString& member, const T& value, int memberType,
                        bool compare, QString& etag);
    RetCode writeThrough(const QString& page, const QString& member, int memberType, QString& etag);
    bool managerHasRequest() const;
    RetCode rawReport(const QSharedPointer<CHIntent>& report);
    // Blob store helpers.
    RetCode blobCommand(const QString& commandLine, QByteArray& output);
    QString workFile(const QString& name) const;
    static bool writeExclusiveFile(const QString& path, const QByteArray& content);

    bool m_offlineEnvironment;
    QString m_appDirPath;
    QString m_settingsJsonFile;
    COperatingSystemSettingsNS m_managerPage;
    CCVNToolsSettingsNS m_settingsPage;
    CCVNToolsSystemInventoryNS m_inventoryPage;
    CCVNToolsNS m_agentPage;
    CPNVTaskSettingsNS m_managerTaskSettings;
    CTaskSettingsNS m_taskSettings;
    CNIMOTaskQueueNS m_taskQueue;
    CZRVAdapter* m_adapter;
    int m_taskQueueCount;
    bool m_agentLoaded;
    bool m_settingsLoaded;
    bool m_inventoryLoaded;
    bool m_managerRead;
    bool m_managerExists;
    bool m_managerAbsent = false;
    bool m_managerTaskSettingsLoaded;
    bool m_taskSettingsLoaded;
    int m_scheduleState;
    RetCode m_updateMode;
    int m_nimoTimeRetryWaitMs;
};

#endif // ZRVINTERFACE_H
