// STOP through the installed `wyn` when there is no service to stop: the
// administrator hears only that, the controller's page shows the service
// stopped, and no stop is told to the logs that did not happen.
#include "test_registration_util.h"

TEST(RegistrationStop, NoServiceRunningSaysOnlyThat)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("autodeploy"));
    ASSERT_TRUE(h.startSim());
    // Installed as a service, as REGISTER leaves it, but not running.
    ASSERT_TRUE(h.host.shell("cp -f /opt/wyn/scripts/wynd /etc/init.d/").ok());
    ASSERT_FALSE(h.host.exists("/var/run/wynd.pid"));

    const CTestHost::Result r = h.wyn({"-stop"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_EQ(r.out, "WYN is not running as a service\n") << r.describe();
    EXPECT_EQ(h.resource("/redfish/v1/Systems/1/cvnwyn")["ServiceState"].toString(), "Stopped");
    const std::string logs = h.runLogs();
    EXPECT_FALSE(contains(logs, "WYN Service accepted the stop request successfully")) << logs;
    EXPECT_FALSE(contains(logs, "WYN Service stopped successfully")) << logs;
}
