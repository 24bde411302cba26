#ifndef CLEARSTAGINGDIRECTORYCOMMANDEXECUTOR_H
#define CLEARSTAGINGDIRECTORYCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "wynmetadatainterface.h"

// Empties the staging folder (CLEARSTAGING, and the first step of a stage or a
// queued update); moves a folder still at the old branded location first.
class CClearStagingDirectoryCommandExecutor : public CCommandExecutor
{
public:
    // internalUse: built inside another command's tree (may clear a staged
    // folder); dunmereMode: the controller-managed tree (may clear in any state).
    CClearStagingDirectoryCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                          bool internalUse, bool dunmereMode);
    ~CClearStagingDirectoryCommandExecutor() override;

    // 0 when the folder was emptied or does not exist, 1 when refused or not emptied.
    int execute() override;
    bool isCommandAllowed() override;

private:
    CWYNMetadataInterface m_metadataCopy;
    bool m_internalUse;
    bool m_dunmereMode;
};

#endif // CLEARSTAGINGDIRECTORYCOMMANDEXECUTOR_H
