// The controller login commands in a test host against nimo-sim:
// the login given to SET with its password typed at the prompt, and
// ADDCERTIFICATE answered through a real pseudo-terminal with the client
// certificate of nimo-sim's test CA, CLEARCERTIFICATE and CLEARNIMOCREDS.
// (The program makes its login record, with the credential key's pass phrase,
// at every start, so a record is always there to clear.)
#include "test_registration_util.h"

namespace
{
// Runs a program on a new pseudo-terminal (its controlling terminal) and
// answers each prompt, in order, once it has appeared: a person at a console.
// Prints everything the terminal showed; exits with the program's status.
const char kTerminalDriver[] = R"(import os, pty, select, sys, time
pairs, argv = sys.argv[1:sys.argv.index('--')], sys.argv[sys.argv.index('--') + 1:]
prompts = [(pairs[i].encode(), pairs[i + 1].encode()) for i in range(0, len(pairs), 2)]
pid, fd = pty.fork()
if pid == 0:
    os.execv(argv[0], argv)
shown, answered, seen = b'', 0, 0
while True:
    ready, _, _ = select.select([fd], [], [], 120)
    if not ready:
        break
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    shown += data
    if answered < len(prompts):
        at = shown.find(prompts[answered][0], seen)
        if at >= 0:
            seen = at + len(prompts[answered][0])
            # A person answers once the question is there, not ahead of it.
            time.sleep(0.5)
            os.write(fd, prompts[answered][1] + b'\n')
            answered += 1
sys.stdout.buffer.write(shown)
status = os.waitpid(pid, 0)[1]
sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 99)
)";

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
               host.writeFile("/tmp/terminal.py", kTerminalDriver) &&
               host.shell(std::string("cp ") + State + "/client.pem " + State + "/client-key.pem /tmp/").ok();
    }
    // The program on a terminal, answering the prompts given as pairs.
    CTestHost::Result onTerminal(const std::vector<std::string>& answers,
                                 const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{"python3", "/tmp/terminal.py"};
        argv.insert(argv.end(), answers.begin(), answers.end());
        argv.push_back("--");
        argv.push_back(Program);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        CTestHost::RunOptions options;
        options.timeoutMs = 240000;
        return host.run(argv, options);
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
    // Again: the record is still there, with blank certificate members.
    r = h.wyn({"-clearcertificate"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    r = h.wyn({"-clearnimocreds"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(r.out, "Removed Nimo credentials from database.")) << r.out;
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
