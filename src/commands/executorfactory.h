#ifndef EXECUTORFACTORY_H
#define EXECUTORFACTORY_H

#include "commandexecutor.h"
#include "hintent.h"

#include <QList>
#include <QSharedPointer>
#include <QString>

#include <memory>

class CWYNMetadataInterface;
class CZRVAdapter;
class CZRVInterface;

// What a caller (an administrator's command, the automatic pass, recovery) needs of the executor
// factory: a command id and its parameters turned into a ready executor tree. The factory that
// knows every executor stands above all of them (src/factory/); the entry point hands it to the
// application through CExecutorFactories, so no layer below reaches up to it.
class CExecutorFactory
{
public:
    virtual ~CExecutorFactory() = default;

    // Builds the tree of a command id into executor (released first). False, with nothing built
    // and executor unchanged, where the build lacks the command's executors.
    virtual bool create(int id, QList<QSharedPointer<CHIntent>> parameters,
                        QSharedPointer<CCommandExecutor>& executor, bool installer) = 0;
    // The legacy DEPLOY tree; its root is the deploy executor.
    virtual QSharedPointer<CCommandExecutor> createDeployCommandExecutorLegacy() = 0;
};

// Makes the factory of one caller, with that caller's console and mode flags.
class CExecutorFactories
{
public:
    virtual ~CExecutorFactories() = default;

    virtual std::unique_ptr<CExecutorFactory> make(CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                                                   CZRVInterface& zrvInterface, bool consoleOff,
                                                   bool offlineEnvironment, bool silent,
                                                   bool dunmereMode) const = 0;
    // An export executor that writes a settings backup (see CCommandExecutorFactory).
    virtual QSharedPointer<CCommandExecutor> exportExecutor(bool consoleOff, bool ignoreSelfUpdate,
                                                            QString fileName, CWYNMetadataInterface& metadata,
                                                            bool includeInternalData) const = 0;
};

#endif // EXECUTORFACTORY_H
