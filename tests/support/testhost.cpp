// The test host (see testhost.h).
//
// Processes: the test process T spawns a keeper K (this same binary, re-executed; a constructor
// below catches it before main). K stays in the machine's namespaces, makes a new PID namespace
// and forks its init I. I makes the mount namespace, mounts the overlay and the rest, chroots into
// it and then serves T over a SOCK_SEQPACKET pair: it starts commands (fds passed in), signals
// them and does file operations inside the host. When T closes the socket (teardown, or T dying)
// I exits; the kernel kills everything in the PID namespace, the mount namespace goes with its
// last process, and K removes the host's folder before it exits.

#include "testhost.h"

#include "testhost_p.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace testhostdetail;

// The keeper is this same binary, re-executed: it is caught here before main. (This file is
// always linked into a test binary, so the constructor is too.)
namespace
{
// 101 is the lowest priority not reserved for the implementation, so this runs ahead of ordinary
// static constructors too. Code reached from here must not count on global objects that such
// constructors set up.
__attribute__((constructor(101))) void catchKeeper()
{
    // spawnKeeper puts the path of keeper.conf in this variable; in an ordinary test process it is
    // unset and start-up goes on to main.
    const char* config = getenv(kKeeperEnv);
    if (config && *config)
        keeperMain(config);
}
} // namespace

namespace testhostdetail
{

// ---------------------------------------------------------------------------------------------
// T side helpers

std::string md5Hex(const std::string& text)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

std::string selfExe()
{
    // readlink writes no terminating zero, so the string is built from the returned length.
    // Callers get an empty string when the link cannot be read.
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

int64_t nowMs()
{
    // The steady clock does not jump when the wall clock is set, so deadlines computed from it
    // stay right. The values mean something only as differences.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setResultFromStatus(CTestHost::Result& r, int status)
{
    // Takes the raw wait status that arrives on a status descriptor. An exit with 3 gives exitCode
    // 3 and signal 0; a SIGKILL gives exitCode -1 and signal 9.
    if (WIFEXITED(status))
    {
        r.exitCode = WEXITSTATUS(status);
        r.signal = 0;
    }
    else if (WIFSIGNALED(status))
    {
        r.exitCode = -1;
        r.signal = WTERMSIG(status);
    }
}

std::string readMachineFile(const std::string& path)
{
    // Reads to the end of the stream instead of asking for the size, which also suits /proc files
    // that report size 0. A missing file gives an empty string, the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pattern of the detection constants made into one concrete id text: the first choice of
// every bracket class.
std::string firstMatch(const QString& pattern)
{
    // For example "1[Bb]3." becomes "1B30": the class gives its first character and the loop jumps
    // to the closing bracket, the dot gives 0, and the rest is copied. An unclosed or empty class
    // ends the scan with what was built so far.
    std::string out;
    const std::string p = pattern.toStdString();
    for (size_t i = 0; i < p.size(); ++i)
    {
        if (p[i] == '[')
        {
            size_t close = p.find(']', i);
            if (close == std::string::npos || close == i + 1)
                break;
            out += p[i + 1];
            i = close;
        }
        else if (p[i] == '.')
        {
            out += '0';
        }
        else
        {
            out += p[i];
        }
    }
    return out;
}

// A keeper killed outright (a test runner's time-out kills the whole process tree) cannot remove its
// host's folder; the next host made here does, once no keeper of that host is alive.
void sweepStaleHosts(const std::string& root)
{
    // Stale folders are only collected while the directory is being read and are removed after
    // closedir, so the listing does not change under readdir.
    DIR* dir = opendir(root.c_str());
    if (!dir)
        return;
    const time_t now = time(nullptr);
    std::vector<std::string> stale;
    while (dirent* e = readdir(dir))
    {
        const std::string name = e->d_name;
        if (name.compare(0, std::strlen(kHostPrefix), kHostPrefix) != 0)
            continue;
        const std::string base = root + "/" + name;
        struct stat st;
        // lstat keeps a symbolic link with a matching name from being followed, so only real
        // folders can be swept.
        if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // A host kept on request stays whatever became of its keeper.
        if (readMachineFile(base + "/keeper.conf").find("\nkeep 1\n") != std::string::npos)
            continue;
        std::ifstream pidFile(base + "/keeper.pid");
        long pid = 0;
        // Without a usable pid the folder's age decides: it must be over 600 seconds old, because
        // a host has no pid file until its keeper has been spawned.
        if (!(pidFile >> pid) || pid <= 0)
        {
            // Being made right now, or its maker died before the keeper started.
            if (now - st.st_mtime > 600)
                stale.push_back(base);
            continue;
        }
        // A host only seconds old is never swept, whatever its pid file says: its maker may be
        // between writing the folder and starting the keeper, and the keeper is still reading it.
        if (now - st.st_mtime < 60)
            continue;
        // The number alone proves nothing, since the system may have given it to another process.
        // spawnKeeper sets argv[0] to kKeeperName, so a command line that starts otherwise, or is
        // empty because the process is gone, means that the keeper is dead.
        const std::string cmdline = readMachineFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.compare(0, std::strlen(kKeeperName), kKeeperName) != 0)
            stale.push_back(base);
    }
    closedir(dir);
    for (const std::string& base : stale)
        removeTree(base);
}

} // namespace testhostdetail

// ---------------------------------------------------------------------------------------------

std::string CTestHost::Result::describe() const
{
    // timedOut is tested before signal because run kills a command that overstays, so such a
    // result normally carries SIGKILL as well.
    std::ostringstream s;
    if (!started)
        s << "not started: " << error;
    else if (timedOut)
        s << "timed out";
    else if (signal)
        s << "killed by signal " << signal;
    else
        s << "exit status " << exitCode;
    s << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err;
    return s.str();
}

bool CTestHost::insideHost()
{
    // Either sign is enough. The marker file still answers for a process whose environment lacks
    // the variable.
    const char* v = getenv(kInsideEnv);
    if (v && *v == '1')
        return true;
    return access(kInsideMarker, F_OK) == 0;
}

bool CTestHost::available(std::string* reason)
{
    // The probe builds a real host, so it is done once per process and its outcome kept. Nothing
    // called in the lambda may call available again, as call_once must not be entered from within
    // itself.
    static std::once_flag once;
    static bool ok = false;
    static std::string why;
    std::call_once(once,
                   []
                   {
                       if (insideHost())
                       {
                           why = "already inside a test host (hosts do not nest)";
                           return;
                       }
                       if (geteuid() != 0)
                       {
                           why = "needs root (running as uid " + std::to_string(geteuid()) + ")";
                           return;
                       }
                       // Lines in this file read like "nodev", a tab, then the name. The tab and
                       // newline in the search make the whole name match and not a part of a
                       // longer one.
                       if (readMachineFile("/proc/filesystems").find("\toverlay\n") == std::string::npos)
                       {
                           why = "the kernel has no overlayfs";
                           return;
                       }
                       // Opening the device, and not just looking for its node, also shows a
                       // missing driver or a denied access, as in many containers.
                       int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
                       if (fd < 0)
                       {
                           why = errnoText("/dev/fuse", errno);
                           return;
                       }
                       close(fd);
                       try
                       {
                           Options o;
                           o.installStandIns = false;
                           CTestHost probe(o);
                           Result r = probe.run({"/bin/true"});
                           if (!r.ok())
                           {
                               why = "a command in a probe host failed: " + r.describe();
                               return;
                           }
                       }
                       catch (const std::exception& e)
                       {
                           why = e.what();
                           return;
                       }
                       ok = true;
                   });
    if (reason)
        *reason = why;
    return ok;
}

CTestHost::CTestHost() : CTestHost(Options()) {}

namespace
{

// Makes the host's folder (a fresh one under $TMPDIR unless the options name one) and its upper,
// work, merged and logs folders.
void makeHostFolders(CTestHost::Impl& d, const CTestHost::Options& options)
{
    if (options.baseDir.empty())
    {
        const char* tmp = getenv("TMPDIR");
        const std::string root = tmp && *tmp ? tmp : "/tmp";
        // Sweeping happens only for hosts made under the temporary folder; a base folder named by
        // the caller is not searched for old hosts.
        sweepStaleHosts(root);
        std::string tmpl = root + "/" + kHostPrefix + "XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated
        // buffer and not the string's own constant text.
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error(errnoText("CTestHost: mkdtemp " + tmpl, errno));
        d.base = buf.data();
    }
    else
    {
        d.base = options.baseDir;
        // Trailing slashes go because other paths are made by appending to base; a lone "/" is
        // kept.
        while (d.base.size() > 1 && d.base.back() == '/')
            d.base.pop_back();
        if (!makePath(d.base, 0700))
            throw std::runtime_error(errnoText("CTestHost: mkdir " + d.base, errno));
    }
    d.upper = d.base + "/upper";
    d.work = d.base + "/work";
    d.merged = d.base + "/merged";
    d.logs = d.base + "/logs";
    for (const std::string& dir : {d.upper, d.work, d.merged, d.logs})
    {
        // mkdir fails when the folder exists, which keeps a new host from starting on the upper
        // layer of an earlier one.
        if (mkdir(dir.c_str(), 0755) != 0)
        {
            // errno is saved first because removeTree makes system calls that can change it. Only
            // a folder made here by mkdtemp is removed, not one the caller named.
            int e = errno;
            if (options.baseDir.empty())
                removeTree(d.base);
            throw std::runtime_error(
                errnoText("CTestHost: mkdir " + dir + " (baseDir must be new or empty)", e));
        }
    }
}

// The machine folders shown read-only inside the host: the source and build trees, the test
// binary's folder and what the options add; shortest first, nothing inside a folder already shown.
std::vector<std::string> readOnlyBinds(const CTestHost::Options& options)
{
    std::vector<std::string> binds = {WYN_SOURCE_DIR, WYN_BINARY_DIR};
    const std::string exe = selfExe();
    if (!exe.empty())
        binds.push_back(parentOf(exe));
    for (const std::string& b : options.readOnlyBinds)
        binds.push_back(b);
    // Shorter paths come first so that a parent is normally kept before its subfolders are looked
    // at, which then count as covered.
    std::sort(binds.begin(), binds.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::vector<std::string> kept;
    for (const std::string& b : binds)
    {
        char real[PATH_MAX];
        // Links are resolved so that two spellings of one folder compare equal. A path that does
        // not exist is left out without an error.
        if (!realpath(b.c_str(), real))
            continue;
        std::string r = real;
        bool covered = false;
        // With "/b/src" kept, "/b/src/build" is covered but "/b/src2" is not, because the
        // character after the prefix must be a slash. A kept "/" has no such slash after it and
        // needs its own test.
        for (const std::string& k : kept)
            if (r == k || (r.compare(0, k.size(), k) == 0 && r[k.size()] == '/') || k == "/")
                covered = true;
        if (!covered)
            kept.push_back(r);
    }
    return kept;
}

// The keeper's configuration file; returns its path.
std::string writeKeeperConfig(const CTestHost::Impl& d, const CTestHost::Options& options)
{
    const std::string confPath = d.base + "/keeper.conf";
    std::ofstream conf(confPath);
    // The keep line must not become the first one: sweepStaleHosts searches for "keep 1" with a
    // newline on both sides.
    conf << "base " << d.base << "\nupper " << d.upper << "\nwork " << d.work << "\nmerged " << d.merged
         << "\nkeep " << (options.keep ? 1 : 0) << "\n";
    for (const std::string& k : readOnlyBinds(options))
        conf << "bind " << k << "\n";
    if (!conf)
        throw std::runtime_error("CTestHost: cannot write " + confPath);
    return confPath;
}

// Starts the keeper (this binary again) with its end of a new socket pair on fd 3.
void spawnKeeper(CTestHost::Impl& d, const CTestHost::Options& options, const std::string& confPath)
{
    // SOCK_SEQPACKET keeps message boundaries, so one receive yields one whole message.
    // Close-on-exec keeps the pair from leaking into other programs this process starts.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        throw std::runtime_error(errnoText("CTestHost: socketpair", errno));
    // The keeper's end goes to fd 3 in the keeper; keep it off 3 here so the dup2 is real.
    int keeperEnd = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    close(sv[1]);
    d.sock = sv[0];

    std::vector<std::string> envStore;
    // A keeper variable inherited from outside is dropped, so the new keeper sees only the path
    // added below.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kKeeperEnv, std::strlen(kKeeperEnv)) != 0)
            envStore.push_back(*e);
    envStore.push_back(std::string(kKeeperEnv) + "=" + confPath);
    // The pointers go into envStore's strings, so they are taken only after its last push_back; a
    // later one could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (std::string& s : envStore)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    // This name is what sweepStaleHosts looks for in /proc to tell a living keeper from a reused
    // pid.
    std::string arg0 = kKeeperName;
    char* argv[] = {arg0.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy that dup2 makes on kKeeperFd does not have close-on-exec set, so it survives the
    // exec while keeperEnd itself is closed.
    posix_spawn_file_actions_adddup2(&fa, keeperEnd, kKeeperFd);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(keeperEnd);
    // posix_spawn returns the error number instead of setting errno, hence rc in the message.
    if (rc != 0)
    {
        close(d.sock);
        d.sock = -1;
        if (!options.keep)
            removeTree(d.base);
        throw std::runtime_error(errnoText("CTestHost: spawn keeper", rc));
    }
    d.keeper = pid;
    // Written by this process once the pid is known. Until then the folder has no pid file, the
    // state for which the sweep allows 600 seconds.
    std::ofstream pidFile(d.base + "/keeper.pid");
    pidFile << pid << "\n";
}

// Waits for the host's ready message: empty when the host is ready, else why it is not.
std::string awaitReady(CTestHost::Impl& d)
{
    pollfd p{d.sock, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0)
        return "the keeper did not answer within 30 s";
    std::vector<char> buf;
    std::vector<int> fds;
    ssize_t n = receiveMessage(d.sock, buf, fds, 65536);
    // No descriptors are used from this message; any that came along are closed so that they do
    // not leak.
    for (int fd : fds)
        close(fd);
    Reply rep;
    // The size is cast to a signed type so that -1 for an error, like 0 for a closed socket,
    // counts as too short.
    if (n < static_cast<ssize_t>(sizeof rep))
        return "the keeper ended before the host was ready";
    std::memcpy(&rep, buf.data(), sizeof rep);
    // A failure message is a Reply followed directly by its text, so the text is whatever lies
    // beyond sizeof rep.
    if (rep.result != 0)
        return std::string(buf.data() + sizeof rep, static_cast<size_t>(n) - sizeof rep);
    return std::string();
}

} // namespace

CTestHost::CTestHost(const Options& options) : m_d(new Impl)
{
    Impl& d = *m_d;
    d.opts = options;
    if (insideHost())
        throw std::runtime_error("CTestHost: already inside a test host (hosts do not nest)");
    makeHostFolders(d, options);
    // The configuration is written while the arguments are evaluated, thus before the keeper that
    // reads it is started.
    spawnKeeper(d, options, writeKeeperConfig(d, options));
    const std::string failure = awaitReady(d);
    if (!failure.empty())
    {
        d.shutdown();
        throw std::runtime_error("CTestHost: " + failure);
    }
    if (options.installStandIns)
    {
        try
        {
            installStandIns();
        }
        catch (...)
        {
            d.shutdown();
            throw;
        }
    }
}

CTestHost::~CTestHost()
{
    if (!m_d)
        return;
    // Held calls go on before their host goes away.
    std::map<std::string, CHold> holds;
    {
        // The map is swapped out under the lock and cleared after it is released, so no hold is
        // destroyed while holdMutex is held. Clearing must stay ahead of shutdown, while the host
        // still exists.
        std::lock_guard<std::mutex> lock(m_d->holdMutex);
        holds.swap(m_d->holds);
    }
    holds.clear();
    m_d->shutdown();
}

const std::string& CTestHost::baseDir() const
{
    return m_d->base;
}

std::string CTestHost::upperDir() const
{
    return m_d->upper;
}

std::string CTestHost::upperPath(const std::string& hostPath) const
{
    // Follow the links of the folders on the way (/var/run -> /run) as the host sees them: a link
    // written inside is in the upper folder, the others are the machine's own.
    std::vector<std::string> parts;
    std::stringstream ss(hostPath);
    std::string part;
    while (std::getline(ss, part, '/'))
        if (!part.empty() && part != ".")
            parts.push_back(part);
    // cur is the path resolved so far, with the empty string for the root. For /var/run/x.pid,
    // where /var/run links to /run, the link clears cur, parts becomes run and x.pid, and the
    // result is upper/run/x.pid.
    std::string cur;
    int links = 0;
    for (size_t i = 0; i < parts.size(); ++i)
    {
        if (parts[i] == "..")
        {
            // Going up is done on the resolved path, so ".." after a link leads to the parent of
            // the link's target, as in the kernel. At the root it stays at the root.
            cur = parentOf(cur.empty() ? "/" : cur);
            if (cur == "/")
                cur.clear();
            continue;
        }
        std::string next = cur + "/" + parts[i];
        // The last part is not followed, so the result names a link itself and not its target.
        // After 40 links, names are taken as they stand, which ends a loop of links.
        if (i + 1 < parts.size() && links < 40)
        {
            char target[PATH_MAX];
            ssize_t n = readlink((m_d->upper + next).c_str(), target, sizeof target - 1);
            struct stat st;
            // The machine's own link counts only if the upper folder has nothing at this path; a
            // real folder made inside the host hides it.
            if (n < 0 && lstat((m_d->upper + next).c_str(), &st) != 0)
                n = readlink(next.c_str(), target, sizeof target - 1);
            if (n > 0)
            {
                ++links;
                std::string t(target, static_cast<size_t>(n));
                std::vector<std::string> rest(parts.begin() + static_cast<long>(i) + 1, parts.end());
                std::vector<std::string> tparts;
                std::stringstream ts(t);
                while (std::getline(ts, part, '/'))
                    if (!part.empty() && part != ".")
                        tparts.push_back(part);
                // An absolute target starts again from the root. A relative one goes on from cur,
                // which is still the folder holding the link.
                if (t[0] == '/')
                    cur.clear();
                parts.erase(parts.begin(), parts.end());
                parts = tparts;
                parts.insert(parts.end(), rest.begin(), rest.end());
                // The loop's increment wraps this to 0, so the rebuilt list is walked from its
                // start.
                i = static_cast<size_t>(-1);
                continue;
            }
        }
        cur = next;
    }
    return m_d->upper + (cur.empty() ? "/" : cur);
}

bool CTestHost::upperExists(const std::string& hostPath) const
{
    // Answers for what the upper layer holds, so a file that exists only on the machine gives
    // false. lstat lets a dangling link count as present.
    struct stat st;
    return lstat(upperPath(hostPath).c_str(), &st) == 0;
}

CTestHost::Result CTestHost::run(const std::vector<std::string>& argv, const RunOptions& options)
{
    Impl& d = *m_d;
    Result r;
    const int id = d.nextId++;
    // Starting from -1 lets the error path close just the ends that were opened if the second
    // pipe2 fails.
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (!options.passThrough)
    {
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        {
            r.error = errnoText("pipe", errno);
            for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
                if (fd >= 0)
                    close(fd);
            return r;
        }
    }
    const int childOut = options.passThrough ? 1 : outPipe[1];
    const int childErr = options.passThrough ? 2 : errPipe[1];
    // The terminal is handed over only when standard input is one; otherwise there is nothing to
    // give or take back.
    const bool foreground = options.passThrough && isatty(0);
    const int flags = options.passThrough ? (foreground ? StartForeground : 0) : StartNewGroup;
    int statusFd = d.launch(id, argv, options, childOut, childErr, flags, r);
    if (!options.passThrough)
    {
        // These copies of the write ends must be closed, or the read ends would not reach end of
        // file after the command exits.
        close(outPipe[1]);
        close(errPipe[1]);
    }
    if (statusFd < 0)
    {
        if (!options.passThrough)
        {
            close(outPipe[0]);
            close(errPipe[0]);
        }
        return r;
    }
    const int64_t start = nowMs();
    // -1 means no limit. With a limit of 2000 the command is killed at about 2000 ms, and the loop
    // gives up at about 12000 ms if the end still has not shown.
    int64_t deadline = options.timeoutMs > 0 ? start + options.timeoutMs : -1;
    int64_t exitedAt = -1;
    bool outOpen = !options.passThrough, errOpen = !options.passThrough, statusOpen = true;
    while (outOpen || errOpen || statusOpen)
    {
        int64_t now = nowMs();
        if (!statusOpen && exitedAt >= 0 && now - exitedAt > 1000)
            break; // something left behind holds the output open; the command itself has ended
        if (deadline >= 0 && now >= deadline && !r.timedOut)
        {
            r.timedOut = true;
            d.killId(id, SIGKILL);
            deadline = now + 10000; // the kill's own limit
        }
        else if (deadline >= 0 && now >= deadline && r.timedOut)
        {
            break;
        }
        int wait = deadline >= 0 ? static_cast<int>(std::max<int64_t>(0, deadline - now)) : -1;
        // Once the status is in, poll wakes every 100 ms so that the one-second check at the top
        // is reached even when a leftover process keeps a pipe open silently.
        if (!statusOpen)
            wait = 100;
        std::vector<pollfd> p;
        if (outOpen)
            p.push_back({outPipe[0], POLLIN, 0});
        if (errOpen)
            p.push_back({errPipe[0], POLLIN, 0});
        if (statusOpen)
            p.push_back({statusFd, POLLIN, 0});
        int n = poll(p.data(), p.size(), wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (const pollfd& q : p)
        {
            // A closed write end may show as POLLHUP without POLLIN; the read then returns 0 and
            // marks the stream as ended.
            if (!(q.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (q.fd == statusFd)
            {
                int32_t st = 0;
                ssize_t got = read(statusFd, &st, sizeof st);
                // A shorter read means that the descriptor closed without a status, so exitCode
                // and signal keep their earlier values.
                if (got == static_cast<ssize_t>(sizeof st))
                    setResultFromStatus(r, st);
                statusOpen = false;
                exitedAt = nowMs();
                continue;
            }
            char buf[65536];
            ssize_t got = read(q.fd, buf, sizeof buf);
            if (got > 0)
            {
                (q.fd == outPipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
            }
            else if (got == 0 || errno != EINTR)
            {
                if (q.fd == outPipe[0])
                    outOpen = false;
                else
                    errOpen = false;
            }
        }
    }
    if (!options.passThrough)
    {
        close(outPipe[0]);
        close(errPipe[0]);
    }
    close(statusFd);
    if (foreground)
    {
        // Take the terminal back from the command's process group.
        struct sigaction ignore
        {
        }, old;
        // Calling tcsetpgrp from a background process group raises SIGTTOU, which would stop this
        // process. The signal is ignored for that one call and then restored.
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGTTOU, &ignore, &old);
        tcsetpgrp(0, getpgrp());
        sigaction(SIGTTOU, &old, nullptr);
    }
    return r;
}

CTestHost::Result CTestHost::run(const std::vector<std::string>& argv)
{
    return run(argv, RunOptions());
}

CTestHost::Result CTestHost::shell(const std::string& commandLine)
{
    return shell(commandLine, RunOptions());
}

int CTestHost::start(const std::vector<std::string>& argv)
{
    return start(argv, RunOptions());
}

CTestHost::Result CTestHost::shell(const std::string& commandLine, const RunOptions& options)
{
    return run({"/bin/sh", "-c", commandLine}, options);
}

int CTestHost::start(const std::vector<std::string>& argv, const RunOptions& options)
{
    Impl& d = *m_d;
    const int id = d.nextId++;
    Impl::Background b;
    // Output goes to files in the machine's logs folder, for example 7.out and 7.err for id 7, so
    // nobody has to drain a pipe while the process runs.
    b.outPath = d.logs + "/" + std::to_string(id) + ".out";
    b.errPath = d.logs + "/" + std::to_string(id) + ".err";
    int outFd = open(b.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int errFd = open(b.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    Result r;
    if (outFd < 0 || errFd < 0)
    {
        r.error = errnoText("open " + b.outPath, errno);
    }
    else
    {
        RunOptions o = options;
        // Passing output through is switched off because these log files are what wait, output and
        // errorOutput read.
        o.passThrough = false;
        b.statusFd = d.launch(id, argv, o, outFd, errFd, StartNewGroup, r);
    }
    if (outFd >= 0)
        close(outFd);
    if (errFd >= 0)
        close(errFd);
    std::lock_guard<std::mutex> lock(d.bgMutex);
    if (b.statusFd < 0)
    {
        d.lastError = r.error;
        return -1;
    }
    d.bg[id] = b;
    return id;
}

bool CTestHost::isRunning(int id)
{
    Impl& d = *m_d;
    std::lock_guard<std::mutex> lock(d.bgMutex);
    auto it = d.bg.find(id);
    if (it == d.bg.end())
        return false;
    // A timeout of 0 only looks. The status can be taken from the descriptor once, so it is stored
    // together with ended for later calls. An unknown id counts as not running.
    if (!it->second.ended && Impl::waitStatus(it->second.statusFd, 0, it->second.status))
        it->second.ended = true;
    return !it->second.ended;
}

CTestHost::Result CTestHost::wait(int id, int timeoutMs)
{
    Impl& d = *m_d;
    Result r;
    // The lock is held for the whole wait, so isRunning, output and other calls that take bgMutex
    // from another thread block until it returns.
    std::lock_guard<std::mutex> lock(d.bgMutex);
    auto it = d.bg.find(id);
    if (it == d.bg.end())
    {
        r.error = "no background process " + std::to_string(id);
        return r;
    }
    Impl::Background& b = it->second;
    r.started = true;
    if (!b.ended && Impl::waitStatus(b.statusFd, timeoutMs, b.status))
        b.ended = true;
    if (b.ended)
        setResultFromStatus(r, b.status);
    else
        r.timedOut = true;
    // The files are read on a timeout too, so the result then holds the output so far. The record
    // stays in the map and the same id can be waited for again.
    r.out = readMachineFile(b.outPath);
    r.err = readMachineFile(b.errPath);
    return r;
}

CTestHost::Result CTestHost::stop(int id, int sig, int graceMs)
{
    // isRunning and wait each take bgMutex, which is not recursive, so stop must not hold it. A
    // process that had already ended goes straight to the last line and reports its own status.
    if (isRunning(id))
    {
        m_d->killId(id, sig);
        Result r = wait(id, graceMs);
        if (!r.timedOut)
            return r;
        m_d->killId(id, SIGKILL);
    }
    return wait(id, 10000);
}

bool CTestHost::signal(int id, int sig)
{
    return m_d->killId(id, sig);
}

std::string CTestHost::output(int id) const
{
    std::lock_guard<std::mutex> lock(m_d->bgMutex);
    auto it = m_d->bg.find(id);
    return it == m_d->bg.end() ? std::string() : readMachineFile(it->second.outPath);
}

std::string CTestHost::errorOutput(int id) const
{
    std::lock_guard<std::mutex> lock(m_d->bgMutex);
    auto it = m_d->bg.find(id);
    return it == m_d->bg.end() ? std::string() : readMachineFile(it->second.errPath);
}

std::string CTestHost::errorOutputPath(int id) const
{
    std::lock_guard<std::mutex> lock(m_d->bgMutex);
    auto it = m_d->bg.find(id);
    return it == m_d->bg.end() ? std::string() : it->second.errPath;
}

int CTestHost::openFile(const std::string& hostPath, int flags)
{
    return m_d->openInside(hostPath, flags, 0, false, nullptr);
}

bool CTestHost::waitForPath(const std::string& hostPath, int timeoutMs)
{
    // The path is tested before the clock, so a timeout of 0 still makes one check.
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;)
    {
        if (exists(hostPath))
            return true;
        if (nowMs() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string CTestHost::waitForLine(const std::string& hostPath, int timeoutMs)
{
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;)
    {
        if (exists(hostPath))
        {
            // A line counts only once its newline is there, so a writer caught halfway is not
            // taken as finished. An empty result can mean a timeout or an empty first line.
            const std::string text = readFile(hostPath);
            const size_t end = text.find('\n');
            if (end != std::string::npos)
                return text.substr(0, end);
        }
        if (nowMs() >= deadline)
            return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string CTestHost::lastError() const
{
    std::lock_guard<std::mutex> lock(m_d->bgMutex);
    return m_d->lastError;
}

bool CTestHost::writeFile(const std::string& hostPath, const std::string& content, unsigned mode)
{
    Impl& d = *m_d;
    // Written beside the target and renamed over it, so a reader never sees half a file.
    const std::string tmp =
        hostPath + ".wyn-tmp." + std::to_string(getpid()) + "." + std::to_string(d.nextTmp++);
    // O_EXCL refuses an existing temporary file; the pid and the counter in its name keep parallel
    // writers apart. Lying in the target's folder, it can be renamed without crossing file
    // systems.
    int fd = d.openInside(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, mode, true, nullptr);
    if (fd < 0)
        return false;
    // fchmod sets the exact mode, since the umask may have removed bits from the one given to
    // open.
    bool ok = writeAll(fd, content.data(), content.size()) && fchmod(fd, mode) == 0;
    // close stands first in the expression so that it runs even after a failed write; its own
    // failure also counts.
    ok = close(fd) == 0 && ok;
    Request rq;
    rq.op = OpRename;
    Reply rep;
    // The request carries both paths, old then new, each ended by a zero byte.
    if (ok)
        ok = d.request(rq, tmp + '\0' + hostPath + '\0', {}, rep);
    // On failure only the temporary file is removed, so an earlier file at hostPath keeps its
    // content.
    if (!ok)
        d.pathOp(OpRemove, tmp);
    return ok;
}

std::string CTestHost::readFile(const std::string& hostPath, bool* ok)
{
    int fd = m_d->openInside(hostPath, O_RDONLY, 0, false, nullptr);
    // ok is what tells a file that could not be opened from an empty one, as both return an empty
    // string.
    if (ok)
        *ok = fd >= 0;
    if (fd < 0)
        return std::string();
    std::string content = readAllFd(fd);
    close(fd);
    return content;
}

bool CTestHost::exists(const std::string& hostPath)
{
    return m_d->pathOp(OpLstat, hostPath);
}

bool CTestHost::makeDir(const std::string& hostPath, unsigned mode)
{
    return m_d->pathOp(OpMkdir, hostPath, static_cast<int>(mode));
}

bool CTestHost::remove(const std::string& hostPath)
{
    return m_d->pathOp(OpRemove, hostPath);
}

bool CTestHost::copyIn(const std::string& machinePath, const std::string& hostPath)
{
    struct stat st;
    if (lstat(machinePath.c_str(), &st) != 0)
        return false;
    // A link is made again with the same target text and is not followed, so inside the host it
    // points to whatever the host has there.
    if (S_ISLNK(st.st_mode))
    {
        char target[PATH_MAX];
        ssize_t n = readlink(machinePath.c_str(), target, sizeof target - 1);
        if (n < 0)
            return false;
        makeDir(parentOf(hostPath));
        // With -n an existing link to a folder is replaced, where plain ln would put the new link
        // inside that folder. The double dash protects names that begin with a dash.
        return run({"ln", "-sfn", "--", std::string(target, static_cast<size_t>(n)), hostPath}).ok();
    }
    if (S_ISREG(st.st_mode))
        return writeFile(hostPath, readMachineFile(machinePath), st.st_mode & 07777);
    // Devices, sockets and pipes are not copied and make the result false.
    if (!S_ISDIR(st.st_mode))
        return false;
    if (!makeDir(hostPath, st.st_mode & 07777))
        return false;
    DIR* dir = opendir(machinePath.c_str());
    if (!dir)
        return false;
    bool ok = true;
    while (dirent* e = readdir(dir))
    {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // copyIn stands before ok so that the remaining entries are still copied after one has
        // failed; the result is false all the same.
        ok = copyIn(machinePath + "/" + name, hostPath + "/" + name) && ok;
    }
    closedir(dir);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Re-running a test inside a host

void CTestHost::rerunCurrentTestInHost()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info)
    {
        ADD_FAILURE() << "WYN_RUN_IN_TEST_HOST used outside a test";
        return;
    }
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const std::string exe = selfExe();
    std::unique_ptr<CTestHost> host;
    try
    {
        host.reset(new CTestHost());
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "could not create a test host: " << e.what();
        return;
    }
    RunOptions o;
    o.timeoutMs = 280000;
    // The same working folder as here (ctest's, in the build tree) where the host has it.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) && host->exists(cwd))
        o.cwd = cwd;
    // The filter picks just this test, and disabled tests are allowed because the current one may
    // be disabled and run on request. Colour is off so that the result lines below can be found as
    // plain text.
    Result r =
        host->run({exe, "--gtest_filter=" + name, "--gtest_also_run_disabled_tests", "--gtest_color=no"}, o);
    const std::string all = r.out + r.err;
    if (!r.ok())
    {
        ADD_FAILURE() << "inside the test host, " << name << " failed: " << r.describe();
        return;
    }
    // A skipped test leaves exit status 0, so the skip has to be read from the output and repeated
    // for the outer test.
    if (all.find("[  SKIPPED ] " + name) != std::string::npos)
    {
        std::string why;
        size_t at = r.out.find("Skipped\n");
        if (at != std::string::npos)
        {
            size_t end = r.out.find("\n[  SKIPPED ]", at);
            // The reason starts after the 8 characters of "Skipped" and its newline and ends
            // before the closing result line.
            why = r.out.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
        }
        GTEST_SKIP() << "skipped inside the test host: " << why;
    }
    // Exit status 0 is not enough, because a filter that matches no test also gives it. Only the
    // OK line shows that the test ran.
    if (all.find("[       OK ] " + name) == std::string::npos)
        ADD_FAILURE() << "inside the test host, " << name << " did not run: " << r.describe();
}

int CTestHost::runMainInHost(int argc, char** argv, int (*inside)(), int timeoutMs)
{
    // The --inside argument marks the second run, so that program calls inside directly and does
    // not try to make another host.
    if (insideHost() || (argc > 1 && std::strcmp(argv[1], "--inside") == 0))
        return inside();
    std::string why;
    if (!available(&why))
    {
        // A machine that cannot make hosts gives status 0 with a printed reason, so the program
        // does not count as failed there.
        std::printf("test host unavailable: %s\n", why.c_str());
        return 0;
    }
    const std::string self = selfExe();
    if (self.empty())
        return 1;
    CTestHost host;
    RunOptions options;
    options.timeoutMs = timeoutMs;
    const Result r = host.run({self, "--inside"}, options);
    // The output appears only after the inner program has ended, all of stdout before stderr. The
    // return value is 0 or 1, not the inner exit status.
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    return r.ok() ? 0 : 1;
}
