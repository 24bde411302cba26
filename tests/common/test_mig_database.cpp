// The agent's local database: its tables are made in one commit.

#include "dbconnectionpool.h"
#include "global.h"
#include "hintent.h"
#include "testhost.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace
{

// SQLite's file change counter (header offset 24, big-endian): one more for
// every write transaction committed to the file.
quint32 changeCounter(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray header = f.read(28);
    if (header.size() < 28)
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(header.constData()) + 24;
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

} // namespace

TEST(MigDatabase, SetDatabaseMakesEveryTableInOneCommit)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath("/etc/config/wyn");
    QFile::remove("/etc/config/wyn/wyn.pdb");
    CDBConnectionPool::getInstance()->reset();
    ASSERT_EQ(CGlobal::setDatabase(), 0);
    const QStringList tables = CHIntent::getTableList();
    EXPECT_TRUE(tables.contains("CWYNNimoDetails"));
    EXPECT_TRUE(tables.contains("CWYNNimoDetails_polymorphic"));
    EXPECT_GT(tables.size(), 4);
    EXPECT_EQ(changeCounter("/etc/config/wyn/wyn.pdb"), 1u);

    // Opening it again finds every table there and commits nothing new.
    CDBConnectionPool::getInstance()->reset();
    ASSERT_EQ(CGlobal::setDatabase(), 0);
    EXPECT_EQ(CHIntent::getTableList(), tables);
    EXPECT_EQ(changeCounter("/etc/config/wyn/wyn.pdb"), 1u);
    CDBConnectionPool::getInstance()->reset();
}

// A class whose table cannot be made fails alone: the other tables are made,
// still in one commit, and the failure is reported.
TEST(MigDatabase, OneClassThatFailsLeavesTheOthers)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath("/etc/config/wyn");
    QFile::remove("/etc/config/wyn/wyn.pdb");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open("/etc/config/wyn/wyn.pdb", &db), SQLITE_OK);
        // A view by the class's name: its columns cannot be added to.
        ASSERT_EQ(
            sqlite3_exec(db, "CREATE VIEW CWYNNimoDetails AS SELECT 1 AS x;", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    }
    const quint32 before = changeCounter("/etc/config/wyn/wyn.pdb");
    CDBConnectionPool::getInstance()->reset();
    testing::internal::CaptureStdout();
    EXPECT_NE(CGlobal::setDatabase(), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Error creating table for class CWYNNimoDetails"), std::string::npos) << printed;
    const QStringList tables = CHIntent::getTableList();
    EXPECT_FALSE(tables.contains("CWYNNimoDetails_polymorphic"));
    EXPECT_TRUE(tables.contains("COmParent"));
    EXPECT_TRUE(tables.contains("COmParent_polymorphic"));
    EXPECT_EQ(changeCounter("/etc/config/wyn/wyn.pdb"), before + 1);
    CDBConnectionPool::getInstance()->reset();
}
