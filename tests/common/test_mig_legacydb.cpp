// Reading an old active-record database by its own table layout, and writing
// its objects into another database's layout.

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "migrationsequence.h"
#include "test_mig_util.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace
{

// Runs a script of one or more statements on a connection of its own and closes it before
// returning, so the code under test meets a finished file. Opening creates a missing file, which
// is how the fixtures below come into being.
bool exec(const QString& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        return false;
    char* error = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

// All rows of a query, each row's columns joined with ";".
std::vector<std::string> rows(const QString& path, const std::string& sql)
{
    // A query that cannot be prepared yields no rows, just like an empty table. A check for
    // emptiness therefore relies on the query naming existing tables and columns.
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
    {
        while (sqlite3_step(st) == SQLITE_ROW)
        {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i)
            {
                const unsigned char* t = sqlite3_column_text(st, i);
                // SQL NULL becomes the word NULL, so it can be told from an empty text, which
                // leaves nothing between the separators.
                row += (i ? ";" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(row);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// A column name is the member's name, then "_h_", then a type word: title_h_STRING is the member
// title, read as a string. The attachable pair points from a child's row back to its parent's id
// and class.
const std::string DefaultColumns =
    "h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, attachable_id_h_LONGLONG INTEGER, "
    "attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, update_at_h_STRING TEXT";

// Builds the pair of tables a class needs: its own rows, and the links from a parent row to its
// children. The extra columns are appended straight after the default ones, so they must begin
// with a comma or be empty.
std::string table(const std::string& name, const std::string& columns)
{
    return "CREATE TABLE " + name + " (" + DefaultColumns + columns + ");CREATE TABLE " + name +
           "_polymorphic (h_id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER NOT NULL, child_id "
           "INTEGER NOT "
           "NULL, child_type TEXT NOT NULL, child_name TEXT NOT NULL);";
}

QSharedPointer<CDBConnection> open(const QString& path)
{
    QSharedPointer<CDBConnection> c(new CDBConnection(path));
    c->initDB();
    return c;
}

// The connection pool is one object for the whole process, so it is reset before and after each
// test; otherwise a test could inherit the file name of the one before. The database file does not
// exist until a test creates it at m_path.
class MigLegacyDb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath("old.pdb");
        CDBConnectionPool::getInstance()->reset();
    }
    void TearDown() override { CDBConnectionPool::getInstance()->reset(); }
    QTemporaryDir m_dir;
    QString m_path;
};

} // namespace

// An object with members but no values is built from the table's columns, then cloned and filled
// once per row. The type word must match exactly: flag_h_bool still becomes a Bool member, but its
// value is not read, and only the exact word TRUE counts as true.
TEST_F(MigLegacyDb, StructureMirrorsTheColumnsAndRowsReadByExactWords)
{
    ASSERT_TRUE(
        exec(m_path, table("Rec", ", title_h_STRING TEXT, flag_h_bool VARCHAR(6), ok_h_BOOL VARCHAR(6), "
                                  "names_h_STRINGLIST TEXT, bits_h_BOOLLIST TEXT, nums_h_INTLIST TEXT, "
                                  "empty_h_STRINGLIST TEXT, kid_h_HINTENT TEXT, kids_h_HINTENTLIST TEXT, "
                                  "plain TEXT") +
                         "INSERT INTO Rec (attachable_id_h_LONGLONG, title_h_STRING, flag_h_bool, ok_h_BOOL,"
                         " names_h_STRINGLIST, bits_h_BOOLLIST, nums_h_INTLIST, empty_h_STRINGLIST) VALUES "
                         "(-1, 'T', 'TRUE', 'true', 'a|$||$|b', '1|$|0|$|x', '5|$|-7', '');"
                         "INSERT INTO Rec (ok_h_BOOL) VALUES ('TRUE');"));
    CMigrationSequence m;
    QSharedPointer<CDBConnection> c = open(m_path);
    const QSharedPointer<CHIntent> structure = m.createTableStructure("Rec", c);
    ASSERT_TRUE(structure);
    QStringList members = structure->getMemberList();
    members.sort();
    // The column named plain has no "_h_" part and so gives no member. The list is sorted first
    // because the order of members is not under test.
    EXPECT_EQ(members, QStringList({"attachable_id", "attachable_type", "bits", "created_at", "empty", "flag",
                                    "h_id", "kid", "kids", "names", "nums", "ok", "title", "update_at"}));
    bool ok = false;
    EXPECT_EQ(structure->gll("h_id", ok), 0);
    EXPECT_EQ(structure->gs("title", ok), "");
    EXPECT_EQ(structure->type("flag"), int(QMetaType::Bool));

    QList<long long> ids = m.getallIds("Rec", c);
    ASSERT_EQ(ids, (QList<long long>{1, 2}));
    // Each row fills its own clone, so the structure stays empty and no value of row 1 can show up
    // in row 2.
    QSharedPointer<CHIntent> first(structure->clone());
    EXPECT_TRUE(m.populateData("Rec", first, c, 1));
    EXPECT_EQ(first->gs("title", ok), "T");
    EXPECT_FALSE(first->gb("flag", ok)); // lower-case word: column not read
    EXPECT_FALSE(first->gb("ok", ok));   // "true" is not "TRUE"
    // Lists are cut at "|$|": 'a|$||$|b' gives a, an empty string and b. In the bool list only "1"
    // is true here, so the stray x becomes false, and in the number list the sign survives.
    EXPECT_EQ(first->gsl("names", ok), QStringList({"a", "", "b"}));
    EXPECT_EQ(first->gbl("bits", ok), (QList<bool>{true, false, false}));
    EXPECT_EQ(first->gil("nums", ok), (QList<qlonglong>{5, -7}));
    // An empty text is an empty list, not a list holding one empty string.
    EXPECT_TRUE(first->gsl("empty", ok).isEmpty());
    QSharedPointer<CHIntent> second(structure->clone());
    m.populateData("Rec", second, c, 2);
    EXPECT_TRUE(second->gb("ok", ok));

    CLogCapture log;
    EXPECT_FALSE(m.createTableStructure("Missing", c));
    EXPECT_TRUE(log.has("ERROR :: Table Missing does not exist."));
    EXPECT_TRUE(m.getallIds("Missing", c).isEmpty());
}

// A database without the login table is not a failure: the load returns true with no objects, and
// only the log and the null structure show that the table is missing. With two login rows, both
// come back in row order.
TEST_F(MigLegacyDb, LoginRowsAreLoadedThroughThePool)
{
    ASSERT_TRUE(migMakeOldDatabase(m_path, {}, false));
    CDBConnectionPool::getInstance()->setFileName(m_path);
    CMigrationSequence m;
    QList<QSharedPointer<CHIntent>> objects;
    {
        CLogCapture log;
        EXPECT_TRUE(m.getDataFromDB(objects));
        EXPECT_TRUE(objects.isEmpty());
        EXPECT_FALSE(m.getStructure("CWYNNimoDetails"));
        EXPECT_TRUE(log.has("ERROR :: Table CWYNNimoDetails does not exist."));
    }
    CDBConnectionPool::getInstance()->reset();

    const QString other = m_dir.filePath("login.pdb");
    ASSERT_TRUE(migMakeOldDatabase(other, {{{"nimoname", "localnimo"}, {"username", "u1"}},
                                           {{"nimoname", "second"}, {"username", "u2"}}}));
    CDBConnectionPool::getInstance()->setFileName(other);
    EXPECT_TRUE(m.getDataFromDB(objects));
    ASSERT_EQ(objects.size(), 2);
    bool ok = false;
    EXPECT_EQ(objects.at(1)->gs("username", ok), "u2");
    EXPECT_EQ(objects.at(0)->getName(), "CWYNNimoDetails");
    EXPECT_TRUE(m.getStructure("CWYNNimoDetails"));
}

// Values go in as typed members and are read back as raw column text, which pins the stored
// format. The test calls transferData, so unlike the tests that call save directly it does not
// enable active record on the objects itself.
TEST_F(MigLegacyDb, ObjectsAreSavedWithChildrenLinksAndExactValues)
{
    ASSERT_TRUE(exec(m_path, table("Parent",
                                   ", title_h_STRING TEXT, big_h_LONGLONG INTEGER, on_h_BOOL VARCHAR(6), "
                                   "flags_h_BOOLLIST TEXT, reals_h_DOUBLELIST TEXT, words_h_STRINGLIST TEXT,"
                                   " kid_h_HINTENT TEXT, kids_h_HINTENTLIST TEXT") +
                                 table("Kid", ", name_h_STRING TEXT")));
    QSharedPointer<CHIntent> kid(new CHIntent("Kid"));
    kid->amm("name", QString("k1"));
    QSharedPointer<CHIntent> source(new CHIntent("Parent"));
    source->amm("title", QString("p"));
    // 2 to the power 40 is 1099511627776, too large for 32 bits, so a narrowed integer would show.
    source->amm("big", qlonglong(1) << 40);
    source->amm("on", true);
    source->amm("flags", QList<bool>{true, false});
    source->amm("reals", QList<double>{0.1, 3.14159265});
    source->amm("words", QStringList{"a", "", "b"});
    // The same child hangs under two members, and each use is saved as a row of its own: two Kid
    // rows, both pointing to parent 1, and two link rows named kid and kids.
    source->amm("kid", kid, true);
    source->amm("kids", QList<QSharedPointer<CHIntent>>{kid}, true);
    // The target table has no column for this member; it is left out and the transfer still
    // succeeds.
    source->amm("onlyHere", QString("dropped"));

    CDBConnectionPool::getInstance()->setFileName(m_path);
    CMigrationSequence m;
    m.recordList().append(source);
    CLogCapture log;
    EXPECT_TRUE(m.transferData());
    EXPECT_TRUE(log.has("Successfully transfered and saved data for Parent"));
    // The columns of child members hold the child's class name, not its id; the ids are in the
    // link table. Reals keep six significant digits, so 3.14159265 is stored as 3.14159. The -1
    // marks an object without a parent.
    EXPECT_EQ(
        rows(m_path,
             "select title_h_STRING, big_h_LONGLONG, on_h_BOOL, flags_h_BOOLLIST, reals_h_DOUBLELIST, "
             "words_h_STRINGLIST, kid_h_HINTENT, kids_h_HINTENTLIST, attachable_id_h_LONGLONG from Parent"),
        std::vector<std::string>{"p;1099511627776;TRUE;1|$|0;0.1|$|3.14159;a|$||$|b;Kid;Kid;-1"});
    EXPECT_EQ(
        rows(m_path, "select name_h_STRING, attachable_id_h_LONGLONG, attachable_type_h_STRING from Kid"),
        (std::vector<std::string>{"k1;1;Parent", "k1;1;Parent"}));
    EXPECT_EQ(
        rows(m_path, "select parent_id, child_type, child_name from Parent_polymorphic order by child_name"),
        (std::vector<std::string>{"1;Kid;kid", "1;Kid;kids"}));
}

// The good child stands before the one without a table, so there is work to undo when the second
// fails. Parent, child and link rows must all be gone afterwards.
TEST_F(MigLegacyDb, AFailedChildRollsTheWholeObjectBack)
{
    ASSERT_TRUE(exec(m_path, table("Parent", ", title_h_STRING TEXT, kids_h_HINTENTLIST TEXT") +
                                 table("Kid", ", name_h_STRING TEXT")));
    CMigrationSequence m;
    QSharedPointer<CDBConnection> c = open(m_path);
    QSharedPointer<CHIntent> kid(new CHIntent("Kid"));
    kid->amm("name", QString("k"));
    kid->enableActiveRecord();
    QSharedPointer<CHIntent> ghost(new CHIntent("Ghost")); // no table in this database
    ghost->enableActiveRecord();
    QSharedPointer<CHIntent> parent(new CHIntent("Parent"));
    parent->enableActiveRecord();
    parent->amm("title", QString("p"));
    parent->amm("kids", QList<QSharedPointer<CHIntent>>{kid, ghost}, true);
    // A save returns 0 when it fails. The -1 and the empty string say that this object has no
    // parent.
    EXPECT_EQ(m.save(parent, c, -1, QString()), 0);
    EXPECT_TRUE(rows(m_path, "select * from Parent").empty());
    EXPECT_TRUE(rows(m_path, "select * from Kid").empty());
    EXPECT_TRUE(rows(m_path, "select * from Parent_polymorphic").empty());

    // A child that is already saved makes its parent's save fail too.
    QSharedPointer<CHIntent> saved(new CHIntent("Kid"));
    saved->enableActiveRecord();
    // A non-zero h_id marks the object as already saved.
    saved->amm("h_id", 12);
    QSharedPointer<CHIntent> parent2(new CHIntent("Parent"));
    parent2->enableActiveRecord();
    parent2->amm("kids", QList<QSharedPointer<CHIntent>>{saved}, false);
    EXPECT_EQ(m.save(parent2, c, -1, QString()), 0);
    EXPECT_TRUE(rows(m_path, "select * from Parent").empty());
}

// Each object is saved in its own right: the first Kid stays, Ghost fails for want of a table, and
// the third object is not tried. So one row and one error remain, where going on would have left
// two rows.
TEST_F(MigLegacyDb, TransferStopsAtTheFirstObjectThatCannotBeSaved)
{
    ASSERT_TRUE(exec(m_path, table("Kid", ", name_h_STRING TEXT")));
    CDBConnectionPool::getInstance()->setFileName(m_path);
    // With nothing to transfer the call still reports success.
    CMigrationSequence empty;
    EXPECT_TRUE(empty.transferData());

    CMigrationSequence m;
    for (const char* cls : {"Kid", "Ghost", "Kid"})
    {
        QSharedPointer<CHIntent> o(new CHIntent(QString::fromLatin1(cls)));
        o->amm("name", QString::fromLatin1(cls));
        m.recordList().append(o);
    }
    CLogCapture log;
    EXPECT_FALSE(m.transferData());
    EXPECT_EQ(rows(m_path, "select name_h_STRING from Kid"), std::vector<std::string>{"Kid"});
    EXPECT_EQ(log.text().count("ERROR :: to save data for Ghost"), 1);
}
