// The trusted signing keys and the credential key of the installed wyn in a
// test host: the installed layout's trusted-key list, a key import on a host
// whose packages carry the key id in their names (Debian's real rpm and gpg),
// and the credential key kept while a protected baseline URI needs it.
#include "test_registration_util.h"
#include "stageagent.h"

#include <sys/stat.h>

namespace
{
const char kKeyList[] = "/opt/wyn/.GPGimportkeys";

class CKeyListHost : public CRegistrationHost
{
public:
    bool prepare() { return install() && seedMode("ondemand") && startSim() && useRealRpm(); }

    // Installs (into rpm's database only) an unsigned package of this name.
    bool installPackageNamed(const std::string& name)
    {
        const std::string recipe = "/tmp/" + name + ".spec";
        const std::string text = "Name: " + name +
                                 "\nVersion: 1.0\nRelease: 1\nSummary: test\nLicense: none\nBuildArch: "
                                 "noarch\n%description\ntest\n%files\n";
        if (!host.writeFile(recipe, text) || !host.shell("mkdir -p /tmp/rpmtop").ok())
            return false;
        const CTestHost::Result built =
            host.shell("rpmbuild --quiet --define '_topdir /tmp/rpmtop' -bb " + recipe +
                       " > /tmp/rpmbuild.log 2>&1 && " + "rpm -i --nodeps --justdb /tmp/rpmtop/RPMS/noarch/" +
                       name + "-1.0-1.noarch.rpm");
        if (!built.ok())
            ADD_FAILURE() << built.describe() << host.readFile("/tmp/rpmbuild.log");
        return built.ok();
    }

    // rpm's own name of the installed key with this id ("gpg-pubkey-<id>-<release>").
    std::string keyPackage(const std::string& id)
    {
        std::string name = host.run({"rpm", "-q", "gpg-pubkey-" + id}).out;
        while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
            name.pop_back();
        return name;
    }
};
} // namespace

TEST(SecKeysE2E, InstalledLayoutShipsAnEmptyPrivateTrustedKeyList)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h;
    ASSERT_TRUE(h.install());
    struct stat st = {};
    ASSERT_EQ(::stat(h.host.upperPath(kKeyList).c_str(), &st), 0) << "no " << kKeyList;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_size, 0);
}

TEST(SecKeysE2E, ImportedKeyIsRecordedByItsOwnEntryOnly)
{
    WYN_REQUIRE_TEST_HOST();
    for (const char* tool : {"rpmbuild", "gpg"})
    {
        if (std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/setup)";
    }
    CKeyListHost h;
    ASSERT_TRUE(h.prepare());
    const std::string id = h.exportNewKey("named", "/tmp/keys");
    ASSERT_FALSE(id.empty());
    // Packages whose names hold the key id, before and after rpm's key entry.
    ASSERT_TRUE(h.installPackageNamed("aaa-" + id));
    ASSERT_TRUE(h.installPackageNamed("tool" + id + "x"));

    CTestHost::Result r = h.wyn({"-importkeys", "dir=/tmp/keys"});
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    const std::string entry = h.keyPackage(id);
    ASSERT_EQ(entry.rfind("gpg-pubkey-" + id + "-", 0), 0u) << entry;
    // The list holds the built-in entries the reader added and the key's own
    // entry, alone.
    const std::string list = h.host.readFile(kKeyList);
    EXPECT_TRUE(contains(list, ";" + entry + ";")) << list;
    EXPECT_FALSE(contains(list, "aaa-")) << list;
    EXPECT_FALSE(contains(list, "tool" + id)) << list;

    // Imported again: known by that entry, nothing imported.
    r = h.wyn({"-importkeys", "dir=/tmp/keys"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    const std::string logs = h.runLogs();
    EXPECT_TRUE(contains(logs, "Removed the key=[" + id + ".pub] from the list")) << logs;
    EXPECT_TRUE(contains(logs, "Found no new keys to import from the input set of public keys"));
}

TEST(SecKeysE2E, CredentialKeyStaysWhileABaselineUriNeedsIt)
{
    using namespace stagetest;
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    ASSERT_TRUE(agent.prepare());
    ASSERT_TRUE(agent.start(QJsonObject(), QJsonObject{{"RequestStatus", "Pending"}}));
    ASSERT_TRUE(writeAll(QStringLiteral("/tmp/base.iso"), QByteArray(4096, '\0')));
    CImageServer server;
    server.serveFile("/base.iso", "/tmp/base.iso");
    const std::string uri =
        "http://wynuser:Ur1Secret@127.0.0.1:" + std::to_string(server.httpPort()) + "/base.iso";
    const CTestHost::Result set = agent.wyn({"-set", "baselineuri=" + uri});
    ASSERT_TRUE(set.ok()) << set.describe();
    ASSERT_TRUE(readAll(QStringLiteral("/etc/config/wyn/CWYNSettingsData.json")).contains("wynkey:"));

    // The last controller login goes; the URI's credentials still need the key.
    ASSERT_EQ(agent.adapter->saveNimoCredentials("admin", "nimo-admin-pass"), 0);
    const CTestHost::Result clear = agent.wyn({"-clearnimocreds"});
    ASSERT_TRUE(clear.ok()) << clear.describe();
    EXPECT_NE((clear.out + clear.err).find("Removed Nimo credentials from database."), std::string::npos);
    EXPECT_TRUE(QFile::exists(QStringLiteral("/etc/config/wyn/wyn_aes")));

    // The stage still reads the URI whole through the key.
    agent.stage();
    bool inserted = false;
    for (const QJsonValue& entry : agent.sim.dump()["Journal"].toArray())
    {
        const QJsonObject request = entry.toObject()["Redfish"].toObject();
        const QJsonObject body = parse(request["Body"].toString().toUtf8());
        inserted = inserted ||
                   (request["Method"].toString() == "PATCH" && body["Image"].toString().toStdString() == uri);
    }
    EXPECT_TRUE(inserted) << agent.log->text().toStdString();

    // With the baseline cleared, clearing the login removes the key again.
    ASSERT_TRUE(agent.wyn({"-set", "baselineuri=None"}).ok());
    ASSERT_EQ(agent.adapter->saveNimoCredentials("admin", "nimo-admin-pass"), 0);
    ASSERT_TRUE(agent.wyn({"-clearnimocreds"}).ok());
    EXPECT_FALSE(QFile::exists(QStringLiteral("/etc/config/wyn/wyn_aes")));
}

// A key that rpm imports but that does not reach the trusted-key list (its file
// is not named by its key id, so rpm's list does not show it under that name)
// is not trusted for staging: the command says so and fails, also when another
// key of the same folder was imported and listed.
TEST(SecKeysE2E, AKeyThatDoesNotReachTheTrustedListFailsTheImport)
{
    WYN_REQUIRE_TEST_HOST();
    for (const char* tool : {"rpmbuild", "gpg"})
    {
        if (std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/setup)";
    }
    CKeyListHost h;
    ASSERT_TRUE(h.prepare());
    const std::string stray = h.exportNewKey("stray", "/tmp/strays");
    ASSERT_FALSE(stray.empty());
    ASSERT_TRUE(
        h.host.shell("mkdir -p /tmp/keys && mv /tmp/strays/" + stray + ".pub /tmp/keys/partner.pub").ok());

    CTestHost::Result r = h.wyn({"-importkeys", "dir=/tmp/keys"});
    EXPECT_EQ(r.exitCode, 1) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(r.out, "The public key partner.pub was not added to the trusted keys.")) << r.out;
    EXPECT_FALSE(contains(r.out, "successfully done")) << r.out;
    EXPECT_FALSE(contains(h.host.readFile(kKeyList), "gpg-pubkey-" + stray)) << h.host.readFile(kKeyList);

    // With a well-named key beside it: that one is listed, the command still fails.
    const std::string named = h.exportNewKey("named", "/tmp/keys");
    ASSERT_FALSE(named.empty());
    r = h.wyn({"-importkeys", "dir=/tmp/keys"});
    EXPECT_EQ(r.exitCode, 1) << r.describe() << h.runLogs();
    EXPECT_TRUE(contains(h.host.readFile(kKeyList), ";" + h.keyPackage(named) + ";"));
    EXPECT_TRUE(contains(r.out, "The public key partner.pub was not added to the trusted keys.")) << r.out;
}
