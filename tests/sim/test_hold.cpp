// The one hold of the tests (tests/support/hold.h) on the host-program stand-ins: which calls it
// holds, that the wait for them ends on the call itself, and that a hold given up lets them go.

#include "hold.h"
#include "installedwyn.h"
#include "testhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// Calls that match one of the patterns wait; others are answered meanwhile; the destructor lets the
// waiting ones go, and a later call is not held.
TEST(Hold, StandInCallsMatchingAPatternWaitUntilTheHoldGoes)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    int first = -1, second = -1;
    {
        CHold hold = CHold::calls(host, "lspci", {"-p", "-v *"});
        first = host.start({"lspci", "-p"});
        second = host.start({"lspci", "-v", "-x"});
        ASSERT_GT(first, 0) << host.lastError();
        ASSERT_GT(second, 0) << host.lastError();
        // "-vx" and "-n -v" match neither pattern: answered at once (the stand-in refuses them).
        for (const std::vector<std::string>& free :
             {std::vector<std::string>{"lspci", "-vx"}, std::vector<std::string>{"lspci", "-n", "-v"}})
        {
            CTestHost::RunOptions o;
            o.timeoutMs = 60000;
            const CTestHost::Result r = host.run(free, o);
            EXPECT_TRUE(r.started && !r.timedOut) << CTestHost::joinArgs(free) << r.describe();
        }
        ASSERT_TRUE(hold.waitHeld(2, 60000)) << hold.held();
        EXPECT_EQ(hold.held(), 2);
        EXPECT_EQ(sorted(hold.heldCalls()), (std::vector<std::string>{"-p", "-v -x"}));
        EXPECT_TRUE(host.isRunning(first));
        EXPECT_TRUE(host.isRunning(second));
        // Nothing more comes: the wait ends at its limit with what is held.
        EXPECT_FALSE(hold.waitHeld(3, 300));
    }
    const CTestHost::Result done = host.wait(first, 60000);
    EXPECT_FALSE(done.timedOut) << "let go by the hold's end";
    EXPECT_EQ(done.exitCode, 0) << done.describe();
    EXPECT_NE(done.out.find(CTestHost::defaultPciControllerIds().substr(0, 4)), std::string::npos)
        << "answered as usual: " << done.describe();
    EXPECT_FALSE(host.wait(second, 60000).timedOut) << "let go by the hold's end";
    const CTestHost::Result later = host.run({"lspci", "-p"});
    EXPECT_TRUE(later.ok()) << later.describe();
}

// A held call whose caller was killed with it does not keep the release waiting; a fresh hold of
// the same program starts from nothing.
TEST(Hold, ReleasePassesOverCallsThatAreGone)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    CHold hold = CHold::calls(host, "dmidecode", {"*"});
    const int killed = host.start({"sh", "-c", "dmidecode -t 1"});
    ASSERT_GT(killed, 0) << host.lastError();
    ASSERT_TRUE(hold.waitHeld(1, 60000));
    host.stop(killed, SIGKILL, 0);
    EXPECT_TRUE(hold.release());
    EXPECT_FALSE(hold.holding());

    CHold again = CHold::calls(host, "dmidecode", {"-t 1"});
    EXPECT_EQ(again.held(), 0);
    EXPECT_TRUE(again.heldCalls().empty());
    const int waiting = host.start({"dmidecode", "-t", "1"});
    ASSERT_TRUE(again.waitHeld(1, 60000));
    EXPECT_TRUE(again.release());
    EXPECT_FALSE(host.wait(waiting, 60000).timedOut);
}

// The older interface of the test host runs on the same hold.
TEST(Hold, TestHostHoldCallsIsTheSameHold)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    host.holdCalls("vmware", "-v");
    const int held = host.start({"vmware", "-v"});
    ASSERT_TRUE(host.waitForHeldCalls("vmware", 1, 60000));
    EXPECT_EQ(host.heldCalls("vmware"), 1);
    EXPECT_TRUE(host.isRunning(held));
    host.releaseHeldCalls("vmware");
    const CTestHost::Result done = host.wait(held, 60000);
    EXPECT_FALSE(done.timedOut);
    EXPECT_NE(done.out.find("VMware ESXi"), std::string::npos) << done.describe();
}

// A held call answers as the test's table stood when the call was made: an answer taken away
// while it waits (so that later calls reach the real program) is still its answer.
TEST(Hold, AHeldCallKeepsTheAnswerSetWhenItWasMade)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    host.setDefaultAnswer("umount", {0, "kept\n", ""});
    CHold hold = CHold::calls(host, "umount", {"*"});
    const int held = host.start({"umount", "/nowhere"});
    ASSERT_TRUE(hold.waitHeld(1, 60000));
    host.clearAnswers("umount");
    ASSERT_TRUE(hold.release());
    const CTestHost::Result done = host.wait(held, 60000);
    EXPECT_EQ(done.exitCode, 0) << done.describe();
    EXPECT_EQ(done.out, "kept\n");
    const CTestHost::Result later = host.run({"umount", "/nowhere"});
    EXPECT_NE(later.exitCode, 0) << "the real umount answers a later call: " << later.describe();
}
