#ifndef ISSELFUPDATECOMMANDEXECUTOR_H
#define ISSELFUPDATECOMMANDEXECUTOR_H

#include "commandexecutor.h"

// ISSELFUPDATE: prints "yes" or "no" for "IsSelfUpdate". Always ends with 1,
// so the exit status never reads as a completed command.
class CIsSelfUpdateCommandExecutor : public CCommandExecutor
{
public:
    CIsSelfUpdateCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata);
    ~CIsSelfUpdateCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

private:
    CWYNMetadataInterface& m_metadata;
};

#endif // ISSELFUPDATECOMMANDEXECUTOR_H
