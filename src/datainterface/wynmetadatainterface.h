#ifndef WYNMETADATAINTERFACE_H
#define WYNMETADATAINTERFACE_H

// CWYNMetadataInterface: the settings facade. The application and every
// command read and write the agent's settings through it, by namespace and
// member name.
//  - Reads of the agent's namespaces and of the manager's request page come
//    from the local records; the task settings, manager task settings and
//    update task queue pages are read live from the controller.
//  - A member write goes to the controller first and then to the local
//    record, with the ETag of the controller's reply; a record whose change
//    the controller did not take is marked not write-synced, and the next pull
//    pushes it back to the controller.
//  - When the controller answers 71 (the agent's namespaces are missing) the
//    facade registers them again and repeats the step once.
//
// It keeps no state of its own; copies work on the same two stores.

#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "hintent.h"
#include "operatingsystemsettingsns.h"
#include "retcode.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>

class CZRVInterface;
class CJSONInterface;

class CWYNMetadataInterface
{
public:
    CWYNMetadataInterface(CZRVInterface& dataInterface, CJSONInterface& store, bool offlineEnvironment);

    // ---- namespace table and reads ------------------------------------------
    static QString convertNStoDBname(QString ns);
    QString getString(QString ns, QString member);
    int getInteger(QString ns, QString member);
    bool getBool(QString ns, QString member);
    QSharedPointer<CHIntent> getHIntent(QString ns, QString member);
    QList<QSharedPointer<CHIntent>> getHIntentList(QString ns, QString member);
    bool hasMember(QString ns, QString member);
    CCVNToolsNS getCVNToolsNS();
    CCVNToolsSettingsNS getCVNToolsSettingsNS();
    COperatingSystemSettingsNS getOperatingSystemSettingsNS();
    int getCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page);

    // ---- schedule reads --------------------------------------------------------
    int getScheduleState();
    bool isScheduleRequest();
    QString getScheduleStatus();
    static QString getScheduleStateString(int state);
    QString getScheduleOption();
    QString getScheduleTime();
    QString getNimoCurrentTime();

    // ---- controller facts ------------------------------------------------------
    QString getOperationMode();
    RetCode getUpdateMode();
    bool isDunmereMode();
    bool isNimoTaskQueueNonEmpty();
    RetCode getNimoFirmwareVersion(int& generation, float& version, bool flag);
    static QStringList getAddMsgIDStrList(QList<QSharedPointer<CHIntent>> list);
    // The data interface behind the facade (for its additional-message clear).
    CZRVInterface& dataInterface() const { return *m_dataInterface; }

    // ---- writes ------------------------------------------------------------------
    int setString(QString ns, QString member, QString value);
    int setInteger(QString ns, QString member, int value);
    int setBool(QString ns, QString member, bool value);
    int setHIntent(QString ns, QString member, QSharedPointer<CHIntent> value);
    int setHIntentList(QString ns, QString member, QList<QSharedPointer<CHIntent>> value);
    // A whole page written: the members that differ from the record are
    // stored, owed and sent.
    RetCode setCVNToolsNS(CCVNToolsNS page);
    RetCode setCVNToolsSettingsNS(CCVNToolsSettingsNS page);
    // What a command's write of its changes came to.
    struct PageWrite
    {
        // Kept here and owed: the controller does not have them yet after
        // the bounded resend (sent again at the next pass).
        QStringList stillOwed;
        // The controller refused them (a 4xx other than 412): not owed.
        QStringList refused;
        // False when the record or the list of owed members could not be
        // written: the change is not kept here, and nothing was sent.
        bool kept = true;
    };
    // A command's changes: only the units (members, or fields of an object
    // member) of page that differ from basedOn, the copy the command
    // started from, are stored over the record as it is now, owed and sent;
    // and each unit of set (those the command set) whose value the
    // controller's page (as this command read it) does not hold. RC_FAILURE
    // when the change could not be kept here.
    RetCode setCVNToolsNS(CCVNToolsNS page, const CHIntent& basedOn, const QStringList& set,
                          PageWrite& outcome);
    RetCode setCVNToolsSettingsNS(CCVNToolsSettingsNS page, const CHIntent& basedOn, const QStringList& set,
                                  PageWrite& outcome);
    RetCode setCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS page);
    RetCode SetAdditionalMessageID(QString messageId, QString messageArgs, bool splitArgs);
    void setScheduleState(int state);
    void updateETAGonDB(QString record, QString etag);

    // ---- namespaces ----------------------------------------------------------------
    RetCode initializeCVNWYNNS(bool force);
    static int getHIntentFromJSONFile(QString path, CHIntent& page);
    QString getCVNWYNProviderType(QString& etag);
    void unInitialize(QString ns);
    void clearCVNToolsSystemInventoryNS();

    // ---- passed on to the REST adapter and the data interface ------------------------
    RetCode NimoversionAndKQZcheck();
    void setNimoCredentials(QString user, QString password);
    RetCode saveNimoCredentials(QString user, QString password);
    void readNimoCredentials();
    RetCode removeNimoCredentials();
    RetCode gatherOfflineLogs(QString folder, QString prefix);
    RetCode writeGatherlogsToBlob(int chunkCount, QString folder, QString archivePath,
                                  QStringList& existingKeys);
    void revertBlobWrite();

    // ---- synchronisation -------------------------------------------------------------
    RetCode syncFromZRV(bool agentPages, bool managerPage, bool taskQueue, bool requestor);
    RetCode syncFromZRVToDB(bool agentPages, bool managerPage);
    RetCode syncOStoCVNTools(bool dunmere);
    RetCode syncCVNToolstoOS(bool messageIdOnly, bool rawWrite);
    RetCode clearNonDunmereMode();
    RetCode checkUpdateMode();
    RetCode validatePNVNameSpace();
    void syncTaskSettingsFromPNV();

private:
    // Replaces the members of the main and settings pages that their checks
    // refuse, and those missing, by the initial values, so that the controller
    // accepts the pages; logs which members were replaced.
    void repairPages(CCVNToolsNS& main, CCVNToolsSettingsNS& settings);

    // Runs the controller step; on 71 registers the namespaces again and runs it once more.
    RetCode with71(const std::function<RetCode()>& step);
    template <typename Write, typename Store>
    int writeMember(const QString& ns, const QString& member, const CHIntent& value, const QString& errorLine,
                    Write write, Store store);
    // A write already owed and stored here: sent, and taken off the owed
    // list once the controller has it (kept owed when it fails).
    int sendOwedWrite(const QString& ns, const QString& member, const CHIntent& owed,
                      const QString& errorLine, const std::function<RetCode(QString&)>& write);
    // An object member whose fields are units of their own, written whole.
    int setObjectFields(const QString& ns, const QString& member, const CHIntent& value);
    void markWriteSynced(const QString& record, bool synced);
    // Sends what the record owes the controller (CRecordSyncState) as one
    // conditional PATCH, read afresh and repeated on 412: the listed members,
    // or without a list what changed here since the last sync, the
    // controller's value kept where it changed there too. 0 when nothing is
    // owed; 71 when the page is missing.
    // own: the members this command changed, whose values go again on 412;
    // a member owed from before yields where the controller changed it since.
    // refused: the units the controller refused (said, and no longer owed).
    RetCode pushPendingMembers(const QString& ns, const CHIntent* values = nullptr,
                               const QStringList& own = QStringList(), QStringList* refused = nullptr);
    template <typename Page, typename Store>
    RetCode setAgentPage(const QString& ns, Page& page, const CHIntent* basedOn, const QString& errorLine,
                         Store store, const QStringList& set = QStringList(), PageWrite* outcome = nullptr);
    // After a pull, the members the record keeps over a page copied in go
    // back onto the controller's page where it holds another value.
    // Notes for the administrator (a change that gave way, a refusal) said
    // on this command's console and cleared; the service leaves them to the next command.
    void sayNotes();
    void putBackKeptMembers(const QString& record, const CHIntent& page, const QString& etag);
    bool recordWriteSynced(const QString& record);
    template <typename Page, typename Read, typename Store>
    void pullAgentPage(const QString& record, const QString& readError, const QString& success,
                       const QString& writeError, Read read, Store store, QString& etag);

    bool m_offlineEnvironment;
    CZRVInterface* m_dataInterface;
    CJSONInterface* m_store;
};

#endif // WYNMETADATAINTERFACE_H
