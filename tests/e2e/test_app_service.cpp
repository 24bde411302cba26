// The service in a test host against the controller stand-in: start, first
// pass, orderly stop on SIGUSR1, a killed service and the service manager's
// init-script layout.
#include "installedwyn.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <string>

namespace
{

const char kState[] = "/tmp/app-nimo-state";

// The one host (installedwyn.h) for the service's tests.
CWynHost::Options serviceHost()
{
    return CWynHost::Options{kState, "/tmp/app-seed"};
}

std::string serviceLog(CWynHost& h)
{
    return h.logs("wynservice*.log");
}

// A member of the agent's main page on the controller, "" when absent.
QString controllerMember(CWynHost& h, const QString& member)
{
    return h.resource("/redfish/v1/systems/1/cvnwyn")[member].toString();
}

} // namespace

TEST(AppService, StartFirstPassAndOrderlyStop)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h(serviceHost());
    CTestHost& host = h.host;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.startSim());

    const int service = h.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(waitFor([&]() { return host.exists("/var/run/wynd.pid"); }, 30000)) << serviceLog(h);
    ASSERT_TRUE(waitFor(
        [&]() { return serviceLog(h).find("Mode of update is detected as") != std::string::npos; }, 60000))
        << serviceLog(h);
    EXPECT_EQ(controllerMember(h, "ServiceState"), "Running") << serviceLog(h);
    // The host details block before the first pass: one 100-character row per line.
    const std::string log = serviceLog(h);
    EXPECT_NE(log.find("OS and Nimo details:"), std::string::npos);
    for (const std::string row :
         {"|          OS Name: VMware ESXi", "|          OS Version: 7.0.3", "|          NIMO Type: Nimo"})
    {
        const size_t at = log.find(row);
        ASSERT_NE(at, std::string::npos) << row;
        EXPECT_EQ(log.substr(at + 99, 1), "|") << log.substr(at, 101);
    }
    EXPECT_TRUE(host.exists("/etc/config/wyn/CWYNData.json"));
    EXPECT_TRUE(host.exists("/etc/config/wyn/CWYNSettingsData.json"));
    const std::string pid = host.readFile("/var/run/wynd.pid");
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find('\n'), std::string::npos);

    ASSERT_TRUE(host.signal(service, SIGUSR1));
    const CTestHost::Result ended = host.wait(service, 30000);
    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.exitCode, 0) << ended.describe();
    EXPECT_FALSE(host.exists("/var/run/wynd.pid"));
    EXPECT_EQ(controllerMember(h, "ServiceState"), "Stopped");
    EXPECT_NE(serviceLog(h).find("Service stopped"), std::string::npos);
}

TEST(AppService, PidFileNotWritableEndsAbnormallyAndStopped)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h(serviceHost());
    CTestHost& host = h.host;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.startSim());
    // A folder where the pid file goes: it cannot be written.
    ASSERT_TRUE(host.makeDir("/var/run/wynd.pid"));
    const CTestHost::Result r = h.wyn({"/svc"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_NE(serviceLog(h).find("not able to create a pid file"), std::string::npos);
    // No pass ran, so the agent has no page on the controller yet: its record
    // tells the state.
    const QJsonObject record =
        QJsonDocument::fromJson(QByteArray::fromStdString(host.readFile("/etc/config/wyn/CWYNData.json")))
            .object();
    EXPECT_EQ(record["ServiceState"].toString(), "Stopped") << host.readFile("/etc/config/wyn/CWYNData.json");
    EXPECT_TRUE(host.exists("/var/run/wynd.pid")); // not its own: left alone
}

TEST(AppService, InitScriptInstallStartStopAndKilledService)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h(serviceHost());
    CTestHost& host = h.host;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.startSim());

    // The init script installs like the service manager copies it, and runs
    // the service.
    ASSERT_TRUE(host.shell("cp -f  /opt/wyn/scripts/wynd /etc/init.d/").ok());
    CTestHost::Result r = host.run({"/etc/init.d/wynd", "start"});
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_TRUE(waitFor([&]() { return host.exists("/var/run/wynd.pid"); }, 30000)) << serviceLog(h);
    EXPECT_EQ(host.run({"/etc/init.d/wynd", "status"}).exitCode, 0);

    // Killed outright: the pid file stays behind, but names no live service.
    const std::string pid = host.readFile("/var/run/wynd.pid");
    ASSERT_TRUE(host.shell("kill -9 " + pid).ok());
    ASSERT_TRUE(waitFor([&]() { return !host.shell("kill -0 " + pid + " 2>/dev/null").ok(); }, 10000));
    EXPECT_TRUE(host.exists("/var/run/wynd.pid"));
    EXPECT_EQ(host.run({"/etc/init.d/wynd", "status"}).exitCode, 3);
    r = host.run({"/etc/init.d/wynd", "start"});
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_TRUE(waitFor(
        [&]() { return host.readFile("/var/run/wynd.pid") != pid && host.exists("/var/run/wynd.pid"); },
        30000));
    r = host.run({"/etc/init.d/wynd", "stop"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(waitFor([&]() { return !host.exists("/var/run/wynd.pid"); }, 30000)) << serviceLog(h);
}

TEST(AppService, ControllerUnreachableLosesNothing)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h(serviceHost());
    CTestHost& host = h.host;
    ASSERT_TRUE(h.install());
    // The settings of an earlier run, and no controller at all.
    ASSERT_TRUE(host.makeDir("/etc/config/wyn"));
    const std::string before =
        "{\"ServiceState\":\"Stopped\",\"ServiceVersion\":\"2.7.1.0\",\"Mode\":\"autodeploy\","
        "\"PollingIntervalInMinutes\":60,\"OperationRequestor\":\"OS Administrator\","
        "\"StagingDirectory\":\"/var/tmp/wyn/stagingdirectory\",\"IsSelfUpdate\":false,"
        "\"CVNTARQPID\":0,\"SelfUpdateStatus\":\"None\"}";
    ASSERT_TRUE(host.writeFile("/etc/config/wyn/CWYNData.json", before));

    const int service = h.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(waitFor(
        [&]() { return serviceLog(h).find("PollingIntervalInMinutes=") != std::string::npos; }, 240000))
        << serviceLog(h);
    EXPECT_TRUE(host.isRunning(service));
    ASSERT_TRUE(host.signal(service, SIGUSR1));
    const CTestHost::Result ended = host.wait(service, 60000);
    EXPECT_EQ(ended.exitCode, 0) << ended.describe();
    EXPECT_FALSE(host.exists("/var/run/wynd.pid"));

    const QJsonObject record =
        QJsonDocument::fromJson(QByteArray::fromStdString(host.readFile("/etc/config/wyn/CWYNData.json")))
            .object();
    EXPECT_EQ(record["Mode"].toString(), "autodeploy");
    EXPECT_EQ(record["PollingIntervalInMinutes"].toInt(), 60);
    EXPECT_EQ(record["ServiceState"].toString(), "Stopped");
}
