// CHIntent's mapping onto SQLite: the stored forms of members and the links of a row.

#include "hintent_db_p.h"

using namespace wynhintentdb;

// ---------------------------------------------------------------- stored forms

bool CHIntent::bindValue(const QString& member, int index, CDBStatement* statement, QVariant* value) const
{
    // A value passed in takes the place of the stored member, so a caller can bind something the
    // object does not hold.
    QVariant* v = value ? value : pr_findMember(member);
    if (!v || !statement)
        return false;
    // Only a single whole number or real number keeps a native SQLite type. The other supported
    // types are bound as text, and an unsupported one returns false without binding.
    const int t = v->userType();
    if (t == QMetaType::LongLong)
        return statement->bindInt64(index, v->toLongLong());
    if (t == QMetaType::Double)
        return statement->bindDouble(index, v->toDouble());
    QString text;
    if (t == QMetaType::Bool)
        text = v->toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    else if (t == QMetaType::QString)
        text = v->toString();
    else if (t == QMetaType::QStringList)
        text = v->toStringList().join(kListSeparator);
    else if (t == m_intlist_id)
    {
        // Lists become one text joined with kListSeparator, so an empty list is stored as an empty
        // text. A list of truth values uses 1 and 0, unlike the TRUE and FALSE of a single one.
        QStringList parts;
        for (qlonglong n : v->value<QList<qlonglong>>())
            parts << QString::number(n);
        text = parts.join(kListSeparator);
    }
    else if (t == m_doublelist_id)
    {
        QStringList parts;
        for (double d : v->value<QList<double>>())
            parts << realText(d);
        text = parts.join(kListSeparator);
    }
    else if (t == m_boollist_id)
    {
        QStringList parts;
        for (bool b : v->value<QList<bool>>())
            parts << (b ? QStringLiteral("1") : QStringLiteral("0"));
        text = parts.join(kListSeparator);
    }
    else if (t == m_hsharedptr_id)
    {
        // A child is represented here by its class name alone; which row it is stands in the link
        // table.
        QSharedPointer<CHIntent> c = v->value<QSharedPointer<CHIntent>>();
        text = c ? c->getName() : QString("");
    }
    else if (t == m_hintentlist_id)
    {
        // The first element's class name stands for the whole list, and an empty list gives an
        // empty text.
        const QList<QSharedPointer<CHIntent>> list = v->value<QList<QSharedPointer<CHIntent>>>();
        text = list.isEmpty() || !list.first() ? QString("") : list.first()->getName();
    }
    else
        return false;
    return statement->bindText(index, text);
}

QMultiHash<int, QString> CHIntent::getChildsFromPolymorphic(QSharedPointer<CDBConnection>& connection,
                                                            const QString& member, const QString& parentClass,
                                                            int parentId)
{
    // A multi-hash is needed because ids are counted per class table: child 3 of one class and
    // child 3 of another can hang on the same parent.
    QMultiHash<int, QString> links;
    if (!connection || parentClass.isEmpty() || parentId < 1)
        return links;
    const QString table = ident(parentClass + QLatin1String("_polymorphic"));
    const QString sql =
        member.isEmpty()
            ? QStringLiteral("SELECT child_id , child_type, child_name FROM  %1 WHERE parent_id=?1")
                  .arg(table)
            : QStringLiteral("SELECT child_id , child_type , child_name FROM  %1 WHERE parent_id=?1 "
                             "AND child_name=?2")
                  .arg(table);
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return links;
    bool ok = statement->bindInt64(1, parentId);
    // The second parameter exists only in the query that filters by member; an empty name reads
    // the links of all the parent's members.
    if (ok && !member.isEmpty())
        ok = statement->bindText(2, member);
    if (!ok || !statement->execute())
    {
        statement->printStatusMsg(m_className);
        connection->deleteStatement(&statement);
        return links;
    }
    if (statement->numColumns() > 0)
    {
        const int idColumn = statement->columnIndex(QStringLiteral("child_id"));
        const int typeColumn = statement->columnIndex(QStringLiteral("child_type"));
        const int nameColumn = statement->columnIndex(QStringLiteral("child_name"));
        // execute() has already stepped to the first row, so reading comes before nextRow().
        do
        {
            bool read = false;
            const int id = statement->getInt(idColumn, read);
            const QString childType = statement->getText(typeColumn, read);
            const QString childName = statement->getText(nameColumn, read);
            // Class and member are joined, for example as Item_h_items, and writeRow takes them
            // apart again with splitLinkKey. Rows with id 0 or without a class or member name are
            // skipped.
            if (id != 0 && !childType.isEmpty() && !childName.isEmpty())
                links.insert(id, (childType + QLatin1String("_h_") + childName).trimmed());
        } while (statement->nextRow());
    }
    connection->deleteStatement(&statement);
    return links;
}
