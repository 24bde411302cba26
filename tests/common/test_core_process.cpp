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
    EXPECT_FALSE(CProcessIdentity::pidInUse(pid)) << "the child is gone when the call returns";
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
    EXPECT_TRUE(CProcessIdentity::pidInUse(getpid()));
    EXPECT_TRUE(CProcessIdentity::pidInUse(1));
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(CProcessIdentity::pidInUse(child));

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
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a lock file is root's alone and never executable";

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

namespace
{
const QString kStagedEngine = "/var/tmp/wyn/stagingdirectory/x64/";

// A process of the host for the judgements below, started by the given
// argument vector and waited for until it runs the program that it execs
// last (a wrapper such as setpriv or sh execs it after its own start).
struct CProbe
{
    QProcess process;
    qint64 pid = 0;
    bool start(const QStringList& argv, const QString& finalProgram)
    {
        process.start(argv.first(), argv.mid(1));
        if (!process.waitForStarted())
            return false;
        pid = process.processId();
        const QString exe = QString("/proc/%1/exe").arg(pid);
        for (int i = 0; i < 500; ++i)
        {
            if (QFileInfo(QFile::symLinkTarget(exe)).fileName().startsWith(finalProgram))
                return true;
            CGlobal::sleep(10);
        }
        return false;
    }
    ~CProbe()
    {
        process.kill();
        process.waitForFinished();
    }
};

bool copyProgram(const QString& from, const QString& to, QFile::Permissions extra = {})
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                         QFile::ExeOther | extra);
}
} // namespace

// The agent's processes are told by their owner and program: another
// account's copy of the program, or a script of hers named wyn, is none of
// them, whatever its arguments say.
TEST(CoreProcess, CountsOnlyRootsProcessesOfTheAgentsProgram)
{
    WYN_RUN_IN_TEST_HOST();
    // A shell as the agent's program reads "/svc" as its script and waits there (no exec: the
    // shell stays the process).
    ASSERT_TRUE(copyProgram("/bin/dash", "/opt/wyn/bin/wyn"));
    ASSERT_TRUE(copyProgram("/bin/dash", "/tmp/alice/wyn"));
    QFile svc("/svc");
    ASSERT_TRUE(svc.open(QIODevice::WriteOnly));
    svc.write("sleep 60\n");
    svc.close();
    QFile::setPermissions("/svc", QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    const QStringList asUser = {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"};

    int service = -1, onDemand = -1;
    CProbe hers, herCopy;
    ASSERT_TRUE(hers.start(asUser + QStringList{"/opt/wyn/bin/wyn", "/svc"}, "wyn"));
    ASSERT_TRUE(herCopy.start(asUser + QStringList{"/tmp/alice/wyn", "-c", "sleep 60; true"}, "wyn"));
    ASSERT_TRUE(CGlobal::checkCVNWYNInstanceisRunninginLinux(service, onDemand));
    EXPECT_EQ(service, 0) << "uid 1000's run of the program is not the service";
    EXPECT_EQ(onDemand, 0);
    EXPECT_FALSE(CGlobal::isCVNWYNServiceRunning());
    EXPECT_FALSE(CProcessIdentity::everyUidIsRoot(hers.pid));

    CProbe rootService, rootCommand, rootOther;
    ASSERT_TRUE(rootService.start({"/opt/wyn/bin/wyn", "/svc"}, "wyn"));
    ASSERT_TRUE(rootCommand.start({"/opt/wyn/bin/wyn", "-c", "sleep 60; true"}, "wyn"));
    ASSERT_TRUE(rootOther.start({"/tmp/alice/wyn", "/svc"}, "wyn"));
    ASSERT_TRUE(CGlobal::checkCVNWYNInstanceisRunninginLinux(service, onDemand));
    EXPECT_EQ(service, 1);
    EXPECT_EQ(onDemand, 1);
    EXPECT_TRUE(CGlobal::isCVNWYNServiceRunning());
    EXPECT_TRUE(CProcessIdentity::everyUidIsRoot(rootService.pid));
}

// Without /proc (ESXi) the full listing is all there is: only root's lines
// whose program is the agent's count, by the role of their first argument.
TEST(CoreProcess, CountsAgentInstancesFromTheListing)
{
    int service = 0, onDemand = 0;
    wynglobal::countAgentLines(
        "UID        PID  PPID  C STIME TTY          TIME CMD\n"
        "root       123     1  0 10:00 ?        00:00:00 /opt/wyn/bin/wyn /svc\n"
        "root       124    99  0 10:01 pts/0    00:00:00 ./wyn -status\n"
        "root       125    99  0 10:01 pts/0    00:00:00 ./wyn /status\n"
        "root       126    99  0 10:01 pts/0    00:00:00 ./WYN -status\n"
        "root       127    99  0 10:01 pts/1    00:00:00 /opt/wyn/bin/wyn -deployreboot\n"
        "alice      128    99  0 10:01 pts/1    00:00:00 /home/alice/wyn /svc\n"
        "1000       129    99  0 10:01 pts/1    00:00:00 wyn -status\n"
        "root       130    99  0 10:01 pts/1    00:00:00 vi /tmp/wyn /svc\n",
        service, onDemand);
    EXPECT_EQ(service, 1);
    EXPECT_EQ(onDemand, 2);
}

// The engine is a process of root's whose executable, or the script it was
// started for, is an engine program in the agent's folders. A name in a
// command line, another account's run of the staged program, or a renamed
// program elsewhere is no engine.
TEST(CoreProcess, KnowsTheEngineByOwnerAndProgram)
{
    WYN_RUN_IN_TEST_HOST();
    CRunLogFixture run;
    ASSERT_TRUE(copyProgram("/bin/sleep", kStagedEngine + "tarq_service_x64"));
    ASSERT_TRUE(copyProgram("/bin/sleep", "/tmp/nowhere/tarq_bin_x64"));
    QFile script(kStagedEngine + "tarq_bin_x64");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/usr/bin/python3\nimport time\ntime.sleep(60)\n");
    script.close();
    ASSERT_TRUE(QFile::setPermissions(script.fileName(), QFile::ReadOwner | QFile::WriteOwner |
                                                             QFile::ExeOwner | QFile::ReadOther |
                                                             QFile::ExeOther));
    const QStringList asUser = {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"};
    const struct Case
    {
        const char* what;
        QStringList argv;
        QString runs;
        bool engine;
    } cases[] = {
        {"root's staged engine program",
         {kStagedEngine + "tarq_service_x64", "60"},
         "tarq_service_x64",
         true},
        {"root's staged engine script", {kStagedEngine + "tarq_bin_x64"}, "python3", true},
        {"uid 1000 running the staged program",
         asUser + QStringList{kStagedEngine + "tarq_service_x64", "60"}, "tarq_service_x64", false},
        {"a renamed sleep outside the agent's folders",
         {"/tmp/nowhere/tarq_bin_x64", "60"},
         "tarq_bin_x64",
         false},
        {"a name in the arguments",
         {"python3", "-c", "import time; time.sleep(60)", kStagedEngine + "tarq_service_x64"},
         "python3",
         false},
        {"a sleep started under the staged engine's name",
         {"bash", "-c", "exec -a " + kStagedEngine + "tarq_bin_x64 sleep 60"},
         "sleep",
         false},
        {"a watcher",
         {"sh", "-c", "while :; do pgrep -a tarq_bin_x64 > /dev/null; sleep 1; done"},
         "dash",
         false},
        {"an editor on a file of that name", {"tail", "-f", kStagedEngine + "tarq_bin_x64"}, "tail", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CProbe probe;
        ASSERT_TRUE(probe.start(c.argv, c.runs));
        EXPECT_EQ(CGlobal::isEngineProcess(probe.pid), c.engine);
        EXPECT_EQ(CGlobal::checkForRunningCVNTARQInstance(), c.engine);
    }
    // The by-name look of the listing still finds a name (no road decides by it).
    CProbe named;
    ASSERT_TRUE(named.start({"/tmp/nowhere/tarq_bin_x64", "60"}, "tarq_bin_x64"));
    EXPECT_TRUE(CGlobal::checkInstanceisRunninginLinux("tarq_bin_x64"));
    EXPECT_FALSE(CGlobal::checkInstanceisRunninginLinux("tarq_bin"));
}

// A recorded engine pid is that engine only while the process that has it
// started when the record says; a record of another pid, or none (an earlier
// version's), leaves the judgement to the owner and the program.
TEST(CoreProcess, ARecordedEngineStartTellsAReusedPidApart)
{
    WYN_RUN_IN_TEST_HOST();
    ASSERT_TRUE(QDir().mkpath("/etc/config/wyn"));
    ASSERT_TRUE(copyProgram("/bin/sleep", kStagedEngine + "tarq_bin_x64"));
    CProbe engine;
    ASSERT_TRUE(engine.start({kStagedEngine + "tarq_bin_x64", "60"}, "tarq_bin_x64"));
    const QByteArray stamp = CProcessIdentity::of(engine.pid).startStamp();
    ASSERT_FALSE(stamp.isEmpty());
    EXPECT_TRUE(stamp.contains('@'));
    EXPECT_EQ(CProcessIdentity::of(engine.pid).startStamp(), stamp) << "the same process, the same start";
    EXPECT_TRUE(CGlobal::isEngineProcess(engine.pid)) << "no record: owner and program decide";
    ASSERT_TRUE(CProcessIdentity::of(engine.pid).recordStart(CGlobal::engineStartRecordPath()));
    EXPECT_TRUE(CGlobal::isEngineProcess(engine.pid));
    const auto record = [](const QByteArray& text)
    {
        QFile file(CGlobal::engineStartRecordPath());
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    };
    const QByteArray ticks = stamp.left(stamp.indexOf('@'));
    const QByteArray boot = stamp.mid(stamp.indexOf('@'));
    ASSERT_TRUE(
        record(QByteArray::number(engine.pid) + ' ' + QByteArray::number(ticks.toLongLong() + 1) + boot));
    EXPECT_FALSE(CGlobal::isEngineProcess(engine.pid)) << "another start: another process";
    ASSERT_TRUE(record(QByteArray::number(engine.pid) + ' ' + ticks + "@another-boot\n"));
    EXPECT_FALSE(CGlobal::isEngineProcess(engine.pid)) << "a start of another boot";
    ASSERT_TRUE(record(QByteArray::number(engine.pid + 1) + ' ' + stamp + '\n'));
    EXPECT_TRUE(CGlobal::isEngineProcess(engine.pid)) << "a record of another pid says nothing of this one";
    EXPECT_FALSE(CGlobal::isEngineProcess(0));
}

// Without /proc (ESXi) the listing's program word decides: an engine program
// in the agent's folders, never a word further on or a program elsewhere.
TEST(CoreProcess, FindsTheEngineInTheListingByItsProgram)
{
    const QStringList folders = {"/var/tmp/wyn/stagingdirectory", "/opt/wyn"};
    const QByteArray header = "    PID TT           TIME COMMAND\n";
    const struct
    {
        const char* line;
        bool engine;
    } cases[] = {
        {"    101 ?        00:00:01 /var/tmp/wyn/stagingdirectory/x64/tarq_bin_x64 -i input.xml", true},
        {"    102 ?        00:00:01 /opt/wyn/engine/x64/cvntarq_service_x64", true},
        {"    103 pts/0    00:00:00 tail -F /var/tmp/wyn/stagingdirectory/x64/tarq_bin_x64", false},
        {"    104 pts/0    00:00:00 python3 -c import time tarq_service_x64", false},
        {"    105 pts/0    00:00:00 watch -n 60 pgrep -a tarq_bin_x64", false},
        {"    106 pts/0    00:00:00 /tmp/nowhere/tarq_bin_x64 60", false},
        {"    107 pts/0    00:00:00 tarq_bin_x64", false},
        {"    108 pts/0    00:00:00 /var/tmp/wyn/stagingdirectory/x64/../../../../tmp/x/tarq_bin_x64", false},
        {"    109 pts/0    00:00:00 vi /var/tmp/wyn/stagingdirectory/x64/cvnoncfg", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(wynglobal::listingShowsEngine(header + c.line + "\n", folders, 0), c.engine);
    }
    const QByteArray both = header + cases[0].line + "\n" + cases[2].line + "\n";
    EXPECT_TRUE(wynglobal::listingShowsEngine(both, folders, 101));
    EXPECT_FALSE(wynglobal::listingShowsEngine(both, folders, 103)) << "only the pid's own line";
    EXPECT_FALSE(wynglobal::listingShowsEngine(both, folders, 999));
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
