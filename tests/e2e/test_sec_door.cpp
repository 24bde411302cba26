// The staging folder's one door, in a test host against nimo-sim with the
// installed wyn: another controller client names uid 1000's folder as the
// staging folder on the agent's page, and no road reaches it: -verify runs
// none of her programs (nor her log script), -importconfig sends none of
// root's files through her link, -exportconfig writes nothing there, a
// service pass removes none of her files, and -set stagingdirectory= copies
// nothing out of it (nor through a link of a folder of root's).
#include "test_registration_util.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace
{
const char kUser[] = "1000";
const std::string kAsUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
const char kHers[] = "/home/alice/stage";
const char kMainPage[] = "/redfish/v1/Systems/1/cvnwyn";
const char kRefusedHers[] =
    "Staging directory /home/alice/stage cannot be used: the folder /home/alice on the "
    "way is owned by uid 1000, not by root";

class CDoorHost : public CRegistrationHost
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
    // Her folder /home/alice/stage, made by her; the shell line runs as her inside it.
    bool herFolder(const std::string& asHer = std::string())
    {
        return host.makeDir("/home/alice") &&
               host.shell(std::string("chown ") + kUser + ":" + kUser + " /home/alice").ok() &&
               host.shell(kAsUser + "sh -c 'mkdir -p " + kHers + " && cd " + kHers +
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
} // namespace

// A deployment waits for its verification (which the status report asks for) with SaveLogs on; the
// page names her folder, which holds an engine and a log script of hers: none of them runs as root,
// and the verification fails with the reason.
TEST(SecDoor, VerifyRunsNothingFromAUsersFolder)
{
    WYN_REQUIRE_TEST_HOST();
    CDoorHost h;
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
    CDoorHost h;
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
    CDoorHost h;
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
        CDoorHost h;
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
