// The program's own prompts on a real pseudo-terminal in a test host against
// nimo-sim in high security: the answer comes from the person at the
// terminal, not from whatever standard input holds, and a password is never
// shown.
#include "test_registration_util.h"

TEST(SecPrompts, LoginPasswordIsAskedOnTheTerminal)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    ASSERT_TRUE(h.install() && h.seedMode("ondemand") && h.startHighSecuritySim());
    const char prompt[] = "Provide Nimo password for Nimo username: ";
    const std::string password = "nimo-admin-pass";
    // Standard input is a file holding a wrong answer (a script's leftover
    // input): the prompt must not take it.
    ASSERT_TRUE(h.host.writeFile("/tmp/stdin.txt", "wrong-pass\n"));

    const CTestHost::Result r =
        h.onTerminal({prompt, password}, {"-set", "nimousername=admin"}, "/tmp/stdin.txt");
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out, prompt)) << r.out;
    EXPECT_TRUE(contains(r.out, "Successfully saved Nimo credentials.")) << r.out;
    EXPECT_FALSE(contains(r.out, password)) << r.out;
    EXPECT_FALSE(contains(h.runLogs(), password));

    // The stored login is the one typed: the next command logs in with it.
    const CTestHost::Result status = h.wyn({"-status"});
    EXPECT_EQ(status.exitCode, 0) << status.describe();
    EXPECT_TRUE(contains(status.out, "Mode of Operation")) << status.out;
}
