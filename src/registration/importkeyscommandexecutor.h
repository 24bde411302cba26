#ifndef IMPORTKEYSCOMMANDEXECUTOR_H
#define IMPORTKEYSCOMMANDEXECUTOR_H

#include "commandexecutor.h"

#include <QList>
#include <QSharedPointer>
#include <QString>

class CSecurityUtilityLinux;
class CZRVInterface;

// IMPORTKEYS dir=<folder>: adds the public signing keys of a folder (key
// files, or collections unpacked first) to the host's rpm key database and to
// the agent's trusted-key list.
class CImportKeysCommandExecutor : public CCommandExecutor
{
public:
    CImportKeysCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                               CZRVInterface& zrvInterface,
                               QSharedPointer<CSecurityUtilityLinux> securityUtility,
                               QList<QSharedPointer<CHIntent>> parameters);
    ~CImportKeysCommandExecutor() override;

    // 0 when the import succeeded, 1 when refused, else the import's result.
    int execute() override;
    // Takes the folder from the parameters (the last non-empty value) and
    // refuses during an installation.
    bool isCommandAllowed() override;

private:
    CZRVInterface& zrvInterface;
    QList<QSharedPointer<CHIntent>> parameters;
    QSharedPointer<CSecurityUtilityLinux> securityUtility;
    QString folder;
};

#endif // IMPORTKEYSCOMMANDEXECUTOR_H
