// Channel security of nimo-sim: certificate, RSA and ECDH key agreement, logins,
// AES-256-GCM in both directions with the nonce counters.
#include "nimosimclient.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace nimotest;

namespace
{

// The raw string keeps the backslash, so the JSON password decodes to pa"ss, which the tests write
// as a C++ literal. The quote in it checks that escaping holds up on the way.
const char* kRequired = R"({"ControllerType": 6, "Generation": 5, "FirmwareMajor": 2, "FirmwareMinor": 30,
  "SecurityState": 4, "Accounts": [{"UserName": "admin", "Password": "pa\"ss", "Privileges": 255}]})";

// A harmless probe for access: status 3, no such key, means the command ran, while 0xFFFF0004
// means it was refused. No entry has to be created first.
Bytes blobInfo(uint16_t seq, const std::string& ns, const std::string& key)
{
    Bytes p = packet(4016, seq, 0x011C);
    set32(p, 8, 3);
    setText(p, 12, ns);
    setText(p, 28, key);
    return p;
}

class NimoSimSecurity : public NimoSimTest
{
};

TEST_F(NimoSimSecurity, KeyAgreementThenLoginThenEncryptedCommands)
{
    startSim(kRequired);
    if (IsSkipped())
        return;
    for (bool ecdh : {false, true})
    {
        SCOPED_TRACE(ecdh ? "ECDH" : "RSA");
        SecureChannel s;
        // Each kind of agreement gets its own device, RSA the first and ECDH the second.
        ASSERT_EQ(s.open(dev(ecdh ? 1 : 0)), 0);
        ASSERT_EQ(s.agree(ecdh), 0u);
        EXPECT_TRUE(s.signatureOk) << "the ECDH key is signed with the certificate's key";
        ASSERT_EQ(s.login("admin", "pa\"ss"), 0u);
        EXPECT_EQ(s.privileges, 255u);
        EXPECT_NE(s.sessionId[0], 0);
        // Several packets in a row keep both counters in step.
        for (uint16_t i = 0; i < 5; ++i)
        {
            Bytes wire = s.seal(packet(8, uint16_t(0x500 + i), 0x0124));
            // The 8-byte packet is followed by the 32-byte session identifier and the 16-byte tag,
            // 56 in all. The reply carries no identifier, so it is 24 + 16 = 40.
            EXPECT_EQ(wire.size(), 8u + 32 + 16);
            EXPECT_EQ(wire[7] & 1, 1);
            ASSERT_EQ(s.send(wire), 0);
            Bytes raw = s.recv();
            ASSERT_EQ(raw.size(), 24u + 16) << "the reply is encrypted with a tag";
            Bytes r = s.unseal(raw);
            EXPECT_TRUE(s.tagOk);
            EXPECT_EQ(u16(r, 2), 0x500 + i);
            EXPECT_EQ(u32(r, 8), 0u);
        }
        // Ping and status stay plain on a keyed channel.
        EXPECT_EQ(s.exchange(packet(16, 0xFFEE, 0x0FFF)).size(), 16u);
        EXPECT_EQ(s.exchange(packet(8, 0xFF01, 0x0002)).size(), 100u);
    }
}

TEST_F(NimoSimSecurity, SecurityRequiredRefusesUntilLoggedIn)
{
    startSim(kRequired);
    if (IsSkipped())
        return;
    RawDevice plain;
    ASSERT_EQ(plain.open(dev(0)), 0);
    // Without a key the refusal comes back as 12 plain bytes, with the status at offset 8.
    Bytes r = plain.exchange(blobInfo(1, "tmp", "x"));
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(u32(r, 8), 0xFFFF0004u);

    SecureChannel s;
    ASSERT_EQ(s.open(dev(1)), 0);
    ASSERT_EQ(s.agree(false), 0u);
    // On a keyed channel the error reply itself is encrypted.
    Bytes raw;
    // Sealed and sent by hand rather than with call(), so the raw size can be checked: the 12-byte
    // error plus a 16-byte tag.
    ASSERT_EQ(s.send(s.seal(blobInfo(2, "tmp", "x"))), 0);
    raw = s.recv();
    ASSERT_EQ(raw.size(), 12u + 16);
    r = s.unseal(raw);
    EXPECT_TRUE(s.tagOk);
    // A refusal has 0xFFFF where a normal reply repeats the command number, as the 0x011C after
    // the login shows.
    EXPECT_EQ(u16(r, 4), 0xFFFF);
    EXPECT_EQ(u32(r, 8), 0xFFFF0004u);

    // The failed login must leave the channel usable, since the right password is tried on it
    // straight away.
    EXPECT_NE(s.login("admin", "wrong"), 0u);
    EXPECT_EQ(s.login("admin", "pa\"ss"), 0u);
    r = s.call(blobInfo(3, "tmp", "x"));
    EXPECT_EQ(u16(r, 4), 0x011C);
    EXPECT_EQ(u32(r, 8), 3u) << "no such key, but the command ran";

    // Logout ends the session: the old identifier is refused afterwards.
    Bytes out = packet(268, 0xFF06, 0x0078, 0, 1);
    set32(out, 8, 1);
    EXPECT_EQ(u32(s.call(out), 8), 0u);
    // The same probe as before the logout: the reply still decrypts, so the key outlives the
    // session, but the command is refused again.
    r = s.call(blobInfo(4, "tmp", "x"));
    EXPECT_EQ(u32(r, 8), 0xFFFF0004u);
}

TEST_F(NimoSimSecurity, TamperedPacketsInBothDirections)
{
    startSim(kRequired);
    if (IsSkipped())
        return;
    SecureChannel s;
    ASSERT_EQ(s.open(dev(0)), 0);
    ASSERT_EQ(s.agree(true), 0u);
    ASSERT_EQ(s.login("admin", "pa\"ss"), 0u);

    // Host to controller: a bad tag is refused, and the controller's counter still moves on.
    Bytes wire = s.seal(packet(8, 0x600, 0x0124));
    // The tag is at the end of the packet, so flipping one bit of the last byte spoils the tag and
    // leaves the rest intact.
    wire.back() ^= 1;
    ASSERT_EQ(s.send(wire), 0);
    Bytes r = s.unseal(s.recv());
    EXPECT_TRUE(s.tagOk);
    EXPECT_EQ(u32(r, 8), 0xFFFF0004u);
    // Succeeds only if both sides still agree on the counter, so the refused packet must have been
    // counted too.
    EXPECT_EQ(u32(s.call(packet(8, 0x601, 0x0124)), 8), 0u);

    // Controller to host: the corrupted tag fails on that packet only.
    ASSERT_TRUE(sim.setFaults(QJsonObject{{"CorruptTag", 1}}));
    // The result is not needed; call() records in tagOk whether the reply's tag was right.
    s.call(packet(8, 0x602, 0x0124));
    EXPECT_FALSE(s.tagOk);
    r = s.call(packet(8, 0x603, 0x0124));
    EXPECT_TRUE(s.tagOk);
    EXPECT_EQ(u16(r, 2), 0x603);

    // A wrong session identifier after the packet is refused.
    uint8_t saved = s.sessionId[5];
    // The packet is sealed with the changed identifier, so its tag is right and the refusal is for
    // the session. Putting the byte back makes the next command work, so one refusal does not end
    // the session.
    s.sessionId[5] ^= 0xFF;
    EXPECT_EQ(u32(s.call(packet(8, 0x604, 0x0124)), 8), 0xFFFF0004u);
    s.sessionId[5] = saved;
    EXPECT_EQ(u32(s.call(packet(8, 0x605, 0x0124)), 8), 0u);
}

TEST_F(NimoSimSecurity, LoginFaultAndCertificateLogin)
{
    startSim(kRequired);
    if (IsSkipped())
        return;
    {
        SecureChannel s;
        ASSERT_EQ(s.open(dev(0)), 0);
        ASSERT_EQ(s.agree(false), 0u);
        // The value 1 is a count: the first login is refused although the password is right, and
        // the same login then succeeds.
        ASSERT_TRUE(sim.setFaults(QJsonObject{{"RefuseLogin", 1}}));
        EXPECT_NE(s.login("admin", "pa\"ss"), 0u);
        EXPECT_EQ(s.login("admin", "pa\"ss"), 0u);
    }
    SecureChannel c;
    ASSERT_EQ(c.open(dev(1)), 0);
    ASSERT_EQ(c.agree(true), 0u);
    EXPECT_EQ(c.certLogin(sim.statePath("client.pem"), sim.statePath("client-key.pem")), 0u);
    EXPECT_NE(c.sessionId[0], 0);
    EXPECT_EQ(u32(c.call(packet(8, 0x700, 0x0124)), 8), 0u);

    // A certificate of another authority is refused (the controller's own is not a client's).
    SecureChannel other;
    ASSERT_EQ(other.open(dev(2)), 0);
    ASSERT_EQ(other.agree(true), 0u);
    std::string selfCert = dir + "/self.pem", selfKey = dir + "/self-key.pem";
    // Makes a certificate that signs itself, so the simulator's CA has no part in it. The key is
    // left without a passphrase so it can be loaded unattended.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=intruder -days 1 -keyout '" +
                      selfKey + "' -out '" + selfCert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_NE(other.certLogin(selfCert, selfKey), 0u);
}

TEST_F(NimoSimSecurity, CnsaStateRefusesRsaKeyAgreement)
{
    startSim(
        R"({"ControllerType": 6, "Generation": 5, "FirmwareMajor": 1, "FirmwareMinor": 40, "SecurityState": 6})");
    if (IsSkipped())
        return;
    SecureChannel s;
    ASSERT_EQ(s.open(dev(0)), 0);
    // The refused RSA agreement is followed by closing and reopening, so ECDH is tried on a fresh
    // channel of the same device.
    EXPECT_NE(s.agree(false), 0u);
    s.close();
    ASSERT_EQ(s.open(dev(0)), 0);
    EXPECT_EQ(s.agree(true), 0u);
}

TEST_F(NimoSimSecurity, Generation4HasNoKeyAgreementButTakesPlainCommands)
{
    startSim(R"({"ControllerType": 4, "Generation": 0, "SecurityState": 0})");
    if (IsSkipped())
        return;
    SecureChannel s;
    ASSERT_EQ(s.open(dev(0)), 0);
    EXPECT_NE(s.agree(false), 0u);
    // exchange() sends the packet unsealed, so it still works on the channel whose key agreement
    // has just failed.
    EXPECT_EQ(u32(s.exchange(packet(8, 1, 0x0124)), 8), 0u);
}

TEST_F(NimoSimSecurity, JournalNamesTheUserButNeverThePassword)
{
    startSim(kRequired);
    if (IsSkipped())
        return;
    SecureChannel s;
    ASSERT_EQ(s.open(dev(0)), 0);
    ASSERT_EQ(s.agree(false), 0u);
    ASSERT_EQ(s.login("admin", "pa\"ss"), 0u);
    QJsonObject state = sim.dump();
    QByteArray journal = QJsonDocument(state.value("Journal").toArray()).toJson();
    // Finding the user name first proves that the login was recorded, without which the missing
    // password would mean nothing.
    EXPECT_TRUE(journal.contains("\"admin\""));
    // toJson writes the quote as a backslash and a quote, so the search text needs that form too;
    // the bare password could not match.
    EXPECT_FALSE(journal.contains("pa\\\"ss"));
}

// The certificate the controller presents, by the seed's mode.
class NimoSimCertificate : public NimoSimTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(NimoSimCertificate, ModeDecidesTheIssuer)
{
    std::string mode = GetParam();
    startSim(R"({"ControllerType": 6, "Generation": 5, "SecurityState": 3, "Certificate": {"Mode": ")" +
             mode + R"("}})");
    if (IsSkipped())
        return;
    SecureChannel s;
    ASSERT_EQ(s.open(dev(0)), 0);
    ASSERT_EQ(s.agree(false), 0u);
    ASSERT_NE(s.cert, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(s.cert)), 2048);
    // The memory BIO owns the text and does not end it with a zero, so the string is built from
    // pointer and length before the BIO is freed.
    auto oneLine = [](X509_NAME* n)
    {
        BIO* b = BIO_new(BIO_s_mem());
        X509_NAME_print_ex(b, n, 0, 0x2031F);
        char* p = nullptr;
        long len = BIO_get_mem_data(b, &p);
        std::string s(p, size_t(len));
        BIO_free(b);
        return s;
    };
    std::string issuer = oneLine(X509_get_issuer_name(s.cert)),
                subject = oneLine(X509_get_subject_name(s.cert));
    // The names settle the first two modes, but a matching name would not prove a signature, so
    // the last branch verifies the certificate against the CA file.
    if (mode == "self-signed")
    {
        EXPECT_EQ(issuer, subject);
    }
    else if (mode == "default")
    {
        EXPECT_EQ(issuer.size(), 97u) << issuer;
        EXPECT_EQ(issuer,
                  "CN=Nimo Factory Default Certificate Authority, O=Nimo Systems, OU=Firmware, L=Austin, "
                  "ST=TX, C=US");
    }
    else
    {
        FILE* f = std::fopen(sim.statePath("ca.pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        X509_STORE* st = X509_STORE_new();
        // The store takes its own reference to the CA certificate, so ca is still freed separately
        // below.
        X509_STORE_add_cert(st, ca);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        // The store holds just this CA and no intermediate certificates are passed, so the
        // controller's certificate has to be signed by it directly.
        X509_STORE_CTX_init(ctx, st, s.cert, nullptr);
        EXPECT_EQ(X509_verify_cert(ctx), 1) << "signed by the test CA in the state folder";
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(st);
        X509_free(ca);
    }
}

// A mode added here falls into the last branch of the test and is verified against ca.pem unless
// it gets a branch of its own.
INSTANTIATE_TEST_SUITE_P(Modes, NimoSimCertificate, ::testing::Values("ca", "self-signed", "default"));

} // namespace
