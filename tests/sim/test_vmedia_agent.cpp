// The agent's own host calls (CD-ROM list, virtual-device check, mount, mount table, unmount)
// against a DVD that nimo-sim fetched and presented: the road the stage command takes.
#include "test_vmedia_support.h"

#include "global.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace
{

const char* const kDvd = "/redfish/v1/Managers/1/VirtualMedia/2";

std::string fileText(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened gives an empty string, so a failed mount shows up as a text
    // mismatch in the caller.
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// Without arguments mount prints the table of mounted file systems. If the program cannot be
// started the result is empty, and the search through it finds nothing.
std::string mountTable()
{
    QProcess p;
    p.start(QStringLiteral("mount"), QStringList());
    p.waitForFinished();
    return p.readAllStandardOutput().toStdString();
}

TEST(VMediaAgent, TheAgentsHostCallsFindMountAndUnmountThePresentedDvd)
{
    WYN_RUN_IN_TEST_HOST();
    std::string why;
    if (!CNimoSim::available(&why) || !vmediatest::toolsThere(why))
        GTEST_SKIP() << why;
    const std::string dir = nimotest::tempDir("vmedia-agent");
    const std::string iso = vmediatest::makeIso(dir, {{"packages/bp001.xml", "<version value=\"1\"/>"}});
    ASSERT_FALSE(iso.empty());
    // Declared before the simulator, so it is destroyed after it, and the image can be served as
    // long as the simulator lives.
    CImageServer server;
    server.serveFile("/bundle.iso", iso);
    CNimoSim sim;
    CNimoSim::Options o;
    o.stateDir = "/var/lib/nimo-sim";
    // Port 0 leaves the choice of a free port to the system; the requests below ask httpsPort()
    // for the actual one.
    o.httpsPort = 0;
    std::string err;
    ASSERT_TRUE(sim.start(o, &err)) << err; // inside this host: its media appear here

    // The list is taken before the insert too, so that sr0 can be shown to come from the PATCH
    // request.
    QStringList before;
    CGlobal::getCDROMDevicesOnLinux(before);
    ASSERT_EQ(vmediatest::request(sim.httpsPort(), "PATCH", kDvd,
                                  vmediatest::insertBody(server.httpsUrl("/bundle.iso")))
                  .status,
              200);
    QStringList after;
    CGlobal::getCDROMDevicesOnLinux(after);
    ASSERT_EQ(after, QStringList{"sr0"});
    EXPECT_FALSE(before.contains("sr0"));
    // Goes in as a bare name and comes back as a device path, which the mount call below then
    // uses.
    QString device = "sr0";
    ASSERT_EQ(CGlobal::isVMediaDevice(device), 0) << "vendor Nimo, model Virtual DVD-ROM";
    EXPECT_EQ(device, "/dev/sr0");

    ASSERT_EQ(CGlobal::mountNewDeviceOnLinux(device), 0);
    EXPECT_EQ(fileText("/media/cvnwynvmediaiso/packages/bp001.xml"), "<version value=\"1\"/>");
    // The mount table as the mounter splits it: the third field is the mount point.
    bool listed = false;
    // A line reads "/dev/sr0 on /media/cvnwynvmediaiso type ...", so index 2 is the mount point.
    // value() gives an empty string for lines with fewer fields, such as the empty one after the
    // last newline.
    for (const QString& line : QString::fromStdString(mountTable()).split('\n'))
        listed =
            listed || (line.split(' ').value(2) == "/media/cvnwynvmediaiso" && line.startsWith("/dev/sr0 "));
    EXPECT_TRUE(listed) << mountTable();
    ASSERT_TRUE(CGlobal::unMountNewDeviceOnLinux("/media/cvnwynvmediaiso"));
    // Unmounting must also remove the mount point folder, not just empty it.
    EXPECT_FALSE(QFileInfo::exists("/media/cvnwynvmediaiso"));

    // A null image ejects the medium, after which the drive must be gone from the list as well.
    ASSERT_EQ(vmediatest::request(sim.httpsPort(), "PATCH", kDvd, R"({"Image":null})").status, 200);
    QStringList gone;
    CGlobal::getCDROMDevicesOnLinux(gone);
    EXPECT_FALSE(gone.contains("sr0"));
    EXPECT_EQ(CGlobal::mountNewDeviceOnLinux("/dev/sr0"), 1) << "an ejected drive does not mount";
    sim.stop();
    QDir(QString::fromStdString(dir)).removeRecursively();
}

} // namespace
