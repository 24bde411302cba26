#ifndef WYN_WORKFOLDER_H
#define WYN_WORKFOLDER_H

// CWorkFolder: the agent's work folder ("/var/tmp/wyn") as the handle it was
// opened and checked through at start-up (safepath::openPrivateFolder: made
// with mkdir, root's, mode 0700, a real folder; anything else of its name set
// aside). The run logs, their rotation, the locks and the backups in it are
// made and opened through this handle (openat, no link followed), never
// through the name looked up again.

#include "ownedfolder.h"

#include <QString>

#include <sys/types.h>

class CWorkFolder
{
public:
    // Opens the folder as the work folder of this process (replacing one
    // opened before). setAside receives the WARN sentence when something that
    // stood at its name was set aside.
    static safepath::Outcome setUp(const QString& folder, QString* setAside = nullptr);
    // Forgets the handle (a test that points the work folder elsewhere).
    static void reset();
    static bool isOpen();
    // The folder's path and handle; empty and -1 before setUp().
    static QString path();
    static int handle();

    // The entry name of path when it names an entry directly inside the work
    // folder, else empty.
    static QString entryOf(const QString& path);

    // Opens a file with the given open(2) flags, always without following a
    // link at its name and close-on-exec: through the work folder's handle
    // when the file lies directly in it, else through its folder opened as
    // openFolderOf opens it; a file that is not root's is never used (EACCES).
    // -1 with errno set.
    static int openFile(const QString& path, int flags, mode_t mode = 0600);
    // Opens the folder a file lies in, for the *at() calls on the file: a
    // duplicate of the work folder's handle for a file directly in it, else
    // the folder reached from "/" through its checked chain
    // (safepath::openCheckedFolder: root's all the way, writable by no one
    // else; only a link of root's, such as /var/run, is followed, and what it
    // leads to is checked again). The refusal names the folder at fault.
    static safepath::Outcome openFolderOf(const QString& path, safepath::FolderHandle& folder);
    // The same as a descriptor: -1 with errno set (EACCES for a folder the
    // chain refuses, which is logged with its reason).
    static int openFolderOf(const QString& path);
    // Opens a subfolder of the work folder (the engine's logs/, the installer's
    // localhost/) through the work folder's handle: a real folder of root's
    // that no one else may write, made 0700 when missing. The refusal names it.
    static safepath::Outcome openSubfolder(const QString& name, safepath::FolderHandle& folder,
                                           bool make = true);
    // Removes a file (never a folder; a link itself, not what it leads to),
    // through the handle when it lies in the work folder, else through its
    // checked folder. True when it is gone.
    static bool removeFile(const QString& path);
};

#endif // WYN_WORKFOLDER_H
