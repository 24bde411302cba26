#ifndef SETCOMMANDEXECUTOR_H
#define SETCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "hintent.h"

#include <QList>
#include <QSharedPointer>
#include <QString>

class CWYNMetadataInterface;
struct CSettingsMember;

// The SET command, and the inner executor of the two import commands: applies
// set parameters (name, value and index) to copies of the main and settings
// namespaces, prints the replies, writes back what changed, runs the register
// or deregister executor after a change between the on-demand and an automatic
// mode, and refreshes the settings backup after a successful run.
class CStagingFolderGuard;

class CSetCommandExecutor : public CCommandExecutor
{
public:
    CSetCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                        QList<QSharedPointer<CHIntent>> parameters,
                        QSharedPointer<CCommandExecutor> registerExecutor,
                        QSharedPointer<CCommandExecutor> deregisterExecutor,
                        QSharedPointer<CCommandExecutor> exportExecutor, QString applicationFilePath,
                        bool importMode, bool restoresOwnBackup = false);
    ~CSetCommandExecutor() override;

    int execute() override;
    void setParameterList(QList<QSharedPointer<CHIntent>> parameters) override;

    // The state rule of one parameter; refusals print their reason themselves.
    bool isCommandAllowed(int index, QString value);
    bool isModeChangeAllowed(QString newMode);
    bool isArgumentsValueValid(int index, QString value);

    // The handlers of the members that need their own (the members' rows name them; the plain
    // members are written by the generic handler of their kind): each changes its namespace object
    // and appends its reply; true when the object changed.
    bool setPollingInterval(int minutes, CHIntent& main, QString& reply);
    bool setMode(QString mode, CHIntent& main, QString& reply, bool& registerRequested,
                 bool& deregisterRequested);
    bool setStagingDirectory(QString oldFolder, QString newFolder, CHIntent& main, QString& reply,
                             bool& stagingChanged);
    bool setInstallationOptions(QString words, CHIntent& settings, QString& reply);
    bool setOptionalComponents(QString words, CHIntent& settings, QString& reply);
    bool setRebootField(const CSettingsMember& field, const QString& value, CHIntent& settings,
                        QString& reply);
    bool setUriBaseline(QString uri, CHIntent& settings, QString& reply, bool& newBaseline,
                        bool internalCall);
    bool setRebootAllowed(QString value, CHIntent& settings, QString& reply);
    bool setEnableNimoQueuedUpdates(QString value, CHIntent& settings, QString& reply);
    bool setStageRetryCount(int count, CHIntent& settings, QString& reply);
    bool setDirectDeploy(QString value, CHIntent& settings);

    // Results of a run in which no write followed: a parameter refused by its
    // state rule, or a value that could not be applied.
    static const int ResultRefused = 14;
    static const int ResultInvalidValue = 15;

private:
    // One run's copies of the two namespaces, their replies and what the
    // parameters asked for beside them.
    struct SetRun;
    // Runs the register or deregister executor a mode change asked for.
    void runModeService(SetRun& run);
    // Installs the service before an automatic mode is stored; false, said,
    // when it could not be (the run's Mode is then set back).
    bool installServiceFirst(SetRun& run);
    // Takes out a service installServiceFirst() installed, when the mode was
    // not stored after all.
    void undoServiceInstalledFirst();
    // Applies one parameter to the run's copies, when its state rule and
    // value check let it.
    void applyParameter(const QSharedPointer<CHIntent>& parameter, SetRun& run);
    // Prints the replies and writes back what changed, with what follows a
    // write (the old staging folder, the service, the requestor, the
    // backup); the command's result.
    // One line for each changed member the controller does not have yet.
    // Writes the changes of one page (the settings page, else the main
    // page) and says what became of them: 0, or 1 when they could not be
    // kept here or the controller refused one.
    int writeChanges(bool settingsPage, SetRun& run);
    void noteUnitsSet(int index, SetRun& run);
    int finishRun(SetRun& run);

    // Whether a parameter names another staging folder than the current one.
    bool changesStagingDirectory() const;
    // Takes the staging folder's guard when the folder changes. False when the
    // command is refused; an import instead drops its folder entry, with
    // entryRefused set, and goes on with the others.
    bool guardStagingFolderChange(CStagingFolderGuard& guard, bool& entryRefused);
    bool failed();
    bool writeText(CHIntent& object, const QString& member, const QString& value);
    bool setTruthWithReply(const QString& value, CHIntent& settings, QString& reply, const QString& member);
    int runSubordinate(const QSharedPointer<CCommandExecutor>& executor, const char* what);
    void removeOldStagingDirectory(const QString& oldFolder, const QString& newFolder);

    CWYNMetadataInterface& m_metadata;
    QList<QSharedPointer<CHIntent>> m_parameters;
    QSharedPointer<CCommandExecutor> m_registerExecutor;
    QSharedPointer<CCommandExecutor> m_deregisterExecutor;
    QSharedPointer<CCommandExecutor> m_exportExecutor;
    QString m_applicationFilePath;
    bool m_importMode;
    // Restoring one of the agent's own backups: the only road on which the
    // entries of the agent's internal state are taken.
    bool m_restoresOwnBackup;
    bool m_selfUpdateRequested;
    // A handler of this run could not apply its value.
    bool m_handlerFailed;
};

#endif // SETCOMMANDEXECUTOR_H
