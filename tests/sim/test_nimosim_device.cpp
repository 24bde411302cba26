// The driver behaviour of nimo-sim's channel devices.
#include "nimosimclient.h"

#include <QJsonArray>

using namespace nimotest;

namespace
{

// Builds the smallest request: a bare 8-byte header, with the length at offset 0, the sequence at
// 2 and the command at 4, each a little-endian 16-bit value. The reply to command 0x0002 is 100
// bytes and carries the request's sequence, so tests pass distinct sequences to tell which request
// a reply belongs to.
Bytes statusRequest(uint16_t seq = 0xFF01)
{
    return packet(8, seq, 0x0002);
}

// Adds nothing to its base and only gives these tests their own suite name. Each test calls
// startSim itself, because the options differ, and sets faults only after that, when there is a
// running simulator to take them.
class NimoSimDevice : public NimoSimTest
{
};

TEST_F(NimoSimDevice, DevicesAreNumberedFromZeroAndCountCanBeSet)
{
    startSim(std::string(), 3);
    // The struct keyword is required here, since stat is also the name of the function called
    // below.
    struct stat st
    {
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(stat(dev(i).c_str(), &st), 0) << dev(i);
    // With a count of 3 the valid numbers are 0 to 2, so 3 is the first that must not exist.
    EXPECT_NE(stat(dev(3).c_str(), &st), 0);
}

TEST_F(NimoSimDevice, SecondOpenIsBusyUntilTheFirstCloses)
{
    startSim();
    RawDevice a, b, c;
    ASSERT_EQ(a.open(dev(0)), 0);
    // A plain open call is used so that the descriptor and errno can be checked directly. errno
    // has to be read before the next open, which may overwrite it.
    int fd = ::open(dev(0).c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EBUSY);
    // Another device is free meanwhile.
    EXPECT_EQ(c.open(dev(1)), 0);
    a.close();
    EXPECT_EQ(b.open(dev(0)), 0);
}

TEST_F(NimoSimDevice, ReadWithoutPacketIsEagainAndPollSaysNothing)
{
    startSim();
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    // The zero timeout makes poll return at once, so a result of 0 means that no event is pending,
    // not even an error or hangup.
    pollfd p{d.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a fresh device must look as if the driver has poll";
    char buf[64];
    // An empty queue must give -1 with EAGAIN; a return of 0 would look like end of file to the
    // reader.
    EXPECT_EQ(::read(d.fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(NimoSimDevice, EachWriteIsOnePacketAndEachReadReturnsOneWholeReply)
{
    startSim();
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    ASSERT_EQ(d.send(statusRequest(0x0101)), 0);
    Bytes ping = packet(16, 0xFFEE, 0x0FFF);
    // Both requests are written before anything is read, so two replies can queue up. They must
    // come back in request order as 100 and 16 bytes, not as one run of 116.
    ASSERT_EQ(d.send(ping), 0);
    pollfd p{d.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    Bytes first = d.recv();
    Bytes second = d.recv();
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(u16(first, 2), 0x0101);
    ASSERT_EQ(second.size(), 16u);
    EXPECT_EQ(u16(second, 2), 0xFFEE);
    // A third read shows that the two replies were all there was.
    char buf[16];
    EXPECT_EQ(::read(d.fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(NimoSimDevice, ShortReadBufferTakesThePacketAway)
{
    startSim();
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    ASSERT_EQ(d.send(statusRequest()), 0);
    pollfd p{d.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    // Only 8 of the reply's 100 bytes fit. The other 92 are discarded with the packet, so the
    // second read finds nothing instead of the remainder.
    uint8_t small[8];
    EXPECT_EQ(::read(d.fd, small, sizeof small), 8);
    EXPECT_EQ(::read(d.fd, small, sizeof small), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(NimoSimDevice, WritesOutsideEightTo4096BytesAreRefused)
{
    startSim();
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    for (size_t len : {size_t(1), size_t(7), size_t(4097)})
    {
        // The packet is built with at least 8 bytes so that its header is complete, then cut to
        // the wanted length. For 7, an 8-byte packet loses its last byte; for 4097 the resize
        // changes nothing.
        Bytes p = packet(len < 8 ? 8 : len, 1, 0x0002);
        p.resize(len);
        EXPECT_EQ(d.send(p), EINVAL) << len;
    }
}

TEST_F(NimoSimDevice, CloseEndsTheChannelSession)
{
    startSim();
    SecureChannel s;
    ASSERT_EQ(s.open(dev(2)), 0);
    ASSERT_EQ(s.agree(false), 0u);
    // The close must come before the open below, because a device that is still open refuses a
    // second one with EBUSY.
    s.close();
    // Reopened, the device is a fresh channel: a plain command is taken as plain.
    RawDevice d;
    ASSERT_EQ(d.open(dev(2)), 0);
    Bytes r = d.exchange(packet(8, 7, 0x0124));
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(u16(r, 4), 0x0124);
    EXPECT_EQ(u32(r, 8), 0u);
}

TEST_F(NimoSimDevice, BusyWriteFaultRefusesWritesWithEbusy)
{
    startSim();
    // The count is used up by refused writes: two sends fail, and the third goes through and gets
    // its normal reply.
    ASSERT_TRUE(sim.setFaults(QJsonObject{{"BusyWrites", 2}}));
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    EXPECT_EQ(d.send(statusRequest()), EBUSY);
    EXPECT_EQ(d.send(statusRequest()), EBUSY);
    EXPECT_EQ(d.exchange(statusRequest()).size(), 100u);
}

TEST_F(NimoSimDevice, DelayedReplyWakesAWaitingPoll)
{
    startSim();
    // Long enough that the read below comes before the reply on a busy machine too.
    ASSERT_TRUE(sim.setFaults(QJsonObject{{"DelayMs", 3000}}));
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    // The clock starts before the send, so the measured time covers the whole delay.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(d.send(statusRequest()), 0);
    char buf[128];
    EXPECT_EQ(::read(d.fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    pollfd p{d.fd, POLLIN, 0};
    // The 30 seconds are only an upper bound for a slow machine; poll returns as soon as the reply
    // is readable.
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Allows 100 ms below the configured 3000 for timer differences.
    EXPECT_GE(waited, 2900);
    EXPECT_EQ(::read(d.fd, buf, sizeof buf), 100);
}

// "DelayReplies" delays the commands it names, as many times as its count
// says, and leaves the others to "DelayMs" (here none).
TEST_F(NimoSimDevice, DelayRepliesDelaysOnlyTheCommandsItNames)
{
    startSim();
    // The rule matches command 0x0002 once for 3 seconds. The ping uses command 0x0FFF and so is
    // not held back.
    ASSERT_TRUE(sim.setFaults(QJsonObject{
        {"DelayReplies", QJsonArray{QJsonObject{{"Command", 0x0002}, {"Ms", 3000}, {"Count", 1}}}}}));
    RawDevice status;
    RawDevice ping;
    ASSERT_EQ(status.open(dev(0)), 0);
    ASSERT_EQ(ping.open(dev(1)), 0);
    ASSERT_EQ(status.send(statusRequest(1)), 0);
    // The ping is answered while the status reply still waits.
    Bytes pong = ping.exchange(packet(16, 2, 0x0FFF));
    ASSERT_EQ(pong.size(), 16u);
    EXPECT_EQ(u16(pong, 2), 2);
    char buf[128];
    // Still inside the 3-second delay, so the status device must have nothing to read although the
    // ping has already been answered.
    EXPECT_EQ(::read(status.fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    Bytes late = status.recv(30000);
    ASSERT_EQ(late.size(), 100u);
    EXPECT_EQ(u16(late, 2), 1);
    // The count is spent: the next status reply comes at once.
    Bytes next = status.exchange(statusRequest(3));
    ASSERT_EQ(next.size(), 100u);
    EXPECT_EQ(u16(next, 2), 3);
}

TEST_F(NimoSimDevice, DroppedReplyNeverArrives)
{
    startSim();
    ASSERT_TRUE(sim.setFaults(QJsonObject{{"DropReplies", 1}}));
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    // An empty result means that no reply came within the 300 ms, which keeps the wait for a reply
    // that never comes short.
    EXPECT_TRUE(d.exchange(statusRequest(1), 300).empty());
    Bytes r = d.exchange(statusRequest(2));
    ASSERT_EQ(r.size(), 100u);
    // Sequence 2 proves that this answers the second request and is not the first reply arriving
    // late.
    EXPECT_EQ(u16(r, 2), 2);
}

TEST_F(NimoSimDevice, BrokenChannelFailsUntilReopened)
{
    startSim();
    ASSERT_TRUE(sim.setFaults(QJsonObject{{"BreakChannel", 1}}));
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    // The write itself succeeds; the break shows only when the reply is read, and from then on
    // writes fail with EIO too.
    ASSERT_EQ(d.send(statusRequest()), 0);
    int err = 0;
    EXPECT_TRUE(d.recv(2000, &err).empty());
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(d.send(statusRequest()), EIO);
    d.close();
    ASSERT_EQ(d.open(dev(0)), 0);
    EXPECT_EQ(d.exchange(statusRequest()).size(), 100u);

    // Mid-transfer: two more requests are answered, the third breaks the channel.
    ASSERT_TRUE(sim.setFaults(QJsonObject{{"BreakAfter", 2}}));
    // This fault is set on a channel that is already open, and counts the requests that follow.
    EXPECT_EQ(d.exchange(statusRequest(1)).size(), 100u);
    EXPECT_EQ(d.exchange(statusRequest(2)).size(), 100u);
    ASSERT_EQ(d.send(statusRequest(3)), 0);
    EXPECT_TRUE(d.recv(2000, &err).empty());
    EXPECT_EQ(err, EIO);
}

TEST_F(NimoSimDevice, DumpHoldsTheJournalOfOpensAndRequests)
{
    startSim();
    {
        RawDevice d;
        ASSERT_EQ(d.open(dev(1)), 0);
        ASSERT_EQ(d.exchange(statusRequest(0x4242)).size(), 100u);
    }
    QJsonObject state = sim.dump();
    QJsonArray journal = state.value("Journal").toArray();
    bool open = false, status = false;
    for (const auto& e : journal)
    {
        QJsonObject o = e.toObject();
        // The flags accumulate over all entries, so position and neighbours don't matter. A
        // missing key reads as an empty string or 0, so an entry without a Device can't match
        // device 1.
        open = open || (o.value("Event").toString() == "Open" && o.value("Device").toInt() == 1);
        status =
            status || (o.value("Name").toString() == "GetStatus" && o.value("Sequence").toInt() == 0x4242);
    }
    EXPECT_TRUE(open);
    EXPECT_TRUE(status);
    EXPECT_TRUE(state.value("Tree").toObject().contains("/redfish/v1"));
}

// Entries past the in-memory bound move to a file in the state folder; every dump still
// holds the whole journal, in order and without gaps.
TEST_F(NimoSimDevice, JournalSpillsToAFileAndDumpsStayComplete)
{
    // A limit of 10 is far below the 60 requests sent, so entries have to leave memory several
    // times over.
    startSim(std::string(), 0, -1, {"--journal-limit", "10"});
    // A skip raised inside startSim returns only from that function, so the test body has to leave
    // by itself.
    if (IsSkipped())
        return;
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    for (uint16_t i = 0; i < 30; ++i)
        ASSERT_EQ(d.exchange(statusRequest(uint16_t(0x5000 + i))).size(), 100u);
    // The result is ignored on purpose: a dump taken midway must not remove entries from the later
    // one.
    sim.dump();
    for (uint16_t i = 30; i < 60; ++i)
        ASSERT_EQ(d.exchange(statusRequest(uint16_t(0x5000 + i))).size(), 100u);
    QJsonArray journal = sim.dump().value("Journal").toArray();
    std::vector<int> sequences;
    double n = 0;
    for (const auto& e : journal)
    {
        QJsonObject o = e.toObject();
        // Numbering starts at 1 and rises by one for every entry, including those that are not
        // status requests. Taking n from the entry itself afterwards means one gap is reported
        // once, not for each entry after it.
        EXPECT_EQ(o.value("N").toDouble(), n + 1) << "entries in order, none lost";
        n = o.value("N").toDouble();
        if (o.value("Name").toString() == "GetStatus")
            sequences.push_back(o.value("Sequence").toInt() - 0x5000);
    }
    // Must stop the test on a mismatch, since the loop below indexes 60 elements.
    ASSERT_EQ(sequences.size(), 60u);
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(sequences[size_t(i)], i);
    struct stat st
    {
    };
    // Without this check the test would also pass if the whole journal had stayed in memory.
    EXPECT_EQ(stat(sim.statePath("journal-spill.jsonl").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
}

} // namespace

#include "testhost.h"

namespace
{

// In a test host nimo-sim mounts at the path the agent opens, and a shell there can
// exchange a packet with it.
TEST(NimoSimInTestHost, DevicesAppearAtTheDriverPath)
{
    WYN_REQUIRE_TEST_HOST();
    // Skips when the binary is missing or not executable, so a build without it doesn't count as a
    // failure.
    if (access(CNimoSim::binaryPath().c_str(), X_OK) != 0)
        GTEST_SKIP() << "nimo-sim not built";
    CTestHost::Options ho;
    ho.installStandIns = false;
    CTestHost host(ho);
    CNimoSim sim;
    CNimoSim::Options o;
    o.stateDir = "/tmp/nimo-state";
    std::string err;
    ASSERT_TRUE(sim.start(host, o, &err)) << err;
    EXPECT_EQ(sim.devicePath(0), "/vmfs/devices/char/vmkdriver/cvnnimo-d0ccb0");
    // A status query with sequence 0x0077 on device 7; the reply starts 64 00 77 00 02 00.
    CTestHost::Result r = host.shell("exec 3<>/vmfs/devices/char/vmkdriver/cvnnimo-d0ccb7; printf "
                                     "'\\010\\000\\167\\000\\002\\000\\000\\000' >&3; "
                                     "dd bs=4096 count=1 <&3 2>/dev/null | od -An -tx1 | head -1");
    ASSERT_TRUE(r.ok()) << r.describe();
    // od prints each byte as a space and two hex digits, so six bytes take 18 characters. 64 00 is
    // the length 100, 77 00 the sequence sent as octal 167, and 02 00 the command.
    EXPECT_EQ(r.out.substr(0, 18), " 64 00 77 00 02 00") << r.out;
    EXPECT_TRUE(sim.stop());
    EXPECT_FALSE(host.exists("/vmfs/devices/char/vmkdriver/cvnnimo-d0ccb0")) << "unmounted at exit";
}

// Started from outside, through the host: state is read back through the host.
TEST(NimoSimInTestHost, HelperStartsItInsideAHostAndDumps)
{
    WYN_REQUIRE_TEST_HOST();
    if (access(CNimoSim::binaryPath().c_str(), X_OK) != 0)
        GTEST_SKIP() << "nimo-sim not built";
    CTestHost::Options ho;
    ho.installStandIns = false;
    CTestHost host(ho);
    CNimoSim sim;
    CNimoSim::Options o;
    o.stateDir = "/tmp/nimo-state";
    std::string err;
    ASSERT_TRUE(sim.start(host, o, &err)) << err;
    CTestHost::Result r = host.shell("ls /vmfs/devices/char/vmkdriver");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(r.out.find("cvnnimo-d0ccb7"), std::string::npos) << r.out;
    // No packet is exchanged in this test; the call shows that faults can also be set on a
    // simulator running inside the host.
    ASSERT_TRUE(sim.setFaults(QJsonObject{{"DelayMs", 1}}));
    QJsonObject state = sim.dump();
    EXPECT_TRUE(state.value("Tree").toObject().contains("/redfish/v1/Managers/1"))
        << "dump read through the host";
    EXPECT_TRUE(sim.stop());
}

} // namespace
