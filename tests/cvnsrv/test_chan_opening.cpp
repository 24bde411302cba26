// Openings of channels against the in-process controller: a second channel
// opened beside the first and handed to the next caller, the generation
// learned on a thread of its own, and the status reply an opening received
// answering a status command on the same opening.
#include <gtest/gtest.h>

#include <csignal>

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
    const Case cases[] = {
        {"same opening", 5, false, 0, false, 0},
        {"same opening, a while later", 5, false, VESK_STATUS_KEPT_MS - 1000, false, 0},
        {"reopened: that opening's own reply", 5, true, 0, false, 0},
        {"kept too long", 5, false, VESK_STATUS_KEPT_MS, false, 1},
        {"forgotten (a new service pass)", 5, false, 0, true, 1},
        {"an opening without key agreement", 4, false, 0, false, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        nimo.generationByte = c.generationByte;
        nimo.securityState = 3;
        ChannelModule module(nimo);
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

// The first opening of a purpose-0 channel opens one more beside it; the next
// VeskCreate of purpose 0 gets that one, opened and keyed already.
TEST_F(OpeningTest, ChannelOpenedAlongsideGoesToTheNextCaller)
{
    ChannelModule module(nimo);
    VeskSetOpenAlongside(1);
    useLogin("admin", "secret");
    HCHANNEL first = nullptr, second = nullptr;
    ASSERT_EQ(VeskCreate(&first), 0);
    ASSERT_EQ(exchange(first), 0);
    ASSERT_EQ(VeskCreate(&second), 0); // waits for the preparation beside
    // The status query's own channel, the first, and the one beside it.
    EXPECT_EQ(nimo.opens, 3);
    EXPECT_EQ(nimo.keyAgreements, 2);
    EXPECT_EQ(nimo.logins, 2);
    ASSERT_EQ(exchange(second), 0);
    EXPECT_TRUE(nimo.lastRequestWasEncrypted);
    EXPECT_EQ(nimo.opens, 3) << "the second channel's first exchange opened nothing";
    EXPECT_EQ(VeskNeedsReset(second), 0);

    // Once a process: a third channel opens on its first use.
    HCHANNEL third = nullptr;
    ASSERT_EQ(VeskCreate(&third), 0);
    EXPECT_EQ(nimo.opens, 3);
    ASSERT_EQ(exchange(third), 0);
    EXPECT_EQ(nimo.opens, 4);
    for (HCHANNEL ch : {first, second, third})
        EXPECT_EQ(VeskClose(ch), 0);
    EXPECT_EQ(nimo.logouts, 3);
    EXPECT_EQ(commands, 3);
}

// What the channel beside was prepared with no longer holds, or its
// preparation failed: it is given back, and the caller's channel opens and
// reports as any other.
TEST_F(OpeningTest, ChannelOpenedAlongsideIsGivenBackWhenItWouldNotServe)
{
    {
        SCOPED_TRACE("other credentials since");
        ChannelModule module(nimo);
        VeskSetOpenAlongside(1);
        useLogin("admin", "secret");
        HCHANNEL first = nullptr, second = nullptr;
        ASSERT_EQ(VeskCreate(&first), 0);
        ASSERT_EQ(exchange(first), 0);
        // The one beside may still be logging in, with either login: it is
        // given back whatever it got.
        nimo.password = "changed";
        useLogin("admin", "changed");
        ASSERT_EQ(VeskCreate(&second), 0);
        const int logins = nimo.logins, logouts = nimo.logouts;
        EXPECT_EQ(logins, 2);
        ASSERT_EQ(exchange(second), 0);
        EXPECT_EQ(nimo.opens, 4) << "the status query's, the first, the one beside, the second";
        EXPECT_EQ(nimo.logins, logins + 1) << "the second logged in itself, with the new login";
        VeskClose(second);
        EXPECT_EQ(nimo.logouts, logouts + 1);
        VeskClose(first);
        nimo.password = "secret";
    }
    {
        SCOPED_TRACE("no device free beside the first");
        nimo.devices = 1;
        ChannelModule module(nimo);
        // Learned first, so that the status query's channel has the device back.
        ASSERT_EQ(VeskIsSecuritySupported(), 1);
        VeskSetOpenAlongside(1);
        HCHANNEL first = nullptr, second = nullptr;
        ASSERT_EQ(VeskCreate(&first), 0);
        const int opens = nimo.opens;
        ASSERT_EQ(exchange(first), 0);
        // The first's open and one attempt beside it, not an attempt after each wait.
        EXPECT_EQ(nimo.opens, opens + 2) << "the one beside waited for a device";
        ASSERT_EQ(VeskClose(first), 0);
        ASSERT_EQ(VeskCreate(&second), 0);
        EXPECT_EQ(exchange(second), 0) << "the device is free again";
        VeskClose(second);
        nimo.devices = 4;
    }
    {
        SCOPED_TRACE("the controller refuses the logins");
        ChannelModule module(nimo);
        VeskSetOpenAlongside(1);
        useLogin("admin", "wrong");
        HCHANNEL first = nullptr, second = nullptr;
        ASSERT_EQ(VeskCreate(&first), 0);
        EXPECT_EQ(exchange(first), 13);
        ASSERT_EQ(VeskCreate(&second), 0);
        const int logins = nimo.logins;
        EXPECT_EQ(exchange(second), 13) << "refused on its own opening, as without the one beside";
        EXPECT_EQ(nimo.logins, logins + 1);
        VeskClose(first);
        VeskClose(second);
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
}

// The first channel's creation leaves the generation query to a thread of its
// own; the opening waits for its answer, and a controller without channel
// security still gets plain channels.
TEST_F(OpeningTest, GenerationLearnedBesideTheFirstOpening)
{
    struct Case
    {
        const char* name;
        uint8_t generationByte;
        int keyAgreements;
        bool encrypted;
    };
    const Case cases[] = {
        {"generation 5", 5, 2, true},
        {"generation 4", 4, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        nimo.generationByte = c.generationByte;
        const int keyAgreements = nimo.keyAgreements, statusQueries = nimo.statusQueries;
        ChannelModule module(nimo);
        VeskSetOpenAlongside(1);
        HCHANNEL first = nullptr, second = nullptr;
        ASSERT_EQ(VeskCreate(&first), 0);
        ASSERT_EQ(exchange(first), 0);
        EXPECT_EQ(nimo.lastRequestWasEncrypted, c.encrypted);
        ASSERT_EQ(VeskCreate(&second), 0);
        ASSERT_EQ(exchange(second), 0);
        EXPECT_EQ(nimo.lastRequestWasEncrypted, c.encrypted);
        EXPECT_EQ(VeskIsSecuritySupported(), c.generationByte >= 5 ? 1 : 0);
        EXPECT_EQ(nimo.keyAgreements - keyAgreements, c.keyAgreements);
        // One query learned the generation; each key agreement asks its own.
        EXPECT_EQ(nimo.statusQueries - statusQueries, 1 + c.keyAgreements);
        VeskClose(first);
        VeskClose(second);
    }
}

} // namespace
