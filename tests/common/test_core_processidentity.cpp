// A process known by its pid and start time: this process, a program that ended (also one left
// unreaped), a pid handed on to another process, and the text a lock's record keeps.
#include "processidentity.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
pid_t startSleeper()
{
    char program[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    pid_t child = -1;
    return ::posix_spawnp(&child, program, nullptr, nullptr, argv, environ) == 0 ? child : -1;
}
// Whether the pid names a live process with the same start time, owner and executable.
bool sameProgramRunning(const CProcessIdentity& process)
{
    const CProcessIdentity now = CProcessIdentity::of(process.pid());
    return process.isValid() && !process.executable().isEmpty() && now.isValid() &&
           now.startTicks() == process.startTicks() && now.entryOwner() == process.entryOwner() &&
           now.executable() == process.executable();
}
} // namespace

TEST(ProcessIdentity, ThisProcessAndARunningProgram)
{
    const CProcessIdentity self = CProcessIdentity::self();
    ASSERT_TRUE(self.isValid());
    EXPECT_EQ(self.pid(), qint64(::getpid()));
    EXPECT_EQ(self.entryOwner(), ::geteuid());
    EXPECT_FALSE(self.executable().isEmpty());
    EXPECT_TRUE(self.isRunning());
    EXPECT_TRUE(sameProgramRunning(self));
    EXPECT_GE(self.ageMs(), 0);

    const pid_t sleeper = startSleeper();
    ASSERT_GT(sleeper, 0);
    const CProcessIdentity program = CProcessIdentity::of(sleeper);
    ASSERT_TRUE(program.isValid());
    EXPECT_TRUE(program.isRunning());
    EXPECT_TRUE(program.executable().endsWith(QLatin1String("sleep"))) << program.executable().toStdString();
    EXPECT_NE(program.startTicks(), 0u);

    // Ended but not yet reaped: it runs no more.
    ::kill(sleeper, SIGKILL);
    siginfo_t info = {};
    ASSERT_EQ(::waitid(P_PID, id_t(sleeper), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(program.isRunning());
    EXPECT_FALSE(CProcessIdentity::of(sleeper).isValid());
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_FALSE(program.isRunning());
}

TEST(ProcessIdentity, TheSamePidWithAnotherStartTimeIsAnotherProcess)
{
    const CProcessIdentity self = CProcessIdentity::self();
    const CProcessIdentity other = CProcessIdentity::fromText(
        QStringLiteral("%1 %2 %3").arg(self.pid()).arg(self.startTicks() + 1).arg(self.entryOwner()));
    ASSERT_TRUE(other.isValid());
    EXPECT_FALSE(other.isRunning()) << "a pid handed on names another process";
    const CProcessIdentity otherOwner = CProcessIdentity::fromText(
        QStringLiteral("%1 %2 %3").arg(self.pid()).arg(self.startTicks()).arg(self.entryOwner() + 1));
    EXPECT_FALSE(otherOwner.isRunning());
}

TEST(ProcessIdentity, TextRoundTripAndTextThatIsNone)
{
    const CProcessIdentity self = CProcessIdentity::self();
    const CProcessIdentity back = CProcessIdentity::fromText(self.toText());
    EXPECT_EQ(back.pid(), self.pid());
    EXPECT_EQ(back.startTicks(), self.startTicks());
    EXPECT_EQ(back.entryOwner(), self.entryOwner());
    EXPECT_TRUE(back.isRunning());
    EXPECT_TRUE(back.executable().isEmpty()) << "the text does not carry it";
    for (const char* text : {"", "12", "12 34", "x 34 0", "12 0 0", "-5 34 0", "12 34 0 9", "12 3x 0"})
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(CProcessIdentity::fromText(QLatin1String(text)).isValid());
    }
    EXPECT_TRUE(CProcessIdentity().toText().isEmpty());
    EXPECT_FALSE(CProcessIdentity::of(0).isValid());
    EXPECT_FALSE(CProcessIdentity::of(-1).isValid());
}

// A signal reaches only the process the identity names, with the group it leads: an identity of
// the same pid with another start (a pid handed on) signals nothing, and one of a process gone
// signals nothing.
TEST(ProcessIdentity, SignalsOnlyTheProcessItNamesAndItsGroup)
{
    char shell[] = "sh";
    char flag[] = "-c";
    char script[] = "sleep 600 & echo $! > \"$0\"; wait";
    char pidFile[] = "/tmp/wyn-test-signal-XXXXXX";
    const int fd = ::mkstemp(pidFile);
    ASSERT_GE(fd, 0);
    ::close(fd);
    char* argv[] = {shell, flag, script, pidFile, nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t leader = -1;
    ASSERT_EQ(::posix_spawnp(&leader, shell, nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);
    pid_t member = 0;
    for (int i = 0; i < 500 && member <= 0; ++i)
    {
        ::usleep(10000);
        FILE* file = std::fopen(pidFile, "r");
        if (file)
        {
            if (std::fscanf(file, "%d", &member) != 1)
                member = 0;
            std::fclose(file);
        }
    }
    ::unlink(pidFile);
    ASSERT_GT(member, 0);
    const CProcessIdentity program = CProcessIdentity::of(leader);
    ASSERT_TRUE(program.isValid());

    const CProcessIdentity handedOn = CProcessIdentity::fromText(QStringLiteral("%1 %2 %3")
                                                                     .arg(program.pid())
                                                                     .arg(program.startTicks() + 1)
                                                                     .arg(program.entryOwner()));
    EXPECT_FALSE(handedOn.signalWithItsGroup(SIGKILL));
    EXPECT_TRUE(program.isRunning()) << "another start is another process";
    EXPECT_TRUE(CProcessIdentity::of(member).isRunning());

    EXPECT_TRUE(program.signalWithItsGroup(SIGKILL));
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (int i = 0; i < 500 && CProcessIdentity::of(member).isValid(); ++i)
        ::usleep(10000);
    EXPECT_FALSE(CProcessIdentity::of(member).isValid()) << "the group it leads goes with it";
    EXPECT_FALSE(program.signalWithItsGroup(SIGKILL)) << "a process gone is signalled no more";
}
