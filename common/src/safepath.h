#ifndef SAFEPATH_H
#define SAFEPATH_H

#include <QString>

// Names that come from outside the agent (a queue item, a repository entry, a
// page, an engine report) become paths only here: a name is joined to one of
// the agent's folders when it stays inside it, and refused with a reason
// otherwise. The agent's own folders themselves are ownedfolder.h's.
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

struct [[nodiscard]] Joined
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
[[nodiscard]] bool isBareName(const QString& name);
// A plain file name that a command line may also carry as one word: no blank
// and no leading "-".
[[nodiscard]] bool isPlainWord(const QString& name);

[[nodiscard]] QString reasonOf(Fault fault);

} // namespace safepath

#endif // SAFEPATH_H
