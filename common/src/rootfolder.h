#ifndef ROOTFOLDER_H
#define ROOTFOLDER_H

#include "ownedfolder.h"

#include <QString>

#include <sys/types.h>

// A folder of root's that the agent (or a program it runs, such as the
// deployment engine) keeps at a fixed name inside a folder that anyone may
// write, such as "/tmp/CVNTARQ". Anyone can make that name first, as a folder
// of her own or a link, and steer what root writes there or packs from it; so
// before each use the name is made root's: an entry there that is not a real
// folder of root's, writable by no one else, is set aside (renamed in place
// to "<name>.set-aside-<UTC time>[-<n>]", named in a WARN, never entered or
// used) and a new folder is made. A sticky parent keeps root's entry root's
// until root removes it, so the name can be used afterwards.
namespace safepath
{

// Makes or keeps parent/name as a real folder of root's, writable by no one
// else (a new one gets mode). parent must pass checkChain. setAside, when
// given, receives the name an entry was set aside as (empty when none was).
Outcome makeRootFolderIn(const QString& parent, const QString& name, mode_t mode = 0700,
                         QString* setAside = nullptr);

} // namespace safepath

#endif // ROOTFOLDER_H
