// The offline high-security deploy in a test host: the install set arrives on
// the controller's virtual USB floppy (a real FAT image that nimo-sim fetches
// from a web server and the host mounts), the components lie in the bundle at
// "/mnt/boot"; each listed component is copied, verified against the maker's
// keys and installed with Debian's rpm, and nothing else is touched.
#include "imageserver.h"
#include "test_registration_util.h"

#include <QStringList>

#include <algorithm>
#include <cstdlib>

namespace
{
// Whether the run log holds a message, wherever the log wrapped it (blanks and line ends left out).
bool logged(std::string log, std::string part)
{
    // Both texts are by-value copies, so stripping them leaves the caller's log whole. For example
    // "are\n  ignored" in the log and "are ignored" in the test both become "areignored". A match
    // therefore proves the characters and their order, not the spacing. A backslash followed by
    // the letter n is not a line end and stays.
    auto blank = [](char c) { return c == ' ' || c == '\n'; };
    log.erase(std::remove_if(log.begin(), log.end(), blank), log.end());
    part.erase(std::remove_if(part.begin(), part.end(), blank), part.end());
    return log.find(part) != std::string::npos;
}

// Runs a command through the shell of the machine the tests run on, not inside the test host as
// host.shell does. The output is dropped and only exit status 0 counts as true, so callers quote
// paths themselves.
bool onMachine(const std::string& command)
{
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// Each entry is a different case: a signed package, an unsigned one, a file also meant for "Bmc",
// a file that is not in the bundle, a name that climbs out of the folder, and a wildcard. Only the
// first may end up installed.
const char kInstallSet[] = R"({"Sequence": [
  {"Command": "ApplyUpdate", "UpdatableBy": ["RuntimeAgent"], "Filename": "hs-tool-1.0-1.noarch.rpm",
   "ExecutionParameters": "-U --replacepkgs", "WaitTimeSeconds": "1"},
  {"Command": "ApplyUpdate", "UpdatableBy": ["RuntimeAgent"], "Filename": "stray-tool-1.0-1.noarch.rpm",
   "ExecutionParameters": ""},
  {"Command": "ApplyUpdate", "UpdatableBy": ["RuntimeAgent", "Bmc"], "Filename": "bmc.bin",
   "ExecutionParameters": ""},
  {"Command": "ApplyUpdate", "UpdatableBy": ["RuntimeAgent"], "Filename": "absent.rpm",
   "ExecutionParameters": ""},
  {"Command": "ApplyUpdate", "UpdatableBy": ["RuntimeAgent"], "Filename": "../../etc/hostname",
   "ExecutionParameters": ""},
  {"Command": "ApplyUpdate", "UpdatableBy": ["RuntimeAgent"], "Filename": "*",
   "ExecutionParameters": ""}
]}
)";

// Builds a small noarch package in the host's folder, signed with the build's
// maker key when signed is true.
bool buildPackage(CTestHost& host, const std::string& name, const std::string& folder, bool signedByMaker)
{
    const std::string recipe = "/tmp/" + name + ".recipe";
    // The package holds one file, /opt/<name>/file, so a test can see the installation on disk as
    // well as in rpm's database. Version and release are fixed because the install sets name the
    // result as <name>-1.0-1.noarch.rpm.
    const std::string text = "Name: " + name +
                             "\nVersion: 1.0\nRelease: 1\nSummary: test\nLicense: none\nBuildArch: noarch\n"
                             "%description\ntest\n%install\nmkdir -p %{buildroot}/opt/" +
                             name + "\necho " + name + " > %{buildroot}/opt/" + name +
                             "/file\n%files\n/opt/" + name + "/file\n";
    // The private _topdir puts the built package at a path known beforehand, from which it is
    // copied to the folder. The name goes unquoted into the shell, so it has to be a plain word.
    std::string command =
        "rpmbuild --quiet --define '_topdir /tmp/rpmtop' --define '__os_install_post %{nil}' -bb " + recipe +
        " && cp /tmp/rpmtop/RPMS/noarch/" + name + "-1.0-1.noarch.rpm " + folder + "/";
    // Signs the copy in the folder, in place. The awk call takes field 10 of gpg's first "fpr"
    // line, the fingerprint of the first key listed, and the double quotes let the shell put it
    // into _gpg_name. The keyring must already be at /tmp/maker.
    if (signedByMaker)
        command +=
            " && fpr=$(gpg --homedir /tmp/maker --with-colons --list-keys | awk -F: '/^fpr/ {print $10; "
            "exit}') && rpmsign --addsign --define \"_gpg_name $fpr\" --define '_gpg_path /tmp/maker' "
            "--define '__gpg /usr/bin/gpg' " +
            folder + "/" + name + "-1.0-1.noarch.rpm";
    if (!host.writeFile(recipe, text))
        return false;
    const CTestHost::Result r = host.shell(command + " > /tmp/" + name + ".log 2>&1");
    if (!r.ok())
        ADD_FAILURE() << r.describe() << host.readFile("/tmp/" + name + ".log");
    return r.ok();
}

// Adds the floppy and the deploy command to the registration host. The simulated controller has to
// be started before insertFloppy, which sends it a request.
class COfflineHost : public CRegistrationHost
{
public:
    // Inserts a floppy image of these files as the controller's virtual USB
    // medium and waits until the host shows it.
    bool insertFloppy(CImageServer& server, const std::string& machineFolder,
                      const std::vector<std::pair<std::string, std::string>>& files)
    {
        const std::string image = machineFolder + "/floppy.img";
        // The size counts blocks of 1024 bytes: 1440 of them make 1474560 bytes, a 1.44 MB floppy.
        // The folder must exist already.
        if (!onMachine("mkfs.fat -C '" + image + "' 1440"))
            return false;
        for (const auto& file : files)
        {
            const std::string path = machineFolder + "/" + file.first;
            FILE* out = std::fopen(path.c_str(), "w");
            if (!out)
                return false;
            std::fputs(file.second.c_str(), out);
            // Closing writes out the buffered text; mcopy reads the file by its path and could
            // otherwise copy it empty or cut short.
            std::fclose(out);
            if (!onMachine("mcopy -i '" + image + "' '" + path + "' ::/"))
                return false;
        }
        // Served only once every file is in the image, since the controller fetches it after the
        // request below.
        server.serveFile("/floppy.img", image);
        const std::string body = "{\"Image\":\"" + server.httpUrl("/floppy.img") + "\"}";
        const std::string status = otherClient("PATCH", "/redfish/v1/Managers/1/VirtualMedia/1", body);
        if (status != "200")
            ADD_FAILURE() << "insert: HTTP " << status;
        // A 200 alone does not show that the host has mounted the medium, so this waits up to 30
        // seconds for the file. The set must therefore be named installset.json; after any other
        // status there is no wait.
        return status == "200" &&
               waitFor([&]() { return host.exists("/media/usb0/installset.json"); }, 30000);
    }

    CTestHost::Result deploy(bool offline)
    {
        CTestHost::RunOptions options;
        options.timeoutMs = 240000;
        // This variable is what makes the agent accept the command; without it the run ends with
        // "supported only in offline mode".
        if (offline)
            options.env["ORVANTE"] = "1";
        return wyn({"-deploy", "offlinehighsecurity"}, options);
    }
};
} // namespace

TEST(RegistrationE2E, OfflineHighSecurityDeployFromAnInstallSet)
{
    WYN_REQUIRE_TEST_HOST();
    for (const char* tool : {"mkfs.fat", "mcopy", "fusefat", "rpmbuild", "rpmsign", "curl"})
    {
        if (!onMachine(std::string("command -v ") + tool))
            GTEST_SKIP() << tool << " is not installed (scripts/setup)";
    }
    COfflineHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim(true));
    ASSERT_TRUE(h.useRealRpm());
    // buildPackage looks for the keyring at /tmp/maker, so this comes before the first package.
    // gpg warns about a home folder that others can access, hence mode 700.
    ASSERT_TRUE(
        h.host
            .shell(std::string("cp -r ") + WYN_BINARY_DIR +
                   "/resources/private/gnupg /tmp/maker && chmod 700 /tmp/maker && mkdir -p /tmp/rpmtop "
                   "/mnt/boot/packages")
            .ok());
    // The installed trusted-key list, as shipped, trusts the maker's keys.
    ASSERT_TRUE(buildPackage(h.host, "hs-tool", "/mnt/boot/packages", true));
    // Built like hs-tool except for the signature, so its refusal comes from the verification and
    // not from the package's content.
    ASSERT_TRUE(buildPackage(h.host, "stray-tool", "/mnt/boot/packages", false));
    ASSERT_TRUE(h.host.writeFile("/mnt/boot/packages/bmc.bin", "bmc"));

    // Outside the offline environment nothing happens.
    CTestHost::Result r = h.deploy(false);
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(h.runLogs(), "This command is not supported; it is supported only in offline mode"));

    // No medium yet.
    r = h.deploy(true);
    // This run has to come before insertFloppy, while the host still has no medium.
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(contains(h.runLogs(), "Unable to detect floppy mount location")) << h.runLogs();

    CImageServer server;
    const std::string folder = h.host.baseDir() + "/floppy";
    ASSERT_TRUE(onMachine("mkdir -p '" + folder + "'"));
    ASSERT_TRUE(h.insertFloppy(server, folder, {{"installset.json", kInstallSet}}));
    for (int pass = 1; pass <= 2; ++pass)
    {
        SCOPED_TRACE(pass);
        // Without this the first pass's entries would still be in the log and could satisfy the
        // second pass's checks.
        ASSERT_TRUE(h.host.shell("rm -f /var/tmp/wyn/*.log").ok());
        r = h.deploy(true);
        // The exit code is 1 even though hs-tool is installed, so the run log and the rpm queries
        // below tell the outcome.
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        const std::string log = h.runLogs();
        EXPECT_TRUE(contains(log, "Floppy mounted at /media/usb0")) << log;
        // A second pass stages this bundle's files again over the first one's.
        EXPECT_FALSE(contains(log, "Unable to copy folder")) << log;
        EXPECT_TRUE(contains(
            log, "Deploying component (hs-tool-1.0-1.noarch.rpm) with parameters (-U --replacepkgs)"))
            << log;
        EXPECT_TRUE(contains(log, "Component hs-tool-1.0-1.noarch.rpm installed")) << log;
        EXPECT_TRUE(
            contains(log, "Component stray-tool-1.0-1.noarch.rpm failed verification; it is not deployed"))
            << log;
        EXPECT_TRUE(contains(log, "Component absent.rpm do not exist in the staging directory")) << log;
        EXPECT_TRUE(
            contains(log, "Component name ../../etc/hostname in the install set is not a plain file name"))
            << log;
        // The file does lie in the bundle, so its absence from the log means the entry was passed
        // over, not that the file was missing.
        EXPECT_FALSE(contains(log, "bmc.bin")) << log;
        // The set's own options are not rpm's: the next pass installs the package afresh.
        if (pass == 1)
        {
            // Only "--replacepkgs" is reported: of "-U --replacepkgs", the -U is what the agent
            // itself passes to rpm.
            EXPECT_TRUE(logged(log, "The install set's parameters \"--replacepkgs\" for "
                                    "hs-tool-1.0-1.noarch.rpm are ignored"))
                << log;
            // With the package erased, the query after the loop can only succeed if the second
            // pass installed it again.
            ASSERT_TRUE(h.host.run({"rpm", "-e", "hs-tool"}).ok());
        }
    }
    EXPECT_TRUE(h.host.run({"rpm", "-q", "hs-tool"}).ok());
    EXPECT_FALSE(h.host.run({"rpm", "-q", "stray-tool"}).ok());
    EXPECT_TRUE(h.host.exists("/opt/hs-tool/file"));
    // Only the listed files were staged; "*" named no file.
    EXPECT_EQ(h.host.shell("ls /var/tmp/wyn/stagingdirectory").out,
              "hs-tool-1.0-1.noarch.rpm\nstray-tool-1.0-1.noarch.rpm\n");
}

// The install set's parameters never become rpm options, and its texts forge no run-log entry: the
// verified package is installed with the agent's own "rpm -U".
TEST(RegistrationE2E, OfflineInstallSetParametersAreNoRpmOptions)
{
    WYN_REQUIRE_TEST_HOST();
    for (const char* tool : {"mkfs.fat", "mcopy", "fusefat", "rpmbuild", "rpmsign", "curl"})
    {
        if (!onMachine(std::string("command -v ") + tool))
            GTEST_SKIP() << tool << " is not installed (scripts/setup)";
    }
    COfflineHost h;
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedMode("ondemand"));
    ASSERT_TRUE(h.startSim(true));
    ASSERT_TRUE(h.useRealRpm());
    ASSERT_TRUE(
        h.host
            .shell(std::string("cp -r ") + WYN_BINARY_DIR +
                   "/resources/private/gnupg /tmp/maker && chmod 700 /tmp/maker && mkdir -p /tmp/rpmtop "
                   "/mnt/boot/packages")
            .ok());
    // Both packages are signed, so verification stops neither and only the parameters differ from
    // a plain installation.
    ASSERT_TRUE(buildPackage(h.host, "hs-tool", "/mnt/boot/packages", true));
    ASSERT_TRUE(buildPackage(h.host, "other-tool", "/mnt/boot/packages", true));
    // If rpm evaluated the first macro, /tmp/evaluated would appear; ${IFS} stands in for a blank,
    // so the macro stays one word. In this raw string the \n is JSON's escape, so the decoded
    // second value holds a real line end followed by text shaped like a log entry.
    const char installSet[] = R"({"Sequence": [
  {"Command": "ApplyUpdate", "UpdatableBy": ["RuntimeAgent"], "Filename": "hs-tool-1.0-1.noarch.rpm",
   "ExecutionParameters": "--eval %(touch${IFS}/tmp/evaluated) -U"},
  {"Command": "ApplyUpdate", "UpdatableBy": ["RuntimeAgent"], "Filename": "other-tool-1.0-1.noarch.rpm",
   "ExecutionParameters": "-U\n[ERROR] :: forged entry --root /tmp/elsewhere"}
]}
)";
    CImageServer server;
    const std::string folder = h.host.baseDir() + "/floppy";
    ASSERT_TRUE(onMachine("mkdir -p '" + folder + "'"));
    ASSERT_TRUE(h.insertFloppy(server, folder, {{"installset.json", installSet}}));
    const CTestHost::Result r = h.deploy(true);
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    const std::string log = h.runLogs();
    EXPECT_FALSE(h.host.exists("/tmp/evaluated")) << "rpm evaluated the set's macro";
    EXPECT_FALSE(h.host.exists("/tmp/elsewhere")) << "rpm installed under another root";
    EXPECT_TRUE(h.host.run({"rpm", "-q", "hs-tool"}).ok()) << log;
    EXPECT_TRUE(h.host.run({"rpm", "-q", "other-tool"}).ok()) << log;
    EXPECT_TRUE(h.host.exists("/opt/other-tool/file"));
    // The ignored words are listed one by one in quotes, and -U is again not among them.
    EXPECT_TRUE(logged(log,
                       "The install set's parameters \"--eval\", \"%(touch${IFS}/tmp/evaluated)\" for "
                       "hs-tool-1.0-1.noarch.rpm are ignored: the component is installed with rpm -U only"))
        << log;
    EXPECT_TRUE(contains(log, "Component hs-tool-1.0-1.noarch.rpm installed")) << log;
    // A real line end before "[ERROR]" would make the text look like an entry of its own.
    EXPECT_FALSE(contains(log, "\n[ERROR] :: forged")) << log;
    // The C++ "\\n" is a backslash and an n: the log has to show the line end in this escaped
    // form, inside the one message.
    EXPECT_TRUE(logged(log, "with parameters (-U\\n[ERROR] :: forged entry --root /tmp/elsewhere)")) << log;
}
