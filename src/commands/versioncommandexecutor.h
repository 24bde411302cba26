#ifndef VERSIONCOMMANDEXECUTOR_H
#define VERSIONCOMMANDEXECUTOR_H

#include "commandexecutor.h"

// VERSION: the notice and "<product> version <version>", or with "short" the
// version text alone.
class CVersionCommandExecutor : public CCommandExecutor
{
public:
    CVersionCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata, bool shortVersion);
    ~CVersionCommandExecutor() override;

    // Always 0.
    int execute() override;
    bool isCommandAllowed() override;

private:
    bool shortVersion;
};

#endif // VERSIONCOMMANDEXECUTOR_H
