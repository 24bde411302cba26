#ifndef HIGHSECURITYOFFLINEDEPLOYCOMMANDEXECUTOR_H
#define HIGHSECURITYOFFLINEDEPLOYCOMMANDEXECUTOR_H

#include "commandexecutor.h"

#include <QList>
#include <QString>
#include <QStringList>

// One step of an install set.
struct InstallSetEntry
{
    // The component file: a bare name, the same in the source and staging folders.
    QString fileName;
    // The install step's arguments, separated by blanks.
    QString executionParameters;
    // Seconds to wait after the install step.
    qint32 waitSeconds = 0;
};

// DEPLOY offlinehighsecurity, in the offline environment: finds the install
// set "installset.json" on the controller's virtual USB or floppy medium,
// copies the components it lists from the bundle mounted at "/mnt/boot" into
// the staging folder and takes them one after the other, each verified before
// it is installed. Everything it has to say goes to the run log.
class CHighSecurityOfflineDeployCommandExecutor : public CCommandExecutor
{
public:
    static const char* const InstallSetName;
    static const char* const BundleMount;

    CHighSecurityOfflineDeployCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                              bool offline);
    ~CHighSecurityOfflineDeployCommandExecutor() override;

    // 1 on every path: a pass applies components but never reports a
    // deployment result of its own.
    int execute() override;
    // The offline-environment flag.
    bool isCommandAllowed() override;

    // Appends the steps of the install set at path that the agent takes.
    void getComponentListFromInstallSet(QString path, QList<InstallSetEntry>& entries);
    // The same from the install set's text.
    static void parseInstallSet(const QString& text, QList<InstallSetEntry>& entries);
    // Whether a file name from an install set names exactly one file of a
    // folder: no folder part, no parent step, no wildcard.
    static bool isBareFileName(const QString& name);
    // The install step of one staged component.
    void deployComponent(QString stagingFolder, QString fileName, QStringList arguments);

private:
    bool offline;
};

#endif // HIGHSECURITYOFFLINEDEPLOYCOMMANDEXECUTOR_H
