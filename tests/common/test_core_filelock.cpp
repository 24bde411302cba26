// The one file lock: a file that cannot be opened is a failure naming it (never a lock held
// elsewhere), the three ways of nesting, a wait with a limit, the note, and a lock handed to a
// program that keeps it after this process let go.
#include "filelock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{

const CFileLock::Kind Plain = {"plain", "plain.lock", CFileLock::Nesting::None, false, 0600};
const CFileLock::Kind PerProcess = {"process", "process.lock", CFileLock::Nesting::PerProcess, false, 0600};
const CFileLock::Kind PerThread = {"thread", "thread.lock", CFileLock::Nesting::PerThread, false, 0600};
const CFileLock::Kind NotMade = {"not made", "subject", CFileLock::Nesting::PerProcess, false, 0};

class FileLock : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString file(const char* name) const { return QDir(m_dir.path()).absoluteFilePath(QLatin1String(name)); }

    QTemporaryDir m_dir;
};

// A program started while the lock is handed on: it holds the descriptor until it is killed.
pid_t startSleeper()
{
    char program[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    pid_t child = -1;
    return ::posix_spawnp(&child, program, nullptr, nullptr, argv, environ) == 0 ? child : -1;
}

} // namespace

TEST_F(FileLock, AFileThatCannotBeOpenedIsAFailureNamingIt)
{
    ASSERT_TRUE(QFile::link(file("elsewhere"), file("link.lock")));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder.lock"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(file("fifo.lock")).constData(), 0600), 0);
    struct Case
    {
        const char* name;
        const char* reason;
    } cases[] = {
        {"link.lock", "it is a symbolic link"},
        {"folder.lock", "it is a folder"},
        {"fifo.lock", "it is not a regular file"},
        {"missing/x.lock", "No such file or directory"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFileLock lock(Plain, file(c.name));
        EXPECT_EQ(lock.tryLock(), CFileLock::Failed);
        EXPECT_EQ(lock.lock(60000), CFileLock::Failed) << "no wait for a holder that is not there";
        EXPECT_TRUE(lock.error().contains(file(c.name))) << lock.error().toStdString();
        EXPECT_TRUE(lock.error().contains(QLatin1String(c.reason))) << lock.error().toStdString();
        QString error;
        EXPECT_EQ(CFileLock::heldElsewhere(Plain, file(c.name), &error), CFileLock::Failed);
        EXPECT_TRUE(error.contains(file(c.name)));
    }
    EXPECT_FALSE(QFile::exists(file("elsewhere"))) << "the link was not followed";
    CFileLock absent(NotMade, file("subject"));
    EXPECT_EQ(absent.tryLock(), CFileLock::Absent) << "a kind that does not make its file";
    EXPECT_FALSE(QFile::exists(file("subject")));
}

TEST_F(FileLock, NestsAsItsKindSays)
{
    struct Case
    {
        const CFileLock::Kind& kind;
        CFileLock::Result sameThread;
        CFileLock::Result otherThread;
    } cases[] = {
        {Plain, CFileLock::HeldElsewhere, CFileLock::HeldElsewhere},
        {PerProcess, CFileLock::Taken, CFileLock::Taken},
        {PerThread, CFileLock::Taken, CFileLock::HeldElsewhere},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.kind.name);
        const QString path = file(c.kind.file);
        {
            CFileLock outer(c.kind, path);
            ASSERT_EQ(outer.tryLock(), CFileLock::Taken);
            {
                CFileLock inner(c.kind, path);
                EXPECT_EQ(inner.tryLock(), c.sameThread);
            }
            CFileLock::Result there = CFileLock::Failed;
            std::thread([&] { there = CFileLock(c.kind, path).tryLock(); }).join();
            EXPECT_EQ(there, c.otherThread);
            EXPECT_TRUE(outer.isHeld()) << "an inner object's end leaves the outer holding";
            EXPECT_NE(CFileLock::heldElsewhere(Plain, path), CFileLock::Taken)
                << "another opening of the file is kept off";
        }
        EXPECT_EQ(CFileLock::heldElsewhere(Plain, path), CFileLock::Taken) << "free with the last holder";
        EXPECT_TRUE(QFile::exists(path));
    }
}

TEST_F(FileLock, AWaitEndsWithItsLimitOrWithTheHolder)
{
    const QString path = file("plain.lock");
    auto holder = std::make_unique<CFileLock>(Plain, path);
    ASSERT_EQ(holder->tryLock(), CFileLock::Taken);
    CFileLock waiter(Plain, path);
    EXPECT_EQ(waiter.lock(300), CFileLock::HeldElsewhere);
    std::thread release(
        [&]
        {
            ::usleep(200000);
            holder->unlock();
        });
    EXPECT_EQ(waiter.lock(CFileLock::NoLimit), CFileLock::Taken) << "a blocking take gets it once it is free";
    release.join();
}

TEST_F(FileLock, TheNoteIsReadByOthersAndNamesTheHolder)
{
    const QString path = file("plain.lock");
    CFileLock lock(Plain, path);
    EXPECT_FALSE(lock.notePid()) << "only a holder notes";
    ASSERT_EQ(lock.tryLock(), CFileLock::Taken);
    ASSERT_TRUE(lock.writeNote("DVD\n", true));
    EXPECT_EQ(lock.note(), QByteArray("DVD\n"));
    EXPECT_EQ(CFileLock::pidOf(CFileLock::readNote(path)), 0);
    ASSERT_TRUE(lock.notePid());
    EXPECT_EQ(CFileLock::pidOf(CFileLock::readNote(path)), qint64(::getpid()))
        << "the shorter note replaces it";
    EXPECT_FALSE(lock.writeNote(QByteArray(CFileLock::NoteLimit + 1, 'x')));
    ASSERT_TRUE(lock.writeNote(QByteArray()));
    EXPECT_TRUE(lock.note().isEmpty());
}

TEST_F(FileLock, AHandedLockIsKeptByTheProgramUntilItEnds)
{
    for (const bool handed : {false, true})
    {
        SCOPED_TRACE(handed ? "handed" : "not handed");
        const QString path = file("process.lock");
        pid_t program = -1;
        {
            CFileLock lock(PerProcess, path);
            ASSERT_EQ(lock.tryLock(), CFileLock::Taken);
            std::unique_ptr<CFileLock::HandedToChildren> scope(handed ? new CFileLock::HandedToChildren(&lock)
                                                                      : nullptr);
            program = startSleeper();
            ASSERT_GT(program, 0);
        }
        EXPECT_EQ(CFileLock::heldElsewhere(Plain, path),
                  handed ? CFileLock::HeldElsewhere : CFileLock::Taken);
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        EXPECT_EQ(CFileLock::heldElsewhere(Plain, path), CFileLock::Taken) << "free once the program ended";
        // After the scope, a program started gets nothing.
        CFileLock again(PerProcess, path);
        ASSERT_EQ(again.tryLock(), CFileLock::Taken);
        {
            const CFileLock::HandedToChildren scope(&again);
        }
        program = startSleeper();
        again.unlock();
        EXPECT_EQ(CFileLock::heldElsewhere(Plain, path), CFileLock::Taken);
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
    }
}
