// CHIntent's mapping onto SQLite: loading a row and its children.

#include "hintent_db_p.h"

using namespace wynhintentdb;

// ---------------------------------------------------------------- loading

int CHIntent::loadRow(QSharedPointer<CDBConnection>& connection)
{
    bool ok = false;
    // The object's own h_id says which row to read, so it must be set before the call, as is done
    // for each child below.
    const int rowId = gi(QStringLiteral("h_id"), ok);
    // The id is bound, so that the connection prepares this text once per class.
    CDBStatement* statement = connection->createStatement(
        QStringLiteral("SELECT * FROM %1 WHERE h_id_h_LONGLONG  = ?1").arg(ident(m_className)));
    if (!statement)
        return 0;
    if (!statement->bindInt64(1, rowId) || !statement->execute())
    {
        statement->printStatusMsg(QString());
        connection->deleteStatement(&statement);
        return 0;
    }
    // No columns is taken as no row with this id: the members stay as they were and the caller
    // gets 0.
    if (statement->numColumns() == 0)
    {
        connection->deleteStatement(&statement);
        return 0;
    }
    for (bool row = true; row; row = statement->nextRow())
    {
        for (int i = 0; i < statement->numColumns(); ++i)
        {
            QString member;
            QString word;
            // The column name carries both the member and its type: h_id_h_LONGLONG is cut at the
            // last _h_ into h_id and LONGLONG.
            splitColumn(statement->columnName(i), member, word);
            if (!hasMember(member))
                continue;
            bool read = false;
            if (word == QLatin1String("LONGLONG"))
                addModifyMember(member, qlonglong(statement->getInt64(i, read)));
            else if (word == QLatin1String("DOUBLE"))
                addModifyMember(member, statement->getDouble(i, read));
            else if (word == QLatin1String("BOOL"))
                addModifyMember(member, statement->getText(i, read) == QLatin1String("TRUE"));
            else if (word == QLatin1String("STRING"))
                addModifyMember(member, statement->getText(i, read));
            else if (word == QLatin1String("STRINGLIST") || word == QLatin1String("INTLIST") ||
                     word == QLatin1String("DOUBLELIST") || word == QLatin1String("BOOLLIST"))
                addStoredList(*this, member, stringToType(word), statement->getText(i, read));
            else if (word == QLatin1String("HINTENT"))
            {
                // The column text names the class of a single child. Only a bare object is put in
                // place here; the link loop below finds it and loads its row.
                CHIntent* made = factory(statement->getText(i, read), false);
                if (made)
                {
                    addModifyMember(member, static_cast<const CHIntent*>(made), false);
                    delete made;
                }
            }
            else if (word == QLatin1String("HINTENTLIST"))
                addModifyMember(member, QList<QSharedPointer<CHIntent>>(), false);
        }
    }
    // Released before the recursion, since a child of the same class asks the connection for the
    // same SQL text.
    connection->deleteStatement(&statement);

    // Children in the order they were stored, so that lists read back as they were saved.
    for (const CLinkRow& link : orderedLinks(connection, m_className, rowId))
    {
        QString childClass;
        QString member;
        splitLinkKey(link.key, childClass, member);
        QVariant* v = pr_findMember(member);
        if (!v)
            continue;
        // A single child is filled in place through its shared pointer, so it needs an object,
        // such as the one made from the HINTENT column; a null one is skipped.
        if (v->userType() == m_hsharedptr_id)
        {
            QSharedPointer<CHIntent> child = v->value<QSharedPointer<CHIntent>>();
            if (!child)
                continue;
            child->addModifyMember(QStringLiteral("h_id"), link.childId);
            child->loadRow(connection);
        }
        else if (v->userType() == m_hintentlist_id)
        {
            CHIntent* made = factory(childClass, false);
            // A list child is created from the class in its link row. If factory yields nothing or
            // another class, loading stops with 0, though what was added so far stays on the
            // object.
            if (!made || made->getName() != childClass)
            {
                delete made;
                return 0;
            }
            made->addModifyMember(QStringLiteral("h_id"), link.childId);
            // Loaded in full before the append, because made is deleted straight after it.
            made->loadRow(connection);
            append(member, static_cast<const CHIntent*>(made), false);
            delete made;
        }
    }
    return rowId;
}
