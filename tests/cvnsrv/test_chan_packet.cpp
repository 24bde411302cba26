// Packet layer and driver layer of the controller channel against an
// in-process controller.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "DebugPrintImpl.h"
#include "test_chan_fakenimo.h"

using namespace chantest;

namespace
{

// The handler set in SetUp runs on the fake's threads for each command that gets through to it,
// counts it and answers with the current script or an echo. Tests compare the count before and
// after a call to prove that a refused request never reached the controller.
struct PacketTest : ::testing::Test
{
    FakeNimo nimo;
    // Atomic because the fake's threads raise it while the test thread reads it.
    std::atomic<int> commands{0};
    // Replies the next command gets (default: an echo with status 0). The
    // fake's threads read it while the test sets it: under its own lock.
    std::mutex scriptMutex;
    std::function<std::vector<Bytes>(const Bytes&)> scriptFunction;
    void setScript(std::function<std::vector<Bytes>(const Bytes&)> f)
    {
        std::lock_guard<std::mutex> lock(scriptMutex);
        scriptFunction = std::move(f);
    }

    void SetUp() override
    {
        // A write to a device whose other end has hung up then returns an error the channel can
        // report, where the signal's default action would end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        nimo.controllerType = 4; // generation 2: no channel security
        nimo.onCommand = [this](const Bytes& q)
        {
            commands++;
            std::function<std::vector<Bytes>(const Bytes&)> script;
            {
                // The script is copied under the lock and run after it is released, so a slow
                // script does not hold up setScript, and replacing the script cannot destroy the
                // one being run.
                std::lock_guard<std::mutex> lock(scriptMutex);
                script = scriptFunction;
            }
            if (script)
                return script(q);
            // The reply repeats the request's sequence number (offset 2) and command (offset 4),
            // which is how the channel tells it from a stale one.
            Bytes r = packet(16, rd16(&q[2]), rd16(&q[4]));
            return std::vector<Bytes>{r};
        };
    }

    static Bytes request(uint16_t length = 16, uint16_t cmd = 0x0042)
    {
        // The buffer holds at least the 8-byte header even where the length field is to say less:
        // request(7) gives 8 bytes with 7 written in the field.
        Bytes q = packet(length < 8 ? 8 : length, VESK::Channel::GetNextSequenceNumber(), cmd);
        wr16(&q[0], length);
        return q;
    }
    static int exchange(HCHANNEL ch, const Bytes& q, Bytes& reply, int timeout = 1000)
    {
        // The size of the reply vector is passed as the buffer's capacity, so a test sets the
        // limit by sizing the vector.
        return VeskPacketExchangeSpecifyTimeout(ch, reinterpret_cast<const VESK::PACKET*>(q.data()),
                                                reinterpret_cast<VESK::PACKET*>(reply.data()),
                                                (int)reply.size(), timeout);
    }
};

TEST(ChanSequence, SkipsZeroAndFFFFAndIsSharedByAllChannels)
{
    VESK::detail::SetSequenceCounter(0xFFFC);
    std::vector<uint16_t> seen;
    for (int i = 0; i < 4; ++i)
        seen.push_back(VESK::Channel::GetNextSequenceNumber());
    // After 0xFFFD and 0xFFFE the counter passes 0xFFFF and 0 without giving them out, so the
    // third call returns 1.
    EXPECT_EQ(seen, (std::vector<uint16_t>{0xFFFD, 0xFFFE, 1, 2}));
    // A counter whose low half lands on 0xFFFF and then 0 skips both.
    VESK::detail::SetSequenceCounter(0x2FFFE);
    // Only the low 16 bits are given out: 0x2FFFF and 0x30000 are skipped for their low halves,
    // and 0x30001 gives 1.
    EXPECT_EQ(VESK::Channel::GetNextSequenceNumber(), 1);
}

TEST(ChanDriver, CountsDevicesUpToTheFirstGap)
{
    FakeNimo nimo;
    nimo.devices = 4;
    nimo.install();
    ::unlink(nimo.devicePath(2).c_str());
    ASSERT_EQ(VrexCiInitialize(nullptr), 0);
    // Devices 0, 1 and 3 still exist, but counting ends at the missing 2, so 3 is not counted.
    EXPECT_EQ(vrexci::GetDeviceCount(), 2);
    VrexCiTerminate();
    nimo.uninstall();

    // No path made from this template exists, so the count ends at device 0. The template is
    // global state and is cleared again below for the tests that follow.
    vrexci::SetDeviceNameTemplate((nimo.dir() + "/none%d").c_str());
    EXPECT_EQ(VrexCiInitialize(nullptr), CI_NO_DEVICE);
    VrexCiTerminate();
    vrexci::SetDeviceNameTemplate(nullptr);
}

// Devices that appear after the module started (the controller's driver came
// back) are found by the next channel, without starting the module again.
TEST(ChanDriver, DevicesThatAppearLaterAreFound)
{
    FakeNimo nimo;
    nimo.devices = 2;
    nimo.install();
    const std::string first = nimo.devicePath(0);
    const std::string aside = first + ".aside";
    // Hiding device 0 is enough to hide both: device 1 is still there, but it lies behind the gap.
    ASSERT_EQ(::rename(first.c_str(), aside.c_str()), 0);
    EXPECT_EQ(VrexCiInitialize(nullptr), CI_NO_DEVICE);
    VREXCI_HANDLE h = nullptr;
    EXPECT_EQ(VrexCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), CI_NO_DEVICE);

    ASSERT_EQ(::rename(aside.c_str(), first.c_str()), 0);
    // No second VrexCiInitialize comes before this call, so the create itself has to look for
    // devices again after finding none.
    ASSERT_EQ(VrexCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), CI_SUCCESS);
    EXPECT_EQ(vrexci::GetDeviceCount(), 2);
    VrexCiClose(h);
    VrexCiTerminate();
    nimo.uninstall();
}

// Open results per device, for the open hook below.
std::map<std::string, int> g_openErrors;
std::vector<std::string> g_opened;
// The hook is a plain function pointer and cannot capture anything, hence the globals it reads and
// fills. Every open fails, with ENODEV for a path that has no entry.
int failingOpen(const char* path, int)
{
    g_opened.push_back(path);
    // Set last before the return, so that no other library call can overwrite it.
    errno = g_openErrors.count(path) ? g_openErrors[path] : ENODEV;
    return -1;
}

TEST(ChanDriver, BusyDevicesAreSkippedAndAccessDeniedStops)
{
    FakeNimo nimo;
    nimo.devices = 3;
    nimo.install();
    vrexci::SetOpenHook(&failingOpen);
    ASSERT_EQ(VrexCiInitialize(nullptr), 0);

    g_openErrors.clear();
    g_opened.clear();
    for (int i = 0; i < 3; ++i)
        g_openErrors[nimo.devicePath(i)] = EBUSY;
    VREXCI_HANDLE h = nullptr;
    // A busy device only moves the search on to the next one. With all three busy the result is
    // CI_NO_CHANNEL, which differs from the CI_NO_DEVICE given when none exist.
    EXPECT_EQ(VrexCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), CI_NO_CHANNEL);
    EXPECT_EQ(g_opened.size(), 3u) << "each device is tried once";
    EXPECT_EQ(h, nullptr);

    g_opened.clear();
    // All three devices get the error, so the expected single open holds whichever device the
    // search tries first.
    for (int i = 0; i < 3; ++i)
        g_openErrors[nimo.devicePath(i)] = EACCES;
    EXPECT_EQ(VrexCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), CI_ACCESS_DENIED);
    EXPECT_EQ(g_opened.size(), 1u) << "access denied ends the search";
    VrexCiTerminate();
    nimo.uninstall();
}

TEST(ChanDriver, SendRefusesSizesOutside8To4096)
{
    int status = 0;
    // One byte more than the largest size allowed, so even the refused length of 4097 stays inside
    // the array.
    uint8_t big[4097] = {};
    // The size of 16 is valid here, so the null handle alone causes the refusal.
    EXPECT_EQ(VrexCiSend(nullptr, big, 16, &status), 0u);
    EXPECT_EQ(status, CI_INVALID);
    FakeNimo nimo;
    nimo.install();
    ASSERT_EQ(VrexCiInitialize(nullptr), 0);
    VREXCI_HANDLE h = nullptr;
    ASSERT_EQ(VrexCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), 0);
    EXPECT_TRUE(vrexci::DriverHasPoll());
    // 4097 and 7 are the first values beyond each end of the range, and the handle is now valid,
    // so only the size can be at fault.
    EXPECT_EQ(VrexCiSend(h, big, 4097, &status), 0u);
    EXPECT_EQ(status, CI_INVALID);
    EXPECT_EQ(VrexCiSend(h, big, 7, &status), 0u);
    EXPECT_EQ(status, CI_INVALID);
    // Nothing waiting and no time-out record: no wait, status 21.
    uint8_t buf[16];
    EXPECT_EQ(VrexCiRecv(h, buf, sizeof(buf), &status, nullptr), 0u);
    EXPECT_EQ(status, CI_TIMEOUT);
    EXPECT_EQ(VrexCiClose(h), 0);
    VrexCiTerminate();
    nimo.uninstall();
}

TEST_F(PacketTest, RequestLengthOutOfRangeIsRefusedBeforeWriting)
{
    ChannelModule module(nimo);
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    Bytes reply(64);
    Bytes ok = request(16);
    // The first exchange is what opens the channel. Doing it before the count is taken keeps it
    // out of the comparison below.
    ASSERT_EQ(exchange(ch, ok, reply), 0); // opens the channel
    int before = commands;
    for (uint16_t length : {7, 4097})
    {
        // The buffer is larger than both lengths tried, so only the value in the length field is
        // wrong and nothing can be read past the end.
        Bytes q(4200, 0);
        wr16(&q[0], length);
        wr16(&q[4], 0x42);
        EXPECT_EQ(exchange(ch, q, reply), 22) << length;
    }
    EXPECT_EQ(commands, before);
    EXPECT_EQ(VeskClose(ch), 0);
    EXPECT_EQ(VeskClose(ch), 22) << "a closed handle fails its signature check";
}

TEST_F(PacketTest, ReplyChecks)
{
    // Each row scripts the controller's answer to one request and gives the caller's buffer size
    // and the expected result. All rows run in order on one channel, so a row with a failure also
    // requires that the channel stays usable for the next.
    struct Case
    {
        const char* name;
        std::function<std::vector<Bytes>(const Bytes&)> replies;
        int bufferLength;
        int expected;
    };
    auto echo = [](uint16_t length) {
        return [length](const Bytes& q)
        { return std::vector<Bytes>{packet(length, rd16(&q[2]), rd16(&q[4]))}; };
    };
    auto error = [](uint16_t length, uint32_t code)
    {
        // An error reply keeps the request's sequence number but carries 0xFFFF as its command,
        // with the code at offset 8. The code is written only from 12 bytes up, because an 8-byte
        // packet ends where it would begin.
        return [length, code](const Bytes& q)
        {
            Bytes e = packet(length, rd16(&q[2]), 0xFFFF);
            if (length >= 12)
                wr32(&e[8], code);
            return std::vector<Bytes>{e};
        };
    };
    auto foreignThenRight = [](int foreign)
    {
        // For a request with sequence 100 and two foreign replies, the packets carry 101, 102 and
        // then 100. Two mismatches are read past, while a third ends the exchange with 71 although
        // the right reply follows it.
        return [foreign](const Bytes& q)
        {
            std::vector<Bytes> out;
            for (int i = 0; i < foreign; ++i)
                out.push_back(packet(16, (uint16_t)(rd16(&q[2]) + 1 + i), rd16(&q[4])));
            out.push_back(packet(16, rd16(&q[2]), rd16(&q[4])));
            return out;
        };
    };
    const Case cases[] = {
        {"header-only reply in an 8-byte buffer", echo(8), 8, 0},
        {"reply longer than the buffer", echo(64), 32, 34},
        {"two stale replies, then ours", foreignThenRight(2), 64, 0},
        {"three stale replies", foreignThenRight(3), 64, 71},
        {"error reply: access denied", error(12, 0xFFFF0004u), 64, 13},
        {"error reply: other code", error(12, 5), 64, 8},
        {"error reply without a code", error(8, 0), 64, 8},
        {"length field past the bytes sent",
         [](const Bytes& q)
         {
             Bytes r = packet(12, rd16(&q[2]), rd16(&q[4]));
             // 12 bytes are sent while the field claims 40. The buffer of 64 could hold 40, so the
             // mismatch with the bytes received is what gets refused.
             wr16(&r[0], 40);
             return std::vector<Bytes>{r};
         },
         64, 71},
        {"runt packet", [](const Bytes& q) { return std::vector<Bytes>{Bytes(q.begin(), q.begin() + 5)}; },
         64, 71},
    };
    ChannelModule module(nimo);
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    for (const Case& c : cases)
    {
        setScript(c.replies);
        // The capacity is the point of the second row: a 64-byte reply does not fit in 32 bytes
        // and gives 34.
        Bytes reply(c.bufferLength);
        EXPECT_EQ(exchange(ch, request(), reply), c.expected) << c.name;
    }
    VeskClose(ch);
}

TEST_F(PacketTest, BrokenChannelWaitsForResetUnlessAutoReset)
{
    ChannelModule module(nimo);
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    Bytes reply(64);
    ASSERT_EQ(exchange(ch, request(), reply), 0);
    const int opened = nimo.opens; // the status channel and this one

    // One hang-up is used up by one exchange, so it is set again for the auto-reset half below.
    nimo.hangUp = 1;
    EXPECT_NE(exchange(ch, request(), reply), 0);  // the controller went away mid-exchange
    EXPECT_EQ(exchange(ch, request(), reply), 32); // the write fails: the channel needs a reset
    EXPECT_EQ(VeskNeedsReset(ch), 1);
    // The count is compared because a result of 32 alone does not show whether the request was
    // still sent.
    int before = commands;
    EXPECT_EQ(exchange(ch, request(), reply), 32);
    EXPECT_EQ(commands, before) << "a channel that needs a reset is not used";
    EXPECT_EQ(VeskReset(ch), 0);
    EXPECT_EQ(nimo.opens, opened + 1);
    EXPECT_EQ(exchange(ch, request(), reply), 0);

    // With auto reset the failed exchange is tried once more on a new channel.
    ASSERT_EQ(VeskSetAutoReset(ch, 1), 0);
    nimo.hangUp = 1;
    // Auto reset does not hide the first failure from the caller. The next exchange finds the
    // channel broken, opens a new one and succeeds, which makes the second open since the count
    // was taken.
    EXPECT_NE(exchange(ch, request(), reply), 0);
    EXPECT_EQ(exchange(ch, request(), reply), 0);
    EXPECT_EQ(nimo.opens, opened + 2);
    VeskClose(ch);
}

TEST_F(PacketTest, OpenDrainsStalePacketsAndPingSendsZeros)
{
    // Both packets carry the same command as the request sent below, so only their sequence
    // numbers give them away.
    nimo.queuedOnOpen = {packet(16, 7, 0x42), packet(16, 8, 0x42)};
    ChannelModule module(nimo);
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    Bytes reply(64);
    Bytes q = request();
    ASSERT_EQ(exchange(ch, q, reply), 0);
    EXPECT_EQ(rd16(&reply[2]), rd16(&q[2])) << "the stale packets were drained, not taken as the reply";
    EXPECT_EQ(VeskPing(ch), 0);
    EXPECT_TRUE(nimo.pingFillerZero);
    EXPECT_EQ(VeskResetAndVerify(ch, 5), 0);
    VeskClose(ch);
}

namespace
{
// A clock that moves 40 s at every look, so that a reset-and-verify runs out
// of its minute after two real attempts.
std::atomic<long long> g_fakeSeconds{0};
std::chrono::steady_clock::time_point fastClock()
{
    // The addition returns the new value, so three looks in a row read 40, 80 and 120: a 60 s
    // limit started at the first is still running at the second and past at the third. The value
    // is never set back, so time only moves forward.
    return std::chrono::steady_clock::time_point(std::chrono::seconds(g_fakeSeconds += 40));
}
} // namespace

// The controller stays away: the first reset-and-verify waits out its limit,
// later ones try once until the controller answers again, and then the full
// wait applies to the next outage.
TEST_F(PacketTest, ResetAndVerifyWaitsOnceForAControllerThatStaysAway)
{
    // With real pauses and the fast clock together, attempts are spaced out while the minute
    // passes in a few looks.
    ChannelModule module(nimo, 1); // real pauses between the attempts
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    VESK::detail::SetClock(fastClock);
    nimo.away = true;

    int before = nimo.opens;
    EXPECT_EQ(VeskResetAndVerify(ch, 60), 110);
    EXPECT_GT(nimo.opens - before, 1) << "the first outage is waited out";
    for (int i = 0; i < 2; ++i)
    {
        before = nimo.opens;
        // The result is left open here; what matters is the single open, since a caller that
        // retries must not wait out the full limit every time.
        EXPECT_NE(VeskResetAndVerify(ch, 60), 0);
        EXPECT_EQ(nimo.opens - before, 1) << "one attempt while the controller stays away";
    }

    // The fast clock would time the ping out: real time while the controller answers.
    VESK::detail::SetClock(nullptr);
    nimo.away = false;
    // This success is what ends the outage. Without it the reset below would still count as part
    // of the first one and try only once.
    EXPECT_EQ(VeskResetAndVerify(ch, 60), 0);
    VESK::detail::SetClock(fastClock);
    nimo.away = true;
    before = nimo.opens;
    EXPECT_EQ(VeskResetAndVerify(ch, 60), 110);
    EXPECT_GT(nimo.opens - before, 1) << "a new outage is waited out again";

    VESK::detail::SetClock(nullptr);
    nimo.away = false;
    EXPECT_EQ(VeskResetAndVerify(ch, 60), 0);
    VeskClose(ch);
}

// Once an exchange ran out of time, the next one checks with its own wait; an
// unanswered check makes later exchanges and resets fail at once, without a
// device being opened, until a new check is asked for (the service does at each pass),
// and an answered check ends the away state.
TEST_F(PacketTest, AnUnansweredAwayCheckIsSpentUntilARecheck)
{
    ChannelModule module(nimo);
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    ASSERT_EQ(VeskSetAutoReset(ch, 1), 0); // a failed check leaves the channel to be reset
    Bytes reply(64);
    // An empty list means the command arrives but gets no answer, so the exchange runs into its
    // 300 ms limit. One such time-out is enough to set the away state.
    setScript([](const Bytes&) { return std::vector<Bytes>{}; });
    EXPECT_NE(exchange(ch, request(), reply, 300), 0);
    EXPECT_EQ(VeskIsControllerAway(), 1);

    nimo.away = true;
    int before = nimo.opens;
    // The check opens a device, and that open is what the count sees. Its failure spends the
    // check.
    EXPECT_EQ(exchange(ch, request(), reply, 300), 110);
    EXPECT_EQ(nimo.opens - before, 1) << "one check";
    before = nimo.opens;
    const int sent = commands;
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(exchange(ch, request(), reply, 300), 110);
        // The health log resets its channel after each failed exchange.
        EXPECT_EQ(VeskReset(ch), 110) << "a reset prepares no channel either";
    }
    EXPECT_EQ(nimo.opens, before) << "a spent check is not made again";
    EXPECT_EQ(commands, sent);

    // Asking for a new check does not clear the away state by itself; the exchange below makes the
    // check and, being answered, clears it.
    VeskRecheckControllerAway();
    nimo.away = false;
    setScript(nullptr);
    EXPECT_EQ(exchange(ch, request(), reply, 300), 0);
    EXPECT_EQ(VeskIsControllerAway(), 0);
    // A second exchange without another recheck shows that the channel is back to normal use.
    EXPECT_EQ(exchange(ch, request(), reply, 300), 0);
    VeskClose(ch);
}

TEST_F(PacketTest, SettingsAndModuleCounting)
{
    {
        ChannelModule module(nimo);
        HCHANNEL ch = nullptr;
        ASSERT_EQ(VeskCreate(&ch), 0);
        int t = 0;
        EXPECT_EQ(VeskSetDefaultRecvTimeout(0), 22);
        // The channel already exists when the default changes, so reading 7000 below shows that 0
        // does not bring back the default from the channel's creation.
        EXPECT_EQ(VeskSetDefaultRecvTimeout(7000), 0);
        EXPECT_EQ(VeskSetRecvTimeout(ch, 1234), 0);
        EXPECT_EQ(VeskSetRecvTimeout(ch, -1), 22);
        EXPECT_EQ(VeskSetRecvTimeout(ch, 0), 0);
        EXPECT_EQ(VeskGetRecvTimeout(ch, &t), 0);
        EXPECT_EQ(t, 7000) << "0 restores the current default";
        EXPECT_EQ(VeskSetDefaultRecvTimeout(15000), 0);
        uint8_t key[32];
        int len = 32;
        EXPECT_EQ(VeskGetSessionKey(ch, key, &len), 95) << "an unsecured channel has no session key";
        VeskClose(ch);
    }
    VeskTerminate(); // once more than initialised
    HCHANNEL ch = nullptr;
    EXPECT_EQ(VeskCreate(&ch), 84);
    // The extra terminate must not take the count below 0. This pair raises it to 1 and brings it
    // back to 0, so VeskCreate has to refuse with 84 again.
    VeskInitialize(nullptr);
    VeskTerminate();
    EXPECT_EQ(VeskCreate(&ch), 84) << "the count stayed at 0";
}

TEST_F(PacketTest, RefusalsAreTracedWithOperationAndReason)
{
    std::string log = nimo.dir() + "/trace.log";
    ::unsetenv("CVNDEBUGLOG");
    ::unsetenv("CVNDEBUGLEVEL");
    // Tracing may already be running with another target, so it is ended before it starts on this
    // test's own file.
    _DebugPrintTerminate();
    _DebugPrintInitialize(nullptr, log.c_str(), nullptr);
    Bytes q = request(16), reply(64), tiny(16);
    auto* rq = reinterpret_cast<const VESK::PACKET*>(q.data());
    auto* rp = reinterpret_cast<VESK::PACKET*>(reply.data());
    HCHANNEL ch = nullptr;
    struct Case
    {
        std::function<int()> call;
        int result;
        const char* line;
    };
    // This first entry is written last, by the VeskCreate after the module has ended. The lines
    // are searched for in the whole text, so their order in the file does not matter.
    std::vector<std::string> lines = {"VeskCreate: VESK module is not initialized"};
    {
        ChannelModule module(nimo);
        ASSERT_EQ(VeskCreate(&ch), 0);
        // Each row has just one bad argument, so the traced line must come from the check for that
        // argument.
        const Case cases[] = {
            {[] { return VeskCreate(nullptr); }, 22, "VeskCreate: Invalid parameter: hChannel == NULL"},
            {[] { return VeskClose(nullptr); }, 22, "VeskClose: Invalid parameter: hChannel == NULL"},
            {[&] { return VeskPacketExchange(nullptr, rq, rp, 64); }, 22,
             "VeskPacketExchange: Invalid parameter: hChannel == NULL"},
            {[&] { return VeskPacketExchange(ch, nullptr, rp, 64); }, 22,
             "VeskPacketExchange: Invalid parameter: pRequestPacket == NULL"},
            {[&] { return VeskPacketExchange(ch, rq, nullptr, 64); }, 22,
             "VeskPacketExchange: Invalid parameter: pResponsePacket == NULL"},
            {[&] { return VeskRecvSpecifyTimeout(ch, reinterpret_cast<VESK::PACKET*>(tiny.data()), 16, -1); },
             22, "VeskRecv: Invalid parameter: RecvTimeout < 0"},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.call(), c.result) << c.line;
            lines.push_back(c.line);
        }
        VeskClose(ch);
    }
    EXPECT_EQ(VeskCreate(&ch), 84);
    // Tracing is ended before the file is read, so that the log is complete by then.
    _DebugPrintTerminate();
    std::ifstream f(log);
    std::stringstream text;
    text << f.rdbuf();
    // The line break is part of the search, so the message must end there; whatever the trace puts
    // in front of it is ignored.
    for (const std::string& line : lines)
        EXPECT_NE(text.str().find(line + "\n"), std::string::npos) << line;
}

TEST(ChanStatusMap, DriverStatusesToResults)
{
    // Several driver statuses share a result: 25, 36 and 38 all become 32, which a channel in need
    // of a reset also returns. The driver's own time-out, 21, becomes 11, while 34 becomes 110, so
    // callers can tell the two apart.
    const std::pair<int, int> table[] = {{0, 0},    {1, 19},  {3, 12},  {4, 5},   {6, 22},  {12, 2},
                                         {13, 2},   {20, 16}, {21, 11}, {24, 13}, {25, 32}, {31, 95},
                                         {34, 110}, {36, 32}, {38, 32}, {39, 22}, {41, 5},  {99, 5}};
    for (auto [ci, result] : table)
        EXPECT_EQ(CiStatusToSystemErrorCode(ci), result) << ci;
}

} // namespace
