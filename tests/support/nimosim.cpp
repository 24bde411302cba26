/*
 * Runs one nimo-sim process and talks to it through files in its state folder. Starting stops an
 * earlier process, removes the old ready.json, launches the program and polls until it is ready.
 * From then on m_host decides the route: when set, files and signals go through the test host,
 * otherwise through mapped local paths and m_pid. Faults are pushed by rewriting faults.json
 * whole; state is pulled by a numbered dump request, on which the journal queries build.
 */
#include "nimosim.h"
#include "testhost.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

bool exists(const std::string& p)
{
    struct stat st
    {
    };
    return stat(p.c_str(), &st) == 0;
}

// Writes beside the target and renames over it, so a process polling the file sees the old content
// or the new, never half of it. The result of fclose counts too, because buffered bytes may fail
// only when they are flushed there.
bool writeAtomic(const std::string& path, const QByteArray& data)
{
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data.constData(), 1, size_t(data.size()), f) == size_t(data.size());
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

CNimoSim::~CNimoSim()
{
    stop();
}

std::string CNimoSim::binaryPath()
{
    return std::string(WYN_BINARY_DIR) + "/sim/nimo/nimo-sim";
}
std::string CNimoSim::defaultSeed()
{
    return std::string(WYN_SOURCE_DIR) + "/sim/nimo/seeds/default";
}

bool CNimoSim::available(std::string* why)
{
    std::string reason;
    if (geteuid() != 0)
        reason = "needs root";
    else if (access("/dev/fuse", R_OK | W_OK) != 0)
        reason = "needs /dev/fuse";
    else if (access(binaryPath().c_str(), X_OK) != 0)
        reason = "nimo-sim is not built (" + binaryPath() + ")";
    if (why)
        *why = reason;
    return reason.empty();
}

std::string CNimoSim::readState(const std::string& file, bool* ok) const
{
    // The host takes nimo-sim's own path; statePath() below has already mapped it to the test's
    // view.
    if (m_host)
        return m_host->readFile(m_opt.stateDir + "/" + file, ok);
    std::ifstream in(statePath(file), std::ios::binary);
    if (ok)
        *ok = bool(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool CNimoSim::writeState(const std::string& file, const std::string& content)
{
    if (m_host)
        return m_host->writeFile(m_opt.stateDir + "/" + file, content);
    return writeAtomic(statePath(file), QByteArray::fromStdString(content));
}

// Missing, empty or half-written text gives a null document, whose object() and array() are empty.
// The polling loops rely on this to read "not there yet" without an error path.
static QJsonDocument parse(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text));
}

std::string CNimoSim::outside(const std::string& insidePath) const
{
    return m_map ? m_map(insidePath) : insidePath;
}

std::string CNimoSim::devicePath(int index) const
{
    std::string dir = m_opt.mountDir.empty() ? "/vmfs/devices/char/vmkdriver" : m_opt.mountDir;
    return outside(dir + "/cvnnimo-d0ccb" + std::to_string(index));
}

std::string CNimoSim::statePath(const std::string& file) const
{
    return outside(m_opt.stateDir + "/" + file);
}

static std::vector<std::string> commandLine(const CNimoSim::Options& o)
{
    std::vector<std::string> argv{CNimoSim::binaryPath(), "--state", o.stateDir, "--exit-with-parent"};
    if (!o.seed.empty())
        argv.insert(argv.end(), {"--seed", o.seed});
    if (!o.mountDir.empty())
        argv.insert(argv.end(), {"--mount", o.mountDir});
    // Zero devices leaves the choice to the seed. The port differs: 0 is passed on as "any free
    // port", and only a negative value leaves HTTPS off.
    if (o.devices > 0)
        argv.insert(argv.end(), {"--devices", std::to_string(o.devices)});
    if (o.httpsPort >= 0)
        argv.insert(argv.end(), {"--https-port", std::to_string(o.httpsPort)});
    // Inside a test host, inserted virtual media appear in that host.
    if (CTestHost::insideHost())
        argv.push_back("--host-media");
    argv.insert(argv.end(), o.extraArgs.begin(), o.extraArgs.end());
    return argv;
}

bool CNimoSim::start(const Options& options, std::string* error, int timeoutMs)
{
    // Made before the fork: the child only opens it.
    const std::string trace = options.trace ? options.stateDir + "/trace.log" : std::string();
    Launcher direct = [trace](const std::vector<std::string>& argv, pid_t& pid, std::string& err)
    {
        pid = fork();
        if (pid < 0)
        {
            err = std::strerror(errno);
            return false;
        }
        if (pid == 0)
        {
            if (!trace.empty())
            {
                const int fd = open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
                if (fd >= 0)
                    dup2(fd, 2);
                setenv("NIMO_SIM_TRACE", "1", 1);
            }
            std::vector<char*> a;
            for (const auto& s : argv)
                a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process; waitReady() then reports the raw wait status, 32512
            // for exit code 127.
            _exit(127);
        }
        return true;
    };
    if (options.mountDir.empty() && !CTestHost::insideHost())
    {
        // Outside a test host the default mount point would be the machine's own.
        if (error)
            *error = "a mount folder is needed outside a test host";
        return false;
    }
    // Tells the launcher overload that the pid will be a child of this process, so waitpid works
    // on it. A caller's own launcher gives no such promise, so the flag holds for this one call.
    m_directLaunch = true;
    bool ok = start(options, direct, nullptr, error, timeoutMs);
    m_directLaunch = false;
    // Set after the call, because the inner start() runs stop(), which clears m_tracePath.
    if (ok)
        m_tracePath = trace;
    return ok;
}

bool CNimoSim::start(const Options& options, const Launcher& launcher, const PathMap& pathMap,
                     std::string* error, int timeoutMs)
{
    stop();
    m_opt = options;
    m_map = pathMap;
    m_child = false;
    m_dumpSeen = 0;
    std::string err;
    if (m_opt.stateDir.empty())
        err = "no state folder";
    else if (!available(&err))
    {
    }
    else
    {
        mkdir(outside(m_opt.stateDir).c_str(), 0755);
        // A ready.json left by an earlier run in the same folder would make waitReady() succeed
        // too early.
        unlink(statePath("ready.json").c_str());
        m_child = m_directLaunch;
        if (launcher(commandLine(m_opt), m_pid, err) && waitReady(timeoutMs, &err))
            return true;
        stop();
    }
    if (error)
        *error = err;
    m_pid = -1;
    return false;
}

bool CNimoSim::start(CTestHost& host, const Options& options, std::string* error, int timeoutMs)
{
    stop();
    m_opt = options;
    m_map = nullptr;
    m_child = false;
    std::string err;
    if (m_opt.stateDir.empty())
        err = "no state folder";
    else if (access(binaryPath().c_str(), X_OK) != 0)
        err = "nimo-sim is not built (" + binaryPath() + ")";
    else
    {
        m_host = &host;
        host.makeDir(m_opt.stateDir);
        host.remove(m_opt.stateDir + "/ready.json");
        std::vector<std::string> argv = commandLine(m_opt);
        // In the host the process is started through CTestHost, which keeps its id and ends it in
        // stop(). commandLine() puts this option in every command line, so the search finds it.
        argv.erase(std::find(argv.begin(), argv.end(), std::string("--exit-with-parent")));
        argv.push_back("--host-media"); // inserted images appear in the host
        CTestHost::RunOptions run;
        if (options.trace)
            run.env["NIMO_SIM_TRACE"] = "1";
        m_hostId = host.start(argv, run);
        if (m_hostId < 0)
            err = host.lastError();
        else
        {
            // With a host, m_pid only mirrors the host's id so that running() and dump() see a
            // started process. It is not a pid to signal; stop() goes by m_hostId.
            m_pid = m_hostId;
            if (waitReady(timeoutMs, &err))
            {
                if (options.trace)
                    m_tracePath = host.errorOutputPath(m_hostId);
                return true;
            }
            // Read before stop() below, which forgets the id.
            err += "; output: " + host.errorOutput(m_hostId);
        }
        stop();
    }
    if (error)
        *error = err;
    return false;
}

bool CNimoSim::waitReady(int timeoutMs, std::string* error)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (m_child)
        {
            int status = 0;
            // This call reaps the child, so its pid may be reused at once. Clearing m_pid keeps
            // the stop() that follows from signalling a stranger.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_pid = -1;
                if (error)
                    *error = "nimo-sim exited before it was ready (status " + std::to_string(status) + ")";
                return false;
            }
        }
        if (m_host && !m_host->isRunning(m_hostId))
        {
            if (error)
                *error = "nimo-sim exited before it was ready";
            return false;
        }
        // Both signs are needed: ready.json must parse as an object, and the first device must
        // show at its path. A missing or unfinished file just means another round 20 ms later.
        QJsonDocument ready = parse(readState("ready.json"));
        bool device = m_host ? m_host->exists(devicePath(0)) : exists(devicePath(0));
        if (ready.isObject() && device)
        {
            // Without an HttpsPort member the port stays -1, the same value as for no HTTPS.
            m_httpsPort = ready.object().value("HttpsPort").toInt(-1);
            return true;
        }
        sleepMs(20);
    }
    if (error)
        *error = "nimo-sim did not get ready in time";
    return false;
}

bool CNimoSim::setFaults(const QJsonObject& faults)
{
    // Remembered because the file is replaced whole: setFault() and clearFault() change a copy of
    // this set and write all of it again. Neither start() nor stop() resets it.
    m_faults = faults;
    return writeState("faults.json", QJsonDocument(faults).toJson(QJsonDocument::Compact).toStdString());
}

bool CNimoSim::setFault(const QString& name, const QJsonValue& value)
{
    QJsonObject faults = m_faults;
    faults[name] = value;
    return setFaults(faults);
}

bool CNimoSim::clearFault(const QString& name)
{
    QJsonObject faults = m_faults;
    faults.remove(name);
    return setFaults(faults);
}

QJsonObject CNimoSim::dump(int timeoutMs)
{
    QJsonObject out;
    if (m_pid <= 0)
        return out;
    // The number of the last finished dump, 0 when there was none. Only a higher one answers this
    // request: with 3 here, the loop waits for 4 or more, so an older dump is never taken for the
    // new one.
    int before = parse(readState("dump-done.json")).object().value("Dump").toInt(0);
    writeState("dump-request", "dump\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int now = parse(readState("dump-done.json")).object().value("Dump").toInt(0);
        if (now > before)
        {
            m_dumpSeen = now;
            // The four files are read only after the number has risen. On a time-out the object
            // stays empty, so the journal queries then give 0 or an empty list, just as for an
            // empty journal.
            out["Tree"] = parse(readState("redfish.json")).object();
            out["Blobs"] = parse(readState("blobs.json")).object();
            out["HealthLog"] = parse(readState("healthlog.json")).object();
            out["Journal"] = parse(readState("journal.json")).array();
            return out;
        }
        sleepMs(10);
    }
    return out;
}

bool CNimoSim::stop(int timeoutMs)
{
    m_tracePath.clear();
    if (m_host)
    {
        // True here means the process ended by itself or by SIGTERM, not by a harder signal.
        // Below, true likewise means it went within the time-out or was not running.
        CTestHost::Result r = m_host->stop(m_hostId, SIGTERM, timeoutMs);
        m_host = nullptr;
        m_hostId = -1;
        m_pid = -1;
        return r.signal == 0 || r.signal == SIGTERM;
    }
    if (m_pid <= 0)
        return true;
    kill(m_pid, SIGTERM);
    bool gone = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // A child that has ended stays a zombie and still answers kill(pid, 0), so it has to be
        // reaped to be seen as gone. For a process that is not our child, ESRCH is the only sign.
        if (m_child)
        {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            {
                gone = true;
                break;
            }
        }
        else if (kill(m_pid, 0) != 0 && errno == ESRCH)
        {
            gone = true;
            break;
        }
        sleepMs(10);
    }
    if (!gone)
    {
        kill(m_pid, SIGKILL);
        if (m_child)
            waitpid(m_pid, nullptr, 0);
        // A killed FUSE server leaves its mount behind outside a private namespace.
        std::string dir = m_opt.mountDir.empty() ? "/vmfs/devices/char/vmkdriver" : m_opt.mountDir;
        umount2(outside(dir).c_str(), MNT_DETACH);
    }
    m_pid = -1;
    return gone;
}

int CNimoSim::redfishRequestCount(int timeoutMs)
{
    int n = 0;
    // The journal also holds entries without a Redfish object; those are not counted.
    for (const QJsonValue& entry : dump(timeoutMs)["Journal"].toArray())
        if (!entry.toObject()["Redfish"].toObject().isEmpty())
            ++n;
    return n;
}

QStringList CNimoSim::redfishRequests(int timeoutMs)
{
    QStringList out;
    for (const QJsonValue& v : dump(timeoutMs)["Journal"].toArray())
    {
        const QJsonObject r = v.toObject()["Redfish"].toObject();
        // One entry becomes a line such as "GET /redfish/v1/ 200"; a missing status reads as 0.
        if (!r.isEmpty())
            out << r["Method"].toString() + " " + r["Path"].toString() + " " +
                       QString::number(r["Status"].toInt());
    }
    return out;
}
