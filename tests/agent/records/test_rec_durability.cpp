// Every durable file on a full and on a read-only file system: the writer
// reports the failure, the file it would have replaced stays whole and no
// temporary file is left beside it.

#include "Credentials.h"
#include "atomicfile.h"
#include "dbconnectionpool.h"
#include "global.h"
#include "recordfile.h"
#include "test_rec_util.h"
#include "testhost.h"
#include "wynnimodetails.h"
#include "wynsettingsdata.h"
#include "zrvadapter.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <sys/mount.h>
#include <sys/stat.h>

namespace
{

// Puts six durable files in place on small tmpfs mounts, makes the mounts full or read-only, and
// then tries to replace each file through its own writer. Every writer must report failure, every
// file must keep its bytes, and no temporary file may remain. The order matters: the old files are
// written and their bytes kept while the mounts still accept writes, and the mounts are dropped at
// the end of each pass so that the next condition starts from empty folders.
const QString Records = QStringLiteral("/etc/config/wyn");
const QString RunFolder = QStringLiteral("/var/run");
const QString CredentialFolder = QStringLiteral("/var/tmp/wyn-cred");
const QString CredentialFile = CredentialFolder + QStringLiteral("/cvn.cred");
const QString KeyFile = Records + QStringLiteral("/wyn_aes");

QByteArray contents(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened gives a marker instead of empty bytes, so a file that vanished
    // is told apart from one that was truncated.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

bool saveCredentials(const char* user, const char* password)
{
    CVNSRV_CREDENTIALS record;
    record.Type = CVNSRV_CRED_USER_PASSWORD_ENCODED;
    // The record's fields are plain char pointers, hence the casts. It only borrows the caller's
    // strings, which must outlive the call.
    record.UserName = const_cast<char*>(user);
    record.Password = const_cast<char*>(password);
    return SaveCredentialsToFile(&record, QFile::encodeName(CredentialFile).constData()) == 0;
}

QStringList temporaries(const QString& folder)
{
    QStringList found;
    // Entries starting with a dot are listed only with QDir::Hidden; without it a hidden temporary
    // file would go unnoticed.
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
    {
        if (CAtomicFile::isTemporaryName(name.toStdString()))
            found << name;
    }
    return found;
}

void fill(const QString& folder)
{
    QFile filler(folder + QStringLiteral("/filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'x');
    // The flush makes a full file system show at once instead of staying hidden in QFile's buffer.
    // The filler is left in place, so the folder stays full after this returns.
    while (filler.write(block) == block.size() && filler.flush())
    {
    }
}

} // namespace

TEST(RecDurability, FullAndReadOnlyFileSystemsKeepEveryOldFile)
{
    WYN_RUN_IN_TEST_HOST();
    const QStringList folders = {Records, RunFolder, CredentialFolder};
    for (const char* condition : {"full", "read-only"})
    {
        SCOPED_TRACE(condition);
        for (const QString& folder : folders)
        {
            QDir().mkpath(folder);
            // Each folder gets its own mount, so filling one does not use up the space of another.
            ASSERT_EQ(
                ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=256k,mode=0755"), 0)
                << std::strerror(errno);
        }
        CLogCapture log(QStringLiteral("/tmp/rec_durability.log"));
        CZRVAdapter adapter;

        // The files as a previous run left them.
        {
            CRecordFileLock lock(QStringLiteral("CWYNSettingsData"));
            ASSERT_TRUE(lock.write(CWYNSettingsData()));
        }
        ASSERT_EQ(adapter.updateNimoCredentialsToDB("", "olduser", "oldpassword", 0), RC_SUCCESS);
        ASSERT_TRUE(CAtomicFile::replace(KeyFile, QByteArray("old key"), 0600));
        ASSERT_TRUE(CGlobal::writeLinuxServicePidToFile());
        ASSERT_TRUE(saveCredentials("olduser", "oldpassword"));
        CDBConnectionPool::getInstance()->reset();
        ASSERT_TRUE(CDBConnectionPool::getInstance()->setFileName(Records + QStringLiteral("/wyn.pdb")));
        CWYNNimoDetails row;
        ASSERT_TRUE(row.createTable());
        ASSERT_GT(row.save(), 0);
        // Linux refuses to remount a file system read-only while a file on it is open for writing,
        // so no connection may hold the database open by then.
        CDBConnectionPool::getInstance()->reset();

        // Only the paths are used from this map; its values stay empty. The bytes that count are
        // read into kept just below, before the mounts change.
        const std::map<QString, QByteArray> before = {
            {Records + QStringLiteral("/CWYNSettingsData.json"), {}},
            {Records + QStringLiteral("/CWYNNimoDetails.json"), {}},
            {KeyFile, {}},
            {Records + QStringLiteral("/wyn.pdb"), {}},
            {RunFolder + QStringLiteral("/wynd.pid"), {}},
            {CredentialFile, {}}};
        std::map<QString, QByteArray> kept;
        for (const auto& file : before)
            kept[file.first] = contents(file.first);

        for (const QString& folder : folders)
        {
            // A remount changes the flags of the existing mount and ignores source and type, which
            // is why they are null. The files written above stay readable, so they can still be
            // compared.
            if (std::strcmp(condition, "full") == 0)
                fill(folder);
            else
                ASSERT_EQ(::mount(nullptr, QFile::encodeName(folder).constData(), nullptr,
                                  MS_REMOUNT | MS_RDONLY, nullptr),
                          0)
                    << std::strerror(errno);
        }

        // 64 KiB is a quarter of a fresh 256 KiB mount, but far more than a filled one has left.
        const QString big(64 * 1024, QLatin1Char('n'));
        CWYNSettingsData settings;
        settings.amm(QStringLiteral("UriBaseline"), big);
        {
            CRecordFileLock lock(QStringLiteral("CWYNSettingsData"));
            EXPECT_FALSE(lock.write(settings)) << "record";
        }
        EXPECT_EQ(adapter.updateNimoCredentialsToDB("", "newuser", big, 0), RC_FAILURE) << "login record";
        EXPECT_FALSE(CGlobal::writeLinuxServicePidToFile()) << "pid file";
        EXPECT_FALSE(saveCredentials("newuser", big.toUtf8().constData())) << "credentials file";
        EXPECT_FALSE(CAtomicFile::replace(KeyFile, QByteArray(8192, 'k'), 0600)) << "key file";
        CDBConnectionPool::getInstance()->reset();
        // On the full file system the database must still open, so that the failure comes from the
        // save. On the read-only one opening may already fail, and either outcome is accepted.
        ASSERT_TRUE(CDBConnectionPool::getInstance()->setFileName(Records + QStringLiteral("/wyn.pdb")) ||
                    std::strcmp(condition, "read-only") == 0);
        CWYNNimoDetails second;
        second.amm(QStringLiteral("password"), big);
        // A successful save returns a value above 0, as the first row did, so 0 and negative
        // values both count as failure.
        EXPECT_LE(second.save(), 0) << "database";
        CDBConnectionPool::getInstance()->reset();

        // Compared only after all the writers have run, so damage that one of them did to
        // another's file is caught as well.
        for (const auto& file : kept)
            EXPECT_EQ(contents(file.first), file.second) << file.first.toStdString();
        for (const QString& folder : folders)
            EXPECT_EQ(temporaries(folder), QStringList()) << folder.toStdString();

        // MNT_DETACH takes the mount out of the tree even if something on it is still open, so the
        // next condition can mount a fresh one.
        for (const QString& folder : folders)
            ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    }
}
