// Openings of channels against the in-process controller: a second channel
// opened beside the first and handed to the next caller (logging in on its
// first use), the generation learned on the opening's own device, and the
// status reply an opening received answering a status command on the same
// opening.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "VeskAPI.private.h"

#include "ZOMI.Cmd.GetStatus.h"
#include "test_chan_fakenimo.h"

using namespace chantest;

namespace
{

struct OpeningTest : ::testing::Test
{
    FakeNimo nimo;
    std::atomic<int> commands{0};

    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        nimo.onCommand = [this](const Bytes& q)
        {
            commands++;
            return std::vector<Bytes>{packet(24, rd16(&q[2]), rd16(&q[4]))};
        };
    }
    void TearDown() override { VeskSetOpenAlongside(0); }

    void useLogin(const char* user, const char* password)
    {
        CVNSRV_CREDENTIALS c;
        c.Type = CVNSRV_CRED_USER_PASSWORD;
        c.UserName = const_cast<char*>(user);
        c.Password = const_cast<char*>(password);
        ASSERT_EQ(VeskUseCredentials(&c), 0);
    }

    static int exchange(HCHANNEL ch)
    {
        Bytes q = packet(16, VESK::Channel::GetNextSequenceNumber(), 0x0042);
        Bytes reply(64, 0);
        return VeskPacketExchangeSpecifyTimeout(ch, reinterpret_cast<VESK::PACKET*>(q.data()),
                                                reinterpret_cast<VESK::PACKET*>(reply.data()), 64, 2000);
    }
};

std::chrono::steady_clock::time_point s_fakeNow;
std::chrono::steady_clock::time_point fakeNow()
{
    return s_fakeNow;
}

// A status command asks the controller only where the channel's current
// opening did not already hear the answer (or heard it too long ago, or the
// kept answers were forgotten); an answer it asked for is kept in turn.
TEST_F(OpeningTest, StatusCommandAnswersFromItsOpeningsStatusReply)
{
    struct Case
    {
        const char* name;
        uint8_t generationByte; // 4: no key agreement, so no status query on the opening
        bool reopen;            // a new opening between the key agreement and the command
        int laterMs;            // how long after the opening the command runs
        bool forgotten;         // VeskForgetKeptStatusReplies in between
        int queriesByCommand;   // status queries the command itself sends
    };
    // Generation 4 is learned before the opening, which then asks nothing.
    const Case cases[] = {
        {"same opening", 5, false, 0, false, 0},
        {"same opening, a while later", 5, false, VESK_STATUS_KEPT_MS - 1000, false, 0},
        {"reopened: that opening's own reply", 5, true, 0, false, 0},
        {"kept too long", 5, false, VESK_STATUS_KEPT_MS, false, 1},
        {"forgotten (a new service pass)", 5, false, 0, true, 1},
        {"an opening without key agreement or status query", 4, false, 0, false, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        nimo.generationByte = c.generationByte;
        nimo.securityState = 3;
        ChannelModule module(nimo);
        if (c.generationByte < 5)
        {
            ASSERT_EQ(VeskIsSecuritySupported(), 0);
        }
        s_fakeNow = std::chrono::steady_clock::now();
        VESK::detail::SetClock(&fakeNow);
        {
            VESK::Channel channel(0);
            ASSERT_EQ(exchange(channel.GetHandle()), 0);
            if (c.reopen)
            {
                ASSERT_EQ(VeskResetSpecial(channel.GetHandle(), 1), 0);
            }
            // The controller's state moves on; the opening's answer is the
            // one the command gets while it is kept.
            nimo.securityState = 4;
            s_fakeNow += std::chrono::milliseconds(c.laterMs);
            if (c.forgotten)
                VeskForgetKeptStatusReplies();
            const int before = nimo.statusQueries;
            const int state = Nimo::GetSecurityState(&channel);
            EXPECT_EQ(nimo.statusQueries - before, c.queriesByCommand);
            if (c.generationByte > 4)
            {
                EXPECT_EQ(state, c.queriesByCommand ? 4 : 3);
            }
            EXPECT_EQ(Nimo::GetFirmwareVersionString(&channel).empty(), false);
            EXPECT_EQ(nimo.statusQueries - before, c.queriesByCommand) << "the second query asked again";
            channel.Close();
        }
        VESK::detail::SetClock(nullptr);
    }
}

// The first opening of a purpose-0 channel opens one more beside it, which
// learns nothing and holds no device but its own; the next VeskCreate of
// purpose 0 gets that one, opened and keyed already, and its first use logs
// in.
TEST_F(OpeningTest, ChannelOpenedAlongsideGoesToTheNextCaller)
{
    ChannelModule module(nimo);
    VeskSetOpenAlongside(1);
    useLogin("admin", "secret");
    HCHANNEL first = nullptr, second = nullptr;
    ASSERT_EQ(VeskCreate(&first), 0);
    ASSERT_EQ(exchange(first), 0);
    ASSERT_EQ(VeskCreate(&second), 0); // waits for the preparation beside
    // The first (which learned the generation on its own device) and the one beside it.
    EXPECT_EQ(nimo.opens, 2);
    EXPECT_EQ(nimo.keyAgreements, 2);
    EXPECT_EQ(nimo.statusQueries, 2) << "one status query an opening, the generation's included";
    EXPECT_EQ(nimo.logins, 1) << "the one beside logs in on its first use";
    ASSERT_EQ(exchange(second), 0);
    EXPECT_TRUE(nimo.lastRequestWasEncrypted);
    EXPECT_EQ(nimo.logins, 2);
    EXPECT_EQ(nimo.opens, 2) << "the second channel's first exchange opened nothing";
    EXPECT_EQ(VeskNeedsReset(second), 0);

    // Once a process: a third channel opens on its first use.
    HCHANNEL third = nullptr;
    ASSERT_EQ(VeskCreate(&third), 0);
    EXPECT_EQ(nimo.opens, 2);
    ASSERT_EQ(exchange(third), 0);
    EXPECT_EQ(nimo.opens, 3);
    for (HCHANNEL ch : {first, second, third})
        EXPECT_EQ(VeskClose(ch), 0);
    EXPECT_EQ(nimo.logouts, 3);
    EXPECT_EQ(commands, 3);
}

// The channel opened beside logs in with the credentials in use at its first
// exchange, whenever they were loaded: a caller that loads them after taking
// the channel (as the Redfish client does) gets its session, and a refused
// login is reported by that exchange as on a channel opened there.
TEST_F(OpeningTest, ChannelOpenedAlongsideLogsInWithTheCredentialsOfItsFirstUse)
{
    struct Case
    {
        const char* name;
        const char* before; // loaded before the first opening (null: none)
        const char* after;  // loaded after the hand-over (null: none)
        int secondResult;
        bool session;
    };
    const Case cases[] = {
        {"loaded after the hand-over", nullptr, "secret", 0, true},
        {"changed after the hand-over", "secret", "changed", 0, true},
        {"refused", "wrong", "wrong", 13, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        nimo.password = c.after && std::string(c.after) == "changed" ? "changed" : "secret";
        ChannelModule module(nimo);
        VeskSetOpenAlongside(1);
        if (c.before)
            useLogin("admin", c.before);
        const int opens = nimo.opens, logins = nimo.logins;
        HCHANNEL first = nullptr, second = nullptr;
        ASSERT_EQ(VeskCreate(&first), 0);
        exchange(first);
        ASSERT_EQ(VeskCreate(&second), 0);
        if (c.after)
            useLogin("admin", c.after);
        const int loginsBefore = nimo.logins;
        EXPECT_EQ(exchange(second), c.secondResult);
        EXPECT_EQ(nimo.logins - loginsBefore, 1) << "one login, by the second's first exchange";
        uint8_t key[64];
        int length = sizeof(key);
        EXPECT_EQ(VeskGetSessionKey(second, key, &length) == 0, c.session);
        if (c.session)
        {
            EXPECT_EQ(nimo.opens - opens, 2) << "handed over and used as it was";
            EXPECT_LE(nimo.logins - logins, 2);
        }
        VeskClose(first);
        VeskClose(second);
    }
    nimo.password = "secret";
}

// A channel beside that would not serve is given back, and the caller's
// channel opens and reports as any other; one still being prepared when the
// library ends (VeskTerminate, or the process's exit) is closed.
TEST_F(OpeningTest, ChannelOpenedAlongsideIsGivenBackWhenItWouldNotServe)
{
    {
        SCOPED_TRACE("no device free beside the first");
        nimo.devices = 1;
        ChannelModule module(nimo);
        VeskSetOpenAlongside(1);
        HCHANNEL first = nullptr, second = nullptr;
        ASSERT_EQ(VeskCreate(&first), 0);
        ASSERT_EQ(exchange(first), 0);
        // The first's open (the generation learned on it) and one attempt beside.
        EXPECT_EQ(nimo.opens, 1);
        EXPECT_EQ(nimo.busy, 1) << "the one beside tried more than once";
        ASSERT_EQ(VeskClose(first), 0);
        ASSERT_EQ(VeskCreate(&second), 0);
        EXPECT_EQ(exchange(second), 0) << "the device is free again";
        VeskClose(second);
        nimo.devices = 4;
    }
    {
        SCOPED_TRACE("never handed out");
        ChannelModule module(nimo);
        VeskSetOpenAlongside(1);
        HCHANNEL first = nullptr;
        ASSERT_EQ(VeskCreate(&first), 0);
        ASSERT_EQ(exchange(first), 0);
        // The module's end closes it with the rest.
    }
    {
        SCOPED_TRACE("still being prepared at the exit");
        ChannelModule module(nimo);
        VeskSetOpenAlongside(1);
        HCHANNEL first = nullptr;
        ASSERT_EQ(VeskCreate(&first), 0);
        ASSERT_EQ(exchange(first), 0);
        const int closes = nimo.closes;
        // What the exit handler does.
        vesk_alongside::closeLeft();
        for (int i = 0; i < 200 && nimo.closes == closes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(nimo.closes, closes + 1) << "its device closed";
        HCHANNEL second = nullptr;
        ASSERT_EQ(VeskCreate(&second), 0);
        const int opens = nimo.opens;
        EXPECT_EQ(exchange(second), 0);
        EXPECT_EQ(nimo.opens, opens + 1) << "a new channel, opened on its first use";
        VeskClose(second);
        VeskClose(first);
    }
}

// While the generation is unknown the first opening asks for it on its own
// device: no other device is held for the question, so with one free device
// the opening takes it at once (a refused open costs a 2 s wait before the
// next attempt), and a controller without channel security still gets plain
// channels.
TEST_F(OpeningTest, GenerationLearnedOnTheOpeningsOwnDevice)
{
    struct Case
    {
        const char* name;
        uint8_t generationByte;
        int devices;
        int keyAgreements;
        bool encrypted;
    };
    const Case cases[] = {
        {"generation 5, one device", 5, 1, 2, true},
        {"generation 4, one device", 4, 1, 0, false},
        {"generation 5, two devices", 5, 2, 2, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        nimo.generationByte = c.generationByte;
        nimo.devices = c.devices;
        const int keyAgreements = nimo.keyAgreements, statusQueries = nimo.statusQueries;
        ChannelModule module(nimo, 1); // real waits: a refused open waits 2 s before the next attempt
        VeskSetOpenAlongside(1);
        HCHANNEL first = nullptr, second = nullptr;
        ASSERT_EQ(VeskCreate(&first), 0);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(exchange(first), 0);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        // Its own 100 ms wait and a few exchanges, against 2 s and more behind a held device.
        EXPECT_LT(tookMs, 1500) << "the opening waited for a device held for the question";
        if (c.devices == 1)
        {
            ASSERT_EQ(VeskClose(first), 0);
        }
        ASSERT_EQ(VeskCreate(&second), 0);
        ASSERT_EQ(exchange(second), 0);
        // Read once nothing runs beside: the fake notes the last request of any device.
        EXPECT_EQ(nimo.lastRequestWasEncrypted, c.encrypted);
        EXPECT_EQ(VeskIsSecuritySupported(), c.generationByte >= 5 ? 1 : 0);
        EXPECT_EQ(nimo.keyAgreements - keyAgreements, c.keyAgreements);
        // The generation's question is the first key agreement's own.
        EXPECT_EQ(nimo.statusQueries - statusQueries, c.encrypted ? nimo.keyAgreements - keyAgreements : 1);
        if (c.devices != 1)
            VeskClose(first);
        VeskClose(second);
    }
    nimo.devices = 4;
    nimo.generationByte = 5;
}

// Two first openings at once (two threads of a program, or an opening beside
// another): each learns what it needs of the driver and the controller
// without the other's half-written answer (ThreadSanitizer reads this one).
TEST_F(OpeningTest, TwoFirstOpeningsAtOnce)
{
    ChannelModule module(nimo);
    int results[2] = {-1, -1};
    auto open = [&results](int i)
    {
        HCHANNEL ch = nullptr;
        results[i] = VeskCreate(&ch);
        if (results[i] == 0)
            results[i] = exchange(ch);
        VeskClose(ch);
    };
    std::thread a(open, 0), b(open, 1);
    a.join();
    b.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(nimo.opens, 2);
}

} // namespace
