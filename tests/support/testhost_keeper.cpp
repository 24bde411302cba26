// The test host's keeper and init (see testhost.cpp for the processes): the keeper owns the host's
// folder in the machine's namespaces; the init builds the host's tree and serves the test's
// requests inside it.

#include "testhost_p.h"

#include "../../common/src/constants.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the machine's side of a test host as two processes. keeperMain reads its configuration,
// enters a new PID namespace and forks; the parent then waits and removes the host's folder unless
// told to keep it. The forked keeperInit builds the mount tree with setUpHostTree, reports through
// sendReady, and loops over the test's socket and a signalfd. serveRequest handles one message at
// a time and records started commands by id; reapChildren takes them out again and sends their
// exit status through a pipe. The loop is single-threaded, so that map needs no lock.
extern char** environ;

namespace testhostdetail
{

namespace
{

// ---------------------------------------------------------------------------------------------
// The keeper (runs in the re-executed binary, before main)

struct KeeperConfig
{
    // keeperMain refuses to go on unless all four are set. It removes base at the end; the other
    // three are the overlay's folders.
    std::string base, upper, work, merged;
    // Absolute paths: each is appended to merged as it stands, so /a/b shows up at merged +
    // "/a/b".
    std::vector<std::string> binds;
    bool keep = false;
};

// Each line is a key, one space and a value. A file that cannot be opened gives an empty
// configuration, which keeperMain then rejects. Unknown keys are ignored, a repeated "bind" adds a
// folder, and for the other keys the last line wins.
KeeperConfig readKeeperConfig(const char* file)
{
    KeeperConfig cfg;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
    {
        // Only the first space splits, so "bind /src/my tree" gives the value "/src/my tree".
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        std::string key = line.substr(0, sp), value = line.substr(sp + 1);
        if (key == "base")
            cfg.base = value;
        else if (key == "upper")
            cfg.upper = value;
        else if (key == "work")
            cfg.work = value;
        else if (key == "merged")
            cfg.merged = value;
        else if (key == "bind")
            cfg.binds.push_back(value);
        else if (key == "keep")
            cfg.keep = value == "1";
    }
    return cfg;
}

// The first message on the socket, sent before any request is read: a Reply whose result is 0 or
// -1, followed by the error text as payload.
void sendReady(int sock, int result, const std::string& text)
{
    Reply r{result, 0};
    sendMessage(sock, &r, sizeof r, text, {});
}

// Returns the first line only, with its newline put back, and an empty string when the file is
// missing or that line is empty. That is enough for the one-line uuid it is used on.
std::string readWholeFile(const char* path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text.empty() ? text : text + "\n";
}

// Builds the host's tree; returns an error text, empty on success.
std::string setUpHostTree(const KeeperConfig& cfg)
{
    // Every mount below lives in this namespace, so the error returns undo nothing: the mounts go
    // when the init exits.
    if (unshare(CLONE_NEWNS) != 0)
        return errnoText("unshare(CLONE_NEWNS)", errno);
    // Nothing done here may reach the machine's mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errnoText("make / private", errno);
    // The machine's root is the lower layer and is only read; whatever the host changes lands in
    // upper. The work folder is the overlay's own scratch space.
    const std::string opts = "lowerdir=/,upperdir=" + cfg.upper + ",workdir=" + cfg.work;
    if (mount("overlay", cfg.merged.c_str(), "overlay", 0, opts.c_str()) != 0)
        return errnoText("mount overlay (" + opts + ")", errno);
    const std::string& m = cfg.merged;
    // The trees the tests run from, live and read-only (the overlay's view of a lower folder
    // that changes while mounted is not reliable, and other mounts are not in it at all).
    for (const std::string& dir : cfg.binds)
    {
        struct stat st;
        // A configured folder that does not exist here is skipped, not an error.
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        const std::string target = m + dir;
        if (!makePath(target, 0755))
            return errnoText("mkdir " + target, errno);
        if (mount(dir.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return errnoText("bind " + dir, errno);
        // The kernel ignores MS_RDONLY on the call that creates a bind mount, so making it
        // read-only takes this second, remounting call.
        if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return errnoText("read-only " + dir, errno);
    }
    if (mount("/dev", (m + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return errnoText("bind /dev", errno);
    // Goes over the machine's /dev just bound, so it must come after it; shared memory made in the
    // host then stays in the host.
    if (mount("tmpfs", (m + "/dev/shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return errnoText("tmpfs /dev/shm", errno);
    // A new proc mount shows the PID namespace of the process that mounts it. This runs in the
    // forked init, so the host sees its own processes and not the machine's.
    if (mount("proc", (m + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return errnoText("mount /proc", errno);
    // The kernel's settings and sysrq belong to the machine: read-only inside.
    for (const char* p : {"/proc/sys", "/proc/sysrq-trigger"})
    {
        const std::string target = m + p;
        struct stat st;
        if (lstat(target.c_str(), &st) != 0)
            continue; // not every kernel has sysrq
        // Binding the path onto itself turns it into a mount of its own, so the remount below
        // makes just this part of /proc read-only.
        if (mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return errnoText(std::string("bind ") + p, errno);
        if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return errnoText(std::string("read-only ") + p, errno);
    }
    // The host boots apart from the machine: a boot identity of its own, bound over the kernel's.
    {
        const std::string idFile = m + kBootIdFile;
        // The kernel makes a new random uuid at each read of this file, so no two hosts share an
        // identity.
        std::string id = readWholeFile("/proc/sys/kernel/random/uuid");
        if (id.empty() || !makePath(parentOf(idFile), 0755))
            return errnoText("make the host's boot identity " + idFile, errno);
        const int fd = open(idFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && writeAll(fd, id.data(), id.size());
        if (fd >= 0)
            close(fd);
        if (!written)
            return errnoText("write " + idFile, errno);
        // The bind shows this very file, not its name: rewriting it in place changes what the host
        // reads as its boot id, while renaming another file over it would not.
        if (mount(idFile.c_str(), (m + kKernelBootId).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return errnoText(std::string("bind ") + kKernelBootId, errno);
    }
    if (mount("sysfs", (m + "/sys").c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
        return errnoText("mount /sys", errno);
    // Comes after all the mounts, because their sources and targets are paths as the machine sees
    // them.
    if (chroot(m.c_str()) != 0)
        return errnoText("chroot " + m, errno);
    // chroot leaves the working directory where it was, which is outside the new root.
    if (chdir("/") != 0)
        return errnoText("chdir /", errno);
    // The results are not checked from here on: a host without its marker still starts.
    makePath(parentOf(kInsideMarker), 0755);
    int fd = open(kInsideMarker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        writeAll(fd, "1\n", 2);
        close(fd);
    }
    return std::string();
}

// A started command that has not been reaped. The init owns statusFd, the write end of the test's
// status pipe, until reapChildren has written to it and closed it.
struct Child
{
    pid_t pid;
    int statusFd;
};

// Runs in the forked child and leaves only through exec or _exit. A failed chdir or exec is
// reported as an ExecFailure on descriptor 3; a successful exec closes that descriptor, and the
// test reads the bare end of file as success.
[[noreturn]] void runChild(std::vector<std::string>& argv, std::vector<std::string>& env,
                           const std::string& cwd, const std::vector<int>& fds, int flags)
{
    // Only what is safe between fork and exec of a single-threaded process follows.
    sigset_t none;
    // The init blocks SIGCHLD and ignores SIGPIPE, and both would survive the exec and reach the
    // command.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
        ::signal(s, SIG_DFL);
    if (flags & (StartNewGroup | StartForeground))
        setpgid(0, 0);
    int high[4];
    // Copies all four to 64 or above first. Otherwise a dup2 onto 0 to 3 could overwrite a
    // descriptor that a later dup2 still needs.
    for (int i = 0; i < 4; ++i)
        high[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 64);
    dup2(high[0], 0);
    dup2(high[1], 1);
    dup2(high[2], 2);
    // Descriptor 3 was the init's socket to the test; the exec report pipe takes its place, so the
    // command never holds the socket.
    dup2(high[3], 3);
    // dup2 clears close-on-exec. That is wanted for 0 to 2, but here the flag must come back, or
    // the test would wait for end of file as long as the command runs.
    fcntl(3, F_SETFD, FD_CLOEXEC);
    // Drops the high copies, the signalfd and the child's copy of the status pipe, which belongs
    // to the init alone.
    close_range(4, ~0U, 0);
    if (flags & StartForeground)
    {
        // Still a background group until this call, which must not stop us.
        ::signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(0, getpid());
        ::signal(SIGTTOU, SIG_DFL);
    }
    std::vector<char*> av, ev;
    for (std::string& s : argv)
        av.push_back(s.data());
    av.push_back(nullptr);
    for (std::string& s : env)
        ev.push_back(s.data());
    ev.push_back(nullptr);
    if (chdir(cwd.c_str()) != 0)
    {
        ExecFailure f{1, errno};
        writeAll(3, reinterpret_cast<const char*>(&f), sizeof f);
        _exit(127);
    }
    environ = ev.data(); // execvp searches the command's own PATH
    execvp(av[0], av.data());
    ExecFailure f{2, errno};
    writeAll(3, reinterpret_cast<const char*>(&f), sizeof f);
    _exit(127);
}

// Takes over the descriptors in fds: each is closed here or, for a status pipe, handed to
// children. Apart from a message too short to hold a Request, every message gets exactly one
// Reply, which the test waits for.
void serveRequest(int sock, const std::vector<char>& buf, size_t len, std::vector<int>& fds,
                  std::map<int, Child>& children, bool& shutdown)
{
    Request rq;
    if (len < sizeof rq)
    {
        for (int fd : fds)
            close(fd);
        return;
    }
    std::memcpy(&rq, buf.data(), sizeof rq);
    const char* payload = buf.data() + sizeof rq;
    const size_t payloadLen = len - sizeof rq;
    std::vector<std::string> parts = splitNul(payload, payloadLen);
    Reply rep;
    std::vector<int> replyFds;
    auto fail = [&](int err)
    {
        rep.result = -1;
        rep.err = err;
    };
    switch (rq.op)
    {
    case OpStart:
    {
        // fds: stdin, stdout, stderr, exec report, status
        const size_t argc = static_cast<size_t>(rq.a), envc = static_cast<size_t>(rq.b);
        // The payload holds argc arguments, envc variables and the working directory. "ls", "-l"
        // with one variable has argc 2 and envc 1, so there must be 4 parts.
        if (fds.size() != 5 || argc == 0 || parts.size() != argc + envc + 1)
        {
            fail(EINVAL);
            break;
        }
        std::vector<std::string> argv(parts.begin(), parts.begin() + static_cast<long>(argc));
        std::vector<std::string> env(parts.begin() + static_cast<long>(argc),
                                     parts.begin() + static_cast<long>(argc + envc));
        const std::string cwd = parts.back();
        pid_t pid = fork();
        if (pid < 0)
        {
            fail(errno);
            break;
        }
        if (pid == 0)
            runChild(argv, env, cwd, fds, rq.c);
        // Parent and child both make this call, since either may run first.
        if (rq.c & (StartNewGroup | StartForeground))
            setpgid(pid, pid); // so a kill of the group right away reaches it
        // The child may have ended already, but it is reaped only in keeperInit's loop, so the
        // entry is there in time. An id still in use must not come again: it would replace the
        // entry and lose its status pipe.
        children[rq.id] = Child{pid, fds[4]};
        // The init's copies must go, or the exec report pipe would never reach end of file. fds[4]
        // stays open for reapChildren, and clearing fds keeps the common loop below from closing
        // it.
        for (int i = 0; i < 4; ++i)
            close(fds[i]);
        fds.clear();
        rep.result = pid;
        break;
    }
    case OpKill:
    {
        auto it = children.find(rq.id);
        // An entry goes when its process is reaped, so a pid found here cannot have been given to
        // another process.
        if (it == children.end())
        {
            fail(ESRCH);
            break;
        }
        // Reaches the whole group if the command leads one. If not, this call fails unnoticed and
        // the next one, whose result counts, signals the process alone.
        kill(-it->second.pid, rq.a);
        rep.result = kill(it->second.pid, rq.a);
        if (rep.result != 0)
            rep.err = errno;
        break;
    }
    case OpOpen:
    {
        if (parts.size() != 1)
        {
            fail(EINVAL);
            break;
        }
        if (rq.c && !makePath(parentOf(parts[0]), 0755))
        {
            fail(errno);
            break;
        }
        // Opened inside the host's root, so the test gets a descriptor to the host's file without
        // knowing where it lies on the machine.
        int fd = open(parts[0].c_str(), rq.a | O_CLOEXEC, static_cast<mode_t>(rq.b));
        if (fd < 0)
        {
            fail(errno);
            break;
        }
        replyFds.push_back(fd);
        break;
    }
    case OpRename:
        if (parts.size() != 2)
            fail(EINVAL);
        else if (rename(parts[0].c_str(), parts[1].c_str()) != 0)
            fail(errno);
        break;
    case OpMkdir:
        if (parts.size() != 1)
            fail(EINVAL);
        else if (!makePath(parts[0], static_cast<mode_t>(rq.a)))
            fail(errno);
        break;
    case OpRemove:
        if (parts.size() != 1)
            fail(EINVAL);
        else if (!removeTree(parts[0]))
            fail(errno);
        break;
    case OpLstat:
    {
        struct stat st;
        if (parts.size() != 1)
            fail(EINVAL);
        else if (lstat(parts[0].c_str(), &st) != 0)
            fail(errno);
        else
            rep.result = static_cast<int32_t>(st.st_mode);
        break;
    }
    case OpTmpfs:
        if (parts.size() != 1)
            fail(EINVAL);
        else if (!makePath(parts[0], 0755) ||
                 mount("tmpfs", parts[0].c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            fail(errno);
        break;
    case OpShutdown:
        // The reply is still sent below; keeperInit's loop ends after this call returns.
        shutdown = true;
        break;
    default:
        fail(ENOSYS);
    }
    for (int fd : fds)
        close(fd);
    sendMessage(sock, &rep, sizeof rep, std::string(), replyFds);
    // Sending passed on duplicates, so the init's own descriptors are closed here.
    for (int fd : replyFds)
        close(fd);
}

void reapChildren(std::map<int, Child>& children)
{
    // Several exits can merge into one SIGCHLD, so it collects until nothing is left. Orphans of
    // the host are handed to PID 1 as well; they match no entry, and their status is dropped.
    for (;;)
    {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        for (auto it = children.begin(); it != children.end(); ++it)
        {
            if (it->second.pid == pid)
            {
                // The raw wait status, not an exit code: exit 3 travels as 768 (3 << 8).
                int32_t st = status;
                writeAll(it->second.statusFd, reinterpret_cast<const char*>(&st), sizeof st);
                close(it->second.statusFd);
                children.erase(it);
                break;
            }
        }
    }
}

// PID 1 of the host.
[[noreturn]] void keeperInit(const KeeperConfig& cfg, int sock)
{
    // If K dies, the init is killed, and the whole host with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Named for ps inside the host (it would show as "exe").
    prctl(PR_SET_NAME, "wyn-testhost", 0, 0, 0);
    umask(022);
    const std::string error = setUpHostTree(cfg);
    if (!error.empty())
    {
        sendReady(sock, -1, error);
        _exit(1);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    // A blocked SIGCHLD stays pending for the signalfd. This comes before the ready message, so
    // the first command's exit cannot be missed.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // Non-blocking, because the loop below reads until nothing is left.
    int sigFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
    sendReady(sock, 0, std::string());
    std::map<int, Child> children;
    std::vector<char> buf;
    std::vector<int> fds;
    bool shutdown = false;
    while (!shutdown)
    {
        pollfd p[2] = {{sock, POLLIN, 0}, {sigFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents & POLLIN)
        {
            signalfd_siginfo info;
            while (read(sigFd, &info, sizeof info) > 0)
            {
            }
            // Ended commands are reaped before the next request is served, so a kill for one of
            // them gets ESRCH.
            reapChildren(children);
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
        {
            ssize_t n = receiveMessage(sock, buf, fds);
            if (n <= 0)
                break; // the test is gone: the host goes with it
            serveRequest(sock, buf, static_cast<size_t>(n), fds, children, shutdown);
        }
    }
    // Leaving kills every process of the host (we are its init).
    _exit(0);
}

// The keeper stub K, in the machine's namespaces: owns the host's folder.
} // namespace

[[noreturn]] void keeperMain(const char* configFile)
{
    // Only the socket to the test is ours; whatever else the test had open stays out of the host.
    close_range(kKeeperFd + 1, ~0U, 0);
    const KeeperConfig cfg = readKeeperConfig(configFile);
    if (cfg.base.empty() || cfg.upper.empty() || cfg.work.empty() || cfg.merged.empty())
    {
        sendReady(kKeeperFd, -1, std::string("keeper configuration missing or incomplete: ") + configFile);
        _exit(1);
    }
    // A terminal's signals reach the whole group; K must live on to clean up.
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE})
        ::signal(s, SIG_IGN);
    // Does not move K itself: the next process it forks becomes PID 1 of the new namespace.
    if (unshare(CLONE_NEWPID) != 0)
    {
        sendReady(kKeeperFd, -1, errnoText("unshare(CLONE_NEWPID)", errno));
        if (!cfg.keep)
            removeTree(cfg.base);
        _exit(1);
    }
    pid_t init = fork();
    if (init < 0)
    {
        sendReady(kKeeperFd, -1, errnoText("fork", errno));
        if (!cfg.keep)
            removeTree(cfg.base);
        _exit(1);
    }
    if (init == 0)
        keeperInit(cfg, kKeeperFd);
    // Leaves the init as the holder on this side, so the test sees the connection end when the
    // init dies.
    close(kKeeperFd);
    int status;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR)
    {
    }
    // The host's mounts were made in the init's namespace, so K finds plain folders under base and
    // does not descend into the bound trees.
    if (!cfg.keep)
        removeTree(cfg.base);
    _exit(0);
}

} // namespace testhostdetail
