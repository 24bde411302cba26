// SQLite wrappers and the active-record mapping: schema, save, update, load, find,
// remove and join.

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "global.h"
#include "test_om_classes.h"
#include "testhost.h"

#include <sqlite3.h>

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <functional>
#include <thread>

namespace
{
// Tests the SQLite wrappers first on their own and then through the object mapping built on them.
// Tests on this fixture get a new database file with the tables set up, and look at it both
// through the CHIntent finders and through plain SQL with column and count. The connection pool is
// one shared instance, so a test must reset it before it changes the file and again when it is
// done. Connections taken from the pool are pushed back after their statements have been deleted.
class OmDb : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_file = m_dir.filePath("om.pdb");
        // The pool may still hold connections to an earlier test's file, so it is emptied before
        // the new name is set. The tables come last because they need that file.
        CDBConnectionPool::getInstance()->reset();
        ASSERT_TRUE(CDBConnectionPool::getInstance()->setFileName(m_file));
        ASSERT_TRUE(CHIntent::initializeDataBase());
    }
    // Runs before m_dir is destroyed, so the pool lets go of the file before its folder is
    // deleted.
    void TearDown() override { CDBConnectionPool::getInstance()->reset(); }

    // One column of every row of a query, as text.
    QStringList column(const QString& sql)
    {
        QStringList values;
        QSharedPointer<CDBConnection> c = CDBConnectionPool::getInstance()->popDBConnection();
        CDBStatement* s = c->createStatement(sql);
        EXPECT_TRUE(s && s->execute()) << sql.toStdString();
        // execute already stands on the first row, so that row is read before nextRow is called.
        // Without a row numColumns is 0 and the loop does not start.
        for (bool row = s && s->numColumns() > 0; row; row = s->nextRow())
        {
            bool ok = false;
            values << s->getText(0, ok);
        }
        // The statement belongs to the connection, so it goes back before another user can pop
        // that connection.
        c->deleteStatement(&s);
        CDBConnectionPool::getInstance()->pushDBConnection(c, false);
        return values;
    }
    // value(0) gives an empty text when there is no row, which toInt turns into 0.
    int count(const QString& sql) { return column(sql).value(0).toInt(); }

    // Removes the folder and the database in it when the fixture is destroyed.
    QTemporaryDir m_dir;
    QString m_file;
};

QSharedPointer<COmItem> filledItem(const QString& name)
{
    QSharedPointer<COmItem> item(new COmItem());
    item->amm("name", name);
    item->amm("count", 7);
    item->amm("ratio", 0.1);
    item->amm("enabled", true);
    item->amm("tags", QStringList{"a", "b c"});
    // The cast comes before the shift, as 1 << 40 does not fit a 32-bit int; the result checks
    // that list elements keep 64 bits.
    item->amm("numbers", QList<qlonglong>{1, -5, qlonglong(1) << 40});
    // 0.1 has no exact binary form and 1234567.0 has seven digits, so a conversion to text that
    // keeps only six would show.
    item->amm("reals", QList<double>{0.1, 2.0, 1234567.0});
    item->amm("flags", QList<bool>{true, false, true});
    return item;
}

// Saving the result stores kids + 1 COmChild rows, because the single member kid counts too. Title
// p with 3 kids gives the labels p-kid, p-0, p-1 and p-2, with the values 0 to 2 on the list
// elements.
QSharedPointer<COmParent> parentWithChildren(const QString& title, int kids)
{
    QSharedPointer<COmParent> parent(new COmParent());
    parent->amm("title", title);
    bool ok = false;
    parent->gh("kid", ok)->amm("label", title + "-kid");
    for (int i = 0; i < kids; ++i)
    {
        COmChild child;
        child.amm("label", QString("%1-%2").arg(title).arg(i));
        child.amm("value", i);
        parent->append("kids", &child, true);
    }
    return parent;
}
} // namespace

TEST(OmDbConnection, StatementsAndConnections)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("c.pdb");
    {
        // An empty file is a valid new SQLite database. It is created with mode 0606 so that the
        // check below proves initDB narrows the rights of an existing file to 0600.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther);
    }
    CDBConnection connection(file);
    ASSERT_TRUE(connection.initDB());
    // A connection that is already open refuses a second initDB.
    EXPECT_FALSE(connection.initDB());
    struct stat st;
    ASSERT_EQ(stat(file.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CDBStatement* a = connection.createStatement("CREATE TABLE t (x INTEGER, y TEXT)");
    CDBStatement* b = connection.createStatement("SELECT 1");
    CDBStatement* c = connection.createStatement("SELECT 2");
    EXPECT_EQ(a->getId(), 1);
    EXPECT_EQ(c->getId(), 3);
    // Deleting clears the caller's pointer. The id is not used again: b had 2, and the next
    // statement gets 4.
    EXPECT_TRUE(connection.deleteStatement(&b));
    EXPECT_EQ(b, nullptr);
    CDBStatement* d = connection.createStatement("SELECT 3");
    EXPECT_EQ(d->getId(), 4);
    EXPECT_TRUE(a->execute());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(a->execute());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error while executing the statement  "),
              std::string::npos);
    // After a failed execute there is no row to step to.
    EXPECT_FALSE(a->nextRow());

    CDBStatement* insert = connection.createStatement("INSERT INTO t VALUES (?1, ?2)");
    {
        // The buffer is overwritten and then destroyed before the insert runs, so reading back
        // "gone later" proves that bindText took its own copy. Parameter 1 is left unbound and is
        // stored as NULL.
        QByteArray temporary("gone later");
        ASSERT_TRUE(insert->bindText(2, temporary.constData(), temporary.size()));
        temporary.fill('x');
    }
    EXPECT_TRUE(insert->execute());
    EXPECT_FALSE(insert->bindInt(1, 5)) << "no binding after a step";
    CDBStatement* bad = connection.createStatement("INSERT INTO t VALUES (?1)");
    // The statement has one parameter, so index 7 is out of range.
    EXPECT_FALSE(bad->bindInt(7, 1));
    EXPECT_FALSE(bad->bindInt(1, 1)) << "a failed bind blocks the statement";

    CDBStatement* select = connection.createStatement("SELECT x, y FROM t");
    ASSERT_TRUE(select->execute());
    bool ok = false;
    EXPECT_EQ(select->getInt(0, ok), 0);
    EXPECT_TRUE(ok) << "NULL reads as 0";
    EXPECT_EQ(select->getText(1, ok), "gone later");
    // The query has columns 0 and 1 only; reading column 2 gives an empty text and clears ok.
    EXPECT_EQ(select->getText(2, ok), "");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(select->nextRow());
    // A query without rows still succeeds but reports 0 columns, which OmDb::column relies on to
    // tell an empty result.
    CDBStatement* none = connection.createStatement("SELECT x FROM t WHERE 0");
    EXPECT_TRUE(none->execute());
    EXPECT_EQ(none->numColumns(), 0);
    none->getInt(0, ok);
    EXPECT_FALSE(ok);

    // The result is an error code, so 0 means success and an empty target name gives 1.
    EXPECT_EQ(connection.backupDB(""), 1);
    const QString copy = dir.filePath("copy.pdb");
    EXPECT_EQ(connection.backupDB(copy), 0);
    CDBConnection copied(copy);
    ASSERT_TRUE(copied.initDB());
    CDBStatement* rows = copied.createStatement("SELECT count(*) FROM t");
    ASSERT_TRUE(rows->execute());
    // One row, because bad was never executed.
    EXPECT_EQ(rows->getInt(0, ok), 1);
    // Closing succeeds although several statements have not been deleted; the test does not touch
    // them afterwards.
    EXPECT_TRUE(connection.cleanUpDB());
    EXPECT_FALSE(connection.isIntialized());

    testing::internal::CaptureStdout();
    CDBConnection unnamed;
    EXPECT_FALSE(unnamed.initDB());
    EXPECT_EQ(unnamed.createStatement("SELECT 1"), nullptr);
    EXPECT_TRUE(unnamed.cleanUpDB());
    // SQLite does not create folders, so the open fails here.
    CDBConnection missing(dir.filePath("no/such/folder.pdb"));
    EXPECT_FALSE(missing.initDB());
    // A failed open still counts as initialized. A statement can therefore be created, and the
    // failure shows only when it is executed.
    EXPECT_TRUE(missing.isIntialized());
    CDBStatement* failing = missing.createStatement("SELECT 1");
    ASSERT_NE(failing, nullptr);
    EXPECT_FALSE(failing->execute());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR :: Database not yet initialized"), std::string::npos);
    // 14 is SQLITE_CANTOPEN.
    EXPECT_NE(out.find("ERROR 14 :: "), std::string::npos);
}

// A statement with parameters is prepared once per connection and comes back
// rewound: no old bindings, no old error, nothing of the previous rows.
TEST(OmDbConnection, StatementsWithParametersArePreparedOnce)
{
    QTemporaryDir dir;
    CDBConnection connection(dir.filePath("cache.pdb"));
    ASSERT_TRUE(connection.initDB());
    CDBStatement* table = connection.createStatement("CREATE TABLE t (x INTEGER UNIQUE)");
    ASSERT_TRUE(table->execute());
    connection.deleteStatement(&table);

    CDBStatement* insert = connection.createStatement("INSERT INTO t VALUES (?1)");
    // Kept only to compare addresses later, which tells whether the same prepared statement came
    // back.
    sqlite3_stmt* const prepared = insert->handle();
    ASSERT_TRUE(insert->bindInt(1, 1));
    ASSERT_TRUE(insert->execute());
    connection.deleteStatement(&insert);
    EXPECT_EQ(connection.cachedStatementCount(), 1);

    // The value 1 is in the table already, so the UNIQUE column refuses it. 2 goes in once and is
    // refused the second time, then 3 goes in, which leaves three rows.
    struct Case
    {
        int value;
        bool inserted;
    } const cases[] = {{1, false}, {2, true}, {2, false}, {3, true}};
    for (const Case& c : cases)
    {
        insert = connection.createStatement("INSERT INTO t VALUES (?1)");
        EXPECT_EQ(insert->handle(), prepared) << c.value;
        // A statement in use is out of the cache and returns to it on deleteStatement.
        EXPECT_EQ(connection.cachedStatementCount(), 0);
        ASSERT_TRUE(insert->bindInt(1, c.value)) << "a failed step before does not block the next use";
        testing::internal::CaptureStdout();
        EXPECT_EQ(insert->execute(), c.inserted) << c.value;
        testing::internal::GetCapturedStdout();
        connection.deleteStatement(&insert);
    }

    // Bindings do not carry over: an unbound parameter is NULL.
    CDBStatement* probe = connection.createStatement("SELECT ?1 IS NULL, count(*) FROM t");
    // With 5 bound, ?1 IS NULL gives 0. The second use of the same text binds nothing and must
    // give 1.
    ASSERT_TRUE(probe->bindInt(1, 5));
    ASSERT_TRUE(probe->execute());
    bool ok = false;
    EXPECT_EQ(probe->getInt(0, ok), 0);
    connection.deleteStatement(&probe);
    probe = connection.createStatement("SELECT ?1 IS NULL, count(*) FROM t");
    ASSERT_TRUE(probe->execute());
    EXPECT_EQ(probe->getInt(0, ok), 1);
    EXPECT_EQ(probe->getInt(1, ok), 3);
    // Two uses at once get two statements.
    CDBStatement* second = connection.createStatement("SELECT ?1 IS NULL, count(*) FROM t");
    EXPECT_NE(second->handle(), probe->handle());
    connection.deleteStatement(&probe);
    connection.deleteStatement(&second);
    // One for the insert and two for the probe text: two statements with the same text can be
    // cached side by side.
    EXPECT_EQ(connection.cachedStatementCount(), 3);

    // Texts without parameters are not kept, and the cache is bounded.
    CDBStatement* plain = connection.createStatement("SELECT 1");
    connection.deleteStatement(&plain);
    EXPECT_EQ(connection.cachedStatementCount(), 3);
    for (int i = 0; i < 3 * CDBConnection::kStatementCacheSize; ++i)
    {
        // The number makes each text different and ?1 makes it fit for the cache, so three times
        // as many texts as there are places go through it.
        CDBStatement* one = connection.createStatement(QString("SELECT ?1 + %1").arg(i));
        connection.deleteStatement(&one);
    }
    EXPECT_EQ(connection.cachedStatementCount(), CDBConnection::kStatementCacheSize);
    // The cached statements are finalized when the connection closes.
    EXPECT_TRUE(connection.cleanUpDB());
}

// A database whose link tables were written without their indexes gains them
// when the tables are set up, and reads back as before.
TEST_F(OmDb, ExistingLinkTablesGainTheirParentIndex)
{
    QSharedPointer<COmParent> parent = parentWithChildren("p", 3);
    ASSERT_GT(parent->save(), 0);
    // The pool gives up the file before the plain SQLite handle below changes its schema.
    CDBConnectionPool::getInstance()->reset();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_file.toUtf8().constData(), &db), SQLITE_OK);
        // Dropping the indexes turns the file into one written without them, while the saved rows
        // stay.
        for (const char* index : {"COmParent_index_ONE", "COmParent_index_TWO", "COmParent_index_THREE"})
            ASSERT_EQ(sqlite3_exec(db, QString("DROP INDEX %1").arg(index).toUtf8().constData(), nullptr,
                                   nullptr, nullptr),
                      SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_TRUE(CDBConnectionPool::getInstance()->setFileName(m_file));
    ASSERT_TRUE(CHIntent::initializeDataBase());
    // The names are in alphabetical order, so THREE comes before TWO.
    EXPECT_EQ(
        column("SELECT name FROM sqlite_master WHERE tbl_name = 'COmParent_polymorphic' AND type = 'index' "
               "ORDER BY name"),
        (QStringList{"COmParent_index_ONE", "COmParent_index_THREE", "COmParent_index_TWO"}));
    {
        // The detail column of the plan names the index the lookup uses.
        QSharedPointer<CDBConnection> c = CDBConnectionPool::getInstance()->popDBConnection();
        // The parameter stays unbound, as explaining a plan does not run the lookup.
        CDBStatement* plan =
            c->createStatement("EXPLAIN QUERY PLAN SELECT child_id , child_type, child_name FROM "
                               "COmParent_polymorphic WHERE parent_id=?1 ORDER BY h_id");
        ASSERT_TRUE(plan && plan->execute());
        bool ok = false;
        // Which of the three indexes SQLite picks is left open.
        EXPECT_TRUE(plan->getText(3, ok).contains("INDEX COmParent_index_"))
            << plan->getText(3, ok).toStdString();
        c->deleteStatement(&plan);
        CDBConnectionPool::getInstance()->pushDBConnection(c, false);
    }
    bool ok = false;
    QSharedPointer<CHIntent> found = CHIntent::findOne("COmParent", ok, "title", "p");
    ASSERT_TRUE(found);
    expectSameTree(*parent, *found);
}

// The other connection cannot even read the schema until the lock goes.
TEST(OmDbConnection, ExecuteWaitsOutAWriteLock)
{
    // Two connections to one file, with no pool between them, so the lock held by one really
    // blocks the other.
    QTemporaryDir dir;
    const QString file = dir.filePath("busy.pdb");
    CDBConnection writer(file);
    CDBConnection other(file);
    ASSERT_TRUE(writer.initDB() && other.initDB());
    CDBStatement* create = writer.createStatement("CREATE TABLE t (x)");
    ASSERT_TRUE(create->execute());
    CDBStatement* lock = writer.createStatement("BEGIN EXCLUSIVE");
    ASSERT_TRUE(lock->execute());
    // Commits after 400 ms while the main thread is waiting in execute. The thread uses writer by
    // reference, so it has to be joined before writer goes out of scope.
    std::thread release(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            CDBStatement* commit = writer.createStatement("COMMIT");
            commit->execute();
        });
    CDBStatement* insert = other.createStatement("INSERT INTO t VALUES (1)");
    // This must not be a fatal check: leaving the test before the join would destroy a running
    // thread and end the program.
    EXPECT_TRUE(insert->execute());
    release.join();
}

TEST(OmDbConnection, PoolHandsOutIdleConnectionsInOrder)
{
    QTemporaryDir dir;
    CDBConnectionPool* pool = CDBConnectionPool::getInstance();
    pool->reset();
    ASSERT_TRUE(pool->setFileName(dir.filePath("pool.pdb")));
    QSharedPointer<CDBConnection> a = pool->popDBConnection();
    QSharedPointer<CDBConnection> b = pool->popDBConnection();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a->isIntialized());
    // This statement is not deleted, and the pool still takes the connection back.
    a->createStatement("SELECT 1");
    pool->pushDBConnection(a, false);
    pool->pushDBConnection(b, false);
    pool->pushDBConnection(QSharedPointer<CDBConnection>(), false);
    pool->pushDBConnection(QSharedPointer<CDBConnection>(new CDBConnection()), true);
    // The null pointer and the connection that was never initialized are not kept, so only a and b
    // are idle.
    EXPECT_EQ(pool->idleCount(), 2);
    // First in, first out: a was pushed first and comes back first.
    EXPECT_EQ(pool->popDBConnection(), a);
    EXPECT_EQ(pool->popDBConnection(), b);
    pool->reset();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pool->setFileName(""));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to enable WAL journal mode\n"),
              std::string::npos);
    // Leaves no file name or connection behind for the next test.
    pool->reset();
}

TEST_F(OmDb, SchemaTablesIndexesAndMigration)
{
    EXPECT_TRUE(CHIntent::getTableList().contains("sqlite_sequence"));
    // The last figure is the NOT NULL flag. It is 1 only for key_h_STRING, the primary key of the
    // class; h_id has 0.
    EXPECT_EQ(column("SELECT name || ' ' || type || ' ' || \"notnull\" FROM pragma_table_info('COmKeyed') "
                     "ORDER BY name"),
              (QStringList{"attachable_id_h_LONGLONG INTEGER 0", "attachable_type_h_STRING TEXT 0",
                           "created_at_h_STRING TEXT 0", "extra_h_LONGLONG INTEGER 0",
                           "h_id_h_LONGLONG INTEGER 0", "key_h_STRING TEXT 1", "update_at_h_STRING TEXT 0"}));
    EXPECT_EQ(column("SELECT name FROM pragma_index_info('COmKeyed_index')"), QStringList{"key_h_STRING"});
    EXPECT_EQ(
        column("SELECT name FROM sqlite_master WHERE tbl_name = 'COmKeyed_polymorphic' AND type = 'index' "
               "ORDER BY name"),
        (QStringList{"COmKeyed_index_ONE", "COmKeyed_index_THREE", "COmKeyed_index_TWO"}));
    EXPECT_TRUE(column("SELECT name FROM sqlite_master WHERE name = 'COmItem_index'").isEmpty());
    // A bool is stored as text, TRUE or FALSE, hence the VARCHAR type.
    EXPECT_EQ(column("SELECT type FROM pragma_table_info('COmItem') WHERE name = 'enabled_h_BOOL'"),
              QStringList{"VARCHAR(6)"});

    // A second run changes nothing; a class that gained a member and a key gets them.
    EXPECT_TRUE(CHIntent::getRegisteredClass("COmKeyed")->createTable());
    COmKeyed grown;
    grown.amm("Count", 3);
    grown.addPrimaryKey("extra");
    ASSERT_TRUE(grown.createTable());
    // The new column has the default 0 and not the 3 that the member holds in this object.
    EXPECT_EQ(column("SELECT dflt_value FROM pragma_table_info('COmKeyed') WHERE name = 'Count_h_LONGLONG'"),
              QStringList{"0"});
    // The existing index is widened: it covers the new key and still the old one.
    EXPECT_EQ(column("SELECT name FROM pragma_index_info('COmKeyed_index') ORDER BY name"),
              (QStringList{"extra_h_LONGLONG", "key_h_STRING"}));

    // Only the type of extra differs from the table. The mismatch is printed with the type found
    // in the table, yet createTable still returns true.
    COmKeyed retyped;
    retyped.removeMember("extra");
    retyped.amm("extra", QString("now text"));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(retyped.createTable());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error COmKeyed data mismatch for variable extra got LONGLONG type from table\n");

    // Blanks around the type name are ignored, and an unknown word gives 0.
    EXPECT_EQ(CHIntent::stringToType(" intlist "), CHIntent::m_intlist_id);
    EXPECT_EQ(CHIntent::stringToType("word"), 0);
    EXPECT_EQ(COmItem().makeColumnName("absent"), "");
    // -1 says that there is no such table, which keeps it apart from an empty table with 0 rows.
    EXPECT_EQ(CHIntent::recordCount(""), -1);
    EXPECT_EQ(CHIntent::recordCount("Nope"), -1);
    EXPECT_EQ(CHIntent::recordCount("COmItem"), 0);
    testing::internal::CaptureStdout();
    // One missing table makes the result false, but the names before and after it are still
    // dropped.
    EXPECT_FALSE(CHIntent::dropTables({"COmKeyed", "NoSuchTable", "COmKeyed_polymorphic"}));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(CHIntent::getTableList().contains("COmKeyed"));
    EXPECT_FALSE(CHIntent::getTableList().contains("COmKeyed_polymorphic"));
}

TEST_F(OmDb, SaveAndFindRoundTripEveryKind)
{
    QSharedPointer<COmItem> item = filledItem("first");
    const int id = item->save();
    ASSERT_GT(id, 0);
    bool ok = false;
    // save writes the new row id and the creation time back into the object.
    EXPECT_EQ(item->gi("h_id", ok), id);
    EXPECT_FALSE(item->gs("created_at", ok).isEmpty());
    // The single bool is stored as the text TRUE, while a list of bools becomes 1 and 0 joined by
    // |$|.
    EXPECT_EQ(column("SELECT enabled_h_BOOL || ' ' || flags_h_BOOLLIST FROM COmItem"),
              QStringList{"TRUE 1|$|0|$|1"});

    QSharedPointer<CHIntent> found = CHIntent::findOne("COmItem", ok, "name", "first");
    ASSERT_TRUE(ok);
    ASSERT_TRUE(found);
    // The finder returns an object of the registered class, not a bare CHIntent.
    EXPECT_NE(dynamic_cast<COmItem*>(found.data()), nullptr);
    // Also compares h_id and the time stamps, since save put them into item as well.
    expectSameTree(*item, *found);

    // Writing it back changes the row, not the row count.
    item->amm("count", 8);
    // The object has a row id by now, so save updates that row and returns the same id.
    EXPECT_EQ(item->save(), id);
    EXPECT_EQ(CHIntent::recordCount("COmItem"), 1);
    EXPECT_EQ(CHIntent::findOne("COmItem", ok, "count = {8}")->gs("name", ok), "first");

    // A one-element list of an empty text is stored as empty text and comes back empty.
    QSharedPointer<COmItem> empty(new COmItem());
    empty->amm("name", QString("empty"));
    empty->amm("tags", QStringList{""});
    ASSERT_GT(empty->save(), 0);
    EXPECT_TRUE(CHIntent::findOne("COmItem", ok, "name", "empty")->gsl("tags", ok).isEmpty());
}

TEST_F(OmDb, ChildrenAreStoredLinkedAndLoadedInOrder)
{
    QSharedPointer<COmParent> parent = parentWithChildren("p", 3);
    const int id = parent->save();
    ASSERT_GT(id, 0);
    // Four rows: the single kid and three list elements, each with its own link row.
    EXPECT_EQ(CHIntent::recordCount("COmChild"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM COmParent_polymorphic"), 4);
    bool ok = false;
    // A stored child carries the class name and row id of its parent.
    EXPECT_EQ(parent->gh("kid", ok)->gs("attachable_type", ok), "COmParent");
    EXPECT_EQ(parent->gh("kid", ok)->gi("attachable_id", ok), id);

    QSharedPointer<CHIntent> found = CHIntent::findOne("COmParent", ok, "title", "p");
    ASSERT_TRUE(found);
    expectSameTree(*parent, *found);
    EXPECT_EQ(found->ghlAt("kids", 2, ok)->gs("label", ok), "p-2");

    // Dropping a list element deletes its row; moving a saved child keeps its row.
    QSharedPointer<CHIntent> moved = found->ghlAt("kids", 0, ok);
    const int movedId = moved->gi("h_id", ok);
    // The higher index goes first, so that index 0 still means p-0. Only p-1 stays in the list.
    ASSERT_TRUE(found->lremove("kids", 2));
    ASSERT_TRUE(found->lremove("kids", 0));
    found->removeMember("kid");
    found->amm("kid", moved.data(), false);
    ASSERT_EQ(found->update(true), id);
    // p-0 and p-1 remain; p-2 and the former p-kid are deleted with the update.
    EXPECT_EQ(CHIntent::recordCount("COmChild"), 2);
    QSharedPointer<CHIntent> again = CHIntent::findOne("COmParent", ok, "title", "p");
    ASSERT_TRUE(again);
    // The same row id shows that the child was linked anew and not inserted again.
    EXPECT_EQ(again->gh("kid", ok)->gi("h_id", ok), movedId);
    EXPECT_EQ(again->gh("kid", ok)->gs("label", ok), "p-0");
    ASSERT_EQ(again->lcount("kids"), 1);
    EXPECT_EQ(again->ghlAt("kids", 0, ok)->gs("label", ok), "p-1");
}

TEST_F(OmDb, FailedSaveRollsBackAndRestoresIds)
{
    QSharedPointer<COmParent> parent = parentWithChildren("r", 2);
    testing::internal::CaptureStdout();
    // Without the child table the parent cannot be saved as a whole, so the save fails partway.
    ASSERT_TRUE(CHIntent::dropTables({"COmChild"}));
    EXPECT_EQ(parent->save(), 0);
    testing::internal::GetCapturedStdout();
    bool ok = false;
    // -1 marks a record without a row. Parent and child both return to it, so a later save inserts
    // them instead of updating rows that do not exist.
    EXPECT_EQ(parent->gi("h_id", ok), -1);
    EXPECT_EQ(parent->gs("attachable_type", ok), "");
    EXPECT_EQ(parent->gh("kid", ok)->gi("h_id", ok), -1);
    EXPECT_EQ(CHIntent::recordCount("COmParent"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM COmParent_polymorphic"), 0);

    // With the table back the same object can be saved, which adds three children: kid and two
    // list elements.
    ASSERT_TRUE(CHIntent::getRegisteredClass("COmChild")->createTable());
    EXPECT_GT(parent->save(), 0);
    EXPECT_EQ(CHIntent::recordCount("COmChild"), 3);
}

TEST_F(OmDb, UpdateOfAVanishedRowFails)
{
    QSharedPointer<COmItem> item = filledItem("gone");
    ASSERT_GT(item->save(), 0);
    // Deletes the row behind the object, which still holds its old id.
    ASSERT_TRUE(CHIntent::removeAll("COmItem"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(item->update(true), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Update failed"), std::string::npos);
    bool ok = false;
    // An empty table is not an error: the result is null, but ok stays true.
    EXPECT_FALSE(CHIntent::findFirst("COmItem", ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(item->update(false), 0);
}

TEST_F(OmDb, DeletingAChildLeavesASiblingWithTheSameId)
{
    // kid is COmChild row 1 and kids[0] is COmItem row 1: same child id, other class and member.
    QSharedPointer<COmParent> parent(new COmParent());
    parent->amm("title", QString("siblings"));
    // The temporary item lives until the end of this statement, long enough for append to read it.
    parent->append("kids", filledItem("listed").data(), true);
    ASSERT_GT(parent->save(), 0);
    bool ok = false;
    // Both are the first row of their own table, so the ids are equal. This is the condition the
    // test depends on.
    ASSERT_EQ(parent->gh("kid", ok)->gi("h_id", ok), parent->ghlAt("kids", 0, ok)->gi("h_id", ok));
    ASSERT_TRUE(parent->lremove("kids", 0));
    ASSERT_GT(parent->update(true), 0);
    // Only the COmItem is deleted. A delete by child id alone would also have hit the link of kid.
    EXPECT_EQ(CHIntent::recordCount("COmItem"), 0);
    EXPECT_EQ(CHIntent::recordCount("COmChild"), 1);
    QSharedPointer<CHIntent> found = CHIntent::findOne("COmParent", ok, "title", "siblings");
    ASSERT_TRUE(found);
    EXPECT_EQ(count("SELECT count(*) FROM COmParent_polymorphic WHERE child_type = 'COmChild'"), 1);
}

TEST_F(OmDb, MembersDifferingOnlyInUnderscoresKeepTheirValues)
{
    COmUnderscore record;
    record.amm("a_b", QString("first"));
    record.amm("ab", QString("second"));
    ASSERT_GT(record.save(), 0);
    bool ok = false;
    // A mapping from columns to members that ignored underscores would mix up a_b and ab.
    QSharedPointer<CHIntent> found = CHIntent::findFirst("COmUnderscore", ok);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->gs("a_b", ok), "first");
    EXPECT_EQ(found->gs("ab", ok), "second");
}

TEST_F(OmDb, ValuesNeverChangeTheStatement)
{
    // The last name would close the literal and match all rows if it were pasted into the SQL as
    // it is.
    for (const char* name : {"plain", "it's", "x' OR '1'='1"})
        ASSERT_GT(filledItem(name)->save(), 0);
    bool ok = false;
    EXPECT_EQ(CHIntent::findOne("COmItem", ok, "name", "it's")->gs("name", ok), "it's");
    EXPECT_TRUE(CHIntent::findOne("COmItem", ok, "name", "nobody' OR '1'='1").isNull());
    EXPECT_TRUE(ok);
    // Braces take quotes and spaces as part of the value, so just one of the three rows matches.
    EXPECT_EQ(CHIntent::find("COmItem", ok, "name = {x' OR '1'='1}", 0, -1, "h_id", true).size(), 1);
    // Removing nothing counts as failure, unlike a finder that finds nothing.
    EXPECT_FALSE(CHIntent::remove("COmItem", "name", "z' OR '1'='1")) << "no row matches";
    EXPECT_EQ(CHIntent::recordCount("COmItem"), 3);
    // Names and values are paired by position and must all match, here the name it's together with
    // count 7.
    EXPECT_TRUE(CHIntent::remove("COmItem", QStringList{"name", "count"}, QStringList{"it's", "7"}));
    EXPECT_EQ(CHIntent::recordCount("COmItem"), 2);
}

TEST_F(OmDb, FindersPageSortAndReportFailures)
{
    // n0 to n11 get the counts 100 down to 89, so sorting by count gives the reverse of the order
    // by row id.
    for (int i = 0; i < 12; ++i)
    {
        QSharedPointer<COmItem> item = filledItem(QString("n%1").arg(i));
        item->amm("count", 100 - i);
        ASSERT_GT(item->save(), 0);
    }
    bool ok = false;
    // A count of 0 asks for no rows and is a valid request.
    EXPECT_TRUE(CHIntent::find("COmItem", ok, "ratio", "0.1", 0, 0, "h_id", true).isEmpty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(CHIntent::find("COmItem", ok, "ratio", "0.1", 0, -1, "h_id", true).size(), 12);
    // Sorted by count, n11 with 89 comes first and n0 with 100 last. Skipping 10 of 12 leaves n1
    // and n0, fewer than the 5 asked for.
    const auto page = CHIntent::find("COmItem", ok, "enabled = {TRUE}", 10, 5, "count", true);
    ASSERT_EQ(page.size(), 2);
    EXPECT_EQ(page.at(0)->gs("name", ok), "n1");
    // An unknown sort member falls back to h_id; descending, the last row saved comes first.
    EXPECT_EQ(CHIntent::all("COmItem", ok, 0, 3, "absent", false).at(0)->gs("name", ok), "n11");
    // A name that the class lacks is left out as long as another one remains, so n3 is found by
    // its name alone, with count 100 - 3.
    EXPECT_EQ(CHIntent::findOne("COmItem", ok, QStringList{"name", "absent"}, QStringList{"n3", "x"})
                  ->gi("count", ok),
              97);
    EXPECT_TRUE(CHIntent::isPresent("COmItem", ok, "name", "n4"));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(CHIntent::isPresent("COmItem", ok, "name", "n99"));
    EXPECT_TRUE(ok);

    // These requests cannot be carried out, so ok turns false. A search that merely finds nothing
    // leaves it true.
    struct
    {
        const char* what;
        std::function<QSharedPointer<CHIntent>(bool&)> call;
    } refused[] = {
        {"unregistered", [](bool& k) { return CHIntent::findOne("Nope", k, "name", "x"); }},
        {"absent member", [](bool& k) { return CHIntent::findOne("COmItem", k, "absent", "x"); }},
        {"empty value", [](bool& k) { return CHIntent::findOne("COmItem", k, "name", ""); }},
        {"unknown condition member", [](bool& k) { return CHIntent::findOne("COmItem", k, "absent = {1}"); }},
    };
    for (auto& r : refused)
    {
        // Set to true first, so that a false afterwards can only come from the call.
        ok = true;
        EXPECT_TRUE(r.call(ok).isNull()) << r.what;
        EXPECT_FALSE(ok) << r.what;
    }
    EXPECT_FALSE(CHIntent::isPresent("COmItem", ok, "", "x"));
    EXPECT_FALSE(ok);

    ASSERT_TRUE(CHIntent::dropTables({"COmChild"}));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(CHIntent::findOne("COmChild", ok, "label", "x").isNull());
    EXPECT_FALSE(ok);
    const std::string out = testing::internal::GetCapturedStdout();
    // The failure is printed twice, in two forms: this line with the statement text and the
    // shorter one checked below.
    EXPECT_NE(out.find("Error while executing the statement  1 :: no such table: COmChild"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" Error 1 :: no such table: COmChild\n"), std::string::npos) << out;
}

TEST_F(OmDb, RemovingTreesAndRows)
{
    QSharedPointer<COmParent> parent = parentWithChildren("gone", 2);
    ASSERT_GT(parent->save(), 0);
    ASSERT_GT(parentWithChildren("kept", 1)->save(), 0);
    // Removes the whole tree, and the objects in memory go back to the id -1.
    EXPECT_TRUE(parent->remove());
    bool ok = false;
    EXPECT_EQ(parent->gi("h_id", ok), -1);
    EXPECT_EQ(parent->gh("kid", ok)->gi("h_id", ok), -1);
    EXPECT_EQ(CHIntent::recordCount("COmParent"), 1);
    // What is left belongs to the parent kept: its kid and one list element, with two links.
    EXPECT_EQ(CHIntent::recordCount("COmChild"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM COmParent_polymorphic"), 2);

    // A stored child no longer held in memory goes with its parent.
    QSharedPointer<CHIntent> kept = CHIntent::findOne("COmParent", ok, "title", "kept");
    ASSERT_TRUE(kept);
    // Changes only the object in memory; the row of the child is still in the database.
    ASSERT_TRUE(kept->lremove("kids", 0));
    EXPECT_TRUE(kept->remove());
    EXPECT_EQ(CHIntent::recordCount("COmChild"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM COmParent_polymorphic"), 0);

    COmItem never;
    // A record that was never saved has nothing to delete, and that counts as success.
    EXPECT_TRUE(never.remove());
    EXPECT_FALSE(CHIntent::remove("Nope", "name", "x"));
    EXPECT_FALSE(CHIntent::remove("COmItem", "absent", "x"));
    EXPECT_FALSE(CHIntent::removeAll("Nope"));
}

TEST_F(OmDb, JoinSelectsAcrossClasses)
{
    ASSERT_GT(parentWithChildren("j", 2)->save(), 0);
    ASSERT_GT(filledItem("i1")->save(), 0);
    ASSERT_GT(filledItem("i2")->save(), 0);
    bool ok = false;
    auto rows = CHIntent::join({"COmItem.*"}, ok, "", "", false, 0, -1);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 2);
    // The star gives the same member names as a plain COmItem.
    EXPECT_EQ(sortedMembers(*rows.at(0)), sortedMembers(COmItem()));

    // A name in brackets renames the member in the result; title has none and keeps its own name.
    // The two classes have no condition between them, so i2 is paired with each COmParent row, and
    // there is one.
    rows =
        CHIntent::join({"COmItem.name(N)", "COmParent.title"}, ok, "COmItem.name = {i2}", "", false, 0, -1);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0)->gs("N", ok), "i2");
    EXPECT_EQ(rows.at(0)->gs("title", ok), "j");
    EXPECT_EQ(rows.at(0)->getMemberList().size(), 2);

    // The condition may use a class that is not in the selected list. j-1 has the value 1 and the
    // items have count 7, so no row matches, and ok stays true.
    rows = CHIntent::join({"COmItem.name"}, ok, "COmChild.label = {j-1} AND COmItem.count = COmChild.value",
                          "", false, 0, 5);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(rows.isEmpty());

    // Members that hold children come back as loaded objects, with the list in its stored order.
    rows = CHIntent::join({"COmParent.kid", "COmParent.kids"}, ok, "", "", false, 0, 5);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0)->gh("kid", ok)->gs("label", ok), "j-kid");
    ASSERT_EQ(rows.at(0)->lcount("kids"), 2);
    EXPECT_EQ(rows.at(0)->ghlAt("kids", 1, ok)->gs("label", ok), "j-1");

    testing::internal::CaptureStdout();
    // In turn: an empty list, a name without a dot, an unknown class, an unknown member, and a
    // class that is not an active record.
    for (const QStringList& bad : {QStringList{}, QStringList{"nodot"}, QStringList{"Nope.x"},
                                   QStringList{"COmItem.absent"}, QStringList{"COmPlain.m"}})
    {
        EXPECT_TRUE(CHIntent::join(bad, ok, "", "", false, 0, -1).isEmpty());
        EXPECT_FALSE(ok);
    }
    // Exactly one dot may separate class and member.
    EXPECT_TRUE(CHIntent::createTabledotVariable("A.b.c").isEmpty());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CHIntent::createTabledotVariable("COmItem.*"), "COmItem.*");
}

TEST(OmDbHost, SetDatabaseOpensTheLocalDatabase)
{
    // The test creates and deletes paths under /etc, so this has to stay ahead of everything else.
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath("/etc/config/wyn");
    // Drops connections and the file name of earlier tests, so that setDatabase starts from an
    // empty pool.
    CDBConnectionPool::getInstance()->reset();
    EXPECT_EQ(CGlobal::setDatabase(), 0);
    struct stat st;
    ASSERT_EQ(stat("/etc/config/wyn/wyn.pdb", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(CHIntent::getTableList().contains("COmParent_polymorphic"));

    // A database that cannot be opened is reported.
    CDBConnectionPool::getInstance()->reset();
    QFile::remove("/etc/config/wyn/wyn.pdb");
    // The folder has to go before a plain file can take its name. With a file in that place the
    // path of the database cannot exist, whatever rights the process has.
    QDir("/etc/config/wyn").removeRecursively();
    QFile blocker("/etc/config/wyn");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    testing::internal::CaptureStdout();
    // 0 was success above, so any other value counts as the reported failure.
    EXPECT_NE(CGlobal::setDatabase(), 0);
    testing::internal::GetCapturedStdout();
    CDBConnectionPool::getInstance()->reset();
}
