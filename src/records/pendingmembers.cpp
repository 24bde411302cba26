/*
 * Keeps, per record, the names of settings still owed to the controller, with the values to send
 * where the caller gave them. The changes go through update(), which locks the list, reads it,
 * lets a callback alter one record's entry and writes the list back only when needed. entryOf and
 * putEntry translate between the file and an Entry. A list that cannot be read is reported by
 * read() and refused by add() and remove(), while clear() sets it aside and starts a new one.
 */
#include "pendingmembers.h"

#include "global.h"
#include "logger.h"
#include "recordfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "pendingmembers.cpp"

namespace
{

const QString Name = QString::fromLatin1(CPendingMembers::RecordName);
const QString MembersKey = QStringLiteral("Members");
const QString ValuesKey = QStringLiteral("Values");

// One record's share of the list. A member without a value is owed as the record itself holds it.
struct Entry
{
    QStringList members;
    CHIntent values;
};

// The file's entry for the record; false when the entry is neither a list of
// names (an earlier version's) nor names with their values.
bool entryOf(const CHIntent& pending, const QString& record, Entry& entry)
{
    // Starts from an empty entry, so a record that is not listed reads as owing nothing. After a
    // false return the entry may be partly filled and must not be used as it is.
    entry = Entry();
    if (!pending.hasMember(record))
        return true;
    bool ok = false;
    const QStringList names = pending.gsl(record, ok);
    if (ok)
    {
        entry.members = names;
        return true;
    }
    const QSharedPointer<CHIntent> held = pending.gh(record, ok);
    if (!held)
        return false;
    if (held->hasMember(MembersKey))
    {
        entry.members = held->gsl(MembersKey, ok);
        if (!ok)
            return false;
    }
    if (held->hasMember(ValuesKey))
    {
        const QSharedPointer<CHIntent> values = held->gh(ValuesKey, ok);
        if (!values)
            return false;
        for (const QString& name : values->getMemberList())
        {
            // A value whose name is not among the members is dropped, so values never hold more
            // than members do.
            if (entry.members.contains(name))
                CHIntent::copyMember(entry.values, *values, name);
        }
    }
    return true;
}

void putEntry(CHIntent& pending, const QString& record, const Entry& entry)
{
    // The old entry goes first, and a record that owes nothing gets no new one, so read() then
    // finds it not listed.
    pending.removeMember(record);
    if (entry.members.isEmpty())
        return;
    QSharedPointer<CHIntent> held(new CHIntent(record));
    held->amm(MembersKey, entry.members);
    QSharedPointer<CHIntent> values(new CHIntent(ValuesKey));
    for (const QString& name : entry.members)
    {
        if (entry.values.hasMember(name))
            CHIntent::copyMember(*values, entry.values, name);
    }
    held->amm(ValuesKey, values, false);
    pending.amm(record, held, false);
}

// Damaged lists set aside beyond the newest few are removed: they are kept
// for a look at what went wrong, not as a store.
void dropOldDamagedCopies()
{
    const QFileInfo list(CPendingMembers::path());
    QDir folder = list.absoluteDir();
    const QFileInfoList copies =
        folder.entryInfoList(QStringList(list.fileName() + QStringLiteral(".damaged-*")),
                             QDir::Files | QDir::Hidden | QDir::System, QDir::Name | QDir::Reversed);
    // Sorted by name in reverse, so the copies whose names sort last come first and are kept. Were
    // KeptDamagedCopies 3, indexes 0 to 2 would stay and removal would start at 3.
    for (int i = CPendingMembers::KeptDamagedCopies; i < copies.size(); ++i)
    {
        // Only plain files the agent set aside; never a link planted there.
        if (copies[i].isSymLink() || !copies[i].isFile())
            continue;
        if (!QFile::remove(copies[i].absoluteFilePath()))
            WYN_WARN(
                QStringLiteral("Unable to remove the old damaged list %1").arg(copies[i].absoluteFilePath()));
    }
}

enum class Damage
{
    Refuse,     // a damaged list stays as it is and the change fails
    StartAfresh // a damaged list is kept aside and a new one written
};

// Returns true when the list holds the wanted state, even if nothing had to be written. The
// callback reports whether it altered the entry.
template <typename Change> bool update(const QString& record, Damage damage, Change change)
{
    CRecordFileLock lock(Name);
    if (!lock.isLocked())
    {
        WYN_ERROR(QStringLiteral("Unable to lock the list of settings not yet on the controller %1")
                      .arg(CPendingMembers::path()));
        return false;
    }
    QSharedPointer<CHIntent> pending = lock.read();
    Entry entry;
    // One unreadable entry makes the whole list count as damaged, just as an unreadable file does.
    if (pending && !entryOf(*pending, record, entry))
        pending.clear();
    bool afresh = false;
    // A missing file is no damage: it is an empty list, and a new object is made for it below.
    if (!pending && QFileInfo::exists(CPendingMembers::path()))
    {
        // Forces the write further down: the old file is set aside, so a new one is needed even
        // when the callback reports no change.
        afresh = true;
        if (damage == Damage::Refuse)
            return false;
        QString aside;
        if (!lock.keepDamagedAside(aside))
        {
            WYN_ERROR(
                QStringLiteral("Unable to keep the damaged list %1 aside").arg(CPendingMembers::path()));
            return false;
        }
        if (!aside.isEmpty())
        {
            WYN_WARN(QStringLiteral("The damaged list %1 is kept as %2").arg(CPendingMembers::path(), aside));
            dropOldDamagedCopies();
        }
    }
    if (!pending)
        pending = QSharedPointer<CHIntent>(new CHIntent(Name));
    // The callback stands first so that it runs in either case; an unchanged entry saves the
    // write.
    if (!change(entry) && !afresh)
        return true;
    putEntry(*pending, record, entry);
    if (!lock.write(*pending))
    {
        WYN_ERROR(QStringLiteral("Unable to write the list of settings not yet on the controller %1")
                      .arg(CPendingMembers::path()));
        return false;
    }
    return true;
}

// Wrapping the member in an object of its own gives comparable JSON text whatever the member's
// type.
QString text(const CHIntent& holder, const QString& name)
{
    CHIntent one;
    CHIntent::copyMember(one, holder, name);
    return one.toJsonFromHIntent();
}

} // namespace

QString CPendingMembers::path()
{
    return CRecordFile::path(Name);
}

CPendingMembers::List CPendingMembers::read(const QString& record)
{
    List list;
    if (!QFileInfo::exists(path()))
        return list;
    const QSharedPointer<CHIntent> pending = CRecordFile::read(Name);
    // Set ahead of the checks, so the early return below reports the damage, with no members
    // filled in.
    list.status = Status::Damaged;
    Entry entry;
    if (!pending || !entryOf(*pending, record, entry))
        return list;
    list.status = Status::Read;
    list.listed = pending->hasMember(record);
    list.members = entry.members;
    list.values = entry.values;
    return list;
}

bool CPendingMembers::add(const QString& record, const QStringList& members, const CHIntent& values)
{
    return update(record, Damage::Refuse,
                  [&](Entry& entry)
                  {
                      bool changed = false;
                      for (const QString& member : members)
                      {
                          if (!entry.members.contains(member))
                          {
                              entry.members << member;
                              changed = true;
                          }
                          // A value counts as changed only when its text differs, so adding the
                          // same member and value twice writes the file once.
                          if (values.hasMember(member))
                          {
                              if (!entry.values.hasMember(member) ||
                                  text(entry.values, member) != text(values, member))
                                  changed = true;
                              entry.values.removeMember(member);
                              CHIntent::copyMember(entry.values, values, member);
                          }
                          else if (entry.values.hasMember(member))
                          {
                              // Owed as the record holds it from now on.
                              entry.values.removeMember(member);
                              changed = true;
                          }
                      }
                      return changed;
                  });
}

bool CPendingMembers::remove(const QString& record, const QStringList& members)
{
    return update(record, Damage::Refuse,
                  [&](Entry& entry)
                  {
                      bool changed = false;
                      for (const QString& member : members)
                      {
                          // removeAll runs for every name, since |= does not stop at the first
                          // true one.
                          changed |= entry.members.removeAll(member) > 0;
                          entry.values.removeMember(member);
                      }
                      return changed;
                  });
}

// Needs nothing from the old entry, which is why a damaged list may be replaced here.
bool CPendingMembers::clear(const QString& record)
{
    return update(record, Damage::StartAfresh,
                  [](Entry& entry)
                  {
                      // Taken before the reset. Looking at the members is enough, as entryOf keeps
                      // no value without its member.
                      const bool changed = !entry.members.isEmpty();
                      entry = Entry();
                      return changed;
                  });
}
