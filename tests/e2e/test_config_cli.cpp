// The configuration and status commands of the installed wyn in a test host
// against nimo-sim: set of each kind (a value a handler cannot apply fails the
// command), export and import of the configuration file, and the status views.
#include "nimosim.h"
#include "testhost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
const char kState[] = "/tmp/config-nimo-state";

struct Host
{
    CTestHost host;
    CNimoSim sim;

    // seed: a copy of the default seed that the test changed first, or empty.
    bool ready(const std::string& seed = std::string())
    {
        const std::string stage = host.baseDir() + "/stage";
        if (std::system(("DESTDIR=" + stage + " cmake --install " WYN_BINARY_DIR " --prefix /opt/wyn > " +
                         stage + ".log 2>&1")
                            .c_str()) != 0 ||
            !host.copyIn(stage + "/opt/wyn", "/opt/wyn"))
            return false;
        CNimoSim::Options options;
        options.stateDir = kState;
        if (!seed.empty())
            options.seed = seed;
        std::string error;
        if (!sim.start(host, options, &error))
        {
            ADD_FAILURE() << error;
            return false;
        }
        return host.shell(std::string("cp ") + kState + "/ca.pem /etc/nimo-ca.pem").ok();
    }
    CTestHost::Result wyn(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/opt/wyn/bin/wyn"};
        argv.insert(argv.end(), args.begin(), args.end());
        return host.run(argv);
    }
    // The default seed copied in for a test to change.
    std::string seedCopy()
    {
        const std::string seed = "/tmp/config-seed";
        return host.copyIn(CNimoSim::defaultSeed(), seed) ? seed : std::string();
    }
    bool has(const CTestHost::Result& r, const std::string& text)
    {
        return r.out.find(text) != std::string::npos;
    }
};
} // namespace

TEST(ConfigCli, SetExportImportAndStatus)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());

    CTestHost::Result r = h.wyn({"-set", "pollingintervalinminutes=30", "rebootdelay=120", "force=rewrite",
                                 "optionalcomponents=SNMP", "savelogs=false"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    for (const char* line :
         {"Set PollingIntervalInMinutes : 30", "Set RebootDelay: 120", "Set ForceOptions: rewrite",
          "Set OptionalComponents: SNMP", "Set SaveLogs: False"})
        EXPECT_TRUE(h.has(r, line)) << line << r.describe();
    // The set command refreshes the settings backup.
    EXPECT_NE(h.host.readFile("/etc/config/wyn/backup_cfg.dat").find("[<POLLINGINTERVALINMINUTES>]\n30\n"),
              std::string::npos);

    // A folder that holds something cannot become the staging folder: the command fails.
    ASSERT_TRUE(h.host.makeDir("/var/tmp/full", 0755));
    ASSERT_TRUE(h.host.writeFile("/var/tmp/full/mine.txt", "x"));
    r = h.wyn({"-set", "stagingdirectory=/var/tmp/full"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(h.has(r, "Failed to set StagingDirectory: Target directory is not empty")) << r.describe();
    EXPECT_TRUE(h.host.exists("/var/tmp/full/mine.txt"));

    // Export, change, import: the exported values come back.
    r = h.wyn({"-exportconfig", "/var/tmp/cfg/settings.dat"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(h.has(r, "Exported to /var/tmp/cfg/settings.dat successfully")) << r.describe();
    EXPECT_EQ(h.wyn({"-set", "pollingintervalinminutes=99"}).exitCode, 0);
    r = h.wyn({"-importconfig", "/var/tmp/cfg/settings.dat"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(h.has(r, "Set PollingIntervalInMinutes : 30")) << r.describe();

    r = h.wyn({"-status"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    for (const char* label : {"System Update Manager...", "Task Status.............",
                              "Polling Interval In Minutes", "Nimo Security Mode......"})
        EXPECT_TRUE(h.has(r, label)) << label << r.describe();
    EXPECT_TRUE(h.has(r, "Polling Interval In Minutes.............: 30 ")) << r.describe();

    // The server-settings view in the controller's production state.
    r = h.wyn({"-status", "serversettings"});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.describe();
}

TEST(ConfigCli, HighSecurityViewAndControllerManagedInventory)
{
    WYN_REQUIRE_TEST_HOST();
    {
        Host h;
        const std::string seed = h.seedCopy();
        ASSERT_FALSE(seed.empty());
        ASSERT_TRUE(
            h.host.shell("sed -i 's/\"SecurityState\": 3/\"SecurityState\": 4/' " + seed + "/controller.json")
                .ok());
        ASSERT_TRUE(h.ready(seed));
        const CTestHost::Result r =
            h.wyn({"-status", "serversettings", "nimousername=admin", "nimopassword=nimo-admin-pass"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_TRUE(h.has(r, "Task Status.............................: Bios:NA; LocalStorage:NA; "
                             "Deploy:Uninitialized"))
            << r.describe();
        EXPECT_TRUE(h.has(r, "Nimo Security Mode......................: High Security")) << r.describe();
    }
    {
        // A pending item in the controller's queue: the controller manages the update.
        Host h;
        const std::string seed = h.seedCopy();
        ASSERT_FALSE(seed.empty());
        const std::string item = seed + "/redfish/v1/UpdateService/UpdateTaskQueue/1";
        ASSERT_TRUE(h.host.makeDir(item));
        ASSERT_TRUE(h.host.writeFile(
            item + "/index.json",
            "{\"@odata.id\":\"/redfish/v1/UpdateService/UpdateTaskQueue/1\",\"@odata.type\":"
            "\"#NimoUpdateTaskQueue.v1_0_0.NimoUpdateTaskQueue\",\"Id\":\"1\",\"Name\":\"fw-1\",\"State\":"
            "\"Pending\",\"Command\":\"ApplyUpdate\",\"Filename\":\"fw-1.fwpkg\",\"UpdatableBy\":[\"Bmc\"]"
            "}"));
        ASSERT_TRUE(h.ready(seed));
        const CTestHost::Result r = h.wyn({"-status"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_TRUE(h.has(r, "To get the Nimo Queued Update Deploy status, refer the Inventory Report"))
            << r.describe();
        EXPECT_TRUE(h.has(r, "ComponentCountInNimoTaskQueue...........: 1 ")) << r.describe();
        EXPECT_TRUE(h.has(r, "NimoUpdateableComponents................: 1 ")) << r.describe();
        EXPECT_TRUE(h.has(r, "ComponentFileName.......................: fw-1.fwpkg")) << r.describe();
    }
}
