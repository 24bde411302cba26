// IMPORTKEYS in a test host with Debian's real rpm and gpg: keys from a folder
// and from a ".gz" collection go into the host's rpm key database (in the
// host's overlay) and the agent's trusted-key list.
#include "test_registration_util.h"

namespace
{
const char kKeyList[] = "/opt/wyn/.GPGimportkeys";

class CKeyHost : public CRegistrationHost
{
public:
    bool prepare() { return install() && seedMode("ondemand") && startSim() && useRealRpm(); }
    bool rpmKnows(const std::string& id) { return host.run({"rpm", "-q", "gpg-pubkey-" + id}).ok(); }
};
} // namespace

TEST(RegistrationE2E, ImportKeysFromAFolderAndACollection)
{
    WYN_REQUIRE_TEST_HOST();
    CKeyHost h;
    ASSERT_TRUE(h.prepare());
    const std::string first = h.exportNewKey("first", "/tmp/keys");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(h.rpmKnows(first));

    CTestHost::Result r = h.wyn({"-importkeys", "dir=/tmp/keys"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out, "The Import of the public keys has been successfully done.")) << r.out;
    EXPECT_TRUE(h.rpmKnows(first));
    EXPECT_TRUE(contains(h.host.readFile(kKeyList), "gpg-pubkey-" + first + "-"))
        << h.host.readFile(kKeyList);

    // Known already: nothing new, still a success.
    r = h.wyn({"-importkeys", "dir=/tmp/keys"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(contains(h.runLogs(), "Found no new keys to import from the input set of public keys"));

    // A folder holding only a collection: its keys are unpacked beside it.
    const std::string second = h.exportNewKey("second", "/tmp/loose");
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(h.host
                    .shell("mkdir -p /tmp/collection && tar -czf /tmp/collection/keys.gz -C /tmp/loose " +
                           second + ".pub")
                    .ok());
    r = h.wyn({"-importkeys", "dir=/tmp/collection"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    EXPECT_TRUE(h.rpmKnows(second));
    EXPECT_TRUE(h.host.exists("/tmp/collection/" + second + ".pub"));
    EXPECT_TRUE(contains(h.host.readFile(kKeyList), "gpg-pubkey-" + second + "-"));

    // No key at all.
    ASSERT_TRUE(h.host.makeDir("/tmp/empty"));
    r = h.wyn({"-importkeys", "dir=/tmp/empty"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(r.out, "The Import of public keys has failed. Check Logs for more details."))
        << r.out;
}
