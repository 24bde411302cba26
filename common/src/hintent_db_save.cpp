// CHIntent's mapping onto SQLite: the compliance check, saving and updating.

#include "hintent_db_p.h"

using namespace wynhintentdb;

// ---------------------------------------------------------------- compliance, save, update

bool CHIntent::checkActiveRecordCompliant() const
{
    QSharedPointer<CHIntent> prototype = getRegisteredClass(m_className);
    if (!prototype)
    {
        std::printf("Save failed : class %s is not registered with CHIntent\n",
                    latin1(m_className).constData());
        return false;
    }
    const QStringList registered = prototype->getMemberList();
    QStringList current = getMemberList();
    if (registered.isEmpty())
        return current.isEmpty();
    if (registered.size() != current.size())
    {
        std::printf("%s",
                    latin1(QStringLiteral("Save failed : Original registered members list:\n %1 \n Current "
                                          "saveing members list: \n %2 \n")
                               .arg(registered.join("\n"), current.join("\n")))
                        .constData());
        return false;
    }
    for (const QString& name : registered)
    {
        // Equal counts are not enough: an object with members a and c, checked against registered
        // a and b, passes the size test and is stopped here at b. A whole number stored in a
        // member registered as a real number fails on its type.
        if (!hasMember(name) || type(name) != prototype->type(name))
        {
            std::printf(
                "Save failed : %s registered member %s type is different from the saving member type\n",
                latin1(m_className).constData(), latin1(name).constData());
            return false;
        }
        bool ok = false;
        if (type(name) == m_hsharedptr_id)
        {
            // A single child must be present and comply with its own registered class, so the
            // check runs down the whole tree before a row is written.
            QSharedPointer<CHIntent> child = gh(name, ok);
            if (!child || !child->checkActiveRecordCompliant())
                return false;
        }
        else if (type(name) == m_hintentlist_id)
        {
            const QList<QSharedPointer<CHIntent>> list = ghl(name, ok);
            for (int i = 0; i < list.size(); ++i)
            {
                if (list.at(i)->checkActiveRecordCompliant())
                    continue;
                // The message is printed only when the failing element's dynamic type differs from
                // that of the first one; the result is false in both cases.
                const CHIntent& firstElement = *list.first();
                const CHIntent& failing = *list.at(i);
                const char* first = typeid(firstElement).name();
                const char* here = typeid(failing).name();
                if (QByteArray(first) != QByteArray(here))
                    std::printf(
                        "Save failed : HIntent array %s has mismatched objects. Array start with = %s got "
                        "one %s at index %d\n",
                        latin1(name).constData(), first, here, i);
                return false;
            }
        }
        current.removeAll(name);
    }
    return current.isEmpty();
}

// Records this object's identity first and then its children's, depth first. The entries hold raw
// pointers, so the tree must stay alive until the snapshot has been used or dropped.
void CHIntent::collectIdentity(QList<QPair<CHIntent*, QVariantList>>& out)
{
    QVariantList values;
    for (const char* name : kIdentityMembers)
    {
        QVariant* v = pr_findMember(QString::fromLatin1(name));
        values << (v ? *v : QVariant());
    }
    out.append(qMakePair(this, values));
    for (QVariant* v : qAsConst(m_members))
    {
        visitChildren(*v,
                      [&out](const QSharedPointer<CHIntent>& c)
                      {
                          if (c)
                              c->collectIdentity(out);
                          return true;
                      });
    }
}

// Returns the row id, or 0 on failure. An object with an h_id other than -1 already stands for a
// row and goes to update(true); update() sends only h_id -1 back here, so the two cannot call each
// other without end.
int CHIntent::save(int attachableId, QString attachableType)
{
    if (!checkActiveRecordCompliant())
        return 0;
    bool ok = false;
    const int id = gi(QStringLiteral("h_id"), ok);
    if (ok && id != -1)
        return update(true);
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    const int result = save_internal(connection, attachableId, attachableType);
    pool->pushDBConnection(connection, false);
    return result;
}

namespace
{
// Opens and closes the transaction of an outermost save or write, and on failure
// rolls back and gives the tree its identities back.
class COutermost
{
public:
    COutermost(CHIntent* object, QSharedPointer<CDBConnection>& connection, bool outermost)
        : m_object(object), m_connection(connection), m_outermost(outermost)
    {
        if (!outermost)
            return;
        // The earlier context is kept and put back by the destructor, so an outermost write
        // started inside another one gathers its live rows and stale links separately.
        m_previous = t_writeContext;
        t_writeContext = &m_context;
        m_context.owner = object;
    }
    ~COutermost()
    {
        if (m_outermost)
            t_writeContext = m_previous;
    }
    void snapshot(CIdentitySnapshot& s) { m_snapshot = s; }
    CIdentitySnapshot& identity() { return m_snapshot; }
    int fail()
    {
        // Only the outermost level rolls back. Inner levels just return 0, which their callers
        // pass up until it arrives here. The tree must also get its old identity values back,
        // because ids handed out during the write belong to rows the rollback has removed.
        if (m_outermost)
        {
            m_object->rollBack(m_connection);
            restoreIdentity(m_snapshot);
        }
        return 0;
    }

private:
    CHIntent* m_object;
    QSharedPointer<CDBConnection>& m_connection;
    bool m_outermost;
    CWriteContext m_context;
    CWriteContext* m_previous = nullptr;
    CIdentitySnapshot m_snapshot;
};

// Removes the stale links gathered during an outermost write: a child that the tree
// still holds loses only its old link row, any other child its row and sub-tree too.
bool removeStaleLinks(CHIntent* owner, QSharedPointer<CDBConnection>& connection)
{
    CWriteContext* context = t_writeContext;
    if (!context)
        return true;
    const QList<CStaleLink> stale = context->stale;
    context->stale.clear();
    for (const CStaleLink& link : stale)
    {
        if (!owner->deleteChild(connection, link.childId, link.childClass, link.member, link.parentId,
                                link.parentClass))
            return false;
    }
    return true;
}
} // namespace

int CHIntent::save_internal(QSharedPointer<CDBConnection>& connection, int attachableId,
                            const QString& attachableType)
{
    // An empty attachableType marks the root of the tree. Children come through
    // addToPolymorphicTable with the parent's class name, so they join the root's transaction
    // rather than open another.
    const bool outermost = attachableType.isEmpty();
    COutermost guard(this, connection, outermost);
    if (outermost)
    {
        // The identity must be taken before the members below are changed, otherwise a failure
        // would restore the new values. If the transaction does not start, nothing has been
        // changed yet and a plain return is enough.
        collectIdentity(guard.identity());
        if (!sqlTransaction(connection, true))
            return 0;
    }
    addModifyMember(QStringLiteral("attachable_id"), attachableId);
    addModifyMember(QStringLiteral("attachable_type"), attachableType);
    addModifyMember(QStringLiteral("created_at"), timestamp());
    addModifyMember(QStringLiteral("update_at"), timestamp());

    QStringList columns;
    QStringList placeholders;
    QStringList names;
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
    {
        // h_id is left out so that SQLite assigns the row id, which is read back after the insert.
        if (it.key() == QLatin1String("h_id"))
            continue;
        const QString column = makeColumnName(it.key(), it.value());
        if (column.isEmpty())
            continue;
        columns << ident(column);
        // The number is taken before the name is appended: the first stored member gets ?1, the
        // second ?2. Skipped members leave no gap, and names keeps the same order, so its entry 0
        // belongs to ?1.
        placeholders << QStringLiteral("?%1").arg(names.size() + 1);
        names << it.key();
    }
    const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);")
                            .arg(ident(m_className), columns.join(','), placeholders.join(','));
    if (!runWithMembers(*this, connection, sql, names))
        return guard.fail();
    // last_insert_rowid() belongs to the connection and changes with later inserts, so it is read
    // on this same connection before any child or link row is written.
    CDBStatement* statement = connection->createStatement(QStringLiteral("SELECT last_insert_rowid()"));
    if (!statement)
        return guard.fail();
    bool ok = false;
    int id = 0;
    if (!statement->execute() || (id = statement->getInt(0, ok), !ok))
    {
        statement->printStatusMsg(m_className);
        connection->deleteStatement(&statement);
        return guard.fail();
    }
    connection->deleteStatement(&statement);
    addModifyMember(QStringLiteral("h_id"), id);
    if (t_writeContext)
        t_writeContext->live.insert(liveKey(m_className, id));

    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
    {
        if (!visitChildren(*it.value(), [&](QSharedPointer<CHIntent> child)
                           { return addToPolymorphicTable(connection, child, m_className, id, it.key()); }))
            return guard.fail();
    }
    // Stale links go last, when the rows written for the tree are all in the live set, and still
    // inside the transaction. If the removal fails, the commit is skipped and everything is rolled
    // back.
    if (outermost && (!removeStaleLinks(this, connection) || !sqlTransaction(connection, false)))
        return guard.fail();
    return id;
}

bool CHIntent::addToPolymorphicTable(QSharedPointer<CDBConnection>& connection,
                                     QSharedPointer<CHIntent>& child, const QString& parentClass,
                                     int parentId, const QString& memberName)
{
    if (!child)
        return false;
    bool ok = false;
    int childId = child->gi(QStringLiteral("h_id"), ok);
    if (!ok)
        return false;
    if (childId == -1)
    {
        childId = child->save_internal(connection, parentId, parentClass);
        if (childId == 0)
            return false;
    }
    else
    {
        // The child already has a row, so its new owner is set first and the update then writes
        // the owner along with the rest.
        child->addModifyMember(QStringLiteral("attachable_id"), parentId);
        child->addModifyMember(QStringLiteral("attachable_type"), parentClass);
        childId = child->update_internal(connection, true, false);
        if (childId <= 0)
            return false;
    }
    if (t_writeContext)
        t_writeContext->live.insert(liveKey(child->getName(), childId));
    // One row is added per link. A child of class Item with id 3, held in member items of parent 7
    // of class Order, gives (7, 3, Item, items) in Order_polymorphic.
    return runBound(
        connection,
        QStringLiteral("INSERT INTO %1 (parent_id,child_id,child_type,child_name) VALUES(?1,?2,?3,?4);")
            .arg(ident(parentClass + QLatin1String("_polymorphic"))),
        QVariantList() << parentId << childId << child->getName() << memberName, m_className);
}

int CHIntent::update(bool write)
{
    if (!checkActiveRecordCompliant())
        return 0;
    bool ok = false;
    const int id = gi(QStringLiteral("h_id"), ok);
    if (!ok)
        return 0;
    // There is no row yet: writing becomes a first save as a root, while loading has nothing to
    // read and gives 0.
    if (id == -1)
        return write ? save(-1, QString()) : 0;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    const int result = update_internal(connection, write, true);
    pool->pushDBConnection(connection, false);
    return result;
}

int CHIntent::update_internal(QSharedPointer<CDBConnection>& connection, bool write, bool outermost)
{
    return write ? writeRow(connection, outermost) : loadRow(connection);
}

bool CHIntent::reconcileChild(QSharedPointer<CDBConnection>& connection, QSharedPointer<CHIntent> child,
                              const QString& member, int rowId, QMultiHash<int, QString>& links)
{
    // An empty slot is passed over here, whereas addToPolymorphicTable treats it as a failure.
    if (!child)
        return true;
    bool ok = false;
    const int childId = child->gi(QStringLiteral("h_id"), ok);
    if (!ok)
        return false;
    const QString key = linkKey(*child, member);
    if (childId == -1)
        return addToPolymorphicTable(connection, child, m_className, rowId, member);
    // links holds the link rows the database has for this member. A match is struck off and only
    // the child's side is rewritten; what remains after all children have been seen is stale.
    if (links.contains(childId, key))
    {
        links.remove(childId, key);
        if (child->update_internal(connection, true, false) <= 0)
            return false;
        if (t_writeContext)
            t_writeContext->live.insert(liveKey(child->getName(), childId));
        return true;
    }
    // The child has a row but is not linked to this member, for instance after a move from another
    // parent, so it also needs a link row.
    return addToPolymorphicTable(connection, child, m_className, rowId, member);
}

int CHIntent::writeRow(QSharedPointer<CDBConnection>& connection, bool outermost)
{
    bool ok = false;
    const int rowId = gi(QStringLiteral("h_id"), ok);
    COutermost guard(this, connection, outermost);
    if (outermost)
    {
        collectIdentity(guard.identity());
        if (!sqlTransaction(connection, true))
            return 0;
    }
    addModifyMember(QStringLiteral("update_at"), timestamp());

    QStringList assignments;
    QStringList names;
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
    {
        const QString column = makeColumnName(it.key(), it.value());
        if (column.isEmpty())
            continue;
        // Here the name is appended first, so names.size() is already the parameter number: the
        // first member gives =?1. save_internal counts before appending and therefore adds 1.
        names << it.key();
        assignments << ident(column) + QStringLiteral("=?%1").arg(names.size());
    }
    const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE h_id_h_LONGLONG='%3'")
                            .arg(ident(m_className), assignments.join(','))
                            .arg(rowId);
    // The change count read below refers to this UPDATE, so no other changing statement may run on
    // the connection in between. SQLite counts matched rows even when the new values equal the old
    // ones.
    if (!runWithMembers(*this, connection, sql, names))
        return guard.fail();
    // The row has gone (removed by someone else, or a rolled-back save): nothing was stored.
    if (connection->changes() == 0)
    {
        std::printf("%s Update failed : no row with h_id %d\n", latin1(m_className).constData(), rowId);
        return guard.fail();
    }
    if (t_writeContext)
        t_writeContext->live.insert(liveKey(m_className, rowId));

    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
    {
        const int t = it.value()->userType();
        if (t != m_hsharedptr_id && t != m_hintentlist_id)
            continue;
        QMultiHash<int, QString> links = getChildsFromPolymorphic(connection, it.key(), m_className, rowId);
        if (!visitChildren(*it.value(), [&](const QSharedPointer<CHIntent>& child)
                           { return reconcileChild(connection, child, it.key(), rowId, links); }))
            return guard.fail();
        for (auto link = links.constBegin(); link != links.constEnd(); ++link)
        {
            QString childClass;
            QString member;
            splitLinkKey(link.value(), childClass, member);
            // Deletion waits until the whole tree is written. If a child moves between parents,
            // the old parent may be handled first, and deleting at once would remove a row the new
            // parent is about to use. Without a context there is no later step, so the link is
            // removed now.
            if (t_writeContext)
                t_writeContext->stale.append({link.key(), childClass, it.key(), rowId, m_className});
            else if (!deleteChild(connection, link.key(), childClass, it.key(), rowId, m_className))
                return guard.fail();
        }
    }
    if (outermost && (!removeStaleLinks(this, connection) || !sqlTransaction(connection, false)))
        return guard.fail();
    return rowId;
}
