#include "hold.h"

#include "nimosim.h"
#include "testhost.h"

#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until fd is readable; false when timeoutMs passed first.
bool readable(int fd, int timeoutMs)
{
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;)
    {
        pollfd p{fd, POLLIN, 0};
        const int left = static_cast<int>(std::max<int64_t>(0, deadline - nowMs()));
        const int n = poll(&p, 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 && (p.revents & POLLIN);
    }
}

// Everything that can be read now from a non-blocking descriptor.
std::string drain(int fd)
{
    std::string out;
    char buf[4096];
    for (;;)
    {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return out;
    }
}

std::string readLocal(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

struct CHold::Impl
{
    virtual ~Impl() = default;
    // Waits up to timeoutMs for news of held calls; counts them into seen.
    virtual bool wait(int timeoutMs) = 0;
    virtual std::vector<std::string> heldCalls() = 0;
    virtual bool release() = 0;
    int seen = 0;
    bool active = true;
};

namespace
{

// Calls of a host-program stand-in (sim/host/standin.sh): the patterns file makes them wait, each on
// a pipe of its own, and each tells the events pipe that this handle keeps open.
struct StandInHold : CHold::Impl
{
    CTestHost* host; // null: this process runs inside the host
    std::string folder;
    int events = -1;

    StandInHold(CTestHost* h, const std::string& program, const std::vector<std::string>& patterns)
        : host(h), folder("/etc/wyn-sim/hold/" + program)
    {
        std::string list;
        for (const std::string& p : patterns)
            list += p + "\n";
        const std::string setUp = "rm -rf " + shellQuoted(folder) + " && mkdir -p " + shellQuoted(folder) +
                                  " && mkfifo " + shellQuoted(folder + "/events") + " && : > " +
                                  shellQuoted(folder + "/held");
        if (!shell(setUp))
            throw std::runtime_error("CHold: cannot set up " + folder);
        // Read-write: the open does not wait for a writer, and poll never reports a hang-up.
        events = host ? host->openFile(folder + "/events", O_RDWR | O_NONBLOCK)
                      : open((folder + "/events").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // The patterns last: from here on, calls are held.
        if (events < 0 || !write(folder + "/patterns", list))
        {
            if (events >= 0)
                close(events);
            throw std::runtime_error("CHold: cannot hold the calls of " + program);
        }
    }
    ~StandInHold() override
    {
        release();
        if (events >= 0)
            close(events);
    }

    bool shell(const std::string& line)
    {
        if (host)
            return host->shell(line).ok();
        return std::system(("/bin/sh -c " + shellQuoted(line)).c_str()) == 0;
    }
    bool write(const std::string& path, const std::string& text)
    {
        if (host)
            return host->writeFile(path, text);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        return bool(out.flush());
    }
    std::string read(const std::string& path) { return host ? host->readFile(path) : readLocal(path); }

    bool wait(int timeoutMs) override
    {
        if (!readable(events, timeoutMs))
            return false;
        const std::string news = drain(events);
        seen += static_cast<int>(std::count(news.begin(), news.end(), '\n'));
        return true;
    }

    std::vector<std::string> heldCalls() override
    {
        std::vector<std::string> out;
        for (const std::string& line : lines(read(folder + "/held")))
        {
            const size_t blank = line.find(' ');
            out.push_back(blank == std::string::npos ? std::string() : line.substr(blank + 1));
        }
        return out;
    }

    bool release() override
    {
        if (!active)
            return false;
        active = false;
        // No call is held from here on; each held one waits on its own pipe, which opening for
        // writing lets go once the call reads it. A call that is gone (killed with its caller) is
        // passed over.
        return shell("cd " + shellQuoted(folder) +
                     " && rm -f patterns && while read -r p rest; do kill -0 \"$p\" " +
                     "2>/dev/null && timeout 20 sh -c ': > \"$0.fifo\"' \"$p\"; done < held; : > held");
    }
};

// Replies of nimo-sim: its "HoldReplies" switch, and its trace watched for the entries it marks
// "Held".
struct ReplyHold : CHold::Impl
{
    CNimoSim* sim;
    std::string trace;
    int notify = -1;
    off_t offset = 0;
    std::string partial;
    std::vector<std::string> held;

    ReplyHold(CNimoSim& s, const QJsonObject& spec) : sim(&s), trace(s.tracePath())
    {
        if (trace.empty())
            throw std::runtime_error("CHold: nimo-sim was started without its trace");
        notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notify < 0 || inotify_add_watch(notify, trace.c_str(), IN_MODIFY) < 0)
            throw std::runtime_error("CHold: cannot watch " + trace + ": " + std::strerror(errno));
        struct stat st
        {
        };
        offset = stat(trace.c_str(), &st) == 0 ? st.st_size : 0;
        if (!sim->setFault("HoldReplies", spec))
            throw std::runtime_error("CHold: nimo-sim refused HoldReplies");
    }
    ~ReplyHold() override
    {
        release();
        if (notify >= 0)
            close(notify);
    }

    // Reads what the trace gained; true when it held a new held entry.
    bool readNews()
    {
        const int fd = open(trace.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        std::string news;
        char buf[65536];
        for (;;)
        {
            const ssize_t n = pread(fd, buf, sizeof buf, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            news.append(buf, static_cast<size_t>(n));
            offset += n;
        }
        close(fd);
        partial += news;
        bool found = false;
        for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
        {
            const std::string line = partial.substr(0, end);
            if (line.find("\"Held\":true") != std::string::npos)
            {
                held.push_back(line);
                ++seen;
                found = true;
            }
        }
        return found;
    }

    bool wait(int timeoutMs) override
    {
        // What came before the watch saw it.
        if (readNews())
            return true;
        if (!readable(notify, timeoutMs))
            return false;
        drain(notify);
        readNews();
        return true;
    }

    std::vector<std::string> heldCalls() override
    {
        readNews();
        return held;
    }

    bool release() override
    {
        if (!active)
            return false;
        active = false;
        return sim->running() && sim->clearFault("HoldReplies");
    }
};

} // namespace

CHold::CHold() = default;
CHold::CHold(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
CHold::~CHold() = default;
CHold::CHold(CHold&& other) noexcept = default;
CHold& CHold::operator=(CHold&& other) noexcept = default;

CHold CHold::calls(CTestHost& host, const std::string& program, const std::vector<std::string>& patterns)
{
    return CHold(std::make_unique<StandInHold>(&host, program, patterns));
}

CHold CHold::calls(const std::string& program, const std::vector<std::string>& patterns)
{
    return CHold(std::make_unique<StandInHold>(nullptr, program, patterns));
}

CHold CHold::replies(CNimoSim& sim, const QJsonObject& holdReplies)
{
    return CHold(std::make_unique<ReplyHold>(sim, holdReplies));
}

bool CHold::waitHeld(int count, int timeoutMs)
{
    if (!m_impl)
        return false;
    const int64_t deadline = nowMs() + timeoutMs;
    while (m_impl->seen < count)
    {
        const int64_t left = deadline - nowMs();
        if (left <= 0 || !m_impl->wait(static_cast<int>(left)))
            return m_impl->seen >= count;
    }
    return true;
}

int CHold::held()
{
    if (!m_impl)
        return 0;
    while (m_impl->wait(0))
    {
    }
    return m_impl->seen;
}

std::vector<std::string> CHold::heldCalls()
{
    return m_impl ? m_impl->heldCalls() : std::vector<std::string>();
}

bool CHold::release()
{
    return m_impl && m_impl->release();
}

bool CHold::holding() const
{
    return m_impl && m_impl->active;
}
