// The discovery list from the bundle's database: what the query lists, what
// the component folder adds and drops, and the failures.
#include "test_stage_util.h"

#include <sqlite3.h>

using namespace stagetest;

namespace
{
const QString kFolder = QStringLiteral("/var/tmp/stage-db/packages");
const QString kDb = QStringLiteral("/var/tmp/stage-db/BaselineDB.pdb");

bool exec(sqlite3* db, const QString& sql)
{
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK)
        ADD_FAILURE() << sql.toStdString() << ": " << (error ? error : "");
    sqlite3_free(error);
    return rc == SQLITE_OK;
}

// A database in the object model's layout: one component per (file, key path); a
// null key path gives the component no key row.
void makeDatabase(const QList<QPair<QString, QString>>& rows, bool withKeys = true)
{
    QFile::remove(kDb);
    QDir().mkpath(QFileInfo(kDb).absolutePath());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(kDb.toUtf8().constData(), &db), SQLITE_OK);
    exec(db, "CREATE TABLE CComponent(h_id_h_LONGLONG INTEGER, component_file_name_h_STRING TEXT)");
    if (withKeys)
        exec(db, "CREATE TABLE CSWKey(h_id_h_LONGLONG INTEGER, attachable_id_h_LONGLONG INTEGER, "
                 "sw_key_expected_path_h_STRING TEXT)");
    int id = 1;
    for (const auto& row : rows)
    {
        exec(db, QStringLiteral("INSERT INTO CComponent VALUES(%1, '%2')").arg(id).arg(row.first));
        if (withKeys && !row.second.isNull())
            exec(db, QStringLiteral("INSERT INTO CSWKey VALUES(%1, %1, '%2')").arg(id).arg(row.second));
        ++id;
    }
    sqlite3_close(db);
}
} // namespace

TEST_F(StageTest, DiscoveryListFromTheBundleDatabase)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    QDir(kFolder).removeRecursively();
    for (const char* f :
         {"sd.rpm", "nicfw.scexe", "plainnic.rpm", "nokey.rpm", "unknown.scexe", "disc.zip", "UPPER.RPM"})
        touch(kFolder + "/" + f);
    makeDatabase({{"sd.rpm", "pci:sd:sd"},
                  {"gone1.rpm", "pci:sd:gone1"},
                  {"gone2.rpm", "pci:sd:gone2"},
                  {"nicfw.scexe", "firmware:NIC:x"},
                  {"plainnic.rpm", "pci:NIC:x"},
                  {"nokey.rpm", QString()},
                  {"disc.zip", "pci:sd:disc"},
                  {"upper.rpm", "pci:sd:u"}});
    QStringList list;
    EXPECT_EQ(executor()->getSelfDiscoveryComponentList(list, kDb, kFolder), 0);
    // The listed ones the folder holds (exact names), then the folder's unknown files.
    QStringList known = list.mid(0, 2);
    known.sort();
    EXPECT_EQ(known, QStringList({"nicfw.scexe", "sd.rpm"})) << list.join(' ').toStdString();
    QStringList added = list.mid(2);
    added.sort();
    EXPECT_EQ(added, QStringList({"UPPER.RPM", "unknown.scexe"})) << list.join(' ').toStdString();
}

TEST_F(StageTest, DiscoveryListFailures)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    QDir().mkpath(kFolder);
    makeDatabase({{"a.rpm", QString()}}, false);
    QStringList list;
    EXPECT_EQ(executor()->getSelfDiscoveryComponentList(list, kDb, kFolder), 1);
    EXPECT_TRUE(log().has("Unable to execute the statement: select DISTINCT [CComponent]"));

    QFile::remove(kDb);
    QDir().mkpath(kDb); // a folder where the file should be: nothing opens
    list.clear();
    EXPECT_EQ(executor()->getSelfDiscoveryComponentList(list, kDb, kFolder), 1);
    EXPECT_TRUE(list.isEmpty());
}
