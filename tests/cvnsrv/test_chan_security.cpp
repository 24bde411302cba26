// Channel security against the in-process controller: key agreement,
// login, packet encryption, certificate pinning.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "CvnsrvConstants.h"
#include "Path.h"
#include "PublicKey.h"
#include "test_chan_fakenimo.h"

using namespace chantest;

namespace
{

// Drives the Vesk C API against a FakeNimo that plays the controller and records what it received.
// A typical test sets the fake's fields, starts a ChannelModule, optionally sets a login, creates
// a channel and sends small packets through echo(), then compares the return code with the fake's
// counters and flags. VeskCreate mostly succeeds even where security is going to fail, because key
// agreement, login and pinning show their result at the first exchange. Fields that describe the
// controller are set before the module starts, since the generation is already read by then.
struct SecurityTest : ::testing::Test
{
    FakeNimo nimo;
    std::atomic<int> commands{0};

    void SetUp() override
    {
        // Writing to a socket whose peer has closed raises SIGPIPE, which by default would end the
        // whole test process instead of giving an error code to check.
        std::signal(SIGPIPE, SIG_IGN);
        nimo.onCommand = [this](const Bytes& q)
        {
            commands++;
            Bytes r = packet(24, rd16(&q[2]), rd16(&q[4]));
            // The 20-byte request of echo() has 12 bytes after its header, so bytes 8 to 19 land
            // at 12 to 23 and fill the 24-byte reply. As each byte holds its own index, reply[12]
            // must be 8.
            std::memcpy(&r[12], &q[8], std::min<size_t>(12, q.size() - 8)); // echo some payload
            return std::vector<Bytes>{r};
        };
    }

    // The login has to be set before the first exchange on a channel, which is where it is used.
    // The ASSERT leaves only this helper on failure, not the test that called it.
    void useLogin(const char* user, const char* password)
    {
        CVNSRV_CREDENTIALS c;
        c.Type = CVNSRV_CRED_USER_PASSWORD;
        c.UserName = const_cast<char*>(user);
        c.Password = const_cast<char*>(password);
        ASSERT_EQ(VeskUseCredentials(&c), 0);
    }

    // Sends one command with a fresh sequence number and returns the API's code unchanged, so
    // callers can expect failures as well as 0.
    static int echo(HCHANNEL ch, uint16_t cmd, Bytes& reply, int timeoutMs = 2000)
    {
        Bytes q = packet(20, VESK::Channel::GetNextSequenceNumber(), cmd);
        for (int i = 8; i < 20; ++i)
            q[i] = (uint8_t)i;
        // Clearing the buffer keeps the payload of an earlier exchange from satisfying a check on
        // this one.
        reply.assign(64, 0);
        return VeskPacketExchangeSpecifyTimeout(ch, reinterpret_cast<VESK::PACKET*>(q.data()),
                                                reinterpret_cast<VESK::PACKET*>(reply.data()), 64, timeoutMs);
    }

    // Gives an empty string when there is no pin file, because nothing is then read into the
    // stream.
    std::string readPin() const
    {
        std::ifstream f(nimo.dir() + "/pin");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(SecurityTest, RsaKeyAgreementLoginAndEncryptedExchanges)
{
    ChannelModule module(nimo);
    useLogin("admin", "secret");
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    EXPECT_EQ(VeskIsSecuritySupported(), 1);
    Bytes reply;
    for (int i = 0; i < 3; ++i)
    { // the nonce counters move in step
        ASSERT_EQ(echo(ch, 0x0042, reply), 0) << i;
        EXPECT_TRUE(nimo.lastRequestWasEncrypted);
        EXPECT_EQ(reply[12], 8) << "the decrypted reply carries the controller's payload";
    }
    EXPECT_EQ(nimo.lastMethod, 0);
    // One login for three exchanges: the session is set up by the first and reused by the others.
    EXPECT_EQ(nimo.logins, 1);
    uint8_t session[32];
    int length = 32;
    ASSERT_EQ(VeskGetSessionKey(ch, session, &length), 0);
    EXPECT_EQ(length, 32);
    EXPECT_NE(session[0], 0);
    uint32_t privileges = 0;
    EXPECT_EQ(VeskGetUserPrivileges(&privileges), 0);
    EXPECT_EQ(privileges, 0x1Fu);

    // The ping and the status query stay in clear on a secured channel.
    EXPECT_EQ(VeskPing(ch), 0);
    // The flag was left true by the third exchange, so false shows that the ping itself arrived in
    // clear.
    EXPECT_FALSE(nimo.lastRequestWasEncrypted);
    EXPECT_EQ(VeskClose(ch), 0);
    EXPECT_EQ(nimo.logouts, 1) << "closing a channel with a session logs out";
}

TEST_F(SecurityTest, KeyAgreementMethodFollowsSecurityState)
{
    struct Case
    {
        uint8_t state, minor;
        const char* cert;
        int expected;
        // The key agreement method the fake saw, or -1 when the attempt must be refused before any
        // key agreement reaches it.
        int method;
    } cases[] = {
        {6, 40, "rsa2048", 0, 1},   // CNSA: ECDH without FORCE_ECDHE
        {6, 30, "rsa2048", 13, -1}, // CNSA needs firmware 1.40
        {3, 50, "ec384", 13, -1},   // RSA transport with an EC certificate
        {6, 50, "ec384", 0, 1},
    };
    for (const Case& c : cases)
    {
        nimo.securityState = c.state;
        nimo.minor = c.minor;
        // An Identity holds OpenSSL objects that are freed by hand, so the old one is released
        // before it is overwritten.
        nimo.identity.release();
        nimo.identity = Identity::make(c.cert, "nimo.example");
        // The fake outlives each pass; without this reset a refused case would still show the
        // method of the case before it.
        nimo.lastMethod = -1;
        ChannelModule module(nimo);
        HCHANNEL ch = nullptr;
        // Creation succeeds for the refused rows too. Their 13 comes from the first exchange.
        ASSERT_EQ(VeskCreate(&ch), 0);
        Bytes reply;
        EXPECT_EQ(echo(ch, 0x0042, reply), c.expected) << int(c.state) << " " << c.cert;
        EXPECT_EQ(nimo.lastMethod, c.method) << int(c.state) << " " << c.cert;
        // The pin file is removed after the close because the next pass presents a new
        // certificate, which a leftover pin would refuse with 13 whatever the security state.
        VeskClose(ch);
        ::unlink((nimo.dir() + "/pin").c_str());
    }
}

TEST_F(SecurityTest, RefusedLoginClosesWithAccessDenied)
{
    ChannelModule module(nimo);
    useLogin("admin", "wrong");
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    Bytes reply;
    EXPECT_EQ(echo(ch, 0x0042, reply), 13);
    // The hook counts commands only, so 0 means that the command was held back once the login had
    // failed.
    EXPECT_EQ(commands, 0);
    VeskClose(ch);
}

TEST_F(SecurityTest, RepliesMustBeEncryptedAndNameTheRequest)
{
    ChannelModule module(nimo);
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    Bytes reply;
    ASSERT_EQ(echo(ch, 0x0042, reply), 0);

    // Spoils a single reply: the next exchange fails and the one after it passes without the field
    // being set back.
    nimo.corruptTag = 1;
    EXPECT_EQ(echo(ch, 0x0042, reply), 13) << "a changed tag";
    EXPECT_EQ(echo(ch, 0x0042, reply), 0) << "the receive counter moved on after the failure";

    nimo.plainReplyToEncrypted = 1;
    EXPECT_NE(echo(ch, 0x0042, reply), 0) << "a reply in clear to an encrypted request";

    ASSERT_EQ(VeskResetSpecial(ch, 1), 0); // the nonces are out of step now: a new session
    ASSERT_EQ(echo(ch, 0x0042, reply), 0);
    nimo.wrongReplyCommand = 1;
    // This reply decrypts correctly and fails only on the command it names, hence 71 and not the
    // 13 of a bad tag.
    EXPECT_EQ(echo(ch, 0x0042, reply), 71) << "an encrypted reply for another command";
    VeskClose(ch);
}

TEST_F(SecurityTest, EncryptedRepliesToPlainRequestsKeepTheCountersInStep)
{
    struct Case
    {
        const char* name;
        int holdReplies, errorToPing;
        bool echoTimesOut;
        int ping;
    } cases[] = {
        {"a late reply of a timed-out command, read by the ping", 1, 0, true, 0},
        {"an encrypted error reply to the ping", 0, 1, false, 13},
    };
    ChannelModule module(nimo);
    for (const Case& c : cases)
    {
        HCHANNEL ch = nullptr;
        ASSERT_EQ(VeskCreate(&ch), 0);
        Bytes reply;
        // A good exchange comes first so that the session exists before the faults are armed;
        // otherwise they could hit the key agreement instead of the command.
        ASSERT_EQ(echo(ch, 0x0042, reply), 0);
        nimo.holdReplies = c.holdReplies;
        nimo.encryptedErrorToPing = c.errorToPing;
        int rc = echo(ch, 0x0042, reply, 1000);
        if (c.echoTimesOut)
            EXPECT_TRUE(rc == 11 || rc == 110) << c.name << ": " << rc;
        else
            EXPECT_EQ(rc, 0) << c.name;
        EXPECT_EQ(VeskPing(ch), c.ping) << c.name << ": the error code is read after decryption";
        // An encrypted reply that was read but not counted would leave the receive nonce one
        // behind, and these exchanges would fail to decrypt.
        for (int i = 0; i < 2; ++i)
        {
            EXPECT_EQ(echo(ch, 0x0042, reply), 0) << c.name << ": the receive counter kept in step";
            EXPECT_EQ(reply[12], 8);
        }
        VeskClose(ch);
    }
}

TEST_F(SecurityTest, UnknownGenerationAtCreationStillSecuresTheChannel)
{
    // The first status query fails (a busy controller); the second, at the
    // open, fails too in the second case: that open is refused, nothing goes in
    // clear, and the next use secures the channel.
    struct Case
    {
        // With 1, the failure is used up at creation and the open learns the generation, so the
        // first exchange returns 0. With 2, the open fails as well and the exchange returns 32.
        int statusFailures;
        int firstExchange;
    } cases[] = {{1, 0}, {2, 32}};
    for (const Case& c : cases)
    {
        nimo.failStatus = c.statusFailures;
        // The fake's counters run on across both cases, so each pass compares differences.
        int agreementsBefore = nimo.keyAgreements, loginsBefore = nimo.logins, commandsBefore = commands;
        ChannelModule module(nimo);
        useLogin("admin", "secret");
        HCHANNEL ch = nullptr;
        ASSERT_EQ(VeskCreate(&ch), 0);
        // The first pass ends with this static at 5, so the second pass also shows that it does
        // not carry over to a new module.
        EXPECT_EQ(VESKSEC::s_Generation, 0) << "the generation is not known yet";
        Bytes reply;
        EXPECT_EQ(echo(ch, 0x0042, reply), c.firstExchange) << c.statusFailures;
        if (c.firstExchange != 0)
        {
            EXPECT_EQ(commands, commandsBefore) << "nothing was sent in clear";
            EXPECT_EQ(echo(ch, 0x0042, reply), 0);
        }
        EXPECT_TRUE(nimo.lastRequestWasEncrypted) << c.statusFailures;
        // Still one in the second case: the refused open stopped before key agreement, and only
        // the retry performed it.
        EXPECT_EQ(nimo.keyAgreements - agreementsBefore, 1) << c.statusFailures;
        EXPECT_EQ(nimo.logins - loginsBefore, 1) << c.statusFailures;
        EXPECT_EQ(VESKSEC::s_Generation, 5);
        VeskClose(ch);
    }
}

TEST_F(SecurityTest, EncryptedPacketSizeLimit)
{
    ChannelModule module(nimo);
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    Bytes reply;
    // The exchange sets up the session, without which there are no keys to encrypt the packets
    // below with.
    ASSERT_EQ(echo(ch, 0x0042, reply), 0);
    Bytes out(4096);
    int outLength = 0;
    Bytes q = packet(8, 1, 0x42);
    // Encryption adds 48 bytes, so 4048 bytes fill the 4096-byte packet exactly and 4049 would
    // need 4097. The buffer holds 4049 so that both calls stay inside it.
    q.resize(4049, 0);
    EXPECT_EQ(VeskSec_PrepareSendPacket(ch, reinterpret_cast<VESK::PACKET*>(q.data()), 4048, out.data(),
                                        &outLength),
              0);
    EXPECT_EQ(outLength, 4096);
    EXPECT_EQ(rd16(&out[0]), 4096);
    // Bit 0 of byte 7 is set on a packet that leaves encrypted.
    EXPECT_EQ(out[7] & 1, 1);
    EXPECT_EQ(VeskSec_PrepareSendPacket(ch, reinterpret_cast<VESK::PACKET*>(q.data()), 4049, out.data(),
                                        &outLength),
              22);
    VeskClose(ch);
}

TEST_F(SecurityTest, SelfSignedCertificateIsPinnedAtFirstUse)
{
    ChannelModule module(nimo);
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    Bytes reply;
    ASSERT_EQ(echo(ch, 0x0042, reply), 0);
    std::string pin = readPin();
    EXPECT_EQ(pin.size(), 65u) << pin;
    struct stat st;
    ASSERT_EQ(::stat((nimo.dir() + "/pin").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Same certificate again: accepted. Another one: refused, pin kept.
    ASSERT_EQ(VeskReset(ch), 0);
    nimo.identity.release();
    nimo.identity = Identity::make("rsa2048", "impostor.example");
    EXPECT_EQ(VeskResetSpecial(ch, 1), 13);
    // The refusal holds for ordinary use too, not just for the explicit reset.
    EXPECT_EQ(echo(ch, 0x0042, reply), 13);
    EXPECT_EQ(readPin(), pin);

    // Removing the pin lets the next open pin again.
    ::unlink((nimo.dir() + "/pin").c_str());
    // The same handle works again after its failures; no new channel is needed.
    EXPECT_EQ(echo(ch, 0x0042, reply), 0);
    EXPECT_NE(readPin(), pin);
    VeskClose(ch);
}

TEST_F(SecurityTest, FactoryDefaultCertificateIsPinnedAndCaIssuedIsNot)
{
    Identity ca = Identity::make("rsa2048", "Test Root CA", nullptr, nullptr, true);
    std::string caFile = nimo.dir() + "/ca.pem";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before anything loads it.
    std::ofstream(caFile) << ca.pem();
    cvnsrv::crypto::detail::SetCaFiles(caFile.c_str(), nullptr);
    // Without the system's own CA locations, the outcome depends on caFile alone.
    cvnsrv::crypto::detail::SetUseDefaultCaPaths(false);

    nimo.identity.release();
    nimo.identity = Identity::make("rsa2048", "nimo.example", nullptr, &ca);
    {
        ChannelModule module(nimo);
        HCHANNEL ch = nullptr;
        ASSERT_EQ(VeskCreate(&ch), 0);
        Bytes reply;
        EXPECT_EQ(echo(ch, 0x0042, reply), 0);
        EXPECT_FALSE(cvnsrv::Path::Exists((nimo.dir() + "/pin").c_str()))
            << "a CA-issued certificate needs no pin";
        VeskClose(ch);
    }
    nimo.identity.release();
    // Only the issuer name is given here, not a signing CA, so caFile cannot vouch for this
    // certificate and the pin has to.
    nimo.identity = Identity::make("rsa2048", "nimo.example", cvnsrv::constants::kFactoryDefaultIssuer);
    {
        ChannelModule module(nimo);
        HCHANNEL ch = nullptr;
        ASSERT_EQ(VeskCreate(&ch), 0);
        Bytes reply;
        EXPECT_EQ(echo(ch, 0x0042, reply), 0);
        EXPECT_EQ(readPin().size(), 65u);
        VeskClose(ch);
    }
    // These settings belong to the process and not to the module, so they are put back for the
    // tests that follow.
    cvnsrv::crypto::detail::SetCaFiles(nullptr, nullptr);
    cvnsrv::crypto::detail::SetUseDefaultCaPaths(true);
    ca.release();
}

TEST_F(SecurityTest, OlderGenerationsRunInClear)
{
    struct Case
    {
        uint8_t type, generationByte;
        // Types 3, 4 and 5 decide the generation by themselves, as the 9 beside type 5 shows. For
        // type 7 the generation byte matters: 0 gives 3 and 5 gives 5.
        int generation;
    } cases[] = {{3, 0, 1}, {4, 0, 2}, {5, 9, 3}, {7, 0, 3}, {7, 5, 5}};
    for (const Case& c : cases)
    {
        nimo.controllerType = c.type;
        nimo.generationByte = c.generationByte;
        ChannelModule module(nimo);
        EXPECT_EQ(VeskIsSecuritySupported(), c.generation >= 5 ? 1 : 0) << int(c.type);
        EXPECT_EQ(VESKSEC::s_Generation, c.generation) << int(c.type);
        if (c.generation < 5)
        {
            // No login was set, yet the answer is 1: these generations do not ask for one.
            EXPECT_EQ(VeskHasCredentials(), 1);
            HCHANNEL ch = nullptr;
            ASSERT_EQ(VeskCreate(&ch), 0);
            Bytes reply;
            EXPECT_EQ(echo(ch, 0x0042, reply), 0);
            EXPECT_FALSE(nimo.lastRequestWasEncrypted);
            VeskClose(ch);
        }
    }
}

TEST(ChanSecurityPackets, WhichPacketsAreEncrypted)
{
    struct Case
    {
        uint16_t command;
        uint8_t service;
        // 0x8141 is 0x0141 with the top bit set and is treated the same way. 0xFFFF, the command
        // of an error reply, counts as encrypted.
        bool encrypted;
    } cases[] = {{0x0140, 0, false}, {0x0141, 0, false},   {0x8141, 0, false}, {0x0FFF, 0, false},
                 {0x0002, 0, false}, {0x0078, 0, true},    {0x0124, 0, true},  {0x011C, 0, true},
                 {0xFFFF, 0, true},  {0x0001, 0x11, false}};
    for (const Case& c : cases)
    {
        Bytes p = packet(8, 1, c.command, c.service);
        EXPECT_EQ(VeskSec_ShouldEncryptPacket(reinterpret_cast<VESK::PACKET*>(p.data())), c.encrypted)
            << std::hex << c.command;
    }
    // Several statuses share one result, for example -2 and -14 both give 22, so a status cannot
    // be recovered from its result.
    const std::pair<int, int> translate[] = {{0, 0},   {-2, 22},  {-14, 22}, {-15, 71}, {-16, 71},
                                             {-4, 95}, {-31, 84}, {-8, 13},  {-1, 5},   {-27, 5}};
    for (auto [status, result] : translate)
        EXPECT_EQ(TranslateErrorCode(status), result) << status;
}

TEST_F(SecurityTest, StoredCredentialTypeFailsAuthentication)
{
    ChannelModule module(nimo);
    CVNSRV_CREDENTIALS c;
    c.Type = CVNSRV_CRED_STORED;
    EXPECT_EQ(VeskUseCredentials(&c), 95);
    HCHANNEL ch = nullptr;
    ASSERT_EQ(VeskCreate(&ch), 0);
    Bytes reply;
    // Channels with no login set do work in other tests, so this 13 shows that the refused
    // credentials are remembered and not treated as absent.
    EXPECT_EQ(echo(ch, 0x0042, reply), 13);
    VeskClose(ch);
}

} // namespace

namespace
{

TEST_F(SecurityTest, NoSilentDowngradeWithoutCrypto)
{
    struct Case
    {
        uint8_t type;
        // Expected results of creating a channel with purpose 0 and purpose 8. Only type 7 with
        // purpose 0 needs encryption, so only that one is refused when it is unavailable.
        int purpose0, purpose8;
    } cases[] = {{7, 13, 0}, {4, 0, 0}};
    for (const Case& c : cases)
    {
        nimo.controllerType = c.type;
        ChannelModule module(nimo);
        veskdetail::SimulateCryptoUnavailable(true);
        EXPECT_EQ(VeskIsSecuritySupported(), 0);
        HCHANNEL ch = nullptr;
        EXPECT_EQ(VeskCreateSpecial(&ch, 0), c.purpose0) << int(c.type);
        if (ch)
            VeskClose(ch);
        // Cleared so that the check after the second creation cannot close the first handle again.
        ch = nullptr;
        EXPECT_EQ(VeskCreateSpecial(&ch, 8), c.purpose8) << "the status channel is never secured";
        if (ch)
            VeskClose(ch);
        // The switch is not tied to the module object, so it must be off again before the next
        // pass starts a module.
        veskdetail::SimulateCryptoUnavailable(false);
    }
}

} // namespace
