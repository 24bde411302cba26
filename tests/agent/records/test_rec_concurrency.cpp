// The record files are shared by the service and a command: updates from two
// processes must not be lost, and a failed write must leave the old record.

#include "atomicfile.h"
#include "jsonInterface.h"
#include "migrationsequence.h"
#include "recordfile.h"
#include "test_rec_util.h"
#include "testhost.h"
#include "wynnimodetails.h"
#include "zrvadapter.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Checks that record files hold up when two processes write them and when a write is cut short. In
// the counting and login tests a forked child and its parent each write their own members of one
// record, so a save that put back a stale copy of the other's members shows up as a wrong number.
// The remaining tests disturb the write itself: a full file system, a SIGKILL at varying moments,
// and a clean-up that runs between the creation of a temporary file and its rename. The parent
// reaps a child with waitpid before judging the files it wrote.
const QString Settings = QStringLiteral("CWYNSettingsData");

// Increments one member of the settings record `rounds` times.
int bump(const QString& member, int rounds)
{
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    for (int i = 0; i < rounds; ++i)
    {
        // The read and the write are separate calls, so the other process may save the record
        // between them. The count stays right only while each member has a single writer: two
        // processes bumping the same member could both read 7 and both write 8.
        const int value = store.getInteger(Settings, member);
        if (store.setInteger(Settings, member, value + 1, "", false) != 0)
            return 1;
    }
    return 0;
}

} // namespace

TEST(RecConcurrency, TwoProcessesUpdatingOneRecordLoseNothing)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    {
        // Both counters start at 0 in the file. The block destroys this store before the fork, so
        // parent and child each open their own in bump.
        CZRVAdapter adapter;
        CJSONInterface store(false, true, adapter);
        ASSERT_EQ(store.setInteger(Settings, "StageRetryCount", 0, "", false), 0);
        ASSERT_EQ(store.setInteger(Settings, "WaitTimeInSeconds", 0, "", false), 0);
    }
    const int rounds = 300;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which runs no destructors or exit handlers, so the forked
    // copy of the test runner never carries on with the tests. The result of bump becomes the exit
    // status that the parent checks.
    if (child == 0)
        ::_exit(bump("StageRetryCount", rounds));
    // Kept in a variable and checked only after waitpid, so a failure here still lets the child be
    // reaped.
    const int parentResult = bump("WaitTimeInSeconds", rounds);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(parentResult, 0);

    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    // Each process made 300 increments of its own member. Had one save written back an old value
    // of the other member, its owner would have counted on from there and ended below 300.
    EXPECT_EQ(store.getInteger(Settings, "StageRetryCount"), rounds);
    EXPECT_EQ(store.getInteger(Settings, "WaitTimeInSeconds"), rounds);
    // No temporary file is left behind.
    EXPECT_EQ(QDir(QStringLiteral("/etc/config/wyn"))
                  .entryList({"*.XXXXXX", ".*.json.*"}, QDir::Files | QDir::Hidden),
              QStringList());
}

TEST(RecConcurrency, FullDiskKeepsThePreviousRecordAndReportsTheFailure)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    // A small tmpfs over the record folder can be filled in a moment and leaves the real disk
    // alone.
    ASSERT_EQ(::mount("tmpfs", "/etc/config/wyn", "tmpfs", 0, "size=64k,mode=0755"), 0)
        << std::strerror(errno);

    // The log lies outside the small mount, so the failure message can still be written once the
    // record folder is full.
    CLogCapture log(QStringLiteral("/tmp/rec_full.log"));
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    ASSERT_EQ(store.setString(Settings, "UriBaseline", "https://h/old.iso", "", false), 0);
    const std::string before = recFileText(CJSONInterface::recordFilePath(Settings));

    // Fill what is left of the file system.
    {
        QFile filler(QStringLiteral("/etc/config/wyn/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        // QFile buffers what it is given, so write alone may still succeed when no space is left.
        // The flush in the condition brings the error out in the same pass and ends the loop.
        while (filler.write(block) == block.size() && filler.flush())
        {
        }
    }
    // About 16 KB, several 4096-byte blocks, so the new text cannot fit into slack left in a block
    // already in use.
    const QString big =
        QStringLiteral("https://h/") + QString(16000, QLatin1Char('n')) + QStringLiteral(".iso");
    EXPECT_EQ(store.setString(Settings, "UriBaseline", big, "", false), 1);
    EXPECT_EQ(recFileText(CJSONInterface::recordFilePath(Settings)), before);
    // The same store object must also answer with the old value: a failed save may not leave the
    // new one visible to later reads.
    EXPECT_EQ(store.getString(Settings, "UriBaseline"), "https://h/old.iso");
    EXPECT_TRUE(log.has("Unable to write the record file /etc/config/wyn/CWYNSettingsData.json"));
    EXPECT_EQ(QDir(QStringLiteral("/etc/config/wyn")).entryList({".*.json.*"}, QDir::Files | QDir::Hidden),
              QStringList());

    // With the space free again the identical save must succeed, which shows that the earlier
    // refusal came from the full file system and not from the value, and that the failure left
    // nothing blocking a later write.
    QFile::remove(QStringLiteral("/etc/config/wyn/filler"));
    EXPECT_EQ(store.setString(Settings, "UriBaseline", big, "", false), 0);
    EXPECT_EQ(store.getString(Settings, "UriBaseline"), big);
    ::umount("/etc/config/wyn");
}

namespace
{

const QString Login = QStringLiteral("CWYNNimoDetails");

// The number at the end of a member's value ("a17" -> 17); -1 when none.
int serial(const QString& value)
{
    // A member not yet written by the other process has no number after its first character and
    // gives -1, which sorts below the first real serial, 0.
    bool ok = false;
    const int n = value.mid(1).toInt(&ok);
    return ok ? n : -1;
}

// Writes one group of the login's members `rounds` times while checking that
// the other process's group never goes back (a lost update would).
int writeLogin(bool credentials, int rounds)
{
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    // Starts at the value serial gives for no number, so the first comparison cannot fail. Later,
    // having seen b18 and then reading b17 means a save restored an old copy, and the function
    // returns 2.
    int seen = -1;
    for (int i = 0; i < rounds; ++i)
    {
        const QString mine = QStringLiteral("%1%2").arg(credentials ? 'a' : 'b').arg(i);
        const RetCode rc = credentials ? adapter.updateNimoCredentialsToDB("", mine, "pw", 0)
                                       : adapter.updateNimoCertificateInDB("", mine, "/k.pem", "kp", 0);
        if (rc != RC_SUCCESS)
            return 1;
        const int other = serial(store.getString(Login, credentials ? "certificatepath" : "username"));
        if (other < seen)
            return 2;
        seen = other;
        // The process is the only writer of its own group, so anything but the value just saved
        // means the other process overwrote it. The codes 1, 2 and 3 tell a failed save, a step
        // back and a lost own value apart in the exit status.
        if (store.getString(Login, credentials ? "username" : "certificatepath") != mine)
            return 3;
    }
    return 0;
}

} // namespace

TEST(RecConcurrency, TwoProcessesWritingTheLoginLoseNothing)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    // A record left from before could hold higher serials, which would make the first new ones
    // look like a step back.
    QFile::remove(CJSONInterface::recordFilePath(Login));
    const int rounds = 200;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(writeLogin(false, rounds));
    const int parentResult = writeLogin(true, rounds);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(parentResult, 0);

    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    // Counting starts at 0, so 200 rounds end with a199 and b199.
    EXPECT_EQ(store.getString(Login, "username"), QStringLiteral("a%1").arg(rounds - 1));
    EXPECT_EQ(store.getString(Login, "certificatepath"), QStringLiteral("b%1").arg(rounds - 1));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(CJSONInterface::recordFilePath(Login)).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A writer killed at any moment leaves the old record or the new one, never a
// mix; what it leaves beside the record is readable by root alone and gone
// after the next start.
TEST(RecConcurrency, WriterKilledMidWriteLeavesOldOrNewNeverTorn)
{
    WYN_RUN_IN_TEST_HOST();
    const QString folder = QStringLiteral("/etc/config/wyn");
    QDir().mkpath(folder);
    QDir().mkpath(QStringLiteral("/var/tmp/wyn"));
    CGlobal::g_engineTmpDir = QDir(QStringLiteral("/var/tmp/wyn"));
    CWYNNimoDetails first;
    // The two records differ only in the letter that fills a 300 KiB password. The size stretches
    // the write so that a kill can land inside it, and a mix of both would match neither expected
    // text.
    first.amm(QStringLiteral("password"), QString(300 * 1024, QLatin1Char('a')));
    CWYNNimoDetails second;
    second.amm(QStringLiteral("password"), QString(300 * 1024, QLatin1Char('b')));
    const QByteArray texts[] = {CRecordFile::json(first, Login).toUtf8(),
                                CRecordFile::json(second, Login).toUtf8()};
    // Kills land anywhere in a few writes' time.
    QElapsedTimer timer;
    timer.start();
    {
        CRecordFileLock lock(Login);
        ASSERT_TRUE(lock.write(first));
    }
    // One locked write is timed to scale the kills to the machine, with a floor of 100
    // microseconds. The sleep below runs from one write time to just under four: with 1000
    // measured, round 0 sleeps 1000 and round 1 sleeps 1000 + 7919 % 3000 = 2919.
    const qint64 writeUs = qMax<qint64>(timer.nsecsElapsed() / 1000, 100);
    const QString path = CRecordFile::path(Login);

    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            for (int i = 0;; ++i)
            {
                // The lock is taken anew on each pass, so a kill can also land between writes or
                // while locking. The loop ends by itself only on a failed write, which the
                // WIFSIGNALED check then reports.
                CRecordFileLock lock(Login);
                if (!lock.write(i % 2 ? second : first))
                    ::_exit(1);
            }
        }
        ::usleep(useconds_t(writeUs + (round * 7919) % (3 * writeUs)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray now = file.readAll();
        EXPECT_TRUE(now == texts[0] || now == texts[1]) << "torn record of " << now.size() << " bytes";
        for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        {
            // A kill before the rename may leave a temporary file, which is allowed here. It holds
            // the same password as the record, so its mode must already be 0600.
            if (!CAtomicFile::isTemporaryName(name.toStdString()))
                continue;
            struct stat st;
            ASSERT_EQ(::stat(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name.toStdString();
        }
    }

    CMigrationSequence startUp;
    startUp.migrateDBESXi();
    QStringList temporaries;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
    {
        if (CAtomicFile::isTemporaryName(name.toStdString()))
            temporaries << name;
    }
    EXPECT_EQ(temporaries, QStringList());
    bool ok = false;
    const QSharedPointer<CHIntent> back = CRecordFile::read(Login);
    ASSERT_TRUE(back);
    // Either record is acceptable after the last kill, so only the length both share is checked.
    EXPECT_EQ(back->gs(QStringLiteral("password"), ok).size(), 300 * 1024);
}

// The start-up's removal of stale temporaries waits for a write in progress
// in another process instead of taking its file away.
TEST(RecConcurrency, StaleTemporaryRemovalSparesAWriteInProgress)
{
    WYN_RUN_IN_TEST_HOST();
    const QString folder = QStringLiteral("/etc/config/wyn");
    QDir().mkpath(folder);
    const QString temp = folder + QStringLiteral("/.CWYNData.json.tmpAbCdEf");
    const QString record = folder + QStringLiteral("/CWYNData.json");
    QFile::remove(record);
    // The pipe orders the two processes: the parent's read blocks until the child holds the lock
    // and its temporary file exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // A writer between creating its temporary file and renaming it.
        CRecordFileLock lock(QStringLiteral("CWYNData"));
        recWriteFile(temp, "{\"Mode\":\"ondemand\"}");
        (void)::write(ready[1], "x", 1);
        ::usleep(300 * 1000);
        ::_exit(::rename(QFile::encodeName(temp).constData(), QFile::encodeName(record).constData()) == 0
                    ? 0
                    : 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Called while the child still sleeps with the lock held. If this did not wait, the temporary
    // file would be gone when the child renames it, and the child would exit with 1.
    CRecordFile::removeTemporaries();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer lost its temporary file";
    EXPECT_EQ(recFileText(record), "{\"Mode\":\"ondemand\"}");
    EXPECT_FALSE(QFile::exists(temp));
    ::close(ready[0]);
    ::close(ready[1]);
}
