// The one host of the end-to-end tests: `wyn` installed as a host gets it, nimo-sim as its
// controller, and the steps every such test takes (seed the controller, set its security state,
// write the agent's records as an earlier run left them, run `wyn`, read back what it left, hold a
// stand-in at a point).
//
//   TEST(Status, ReportsTheMode) {
//     WYN_REQUIRE_TEST_HOST();
//     CWynHost h;                                   // a fresh test host (testhost.h)
//     ASSERT_TRUE(h.install());
//     ASSERT_TRUE(h.seedResource("/redfish/v1/UpdateService/UpdateTaskQueue/1", item));
//     ASSERT_TRUE(h.startSim());
//     ASSERT_TRUE(h.seedRecords({{"Mode", "Automatic"}}));
//     const CTestHost::Result r = h.wyn({"-status"});
//     EXPECT_EQ(r.exitCode, 0) << r.describe() << h.logs();
//   }
//
// CWynHost makes its own test host and works in it from outside; CWynHere is the same for a test
// whose body runs inside its host (WYN_RUN_IN_TEST_HOST), where it works on this process's own
// files and the controller stand-in is its child. Paths are the host's.
#pragma once

#include "hold.h"
#include "nimosim.h"
#include "testhost.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <string>
#include <vector>

class CInstalledWyn
{
public:
    // The installed program, and the folders of its records and run logs.
    static constexpr const char* Program = "/opt/wyn/bin/wyn";
    static constexpr const char* RecordsDir = "/etc/config/wyn/";
    static constexpr const char* LogDir = "/var/tmp/wyn/";
    static constexpr const char* InitialMain = "/opt/wyn/schemas/WYN.json";
    static constexpr const char* InitialSettings = "/opt/wyn/schemas/WYNSettings_Kyv10.json";

    struct Options
    {
        // nimo-sim's state folder.
        std::string simState = "/tmp/wyn-nimo-state";
        // Where the default seed is copied for the test to change (on the first seed... call).
        std::string seedDir = "/tmp/wyn-seed";
    };

    CNimoSim sim;

    virtual ~CInstalledWyn();
    CInstalledWyn(const CInstalledWyn&) = delete;
    CInstalledWyn& operator=(const CInstalledWyn&) = delete;

    const Options& options() const { return m_options; }

    // --- Install ---
    // The program as "cmake --install" lays it out with the prefix /opt/wyn. Adds a test failure
    // naming the command when it fails.
    bool install();
    // Debian's rpm in place of the stand-in (which only answers queries), for package and key work.
    bool useRealRpm();

    // --- The controller ---
    // The seed folder: the default seed, copied in on the first call.
    std::string seedDir();
    // A resource of the seed's Redfish tree at its path ("/redfish/v1/UpdateService/...").
    bool seedResource(const QString& odataPath, const QJsonObject& body);
    // The seed's controller.json with these members changed (sim/nimo/README.md).
    bool setController(const QJsonObject& members);
    // The controller's security state: 3 Production, 4 High Security, 5 FIPS, 6 CNSA.
    bool setSecurityState(int state);
    // Starts nimo-sim (with the seed when one was made, HTTPS on a free port when asked) and puts
    // its certificate authority where the agent's channel looks for it. Adds a test failure when
    // it does not start. Fields of options left empty take the host's.
    bool startSim(bool https = false);
    bool startSim(CNimoSim::Options options);
    // A resource of the controller's tree, by path in any letter case, with or without a closing "/".
    QJsonObject resource(const QString& path);
    // The Redfish entries of the controller's journal so far, in order.
    std::vector<QJsonObject> redfishJournal();
    // Those requests as "METHOD path status" lines, only of the method when one is given.
    QStringList requests(const QString& method = QString());
    // Another controller client (an administrator's curl over nimo-sim's HTTPS, which startSim
    // must have opened): METHOD on the path ("/redfish/v1/..."), with a JSON body when one is
    // given; the HTTP status it met ("200", "412", "000" when nothing answered).
    std::string otherClient(const std::string& method, const QString& path,
                            const std::string& body = std::string());

    // --- The agent's records and logs ---
    // A record as an earlier run left it: the installed initial values with these members.
    bool seedRecord(const std::string& record, const std::string& initialValues, const QJsonObject& members);
    // The main record and the settings record so.
    bool seedRecords(const QJsonObject& main, const QJsonObject& settings = QJsonObject());
    // A record as it is now ("CWYNData"), "" when missing.
    std::string record(const std::string& name);
    // The run logs matching a shell pattern in the log folder, one text.
    std::string logs(const std::string& pattern = "*.log");
    // Whether the logs hold a message; the run log wraps long lines at 100 columns, so blanks
    // and line breaks are left out of the comparison.
    bool logsHave(const std::string& message, const std::string& pattern = "*.log");
    // Waits until the logs hold text at least times times.
    bool waitForLog(const std::string& text, size_t times, int timeoutMs,
                    const std::string& pattern = "*.log");

    // --- Running wyn ---
    // `wyn` with its arguments (killed after four minutes, or timeoutMs); stdin, environment,
    // working folder and time limit in options.
    CTestHost::Result wyn(const std::vector<std::string>& arguments, int timeoutMs = 240000);
    CTestHost::Result wyn(const std::vector<std::string>& arguments, const CTestHost::RunOptions& options);

    // --- Holding a stand-in at a point (hold.h) ---
    CHold holdCalls(const std::string& program, const std::vector<std::string>& patterns);
    CHold holdReplies(const QJsonObject& holdReplies);

    // --- Files and commands in the host ---
    virtual std::string readFile(const std::string& path, bool* ok = nullptr) = 0;
    virtual bool writeFile(const std::string& path, const std::string& content) = 0;
    virtual bool makeDir(const std::string& path) = 0;
    virtual bool exists(const std::string& path) = 0;
    virtual bool remove(const std::string& path) = 0;
    // A file or folder of the machine copied in.
    virtual bool copyIn(const std::string& machinePath, const std::string& path) = 0;
    virtual CTestHost::Result run(const std::vector<std::string>& argv,
                                  const CTestHost::RunOptions& options = CTestHost::RunOptions()) = 0;
    CTestHost::Result shell(const std::string& commandLine);

protected:
    explicit CInstalledWyn(const Options& options);
    virtual bool launchSim(const CNimoSim::Options& options, std::string& error) = 0;
    virtual CTestHost* testHost() = 0;

private:
    Options m_options;
    bool m_seeded = false;
};

// The host made by the test, worked in from outside.
class CWynHost : public CInstalledWyn
{
public:
    CTestHost host;

    CWynHost();
    explicit CWynHost(const Options& options);
    CWynHost(const Options& options, const CTestHost::Options& hostOptions);
    ~CWynHost() override;

    // `wyn` with its arguments in the background (the service: {"/svc"}); its id, or -1 with a
    // test failure.
    int startWyn(const std::vector<std::string>& arguments,
                 const CTestHost::RunOptions& options = CTestHost::RunOptions());
    // Asks a background `wyn` to stop as an administrator does (SIGUSR1) and waits for its end.
    bool stopWyn(int id, int* exitCode = nullptr, int timeoutMs = 60000);

    std::string readFile(const std::string& path, bool* ok = nullptr) override;
    bool writeFile(const std::string& path, const std::string& content) override;
    bool makeDir(const std::string& path) override;
    bool exists(const std::string& path) override;
    bool remove(const std::string& path) override;
    bool copyIn(const std::string& machinePath, const std::string& path) override;
    CTestHost::Result run(const std::vector<std::string>& argv,
                          const CTestHost::RunOptions& options = CTestHost::RunOptions()) override;
    using CInstalledWyn::shell;

protected:
    bool launchSim(const CNimoSim::Options& options, std::string& error) override;
    CTestHost* testHost() override { return &host; }
};

// The host this test runs in (WYN_RUN_IN_TEST_HOST): this process's own files and children.
class CWynHere : public CInstalledWyn
{
public:
    CWynHere();
    explicit CWynHere(const Options& options);
    ~CWynHere() override;

    std::string readFile(const std::string& path, bool* ok = nullptr) override;
    bool writeFile(const std::string& path, const std::string& content) override;
    bool makeDir(const std::string& path) override;
    bool exists(const std::string& path) override;
    bool remove(const std::string& path) override;
    bool copyIn(const std::string& machinePath, const std::string& path) override;
    // Runs the command as a child of this process (its own process group, killed at the limit).
    CTestHost::Result run(const std::vector<std::string>& argv,
                          const CTestHost::RunOptions& options = CTestHost::RunOptions()) override;
    using CInstalledWyn::shell;

protected:
    bool launchSim(const CNimoSim::Options& options, std::string& error) override;
    CTestHost* testHost() override { return nullptr; }
};

// Kept for the tests written before CWynHost: the install, and nimo-sim started with its
// certificate authority in place (in a host, or as this process's child inside one).
bool installWyn(CTestHost& host);
bool startNimoSim(CTestHost& host, CNimoSim& sim, const CNimoSim::Options& options);
bool startNimoSim(CNimoSim& sim, const CNimoSim::Options& options);

// Polls done() every 200 ms until it holds or timeoutMs has passed: for a state that only shows in
// files (a log line); a held stand-in is waited for by its CHold.
bool waitFor(const std::function<bool()>& done, int timeoutMs);

// The text without its blanks and line breaks: the run log wraps (and trims)
// long messages at 100 columns, so a message is looked for in this form.
std::string withoutBlanks(const std::string& text);
