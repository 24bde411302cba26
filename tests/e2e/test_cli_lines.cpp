// Command lines as a new user types them, through the installed `wyn` in a
// test host against nimo-sim: what each prints on which stream and its exit
// status. A refused line keeps the general line on standard output and names
// the word at fault on standard error; nothing of a refused set is applied.
#include "test_registration_util.h"

#include <string>
#include <vector>

namespace
{

const char kRefused[] =
    "Command or parameter(s) is invalid or out-of-range. Use wyn /help to get available commands and syntax.";
const char kUser[] = "wyncli";

struct Line
{
    std::vector<std::string> args;
    // Run by an account that is not root (kUser), or on a terminal that
    // answers the password prompt with an empty line.
    enum By
    {
        Root,
        OtherAccount,
        EmptyPasswordAnswer
    } by;
    int exitCode;
    std::vector<std::string> out;    // each on standard output (the terminal's text for a prompt)
    std::vector<std::string> err;    // each on standard error
    std::vector<std::string> absent; // on neither, nor in the run logs
};

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

} // namespace

TEST(CliLines, EachLineGetsItsOutputAndStatus)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install() && h.seedMode("ondemand") && h.startSim());
    ASSERT_TRUE(h.host.shell(std::string("useradd -M -s /usr/sbin/nologin ") + kUser).ok());
    // The work folder exists and is root's, as after any earlier command.
    ASSERT_EQ(h.wyn({"-version"}).exitCode, 0);

    const std::string rootOnly = "wyn must be run as root";
    const std::vector<Line> lines = {
        // Another account is told why, not sent to remove root's folder.
        {{"-version"}, Line::OtherAccount, 1, {}, {rootOnly}, {"work folder", "Remove it"}},
        {{"-status"}, Line::OtherAccount, 1, {}, {rootOnly}, {"work folder"}},
        // Set values that were cut short or dropped without a word.
        {{"-set", "pollingintervalinminutes=10=20"},
         Line::Root,
         1,
         {kRefused},
         {"Setting pollingintervalinminutes takes one value"},
         {}},
        {{"-set", "rebootmessage="}, Line::Root, 1, {kRefused}, {"Setting rebootmessage needs a value"}, {}},
        {{"-set", "mode=autodeploy", "mode=ondemand"},
         Line::Root,
         1,
         {kRefused},
         {"Setting mode is given more than once"},
         {}},
        // The word at fault is named.
        {{"-set", "bogus=1"}, Line::Root, 1, {kRefused}, {"Unknown setting for -set: bogus"}, {}},
        {{"-frobnicate"}, Line::Root, 1, {kRefused}, {"Unknown command: -frobnicate"}, {}},
        {{"-importconfig"}, Line::Root, 1, {kRefused}, {"-importconfig needs a file name"}, {}},
        {{"-importconfig", "/tmp/none.cfg"},
         Line::Root,
         1,
         {kRefused},
         {"File not found for -importconfig: /tmp/none.cfg"},
         {}},
        {{"-status", "bogus"}, Line::Root, 1, {kRefused}, {"Unknown parameter for -status: bogus"}, {}},
        {{"-register", "now"}, Line::Root, 1, {kRefused}, {"-register takes no parameters: now"}, {}},
        // A word after the password may be the rest of it: never shown.
        {{"-status", "nimousername=admin", "nimopassword=pw", "secretword"},
         Line::Root,
         1,
         {kRefused},
         {"Unknown parameter for -status: (a word after the password)"},
         {"secretword"}},
        // A login option given twice: the command runs and says which one it used.
        {{"-status", "nimousername=first", "nimousername=admin", "nimopassword=pw"},
         Line::Root,
         0,
         {"Mode of Operation"},
         {"Parameter nimousername of -status is given more than once; the last one is used"},
         {}},
        // One reply a line.
        {{"-set", "rebootallowed=true", "savelogs=true"},
         Line::Root,
         0,
         {"Successfully set reboot allowed flag to : true\n"},
         {},
         {"trueSet"}},
        {{"-set", "mode=autodeploy", "stageretrycount=3"},
         Line::Root,
         0,
         {"Set Mode: autodeploy\n", "Service will be registered and started\n", "Set StageRetryCount: 3\n"},
         {},
         {"startedSet"}},
        // An empty answer at the prompt stops the command at once.
        {{"-status", "nimousername=admin"},
         Line::EmptyPasswordAnswer,
         1,
         {"The Nimo password for Nimo username admin is empty; nothing was done"},
         {},
         {"REST call failed", "Mode of Operation"}},
    };
    for (const Line& line : lines)
    {
        SCOPED_TRACE(joined(line.args));
        const size_t logMark = h.runLogs().size();
        CTestHost::Result r;
        if (line.by == Line::EmptyPasswordAnswer)
            r = h.onTerminal({"Provide Nimo password for Nimo username: ", ""}, line.args);
        else if (line.by == Line::OtherAccount)
        {
            std::vector<std::string> argv = {"setpriv", std::string("--reuid=") + kUser,
                                             std::string("--regid=") + kUser, "--clear-groups",
                                             CRegistrationHost::Program};
            argv.insert(argv.end(), line.args.begin(), line.args.end());
            r = h.host.run(argv);
        }
        else
            r = h.wyn(line.args);
        EXPECT_EQ(r.exitCode, line.exitCode) << r.describe();
        for (const std::string& text : line.out)
            EXPECT_TRUE(contains(r.out, text)) << text << "\n" << r.describe();
        for (const std::string& text : line.err)
            EXPECT_TRUE(contains(r.err, text)) << text << "\n" << r.describe();
        const std::string logs = h.runLogs().substr(logMark);
        for (const std::string& text : line.absent)
        {
            EXPECT_FALSE(contains(r.out, text) || contains(r.err, text)) << text << "\n" << r.describe();
            EXPECT_FALSE(contains(logs, text)) << text;
        }
    }

    // Nothing of the refused set lines reached the records.
    const QJsonObject main =
        QJsonDocument::fromJson(QByteArray::fromStdString(h.host.readFile("/etc/config/wyn/CWYNData.json")))
            .object();
    EXPECT_EQ(main["PollingIntervalInMinutes"].toInt(), 5);
    const QJsonObject settings =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(h.host.readFile("/etc/config/wyn/CWYNSettingsData.json")))
            .object();
    EXPECT_EQ(settings["RebootOptions"].toObject()["RebootMessage"].toString(), "Rebooting this server");
}
