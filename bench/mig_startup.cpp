// Start-up migration of a legacy local database (the login row among 2,000
// rows, as an older agent's database holds them) against the same work done
// plainly: read the login row with SQLite, one durable record write, remove
// the old file. In a test host (the migration works on the agent's fixed
// folders). Alternating rounds, medians printed with their ratio; no pass or
// fail. Run as root; outside a host it re-runs itself inside one.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <QDir>
#include <QFile>

#include <sqlite3.h>

#include "dbconnectionpool.h"
#include "global.h"
#include "migrationsequence.h"
#include "recordfile.h"
#include "testhost.h"
#include "componentinventory.h"
#include "faileddependencycomponents.h"
#include "pnvdata.h"
#include "pnvinstallschedule.h"
#include "pnvinstallstate.h"
#include "systeminventory.h"
#include "wyndata.h"
#include "wynnimodetails.h"
#include "wynschedule.h"
#include "wynsettingsdata.h"

namespace
{

using Clock = std::chrono::steady_clock;

const char kLegacy[] = "/etc/config/wyn/wyn.pdb";
// Rows of the legacy database, the login row among them.
const int kLegacyRows = 2000;
const char kLogin[] = "/etc/config/wyn/CWYNNimoDetails.json";

// The active-record layout of an older agent's database: one login row and
// inventory rows up to kLegacyRows.
bool makeLegacyDatabase()
{
    QFile::remove(kLegacy);
    sqlite3* db = nullptr;
    if (sqlite3_open(kLegacy, &db) != SQLITE_OK)
        return false;
    const char* sql =
        "CREATE TABLE CWYNNimoDetails (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, "
        "attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, "
        "update_at_h_STRING TEXT, nimoname_h_STRING TEXT, passphrase_h_STRING TEXT, username_h_STRING TEXT, "
        "password_h_STRING TEXT, certificatepath_h_STRING TEXT, privatekeypath_h_STRING TEXT, "
        "privatekeypassword_h_STRING TEXT, providertype_h_LONGLONG INTEGER, wynversionDB_h_STRING TEXT, "
        "isread_h_BOOL VARCHAR(6));"
        "CREATE TABLE CWYNNimoDetails_polymorphic (h_id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER "
        "NOT NULL, child_id INTEGER NOT NULL, child_type TEXT NOT NULL, child_name TEXT NOT NULL);"
        "INSERT INTO CWYNNimoDetails (attachable_id_h_LONGLONG, attachable_type_h_STRING, nimoname_h_STRING, "
        "username_h_STRING, password_h_STRING, passphrase_h_STRING, providertype_h_LONGLONG, "
        "wynversionDB_h_STRING, isread_h_BOOL) VALUES (-1, '', 'localnimo', 'admin', 'secret', 'pp', 0, "
        "'2.6.0.0', 'FALSE');";
    bool ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db,
                           "BEGIN; CREATE TABLE CComponentInventory (h_id_h_LONGLONG INTEGER PRIMARY KEY "
                           "AUTOINCREMENT, attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, "
                           "name_h_STRING TEXT, version_h_STRING TEXT, state_h_STRING TEXT, "
                           "details_h_STRING TEXT);",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int row = 1; ok && row < kLegacyRows; ++row)
    {
        const std::string insert =
            "INSERT INTO CComponentInventory (attachable_id_h_LONGLONG, attachable_type_h_STRING, "
            "name_h_STRING, "
            "version_h_STRING, state_h_STRING, details_h_STRING) VALUES (1, 'CSystemInventory', 'component-" +
            std::to_string(row) + "', '1." + std::to_string(row % 97) +
            ".0', 'Installed', 'firmware or driver package installed by the engine');";
        ok = sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The plain way: the login row read with SQLite, written as one durable
// record, the old file removed.
bool plainMigration(const CWYNNimoDetails& record)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(kLegacy, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* statement = nullptr;
    std::string row;
    if (sqlite3_prepare_v2(db, "SELECT * FROM CWYNNimoDetails", -1, &statement, nullptr) == SQLITE_OK)
    {
        while (sqlite3_step(statement) == SQLITE_ROW)
            for (int i = 0; i < sqlite3_column_count(statement); ++i)
                if (const unsigned char* text = sqlite3_column_text(statement, i))
                    row += reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (row.empty())
        return false;
    CRecordFileLock lock(QStringLiteral("CWYNNimoDetails"));
    return lock.write(record, 0600) && QFile::remove(kLegacy);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int inside()
{
    QDir().mkpath("/etc/config/wyn");
    QDir().mkpath("/var/tmp/wyn");
    CGlobal::g_engineTmpDir = QDir("/var/tmp/wyn");
    // Every record class the agent registers, as in the agent itself.
    const CComponentInventory component;
    const CFailedDependencyComponents failed;
    const CPNVData manager;
    const CPNVInstallSchedule installSchedule;
    const CPNVInstallState installState;
    const CSystemInventory inventory;
    const CWYNData main;
    const CWYNSchedule schedule;
    const CWYNSettingsData settings;
    const CWYNNimoDetails record;
    const int rounds = 31;
    std::vector<double> migration, write;
    for (int i = 0; i < rounds; ++i)
    {
        QFile::remove(kLogin);
        if (!makeLegacyDatabase())
        {
            std::printf("could not make the legacy database\n");
            return 1;
        }
        CDBConnectionPool::getInstance()->reset();
        Clock::time_point start = Clock::now();
        CMigrationSequence sequence;
        sequence.migrateDBESXi();
        migration.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (QFile::exists(kLegacy) || !QFile::exists(kLogin))
        {
            std::printf("the migration did not carry the login over\n");
            return 1;
        }

        QFile::remove(kLogin);
        if (!makeLegacyDatabase())
            return 1;
        start = Clock::now();
        if (!plainMigration(record))
        {
            std::printf("the plain migration failed\n");
            return 1;
        }
        write.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double m = median(migration);
    const double w = median(write);
    std::printf("start-up migration of a legacy wyn.pdb of %d rows: %.0f us (median of %d)\n", kLegacyRows, m,
                rounds);
    std::printf(
        "plain: the login row read with SQLite, one durable record write (lock, write, fsync, rename, "
        "folder fsync), the old file removed: %.0f us\n",
        w);
    std::printf("ratio: %.1fx\n", w > 0 ? m / w : 0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return CTestHost::runMainInHost(argc, argv, inside);
}
