// CHIntent's mapping onto SQLite: the table scheme: column names and kinds, tables, indexes and their
// migration.

#include "hintent_db_p.h"

using namespace wynhintentdb;

// ---------------------------------------------------------------- scheme

namespace
{
// Gives the word that makeColumnName puts behind "_h_", so a column's kind is kept in the table's
// own scheme and can be read back from the column name alone. stringToType is the inverse and has
// to spell each kind the same way: a word it does not know becomes 0 there, and migrationCheck
// then reports the column as mismatched. An empty result means that the type has no column form.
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

// Builds the column name from the member name and its kind: a LongLong member "age" becomes
// "age_h_LONGLONG". A null value makes it look the member up by name. An empty result means an
// unknown member or a type without a word, and createTableOn leaves such a member out of the
// table.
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

// Gives the SQL declaration that goes behind the column name. It looks the member up just as
// makeColumnName does, so the two must be called with the same member and value to describe one
// column.
QString CHIntent::makeColumnType(const QString& member, QVariant* value) const
{
    QVariant* v = value ? value : pr_findMember(member);
    QString columnType;
    if (v)
    {
        // A Bool is declared as text because joinedRow reads it back by comparing with "TRUE".
        // Object and list kinds share TEXT, so only the word in the column name tells them apart.
        const int t = v->userType();
        // In SQLite, INTEGER PRIMARY KEY makes h_id the row's own id, and AUTOINCREMENT keeps the
        // ids of deleted rows from being given out again, so a link to a deleted child cannot come
        // to point at a newer row.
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
    // NOT NULL is also the mark by which migrationCheck later sees that the table already treats
    // this column as a key, so dropping it here would make the unique index be rebuilt on each
    // check.
    if (m_primaryKeys.contains(member, Qt::CaseSensitive))
        columnType += QLatin1String(" NOT NULL");
    return columnType;
}

// Ignores case and surrounding blanks. The 0 for an unknown word equals none of the kinds handled
// here, so callers can compare the result without a separate check.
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

// Runs one statement that returns no rows of interest. It frees the statement on both outcomes and
// prints the status message under this object's class name. The calls in this file pass false for
// rollBackOnFailure, because the method that opened the transaction or savepoint decides what is
// undone.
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
    // The message comes from the statement, so it has to be printed before the statement is
    // deleted.
    statement->printStatusMsg(m_className);
    connection->deleteStatement(&statement);
    // This cannot recurse further: rollBack runs its own statement with rollBackOnFailure false.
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

// Compares the class's members with the columns of its table and adds what the table lacks. It
// returns 0 when no table description could be read, so that the caller creates the table, 1 when
// a change failed, and 2 when the table is ready. It opens no transaction, so after a 1 the caller
// has to undo the steps already made.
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
    // Both lists start full and are crossed off while the table's columns are read: what stays in
    // missing needs a column, and what stays in openKeys is a key that the table does not yet mark
    // NOT NULL.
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
            // The member is crossed off even if its kind differs, so a changed kind is only
            // reported: the old column stays and none is added for the new kind.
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
        // SQLite refuses to add a NOT NULL column without a non-null default, so key members need
        // the DEFAULT clause. Existing rows get 0 in the new column; for a Bool, joinedRow reads
        // that as false, since it is not "TRUE".
        const QString sql =
            QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3 DEFAULT 0")
                .arg(ident(m_className), ident(makeColumnName(member)), makeColumnType(member));
        if (!executeStatement(connection, sql, false))
            return 1;
    }
    // With all keys already NOT NULL the index is taken as current. For example, with keys "name"
    // and "city" and only "name" in the table, "city" is added above and stays open, so the index
    // is rebuilt over both; the next check finds both marked and stops here.
    if (openKeys.isEmpty())
        return 2;
    // The old index has to go first, because it has the same name and CREATE ... IF NOT EXISTS
    // would otherwise keep it with its old columns.
    if (!executeStatement(
            connection, QStringLiteral("DROP INDEX IF EXISTS %1").arg(ident(m_className + "_index")), false))
        return 1;
    QStringList columns;
    for (const QString& key : openKeys)
    {
        if (hasMember(key))
            columns << ident(makeColumnName(key));
    }
    // Columns that were NOT NULL before stay in the index next to the new keys. Without them, old
    // rows that share the default 0 in a new key column would collide.
    for (const QString& c : notNullColumns)
        columns << ident(c);
    const QString sql =
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS %1 ON %2 (%3)")
            .arg(ident(m_className + "_index"), ident(m_className), columns.join(QLatin1Char(',')));
    // Creating a unique index fails if existing rows repeat a combination of its columns; that
    // gives 1, and the caller undoes the migration.
    return executeStatement(connection, sql, false) ? 2 : 1;
}

// The link table ties a parent row to its children. Children can be of different classes, so each
// link stores the child's class and the member name next to both ids.
bool CHIntent::createLinkTable(QSharedPointer<CDBConnection>& connection)
{
    // Made, like its indexes, when missing: a database written before the link
    // indexes existed gains them here, and the lookups of children by parent
    // stop reading the whole table. Nothing changes where they exist.
    const QString links = ident(m_className + "_polymorphic");
    if (!executeStatement(connection,
                          QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ( h_id INTEGER PRIMARY KEY "
                                         "AUTOINCREMENT,parent_id INTEGER NOT NULL,child_id INTEGER NOT "
                                         "NULL,child_type TEXT NOT NULL,child_name TEXT NOT NULL)")
                              .arg(links),
                          false))
        return false;
    // These names extend the "_index" name of the unique key index, so the DROP INDEX in
    // migrationCheck does not touch them.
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
    return true;
}

// Creates or migrates one class in a transaction of its own. initializeDataBase calls
// createTableOn directly instead, because SQLite does not allow a BEGIN inside an open
// transaction.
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
    // Result 2 skips the creation below but still reaches createLinkTable, so an existing table
    // also gets a missing link table or index.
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
    }
    return createLinkTable(connection);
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
    // An unnamed object that serves only to reach the statement helpers; the tables are built by
    // the registered prototypes.
    CHIntent runner{QString()};
    if (!runner.sqlTransaction(connection, true))
        return false;
    bool all = true;
    for (auto it = mp_registeredClasses->constBegin(); it != mp_registeredClasses->constEnd(); ++it)
    {
        // Classes that are not active records have no table and do not count as failures.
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
            // ROLLBACK TO undoes the work but leaves the savepoint open, so it still has to be
            // released before the next class opens one of the same name.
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
    // False here can go with a committed database: the classes that succeeded are kept, and at
    // least one other failed.
    return all;
}

// Lists the tables in the database, not the registered classes, so link tables and SQLite's own
// sqlite_sequence, which AUTOINCREMENT brings along, are in it too.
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

// Goes on after a failure and returns false if one of the drops failed. Only the names given are
// dropped, so a class's "_polymorphic" link table has to be listed as well.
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

// Returns -1 for an unknown class or a failed query, so an empty table, which gives 0, can be told
// from an error.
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
