// Tests of the test host: isolation, commands, background processes and mounts, teardown, hosts
// side by side, and re-running a test inside a host.

#include "testhost.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

bool machinePathExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string machineFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for a machine path to go away (the keeper removes the host folder after the host ends).
bool waitGone(const std::string& path, int ms)
{
    for (int waited = 0; waited < ms; waited += 20)
    {
        if (!machinePathExists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !machinePathExists(path);
}

bool waitForOutput(CTestHost& host, int id, const std::string& text)
{
    for (int waited = 0; waited < 10000; waited += 20)
    {
        if (host.output(id).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

TEST(TestHost, RunCollectsStatusOutputAndTakesInput)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    CTestHost::RunOptions o;
    o.stdinText = "line one\nline two\n";
    o.env["WYN_PROBE"] = "value with blanks";
    o.cwd = "/etc";
    CTestHost::Result r =
        host.run({"/bin/sh", "-c", "cat; echo \"$WYN_PROBE\"; pwd; echo oops >&2; exit 3"}, o);
    ASSERT_TRUE(r.started) << r.describe();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.out, "line one\nline two\nvalue with blanks\n/etc\n");
    EXPECT_EQ(r.err, "oops\n");

    // A program is found through the command's PATH, and an empty stdin reads as EOF at once.
    r = host.run({"cat"});
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out, "");
}

TEST(TestHost, ReportsCommandsThatDoNotStartOrEndBadly)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    CTestHost::Result r = host.run({"/no/such/program"});
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;

    CTestHost::RunOptions badCwd;
    badCwd.cwd = "/no/such/folder";
    r = host.run({"true"}, badCwd);
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error.find("chdir"), std::string::npos) << r.error;

    r = host.shell("kill -9 $$");
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.exitCode, -1);

    // The time-out kills the command's whole process group, children included.
    CTestHost::RunOptions quick;
    quick.timeoutMs = 300;
    const auto before = std::chrono::steady_clock::now();
    r = host.shell("sleep 60 & sleep 60", quick);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(host.shell("ps -e -o comm= | grep -c '^sleep$'").out, "0\n");

    // A daemon left behind holding the output does not hold the caller past the command's end.
    const auto daemonStart = std::chrono::steady_clock::now();
    r = host.shell("sleep 60 & echo started");
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - daemonStart, std::chrono::seconds(20));
    EXPECT_EQ(r.out, "started\n");
}

TEST(TestHost, WritesInsideLandOnlyInTheUpperFolder)
{
    WYN_REQUIRE_TEST_HOST();
    const std::string machineHosts = machineFile("/etc/hosts");
    CTestHost host;
    ASSERT_TRUE(host.shell("echo changed >> /etc/hosts && mkdir -p /etc/config/wyn && echo {} > "
                           "/etc/config/wyn/CWYNData.json && echo 42 > /var/run/wynd.pid")
                    .ok());
    EXPECT_EQ(machineFile("/etc/hosts"), machineHosts);
    EXPECT_FALSE(machinePathExists("/etc/config/wyn/CWYNData.json") &&
                 machineFile("/etc/config/wyn/CWYNData.json") == "{}\n");
    EXPECT_EQ(machineFile(host.upperPath("/etc/config/wyn/CWYNData.json")), "{}\n");
    EXPECT_EQ(machineFile(host.upperPath("/etc/hosts")), machineHosts + "changed\n");
    // /var/run is a link to /run: the upper path follows it as the host does.
    EXPECT_EQ(host.upperPath("/var/run/wynd.pid"), host.upperDir() + "/run/wynd.pid");
    EXPECT_EQ(machineFile(host.upperPath("/var/run/wynd.pid")), "42\n");
    EXPECT_FALSE(host.upperExists("/etc/passwd")); // untouched files stay in the lower layer
}

TEST(TestHost, FileHelpersWorkInsideTheHost)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    const std::string binary("a\0b\nc", 5);
    ASSERT_TRUE(host.writeFile("/var/tmp/wyn/deep/file.bin", binary, 0600));
    EXPECT_EQ(host.readFile("/var/tmp/wyn/deep/file.bin"), binary);
    EXPECT_EQ(host.shell("stat -c %a /var/tmp/wyn/deep/file.bin").out, "600\n");
    ASSERT_TRUE(host.writeFile("/var/tmp/wyn/deep/file.bin", "new"));
    EXPECT_EQ(host.readFile("/var/tmp/wyn/deep/file.bin"), "new");
    // No temporary file is left beside it.
    EXPECT_EQ(host.shell("ls /var/tmp/wyn/deep").out, "file.bin\n");

    bool ok = true;
    EXPECT_EQ(host.readFile("/var/tmp/wyn/missing", &ok), "");
    EXPECT_FALSE(ok);

    // Removing a tree removes a link in it, never what the link points at.
    ASSERT_TRUE(
        host.shell("mkdir -p /srv/keep && echo k > /srv/keep/f && ln -s /srv/keep /var/tmp/wyn/link").ok());
    EXPECT_TRUE(host.remove("/var/tmp/wyn"));
    EXPECT_FALSE(host.exists("/var/tmp/wyn"));
    EXPECT_EQ(host.readFile("/srv/keep/f"), "k\n");

    ASSERT_TRUE(host.makeDir("/a/b/c"));
    EXPECT_TRUE(host.exists("/a/b/c"));

    // copyIn brings machine files the host would not otherwise see.
    const std::string src = host.baseDir() + "/fixture";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    std::ofstream(src + "/x.txt") << "fixture";
    ASSERT_TRUE(host.copyIn(src, "/opt/fixture"));
    EXPECT_EQ(host.readFile("/opt/fixture/x.txt"), "fixture");
}

TEST(TestHost, BackgroundProcessMountsAreSeenByLaterCommands)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    // A long-running process that mounts a file system, as the controller stand-in does.
    const std::string script = "mkdir -p /vmfs/devices/char/vmkdriver && "
                               "/usr/lib/wyn-sim/real/mount -t tmpfs none /vmfs/devices/char/vmkdriver && "
                               "touch /vmfs/devices/char/vmkdriver/cvnnimo-d0ccb0 && echo mounted && "
                               "trap 'echo stopping; exit 0' TERM; while :; do sleep 0.05; done";
    const int id = host.start({"/bin/sh", "-c", script});
    ASSERT_GT(id, 0) << host.lastError();
    ASSERT_TRUE(host.waitForPath("/vmfs/devices/char/vmkdriver/cvnnimo-d0ccb0", 10000))
        << host.errorOutput(id);
    EXPECT_TRUE(host.isRunning(id));
    EXPECT_EQ(host.shell("grep -c ' /vmfs/devices/char/vmkdriver ' /proc/self/mountinfo").out, "1\n");
    const auto points = host.mountPoints();
    EXPECT_NE(std::find(points.begin(), points.end(), "/vmfs/devices/char/vmkdriver"), points.end());
    // /dev/fuse is there for a FUSE daemon.
    EXPECT_TRUE(host.shell("test -c /dev/fuse").ok());

    CTestHost::Result r = host.stop(id);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "mounted\nstopping\n");
    EXPECT_FALSE(host.isRunning(id));
    // Stopping again just reports the same end.
    EXPECT_EQ(host.stop(id).exitCode, 0);
    // The mount outlives its process, inside the host only.
    EXPECT_EQ(machineFile("/proc/self/mountinfo").find("vmkdriver"), std::string::npos);

    EXPECT_EQ(host.start({"/no/such/daemon"}), -1);
    EXPECT_NE(host.lastError().find("No such file"), std::string::npos);
}

TEST(TestHost, StopEscalatesToKillAndWaitReportsTheEnd)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    const int stubborn =
        host.start({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
    ASSERT_GT(stubborn, 0);
    ASSERT_TRUE(waitForOutput(host, stubborn, "ready"));
    CTestHost::Result r = host.stop(stubborn, SIGTERM, 300);
    EXPECT_EQ(r.signal, SIGKILL);

    const int waiting = host.start(
        {"/bin/sh", "-c", "trap 'echo usr1; exit 0' USR1; echo ready; while :; do sleep 0.05; done"});
    ASSERT_TRUE(waitForOutput(host, waiting, "ready"));
    EXPECT_TRUE(host.signal(waiting, SIGUSR1));
    EXPECT_EQ(host.wait(waiting, 10000).out, "ready\nusr1\n");

    const int quick = host.start({"/bin/sh", "-c", "echo done; exit 4"});
    r = host.wait(quick, 10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, "done\n");
    const int slow = host.start({"sleep", "30"});
    EXPECT_TRUE(host.wait(slow, 100).timedOut);
    EXPECT_TRUE(host.isRunning(slow)); // left to the teardown
}

TEST(TestHost, TeardownRemovesEverything)
{
    WYN_REQUIRE_TEST_HOST();
    std::string base;
    {
        CTestHost host;
        base = host.baseDir();
        ASSERT_GT(host.start({"sleep", "600"}), 0);
        const int stubborn = host.start({"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 600"});
        ASSERT_TRUE(waitForOutput(host, stubborn, "ready"));
        host.presentDvdDrives({CTestHost::DvdDrive()});
        ASSERT_TRUE(machinePathExists(host.upperDir()));
    }
    EXPECT_FALSE(machinePathExists(base));
    EXPECT_EQ(machineFile("/proc/self/mountinfo").find(base), std::string::npos);

    // Kept on request.
    CTestHost::Options keep;
    keep.baseDir = base + "-kept";
    keep.keep = true;
    {
        CTestHost host(keep);
        ASSERT_TRUE(host.writeFile("/root/result", "kept"));
    }
    EXPECT_EQ(machineFile(keep.baseDir + "/upper/root/result"), "kept");
    std::string rm = "rm -rf '" + keep.baseDir + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

TEST(TestHost, AHostGoesAwayWhenItsTestProcessDies)
{
    WYN_REQUIRE_TEST_HOST();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(fds[0]);
        try
        {
            CTestHost* host = new CTestHost(); // never destroyed: the process dies under it
            host->start({"sleep", "600"});
            const std::string base = host->baseDir() + "\n";
            if (write(fds[1], base.data(), base.size()) < 0)
                _exit(2);
        }
        catch (...)
        {
            _exit(3);
        }
        ::kill(getpid(), SIGKILL);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_GT(n, 1);
    const std::string base(buf, static_cast<size_t>(n - 1));
    EXPECT_TRUE(waitGone(base, 10000)) << base << " left behind";
}

TEST(TestHost, FoldersOfKilledKeepersAreSweptByTheNextHost)
{
    WYN_REQUIRE_TEST_HOST();
    char rootTmpl[] = "/tmp/wyn-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(rootTmpl), nullptr);
    const std::string root = rootTmpl;
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    // As a keeper killed with SIGKILL leaves them: one plain, one kept on request.
    for (const char* name : {"/wyn-host-stale", "/wyn-host-kept"})
    {
        const std::string base = root + name;
        ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((base + "/upper").c_str(), 0755), 0);
        std::ofstream(base + "/keeper.pid") << dead << "\n";
        std::ofstream(base + "/keeper.conf")
            << "base " << base << "\nkeep " << (name[10] == 'k' ? 1 : 0) << "\n";
        // Left behind a while ago: folders only seconds old are never swept.
        const struct timeval old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
        ASSERT_EQ(::utimes(base.c_str(), old), 0);
    }
    const char* oldTmp = getenv("TMPDIR");
    const std::string saved = oldTmp ? oldTmp : "";
    setenv("TMPDIR", root.c_str(), 1);
    {
        CTestHost host;
        EXPECT_EQ(host.baseDir().compare(0, root.size(), root), 0);
        EXPECT_FALSE(machinePathExists(root + "/wyn-host-stale"));
        EXPECT_TRUE(machinePathExists(root + "/wyn-host-kept"));
    }
    if (oldTmp)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

TEST(TestHost, HostsRunSideBySide)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost one, two;
    ASSERT_TRUE(one.writeFile("/etc/config/wyn/who", "one"));
    ASSERT_TRUE(two.writeFile("/etc/config/wyn/who", "two"));
    EXPECT_EQ(one.shell("cat /etc/config/wyn/who").out, "one");
    EXPECT_EQ(two.shell("cat /etc/config/wyn/who").out, "two");
    // Each host has its own processes: the other's do not show in its ps.
    ASSERT_TRUE(one.shell("cp /bin/sleep /tmp/only-in-one").ok());
    ASSERT_GT(one.start({"/tmp/only-in-one", "600"}), 0);
    ASSERT_TRUE(
        one.shell("for i in $(seq 100); do ps | grep -q [o]nly-in-one && exit 0; sleep 0.05; done; exit 1")
            .ok());
    EXPECT_FALSE(two.shell("ps | grep -q '[o]nly-in-one'").ok());
    one.setAnswer("vmware", {"-v"}, {0, "VMware ESXi 6.7.0 build-1\n", ""});
    EXPECT_EQ(one.shell("vmware -v").out, "VMware ESXi 6.7.0 build-1\n");
    EXPECT_EQ(two.shell("vmware -v").out, "VMware ESXi 7.0.3 build-20036589\n");
}

TEST(TestHost, CommandsAndFilesFromSeveralThreadsAtOnce)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&host, &good, t]
            {
                for (int i = 0; i < 10; ++i)
                {
                    const std::string text = std::to_string(t) + "-" + std::to_string(i);
                    const std::string path = "/var/tmp/wyn/t" + std::to_string(t);
                    CTestHost::RunOptions o;
                    o.stdinText = text;
                    if (host.run({"cat"}, o).out == text && host.writeFile(path, text) &&
                        host.readFile(path) == text)
                        ++good[static_cast<size_t>(t)];
                }
            });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(good, std::vector<int>(4, 10));
}

TEST(TestHost, KnowsWhereItRuns)
{
    WYN_REQUIRE_TEST_HOST();
    EXPECT_FALSE(CTestHost::insideHost());
    CTestHost host;
    // Commands inside are told, through the environment and a marker file.
    EXPECT_EQ(host.shell("echo $WYN_TESTHOST_INSIDE; cat /run/wyn-testhost").out, "1\n1\n");
    // The source and build trees are there, read-only.
    EXPECT_TRUE(host.run({"test", "-f", WYN_SOURCE_DIR "/tests/support/testhost.h"}).ok());
    EXPECT_TRUE(host.run({"test", "-d", WYN_BINARY_DIR}).ok());
    EXPECT_FALSE(host.shell("touch " WYN_SOURCE_DIR "/wyn-testhost-probe").ok());
    EXPECT_FALSE(machinePathExists(WYN_SOURCE_DIR "/wyn-testhost-probe"));
    // So are the kernel's settings.
    EXPECT_FALSE(host.shell("echo 1 > /proc/sys/kernel/printk_ratelimit").ok());
}

TEST(TestHost, ShowsFurtherMachineFoldersReadOnly)
{
    WYN_REQUIRE_TEST_HOST();
    char tmpl[] = "/tmp/wyn-bind-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/data") << "from the machine";
    {
        CTestHost::Options o;
        o.readOnlyBinds.push_back(dir);
        CTestHost host(o);
        // Changes made on the machine after the host was made show too (a bind, not the lower layer).
        std::ofstream(dir + "/later") << "later";
        EXPECT_EQ(host.readFile(dir + "/data"), "from the machine");
        EXPECT_EQ(host.readFile(dir + "/later"), "later");
        EXPECT_FALSE(host.writeFile(dir + "/data", "changed"));
    }
    EXPECT_EQ(machineFile(dir + "/data"), "from the machine");
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Re-running a test inside a host.

TEST(TestHostRerun, BodyRunsInsideAFreshHost)
{
    WYN_RUN_IN_TEST_HOST();
    EXPECT_TRUE(CTestHost::insideHost());
    // The fixed host paths are free to use here.
    ::mkdir("/var/tmp/wyn", 0755);
    std::ofstream("/var/run/wynd.pid") << getpid();
    EXPECT_TRUE(machinePathExists("/var/run/wynd.pid"));
    // A host of its own: PID 1 is the host's keeper, and the stand-ins answer.
    EXPECT_EQ(machineFile("/proc/1/comm"), "wyn-testhost\n");
    EXPECT_EQ(std::system("lspci -p | grep -q '1f0b:0a05'"), 0);
    // Hosts do not nest.
    std::string reason;
    EXPECT_FALSE(CTestHost::available(&reason));
    EXPECT_FALSE(reason.empty());
}

// Run only through TestHostRerun.ReportsFailuresAndLeaks below.
TEST(TestHostRerun, DISABLED_FailsInside)
{
    WYN_RUN_IN_TEST_HOST();
    char cwd[4096];
    ADD_FAILURE() << "failure made inside the host in " << (getcwd(cwd, sizeof cwd) ? cwd : "?");
}

TEST(TestHostRerun, DISABLED_SkipsInside)
{
    WYN_RUN_IN_TEST_HOST();
    GTEST_SKIP() << "skip made inside the host";
}

TEST(TestHostRerun, DISABLED_LeaksInside)
{
    WYN_RUN_IN_TEST_HOST();
    volatile char* lost = new char[64];
    lost[0] = 1;
    lost = nullptr;
}

TEST(TestHostRerun, ReportsFailuresSkipsAndLeaks)
{
    WYN_REQUIRE_TEST_HOST();
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    // The outer run of each helper test, as ctest would start it.
    auto outer = [&](const std::string& test)
    {
        // From the build tree, as ctest starts it: the inner run starts in the same folder.
        const std::string cmd = std::string("cd '" WYN_BINARY_DIR "' && '") + exe +
                                "' --gtest_also_run_disabled_tests --gtest_filter=TestHostRerun." + test +
                                " 2>&1";
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, got);
        int status = pclose(p);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    auto failed = outer("DISABLED_FailsInside");
    EXPECT_NE(failed.first, 0);
    EXPECT_NE(failed.second.find("failure made inside the host in " WYN_BINARY_DIR "\n"), std::string::npos)
        << failed.second;

    auto skipped = outer("DISABLED_SkipsInside");
    EXPECT_EQ(skipped.first, 0);
    EXPECT_NE(skipped.second.find("skip made inside the host"), std::string::npos) << skipped.second;
    EXPECT_NE(skipped.second.find("[  SKIPPED ] TestHostRerun.DISABLED_SkipsInside"), std::string::npos);

#if defined(__SANITIZE_ADDRESS__)
    auto leaked = outer("DISABLED_LeaksInside");
    EXPECT_NE(leaked.first, 0);
    EXPECT_NE(leaked.second.find("LeakSanitizer"), std::string::npos) << leaked.second;
#endif
}
