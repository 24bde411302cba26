#include "installedwyn.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

// Text that is no JSON object, an empty string included, gives an empty object, which callers
// treat as missing.
QJsonObject parse(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

std::string json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson().toStdString();
}

// Makes one shell word of any text: a single quote closes the quoting, is added escaped, and opens
// it again, so it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The form in which resource compares paths: "/redfish/v1/Systems/" and "/redfish/v1/systems" both
// give the latter.
std::string lowerPath(const QString& path)
{
    QString p = path.toLower().trimmed();
    while (p.endsWith('/'))
        p.chop(1);
    return p.toStdString();
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The search moves on by the
// length of what, which must therefore not be empty.
size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Drops blanks and line feeds only; tabs stay, unlike in withoutBlanks.
std::string withoutSpacesAndBreaks(std::string text)
{
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }),
               text.end());
    return text;
}

// The install staged outside the host (the build tree is read-only inside) and copied in.
const char kInstallCommand[] = "cmake --install " WYN_BINARY_DIR " --prefix /opt/wyn";

} // namespace

// ---------------------------------------------------------------------------------------------
// CInstalledWyn

CInstalledWyn::CInstalledWyn(const Options& options) : m_options(options) {}

CInstalledWyn::~CInstalledWyn() = default;

// With a test host the work goes to installWyn; a null testHost() means the test itself runs
// inside one.
bool CInstalledWyn::install()
{
    if (CTestHost* host = testHost())
        return installWyn(*host);
    // Inside the host: the install manifest cannot be written into the read-only build tree; the
    // files are in place all the same.
    std::system((std::string("rm -rf /tmp/inst && DESTDIR=/tmp/inst ") + kInstallCommand +
                 " > /tmp/inst.log 2>&1; cp -a /tmp/inst/opt/wyn /opt/")
                    .c_str());
    // The command's exit status says nothing here, because the manifest step fails even in a good
    // install. An installed settings page is the sign of success.
    if (!exists(InitialSettings))
    {
        ADD_FAILURE() << kInstallCommand << " failed: " << readFile("/tmp/inst.log");
        return false;
    }
    return true;
}

bool CInstalledWyn::useRealRpm()
{
    const CTestHost::Result r =
        shell("for f in /usr/local/sbin/rpm /usr/local/bin/rpm /usr/sbin/rpm /usr/bin/rpm; do "
              "grep -qs 'wyn-sim stand-in' $f && rm -f $f; done; "
              "[ -e /usr/bin/rpm ] || cp /usr/lib/wyn-sim/real/rpm /usr/bin/rpm");
    if (!r.ok())
        ADD_FAILURE() << "Debian's rpm is not installed (scripts/setup): " << r.describe();
    return r.ok();
}

// Makes the test's own copy of the default seed at the first call and returns the same folder
// later, so changes add up. A failed copy leaves m_seeded false, and the next call tries again.
// Callers must check for an empty result before they build paths from it.
std::string CInstalledWyn::seedDir()
{
    if (!m_seeded)
    {
        remove(m_options.seedDir);
        if (!copyIn(CNimoSim::defaultSeed(), m_options.seedDir))
        {
            ADD_FAILURE() << "the seed was not copied to " << m_options.seedDir;
            return std::string();
        }
        m_seeded = true;
    }
    return m_options.seedDir;
}

// Writes the resource as index.json in a folder named by its path: "/redfish/v1/Systems/" goes to
// redfish/v1/Systems/index.json under the seed. The path needs its leading slash, as it is joined
// to the seed directly.
bool CInstalledWyn::seedResource(const QString& odataPath, const QJsonObject& body)
{
    const std::string seed = seedDir();
    QString relative = odataPath;
    while (relative.endsWith('/'))
        relative.chop(1);
    const std::string folder = seed + relative.toStdString();
    // The check for an empty seed comes first; without it the folder would be made at the root of
    // the file system.
    return !seed.empty() && makeDir(folder) && writeFile(folder + "/index.json", json(body));
}

// Merges at the top level only: a nested object among members replaces the old one whole, and
// members not named keep their values.
bool CInstalledWyn::setController(const QJsonObject& members)
{
    const std::string seed = seedDir();
    if (seed.empty())
        return false;
    QJsonObject controller = parse(readFile(seed + "/controller.json"));
    for (auto it = members.begin(); it != members.end(); ++it)
        controller[it.key()] = it.value();
    return writeFile(seed + "/controller.json", json(controller));
}

bool CInstalledWyn::setSecurityState(int state)
{
    return setController({{"SecurityState", state}});
}

// Port 0 asks for HTTPS and -1 turns it off.
bool CInstalledWyn::startSim(bool https)
{
    CNimoSim::Options o;
    o.httpsPort = https ? 0 : -1;
    return startSim(o);
}

// Takes the options by value because it fills in the gaps: the state folder, and the seed if this
// object has made one. A seed given by the caller wins over the seeded copy.
bool CInstalledWyn::startSim(CNimoSim::Options o)
{
    if (o.stateDir.empty())
        o.stateDir = m_options.simState;
    if (o.seed.empty() && m_seeded)
        o.seed = m_options.seedDir;
    // Forced on, as holdReplies learns from the trace when a reply is held.
    o.trace = true;
    // A restarted stand-in counts its dumps from 1 again: the count of an earlier run would make
    // dump() wait for a number that never comes.
    remove(o.stateDir + "/dump-done.json");
    std::string error;
    if (!launchSim(o, error))
    {
        ADD_FAILURE() << "nimo-sim did not start: " << error;
        return false;
    }
    // Goes through readFile and writeFile, so the same step works in a test host and in place. An
    // empty authority file counts as a failed start.
    const std::string ca = readFile(o.stateDir + "/ca.pem");
    if (ca.empty() || !writeFile("/etc/nimo-ca.pem", ca))
    {
        ADD_FAILURE() << "nimo-sim's certificate authority was not put in place";
        return false;
    }
    return true;
}

// Takes a fresh dump at each call, so the result is the state at that moment. Case and trailing
// slashes do not matter; an unknown path gives an empty object.
QJsonObject CInstalledWyn::resource(const QString& path)
{
    const QJsonObject tree = sim.dump()["Tree"].toObject();
    const std::string wanted = lowerPath(path);
    for (auto it = tree.begin(); it != tree.end(); ++it)
        if (lowerPath(it.key()) == wanted)
            return it.value().toObject();
    return QJsonObject();
}

// Picks the journal entries that have a "Redfish" member, in journal order, and copies the time of
// the outer entry into each, since only the inner object is returned.
std::vector<QJsonObject> CInstalledWyn::redfishJournal()
{
    std::vector<QJsonObject> out;
    for (const QJsonValue& v : sim.dump()["Journal"].toArray())
    {
        const QJsonObject e = v.toObject();
        if (e.contains("Redfish"))
        {
            QJsonObject r = e["Redfish"].toObject();
            r["TimeMs"] = e["TimeMs"];
            out.push_back(r);
        }
    }
    return out;
}

// An empty method selects every request. Each line reads like "GET /redfish/v1 200"; entries
// without a "Method" are left out.
QStringList CInstalledWyn::requests(const QString& method)
{
    QStringList out;
    for (const QJsonObject& r : redfishJournal())
        if (r.contains("Method") && (method.isEmpty() || r["Method"].toString() == method))
            out << r["Method"].toString() + " " + r["Path"].toString() + " " +
                       QString::number(r["Status"].toInt());
    return out;
}

// Starts from the installed initial values and lays members over them, so a test names only what
// differs. This needs install() first. Here record is a file name with its ending, whereas
// record() below adds ".json" itself.
bool CInstalledWyn::seedRecord(const std::string& record, const std::string& initialValues,
                               const QJsonObject& members)
{
    QJsonObject page = parse(readFile(initialValues));
    if (page.isEmpty())
    {
        ADD_FAILURE() << "no initial values installed at " << initialValues;
        return false;
    }
    for (auto it = members.begin(); it != members.end(); ++it)
        page[it.key()] = it.value();
    return makeDir(RecordsDir) && writeFile(RecordsDir + record, json(page));
}

// Stops at the first failure: the settings are not written when the main record could not be.
bool CInstalledWyn::seedRecords(const QJsonObject& main, const QJsonObject& settings)
{
    return seedRecord("CWYNData.json", InitialMain, main) &&
           seedRecord("CWYNSettingsData.json", InitialSettings, settings);
}

std::string CInstalledWyn::record(const std::string& name)
{
    return readFile(RecordsDir + name + ".json");
}

// The pattern is left unquoted so that the shell expands it. Matching files are joined in the
// order of their names, and no match gives an empty string.
std::string CInstalledWyn::logs(const std::string& pattern)
{
    return shell(std::string("cat ") + LogDir + pattern + " 2>/dev/null").out;
}

// Compares without blanks and line feeds on both sides, so a message that the log wraps over
// several lines is still found.
bool CInstalledWyn::logsHave(const std::string& message, const std::string& pattern)
{
    return withoutSpacesAndBreaks(logs(pattern)).find(withoutSpacesAndBreaks(message)) != std::string::npos;
}

// Looks for the exact text, blanks included, unlike logsHave, and reads the logs again at each
// try. The count covers all matching files from their start, so lines of earlier runs count too.
bool CInstalledWyn::waitForLog(const std::string& text, size_t times, int timeoutMs,
                               const std::string& pattern)
{
    return waitFor([&]() { return countOf(logs(pattern), text) >= times; }, timeoutMs);
}

CTestHost::Result CInstalledWyn::wyn(const std::vector<std::string>& arguments,
                                     const CTestHost::RunOptions& options)
{
    std::vector<std::string> argv{Program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, options);
}

CTestHost::Result CInstalledWyn::wyn(const std::vector<std::string>& arguments, int timeoutMs)
{
    CTestHost::RunOptions options;
    options.timeoutMs = timeoutMs;
    return wyn(arguments, options);
}

// A null testHost() selects the variant for a test that runs inside its host.
CHold CInstalledWyn::holdCalls(const std::string& program, const std::vector<std::string>& patterns)
{
    if (CTestHost* host = testHost())
        return CHold::calls(*host, program, patterns);
    return CHold::calls(program, patterns);
}

CHold CInstalledWyn::holdReplies(const QJsonObject& holdReplies)
{
    return CHold::replies(sim, holdReplies);
}

std::string CInstalledWyn::otherClient(const std::string& method, const QString& path,
                                       const std::string& body)
{
    // The controller's administrator of the default seed (sim/nimo/seeds).
    std::vector<std::string> argv = {
        "curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-u", "admin:nimo-admin-pass", "-X", method};
    if (!body.empty())
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body});
    argv.push_back("https://127.0.0.1:" + std::to_string(sim.httpsPort()) + path.toStdString());
    return run(argv).out;
}

CTestHost::Result CInstalledWyn::shell(const std::string& commandLine)
{
    return run({"/bin/sh", "-c", commandLine});
}

// ---------------------------------------------------------------------------------------------
// CWynHost

CWynHost::CWynHost() : CWynHost(Options()) {}

CWynHost::CWynHost(const Options& options) : CInstalledWyn(options) {}

CWynHost::CWynHost(const Options& options, const CTestHost::Options& hostOptions)
    : CInstalledWyn(options), host(hostOptions)
{
}

// The stand-in runs in the host, which goes away before the base's members.
CWynHost::~CWynHost()
{
    sim.stop();
}

// A failed start is reported but does not end the test; the id is returned as it came.
int CWynHost::startWyn(const std::vector<std::string>& arguments, const CTestHost::RunOptions& options)
{
    std::vector<std::string> argv{Program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int id = host.start(argv, options);
    EXPECT_GT(id, 0) << host.lastError();
    return id;
}

// Asks the process to end with SIGUSR1 and waits for it. True means that it ended in time,
// whatever its exit code. If the signal could not be sent, exitCode is left untouched.
bool CWynHost::stopWyn(int id, int* exitCode, int timeoutMs)
{
    if (!host.signal(id, SIGUSR1))
        return false;
    const CTestHost::Result ended = host.wait(id, timeoutMs);
    if (exitCode)
        *exitCode = ended.exitCode;
    return !ended.timedOut;
}

std::string CWynHost::readFile(const std::string& path, bool* ok)
{
    return host.readFile(path, ok);
}

bool CWynHost::writeFile(const std::string& path, const std::string& content)
{
    return host.writeFile(path, content);
}

bool CWynHost::makeDir(const std::string& path)
{
    return host.makeDir(path);
}

bool CWynHost::exists(const std::string& path)
{
    return host.exists(path);
}

bool CWynHost::remove(const std::string& path)
{
    return host.remove(path);
}

bool CWynHost::copyIn(const std::string& machinePath, const std::string& path)
{
    return host.copyIn(machinePath, path);
}

CTestHost::Result CWynHost::run(const std::vector<std::string>& argv, const CTestHost::RunOptions& options)
{
    return host.run(argv, options);
}

bool CWynHost::launchSim(const CNimoSim::Options& options, std::string& error)
{
    return sim.start(host, options, &error);
}

// ---------------------------------------------------------------------------------------------
// CWynHere

CWynHere::CWynHere() : CWynHere(Options()) {}

// The failure does not stop the construction, so a test made outside a host goes on and would work
// on the machine's real files.
CWynHere::CWynHere(const Options& options) : CInstalledWyn(options)
{
    if (!CTestHost::insideHost())
        ADD_FAILURE() << "CWynHere works on this process's own files: only inside a test host";
}

CWynHere::~CWynHere() = default;

// For a file that cannot be opened the text is empty and ok is false; ok tells it apart from a
// file that is empty.
std::string CWynHere::readFile(const std::string& path, bool* ok)
{
    std::ifstream in(path, std::ios::binary);
    if (ok)
        *ok = bool(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes the missing parent folders first. The flush before the check matters: a write error, such
// as a full disk, may show only when the buffer is written out.
bool CWynHere::writeFile(const std::string& path, const std::string& content)
{
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return bool(out.flush());
}

bool CWynHere::makeDir(const std::string& path)
{
    return QDir().mkpath(QString::fromStdString(path));
}

bool CWynHere::exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Works on files and whole folders alike and counts a missing path as success. The "--" keeps a
// name with a leading dash from being read as an option.
bool CWynHere::remove(const std::string& path)
{
    return std::system(("rm -rf -- " + shellQuoted(path)).c_str()) == 0;
}

// The target is removed first because cp -a into an existing folder would put the source inside
// it, as seed/seed, instead of replacing it.
bool CWynHere::copyIn(const std::string& machinePath, const std::string& path)
{
    return std::system(("rm -rf -- " + shellQuoted(path) + " && mkdir -p -- \"$(dirname " +
                        shellQuoted(path) + ")\" && cp -a -- " + shellQuoted(machinePath) + " " +
                        shellQuoted(path))
                           .c_str()) == 0;
}

CTestHost::Result CWynHere::run(const std::vector<std::string>& argv, const CTestHost::RunOptions& options)
{
    CTestHost::Result r;
    if (argv.empty())
    {
        r.error = "empty command";
        return r;
    }
    // Memory files rather than pipes: a child that writes much cannot block on a full pipe while
    // this process only waits for its end. The close-on-exec flag keeps these descriptors from the
    // child, whose copies made by dup2 do not carry it.
    const int in = memfd_create("wyn-here-stdin", MFD_CLOEXEC);
    const int out = memfd_create("wyn-here-stdout", MFD_CLOEXEC);
    const int err = memfd_create("wyn-here-stderr", MFD_CLOEXEC);
    if (in < 0 || out < 0 || err < 0 ||
        write(in, options.stdinText.data(), options.stdinText.size()) !=
            static_cast<ssize_t>(options.stdinText.size()) ||
        lseek(in, 0, SEEK_SET) != 0)
    {
        r.error = std::string("memfd: ") + std::strerror(errno);
        for (int fd : {in, out, err})
            if (fd >= 0)
                close(fd);
        return r;
    }
    // The child's environment: this process's, with the options' changes.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e)
    {
        const char* eq = std::strchr(*e, '=');
        if (eq)
            env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    // Comes second so that a variable named in the options replaces the inherited one of the same
    // name.
    for (const auto& kv : options.env)
        env[kv.first] = kv.second;
    std::vector<std::string> envText;
    for (const auto& kv : env)
        envText.push_back(kv.first + "=" + kv.second);
    // These pointers lead into argv and envText, so both must be complete and stay unchanged until
    // the exec. All of it is built before the fork because allocating memory in the child of a
    // threaded process could deadlock.
    std::vector<char*> args, envp;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : envText)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string cwd = options.cwd.empty() ? "/" : options.cwd;

    const pid_t pid = fork();
    if (pid < 0)
    {
        r.error = std::string("fork: ") + std::strerror(errno);
        for (int fd : {in, out, err})
            close(fd);
        return r;
    }
    if (pid == 0)
    {
        // The child leads a process group of its own, so that a timeout can kill it together with
        // what it started. Parent and child both set the group; whichever runs first, it exists
        // before the kill.
        setpgid(0, 0);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A folder that cannot be entered shows as exit code 126 and a program that cannot be run
        // as 127. Both still count as started, since the fork worked.
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    r.started = true;
    // The end is an event of its own (a pidfd), not a poll by the clock.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = true;
    // With a timeout of zero or less, or without a pidfd, waitpid below waits with no limit.
    if (pidfd >= 0 && options.timeoutMs > 0)
    {
        pollfd p{pidfd, POLLIN, 0};
        int n;
        while ((n = poll(&p, 1, options.timeoutMs)) < 0 && errno == EINTR)
        {
        }
        ended = n > 0;
    }
    if (!ended)
    {
        r.timedOut = true;
        // The negative number addresses the whole group.
        kill(-pid, SIGKILL);
    }
    int status = 0;
    // Also needed after the kill: it collects the ended child, which would otherwise stay as a
    // zombie, and gives the status for exitCode or signal.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (pidfd >= 0)
        close(pidfd);
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    auto readBack = [](int fd)
    {
        std::string text;
        char buf[65536];
        off_t at = 0;
        // pread starts from offset 0 on its own, as the child's writes have left the shared
        // position at the end.
        for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
            text.append(buf, static_cast<size_t>(n));
        return text;
    };
    r.out = readBack(out);
    r.err = readBack(err);
    for (int fd : {in, out, err})
        close(fd);
    return r;
}

bool CWynHere::launchSim(const CNimoSim::Options& options, std::string& error)
{
    return sim.start(options, &error);
}

// ---------------------------------------------------------------------------------------------
// The helpers kept for older tests

bool installWyn(CTestHost& host)
{
    // DESTDIR goes before the prefix, so the files land in stage/opt/wyn. The log lies beside the
    // stage folder because the shell opens it before cmake has made that folder.
    const std::string stage = host.baseDir() + "/stage";
    const std::string command = "DESTDIR=" + stage + " " + kInstallCommand + " > " + stage + ".log 2>&1";
    if (std::system(command.c_str()) != 0 || !host.copyIn(stage + "/opt/wyn", "/opt/wyn"))
    {
        ADD_FAILURE() << "cmake --install failed: " << command;
        return false;
    }
    return true;
}

// Uses options.stateDir as given and does not fill it in, unlike CInstalledWyn::startSim. Tracing
// is switched on in the copy whatever the caller chose.
bool startNimoSim(CTestHost& host, CNimoSim& sim, const CNimoSim::Options& options)
{
    std::string error;
    CNimoSim::Options o = options;
    o.trace = true;
    if (!sim.start(host, o, &error))
    {
        ADD_FAILURE() << "nimo-sim did not start: " << error;
        return false;
    }
    return host.shell("cp " + options.stateDir + "/ca.pem /etc/nimo-ca.pem").ok();
}

bool startNimoSim(CNimoSim& sim, const CNimoSim::Options& options)
{
    std::string error;
    CNimoSim::Options o = options;
    o.trace = true;
    if (!sim.start(o, &error))
    {
        ADD_FAILURE() << "nimo-sim did not start: " << error;
        return false;
    }
    return std::system(("cp " + options.stateDir + "/ca.pem /etc/nimo-ca.pem").c_str()) == 0;
}

// Checks before each sleep and once more at the end, so a timeout of 0 still gives one try. With
// 500 the checks come at about 0, 200, 400 and 600 ms; the time spent in done itself is not
// counted.
bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 200)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
}

std::string withoutBlanks(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        // The cast is needed because isspace is undefined for negative values, which a plain char
        // can hold for bytes outside ASCII.
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += c;
    }
    return out;
}
