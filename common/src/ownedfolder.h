#ifndef OWNEDFOLDER_H
#define OWNEDFOLDER_H

#include <QString>

// The folders of the agent's own that it empties, fills and removes as root
// (the staging folder): which folders may be one, and every operation on one.
//
// A folder may be one only when no one but root can change what its path
// leads to: every folder from "/" down to it is a real folder (no link), owned
// by root and writable by no one else, except a sticky folder such as /tmp or
// /var/tmp on the way (no one else can rename or remove root's entry there).
// A part that does not exist yet is judged by its nearest existing parent and
// made by the agent. Each operation walks that chain again from "/" through
// open folder handles and acts on the handle it checked, never on the path
// looked up a second time.
namespace safepath
{

// The result of a check or an operation on a folder: done, or why not (one
// sentence naming the folder at fault).
struct [[nodiscard]] Outcome
{
    QString why; // empty when done
    bool ok() const { return why.isEmpty(); }
    explicit operator bool() const { return ok(); }
    QString reason() const { return why; }
};

// An open folder descriptor, closed when it goes.
class FolderHandle
{
public:
    explicit FolderHandle(int fd = -1) : m_fd(fd) {}
    ~FolderHandle() { reset(); }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    FolderHandle(FolderHandle&& other) noexcept : m_fd(other.release()) {}
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int m_fd;
};

// The mark the agent leaves in a folder that it made or took over empty. It is
// a hidden file, so listings and the emptiness test of a new folder do not
// count it.
extern const char* const OwnerMarkName;

// The staging folder's name written the way the agent keeps it: repeated "/"
// and a final "/" dropped; any other text as it is.
[[nodiscard]] QString normalFolderName(const QString& folder);

// Whether the folder may be a staging folder by its name: absolute, no "."
// or "..", no part over 255 bytes, not one of the agent's own folders (its
// program, schema, script and config folders, the record folder, the work
// folder; only the default staging folders there), and not a system folder or
// in a system tree ("/etc", "/usr", "/opt", "/lib*", ...; "/home", "/tmp",
// "/var/tmp" themselves), as given or through the links its existing part
// resolves to. Does not look at owners and modes: see checkChain.
[[nodiscard]] Outcome checkFolderName(const QString& folder);
// The tree of the system folders the folder is or lies in ("/etc" for
// "/etc/ssl"), empty when none.
[[nodiscard]] QString systemFolderOf(const QString& folder);

// Whether every existing folder from "/" down to the folder keeps the rule
// above (the folder itself may be missing, or any part below its nearest
// existing parent).
[[nodiscard]] Outcome checkChain(const QString& folder);

// Opens a folder of root's for the *at() calls on its files (an export
// target's folder, the folder of a file the agent replaces): reached from "/"
// one part at a time without following a link, every part keeping the rule
// above (the folder itself may be a sticky one such as /tmp: the caller then
// uses no entry in it that is not root's); with make, a missing part is made on the way (mkdirat, root's, not
// writable by others). The refusal names the folder at fault. No name rule:
// that is checkFolderName's, for the staging folder. With rootsLinks, a link
// of root's on the way (a folder of root's own tree such as /var/run) is
// followed and what it leads to walked and checked again from "/"; a link of
// another account's is refused. On a refusal errno is ENOENT for a missing
// folder, else EACCES.
Outcome openCheckedFolder(const QString& folder, bool make, FolderHandle& handle, bool rootsLinks = false);

// Whether the folder is the agent's: its chain keeps the rule, it is a real
// folder of root's that no one else may write, holding the mark as a plain
// file.
[[nodiscard]] bool isOwnedFolder(const QString& folder);
// The default staging folder: "stagingdirectory" in this process's work
// folder (CGlobal::g_engineTmpDir), in the installed one while none is set.
[[nodiscard]] QString defaultStagingFolder();
// The installed agent's default staging folder, "stagingdirectory" in
// /var/tmp/wyn, whatever work folder this process set up.
[[nodiscard]] QString installedStagingFolder();
// The agent's default staging folders (in its work folder, and the default
// of the records), which are the agent's by their name: at their first use
// they are marked whatever they hold.
[[nodiscard]] bool isDefaultStagingFolder(const QString& folder);

// Makes the folder with its missing parents (through the checked chain), or
// takes an existing one over, and marks it: an existing folder only when it
// is empty (or a default staging folder, or already marked).
Outcome makeOwnedFolder(const QString& folder);
// Marks a folder that the caller itself made or found empty (the set command,
// which may then have moved the staged files in).
Outcome markOwnedFolder(const QString& folder);
// Every operation below first checks the folder's name (checkFolderName) and
// its chain, and names the folder at fault when it refuses.
//
// Empties the folder when it is the agent's (a folder not yet marked is taken
// over when it is empty or a default staging folder); the mark stays. A link
// inside is removed itself, never followed, and no other file system mounted
// inside is entered.
Outcome clearOwnedFolder(const QString& folder);
// Opens the folder as makeOwnedFolder (make) or clearOwnedFolder opens it and
// hands over the handle it checked, for a caller that acts on the folder later
// (a run that keeps its staging folder open).
Outcome openOwnedFolder(const QString& folder, bool make, FolderHandle& handle);
// Empties a folder opened by openOwnedFolder, as clearOwnedFolder does, through
// that handle.
Outcome clearOwnedFolderAt(const FolderHandle& folder);
// Removes the folder with its content and its mark: only a marked folder or
// a default staging folder (an empty folder is not taken over for this).
Outcome removeOwnedFolder(const QString& folder);

// Removes one plain file that the agent placed in a folder of its own (the
// folder under the rule of removeOwnedFolder); a missing file is no fault, a
// link or a folder of that name is never removed.
Outcome removeOwnedFile(const QString& folder, const QString& name);

// Whether a file of the agent's own (a backup it wrote) may be read: a plain
// file, no link, root's and writable by no one else, in a folder whose chain
// keeps the rule above.
[[nodiscard]] Outcome checkOwnFile(const QString& path);

// A private folder of the agent's (its work folder, its folders in /tmp)
// inside a folder whose chain keeps the rule above, usually a sticky
// world-writable one such as /var/tmp: an existing real folder of root's that
// no one else may write is used (and made private, mode 0700, through its
// handle); a missing one is made with mkdir, never taken over; anything else
// of that name (another account's folder, a link, a file) is set aside: it is
// renamed in place to "<name>.set-aside-<time>-<n>" (named in setAside) and a
// new folder takes the name. Every later file of the agent's in it goes
// through the handle (openat), never through the name. Missing folders above
// it are made as makeOwnedFolder makes them.
Outcome openPrivateFolder(const QString& folder, FolderHandle& handle, QString* setAside = nullptr);

// Whether the folder is one of the agent's private folders in a world-writable
// one (the work folder "/var/tmp/wyn" and "<temporary folder>/wyn"), which
// openPrivateFolder makes.
[[nodiscard]] bool isPrivateFolder(const QString& folder);

} // namespace safepath

#endif // OWNEDFOLDER_H
