// nimo-sim's "HoldReplies": from the chosen point on, requests are carried out but not answered
// until the switch is taken away; over the channel the writer's write does not return.
#include "hold.h"
#include "nimosim_https.h"

#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <poll.h>
#include <thread>

using namespace nimotest;

namespace
{

class NimoSimHold : public NimoSimHttpsTest
{
protected:
    NimoSimHold() { trace = true; }
    // The journal entries marked held (a channel request's own mark or its Redfish one).
    int held()
    {
        int n = 0;
        for (const QJsonValue& v : sim.dump().value("Journal").toArray())
            n += v.toObject().value("Held").toBool() ||
                 v.toObject().value("Redfish").toObject().value("Held").toBool();
        return n;
    }
};

TEST_F(NimoSimHold, ChannelCommandWriteWaitsUntilTheSwitchGoes)
{
    startSim();
    // The status command's first request and one more are answered; the third waits.
    CHold hold = CHold::replies(sim, QJsonObject{{"Command", 2}, {"After", 1}});
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    EXPECT_EQ(d.exchange(packet(8, 1, 0x0002)).size(), 100u);
    EXPECT_EQ(d.exchange(packet(8, 2, 0x0002)).size(), 100u);
    std::atomic<bool> sent{false};
    std::thread writer(
        [&]
        {
            d.send(packet(8, 3, 0x0002));
            sent = true;
        });
    // No assertion may leave before the join: the writer is let go below in any case.
    EXPECT_TRUE(hold.waitHeld(1, 60000));
    EXPECT_FALSE(sent) << "the write of a held request has not returned";
    // Other devices and commands are answered meanwhile.
    RawDevice other;
    EXPECT_EQ(other.open(dev(1)), 0);
    Bytes ping = packet(16, 9, 0x0FFF);
    EXPECT_EQ(other.exchange(ping).size(), 16u);

    EXPECT_TRUE(hold.release());
    writer.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(d.recv(10000).size(), 100u) << "the held reply comes once the switch is gone";
    EXPECT_EQ(d.exchange(packet(8, 4, 0x0002)).size(), 100u);
    EXPECT_EQ(held(), 1);
}

TEST_F(NimoSimHold, RedfishRequestsAfterTheMatchingOneAreCarriedOutUnanswered)
{
    if (!startHttps())
        return;
    const std::string token = login();
    // The PATCH of the system and one more request are answered; the next waits.
    CHold hold = CHold::replies(
        sim, QJsonObject{{"Path", "/redfish/v1/Systems/1"}, {"Method", "PATCH"}, {"After", 1}});
    EXPECT_EQ(once(rq("GET", "/redfish/v1/Systems/1", token)).status, 200) << "before the match: answered";
    EXPECT_EQ(once(rq("PATCH", "/redfish/v1/Systems/1", token, R"({"AssetTag":"one"})")).status, 200);
    EXPECT_EQ(once(rq("GET", "/redfish/v1", token)).status, 200);
    Reply late;
    std::thread client(
        [&] { late = once(rq("PATCH", "/redfish/v1/Systems/1", token, R"({"AssetTag":"held"})")); });
    EXPECT_TRUE(hold.waitHeld(1, 60000));
    const QJsonObject tree = sim.dump().value("Tree").toObject();
    EXPECT_EQ(tree.value("/redfish/v1/Systems/1").toObject().value("AssetTag").toString(), "held")
        << "the held request was carried out";

    EXPECT_TRUE(hold.release());
    client.join();
    EXPECT_EQ(late.status, 200) << "answered once the switch is gone";
    EXPECT_EQ(once(rq("GET", "/redfish/v1", token)).status, 200);
    EXPECT_EQ(held(), 1);
}

} // namespace
