#ifndef STAGINGFOLDERGUARD_H
#define STAGINGFOLDERGUARD_H

#include "hostlock.h"
#include "stagerunmarker.h"

#include <QString>

#include <optional>

// Keeps the staging folder from its other users while one road changes it,
// clears it or stages into it. The locks are taken in one order, without
// waiting: the queue walk's first, then the stage's. A road already holding
// them in this process (a walk or a stage that clears the folder itself)
// shares the holding. A stage only looks at the walk lock (it is released
// once the stage's own is held): the stage's lock keeps a walk from clearing
// the folder, and a walk may still start beside a stage and be refused there.
class CStagingFolderGuard
{
public:
    enum Use
    {
        Change, // the set command's change of the folder
        Clear,  // the clear-staging command
        Stage   // a stage into the folder
    };

    explicit CStagingFolderGuard(Use use);
    CStagingFolderGuard(const CStagingFolderGuard&) = delete;
    CStagingFolderGuard& operator=(const CStagingFolderGuard&) = delete;

    // Takes the locks; false when another road holds one, with refusal() set.
    [[nodiscard]] bool acquire();
    // Why acquire() failed, for the console: "<who holds it>. <use> not
    // allowed now; nothing was changed, retry later".
    QString refusal() const { return m_refusal; }
    // The stage's lock, for a stage's notes and its engine.
    CStageRunMarker& stageMarker() { return m_stage; }

private:
    Use m_use;
    std::optional<CHostLock> m_walk;
    CStageRunMarker m_stage;
    QString m_refusal;
};

#endif // STAGINGFOLDERGUARD_H
