// The channels the installed agent opens beside each other (the health log's
// prepared while the agent's first channel opens), against a slow, a strict
// and a crowded controller: every command ends, the channel handed over logs
// in with the stored credentials, and no device is held that an opening waits
// for.
#include "installedwyn.h"
#include "nimosim.h"
#include "testhost.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

const std::vector<std::string> kLogin = {"nimousername=admin", "nimopassword=nimo-admin-pass"};
const char kCredentialsHint[] = "Nimo is in a higher security mode";

class CBesideHost : public CWynHost
{
public:
    CBesideHost() : CWynHost(Options{"/tmp/beside-nimo-state", "/tmp/beside-seed"}) {}

    // The journal's channel entries since `from` (the journal's length before a command).
    struct Channel
    {
        int openings = 0;
        int records = 0;      // health-log records written
        int refused = 0;      // channel commands refused (an error reply or an error status)
        int longestGapMs = 0; // from a device's close to the next opening of one
        std::string events;
    };
    int journalLength() { return sim.dump()["Journal"].toArray().size(); }
    Channel channel(int from)
    {
        Channel c;
        const QJsonArray journal = sim.dump()["Journal"].toArray();
        int closedAt = -1;
        for (int i = from; i < journal.size(); ++i)
        {
            const QJsonObject e = journal[i].toObject();
            if (e["Transport"].toString() != "channel")
                continue;
            const QString what = e.contains("Event") ? e["Event"].toString() : e["Name"].toString();
            const int at = e["TimeMs"].toInt();
            c.events += std::to_string(at) + " device " + std::to_string(e["Device"].toInt()) + " " +
                        what.toStdString() +
                        (e.contains("Status") ? " " + std::to_string(e["Status"].toInt()) : "") +
                        (e.contains("Error") ? " " + e["Error"].toString().toStdString() : "") + "\n";
            if (what == "Open")
            {
                ++c.openings;
                if (closedAt >= 0 && at - closedAt > c.longestGapMs)
                    c.longestGapMs = at - closedAt;
                closedAt = -1;
            }
            else if (what == "Close")
                closedAt = at;
            else if (what == "HealthLog")
                c.records += e["HealthLog"].toObject()["Operation"].toInt() == 6;
            if (e.contains("Error") || (e.contains("Status") && e["Status"].toInt() != 0))
                ++c.refused;
        }
        return c;
    }
};

// With a controller that answers every request 3 s late and the service
// starting beside it, the deregistration ends: its last health-log post, made
// while the generation was still being learned, once waited for good (the run
// log's lock and the generation query's lock held against each other, the
// query's late-reply notice waiting for the run log).
TEST(ChanBeside, DeregisterEndsWithASlowControllerAndTheServiceStarting)
{
    WYN_REQUIRE_TEST_HOST();
    CBesideHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.startSim());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0); // registers
    ASSERT_TRUE(h.sim.setFault("DelayMs", 3000));
    const int service = h.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    const CTestHost::Result r = h.wyn({"-deregister"}, 240000);
    EXPECT_FALSE(r.timedOut) << r.describe() << h.logs("wyn*.log");
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.logs("wyn*.log");
    h.sim.clearFault("DelayMs");
    h.host.wait(service, 60000);
}

// In High Security with the login stored (-set nimousername/nimopassword),
// -status logs in once on each channel with it: no command is refused, the
// health log gets its one record, and a single refusal from the controller
// is not taken for missing credentials.
TEST(ChanBeside, HighSecurityStatusUsesTheStoredLoginOnEveryChannel)
{
    WYN_REQUIRE_TEST_HOST();
    CBesideHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.setSecurityState(4));
    ASSERT_TRUE(h.startSim());
    std::vector<std::string> set = {"-set", "pollingintervalinminutes=30"};
    set.insert(set.end(), kLogin.begin(), kLogin.end());
    ASSERT_EQ(h.wyn(set).exitCode, 0);
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);

    int from = h.journalLength();
    CTestHost::Result r = h.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    CBesideHost::Channel c = h.channel(from);
    EXPECT_EQ(c.refused, 0) << c.events;
    EXPECT_EQ(c.records, 1) << c.events;
    EXPECT_LE(c.openings, 4) << c.events;
    EXPECT_FALSE(h.logsHave("Login to Nimo failed while creating the Redfish connection", "wyn*.log"));
    EXPECT_EQ(r.out.find(kCredentialsHint), std::string::npos) << r.out;

    struct Fault
    {
        const char* name;
        int count;
    };
    for (const Fault& f : {Fault{"AccessDenied", 1}, Fault{"RefuseLogin", 2}})
    {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(h.sim.setFault(f.name, f.count));
        r = h.wyn({"-status"});
        EXPECT_EQ(r.out.find(kCredentialsHint), std::string::npos) << r.describe() << h.logs("wyn*.log");
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        h.sim.clearFault(f.name);
    }
}

// With one free channel device no opening waits for it: nothing of the
// command (a status query of its own) holds the device while the command's
// first opening asks for it.
TEST(ChanBeside, OneFreeDeviceIsNotWaitedFor)
{
    WYN_REQUIRE_TEST_HOST();
    CBesideHost h;
    ASSERT_TRUE(h.install());
    QJsonObject one;
    one["Devices"] = 1;
    ASSERT_TRUE(h.setController(one));
    ASSERT_TRUE(h.startSim());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    const int from = h.journalLength();
    const CTestHost::Result r = h.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const CBesideHost::Channel c = h.channel(from);
    EXPECT_LT(c.longestGapMs, 1000) << "an opening waited for the device\n" << c.events;
}

} // namespace
