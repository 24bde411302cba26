// Command lines as a new user types them, through the installed `wyn` in a
// test host against nimo-sim: what each prints on which stream and its exit
// status. A refused line keeps the general line on standard output and names
// the word at fault on standard error; nothing of a refused set is applied.
#include "test_registration_util.h"

#include "global.h"

#include <chrono>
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
        // A number that is none is said so, not taken for one out of range.
        {{"-set", "stageretrycount=abc"},
         Line::Root,
         1,
         {"Invalid options: Value given is not a number; a whole number from 0 to 10 is needed"},
         {"Invalid value for setting stageretrycount"},
         {"out of range"}},
        {{"-set", "pollingintervalinminutes=abc"},
         Line::Root,
         1,
         {"Invalid options: Value given is not a number; a whole number from 2 to 1440 is needed"},
         {"Invalid value for setting pollingintervalinminutes"},
         {"out of range"}},
        {{"-set", "stageretrycount=11"}, Line::Root, 1, {"Value given is out of range (0-10)"}, {}, {}},
        {{"-set"}, Line::Root, 1, {kRefused}, {"-set needs NAME=value"}, {"two blanks"}},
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

// Commands that do nothing say why on one line, with an exit status that
// agrees; "simulate", which nothing carries out, is refused and nothing is
// staged or installed.
TEST(CliLines, EveryCommandThatDoesNothingSaysWhy)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install() && h.seedMode("ondemand") && h.startSim());
    ASSERT_EQ(h.wyn({"-version"}).exitCode, 0);

    struct Case
    {
        std::vector<std::string> args;
        bool offline; // ORVANTE=1
        int exitCode;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    const std::vector<Case> cases = {
        {{"-deploy", "simulate"},
         false,
         1,
         {kRefused},
         {"-deploy simulate is not supported: there is no dry run; nothing was done"}},
        {{"-stage", "simulate"},
         false,
         1,
         {kRefused},
         {"-stage simulate is not supported: there is no dry run; nothing was done"}},
        {{"-deploy", "noautoverify", "Simulate"},
         false,
         1,
         {kRefused},
         {"-deploy simulate is not supported"}},
        {{"-deployfinish"},
         false,
         1,
         {"No installation of WYN is waiting to be finished (/usr/local/wyn/wyn_recovery.dat is not there); "
          "nothing was done"},
         {}},
        {{"-deployfinish", "wynreturncode=abc"},
         false,
         1,
         {"No installation of WYN is waiting to be finished"},
         {}},
        {{"-importconfigfromxpk"},
         false,
         1,
         {"Current deploy status is Idle. ImportConfig command is not allowed"},
         {}},
        {{"-deploy", "offlinehighsecurity"},
         false,
         1,
         {"This command is not supported; it is supported only in offline mode"},
         {}},
        {{"-deploy", "offlinehighsecurity"}, true, 1, {"Unable to detect floppy mount location"}, {}},
        {{"-configure", "options=BIOS"},
         true,
         1,
         {"No configuration task was found in the task settings (tasksettings); nothing was configured"},
         {}},
        {{"-status", "serversettings"},
         false,
         1,
         {"Task Status",
          "Nothing is pending for an offline update (Deploy: Uninitialized, LocalStorage: N/A, "
          "Bios: N/A)"},
         {}},
        {{"-deploy", "noautoverify"},
         false,
         1,
         {"No action needed, firmware deployment request and Nimo task queue both are empty."},
         {}},
        {{"-deployreboot"},
         false,
         1,
         {"No action needed, firmware deployment request and Nimo task queue both are empty."},
         {}},
        {{"-deployreboot", "noautoverify"},
         false,
         1,
         {"No action needed, firmware deployment request and Nimo task queue both are empty."},
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(joined(c.args) + (c.offline ? " (ORVANTE=1)" : ""));
        CTestHost::RunOptions o;
        if (c.offline)
            o.env["ORVANTE"] = "1";
        const CTestHost::Result r = h.wyn(c.args, o);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.describe();
        // Something is said on the console whatever the case.
        EXPECT_FALSE(r.out.empty() && r.err.empty()) << r.describe();
        for (const std::string& text : c.out)
            EXPECT_TRUE(contains(r.out, text)) << text << "\n" << r.describe();
        for (const std::string& text : c.err)
            EXPECT_TRUE(contains(r.err, text)) << text << "\n" << r.describe();
    }
    // The refused "simulate" lines staged and installed nothing.
    const QJsonObject settings =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(h.host.readFile("/etc/config/wyn/CWYNSettingsData.json")))
            .object();
    EXPECT_EQ(settings["RequestStatus"].toString(), "Idle");

    // The service's start and stop take a moment: their waits end with them
    // and are said only when they outlast the moment (a busy machine can
    // make them), never for the whole limit.
    const auto timed = [&h](const std::vector<std::string>& args, qint64& ms)
    {
        const auto began = std::chrono::steady_clock::now();
        const CTestHost::Result r = h.wyn(args);
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                 .count();
        return r;
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-set", "mode=autodeploy"}, std::vector<std::string>{"-stop"}})
    {
        qint64 ms = 0;
        const CTestHost::Result r = timed(args, ms);
        SCOPED_TRACE(joined(args) + " took " + std::to_string(ms) + " ms");
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        if (ms < CGlobal::kAnnouncedWaitMs)
        {
            EXPECT_FALSE(contains(r.out, "Waiting up to")) << r.describe();
        }
        EXPECT_LT(ms, 15000) << r.describe();
    }
    // In an automatic mode without an installed service, -stop says there is none.
    ASSERT_TRUE(h.host.shell("rm -f /etc/init.d/wynd").ok());
    const CTestHost::Result stop = h.wyn({"-stop"});
    EXPECT_EQ(stop.exitCode, 1) << stop.describe();
    EXPECT_TRUE(contains(stop.out, "WYN is not registered as a service; there is no service to stop"))
        << stop.describe();
}

// A command whose answer cannot be written fails, and the run log says why.
TEST(CliLines, OutputThatCannotBeWrittenFailsTheCommand)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install() && h.seedMode("ondemand") && h.startSim());
    for (const char* command : {"-status", "-help"})
    {
        SCOPED_TRACE(command);
        const size_t logMark = h.runLogs().size();
        const CTestHost::Result full =
            h.host.shell(std::string(CRegistrationHost::Program) + " " + command + " > /dev/full");
        EXPECT_EQ(full.exitCode, 1) << full.describe();
        EXPECT_TRUE(contains(h.runLogs().substr(logMark),
                             "The command's console output could not be written (standard output: "))
            << h.runLogs().substr(logMark);
        // The same command with somewhere to write succeeds.
        EXPECT_EQ(
            h.host.shell(std::string(CRegistrationHost::Program) + " " + command + " > /dev/null").exitCode,
            0);
    }
}

// A controller queue whose items are all finished (the state after the demo's
// pass): the deployment commands say there is nothing left to do, carry out
// what the controller-managed road does over a finished queue (the walk reads
// the queue and touches no item; the stage only clears its folder) and
// succeed: nothing failed.
TEST(CliLines, DeploymentWithAFinishedQueueSaysSo)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    for (int id = 1; id <= 2; ++id)
    {
        const QString path = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/%1").arg(id);
        ASSERT_TRUE(h.seedResource(
            path, QJsonObject{{"@odata.id", path},
                              {"@odata.type", "#NimoUpdateTaskQueue.v1_0_0.NimoUpdateTaskQueue"},
                              {"Id", QString::number(id)},
                              {"Name", QStringLiteral("fw-%1").arg(id)},
                              {"State", "Completed"},
                              {"Command", "ApplyUpdate"}}));
    }
    ASSERT_TRUE(h.startSim());
    ASSERT_TRUE(h.seedRecords({{"Mode", "autodeploy"}}, {{"MessageID", "NimoQueuedUpdateCompleted"}}));
    const std::string finished = "No action needed, Nimo queued firmware/software update is completed.";
    struct Case
    {
        std::vector<std::string> args;
        const char* road; // in the run log: the controller-managed road ran
    } const cases[] = {
        {{"-deploy", "noautoverify"}, "Number of entries in the task queue is 2"},
        {{"-deploy"}, "Number of entries in the task queue is 2"},
        {{"-deployreboot"}, "Number of entries in the task queue is 2"},
        {{"-deployreboot", "noautoverify"}, "Number of entries in the task queue is 2"},
        {{"-stage"}, "Nimo queued updates mode is enabled, staging operation is not required"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(joined(c.args));
        const size_t logMark = h.runLogs().size();
        const CTestHost::Result r = h.wyn(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_TRUE(contains(r.out, finished)) << r.describe();
        const std::string logs = h.runLogs().substr(logMark);
        EXPECT_TRUE(contains(logs, "Mode of update is detected as 88.")) << logs;
        EXPECT_TRUE(h.logsHave(c.road)) << logs;
        EXPECT_FALSE(contains(r.out + r.err, "Failed to clear staging directory")) << r.describe();
    }
    // The finished items stay as they were.
    for (int id = 1; id <= 2; ++id)
        EXPECT_EQ(h.resource(QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/%1").arg(id))["State"]
                      .toString(),
                  "Completed");
}

// No controller device at all (no driver loaded, no controller): the cause
// says so, not that the controller answered with an error. The status report
// is still shown from the local records and the command ends with 0, as its
// report always does (README, "Exit statuses").
TEST(CliLines, StatusWithoutAControllerDeviceNamesTheCause)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install() && h.seedMode("ondemand"));
    ASSERT_FALSE(h.exists("/vmfs/devices/char/vmkdriver/cvnnimo-d0ccb0"));
    const CTestHost::Result r = h.wyn({"-status"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Communication to Nimo failed: no Nimo channel device could be opened "
                                "(/vmfs/devices/char/vmkdriver/cvnnimo-d0ccb*)"))
        << r.describe();
    EXPECT_FALSE(contains(r.out + r.err, "answered the request with an error")) << r.describe();
    EXPECT_FALSE(contains(r.out + r.err, "did not answer in time")) << r.describe();
    EXPECT_TRUE(contains(r.out, "Mode of Operation")) << r.describe();
}

// The import names the entry at fault and its line; the export without a file
// name says where it wrote.
TEST(CliLines, ImportAndExportSayWhichEntryAndWhichFile)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install() && h.seedMode("ondemand") && h.startSim());
    ASSERT_TRUE(h.writeFile("/root/misspelled.cfg",
                            "# settings\n[<MODE>]\nondemand\n\n[<POLLINGINTERVALMINUTES>]\n"
                            "10\n"));
    CTestHost::Result r = h.wyn({"-importconfig", "/root/misspelled.cfg"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "Config file entry [<POLLINGINTERVALMINUTES>] on line 5 is not a setting"))
        << r.describe();
    EXPECT_TRUE(contains(r.out, "Error while reading config file /root/misspelled.cfg")) << r.describe();

    r = h.wyn({"-exportconfig"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const std::string said = "Exported to /opt/wyn/bin/";
    const size_t at = r.out.find(said);
    ASSERT_NE(at, std::string::npos) << r.describe();
    const std::string path = r.out.substr(at + 12, r.out.find(' ', at + 12) - (at + 12));
    EXPECT_TRUE(h.exists(path)) << path << "\n" << r.describe();
    EXPECT_NE(h.readFile(path).find("[<MODE>]"), std::string::npos) << path;
}
