// The staging folder's whole way from "/", in a test host against nimo-sim
// with the installed wyn: a folder of a user who is not root on the way (who
// swaps the folder while an install is held in esxcli, or flips a link while
// the folder is cleared), the agent's own folders named as the staging folder
// from every road, and the folder written with "/" at its end or doubled. And
// the folder's one door: a page that names uid 1000's folder reaches it on no
// road (-verify and its log gathering, -importconfig, -exportconfig, a service
// pass, -set stagingdirectory= that moves the staged files).
#include "queue_e2e_util.h"
#include "test_registration_util.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>

using namespace queuee2e;

namespace
{
const char kDefaultStaging[] = "/var/tmp/wyn/stagingdirectory";
// A user who is not root (the host's uid 1000), and the way a command runs as that user.
const char kUser[] = "1000";
const std::string kAsUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
// Her folder, which another controller client names on the agent's main page.
const char kHers[] = "/home/alice/stage";
const char kMainPage[] = "/redfish/v1/Systems/1/cvnwyn";
const char kRefusedHers[] =
    "Staging directory /home/alice/stage cannot be used: the folder /home/alice on the "
    "way is owned by uid 1000, not by root";

class CChainHost : public CRegistrationHost
{
public:
    QJsonObject record(const std::string& name)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(host.readFile("/etc/config/wyn/" + name)))
            .object();
    }
    std::string stagingSetting()
    {
        return record("CWYNData.json")["StagingDirectory"].toString().toStdString();
    }
    bool logHas(const std::string& text) { return contains(withoutBlanks(runLogs()), withoutBlanks(text)); }
    // A folder of the user's: /home/alice, made by root and given to uid 1000.
    bool userHome()
    {
        return host.makeDir("/home/alice") &&
               host.shell(std::string("chown ") + kUser + ":" + kUser + " /home/alice").ok();
    }
    // Her folder /home/alice/stage, made by her; the shell line runs as her inside it.
    bool herFolder(const std::string& asHer = std::string())
    {
        return userHome() && host.shell(kAsUser + "sh -c 'mkdir -p " + kHers + " && cd " + kHers +
                                        (asHer.empty() ? "" : " && ") + asHer + "'")
                                 .ok();
    }
    // Another controller client writes the main page; the agent takes the page at its next command.
    bool pageNames(const QJsonObject& members)
    {
        // The agent puts its page up at its first command.
        if (resource(kMainPage).isEmpty())
            wyn({"-status"});
        const std::string patched = otherClient(
            "PATCH", kMainPage, QJsonDocument(members).toJson(QJsonDocument::Compact).toStdString());
        if (patched != "200")
        {
            ADD_FAILURE() << "the page's PATCH met " << patched;
            return false;
        }
        const CTestHost::Result r = wyn({"-status"});
        if (r.exitCode != 0 || stagingSetting() != members["StagingDirectory"].toString().toStdString())
        {
            ADD_FAILURE() << r.describe() << " record: " << stagingSetting();
            return false;
        }
        return true;
    }
    // Whether a request the agent sent the controller holds the text.
    bool sent(const std::string& text)
    {
        for (const QJsonObject& entry : redfishJournal())
            if (QJsonDocument(entry).toJson().contains(QByteArray::fromStdString(text)))
                return true;
        return false;
    }
    int startService() { return startWyn({"/svc"}); }
    bool stopService(int service) { return stopWyn(service); }
};

// A program that leaves its name and its user's id behind when it is run.
const std::string kTellTale = "printf \"#!/bin/sh\\nid -u > /tmp/ran-\\$(basename \\$0)\\n\" > ";
std::string ownedByUser(const std::string& folder)
{
    return "Staging directory " + folder +
           ": the folder /home/alice on the way is owned by uid 1000, not by root";
}
} // namespace

// A folder of another user on the way is refused at the command line and the
// import, with the folder at fault named, and where it is used when the
// controller's page names it (the page's rule judges the name only); a folder
// that was sound when it was set and is not any more is neither cleared nor
// removed.
TEST(SecChain, UsersFolderOnTheWayIsRefusedAtEveryRoad)
{
    WYN_REQUIRE_TEST_HOST();
    CChainHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim(true));
    ASSERT_TRUE(h.userHome());
    ASSERT_TRUE(h.host.makeDir("/home/alice/made"));
    ASSERT_TRUE(h.host.shell("chown 1000:1000 /home/alice/made").ok());

    for (const std::string folder : {"/home/alice/stage", "/home/alice/made/stage"})
    {
        const CTestHost::Result r = h.wyn({"-set", "stagingdirectory=" + folder});
        EXPECT_EQ(r.exitCode, 1) << folder << r.describe();
        EXPECT_TRUE(contains(withoutBlanks(r.out), withoutBlanks(ownedByUser(folder)))) << r.describe();
        EXPECT_FALSE(h.host.exists(folder)) << folder;
    }
    // A folder writable by others, sticky or not, is refused as the folder itself.
    ASSERT_TRUE(h.host.makeDir("/srv/open"));
    ASSERT_TRUE(h.host.shell("chmod 1777 /srv/open").ok());
    CTestHost::Result r = h.wyn({"-set", "stagingdirectory=/srv/open"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(withoutBlanks(r.out),
                         withoutBlanks("Staging directory /srv/open is writable by group or others")))
        << r.describe();
    // Below a sticky folder a folder of root's is taken.
    r = h.wyn({"-set", "stagingdirectory=/srv/open/rootstage"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(h.stagingSetting(), "/srv/open/rootstage");

    ASSERT_TRUE(h.host.writeFile("/var/tmp/chain.dat", "[<STAGINGDIRECTORY>]\n/home/alice/stage\n"));
    r = h.wyn({"-importconfig", "/var/tmp/chain.dat"});
    EXPECT_EQ(h.stagingSetting(), "/srv/open/rootstage") << r.describe();
    EXPECT_TRUE(h.logHas(ownedByUser("/home/alice/stage"))) << r.describe();

    // The controller's page says what another client chose: its name is a
    // sound one, and the host's state of the folder is checked where it is
    // used. Nothing is made there, and it is neither emptied nor staged into.
    ASSERT_EQ(
        h.otherClient("PATCH", "/redfish/v1/Systems/1/cvnwyn", R"({"StagingDirectory":"/home/alice/stage"})"),
        "200");
    r = h.wyn({"-status"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(h.stagingSetting(), "/home/alice/stage") << h.runLogs();
    EXPECT_FALSE(h.host.exists("/home/alice/stage"));
    ASSERT_TRUE(
        h.host.shell(kAsUser + "sh -c 'mkdir /home/alice/stage && echo hers > /home/alice/stage/f'").ok());
    r = h.wyn({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(
        h.logHas("Staging directory /home/alice/stage is not cleared: the folder /home/alice on the way "
                 "is owned by uid 1000, not by root"))
        << h.runLogs();
    EXPECT_EQ(h.host.readFile("/home/alice/stage/f"), "hers\n");
    // A folder named where it may never be is refused by the page's rule and
    // keeps the local value.
    ASSERT_EQ(h.otherClient("PATCH", "/redfish/v1/Systems/1/cvnwyn", R"({"StagingDirectory":"/etc/stage"})"),
              "200");
    r = h.wyn({"-status"});
    EXPECT_EQ(h.stagingSetting(), "/home/alice/stage") << h.runLogs();
    EXPECT_TRUE(contains(r.out, "holds StagingDirectory /etc/stage, which is not valid")) << r.describe();
    EXPECT_FALSE(h.host.exists("/etc/stage"));

    // Sound when set, given to the user later: checked again before it is emptied or removed.
    ASSERT_TRUE(h.host.makeDir("/srv/team"));
    r = h.wyn({"-set", "stagingdirectory=/srv/team/stage"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    ASSERT_TRUE(h.host.writeFile("/srv/team/stage/staged.rpm", "rpm"));
    ASSERT_TRUE(h.host.shell("chown 1000:1000 /srv/team").ok());
    r = h.wyn({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(
        h.logHas("Staging directory /srv/team/stage is not cleared: the folder /srv/team on the way is "
                 "owned by uid 1000, not by root"))
        << h.runLogs();
    EXPECT_EQ(h.host.readFile("/srv/team/stage/staged.rpm"), "rpm");
    r = h.wyn({"-set", std::string("stagingdirectory=") + kDefaultStaging});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(h.host.readFile("/srv/team/stage/staged.rpm"), "rpm") << "the old folder is left in place";
}

// The user renames the folder aside while root's install of a queued item is
// held in esxcli and puts her own in its place: root never installs from it,
// since the folder below her home is never the staging folder.
TEST(SecChain, SwapDuringAHeldInstallInstallsNothingOfTheUsers)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(1, softwareComponent("sw1.zip", "drv1"));
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw1.zip"}});
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(q.host.makeDir("/home/alice"));
    ASSERT_TRUE(q.host.shell("chown 1000:1000 /home/alice").ok());
    // Her bundle: the same VIB name, and a file root would write for her.
    Vib planted("drv1", "1.0-1");
    planted.files.append({"/etc/cron.d/alice", QByteArray("* * * * * root id > /tmp/alice-was-root\n")});
    ASSERT_TRUE(q.host.writeFile("/tmp/alice-bundle.zip", bundleBytes({planted}).toStdString()));

    const CTestHost::Result set = q.wyn({"-set", "stagingdirectory=/home/alice/stage"});
    EXPECT_EQ(set.exitCode, 1) << set.describe();

    CHold apply = q.holdCalls("esxcli", {"software component apply *"});
    const int walk = q.startWyn({"-deploy"});
    ASSERT_GT(walk, 0);
    ASSERT_TRUE(apply.waitHeld(1, 240000)) << q.runLog();
    // The user's swap: the folder renamed aside, a copy with her bundle in every bundle's place.
    const CTestHost::Result swap = q.host.shell(
        kAsUser + "sh -c 'cd /home/alice && [ -d stage ] && mv stage stage.old && { cp -r stage.old stage; "
                  "find stage -name \"*.zip\" -exec cp /tmp/alice-bundle.zip {} \\; ; }; true'");
    EXPECT_TRUE(swap.ok()) << swap.describe();
    apply.release();
    const CTestHost::Result done = q.host.wait(walk, 240000);
    EXPECT_FALSE(done.timedOut) << done.describe();

    EXPECT_FALSE(q.host.exists("/etc/cron.d/alice")) << q.runLog();
    EXPECT_EQ(q.item(1)["State"].toString(), "Complete") << compact(q.item(1)) << q.runLog();
    EXPECT_EQ(object(q.host.readFile("/etc/config/wyn/CWYNData.json"))["StagingDirectory"].toString(),
              kDefaultStaging);
}

// The user flips the folder on the way between a real folder and a link to
// another folder while -clearstaging runs again and again: the other folder
// keeps what it holds, since a folder below hers is never the staging folder.
TEST(SecChain, ClearStagingRaceNeverEmptiesAnotherFolder)
{
    WYN_REQUIRE_TEST_HOST();
    CChainHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.startSim(true));
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.userHome());
    // Her folder on the way; root's staging folder below it, as -set would make it.
    ASSERT_TRUE(h.host.shell(kAsUser + "mkdir /home/alice/d").ok());
    ASSERT_TRUE(h.host.makeDir("/srv/victim/stage"));
    ASSERT_TRUE(h.host.writeFile("/srv/victim/stage/payroll.db", "rows"));
    const CTestHost::Result set = h.wyn({"-set", "stagingdirectory=/home/alice/d/stage"});
    EXPECT_EQ(set.exitCode, 1) << set.describe();
    EXPECT_TRUE(contains(withoutBlanks(set.out), withoutBlanks(ownedByUser("/home/alice/d/stage"))))
        << set.describe();
    // Flips "d" in a folder between the real folder and a link to the victim,
    // as the given user, while -clearstaging runs up to 40 times.
    auto race = [&](const std::string& top, const std::string& victim, const std::vector<std::string>& asWho)
    {
        ASSERT_TRUE(h.host.writeFile("/tmp/flip.py", "import os\n"
                                                     "os.chdir('" +
                                                         top +
                                                         "')\n"
                                                         "os.symlink('" +
                                                         victim +
                                                         "', 'd.link')\n"
                                                         "for i in range(10000000):\n"
                                                         "    os.rename('d', 'd.real')\n"
                                                         "    os.rename('d.link', 'd')\n"
                                                         "    os.rename('d', 'd.link')\n"
                                                         "    os.rename('d.real', 'd')\n"));
        std::vector<std::string> argv = asWho;
        argv.insert(argv.end(), {"python3", "/tmp/flip.py"});
        const int flip = h.host.start(argv);
        ASSERT_GT(flip, 0) << h.host.lastError();
        int runs = 0;
        for (; runs < 40 && h.host.isRunning(flip); ++runs)
        {
            h.wyn({"-clearstaging"});
            if (!h.host.exists(victim + "/stage/payroll.db"))
                break;
        }
        h.host.signal(flip, SIGKILL);
        EXPECT_EQ(h.host.readFile(victim + "/stage/payroll.db"), "rows")
            << top << " after " << runs << " runs" << h.runLogs();
    };
    race("/home/alice", "/srv/victim", {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"});

    // The same flip by root itself in a folder of root's: the clearing acts on
    // the folder it opened and checked, never on the name looked up again.
    ASSERT_TRUE(h.host.makeDir("/srv/flip/d"));
    const CTestHost::Result rootSet = h.wyn({"-set", "stagingdirectory=/srv/flip/d/stage"});
    ASSERT_EQ(rootSet.exitCode, 0) << rootSet.describe();
    ASSERT_TRUE(h.host.writeFile("/srv/flip/d/stage/staged.rpm", "rpm"));
    ASSERT_TRUE(h.host.makeDir("/srv/victim2/stage"));
    ASSERT_TRUE(h.host.writeFile("/srv/victim2/stage/payroll.db", "rows"));
    race("/srv/flip", "/srv/victim2", {"env"});
}

// The agent's own folders, named as the staging folder on every road: refused
// with the reason, never marked, and nothing in them is deleted by the
// clear-staging command or the end of a self-update.
TEST(SecChain, AgentsOwnFoldersAreNeverStagingFolders)
{
    WYN_REQUIRE_TEST_HOST();
    CChainHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim(true));
    ASSERT_TRUE(h.host.writeFile("/opt/wyn/config/keep.cfg", "cfg"));
    CTestHost::Result r = h.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const struct
    {
        const char* folder;
        const char* why;
    } folders[] = {{"/opt/wyn/bin", "lies in the agent's own folder /opt/wyn"},
                   {"/opt/wyn/config", "lies in the agent's own folder /opt/wyn"},
                   {"/opt/wyn/scripts", "lies in the agent's own folder /opt/wyn"},
                   {"/etc/config/wyn", "is the agent's own folder /etc/config/wyn"},
                   {"/var/tmp/wyn", "is the agent's own folder /var/tmp/wyn"}};
    const std::string before = h.stagingSetting();
    for (const auto& f : folders)
    {
        const std::string folder = f.folder;
        const std::string refusal = "Staging directory " + folder + " " + f.why;
        // The command line.
        r = h.wyn({"-set", "stagingdirectory=" + folder});
        EXPECT_EQ(r.exitCode, 1) << folder << r.describe();
        EXPECT_TRUE(contains(withoutBlanks(r.out), withoutBlanks(refusal))) << r.describe();
        // An import.
        ASSERT_TRUE(h.host.writeFile("/var/tmp/own.dat", "[<STAGINGDIRECTORY>]\n" + folder + "\n"));
        r = h.wyn({"-importconfig", "/var/tmp/own.dat"});
        EXPECT_EQ(h.stagingSetting(), before) << folder << r.describe();
        // Another controller client's PATCH of the main page.
        ASSERT_EQ(h.otherClient("PATCH", "/redfish/v1/Systems/1/cvnwyn",
                                "{\"StagingDirectory\":\"" + folder + "\"}"),
                  "200");
        r = h.wyn({"-status"});
        EXPECT_EQ(h.stagingSetting(), before) << folder << h.runLogs();
        EXPECT_TRUE(h.logHas(refusal)) << folder << h.runLogs();
        r = h.wyn({"-clearstaging"});
        EXPECT_FALSE(h.host.exists(folder + "/.wyn-owned")) << folder;
    }
    EXPECT_EQ(h.host.readFile("/opt/wyn/config/keep.cfg"), "cfg");
    EXPECT_TRUE(h.host.exists(CInstalledWyn::Program));

    // A record that an earlier version wrote with the folder: registration
    // puts the agent's own staging folder in its place, and the end of a
    // self-update deletes nothing of the agent's.
    for (const char* name : {"gatherlogs.sh", "wyn"})
    {
        ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                                 {{"Mode", "ondemand"},
                                  {"StagingDirectory", "/opt/wyn/bin"},
                                  {"IsSelfUpdate", true},
                                  {"SelfUpdateStatus", "InProgress"},
                                  {"WYNCompName", name}}));
        ASSERT_EQ(h.otherClient("PATCH", "/redfish/v1/Systems/1/cvnwyn",
                                std::string(R"({"StagingDirectory":"/opt/wyn/bin","WYNCompName":")") + name +
                                    R"(","SelfUpdateStatus":"InProgress","IsSelfUpdate":true})"),
                  "200");
        ASSERT_TRUE(h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                                 {{"RequestStatus", "Staged"}}));
        ASSERT_TRUE(h.host.writeFile("/usr/local/wyn/wyn_recovery.dat", ""));
        r = h.wyn({"-deployfinish", "wynreturncode=1"});
        EXPECT_TRUE(h.host.exists(std::string("/opt/wyn/bin/") + name))
            << name << r.describe() << h.runLogs();
    }
    ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                             {{"Mode", "ondemand"}, {"StagingDirectory", "/opt/wyn/config"}}));
    r = h.wyn({"-register"});
    EXPECT_NE(h.stagingSetting(), "/opt/wyn/config") << r.describe() << h.runLogs();
    EXPECT_TRUE(h.logHas("Staging directory /opt/wyn/config lies in the agent's own folder /opt/wyn"))
        << h.runLogs();
    EXPECT_FALSE(h.host.exists("/opt/wyn/config/.wyn-owned"));
    EXPECT_EQ(h.host.readFile("/opt/wyn/config/keep.cfg"), "cfg");
}

// The installer's backup of the agent's own state is read only when no one
// but root could have written it.
TEST(SecChain, OwnBackupIsReadOnlyWhenRootsAlone)
{
    WYN_REQUIRE_TEST_HOST();
    CChainHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim());
    ASSERT_TRUE(h.host.makeDir("/usr/local/wyn"));
    ASSERT_TRUE(
        h.host.writeFile("/usr/local/wyn/wyn_cfg_bkp.dat", "[<ISSELFUPDATE>]\ntrue\n[<MODE>]\nautodeploy\n"));
    ASSERT_TRUE(h.host.shell("chown 1000:1000 /usr/local/wyn/wyn_cfg_bkp.dat").ok());
    ASSERT_TRUE(h.host.writeFile("/usr/local/wyn/wyn_recovery.dat", ""));
    CTestHost::Result r = h.wyn({"-deployfinish", "wynreturncode=1"});
    EXPECT_FALSE(h.record("CWYNData.json")["IsSelfUpdate"].toBool()) << r.describe() << h.runLogs();
    EXPECT_NE(h.record("CWYNData.json")["Mode"].toString().toLower(), "autodeploy");
    EXPECT_TRUE(
        h.logHas("The backup /usr/local/wyn/wyn_cfg_bkp.dat is not imported: it is owned by uid 1000, "
                 "not by root"))
        << h.runLogs();
}

// A final "/" and a doubled "/" name the same folder and are kept in its plain
// form; every other refusal says its own reason.
TEST(SecChain, FolderWrittenWithSlashesIsTheSameFolder)
{
    WYN_REQUIRE_TEST_HOST();
    CChainHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim());
    const std::string longPath =
        "/var/tmp/" + std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');
    const struct
    {
        std::string given;
        std::string stored; // empty: refused
        std::string message;
    } cases[] = {
        {"/var/tmp/mystage/", "/var/tmp/mystage", ""},
        {"//var/tmp/x", "/var/tmp/x", ""},
        {"/var/tmp//y//", "/var/tmp/y", ""},
        {longPath, longPath, ""},
        {"var/tmp/z", "", "Staging directory var/tmp/z is not an absolute path"},
        {"/var/tmp/../etc/z", "", "Staging directory /var/tmp/../etc/z holds \"..\""},
        {"/var/tmp/" + std::string(256, 'n'), "", "a part of it is longer than 255 bytes"},
        {"/var/tmp/", "", "Staging directory /var/tmp/ lies in the system folder /var/tmp"},
        {"/home", "", "Staging directory /home lies in the system folder /home"},
    };
    for (const auto& c : cases)
    {
        const CTestHost::Result r = h.wyn({"-set", "stagingdirectory=" + c.given});
        if (c.stored.empty())
        {
            EXPECT_EQ(r.exitCode, 1) << c.given << r.describe();
            EXPECT_TRUE(contains(withoutBlanks(r.out), withoutBlanks(c.message))) << r.describe();
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << c.given << r.describe();
        EXPECT_EQ(h.stagingSetting(), c.stored) << c.given;
        EXPECT_TRUE(h.host.exists(c.stored + "/.wyn-owned")) << c.given;
    }
    // The same folder written otherwise is no change: nothing is moved or removed.
    CTestHost::Result r = h.wyn({"-set", "stagingdirectory=" + longPath + "//"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(h.host.exists(longPath)) << r.describe();
}

// An import beside a walk that installs from the staging folder: the entry
// that names the folder in use is no change and the rest is imported; one
// that names another folder is refused alone.
TEST(SecChain, ImportBesideAWalkRefusesOnlyAChangeOfTheFolder)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(1, softwareComponent("sw1.zip", "drv1"));
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw1.zip"}});
    ASSERT_TRUE(q.start());
    CHold apply = q.holdCalls("esxcli", {"software component apply *"});
    const int walk = q.startWyn({"-deploy"});
    ASSERT_GT(walk, 0);
    ASSERT_TRUE(apply.waitHeld(1, 240000)) << q.runLog();
    auto main = [&] { return object(q.host.readFile("/etc/config/wyn/CWYNData.json")); };

    ASSERT_TRUE(q.host.writeFile("/var/tmp/same.dat", std::string("[<STAGINGDIRECTORY>]\n") +
                                                          kDefaultStaging +
                                                          "/\n[<POLLINGINTERVALINMINUTES>]\n30\n"));
    CTestHost::Result r = q.wyn({"-importconfig", "/var/tmp/same.dat"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_FALSE(contains(r.out, "A queued update is being installed")) << r.describe();
    EXPECT_EQ(main()["PollingIntervalInMinutes"].toInt(), 30) << r.describe();

    ASSERT_TRUE(
        q.host.writeFile("/var/tmp/other.dat",
                         "[<STAGINGDIRECTORY>]\n/var/tmp/otherstage\n[<POLLINGINTERVALINMINUTES>]\n45\n"));
    r = q.wyn({"-importconfig", "/var/tmp/other.dat"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(withoutBlanks(r.out),
                         withoutBlanks("A queued update is being installed from the staging directory")))
        << r.describe();
    EXPECT_EQ(main()["PollingIntervalInMinutes"].toInt(), 45) << r.describe();
    EXPECT_EQ(main()["StagingDirectory"].toString(), kDefaultStaging);
    EXPECT_FALSE(q.host.exists("/var/tmp/otherstage"));

    apply.release();
    const CTestHost::Result done = q.host.wait(walk, 240000);
    EXPECT_EQ(done.exitCode, 0) << done.describe() << q.runLog();
    EXPECT_EQ(q.item(1)["State"].toString(), "Complete") << compact(q.item(1));
}

// A deployment waits for its verification (which the status report asks for) with SaveLogs on; the
// page names her folder, which holds an engine and a log script of hers: none of them runs as root,
// and the verification fails with the reason.
TEST(SecDoor, VerifyRunsNothingFromAUsersFolder)
{
    WYN_REQUIRE_TEST_HOST();
    CChainHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                             {{"Mode", "ondemand"}, {"LastBootUptime", "20000101000000"}}));
    ASSERT_TRUE(h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                             {{"RequestStatus", "InstalledPendingReboot"},
                              {"EnableNimoQueuedUpdates", false},
                              {"SaveLogs", true}}));
    ASSERT_TRUE(h.startSim(true));
    ASSERT_TRUE(h.herFolder("mkdir x64 && " + kTellTale + "x64/cvntarq_bin_x64 && " + kTellTale +
                            "x64/tarq_bin_x64 && " + kTellTale +
                            "gatherlogs.sh && chmod 755 x64/* gatherlogs.sh"));
    ASSERT_TRUE(h.pageNames({{"StagingDirectory", kHers}})) << h.runLogs();

    const CTestHost::Result r = h.wyn({"-verify"});
    for (const char* program : {"cvntarq_bin_x64", "tarq_bin_x64", "gatherlogs.sh"})
        EXPECT_FALSE(h.host.exists(std::string("/tmp/ran-") + program)) << program << r.describe();
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(withoutBlanks(r.out), withoutBlanks(kRefusedHers))) << r.describe();
    EXPECT_TRUE(h.logHas(std::string(kRefusedHers) + "; the logs are gathered with the agent's own script"))
        << h.runLogs();
}

// With the page's IsSelfUpdate true, -importconfig reads and -exportconfig writes the exported
// inventory in the staging folder: her link there to root's private file sends nothing of it to
// the controller, and the export replaces nothing in her folder nor behind her link.
TEST(SecDoor, ImportAndExportTouchNothingInAUsersFolder)
{
    WYN_REQUIRE_TEST_HOST();
    CChainHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim(true));
    ASSERT_TRUE(h.host.writeFile("/etc/wyn-private.json", "{\"Secret\":\"rootonly\"}"));
    ASSERT_TRUE(h.host.shell("chmod 0600 /etc/wyn-private.json").ok());
    ASSERT_TRUE(h.herFolder("ln -s /etc/wyn-private.json ExportedSystemInventoryData.json"));
    ASSERT_TRUE(h.pageNames({{"StagingDirectory", kHers}, {"IsSelfUpdate", true}})) << h.runLogs();
    ASSERT_TRUE(h.record("CWYNData.json")["IsSelfUpdate"].toBool());

    ASSERT_TRUE(h.host.writeFile("/var/tmp/door.dat", "[<SAVELOGS>]\nfalse\n"));
    CTestHost::Result r = h.wyn({"-importconfig", "/var/tmp/door.dat"});
    EXPECT_FALSE(h.sent("rootonly")) << r.describe() << h.runLogs();
    EXPECT_TRUE(h.logHas(kRefusedHers)) << h.runLogs();

    r = h.wyn({"-exportconfig", "/var/tmp/door.cfg"});
    EXPECT_TRUE(h.host.exists("/var/tmp/door.cfg")) << r.describe();
    EXPECT_TRUE(h.host.shell("test -L /home/alice/stage/ExportedSystemInventoryData.json").ok())
        << "her link was replaced";
    EXPECT_EQ(h.host.readFile("/etc/wyn-private.json"), "{\"Secret\":\"rootonly\"}");
    EXPECT_TRUE(h.logHas(kRefusedHers)) << h.runLogs();
}

// The pass removes what the agent's own writer left cut short, and only that: not a file of that
// name of hers in her folder the page names, nor one of hers in root's staging folder.
TEST(SecDoor, ServicePassRemovesOnlyTheAgentsOwnLeftovers)
{
    WYN_REQUIRE_TEST_HOST();
    CChainHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim(true));

    // Root's own staging folder first: root's leftover goes, hers stays.
    ASSERT_TRUE(h.host.makeDir("/srv"));
    CTestHost::Result r = h.wyn({"-set", "stagingdirectory=/srv/stage"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    ASSERT_TRUE(h.host.writeFile("/srv/stage/.db.tmpQWErty", "root's"));
    ASSERT_TRUE(h.host.writeFile("/srv/stage/.thesis.tmpAB12cd", "hers"));
    ASSERT_TRUE(h.host.shell("chown 1000:1000 /srv/stage/.thesis.tmpAB12cd").ok());
    int service = h.startService();
    ASSERT_GT(service, 0);
    EXPECT_TRUE(h.waitForLog("PollingIntervalInMinutes=", 1, 120000, "wynservice*.log")) << h.runLogs();
    EXPECT_TRUE(h.stopService(service));
    EXPECT_FALSE(h.host.exists("/srv/stage/.db.tmpQWErty")) << h.runLogs();
    EXPECT_EQ(h.host.readFile("/srv/stage/.thesis.tmpAB12cd"), "hers");

    // Her folder, named by the page: nothing in it is touched.
    ASSERT_TRUE(h.herFolder("echo hers > .x.tmpAB12cd && echo hers > .thesis.tmpZZ99zz"));
    ASSERT_TRUE(h.pageNames({{"StagingDirectory", kHers}})) << h.runLogs();
    service = h.startService();
    ASSERT_GT(service, 0);
    EXPECT_TRUE(h.waitForLog("PollingIntervalInMinutes=", 2, 120000, "wynservice*.log")) << h.runLogs();
    EXPECT_TRUE(h.stopService(service));
    for (const char* name : {".x.tmpAB12cd", ".thesis.tmpZZ99zz"})
        EXPECT_EQ(h.host.readFile(std::string(kHers) + "/" + name), "hers\n") << name << h.runLogs();
    EXPECT_TRUE(h.logHas(std::string(kRefusedHers) + "; no partial download is removed from it"))
        << h.runLogs();
}

// In each request state that moves the staged files, -set stagingdirectory= copies out of the old
// folder only through its door: nothing out of her folder the page names (and the folder is kept),
// and out of root's folder only root's plain files and folders, never what a link there leads to.
TEST(SecDoor, FolderMoveCopiesOnlyRootsOwnOutOfACheckedFolder)
{
    WYN_REQUIRE_TEST_HOST();
    for (const char* state : {"Staged", "Scheduled", "InstalledPendingReboot"})
    {
        SCOPED_TRACE(state);
        CChainHost h;
        ASSERT_TRUE(h.install());
        ASSERT_TRUE(h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                                 {{"RequestStatus", state}, {"EnableNimoQueuedUpdates", false}}));
        ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json", {{"Mode", "ondemand"}}));
        ASSERT_TRUE(h.startSim(true));

        // Root's folder with what a stage left, a link to /etc/shadow and a file of hers.
        ASSERT_TRUE(h.host.makeDir("/var/tmp/wyn/stagingdirectory"));
        ASSERT_TRUE(h.host.makeDir("/srv"));
        CTestHost::Result r = h.wyn({"-set", "stagingdirectory=/srv/old"});
        ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
        ASSERT_TRUE(h.host.writeFile("/srv/old/comp.rpm", "rpm"));
        ASSERT_TRUE(h.host.writeFile("/srv/old/x64/cvntarq_bin_x64", "#!/bin/sh\n"));
        ASSERT_TRUE(h.host.writeFile("/srv/old/hers.rpm", "hers"));
        ASSERT_TRUE(h.host
                        .shell("chmod 0755 /srv/old/x64/cvntarq_bin_x64 && chown 1000 /srv/old/hers.rpm && "
                               "ln -s /etc/shadow /srv/old/shadow && ln -s /etc /srv/old/etc")
                        .ok());
        r = h.wyn({"-set", "stagingdirectory=/srv/new"});
        EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
        EXPECT_EQ(h.host.readFile("/srv/new/comp.rpm"), "rpm") << r.describe();
        EXPECT_TRUE(h.host.shell("test -x /srv/new/x64/cvntarq_bin_x64").ok());
        for (const char* name : {"shadow", "etc", "hers.rpm"})
            EXPECT_FALSE(h.host.exists(std::string("/srv/new/") + name)) << name;
        EXPECT_EQ(h.stagingSetting(), "/srv/new");

        // Her folder, named by the page: refused with the reason, nothing copied, nothing changed.
        ASSERT_TRUE(h.herFolder("echo hers > comp.rpm && ln -s /etc/shadow shadow"));
        ASSERT_TRUE(h.pageNames({{"StagingDirectory", kHers}})) << h.runLogs();
        r = h.wyn({"-set", "stagingdirectory=/srv/newer"});
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_TRUE(contains(withoutBlanks(r.out), withoutBlanks(kRefusedHers))) << r.describe();
        EXPECT_FALSE(h.host.exists("/srv/newer/shadow"));
        EXPECT_FALSE(h.host.exists("/srv/newer/comp.rpm"));
        EXPECT_EQ(h.stagingSetting(), kHers);
        EXPECT_EQ(h.host.readFile(std::string(kHers) + "/comp.rpm"), "hers\n");
    }
}
