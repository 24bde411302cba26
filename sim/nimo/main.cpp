// nimo-sim: the management controller stand-in.
#include "controller.h"
#include "devicefs.h"
#include "https.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace nimo;

// parseArguments prints this to stdout for --help, and to stderr after an unknown argument, an
// option without its value or a missing --state; a value out of range gets only its own line. The
// device range and the default journal limit stand here as text and again as numbers in the code,
// so they change together.
static const char* kUsage =
    "Usage: nimo-sim --state DIR [--seed DIR] [--mount DIR] [--devices N] [--https-port PORT]\n"
    "                [--exit-with-parent] [--journal-limit N] [--host-media]\n"
    "\n"
    "Stands in for the management controller: mounts the channel devices\n"
    "cvnnimo-d0ccb0 ... (8 unless the seed or --devices says otherwise) as a FUSE file\n"
    "system and answers the host channel protocol, the BLOB store, the Redfish\n"
    "service and the health log.\n"
    "\n"
    "  --state DIR        folder for the test CA and certificates, the fault switches\n"
    "                     (faults.json) and the state dumps (required)\n"
    "  --seed DIR         controller.json and a Redfish tree in the mockup layout\n"
    "                     (default: the built-in default seed)\n"
    "  --mount DIR        where the devices appear (default, inside a test host only:\n"
    "                     /vmfs/devices/char/vmkdriver; required outside one)\n"
    "  --devices N        number of channel devices, 1 to 24\n"
    "  --https-port PORT  also serve Redfish over HTTPS on 127.0.0.1:PORT (0: any free port)\n"
    "  --exit-with-parent stop when the starting process dies\n"
    "  --journal-limit N  keep at most N journal entries in memory (default 50000; also\n"
    "                     at most 4 MiB); older ones go to DIR/journal-spill.jsonl\n"
    "  --host-media       it runs inside a test host: inserted virtual media appear there\n"
    "                     (a DVD as a CD-ROM drive, a floppy mounted at /media/usbN)\n"
    "\n"
    "When the devices are mounted it writes DIR/ready.json and prints \"nimo-sim: ready\".\n"
    "SIGUSR1, or a file DIR/dump-request, writes redfish.json, blobs.json,\n"
    "healthlog.json and journal.json into the state folder, then dump-done.json; so does\n"
    "the exit. SIGTERM or SIGINT unmounts and exits. See sim/nimo/README.md.\n";

// Makes every folder along the path: "/a/b" tries "/a", then "/a/b". The results of mkdir are
// ignored because a folder that is already there also makes it fail; the closing stat alone
// decides, so a plain file at the path, or an empty path, gives false.
static bool mkdirs(const std::string& path)
{
    std::string p;
    // Runs one step past the last character, so that the last folder is made without needing a
    // slash after it.
    for (size_t i = 0; i <= path.size(); ++i)
    {
        if (i == path.size() || path[i] == '/')
        {
            if (!p.empty())
                mkdir(p.c_str(), 0755);
        }
        if (i < path.size())
            p.push_back(path[i]);
    }
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes a whole decimal number from lo to hi. Text left over after the digits ("8x") or an empty
// string is refused, and a number too big for long is clamped by strtol and then fails the range
// check. On false, out keeps its old value.
static bool parseInt(const char* s, int lo, int hi, int& out)
{
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < lo || v > hi)
        return false;
    out = int(v);
    return true;
}

const char* const kDriverPath = "/vmfs/devices/char/vmkdriver";

// A test host marks itself for the programs inside it.
static bool insideTestHost()
{
    const char* inside = std::getenv("WYN_TESTHOST_INSIDE");
    // Either mark is enough. Only the first character of the variable is looked at, so "10" counts
    // as well as "1".
    return (inside && *inside == '1') || access("/run/wyn-testhost", F_OK) == 0;
}

// What the command line asks for.
struct Arguments
{
    ControllerConfig cfg;
    std::string mountpoint;
    // A devices value of 0 means not given and leaves the configured count alone. For httpsPort 0
    // already means any free port, so there -1 stands for no HTTPS at all.
    int devices = 0, httpsPort = -1, journalLimit = 50000;
    bool exitWithParent = false;
};

// Reads the command line; on --help, or a wrong argument, the exit code to leave with.
static bool parseArguments(int argc, char** argv, Arguments& args, int& exitCode)
{
    args.cfg.seedDir = NIMO_DEFAULT_SEED;
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        const char* v = nullptr;
        // Takes the next argument as the value and moves i past it, whatever it looks like: in
        // "--state --seed" the state folder becomes "--seed".
        auto value = [&]() -> bool
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "nimo-sim: %s needs a value\n%s", a.c_str(), kUsage);
                return false;
            }
            v = argv[++i];
            return true;
        };
        // Set before each argument is looked at, so that a refusal below only has to return false;
        // --help puts it back to 0.
        exitCode = 2;
        if (a == "--help" || a == "-h")
        {
            std::fputs(kUsage, stdout);
            exitCode = 0;
            return false;
        }
        else if (a == "--state" || a == "--seed" || a == "--mount")
        {
            if (!value())
                return false;
            (a == "--state" ? args.cfg.stateDir : a == "--seed" ? args.cfg.seedDir : args.mountpoint) = v;
        }
        else if (a == "--devices")
        {
            if (!value())
                return false;
            if (!parseInt(v, 1, 24, args.devices))
            {
                std::fprintf(stderr, "nimo-sim: --devices must be 1 to 24\n");
                return false;
            }
        }
        else if (a == "--https-port")
        {
            if (!value())
                return false;
            if (!parseInt(v, 0, 65535, args.httpsPort))
            {
                std::fprintf(stderr, "nimo-sim: invalid --https-port\n");
                return false;
            }
        }
        else if (a == "--journal-limit")
        {
            if (!value())
                return false;
            if (!parseInt(v, 10, 100000000, args.journalLimit))
            {
                std::fprintf(stderr, "nimo-sim: invalid --journal-limit\n");
                return false;
            }
        }
        else if (a == "--exit-with-parent")
        {
            args.exitWithParent = true;
        }
        else if (a == "--host-media")
        {
            args.cfg.hostMedia = true;
        }
        else
        {
            std::fprintf(stderr, "nimo-sim: unknown argument %s\n%s", a.c_str(), kUsage);
            return false;
        }
    }
    // With no arguments the loop never ran and the code is still the caller's 0, so it is set
    // again for the checks that follow.
    exitCode = 2;
    if (args.cfg.stateDir.empty())
    {
        std::fprintf(stderr, "nimo-sim: --state is required\n%s", kUsage);
        return false;
    }
    struct stat st
    {
    };
    // The seed folder has to exist already, while the state folder and the mount point are created
    // by main when they are missing.
    if (stat(args.cfg.seedDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        std::fprintf(stderr, "nimo-sim: the seed folder %s does not exist\n", args.cfg.seedDir.c_str());
        return false;
    }
    if (args.mountpoint.empty())
    {
        // The driver's own path is the machine's, unless this runs inside a test host.
        if (!insideTestHost())
        {
            std::fprintf(stderr,
                         "nimo-sim: outside a test host --mount is required (the default %s is the "
                         "machine's own device path)\n",
                         kDriverPath);
            return false;
        }
        args.mountpoint = kDriverPath;
    }
    exitCode = 0;
    return true;
}

// ready.json, written whole (a temporary file renamed) once the devices are mounted.
static void writeReadyFile(const std::string& stateDir, const std::string& mountpoint, int devices,
                           int httpsPort)
{
    Json::Value ready;
    ready["Pid"] = int(getpid());
    ready["Mount"] = mountpoint;
    ready["Devices"] = devices;
    // This is -1 when HTTPS was not asked for. With --https-port 0 a client can't know the port
    // beforehand and learns it from here.
    ready["HttpsPort"] = httpsPort;
    std::string text = Json::writeString(Json::StreamWriterBuilder(), ready) + "\n";
    FILE* f = std::fopen((stateDir + "/ready.json.tmp").c_str(), "w");
    if (f)
    {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        // Renaming inside one folder replaces the name in a single step, so a program polling for
        // ready.json finds either no new file or a complete one.
        std::rename((stateDir + "/ready.json.tmp").c_str(), (stateDir + "/ready.json").c_str());
    }
}

// Signals are taken by one thread; every other thread, FUSE's included, blocks them.
static sigset_t blockSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&set, s);
    // A new thread inherits the mask of the one that starts it, so this has to run before the
    // first thread is created. A thread started earlier could still take SIGTERM with its default
    // action and end the process without the unmount and the dump.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    return set;
}

// The timer (delayed replies, the control file) and the signal thread around the FUSE loop.
static int runUntilStopped(CController& ctrl, CDeviceFs& fs, CHttpsServer& https, const sigset_t& set,
                           const std::string& stateDir)
{
    // stopping ends the timer loop and tells the signal thread that the SIGTERM it got is our own;
    // loopDone tells it that the FUSE loop has returned and no forced exit is needed.
    std::atomic<bool> stopping{false}, loopDone{false};
    // The timer sleeps until a delayed reply is due, one is queued (wakeFd), something appears
    // in the state folder (a dump request) or the run ends. Without inotify or eventfd it
    // looks every 20 ms instead.
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // IN_MOVED_TO catches a request that was written under another name and renamed into place. If
    // the watch can't be set, watchFd becomes -1 and the timer falls back to looking at intervals.
    if (watchFd >= 0 && inotify_add_watch(watchFd, stateDir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    {
        close(watchFd);
        watchFd = -1;
    }
    auto wake = [wakeFd]
    {
        const uint64_t one = 1;
        if (wakeFd >= 0)
        {
            // Can fail only with the counter full, when the timer is signalled anyway.
            const ssize_t written = write(wakeFd, &one, sizeof one);
            (void)written;
        }
    };
    fs.setWake(wake);
    std::thread timer(
        [&]
        {
            char events[4096];
            while (!stopping)
            {
                // The result is the time in milliseconds until tick() is needed again and serves
                // as the timeout of poll; a negative one waits until a descriptor wakes it.
                int wait = fs.tick();
                ctrl.checkControlFile();
                if (wakeFd < 0 || watchFd < 0)
                {
                    // The wait is capped because nothing can interrupt this sleep: 5 sleeps 5 ms,
                    // 300 sleeps 20 ms, and -1 sleeps 20 ms.
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(wait < 0 ? 20 : std::min(wait, 20)));
                    continue;
                }
                struct pollfd fds[2] = {{wakeFd, POLLIN, 0}, {watchFd, POLLIN, 0}};
                // An interrupted poll just goes round again. Any other error would come back at
                // once, so the pause keeps the loop from spinning.
                if (::poll(fds, 2, wait) < 0 && errno != EINTR)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                uint64_t count = 0;
                // Both descriptors are emptied, or the next poll would return immediately. This
                // comes before the next tick(), so a wake that arrives while tick() runs stays
                // pending and isn't lost. The inotify events themselves are dropped;
                // checkControlFile looks for itself.
                while (read(wakeFd, &count, sizeof count) > 0)
                {
                }
                while (read(watchFd, events, sizeof events) > 0)
                {
                }
            }
        });
    std::thread signals(
        [&]
        {
            for (;;)
            {
                int sig = 0;
                if (sigwait(&set, &sig) != 0)
                    continue;
                // This is an ordinary thread and not a signal handler, so the dump may allocate
                // memory and take locks. The thread then goes back to waiting.
                if (sig == SIGUSR1)
                {
                    ctrl.dumpState("signal");
                    continue;
                }
                if (sig == 0)
                    continue;
                // Asks the FUSE loop in the main thread to return. The main thread calls stop() as
                // well once run() is back, so repeated calls have to be harmless.
                fs.stop();
                if (stopping)
                    return;
                // A lazily detached mount lives on while a holder keeps a device open, and
                // the loop with it; leave without it then (the exit ends the connection).
                for (int i = 0; i < 30 && !loopDone; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // The loop had 30 times 10 ms, about 300 ms, to end. Since main is still stuck in
                // fs.run(), its closing steps are done here: the dump and the removal of
                // ready.json.
                if (!loopDone)
                {
                    ctrl.dumpState("exit");
                    unlink((stateDir + "/ready.json").c_str());
                    // _exit runs no destructors and flushes no stdio buffers, so the buffers are
                    // written out by hand first.
                    std::fflush(nullptr);
                    _exit(0);
                }
                return;
            }
        });

    // Blocks the main thread until the file system ends, be it through the signal thread or
    // through an unmount from outside. loopDone is set straight afterwards, so that the signal
    // thread doesn't take the forced exit while the orderly one is under way.
    fs.run();
    loopDone = true;
    fs.stop();
    // Has to be set before the wake. The other way round the timer could use up the wake, still
    // see false and sleep on, and the join would hang.
    stopping = true;
    wake();
    // The signal thread waits in sigwait; a signal of our own lets it go.
    if (signals.joinable())
    {
        // Sent to that one thread, where SIGTERM is blocked, so it waits for sigwait and doesn't
        // end the process. If the thread has already returned, its handle stays valid until the
        // join.
        pthread_kill(signals.native_handle(), SIGTERM);
        signals.join();
    }
    timer.join();
    https.stop();
    // The callback holds the number of wakeFd, so it is taken away before the descriptor is
    // closed; a late call could otherwise write into whatever reuses that number.
    fs.setWake(nullptr);
    if (watchFd >= 0)
        close(watchFd);
    if (wakeFd >= 0)
        close(wakeFd);
    // Comes after the timer has been joined and the HTTPS server stopped, so that the dump shows
    // the state they left behind.
    ctrl.dumpState("exit");
    unlink((stateDir + "/ready.json").c_str());
    return 0;
}

int main(int argc, char** argv)
{
    // Large buffers (BLOB contents, dumps) always come from their own mappings and go back
    // when freed; glibc's moving threshold would otherwise keep them in the heap for good.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    Arguments args;
    int exitCode = 0;
    if (!parseArguments(argc, argv, args, exitCode))
        return exitCode;
    ControllerConfig& cfg = args.cfg;
    // The death of the parent arrives as SIGTERM and so takes the same way out as an ordinary
    // stop.
    if (args.exitWithParent)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!mkdirs(cfg.stateDir))
    {
        std::fprintf(stderr, "nimo-sim: cannot create the state folder %s\n", cfg.stateDir.c_str());
        return 1;
    }
    std::string error;
    if (!cfg.load(error))
    {
        std::fprintf(stderr, "nimo-sim: %s\n", error.c_str());
        return 1;
    }
    // Applied after load(), so that the command line wins over the seed.
    if (args.devices)
        cfg.devices = args.devices;
    // A ready.json left by an earlier run would tell a waiting starter that the devices are there
    // already.
    unlink((cfg.stateDir + "/ready.json").c_str());
    sigset_t set = blockSignals();

    CController ctrl(cfg);
    ctrl.setJournalLimit(size_t(args.journalLimit));
    if (!ctrl.start(error))
    {
        std::fprintf(stderr, "nimo-sim: %s\n", error.c_str());
        return 1;
    }
    if (!mkdirs(args.mountpoint))
    {
        std::fprintf(stderr, "nimo-sim: cannot create the mount point %s\n", args.mountpoint.c_str());
        return 1;
    }
    // fs and https are built after ctrl, which they work on, and so are destroyed before it; keep
    // this order of declaration.
    CDeviceFs fs(ctrl, ctrl.deviceCount(), args.mountpoint);
    if (!fs.mount(error))
    {
        std::fprintf(stderr, "nimo-sim: %s\n", error.c_str());
        return 1;
    }
    CHttpsServer https(ctrl);
    if (args.httpsPort >= 0 && !https.start(args.httpsPort, error))
    {
        std::fprintf(stderr, "nimo-sim: %s\n", error.c_str());
        // The devices are already mounted here, so they are taken down again before leaving.
        fs.stop();
        return 1;
    }
    // Written only when both the mount and the HTTPS port are in place, and before the line on
    // stdout, so a starter that waits for that line can read the file. The flush matters because
    // stdout to a pipe is buffered.
    writeReadyFile(cfg.stateDir, args.mountpoint, ctrl.deviceCount(),
                   args.httpsPort >= 0 ? https.port() : -1);
    std::printf("nimo-sim: ready\n");
    std::fflush(stdout);
    return runUntilStopped(ctrl, fs, https, set, cfg.stateDir);
}
