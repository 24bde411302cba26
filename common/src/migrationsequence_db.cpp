// CMigrationSequence: reading an earlier version's database and carrying its
// objects over into the current structure. Finding and choosing what to carry
// is in migrationsequence.cpp.

#include "migrationsequence.h"
#include "migrationsequence_p.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "global.h"
#include "logger.h"
#include "atomicfile.h"
#include "constants.h"
#include "recordfile.h"
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace migrationsequence;

// ---------------------------------------------------------------------------
// legacy database reading

namespace
{

// Also logged when a statement cannot be created or run and when a name is refused by
// isIdentifier, so the message alone does not prove that the table is absent.
const QString TableMissing = QStringLiteral("ERROR :: Table %1 does not exist.");

// Class and member names come from the databases being read, so only plain
// identifiers are ever placed into statement text.
bool isIdentifier(const QString& name)
{
    // Table and column names cannot be bound as SQL parameters, so they have to go in as text. The
    // first character must be a letter or underscore: "h_id" passes, while an empty name, "2_6"
    // and anything holding a quote, space or semicolon are refused.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return pattern.match(name).hasMatch();
}

// Takes the pointer by reference and leaves it null, so error paths may call it even when
// createStatement gave nothing, and save() can reuse the same variable for its next statement.
void releaseStatement(QSharedPointer<CDBConnection>& connection, CDBStatement*& statement)
{
    if (statement)
        connection->deleteStatement(&statement);
    statement = nullptr;
}

} // namespace

// Builds a blank object from the login table's columns, then fills one clone of it for each row.
// New objects are appended to what the caller's list already holds. Each path returns true, so the
// list is what tells a caller whether anything was read.
bool CMigrationSequence::getDataFromDB(QList<QSharedPointer<CHIntent>>& objects)
{
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    QSharedPointer<CDBConnection> connection = pool->popDBConnection();
    if (!connection)
        return true;
    QSharedPointer<CHIntent> structure = createTableStructure(LoginRecord, connection);
    if (structure)
    {
        // createTableStructure leaves its result unnamed, while copyToNewStructure and save() take
        // the table from getName().
        structure->setName(LoginRecord);
        populateDataFromDB(LoginRecord, structure, connection, objects);
        // Kept as the blank for this class, for getStructure and copyToNewStructure. The table
        // holds a shared pointer, so users clone the blank before filling it; writing into it
        // directly would change the starting values of later objects.
        m_recordTable.insert(LoginRecord, structure);
    }
    // Reached whether or not the table was found, so the popped connection goes back to the pool
    // in both cases.
    pool->pushDBConnection(connection, true);
    return true;
}

// Reads in two stages: getallIds collects the ids and releases its statement, then each id gets a
// query of its own. An object whose query fails is left out and the loop goes on with the next id.
void CMigrationSequence::populateDataFromDB(QString table, QSharedPointer<CHIntent> structure,
                                            QSharedPointer<CDBConnection>& connection,
                                            QList<QSharedPointer<CHIntent>>& objects)
{
    for (long long id : getallIds(table, connection))
    {
        QSharedPointer<CHIntent> object(structure->clone());
        if (populateData(table, object, connection, int(id)))
        {
            // Needs the h_id that populateData has just filled in. The result is not checked: when
            // the link table cannot be read, the object is still appended, without its children.
            populatePolyMorphicInfo(table, object, connection);
            objects.append(object);
        }
    }
}

// Gives an empty list for a refused name, a failed query and an empty table alike; only the first
// two are logged.
QList<long long> CMigrationSequence::getallIds(QString table, QSharedPointer<CDBConnection> connection)
{
    QList<long long> ids;
    if (!isIdentifier(table))
    {
        WYN_ERROR(TableMissing.arg(table));
        return ids;
    }
    CDBStatement* statement =
        connection->createStatement(QStringLiteral("select h_id_h_LONGLONG from %1").arg(table));
    if (!statement || !statement->execute())
    {
        releaseStatement(connection, statement);
        WYN_ERROR(TableMissing.arg(table));
        return ids;
    }
    // execute() already stands on the first row, so a row is read before nextRow() is called. With
    // three rows, nextRow() succeeds twice and its third call ends the loop; a result without
    // columns is not entered at all.
    for (bool row = statement->numColumns() > 0; row; row = statement->nextRow())
    {
        bool ok = false;
        ids.append(statement->getInt(0, ok));
    }
    releaseStatement(connection, statement);
    return ids;
}

// Works out the members and their types from the column names alone, which have the form member,
// "_h_", type word. "h_id_h_LONGLONG" splits into "h_id" and "LONGLONG" and so becomes a 64-bit
// member holding 0. The result holds no row data. It is null when the name is refused or the table
// has no columns to report.
QSharedPointer<CHIntent> CMigrationSequence::createTableStructure(QString table,
                                                                  QSharedPointer<CDBConnection> connection)
{
    if (!isIdentifier(table))
    {
        WYN_ERROR(TableMissing.arg(table));
        return QSharedPointer<CHIntent>();
    }
    CDBStatement* statement =
        connection->createStatement(QStringLiteral("pragma table_info( %1 )").arg(table));
    if (!statement || !statement->execute() || statement->numColumns() == 0)
    {
        releaseStatement(connection, statement);
        WYN_ERROR(TableMissing.arg(table));
        return QSharedPointer<CHIntent>();
    }
    QSharedPointer<CHIntent> structure(new CHIntent());
    for (bool row = true; row; row = statement->nextRow())
    {
        QString column;
        for (int i = 0; i < statement->numColumns(); ++i)
        {
            bool ok = false;
            if (statement->columnName(i) == QLatin1String("name"))
                column = statement->getText(i, ok);
        }
        const QStringList parts = column.split(QStringLiteral("_h_"), Qt::KeepEmptyParts, Qt::CaseSensitive);
        // A column without the separator has no type word and is skipped.
        if (parts.size() < 2)
            continue;
        const QString member = parts.at(0);
        // Case and surrounding blanks in the type word are ignored here, so a column ending in
        // "_h_string" still gives a text member.
        const QString word = parts.at(1).trimmed().toUpper();
        // Member names end up in the column list of an INSERT. save() refuses a whole object for
        // one name that is not an identifier, so such a column is dropped here.
        if (!isIdentifier(member))
            continue;
        // Only the type of each blank value matters: copyToNewStructure, bindValue and
        // makeColumnName all branch on type(member). An unknown type word adds no member, and
        // populateData then skips that column too.
        if (word == QLatin1String("BOOL"))
            structure->amm(member, false);
        else if (word == QLatin1String("LONGLONG"))
            structure->amm(member, qlonglong(0));
        else if (word == QLatin1String("DOUBLE"))
            structure->amm(member, 0.0);
        else if (word == QLatin1String("STRING"))
            structure->amm(member, QString(""));
        else if (word == QLatin1String("STRINGLIST"))
            structure->amm(member, QStringList());
        else if (word == QLatin1String("INTLIST"))
            structure->amm(member, QList<qlonglong>());
        else if (word == QLatin1String("DOUBLELIST"))
            structure->amm(member, QList<double>());
        else if (word == QLatin1String("BOOLLIST"))
            structure->amm(member, QList<bool>());
        else if (word == QLatin1String("HINTENT"))
            structure->amm(member, QSharedPointer<CHIntent>(new CHIntent()), true);
        else if (word == QLatin1String("HINTENTLIST"))
            structure->amm(member, QList<QSharedPointer<CHIntent>>(), true);
    }
    releaseStatement(connection, statement);
    return structure;
}

// Gives null for a class not yet recorded, without adding an entry. The pointer is to the shared
// blank itself, so clone it before changing anything.
QSharedPointer<CHIntent> CMigrationSequence::getStructure(QString className)
{
    return m_recordTable.value(className);
}

// Fills the object's existing members from the row with this id. True means that the query ran,
// not that a row was found: with no match the object keeps its blank values. An id of -1 selects
// the whole table, and as each row overwrites the same members, the last one read remains.
bool CMigrationSequence::populateData(QString table, QSharedPointer<CHIntent> object,
                                      QSharedPointer<CDBConnection> connection, int id)
{
    if (!isIdentifier(table))
    {
        WYN_ERROR(TableMissing.arg(table));
        return false;
    }
    // A checked table name holds no percent sign, so the second arg() can only fill %2. For id 7
    // the condition reads h_id_h_LONGLONG='7'.
    const QString sql =
        id == -1 ? QStringLiteral("select * from %1").arg(table)
                 : QStringLiteral("select * from %1 where h_id_h_LONGLONG='%2'").arg(table).arg(id);
    CDBStatement* statement = connection->createStatement(sql);
    if (!statement || !statement->execute())
    {
        releaseStatement(connection, statement);
        WYN_ERROR(TableMissing.arg(table));
        return false;
    }
    // Splitting an empty text would give one empty part, which would turn an empty number list
    // into a list holding a single 0. Empty parts inside a longer text are kept so that later
    // elements do not move up.
    auto splitList = [](const QString& text)
    { return text.isEmpty() ? QStringList() : text.split(ListSeparator, Qt::KeepEmptyParts); };
    for (bool row = statement->numColumns() > 0; row; row = statement->nextRow())
    {
        for (int i = 0; i < statement->numColumns(); ++i)
        {
            const QStringList parts =
                statement->columnName(i).split(QStringLiteral("_h_"), Qt::KeepEmptyParts);
            // amm() adds a member that is not there yet, which createTableStructure relies on.
            // Without the hasMember test, columns left out of the structure would come back in
            // here.
            if (parts.size() < 2 || !object->hasMember(parts.at(0)))
                continue;
            const QString& member = parts.at(0);
            const QString& word = parts.at(1);
            bool ok = false;
            if (word == QLatin1String("BOOL"))
            {
                // A single flag is stored as the word TRUE or FALSE, as bindValue writes it. The
                // comparison is exact, so any other text, "1" and "true" included, reads as false.
                object->amm(member, statement->getText(i, ok) == QLatin1String("TRUE"));
            }
            else if (word == QLatin1String("LONGLONG"))
            {
                object->amm(member, qlonglong(statement->getInt64(i, ok)));
            }
            else if (word == QLatin1String("DOUBLE"))
            {
                object->amm(member, statement->getDouble(i, ok));
            }
            else if (word == QLatin1String("STRING"))
            {
                object->amm(member, statement->getText(i, ok));
            }
            else if (word == QLatin1String("STRINGLIST"))
            {
                object->amm(member, splitList(statement->getText(i, ok)));
            }
            else if (word == QLatin1String("INTLIST"))
            {
                // A part that is not a number becomes 0 instead of being dropped, so the parts
                // "4", "x" and "9" give 4, 0, 9 and the list keeps its length.
                QList<qlonglong> values;
                for (const QString& part : splitList(statement->getText(i, ok)))
                    values.append(part.toLongLong(nullptr, 10));
                object->amm(member, values);
            }
            else if (word == QLatin1String("DOUBLELIST"))
            {
                QList<double> values;
                for (const QString& part : splitList(statement->getText(i, ok)))
                    values.append(part.toDouble());
                object->amm(member, values);
            }
            else if (word == QLatin1String("BOOLLIST"))
            {
                // Flags inside a list are stored as the digits 1 and 0, unlike the single flag
                // above. The word TRUE would not parse as a number here and would read as false.
                QList<bool> values;
                for (const QString& part : splitList(statement->getText(i, ok)))
                    values.append(part.toLongLong(nullptr, 10) != 0);
                object->amm(member, values);
            }
            else if (word == QLatin1String("HINTENTLIST"))
            {
                // The column holds only a class name, so the list starts empty and
                // populatePolyMorphicInfo appends the elements. A single child (HINTENT) has no
                // branch here: it keeps the structure's blank until a link replaces it.
                object->amm(member, QList<QSharedPointer<CHIntent>>(), false);
            }
        }
    }
    releaseStatement(connection, statement);
    return true;
}

// Attaches the children recorded in the table's "_polymorphic" companion. The object must already
// carry its own h_id, since the links are found by it. Children are filled by populateData alone,
// so this goes one level deep and does not follow links of the children themselves.
bool CMigrationSequence::populatePolyMorphicInfo(QString table, QSharedPointer<CHIntent> object,
                                                 QSharedPointer<CDBConnection> connection)
{
    bool ok = false;
    const int parentId = object->gi(QStringLiteral("h_id"), ok);
    if (!isIdentifier(table))
    {
        WYN_ERROR(TableMissing.arg(table));
        return false;
    }
    CDBStatement* statement = connection->createStatement(
        QStringLiteral("select * from %1_polymorphic where parent_id = '%2'").arg(table).arg(parentId));
    if (!statement || !statement->execute())
    {
        releaseStatement(connection, statement);
        WYN_ERROR(TableMissing.arg(table));
        return false;
    }
    struct Link
    {
        int childId;
        QString childType;
        QString childName;
    };
    // All links are collected before any child is read, so this statement is released before
    // populateData opens its own on the same connection.
    QList<Link> links;
    for (bool row = statement->numColumns() > 0; row; row = statement->nextRow())
    {
        // A row without a child_type keeps the empty text, which matches no recorded structure, so
        // the link is skipped below.
        Link link{0, QString(), QString()};
        for (int i = 0; i < statement->numColumns(); ++i)
        {
            const QString name = statement->columnName(i);
            if (name == QLatin1String("child_id"))
                link.childId = statement->getInt(i, ok);
            else if (name == QLatin1String("child_type"))
                link.childType = statement->getText(i, ok);
            else if (name == QLatin1String("child_name"))
                link.childName = statement->getText(i, ok);
        }
        links.append(link);
    }
    releaseStatement(connection, statement);

    for (const Link& link : links)
    {
        // Only a class whose structure is already known names a table to read.
        const QSharedPointer<CHIntent> structure = m_recordTable.value(link.childType);
        // One unknown class does not stop the others: its link is passed over and the method still
        // returns true.
        if (!structure)
            continue;
        QSharedPointer<CHIntent> child(structure->clone());
        populateData(link.childType, child, connection, link.childId);
        // The parent's member type decides how a child is attached. A single member is replaced,
        // so of two links with the same name the later one stays, while a list grows in the order
        // the links were read. If the member has neither type, the child is dropped.
        const int t = object->type(link.childName);
        if (t == m_hsharedptrId)
            object->amm(link.childName, child, true);
        else if (t == m_hintentlistId)
            object->append(link.childName, child, true);
    }
    return true;
}

// ---------------------------------------------------------------------------
// legacy database restructuring

bool CMigrationSequence::transferData()
{
    QSharedPointer<CDBConnection> connection = CDBConnectionPool::getInstance()->popDBConnection();
    // Without a connection this succeeds only when there was nothing to transfer.
    if (!connection)
        return m_recordList.isEmpty();
    // Each object is saved in a transaction of its own. If the third of five fails, the first two
    // stay committed and the last two are not tried.
    for (const QSharedPointer<CHIntent>& object : m_recordList)
    {
        QSharedPointer<CHIntent> copy = copyToNewStructure(object, connection);
        int id = 0;
        if (copy)
        {
            // The copy can still carry the h_id of the row it came from, while
            // addToPolymorphicTable accepts only children whose h_id is -1, so this has to come
            // before save().
            copy->resetActiveRecord();
            id = save(copy, connection, -1, QString());
        }
        // save() reports failure as 0, and an object that could not be copied leaves id at 0 too,
        // so one test covers both.
        if (id == 0)
        {
            WYN_ERROR(QStringLiteral("ERROR :: to save data for %1").arg(object->getName()));
            return false;
        }
        WYN_INFO(QStringLiteral("Successfully transfered and saved data for %1").arg(object->getName()));
    }
    return true;
}

// Clones the blank of the object's class and copies the members whose name and type both match,
// calling itself for children. Members found only in the old object are dropped and those found
// only in the new structure keep their blank value. A null object, or a child that cannot be
// copied, makes the whole result null.
QSharedPointer<CHIntent> CMigrationSequence::copyToNewStructure(QSharedPointer<CHIntent> object,
                                                                QSharedPointer<CDBConnection> connection)
{
    if (!object)
        return QSharedPointer<CHIntent>();
    QSharedPointer<CHIntent> structure = m_recordTable.value(object->getName());
    // The database is asked for a class's columns when its first object arrives, and later objects
    // reuse the answer. A failed lookup is not remembered, so the next object of that class asks
    // again.
    if (!structure)
    {
        structure = createTableStructure(object->getName(), connection);
        if (!structure)
            return QSharedPointer<CHIntent>();
        structure->setName(object->getName());
        m_recordTable.insert(object->getName(), structure);
    }
    QSharedPointer<CHIntent> copy(structure->clone());
    copy->enableActiveRecord();
    bool ok = false;
    for (const QString& member : copy->getMemberList())
    {
        if (!object->hasMember(member))
            continue;
        const int t = copy->type(member);
        // Values are not converted between types. A member that was text before and is a 64-bit
        // number now stays at 0.
        if (t != object->type(member))
            continue;
        if (t == QMetaType::LongLong)
        {
            copy->amm(member, object->gll(member, ok));
        }
        else if (t == QMetaType::Bool)
        {
            copy->amm(member, object->gb(member, ok));
        }
        else if (t == QMetaType::Double)
        {
            copy->amm(member, object->gd(member, ok));
        }
        else if (t == QMetaType::QString)
        {
            copy->amm(member, object->gs(member, ok));
        }
        else if (t == QMetaType::QStringList)
        {
            copy->amm(member, object->gsl(member, ok));
        }
        else if (t == m_intlistId)
        {
            copy->amm(member, object->gil(member, ok));
        }
        else if (t == m_doublelistId)
        {
            copy->amm(member, object->gdl(member, ok));
        }
        else if (t == m_boollistId)
        {
            copy->amm(member, object->gbl(member, ok));
        }
        else if (t == m_hsharedptrId)
        {
            // The child is copied to the structure of its own class, not the parent's. Giving up
            // on a null result keeps a parent from being saved with some of its children missing.
            const QSharedPointer<CHIntent> child = copyToNewStructure(object->gh(member, ok), connection);
            if (!child)
                return QSharedPointer<CHIntent>();
            copy->amm(member, child, true);
        }
        else if (t == m_hintentlistId)
        {
            QList<QSharedPointer<CHIntent>> children;
            // The new list is attached only after each element has been copied, in the same order;
            // one failure abandons the whole object.
            for (const QSharedPointer<CHIntent>& element : object->ghl(member, ok))
            {
                const QSharedPointer<CHIntent> child = copyToNewStructure(element, connection);
                if (!child)
                    return QSharedPointer<CHIntent>();
                children.append(child);
            }
            copy->amm(member, children, true);
        }
    }
    return copy;
}

// Inserts the object's row, reads back the new id, then saves each child and its link row. The
// parent goes first because its id is stored in both. Returns the id, or 0 on failure.
int CMigrationSequence::save(QSharedPointer<CHIntent> object, QSharedPointer<CDBConnection>& connection,
                             int attachableId, QString attachableType)
{
    // An empty attachableType marks the outermost call, the only one that begins, commits or rolls
    // back. addToPolymorphicTable passes the parent's table name, which has passed isIdentifier
    // and so is not empty, and nested calls therefore run inside the outer transaction.
    const bool topLevel = attachableType.isEmpty();
    if (!object || !isIdentifier(object->getName()))
        return 0;
    // The names are checked before the transaction begins, so refusing one here leaves nothing to
    // undo.
    for (const QString& member : object->getMemberList())
    {
        if (!isIdentifier(member))
            return 0;
    }
    if (topLevel && !sqlTransaction(connection, true))
        return 0;
    // A nested call only returns 0. addToPolymorphicTable turns that into false, the parent's call
    // fails in turn, and the outermost one rolls back the rows of the whole tree together.
    auto fail = [&]()
    {
        if (topLevel)
            rollBack(connection);
        return 0;
    };

    // With "ap" in the format the hour runs from 01 to 12, so seven minutes past 14 is written as
    // "02:07" with pm at the end. Sorting these texts does not give time order.
    const QString stampFormat = QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap");
    // For a child these two hold the parent's id and table name; for an outermost object they are
    // -1 and empty. Any values copied from the old object are overwritten.
    object->amm(QStringLiteral("attachable_id"), attachableId);
    object->amm(QStringLiteral("attachable_type"), attachableType);
    object->amm(QStringLiteral("created_at"), QDateTime::currentDateTime().toString(stampFormat));
    object->amm(QStringLiteral("update_at"), QDateTime::currentDateTime().toString(stampFormat));

    // Taken after the four members above are set, so that they get columns too. The same list then
    // drives the column text, the binding and the search for children.
    const QStringList members = object->getMemberList();
    QString columns;
    QString values;
    for (const QString& member : members)
    {
        // The id is left to the database to assign and is read back after the insert.
        if (member == QLatin1String("h_id"))
            continue;
        columns += makeColumnName(object, member) + QLatin1Char(',');
        // Columns and placeholders are added in the same pass, so they pair up by position.
        // Underscores are removed from the placeholder only: "attachable_id" gives the column
        // "attachable_id_h_LONGLONG" and the placeholder ":attachableid".
        values += QStringLiteral(":%1,").arg(QString(member).remove(QLatin1Char('_')));
    }
    if (columns.endsWith(QLatin1Char(',')))
        columns.chop(1);
    if (values.endsWith(QLatin1Char(',')))
        values.chop(1);

    CDBStatement* statement = connection->createStatement(
        QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);").arg(object->getName(), columns, values));
    if (!statement)
        return fail();
    for (const QString& member : members)
    {
        // The placeholder must be formed exactly as it was for the VALUES list. An index of 0
        // means that the statement has no such parameter, which is expected for h_id, and the
        // member is then skipped without an error.
        const int index = statement->bindParameterIndex(
            QStringLiteral(":%1").arg(QString(member).remove(QLatin1Char('_'))));
        if (index != 0 && !bindValue(member, index, statement, object))
        {
            statement->printStatusMsg(object->getName());
            releaseStatement(connection, statement);
            return fail();
        }
    }
    if (!statement->execute())
    {
        statement->printStatusMsg(object->getName());
        releaseStatement(connection, statement);
        return fail();
    }
    releaseStatement(connection, statement);

    // SQLite keeps this value per connection and changes it with each insert, so it must be read
    // on the same connection and before any child is saved.
    statement = connection->createStatement(QStringLiteral("SELECT last_insert_rowid()"));
    if (!statement || !statement->execute())
    {
        if (statement)
            statement->printStatusMsg(object->getName());
        releaseStatement(connection, statement);
        return fail();
    }
    int id = -1;
    if (statement->numColumns() > 0)
    {
        bool ok = false;
        id = statement->getInt(0, ok);
        // From here on the object counts as saved: addToPolymorphicTable refuses a child whose
        // h_id is no longer -1.
        object->amm(QStringLiteral("h_id"), id);
    }
    releaseStatement(connection, statement);

    bool ok = false;
    // A null single child fails the whole save, since addToPolymorphicTable refuses it; an empty
    // list simply adds no links.
    for (const QString& member : members)
    {
        const int t = object->type(member);
        if (t == m_hsharedptrId)
        {
            QSharedPointer<CHIntent> child = object->gh(member, ok);
            if (!addToPolymorphicTable(connection, child, object->getName(), id, member))
                return fail();
        }
        else if (t == m_hintentlistId)
        {
            const qlonglong count = object->lcount(member);
            for (qlonglong i = 0; i < count; ++i)
            {
                QSharedPointer<CHIntent> child = object->ghlAt(member, i, ok);
                if (!addToPolymorphicTable(connection, child, object->getName(), id, member))
                    return fail();
            }
        }
    }
    if (topLevel && !sqlTransaction(connection, false))
        return 0;
    return id;
}

// Saves the child, then writes the row that ties it to its parent, in the form
// populatePolyMorphicInfo reads. It neither commits nor rolls back: false makes the calling save()
// fail, and the undoing is done at the outermost level.
bool CMigrationSequence::addToPolymorphicTable(QSharedPointer<CDBConnection>& connection,
                                               QSharedPointer<CHIntent>& child, QString parentTable,
                                               int parentId, QString memberName)
{
    if (!child)
        return false;
    bool ok = false;
    // An h_id of -1 marks an object not yet saved. A child that already has an id, say 12, is
    // refused, and so is one with no h_id at all.
    if (child->gi(QStringLiteral("h_id"), ok) != -1 || !ok)
        return false;
    const int childId = save(child, connection, parentId, parentTable);
    // Covers both 0, a failed save, and -1, which save() returns when no id could be read back.
    if (childId < 1)
        return false;
    if (!isIdentifier(parentTable))
        return false;
    // The names travel as bound values; only the checked table name is text.
    CDBStatement* statement = connection->createStatement(
        QStringLiteral("INSERT INTO %1_polymorphic (parent_id,child_id,child_type,child_name) "
                       "VALUES(:parentid,:childid,:childtype,:childname);")
            .arg(parentTable));
    if (!statement)
        return false;
    const QByteArray type = child->getName().toUtf8();
    const QByteArray name = memberName.toUtf8();
    // The chain stops at the first value that cannot be bound, and execute() is then not called,
    // so a partly bound link row is not written.
    const bool bound =
        statement->bindInt64(statement->bindParameterIndex(QStringLiteral(":parentid")), parentId) &&
        statement->bindInt64(statement->bindParameterIndex(QStringLiteral(":childid")), childId) &&
        statement->bindText(statement->bindParameterIndex(QStringLiteral(":childtype")), type.constData(),
                            type.size()) &&
        statement->bindText(statement->bindParameterIndex(QStringLiteral(":childname")), name.constData(),
                            name.size());
    const bool inserted = bound && statement->execute();
    if (!inserted)
        statement->printStatusMsg(QString());
    releaseStatement(connection, statement);
    return inserted;
}

// Writes a member in the form that populateData reads back, so a change to how a type is stored
// has to be made in both. False means a missing member or a type with no stored form, and save()
// treats that as a failure.
bool CMigrationSequence::bindValue(QString member, int index, CDBStatement* statement,
                                   QSharedPointer<CHIntent> object)
{
    if (!statement || !object || !object->hasMember(member))
        return false;
    bool ok = false;
    const int t = object->type(member);
    auto bindString = [&](const QString& text)
    {
        // The length passed on counts UTF-8 bytes, not characters: a text of one accented letter
        // such as "é" has a length of 2.
        const QByteArray bytes = text.toUtf8();
        return statement->bindText(index, bytes.constData(), bytes.size());
    };
    if (t == QMetaType::LongLong)
        return statement->bindInt64(index, object->gll(member, ok));
    if (t == QMetaType::Double)
        return statement->bindDouble(index, object->gd(member, ok));
    if (t == QMetaType::Bool)
        return bindString(object->gb(member, ok) ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
    if (t == QMetaType::QString)
        return bindString(object->gs(member, ok));
    if (t == QMetaType::QStringList)
        return bindString(object->gsl(member, ok).join(ListSeparator));
    // Lists become one text joined by ListSeparator. An empty list gives an empty text, which
    // populateData turns back into an empty list.
    if (t == m_intlistId)
    {
        QStringList parts;
        for (qlonglong v : object->gil(member, ok))
            parts.append(QString::number(v));
        return bindString(parts.join(ListSeparator));
    }
    if (t == m_doublelistId)
    {
        // List elements are written as text with six significant digits, so 1234567 becomes
        // "1.23457e+06". A single double is bound as a number instead.
        QStringList parts;
        for (double v : object->gdl(member, ok))
            parts.append(QString::number(v, 'g', 6));
        return bindString(parts.join(ListSeparator));
    }
    if (t == m_boollistId)
    {
        QStringList parts;
        for (bool v : object->gbl(member, ok))
            parts.append(v ? QStringLiteral("1") : QStringLiteral("0"));
        return bindString(parts.join(ListSeparator));
    }
    if (t == m_hsharedptrId)
    {
        // Only the child's class name goes into this column, or an empty text for none. Which row
        // the child is in is recorded by addToPolymorphicTable.
        const QSharedPointer<CHIntent> child = object->gh(member, ok);
        return bindString(child ? child->getName() : QString());
    }
    if (t == m_hintentlistId)
    {
        // The class name of the first element stands for the whole list, while each element gets
        // its own link row with its own type.
        const QSharedPointer<CHIntent> first = object->ghlAt(member, 0, ok);
        return bindString(first ? first->getName() : QString());
    }
    return false;
}

// The counterpart of the split in createTableStructure: a 64-bit member "h_id" becomes
// "h_id_h_LONGLONG". The type words must stay the same as those tested there and in populateData,
// or the column would not be recognised when read. A missing member or an unlisted type gives an
// empty text.
QString CMigrationSequence::makeColumnName(QSharedPointer<CHIntent> object, QString member)
{
    if (!object || !object->hasMember(member))
        return QString();
    const int t = object->type(member);
    QString word;
    if (t == QMetaType::LongLong)
        word = QStringLiteral("LONGLONG");
    else if (t == QMetaType::Bool)
        word = QStringLiteral("BOOL");
    else if (t == QMetaType::Double)
        word = QStringLiteral("DOUBLE");
    else if (t == QMetaType::QString)
        word = QStringLiteral("STRING");
    else if (t == m_hsharedptrId)
        word = QStringLiteral("HINTENT");
    else if (t == QMetaType::QStringList)
        word = QStringLiteral("STRINGLIST");
    else if (t == m_intlistId)
        word = QStringLiteral("INTLIST");
    else if (t == m_doublelistId)
        word = QStringLiteral("DOUBLELIST");
    else if (t == m_boollistId)
        word = QStringLiteral("BOOLLIST");
    else if (t == m_hintentlistId)
        word = QStringLiteral("HINTENTLIST");
    else
        return QString();
    return member + QStringLiteral("_h_") + word;
}

// The object model's statement helpers; its class name only prefixes a failure
// message, which these leave unprefixed.
bool CMigrationSequence::executeStatement(QSharedPointer<CDBConnection>& connection, QString sql,
                                          bool rollBackOnFailure)
{
    return CHIntent(QString()).executeStatement(connection, sql, rollBackOnFailure);
}

bool CMigrationSequence::sqlTransaction(QSharedPointer<CDBConnection>& connection, bool begin)
{
    // save() passes true before its first insert and false once the last child is linked, both
    // only in the outermost call.
    return CHIntent(QString()).sqlTransaction(connection, begin);
}

bool CMigrationSequence::rollBack(QSharedPointer<CDBConnection>& connection)
{
    return CHIntent(QString()).rollBack(connection);
}
