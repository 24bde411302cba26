// Private to the test host's sources: the wire format between the test and the host's init, the
// helpers both sides use, and the state behind a CTestHost.
#ifndef WYN_TESTHOST_P_H
#define WYN_TESTHOST_P_H

#include "hold.h"
#include "testhost.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Defines the messages between a test and its host's init, and the test's end of that exchange.
// Impl::request sends a Request with a payload and descriptors and waits for its one Reply;
// pathOp, openInside, killId and launch build on it. A command's outcome does not come by that
// socket: launch learns from one pipe whether the exec worked and returns another, from which
// waitStatus reads the exit status. The socket and the background table each have their own mutex.
// shutdown must come last, since it closes the socket and later requests fail with EPIPE.
extern char** environ;

namespace testhostdetail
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
// The host's boot identity: this file, shown at /proc/sys/kernel/random/boot_id inside, is the
// host's own (the machine's never changes) and is renewed, in place, at each of its boots
// (CTestHost::reboot and the esxcli stand-in's boot state).
const char* const kBootIdFile = "/var/lib/wyn-sim/boot_id";
const char* const kKernelBootId = "/proc/sys/kernel/random/boot_id";
// 1 MiB, receiveMessage's default capacity. A start request must fit in it with its header,
// arguments, environment and working directory.
constexpr size_t kMaxMessage = 1 << 20;

// Sent as plain numbers. serveRequest answers a value it has no case for, OpReady included, with
// ENOSYS.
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

// Copied to the socket as raw bytes, with the payload right behind it. The meaning of a, b and c
// depends on op: for OpStart the argument count, variable count and StartFlags; for OpOpen the
// open flags, mode and whether to make parent folders; for OpKill a is the signal, for OpMkdir the
// mode.
struct Request
{
    int32_t op = 0;
    int32_t id = 0;
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;
};

// A negative result means failure, with the errno value in err. Otherwise it is the pid for
// OpStart, st_mode for OpLstat and 0 for the rest.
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

// ---------------------------------------------------------------------------------------------
// Wire helpers (testhost_wire.cpp)

bool sendMessage(int sock, const void* head, size_t headLen, const std::string& payload,
                 const std::vector<int>& fds);

ssize_t receiveMessage(int sock, std::vector<char>& buf, std::vector<int>& fds,
                       size_t capacity = kMaxMessage);

ssize_t receiveSmall(int sock, char* buf, size_t capacity, std::vector<int>& fds);

// Callers check the number of parts and end each string with a NUL, so "a\0b\0" has to give
// exactly two.
std::vector<std::string> splitNul(const char* data, size_t len);

bool writeAll(int fd, const char* data, size_t len);

std::string readAllFd(int fd);

bool removeTree(const std::string& path);

// Callers read errno after a false result, here and for removeTree.
bool makePath(const std::string& path, mode_t mode);

std::string parentOf(const std::string& path);

std::string errnoText(const std::string& what, int err);

// ---------------------------------------------------------------------------------------------
// The keeper (testhost_keeper.cpp): runs in the re-executed test binary, before main.

[[noreturn]] void keeperMain(const char* configFile);

// ---------------------------------------------------------------------------------------------
// Test-side helpers (testhost.cpp)

std::string md5Hex(const std::string& text);

std::string selfExe();

int64_t nowMs();

void setResultFromStatus(CTestHost::Result& r, int status);

std::string readMachineFile(const std::string& path);

std::string firstMatch(const QString& pattern);

void sweepStaleHosts(const std::string& root);

} // namespace testhostdetail

// ---------------------------------------------------------------------------------------------
// The state behind a CTestHost. Only the test host's own sources include this header, and they all
// speak the wire above.

using namespace testhostdetail;

// ---------------------------------------------------------------------------------------------

struct CTestHost::Impl
{
    Options opts;
    std::string base, upper, work, merged, logs;
    pid_t keeper = -1;
    // -1 once shutdown has closed it; read and changed under sockMutex.
    int sock = -1;
    // Held from sending a request until its reply is in. Replies carry no id, so two overlapping
    // requests could take each other's.
    std::mutex sockMutex;
    std::atomic<int> nextId{1};
    std::atomic<int> nextTmp{1};
    std::map<std::string, int> patternCount;
    bool dvdTmpfs = false;

    // A command left running. Its status can be read from the pipe once only, so ended and status
    // must keep it; a second read would find end of file and look like exit code 255.
    struct Background
    {
        int statusFd = -1;
        bool ended = false;
        int status = 0;
        std::string outPath, errPath;
    };
    // The holds of holdCalls (the older interface), by program.
    std::mutex holdMutex;
    std::map<std::string, CHold> holds;

    // Mutable so that const methods can lock it too.
    mutable std::mutex bgMutex;
    std::map<int, Background> bg;
    std::string lastError;

    // True only if the host answered and the operation succeeded. A broken connection looks like a
    // failed operation with EPIPE. With fdOut, the caller owns the descriptor stored there.
    bool request(const Request& rq, const std::string& payload, const std::vector<int>& fds, Reply& rep,
                 int* fdOut = nullptr)
    {
        std::lock_guard<std::mutex> lock(sockMutex);
        if (sock < 0 || !sendMessage(sock, &rq, sizeof rq, payload, fds))
        {
            rep = Reply{-1, EPIPE};
            return false;
        }
        // Ample: serveRequest's replies are a bare 8-byte Reply without payload.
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
            // Only the first descriptor can be handed out; others are closed so that they do not
            // leak.
            if (i == 0 && fdOut)
                *fdOut = got[i];
            else
                close(got[i]);
        }
        return rep.result >= 0;
    }

    // For operations whose payload is a single path. err and result are filled in on failure too;
    // a matters to OpMkdir alone, as the mode.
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

    // Returns a descriptor the caller must close, or -1 with the host's errno value in err. It
    // refers to the host's file although this process stands outside the host.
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

    // Builds the variables in layers, where later ones win: the inherited or default set, the
    // marker for running inside, then o.env. With the defaults, an o.env entry HOME=/tmp replaces
    // /root. The map keeps one value per name.
    std::vector<std::string> environment(const RunOptions& o) const
    {
        std::map<std::string, std::string> env;
        if (o.inheritEnvironment)
        {
            for (char** e = environ; *e; ++e)
            {
                // Splits at the first '=', so "A=b=c" is the variable A with the value "b=c".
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
            // Even the fixed environment passes these on, so sanitizer settings and the terminal
            // type also hold for commands in the host.
            for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "TERM"})
            {
                const char* v = getenv(name);
                if (v)
                    env[name] = v;
            }
        }
        // Removed before o.env is applied, so an inherited value does not reach the command.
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
        // The input is written in full before the command starts, so nobody has to feed a pipe
        // while it runs; after the last byte it reads end of file.
        int stdinFd = memfd_create("wyn-testhost-stdin", MFD_CLOEXEC);
        if (stdinFd < 0)
        {
            r.error = errnoText("memfd_create", errno);
            return -1;
        }
        // The offset is shared with the descriptor the command gets. Without the rewind it would
        // start at the end and read nothing.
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
        // Must match what serveRequest unpacks: arguments, variables, then the working directory,
        // each ended by a NUL, with the two counts in the request.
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
        // With passThrough the command reads this process's own stdin, and the memfd is not used.
        const int inFd = o.passThrough ? 0 : stdinFd;
        // serveRequest relies on this order: 0 to 2 become the command's standard streams, 3 is
        // the exec report and 4 the status pipe.
        bool sent = request(rq, payload, {inFd, outFd, errFd, execPipe[1], statusPipe[1]}, rep);
        close(stdinFd);
        // Both write ends must be closed here before the reads below; a copy left open would keep
        // readAllFd from ever seeing end of file.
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
        // The caller owns this descriptor from here on.
        return statusPipe[0];
    }

    // Reads the exit status from a status pipe; true when it arrived within timeoutMs (-1: wait).
    static bool waitStatus(int fd, int timeoutMs, int& status)
    {
        const int64_t deadline = nowMs() + timeoutMs;
        for (;;)
        {
            // Worked out anew on each round, so an interrupted poll does not stretch the time. A
            // timeout of 0 polls once without waiting.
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
            // End of file without a status means the host went away before it could report; 255 <<
            // 8 is the wait status of a process that exited with 255.
            status = got == static_cast<ssize_t>(sizeof st) ? st : (255 << 8);
            return true;
        }
    }

    // False also when the command has already been reaped, with ESRCH from the host.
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
        // Makes a second call, or one on a host that never started, do nothing.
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
        // All are signalled before any is waited for, so they end side by side and share the 3
        // seconds: if the first takes 2, the next has 1 left. What is still running then dies with
        // the host's init.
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
        // The result does not matter: closing the socket below ends the init's loop too.
        request(rq, std::string(), {}, rep);
        {
            // Locked only after request has returned, because request takes the same non-recursive
            // mutex.
            std::lock_guard<std::mutex> lock(sockMutex);
            close(sock);
            sock = -1;
        }
        int status;
        // K exits after it has cleaned up, so unless the folder is kept, its removal has been done
        // by the time this returns.
        while (waitpid(keeper, &status, 0) < 0 && errno == EINTR)
        {
        }
        keeper = -1;
        // Status pipes are closed last, since the waits above still read from them.
        std::lock_guard<std::mutex> lock(bgMutex);
        for (auto& kv : bg)
            if (kv.second.statusFd >= 0)
                close(kv.second.statusFd);
        bg.clear();
    }
};

#endif // WYN_TESTHOST_P_H
