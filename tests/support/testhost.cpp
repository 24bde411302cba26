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

#include "../../common/src/constants.h"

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

namespace
{

// ---------------------------------------------------------------------------------------------
// Shared between T and the keeper

constexpr int kKeeperFd = 3;
const char* const kKeeperEnv = "WYN_TESTHOST_KEEPER";
const char* const kInsideEnv = "WYN_TESTHOST_INSIDE";
// Written by the keeper inside every host, so code there can tell where it runs.
const char* const kInsideMarker = "/run/wyn-testhost";
const char* const kHostPrefix = "wyn-host-";
const char* const kKeeperName = "wyn-testhost-keeper";
const char* const kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const kStandInSources = WYN_SOURCE_DIR "/sim/host";
// Where the stand-ins keep their tables inside the host.
const std::string kAnswersDir = "/etc/wyn-sim/answers/";
const std::string kCallsDir = "/var/log/wyn-sim/calls/";
const std::string kSimConfDir = "/etc/wyn-sim/";
constexpr size_t kMaxMessage = 1 << 20;

enum Op : int32_t
{
    OpReady = 1,
    OpStart,
    OpKill,
    OpOpen,
    OpRename,
    OpMkdir,
    OpRemove,
    OpLstat,
    OpTmpfs,
    OpShutdown,
};

enum StartFlags : int32_t
{
    StartNewGroup = 1,
    // The command takes over the terminal on its stdin (interactive use through scripts/testhost).
    StartForeground = 2
};

struct Request
{
    int32_t op = 0;
    int32_t id = 0;
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;
};

struct Reply
{
    int32_t result = 0;
    int32_t err = 0;
};

// What a child reports through its exec pipe when it fails before exec.
struct ExecFailure
{
    int32_t stage; // 1 chdir, 2 exec
    int32_t err;
};

bool sendMessage(int sock, const void* head, size_t headLen, const std::string& payload,
                 const std::vector<int>& fds)
{
    iovec iov[2];
    iov[0].iov_base = const_cast<void*>(head);
    iov[0].iov_len = headLen;
    iov[1].iov_base = const_cast<char*>(payload.data());
    iov[1].iov_len = payload.size();
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    std::vector<char> control;
    if (!fds.empty())
    {
        control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    for (;;)
    {
        ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

ssize_t receiveSmall(int sock, char* buf, size_t capacity, std::vector<int>& fds);

ssize_t receiveMessage(int sock, std::vector<char>& buf, std::vector<int>& fds, size_t capacity = kMaxMessage)
{
    // The buffer is reused from call to call: a fresh megabyte per request costs more than the request.
    if (buf.size() < capacity)
        buf.resize(capacity);
    return receiveSmall(sock, buf.data(), buf.size(), fds);
}

// Receives one message into buf: 0 on EOF, -1 on error, else its length. Received fds are
// close-on-exec.
ssize_t receiveSmall(int sock, char* buf, size_t capacity, std::vector<int>& fds)
{
    iovec iov{buf, capacity};
    char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
    {
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    fds.clear();
    if (n < 0)
        return -1;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
    {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
        {
            size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i)
            {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
    }
    return n;
}

std::vector<std::string> splitNul(const char* data, size_t len)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < len; ++i)
    {
        if (data[i] == '\0')
        {
            parts.emplace_back(data + start, i - start);
            start = i + 1;
        }
    }
    return parts;
}

bool writeAll(int fd, const char* data, size_t len)
{
    while (len > 0)
    {
        ssize_t n = write(fd, data, len);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string readAllFd(int fd)
{
    std::string out;
    char buf[65536];
    for (;;)
    {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

int removeEntry(const char* path, const struct stat*, int type, FTW*)
{
    if (type == FTW_DP)
        return rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
    return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

// Removes a file or tree without following links or crossing into other file systems.
bool removeTree(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlink(path.c_str()) == 0;
    // The overlay's work folder may hold a folder without permissions; root removes it anyway.
    return nftw(path.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

bool makePath(const std::string& path, mode_t mode)
{
    if (path.empty())
        return false;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos)
    {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        if (!cur.empty() && cur != "/")
        {
            if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
                return false;
        }
        pos = next;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string errnoText(const std::string& what, int err)
{
    return what + ": " + std::strerror(err);
}

// ---------------------------------------------------------------------------------------------
// The keeper (runs in the re-executed binary, before main)

struct KeeperConfig
{
    std::string base, upper, work, merged;
    std::vector<std::string> binds;
    bool keep = false;
};

KeeperConfig readKeeperConfig(const char* file)
{
    KeeperConfig cfg;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
    {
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

void sendReady(int sock, int result, const std::string& text)
{
    Reply r{result, 0};
    sendMessage(sock, &r, sizeof r, text, {});
}

// Builds the host's tree; returns an error text, empty on success.
std::string setUpHostTree(const KeeperConfig& cfg)
{
    if (unshare(CLONE_NEWNS) != 0)
        return errnoText("unshare(CLONE_NEWNS)", errno);
    // Nothing done here may reach the machine's mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errnoText("make / private", errno);
    const std::string opts = "lowerdir=/,upperdir=" + cfg.upper + ",workdir=" + cfg.work;
    if (mount("overlay", cfg.merged.c_str(), "overlay", 0, opts.c_str()) != 0)
        return errnoText("mount overlay (" + opts + ")", errno);
    const std::string& m = cfg.merged;
    // The trees the tests run from, live and read-only (the overlay's view of a lower folder
    // that changes while mounted is not reliable, and other mounts are not in it at all).
    for (const std::string& dir : cfg.binds)
    {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        const std::string target = m + dir;
        if (!makePath(target, 0755))
            return errnoText("mkdir " + target, errno);
        if (mount(dir.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return errnoText("bind " + dir, errno);
        if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return errnoText("read-only " + dir, errno);
    }
    if (mount("/dev", (m + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return errnoText("bind /dev", errno);
    if (mount("tmpfs", (m + "/dev/shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return errnoText("tmpfs /dev/shm", errno);
    if (mount("proc", (m + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return errnoText("mount /proc", errno);
    // The kernel's settings and sysrq belong to the machine: read-only inside.
    for (const char* p : {"/proc/sys", "/proc/sysrq-trigger"})
    {
        const std::string target = m + p;
        struct stat st;
        if (lstat(target.c_str(), &st) != 0)
            continue; // not every kernel has sysrq
        if (mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return errnoText(std::string("bind ") + p, errno);
        if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return errnoText(std::string("read-only ") + p, errno);
    }
    if (mount("sysfs", (m + "/sys").c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
        return errnoText("mount /sys", errno);
    if (chroot(m.c_str()) != 0)
        return errnoText("chroot " + m, errno);
    if (chdir("/") != 0)
        return errnoText("chdir /", errno);
    makePath(parentOf(kInsideMarker), 0755);
    int fd = open(kInsideMarker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        writeAll(fd, "1\n", 2);
        close(fd);
    }
    return std::string();
}

struct Child
{
    pid_t pid;
    int statusFd;
};

[[noreturn]] void runChild(std::vector<std::string>& argv, std::vector<std::string>& env,
                           const std::string& cwd, const std::vector<int>& fds, int flags)
{
    // Only what is safe between fork and exec of a single-threaded process follows.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
        ::signal(s, SIG_DFL);
    if (flags & (StartNewGroup | StartForeground))
        setpgid(0, 0);
    int high[4];
    for (int i = 0; i < 4; ++i)
        high[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 64);
    dup2(high[0], 0);
    dup2(high[1], 1);
    dup2(high[2], 2);
    dup2(high[3], 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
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
        if (rq.c & (StartNewGroup | StartForeground))
            setpgid(pid, pid); // so a kill of the group right away reaches it
        children[rq.id] = Child{pid, fds[4]};
        for (int i = 0; i < 4; ++i)
            close(fds[i]);
        fds.clear();
        rep.result = pid;
        break;
    }
    case OpKill:
    {
        auto it = children.find(rq.id);
        if (it == children.end())
        {
            fail(ESRCH);
            break;
        }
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
        shutdown = true;
        break;
    default:
        fail(ENOSYS);
    }
    for (int fd : fds)
        close(fd);
    sendMessage(sock, &rep, sizeof rep, std::string(), replyFds);
    for (int fd : replyFds)
        close(fd);
}

void reapChildren(std::map<int, Child>& children)
{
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
    sigprocmask(SIG_BLOCK, &set, nullptr);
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
    close(kKeeperFd);
    int status;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!cfg.keep)
        removeTree(cfg.base);
    _exit(0);
}

__attribute__((constructor(101))) void catchKeeper()
{
    const char* config = getenv(kKeeperEnv);
    if (config && *config)
        keeperMain(config);
}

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
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setResultFromStatus(CTestHost::Result& r, int status)
{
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
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pattern of the detection constants made into one concrete id text: the first choice of
// every bracket class.
std::string firstMatch(const QString& pattern)
{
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
        if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // A host kept on request stays whatever became of its keeper.
        if (readMachineFile(base + "/keeper.conf").find("\nkeep 1\n") != std::string::npos)
            continue;
        std::ifstream pidFile(base + "/keeper.pid");
        long pid = 0;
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
        const std::string cmdline = readMachineFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.compare(0, std::strlen(kKeeperName), kKeeperName) != 0)
            stale.push_back(base);
    }
    closedir(dir);
    for (const std::string& base : stale)
        removeTree(base);
}

} // namespace

// ---------------------------------------------------------------------------------------------

struct CTestHost::Impl
{
    Options opts;
    std::string base, upper, work, merged, logs;
    pid_t keeper = -1;
    int sock = -1;
    std::mutex sockMutex;
    std::atomic<int> nextId{1};
    std::atomic<int> nextTmp{1};
    std::map<std::string, int> patternCount;
    bool dvdTmpfs = false;

    struct Background
    {
        int statusFd = -1;
        bool ended = false;
        int status = 0;
        std::string outPath, errPath;
    };
    mutable std::mutex bgMutex;
    std::map<int, Background> bg;
    std::string lastError;

    bool request(const Request& rq, const std::string& payload, const std::vector<int>& fds, Reply& rep,
                 int* fdOut = nullptr)
    {
        std::lock_guard<std::mutex> lock(sockMutex);
        if (sock < 0 || !sendMessage(sock, &rq, sizeof rq, payload, fds))
        {
            rep = Reply{-1, EPIPE};
            return false;
        }
        char small[512];
        std::vector<int> got;
        ssize_t n = receiveSmall(sock, small, sizeof small, got);
        if (n < static_cast<ssize_t>(sizeof rep))
        {
            for (int fd : got)
                close(fd);
            rep = Reply{-1, EPIPE};
            return false;
        }
        std::memcpy(&rep, small, sizeof rep);
        for (size_t i = 0; i < got.size(); ++i)
        {
            if (i == 0 && fdOut)
                *fdOut = got[i];
            else
                close(got[i]);
        }
        return rep.result >= 0;
    }

    bool pathOp(Op op, const std::string& path, int a = 0, int* err = nullptr, int32_t* result = nullptr)
    {
        Request rq;
        rq.op = op;
        rq.a = a;
        Reply rep;
        bool ok = request(rq, path + std::string(1, '\0'), {}, rep);
        if (err)
            *err = rep.err;
        if (result)
            *result = rep.result;
        return ok;
    }

    int openInside(const std::string& path, int flags, unsigned mode, bool parents, int* err)
    {
        Request rq;
        rq.op = OpOpen;
        rq.a = flags;
        rq.b = static_cast<int32_t>(mode);
        rq.c = parents ? 1 : 0;
        Reply rep;
        int fd = -1;
        if (!request(rq, path + std::string(1, '\0'), {}, rep, &fd))
        {
            if (err)
                *err = rep.err;
            return -1;
        }
        return fd;
    }

    std::vector<std::string> environment(const RunOptions& o) const
    {
        std::map<std::string, std::string> env;
        if (o.inheritEnvironment)
        {
            for (char** e = environ; *e; ++e)
            {
                const char* eq = std::strchr(*e, '=');
                if (eq)
                    env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
            }
        }
        else
        {
            env["PATH"] = kDefaultPath;
            env["HOME"] = "/root";
            env["LANG"] = "C.UTF-8";
            env["TMPDIR"] = "/tmp";
            for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TERM"})
            {
                const char* v = getenv(name);
                if (v)
                    env[name] = v;
            }
        }
        env.erase(kKeeperEnv);
        env[kInsideEnv] = "1";
        for (const auto& kv : o.env)
            env[kv.first] = kv.second;
        std::vector<std::string> out;
        for (const auto& kv : env)
            out.push_back(kv.first + "=" + kv.second);
        return out;
    }

    // Starts a command; fills r.started/r.error. Returns the status pipe's read end, or -1.
    int launch(int id, const std::vector<std::string>& argv, const RunOptions& o, int outFd, int errFd,
               int flags, Result& r)
    {
        if (argv.empty())
        {
            r.error = "empty command";
            return -1;
        }
        int stdinFd = memfd_create("wyn-testhost-stdin", MFD_CLOEXEC);
        if (stdinFd < 0)
        {
            r.error = errnoText("memfd_create", errno);
            return -1;
        }
        if (!writeAll(stdinFd, o.stdinText.data(), o.stdinText.size()) || lseek(stdinFd, 0, SEEK_SET) != 0)
        {
            r.error = errnoText("stdin", errno);
            close(stdinFd);
            return -1;
        }
        int execPipe[2], statusPipe[2];
        if (pipe2(execPipe, O_CLOEXEC) != 0)
        {
            r.error = errnoText("pipe", errno);
            close(stdinFd);
            return -1;
        }
        if (pipe2(statusPipe, O_CLOEXEC) != 0)
        {
            r.error = errnoText("pipe", errno);
            close(stdinFd);
            close(execPipe[0]);
            close(execPipe[1]);
            return -1;
        }
        const std::vector<std::string> env = environment(o);
        std::string payload;
        for (const std::string& a : argv)
            payload += a + '\0';
        for (const std::string& e : env)
            payload += e + '\0';
        payload += (o.cwd.empty() ? std::string("/") : o.cwd) + '\0';
        Request rq;
        rq.op = OpStart;
        rq.id = id;
        rq.a = static_cast<int32_t>(argv.size());
        rq.b = static_cast<int32_t>(env.size());
        rq.c = flags;
        Reply rep;
        const int inFd = o.passThrough ? 0 : stdinFd;
        bool sent = request(rq, payload, {inFd, outFd, errFd, execPipe[1], statusPipe[1]}, rep);
        close(stdinFd);
        close(execPipe[1]);
        close(statusPipe[1]);
        if (!sent)
        {
            r.error = errnoText("start " + argv[0], rep.err);
            close(execPipe[0]);
            close(statusPipe[0]);
            return -1;
        }
        // EOF without a report: the exec succeeded.
        ExecFailure f{};
        std::string report = readAllFd(execPipe[0]);
        close(execPipe[0]);
        if (report.size() >= sizeof f)
        {
            std::memcpy(&f, report.data(), sizeof f);
            r.error = errnoText(std::string(f.stage == 1 ? "chdir " + o.cwd : "exec " + argv[0]), f.err);
            // The child exits at once; collect it so it leaves nothing behind.
            readAllFd(statusPipe[0]);
            close(statusPipe[0]);
            return -1;
        }
        r.started = true;
        return statusPipe[0];
    }

    // Reads the exit status from a status pipe; true when it arrived within timeoutMs (-1: wait).
    static bool waitStatus(int fd, int timeoutMs, int& status)
    {
        const int64_t deadline = nowMs() + timeoutMs;
        for (;;)
        {
            int left = timeoutMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - nowMs()));
            pollfd p{fd, POLLIN, 0};
            int n = poll(&p, 1, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            int32_t st = 0;
            ssize_t got = read(fd, &st, sizeof st);
            if (got < 0 && errno == EINTR)
                continue;
            status = got == static_cast<ssize_t>(sizeof st) ? st : (255 << 8);
            return true;
        }
    }

    bool killId(int id, int sig)
    {
        Request rq;
        rq.op = OpKill;
        rq.id = id;
        rq.a = sig;
        Reply rep;
        return request(rq, std::string(), {}, rep);
    }

    void shutdown()
    {
        if (keeper < 0)
            return;
        // Background processes get a chance to end cleanly (a controller stand-in writes its state).
        std::vector<int> running;
        {
            std::lock_guard<std::mutex> lock(bgMutex);
            for (auto& kv : bg)
                if (!kv.second.ended)
                    running.push_back(kv.first);
        }
        for (int id : running)
            killId(id, SIGTERM);
        const int64_t deadline = nowMs() + 3000;
        for (int id : running)
        {
            std::lock_guard<std::mutex> lock(bgMutex);
            Background& b = bg[id];
            int left = static_cast<int>(std::max<int64_t>(0, deadline - nowMs()));
            if (waitStatus(b.statusFd, left, b.status))
                b.ended = true;
        }
        Request rq;
        rq.op = OpShutdown;
        Reply rep;
        request(rq, std::string(), {}, rep);
        {
            std::lock_guard<std::mutex> lock(sockMutex);
            close(sock);
            sock = -1;
        }
        int status;
        while (waitpid(keeper, &status, 0) < 0 && errno == EINTR)
        {
        }
        keeper = -1;
        std::lock_guard<std::mutex> lock(bgMutex);
        for (auto& kv : bg)
            if (kv.second.statusFd >= 0)
                close(kv.second.statusFd);
        bg.clear();
    }
};

// ---------------------------------------------------------------------------------------------

std::string CTestHost::Result::describe() const
{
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
    const char* v = getenv(kInsideEnv);
    if (v && *v == '1')
        return true;
    return access(kInsideMarker, F_OK) == 0;
}

bool CTestHost::available(std::string* reason)
{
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
                       if (readMachineFile("/proc/filesystems").find("\toverlay\n") == std::string::npos)
                       {
                           why = "the kernel has no overlayfs";
                           return;
                       }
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

CTestHost::CTestHost(const Options& options) : m_d(new Impl)
{
    Impl& d = *m_d;
    d.opts = options;
    if (insideHost())
        throw std::runtime_error("CTestHost: already inside a test host (hosts do not nest)");
    if (options.baseDir.empty())
    {
        const char* tmp = getenv("TMPDIR");
        const std::string root = tmp && *tmp ? tmp : "/tmp";
        sweepStaleHosts(root);
        std::string tmpl = root + "/" + kHostPrefix + "XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error(errnoText("CTestHost: mkdtemp " + tmpl, errno));
        d.base = buf.data();
    }
    else
    {
        d.base = options.baseDir;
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
        if (mkdir(dir.c_str(), 0755) != 0)
        {
            int e = errno;
            if (options.baseDir.empty())
                removeTree(d.base);
            throw std::runtime_error(
                errnoText("CTestHost: mkdir " + dir + " (baseDir must be new or empty)", e));
        }
    }

    std::vector<std::string> binds = {WYN_SOURCE_DIR, WYN_BINARY_DIR};
    const std::string exe = selfExe();
    if (!exe.empty())
        binds.push_back(parentOf(exe));
    for (const std::string& b : options.readOnlyBinds)
        binds.push_back(b);
    // Shortest first, and nothing inside a folder already shown.
    std::sort(binds.begin(), binds.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::vector<std::string> kept;
    for (const std::string& b : binds)
    {
        char real[PATH_MAX];
        if (!realpath(b.c_str(), real))
            continue;
        std::string r = real;
        bool covered = false;
        for (const std::string& k : kept)
            if (r == k || (r.compare(0, k.size(), k) == 0 && r[k.size()] == '/') || k == "/")
                covered = true;
        if (!covered)
            kept.push_back(r);
    }
    const std::string confPath = d.base + "/keeper.conf";
    {
        std::ofstream conf(confPath);
        conf << "base " << d.base << "\nupper " << d.upper << "\nwork " << d.work << "\nmerged " << d.merged
             << "\nkeep " << (options.keep ? 1 : 0) << "\n";
        for (const std::string& k : kept)
            conf << "bind " << k << "\n";
        if (!conf)
            throw std::runtime_error("CTestHost: cannot write " + confPath);
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        throw std::runtime_error(errnoText("CTestHost: socketpair", errno));
    // The keeper's end goes to fd 3 in the keeper; keep it off 3 here so the dup2 is real.
    int keeperEnd = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    close(sv[1]);
    d.sock = sv[0];

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kKeeperEnv, std::strlen(kKeeperEnv)) != 0)
            envStore.push_back(*e);
    envStore.push_back(std::string(kKeeperEnv) + "=" + confPath);
    std::vector<char*> envp;
    for (std::string& s : envStore)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = kKeeperName;
    char* argv[] = {arg0.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, keeperEnd, kKeeperFd);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(keeperEnd);
    if (rc != 0)
    {
        close(d.sock);
        d.sock = -1;
        if (!options.keep)
            removeTree(d.base);
        throw std::runtime_error(errnoText("CTestHost: spawn keeper", rc));
    }
    d.keeper = pid;
    {
        std::ofstream pidFile(d.base + "/keeper.pid");
        pidFile << pid << "\n";
    }

    // Ready message: result 0, or -1 with the reason.
    pollfd p{d.sock, POLLIN, 0};
    std::string failure;
    if (poll(&p, 1, 30000) <= 0)
    {
        failure = "the keeper did not answer within 30 s";
    }
    else
    {
        std::vector<char> buf;
        std::vector<int> fds;
        ssize_t n = receiveMessage(d.sock, buf, fds, 65536);
        for (int fd : fds)
            close(fd);
        Reply rep;
        if (n < static_cast<ssize_t>(sizeof rep))
        {
            failure = "the keeper ended before the host was ready";
        }
        else
        {
            std::memcpy(&rep, buf.data(), sizeof rep);
            if (rep.result != 0)
                failure = std::string(buf.data() + sizeof rep, static_cast<size_t>(n) - sizeof rep);
        }
    }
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
    if (m_d)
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
    std::string cur;
    int links = 0;
    for (size_t i = 0; i < parts.size(); ++i)
    {
        if (parts[i] == "..")
        {
            cur = parentOf(cur.empty() ? "/" : cur);
            if (cur == "/")
                cur.clear();
            continue;
        }
        std::string next = cur + "/" + parts[i];
        if (i + 1 < parts.size() && links < 40)
        {
            char target[PATH_MAX];
            ssize_t n = readlink((m_d->upper + next).c_str(), target, sizeof target - 1);
            struct stat st;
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
                if (t[0] == '/')
                    cur.clear();
                parts.erase(parts.begin(), parts.end());
                parts = tparts;
                parts.insert(parts.end(), rest.begin(), rest.end());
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
    struct stat st;
    return lstat(upperPath(hostPath).c_str(), &st) == 0;
}

CTestHost::Result CTestHost::run(const std::vector<std::string>& argv, const RunOptions& options)
{
    Impl& d = *m_d;
    Result r;
    const int id = d.nextId++;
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
    const bool foreground = options.passThrough && isatty(0);
    const int flags = options.passThrough ? (foreground ? StartForeground : 0) : StartNewGroup;
    int statusFd = d.launch(id, argv, options, childOut, childErr, flags, r);
    if (!options.passThrough)
    {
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
            if (!(q.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (q.fd == statusFd)
            {
                int32_t st = 0;
                ssize_t got = read(statusFd, &st, sizeof st);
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
    if (!it->second.ended && Impl::waitStatus(it->second.statusFd, 0, it->second.status))
        it->second.ended = true;
    return !it->second.ended;
}

CTestHost::Result CTestHost::wait(int id, int timeoutMs)
{
    Impl& d = *m_d;
    Result r;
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
    r.out = readMachineFile(b.outPath);
    r.err = readMachineFile(b.errPath);
    return r;
}

CTestHost::Result CTestHost::stop(int id, int sig, int graceMs)
{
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

bool CTestHost::waitForPath(const std::string& hostPath, int timeoutMs)
{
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
    int fd = d.openInside(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, mode, true, nullptr);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, content.data(), content.size()) && fchmod(fd, mode) == 0;
    ok = close(fd) == 0 && ok;
    Request rq;
    rq.op = OpRename;
    Reply rep;
    if (ok)
        ok = d.request(rq, tmp + '\0' + hostPath + '\0', {}, rep);
    if (!ok)
        d.pathOp(OpRemove, tmp);
    return ok;
}

std::string CTestHost::readFile(const std::string& hostPath, bool* ok)
{
    int fd = m_d->openInside(hostPath, O_RDONLY, 0, false, nullptr);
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
    if (S_ISLNK(st.st_mode))
    {
        char target[PATH_MAX];
        ssize_t n = readlink(machinePath.c_str(), target, sizeof target - 1);
        if (n < 0)
            return false;
        makeDir(parentOf(hostPath));
        return run({"ln", "-sfn", "--", std::string(target, static_cast<size_t>(n)), hostPath}).ok();
    }
    if (S_ISREG(st.st_mode))
        return writeFile(hostPath, readMachineFile(machinePath), st.st_mode & 07777);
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
        ok = copyIn(machinePath + "/" + name, hostPath + "/" + name) && ok;
    }
    closedir(dir);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Stand-ins

void CTestHost::installStandIns()
{
    // Each stand-in replaces the machine's program of the same name in every folder of the default
    // PATH where one exists, and is put in /usr/bin and /usr/sbin (/bin and /sbin link there), so it
    // wins both by name and by absolute path. The machine's own program is kept in
    // /usr/lib/wyn-sim/real/ for the stand-ins that hand calls on (ps, df, mount, umount).
    static const char* const programs[][2] = {
        {"esxcli", "esxcli"},   {"vmware", "vmware"}, {"lspci", "lspci"},     {"dmidecode", "dmidecode"},
        {"ps", "ps"},           {"df", "df"},         {"mount", "mount"},     {"umount", "umount"},
        {"rpm", "rpm"},         {"reboot", "reboot"}, {"poweroff", "reboot"}, {"halt", "reboot"},
        {"shutdown", "reboot"},
    };
    static const char* const folders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin"};
    const std::string marker = "# wyn-sim stand-in";
    const std::string src = kStandInSources;
    const std::string lib = "/usr/lib/wyn-sim";
    auto fail = [](const std::string& what)
    { throw std::runtime_error("CTestHost: installing the stand-ins: " + what); };

    bool ok = writeFile(lib + "/standin.sh", readMachineFile(src + "/standin.sh"), 0644) &&
              makeDir(kAnswersDir) && makeDir(kCallsDir) && remove(lib + "/answers") &&
              copyIn(src + "/answers", lib + "/answers");
    if (!ok)
        fail("support files");
    for (const auto& p : programs)
    {
        const std::string name = p[0];
        const std::string script = readMachineFile(src + "/" + p[1]);
        if (script.find(marker) == std::string::npos)
            fail("no stand-in " + src + "/" + p[1]);
        // Keep the machine's own program once (installing again must not save a stand-in).
        if (!exists(lib + "/real/" + name))
        {
            for (const char* f : folders)
            {
                const std::string path = std::string(f) + "/" + name;
                int32_t mode = 0;
                if (!m_d->pathOp(OpLstat, path, 0, nullptr, &mode) || !S_ISREG(static_cast<mode_t>(mode)))
                    continue;
                bool readOk = false;
                const std::string real = readFile(path, &readOk);
                if (readOk && real.find(marker) == std::string::npos)
                {
                    if (!writeFile(lib + "/real/" + name, real, static_cast<unsigned>(mode) & 07777))
                        fail("saving " + path);
                    break;
                }
            }
        }
        for (const char* f : folders)
        {
            const std::string folder = f;
            const std::string path = folder + "/" + name;
            if (folder != "/usr/bin" && folder != "/usr/sbin" && !exists(path))
                continue;
            // A link there (e.g. reboot -> systemctl) is replaced, never written through.
            remove(path);
            if (!writeFile(path, script, 0755))
                fail("writing " + path);
        }
    }
    setPciController(defaultPciControllerIds());
}

std::string CTestHost::defaultPciControllerIds()
{
    return firstMatch(KYV10_PCI_VENDOR_ID) + ":" + firstMatch(KYV10_PCI_DEVICE_PATTERN) + " " +
           firstMatch(KYV10_PCI_SUBSYSTEM_VENDOR_ID) + ":" + firstMatch(KYV10_PCI_SUBSYSTEM_DEVICE_CLASS) +
           "000";
}

namespace
{
// The settings below have nothing to return: a failed write is the test's error.
void mustWrite(CTestHost& host, const std::string& path, const std::string& content)
{
    if (!host.writeFile(path, content))
        throw std::runtime_error("CTestHost: cannot write " + path + " in the host");
}

void mustRemove(CTestHost& host, const std::string& path)
{
    if (!host.remove(path))
        throw std::runtime_error("CTestHost: cannot remove " + path + " in the host");
}

void writeAnswerFiles(CTestHost& host, const std::string& dir, const CTestHost::Answer& answer)
{
    if (!host.writeFile(dir + "/out", answer.out) || !host.writeFile(dir + "/err", answer.err) ||
        !host.writeFile(dir + "/status", std::to_string(answer.exitCode) + "\n"))
        throw std::runtime_error("CTestHost: cannot write the answer in " + dir);
}
} // namespace

void CTestHost::setAnswer(const std::string& program, const std::vector<std::string>& args,
                          const Answer& answer)
{
    const std::string line = joinArgs(args);
    const std::string dir = kAnswersDir + program + "/exact/" + md5Hex(line);
    writeAnswerFiles(*this, dir, answer);
    mustWrite(*this, dir + "/args", line);
}

void CTestHost::setAnswerPattern(const std::string& program, const std::string& pattern, const Answer& answer)
{
    int n;
    {
        std::lock_guard<std::mutex> lock(m_d->bgMutex);
        n = ++m_d->patternCount[program];
    }
    char seq[16];
    std::snprintf(seq, sizeof seq, "%04d", n);
    const std::string dir = kAnswersDir + program + "/pattern/" + seq;
    writeAnswerFiles(*this, dir, answer);
    // Written last: the stand-in takes an entry only once its pattern is there.
    mustWrite(*this, dir + "/pattern", pattern);
}

void CTestHost::setDefaultAnswer(const std::string& program, const Answer& answer)
{
    const std::string dir = kAnswersDir + program + "/default";
    mustRemove(*this, dir);
    writeAnswerFiles(*this, dir + ".new", answer);
    Request rq;
    rq.op = OpRename;
    Reply rep;
    if (!m_d->request(rq, dir + ".new" + '\0' + dir + '\0', {}, rep))
        throw std::runtime_error(
            errnoText("CTestHost: cannot set the default answer of " + program, rep.err));
}

void CTestHost::clearAnswers(const std::string& program)
{
    mustRemove(*this, kAnswersDir + program);
    std::lock_guard<std::mutex> lock(m_d->bgMutex);
    m_d->patternCount.erase(program);
}

std::vector<std::vector<std::string>> CTestHost::calls(const std::string& program)
{
    std::vector<std::vector<std::string>> out;
    const std::string text = readFile(kCallsDir + program);
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
    {
        std::vector<std::string> args;
        size_t start = 0;
        for (size_t i = 0; i < line.size(); ++i)
        {
            if (line[i] == '\037')
            {
                args.push_back(line.substr(start, i - start));
                start = i + 1;
            }
        }
        out.push_back(args);
    }
    return out;
}

std::vector<std::string> CTestHost::callLines(const std::string& program)
{
    std::vector<std::string> out;
    for (const auto& c : calls(program))
        out.push_back(joinArgs(c));
    return out;
}

void CTestHost::clearCalls(const std::string& program)
{
    mustRemove(*this, kCallsDir + program);
}

void CTestHost::setPciController(const std::string& ids)
{
    mustWrite(*this, kSimConfDir + "lspci/controller", ids + "\n");
}

void CTestHost::removePciController()
{
    mustRemove(*this, kSimConfDir + "lspci/controller");
}

void CTestHost::setProductName(const std::string& name)
{
    mustWrite(*this, kSimConfDir + "dmidecode/product-name", name + "\n");
}

void CTestHost::setEsxVersion(const std::string& text)
{
    setAnswer("vmware", {"-v"}, {0, text + "\n", ""});
}

void CTestHost::setUptimeMicroseconds(std::int64_t us)
{
    setAnswer("esxcli", {"system", "stats", "uptime", "get"}, {0, std::to_string(us) + "\n", ""});
}

void CTestHost::setChannelDriverInstalled(bool installed)
{
    const std::vector<std::string> args = {"software", "vib", "get", "-n", "nimo"};
    if (installed)
    {
        // The shipped table answers "installed"; drop any override.
        mustRemove(*this, kAnswersDir + "esxcli/exact/" + md5Hex(joinArgs(args)));
        return;
    }
    setAnswer("esxcli", args,
              {1, "",
               "[NoMatchError]\n No VIB matching VIB search 'nimo'.\n Please refer to the log "
               "file for "
               "more details.\n"});
}

void CTestHost::setRpmPackage(const std::string& name, const std::string& version, const std::string& release)
{
    mustWrite(*this, kSimConfDir + "rpm/" + name, "VERSION=" + version + "\nRELEASE=" + release + "\n");
}

void CTestHost::presentDvdDrives(const std::vector<DvdDrive>& drives)
{
    Impl& d = *m_d;
    // The fresh /proc shows the machine's own /proc/sys/dev, and sysfs the machine's drives.
    if (!d.dvdTmpfs)
    {
        for (const char* dir : {"/proc/sys/dev", "/sys/block"})
        {
            int err = 0;
            if (!d.pathOp(OpTmpfs, dir, 0, &err))
                throw std::runtime_error(errnoText(std::string("CTestHost: tmpfs over ") + dir, err));
        }
        d.dvdTmpfs = true;
    }
    // Drives of an earlier call go (the tmpfs root itself stays).
    remove("/sys/block");
    remove("/proc/sys/dev/cdrom");
    std::string names;
    for (const DvdDrive& drive : drives)
        names += "\t" + drive.name;
    auto row = [&](const std::string& label, const std::string& value)
    {
        std::string line = label;
        for (size_t i = 0; i < drives.size(); ++i)
            line += "\t" + value;
        return line + "\n";
    };
    std::string info = "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\ndrive name:\t" + names + "\n";
    info += row("drive speed:\t", "24") + row("drive # of slots:", "1") + row("Can close tray:\t", "1") +
            row("Can open tray:\t", "1") + row("Can lock tray:\t", "1") + row("Can change speed:", "1") +
            row("Can select disk:", "0") + row("Can read multisession:", "1") + row("Can read MCN:\t", "1") +
            row("Reports media changed:", "1") + row("Can play audio:\t", "1") +
            row("Can write CD-R:\t", "0") + row("Can write CD-RW:", "0") + row("Can read DVD:\t", "1") +
            row("Can write DVD-R:", "0") + row("Can write DVD-RAM:", "0") + row("Can read MRW:\t", "0") +
            row("Can write MRW:\t", "0") + row("Can write RAM:\t", "0") + "\n\n";
    if (!writeFile("/proc/sys/dev/cdrom/info", info, 0444))
        throw std::runtime_error("CTestHost: cannot write /proc/sys/dev/cdrom/info");
    for (const DvdDrive& drive : drives)
    {
        // The kernel pads the SCSI inquiry texts to 8 and 16 characters.
        std::string vendor = drive.vendor, model = drive.model;
        if (vendor.size() < 8)
            vendor.resize(8, ' ');
        if (model.size() < 16)
            model.resize(16, ' ');
        const std::string dev = "/sys/block/" + drive.name + "/device/";
        if (!writeFile(dev + "vendor", vendor + "\n", 0444) || !writeFile(dev + "model", model + "\n", 0444))
            throw std::runtime_error("CTestHost: cannot present drive " + drive.name);
    }
}

void CTestHost::setMountSource(const std::string& source, const std::string& hostFolder)
{
    mustWrite(*this, kSimConfDir + "mount/" + md5Hex(source), source + "\n" + hostFolder + "\n");
}

std::vector<std::string> CTestHost::mountPoints()
{
    std::vector<std::string> out;
    std::stringstream ss(readFile("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(ss, line))
    {
        std::stringstream ls(line);
        std::string field;
        for (int i = 0; i < 5 && ls >> field; ++i)
        {
        }
        // Octal escapes for blanks and the like.
        std::string decoded;
        for (size_t i = 0; i < field.size(); ++i)
        {
            if (field[i] == '\\' && i + 3 < field.size())
            {
                decoded += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            }
            else
            {
                decoded += field[i];
            }
        }
        out.push_back(decoded);
    }
    return out;
}

std::string CTestHost::joinArgs(const std::vector<std::string>& args)
{
    std::string out;
    for (size_t i = 0; i < args.size(); ++i)
    {
        if (i)
            out += ' ';
        out += args[i];
    }
    return out;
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
    Result r =
        host->run({exe, "--gtest_filter=" + name, "--gtest_also_run_disabled_tests", "--gtest_color=no"}, o);
    const std::string all = r.out + r.err;
    if (!r.ok())
    {
        ADD_FAILURE() << "inside the test host, " << name << " failed: " << r.describe();
        return;
    }
    if (all.find("[  SKIPPED ] " + name) != std::string::npos)
    {
        std::string why;
        size_t at = r.out.find("Skipped\n");
        if (at != std::string::npos)
        {
            size_t end = r.out.find("\n[  SKIPPED ]", at);
            why = r.out.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
        }
        GTEST_SKIP() << "skipped inside the test host: " << why;
    }
    if (all.find("[       OK ] " + name) == std::string::npos)
        ADD_FAILURE() << "inside the test host, " << name << " did not run: " << r.describe();
}
