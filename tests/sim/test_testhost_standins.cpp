// Tests of the host-program stand-ins (sim/host) inside a test host.

#include "testhost.h"

#include "constants.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace
{

// The agent's own controller check: the constants joined into one basic regular expression.
std::string controllerCheck()
{
    // The constants are joined with ".*", so all four must stand on one line of the lspci listing,
    // in this order, with any text between them. grep matches line by line, so ids spread over two
    // devices do not count.
    const std::string pattern = (KYV10_PCI_VENDOR_ID + ".*" + KYV10_PCI_DEVICE_PATTERN + ".*" +
                                 KYV10_PCI_SUBSYSTEM_VENDOR_ID + ".*" + KYV10_PCI_SUBSYSTEM_DEVICE_CLASS)
                                    .toStdString();
    // A pipeline ends with the status of its last command, so ok() on this line means that grep
    // found the pattern. The single quotes keep the shell from expanding the pattern, so none of
    // the constants may hold a single quote.
    return "lspci -p 2>/dev/null | grep -q '" + pattern + "'";
}

class StandIns : public ::testing::Test
{
protected:
    // googletest builds a new fixture object for each test, so the answers, settings and recorded
    // calls a test works with belong to a CTestHost of its own.
    void SetUp() override
    {
        std::string reason;
        // GTEST_SKIP returns from SetUp before the host is made, and googletest then leaves out
        // the test body. That is why the tests can use host without a null check.
        if (!CTestHost::available(&reason))
            GTEST_SKIP() << "test host unavailable: " << reason;
        host.reset(new CTestHost());
    }
    // Null until SetUp has passed the availability check; the host goes away with the fixture
    // object after the test.
    std::unique_ptr<CTestHost> host;
};

} // namespace

TEST_F(StandIns, AnswerAsAHealthyKyv10HostByDefault)
{
    struct Case
    {
        const char* command;
        int exitCode;
        // Looked for as a substring of standard output. An empty string is found in any output, so
        // rows with "" check the exit code only.
        const char* outContains;
    };
    const Case cases[] = {
        {"vmware -v", 0, "VMware ESXi 7.0.3 build-20036589\n"},
        {"dmidecode -t 1", 0, "\n\tProduct Name: Server Kyv10\n"},
        {"esxcli system stats uptime get", 0, "3600"}, // an hour since the host booted
        {"esxcli software vib get -n nimo", 0, "   Name: nimo\n"},
        {"esxcli system shutdown reboot -d 10 -r update", 0, ""},
        {"esxcli software vib get -n other", 1, ""},
        {"rpm -q --queryformat '%{VERSION}\\n%{RELEASE}\\n' wyn", 1, "package wyn is not installed\n"},
        {"reboot", 0, ""},
        {"/sbin/reboot -f", 0, ""},
        {"df -P /var/tmp", 0, "Filesystem     1024-blocks"},
    };
    for (const Case& c : cases)
    {
        CTestHost::Result r = host->shell(c.command);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.command << "\n" << r.describe();
        EXPECT_NE(r.out.find(c.outContains), std::string::npos) << c.command << "\n" << r.describe();
    }
    // The message is expected on standard error, so the search is in err and not in out.
    EXPECT_NE(host->shell("esxcli no such command").err.find("Unknown command or namespace"),
              std::string::npos);
    EXPECT_TRUE(host->shell(controllerCheck()).ok());
    EXPECT_NE(host->shell("lspci -p").out.find(CTestHost::defaultPciControllerIds()), std::string::npos);
    // The reboot was recorded, not done.
    EXPECT_EQ(host->callLines("reboot"), (std::vector<std::string>{"", "-f"}));
}

// All changes are made on one running host, and a command is asked again after each of them, so a
// setting has to take effect at once and hold for the next call. The order matters for the
// controller: it is removed first and then set again.
TEST_F(StandIns, TestSettingsChangeTheAnswers)
{
    host->removePciController();
    EXPECT_FALSE(host->shell(controllerCheck()).ok());
    // grep -c prints the number of lines that begin with "0000:", so the exact "4" shows that
    // removing the controller took away its own entry and left the rest of the listing.
    EXPECT_EQ(host->shell("lspci -p | grep -c ^0000:").out, "4\n"); // the other devices stay
    // Setting ids after a removal brings the controller back, so the check passes again.
    host->setPciController("1f0b:0a09 1f0b:9abc");
    EXPECT_TRUE(host->shell(controllerCheck()).ok());
    // Only the device part differs from the ids set before, 0a04 in place of 0a09, so the failing
    // check can be put down to the device pattern alone.
    host->setPciController("1f0b:0a04 1f0b:9abc"); // outside the device pattern
    EXPECT_FALSE(host->shell(controllerCheck()).ok());

    host->setProductName("Server Kyv11 Plus");
    // run() takes the arguments as a list, while shell() takes a command line. The tab and the
    // newline in the expected text pin the end of the line, so a longer product name would not
    // match.
    EXPECT_NE(host->run({"dmidecode", "-t", "1"}).out.find("\tProduct Name: Server Kyv11 Plus\n"),
              std::string::npos);

    host->setEsxVersion("VMware ESXi 6.7.0 build-8169922");
    EXPECT_EQ(host->shell("vmware -v > /tmp/output.txt; cat /tmp/output.txt").out,
              "VMware ESXi 6.7.0 build-8169922\n");

    // A negative uptime has to come out as it was set, neither clamped to zero nor refused.
    // Standard error goes into the same file, so the exact "-5" also shows that nothing else was
    // printed.
    host->setUptimeMicroseconds(-5);
    EXPECT_EQ(
        host->shell("esxcli system stats uptime get > /var/tmp/uptime.txt 2>&1; cat /var/tmp/uptime.txt").out,
        "-5\n");

    host->setChannelDriverInstalled(false);
    CTestHost::Result r = host->shell("esxcli software vib get -n nimo");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("[NoMatchError]"), std::string::npos);
    host->setChannelDriverInstalled(true);
    EXPECT_TRUE(host->shell("esxcli software vib get -n nimo > /dev/null 2>&1").ok());

    host->setRpmPackage("wyn", "2.7.1", "15.el7");
    // The doubled backslashes reach the program as a plain \n inside single quotes, so the line
    // breaks in the result come from rpm handling the format and not from the shell. Without a
    // format the answer is name, version and release joined by hyphens.
    r = host->shell("rpm -q --queryformat '%{VERSION}\\n%{RELEASE}\\n' wyn");
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out, "2.7.1\n15.el7\n");
    EXPECT_EQ(host->run({"rpm", "-q", "wyn"}).out, "wyn-2.7.1-15.el7\n");

    // The answer holds the exit code, standard output and standard error, in that order. It is
    // tied to this exact argument list, so the same option with /tmp below is not caught by it.
    host->setAnswer(
        "df", {"-P", "/var/tmp/wyn"},
        {0, "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 100 50 50 50% /\n", ""});
    EXPECT_EQ(host->run({"df", "-P", "/var/tmp/wyn"}).out,
              "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 100 50 50 50% /\n");
    EXPECT_NE(host->run({"df", "-P", "/tmp"}).out.find("overlay"), std::string::npos); // others: the real df
}

TEST_F(StandIns, AnswersAreTakenExactThenPatternThenDefault)
{
    // Both patterns fit "software vib get -n other", and the expected exit code 5 shows that the
    // one set first is taken. "software component list" does not fit this one and falls to the
    // second, giving 6. The exact answer is set after both and still wins, so its place in the
    // order does not matter.
    host->setAnswerPattern("esxcli", "software vib get *", {5, "pattern one\n", ""});
    host->setAnswerPattern("esxcli", "software *", {6, "pattern two\n", ""});
    host->setAnswer("esxcli", {"software", "vib", "get", "-n", "nimo"}, {0, "exact\n", "note\n"});
    host->setDefaultAnswer("esxcli", {7, "", "default\n"});
    struct Case
    {
        const char* line;
        int exitCode;
        const char* out;
    };
    const Case cases[] = {
        {"esxcli software vib get -n nimo", 0, "exact\n"},
        {"esxcli software vib get -n other", 5, "pattern one\n"},
        {"esxcli software component list", 6, "pattern two\n"},
        {"esxcli system stats uptime get", 7, ""}, // the test's default beats the shipped table
    };
    for (const Case& c : cases)
    {
        CTestHost::Result r = host->shell(c.line);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.line;
        EXPECT_EQ(r.out, c.out) << c.line;
    }
    // The order of the redirections matters: standard error is first pointed at the captured
    // output, and only then is standard output thrown away. What is left is "note" alone; the
    // other way round both would be lost.
    EXPECT_EQ(host->shell("esxcli software vib get -n nimo 2>&1 >/dev/null").out, "note\n");
    // Setting the same command line again replaces its answer.
    host->setAnswer("esxcli", {"software", "vib", "get", "-n", "nimo"}, {2, "again\n", ""});
    EXPECT_EQ(host->shell("esxcli software vib get -n nimo").exitCode, 2);

    host->clearAnswers("esxcli");
    // Back to the host's own state: an hour and a little since it booted, in microseconds.
    const std::string uptime = host->shell("esxcli system stats uptime get").out;
    // An hour is 3,600,000,000 microseconds, which is ten digits, and the newline makes eleven
    // characters. The first four digits therefore accept values from 3,600,000,000 to
    // 3,600,999,999.
    EXPECT_EQ(uptime.substr(0, 4), "3600") << uptime;
    EXPECT_EQ(uptime.size(), 11u) << uptime;
}

TEST_F(StandIns, RecordEveryCallWithItsArguments)
{
    // The path holds a space, and since run() passes a list it must be recorded as one argument.
    // Only started is checked, because the exit code of the install does not matter here.
    ASSERT_TRUE(host->run({"esxcli", "software", "vib", "install", "-d", "/tmp/a dir/bundle.zip"}).started);
    // Covers calls with redirected output, inside a pipeline, by absolute path and without
    // arguments. The bare /usr/bin/esxcli must still be recorded, as an empty argument list.
    host->shell(
        "esxcli system stats uptime get > /dev/null; lspci -p | grep -q x; /usr/bin/esxcli; vmware -v");
    const auto calls = host->calls("esxcli");
    // The three are the install, the uptime query and the bare call, in the order they were made.
    // ASSERT stops the test here on a wrong count, before the indexing below could run past the
    // end.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{"software", "vib", "install", "-d", "/tmp/a dir/bundle.zip"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"system", "stats", "uptime", "get"}));
    EXPECT_TRUE(calls[2].empty());
    EXPECT_EQ(host->callLines("lspci"), std::vector<std::string>{"-p"});
    EXPECT_EQ(host->callLines("vmware"), std::vector<std::string>{"-v"});
    EXPECT_TRUE(host->calls("dmidecode").empty());
    host->clearCalls("esxcli");
    EXPECT_TRUE(host->calls("esxcli").empty());
}

TEST_F(StandIns, WinOverTheMachinesProgramsByNameAndPath)
{
    for (const char* name : {"esxcli", "vmware", "lspci", "dmidecode", "ps", "df", "mount", "umount", "rpm",
                             "reboot", "poweroff", "halt", "shutdown"})
    {
        const std::string n = name;
        // "command -v" prints what the search path finds for the name, and that file is searched
        // along with the four fixed paths. grep exits with 2 when it cannot read one of its files,
        // even if another matched, so a pass needs the name to exist in all four folders.
        CTestHost::Result r =
            host->shell("command -v " + n + " && grep -l 'wyn-sim stand-in' \"$(command -v " + n +
                        ")\" /bin/" + n + " /sbin/" + n + " /usr/bin/" + n + " /usr/sbin/" + n);
        EXPECT_TRUE(r.ok()) << name << "\n" << r.describe();
    }
    // The machine's own ps, df and mount are kept for the stand-ins that hand calls on.
    EXPECT_FALSE(host->shell("grep -q 'wyn-sim stand-in' /usr/lib/wyn-sim/real/ps").ok());
    // Installing again keeps them so.
    host->installStandIns();
    EXPECT_FALSE(host->shell("grep -q 'wyn-sim stand-in' /usr/lib/wyn-sim/real/mount").ok());
}

TEST_F(StandIns, PsListsEveryProcessOfTheHostInBothForms)
{
    // A service and an on-demand run of a program named wyn.
    ASSERT_TRUE(host->writeFile("/opt/wyn/bin/wyn", "#!/bin/sh\nwhile :; do sleep 0.05; done\n", 0755));
    // Both processes run the same script and differ only in their argument, which is how the full
    // listing tells them apart below.
    const int service = host->start({"/opt/wyn/bin/wyn", "/svc"});
    const int onDemand = host->start({"/opt/wyn/bin/wyn", "-status"});
    ASSERT_GT(service, 0);
    ASSERT_GT(onDemand, 0);
    // A copy of sleep under another name gives a long-lived process with that name, which the "ps
    // -fC wyn" listing must leave out.
    ASSERT_TRUE(host->shell("cp /bin/sleep /tmp/cvntarq_service_x64").ok());
    ASSERT_GT(host->start({"/tmp/cvntarq_service_x64", "600"}), 0);
    // Waits until the listing has three lines, the header and the two wyn processes, since a
    // started process may not show under its name at once. It tries 200 times with 0.05 seconds
    // between, about ten seconds, and then fails.
    ASSERT_TRUE(
        host->shell(
                "for i in $(seq 200); do [ $(ps -fC wyn | wc -l) -eq 3 ] && exit 0; sleep 0.05; done; exit 1")
            .ok());

    CTestHost::Result all = host->run({"ps"});
    ASSERT_TRUE(all.ok()) << all.describe();
    EXPECT_NE(all.out.find(" wyn-testhost-keeper\n"), std::string::npos)
        << all.out; // PID 1, not in the caller's session
    // The name has 19 characters, and Linux keeps only 15 as a process name, so the full text must
    // come from the command line.
    EXPECT_NE(all.out.find("/tmp/cvntarq_service_x64 600\n"), std::string::npos) << all.out;

    CTestHost::Result full = host->run({"ps", "-fC", "wyn"});
    ASSERT_TRUE(full.ok()) << full.describe();
    EXPECT_NE(full.out.find("/opt/wyn/bin/wyn /svc\n"), std::string::npos) << full.out;
    EXPECT_NE(full.out.find("/opt/wyn/bin/wyn -status\n"), std::string::npos) << full.out;
    EXPECT_EQ(full.out.find("cvntarq"), std::string::npos) << full.out;
}

TEST_F(StandIns, VirtualDvdIsPresentedAndAttached)
{
    CTestHost::DvdDrive physical;
    physical.name = "sr1";
    physical.vendor = "TSSTcorp";
    physical.model = "DVD-ROM SN-108DN";
    // The second drive is left at its defaults, which the checks below show to be sr0 with the
    // virtual drive's vendor and model. The names in the info file follow the order of this list,
    // so sr1 comes first.
    host->presentDvdDrives({physical, CTestHost::DvdDrive()});
    const std::string info = host->readFile("/proc/sys/dev/cdrom/info");
    EXPECT_NE(info.find("\ndrive name:\t\tsr1\tsr0\n"), std::string::npos) << info;
    // The vendor is padded with spaces to 8 characters and the model to 16, as in SCSI inquiry
    // data. "TSSTcorp" fills its 8 exactly and gets no padding.
    EXPECT_EQ(host->readFile("/sys/block/sr0/device/vendor"), "Nimo    \n");
    EXPECT_EQ(host->readFile("/sys/block/sr0/device/model"), "Virtual DVD-ROM \n");
    EXPECT_EQ(host->readFile("/sys/block/sr1/device/vendor"), "TSSTcorp\n");
    // Only inside: the machine's own /sys/block has no such drive.
    std::stringstream machineVendor;
    // Reads outside the test host. If the file does not exist, nothing is inserted and the text
    // stays empty, which also passes the check.
    machineVendor << std::ifstream("/sys/block/sr0/device/vendor").rdbuf();
    EXPECT_NE(machineVendor.str(), "Nimo    \n");
    host->presentDvdDrives({CTestHost::DvdDrive()}); // presented again: the earlier drives go
    EXPECT_FALSE(host->exists("/sys/block/sr1"));

    ASSERT_TRUE(host->writeFile("/srv/dvd/CVNWYN/bundle.txt", "on the medium\n"));
    // Ties the device to a folder whose content then appears at the mount point, so no real medium
    // is needed.
    host->setMountSource("/dev/sr0", "/srv/dvd");
    ASSERT_TRUE(host->makeDir("/media/cvnwynvmediaiso"));
    CTestHost::Result r = host->run({"mount", "/dev/sr0", "/media/cvnwynvmediaiso"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(host->readFile("/media/cvnwynvmediaiso/CVNWYN/bundle.txt"), "on the medium\n");
    EXPECT_FALSE(host->shell("touch /media/cvnwynvmediaiso/x").ok()); // a DVD is read-only
    ASSERT_TRUE(host->run({"umount", "/media/cvnwynvmediaiso"}).ok());
    EXPECT_FALSE(host->exists("/media/cvnwynvmediaiso/CVNWYN"));

    // An ISO "file" prepared as a folder is attached as it is.
    ASSERT_TRUE(host->writeFile("/var/tmp/wyn/image.iso/README", "iso\n"));
    ASSERT_TRUE(host->makeDir("/mnt/iso"));
    EXPECT_TRUE(host->run({"mount", "-o", "loop", "/var/tmp/wyn/image.iso", "/mnt/iso"}).ok());
    EXPECT_EQ(host->readFile("/mnt/iso/README"), "iso\n");

    struct Case
    {
        std::vector<std::string> args;
        const char* message;
    };
    ASSERT_TRUE(host->writeFile("/var/tmp/wyn/real.iso", "not a folder"));
    // Each case must end with 32, the status mount uses for a failed mount. In the last one
    // /dev/sr0 still has its source from above, so the missing mount point is the only cause.
    const Case failures[] = {
        {{"mount", "/dev/sr9", "/mnt/iso"}, "does not exist"},
        {{"mount", "-o", "loop", "/var/tmp/wyn/real.iso", "/mnt/iso"}, "unknown filesystem type 'iso9660'"},
        {{"mount", "/dev/sr0", "/no/mount/point"}, "mount point does not exist"},
    };
    for (const Case& c : failures)
    {
        r = host->run(c.args);
        EXPECT_EQ(r.exitCode, 32) << CTestHost::joinArgs(c.args);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Several mounts have been recorded by now, so only the first is compared; umount ran once, so
    // its whole list is.
    EXPECT_EQ(host->callLines("mount").front(), "/dev/sr0 /media/cvnwynvmediaiso");
    EXPECT_EQ(host->callLines("umount"), std::vector<std::string>{"/media/cvnwynvmediaiso"});
    // A test can make the mount fail outright.
    host->setAnswer("mount", {"/dev/sr0", "/media/cvnwynvmediaiso"}, {32, "", "mount: failed\n"});
    EXPECT_EQ(host->run({"mount", "/dev/sr0", "/media/cvnwynvmediaiso"}).exitCode, 32);
}
