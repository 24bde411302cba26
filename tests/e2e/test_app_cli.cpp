// The wyn program run as an administrator runs it, in a test host with the
// program installed under /opt/wyn: help, version, refused command lines,
// commands this build lacks, the host checks at start-up and the controller
// password kept out of every log.
#include "installedwyn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

const char kRefused[] =
    "Command or parameter(s) is invalid or out-of-range. Use wyn /help to get available commands and syntax.";

} // namespace

TEST(AppCli, InstalledLayout)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h;
    CTestHost& host = h.host;
    ASSERT_TRUE(h.install());
    for (const char* path : {CInstalledWyn::Program, "/opt/wyn/doc/OnDemandHelp.txt",
                             "/opt/wyn/schemas/WYN.json", "/opt/wyn/schemas/WYNSettings.json",
                             "/opt/wyn/config", "/opt/wyn/scripts/wynd", "/opt/wyn/scripts/wyn.service"})
        EXPECT_TRUE(host.exists(path)) << path;
}

TEST(AppCli, HelpAndVersion)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h;
    CTestHost& host = h.host;
    ASSERT_TRUE(h.install());
    const std::string help = host.readFile("/opt/wyn/doc/OnDemandHelp.txt");

    for (const char* word : {"-help", "/HELP", "-?"})
    {
        const CTestHost::Result r = h.wyn({word});
        EXPECT_EQ(r.exitCode, 0) << word << r.describe();
        EXPECT_NE(r.out.find(help), std::string::npos) << word << r.describe();
    }

    const CTestHost::Result version = h.wyn({"-version"});
    EXPECT_EQ(version.exitCode, 0) << version.describe();
    EXPECT_NE(version.out.find(" version 2.7.1.0 \"13\""), std::string::npos) << version.describe();

    const CTestHost::Result shortVersion = h.wyn({"-version", "SHORT"});
    EXPECT_EQ(shortVersion.exitCode, 0) << shortVersion.describe();
    EXPECT_EQ(shortVersion.out, "2.7.1.0 \"13\"\n");

    EXPECT_NE(h.logs().find("Executing command 15"), std::string::npos);
}

TEST(AppCli, RefusedCommandLines)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h;
    ASSERT_TRUE(h.install());
    const std::vector<std::vector<std::string>> lines = {
        {}, {"status"}, {"-nosuchcommand"}, {"-help", "extra"}, {"-version", "long"}};
    for (const auto& line : lines)
    {
        const CTestHost::Result r = h.wyn(line);
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_NE(r.out.find(kRefused), std::string::npos) << r.describe();
    }
    // The run log breaks long lines; the head of the text fits on one.
    EXPECT_NE(h.logs().find("Command or parameter(s) is invalid or out-of-range."), std::string::npos);

    // Run options are taken out wherever they stand.
    EXPECT_EQ(h.wyn({"-INSTALLER", "-help", "--SILENT", "--silent"}).exitCode, 0);
}

TEST(AppCli, PasswordNeverInTheLogs)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h;
    CTestHost& host = h.host;
    ASSERT_TRUE(h.install());
    for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
             {"-nimopassword=Secret42", "-status"},
             {"-installer", "-status", "nimousername=admin", "nimopassword=Secret42"},
             {"-stage", "NIMOPASSWORD=Secret42"}})
        h.wyn(line); // whatever the command's outcome, the password stays out of the logs
    const std::string logs = h.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.find("Secret42"), std::string::npos);
    EXPECT_EQ(logs.find("SECRET42"), std::string::npos);
    EXPECT_EQ(host.shell("grep -rl -i secret42 /etc/config /var/tmp/wyn 2>/dev/null").out, "");
}

TEST(AppCli, StartUpGates)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h;
    CTestHost& host = h.host;
    ASSERT_TRUE(h.install());

    // An older controller generation: refused before anything is logged.
    host.removePciController();
    CTestHost::Result r = h.wyn({"-help"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "WYN is not supported on pre-Kyv10(Kyv9/Kyv8) systems.\n");
    EXPECT_FALSE(host.exists("/var/tmp/wyn"));
    host.setPciController(CTestHost::defaultPciControllerIds());

    // The installer's lock holds off commands but not the installer itself.
    ASSERT_TRUE(host.writeFile("/tmp/installer.lock", ""));
    r = h.wyn({"-version"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "WYN installation is in progress, please retry the command later.\n");
    EXPECT_EQ(h.wyn({"-installer", "-version"}).exitCode, 0);
    EXPECT_EQ(h.wyn({"-version", "-installer"}).exitCode, 1);
    // A lock that is not root's is no lock.
    ASSERT_TRUE(host.shell("chown 65534 /tmp/installer.lock").ok());
    EXPECT_EQ(h.wyn({"-version"}).exitCode, 0);
    EXPECT_NE(h.logs().find("it is not a regular file owned by root"), std::string::npos);
    host.remove("/tmp/installer.lock");

    // The upgrade wait does nothing and succeeds.
    EXPECT_EQ(h.wyn({"/waitforupgrade"}).exitCode, 0);
}

// A work folder that is not root's own is set aside, never used nor
// refused: the run makes its own and says what it set aside.
TEST(AppCli, UntrustedWorkFolderSetAside)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h;
    CTestHost& host = h.host;
    ASSERT_TRUE(h.install());
    struct Case
    {
        const char* setUp;
        const char* problem;
    } cases[] = {{"mkdir -m 0777 /var/tmp/wyn", "is writable by group or others"},
                 {"mkdir /var/tmp/wyn && chown 65534 /var/tmp/wyn", "is owned by uid 65534, not by root"},
                 {"mkdir -p /tmp/elsewhere && ln -s /tmp/elsewhere /var/tmp/wyn", "is a link"}};
    for (const Case& c : cases)
    {
        host.shell("rm -rf /var/tmp/wyn /var/tmp/wyn.set-aside-*");
        ASSERT_TRUE(host.shell(c.setUp).ok()) << c.setUp;
        const CTestHost::Result r = h.wyn({"-version"});
        EXPECT_EQ(r.exitCode, 0) << c.setUp << r.describe();
        EXPECT_TRUE(h.logsHave(std::string("The folder /var/tmp/wyn ") + c.problem + "; it was set aside as"))
            << c.setUp << h.logs();
        EXPECT_EQ(host.shell("stat -c '%u %a %F' /var/tmp/wyn").out, "0 700 directory\n") << c.setUp;
        EXPECT_EQ(host.shell("ls -d /var/tmp/wyn.set-aside-* | wc -l").out, "1\n") << c.setUp;
        EXPECT_EQ(host.shell("find /tmp/elsewhere/ -mindepth 1 2>/dev/null").out, "") << c.setUp;
    }
    host.shell("rm -rf /var/tmp/wyn /var/tmp/wyn.set-aside-*");
    EXPECT_EQ(h.wyn({"-version"}).exitCode, 0);
    EXPECT_EQ(host.shell("stat -c %a /var/tmp/wyn").out, "700\n");
}

TEST(AppCli, CryptoLibraryMissing)
{
    WYN_REQUIRE_TEST_HOST();
    CWynHost h;
    CTestHost& host = h.host;
    ASSERT_TRUE(h.install());
    // The host without the crypto library the agent loads at run time.
    host.shell("for f in $(ls /usr/lib/x86_64-linux-gnu/libcrypto.so* /lib/x86_64-linux-gnu/libcrypto.so* "
               "2>/dev/null); do rm -f \"$f\"; done");
    const CTestHost::Result r = h.wyn({"-version"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_NE(r.out.find("Error While loading OpenSSL library"), std::string::npos) << r.describe();
    EXPECT_NE(h.logs().find("Error While loading OpenSSL library"), std::string::npos);
}
