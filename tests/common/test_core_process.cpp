// Running programs, the shell helpers, process probes and the instance lock.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testhost.h"
#include "global_p.h"
#include "test_core_support.h"

TEST(CoreProcess, RunProcessFamily)
{
    CRunLogFixture run;
    QByteArray out = "old", err = "old";
    int exitCode = -5;

    // A program that does not exist: false at once, outputs untouched.
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(CGlobal::runProcess("", "/nonexistent/prog", {}, 60000));
    EXPECT_FALSE(CGlobal::runProcess("", "/nonexistent/prog", {}, out, 60000));
    EXPECT_FALSE(CGlobal::runProcess("", "/nonexistent/prog", {}, out, err, 60000));
    EXPECT_FALSE(CGlobal::runProcess("", "/nonexistent/prog", {}, out, err, exitCode, 60000));
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(out, "old");
    EXPECT_EQ(err, "old");
    EXPECT_EQ(exitCode, -5);

    ASSERT_TRUE(CGlobal::runProcess("", "sh", {"-c", "echo '  out  '; echo ' err ' >&2; exit 3"}, out, err,
                                    exitCode, 10000));
    EXPECT_EQ(out, "out");
    EXPECT_EQ(err, "err");
    EXPECT_EQ(exitCode, 3) << "a non-zero exit is no failure of the call";

    ASSERT_TRUE(CGlobal::runProcess("", "sh", {"-c", "echo only-stderr >&2"}, out, err, 10000));
    EXPECT_EQ(out, "only-stderr") << "merged member";
    EXPECT_EQ(err, "");

    QTemporaryDir dir;
    ASSERT_TRUE(CGlobal::runProcess(dir.path(), "sh", {"-c", "pwd; printf '%s' \"$TERM\" > term"}, 10000));
    QFile term(dir.filePath("term"));
    term.open(QIODevice::ReadOnly);
    EXPECT_EQ(term.readAll(), "vt100");
}

TEST(CoreProcess, InputAndEngineRoot)
{
    QByteArray out, err;
    int exitCode = -1;
    ASSERT_TRUE(CGlobal::runProcess("", "sh", {"-c", "read line; echo \"$line|$TARQ_ROOT|$CVNTARQ_ROOT\""},
                                    "secret", out, err, exitCode, 10000, "/stage/tarq", true));
    EXPECT_EQ(out, "secret|/stage/tarq|");
    ASSERT_TRUE(CGlobal::runProcess("", "sh", {"-c", "read line; echo \"$line|$TARQ_ROOT|$CVNTARQ_ROOT\""},
                                    "x", out, err, exitCode, 10000, "/old", false));
    EXPECT_EQ(out, "x||/old");
}

TEST(CoreProcess, TimeOutKillsTheChild)
{
    CRunLogFixture run;
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("pid");
    QByteArray out = "old", err = "old";
    int exitCode = -5;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(CGlobal::runProcess("", "sh", {"-c", QString("echo $$ > %1; exec sleep 30").arg(pidFile)},
                                     out, err, exitCode, 300));
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(out, "old");
    EXPECT_EQ(exitCode, -5);
    EXPECT_TRUE(run.logText().contains(":: Timeout occurred = 300\n\n\n"));
    QFile f(pidFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const qint64 pid = f.readAll().trimmed().toLongLong();
    EXPECT_FALSE(CGlobal::isProcessRunning(pid)) << "the child is gone when the call returns";
}

TEST(CoreProcess, ShellStatusIsDecoded)
{
    CRunLogFixture run;
    EXPECT_EQ(CGlobal::executeSystemCommand("exit 3", true), 3);
    EXPECT_TRUE(run.logText().contains("System command completed with return code (768)"));
    EXPECT_TRUE(run.logText().contains("The operation return code is : (3)"));
    EXPECT_EQ(CGlobal::executeSystemCommand("kill -9 $$", false), 9);
    EXPECT_EQ(CGlobal::executeSystemCommand("true", false), 0);
    // The POSIX redirections that the agent's command lines use keep the real status.
    EXPECT_EQ(CGlobal::executeSystemCommand("false > /dev/null 2>&1", false), 1);
}

TEST(CoreProcess, ShellWithOutput)
{
    CRunLogFixture run;
    QByteArray out;
    EXPECT_TRUE(CGlobal::execCmdWithOutput("echo '  15.el7 '", out));
    EXPECT_EQ(out, "15.el7");
    EXPECT_FALSE(CGlobal::execCmdWithOutput("true", out));
    EXPECT_TRUE(run.logText().contains("The command true failed with return code (0)"));
    EXPECT_FALSE(CGlobal::execCmdWithOutput("echo x; exit 4", out));
    EXPECT_TRUE(run.logText().contains("The command echo x; exit 4 failed with return code (4)"));
}

TEST(CoreProcess, ExecuteIntoAFile)
{
    CRunLogFixture run;
    QTemporaryDir dir;
    const QString file = dir.filePath("out put.txt");
    QByteArray out;
    ASSERT_TRUE(CGlobal::execute("echo hello", out, file, {}, true));
    EXPECT_EQ(out, "hello\n");
    EXPECT_FALSE(QFile::exists(file)) << "removed after the run";
    ASSERT_TRUE(CGlobal::execute("echo kept", out, file, {}, false));
    EXPECT_TRUE(QFile::exists(file));

    ASSERT_TRUE(CGlobal::execute("echo gone", out, "/dev/null", {}, true));
    EXPECT_TRUE(QFile::exists("/dev/null")) << "never deleted";
    EXPECT_FALSE(CGlobal::execute("true", out, dir.filePath("no/such/dir/f"), {}, true));
    EXPECT_TRUE(run.logText().contains("Could not open the file : " + dir.filePath("no/such/dir/f")));
}

TEST(CoreProcess, ProcessAliveProbe)
{
    EXPECT_TRUE(CGlobal::isProcessRunning(getpid()));
    EXPECT_TRUE(CGlobal::isProcessRunning(1));
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(CGlobal::isProcessRunning(child));

    qint64 pid = 0;
    QTemporaryDir dir;
    ASSERT_TRUE(CGlobal::runProcessDetached(dir.path(), "sh", {"-c", "pwd > where; echo noise"}, pid));
    EXPECT_GT(pid, 0);
    QFile where(dir.filePath("where"));
    for (int i = 0; i < 100 && !where.exists(); ++i)
        CGlobal::sleep(20);
    CGlobal::sleep(50);
    where.open(QIODevice::ReadOnly);
    EXPECT_EQ(where.readAll().trimmed(), QFile::encodeName(dir.path()));
    EXPECT_FALSE(CGlobal::runProcessDetached("", "/nonexistent/prog", {}, pid));
}

TEST(CoreProcess, SleepIsMilliseconds)
{
    QElapsedTimer clock;
    clock.start();
    CGlobal::sleep(250);
    EXPECT_GE(clock.elapsed(), 249);
    EXPECT_LT(clock.elapsed(), 2000);
}

TEST(CoreProcess, InstanceLockIsHeldOncePerMachine)
{
    CRunLogFixture run;
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("wyn/bin");
    const QDir saved = CGlobal::g_wynBinDir;
    CGlobal::g_wynBinDir = QDir(dir.filePath("wyn/bin"));
    const QString lockPath = QDir(dir.filePath("wyn")).absoluteFilePath("ondemand.lock");

    ASSERT_EQ(CGlobal::lockFileForConcurrency(WYN_ONDEMAND_INSTANCE), 0);
    EXPECT_TRUE(run.logText().contains("Locked the on demand file lock=" + lockPath));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(lockPath).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A second process cannot take it while this one holds it.
    pid_t child = fork();
    if (child == 0)
        _exit(CGlobal::lockFileForConcurrency(WYN_ONDEMAND_INSTANCE));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    // The service lock is a different file.
    EXPECT_EQ(CGlobal::lockFileForConcurrency(WYN_SERVICE_INSTANCE), 0);
    EXPECT_TRUE(QFile::exists(dir.filePath("wyn/service.lock")));

    ::close(CGlobal::m_fdOnDemandLockFile);
    ::close(CGlobal::m_fdServiceLockFile);
    CGlobal::m_fdOnDemandLockFile = 0;
    CGlobal::m_fdServiceLockFile = 0;
    CGlobal::g_wynBinDir = QDir(dir.filePath("missing/bin"));
    EXPECT_EQ(CGlobal::lockFileForConcurrency(WYN_ONDEMAND_INSTANCE), 1);
    EXPECT_TRUE(run.logText().contains("Unable to create "));
    CGlobal::g_wynBinDir = saved;

    // The other instance checks keep their fixed answers.
    EXPECT_EQ(CGlobal::lockRunningCVNToolsInstance(WYN_SERVICE_INSTANCE), 0);
    EXPECT_EQ(CGlobal::unlockFileForConcurrency(WYN_ONDEMAND_INSTANCE), 0);
    EXPECT_FALSE(CGlobal::isCVNWYNOnDemandRunning());
    EXPECT_EQ(CGlobal::checkForRunningCVNToolsInstance(WYN_SERVICE_INSTANCE), 1);
    EXPECT_EQ(CGlobal::checkForFileLock(WYN_SERVICE_INSTANCE), 1);
    EXPECT_TRUE(CGlobal::closeStandardFds());
}

TEST(CoreProcess, CountsAgentInstancesFromTheListing)
{
    WYN_RUN_IN_TEST_HOST();
    hostExactAnswer("ps", "-fC wyn", 0,
                    "UID        PID  PPID  C STIME TTY          TIME CMD\n"
                    "root       123     1  0 10:00 ?        00:00:00 /opt/wyn/bin/wyn /svc\n"
                    "root       124    99  0 10:01 pts/0    00:00:00 ./wyn -status\n"
                    "root       125    99  0 10:01 pts/0    00:00:00 ./wyn /status\n"
                    "root       126    99  0 10:01 pts/0    00:00:00 ./WYN -status\n"
                    "root       127    99  0 10:01 pts/1    00:00:00 /opt/wyn/bin/wyn -deployreboot\n");
    int service = -1, onDemand = -1;
    ASSERT_TRUE(CGlobal::checkCVNWYNInstanceisRunninginLinux(service, onDemand));
    EXPECT_EQ(service, 1);
    EXPECT_EQ(onDemand, 2);
    EXPECT_TRUE(CGlobal::isCVNWYNServiceRunning());

    hostExactAnswer("ps", "-fC wyn", 0, "UID PID PPID C STIME TTY TIME CMD\n");
    EXPECT_FALSE(CGlobal::isCVNWYNServiceRunning());
}

TEST(CoreProcess, FindsTheEngineServiceAmongRunningProcesses)
{
    WYN_RUN_IN_TEST_HOST();
    EXPECT_FALSE(CGlobal::checkForRunningCVNTARQInstance());
    // All four engine names are looked for in one listing (a call without
    // arguments is recorded as an empty line).
    QFile calls("/var/log/wyn-sim/calls/ps");
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    EXPECT_EQ(calls.readAll().count('\n'), 1);
    // A real process of that name in the host's listing.
    ASSERT_TRUE(QFile::copy("/bin/sleep", "/tmp/tarq_service_x64"));
    QProcess engine;
    engine.start("/tmp/tarq_service_x64", {"30"});
    ASSERT_TRUE(engine.waitForStarted());
    EXPECT_TRUE(CGlobal::checkForRunningCVNTARQInstance());
    EXPECT_TRUE(CGlobal::checkInstanceisRunninginLinux("tarq_service_x64"));
    EXPECT_FALSE(CGlobal::checkInstanceisRunninginLinux("tarq_service"))
        << "the name must end at a blank or the line end";
    engine.kill();
    engine.waitForFinished();
}

// A hung host command is killed, with whatever it started, once its time
// limit passes; the caller gets a failure and the run log an ERROR.
TEST(CoreProcess, HungHostCommandIsKilledWithItsGroup)
{
    WYN_RUN_IN_TEST_HOST();
    CRunLogFixture run;
    // An esxcli that starts a helper and then never answers, over every
    // stand-in of that name on the PATH.
    const QByteArray script =
        "#!/bin/sh\nsleep 600 &\necho $! > /tmp/helper.pid\necho $$ > /tmp/esxcli.pid\nwait\n";
    for (const QString& folder :
         qEnvironmentVariable("PATH").split(':') + QStringList({"/usr/bin", "/usr/sbin"}))
    {
        const QString path = folder + "/esxcli";
        if (!QFileInfo(path).isFile())
            continue;
        QFile::remove(path);
        QFile hang(path);
        ASSERT_TRUE(hang.open(QIODevice::WriteOnly)) << path.toStdString();
        hang.write(script);
        hang.close();
        ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0755), 0);
    }
    const auto pidIn = [](const char* path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    };
    struct Case
    {
        const char* what;
        std::function<bool()> call;
    } const cases[] = {
        {"system command",
         []
         {
             return CGlobal::executeSystemCommand("esxcli software vib get -n nimo > /dev/null 2>&1", true,
                                                  1500) != 0;
         }},
        {"command into a file",
         []
         {
             QByteArray out;
             return !CGlobal::execute("esxcli system stats uptime get", out, "/tmp/uptime.txt", {}, true,
                                      1500);
         }},
        {"program",
         [] {
             return !CGlobal::runProcess("", "esxcli", {"system", "version", "get"}, 1500);
         }},
    };
    for (const Case& c : cases)
    {
        QFile::remove("/tmp/helper.pid");
        QFile::remove("/tmp/esxcli.pid");
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_LT(clock.elapsed(), 20000) << c.what;
        const qint64 child = pidIn("/tmp/esxcli.pid");
        const qint64 helper = pidIn("/tmp/helper.pid");
        ASSERT_GT(child, 0) << c.what;
        ASSERT_GT(helper, 0) << c.what;
        // Both were killed; a dead process may stay a zombie until the host's
        // first process reaps it, so wait a moment for that.
        const auto killed = [](qint64 pid)
        {
            const auto state = [pid]
            {
                QFile stat(QString("/proc/%1/stat").arg(pid));
                return stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
            };
            QByteArray now = state();
            for (int i = 0; i < 250 && !now.isEmpty() && !now.contains(") Z "); ++i)
            {
                CGlobal::sleep(20);
                now = state();
            }
            return now.isEmpty() || now.contains(") Z ");
        };
        EXPECT_TRUE(killed(child)) << c.what;
        EXPECT_TRUE(killed(helper)) << c.what << ": the helper is killed too";
    }
    const QString log = run.logText();
    EXPECT_EQ(log.count(QRegularExpression("\\[ERROR\\] :: .* :: The host command \\[esxcli ")), 3)
        << log.toStdString();
    EXPECT_TRUE(
        log.contains("The host command [esxcli software vib get -n nimo > /dev/null 2>&1] did not finish"))
        << log.toStdString();
}

// The general cap is for calls that name no limit: one that names its own keeps it, even a
// longer one (a configuration program may run well past the cap).
TEST(CoreProcess, CapBoundsOnlyCallsThatNameNoLimit)
{
    const int cap = 1000;
    EXPECT_EQ(wynglobal::boundedWait(-1, cap), cap);
    EXPECT_EQ(wynglobal::boundedWait(500, cap), 500);
    EXPECT_EQ(wynglobal::boundedWait(4500000, cap), 4500000);
    EXPECT_EQ(wynglobal::boundedWait(0, cap), 0);
    EXPECT_EQ(wynglobal::boundedWait(-1, CGlobal::kHostCommandTimeLimitMs), CGlobal::kHostCommandTimeLimitMs);
    EXPECT_EQ(wynglobal::boundedWait(4500000, CGlobal::kHostCommandTimeLimitMs), 4500000);
}

// A child ended by a signal did not complete: the members with an exit code do not hand the
// signal's number over as one, and say so in the run log.
TEST(CoreProcess, ChildEndedBySignalIsNoCompletedRun)
{
    CRunLogFixture run;
    for (int signal : {SIGKILL, 16, SIGHUP})
    {
        QByteArray out, err;
        int exitCode = -5;
        const QString line = QString("kill -%1 $$").arg(signal);
        EXPECT_FALSE(CGlobal::runProcess("", "sh", {"-c", line}, out, err, exitCode, 10000)) << signal;
        EXPECT_EQ(exitCode, -5) << signal;
        EXPECT_FALSE(CGlobal::runProcess("", "sh", {"-c", line}, "", out, err, exitCode, 10000, "", false))
            << signal;
        EXPECT_EQ(exitCode, -5) << signal;
    }
    EXPECT_TRUE(run.logText().contains("was ended by signal 16")) << run.logText().toStdString();
}
