#ifndef NIMOUPDATETASK_H
#define NIMOUPDATETASK_H

#include "hintent.h"

#include <QSharedPointer>
#include <QString>

class CZRVAdapter;

// The agent's only reader and writer of single update task queue items and
// component repository entries. An item is read into a flattened object with
// fixed, mostly lower-case member names that carries its repository entry as
// the child "component", so nothing else handles the controller's JSON.
class CNIMOUpdateTask
{
public:
    enum eTaskState
    {
        TaskUnknown = 0,
        TaskPending = 1,
        TaskInProgress = 2,
        TaskComplete = 3,
        TaskExpired = 4,
        TaskException = 5
    };
    enum eActivates
    {
        ActivatesUnknown = 0,
        Immediately = 1,
        AfterReboot = 2,
        AfterDeviceReset = 3,
        AfterHardPowerCycle = 4
    };
    enum eCriticality
    {
        CriticalityUnknown = 0,
        Optional = 1,
        Recommended = 2,
        Critical = 3
    };

    // componentRetryMs: the pause between the reads of a repository entry.
    explicit CNIMOUpdateTask(CZRVAdapter* adapter, int componentRetryMs = 5000);
    ~CNIMOUpdateTask();
    CNIMOUpdateTask(const CNIMOUpdateTask&) = delete;
    CNIMOUpdateTask& operator=(const CNIMOUpdateTask&) = delete;

    // Always hands back an object (empty when the item could not be read);
    // 0, the GET's result (71 not found), or the last result of five reads of
    // the repository entry.
    int getUpdateTaskQueueItem(QString itemUri, QSharedPointer<CHIntent>& item);
    int getComponentData(QString componentUri, QSharedPointer<CHIntent> component);
    int updateUpdateTaskQUeueItem(QString itemUri, QSharedPointer<CHIntent> payload);
    // The most a repository file may hold when its entry gives no size.
    static constexpr qint64 kMaxComponentBytes = qint64(2) << 30;
    // Stores the repository file at the local path. sizeBytes: the entry's "SizeBytes" (0 when it
    // gives none); the file may not exceed downloadBound(sizeBytes). A file that brings more fails the
    // download, and no file is left.
    int downloadComponent(QString fileName, QString localPath, qint64 sizeBytes = 0);
    // The most a download may bring: the smaller of the entry's size (when above 0) and
    // kMaxComponentBytes.
    static qint64 downloadBound(qint64 sizeBytes);

    // The flattening of controller replies, apart from the controller.
    static QSharedPointer<CHIntent> flattenItem(QSharedPointer<CHIntent> reply);
    static void flattenComponent(QSharedPointer<CHIntent> reply, QSharedPointer<CHIntent> component);

    static eTaskState getaTaskStateFromString(QString text);
    static eActivates geteActivateFromString(QString text);
    static eCriticality getCriticalityFromString(QString text);
    static QString getStringFromTaskState(eTaskState state);

private:
    CZRVAdapter* adapter;
    bool ownsAdapter;
    int componentRetryMs;
};

#endif // NIMOUPDATETASK_H
