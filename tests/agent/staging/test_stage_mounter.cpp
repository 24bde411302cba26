// The ISO mounter over the scripted controller, in a test host whose CD-ROM
// list, drive files and mount table the test changes the way the host changes
// them when the controller's image arrives; and the virtual floppy lookup.
#include "test_stage_util.h"

#include "isomounter.h"

#include <chrono>
#include <functional>
#include <thread>

using namespace stagetest;

namespace
{
const QString kManagers = QStringLiteral("/redfish/v1/Managers/");
const QString kDvd = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");
const QString kFloppy = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/1/");
const QString kImage = QStringLiteral("/var/tmp/mounter/image");

class MounterTest : public StageTest
{
protected:
    void startMedia()
    {
        start();
        script->page(kManagers, "{\"Members\":[{\"@odata.id\":\"/redfish/v1/Managers/1/\"}]}");
        script->page("/redfish/v1/Managers/1/",
                     "{\"VirtualMedia\":{\"@odata.id\":\"/redfish/v1/Managers/1/VirtualMedia/\"}}");
        script->page("/redfish/v1/Managers/1/VirtualMedia/", "{\"Members\":[{\"@odata.id\":\"" +
                                                                 kFloppy.toUtf8() + "\"},{\"@odata.id\":\"" +
                                                                 kDvd.toUtf8() + "\"}]}");
        script->page(kFloppy, "{\"MediaTypes\":[\"Floppy\",\"USBStick\"],\"Inserted\":false}");
        script->page(kDvd, "{\"MediaTypes\":[\"CD\",\"DVD\"],\"Inserted\":false}");
        // The host's drive list and drive files, as the host would keep them.
        ASSERT_EQ(
            std::system("mount -t tmpfs none /proc/sys/dev && mkdir -p /proc/sys/dev/cdrom && "
                        "echo 'drive name:' > /proc/sys/dev/cdrom/info && mount -t tmpfs none /sys/block"),
            0);
        touch(kImage + "/packages/bp1.xml");
    }

    // Runs change() once the mounter waits for the host to see the image.
    void whenInserted(std::function<void()> change)
    {
        waiter = std::thread(
            [this, change]()
            {
                for (int i = 0; i < 200 && !log().has("Waiting 15s for the OS to detect the mounted device");
                     ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                change();
            });
    }
    void TearDown() override
    {
        if (waiter.joinable())
            waiter.join();
        StageTest::TearDown();
    }

    static void presentDrive(const QString& name, const QString& vendor)
    {
        touch("/proc/sys/dev/cdrom/info", ("drive name:\t" + name + "\n").toUtf8());
        touch("/sys/block/" + name + "/device/vendor", vendor.toUtf8() + "\n");
        touch("/sys/block/" + name + "/device/model", "Virtual DVD-ROM\n");
        // The mount stand-in attaches the image folder for the device.
        touch("/etc/wyn-sim/mount/" + name, ("/dev/" + name + "\n" + kImage + "\n").toUtf8());
    }

    int ejects(const QString& drive = kDvd) const
    {
        int n = 0;
        for (const FakeCall& call : script->callsOf(REST_PATCH))
            if (call.uri == drive && call.payload.contains("null"))
                ++n;
        return n;
    }
    // The host mounts a drive by itself: /dev/NAME at /media/NAME.
    static void hostMounts(const QString& name)
    {
        ASSERT_EQ(
            std::system(("mkdir -p /media/" + name + " && mount -t tmpfs /dev/" + name + " /media/" + name)
                            .toUtf8()
                            .constData()),
            0);
    }

    // appears: a mount point the host makes while the mounter waits, which
    // does not locate the image: it is ejected.
    void expectNotLocated(const QString& mediaType, const QString& drive, const QString& appears)
    {
        startMedia();
        script->reply(REST_PATCH, drive, 0);
        whenInserted([appears] { hostMounts(appears); });
        CISOMounter mounter(*adapter, waits);
        QStringList points;
        EXPECT_EQ(mounter.mountISO("http://h/image", points, mediaType), 1);
        EXPECT_TRUE(points.isEmpty()) << points.join(' ').toStdString();
        EXPECT_TRUE(log().has("No new Virtual DVD-ROM devices are created"));
        EXPECT_EQ(ejects(drive), 1);
    }

    CISOMounter::Waits waits{1500, 300};
    std::thread waiter;
};
} // namespace

TEST(StageMounter, MountPointsOfAMountTable)
{
    const QString table = "/dev/sda1 on / type ext4 (rw)\r\n"
                          "\n"
                          "short line\n"
                          "/dev/usb0 on /media/usb0 type fuse.vfat (ro)\n"
                          "dev on  /x type y\n"
                          "usbfs on /proc/bus/usb type usbfs (rw)\n";
    EXPECT_EQ(CISOMounter::mountPointsOfTable(table, false),
              QStringList({"/", "/media/usb0", "/proc/bus/usb"}));
    EXPECT_EQ(CISOMounter::mountPointsOfTable(table, true), QStringList({"/media/usb0", "/proc/bus/usb"}));

    // Only the device or the mount point names the USB floppy, and a user's own mount is none.
    const QString others =
        "/dev/sdb1 on /srv/notes type ext4 (rw,comment=usb)\n"
        "stick on /home/u/usb type fuse.sshfs (rw,nosuid,nodev,user_id=1000,group_id=1000)\n"
        "/dev/usb1 on /media/usb1 type fuse.fusefat (ro,user_id=0,group_id=0)\n"
        "/dev/disk/by-id/usb-Nimo_Floppy on /mnt/floppy type vfat (ro)\n";
    EXPECT_EQ(CISOMounter::mountPointsOfTable(others, true), QStringList({"/media/usb1", "/mnt/floppy"}));
}

TEST_F(MounterTest, BusyAndFailedInsertsLeaveNothingInserted)
{
    WYN_RUN_IN_TEST_HOST();
    startMedia();
    CISOMounter mounter(*adapter, waits);
    QStringList points{"stale"};
    // The busy answer ends the insert's attempts at once: one refused PATCH.
    script->replyTimes(1, REST_PATCH, kDvd, 20,
                       "{\"error\":\"Maximum number of connections are already established\"}");
    EXPECT_EQ(mounter.mountISO("http://h/b.iso", points, "DVD"), 28);
    EXPECT_TRUE(points.isEmpty());
    script->replyTimes(5, REST_PATCH, kDvd, 17);
    EXPECT_EQ(mounter.mountISO("http://h/b.iso", points, "DVD"), 1);
    EXPECT_EQ(ejects(), 0);
}

TEST_F(MounterTest, NoNewDriveIsEjected)
{
    WYN_RUN_IN_TEST_HOST();
    startMedia();
    script->reply(REST_PATCH, kDvd, 0);
    CISOMounter mounter(*adapter, waits);
    QStringList points;
    EXPECT_EQ(mounter.mountISO("http://h/b.iso", points, "DVD"), 1);
    EXPECT_TRUE(log().has("No new Virtual DVD-ROM devices are created"));
    EXPECT_EQ(ejects(), 1);
}

TEST_F(MounterTest, AForeignDriveIsNotMountedAndTheImageGoes)
{
    WYN_RUN_IN_TEST_HOST();
    startMedia();
    script->reply(REST_PATCH, kDvd, 0);
    whenInserted([] { presentDrive("sr0", "Generic"); });
    CISOMounter mounter(*adapter, waits);
    QStringList points;
    EXPECT_EQ(mounter.mountISO("http://h/b.iso", points, "DVD"), 1);
    EXPECT_TRUE(log().has("Device sr0 is not an Nimo virtual device"));
    EXPECT_FALSE(mounter.isMountedByAgent());
    EXPECT_EQ(ejects(), 1);
}

TEST_F(MounterTest, TheControllersDriveIsMountedAtTheFixedPointAndUnmountedAgain)
{
    WYN_RUN_IN_TEST_HOST();
    startMedia();
    script->reply(REST_PATCH, kDvd, 0);
    whenInserted([] { presentDrive("sr0", "Nimo"); });
    CISOMounter mounter(*adapter, waits);
    QStringList points;
    ASSERT_EQ(mounter.mountISO("http://h/b.iso", points, "DVD"), 0) << log().text().toStdString();
    EXPECT_EQ(points, QStringList({CISOMounter::kFixedMountPoint}));
    EXPECT_TRUE(mounter.isMountedByAgent());
    EXPECT_TRUE(QFileInfo::exists(CISOMounter::kFixedMountPoint + "/packages/bp1.xml"));

    EXPECT_EQ(mounter.disMount("DVD"), 0);
    EXPECT_FALSE(QFileInfo::exists(CISOMounter::kFixedMountPoint));
    EXPECT_EQ(ejects(), 1);
}

TEST_F(MounterTest, AMountTheHostMadeItselfIsTaken)
{
    WYN_RUN_IN_TEST_HOST();
    startMedia();
    script->reply(REST_PATCH, kDvd, 0);
    whenInserted(
        []
        {
            presentDrive("sr0", "Nimo");
            hostMounts("sr0");
            touch("/media/sr0/packages/bp1.xml");
        });
    CISOMounter mounter(*adapter, waits);
    QStringList points;
    ASSERT_EQ(mounter.mountISO("http://h/b.iso", points, "DVD"), 0) << log().text().toStdString();
    EXPECT_EQ(points, QStringList({"/media/sr0"}));
    EXPECT_FALSE(mounter.isMountedByAgent());
    EXPECT_EQ(mounter.disMount("DVD"), 0);
    EXPECT_TRUE(QFileInfo::exists("/media/sr0/packages")) << "the host's own mount is the host's";
}

// While the agent waits for the controller's DVD, a user mounts her own image (FUSE, allow_other),
// even under the controller's device name, or root mounts a folder that is no device of the
// controller's: neither is the bundle; the controller's device, mounted at the agent's own mount
// point, is.
TEST_F(MounterTest, NoOtherMountIsTheBundle)
{
    WYN_RUN_IN_TEST_HOST();
    startMedia();
    // The user's FUSE device, opened as on a host where users may mount (bound in this host only).
    ASSERT_EQ(std::system("mknod -m 666 /tmp/fuse-dev c 10 229 && mount --bind /tmp/fuse-dev /dev/fuse"), 0);
    ASSERT_EQ(std::system(
                  "echo user_allow_other > /etc/fuse.conf && mkdir -p /tmp/alice/tree/packages /tmp/alice/m "
                  "&& echo alice > /tmp/alice/tree/packages/bp1.xml && "
                  "xorriso -abort_on FAILURE -as mkisofs -quiet -r -o /tmp/alice/alice.iso /tmp/alice/tree "
                  ">/dev/null 2>&1 && chown -R 1000:1000 /tmp/alice"),
              0);
    script->reply(REST_PATCH, kDvd, 0);
    whenInserted(
        []
        {
            presentDrive("sr0", "Nimo");
            ASSERT_EQ(std::system("setpriv --reuid=1000 --regid=1000 --clear-groups fuseiso -n "
                                  "/tmp/alice/alice.iso /tmp/alice/m -o allow_other,ro,fsname=/dev/sr0"),
                      0);
            // A folder root binds is no device of the controller's either.
            std::system("mkdir -p /media/osdvd && mount --bind /var/tmp/mounter/image /media/osdvd");
        });
    CISOMounter mounter(*adapter, waits);
    QStringList points;
    ASSERT_EQ(mounter.mountISO("http://h/b.iso", points, "DVD"), 0) << log().text().toStdString();
    EXPECT_EQ(points, QStringList({CISOMounter::kFixedMountPoint}));
    EXPECT_TRUE(mounter.isMountedByAgent());
    EXPECT_TRUE(log().has("The mount of /dev/sr0 at /tmp/alice/m is another account's and is not read"))
        << log().text().toStdString();
    EXPECT_EQ(mounter.disMount("DVD"), 0);
    std::system("umount /tmp/alice/m; umount /media/osdvd; umount /dev/fuse");
}

TEST(StageMounter, VirtualFloppyLookup)
{
    WYN_RUN_IN_TEST_HOST();
    const QString base = QStringLiteral("/var/tmp/floppy");
    touch(base + "/first/other.txt");
    touch(base + "/second/InstallSet.JSON");
    touch(base + "/third/installset.json");
    touch(base + "/folder/installset.json/x");
    touch(base + "/hidden/.installset.json");
    struct Case
    {
        QStringList candidates;
        QString found;
    } cases[] = {
        {{base + "/first", base + "/second", base + "/third"}, base + "/second"},
        {{base + "/third", base + "/second"}, base + "/third"},
        {{base + "/folder", base + "/hidden", base + "/missing"}, QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CISOMounter::findCorrectFloppyMountPath(c.candidates, {"installset.json"}), c.found);

    // The host's mount table: only the lines that mention usb are candidates.
    const QString cwd = QDir::currentPath();
    const QStringList before = entries(cwd);
    QString path;
    EXPECT_FALSE(CISOMounter::findFloppyMountedPath(path, {"installset.json"}));
    EXPECT_TRUE(path.isEmpty());
    ASSERT_EQ(std::system("mkdir -p /media/usb0 /media/usb1 && mount -t tmpfs usbfloppy0 /media/usb0 && "
                          "mount -t tmpfs usbfloppy1 /media/usb1 && echo x > /media/usb1/installset.json"),
              0);
    EXPECT_TRUE(CISOMounter::findFloppyMountedPath(path, {"installset.json"}));
    EXPECT_EQ(path, "/media/usb1");
    EXPECT_TRUE(CISOMounter::findFloppyMountedPath(path, {"nothing.sig"}));
    EXPECT_TRUE(path.isEmpty());
    EXPECT_EQ(entries(cwd), before) << "the lookup writes no file";
}

TEST_F(MounterTest, TheFloppyIsTheNewUsbMountPoint)
{
    WYN_RUN_IN_TEST_HOST();
    startMedia();
    script->reply(REST_PATCH, kFloppy, 0);
    // A USB stick the host had before the insertion is not the floppy.
    hostMounts("usb9");
    whenInserted([] { hostMounts("usb0"); });
    CISOMounter mounter(*adapter, waits);
    QStringList points;
    ASSERT_EQ(mounter.mountISO("http://h/cfg.img", points, "Floppy"), 0) << log().text().toStdString();
    EXPECT_EQ(points, QStringList({"/media/usb0"}));
    EXPECT_FALSE(mounter.isMountedByAgent());
    EXPECT_EQ(ejects(kFloppy), 0);
    EXPECT_EQ(mounter.disMount("Floppy"), 0);
    EXPECT_EQ(ejects(kFloppy), 1);
    EXPECT_EQ(ejects(kDvd), 0);
}

// The DVD road wants a bundle folder or the controller's CD-ROM, whatever USB
// storage appears; a floppy shows only as a new USB mount point.
TEST_F(MounterTest, ANewUsbMountPointIsNoDvd)
{
    WYN_RUN_IN_TEST_HOST();
    expectNotLocated("DVD", kDvd, "usb0");
}

TEST_F(MounterTest, ANewMountPointOffUsbIsNoFloppy)
{
    WYN_RUN_IN_TEST_HOST();
    expectNotLocated("Floppy", kFloppy, "osdisk");
}
