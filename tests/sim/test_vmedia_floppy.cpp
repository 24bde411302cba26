// The controller's virtual USB floppy as a test host sees it: nimo-sim fetches the FAT image and
// the host's OS mounts it by itself, on a mount-table line that names "usb".
#include "test_vmedia_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{

using vmediatest::Reply;
using vmediatest::VMediaTest;

const char* const kFloppy = "/redfish/v1/Managers/1/VirtualMedia/1";

// The mount points of the table's lines that mention "usb" (third blank-separated field), as the
// agent's floppy lookup reads them.
std::vector<std::string> usbMountPoints(const std::string& table)
{
    std::vector<std::string> points;
    std::stringstream ss(table);
    std::string line;
    while (std::getline(ss, line))
    {
        if (line.find("usb") == std::string::npos)
            continue;
        std::stringstream ls(line);
        std::string device, on, point;
        if (ls >> device >> on >> point)
            points.push_back(point);
    }
    return points;
}

TEST_F(VMediaTest, FloppyIsMountedByTheHostOnAUsbLineAndUnmountedOnEject)
{
    const std::string first =
        makeFloppy({{"installset.json", "{\"Tasks\": []}\n"}, {"biosActuatorZIP.sig", "sig\n"}});
    const std::string second = makeFloppy({{"localStorageActuatorZIP.sig", "other\n"}});
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    server->serveFile("/f1.img", first);
    server->serveFile("/f2.img", second);
    EXPECT_TRUE(usbMountPoints(table()).empty());

    Reply in = patch(kFloppy, "{\"Image\":\"" + server->httpsUrl("/f1.img") + "\"}");
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_TRUE(tableHas("/dev/usb0 on /media/usb0 type fuse.vfat (ro")) << table();
    EXPECT_EQ(usbMountPoints(table()), std::vector<std::string>{"/media/usb0"});
    EXPECT_EQ(host->readFile("/media/usb0/installset.json"), "{\"Tasks\": []}\n");
    EXPECT_EQ(host->readFile("/media/usb0/biosActuatorZIP.sig"), "sig\n");
    EXPECT_FALSE(host->shell("touch /media/usb0/x").ok()) << "read-only";
    EXPECT_TRUE(driveNames().empty()) << "a floppy is no CD-ROM";

    // Another image replaces the first at the same place.
    ASSERT_EQ(patch(kFloppy, "{\"Image\":\"" + server->httpUrl("/f2.img") + "\"}").status, 200);
    EXPECT_EQ(usbMountPoints(table()), std::vector<std::string>{"/media/usb0"});
    EXPECT_FALSE(host->exists("/media/usb0/installset.json"));
    EXPECT_EQ(host->readFile("/media/usb0/localStorageActuatorZIP.sig"), "other\n");

    Reply out = patch(kFloppy, R"({"Image":null})");
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_TRUE(usbMountPoints(table()).empty()) << table();
    EXPECT_FALSE(host->exists("/media/usb0"));
    EXPECT_FALSE(get(kFloppy).json().value("Inserted").toBool(true));
}

// Bytes that are no FAT image: the controller takes them, the host cannot mount them.
TEST_F(VMediaTest, FloppyImageTheHostCannotReadLeavesNoMount)
{
    nimotest::writeFile(dir + "/bad.img", "not a file system");
    server->serveFile("/bad.img", dir + "/bad.img");
    ASSERT_EQ(patch(kFloppy, "{\"Image\":\"" + server->httpUrl("/bad.img") + "\"}").status, 200);
    EXPECT_TRUE(usbMountPoints(table()).empty()) << table();
    EXPECT_FALSE(host->exists("/media/usb0"));
    bool recorded = false;
    for (const QJsonValue& v : sim.dump().value("Journal").toArray())
        recorded = recorded || v.toObject()
                                   .value("Redfish")
                                   .toObject()
                                   .value("VirtualMedia")
                                   .toObject()
                                   .value("PresentError")
                                   .toString()
                                   .contains("FAT");
    EXPECT_TRUE(recorded);
    EXPECT_EQ(patch(kFloppy, R"({"Image":null})").status, 200);
}

} // namespace
