// The controller login commands in a test host against nimo-sim:
// the login given to SET with its password typed at the prompt, and
// ADDCERTIFICATE answered through a real pseudo-terminal with the client
// certificate of nimo-sim's test CA, CLEARCERTIFICATE and CLEARNIMOCREDS.
// (The program makes its login record, with the credential key's pass phrase,
// at every start; a record without a login in it has nothing to clear.)
#include "test_registration_util.h"

#include <QProcess>
#include <QRegularExpression>

namespace
{
const char kKeyPrompt[] = "Enter private key path :";
const char kHasPasswordPrompt[] = "Does private key has an associated password(yes/no) :";
const char kPasswordPrompt[] = "Enter private key password :";
const char kLoginRecord[] = "/etc/config/wyn/CWYNNimoDetails.json";

class CCredentialHost : public CRegistrationHost
{
public:
    bool prepare()
    {
        return install() && seedMode("ondemand") && startSim() &&
               host.shell(std::string("cp ") + State + "/client.pem " + State + "/client-key.pem /tmp/").ok();
    }
};
} // namespace

TEST(RegistrationE2E, CertificateWithKeyPasswordTypedOnTheTerminal)
{
    WYN_REQUIRE_TEST_HOST();
    CCredentialHost h;
    ASSERT_TRUE(h.prepare());
    const std::string password = "Key-Pass-7391";
    ASSERT_TRUE(h.host
                    .shell("openssl pkey -in /tmp/client-key.pem -aes256 -passout pass:" + password +
                           " -out /tmp/locked-key.pem")
                    .ok());

    CTestHost::Result r = h.onTerminal(
        {kKeyPrompt, "  /tmp/locked-key.pem ", kHasPasswordPrompt, "YES please", kPasswordPrompt, password},
        {"-addcertificate", "/tmp/client.pem"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out,
                         "Successfully connected to Nimo. Use the command wyn -clearcertificate to clear "
                         "stored Nimo certificate."))
        << r.out;
    // The path and the answer are shown as typed; the password never is.
    EXPECT_TRUE(contains(r.out, "/tmp/locked-key.pem")) << r.out;
    EXPECT_TRUE(contains(r.out, "YES please")) << r.out;
    EXPECT_FALSE(contains(r.out, password)) << r.out;
    EXPECT_FALSE(contains(h.runLogs(), password));

    EXPECT_FALSE(contains(h.host.readFile(kLoginRecord), password));
    const std::string record = h.host.readFile(kLoginRecord);
    EXPECT_TRUE(contains(record, "/tmp/client.pem")) << record;
    EXPECT_TRUE(contains(record, "/tmp/locked-key.pem")) << record;

    r = h.wyn({"-clearcertificate"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Removed Nimo certificate details from database.")) << r.out;
    EXPECT_FALSE(contains(h.host.readFile(kLoginRecord), "/tmp/client.pem"));
    // Again: the record is still there, with blank certificate members, and
    // no login in it to remove.
    r = h.wyn({"-clearcertificate"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "Unable to remove Nimo certificate details from database.")) << r.out;
    r = h.wyn({"-clearnimocreds"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "Unable to remove Nimo credentials from database.")) << r.out;
}

TEST(RegistrationE2E, CertificateRefusedByTheControllerFailsAndStoresNothing)
{
    WYN_REQUIRE_TEST_HOST();
    CCredentialHost h;
    ASSERT_TRUE(h.prepare());
    // A certificate of another authority.
    ASSERT_TRUE(h.host
                    .shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=stranger -days 2 "
                           "-keyout /tmp/stranger-key.pem -out /tmp/stranger.pem > /dev/null 2>&1")
                    .ok());
    CTestHost::Result r = h.onTerminal({kKeyPrompt, "/tmp/stranger-key.pem", kHasPasswordPrompt, "no"},
                                       {"-addcertificate", "/tmp/stranger.pem"});
    EXPECT_EQ(r.exitCode, 1) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out,
                         "Nimo connection was unsuccessful. Try again or verify Nimo is in CAC mode and "
                         "that this certificate has been imported"))
        << r.out;
    EXPECT_FALSE(contains(r.out, kPasswordPrompt)) << r.out;
    EXPECT_FALSE(contains(h.host.readFile(kLoginRecord), "/tmp/stranger.pem"));

    // A key path that names no file ends before any controller request.
    r = h.onTerminal({kKeyPrompt, "/tmp/none.pem"}, {"-addcertificate", "/tmp/stranger.pem"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "The file /tmp/none.pem is not present in the provided location")) << r.out;
}

TEST(RegistrationE2E, LoginTypedAtThePromptIsStoredProtected)
{
    WYN_REQUIRE_TEST_HOST();
    CCredentialHost h;
    ASSERT_TRUE(h.prepare());
    const char prompt[] = "Provide Nimo password for Nimo username: ";

    const std::string password = "nimo-admin-pass";
    CTestHost::Result r = h.onTerminal({prompt, password}, {"-set", "nimousername=admin"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out,
                         "Successfully saved Nimo credentials. Use the command wyn -clearnimocreds to clear "
                         "stored Nimo credentials."))
        << r.out;
    EXPECT_FALSE(contains(r.out, password)) << r.out;
    EXPECT_FALSE(contains(h.runLogs(), password));
    const std::string record = h.host.readFile(kLoginRecord);
    EXPECT_TRUE(contains(record, "\"admin\"")) << record;
    EXPECT_FALSE(contains(record, password)) << record;

    // The stored login serves the next command without a prompt.
    r = h.wyn({"-clearnimocreds"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Removed Nimo credentials from database.")) << r.out;
    EXPECT_FALSE(contains(h.host.readFile(kLoginRecord), "\"admin\""));
}

namespace
{
// AES-256-CBC with a zero IV and no padding, by the openssl command: how
// anyone holding a copy of the record folder would decrypt the stored login.
QByteArray opensslDecrypt(const QByteArray& keyHex, const QByteArray& cipher)
{
    QProcess p;
    p.start("openssl", {"enc", "-d", "-aes-256-cbc", "-nopad", "-K", QString::fromLatin1(keyHex), "-iv",
                        QString(32, '0')});
    p.write(cipher);
    p.closeWriteChannel();
    p.waitForFinished(10000);
    return p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}
} // namespace

// The record folder alone (the login record and the key file, as a copy of
// /etc/config/wyn holds them) does not give the controller password away:
// the pass phrase that unwraps the key file is stored wrapped with the host
// key, which lives elsewhere.
TEST(RegistrationE2E, ACopyOfTheRecordFolderDoesNotDecryptTheLogin)
{
    WYN_REQUIRE_TEST_HOST();
    CCredentialHost h;
    ASSERT_TRUE(h.prepare());
    const std::string password = "nimo-admin-pass";
    CTestHost::Result r =
        h.onTerminal({"Provide Nimo password for Nimo username: ", password}, {"-set", "nimousername=admin"});
    ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();

    const QJsonObject record =
        QJsonDocument::fromJson(QByteArray::fromStdString(h.host.readFile(kLoginRecord))).object();
    const QByteArray phrase = record["passphrase"].toString().toLatin1();
    const QByteArray cipher = QByteArray::fromHex(record["password"].toString().toLatin1());
    const QByteArray keyFile =
        QByteArray::fromHex(QByteArray::fromStdString(h.host.readFile("/etc/config/wyn/wyn_aes")));
    ASSERT_FALSE(phrase.isEmpty());
    ASSERT_EQ(keyFile.size(), 32);
    // Whatever 64 digits the member holds, none unwraps a session key that opens the password.
    const QByteArray digits = phrase.right(64);
    const QByteArray session = opensslDecrypt(digits, keyFile);
    const QByteArray revealed = session.size() == 32 ? opensslDecrypt(session.toHex(), cipher) : QByteArray();
    EXPECT_FALSE(revealed.contains(QByteArray::fromStdString(password))) << phrase.toStdString();
    EXPECT_FALSE(QRegularExpression("^[0-9a-f]{64}$").match(QString::fromLatin1(phrase)).hasMatch())
        << "the pass phrase is not stored plain: " << phrase.toStdString();

    // The stored login is there for the next command to clear.
    r = h.wyn({"-clearnimocreds"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Removed Nimo credentials from database.")) << r.out;
}

// Start-up writes a login record without a login in it; that is not a stored
// login, so there is nothing to remove: both clear commands say so and fail.
// Once a login was stored, its clear succeeds once.
TEST(RegistrationE2E, ClearingALoginThatWasNeverStoredFails)
{
    WYN_REQUIRE_TEST_HOST();
    CCredentialHost h;
    ASSERT_TRUE(h.prepare());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    ASSERT_TRUE(h.host.exists(kLoginRecord)) << "start-up made its record";

    CTestHost::Result r = h.wyn({"-clearnimocreds"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "Unable to remove Nimo credentials from database.")) << r.out;
    r = h.wyn({"-clearcertificate"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "Unable to remove Nimo certificate details from database.")) << r.out;

    r = h.onTerminal({"Provide Nimo password for Nimo username: ", "nimo-admin-pass"},
                     {"-set", "nimousername=admin"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    r = h.wyn({"-clearcertificate"});
    EXPECT_EQ(r.exitCode, 1) << "only a user name and password are stored: " << r.describe();
    r = h.wyn({"-clearnimocreds"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Removed Nimo credentials from database.")) << r.out;
    r = h.wyn({"-clearnimocreds"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "Unable to remove Nimo credentials from database.")) << r.out;
}
