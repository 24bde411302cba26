#ifndef STAGINGFOLDER_H
#define STAGINGFOLDER_H

#include "ownedfolder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class CWYNMetadataInterface;

// The staging folder's one door. Whoever named the folder (an administrator,
// a page, the manager), every road reaches it only through this object:
// "StagingDirectory" is read from the record once, the values older
// installations left there moved to today's folders, and the folder opened
// through its checked chain. Each operation checks the chain from "/" again
// at that use and acts on the pinned handle (openat, no link followed); the
// name itself is handed out only for messages and, once checked at that very
// use, to a program that takes a folder by its name (the engine).
//
// A queue walk makes one and hands it to its clear-staging step and to each
// item it applies, so all of them work on one folder, whatever the record
// says later in the run.
class CStagingFolder
{
public:
    explicit CStagingFolder(CWYNMetadataInterface& metadata);
    // A folder named otherwise than by the record (the folder a -set replaces).
    CStagingFolder(CWYNMetadataInterface& metadata, const QString& folder);
    CStagingFolder(const CStagingFolder&) = delete;
    CStagingFolder& operator=(const CStagingFolder&) = delete;

    // The folder's name, for messages and for comparing names.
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
    // Whether the folder exists at all (a missing one is no fault for a road
    // that only reads what may be there).
    bool exists() const;

    // "Staging directory <folder> cannot be used: <why>", the sentence a road
    // that is refused the folder says.
    QString refusal(const safepath::Outcome& why) const;

    // Checks the chain from "/" again and that the name still leads to the
    // pinned folder (opening it first when it is not open yet).
    safepath::Outcome check();

    // The folder's name for a program that takes a folder by name (the
    // engine and its log script): given only when check() passes at this
    // call. Using the name is then sound: every folder from "/" to it is
    // root's and writable by no one else, so no other account can change
    // what the name leads to between this check and the program's use.
    safepath::Outcome checkedPath(QString& folder);
    // The same for a program in the folder (relative: "x64/cvntarq_bin_x64",
    // "gatherlogs.sh"): each part below the folder reached at the handle
    // without following a link, a folder or a plain file of root's that no one
    // else may write, then the folder checked again. Gives the program's path.
    // The program is run by that path, not through /proc/self/fd: a script's
    // interpreter opens the path it is handed after exec, when a close-on-exec
    // descriptor is gone, and the engine finds its files beside itself by the
    // path it was started with.
    safepath::Outcome checkedProgram(const QString& relative, QString& program, bool* missing = nullptr);

    // For a road that runs the engine from the folder (deploy, verify): the
    // folder checked, and its engine program (the debranded one or not, as
    // the folder holds) checked when it is there; a missing program is left
    // to the road's own check of the engine files. Gives the folder's name.
    safepath::Outcome checkedEngineFolder(QString& folder, bool& debranded);
    // For the log gathering: the folder whose gatherlogs.sh may run, checked
    // now. When the folder or its script is refused, the reason is logged as a
    // WARN, useEngineScript becomes false (the agent's own script packs the
    // logs) and the name given is empty.
    QString logGatheringFolder(bool& useEngineScript);

    // Reads a plain file of root's (a bare name) through the handle, at most
    // limit bytes. A missing file says "it does not exist" in missing.
    safepath::Outcome readFile(const QString& name, QByteArray& bytes, qint64 limit, bool* missing = nullptr);
    // Replaces a file (a bare name) whole through the handle: a new
    // temporary file beside it, flushed, renamed over it; never a link
    // followed, the mode the agent's own.
    safepath::Outcome writeFile(const QString& name, const QByteArray& bytes, mode_t mode = 0600);
    // Removes the temporary files the agent's atomic writer left (".<name>.
    // tmpXXXXXX"): only plain files of root's that no live writer holds.
    // Gives how many in removed.
    safepath::Outcome removeTemporaries(int& removed);
    // Removes one plain file (a bare name) through the handle; a missing file
    // is no fault, a link or a folder of that name is never removed.
    safepath::Outcome removeFile(const QString& name);
    // Empties the folder through its handle (the agent's own folder only).
    safepath::Outcome clear();
    // Copies the folder's content into an empty folder of the agent's
    // (target, opened through its own checked chain): plain files and
    // folders of root's only; a link, another account's entry or another
    // file system mounted inside is left out and named in skipped.
    safepath::Outcome copyOutTo(const QString& target, QStringList& skipped);

private:
    CWYNMetadataInterface& m_metadata;
    QString m_path;
    safepath::FolderHandle m_handle;
};

#endif // STAGINGFOLDER_H
