// The esxcli stand-in as the agent meets it: real offline bundles (zip files) installed into the
// host's record, the console texts of each outcome, the uptime a reboot resets, reboot requests.

#include "hold.h"
#include "installedwyn.h"
#include "testhost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

// One package as makeBundle describes it in a bundle. The defaults give a signed,
// partner-supported VIB that needs no reboot, depends on nothing and installs no file, so a test
// spells out only what differs. The arguments are positional: {"beta", "2.0-1", true, true} is
// signed and asks for a reboot.
struct Vib
{
    Vib(std::string n, std::string v, bool s = true, bool r = false, std::string a = "PartnerSupported",
        std::string d = "", std::string f = "")
        : name(std::move(n)), version(std::move(v)), signedVib(s), reboot(r), acceptance(std::move(a)),
          depends(std::move(d)), file(std::move(f))
    {
    }
    std::string name;
    std::string version;
    bool signedVib;
    bool reboot;
    std::string acceptance;
    std::string depends;
    // A file the VIB installs: its path on the host (its bytes are a small script).
    std::string file;
};

class Esxcli : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, so no test meets the host pointer while it
        // is still null.
        std::string reason;
        if (!CTestHost::available(&reason))
            GTEST_SKIP() << "test host unavailable: " << reason;
        host.reset(new CTestHost());
    }

    // Writes a real offline bundle (zip) at path in the host.
    void makeBundle(const std::string& path, const std::vector<Vib>& vibs, const std::string& component = "",
                    const std::string& componentVersion = "")
    {
        // The bundle is made by a Python script that runs in the host. Values are pasted into its
        // string literals without escaping, so paths, names and versions must not hold quotes or
        // backslashes.
        std::string py = "import zipfile\nz = zipfile.ZipFile('" + path + "', 'w')\n";
        std::string index = "<bundle>";
        // Without a component name the index stays "<bundle></bundle>" and componentVersion is not
        // used.
        if (!component.empty())
            index += "<component name='" + component + "' version='" + componentVersion + "'/>";
        index += "</bundle>";
        py += "z.writestr('index.xml', \"" + index + "\")\n";
        for (const Vib& v : vibs)
        {
            // The XML sits inside a double-quoted Python string, which is why its own attributes
            // use single quotes.
            std::string d = "<vib><name>" + v.name + "</name><version>" + v.version + "</version>" +
                            "<acceptance-level>" + v.acceptance + "</acceptance-level><signed>" +
                            (v.signedVib ? "true" : "false") + "</signed><reboot-required>" +
                            (v.reboot ? "true" : "false") + "</reboot-required>";
            if (!v.depends.empty())
                d += "<depends><name>" + v.depends + "</name></depends>";
            if (!v.file.empty())
            {
                d += "<file source='payload/" + v.name + "' path='" + v.file + "' mode='0755'/>";
                // The doubled backslash leaves \n for Python to turn into a line end; a real line
                // break would cut the script's string literal in two.
                py += "z.writestr('payload/" + v.name + "', '#!/bin/sh\\nexit 0\\n')\n";
            }
            d += "</vib>";
            py += "z.writestr('vib20/" + v.name + "/" + v.name + ".vib', \"" + d + "\")\n";
        }
        py += "z.close()\n";
        ASSERT_TRUE(host->writeFile("/tmp/make-bundle.py", py));
        CTestHost::Result r = host->shell("python3 /tmp/make-bundle.py");
        ASSERT_TRUE(r.ok()) << r.describe();
    }

    // The arguments pass through a shell, which splits them at spaces. A call with an argument
    // such as "a; b" has to go through host->run with a list instead.
    CTestHost::Result esxcli(const std::string& args) { return host->shell("esxcli " + args); }

    std::unique_ptr<CTestHost> host;
};

TEST_F(Esxcli, InstallOutcomesCarryTheConsoleTextsTheAgentParses)
{
    // Each bundle after the first differs from a plain one in a single point, so each outcome
    // below has one cause: reboot, signature, acceptance level or dependency.
    makeBundle("/tmp/plain.zip", {{"alpha", "1.0-1"}});
    makeBundle("/tmp/reboot.zip", {{"beta", "2.0-1", true, true}});
    makeBundle("/tmp/unsigned.zip", {{"gamma", "1.0-1", false}});
    makeBundle("/tmp/community.zip", {{"delta", "1.0-1", true, false, "CommunitySupported"}});
    makeBundle("/tmp/needs.zip", {{"epsilon", "1.0-1", true, false, "PartnerSupported", "missing-vib"}});
    struct Case
    {
        std::string args;
        std::string header;
        std::string contains;
    };
    // The rows share one host and run in order. The second install of plain.zip leaves the host
    // unchanged only because the first one put alpha there, and gamma is refused for its signature
    // before --no-sig-check lets it in.
    const Case cases[] = {
        {"software vib install -d /tmp/plain.zip", "Installation Result",
         "Message: Operation finished successfully.\n   Reboot Required: false"},
        {"software vib install -d /tmp/plain.zip", "Installation Result", "Message: Host is not changed."},
        {"software component apply -d /tmp/reboot.zip", "Installation Result",
         "but the system needs to be rebooted for the changes to be effective.\n   Reboot Required: true"},
        {"software vib install -d /tmp/unsigned.zip", "[InstallationError]",
         "Could not find a trusted signer"},
        {"software vib install -d /tmp/community.zip", "[DependencyError]",
         "change the host acceptance level"},
        {"software vib install -d /tmp/needs.zip", "[DependencyError]", "requires missing-vib"},
        {"software vib install --no-sig-check -d /tmp/unsigned.zip", "Installation Result",
         "Operation finished successfully."},
        {"software vib install -d /tmp/nothing.zip", "[MetadataDownloadError]", "/tmp/nothing.zip"},
    };
    for (const Case& c : cases)
    {
        CTestHost::Result r = esxcli(c.args);
        // The first console line must match as a whole, while the second check looks for its text
        // anywhere in the output.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.header) << c.args << "\n" << r.describe();
        EXPECT_NE(r.out.find(c.contains), std::string::npos) << c.args << "\n" << r.describe();
    }
    // What was installed is kept, and answers the queries.
    EXPECT_NE(esxcli("software vib get -n alpha").out.find("   Version: 1.0-1\n"), std::string::npos);
    EXPECT_NE(esxcli("software vib get -n gamma").out.find("   Name: gamma\n"), std::string::npos);
    // The acceptance level refused delta, so the record must not know it.
    EXPECT_EQ(esxcli("software vib get -n delta").exitCode, 1);
    // Of the bundles that went in, only reboot.zip asks for a reboot, so the mark comes from beta.
    EXPECT_TRUE(host->exists("/var/lib/wyn-sim/esxcli/reboot-pending"));
    // The channel driver of a healthy host is there from the start.
    EXPECT_NE(esxcli("software vib get -n nimo").out.find("   Name: nimo\n"), std::string::npos);
}

TEST_F(Esxcli, ComponentsDowngradeRemoveAndFirmwarePayload)
{
    // Both bundles carry the same VIB and component name. This one is the newer, 3.0 against 2.0,
    // and also brings a file, so the later apply of old.zip is a downgrade.
    makeBundle(
        "/tmp/X_VMw.zip",
        {{"fwx", "3.0-1", true, false, "PartnerSupported", "", "/opt/Tovak_Component/X/Execute_Component"}},
        "Tovak-Component-X", "3.0");
    makeBundle("/tmp/old.zip", {{"fwx", "2.0-1"}}, "Tovak-Component-X", "2.0");
    ASSERT_TRUE(esxcli("software component apply -d /tmp/X_VMw.zip").ok());
    // The descriptor gives the file mode 0755; it has to arrive executable, not merely exist.
    EXPECT_TRUE(host->shell("test -x /opt/Tovak_Component/X/Execute_Component").ok());
    CTestHost::Result down = esxcli("software component apply -d /tmp/old.zip");
    EXPECT_NE(down.out.find("[ComponentDowngradeError]\n Downgrade of a Component is not supported. Impacted "
                            "Components in this transaction: Tovak-Component-X\n"),
              std::string::npos)
        << down.describe();
    // The refused downgrade must leave the record at 3.0.
    EXPECT_NE(esxcli("software component list").out.find("Tovak-Component-X  3.0"), std::string::npos);

    // Removing the component takes its VIB and the installed file along, which is why the direct
    // removal of fwx afterwards finds no match.
    CTestHost::Result removed = esxcli("software component remove -n Tovak-Component-X");
    EXPECT_TRUE(removed.ok()) << removed.describe();
    EXPECT_FALSE(host->exists("/opt/Tovak_Component/X/Execute_Component"));
    EXPECT_EQ(esxcli("software vib get -n fwx").exitCode, 1);
    CTestHost::Result again = esxcli("software vib remove -n fwx");
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.out.find("[NoMatchError]"), std::string::npos);
}

TEST_F(Esxcli, BundleQueriesUptimeAndReboot)
{
    makeBundle("/tmp/wyn.zip", {{"wyn", "2.7.1-14"}});
    ASSERT_TRUE(host->writeFile("/tmp/notazip.zip", "plain text"));
    EXPECT_TRUE(esxcli("software sources vib list -d /tmp/wyn.zip").ok());
    EXPECT_EQ(esxcli("software sources vib list -d /tmp/notazip.zip").exitCode, 1);
    EXPECT_NE(esxcli("software sources vib get -d /tmp/wyn.zip -n wyn").out.find("   Version: 2.7.1-14\n"),
              std::string::npos);

    // Uptime counts from the boot the state holds; a test "boots" the host by writing it.
    ASSERT_TRUE(host->writeFile("/var/lib/wyn-sim/esxcli/boot", std::to_string(time(nullptr) - 5) + "\n"));
    const long long us = std::stoll(esxcli("system stats uptime get").out);
    // The uptime is in microseconds: a boot 5 seconds ago gives at least 5000000. The upper bound
    // of 60 seconds leaves room for a slow run and still shows that the written boot time was
    // used.
    EXPECT_GE(us, 5000000);
    EXPECT_LT(us, 60000000);

    EXPECT_EQ(esxcli("system maintenanceMode get").out, "Disabled\n");
    ASSERT_TRUE(host->writeFile("/var/lib/wyn-sim/esxcli/maintenance", "Enabled\n"));
    EXPECT_EQ(esxcli("system maintenanceMode get").out, "Enabled\n");

    // Run with an argument list, so the semicolon stays part of the reason and no shell splits the
    // command there.
    CTestHost::Result reboot =
        host->run({"esxcli", "system", "shutdown", "reboot", "-d", "10", "-r", "a; b"});
    EXPECT_TRUE(reboot.ok()) << reboot.describe();
    EXPECT_EQ(host->readFile("/var/lib/wyn-sim/esxcli/reboot-requested"), "a; b\n");
    EXPECT_EQ(host->callLines("esxcli").back(), "system shutdown reboot -d 10 -r a; b");
}

// A call the test holds (CHold) waits, before it does anything, until it is released; other calls
// are answered meanwhile.
TEST_F(Esxcli, AHeldCallWaitsUntilItIsReleased)
{
    CHold hold = CHold::calls(*host, "esxcli", {"software component apply *", "system shutdown reboot *"});
    // Started in the background, since a call that waited for its end would block on the hold.
    const int held = host->start({"esxcli", "system", "shutdown", "reboot", "-r", "held"});
    ASSERT_GT(held, 0) << host->lastError();
    // The call is listed once it waits.
    ASSERT_TRUE(hold.waitHeld(1, 60000));
    EXPECT_EQ(hold.heldCalls(), std::vector<std::string>{"system shutdown reboot -r held"});
    EXPECT_TRUE(host->isRunning(held));
    EXPECT_FALSE(host->exists("/var/lib/wyn-sim/esxcli/reboot-requested")) << "nothing done yet";
    // This query matches neither pattern of the hold, so it is answered while the reboot call
    // still waits.
    EXPECT_EQ(esxcli("system maintenanceMode get").out, "Disabled\n");

    // Only now may the reboot request be written; the exit code and the file are checked after the
    // call has ended.
    ASSERT_TRUE(hold.release());
    const CTestHost::Result done = host->wait(held, 60000);
    ASSERT_FALSE(done.timedOut);
    EXPECT_EQ(done.exitCode, 0) << done.describe();
    EXPECT_EQ(host->readFile("/var/lib/wyn-sim/esxcli/reboot-requested"), "held\n");
}

} // namespace
