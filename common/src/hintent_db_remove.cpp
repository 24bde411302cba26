// CHIntent's mapping onto SQLite: removing rows and their children.

#include "hintent_db_p.h"

using namespace wynhintentdb;

// ---------------------------------------------------------------- removing

bool CHIntent::deleteChild(QSharedPointer<CDBConnection>& connection, int childId, const QString& childClass,
                           const QString& memberName, int parentId, const QString& parentClass)
{
    // A child that the tree being written still holds elsewhere keeps its row.
    const bool live = t_writeContext && t_writeContext->live.contains(liveKey(childClass, childId));
    // For a live child only the link row at the end is deleted, not its row or sub-tree. When
    // t_writeContext is null, no child counts as live.
    if (!live)
    {
        // Goes depth first: deleteLinkedChildren calls deleteChild again for each link of this
        // child, and each of those calls ends by deleting its own link row, so the child's link
        // table needs no separate delete.
        if (!deleteLinkedChildren(*this, connection,
                                  getChildsFromPolymorphic(connection, QString(), childClass, childId),
                                  childId, childClass) ||
            !runBound(connection,
                      QStringLiteral("DELETE  FROM %1 WHERE h_id_h_LONGLONG=?1").arg(ident(childClass)),
                      QVariantList() << childId, m_className))
            return false;
    }
    // child_name is part of the match, so the same child linked under another member of this
    // parent keeps that link.
    return runBound(connection,
                    QStringLiteral("DELETE FROM %1 WHERE parent_id=?1 AND child_id=?2 AND child_type=?3 AND "
                                   "child_name=?4")
                        .arg(ident(parentClass + QLatin1String("_polymorphic"))),
                    QVariantList() << parentId << childId << childClass << memberName, m_className);
}

bool CHIntent::remove()
{
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    const bool result = remove_internal(connection, true);
    pool->pushDBConnection(connection, false);
    return result;
}

// Removes the object's tree inside one transaction: only the outermost call begins, commits or
// rolls back, while nested calls share its connection and just report failure upwards. Children
// held in memory go first, then those known only from link rows, then the row itself.
bool CHIntent::remove_internal(QSharedPointer<CDBConnection> connection, bool outermost)
{
    // The identity members are saved before anything changes, as a rollback restores the database
    // but not the objects.
    CIdentitySnapshot snapshot;
    auto fail = [&]()
    {
        if (outermost)
        {
            rollBack(connection);
            restoreIdentity(snapshot);
        }
        return false;
    };
    if (outermost)
    {
        collectIdentity(snapshot);
        if (!sqlTransaction(connection, true))
            return false;
    }
    bool ok = false;
    const int rowId = gi(QStringLiteral("h_id"), ok);
    // Starts as the links stored for this row, and removeChild strikes out each child it has
    // removed. With links to 4 and 7 and only 4 in memory, 7 is left for deleteLinkedChildren.
    QMultiHash<int, QString> links;
    if (rowId >= 1)
        links = getChildsFromPolymorphic(connection, QString(), m_className, rowId);

    auto removeChild = [&](const QSharedPointer<CHIntent>& child, const QString& member)
    {
        bool read = false;
        const int childId = child ? child->gi(QStringLiteral("h_id"), read) : 0;
        if (!child || childId <= 0)
            return true;
        if (!child->remove_internal(connection, false))
            return false;
        links.remove(childId, linkKey(*child, member));
        return true;
    };
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
    {
        if (!visitChildren(*it.value(), [&](const QSharedPointer<CHIntent>& child)
                           { return removeChild(child, it.key()); }))
            return fail();
    }
    if (!deleteLinkedChildren(*this, connection, links, rowId, m_className))
        return fail();
    // An object without a stored id has no row of its own to delete, but its children in memory
    // have still been removed above.
    if (rowId >= 1)
    {
        bool read = false;
        if (!deleteRowWithLinks(connection, m_className, rowId, gi(QStringLiteral("attachable_id"), read),
                                gs(QStringLiteral("attachable_type"), read)))
            return fail();
    }
    // Comes after the deletes, which still read attachable_id and attachable_type from the
    // members.
    addDefaultMembers();
    if (outermost)
    {
        if (!sqlTransaction(connection, false))
            return fail();
    }
    return true;
}

bool CHIntent::remove(const QString& className, const QString& key, const QString& value)
{
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype)
        return false;
    // The prototype stands in for the class, so the matching objects are not loaded. One call
    // takes at most the 9999 matching rows with the lowest ids.
    return executeRemoveQuery(
        prototype, prototype->makeSearchQuery(key, value, 0, 9999, QStringLiteral("h_id"), true, true));
}

bool CHIntent::remove(const QString& className, const QStringList& keys, const QStringList& values)
{
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype)
        return false;
    return executeRemoveQuery(
        prototype, prototype->makeSearchQuery(keys, values, 0, 9999, QStringLiteral("h_id"), true, true));
}

bool CHIntent::removeAll(const QString& className)
{
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype)
        return false;
    // There is no WHERE and no LIMIT, so the whole table is taken in one call.
    return executeRemoveQuery(prototype,
                              QStringLiteral("SELECT h_id_h_LONGLONG FROM %1").arg(ident(className)));
}

bool CHIntent::executeRemoveQuery(QSharedPointer<CHIntent> prototype, const QString& idQuery)
{
    if (idQuery.isEmpty() || !prototype)
        return false;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    if (!connection || !connection->isIntialized())
        return false;
    const bool result = prototype->remove_internal(connection, idQuery);
    pool->pushDBConnection(connection, false);
    return result;
}

bool CHIntent::remove_internal(QSharedPointer<CDBConnection>& connection, const QString& idQuery)
{
    CDBStatement* statement = connection->createStatement(idQuery);
    if (!statement)
        return false;
    if (!statement->execute())
    {
        statement->printStatusMsg(QString());
        connection->deleteStatement(&statement);
        return false;
    }
    // A query that matches nothing ends here and returns false, the same result as a failed one.
    if (statement->numColumns() == 0)
    {
        connection->deleteStatement(&statement);
        return false;
    }
    struct CRow
    {
        int id;
        int attachableId;
        QString attachableType;
    };
    // Rows are read first: deleting from a table that an open query still walks is
    // not defined in SQLite.
    QList<CRow> rows;
    do
    {
        // The preset -1 and empty type make deleteRowWithLinks pass over the parent's link table
        // when the query did not select the link columns.
        CRow row{0, -1, QString()};
        for (int i = 0; i < statement->numColumns(); ++i)
        {
            const QString name = statement->columnName(i);
            bool ok = false;
            // Column names carry a type suffix, as in h_id_h_LONGLONG, hence contains. The text
            // attachable_id_h_LONGLONG does not hold h_id, so the tests do not overlap.
            if (name.contains(QLatin1String("h_id")))
                row.id = statement->getInt(i, ok);
            else if (name.contains(QLatin1String("attachable_id")))
                row.attachableId = statement->getInt(i, ok);
            else if (name.contains(QLatin1String("attachable_type")))
                row.attachableType = statement->getText(i, ok);
        }
        rows << row;
    } while (statement->nextRow());
    connection->deleteStatement(&statement);

    // One transaction spans all the rows: a failure on the last one also undoes the removal of the
    // first.
    if (!sqlTransaction(connection, true))
        return false;
    for (const CRow& row : rows)
    {
        if (row.id < 1)
            continue;
        // Works from link rows alone, without building objects. The children must go before
        // deleteRowWithLinks, which wipes the link rows that name them.
        if (!deleteLinkedChildren(*this, connection,
                                  getChildsFromPolymorphic(connection, QString(), m_className, row.id),
                                  row.id, m_className) ||
            !deleteRowWithLinks(connection, m_className, row.id, row.attachableId, row.attachableType))
        {
            rollBack(connection);
            return false;
        }
    }
    return sqlTransaction(connection, false);
}
