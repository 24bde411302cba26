// Start-up and upgrade migration of the controller login, from fixtures of a
// previous installation that the tests build on a test host.

#include "dbconnectionpool.h"
#include "migrationsequence.h"
#include "test_mig_util.h"
#include "testhost.h"

#include <QSet>
#include <QTemporaryDir>

#include "recordfile.h"

#include <functional>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

namespace
{

// The migration works on fixed absolute paths, so tests that touch them begin with
// WYN_RUN_IN_TEST_HOST.
const QString Work = QStringLiteral("/var/tmp/wyn");
const QString Login = QStringLiteral("/etc/config/wyn/CWYNNimoDetails.json");
const QString LocalDb = QStringLiteral("/etc/config/wyn/wyn.pdb");
// Compared as a whole with the written file, so the order of members, the missing spaces and the
// version are all part of the expectation.
const char* DefaultLogin =
    "{\"nimoname\":\"localnimo\",\"passphrase\":\"\",\"username\":\"\",\"password\":\"\","
    "\"certificatepath\":\"\",\"privatekeypath\":\"\",\"privatekeypassword\":\"\","
    "\"providertype\":0,\"wynversionDB\":\"2.7.1.0\",\"isread\":false}";

// Gives a case an empty work folder and a fresh connection pool. The login file, the local
// database and the key file are left alone, so a case that needs them absent has to remove them
// itself. The mode is set explicitly because a work folder that its group can write to makes the
// migration skip what is inside.
void prepareHost()
{
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    QDir(Work).removeRecursively();
    QDir().mkpath(Work);
    ::chmod(Work.toUtf8().constData(), 0700);
    CGlobal::g_engineTmpDir = QDir(Work);
    CDBConnectionPool::getInstance()->reset();
}

// The version is stored as given, which lets cases plant dotted, underscored, empty or unreadable
// ones. Columns not named here are absent from the row and show up as defaults after a migration.
std::map<std::string, std::string> loginRow(const std::string& version, const std::string& user = "admin")
{
    return {{"nimoname", "localnimo"},
            {"username", user},
            {"password", "9f8e7d"},
            {"passphrase", "a1b2"},
            {"wynversionDB", version}};
}

QString versionFolder(const QString& name)
{
    return Work + QLatin1Char('/') + name;
}

// The row's own version is the unreadable "x", so a successful migration shows that the version
// was taken from the folder's name. The key's content names its folder, which lets a test see
// whose key was copied. Mode 0755 keeps the folder acceptable, as one that others can write to is
// skipped. A failed ASSERT in here leaves only this helper, not the calling test.
void makeVersionFolder(const QString& name, const std::string& user, bool withKey = true)
{
    ASSERT_TRUE(migMakeOldDatabase(versionFolder(name) + "/wyn.pdb", {loginRow("x", user)}));
    if (withKey)
        migWriteFile(versionFolder(name) + "/wyn_aes", QByteArray("key-of-") + name.toLatin1());
    ::chmod(versionFolder(name).toUtf8().constData(), 0755);
}

// Reads the record anew from its file on every call, so it shows what the migration wrote. The
// result can be null, hence the ASSERT_TRUE in the callers before they use it.
QSharedPointer<CHIntent> login()
{
    bool ok = false;
    return CHIntent::findJson(QStringLiteral("CWYNNimoDetails"), ok);
}

} // namespace

TEST(MigVersions, ComparisonsAndChoice)
{
    CMigrationSequence m;
    const struct
    {
        const char* current;
        const char* old;
        bool allowed;
    } comparisons[] = {{"2.7.1.0", "2.7.1.5", false},  {"2.7.1.0", "2.7.0.9", true},
                       {"2.7.1.0", "2.7.1.0", false},  {"2.7.1.0", "2.6.0.0", true},
                       {"2.7.1.0", "2.10.0.0", false}, {"2.7.1.0", "x.y", true}};
    for (const auto& c : comparisons)
        EXPECT_EQ(m.migrationAllowed(c.current, c.old), c.allowed) << c.old;

    for (const char* v : {"1.9.0.0", "2.6.9.9"})
        EXPECT_TRUE(m.isFromVersionLessThan270(v)) << v;
    for (const char* v : {"2.7.0.0", "2.10.0.0", "3.0.0.0"})
        EXPECT_FALSE(m.isFromVersionLessThan270(v)) << v;

    // Entries may be bare names or whole paths: the last part is compared, and the entry is
    // returned as it was given.
    EXPECT_EQ(m.getHighestVersionDBFile({"2_5_0_0", "/a/b/2_6_1_0", "2_6_0_9"}), "/a/b/2_6_1_0");
    EXPECT_EQ(m.getHighestVersionDBFile({"2_6_0_0", "2_6_0_00"}), "2_6_0_0"); // equal: the first stays
    // All zeros does not count as a version, so the answer is empty, the same as for no candidate.
    EXPECT_EQ(m.getHighestVersionDBFile({"0_0_0_0"}), "");
}

// Only a direct subfolder whose whole name is four numbers joined by "_" and
// that holds the file counts as a version folder.
TEST(MigVersions, VersionFolderNamesMatchWhole)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The name with a trailing newline guards against a pattern ending in "$", which would also
    // match just before that newline. 2_7_0_1 has a proper name but lacks the file, and 10_0_0_12
    // shows that a number may have more than one digit.
    const struct
    {
        const char* name;
        bool withFile;
        bool found;
    } folders[] = {{"2_6_0_0", true, true},   {"2_6_0_0\n", true, false}, {"2.6.0.0", true, false},
                   {"2_6_0", true, false},    {"v2_6_0_0", true, false},  {"2_6_0_0_old", true, false},
                   {"2_7_0_1", false, false}, {"10_0_0_12", true, true}};
    QStringList expected;
    for (const auto& f : folders)
    {
        const QString path = dir.path() + QLatin1Char('/') + QString::fromUtf8(f.name);
        ASSERT_TRUE(QDir().mkpath(path)) << f.name;
        if (f.withFile)
            migWriteFile(path + QStringLiteral("/wyn.pdb"), QByteArray("db"));
        if (f.found)
            expected.append(QString::fromUtf8(f.name));
    }
    // The result is compared without sorting it, so the function must return bare names in text
    // order, which puts 10_0_0_12 before 2_6_0_0.
    expected.sort();
    CMigrationSequence m;
    EXPECT_EQ(m.getDirectoryList(QDir(dir.path()), QStringLiteral("wyn.pdb")), expected);
}

TEST(MigStartup, PresentLoginFileIsOnlyStamped)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    CLogCapture log;
    makeVersionFolder("2_5_0_0", "old1");
    makeVersionFolder("2_6_1_0", "old2");
    migWriteFile(Login, "{\"nimoname\":\"localnimo\",\"username\":\"keep\",\"wynversionDB\":\"2.6.0.0\"}");

    CMigrationSequence m;
    EXPECT_EQ(m.migrateDBESXi(), 0);
    EXPECT_EQ(migReadFile(Login),
              "{\"nimoname\":\"localnimo\",\"username\":\"keep\",\"wynversionDB\":\"2.7.1.0\"}");
    EXPECT_TRUE(QDir(versionFolder("2_5_0_0")).exists());
    EXPECT_TRUE(QDir(versionFolder("2_6_1_0")).exists());
    EXPECT_TRUE(log.has("Found a DB file in 2_5_0_0 directory."));
    EXPECT_TRUE(log.has("Found a DB file in 2_6_1_0 directory."));
}

TEST(MigStartup, FromTheOldLocalDatabase)
{
    WYN_RUN_IN_TEST_HOST();
    const struct
    {
        const char* version;
        bool carried;
        const char* logged;
    } cases[] = {
        {"2_6_0_0", true, "l_wynVersionFromDB is 2_6_0_0"},
        {"2.7.1.9", false, "Migration not allowed from 2.7.1.9 to 2.7.1.0."},
        {"2.7.1.0", false, "Migration not allowed from 2.7.1.0 to 2.7.1.0."},
        {"", false, "l_wynVersionFromDB is empty"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.version);
        prepareHost();
        QFile::remove(Login);
        CLogCapture log;
        ASSERT_TRUE(migMakeOldDatabase(LocalDb, {loginRow(c.version)}));
        CMigrationSequence m;
        EXPECT_EQ(m.migrateDBESXi(), 0);
        EXPECT_TRUE(log.has(c.logged)) << log.text().toStdString();
        // The login file and the old database take each other's place: the database goes once its
        // login has been carried over, and stays when it was refused.
        EXPECT_EQ(QFile::exists(Login), c.carried);
        EXPECT_EQ(QFile::exists(LocalDb), !c.carried);
        if (c.carried)
        {
            // Members the old row did not have get their default values, and the version is the
            // current one rather than the old 2_6_0_0.
            EXPECT_EQ(
                migReadFile(Login),
                "{\"nimoname\":\"localnimo\",\"passphrase\":\"a1b2\",\"username\":\"admin\",\"password\":"
                "\"9f8e7d\",\"certificatepath\":\"\",\"privatekeypath\":\"\",\"privatekeypassword\":\"\","
                "\"providertype\":0,\"wynversionDB\":\"2.7.1.0\",\"isread\":false}");
            EXPECT_TRUE(log.has("Deleted DB file"));
        }
    }
}

TEST(MigStartup, NothingToMigrateWritesTheDefaultLogin)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    QFile::remove(Login);
    QFile::remove(LocalDb);
    CLogCapture log;
    CMigrationSequence m;
    EXPECT_EQ(m.migrateDBESXi(), 0);
    EXPECT_EQ(migReadFile(Login), DefaultLogin);
    // The local database is made, with the login's table, and holds no login.
    ASSERT_TRUE(QFile::exists(LocalDb));
    {
        sqlite3* db = nullptr;
        // Opened read-only, so this check can neither create the database nor alter it.
        ASSERT_EQ(sqlite3_open_v2(LocalDb.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* rows = nullptr;
        // Preparing the statement fails if the table is missing, so this line also proves that the
        // table was made.
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM CWYNNimoDetails", -1, &rows, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_step(rows), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(rows, 0), 0);
        sqlite3_finalize(rows);
        sqlite3_close(db);
    }
    EXPECT_FALSE(log.has("holds no login that can be read")) << "a database just made is no old one";
    EXPECT_TRUE(log.has("No entry in the DB..adding default values"));
    EXPECT_TRUE(log.has("written to JSON file"));
    struct stat st;
    ASSERT_EQ(::stat(Login.toUtf8().constData(), &st), 0);
    // The login file can hold a password, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MigStartup, FromVersionFoldersByTheVersionFile)
{
    WYN_RUN_IN_TEST_HOST();
    const struct
    {
        const char* versionFile; // nullptr: none
        const char* chosenUser;
    } cases[] = {{nullptr, "old2"}, {"2.5.0.0", "old1"}, {"2.5.0.0\n", "old2"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.versionFile ? c.versionFile : "(none)");
        prepareHost();
        QFile::remove(Login);
        QFile::remove("/etc/config/wyn/wyn_aes");
        // A key is already in place, so the check below proves that it is replaced and not merely
        // created.
        migWriteFile("/etc/config/wyn/wyn_aes", "stale");
        makeVersionFolder("2_5_0_0", "old1");
        makeVersionFolder("2_6_1_0", "old2");
        QDir().mkpath(versionFolder("2_6_0_0")); // no database: not a version folder
        // The reverse of the folder above: this one holds a database, but its name is no version.
        // Both must be left as they are.
        QDir().mkpath(versionFolder("v2_6_0_0"));
        migMakeOldDatabase(versionFolder("v2_6_0_0") + "/wyn.pdb", {loginRow("x")});
        if (c.versionFile)
            migWriteFile(Work + "/wynversion.txt", c.versionFile);

        CLogCapture log;
        CMigrationSequence m;
        EXPECT_EQ(m.migrateDBESXi(), 0);
        const QSharedPointer<CHIntent> record = login();
        ASSERT_TRUE(record);
        bool ok = false;
        EXPECT_EQ(record->gs("username", ok).toStdString(), c.chosenUser);
        EXPECT_EQ(record->gs("wynversionDB", ok), "2.7.1.0");
        // Login and key have to come from the same folder. For old1 that is 2_5_0_0, whose key
        // file reads "key-of-2_5_0_0".
        const std::string folder = std::string(c.chosenUser) == "old1" ? "2_5_0_0" : "2_6_1_0";
        EXPECT_EQ(migReadFile("/etc/config/wyn/wyn_aes"), "key-of-" + folder);
        struct stat key;
        ASSERT_EQ(::stat("/etc/config/wyn/wyn_aes", &key), 0);
        EXPECT_EQ(key.st_mode & 0777, 0600u) << "a key is readable by root alone";
        EXPECT_TRUE(log.has("AES file copied successfully"));
        // Every version folder is retired, not just the chosen one. A name ending in _old no
        // longer matches the version pattern, so the next start does not find these folders again.
        EXPECT_TRUE(QDir(versionFolder("2_5_0_0_old")).exists());
        EXPECT_TRUE(QDir(versionFolder("2_6_1_0_old")).exists());
        EXPECT_TRUE(QDir(versionFolder("2_6_0_0")).exists());
        EXPECT_TRUE(QDir(versionFolder("v2_6_0_0")).exists());
    }
}

TEST(MigStartup, VersionFolderNotOlderOrWithoutLogin)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    QFile::remove(Login);
    makeVersionFolder("2_7_1_3", "new");
    {
        CLogCapture log;
        CMigrationSequence m;
        m.migrateDBESXi();
        EXPECT_TRUE(log.has("Migration not allowed from 2.7.1.3 to 2.7.1.0."));
        EXPECT_FALSE(QFile::exists(Login));
        EXPECT_TRUE(QDir(versionFolder("2_7_1_3")).exists());
    }

    prepareHost();
    QFile::remove("/etc/config/wyn/wyn_aes");
    // An older folder whose login table has no rows. The default login is written and the folder
    // retired, but its key is not copied, since no login came with it.
    ASSERT_TRUE(migMakeOldDatabase(versionFolder("2_6_0_0") + "/wyn.pdb", {}));
    migWriteFile(versionFolder("2_6_0_0") + "/wyn_aes", "k");
    CLogCapture log;
    CMigrationSequence m;
    m.migrateDBESXi();
    EXPECT_EQ(migReadFile(Login), DefaultLogin);
    EXPECT_TRUE(log.has("updated the JSON file"));
    EXPECT_FALSE(QFile::exists("/etc/config/wyn/wyn_aes"));
    EXPECT_TRUE(QDir(versionFolder("2_6_0_0_old")).exists());
}

// Ownership, mode and file type decide what is read as root. A fault in the version folder or in
// the work folder above it rules out the whole migration; a fault in the key file rules out the
// key alone, and the login still comes over.
TEST(MigStartup, UntrustedFoldersAndKeyFilesAreSkipped)
{
    WYN_RUN_IN_TEST_HOST();
    const struct
    {
        const char* what;
        std::function<void()> spoil;
        bool migrated;
        bool keyCopied;
    } cases[] = {
        {"version folder writable by others",
         [] { ::chmod(versionFolder("2_6_0_0").toUtf8().constData(), 0777); }, false, false},
        {"version folder owned by a user",
         [] { ::chown(versionFolder("2_6_0_0").toUtf8().constData(), 1000, 1000); }, false, false},
        {"work folder writable by its group", [] { ::chmod(Work.toUtf8().constData(), 0770); }, false, false},
        {"key file owned by a user",
         [] { ::chown((versionFolder("2_6_0_0") + "/wyn_aes").toUtf8().constData(), 1000, 1000); }, true,
         false},
        {"key file is a link",
         []
         {
             // The key is swapped for a link to a file that ordinary users cannot read. If the
             // link were followed, that file's content would end up in the configuration folder as
             // the key.
             QFile::remove(versionFolder("2_6_0_0") + "/wyn_aes");
             QFile::link("/etc/shadow", versionFolder("2_6_0_0") + "/wyn_aes");
         },
         true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        prepareHost();
        QFile::remove(Login);
        QFile::remove("/etc/config/wyn/wyn_aes");
        QFile::remove(LocalDb);
        makeVersionFolder("2_6_0_0", "planted");
        // Must come after the folder is built, because makeVersionFolder sets the mode to 0755 and
        // would undo the change.
        c.spoil();
        CLogCapture log;
        CMigrationSequence m;
        m.migrateDBESXi();
        const QSharedPointer<CHIntent> record = login();
        ASSERT_TRUE(record);
        bool ok = false;
        // A record exists in every case, since the default login is written when nothing was
        // migrated. The planted user name is what tells the two outcomes apart.
        EXPECT_EQ(record->gs("username", ok) == "planted", c.migrated);
        EXPECT_EQ(QFile::exists("/etc/config/wyn/wyn_aes"), c.keyCopied);
        EXPECT_TRUE(log.has("Skipping")) << log.text().toStdString();
        if (c.migrated && !c.keyCopied)
        {
            // The login came without its key: the folder stays for the next start.
            EXPECT_TRUE(QDir(versionFolder("2_6_0_0")).exists());
            EXPECT_FALSE(QDir(versionFolder("2_6_0_0_old")).exists());
        }
    }
}

TEST(MigStartup, DamagedLoginFileIsKeptAside)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    QFile::remove(LocalDb);
    // Cut off in the middle of a member name, as a write that was interrupted would leave it.
    const QByteArray damaged = "{\"nimoname\":\"localnimo\",\"username\":\"admin\",\"pass";
    migWriteFile(Login, damaged);
    CLogCapture log;
    CMigrationSequence m;
    m.migrateDBESXi();
    const QStringList aside =
        QDir("/etc/config/wyn").entryList({"CWYNNimoDetails.json.damaged-*"}, QDir::Files);
    // The damaged bytes are moved aside unchanged, and the default login takes the file's place,
    // so the start goes on without losing what could still be recovered by hand.
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(migReadFile("/etc/config/wyn/" + aside.first()), damaged.toStdString());
    EXPECT_EQ(migReadFile(Login), DefaultLogin);
    EXPECT_TRUE(log.has("cannot be read"));
}

TEST(MigStartup, OldDatabaseStaysWhenTheLoginCannotBeWritten)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    // A small file system mounted over the folder can be filled up, so writing the login fails for
    // lack of space. Taking away permissions would not do, because root is not bound by them.
    ASSERT_EQ(::mount("tmpfs", "/etc/config/wyn", "tmpfs", 0, "size=64k,mode=0755"), 0);
    // The database has to be created before the filler takes the remaining space.
    ASSERT_TRUE(migMakeOldDatabase(LocalDb, {loginRow("2.6.0.0")}));
    {
        QFile filler("/etc/config/wyn/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(1024, 'x');
        // Each block is flushed at once, because a buffered write reports success before the disk
        // has been asked. The loop ends at the first block that no longer fits.
        while (filler.write(block) == block.size() && filler.flush())
        {
        }
    }
    CLogCapture log;
    CMigrationSequence m;
    m.migrateDBESXi();
    // The old database is the only copy of the login here, so it may be deleted only after the new
    // file has been written.
    EXPECT_TRUE(QFile::exists(LocalDb));
    EXPECT_FALSE(QFile::exists(Login));
    EXPECT_TRUE(log.has("The old database /etc/config/wyn/wyn.pdb is kept"));
    // Comes before the unmount: a database file still open on the mount would keep it busy and
    // make the unmount fail.
    CDBConnectionPool::getInstance()->reset();
    ::umount("/etc/config/wyn");
}

// Covers three states of the folder that holds the versions: two folders older than 2.7.0, one at
// 2.7.0, and none. In the first, the login of the highest version is taken (six from 2_6_0_0),
// stamped with the current version, and both folders are renamed.
TEST(MigUpgrade, CarriesAnOlderLoginAndRetiresItsFolders)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    const QString beside = QStringLiteral("/opt/wyntest");
    QDir(beside).removeRecursively();
    QFile::remove(Login);
    ASSERT_TRUE(migMakeOldDatabase(beside + "/2_5_0_0/wyn.pdb", {loginRow("2.5.0.0", "five")}));
    ASSERT_TRUE(migMakeOldDatabase(beside + "/2_6_0_0/wyn.pdb", {loginRow("2.6.0.0", "six")}));
    CLogCapture log;
    CMigrationSequence m;
    EXPECT_EQ(m.migrateDBFrom(beside + "/"), 0);
    bool ok = false;
    ASSERT_TRUE(login());
    EXPECT_EQ(login()->gs("username", ok), "six");
    EXPECT_EQ(login()->gs("wynversionDB", ok), "2.7.1.0");
    EXPECT_TRUE(log.has("major = 2 minor=6"));
    EXPECT_TRUE(log.has("Updated the version in the JSON file"));
    EXPECT_TRUE(QDir(beside + "/2_5_0_0_old").exists());
    EXPECT_TRUE(QDir(beside + "/2_6_0_0_old").exists());

    // From 2.7.0 on the old login file is copied beside and the login stamped.
    QDir(beside).removeRecursively();
    migWriteFile(beside + "/2_7_0_0/CWYNNimoDetails.json", "{\"nimoname\":\"localnimo\"}");
    // The current version's folder, which receives the copy of the old login file. On this path
    // the old folder is not renamed.
    QDir().mkpath(beside + "/2_7_1_0");
    CLogCapture log2;
    CMigrationSequence m2;
    EXPECT_EQ(m2.migrateDBFrom(beside + "/"), 0);
    EXPECT_TRUE(log2.has("Version is greater than or equal to 270"));
    EXPECT_EQ(migReadFile(beside + "/2_7_1_0/CWYNNimoDetails.json"), "{\"nimoname\":\"localnimo\"}");
    EXPECT_TRUE(QDir(beside + "/2_7_0_0").exists());

    QDir(beside).removeRecursively();
    QDir().mkpath(beside);
    CLogCapture log3;
    CMigrationSequence m3;
    // Finding nothing to migrate counts as success and returns 0.
    EXPECT_EQ(m3.migrateDBFrom(beside + "/"), 0);
    EXPECT_TRUE(log3.has("No previous version of WYN detected to migrate, migration is not needed."));
}

// A writer killed between creating and renaming its temporary file leaves it
// behind (the login's copy holds the password): the next start removes the
// temporaries of the record folder, of this and of the earlier naming, and
// nothing else.
TEST(MigStartup, StartUpRemovesTheRecordFoldersTemporaries)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    QFile::remove(LocalDb);
    migWriteFile(Login, DefaultLogin);
    // A temporary is a dot, the record's file name, and a dot followed by six characters, with or
    // without "tmp" before them. So .CWYNData.json.a1B2c3 would go as well.
    const QStringList stale = {".CWYNNimoDetails.json.a1B2c3", ".CWYNData.json.tmpZz9Yy8",
                               ".CWYNNimoDetails.json.tmp000000"};
    // Near misses that must stay: "tmp12" has five characters and fits neither form, "bak" has
    // three, the lock is no .json file, and the damaged copy does not begin with a dot.
    const QStringList kept = {"CWYNData.json", ".CWYNData.lock", ".notes.json.bak", ".CWYNData.json.tmp12",
                              "CWYNData.json.damaged-20260101000000000"};
    for (const QString& name : stale + kept)
        migWriteFile("/etc/config/wyn/" + name, "{\"password\":\"9f8e7d\"}");
    // A link of that form is not followed: what it points at stays.
    migWriteFile("/var/tmp/target", "elsewhere");
    ASSERT_EQ(::symlink("/var/tmp/target", "/etc/config/wyn/.CWYNData.json.tmpLiNk01"), 0);

    CLogCapture log;
    CMigrationSequence m;
    m.migrateDBESXi();
    const QDir folder("/etc/config/wyn");
    for (const QString& name : stale)
        EXPECT_FALSE(QFileInfo::exists(folder.filePath(name))) << name.toStdString();
    for (const QString& name : kept)
        EXPECT_TRUE(QFileInfo::exists(folder.filePath(name))) << name.toStdString();
    // The link itself stays too, not only its target.
    EXPECT_TRUE(QFileInfo(folder.filePath(".CWYNData.json.tmpLiNk01")).isSymLink());
    EXPECT_EQ(migReadFile("/var/tmp/target"), "elsewhere");
}

// Each damaged copy is kept under a name of its own, even within one
// millisecond: an earlier kept copy is never replaced.
TEST(MigStartup, DamagedCopiesNeverReplaceEachOther)
{
    WYN_RUN_IN_TEST_HOST();
    prepareHost();
    QStringList asides;
    // The passes follow each other closely, so several can fall into the same millisecond, where a
    // name built from the time alone would repeat.
    for (int i = 0; i < 4; ++i)
    {
        migWriteFile(Login, QByteArray("{\"damaged\":") + QByteArray::number(i));
        // Setting a damaged file aside is a method of the record's lock, so it happens while the
        // lock is held. The lock ends with each pass, before the next one takes it again.
        CRecordFileLock lock(QStringLiteral("CWYNNimoDetails"));
        QString aside;
        ASSERT_TRUE(lock.keepDamagedAside(aside));
        ASSERT_FALSE(aside.isEmpty());
        // The file is moved, not copied, which leaves the name free for the next damaged file.
        EXPECT_FALSE(QFileInfo::exists(Login));
        asides << aside;
    }
    // A set drops duplicates, so equal sizes mean that all the names differ.
    EXPECT_EQ(asides.size(), QSet<QString>(asides.begin(), asides.end()).size())
        << asides.join(' ').toStdString();
    for (int i = 0; i < asides.size(); ++i)
    {
        // Distinct names alone would not prove that nothing was overwritten, so each copy must
        // still hold the number of its own pass.
        EXPECT_EQ(migReadFile(asides.at(i)), "{\"damaged\":" + std::to_string(i));
        EXPECT_TRUE(asides.at(i).startsWith(Login + ".damaged-")) << asides.at(i).toStdString();
    }
}

// An old local database that is no SQLite database, or whose login table is
// not the one expected, is reported and kept; the default login is written.
TEST(MigStartup, UnreadableOldDatabaseIsReportedAndKept)
{
    WYN_RUN_IN_TEST_HOST();
    const struct
    {
        // The cases fail at different depths: wrong bytes, no bytes, no login table, and a login
        // table with other columns. SQLite itself accepts an empty file as an empty database, so
        // that case needs a check made before SQLite opens it.
        const char* what;
        std::function<void()> make;
        const char* logged;
    } cases[] = {
        {"not SQLite", [] { migWriteFile(LocalDb, QByteArray("PK\x03\x04 not a database at all", 27)); },
         "The old database /etc/config/wyn/wyn.pdb is not an SQLite database; it is kept"},
        {"empty file", [] { migWriteFile(LocalDb, QByteArray()); },
         "The old database /etc/config/wyn/wyn.pdb is not an SQLite database; it is kept"},
        {"no login table", [] { ASSERT_TRUE(migMakeOldDatabase(LocalDb, {}, false)); },
         "The old database /etc/config/wyn/wyn.pdb holds no login that can be read; it is kept"},
        {"login table of other columns",
         []
         {
             // sqlite3_open would otherwise open the file the previous case left behind. This one
             // is a valid database whose table has the right name, so the mismatch shows only when
             // its columns are read.
             QFile::remove(LocalDb);
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(LocalDb.toUtf8().constData(), &db), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(db,
                                    "CREATE TABLE CWYNNimoDetails (who TEXT, secret BLOB);"
                                    "INSERT INTO CWYNNimoDetails VALUES ('admin', x'00ff');",
                                    nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
         },
         "The old database /etc/config/wyn/wyn.pdb holds no login that can be read; it is kept"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        prepareHost();
        QFile::remove(Login);
        c.make();
        // The whole file is compared byte for byte afterwards, so adding the missing tables to the
        // old database would fail the test just as deleting it would.
        const std::string before = migReadFile(LocalDb);
        CLogCapture log;
        // Output is captured to keep it out of the test's own. The capture must be ended in each
        // pass, as only one can be active at a time.
        testing::internal::CaptureStdout();
        CMigrationSequence m;
        EXPECT_EQ(m.migrateDBESXi(), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(log.has(c.logged)) << log.text().toStdString();
        EXPECT_EQ(migReadFile(LocalDb), before) << "the old database is kept as it was";
        EXPECT_EQ(migReadFile(Login), DefaultLogin);
    }
}
