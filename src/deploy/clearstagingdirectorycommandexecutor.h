#ifndef CLEARSTAGINGDIRECTORYCOMMANDEXECUTOR_H
#define CLEARSTAGINGDIRECTORYCOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "wynmetadatainterface.h"

class CStagingFolder;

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
    // The same for the folder of a run that read it already (a queue walk): its
    // value is not read again, and a move from the old branded location is the
    // run's.
    int clearFolder(CStagingFolder& folder);
    bool isCommandAllowed() override;

private:
    // folder: the caller's run's, or nullptr to read the record here.
    int clear(CStagingFolder* folder);

    CWYNMetadataInterface m_metadataCopy;
    bool m_internalUse;
    bool m_dunmereMode;
};

#endif // CLEARSTAGINGDIRECTORYCOMMANDEXECUTOR_H
