// Outside text that the installed wyn must never turn into a path outside its
// own folders, in a test host against nimo-sim: staging folders in system
// trees or ones the agent did not make, the agent's own component name
// written by another controller client or into the local records, and an
// administrator's import that names the agent's internal state.
#include "test_registration_util.h"

namespace
{
const char kRecoveryFile[] = "/usr/local/wyn/wyn_recovery.dat";
const char kDefaultStaging[] = "/var/tmp/wyn/stagingdirectory";

class CPathHost : public CRegistrationHost
{
public:
    QJsonObject record(const std::string& name)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(host.readFile("/etc/config/wyn/" + name)))
            .object();
    }
};
} // namespace

// The folder rule on the command line, for a stored folder and through a
// link; a folder the agent did not make is never removed; a folder on another
// disk and the default folder of an existing install are chosen and cleared.
TEST(SecPaths, StagingFolderRuleAndOwnership)
{
    WYN_REQUIRE_TEST_HOST();
    CPathHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim(true));
    ASSERT_TRUE(h.host.shell("ln -s /etc /var/tmp/etc-link").ok());

    // A system tree, by name or through a link, is refused with the rule's message.
    for (const std::string& folder : {std::string("/etc/ssl/wynstage"), std::string("/usr/lib/wynstage"),
                                      std::string("/var/lib/wynstage"), std::string("/lib64/wynstage"),
                                      std::string("/var/tmp/etc-link/wynstage")})
    {
        const CTestHost::Result r = h.wyn({"-set", "stagingdirectory=" + folder});
        EXPECT_EQ(r.exitCode, 1) << folder << r.describe();
        EXPECT_TRUE(contains(withoutBlanks(r.out),
                             withoutBlanks("Staging directory " + folder + " lies in the system folder")))
            << folder << r.describe();
        EXPECT_FALSE(h.host.exists(folder)) << folder;
    }

    // A system folder stored as the current one (an earlier rule took it) is left whole.
    ASSERT_TRUE(h.host.makeDir("/etc/ssl/keep-me"));
    ASSERT_TRUE(h.host.writeFile("/etc/ssl/keep-me/cert.pem", "cert"));
    ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                             {{"Mode", "ondemand"}, {"StagingDirectory", "/etc/ssl"}}));
    CTestHost::Result r = h.wyn({"-set", "stagingdirectory=/var/tmp/newstage"});
    EXPECT_FALSE(contains(r.out, "Previous staging directory /etc/ssl deleted")) << r.describe();
    EXPECT_EQ(h.host.readFile("/etc/ssl/keep-me/cert.pem"), "cert") << r.describe() << h.runLogs();

    // A folder the agent never made or took over empty keeps what it holds,
    // when another controller client names it.
    ASSERT_TRUE(h.host.makeDir("/srv/data"));
    ASSERT_TRUE(h.host.writeFile("/srv/data/payroll.db", "rows"));
    ASSERT_EQ(h.otherClient("PATCH", "/redfish/v1/Systems/1/cvnwyn", R"({"StagingDirectory":"/srv/data"})"),
              "200");
    r = h.wyn({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_EQ(h.host.readFile("/srv/data/payroll.db"), "rows");
    r = h.wyn({"-set", "stagingdirectory=/var/tmp/newstage2"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(h.host.readFile("/srv/data/payroll.db"), "rows") << r.describe();
    EXPECT_TRUE(contains(withoutBlanks(h.runLogs()),
                         withoutBlanks("Previous staging directory /srv/data is left in place")))
        << h.runLogs();

    // A new empty folder on another disk is chosen, emptied and, once left, removed.
    ASSERT_TRUE(h.host.makeDir("/mnt/disk2/stage"));
    r = h.wyn({"-set", "stagingdirectory=/mnt/disk2/stage"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    ASSERT_TRUE(h.host.writeFile("/mnt/disk2/stage/staged.rpm", "rpm"));
    ASSERT_TRUE(h.host.makeDir("/mnt/disk2/stage/sub_conf"));
    ASSERT_TRUE(h.host.writeFile("/mnt/disk2/stage/sub_conf/a.cfg", "cfg"));
    r = h.wyn({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Cleared Staging directory")) << r.describe();
    EXPECT_FALSE(h.host.exists("/mnt/disk2/stage/staged.rpm"));
    EXPECT_FALSE(h.host.exists("/mnt/disk2/stage/sub_conf"));
    ASSERT_TRUE(h.host.writeFile("/mnt/disk2/stage/staged.rpm", "rpm"));
    r = h.wyn({"-set", std::string("stagingdirectory=") + kDefaultStaging});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Previous staging directory /mnt/disk2/stage deleted")) << r.describe();
    EXPECT_FALSE(h.host.exists("/mnt/disk2/stage"));

    // An existing install's default folder, never marked, is the agent's by its name.
    ASSERT_TRUE(h.host.shell(std::string("rm -f ") + kDefaultStaging + "/.wyn-owned").ok());
    ASSERT_TRUE(h.host.writeFile(std::string(kDefaultStaging) + "/old.rpm", "rpm"));
    r = h.wyn({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_FALSE(h.host.exists(std::string(kDefaultStaging) + "/old.rpm"));
    EXPECT_TRUE(h.host.exists(std::string(kDefaultStaging) + "/.wyn-owned"));
}

// The controller road of the staging folder: another client PATCHes a system
// folder into the main page; the next pull keeps the stored folder.
TEST(SecPaths, StagingFolderFromTheControllerFollowsTheRule)
{
    WYN_REQUIRE_TEST_HOST();
    CPathHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim(true));
    CTestHost::Result r = h.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    ASSERT_EQ(h.otherClient("PATCH", "/redfish/v1/Systems/1/cvnwyn", R"({"StagingDirectory":"/etc/ssl"})"),
              "200");
    r = h.wyn({"-status"});
    EXPECT_NE(h.record("CWYNData.json")["StagingDirectory"].toString(), "/etc/ssl") << h.runLogs();
    EXPECT_TRUE(contains(withoutBlanks(h.runLogs()),
                         withoutBlanks("Staging directory /etc/ssl lies in the system folder /etc")))
        << h.runLogs();
    r = h.wyn({"-clearstaging"});
    EXPECT_TRUE(h.host.exists("/etc/ssl"));
}

// The self-update's own component name, PATCHed by another controller client
// or written into the local records, never names a file outside the staging
// folder: the deploy-finish after an installation deletes only the agent's
// own package inside it.
TEST(SecPaths, OwnComponentNameStaysInTheStagingFolder)
{
    WYN_REQUIRE_TEST_HOST();
    CPathHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim(true));
    ASSERT_TRUE(h.host.writeFile("/etc/wyn-victim", "keep"));
    CTestHost::Result r = h.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();

    // The controller road: the page's members are refused by the pull.
    ASSERT_EQ(h.otherClient(
                  "PATCH", "/redfish/v1/Systems/1/cvnwyn",
                  R"({"WYNCompName":"/etc/wyn-victim","SelfUpdateStatus":"InProgress","IsSelfUpdate":true})"),
              "200");
    ASSERT_EQ(
        h.otherClient("PATCH", "/redfish/v1/Systems/1/cvnwyn/Settings", R"({"RequestStatus":"Staged"})"),
        "200");
    r = h.wyn({"-status"});
    EXPECT_NE(h.record("CWYNData.json")["WYNCompName"].toString(), "/etc/wyn-victim") << h.runLogs();
    ASSERT_TRUE(h.host.writeFile(kRecoveryFile, ""));
    r = h.wyn({"-deployfinish", "wynreturncode=1"});
    EXPECT_EQ(h.host.readFile("/etc/wyn-victim"), "keep") << r.describe() << h.runLogs();

    // The local records road: the same values written into the record itself
    // (the controller's page asks for the finalisation).
    ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                             {{"Mode", "ondemand"},
                              {"StagingDirectory", kDefaultStaging},
                              {"IsSelfUpdate", true},
                              {"SelfUpdateStatus", "InProgress"},
                              {"WYNCompName", "../../../../etc/wyn-victim"}}));
    ASSERT_EQ(h.otherClient("PATCH", "/redfish/v1/Systems/1/cvnwyn",
                            R"({"WYNCompName":"../../../../etc/wyn-victim","SelfUpdateStatus":"InProgress",)"
                            R"("IsSelfUpdate":true})"),
              "200");
    ASSERT_TRUE(h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                             {{"RequestStatus", "Staged"}}));
    ASSERT_TRUE(h.host.writeFile(kRecoveryFile, ""));
    r = h.wyn({"-deployfinish", "wynreturncode=1"});
    EXPECT_EQ(h.host.readFile("/etc/wyn-victim"), "keep") << r.describe() << h.runLogs();
    // The record that fails the rule gets the initial (empty) name back.
    EXPECT_TRUE(contains(withoutBlanks(h.runLogs()),
                         withoutBlanks("The value ../../../../etc/wyn-victim of WYNCompName is refused")))
        << h.runLogs();
    EXPECT_EQ(h.record("CWYNData.json")["WYNCompName"].toString(), "");

    // The agent's own package in the staging folder is still deleted after its installation (the
    // host's package is the build it names).
    ASSERT_TRUE(h.host.makeDir(kDefaultStaging));
    ASSERT_TRUE(h.host.writeFile(std::string(kDefaultStaging) + "/wyn-2.8.0-14.x86_64.rpm", "rpm"));
    h.host.setRpmPackage("wyn", "2.8.0", "14");
    ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                             {{"Mode", "ondemand"},
                              {"StagingDirectory", kDefaultStaging},
                              {"IsSelfUpdate", true},
                              {"SelfUpdateStatus", "InProgress"},
                              {"WYNCompName", "wyn-2.8.0-14.x86_64.rpm"}}));
    ASSERT_TRUE(h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                             {{"RequestStatus", "Staged"}}));
    ASSERT_EQ(
        h.otherClient(
            "PATCH", "/redfish/v1/Systems/1/cvnwyn",
            R"({"WYNCompName":"wyn-2.8.0-14.x86_64.rpm","SelfUpdateStatus":"InProgress","IsSelfUpdate":true})"),
        "200");
    ASSERT_TRUE(h.host.writeFile(kRecoveryFile, ""));
    r = h.wyn({"-deployfinish", "wynreturncode=1"});
    EXPECT_FALSE(h.host.exists(std::string(kDefaultStaging) + "/wyn-2.8.0-14.x86_64.rpm"))
        << r.describe() << h.runLogs();
}

// An administrator's import sets only what -set may set; the installer's
// backup of the agent's settings restores the internal state, the user
// settings beside it do not.
TEST(SecPaths, ImportTakesInternalStateOnlyFromTheAgentsOwnBackup)
{
    WYN_REQUIRE_TEST_HOST();
    CPathHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim());
    ASSERT_TRUE(h.host.writeFile(
        "/var/tmp/admin.dat", "[<ISSELFUPDATE>]\ntrue\n[<WYNCOMPNAME>]\n/etc/passwd\n[<SELFUPDATESTATUS>]\n"
                              "InProgress\n[<REQUESTSTATUS>]\nStaged\n[<POLLINGINTERVALINMINUTES>]\n30\n"));
    CTestHost::Result r = h.wyn({"-importconfig", "/var/tmp/admin.dat"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    QJsonObject main = h.record("CWYNData.json");
    EXPECT_EQ(main["PollingIntervalInMinutes"].toInt(), 30);
    EXPECT_FALSE(main["IsSelfUpdate"].toBool());
    EXPECT_EQ(main["WYNCompName"].toString(), "");
    EXPECT_EQ(main["SelfUpdateStatus"].toString(), "None");
    EXPECT_NE(h.record("CWYNSettingsData.json")["RequestStatus"].toString(), "Staged");
    for (const char* name : {"ISSELFUPDATE", "WYNCOMPNAME", "SELFUPDATESTATUS", "REQUESTSTATUS"})
        EXPECT_TRUE(contains(withoutBlanks(h.runLogs()),
                             withoutBlanks(std::string("Config file entry ") + name +
                                           " is the agent's own state and is not imported")))
            << name << h.runLogs();

    // The installer's backup of the agent's settings restores its state; the
    // user settings beside it are an administrator's.
    ASSERT_TRUE(h.host.makeDir("/usr/local/wyn"));
    ASSERT_TRUE(h.host.writeFile("/usr/local/wyn/wyn_cfg_bkp.dat",
                                 "[<ISSELFUPDATE>]\ntrue\n[<VERIFY>]\nnoAutoVerify\n"));
    ASSERT_TRUE(h.host.writeFile("/usr/local/wyn/wyn_cfg.dat",
                                 "[<OPERATIONREQUESTOR>]\nCVNPanvue\n[<POLLINGINTERVALINMINUTES>]\n45\n"));
    ASSERT_TRUE(h.host.writeFile(kRecoveryFile, ""));
    r = h.wyn({"-deployfinish", "wynreturncode=1"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    main = h.record("CWYNData.json");
    EXPECT_TRUE(main["IsSelfUpdate"].toBool()) << h.runLogs();
    EXPECT_EQ(main["Verify"].toString(), "noAutoVerify") << h.runLogs();
    EXPECT_EQ(main["PollingIntervalInMinutes"].toInt(), 45);
    EXPECT_EQ(main["OperationRequestor"].toString(), "OS Administrator");
}
