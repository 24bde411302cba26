#ifndef CLEARNIMOCREDSCOMMANDEXECUTOR_H
#define CLEARNIMOCREDSCOMMANDEXECUTOR_H

#include "commandexecutor.h"

// CLEARNIMOCREDS: forgets the stored controller user name and password; a
// stored client certificate stays.
class CClearNIMOCredsCommandExecutor : public CCommandExecutor
{
public:
    CClearNIMOCredsCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata);
    ~CClearNIMOCredsCommandExecutor() override;

    // 0 when the credentials were removed, 1 otherwise. Runs in every request
    // state: forgetting a login never harms a deployment under way.
    int execute() override;
    // Refuses while a deployment step is under way; execute() does not ask it.
    bool isCommandAllowed() override;
};

#endif // CLEARNIMOCREDSCOMMANDEXECUTOR_H
