#ifndef JSONINTERFACE_H
#define JSONINTERFACE_H

#include "controllerclock.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "hintent.h"
#include "nimotaskqueuens.h"
#include "operatingsystemsettingsns.h"
#include "pnvtasksettingsns.h"
#include "recordfile.h"
#include "retcode.h"
#include "tasksettingsns.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>

// CJSONInterface: the local record store. It keeps the agent's four settings
// records as one JSON file each in "/etc/config/wyn/" and reads or rewrites a
// file on every call; nothing of a record stays in memory.
//
// The service and an on-demand command are separate processes that rewrite the
// same files, so every read-modify-write holds the record's file lock
// (CRecordFileLock) and every write replaces the file atomically. Setters
// report 1 when the record is absent, the value was refused or the write
// failed; the previous file then stays as it was.
class CJSONInterface
{
public:
    CJSONInterface(bool offlineEnvironment, bool generation10, CControllerClock& clock);
    ~CJSONInterface();

    // ---- initialisation -------------------------------------------------
    int initialize(QString recordName);
    // The record may be made again at its next use, as at the first one: for
    // the service's check, which makes a record that is gone from its schema.
    // A write never makes a record again that is gone without this.
    void reopen(const QString& recordName);
    void unInitialize(QString recordName);
    void initCVNWYNDB();
    void initCVNWYNSettingsDB();
    void initSystemInventoryDB();
    void initPNVDB();
    bool checkOSSettingsExists();

    // ---- existence ------------------------------------------------------
    bool isNameSpaceExists(QString recordName);
    bool hasMember(QString recordName, QString memberName);

    // ---- typed getters --------------------------------------------------
    int getInteger(QString recordName, QString memberName);
    QString getString(QString recordName, QString memberName);
    double getNumber(QString recordName, QString memberName);
    bool getBool(QString recordName, QString memberName);
    QStringList getStringList(QString recordName, QString memberName);
    QList<QSharedPointer<CHIntent>> getHIntentList(QString recordName, QString memberName);
    QSharedPointer<CHIntent> getHIntent(QString recordName, QString memberName);

    // ---- typed setters: 0 stored, 1 absent record, refused value or failed write
    // writeSynced true: the value is the controller's, and the record's mark
    // follows (CRecordSyncState::markStored); false leaves the mark alone.
    int setString(QString recordName, QString memberName, QString value, QString etag, bool writeSynced);
    int setInteger(QString recordName, QString memberName, int value, QString etag, bool writeSynced);
    int setNumber(QString recordName, QString memberName, double value, QString etag, bool writeSynced);
    int setBool(QString recordName, QString memberName, bool value, QString etag, bool writeSynced);
    int setHIntentList(QString recordName, QString memberName, QList<QSharedPointer<CHIntent>> value,
                       QString etag, bool writeSynced);
    int setHIntent(QString recordName, QString memberName, QSharedPointer<CHIntent> value, QString etag,
                   bool writeSynced);

    // ---- operations kept for the interface; they do nothing -------------
    int setPNVTaskSettingsNS(CPNVTaskSettingsNS page);
    int setTaskSettingsNS(CTaskSettingsNS page);
    int syncFromZRV(bool, bool, bool, bool);
    int syncTaskSettingsFromPNV();
    int syncTaskSettingsToPNV(int);

    // ---- schedule state ---------------------------------------------------
    int getScheduleState();
    bool isScheduleRequest();
    QString getScheduleStateString(int state);
    QString getScheduleStatus();
    void setScheduleState(int state);
    QString getScheduleOption();
    QString getScheduleTime();
    void setScheduleInfo(QString state, QSharedPointer<CHIntent>& schedule);

    // ---- requestor, time, message identifiers ----------------------------
    void setLastOperationTime();
    int setOperationRequestor(QString etag, bool writeSynced);
    void SetAdditionalMessageID(QString messageId, QString messageArgs, bool splitArgs);
    QStringList getAddMsgIDStrList(QList<QSharedPointer<CHIntent>> messages);
    int clearNonDunmereMode();
    bool isNimoTaskQueueNonEmpty();

    // ---- manager request ------------------------------------------------
    int setInstallForceType(QSharedPointer<CHIntent>& options);
    int syncOStoCVNTools(QString etag, bool dunmereMode);
    int syncOStoCVNToolsDunmereMode(QString etag);

    // ---- whole namespace pages --------------------------------------------
    // A null etag means "none given"; an empty one counts as given. synced
    // says whether the caller counts the page as the controller's (a pull
    // does, a local-first write does not); the mark the record then holds is
    // its sync state's to say (CRecordSyncState::markStored).
    RetCode setCVNToolsNS(CCVNToolsNS page, QString etag = QString(), bool synced = false);
    RetCode setCVNToolsSettingsNS(CCVNToolsSettingsNS page, QString etag = QString(), bool synced = false);
    RetCode setOperatingSystemSettingsNS(COperatingSystemSettingsNS& page, QString etag = QString(),
                                         bool synced = false);
    RetCode setCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS page);
    RetCode getCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page);
    void getCVNToolsNS(CHIntent& target);
    void getCVNToolsSettingsNS(CHIntent& target);
    void getOperatingSystemSettingsNS(CHIntent& target);
    QString getCVNWYNProviderType();
    RetCode clearCVNToolsSystemInventoryNS();

    // ---- record files (CRecordFile, with the store's log lines) ------------
    // "/etc/config/wyn/<name>.json".
    static QString recordFilePath(const QString& recordName);
    // The record file's text, as CRecordFile::json writes it.
    static QString recordJson(const CHIntent& object, const QString& recordName);
    // Replaces the record file of the held lock atomically, keeping its
    // permissions (CRecordFileLock::write), with the store's log line; false
    // when the lock is not held or any step failed, the previous file then
    // being untouched.
    [[nodiscard]] static bool writeRecordFile(const CRecordFileLock& lock, const CHIntent& object);
    // The record as the object model reads it; null when the file is absent,
    // empty or unreadable (the last is logged).
    static QSharedPointer<CHIntent> readRecordFile(const QString& recordName);
    // The same, read for update under the held lock.
    static QSharedPointer<CHIntent> readRecordFile(const CRecordFileLock& lock);

private:
    struct ScheduleRequest
    {
        bool managerPresent = false;
        bool scheduled = false;
        QString dateTime;
        QString options;
        QStringList names;
        QString viaMode;
    };

    enum GateResult
    {
        GatePassed,
        GateRefused
    };

    template <typename Apply>
    int setMember(const QString& recordName, Apply apply, const QString& etag, bool writeSynced);
    // The frame of a whole-page write: gate, check, read, apply, etag, mark, write.
    template <typename Check, typename Apply>
    RetCode setPage(const QString& recordName, const QString& etag, bool synced, Check valid,
                    const QString& invalidMessage, Apply apply);
    GateResult writeGate(bool recordSynced, const QString& etag);
    void copyRecord(const QString& recordName, CHIntent& target, const QString& absentMessage);
    void setRequestedOptions(const QSharedPointer<CHIntent>& settings);
    ScheduleRequest readScheduleRequest();
    bool scheduleDue(const QString& dateTime);
    void followRequestState(const QString& state, const ScheduleRequest& request);
    void setRequestedSchedule(const QSharedPointer<CHIntent>& settings, const QString& state);
    [[nodiscard]] bool writeOrLog(const CRecordFileLock& lock, const CHIntent& record);
    static void logReadError(const QString& recordName, const QString& error);
    // False, with an ERROR in the run log, when the record file lock could not be taken.
    bool lockedOrLog(const CRecordFileLock& lock, const QString& recordName);
    void createIfMissing(const QString& recordName, CHIntent* defaults, const QString& alreadyMessage);
    bool mergeChild(const QSharedPointer<CHIntent>& record, const QString& member, const CHIntent& source,
                    const QString& nullMessage);
    void copyChildFields(const QSharedPointer<CHIntent>& record, const CHIntent& page, const QString& member,
                         const QString& nullMessage);

    bool m_offlineEnvironment;
    // The controller's clock, a copy of the caller's kept for the store's life.
    std::unique_ptr<CControllerClock> m_clock;
    int m_taskQueueCount;
    bool m_mainInitialised;
    bool m_settingsInitialised;
    bool m_inventoryInitialised;
    // Also whether the manager's settings record exists.
    bool m_managerInitialised;
    int m_scheduleState;
};

#endif // JSONINTERFACE_H
