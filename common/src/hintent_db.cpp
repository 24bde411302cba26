// CHIntent: the active-record mapping onto SQLite. Table scheme, saving, updating,
// removing, loading, id queries, finding and joining.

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

namespace
{
const QString kListSeparator = QStringLiteral("|$|");
const QString kIdColumn = QStringLiteral("h_id_h_LONGLONG");

QByteArray latin1(const QString& s)
{
    return s.toLatin1();
}

QString timestamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
}

bool isPlainIdentifier(const QString& name)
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
QString ident(const QString& name)
{
    if (isPlainIdentifier(name))
        return name;
    QString q = name;
    q.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

// A value as an SQL text literal, quoted by SQLite itself.
QString literal(const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    char* q = sqlite3_mprintf("%Q", utf8.constData());
    const QString out = QString::fromUtf8(q);
    sqlite3_free(q);
    return out;
}

QString limitClause(int start, int count)
{
    if (start == 0)
        return QStringLiteral(" LIMIT %1 ").arg(count);
    return QStringLiteral(" LIMIT %1 , %2").arg(start).arg(count);
}

QString realText(double d)
{
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

// Splits a column name at its last "_h_": the type word never holds one.
bool splitColumn(const QString& column, QString& member, QString& word)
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
void splitLinkKey(const QString& key, QString& childClass, QString& member)
{
    const int at = key.indexOf(QLatin1String("_h_"));
    childClass = at < 0 ? key : key.left(at);
    member = at < 0 ? QString() : key.mid(at + 3);
}

QString linkKey(const CHIntent& child, const QString& member)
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
thread_local CWriteContext* t_writeContext = nullptr;

QString liveKey(const QString& childClass, int id)
{
    return childClass + QLatin1Char('#') + QString::number(id);
}

// Runs one statement with positional values bound in order; prints a failure under prefix.
bool runBound(QSharedPointer<CDBConnection>& connection, const QString& sql, const QVariantList& values,
              const QString& prefix, int* changes = nullptr)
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
bool runWithMembers(const CHIntent& object, QSharedPointer<CDBConnection>& connection, const QString& sql,
                    const QStringList& names)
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
bool deleteLinkedChildren(CHIntent& owner, QSharedPointer<CDBConnection>& connection,
                          const QMultiHash<int, QString>& links, int parentId, const QString& parentClass)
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
bool deleteRowWithLinks(QSharedPointer<CDBConnection>& connection, const QString& className, int rowId,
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
QList<CLinkRow> orderedLinks(QSharedPointer<CDBConnection>& connection, const QString& parentClass,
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

void restoreIdentity(const CIdentitySnapshot& snapshot)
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
} // namespace

namespace
{
// Reads a stored list text ("a|$|b") back into the list member of kind t; any other
// kind is left alone.
void addStoredList(CHIntent& object, const QString& member, int t, const QString& text)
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
} // namespace

// ---------------------------------------------------------------- scheme

namespace
{
QString typeWord(int t)
{
    switch (t)
    {
    case QMetaType::LongLong:
        return QStringLiteral("LONGLONG");
    case QMetaType::Bool:
        return QStringLiteral("BOOL");
    case QMetaType::Double:
        return QStringLiteral("DOUBLE");
    case QMetaType::QString:
        return QStringLiteral("STRING");
    case QMetaType::QStringList:
        return QStringLiteral("STRINGLIST");
    default:
        break;
    }
    if (t == CHIntent::m_hsharedptr_id)
        return QStringLiteral("HINTENT");
    if (t == CHIntent::m_intlist_id)
        return QStringLiteral("INTLIST");
    if (t == CHIntent::m_doublelist_id)
        return QStringLiteral("DOUBLELIST");
    if (t == CHIntent::m_boollist_id)
        return QStringLiteral("BOOLLIST");
    if (t == CHIntent::m_hintentlist_id)
        return QStringLiteral("HINTENTLIST");
    return QString();
}
} // namespace

QString CHIntent::makeColumnName(const QString& member, QVariant* value) const
{
    QVariant* v = value ? value : pr_findMember(member);
    if (!v)
        return QString("");
    const QString word = typeWord(v->userType());
    if (word.isEmpty())
        return QString("");
    return member + QLatin1String("_h_") + word;
}

QString CHIntent::makeColumnType(const QString& member, QVariant* value) const
{
    QVariant* v = value ? value : pr_findMember(member);
    QString columnType;
    if (v)
    {
        const int t = v->userType();
        if (t == QMetaType::LongLong)
            columnType = member == QLatin1String("h_id") ? QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")
                                                         : QStringLiteral("INTEGER");
        else if (t == QMetaType::Bool)
            columnType = QStringLiteral("VARCHAR(6)");
        else if (t == QMetaType::Double)
            columnType = QStringLiteral("DOUBLE");
        else if (!typeWord(t).isEmpty())
            columnType = QStringLiteral("TEXT");
    }
    if (m_primaryKeys.contains(member, Qt::CaseSensitive))
        columnType += QLatin1String(" NOT NULL");
    return columnType;
}

int CHIntent::stringToType(const QString& word)
{
    const QString w = word.trimmed().toUpper();
    if (w == QLatin1String("LONGLONG"))
        return QMetaType::LongLong;
    if (w == QLatin1String("BOOL"))
        return QMetaType::Bool;
    if (w == QLatin1String("DOUBLE"))
        return QMetaType::Double;
    if (w == QLatin1String("STRING"))
        return QMetaType::QString;
    if (w == QLatin1String("STRINGLIST"))
        return QMetaType::QStringList;
    if (w == QLatin1String("HINTENT"))
        return m_hsharedptr_id;
    if (w == QLatin1String("INTLIST"))
        return m_intlist_id;
    if (w == QLatin1String("DOUBLELIST"))
        return m_doublelist_id;
    if (w == QLatin1String("BOOLLIST"))
        return m_boollist_id;
    if (w == QLatin1String("HINTENTLIST"))
        return m_hintentlist_id;
    return 0;
}

bool CHIntent::executeStatement(QSharedPointer<CDBConnection>& connection, const QString& sql,
                                bool rollBackOnFailure)
{
    if (!connection || sql.isEmpty())
        return false;
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return false;
    if (statement->execute())
    {
        connection->deleteStatement(&statement);
        return true;
    }
    statement->printStatusMsg(m_className);
    connection->deleteStatement(&statement);
    if (rollBackOnFailure)
        rollBack(connection);
    return false;
}

bool CHIntent::sqlTransaction(QSharedPointer<CDBConnection>& connection, bool begin)
{
    return executeStatement(connection, begin ? QStringLiteral("BEGIN") : QStringLiteral("COMMIT"), false);
}

bool CHIntent::rollBack(QSharedPointer<CDBConnection>& connection)
{
    return executeStatement(connection, QStringLiteral("ROLLBACK"), false);
}

int CHIntent::migrationCheck(QSharedPointer<CDBConnection>& connection)
{
    CDBStatement* statement =
        connection->createStatement(QStringLiteral("pragma table_info( %1 )").arg(ident(m_className)));
    if (!statement)
        return 0;
    if (!statement->execute())
    {
        connection->deleteStatement(&statement);
        return 0;
    }
    if (statement->numColumns() == 0)
    {
        connection->deleteStatement(&statement);
        return 0;
    }
    QStringList missing = getMemberList();
    QStringList openKeys = m_primaryKeys;
    QStringList notNullColumns;
    const int nameColumn = statement->columnIndex(QStringLiteral("name"));
    const int notNullColumn = statement->columnIndex(QStringLiteral("notnull"));
    for (bool row = true; row; row = statement->nextRow())
    {
        bool ok = false;
        const QString column = statement->getText(nameColumn, ok);
        const bool notNull = statement->getInt(notNullColumn, ok) != 0;
        QString member;
        QString word;
        splitColumn(column, member, word);
        if (missing.contains(member))
        {
            missing.removeAll(member);
            if (stringToType(word) != type(member))
                std::printf("Error %s data mismatch for variable %s got %s type from table\n",
                            latin1(m_className).constData(), latin1(member).constData(),
                            latin1(word).constData());
        }
        if (notNull)
        {
            openKeys.removeAll(member);
            notNullColumns << column;
        }
    }
    connection->deleteStatement(&statement);

    for (const QString& member : missing)
    {
        const QString sql =
            QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3 DEFAULT 0")
                .arg(ident(m_className), ident(makeColumnName(member)), makeColumnType(member));
        if (!executeStatement(connection, sql, false))
            return 1;
    }
    if (openKeys.isEmpty())
        return 2;
    if (!executeStatement(
            connection, QStringLiteral("DROP INDEX IF EXISTS %1").arg(ident(m_className + "_index")), false))
        return 1;
    QStringList columns;
    for (const QString& key : openKeys)
    {
        if (hasMember(key))
            columns << ident(makeColumnName(key));
    }
    for (const QString& c : notNullColumns)
        columns << ident(c);
    const QString sql =
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS %1 ON %2 (%3)")
            .arg(ident(m_className + "_index"), ident(m_className), columns.join(QLatin1Char(',')));
    return executeStatement(connection, sql, false) ? 2 : 1;
}

bool CHIntent::createTable()
{
    QSharedPointer<CDBConnection> connection = CDBConnectionPool::getInstance()->popDBConnection();
    if (!connection)
        return false;
    if (!sqlTransaction(connection, true))
        return false;
    if (!createTableOn(connection))
    {
        rollBack(connection);
        return false;
    }
    if (!sqlTransaction(connection, false))
        return false;
    CDBConnectionPool::getInstance()->pushDBConnection(connection, false);
    return true;
}

// The class's tables and indexes, inside the caller's transaction on connection.
bool CHIntent::createTableOn(QSharedPointer<CDBConnection>& connection)
{
    const int check = migrationCheck(connection);
    if (check == 1)
        return false;
    if (check == 0)
    {
        QStringList columns;
        QStringList keyColumns;
        for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it)
        {
            const QString column = makeColumnName(it.key(), it.value());
            if (column.isEmpty())
                continue;
            columns << ident(column) + QLatin1Char(' ') + makeColumnType(it.key(), it.value());
            if (m_primaryKeys.contains(it.key(), Qt::CaseSensitive))
                keyColumns << ident(column);
        }
        const QString table = ident(m_className);
        if (!executeStatement(
                connection,
                QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(table, columns.join(',')), false))
            return false;
        if (!keyColumns.isEmpty() &&
            !executeStatement(connection,
                              QStringLiteral("CREATE UNIQUE INDEX %1 ON %2 (%3)")
                                  .arg(ident(m_className + "_index"), table, keyColumns.join(',')),
                              false))
            return false;
        const QString links = ident(m_className + "_polymorphic");
        if (!executeStatement(connection,
                              QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ( h_id INTEGER PRIMARY KEY "
                                             "AUTOINCREMENT,parent_id INTEGER NOT NULL,child_id INTEGER NOT "
                                             "NULL,child_type TEXT NOT NULL,child_name TEXT NOT NULL)")
                                  .arg(links),
                              false))
            return false;
        const char* const indexes[][2] = {{"_index_ONE", "( parent_id ,child_name)"},
                                          {"_index_TWO", "( parent_id )"},
                                          {"_index_THREE", "( parent_id ,child_id,child_type)"}};
        for (const auto& index : indexes)
        {
            if (!executeStatement(
                    connection,
                    QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 %3")
                        .arg(ident(m_className + QLatin1String(index[0])), links, QLatin1String(index[1])),
                    false))
                return false;
        }
    }
    return true;
}

// Every registered table in one transaction, so a new database costs one
// durable commit rather than one per class; a class that fails is rolled
// back alone to its savepoint and the others are kept.
bool CHIntent::initializeDataBase()
{
    if (!mp_registeredClasses)
        return true;
    QSharedPointer<CDBConnection> connection = CDBConnectionPool::getInstance()->popDBConnection();
    if (!connection)
        return false;
    CHIntent runner{QString()};
    if (!runner.sqlTransaction(connection, true))
        return false;
    bool all = true;
    for (auto it = mp_registeredClasses->constBegin(); it != mp_registeredClasses->constEnd(); ++it)
    {
        if (!it.value() || !it.value()->isActiveRecord())
            continue;
        const bool saved =
            runner.executeStatement(connection, QStringLiteral("SAVEPOINT create_table"), false);
        if (saved && it.value()->createTableOn(connection))
        {
            runner.executeStatement(connection, QStringLiteral("RELEASE create_table"), false);
            continue;
        }
        if (saved)
        {
            runner.executeStatement(connection, QStringLiteral("ROLLBACK TO create_table"), false);
            runner.executeStatement(connection, QStringLiteral("RELEASE create_table"), false);
        }
        std::printf("Error creating table for class %s\n", latin1(it.value()->getName()).constData());
        all = false;
    }
    if (!runner.sqlTransaction(connection, false))
    {
        runner.rollBack(connection);
        return false;
    }
    CDBConnectionPool::getInstance()->pushDBConnection(connection, false);
    return all;
}

QStringList CHIntent::getTableList()
{
    QStringList tables;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement =
        connection->createStatement(QStringLiteral("SELECT Name FROM sqlite_master WHERE type = 'table'"));
    if (!statement)
        return tables;
    if (!statement->execute())
        statement->printStatusMsg(QStringLiteral("sqlite_master"));
    else
    {
        for (bool row = statement->numColumns() > 0; row; row = statement->nextRow())
        {
            bool ok = false;
            tables << statement->getText(statement->columnIndex(QStringLiteral("name")), ok);
        }
    }
    connection->deleteStatement(&statement);
    pool->pushDBConnection(connection, false);
    return tables;
}

bool CHIntent::dropTables(const QStringList& tables)
{
    bool all = true;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    for (const QString& table : tables)
    {
        QSharedPointer<CDBConnection> connection = pool->popDBConnection();
        if (!runBound(connection, QStringLiteral("DROP TABLE %1").arg(ident(table)), QVariantList(), table))
            all = false;
        pool->pushDBConnection(connection, false);
    }
    return all;
}

int CHIntent::recordCount(const QString& className)
{
    if (className.isEmpty() || !isClassRegistered(className))
        return -1;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement =
        connection->createStatement(QStringLiteral("SELECT Count(*) FROM %1").arg(ident(className)));
    if (!statement)
        return -1;
    int count = -1;
    if (!statement->execute())
        statement->printStatusMsg(QString());
    else if (statement->numColumns() == 1)
    {
        bool ok = false;
        count = statement->getInt(0, ok);
    }
    connection->deleteStatement(&statement);
    pool->pushDBConnection(connection, false);
    return count;
}

// ---------------------------------------------------------------- stored forms

bool CHIntent::bindValue(const QString& member, int index, CDBStatement* statement, QVariant* value) const
{
    QVariant* v = value ? value : pr_findMember(member);
    if (!v || !statement)
        return false;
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
        QSharedPointer<CHIntent> c = v->value<QSharedPointer<CHIntent>>();
        text = c ? c->getName() : QString("");
    }
    else if (t == m_hintentlist_id)
    {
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
        do
        {
            bool read = false;
            const int id = statement->getInt(idColumn, read);
            const QString childType = statement->getText(typeColumn, read);
            const QString childName = statement->getText(nameColumn, read);
            if (id != 0 && !childType.isEmpty() && !childName.isEmpty())
                links.insert(id, (childType + QLatin1String("_h_") + childName).trimmed());
        } while (statement->nextRow());
    }
    connection->deleteStatement(&statement);
    return links;
}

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
    const bool outermost = attachableType.isEmpty();
    COutermost guard(this, connection, outermost);
    if (outermost)
    {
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
        if (it.key() == QLatin1String("h_id"))
            continue;
        const QString column = makeColumnName(it.key(), it.value());
        if (column.isEmpty())
            continue;
        columns << ident(column);
        placeholders << QStringLiteral("?%1").arg(names.size() + 1);
        names << it.key();
    }
    const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);")
                            .arg(ident(m_className), columns.join(','), placeholders.join(','));
    if (!runWithMembers(*this, connection, sql, names))
        return guard.fail();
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
        child->addModifyMember(QStringLiteral("attachable_id"), parentId);
        child->addModifyMember(QStringLiteral("attachable_type"), parentClass);
        childId = child->update_internal(connection, true, false);
        if (childId <= 0)
            return false;
    }
    if (t_writeContext)
        t_writeContext->live.insert(liveKey(child->getName(), childId));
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
    if (!child)
        return true;
    bool ok = false;
    const int childId = child->gi(QStringLiteral("h_id"), ok);
    if (!ok)
        return false;
    const QString key = linkKey(*child, member);
    if (childId == -1)
        return addToPolymorphicTable(connection, child, m_className, rowId, member);
    if (links.contains(childId, key))
    {
        links.remove(childId, key);
        if (child->update_internal(connection, true, false) <= 0)
            return false;
        if (t_writeContext)
            t_writeContext->live.insert(liveKey(child->getName(), childId));
        return true;
    }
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
        names << it.key();
        assignments << ident(column) + QStringLiteral("=?%1").arg(names.size());
    }
    const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE h_id_h_LONGLONG='%3'")
                            .arg(ident(m_className), assignments.join(','))
                            .arg(rowId);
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

// ---------------------------------------------------------------- loading

int CHIntent::loadRow(QSharedPointer<CDBConnection>& connection)
{
    bool ok = false;
    const int rowId = gi(QStringLiteral("h_id"), ok);
    CDBStatement* statement = connection->createStatement(
        QStringLiteral("SELECT * FROM %1 WHERE h_id_h_LONGLONG  = '%2'").arg(ident(m_className)).arg(rowId));
    if (!statement)
        return 0;
    if (!statement->execute())
    {
        statement->printStatusMsg(QString());
        connection->deleteStatement(&statement);
        return 0;
    }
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
            if (!made || made->getName() != childClass)
            {
                delete made;
                return 0;
            }
            made->addModifyMember(QStringLiteral("h_id"), link.childId);
            made->loadRow(connection);
            append(member, static_cast<const CHIntent*>(made), false);
            delete made;
        }
    }
    return rowId;
}

// ---------------------------------------------------------------- removing

bool CHIntent::deleteChild(QSharedPointer<CDBConnection>& connection, int childId, const QString& childClass,
                           const QString& memberName, int parentId, const QString& parentClass)
{
    // A child that the tree being written still holds elsewhere keeps its row.
    const bool live = t_writeContext && t_writeContext->live.contains(liveKey(childClass, childId));
    if (!live)
    {
        if (!deleteLinkedChildren(*this, connection,
                                  getChildsFromPolymorphic(connection, QString(), childClass, childId),
                                  childId, childClass) ||
            !runBound(connection,
                      QStringLiteral("DELETE  FROM %1 WHERE h_id_h_LONGLONG=?1").arg(ident(childClass)),
                      QVariantList() << childId, m_className))
            return false;
    }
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

bool CHIntent::remove_internal(QSharedPointer<CDBConnection> connection, bool outermost)
{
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
    if (rowId >= 1)
    {
        bool read = false;
        if (!deleteRowWithLinks(connection, m_className, rowId, gi(QStringLiteral("attachable_id"), read),
                                gs(QStringLiteral("attachable_type"), read)))
            return fail();
    }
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
        CRow row{0, -1, QString()};
        for (int i = 0; i < statement->numColumns(); ++i)
        {
            const QString name = statement->columnName(i);
            bool ok = false;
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

    if (!sqlTransaction(connection, true))
        return false;
    for (const CRow& row : rows)
    {
        if (row.id < 1)
            continue;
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

// ---------------------------------------------------------------- id queries

QString CHIntent::sortOrderString(const QString& sortMember, bool ascending) const
{
    QString member = sortMember.isEmpty() ? QStringLiteral("h_id") : sortMember;
    if (!hasMember(member))
        member = QStringLiteral("h_id");
    QString column = makeColumnName(member);
    if (column.isEmpty())
        column = kIdColumn;
    return QStringLiteral(" ORDER BY %1 %2").arg(ident(column), ascending ? "ASC" : "DESC");
}

namespace
{
QString selectList(bool withLinks)
{
    return withLinks ? QStringLiteral("h_id_h_LONGLONG,attachable_type_h_STRING,attachable_id_h_LONGLONG")
                     : QStringLiteral("h_id_h_LONGLONG");
}
} // namespace

QString CHIntent::makeSearchQuery(const QString& member, const QString& value, int start, int count,
                                  const QString& sortMember, bool ascending, bool withLinks) const
{
    if (!hasMember(member))
        return QString("");
    const QString column = makeColumnName(member);
    if (column.isEmpty())
        return QString("");
    return QStringLiteral("SELECT %1 FROM %2 WHERE %3 = %4")
               .arg(selectList(withLinks), ident(m_className), ident(column), literal(value)) +
           sortOrderString(sortMember, ascending) + limitClause(start, count);
}

QString CHIntent::makeSearchQuery(const QStringList& members, const QStringList& values, int start, int count,
                                  const QString& sortMember, bool ascending, bool withLinks) const
{
    if (members.isEmpty() || values.isEmpty() || members.size() != values.size())
        return QString("");
    QStringList comparisons;
    for (int i = 0; i < members.size(); ++i)
    {
        if (!hasMember(members.at(i)) || values.at(i).isEmpty())
            continue;
        const QString column = makeColumnName(members.at(i));
        if (column.isEmpty())
            continue;
        comparisons << QStringLiteral("%1 = %2").arg(ident(column), literal(values.at(i)));
    }
    if (comparisons.isEmpty())
        return QString("");
    return QStringLiteral("SELECT %1 FROM %2 WHERE %3")
               .arg(selectList(withLinks), ident(m_className), comparisons.join(QLatin1String(" AND "))) +
           sortOrderString(sortMember, ascending) + limitClause(start, count);
}

namespace
{
// The value of a normalised comparison's right side, or false when it names a member.
bool conditionValue(const QString& right, QString& value)
{
    if (!right.startsWith(QLatin1Char('"')))
        return false;
    value = right.mid(1);
    if (value.endsWith(QLatin1Char('"')))
        value.chop(1);
    value.replace(QLatin1String("%20"), QLatin1String(" "));
    return true;
}

bool isConnective(const QString& item)
{
    return item == QLatin1String("AND") || item == QLatin1String("OR") || item == QLatin1String("(") ||
           item == QLatin1String(")");
}
} // namespace

QString CHIntent::makeConditionSearchQuery(const QString& condition, int start, int count,
                                           const QString& sortMember, bool ascending) const
{
    if (condition.isEmpty())
        return QString("");
    CConditionParser parser(condition);
    const QString normalised = parser.start();
    if (normalised.isEmpty())
        return QString("");
    QStringList tokens;
    for (const QString& item : normalised.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    {
        if (isConnective(item))
        {
            tokens << item;
            continue;
        }
        const QStringList parts = item.split(kListSeparator);
        if (parts.size() < 3)
            return QString("");
        const QString left = hasMember(parts.at(0)) ? makeColumnName(parts.at(0)) : QString();
        QString value;
        QString right;
        if (conditionValue(parts.at(2), value))
            right = literal(value);
        else if (hasMember(parts.at(2)))
            right = ident(makeColumnName(parts.at(2)));
        // A member that the class lacks is an error, never a query.
        if (left.isEmpty() || right.isEmpty())
            return QString("");
        tokens << ident(left) + QLatin1Char(' ') + parts.at(1) + QLatin1Char(' ') + right;
    }
    const QString query = QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 WHERE ").arg(ident(m_className)) +
                          tokens.join(QLatin1Char(' '));
    return query + sortOrderString(sortMember, ascending) + limitClause(start, count);
}

// ---------------------------------------------------------------- presence and finding

bool CHIntent::isPresent_internal(const QString& query, bool& ok)
{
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
    if (!CHIntent::isClassRegistered(className))
        return QSharedPointer<CHIntent>();
    QSharedPointer<CHIntent> object(CHIntent::factory(className, false));
    if (!object)
        return object;
    const QString query = makeQuery(*object);
    if (query.isEmpty())
        return QSharedPointer<CHIntent>();
    return CHIntent::find_internal(object, query, ok);
}
} // namespace

bool CHIntent::isPresent(const QString& className, bool& ok, const QString& member, const QString& value)
{
    ok = false;
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype || member.isEmpty() || value.isEmpty())
        return false;
    const QString query =
        prototype->makeSearchQuery(member, value, 0, 1, QStringLiteral("h_id"), true, false);
    return query.isEmpty() ? false : isPresent_internal(query, ok);
}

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
        connection->deleteStatement(&statement);
        ok = read;
        if (read)
        {
            object->addModifyMember(QStringLiteral("h_id"), id);
            object->update_internal(connection, false, false);
            result = object;
        }
    }
    if (statement)
        connection->deleteStatement(&statement);
    pool->pushDBConnection(connection, false);
    return result;
}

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
    ok = true;
    QList<int> ids;
    for (bool row = statement->numColumns() > 0; row; row = statement->nextRow())
    {
        bool read = false;
        const int id = statement->getInt(0, read);
        if (read)
            ids << id;
    }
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
    if (query.isEmpty())
        return QList<QSharedPointer<CHIntent>>();
    return find_internal(className, query, ok);
}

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

QList<QSharedPointer<CHIntent>> CHIntent::all(const QString& className, bool& ok, int start, int count,
                                              const QString& sortMember, bool ascending)
{
    ok = false;
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype)
        return QList<QSharedPointer<CHIntent>>();
    const QString order = prototype->sortOrderString(sortMember, ascending);
    const QString query = start == 0 ? QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 %2 LIMIT %3")
                                           .arg(ident(className), order)
                                           .arg(count)
                                     : QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 %2 LIMIT %3, %4")
                                           .arg(ident(className), order)
                                           .arg(start)
                                           .arg(count);
    return find_internal(className, query, ok);
}

QSharedPointer<CHIntent> CHIntent::findFirst(const QString& className, bool& ok)
{
    const QList<QSharedPointer<CHIntent>> list = all(className, ok, 0, 9999, QStringLiteral("h_id"), true);
    return list.isEmpty() ? QSharedPointer<CHIntent>() : list.first();
}

// ---------------------------------------------------------------- join

QString CHIntent::createTabledotVariable(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return QString("");
    const QString className = parts.at(0).trimmed();
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype)
    {
        std::printf("Class %s not registered or doesn't exist\n", latin1(parts.at(0)).constData());
        return QString("");
    }
    if (!prototype->isActiveRecord())
    {
        std::printf("Class %s is not an active record enabled class\n", latin1(parts.at(0)).constData());
        return QString("");
    }
    const QString member = parts.at(1).trimmed();
    const QString column =
        member == QLatin1String("*") ? QStringLiteral("*") : prototype->makeColumnName(member);
    if (column.isEmpty())
    {
        std::printf("Variable %s not found in class %s\n", latin1(parts.at(1)).constData(),
                    latin1(parts.at(0)).constData());
        return QString("");
    }
    return prototype->getName() + QLatin1Char('.') + column;
}

bool CHIntent::addAllElements(const QString& className, QStringList& list)
{
    QSharedPointer<CHIntent> prototype = getRegisteredClass(className);
    if (!prototype)
    {
        std::printf("Class %s not registered or doesn't exist\n", latin1(className).constData());
        return false;
    }
    if (!prototype->isActiveRecord())
    {
        std::printf("Class %s is not an active record enabled class\n", latin1(className).constData());
        return false;
    }
    for (const QString& member : prototype->getMemberList())
        list << className + QLatin1Char('.') + member;
    return true;
}

namespace
{
// "Class.column" as SQL, each part an identifier.
QString qualified(const QString& tableDotColumn)
{
    const int dot = tableDotColumn.indexOf(QLatin1Char('.'));
    const QString column = tableDotColumn.mid(dot + 1);
    return ident(tableDotColumn.left(dot)) + QLatin1Char('.') +
           (column == QLatin1String("*") ? column : ident(column));
}

struct CNotedMember
{
    QString resultName;
    QString className;
    QString member;
    bool list;
};
} // namespace

QList<QSharedPointer<CHIntent>> CHIntent::join(const QStringList& entriesIn, bool& ok,
                                               const QString& condition, const QString& groupBy,
                                               bool distinct, int start, int count)
{
    QList<QSharedPointer<CHIntent>> result;
    ok = false;
    if (entriesIn.isEmpty())
        return result;
    QString normalised;
    if (!condition.isEmpty())
    {
        CConditionParser parser(condition);
        normalised = parser.start();
        if (normalised.isEmpty())
            return result;
    }
    QString sql = QStringLiteral("SELECT ");
    if (distinct)
        sql += QLatin1String("DISTINCT ");

    // Expand class.* entries.
    QStringList entries = entriesIn;
    for (int i = 0; i < entries.size();)
    {
        QString entry = entries.at(i);
        entry.remove(QLatin1Char(' '));
        if (!entry.contains(QLatin1Char('.')))
            return result;
        QString head = entry;
        if (entry.contains(QLatin1Char('(')) && entry.contains(QLatin1Char(')')))
            head = entry.left(entry.indexOf(QLatin1Char('(')));
        const int dot = head.indexOf(QLatin1Char('.'));
        if (dot < 0)
            return result;
        if (head.mid(dot + 1) == QLatin1String("*"))
        {
            entries.removeAt(i);
            if (!addAllElements(head.left(dot), entries))
                return result;
            i = 0;
            continue;
        }
        ++i;
    }

    QHash<QString, int> rowIds;
    QStringList classOrder;
    QStringList implicitIds;
    QStringList selected;
    for (QString entry : entries)
    {
        entry.remove(QLatin1Char(' '));
        if (!entry.contains(QLatin1Char('.')))
            return result;
        QString column;
        QString resultName;
        if (entry.contains(QLatin1Char('(')) && entry.contains(QLatin1Char(')')))
        {
            entry.remove(QLatin1Char(')'));
            const int open = entry.indexOf(QLatin1Char('('));
            const int next = entry.indexOf(QLatin1Char('('), open + 1);
            resultName = next < 0 ? entry.mid(open + 1) : entry.mid(open + 1, next - open - 1);
            column = createTabledotVariable(entry.left(open));
        }
        else
        {
            column = createTabledotVariable(entry);
            const QStringList parts = entry.split(QLatin1Char('.'));
            resultName = parts.value(1);
        }
        if (column.isEmpty() || resultName.isEmpty() || !isPlainIdentifier(resultName))
            return result;
        const int dot = column.indexOf(QLatin1Char('.'));
        const QString className = column.left(dot);
        const int h = column.indexOf(QLatin1String("_h_"), dot);
        QString word = h < 0 ? QString() : column.mid(h + 3);
        if (word.contains(QLatin1String("HINTENT")))
            word += QLatin1String("_orig_") + column.mid(dot + 1, h - dot - 1);
        selected << qualified(column) + QLatin1String(" AS ") +
                        ident(className + QLatin1String("___") + resultName + QLatin1String("_h_") + word);
        const QString idColumn = className + QLatin1String(".h_id_h_LONGLONG");
        if (!rowIds.contains(className))
        {
            rowIds.insert(className, 0);
            classOrder << className;
            implicitIds << idColumn;
        }
        if (column == idColumn)
            implicitIds.removeAll(idColumn);
    }
    for (const QString& idColumn : implicitIds)
    {
        QString alias = idColumn;
        alias.replace(QLatin1Char('.'), QLatin1String("___"));
        selected << qualified(idColumn) + QLatin1String(" AS ") + ident(alias);
    }
    QStringList from;
    for (const QString& c : classOrder)
        from << ident(c);
    sql += selected.join(',') + QLatin1String(" FROM ") + from.join(',');

    const QStringList items = normalised.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!items.isEmpty())
    {
        QStringList otherClasses;
        QString where;
        for (const QString& item : items)
        {
            if (isConnective(item))
            {
                where += QLatin1Char(' ') + item + QLatin1Char(' ');
                continue;
            }
            const QStringList parts = item.split(kListSeparator);
            if (parts.size() < 3)
                return result;
            const QString left = createTabledotVariable(parts.at(0));
            QString value;
            QString right;
            QString rightColumn;
            if (conditionValue(parts.at(2), value))
                right = literal(value);
            else
            {
                rightColumn = createTabledotVariable(parts.at(2));
                right = rightColumn.isEmpty() ? QString() : qualified(rightColumn);
            }
            if (left.isEmpty() || right.isEmpty())
                return result;
            for (const QString& c : {left, rightColumn})
            {
                if (c.isEmpty())
                    continue;
                const QString cls = c.left(c.indexOf(QLatin1Char('.')));
                if (!rowIds.contains(cls) && !otherClasses.contains(cls))
                    otherClasses << cls;
            }
            where += QLatin1Char(' ') + qualified(left) + QLatin1Char(' ') + parts.at(1) + QLatin1Char(' ') +
                     right;
        }
        for (const QString& c : otherClasses)
            sql += QLatin1Char(',') + ident(c);
        sql += QLatin1String(" WHERE ") + where;
    }
    if (!groupBy.isEmpty())
    {
        const QString group = createTabledotVariable(groupBy);
        if (group.isEmpty())
            return result;
        sql += QLatin1String(" GROUP BY ") + qualified(group);
    }
    if (count != -1)
        sql += start == 0 ? QStringLiteral(" LIMIT %1").arg(count)
                          : QStringLiteral(" LIMIT %1 , %2").arg(start).arg(count);

    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement)
        return result;
    if (!statement->execute())
    {
        statement->printStatusMsg(QString());
        connection->deleteStatement(&statement);
        pool->pushDBConnection(connection, false);
        return result;
    }
    bool failed = false;
    for (bool row = statement->numColumns() > 0; row && !failed; row = statement->nextRow())
    {
        QSharedPointer<CHIntent> object(factory(QStringLiteral("CHIntent"), true));
        QList<CNotedMember> noted;
        for (int i = 0; i < statement->numColumns(); ++i)
        {
            const QString name = statement->columnName(i);
            const int sep = name.indexOf(QLatin1String("___"));
            if (sep < 0)
                continue;
            const QString className = name.left(sep);
            const QString rest = name.mid(sep + 3);
            const int h = rest.indexOf(QLatin1String("_h_"));
            if (h < 0)
                continue;
            const QString member = rest.left(h);
            QString word = rest.mid(h + 3);
            QString original = member;
            const int orig = word.indexOf(QLatin1String("_orig_"));
            if (orig >= 0)
            {
                original = word.mid(orig + 6);
                word = word.left(orig);
            }
            const int t = stringToType(word);
            bool read = false;
            const QString text = statement->getText(i, read);
            if (t == QMetaType::LongLong)
            {
                const qlonglong n = statement->getInt64(i, read);
                object->addModifyMember(member, n);
                if (member == QLatin1String("h_id") && rowIds.contains(className))
                    rowIds[className] = int(n);
                if (rest == kIdColumn && implicitIds.contains(className + QLatin1String(".h_id_h_LONGLONG")))
                    object->removeMember(member);
            }
            else if (t == QMetaType::Bool)
                object->addModifyMember(member, text == QLatin1String("TRUE"));
            else if (t == QMetaType::Double)
                object->addModifyMember(member, statement->getDouble(i, read));
            else if (t == QMetaType::QString)
                object->addModifyMember(member, text);
            else if (t == m_hsharedptr_id)
            {
                QScopedPointer<CHIntent> made(factory(text, true));
                object->addModifyMember(member, made.data(), true);
                noted.append({member, className, original, false});
            }
            else if (t == m_hintentlist_id)
            {
                object->addModifyMember(member, QList<QSharedPointer<CHIntent>>(), false);
                noted.append({member, className, original, true});
            }
            else
                addStoredList(*object, member, t, text);
        }
        for (const CNotedMember& n : noted)
        {
            QSharedPointer<CHIntent> prototype = getRegisteredClass(n.className);
            const int parentId = rowIds.value(n.className);
            if (!prototype || parentId == 0)
                continue;
            for (const CLinkRow& link : orderedLinks(connection, n.className, parentId))
            {
                QString childClass;
                QString member;
                splitLinkKey(link.key, childClass, member);
                if (member != n.member)
                    continue;
                QScopedPointer<CHIntent> child(factory(childClass, false));
                if (!child)
                {
                    failed = true;
                    break;
                }
                child->addModifyMember(QStringLiteral("h_id"), link.childId);
                if (child->loadRow(connection) > 0)
                {
                    if (n.list)
                        object->append(n.resultName, static_cast<const CHIntent*>(child.data()), false);
                    else
                        object->addModifyMember(n.resultName, static_cast<const CHIntent*>(child.data()),
                                                false);
                }
            }
        }
        result << object;
    }
    connection->deleteStatement(&statement);
    pool->pushDBConnection(connection, false);
    if (failed)
        return QList<QSharedPointer<CHIntent>>();
    ok = true;
    return result;
}
