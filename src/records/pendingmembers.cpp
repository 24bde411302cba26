#include "pendingmembers.h"

#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "recordfile.h"

#include <QFileInfo>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "pendingmembers.cpp"

namespace
{

const QString Name = QString::fromLatin1(CPendingMembers::RecordName);

// The file's entry for the record; false when the entry is not a list of names.
bool entryOf(const CHIntent& pending, const QString& record, QStringList& members)
{
    members.clear();
    if (!pending.hasMember(record))
        return true;
    bool ok = false;
    members = pending.gsl(record, ok);
    return ok;
}

enum class Damage
{
    Refuse,     // a damaged list stays as it is and the change fails
    StartAfresh // a damaged list is kept aside and a new one written
};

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
    QStringList members;
    if (pending && !entryOf(*pending, record, members))
        pending.clear();
    bool afresh = false;
    if (!pending && QFileInfo::exists(CPendingMembers::path()))
    {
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
            WYN_WARN(QStringLiteral("The damaged list %1 is kept as %2").arg(CPendingMembers::path(), aside));
    }
    if (!pending)
        pending = QSharedPointer<CHIntent>(new CHIntent(Name));
    const QStringList before = members;
    change(members);
    if (members == before && !afresh)
        return true;
    pending->removeMember(record);
    if (!members.isEmpty())
        pending->amm(record, members);
    if (!lock.write(*pending))
    {
        WYN_ERROR(QStringLiteral("Unable to write the list of settings not yet on the controller %1")
                      .arg(CPendingMembers::path()));
        return false;
    }
    return true;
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
    list.status = Status::Damaged;
    if (!pending || !entryOf(*pending, record, list.members))
        return list;
    list.status = Status::Read;
    list.listed = pending->hasMember(record);
    return list;
}

bool CPendingMembers::add(const QString& record, const QStringList& members)
{
    return update(record, Damage::Refuse,
                  [&](QStringList& list)
                  {
                      for (const QString& member : members)
                      {
                          if (!list.contains(member))
                              list << member;
                      }
                  });
}

bool CPendingMembers::remove(const QString& record, const QStringList& members)
{
    return update(record, Damage::Refuse,
                  [&](QStringList& list)
                  {
                      for (const QString& member : members)
                          list.removeAll(member);
                  });
}

bool CPendingMembers::clear(const QString& record)
{
    return update(record, Damage::StartAfresh, [](QStringList& list) { list.clear(); });
}
