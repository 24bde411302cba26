#include "pendingmembers.h"

#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "recordfile.h"

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "pendingmembers.cpp"

namespace
{

template <typename Change> bool update(const QString& record, Change change)
{
    CRecordFileLock lock(QString::fromLatin1(CPendingMembers::RecordName));
    if (!lock.isLocked())
    {
        WYN_ERROR(QStringLiteral("Unable to lock the list of settings not yet on the controller"));
        return false;
    }
    QSharedPointer<CHIntent> pending = lock.read();
    if (!pending)
        pending = QSharedPointer<CHIntent>(new CHIntent(QString::fromLatin1(CPendingMembers::RecordName)));
    bool ok = false;
    QStringList members = pending->hasMember(record) ? pending->gsl(record, ok) : QStringList();
    const QStringList before = members;
    change(members);
    if (members == before)
        return true;
    pending->removeMember(record);
    if (!members.isEmpty())
        pending->amm(record, members);
    if (!lock.write(*pending))
    {
        WYN_ERROR(QStringLiteral("Unable to write the list of settings not yet on the controller"));
        return false;
    }
    return true;
}

} // namespace

QStringList CPendingMembers::of(const QString& record)
{
    const QSharedPointer<CHIntent> pending = CRecordFile::read(QString::fromLatin1(RecordName));
    bool ok = false;
    if (!pending || !pending->hasMember(record))
        return QStringList();
    const QStringList members = pending->gsl(record, ok);
    return ok ? members : QStringList();
}

bool CPendingMembers::add(const QString& record, const QStringList& members)
{
    return update(record,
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
    return update(record,
                  [&](QStringList& list)
                  {
                      for (const QString& member : members)
                          list.removeAll(member);
                  });
}
