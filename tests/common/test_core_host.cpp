// Host queries, media and mounting, the self-update decision and the pid file,
// tested inside a test host with the host-program stand-ins.

#include <gtest/gtest.h>

#include <time.h>

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "testhost.h"
#include "test_core_support.h"

namespace
{

// A file that cannot be opened reads as empty bytes, so a comparison with non-empty bytes also
// fails when the file is missing.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// The parent folders are made first, so a test can name a deep path such as
// /tmp/CVNTARQ/logs/a.log in one call. Truncating drops whatever the file held before.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

// The media tests start this same binary again inside their host, so they need its real path.
// readlink writes no terminating null, so the string is built from the returned length; a failure
// (-1) gives an empty string.
std::string selfExe()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

} // namespace

TEST(CoreHost, ControllerGenerationFromLspci)
{
    WYN_RUN_IN_TEST_HOST();
    // Starts from false, so the true expected below can only come from the call.
    CGlobal::g_isKyv10orHigher = false;
    CGlobal::isKyv10orHigher();
    EXPECT_TRUE(CGlobal::g_isKyv10orHigher) << "the stand-in's default controller line";

    // The flag is still true from the first query, so this answer shows that a call also clears
    // it.
    hostDefaultAnswer("lspci", 0, "00:00.0 Class 0600: 8086:1237\n00:1f.2 Class 0106: 8086:2922 8086:1100\n");
    CGlobal::isKyv10orHigher();
    EXPECT_FALSE(CGlobal::g_isKyv10orHigher);

    hostDefaultAnswer("lspci", 1, "");
    CGlobal::isKyv10orHigher();
    EXPECT_FALSE(CGlobal::g_isKyv10orHigher);
    CGlobal::g_isKyv10orHigher = true;
}

TEST(CoreHost, ServerGenerationFromTheProductName)
{
    WYN_RUN_IN_TEST_HOST();
    // The marker text shows whether a call wrote to its output: a failed lookup must leave it
    // alone.
    QString generation = "untouched";
    ASSERT_EQ(CGlobal::getSystemGeneration(generation), 0);
    EXPECT_EQ(generation, "Kyv10");

    // Only the product name line decides. In the second case Kyv12 stands on the version line
    // while the product is Gen9, so the result is 1 and the marker stays. The first case also
    // shows that the blank in "Kyv 11" is kept.
    struct Case
    {
        const char* output;
        int result;
        const char* generation;
    } const cases[] = {
        {"System Information\n\tManufacturer: Brennic\n\tProduct Name: Server Kyv 11\n\tVersion: 1\n", 0,
         "Kyv 11"},
        {"System Information\n\tProduct Name: Server Gen9\n\tVersion: Kyv12\n", 1, "untouched"},
        {"System Information\n\tManufacturer: Brennic\n", 1, "untouched"},
    };
    for (const Case& c : cases)
    {
        hostDefaultAnswer("dmidecode", 0, c.output);
        generation = "untouched";
        EXPECT_EQ(CGlobal::getSystemGeneration(generation), c.result) << c.output;
        EXPECT_EQ(generation, c.generation) << c.output;
    }
    // The calls add up over the test, so value(0) is the one made by the first lookup, before the
    // table. With no call at all it would give an empty string and fail the check without a crash.
    EXPECT_EQ(hostCalls("dmidecode").value(0), "-t 1");
}

TEST(CoreHost, HostBootUptimeFromTheHostsQuery)
{
    WYN_RUN_IN_TEST_HOST();
    CRunLogFixture run;
    const QString uptimeFile = QDir(run.workDir()).absoluteFilePath("uptime.txt");

    // The host counts uptime in microseconds: 3600000000 / 1000000 = 3600 seconds.
    hostDefaultAnswer("esxcli", 0, "3600000000\n");
    CGlobal::HostBoot boot;
    ASSERT_TRUE(CGlobal::getHostBoot(boot));
    EXPECT_EQ(boot.uptimeSeconds, 3600);
    EXPECT_TRUE(QFile::exists(uptimeFile)) << "the file stays in the work folder";
    EXPECT_TRUE(run.logText().contains("Executing the command esxcli system stats uptime get > " +
                                       uptimeFile + " 2>&1"));
    // The log shows the whole shell line, but the program itself sees only its own arguments, as
    // the shell takes the redirection away.
    EXPECT_EQ(hostCalls("esxcli").value(0), "system stats uptime get");

    // Less than a second of uptime is no boot to compare with; boot is left as it was.
    hostDefaultAnswer("esxcli", 0, "999999\n");
    EXPECT_FALSE(CGlobal::getHostBoot(boot));
    EXPECT_EQ(boot.uptimeSeconds, 3600);

    hostDefaultAnswer("esxcli", 1, "", "error\n");
    EXPECT_FALSE(CGlobal::getHostBoot(boot));
    EXPECT_EQ(boot.uptimeSeconds, 3600);
    EXPECT_TRUE(run.logText().contains("system call failed to execute esxcli system stats uptime get"));
}

// The boot as the host shows it, none of it from the wall clock: the uptime, the monotonic clock
// beside it, and the kernel's boot identity (the test host's own).
TEST(CoreHost, HostBootFromTheUptimeTheMonotonicClockAndTheBootIdentity)
{
    WYN_RUN_IN_TEST_HOST();
    CRunLogFixture run;
    hostDefaultAnswer("esxcli", 0, "3600000000\n");
    CGlobal::HostBoot boot;
    ASSERT_TRUE(CGlobal::getHostBoot(boot));
    EXPECT_EQ(boot.uptimeSeconds, 3600);
    // Read after getHostBoot took its own reading, so the difference cannot be negative. The 30
    // seconds leave room for a slow machine.
    struct timespec now = {};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
    EXPECT_LE(now.tv_sec - boot.monotonicSeconds, 30);
    EXPECT_GE(now.tv_sec - boot.monotonicSeconds, 0);
    QFile idFile("/proc/sys/kernel/random/boot_id");
    ASSERT_TRUE(idFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(boot.id, QString::fromLatin1(idFile.readAll()).trimmed());
    // The kernel gives the identity as UUID text: 32 hex digits and 4 hyphens make 36 characters,
    // once the line end is trimmed.
    EXPECT_EQ(boot.id.size(), 36) << boot.id.toStdString();

    // No uptime: nothing is known of the boot.
    const CGlobal::HostBoot before = boot;
    // Both answers come to 0 whole seconds (999999 / 1000000 rounds down to 0), and boot must keep
    // the values of the good query.
    for (const char* answer : {"999999\n", "0\n"})
    {
        hostDefaultAnswer("esxcli", 0, answer);
        EXPECT_FALSE(CGlobal::getHostBoot(boot)) << answer;
        EXPECT_EQ(boot.uptimeSeconds, before.uptimeSeconds);
    }
    hostDefaultAnswer("esxcli", 1, "", "error\n");
    EXPECT_FALSE(CGlobal::getHostBoot(boot));
    EXPECT_EQ(boot.id, before.id);
}

TEST(CoreHost, OperatingSystemAndDriverPackage)
{
    WYN_RUN_IN_TEST_HOST();
    QString name, version = "untouched";
    ASSERT_TRUE(CGlobal::getOSDetails(name, version));
    EXPECT_EQ(name, "VMware ESXi");
    EXPECT_EQ(version, "7.0.3");
    EXPECT_FALSE(QFile::exists("/tmp/output.txt")) << "read through a pipe";

    // The command succeeds here but prints nothing: an exit status of 0 alone is not enough for an
    // answer.
    hostDefaultAnswer("vmware", 0, "");
    version = "untouched";
    EXPECT_FALSE(CGlobal::getOSDetails(name, version));
    EXPECT_EQ(version, "untouched");

    EXPECT_TRUE(CGlobal::isVESKDriverAvailable());
    EXPECT_EQ(hostCalls("esxcli").value(0), "software vib get -n nimo");
    // The package query now exits with 1, which must read as no driver.
    hostDefaultAnswer("esxcli", 1, "", "[NoMatchError]\n");
    EXPECT_FALSE(CGlobal::isVESKDriverAvailable());
}

TEST(CoreHost, SelfUpdateDecision)
{
    WYN_RUN_IN_TEST_HOST();
    // The rpm answer is the version on one line and the release on the next. A rewrite needs the
    // same version and a higher build in the package: 20 against 15 says yes, 20 against 20 or 25
    // says no. 2.8.0 against 2.7.1 says no although its build 20 is above 15. A tail such as .el7
    // does not count in the comparison.
    struct Case
    {
        const char* package;
        const char* release;
        bool rewrite;
    } const cases[] = {
        {"/stage/wyn-2.7.1-20.linux.x86_64.rpm", "15.el7", true},
        {"/stage/wyn-2.7.1-20.linux.x86_64.rpm", "20.el7", false},
        {"/stage/wyn-2.7.1-20.linux.x86_64.rpm", "25", false},
        {"/stage/wyn-2.8.0-20.linux.x86_64.rpm", "15", false},
    };
    for (const Case& c : cases)
    {
        hostDefaultAnswer("rpm", 0, QByteArray("2.7.1\n") + c.release + "\n");
        EXPECT_EQ(CGlobal::isWYNRewriteRequested(c.package), c.rewrite) << c.package << " " << c.release;
    }

    // Each call decides from the package and the installed build as they are
    // then: the service stages more than once in its life.
    const struct
    {
        const char* package;
        const char* installed;
        bool rewrite;
    } sequence[] = {
        {"/stage/wyn-2.7.1-20.linux.x86_64.rpm", "2.7.1\n10\n", true},
        {"/stage/wyn-2.7.1-5.linux.x86_64.rpm", "2.7.1\n10\n", false},  // a lower build after a higher
        {"/stage/wyn-2.7.1-20.linux.x86_64.rpm", "2.7.1\n10\n", true},  // and a higher after a lower
        {"/stage/wyn-2.7.1-20.linux.x86_64.rpm", "2.7.1\n30\n", false}, // the installed build moved on
    };
    for (const auto& c : sequence)
    {
        hostDefaultAnswer("rpm", 0, c.installed);
        // The record of calls grows through the whole test, so each round compares with the count
        // taken just before its own call.
        const int before = hostCalls("rpm").size();
        EXPECT_EQ(CGlobal::isWYNRewriteRequested(c.package), c.rewrite) << c.package << " " << c.installed;
        ASSERT_EQ(hostCalls("rpm").size(), before + 1) << "the installed build is asked every time";
        EXPECT_TRUE(hostCalls("rpm").last().startsWith("-q --queryformat "))
            << hostCalls("rpm").last().toStdString();
        EXPECT_TRUE(hostCalls("rpm").last().endsWith(" wyn"));
    }

    // A failed query says no, and the next call asks again.
    hostDefaultAnswer("rpm", 1, "package wyn is not installed\n");
    // The package is given here as a bare file name, without the /stage folder of the cases above;
    // the last check shows that such a name is enough for a yes.
    EXPECT_FALSE(CGlobal::isWYNRewriteRequested("wyn-2.7.1-20.linux.x86_64.rpm"));
    hostDefaultAnswer("rpm", 0, "2.7.1\n15\n");
    EXPECT_TRUE(CGlobal::isWYNRewriteRequested("wyn-2.7.1-20.linux.x86_64.rpm"));
}

TEST(CoreHost, PidFileAndVersionedFolder)
{
    WYN_RUN_IN_TEST_HOST();
    // The old content is longer than any process id, so a write that did not cut the file first
    // would leave digits behind and fail the exact comparison below.
    writeBytes("/var/run/wynd.pid", "123456789012\n");
    ASSERT_TRUE(CGlobal::writeLinuxServicePidToFile());
    EXPECT_EQ(fileBytes("/var/run/wynd.pid"), QByteArray::number(getpid()));
    int pid = 0;
    ASSERT_TRUE(CGlobal::readLinuxServicePidFile(pid));
    EXPECT_EQ(pid, getpid());
    CGlobal::deleteLinuxServicePidFile();
    EXPECT_FALSE(QFile::exists("/var/run/wynd.pid"));
    EXPECT_FALSE(CGlobal::readLinuxServicePidFile(pid));

    // The program folder is global state, so it is put back at the end. Only EXPECT checks stand
    // in between: a failed ASSERT would leave the function before the restore.
    const QDir saved = CGlobal::g_wynBinDir;
    QDir().mkpath("/opt/wyn/bin");
    CGlobal::g_wynBinDir = QDir("/opt/wyn/bin");
    EXPECT_EQ(CGlobal::setJsonFilesPath(), 0);
    // The versioned folder is made beside the program folder, not in it: /opt/wyn/bin leads to
    // /opt/wyn/2_7_1_0.
    EXPECT_TRUE(QFileInfo("/opt/wyn/2_7_1_0").isDir());
    CGlobal::g_wynBinDir = saved;
}

TEST(CoreHost, EngineTempFolderLinkIsNotFollowed)
{
    WYN_RUN_IN_TEST_HOST();
    // /etc/passwd is the witness. If the call went through the link planted below, the file would
    // be gone or its mode could differ, and the second stat or the mode comparison would show it.
    struct stat before;
    ASSERT_EQ(::stat("/etc/passwd", &before), 0);
    ASSERT_EQ(::symlink("/etc", "/tmp/CVNTARQ"), 0);
    EXPECT_TRUE(CGlobal::removeCvntarqDir(true));
    struct stat after;
    ASSERT_EQ(::stat("/etc/passwd", &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(QFileInfo("/tmp/CVNTARQ").isSymLink());

    // A real folder with a file two levels down, so the removal has to take the whole tree.
    writeBytes("/tmp/CVNTARQ/logs/a.log", "x");
    EXPECT_TRUE(CGlobal::removeCvntarqDir(false));
    EXPECT_FALSE(QFileInfo::exists("/tmp/CVNTARQ"));
    EXPECT_TRUE(CGlobal::removeCvntarqDir(false)) << "nothing to remove";
}

// ---------------------------------------------------------------- virtual media

// Runs the DISABLED_ media checks below inside a host whose drives the test presents.
TEST(CoreMedia, VirtualDvdDrives)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    CTestHost::DvdDrive sr1;
    sr1.name = "sr1";
    sr1.vendor = "Nimo";
    sr1.model = "Virtual DVD-ROM 2";
    CTestHost::DvdDrive sr0;
    sr0.name = "sr0";
    sr0.vendor = "BMC";
    sr0.model = "Virtual DVD-ROM";
    // The order matters: the inner test expects the names back as sr1, sr0, just as they are
    // presented here.
    host.presentDvdDrives({sr1, sr0});
    ASSERT_TRUE(host.makeDir("/srv/bundle"));
    ASSERT_TRUE(host.writeFile("/srv/bundle/bundle.xpk", "xpk"));
    // Mounting /dev/sr0 in this host shows the content of /srv/bundle, which is how the inner test
    // can read bundle.xpk through the mount point.
    host.setMountSource("/dev/sr0", "/srv/bundle");
    CTestHost::RunOptions options;
    options.inheritEnvironment = true;
    // The inner test skips itself unless this variable is set and it runs inside a host.
    options.env["WYN_CORE_MEDIA_INNER"] = "1";
    // The dot in the filter keeps CoreMediaInner2 out, and without colour the summary line can be
    // searched as plain text.
    const CTestHost::Result r = host.run(
        {selfExe(), "--gtest_filter=CoreMediaInner.*", "--gtest_also_run_disabled_tests", "--gtest_color=no"},
        options);
    EXPECT_TRUE(r.ok()) << r.describe();
    // The exit status is also 0 when the filter matches nothing or the inner test skips itself, so
    // the count of passed tests has to be checked too.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    const std::vector<std::string> mounts = host.callLines("mount");
    ASSERT_FALSE(mounts.empty());
    EXPECT_EQ(mounts.front(), "/dev/sr0 /media/cvnwynvmediaiso");
}

TEST(CoreMediaInner, DISABLED_ListRecogniseMountUnmount)
{
    if (!CTestHost::insideHost() || qgetenv("WYN_CORE_MEDIA_INNER").isEmpty())
        GTEST_SKIP() << "run by CoreMedia.VirtualDvdDrives inside its host";
    CRunLogFixture run;
    // The old entry must be gone afterwards: the list is replaced, not added to.
    QStringList devices = {"old"};
    CGlobal::getCDROMDevicesOnLinux(devices);
    ASSERT_EQ(devices, QStringList({"sr1", "sr0"}));

    // The name is passed by reference. A match rewrites it to the device path, sr0 to /dev/sr0,
    // while a drive that does not match keeps its name. Vendor Nimo does not help sr1, whose model
    // ends in 2, and sr0 matches with vendor BMC.
    QString device = "sr1";
    EXPECT_EQ(CGlobal::isVMediaDevice(device), 1) << "model text differs";
    EXPECT_EQ(device, "sr1");
    EXPECT_TRUE(run.logText().contains("Mounted devices does not match Nimo virtual media"));
    device = "sr0";
    ASSERT_EQ(CGlobal::isVMediaDevice(device), 0);
    EXPECT_EQ(device, "/dev/sr0");
    device = "sr7";
    EXPECT_EQ(CGlobal::isVMediaDevice(device), 1) << "no identity files";

    ASSERT_EQ(CGlobal::mountNewDeviceOnLinux("/dev/sr0"), 0);
    EXPECT_EQ(fileBytes("/media/cvnwynvmediaiso/bundle.xpk"), "xpk");
    EXPECT_TRUE(run.logText().contains(
        "Mounting virtual media using command [mount /dev/sr0 /media/cvnwynvmediaiso]"));
    // Unmounting also removes the mount point, so the mount below starts without the folder.
    ASSERT_TRUE(CGlobal::unMountNewDeviceOnLinux("/media/cvnwynvmediaiso"));
    EXPECT_FALSE(QFileInfo::exists("/media/cvnwynvmediaiso"));

    // No source was set for sr9, so mount fails; 32 is its exit status for a failed mount.
    EXPECT_EQ(CGlobal::mountNewDeviceOnLinux("/dev/sr9"), 1);
    EXPECT_FALSE(QFileInfo::exists("/media/cvnwynvmediaiso")) << "a failed mount leaves no mount point";
    EXPECT_TRUE(run.logText().contains("Mount command failed with status [32]"));

    // A plain folder made by hand, with no mount on it: the unmount must report failure and leave
    // the folder, which the test then removes itself.
    QDir().mkpath("/media/cvnwynvmediaiso");
    EXPECT_FALSE(CGlobal::unMountNewDeviceOnLinux("/media/cvnwynvmediaiso")) << "nothing mounted there";
    EXPECT_TRUE(QFileInfo("/media/cvnwynvmediaiso").isDir());
    QDir().rmdir("/media/cvnwynvmediaiso");

    ASSERT_EQ(CGlobal::mountISOInLinux("/srv/bundle", "/mnt/iso"), 0);
    EXPECT_EQ(fileBytes("/mnt/iso/bundle.xpk"), "xpk");
    // The source does not exist, so the call must fail and leave no /mnt/iso2 behind.
    EXPECT_EQ(CGlobal::mountISOInLinux("/srv/none.iso", "/mnt/iso2"), 1);
    EXPECT_FALSE(QFileInfo::exists("/mnt/iso2"));
}

TEST(CoreMedia, EmptyDriveLineGivesOneEmptyName)
{
    WYN_REQUIRE_TEST_HOST();
    CTestHost host;
    host.presentDvdDrives({});
    CTestHost::RunOptions options;
    options.inheritEnvironment = true;
    options.env["WYN_CORE_MEDIA_INNER"] = "1";
    const CTestHost::Result r = host.run({selfExe(), "--gtest_filter=CoreMediaInner2.*",
                                          "--gtest_also_run_disabled_tests", "--gtest_color=no"},
                                         options);
    EXPECT_TRUE(r.ok()) << r.describe();
    // As in VirtualDvdDrives, a skipped inner test would exit with 0 too, so the count of passed
    // tests is what proves that it ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Disabled, as CoreMediaInner's: it reads the drives of the host that
// CoreMedia.EmptyDriveLineGivesOneEmptyName presents (none), which only that
// test's host has; that test runs it there. Run anywhere else it would read the
// machine's own drives.
TEST(CoreMediaInner2, DISABLED_NoDrives)
{
    if (!CTestHost::insideHost() || qgetenv("WYN_CORE_MEDIA_INNER").isEmpty())
        GTEST_SKIP() << "run by CoreMedia.EmptyDriveLineGivesOneEmptyName inside its host";
    // The drive list names no drive: one empty name, which is no virtual drive.
    QStringList devices = {"old"};
    CGlobal::getCDROMDevicesOnLinux(devices);
    ASSERT_EQ(devices, QStringList({""}));
    QString device = devices.first();
    EXPECT_EQ(CGlobal::isVMediaDevice(device), 1);
    EXPECT_EQ(device, "") << "a name that is no drive stays as it was";
    // A host without the drive list at all: the list given stays as it was.
    ASSERT_TRUE(QFile::remove("/proc/sys/dev/cdrom/info"));
    devices = QStringList({"old"});
    CGlobal::getCDROMDevicesOnLinux(devices);
    EXPECT_EQ(devices, QStringList({"old"}));
}
