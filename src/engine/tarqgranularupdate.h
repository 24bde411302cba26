#ifndef TARQGRANULARUPDATE_H
#define TARQGRANULARUPDATE_H

// CTarqGranularUpdate: the thread that follows one engine run. It polls the
// engine's execution-details folder, picks the file this run creates, and
// mirrors the engine's node and baseline status into the agent's additional
// message identifier whenever the file changes. The engine runner starts it
// before the engine, stops it after the engine ends and joins it before
// destroying it; between start and join only this thread uses the facade.

#include <QDateTime>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

class CHIntent;
class CWYNMetadataInterface;

class CTarqGranularUpdate : public QThread
{
public:
    // Pause between two looks at the execution-details folder.
    static constexpr int kPollMs = 10000;

    // namesPresentBefore: the bare names of the execution-details files that
    // were there when the engine started; they belong to earlier runs.
    CTarqGranularUpdate(QStringList namesPresentBefore, CWYNMetadataInterface& metadata);
    // The same with another pause (unit tests).
    CTarqGranularUpdate(QStringList namesPresentBefore, CWYNMetadataInterface& metadata, int pollMs);
    ~CTarqGranularUpdate() override;

    // Asks the thread to make its final pass and end; does not wait.
    void StopFileWatcher();

    // The newest execution-details file ("" when there is none).
    QString getTARQExecutionDetailsPath();
    // The newest execution-details file of this run: one that was not there
    // when the engine started, or was rewritten since ("" when none is yet).
    QString newestFileOfThisRun();
    // One read of the chosen file.
    void StatusUpdate();
    // True when the node status brought a change that was sent.
    bool setNodeStatus(QSharedPointer<CHIntent> tree);
    // True when the baseline status brought a change that was sent.
    bool setBaselineStatus(QSharedPointer<CHIntent> tree);

    // The file this run follows; read it once the thread has ended.
    QString chosenPath() const { return m_chosenPath; }

protected:
    void run() override;

private:
    const QStringList m_namesPresentBefore;
    // Modification time of each of those files at construction, so that a
    // file the engine rewrites counts as this run's, and an old one with a
    // later time stamp does not hide the new one.
    QMap<QString, QDateTime> m_timesPresentBefore;
    QDateTime m_constructedAt;
    CWYNMetadataInterface& m_metadata;
    const int m_pollMs;
    std::atomic<bool> m_stop;
    QString m_chosenPath;
    QString m_lastNodeStatusCode;
    QString m_lastNodeStatusArgs;
    QString m_lastBaselineStatusCode;
};

#endif // TARQGRANULARUPDATE_H
