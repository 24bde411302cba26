// The recovery of an interrupted initialisation between the installed `wyn`
// processes of one host: DEPLOYFINISH, whose imported settings start the
// service, and the service, whose start-up pass finds the same recovery file.
// One process carries a recovery out; the other waits for it and skips it.
#include "test_registration_util.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace
{
const char kRecoveryFile[] = "/usr/local/wyn/wyn_recovery.dat";
const char kUserConfig[] = "/usr/local/wyn/wyn_cfg.dat";

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

std::string serviceLog(CRegistrationHost& h)
{
    return h.host.shell("cat /var/tmp/wyn/wynservice*.log 2>/dev/null").out;
}

// Another process holds the claim (the agent's own lock file in its work
// folder, here through util-linux flock, as root) until /tmp/claim-go
// appears, then runs whenDone. The background id, after it holds the lock.
int holdClaim(CRegistrationHost& h, const std::string& whenDone)
{
    const int holder = h.host.start(
        {"flock", "-x", "/var/tmp/wyn/recovery.lock", "sh", "-c",
         "touch /tmp/claim-held; while [ ! -e /tmp/claim-go ]; do sleep 0.1; done; " + whenDone});
    if (holder <= 0 || !h.host.waitForPath("/tmp/claim-held", 10000))
    {
        ADD_FAILURE() << "the claim holder did not start: " << h.host.lastError();
        return -1;
    }
    return holder;
}
} // namespace

// The installer's road: the recovery file and a user config whose "Mode"
// registers and starts the service, then DEPLOYFINISH of a self-update whose
// engine id was never recorded. The service starts in the middle of the
// import and its start-up pass meets the same recovery file.
TEST(DeployRecovery, DeployFinishImportsOnceAndFinishesBesideTheServiceItStarts)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                             {{"Mode", "ondemand"}, {"IsSelfUpdate", true}, {"CVNTARQPID", 0}}));
    ASSERT_TRUE(h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                             {{"RequestStatus", "Installing"}}));
    ASSERT_TRUE(h.startSim());
    // An earlier command registered the agent's pages.
    CTestHost::Result r = h.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();

    ASSERT_TRUE(h.host.writeFile(kUserConfig, "[<MODE>]\nautodeploy\n"));
    ASSERT_TRUE(h.host.writeFile(kRecoveryFile, ""));
    r = h.wyn({"-deployfinish", "wynreturncode=1"});
    const std::string logs = h.runLogs();

    // The finalisation ran in this command: its text on the console, and the
    // result of a wait for an engine that was never recorded.
    EXPECT_EQ(r.exitCode, 1) << r.describe() << logs;
    EXPECT_TRUE(contains(r.out, "Invalid TARQ pid found")) << r.describe() << logs;
    EXPECT_FALSE(contains(serviceLog(h), "Invalid TARQ pid found")) << serviceLog(h);
    // The configuration imported once, by one process, for both.
    EXPECT_EQ(count(logs, "Importing user config"), 1) << logs;
    EXPECT_EQ(count(logs, "Recovery file successfully deleted after initialisation"), 1) << logs;
    EXPECT_EQ(count(logs, "User config file successfully deleted after import"), 1) << logs;
    // There was no backup config, so none was deleted.
    EXPECT_FALSE(contains(logs, "Backup config file successfully deleted after import")) << logs;
    EXPECT_FALSE(h.host.exists(kRecoveryFile));
    EXPECT_FALSE(h.host.exists(kUserConfig));

    const QJsonObject main = h.resource("/redfish/v1/Systems/1/cvnwyn");
    EXPECT_EQ(main["Mode"].toString(), "autodeploy");
    EXPECT_FALSE(main["IsSelfUpdate"].toBool());
    EXPECT_EQ(main["CVNTARQPID"].toInt(), 0);
    // The service the import started runs on with its passes.
    EXPECT_TRUE(waitFor([&]() { return contains(serviceLog(h), "Mode of update is detected as"); }, 60000))
        << serviceLog(h);
    EXPECT_TRUE(h.host.exists("/var/run/wynd.pid"));
}

// The same order made certain: another process holds the claim while the
// service starts. The service waits, imports nothing, and goes on with its
// pass once the holder has finished; a stop request ends the wait at once.
TEST(DeployRecovery, ServiceWaitsForAClaimedRecoveryAndSkipsItOnceDone)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("autodeploy"));
    ASSERT_TRUE(h.startSim());
    CTestHost::Result r = h.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    const int interval = h.resource("/redfish/v1/Systems/1/cvnwyn")["PollingIntervalInMinutes"].toInt();
    ASSERT_NE(interval, 30);

    ASSERT_TRUE(h.host.writeFile(kUserConfig, "[<POLLINGINTERVALINMINUTES>]\n30\n"));
    ASSERT_TRUE(h.host.writeFile(kRecoveryFile, ""));
    const int holder = holdClaim(h, std::string("rm -f ") + kRecoveryFile + " " + kUserConfig);
    ASSERT_GT(holder, 0);
    const std::string waiting =
        "The recovery of the initialisation is being carried out by another WYN process; waiting for it";

    // A stop request while the service waits: it ends in order, at once.
    int service = h.startWyn({"/svc"});
    ASSERT_GT(service, 0) << h.host.lastError();
    ASSERT_TRUE(waitFor([&]() { return contains(serviceLog(h), waiting); }, 60000)) << serviceLog(h);
    ASSERT_TRUE(h.host.signal(service, SIGUSR1));
    CTestHost::Result ended = h.host.wait(service, 20000);
    EXPECT_FALSE(ended.timedOut) << serviceLog(h);
    EXPECT_EQ(ended.exitCode, 0) << ended.describe();
    EXPECT_TRUE(contains(serviceLog(h), "is still being carried out by another WYN process"))
        << serviceLog(h);
    EXPECT_FALSE(h.host.exists("/var/run/wynd.pid"));

    // Started again, it waits as long as the claim is held, importing nothing.
    h.host.shell("rm -f /var/tmp/wyn/wynservice*.log");
    service = h.startWyn({"/svc"});
    ASSERT_GT(service, 0) << h.host.lastError();
    ASSERT_TRUE(waitFor([&]() { return contains(serviceLog(h), waiting); }, 60000)) << serviceLog(h);
    EXPECT_TRUE(h.host.exists(kUserConfig));

    // The holder finishes the recovery (and deletes the files, as it does):
    // the service's pass goes on, without a recovery of its own.
    ASSERT_TRUE(h.host.writeFile("/tmp/claim-go", ""));
    EXPECT_TRUE(waitFor([&]() { return contains(serviceLog(h), "Mode of update is detected as"); }, 60000))
        << serviceLog(h);
    const std::string log = serviceLog(h);
    const std::string carriedOut =
        "The recovery of the initialisation was carried out by another WYN process";
    EXPECT_TRUE(contains(log, carriedOut)) << log;
    // The pass went on only after the claim was given up: it waited as long as the claim was held.
    EXPECT_LT(log.find(carriedOut), log.find("Mode of update is detected as")) << log;
    EXPECT_FALSE(contains(log, "Importing user config")) << log;
    EXPECT_FALSE(contains(log, "Performing the initialization related to installation")) << log;
    EXPECT_EQ(h.resource("/redfish/v1/Systems/1/cvnwyn")["PollingIntervalInMinutes"].toInt(), interval);
    EXPECT_FALSE(h.host.wait(holder, 10000).timedOut);
}
