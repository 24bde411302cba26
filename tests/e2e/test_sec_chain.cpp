// The staging folder's whole way from "/", in a test host against nimo-sim
// with the installed wyn: a folder of a user who is not root on the way (who
// swaps the folder while an install is held in esxcli, or flips a link while
// the folder is cleared), the agent's own folders named as the staging folder
// from every road, and the folder written with "/" at its end or doubled.
#include "queue_e2e_util.h"
#include "test_registration_util.h"

#include <QJsonArray>

#include <csignal>

using namespace queuee2e;

namespace
{
const char kDefaultStaging[] = "/var/tmp/wyn/stagingdirectory";
// A user who is not root (the host's uid 1000), and the way a command runs as that user.
const char kUser[] = "1000";
const std::string kAsUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";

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
};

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
