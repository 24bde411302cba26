// The test host's reboot as the after-reboot roads meet it: the agent's
// processes gone, a new boot identity, esxcli's uptime from the new boot, the
// reboot marks cleared and the service started again through its init script.
#include "installedwyn.h"
#include "testhost.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>

TEST(DeployHostReboot, RestartsTheAgentAsABootWould)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    // A long-running "agent" and an init script that records what it was asked.
    ASSERT_TRUE(
        host.shell(std::string("mkdir -p /opt/wyn/bin && cp /bin/sleep ") + CInstalledWyn::Program).ok());
    ASSERT_TRUE(host.writeFile("/etc/init.d/wynd", "#!/bin/sh\necho \"$1\" >> /tmp/init-calls\n", 0755));
    const int agent = host.start({CInstalledWyn::Program, "600"});
    ASSERT_GT(agent, 0) << host.lastError();
    ASSERT_TRUE(host.writeFile("/var/run/wynd.pid", "1\n"));

    // Booted an hour ago, with a boot identity of the host's own; the agent asks for a reboot.
    const char* const bootId = "/proc/sys/kernel/random/boot_id";
    const CTestHost::Result before = host.run({"esxcli", "system", "stats", "uptime", "get"});
    ASSERT_TRUE(before.ok()) << before.describe();
    EXPECT_GT(std::stoll(before.out), 3000LL * 1000000);
    const std::string idBefore = host.readFile(bootId);
    EXPECT_EQ(idBefore.size(), 37u) << idBefore;
    std::ifstream machine(bootId);
    std::string machineId;
    std::getline(machine, machineId);
    EXPECT_NE(idBefore, machineId + "\n") << "the machine's boot is not the host's";
    ASSERT_TRUE(host.run({"esxcli", "system", "shutdown", "reboot", "-d", "10", "-r", "now"}).ok());
    EXPECT_TRUE(host.exists("/var/lib/wyn-sim/esxcli/reboot-requested"));

    std::string why;
    ASSERT_TRUE(host.reboot(&why)) << why;
    EXPECT_FALSE(host.isRunning(agent));
    EXPECT_FALSE(host.exists("/var/lib/wyn-sim/esxcli/reboot-requested"));
    EXPECT_FALSE(host.exists("/var/run/wynd.pid"));
    const CTestHost::Result after = host.run({"esxcli", "system", "stats", "uptime", "get"});
    ASSERT_TRUE(after.ok()) << after.describe();
    const long long uptime = std::stoll(after.out);
    EXPECT_GT(uptime, 0);
    EXPECT_LT(uptime, 60LL * 1000000);
    const std::string idAfter = host.readFile(bootId);
    EXPECT_EQ(idAfter.size(), 37u) << idAfter;
    EXPECT_NE(idAfter, idBefore) << "a new boot has a new identity";
    // A test that writes the stand-in's boot time has booted the host anew as well.
    ASSERT_TRUE(host.writeFile("/var/lib/wyn-sim/esxcli/boot", std::to_string(time(nullptr) - 3) + "\n"));
    ASSERT_TRUE(host.run({"esxcli", "system", "stats", "uptime", "get"}).ok());
    EXPECT_NE(host.readFile(bootId), idAfter);
    EXPECT_EQ(host.readFile("/tmp/init-calls"), "stop\nstart\n");
}
