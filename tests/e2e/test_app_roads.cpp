// Two roads of the agent that share state, run together through the installed wyn in a test host:
// the first one is held where it shows the fault (an install running from the staging folder, a
// service busy in its pass), the second one runs beside it, and what each leaves behind is read
// from the controller stand-in and the host.
#include "queue_e2e_util.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

using namespace queuee2e;

namespace
{

const char kStaging[] = "/var/tmp/wyn/stagingdirectory";
// The install command of a software bundle: held while the walk installs from the staging folder.
const char kApplyPattern[] = "software component apply *";

std::string stagingListing(CQueueHost& q)
{
    return q.host.shell(std::string("ls -A ") + kStaging + " 2>&1").out;
}

// A host with two software items in the controller's queue.
void twoSoftwareItems(CQueueHost& q)
{
    ASSERT_TRUE(q.prepare());
    q.addComponent(1, softwareComponent("sw1.zip", "drv1"));
    q.addComponent(2, softwareComponent("sw2.zip", "drv2"));
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw1.zip"}});
    q.addItem(2, {{"Command", "ApplyUpdate"}, {"Filename", "sw2.zip"}});
    ASSERT_TRUE(q.start());
}

void expectBothItemsDoneOnce(CQueueHost& q)
{
    for (int id : {1, 2})
    {
        const QJsonObject item = q.item(id);
        EXPECT_EQ(item["State"].toString(), "Complete") << id << " " << compact(item);
        EXPECT_EQ(item["Result"].toObject()["MessageId"].toString(), "Success") << id << " " << compact(item);
        const std::vector<std::string> patches = q.patchesOf(id);
        ASSERT_EQ(patches.size(), 2u) << id;
        EXPECT_EQ(patches[0], kInProgress) << id;
    }
    EXPECT_EQ(q.installCalls(), 2) << "each item installed once";
}

} // namespace

// A road that would walk the queue or empty, change or stage into the staging folder, and what it
// says when it refuses.
struct Road
{
    const char* name;
    std::vector<std::string> args;
    const char* refusal;
};

void PrintTo(const Road& road, std::ostream* os)
{
    *os << road.name;
}

class RoadBesideAWalk : public ::testing::TestWithParam<Road>
{
};

// While `wyn -deploy` installs item 1 from the staging folder, the road beside it refuses at
// once, says what runs and touches nothing; the held walk then finishes both items, each once.
TEST_P(RoadBesideAWalk, RefusesAndTouchesNothing)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    const Road& road = GetParam();
    CQueueHost q;
    twoSoftwareItems(q);
    // The service's mode, for the road of its automatic pass (the deploy pushes it to the
    // controller, from which the service reads it).
    if (road.args.empty())
    {
        ASSERT_TRUE(q.serviceMode("autodeploy"));
    }
    CHold apply = q.holdCalls("esxcli", {kApplyPattern});
    const int walk = q.startWyn({"-deploy"});
    ASSERT_GT(walk, 0);
    ASSERT_TRUE(apply.waitHeld(1, 240000)) << q.runLog();
    const std::string staged = stagingListing(q);
    ASSERT_NE(staged.find("sw1"), std::string::npos)
        << "the install runs from the staging folder: " << staged;
    auto stagingSetting = [&]
    { return object(q.host.readFile("/etc/config/wyn/CWYNData.json"))["StagingDirectory"].toString(); };
    ASSERT_EQ(stagingSetting(), kStaging);

    if (road.args.empty())
    {
        // The service's automatic pass beside it skips the walk and says why.
        const int service = q.startWyn({"/svc"});
        ASSERT_GT(service, 0);
        ASSERT_TRUE(waitFor([&] { return q.logHas(road.refusal); }, 240000)) << q.runLog();
        ASSERT_TRUE(q.host.signal(service, SIGUSR1));
        EXPECT_FALSE(q.host.wait(service, 120000).timedOut);
    }
    else
    {
        const CTestHost::Result r = q.wyn(road.args);
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_NE(withoutBlanks(r.out + r.err).find(withoutBlanks(road.refusal)), std::string::npos)
            << r.describe();
    }
    EXPECT_EQ(stagingListing(q), staged) << "the staging folder is left alone";
    EXPECT_EQ(q.patchesOf(1), std::vector<std::string>{kInProgress}) << "the live item is left alone";
    EXPECT_TRUE(q.patchesOf(2).empty());
    EXPECT_EQ(q.installCalls(), 1);
    EXPECT_EQ(stagingSetting(), kStaging) << "the staging folder setting is kept";
    EXPECT_FALSE(q.host.exists("/var/tmp/otherstaging"));

    apply.release();
    const CTestHost::Result done = q.host.wait(walk, 240000);
    EXPECT_EQ(done.exitCode, 0) << done.describe() << q.runLog();
    expectBothItemsDoneOnce(q);
}

INSTANTIATE_TEST_SUITE_P(
    Beside, RoadBesideAWalk,
    ::testing::Values(Road{"SecondDeploy", {"-deploy"}, "Another update is in progress on this host"},
                      Road{"DeployReboot", {"-deployreboot"}, "Another update is in progress on this host"},
                      Road{"ServicePass", {}, "Another update is in progress on this host"},
                      Road{"ClearStaging",
                           {"-clearstaging"},
                           "A queued update is being installed from the staging directory"},
                      Road{"StageInQueuedMode",
                           {"-stage"},
                           "A queued update is being installed from the staging directory"},
                      Road{"SetStagingFolder",
                           {"-set", "StagingDirectory=/var/tmp/otherstaging"},
                           "A queued update is being installed from the staging directory"}),
    [](const ::testing::TestParamInfo<Road>& info) { return info.param.name; });

// The service's pass holds the walk: `wyn -deploy` beside it refuses, and the pass finishes the
// queue alone.
TEST(Beside, DeployRefusesBesideTheServicePass)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    twoSoftwareItems(q);
    ASSERT_TRUE(q.serviceMode("autodeploy"));
    CHold apply = q.holdCalls("esxcli", {kApplyPattern});
    const int service = q.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(apply.waitHeld(1, 240000)) << q.runLog();
    const std::string staged = stagingListing(q);

    const CTestHost::Result r = q.wyn({"-deploy"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_NE(withoutBlanks(r.out).find(withoutBlanks("Another update is in progress on this host")),
              std::string::npos)
        << r.describe();
    EXPECT_EQ(stagingListing(q), staged);
    EXPECT_EQ(q.patchesOf(1), std::vector<std::string>{kInProgress});

    apply.release();
    ASSERT_TRUE(waitFor([&] { return q.item(2)["State"].toString() == "Complete"; }, 240000)) << q.runLog();
    expectBothItemsDoneOnce(q);
    ASSERT_TRUE(q.host.signal(service, SIGUSR1));
    q.host.wait(service, 120000);
}
