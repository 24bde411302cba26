#ifndef WYNEXECUTORFACTORIES_H
#define WYNEXECUTORFACTORIES_H

#include "executorfactory.h"

// The agent's executor factories: what the entry point hands to the application
// (CCVNTOOLSApplication::setExecutorFactories), and what a test that runs the
// application's roads in-process hands it likewise.
class CWynExecutorFactories : public CExecutorFactories
{
public:
    std::unique_ptr<CExecutorFactory> make(CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                                           CZRVInterface& zrvInterface, bool consoleOff,
                                           bool offlineEnvironment, bool silent,
                                           bool dunmereMode) const override;
    QSharedPointer<CCommandExecutor> exportExecutor(bool consoleOff, bool ignoreSelfUpdate, QString fileName,
                                                    CWYNMetadataInterface& metadata,
                                                    bool includeInternalData) const override;

    // The one instance a process needs.
    static const CWynExecutorFactories& instance();
};

#endif // WYNEXECUTORFACTORIES_H
