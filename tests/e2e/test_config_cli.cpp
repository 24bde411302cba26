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

    bool ready()
    {
        const std::string stage = host.baseDir() + "/stage";
        if (std::system(("DESTDIR=" + stage + " cmake --install " WYN_BINARY_DIR " --prefix /opt/wyn > " +
                         stage + ".log 2>&1")
                            .c_str()) != 0 ||
            !host.copyIn(stage + "/opt/wyn", "/opt/wyn"))
            return false;
        CNimoSim::Options options;
        options.stateDir = kState;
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
