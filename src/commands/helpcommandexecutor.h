#ifndef HELPCOMMANDEXECUTOR_H
#define HELPCOMMANDEXECUTOR_H

#include "commandexecutor.h"

// HELP and "?": the notice and the help text shipped beside the program.
class CHelpCommandExecutor : public CCommandExecutor
{
public:
    CHelpCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata);
    ~CHelpCommandExecutor() override;

    // 0 when the help text was read, 1 when it could not be.
    int execute() override;
    bool isCommandAllowed() override;
};

#endif // HELPCOMMANDEXECUTOR_H
