#ifndef STAGINGFOLDER_H
#define STAGINGFOLDER_H

#include "ownedfolder.h"

#include <QString>

class CWYNMetadataInterface;

// The staging folder of one run: "StagingDirectory" read from the record once,
// the values older installations left there moved to today's folders, and the
// folder opened through its checked chain. A queue walk makes one and hands it
// to its clear-staging step and to each item it applies, so all of them work on
// one folder, whatever the record says later in the run.
class CStagingFolder
{
public:
    explicit CStagingFolder(CWYNMetadataInterface& metadata);
    CStagingFolder(const CStagingFolder&) = delete;
    CStagingFolder& operator=(const CStagingFolder&) = delete;

    // The folder the run uses.
    const QString& path() const { return m_path; }

    // The old Windows default of the main page ("...\AppData\Local\wyn" in the
    // value) is replaced by today's default in the agent's temporary folder for
    // this run; the record keeps its value. True when the value was one.
    bool leaveWindowsDefault();
    // The old branded location ("stagingdirectory" in the earlier installation's
    // folder, any case) is replaced by today's default in the work folder, and
    // the record is changed to it (a failed write is logged; the run uses the new
    // folder all the same). True when the value was one.
    bool leaveBrandedFolder();

    // Opens the folder through its checked chain (with make, a missing one is
    // made first, as makeOwnedFolder makes it) and keeps the handle, which the
    // run then acts on.
    safepath::Outcome open(bool make);
    const safepath::FolderHandle& handle() const { return m_handle; }

private:
    CWYNMetadataInterface& m_metadata;
    QString m_path;
    safepath::FolderHandle m_handle;
};

#endif // STAGINGFOLDER_H
