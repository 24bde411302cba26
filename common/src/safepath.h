#ifndef SAFEPATH_H
#define SAFEPATH_H

#include <QString>

// Names that come from outside the agent (a queue item, a repository entry, a
// page, an engine report) become paths only here: a name is joined to one of
// the agent's folders when it stays inside it, and refused with a reason
// otherwise. The agent's own folders (the staging folder) are emptied and
// removed only here, and only when they carry the agent's mark.
namespace safepath
{

enum class Fault
{
    None,
    NoFolder,   // the folder to join to is empty text
    Empty,      // the name is empty
    Absolute,   // the name begins with "/"
    ParentStep, // a part of the name is ".."
    NotPlain,   // a part holds a control character, "\", is "." or empty, or is too long
    Link,       // a link lies on the way, or the name itself is one
    NotFolder,  // a part on the way exists and is not a folder
    Outside     // the cleaned path leaves the folder
};

struct Joined
{
    QString path; // the joined path, set only when the name was taken
    Fault fault = Fault::None;
    bool ok() const { return fault == Fault::None; }
    // Why the name was refused, for the caller's message; empty when taken.
    QString reason() const;
};

// One plain file name (no folder part) inside the folder.
Joined joinName(const QString& folder, const QString& name);
// A relative path of plain names inside the folder; missing subfolders are
// the caller's to make (mkpath below the folder only).
Joined joinRelative(const QString& folder, const QString& name);

// A plain file name: not empty, no "/", not "." or "..", no control
// character or "\", at most 255 bytes.
bool isBareName(const QString& name);
// A plain file name that a command line may also carry as one word: no blank
// and no leading "-".
bool isPlainWord(const QString& name);

QString reasonOf(Fault fault);

// ---- folders of the agent's own --------------------------------------------

// The mark the agent leaves in a folder that it made or took over empty. It is
// a hidden file, so listings and the emptiness test of a new folder do not
// count it.
extern const char* const OwnerMarkName;

// The system trees no staging folder may lie in (or be): "/etc", "/usr",
// "/bin", "/sbin", "/lib*", "/boot", "/dev", "/proc", "/sys", "/root",
// "/var/lib", "/var/log" and "/opt", except below the agent's own program
// folder. Tested on the path as given and on the path its existing part
// resolves to. Sets tree to the tree it lies in.
bool liesInSystemTree(const QString& folder, QString* tree = nullptr);

// Whether the folder is the agent's: a real folder (not a link), owned by the
// agent's user and writable by no one else, holding the mark as a plain file.
bool isOwnedFolder(const QString& folder);
// The agent's default staging folders (in its work folder, and the default
// of the records), which are the agent's by their name: at their first use
// they are marked whatever they hold.
bool isDefaultStagingFolder(const QString& folder);

// Makes the folder with its missing parents, or takes an existing one over,
// and marks it: an existing folder only when it is empty (or a default
// staging folder, or already marked). False with a reason otherwise.
bool makeOwnedFolder(const QString& folder, QString* reason = nullptr);
// Marks a folder that the caller itself made or found empty (the set command,
// which may then have moved the staged files in): a real folder of the agent's
// user, writable by no one else.
bool markOwnedFolder(const QString& folder, QString* reason = nullptr);
// Empties the folder when it is the agent's (a folder not yet marked is taken
// over when it is empty or a default staging folder); the mark stays. A link
// inside is removed itself, never followed, and no other file system mounted
// inside is entered. False with a reason when the folder is not the agent's
// or could not be emptied.
bool clearOwnedFolder(const QString& folder, QString* reason = nullptr);
// Removes the folder with its content and its mark, under the same rule.
bool removeOwnedFolder(const QString& folder, QString* reason = nullptr);

} // namespace safepath

#endif // SAFEPATH_H
