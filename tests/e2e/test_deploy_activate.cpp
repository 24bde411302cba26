// ACTIVATE as an administrator types it, through the installed `wyn` in a test
// host: the reboot goes to esxcli whatever state the staging folder is in, and
// its command log lands only in a staging folder that passes the staging
// folder's rule, else in the work folder.
#include "test_registration_util.h"

#include <QDateTime>

#include <algorithm>

TEST(DeployActivate, RebootsWhateverTheStagingFolderAndLogsWhereItIsSafe)
{
    WYN_REQUIRE_TEST_HOST();
    struct Case
    {
        const char* name;
        const char* staging;
        // Shell line that leaves the staging folder as the case has it, after
        // SET took the folder's name.
        const char* layout;
        // Where the reboot's command log is then.
        const char* rebootLog;
    } cases[] = {
        {"missing", "/srv/gone", "rm -rf /srv/gone", "/var/tmp/wyn/wynsystemreboot.log"},
        {"root's own", "/srv/staging", "chmod 0755 /srv/staging", "/srv/staging/wynsystemreboot.log"},
        // Anyone may write there now: a link planted as the log's name must
        // not have the reboot's output written over the file it names.
        {"writable by all", "/srv/shared",
         "chmod 0777 /srv/shared && echo keep > /etc/victim && ln -s /etc/victim "
         "/srv/shared/wynsystemreboot.log",
         "/var/tmp/wyn/wynsystemreboot.log"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRegistrationHost h;
        ASSERT_TRUE(h.install());
        // A deployment that waits for its reboot, in the agent's own update
        // mode, recorded during this boot.
        const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
        ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                                 {{"Mode", "ondemand"}, {"LastBootUptime", now}}));
        ASSERT_TRUE(
            h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                         {{"RequestStatus", "InstalledPendingReboot"}, {"EnableNimoQueuedUpdates", false}}));
        ASSERT_TRUE(h.startSim());
        // SET carries the staged files of a deployment waiting for its reboot
        // over from the folder before.
        ASSERT_TRUE(h.host.makeDir("/var/tmp/wyn/stagingdirectory"));
        ASSERT_TRUE(h.host.makeDir(c.staging));
        CTestHost::Result set = h.wyn({"-set", std::string("stagingdirectory=") + c.staging});
        ASSERT_EQ(set.exitCode, 0) << set.describe() << h.runLogs();
        ASSERT_EQ(h.resource("/redfish/v1/Systems/1/cvnwyn")["StagingDirectory"].toString().toStdString(),
                  c.staging);
        ASSERT_TRUE(h.host.shell(c.layout).ok());

        const CTestHost::Result r = h.wyn({"-activate", "force"});
        EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
        EXPECT_TRUE(contains(r.out, "System is going to be rebooted in 10 seconds")) << r.out;
        EXPECT_FALSE(contains(r.out, "Reboot Failed")) << r.out;
        const std::vector<std::string> calls = h.host.callLines("esxcli");
        EXPECT_NE(
            std::find(calls.begin(), calls.end(), "system shutdown reboot -d 10 -r Rebooting this server"),
            calls.end());
        EXPECT_TRUE(h.host.exists("/var/lib/wyn-sim/esxcli/reboot-requested"));
        EXPECT_EQ(h.resource("/redfish/v1/Systems/1/cvnwyn/settings")["RequestStatus"].toString(),
                  "Activating");

        EXPECT_TRUE(h.host.exists(c.rebootLog)) << h.runLogs();
        if (std::string(c.rebootLog) != "/var/tmp/wyn/wynsystemreboot.log")
        {
            EXPECT_FALSE(h.host.exists("/var/tmp/wyn/wynsystemreboot.log"));
        }
        if (h.host.exists("/etc/victim"))
        {
            EXPECT_EQ(h.host.readFile("/etc/victim"), "keep\n");
        }
    }
}
