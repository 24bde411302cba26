// The one file lock: a file that cannot be opened is a failure naming it (never a lock held
// elsewhere), the three ways of nesting, a wait with a limit, the note, and a lock kept by a
// program it was handed to (known by its pid and start time) after this process let go.
#include "filelock.h"
#include "processidentity.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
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

// Takes the lock in a child process, which writes a note, starts the program (in a process group
// of its own) inside a scope that hands the lock on when handed, names it, writes another note and
// ends without ending the scope, as a killed agent does. waitForProgram: the child first waits
// for the program's end. The program's pid, -1 on failure.
pid_t startUnderAGoneStarter(const QString& path, bool handed, const std::vector<std::string>& words,
                             int limitMs, bool waitForProgram = false)
{
    int link[2];
    if (::pipe(link) != 0)
        return -1;
    const pid_t starter = ::fork();
    if (starter == 0)
    {
        ::close(link[0]);
        CFileLock* lock = new CFileLock(PerProcess, path);
        if (lock->tryLock() != CFileLock::Taken || !lock->writeNote("DVD\n"))
            ::_exit(1);
        if (handed)
            new CFileLock::HandedToChildren(lock);
        std::vector<char*> argv;
        for (const std::string& word : words)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        pid_t program = -1;
        if (::posix_spawnp(&program, argv[0], nullptr, &attributes, argv.data(), environ) != 0)
            ::_exit(1);
        CFileLock::HandedToChildren::programStarted(program, limitMs);
        if (!lock->writeNote("DVD again\n"))
            ::_exit(1);
        if (waitForProgram)
            ::waitpid(program, nullptr, 0);
        const ssize_t written = ::write(link[1], &program, sizeof(program));
        ::_exit(written == sizeof(program) ? 0 : 1);
    }
    ::close(link[1]);
    pid_t program = -1;
    if (starter < 0 || ::read(link[0], &program, sizeof(program)) != sizeof(program))
        program = -1;
    ::close(link[0]);
    int status = 0;
    ::waitpid(starter, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? program : -1;
}

// Waits until a process that is no child of this one has ended (it is reaped by another).
void waitGone(pid_t pid)
{
    while (CProcessIdentity::of(pid).isValid())
        ::usleep(10000);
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
        {"missing/x.lock", "does not exist"},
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
        EXPECT_EQ(CFileLock::holdingOf(Plain, file(c.name), &error), CFileLock::Holding::Failed);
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
            EXPECT_EQ(CFileLock::holdingOf(Plain, path), CFileLock::Holding::HeldElsewhere)
                << "another opening of the file is kept off";
        }
        EXPECT_EQ(CFileLock::holdingOf(Plain, path), CFileLock::Holding::Free) << "free with the last holder";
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
        const pid_t program = startUnderAGoneStarter(path, handed, {"sleep", "600"}, CFileLock::NoLimit);
        ASSERT_GT(program, 0);
        EXPECT_EQ(CFileLock::readNote(path), QByteArray("DVD again\n"))
            << "the record is no part of the note";
        EXPECT_EQ(CFileLock::readKeeper(path).pid(), handed ? qint64(program) : 0)
            << "a note written meanwhile keeps the record";
        EXPECT_EQ(CFileLock::holdingOf(Plain, path),
                  handed ? CFileLock::Holding::HeldElsewhere : CFileLock::Holding::Free);
        {
            CFileLock taker(Plain, path);
            EXPECT_EQ(taker.tryLock(), handed ? CFileLock::HeldElsewhere : CFileLock::Taken);
        }
        ::kill(program, SIGKILL);
        waitGone(program);
        EXPECT_EQ(CFileLock::holdingOf(Plain, path), CFileLock::Holding::Free)
            << "free once the program ended";
        EXPECT_EQ(CFileLock::readKeeper(path).pid(), handed ? qint64(program) : 0) << "a look writes nothing";
        {
            CFileLock taker(Plain, path);
            EXPECT_EQ(taker.tryLock(), CFileLock::Taken);
        }
        EXPECT_FALSE(CFileLock::readKeeper(path).isValid()) << "the record of a program gone is dropped";
        EXPECT_EQ(CFileLock::readNote(path), QByteArray("DVD again\n"));
    }
    // A scope that ends after its program did leaves nothing behind; after the scope, a program
    // started gets nothing.
    const QString path = file("process.lock");
    CFileLock again(PerProcess, path);
    ASSERT_EQ(again.tryLock(), CFileLock::Taken);
    pid_t program = -1;
    {
        const CFileLock::HandedToChildren scope(&again);
        program = startSleeper();
        CFileLock::HandedToChildren::programStarted(program, CFileLock::NoLimit);
        EXPECT_EQ(CFileLock::readKeeper(path).pid(), qint64(program));
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
    }
    EXPECT_FALSE(CFileLock::readKeeper(path).isValid());
    program = startSleeper();
    CFileLock::HandedToChildren::programStarted(program, CFileLock::NoLimit);
    again.unlock();
    EXPECT_EQ(CFileLock::holdingOf(Plain, path), CFileLock::Holding::Free);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
}

// What the program leaves running (a daemon its install script restarted) inherits no lock: once
// the program has ended, the lock is free though its helper lives on.
TEST_F(FileLock, WhatTheProgramLeavesRunningKeepsNothing)
{
    const QString path = file("process.lock");
    const QString helperPid = file("helper.pid");
    const std::string script =
        "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > '" + helperPid.toStdString() + "'";
    ASSERT_GT(startUnderAGoneStarter(path, true, {"sh", "-c", script}, CFileLock::NoLimit, true), 0);
    QFile pidFile(helperPid);
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t helper = pid_t(pidFile.readAll().trimmed().toLongLong());
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(CProcessIdentity::of(helper).isRunning());
    EXPECT_EQ(CFileLock::holdingOf(Plain, path), CFileLock::Holding::Free) << "the helper holds nothing";
    {
        CFileLock next(Plain, path);
        EXPECT_EQ(next.tryLock(), CFileLock::Taken);
    }
    ::kill(helper, SIGKILL);
    waitGone(helper);
}

// A program that keeps the lock after its starter was gone runs no longer than its limit: the
// next taker stops it (with its process group) and takes the lock.
TEST_F(FileLock, AProgramPastItsLimitIsStoppedByTheNextTaker)
{
    const QString path = file("process.lock");
    const int limitMs = 20;
    const pid_t sleeper = startUnderAGoneStarter(path, true, {"sleep", "600"}, limitMs);
    ASSERT_GT(sleeper, 0);
    const CProcessIdentity keeper = CProcessIdentity::of(sleeper);
    ASSERT_TRUE(keeper.isValid());
    // The wait is for the program's age, not for the lock.
    while (keeper.ageMs() <= limitMs)
        ::usleep(5000);
    EXPECT_EQ(CFileLock::holdingOf(Plain, path), CFileLock::Holding::HeldElsewhere)
        << "a look stops nothing: the program still holds it";
    EXPECT_TRUE(keeper.isRunning());
    EXPECT_EQ(CFileLock::readKeeper(path).pid(), qint64(sleeper));
    CFileLock next(Plain, path);
    EXPECT_EQ(next.tryLock(), CFileLock::Taken);
    waitGone(sleeper);
    EXPECT_FALSE(keeper.isRunning()) << "stopped as its starter would have";
    EXPECT_FALSE(CFileLock::readKeeper(path).isValid());
}

// This process's holder of a kind is the object that has held it the longest, until it lets go;
// a holding of another kind or another process's is none of it.
TEST_F(FileLock, TheHolderInThisProcessIsTheLongestHolderOfTheKind)
{
    EXPECT_EQ(CFileLock::heldInThisProcess(Plain), nullptr);
    {
        CFileLock first(Plain, file("a.lock"));
        CFileLock second(Plain, file("b.lock"));
        CFileLock other(PerProcess, file("process.lock"));
        ASSERT_EQ(other.tryLock(), CFileLock::Taken);
        EXPECT_EQ(CFileLock::heldInThisProcess(Plain), nullptr) << "another kind";
        ASSERT_EQ(first.tryLock(), CFileLock::Taken);
        ASSERT_EQ(second.tryLock(), CFileLock::Taken);
        EXPECT_EQ(CFileLock::heldInThisProcess(Plain), &first);
        EXPECT_EQ(CFileLock::heldInThisProcess(PerProcess), &other);
        first.unlock();
        EXPECT_EQ(CFileLock::heldInThisProcess(Plain), &second);
        CFileLock refused(Plain, file("b.lock"));
        EXPECT_EQ(refused.tryLock(), CFileLock::HeldElsewhere);
        EXPECT_EQ(CFileLock::heldInThisProcess(Plain), &second) << "a refused take holds nothing";
    }
    EXPECT_EQ(CFileLock::heldInThisProcess(Plain), nullptr) << "gone with its holder";
    EXPECT_EQ(CFileLock::heldInThisProcess(PerProcess), nullptr);
}
