// Test helper: runs the controller stand-in nimo-sim for one test, switches its faults
// and reads its state back.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class CTestHost;

class CNimoSim
{
public:
    struct Options
    {
        std::string seed;     // default: the built-in default seed
        std::string stateDir; // as nimo-sim sees it; required
        std::string mountDir; // default: /vmfs/devices/char/vmkdriver (inside a test host)
        int devices = 0;      // 0: as the seed says
        int httpsPort = -1;   // -1: no HTTPS; 0: any free port
        std::vector<std::string> extraArgs;
        // Every journal entry is also written, as it happens, to tracePath() (a CHold of replies
        // waits on it).
        bool trace = false;
    };
    // Starts a command in the background (for example inside a test host) and gives its pid.
    using Launcher =
        std::function<bool(const std::vector<std::string>& argv, pid_t& pid, std::string& error)>;
    // Maps a path as nimo-sim sees it to the path the test reads and writes.
    using PathMap = std::function<std::string(const std::string&)>;

    CNimoSim() = default;
    ~CNimoSim();
    CNimoSim(const CNimoSim&) = delete;
    CNimoSim& operator=(const CNimoSim&) = delete;

    static std::string binaryPath();
    static std::string defaultSeed();
    // Root, /dev/fuse and the built binary; why says what is missing.
    static bool available(std::string* why = nullptr);

    // Starts nimo-sim as a child of this process and waits until its devices are mounted.
    // Outside a test host a mount folder must be given.
    bool start(const Options& options, std::string* error = nullptr, int timeoutMs = 20000);
    // Starts nimo-sim inside a test host (paths in options are the host's); state files are
    // read and written through the host. Inside a host (this one, or the host the test runs in),
    // nimo-sim presents inserted virtual media there (sim/nimo/README.md).
    bool start(CTestHost& host, const Options& options, std::string* error = nullptr, int timeoutMs = 20000);
    // The same through a launcher; pathMap turns nimo-sim's paths into the test's.
    bool start(const Options& options, const Launcher& launcher, const PathMap& pathMap,
               std::string* error = nullptr, int timeoutMs = 20000);

    // Writes faults.json (read by nimo-sim before each request); an empty object clears them.
    bool setFaults(const QJsonObject& faults);
    // One switch set (or replaced) beside the others set through this object, or taken away.
    bool setFault(const QString& name, const QJsonValue& value);
    bool clearFault(const QString& name);
    // The trace file as the test sees it; "" when the stand-in was not started with Options::trace.
    std::string tracePath() const { return m_tracePath; }
    // Asks for a state dump and reads it back: {"Tree", "Blobs", "HealthLog", "Journal"}.
    QJsonObject dump(int timeoutMs = 10000);
    // How many Redfish requests the journal holds so far (tunnel and HTTPS), from a fresh dump.
    int redfishRequestCount(int timeoutMs = 10000);
    // The Redfish requests of the journal so far, as "METHOD path status" lines, from a fresh dump.
    QStringList redfishRequests(int timeoutMs = 10000);
    // SIGTERM, then SIGKILL after the time-out; the mount goes away with the process.
    bool stop(int timeoutMs = 10000);

    std::string devicePath(int index) const; // as the test (or the host) sees it
    std::string statePath(const std::string& file) const;
    pid_t pid() const { return m_pid; }
    int httpsPort() const { return m_httpsPort; }
    bool running() const { return m_pid > 0; }

private:
    bool waitReady(int timeoutMs, std::string* error);
    std::string readState(const std::string& file, bool* ok = nullptr) const;
    bool writeState(const std::string& file, const std::string& content);
    std::string outside(const std::string& insidePath) const;

    Options m_opt;
    PathMap m_map;
    pid_t m_pid = -1;
    bool m_child = false;
    bool m_directLaunch = false;
    int m_httpsPort = -1;
    int m_dumpSeen = 0;
    CTestHost* m_host = nullptr;
    int m_hostId = -1;
    QJsonObject m_faults;
    std::string m_tracePath;
};
