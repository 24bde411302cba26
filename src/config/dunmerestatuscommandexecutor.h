#ifndef DUNMERESTATUSCOMMANDEXECUTOR_H
#define DUNMERESTATUSCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "hintent.h"

#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CWYNMetadataInterface;

// STATUS while the controller manages updates: the status report, then the
// components of the controller's update task queue joined with its component
// repository by file name.
class CDunmereStatusCommandExecutor : public CCommandExecutor
{
public:
    CDunmereStatusCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                  bool offlineEnvironment, bool serverSettings);
    ~CDunmereStatusCommandExecutor() override;

    // Always 0.
    int execute() override;
    bool isCommandAllowed() override;

    void getExpandedUpdateTask();
    void getExpandedComponentInfo();
    void printResultOnConsole();

private:
    CWYNMetadataInterface& m_metadata;
    bool m_offlineEnvironment;
    bool m_serverSettings;
    qint32 m_componentCount;
    qint32 m_agentUpdatableCount;
    qint32 m_controllerUpdatableCount;
    qint32 m_firmwareUpdatableCount;
    qint32 m_rebootAfterDeploy;
    QMap<QString, QSharedPointer<CHIntent>> m_components;
    QStringList m_fileNames;
};

#endif // DUNMERESTATUSCOMMANDEXECUTOR_H
