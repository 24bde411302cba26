/*
 * Keeps one process-wide table from a record or member name to its member order, filled by
 * constructing registration objects and read by the two lookups under the same mutex. The
 * registration objects themselves hold no state.
 */
#include "recordmemberorder.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace
{

// Built on first use, so registrations from static objects of other files
// never meet an unconstructed table.
QHash<QString, QStringList>& orders()
{
    static QHash<QString, QStringList> table;
    return table;
}

QMutex& ordersMutex()
{
    static QMutex mutex;
    return mutex;
}

} // namespace

CRecordMemberOrder::CRecordMemberOrder(const QString& recordName, const QStringList& members,
                                       const QStringList& nestedUnder)
{
    QMutexLocker guard(&ordersMutex());
    if (!orders().contains(recordName))
        orders().insert(recordName, members);
    for (const QString& name : nestedUnder)
    {
        if (!orders().contains(name))
            orders().insert(name, members);
    }
}

QStringList CRecordMemberOrder::lookup(const QString& name)
{
    QMutexLocker guard(&ordersMutex());
    // An unregistered name gives an empty list, as does one registered with no members; only
    // isRegistered tells them apart.
    return orders().value(name);
}

bool CRecordMemberOrder::isRegistered(const QString& name)
{
    QMutexLocker guard(&ordersMutex());
    return orders().contains(name);
}
