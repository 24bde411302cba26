// The host-wide locks between the agent's processes: one holder a host, nesting inside a process,
// a look that does not take the lock, and a holder's death that frees it.
#include "test_core_support.h"

#include "hostlock.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Two kinds as the agent's folders declare theirs.
const CFileLock::Kind QueueWalk = {"queue walk", "queue.lock", CFileLock::Nesting::PerProcess, true, 0600};
const CFileLock::Kind Settings = {"set lock", "settings.lock", CFileLock::Nesting::PerProcess, false, 0600};

class HostLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_saved = CGlobal::g_engineTmpDir;
        CGlobal::g_engineTmpDir = QDir(m_dir.path());
    }
    void TearDown() override { CGlobal::g_engineTmpDir = m_saved; }

    // Whether a holder apart from this process's locks (a descriptor of its own) gets the lock.
    static bool lockableFromOutside(const CFileLock::Kind& kind)
    {
        const int fd = ::open(QFile::encodeName(CHostLock::path(kind)).constData(), O_RDWR);
        if (fd < 0)
            return false;
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return locked;
    }

    // A child process that takes the lock and holds it until killed; the pipe says when it holds.
    pid_t holdInChild(const CFileLock::Kind& kind)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return -1;
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::close(ready[0]);
            CHostLock lock(kind);
            const char held = lock.tryAcquire() ? 'y' : 'n';
            if (::write(ready[1], &held, 1) != 1)
                ::_exit(2);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char held = 0;
        const bool ok = ::read(ready[0], &held, 1) == 1 && held == 'y';
        ::close(ready[0]);
        if (!ok && child > 0)
        {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return -1;
        }
        return child;
    }

    QTemporaryDir m_dir;
    QDir m_saved;
};

// Whether another process holds the lock now (this process holding it does not count).
bool heldElsewhere(const CFileLock::Kind& kind)
{
    return CFileLock::holdingOf(kind, CHostLock::path(kind)) == CFileLock::Holding::HeldElsewhere;
}

} // namespace

TEST_F(HostLock, NestsInsideAProcessAndFreesWithTheLastHolder)
{
    {
        CHostLock outer(QueueWalk);
        ASSERT_TRUE(outer.tryAcquire());
        {
            CHostLock inner(QueueWalk);
            EXPECT_TRUE(inner.tryAcquire()) << "this process holds it already";
            EXPECT_FALSE(heldElsewhere(QueueWalk));
        }
        // Still held by the outer object: another holder is refused.
        EXPECT_FALSE(lockableFromOutside(QueueWalk));
        CHostLock other(Settings);
        EXPECT_TRUE(other.tryAcquire()) << "the kinds are apart";
    }
    EXPECT_TRUE(lockableFromOutside(QueueWalk)) << "free once the last holder went";
}

TEST_F(HostLock, AnotherProcessHoldsUntilItDies)
{
    const pid_t child = holdInChild(QueueWalk);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(heldElsewhere(QueueWalk));
    CHostLock lock(QueueWalk);
    EXPECT_FALSE(lock.tryAcquire());
    EXPECT_FALSE(lock.acquire(0)) << "a wait that ends at once";
    EXPECT_FALSE(lock.isHeld());

    // Killed outright: the kernel frees the lock, and the file stays for the next holder.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(heldElsewhere(QueueWalk));
    EXPECT_TRUE(lock.acquire(0));
    EXPECT_TRUE(QFile::exists(CHostLock::path(QueueWalk)));
}
