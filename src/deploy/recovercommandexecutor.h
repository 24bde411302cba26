#ifndef RECOVERCOMMANDEXECUTOR_H
#define RECOVERCOMMANDEXECUTOR_H

#include "commandexecutor.h"

#include <QSharedPointer>

class CZRVAdapter;

// Closes a request that an interrupted stage or deployment left in "Staging"
// or "Installing" (internal command 18). Writes nothing on the console.
class CRecoverCommandExecutor : public CCommandExecutor
{
public:
    CRecoverCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                            CZRVAdapter& adapter, QSharedPointer<CCommandExecutor> deployFinishExecutor);
    ~CRecoverCommandExecutor() override;

    // 27 when nothing was recorded here, 56 or 57 when recorded, else the
    // failed recording's RetCode.
    int execute() override;
    bool isCommandAllowed() override;

private:
    CWYNMetadataInterface& m_metadata;
    CZRVAdapter& m_adapter;
    QSharedPointer<CCommandExecutor> m_deployFinishExecutor;
    // Whether the virtual DVD is left mounted when an interrupted stage goes
    // back to "Scheduled": it is ejected, so the retry at the schedule time
    // mounts the baseline afresh.
    bool m_skipDismount = false;
};

#endif // RECOVERCOMMANDEXECUTOR_H
