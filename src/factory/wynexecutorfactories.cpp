/*
 * Ties the abstract factories to the concrete command executor factory, so callers need only the
 * interface. Both methods pass their arguments on unchanged and add no state, so one const
 * instance can serve every caller.
 */
#include "wynexecutorfactories.h"

#include "commandexecutorfactory.h"

std::unique_ptr<CExecutorFactory> CWynExecutorFactories::make(CWYNMetadataInterface& metadata,
                                                              CZRVAdapter& adapter,
                                                              CZRVInterface& zrvInterface, bool consoleOff,
                                                              bool offlineEnvironment, bool silent,
                                                              bool dunmereMode) const
{
    // The new factory holds metadata, adapter and zrvInterface by reference, so all three must
    // outlive it; the caller owns the factory.
    return std::make_unique<CCommandExecutorFactory>(metadata, adapter, zrvInterface, consoleOff,
                                                     offlineEnvironment, silent, dunmereMode);
}

QSharedPointer<CCommandExecutor> CWynExecutorFactories::exportExecutor(bool consoleOff, bool ignoreSelfUpdate,
                                                                       QString fileName,
                                                                       CWYNMetadataInterface& metadata,
                                                                       bool includeInternalData) const
{
    // The builder is static, so an export needs no adapter or factory object.
    return CCommandExecutorFactory::formExportConfigCommandExecutorObject(
        consoleOff, ignoreSelfUpdate, fileName, metadata, includeInternalData);
}

const CWynExecutorFactories& CWynExecutorFactories::instance()
{
    // Built on the first call, once even when threads race, and kept until process exit, so its
    // address stays valid for the application.
    static const CWynExecutorFactories factories;
    return factories;
}
