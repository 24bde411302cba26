// The service-control commands in a test host against nimo-sim: REGISTER
// installs the init script and starts the service, STOP and START act on the
// running service, DEREGISTER stops, uninstalls and removes the provider, and
// a service that is installed but stopped is still uninstalled.
#include "test_registration_util.h"

#include <QRegularExpression>

namespace
{
// A service holds its instance lock (the start returns once it does, which
// may be before it writes its pid file).
bool serviceRuns(CRegistrationHost& h)
{
    return h.host.shell("test -f /opt/wyn/service.lock && ! flock -n /opt/wyn/service.lock true").ok();
}
} // namespace

TEST(RegistrationE2E, RegisterStopStartDeregister)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("autodeploy"));
    ASSERT_TRUE(h.startSim());

    CTestHost::Result r = h.wyn({"-register"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out, "WYN Service started successfully")) << r.out;
    EXPECT_TRUE(contains(r.out, "Registration successful")) << r.out;
    EXPECT_TRUE(h.host.exists("/etc/init.d/wynd"));
    EXPECT_TRUE(serviceRuns(h)) << h.runLogs();

    r = h.wyn({"-stop"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out, "WYN Service stopped successfully")) << r.out;
    EXPECT_FALSE(serviceRuns(h));
    EXPECT_EQ(h.resource("/redfish/v1/Systems/1/cvnwyn")["ServiceState"].toString(), "Stopped");

    r = h.wyn({"-start"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out, "WYN Service started successfully")) << r.out;
    EXPECT_TRUE(serviceRuns(h));

    r = h.wyn({"-deregister"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out, "Service deregistration successful")) << r.out;
    EXPECT_TRUE(contains(r.out, "Successfully removed WYN ZRV Provider")) << r.out;
    EXPECT_FALSE(h.host.exists("/etc/init.d/wynd"));
    EXPECT_FALSE(serviceRuns(h));
    EXPECT_FALSE(h.host.exists("/etc/config/wyn/CWYNData.json"));
}

TEST(RegistrationE2E, StoppedServiceIsStillDeregistered)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("autostage"));
    ASSERT_TRUE(h.startSim());

    CTestHost::Result r = h.wyn({"-register"});
    ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    r = h.wyn({"-stop"});
    ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    ASSERT_TRUE(h.host.exists("/etc/init.d/wynd"));

    // Installed and stopped: nothing to stop, but the script must go.
    r = h.wyn({"-deregister"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_FALSE(contains(r.out, "Failed to stop service")) << r.out;
    EXPECT_TRUE(contains(r.out, "Service deregistration successful")) << r.out;
    EXPECT_FALSE(h.host.exists("/etc/init.d/wynd"));
}

TEST(RegistrationE2E, OnDemandModeRegistersNothing)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim());

    CTestHost::Result r = h.wyn({"-register"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out, "Registration successful")) << r.out;
    EXPECT_FALSE(h.host.exists("/etc/init.d/wynd"));
    r = h.wyn({"-start"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "This operation is not allowed as the mode is onDemand")) << r.out;

    // No service to stop, but the provider still goes.
    r = h.wyn({"-deregister"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Failed to stop service. Service deregistration failed")) << r.out;
    EXPECT_TRUE(contains(r.out, "Successfully removed WYN ZRV Provider")) << r.out;
}

// The controller's provider collection loses the agent's provider: the
// provider file the agent registers marks its page with "@odata.type", and
// the search for the provider to delete must find it by that mark.
TEST(RegistrationE2E, DeregisterDeletesTheProviderOnTheController)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim());
    // An on-demand command run registers the agent's provider.
    CTestHost::Result r = h.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    const auto providers = [&]
    { return h.resource("/redfish/v1/Providers").value("Members").toArray().size(); };
    const int registered = providers();
    ASSERT_GT(registered, 0);
    // No service was installed: the service part fails, the provider still goes (exit 0).
    r = h.wyn({"-deregister"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Successfully removed WYN ZRV Provider")) << r.out;
    const QStringList deleted = h.requests("DELETE").filter(
        QRegularExpression("^/redfish/v1/providers/.+ 20[04]$", QRegularExpression::CaseInsensitiveOption));
    EXPECT_EQ(deleted.size(), 1) << h.requests("DELETE").join(", ").toStdString();
    EXPECT_EQ(providers(), registered - 1);
}
