#ifndef WYN_HINTENT_DB_P_H
#define WYN_HINTENT_DB_P_H

// Internal helpers shared by the files that define CHIntent's mapping onto
// SQLite (hintent_db*.cpp): identifiers and literals, link rows, the write
// context of one save, and the stored list forms.

#include "hintent.h"

#include "conditionparser.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QLocale>
#include <QSet>

#include <cstdio>
#include <typeinfo>

namespace wynhintentdb
{

inline const QString kListSeparator = QStringLiteral("|$|");
inline const QString kIdColumn = QStringLiteral("h_id_h_LONGLONG");

inline QByteArray latin1(const QString& s)
{
    return s.toLatin1();
}

inline QString timestamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
}

inline bool isPlainIdentifier(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (int i = 0; i < name.size(); ++i)
    {
        const ushort c = name.at(i).unicode();
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

// Table and column names as SQL identifiers: a plain name as it stands, any other
// name in SQLite's identifier quotes, so that no name can change a statement.
inline QString ident(const QString& name)
{
    if (isPlainIdentifier(name))
        return name;
    QString q = name;
    q.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

// A value as an SQL text literal, quoted by SQLite itself.
inline QString literal(const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    char* q = sqlite3_mprintf("%Q", utf8.constData());
    const QString out = QString::fromUtf8(q);
    sqlite3_free(q);
    return out;
}

inline QString limitClause(int start, int count)
{
    if (start == 0)
        return QStringLiteral(" LIMIT %1 ").arg(count);
    return QStringLiteral(" LIMIT %1 , %2").arg(start).arg(count);
}

inline QString realText(double d)
{
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

// Splits a column name at its last "_h_": the type word never holds one.
inline bool splitColumn(const QString& column, QString& member, QString& word)
{
    const int at = column.lastIndexOf(QLatin1String("_h_"));
    if (at < 0)
    {
        member = column;
        word.clear();
        return false;
    }
    member = column.left(at);
    word = column.mid(at + 3);
    return true;
}

// Splits a link key "class_h_member" at its first "_h_": class names hold none.
inline void splitLinkKey(const QString& key, QString& childClass, QString& member)
{
    const int at = key.indexOf(QLatin1String("_h_"));
    childClass = at < 0 ? key : key.left(at);
    member = at < 0 ? QString() : key.mid(at + 3);
}

inline QString linkKey(const CHIntent& child, const QString& member)
{
    return (child.getName() + QLatin1String("_h_") + member).trimmed();
}

// One pending removal of a link row found stale during a write.
struct CStaleLink
{
    int childId;
    QString childClass;
    QString member;
    int parentId;
    QString parentClass;
};

// State of one outermost save or write: the rows that the tree still holds, and the
// stale links, removed only at the end so that a child moved to another member or
// parent of the same tree keeps its row.
struct CWriteContext
{
    QSet<QString> live;
    QList<CStaleLink> stale;
    CHIntent* owner = nullptr;
};
inline thread_local CWriteContext* t_writeContext = nullptr;

inline QString liveKey(const QString& childClass, int id)
{
    return childClass + QLatin1Char('#') + QString::number(id);
}

// Runs one statement with positional values bound in order; prints a failure under prefix.
inline bool runBound(QSharedPointer<CDBConnection>& connection, const QString& sql,
                     const QVariantList& values, const QString& prefix, int* changes = nullptr)
{
    if (!connection)
        return false;
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return false;
    bool ok = true;
    for (int i = 0; ok && i < values.size(); ++i)
    {
        const QVariant& v = values.at(i);
        if (v.userType() == QMetaType::Int || v.userType() == QMetaType::LongLong)
            ok = statement->bindInt64(i + 1, v.toLongLong());
        else
            ok = statement->bindText(i + 1, v.toString());
    }
    ok = ok && statement->execute();
    if (!ok)
        statement->printStatusMsg(prefix);
    else if (changes)
        *changes = connection->changes();
    connection->deleteStatement(&statement);
    return ok;
}

// Runs sql with the named members of object bound in order as ?1, ?2, ...; prints a
// failure under the object's class name.
inline bool runWithMembers(const CHIntent& object, QSharedPointer<CDBConnection>& connection,
                           const QString& sql, const QStringList& names)
{
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return false;
    bool ok = true;
    for (int i = 0; ok && i < names.size(); ++i)
        ok = object.bindValue(names.at(i), i + 1, statement);
    ok = ok && statement->execute();
    if (!ok)
        statement->printStatusMsg(object.getName());
    connection->deleteStatement(&statement);
    return ok;
}

// Removes the children that links (child id -> "class_h_member") name under one
// parent, each with its own rows and sub-tree.
inline bool deleteLinkedChildren(CHIntent& owner, QSharedPointer<CDBConnection>& connection,
                                 const QMultiHash<int, QString>& links, int parentId,
                                 const QString& parentClass)
{
    for (auto it = links.constBegin(); it != links.constEnd(); ++it)
    {
        QString childClass;
        QString member;
        splitLinkKey(it.value(), childClass, member);
        if (!owner.deleteChild(connection, it.key(), childClass, member, parentId, parentClass))
            return false;
    }
    return true;
}

// Deletes the row rowId of className, the link row of the parent that holds it and
// its own link rows.
inline bool deleteRowWithLinks(QSharedPointer<CDBConnection>& connection, const QString& className, int rowId,
                               int attachableId, const QString& attachableType)
{
    if (!attachableType.isEmpty() && attachableId != -1 &&
        !runBound(connection,
                  QStringLiteral("DELETE FROM %1 WHERE parent_id=?1 AND child_id=?2 AND child_type=?3")
                      .arg(ident(attachableType + QLatin1String("_polymorphic"))),
                  QVariantList() << attachableId << rowId << className, className))
        return false;
    return runBound(connection,
                    QStringLiteral("DELETE FROM %1 WHERE parent_id=?1")
                        .arg(ident(className + QLatin1String("_polymorphic"))),
                    QVariantList() << rowId, className) &&
           runBound(connection,
                    QStringLiteral("DELETE FROM %1 WHERE h_id_h_LONGLONG=?1").arg(ident(className)),
                    QVariantList() << rowId, className);
}

struct CLinkRow
{
    int childId;
    QString key;
};

// The link rows of a parent in the order in which they were written.
inline QList<CLinkRow> orderedLinks(QSharedPointer<CDBConnection>& connection, const QString& parentClass,
                                    int parentId)
{
    QList<CLinkRow> rows;
    if (!connection || parentClass.isEmpty() || parentId < 1)
        return rows;
    CDBStatement* statement = connection->createStatement(
        QStringLiteral("SELECT child_id , child_type, child_name FROM  %1 WHERE parent_id=?1 ORDER BY h_id")
            .arg(ident(parentClass + QLatin1String("_polymorphic"))));
    if (!statement)
        return rows;
    if (!statement->bindInt64(1, parentId) || !statement->execute())
    {
        statement->printStatusMsg(parentClass);
        connection->deleteStatement(&statement);
        return rows;
    }
    for (bool row = statement->numColumns() > 0; row; row = statement->nextRow())
    {
        bool ok = false;
        const int id = statement->getInt(0, ok);
        const QString type = statement->getText(1, ok);
        const QString name = statement->getText(2, ok);
        if (id != 0 && !type.isEmpty() && !name.isEmpty())
            rows.append({id, (type + QLatin1String("_h_") + name).trimmed()});
    }
    connection->deleteStatement(&statement);
    return rows;
}

// Calls visit on the child or on each child of a list that one member value holds
// (on none for other kinds), until it returns false.
template <class Visit> bool visitChildren(const QVariant& value, Visit visit)
{
    const int t = value.userType();
    if (t == CHIntent::m_hsharedptr_id)
        return visit(value.value<QSharedPointer<CHIntent>>());
    if (t == CHIntent::m_hintentlist_id)
    {
        for (const QSharedPointer<CHIntent>& child : value.value<QList<QSharedPointer<CHIntent>>>())
        {
            if (!visit(child))
                return false;
        }
    }
    return true;
}

typedef QList<QPair<CHIntent*, QVariantList>> CIdentitySnapshot;
const char* const kIdentityMembers[] = {"h_id", "attachable_id", "attachable_type", "created_at",
                                        "update_at"};

inline void restoreIdentity(const CIdentitySnapshot& snapshot)
{
    for (const auto& entry : snapshot)
    {
        for (int i = 0; i < 5; ++i)
        {
            const QString name = QString::fromLatin1(kIdentityMembers[i]);
            const QVariant& v = entry.second.at(i);
            if (!v.isValid())
                continue;
            if (v.userType() == QMetaType::LongLong)
                entry.first->addModifyMember(name, v.toLongLong());
            else
                entry.first->addModifyMember(name, v.toString());
        }
    }
}

// Reads a stored list text ("a|$|b") back into the list member of kind t; any other
// kind is left alone.
inline void addStoredList(CHIntent& object, const QString& member, int t, const QString& text)
{
    const QStringList parts = text.isEmpty() ? QStringList() : text.split(kListSeparator);
    if (t == QMetaType::QStringList)
    {
        object.addModifyMember(member, parts);
        return;
    }
    QList<qlonglong> wholes;
    QList<double> reals;
    QList<bool> truths;
    for (const QString& p : parts)
    {
        wholes << p.toLongLong(nullptr, 10);
        reals << p.toDouble();
        truths << (p.toLongLong(nullptr, 10) != 0);
    }
    if (t == CHIntent::m_intlist_id)
        object.addModifyMember(member, wholes);
    else if (t == CHIntent::m_doublelist_id)
        object.addModifyMember(member, reals);
    else if (t == CHIntent::m_boollist_id)
        object.addModifyMember(member, truths);
}

// The value of a normalised comparison's right side, or false when it names a member.
inline bool conditionValue(const QString& right, QString& value)
{
    if (!right.startsWith(QLatin1Char('"')))
        return false;
    value = right.mid(1);
    if (value.endsWith(QLatin1Char('"')))
        value.chop(1);
    value.replace(QLatin1String("%20"), QLatin1String(" "));
    return true;
}

inline bool isConnective(const QString& item)
{
    return item == QLatin1String("AND") || item == QLatin1String("OR") || item == QLatin1String("(") ||
           item == QLatin1String(")");
}

} // namespace wynhintentdb

#endif
