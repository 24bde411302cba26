/*
 * Passes the provider registration on to the settings facade and returns its result unchanged.
 */
#include "registerprovidercommandexecutor.h"

#include "global.h"
#include "logger.h"
#include "wynmetadatainterface.h"

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "src/registerprovidercommandexecutor"

CRegisterProviderCommandExecutor::CRegisterProviderCommandExecutor(bool consoleOff, bool silent,
                                                                   CWYNMetadataInterface& metadata)
    : CCommandExecutor(consoleOff, silent, metadata)
{
}

CRegisterProviderCommandExecutor::~CRegisterProviderCommandExecutor() = default;

bool CRegisterProviderCommandExecutor::isCommandAllowed()
{
    return true;
}

int CRegisterProviderCommandExecutor::execute()
{
    // isCommandAllowed() returns true in this class, so the refusal with 1 matters only to a
    // derived class that overrides it.
    if (!isCommandAllowed())
        return 1;
    WYN_INFO(QStringLiteral("Performing provider registration"));
    return metadata.initializeCVNWYNNS(true);
}
