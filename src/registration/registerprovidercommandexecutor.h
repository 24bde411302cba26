#ifndef REGISTERPROVIDERCOMMANDEXECUTOR_H
#define REGISTERPROVIDERCOMMANDEXECUTOR_H

#include "commandexecutor.h"

// The provider registration of the deploy-side trees: has the settings facade
// create the agent's namespaces on the controller, with their schemas and
// message registries, even when the adapter holds them as registered.
class CRegisterProviderCommandExecutor : public CCommandExecutor
{
public:
    CRegisterProviderCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata);
    ~CRegisterProviderCommandExecutor() override;

    // The registration's result, 0 on success.
    int execute() override;
    bool isCommandAllowed() override;
};

#endif // REGISTERPROVIDERCOMMANDEXECUTOR_H
