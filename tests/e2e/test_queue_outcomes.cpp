// What the queue's runs report to the controller when a program or an installation did not end
// well: the installed agent in a test host, the controller stand-in's queue and journal.
#include "queue_e2e_util.h"

#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace queuee2e;

namespace
{

// The item's last write to the controller.
QJsonObject lastPatch(CQueueHost& q, int id)
{
    const std::vector<std::string> patches = q.patchesOf(id);
    return patches.empty() ? QJsonObject() : object(patches.back());
}

} // namespace

// The agent's self-update under way (its item InProgress on the queue, the main record saying so):
// the installation hands its return code to DEPLOYFINISH. 1 is a success; every other value is a
// failure, which the item reports as one.
TEST(QueueOutcomes, SelfUpdateReturnCodeMeansTheSameOnTheQueueRoad)
{
    WYN_REQUIRE_TEST_HOST();
    struct Case
    {
        const char* code;
        const char* state;
        const char* messageId;
    };
    for (const Case& c : {Case{"1", "Complete", "Success"}, Case{"2", "Exception", "UpdateFailed"},
                          Case{"0", "Exception", "UpdateFailed"}, Case{"x", "Exception", "UpdateFailed"}})
    {
        SCOPED_TRACE(c.code);
        CQueueHost q;
        ASSERT_TRUE(q.prepare());
        Component agent = softwareComponent("wyn.zip", "wyn");
        agent.sign = false;
        q.addComponent(1, agent);
        q.addItem(1, {{"Command", "ApplyUpdate"},
                      {"Filename", "wyn.zip"},
                      {"State", "InProgress"},
                      {"ResultLog", "!WYN!"}});
        ASSERT_TRUE(q.start());
        ASSERT_TRUE(q.localRecords({{"Mode", "ondemand"}, {"IsSelfUpdate", true}}));
        CTestHost::RunOptions o;
        o.timeoutMs = 300000;
        // An earlier command registered the agent's pages.
        ASSERT_EQ(q.host.run({"/opt/wyn/bin/wyn", "-status"}, o).exitCode, 0) << q.runLog();
        // The installation of the agent leaves its recovery file for DEPLOYFINISH.
        ASSERT_TRUE(q.host.writeFile("/usr/local/wyn/wyn_recovery.dat", ""));
        const CTestHost::Result r =
            q.host.run({"/opt/wyn/bin/wyn", "-deployfinish", std::string("wynreturncode=") + c.code}, o);
        const QJsonObject last = lastPatch(q, 1);
        EXPECT_EQ(last["State"].toString(), c.state) << compact(last) << r.describe() << q.runLog();
        EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), c.messageId) << compact(last);
    }
}
