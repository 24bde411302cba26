// Outside input that the installed wyn must refuse or log safely, in a test
// host against nimo-sim: a configuration file with a NUL byte, a controller
// login that the controller refuses, passwords with blanks, quotes and "=",
// and command-line values with control characters.
#include "test_registration_util.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <sstream>

namespace
{
class CInputHost : public CRegistrationHost
{
public:
    bool prepare() { return install() && seedMode("ondemand") && startSim(); }

    bool prepareHighSecurity() { return install() && seedMode("ondemand") && startHighSecuritySim(); }

    std::string pollingInterval()
    {
        const QJsonObject record =
            QJsonDocument::fromJson(QByteArray::fromStdString(host.readFile("/etc/config/wyn/CWYNData.json")))
                .object();
        return std::to_string(record["PollingIntervalInMinutes"].toInt());
    }
};

// The lines of the text that begin with prefix.
int linesStartingWith(const std::string& text, const std::string& prefix)
{
    std::istringstream lines(text);
    int found = 0;
    for (std::string line; std::getline(lines, line);)
        found += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return found;
}
} // namespace

TEST(SecInputs, ConfigFileWithANulByteIsRefusedWhole)
{
    WYN_REQUIRE_TEST_HOST();
    CInputHost h;
    ASSERT_TRUE(h.prepare());
    const std::string before = h.pollingInterval();
    ASSERT_NE(before, "30");
    // Read as text the file would end at the NUL: the first setting would be
    // imported and the rest, the NUL's line and after, silently dropped.
    std::string text = "[<POLLINGINTERVALINMINUTES>]\n30\n[<REBOOTDELAY>]\n12";
    text += '\0';
    text += "0\n[<SAVELOGS>]\nfalse\n";
    ASSERT_TRUE(h.host.writeFile("/var/tmp/nul.dat", text));

    const CTestHost::Result r = h.wyn({"-importconfig", "/var/tmp/nul.dat"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(
        contains(r.out, "Line 4 of config file /var/tmp/nul.dat holds a NUL byte; nothing was imported"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "imported successfully")) << r.out;
    EXPECT_EQ(h.pollingInterval(), before);

    // The same file without the NUL imports.
    text.erase(text.find('\0'), 1);
    ASSERT_TRUE(h.host.writeFile("/var/tmp/plain.dat", text));
    EXPECT_EQ(h.wyn({"-importconfig", "/var/tmp/plain.dat"}).exitCode, 0);
    EXPECT_EQ(h.pollingInterval(), "30");
}

TEST(SecInputs, SetWithALoginTheControllerRefusesFails)
{
    WYN_REQUIRE_TEST_HOST();
    CInputHost h;
    ASSERT_TRUE(h.prepareHighSecurity());
    const struct
    {
        const char* name;
        std::string user;
        std::string password;
    } cases[] = {
        {"a user name of 120,000 characters", std::string(120000, 'u'), "nimo-admin-pass"},
        {"a wrong password", "admin", "not-the-password"},
    };
    for (const auto& c : cases)
    {
        const CTestHost::Result r = h.wyn({"-set", "nimousername=" + c.user, "nimopassword=" + c.password});
        EXPECT_EQ(r.exitCode, 1) << c.name << ": " << r.describe().substr(0, 4000);
        EXPECT_TRUE(contains(r.out, "Nimo cannot be accessed with the username and password supplied."))
            << c.name << ": " << r.out.substr(0, 4000);
        EXPECT_FALSE(contains(h.host.readFile("/etc/config/wyn/CWYNNimoDetails.json"), "uuuuuuuu")) << c.name;
    }
    // The right login still succeeds.
    const CTestHost::Result r = h.wyn({"-set", "nimousername=admin", "nimopassword=nimo-admin-pass"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Successfully saved Nimo credentials.")) << r.out;
}

TEST(SecInputs, PasswordArgumentsAreMaskedWhole)
{
    WYN_REQUIRE_TEST_HOST();
    CInputHost h;
    ASSERT_TRUE(h.prepare());
    // Each value is one argument; no part of it may reach the run log or the console.
    const struct
    {
        std::string value;
        std::vector<std::string> parts;
    } cases[] = {
        {"Pq7Head Zx9Tail", {"Pq7Head", "Zx9Tail"}},
        {"\"Qq1Quoted  Ww2Inside\"", {"Qq1Quoted", "Ww2Inside"}},
        {"Ee3Eq=Rr4Val mode=autodeploy", {"Ee3Eq", "Rr4Val"}},
        {"'Tt5Single' Yy6=", {"Tt5Single", "Yy6"}},
    };
    // With the debug entries on and the installer's option, the whole command
    // line is logged as well.
    CTestHost::RunOptions options;
    options.timeoutMs = 240000;
    options.env["WYN_DEBUG"] = "1";
    for (const auto& c : cases)
    {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"-set", "nimousername=admin", "nimopassword=" + c.value},
              std::vector<std::string>{"-set", "NIMOPASSWORD=" + c.value, "nimousername=admin",
                                       "-installer"}})
        {
            ASSERT_TRUE(h.host.shell("rm -f /var/tmp/wyn/*.log").ok());
            std::vector<std::string> argv{CRegistrationHost::Program};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            const CTestHost::Result r = h.host.run(argv, options);
            const std::string logs = h.runLogs();
            ASSERT_FALSE(logs.empty());
            for (const std::string& part : c.parts)
            {
                EXPECT_FALSE(contains(logs, part)) << c.value << " shows " << part << ":\n" << logs;
                EXPECT_FALSE(contains(r.out + r.err, part)) << c.value << ": " << r.describe();
            }
        }
    }
}

TEST(SecInputs, ControlCharactersInLoggedValuesAreEscaped)
{
    WYN_REQUIRE_TEST_HOST();
    CInputHost h;
    ASSERT_TRUE(h.prepare());
    // A command word and a file name, both logged as given.
    const struct
    {
        std::vector<std::string> argv;
        std::string escaped;
    } cases[] = {
        {{"-bogus\nERROR :: forged entry"}, "BOGUS\\nERROR"},
        {{"-importconfig", "/var/tmp/one\nERROR :: forged entry"}, "/var/tmp/one\\nERROR"},
        {{"-importconfig", "/var/tmp/two\r\nWARN :: forged entry"}, "/var/tmp/two\\r\\nWARN"},
        {{"-importconfig", "/var/tmp/three\x1b[2J\x07"}, "/var/tmp/three\\x1b[2J\\x07"},
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(h.host.shell("rm -f /var/tmp/wyn/*.log").ok());
        if (c.argv.size() > 1)
        {
            ASSERT_TRUE(h.host.writeFile(c.argv[1], "[<SAVELOGS>]\nfalse\n"));
        }
        h.wyn(c.argv);
        const std::string logs = h.runLogs();
        ASSERT_FALSE(logs.empty());
        EXPECT_TRUE(contains(logs, c.escaped)) << logs;
        EXPECT_EQ(linesStartingWith(logs, "ERROR :: forged"), 0) << logs;
        EXPECT_EQ(linesStartingWith(logs, "WARN :: forged"), 0) << logs;
        EXPECT_FALSE(contains(logs, "\x1b")) << logs;
        EXPECT_FALSE(contains(logs, "\r")) << logs;
    }
}

// Values of the agent's main page (its local record, which a controller pull
// fills as well) holding line breaks are logged escaped when their rule
// refuses them: no forged entry reaches the run log.
TEST(SecInputs, RefusedMainPageValuesAreLoggedEscaped)
{
    WYN_REQUIRE_TEST_HOST();
    CInputHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                             {{"Mode", "ondemand\nERROR :: forged mode"},
                              {"OperationRequestor", "Someone else\r\nWARN :: forged requestor"}}));
    ASSERT_TRUE(h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json", {}));
    ASSERT_TRUE(h.startSim());
    h.wyn({"-status"});
    const std::string logs = h.runLogs();
    for (const char* escaped :
         {"Mode value ondemand\\nERROR :: forged mode is invalid",
          "OperationRequestor value Someone else\\r\\nWARN :: forged requestor is invalid"})
        EXPECT_TRUE(contains(logs, escaped)) << escaped << "\n" << logs;
    EXPECT_EQ(linesStartingWith(logs, "ERROR :: forged"), 0) << logs;
    EXPECT_EQ(linesStartingWith(logs, "WARN :: forged"), 0) << logs;
    EXPECT_FALSE(contains(logs, "\r")) << logs;
}
