// CHIntent's mapping onto SQLite: presence checks and finders.

#include "hintent_db_p.h"

using namespace wynhintentdb;

// ---------------------------------------------------------------- presence and finding

bool CHIntent::isPresent_internal(const QString& query, bool& ok)
{
    // ok tells whether the query ran, and the return value whether it gave a row. False with ok
    // true therefore means "not there", while false with ok false means that nothing is known.
    ok = false;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement = connection->createStatement(query);
    if (!statement)
        return false;
    bool present = false;
    if (!statement->execute())
        statement->printStatusMsg(QString());
    else
    {
        ok = true;
        // No row is read; a result with columns is enough to prove that one exists.
        present = statement->numColumns() > 0;
    }
    connection->deleteStatement(&statement);
    pool->pushDBConnection(connection, false);
    return present;
}

namespace
{
// findOne's path: a fresh object of className, the id query that makeQuery builds on
// it, and that object loaded from the first row the query names.
template <class MakeQuery>
QSharedPointer<CHIntent> findOneWith(const QString& className, bool& ok, MakeQuery makeQuery)
{
    // The early returns leave ok as the caller set it, which is why each findOne sets it to false
    // before coming here.
    if (!CHIntent::isClassRegistered(className))
        return QSharedPointer<CHIntent>();
    // The same object first builds the query and is then filled with the record, so no registered
    // prototype is changed by a search.
    QSharedPointer<CHIntent> object(CHIntent::factory(className, false));
    if (!object)
        return object;
    const QString query = makeQuery(*object);
    // An empty query means that the search could not be written, and it must not reach the
    // database.
    if (query.isEmpty())
        return QSharedPointer<CHIntent>();
    return CHIntent::find_internal(object, query, ok);
}
} // namespace

// The registered prototype only supplies column names for the query. An empty value counts as
// invalid input, so this cannot test for records whose member is empty; it returns false with ok
// false.
bool CHIntent::isPresent(const QString& className, bool& ok, const QString& member, const QString& value)
{
    ok = false;
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype || member.isEmpty() || value.isEmpty())
        return false;
    // Start 0 and count 1 limit the search to one row, which is all that a presence test needs.
    const QString query =
        prototype->makeSearchQuery(member, value, 0, 1, QStringLiteral("h_id"), true, false);
    return query.isEmpty() ? false : isPresent_internal(query, ok);
}

// The same test over several members, with values given in a list of its own. Only empty lists are
// refused here; matching the two lists is left to makeSearchQuery.
bool CHIntent::isPresent(const QString& className, bool& ok, const QStringList& members,
                         const QStringList& values)
{
    ok = false;
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype || members.isEmpty() || values.isEmpty())
        return false;
    const QString query =
        prototype->makeSearchQuery(members, values, 0, 1, QStringLiteral("h_id"), true, false);
    return query.isEmpty() ? false : isPresent_internal(query, ok);
}

// Runs a query whose first column must be h_id and loads the record it names into object. Three
// outcomes: a failure gives null with ok false, no match gives null with ok true, and a match
// gives the same object back, now filled.
QSharedPointer<CHIntent> CHIntent::find_internal(QSharedPointer<CHIntent> object, const QString& query,
                                                 bool& ok)
{
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement = connection->createStatement(query);
    if (!statement)
    {
        ok = false;
        return QSharedPointer<CHIntent>();
    }
    QSharedPointer<CHIntent> result;
    if (!statement->execute())
    {
        statement->printStatusMsg(QString());
        ok = false;
    }
    else if (statement->numColumns() == 0)
    {
        ok = true;
    }
    else
    {
        bool read = false;
        const int id = statement->getInt(0, read);
        // The id has been copied out, so the statement is finished before the same connection is
        // used to load the record.
        connection->deleteStatement(&statement);
        ok = read;
        if (read)
        {
            // The id has to be set before update_internal, which gets no other word on which
            // record to load.
            object->addModifyMember(QStringLiteral("h_id"), id);
            object->update_internal(connection, false, false);
            result = object;
        }
    }
    // The branch that found a row has already deleted its statement through the pointer's address;
    // this is for the failed and the empty result.
    if (statement)
        connection->deleteStatement(&statement);
    pool->pushDBConnection(connection, false);
    return result;
}

// The list form works in two passes over one connection: first it collects the ids, then it loads
// one object per id. The objects keep the order of the query, so sorting and paging are settled in
// the SQL.
QList<QSharedPointer<CHIntent>> CHIntent::find_internal(const QString& className, const QString& query,
                                                        bool& ok)
{
    QList<QSharedPointer<CHIntent>> result;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement = connection->createStatement(query);
    if (!statement)
    {
        ok = false;
        return result;
    }
    if (!statement->execute())
    {
        statement->printStatusMsg(QString());
        connection->deleteStatement(&statement);
        pool->pushDBConnection(connection, false);
        ok = false;
        return result;
    }
    // From here on ok stays true, so an empty list means that nothing matched.
    ok = true;
    QList<int> ids;
    for (bool row = statement->numColumns() > 0; row; row = statement->nextRow())
    {
        bool read = false;
        const int id = statement->getInt(0, read);
        // An id that cannot be read is left out, as is an object the factory cannot make below, so
        // the list can be shorter than the number of rows.
        if (read)
            ids << id;
    }
    // All ids are held in memory by now, so the search statement is closed before the loading
    // starts its own work on the connection.
    connection->deleteStatement(&statement);
    for (int id : ids)
    {
        QSharedPointer<CHIntent> object(factory(className, false));
        if (!object)
            continue;
        object->addModifyMember(QStringLiteral("h_id"), id);
        object->update_internal(connection, false, false);
        result << object;
    }
    pool->pushDBConnection(connection, false);
    return result;
}

// The arguments are checked before findOneWith makes an object. Null with ok true means that no
// record matched; sorting by h_id makes the lowest id win when several do.
QSharedPointer<CHIntent> CHIntent::findOne(const QString& className, bool& ok, const QString& member,
                                           const QString& value)
{
    ok = false;
    if (member.isEmpty() || value.isEmpty())
        return QSharedPointer<CHIntent>();
    return findOneWith(className, ok,
                       [&](const CHIntent& o) {
                           return o.makeSearchQuery(member, value, 0, 1, QStringLiteral("h_id"), true, false);
                       });
}

// Takes a condition text instead of member and value; makeConditionSearchQuery turns it into SQL,
// and an empty query from it ends in findOneWith with ok still false.
QSharedPointer<CHIntent> CHIntent::findOne(const QString& className, bool& ok, const QString& condition)
{
    ok = false;
    if (condition.isEmpty())
        return QSharedPointer<CHIntent>();
    return findOneWith(className, ok,
                       [&](const CHIntent& o)
                       { return o.makeConditionSearchQuery(condition, 0, 1, QStringLiteral("h_id"), true); });
}

QSharedPointer<CHIntent> CHIntent::findOne(const QString& className, bool& ok, const QStringList& members,
                                           const QStringList& values)
{
    ok = false;
    if (members.isEmpty() || values.isEmpty())
        return QSharedPointer<CHIntent>();
    return findOneWith(
        className, ok,
        [&](const CHIntent& o)
        { return o.makeSearchQuery(members, values, 0, 1, QStringLiteral("h_id"), true, false); });
}

// Returns a page of matches: start is the number of rows to skip and count the most to return,
// both applied after sorting by sortMember. Unlike findOne, it builds the query on the shared
// prototype, because find_internal makes a new object for each id.
QList<QSharedPointer<CHIntent>> CHIntent::find(const QString& className, bool& ok, const QString& member,
                                               const QString& value, int start, int count,
                                               const QString& sortMember, bool ascending)
{
    ok = false;
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype || member.isEmpty() || value.isEmpty())
        return QList<QSharedPointer<CHIntent>>();
    const QString query =
        prototype->makeSearchQuery(member, value, start, count, sortMember, ascending, false);
    if (query.isEmpty())
        return QList<QSharedPointer<CHIntent>>();
    return find_internal(className, query, ok);
}

QList<QSharedPointer<CHIntent>> CHIntent::find(const QString& className, bool& ok, const QStringList& members,
                                               const QStringList& values, int start, int count,
                                               const QString& sortMember, bool ascending)
{
    ok = false;
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype || members.isEmpty() || values.isEmpty())
        return QList<QSharedPointer<CHIntent>>();
    const QString query =
        prototype->makeSearchQuery(members, values, start, count, sortMember, ascending, false);
    // Returning here keeps ok false, so a search that could not be written differs from one that
    // found nothing.
    if (query.isEmpty())
        return QList<QSharedPointer<CHIntent>>();
    return find_internal(className, query, ok);
}

// The condition form differs from the other two only in how the query is built; paging, order and
// the meaning of ok are the same.
QList<QSharedPointer<CHIntent>> CHIntent::find(const QString& className, bool& ok, const QString& condition,
                                               int start, int count, const QString& sortMember,
                                               bool ascending)
{
    ok = false;
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype || condition.isEmpty())
        return QList<QSharedPointer<CHIntent>>();
    const QString query = prototype->makeConditionSearchQuery(condition, start, count, sortMember, ascending);
    if (query.isEmpty())
        return QList<QSharedPointer<CHIntent>>();
    return find_internal(className, query, ok);
}

// Pages through a whole class without a condition. The query is written here, so it has to select
// the id as its first column, which is where find_internal reads it.
QList<QSharedPointer<CHIntent>> CHIntent::all(const QString& className, bool& ok, int start, int count,
                                              const QString& sortMember, bool ascending)
{
    ok = false;
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype)
        return QList<QSharedPointer<CHIntent>>();
    const QString order = prototype->sortOrderString(sortMember, ascending);
    // SQLite's two-number LIMIT takes the offset first: start 20 and count 10 give "LIMIT 20, 10",
    // the 21st to the 30th row. A negative count means no upper limit. The two-string arg fills %1
    // and %2 together, which leaves %3 as the next place for the numbers.
    const QString query = start == 0 ? QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 %2 LIMIT %3")
                                           .arg(ident(className), order)
                                           .arg(count)
                                     : QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 %2 LIMIT %3, %4")
                                           .arg(ident(className), order)
                                           .arg(start)
                                           .arg(count);
    return find_internal(className, query, ok);
}

// Returns the record with the lowest h_id. It goes through all, which loads up to 9999 records
// before the first is picked. An empty table gives null with ok true.
QSharedPointer<CHIntent> CHIntent::findFirst(const QString& className, bool& ok)
{
    const QList<QSharedPointer<CHIntent>> list = all(className, ok, 0, 9999, QStringLiteral("h_id"), true);
    return list.isEmpty() ? QSharedPointer<CHIntent>() : list.first();
}
