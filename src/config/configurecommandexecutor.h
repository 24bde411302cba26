#ifndef CONFIGURECOMMANDEXECUTOR_H
#define CONFIGURECOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "hintent.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CWYNMetadataInterface;
class CZRVAdapter;
class CZRVInterface;

// CONFIGURE, in the offline environment: runs the pending BIOS and storage
// configuration tasks of the agent's (or the infrastructure manager's) task
// page, each a signed program read in pieces from the controller's blob store,
// and records every task's outcome in the page. The stage form copies the
// signature files and keys from the controller's virtual floppy.
class CConfigureCommandExecutor : public CCommandExecutor
{
public:
    enum OfflineStatus
    {
        Activated = 0,
        Running = 1,
        Failed = 2
    };

    CConfigureCommandExecutor(bool consoleOff, bool silent, QList<QSharedPointer<CHIntent>> parameters,
                              CWYNMetadataInterface& facade, CZRVInterface& dataInterface,
                              CZRVAdapter& adapter, bool offlineEnvironment, bool serverSettings);
    // The same with the waits of the floppy mount (between attempts, after
    // ejecting an unsuitable floppy) chosen by the caller.
    CConfigureCommandExecutor(bool consoleOff, bool silent, QList<QSharedPointer<CHIntent>> parameters,
                              CWYNMetadataInterface& facade, CZRVInterface& dataInterface,
                              CZRVAdapter& adapter, bool offlineEnvironment, bool serverSettings,
                              int mountRetryWaitMs, int ejectWaitMs);
    ~CConfigureCommandExecutor() override;

    // 0 success, 1 failure.
    int execute() override;
    bool isCommandAllowed() override;

    int configureAndUpdateTask(int index);
    int configureAndUpdateResults(QSharedPointer<CHIntent> properties, int index);
    QString copyBinFileFromBlobToPath(QString key, QString nameSpace, QString folder);
    int aggregateZipFiles(QString type, QString folder, QStringList chunkFiles);
    int validateSignature(QString folder, QString fileName);
    static QString mapExitCodeForConfigure(int exitCode, QString type);
    void updateCVNToolsNSTaskResults(int index, QString messageId, OfflineStatus status);

    // The stage form.
    int stageSignatureFiles();
    QString getFloppyUriPath();
    int mountVirtualMediaFloppy();
    QString mountAndFindMountedPath();
    int disMountVirtualMediaFloppy();
    bool copySignatureFiles(QString mountPoint);

    static const char* const SignatureFolder;
    // The agent's own keyring for configuration programs, beside its records.
    static const char* const KeyringFolder;
    static const int ScriptTimeLimitMs = 4500000;
    static const int MountAttempts = 3;
    static const int MountRetryWaitMs = 60000;
    static const int EjectWaitMs = 15000;

private:
    QString taskPage() const;
    QString mountAndFindMountedPath(bool& inserted);
    QStringList trustedFingerprints(const QString& workFolder);
    bool importTrustedKeys(const QString& homeFolder, const QStringList& trusted);

    CZRVInterface& m_dataInterface;
    CZRVAdapter& m_adapter;
    bool m_offlineEnvironment;
    bool m_serverSettings;
    bool m_biosRequested;
    bool m_localStorageRequested;
    bool m_stageRequested;
    QList<QSharedPointer<CHIntent>> m_parameters;
    QList<QSharedPointer<CHIntent>> m_taskList;
    int m_mountRetryWaitMs;
    int m_ejectWaitMs;
};

#endif // CONFIGURECOMMANDEXECUTOR_H
