// The service and the commands that start, stop, deregister and configure it, run beside each
// other through the installed wyn in a test host: one service a host, a service known as running
// whatever became of its program file, an init script that trusts only the service, a
// deregistration that holds, and set commands beside each other that keep every member.
#include "queue_e2e_util.h"
#include "test_registration_util.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace
{

const char kPidFile[] = "/var/run/wynd.pid";
const char kScript[] = "/etc/init.d/wynd";

// How many processes of the host run the agent's service.
int services(CTestHost& host)
{
    const CTestHost::Result r =
        host.shell("for d in /proc/[0-9]*; do c=$(tr '\\000' ' ' < $d/cmdline 2>/dev/null); "
                   "case \"$c\" in '" +
                   std::string(CInstalledWyn::Program) + " /svc '*) echo x ;; esac; done | wc -l");
    return std::stoi(r.out.empty() ? "0" : r.out);
}

std::string pidFile(CTestHost& host)
{
    return host.readFile(kPidFile);
}

bool installScript(CTestHost& host)
{
    return host.shell(std::string("cp -f /opt/wyn/scripts/wynd ") + kScript).ok();
}

// A service started as the host's boot would, once it has written its pid file.
int startService(CTestHost& host)
{
    const int service = host.start({CRegistrationHost::Program, "/svc"});
    EXPECT_GT(service, 0) << host.lastError();
    EXPECT_TRUE(waitFor([&] { return !pidFile(host).empty(); }, 60000));
    return service;
}

// An upgrade renames a new program file over the one the service runs.
bool replaceProgram(CTestHost& host)
{
    const std::string program = CInstalledWyn::Program;
    return host.shell("cp " + program + " " + program + ".new && mv -f " + program + ".new " + program).ok();
}

bool hasPage(CNimoSim& sim, const QString& path)
{
    const QJsonObject tree = sim.dump()["Tree"].toObject();
    for (auto it = tree.begin(); it != tree.end(); ++it)
    {
        QString key = it.key().toLower().trimmed();
        if (key.endsWith('/'))
            key.chop(1);
        if (key == path)
            return true;
    }
    return false;
}

} // namespace

// A second `wyn /svc` beside a running one exits at once and leaves the first one's pid file;
// two start commands at once leave one service.
TEST(Beside, OneServiceAHost)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("autodeploy"));
    ASSERT_TRUE(h.startSim());
    ASSERT_TRUE(installScript(h.host));

    const int first = startService(h.host);
    const std::string pid = pidFile(h.host);
    CTestHost::Result r = h.wyn({"/svc"}, 120000);
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "Another WYN service is already running on this host")) << r.describe();
    EXPECT_EQ(pidFile(h.host), pid) << "the first service's pid file is left alone";
    EXPECT_TRUE(h.host.isRunning(first));
    EXPECT_EQ(services(h.host), 1);

    ASSERT_TRUE(h.host.signal(first, SIGUSR1));
    ASSERT_FALSE(h.host.wait(first, 120000).timedOut);
    ASSERT_EQ(services(h.host), 0);
    const int a = h.startWyn({"-start"});
    const int b = h.startWyn({"-start"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(h.host.wait(a, 240000).exitCode, 0) << h.host.output(a);
    EXPECT_EQ(h.host.wait(b, 240000).exitCode, 0) << h.host.output(b);
    EXPECT_TRUE(waitFor([&] { return services(h.host) == 1; }, 60000)) << services(h.host) << " services";
    r = h.wyn({"-stop"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(services(h.host), 0);
}

// The running service stays known after an upgrade replaced its program file: start says it runs,
// stop stops it, and the init script sees it the same way.
TEST(Beside, ServiceKnownAfterItsProgramWasReplaced)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("autodeploy"));
    ASSERT_TRUE(h.startSim());
    ASSERT_TRUE(installScript(h.host));
    const int service = startService(h.host);
    const std::string pid = pidFile(h.host);
    ASSERT_TRUE(replaceProgram(h.host));
    ASSERT_TRUE(contains(h.host.shell("readlink /proc/" + pid + "/exe").out, "(deleted)"));

    EXPECT_EQ(h.host.run({kScript, "status"}).exitCode, 0) << "the init script sees it running";
    CTestHost::Result r = h.wyn({"-start"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "WYN Service is already running")) << r.describe();
    EXPECT_EQ(pidFile(h.host), pid);
    EXPECT_EQ(services(h.host), 1);

    r = h.wyn({"-stop"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "WYN Service stopped successfully")) << r.describe();
    EXPECT_FALSE(h.host.wait(service, 120000).timedOut);
    EXPECT_EQ(services(h.host), 0);
}

// A pid file naming another process: the init script leaves that process alone, takes the file
// for stale and removes it, and starts the service.
TEST(Beside, InitScriptTrustsOnlyTheService)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("autodeploy"));
    ASSERT_TRUE(h.startSim());
    ASSERT_TRUE(installScript(h.host));
    const int other = h.host.start({"sh", "-c", "echo $$ > /tmp/other.pid; exec tail -f /dev/null"});
    ASSERT_GT(other, 0);
    const std::string otherPid = h.host.waitForLine("/tmp/other.pid", 30000);
    ASSERT_FALSE(otherPid.empty());

    struct Verb
    {
        const char* verb;
        int exitCode;
        const char* says;
    } verbs[] = {
        {"status", 3, "WYN service is stopped"},
        {"stop", 0, "WYN service is not running"},
    };
    for (const Verb& v : verbs)
    {
        SCOPED_TRACE(v.verb);
        ASSERT_TRUE(h.host.writeFile(kPidFile, otherPid));
        const CTestHost::Result r = h.host.run({kScript, v.verb});
        EXPECT_EQ(r.exitCode, v.exitCode) << r.describe();
        EXPECT_TRUE(contains(r.out, v.says)) << r.describe();
        EXPECT_FALSE(h.host.exists(kPidFile)) << "the stale pid file is removed";
        EXPECT_TRUE(h.host.isRunning(other)) << "the other process is left alone";
    }

    ASSERT_TRUE(h.host.writeFile(kPidFile, otherPid));
    CTestHost::Result r = h.host.run({kScript, "start"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_FALSE(contains(r.out, "already running")) << r.describe();
    ASSERT_TRUE(waitFor([&] { return !pidFile(h.host).empty() && pidFile(h.host) != otherPid; }, 60000));
    EXPECT_EQ(h.host.run({kScript, "status"}).exitCode, 0);
    r = h.host.run({kScript, "stop"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(waitFor([&] { return services(h.host) == 0; }, 120000));
    EXPECT_TRUE(h.host.isRunning(other));
}

// Deregistration beside a service busy installing a queued update: it waits for the service to
// end and only then removes it and its pages, so nothing registers them again.
TEST(Beside, DeregisterHoldsBesideABusyService)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    using namespace queuee2e;
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(1, softwareComponent("sw1.zip", "drv1"));
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw1.zip"}});
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(q.serviceMode("autodeploy"));
    ASSERT_TRUE(installScript(q.host));
    CHold apply = q.holdCalls("esxcli", {"software component apply *"});
    const int service = startService(q.host);
    ASSERT_TRUE(apply.waitHeld(1, 240000)) << q.runLog();
    ASSERT_TRUE(hasPage(q.sim, "/redfish/v1/systems/1/cvnwyn"));

    const int deregister = q.startWyn({"-deregister"});
    ASSERT_GT(deregister, 0);
    ASSERT_TRUE(waitFor([&] { return q.logHas("Waiting for the WYN service to stop"); }, 120000))
        << q.runLog();
    EXPECT_TRUE(q.host.isRunning(deregister)) << "no success while the service runs";
    EXPECT_TRUE(hasPage(q.sim, "/redfish/v1/systems/1/cvnwyn"));

    apply.release();
    const CTestHost::Result r = q.host.wait(deregister, 240000);
    EXPECT_EQ(r.exitCode, 0) << r.describe() << q.runLog();
    EXPECT_TRUE(contains(q.host.output(deregister), "Service deregistration successful")) << r.describe();
    EXPECT_FALSE(q.host.wait(service, 30000).timedOut) << "the service had ended";
    EXPECT_EQ(services(q.host), 0);
    EXPECT_FALSE(q.host.exists(kScript));
    EXPECT_FALSE(hasPage(q.sim, "/redfish/v1/systems/1/cvnwyn")) << "nothing registered again";
    EXPECT_FALSE(hasPage(q.sim, "/redfish/v1/systems/1/cvnwyn/settings"));
}

// Set commands of different members at once: every member each one set is kept, on the
// controller and in the records.
TEST(Beside, SetBesideSetKeepsEveryMember)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim());
    ASSERT_EQ(h.wyn({"-set", "savelogs=true"}).exitCode, 0) << "the pages are on the controller";

    struct Round
    {
        int polling;
        int retries;
        const char* saveLogs;
        int rebootDelay;
    } rounds[] = {{31, 4, "false", 120}, {32, 1, "true", 150}, {33, 3, "false", 180}};
    for (const Round& round : rounds)
    {
        SCOPED_TRACE(round.polling);
        const std::vector<std::vector<std::string>> sets = {
            {"-set", "pollingintervalinminutes=" + std::to_string(round.polling)},
            {"-set", "stageretrycount=" + std::to_string(round.retries)},
            {"-set", std::string("savelogs=") + round.saveLogs},
            {"-set", "rebootdelay=" + std::to_string(round.rebootDelay)},
        };
        std::vector<int> runs;
        for (const std::vector<std::string>& set : sets)
        {
            std::vector<std::string> argv{CRegistrationHost::Program};
            argv.insert(argv.end(), set.begin(), set.end());
            runs.push_back(h.host.start(argv));
            ASSERT_GT(runs.back(), 0);
        }
        for (int run : runs)
            EXPECT_EQ(h.host.wait(run, 300000).exitCode, 0) << h.host.output(run);

        const QJsonObject main = h.resource("/redfish/v1/Systems/1/cvnwyn");
        const QJsonObject settings = h.resource("/redfish/v1/Systems/1/cvnwyn/settings");
        const QJsonObject mainRecord =
            QJsonDocument::fromJson(
                QByteArray::fromStdString(h.host.readFile("/etc/config/wyn/CWYNData.json")))
                .object();
        const QJsonObject settingsRecord =
            QJsonDocument::fromJson(
                QByteArray::fromStdString(h.host.readFile("/etc/config/wyn/CWYNSettingsData.json")))
                .object();
        for (const QJsonObject& page : {main, mainRecord})
            EXPECT_EQ(page["PollingIntervalInMinutes"].toInt(), round.polling);
        for (const QJsonObject& page : {settings, settingsRecord})
        {
            EXPECT_EQ(page["StageRetryCount"].toInt(), round.retries);
            EXPECT_EQ(page["SaveLogs"].toBool(), std::string(round.saveLogs) == "true");
            EXPECT_EQ(page["RebootOptions"].toObject()["DelaySeconds"].toInt(), round.rebootDelay);
        }
    }
}
