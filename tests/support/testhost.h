// The test host: a throw-away copy of this machine in which `wyn` meets the host it expects.
//
// Each CTestHost is a private mount namespace and PID namespace holding an overlay of the machine's
// root (lower) with a fresh upper folder in the host's own temporary folder, chroot'ed into, with a
// fresh /proc (read-only /proc/sys, with a boot identity of the host's own at
// /proc/sys/kernel/random/boot_id, renewed at its reboot), a fresh read-only /sys, /dev bound from the
// machine (with a private /dev/shm), and the source and build trees bound read-only at their usual paths.
// Whatever a command writes inside lands in the upper folder; nothing outside the host's temporary folder
// changes. The host's PID namespace means `ps` inside sees only that host's processes, and when the
// host goes away (destructor, or this process crashing) every process in it is killed, every mount
// vanishes with the namespace and the temporary folder is removed.
//
// The stand-ins of sim/host/ (esxcli, vmware, lspci, dmidecode, ps, df, mount, umount, rpm, reboot)
// are installed by default over the machine's programs of the same name, in every folder of the
// default PATH where one exists and in /usr/bin and /usr/sbin (/bin, /sbin are links there). Each
// records its arguments and answers from a table the test fills (setAnswer), falling back to the
// answer the agent expects from a healthy Kyv10 ESXi host.
//
// Usage:
//
//   #include "testhost.h"
//
//   TEST(HostQueries, Uptime) {
//     WYN_REQUIRE_TEST_HOST();                       // skips, with the reason, where hosts can't be made
//     CTestHost host;                                // fresh host, stand-ins installed
//     host.setAnswer("esxcli", {"system", "stats", "uptime", "get"}, {0, "7200000000\n"});
//     CTestHost::Result r = host.shell("esxcli system stats uptime get > /tmp/u.txt 2>&1");
//     ASSERT_TRUE(r.ok()) << r.describe();
//     EXPECT_EQ(host.readFile("/tmp/u.txt"), "7200000000\n");
//     EXPECT_EQ(host.callLines("esxcli"), std::vector<std::string>{"system stats uptime get"});
//     EXPECT_TRUE(host.upperExists("/tmp/u.txt"));   // the write landed in the upper folder
//   }
//
//   TEST(Global, PidFile) {
//     WYN_RUN_IN_TEST_HOST();   // outside: re-runs this one test inside a fresh host and checks it;
//                               // inside: falls through, so the body below runs in the host
//     ... code that touches "/var/run/wynd.pid", "/var/tmp/wyn", "/etc/config/wyn/" ...
//   }
//
//   TEST(Channel, WithController) {       // (CNimoSim in nimosim.h wraps this for nimo-sim)
//     WYN_REQUIRE_TEST_HOST();
//     CTestHost host;
//     int sim = host.start({WYN_BINARY_DIR "/sim/nimo/nimo-sim", ...});
//     ASSERT_TRUE(host.waitForPath("/vmfs/devices/char/vmkdriver/cvnnimo-d0ccb0", 10000));
//     CTestHost::Result r = host.run({WYN_BINARY_DIR "/wyn", "-status"});   // sees the FUSE mount
//     host.stop(sim);                                                       // or leave it to ~CTestHost
//   }
//
// The stand-ins' tables are plain files inside the host, so a script run there can set them too;
//   /etc/wyn-sim/answers/<prog>/exact/<md5 of the arguments joined by blanks>/{status,out,err}
//   /etc/wyn-sim/answers/<prog>/pattern/<NNNN>/{pattern,status,out,err}   (shell pattern, in order)
//   /etc/wyn-sim/answers/<prog>/default/{status,out,err}
// are tried first; then the stand-in's own answer (built into the script, or the shipped table
// sim/host/answers/<prog>/pattern/..., as for vmware; esxcli answers from the host state it keeps,
// see sim/host/README.md).
// Calls: /var/log/wyn-sim/calls/<prog>, one line per call, each argument followed by \037.
//
// Paths given to the methods below are paths inside the host ("/etc/config/wyn/x.json") unless the
// name says otherwise (upperPath, baseDir). The methods may be called from any thread of the test.
// With WYN_RUN_IN_TEST_HOST a fixture's SetUp and TearDown run both outside and inside (in the
// child); keep them free of machine paths, or put the set-up in the body after the macro.

#pragma once

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class CTestHost
{
public:
    struct Options
    {
        // Install the sim/host stand-ins at creation.
        bool installStandIns = true;
        // Folder that holds the host (upper, work, logs). Empty: a new folder under $TMPDIR or /tmp.
        // A given folder is created when missing and must be empty or absent.
        std::string baseDir;
        // Leave baseDir (with the upper folder) behind at teardown instead of removing it.
        bool keep = false;
        // Further machine folders to show read-only at the same path inside (the source and build
        // trees and the folder of the running binary are always shown).
        std::vector<std::string> readOnlyBinds;
    };

    struct RunOptions
    {
        // Added to, or replacing, the default environment: PATH, HOME=/root, LANG=C.UTF-8,
        // TMPDIR=/tmp, and this process's ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS, TERM
        // when set.
        std::map<std::string, std::string> env;
        // Start from this process's whole environment instead of the default one.
        bool inheritEnvironment = false;
        // Standard input of the command (read as a file; EOF after the text).
        std::string stdinText;
        // Working folder inside the host.
        std::string cwd = "/";
        // run(): the command (its whole process group) is killed with SIGKILL after this long.
        // start(): ignored. 0 or less: no limit.
        int timeoutMs = 120000;
        // run(): give the command this process's own stdin, stdout and stderr instead of capturing
        // (Result::out and err stay empty). For interactive use (scripts/testhost).
        bool passThrough = false;
    };

    struct Result
    {
        bool started = false;  // false: the command could not be started, see error
        int exitCode = -1;     // exit status; -1 when killed by a signal or not started
        int signal = 0;        // the signal that ended it, else 0
        bool timedOut = false; // run() killed it at its time-out
        std::string out;       // standard output
        std::string err;       // standard error
        std::string error;     // why it did not start ("exec: No such file or directory", ...)
        bool ok() const { return started && !timedOut && signal == 0 && exitCode == 0; }
        // One text with status, stdout and stderr, for assertion messages.
        std::string describe() const;
    };

    // What a stand-in prints and returns for one command line.
    struct Answer
    {
        int exitCode = 0;
        std::string out;
        std::string err;
    };

    // A drive presented in /proc/sys/dev/cdrom/info and /sys/block/<name>/device/{vendor,model}.
    struct DvdDrive
    {
        std::string name = "sr0";
        std::string vendor = "Nimo";
        std::string model = "Virtual DVD-ROM";
    };

    // Whether test hosts can be made here (root, overlayfs, mount and PID namespaces, /dev/fuse).
    // When not, reason (if given) says why. Probed once per process (a real host is tried).
    // Always false inside a host: hosts do not nest.
    static bool available(std::string* reason = nullptr);
    // Whether this process runs inside a test host.
    static bool insideHost();

    // Creates the host; throws std::runtime_error with the cause when it cannot.
    CTestHost();
    explicit CTestHost(const Options& options);
    // Stops every process in the host (SIGTERM to background processes with a short grace, then
    // SIGKILL to everything), unmounts everything and removes baseDir unless Options::keep.
    ~CTestHost();
    CTestHost(const CTestHost&) = delete;
    CTestHost& operator=(const CTestHost&) = delete;

    // --- Folders on the machine (outside the host) ---
    // The host's own folder: upper/, work/, logs/ (background output), ...
    const std::string& baseDir() const;
    // The overlay's upper folder: every file written or changed inside the host is here.
    std::string upperDir() const;
    // Where a host path lands in the upper folder (the file exists there only once written inside).
    std::string upperPath(const std::string& hostPath) const;
    // Whether the host path was written inside the host (is present in the upper folder).
    bool upperExists(const std::string& hostPath) const;

    // --- Commands ---
    // Runs argv[0] (searched in PATH inside the host when it has no '/') and waits for it.
    Result run(const std::vector<std::string>& argv);
    Result run(const std::vector<std::string>& argv, const RunOptions& options);
    // Runs a command line with /bin/sh -c (dash, as on the machine).
    Result shell(const std::string& commandLine);
    Result shell(const std::string& commandLine, const RunOptions& options);

    // Starts a long-running process in the background; its stdout and stderr go to files under
    // baseDir()/logs. Returns an id (> 0), or -1 when it cannot be started (reason in lastError()).
    // Later commands see its mounts. Processes still running are stopped at teardown.
    int start(const std::vector<std::string>& argv);
    int start(const std::vector<std::string>& argv, const RunOptions& options);
    // Whether the background process is still running.
    bool isRunning(int id);
    // Waits until the background process ends by itself; timedOut set when it did not within
    // timeoutMs (it is left running then).
    Result wait(int id, int timeoutMs);
    // Sends sig to the background process (and its process group), waits up to graceMs, then
    // SIGKILLs it. Returns its status and output. Stopping an ended process just returns its status.
    Result stop(int id, int sig = SIGTERM, int graceMs = 5000);
    // Sends a signal to the background process without waiting (e.g. SIGUSR1 for a dump).
    bool signal(int id, int sig);
    // Output so far of a background process.
    std::string output(int id) const;
    std::string errorOutput(int id) const;
    // Where that standard error lands on the machine (to watch it), "" for an unknown id.
    std::string errorOutputPath(int id) const;
    // Waits until a path exists inside the host (e.g. a FUSE mount's device file).
    bool waitForPath(const std::string& hostPath, int timeoutMs);
    // Waits until a file inside the host holds a whole first line (a shell's "echo $$ > f" makes
    // the file before it writes); that line without its newline, "" when none came in time.
    std::string waitForLine(const std::string& hostPath, int timeoutMs);
    // Why the last start() failed.
    std::string lastError() const;

    // --- Files inside the host ---
    // Writes a file (parents created), replacing an existing one. False on failure.
    bool writeFile(const std::string& hostPath, const std::string& content, unsigned mode = 0644);
    // Reads a file; ok (if given) false and "" when it cannot be read.
    std::string readFile(const std::string& hostPath, bool* ok = nullptr);
    bool exists(const std::string& hostPath);
    bool makeDir(const std::string& hostPath, unsigned mode = 0755);
    // Removes a file or a whole tree (never following links).
    bool remove(const std::string& hostPath);
    // Copies a file or folder of the machine into the host (parents created).
    bool copyIn(const std::string& machinePath, const std::string& hostPath);
    // Opens a file inside the host with open(2) flags (O_CLOEXEC is added) and gives the descriptor
    // to this process, -1 on failure. A named pipe opened O_RDWR | O_NONBLOCK never waits.
    int openFile(const std::string& hostPath, int flags);

    // --- Stand-ins ---
    // Installs (again) the stand-ins; done at creation unless Options::installStandIns is false.
    void installStandIns();
    // The answer of `program` when called with exactly these arguments.
    void setAnswer(const std::string& program, const std::vector<std::string>& args, const Answer& answer);
    // The answer for every command line (arguments joined with single blanks) matching a shell
    // pattern, e.g. "software vib get *". Exact answers are tried first, then patterns in the order set.
    void setAnswerPattern(const std::string& program, const std::string& pattern, const Answer& answer);
    // The answer for every command line without an exact or pattern answer (instead of the built-in one).
    void setDefaultAnswer(const std::string& program, const Answer& answer);
    // Drops every answer set for program (the built-in answers apply again).
    void clearAnswers(const std::string& program);
    // The arguments of every call of the stand-in, in call order (program as given to setAnswer,
    // e.g. "esxcli", "mount", "reboot").
    std::vector<std::vector<std::string>> calls(const std::string& program);
    // The same, each call's arguments joined with single blanks.
    std::vector<std::string> callLines(const std::string& program);
    void clearCalls(const std::string& program);
    // Kept for tests written before CHold (hold.h), which they use: holds the later calls of a
    // stand-in whose arguments (joined with single blanks) match a shell pattern until
    // releaseHeldCalls; waitForHeldCalls waits for at least count of them.
    void holdCalls(const std::string& program, const std::string& pattern);
    bool waitForHeldCalls(const std::string& program, int count, int timeoutMs);
    int heldCalls(const std::string& program);
    void releaseHeldCalls(const std::string& program);

    // lspci -p prints the controller line with these ids ("vvvv:dddd ssss:xxxx", vendor:device
    // subsystem-vendor:subsystem-device). Default: defaultPciControllerIds().
    void setPciController(const std::string& ids);
    // lspci -p prints no controller line (an older server).
    void removePciController();
    // dmidecode -t 1 prints this product name (default "Server Kyv10").
    void setProductName(const std::string& name);
    // vmware -v prints this (default "VMware ESXi 7.0.3 build-20036589").
    void setEsxVersion(const std::string& text);
    // esxcli system stats uptime get prints this many microseconds.
    void setUptimeMicroseconds(std::int64_t us);
    // esxcli software vib get -n nimo: installed (exit 0, default) or not (exit 1).
    void setChannelDriverInstalled(bool installed);
    // rpm -q --queryformat FMT name prints FMT with %{NAME}, %{VERSION}, %{RELEASE} of this
    // package; packages not set are "not installed" (exit 1).
    void setRpmPackage(const std::string& name, const std::string& version, const std::string& release);

    // --- Reboot ---
    // "Reboots" the host as far as the agent can tell (testhost_reboot.cpp): the agent's service is
    // stopped through its init script where one is installed, every process still running the
    // agent's program is killed, the host's boot identity (/proc/sys/kernel/random/boot_id
    // inside) is a new one, the uptime that esxcli reports starts again from now, the reboot
    // request and pending-reboot marks of esxcli and the service's pid file are gone, and the
    // service is started again through /etc/init.d/wynd when it is installed there, as a boot
    // would. False, with the reason in why (if given), when a step fails.
    bool reboot(std::string* why = nullptr);

    // --- Virtual DVD ---
    // Mounts tmpfs over /proc/sys/dev and /sys/block inside and presents the drives there
    // ("drive name:" line of cdrom/info lists them in the order given).
    void presentDvdDrives(const std::vector<DvdDrive>& drives);
    // The mount stand-in mounts this host path when asked to mount `source` (a device such as
    // "/dev/sr0" or an ISO file path): an ISO image file through fuseiso, a folder as a read-only
    // bind mount. An ISO path that is itself an image or a folder needs no source set. A DVD that
    // nimo-sim inserts (CNimoSim started in this host) appears by itself: drive, sysfs files and
    // its "/dev/srN" source.
    void setMountSource(const std::string& source, const std::string& hostFolder);
    // Mount points inside the host (from /proc/self/mountinfo), in mount order.
    std::vector<std::string> mountPoints();

    // --- Re-running a test inside a host (see WYN_RUN_IN_TEST_HOST) ---
    // Re-runs the current GoogleTest test of this binary inside a fresh host and reports the
    // outcome into the current test (failure with the child's output, or skip). Outside only.
    static void rerunCurrentTestInHost();

    // The main of a program whose work must run inside a fresh host (a benchmark): inside one (or
    // with "--inside" as the first argument) it runs inside() and returns its status; outside it
    // re-runs this binary with "--inside" in a new host, passes its output on and returns 0 when it
    // succeeded, 1 otherwise. Where hosts cannot be made it says why and returns 0.
    static int runMainInHost(int argc, char** argv, int (*inside)(), int timeoutMs = 600000);

    // Ids that the agent's detection constants (common/src/constants.h) recognise as a Kyv10
    // controller, e.g. "1f0b:0a05 1f0b:4000".
    static std::string defaultPciControllerIds();

    // Arguments joined with single blanks (the form used by callLines and answer patterns).
    static std::string joinArgs(const std::vector<std::string>& args);

    struct Impl;

private:
    std::unique_ptr<Impl> m_d;
};

// At the top of a test body: skips the test, with the reason, where test hosts cannot be made.
#define WYN_REQUIRE_TEST_HOST()                                                                              \
    do                                                                                                       \
    {                                                                                                        \
        std::string wynTestHostReason_;                                                                      \
        if (!CTestHost::available(&wynTestHostReason_))                                                      \
            GTEST_SKIP() << "test host unavailable: " << wynTestHostReason_;                                 \
    } while (0)

// At the top of a test body: outside a host, re-runs this test inside a fresh host (in a child
// of this binary, with the same sanitizers and working folder, stand-ins installed), reports its
// failure or skip into this test and returns; inside, does nothing, so the rest of the body runs
// in the host.
#define WYN_RUN_IN_TEST_HOST()                                                                               \
    do                                                                                                       \
    {                                                                                                        \
        if (!CTestHost::insideHost())                                                                        \
        {                                                                                                    \
            std::string wynTestHostReason_;                                                                  \
            if (!CTestHost::available(&wynTestHostReason_))                                                  \
                GTEST_SKIP() << "test host unavailable: " << wynTestHostReason_;                             \
            CTestHost::rerunCurrentTestInHost();                                                             \
            return;                                                                                          \
        }                                                                                                    \
    } while (0)
