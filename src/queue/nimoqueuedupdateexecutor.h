#ifndef NIMOQUEUEDUPDATEEXECUTOR_H
#define NIMOQUEUEDUPDATEEXECUTOR_H

#include "commandexecutor.h"
#include "hintent.h"
#include "queuewaits.h"
#include "retcode.h"

#include <QSharedPointer>
#include <QString>

#include <memory>

class CClearStagingDirectoryCommandExecutor;
class CInstall;
struct CComponentConfiguration;
class CNIMOUpdateTask;
class CRebootCommandExecutor;
class CSecurityUtility;
class CStagingFolder;
class CWYNMetadataInterface;
class CZRVAdapter;

// Carries out the controller's update task queue in the controller-managed
// modes: one run walks the queue once, in page order, starts the items the
// agent may carry out, waits for the items of other parties, writes every
// item's state, log and result back into the item, and at the end records the
// queue's outcome as "MessageID" (86 or 88) and reboots when it must.
class CNIMOQueuedUpdateExecutor : public CCommandExecutor
{
public:
    // The command an item asks for.
    enum command
    {
        ApplyUpdate = 0,
        ResetServer = 1,
        ResetBmc = 2,
        HardPowerCycle = 3,
        Wait = 4,
        Unknown = 5
    };

    // waits: the fixed pauses of a run; only unit tests pass shorter ones.
    CNIMOQueuedUpdateExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                              CZRVAdapter& adapter,
                              QSharedPointer<CClearStagingDirectoryCommandExecutor> clearStaging,
                              QSharedPointer<CRebootCommandExecutor> reboot,
                              QSharedPointer<CSecurityUtility> securityUtility, bool rebootAllowed,
                              bool offline, QString returnCodeText, const CQueueWaits& waits = CQueueWaits());
    ~CNIMOQueuedUpdateExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    static command getCommandEnumFromString(QString text);
    // 92 the item's Expire has passed, 94 its StartAfter is not reached yet,
    // 93 inside the window or no window (a bound that does not parse counts as
    // absent).
    RetCode withinSchedule(QSharedPointer<CHIntent> item);
    static void convertRetCodeState(RetCode code, QString& state);

    // ---- Applying one ApplyUpdate item ----
    RetCode applyUpdateQueueItem(QSharedPointer<CHIntent> item);
    static bool updatableByAgent(QSharedPointer<CHIntent> record);
    static bool updatableByUefiOnly(QSharedPointer<CHIntent> record);
    bool isSelfUpdateSet(QSharedPointer<CHIntent> item);
    static bool isComponentUpdateFailed(QSharedPointer<CHIntent> item);
    static bool isComponentUpdateRequiresReboot(QSharedPointer<CHIntent> item);
    bool checkForUpgrade(QString availableVersion, QString installedVersion, QString folder,
                         QString fileName);
    bool checkForESXiUpgrade(QString folder, QString fileName);
    // The tail of an installation log that fits an item's "ResultLog": at most
    // the last 2048 bytes of its UTF-8 form, cut at a character boundary.
    static QString getCompLogFor2048Bits(QString text);
    // A repository "Filename" that may be joined to the staging folder: a bare
    // file name, without separators or control characters and not starting with ".".
    static bool isPlainFileName(const QString& name);
    // Whether an update message name counts as success ("SystemResetRequired"
    // among them); an empty one does not.
    static bool isSuccessMessageId(const QString& messageId);

    // ---- Reboot detection, server reset and recovery of items ----
    RetCode resetServer(bool force);
    bool requiredRebootDetected();
    RetCode recoverComponentState(QSharedPointer<CHIntent> item);
    RetCode completeSelfUpdate(QSharedPointer<CHIntent> item);
    int waitForTaskQueueCompletion(QString itemUri);

    // The payload PATCHed onto the current item (for tests).
    QSharedPointer<CHIntent> payload() const { return itemPayload; }
    bool cumulativeReboot() const { return isCumulativeReboot; }
    bool cumulativeFailure() const { return isCumulativeFailure; }
    RetCode queueResultCode() const { return queueResult; }

private:
    // One member of the queue as the walk reads it.
    struct WalkItem
    {
        QString uri;
        QSharedPointer<CHIntent> item; // as fetched; empty when the fetch failed
        int fetched = 0;               // the fetch's result
        int state = 0;
        bool byAgent = false;
        command cmd = Unknown;
        QString commandText;
        QString fileName;
    };
    // How the walk goes on after an item: on, on after the cumulative log, or to the end of the run.
    enum class Next
    {
        GoOn,
        GoOnLogged,
        Stop
    };
    // What one run keeps across its items.
    struct RunMarks
    {
        int result = 0; // the last action's result, the run's result
        bool itemStarted = false;
        bool rebootSeen = false;
        bool stoppedForUefi = false;
        bool resetHandled = false; // a reset item of this run asked for the reboot
    };

    // The run's staging folder (read once at its start); empty before a run.
    QString stagingPath() const;
    // Clears the staging folder, or makes it. Non-zero: the run ends with that result before the
    // queue is read, the items as they are: another road holds the folder (the clear's result),
    // or the folder cannot be used at all, a fault of this host and of no item (an ERROR naming
    // the folder and why; the next pass after the mend goes on by itself).
    int prepareStagingFolder();
    Next walkItem(const QSharedPointer<CHIntent>& member);
    Next waitForOther(const WalkItem& w);
    Next startOwnPendingItem(const WalkItem& w);
    // The item is "InProgress" on the controller: its action and its last write.
    Next runStartedItem(const WalkItem& w);
    // The action of a started item; the result of the item's last write when the action made it
    // itself, -1 when the caller writes the payload.
    int carryOutStartedCommand(const WalkItem& w, bool& stopAfter);
    Next passOtherPendingItem(const WalkItem& w);
    Next finishOwnInProgressItem(const WalkItem& w);
    // An interrupted reset of the agent's; true when the reboot was asked for now and the item
    // written.
    bool finishInProgressReset(const WalkItem& w);
    Next weighCompleteItem(const WalkItem& w);
    // The end of a run that read at least one member: the queue's outcome and the reboot.
    void finishRun();
    void decideRebootOption();

    // ---- Parts of applying one item ----
    // Downloads the component into the staging folder and verifies it; false when the item was
    // refused.
    bool fetchVerifiedComponent(const QSharedPointer<CHIntent>& component, const QString& fileName,
                                const QString& localPath);
    // The agent's own component: true when it is newer (and so installed), false when the item
    // was reported up to date.
    bool selfUpdateIsDue(const QSharedPointer<CHIntent>& component, const QString& fileName);
    // The file the component's "Configuration" asks for, decoded; the installer writes it.
    CComponentConfiguration readComponentConfiguration(const QSharedPointer<CHIntent>& component);
    RetCode installComponent(const QSharedPointer<CHIntent>& component, const QString& fileName,
                             bool selfComponent);

    // The checks of a downloaded component before anything of it is unpacked
    // or run; true when its signed hash pair from the repository matches.
    bool verifyDownloadedComponent(const QString& fileName, const QString& localPath);
    // Whether the host shows a component record's software installed at the version it carries:
    // downloaded again and verified as for an installation; detail says what was found or why not.
    bool isComponentOnHost(QSharedPointer<CHIntent> component, QString& detail);
    // Stores the host's present boot as "LastBootUptime" (CBootStamp's form; empty when it cannot
    // be read); true when read.
    bool recordBootTime();
    // Whether the host has booted since the boot a "LastBootUptime" stamp names (CBootStamp: by
    // the boot identity or the uptime, never the wall clock); comparable is false when the stamp
    // or the host's boot cannot be read, which proves nothing.
    bool bootedSinceStamp(const QString& stamp, bool& comparable);
    // The last write of a ResetServer item: "Complete" with the reset's outcome.
    int reportReset(const QString& uri, RetCode resetResult);
    void setPayloadResult(const QString& messageId);
    void refuseItem(const QString& messageId);
    int patchItem(const QString& uri);
    void logCumulative();

    CWYNMetadataInterface& metadataInterface;
    CZRVAdapter& adapter;
    QSharedPointer<CClearStagingDirectoryCommandExecutor> clearStagingExecutor;
    QSharedPointer<CRebootCommandExecutor> rebootExecutor;
    CNIMOUpdateTask* updateTask;
    std::unique_ptr<CStagingFolder> stagingFolder;
    bool rebootAllowed;
    bool isCumulativeReboot;
    bool isCumulativeFailure;
    bool offline;
    QString returnCodeText;
    CInstall* installer;
    QSharedPointer<CHIntent> itemPayload;
    QSharedPointer<CSecurityUtility> securityUtility;
    RetCode queueResult;
    CQueueWaits waits;
    RunMarks run;
};

#endif // NIMOQUEUEDUPDATEEXECUTOR_H
