// A process known by its pid and start time: this process, a program that ended (also one left
// unreaped), a pid handed on to another process, and the text a lock's record keeps.
#include "processidentity.h"

#include <gtest/gtest.h>

#include <csignal>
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
