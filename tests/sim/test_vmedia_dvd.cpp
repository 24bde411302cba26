// The controller's virtual DVD as a test host sees it: nimo-sim fetches the image the agent names
// from a web server on loopback and presents it as a USB CD-ROM drive; the host's mount stand-in
// mounts the real ISO through FUSE.
#include "test_vmedia_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{

using vmediatest::insertBody;
using vmediatest::Reply;
using vmediatest::VMediaTest;

const char* const kDvd = "/redfish/v1/Managers/1/VirtualMedia/2";
const char* const kMountPoint = "/media/cvnwynvmediaiso";

TEST_F(VMediaTest, DvdInsertedOverHttpAndHttpsIsADriveThatMountsAndGoesOnEject)
{
    const std::string iso = makeIso({{"packages/a.txt", "on the medium\n"}, {"bp001.xml", "<version/>"}});
    ASSERT_FALSE(iso.empty());
    server->serveFile("/images/bundle.iso", iso);
    for (bool https : {false, true})
    {
        SCOPED_TRACE(https ? "https" : "http");
        const std::string uri =
            https ? server->httpsUrl("/images/bundle.iso") : server->httpUrl("/images/bundle.iso");
        Reply in = patch(kDvd, insertBody(uri));
        ASSERT_EQ(in.status, 200) << in.body;
        EXPECT_TRUE(in.json().value("Inserted").toBool());

        // The host's view of a new USB CD-ROM.
        EXPECT_EQ(driveNames(), std::vector<std::string>{"sr0"});
        EXPECT_EQ(host->readFile("/sys/block/sr0/device/vendor"), "Nimo    \n");
        EXPECT_EQ(host->readFile("/sys/block/sr0/device/model"), "Virtual DVD-ROM \n");

        ASSERT_TRUE(host->makeDir(kMountPoint));
        CTestHost::Result r = host->run({"mount", "/dev/sr0", kMountPoint});
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(host->readFile(std::string(kMountPoint) + "/packages/a.txt"), "on the medium\n");
        EXPECT_FALSE(host->shell(std::string("touch ") + kMountPoint + "/x").ok()) << "a DVD is read-only";
        EXPECT_TRUE(tableHas("/dev/sr0 on /media/cvnwynvmediaiso type fuse.iso9660 (ro")) << table();
        r = host->run({"df", "-P", kMountPoint});
        EXPECT_TRUE(r.ok()) << r.describe();
        EXPECT_NE(r.out.find(kMountPoint), std::string::npos) << r.out;

        ASSERT_TRUE(host->run({"umount", kMountPoint}).ok());
        EXPECT_FALSE(tableHas(kMountPoint)) << table();
        Reply out = patch(kDvd, R"({"Image":null})");
        ASSERT_EQ(out.status, 200) << out.body;
        EXPECT_TRUE(driveNames().empty());
        EXPECT_FALSE(host->exists("/sys/block/sr0"));
        r = host->run({"mount", "/dev/sr0", kMountPoint});
        EXPECT_EQ(r.exitCode, 32) << "the ejected drive is gone: " << r.describe();
    }
    EXPECT_EQ(server->requests(),
              (std::vector<std::string>{"GET /images/bundle.iso 200", "GET /images/bundle.iso 200"}));

    // The journal holds each PATCH body and what the controller made of it.
    int inserts = 0, ejects = 0;
    for (const QJsonValue& v : sim.dump().value("Journal").toArray())
    {
        const QJsonObject rf = v.toObject().value("Redfish").toObject();
        if (rf.value("Method").toString() != "PATCH")
            continue;
        const QJsonObject media = rf.value("VirtualMedia").toObject();
        if (media.value("Action").toString() == "Insert")
        {
            ++inserts;
            EXPECT_TRUE(rf.value("Body").toString().contains("BootOnNextServerReset"));
            EXPECT_EQ(media.value("Drive").toString(), "/dev/sr0");
        }
        ejects += media.value("Action").toString() == "Eject" && media.value("Removed") == "/dev/sr0";
    }
    EXPECT_EQ(inserts, 2);
    EXPECT_EQ(ejects, 2);
}

// A drive the host had before keeps its place; the new one is the next name, listed first.
// The insert action works as the PATCH does, and an ISO file mounts with -o loop.
TEST_F(VMediaTest, DvdJoinsTheDrivesTheHostHasAndTheInsertActionWorksToo)
{
    CTestHost::DvdDrive physical;
    physical.vendor = "TSSTcorp";
    physical.model = "DVD-ROM SN-108DN";
    host->presentDvdDrives({physical});
    const std::string iso = makeIso({{"cvn/swpackages/b.txt", "b\n"}});
    server->serveFile("/b.iso", iso);
    Reply in = post(std::string(kDvd) + "/Actions/VirtualMedia.InsertMedia",
                    "{\"Image\":\"" + server->httpUrl("/b.iso") + "\"}");
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(driveNames(), (std::vector<std::string>{"sr1", "sr0"}));
    EXPECT_EQ(host->readFile("/sys/block/sr1/device/vendor"), "Nimo    \n");
    EXPECT_EQ(host->readFile("/sys/block/sr0/device/vendor"), "TSSTcorp\n");
    ASSERT_TRUE(host->makeDir("/mnt/dvd"));
    ASSERT_TRUE(host->run({"mount", "/dev/sr1", "/mnt/dvd"}).ok());
    EXPECT_EQ(host->readFile("/mnt/dvd/cvn/swpackages/b.txt"), "b\n");
    ASSERT_TRUE(host->run({"umount", "/mnt/dvd"}).ok());
    ASSERT_EQ(post(std::string(kDvd) + "/Actions/VirtualMedia.EjectMedia", "{}").status, 200);
    EXPECT_EQ(driveNames(), std::vector<std::string>{"sr0"});
    EXPECT_TRUE(host->exists("/sys/block/sr0/device/vendor"));

    // An ISO file of the host mounts the same way through a loop mount.
    ASSERT_TRUE(host->copyIn(iso, "/var/tmp/wyn/b.iso"));
    CTestHost::Result r = host->run({"mount", "-o", "loop", "/var/tmp/wyn/b.iso", "/mnt/dvd"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(host->readFile("/mnt/dvd/cvn/swpackages/b.txt"), "b\n");
    EXPECT_TRUE(tableHas("/var/tmp/wyn/b.iso on /mnt/dvd type fuse.iso9660")) << table();
    EXPECT_TRUE(host->run({"umount", "/mnt/dvd"}).ok());
}

TEST_F(VMediaTest, FailedInsertsAnswerAsTheControllerAndPresentNothing)
{
    const std::string iso = makeIso({{"packages/a.txt", "a\n"}});
    server->serveFile("/b.iso", iso);
    const std::string good = server->httpUrl("/b.iso");
    struct Case
    {
        const char* what;
        QJsonObject faults;
        std::string uri;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {"busy",
         {{"VirtualMediaBusy", 1}},
         good,
         400,
         "Maximum number of connections are already established"},
        {"controller failure", {{"VirtualMediaFails", 1}}, good, 500, "Base.1.8.InternalError"},
        {"fetch switched off", {{"VirtualMediaFetchFails", 1}}, good, 400, "could not be fetched"},
        {"not on the server", {}, server->httpUrl("/missing.iso"), 400, "404"},
        {"no server there", {}, "http://admin:secret@127.0.0.1:1/b.iso", 400, "could not be fetched"},
        {"not a web server's URI", {}, "file:///etc/passwd", 400, "could not be fetched"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim.setFaults(c.faults));
        Reply r = patch(kDvd, insertBody(c.uri));
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << "the URI's credentials stay out of the reply";
        EXPECT_TRUE(driveNames().empty());
        EXPECT_FALSE(get(kDvd).json().value("Inserted").toBool(true));
    }
    // Busy and the controller's own failure never reach the web server.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"GET /missing.iso 404"}));
    bool recorded = false;
    for (const QJsonValue& v : sim.dump().value("Journal").toArray())
    {
        const QJsonObject media = v.toObject().value("Redfish").toObject().value("VirtualMedia").toObject();
        recorded =
            recorded || (media.value("Fetched") == false && media.value("Error").toString().contains("404"));
    }
    EXPECT_TRUE(recorded) << "the failed fetch is in the journal";

    // After the faults, an insert works again; a later failed fetch leaves that image in the drive.
    ASSERT_TRUE(sim.setFaults({}));
    EXPECT_EQ(patch(kDvd, insertBody(good)).status, 200);
    EXPECT_EQ(driveNames(), std::vector<std::string>{"sr0"});
    EXPECT_EQ(patch(kDvd, insertBody(server->httpUrl("/missing.iso"))).status, 400);
    EXPECT_EQ(driveNames(), std::vector<std::string>{"sr0"});
    EXPECT_EQ(get(kDvd).json().value("Image").toString().toStdString(), good);
    ASSERT_TRUE(host->makeDir(kMountPoint));
    ASSERT_TRUE(host->run({"mount", "/dev/sr0", kMountPoint}).ok());
    EXPECT_EQ(host->readFile(std::string(kMountPoint) + "/packages/a.txt"), "a\n");
    EXPECT_TRUE(host->run({"umount", kMountPoint}).ok());
}

TEST_F(VMediaTest, SlowAppearanceAndAnEjectBeforeIt)
{
    server->serveFile("/b.iso", makeIso({{"packages/a.txt", "a\n"}}));
    ASSERT_TRUE(sim.setFaults({{"VirtualMediaDelayMs", 1500}}));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(patch(kDvd, insertBody(server->httpUrl("/b.iso"))).status, 200);
    ASSERT_TRUE(host->waitForPath("/sys/block/sr0/device/model", 10000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    // Not with the reply: the insert presented nothing, the drive came with an entry of its own.
    int presentedByInsert = 0, appeared = 0;
    for (const QJsonValue& v : sim.dump().value("Journal").toArray())
    {
        const QJsonObject entry = v.toObject();
        const QJsonObject media = entry.value("Redfish").toObject().value("VirtualMedia").toObject();
        presentedByInsert += media.value("Action") == "Insert" && media.contains("Drive");
        appeared += entry.value("Event") == "VirtualMedia" && entry.value("Action") == "Appear" &&
                    entry.value("Drive") == "/dev/sr0";
    }
    EXPECT_EQ(presentedByInsert, 0) << "not yet";
    EXPECT_EQ(appeared, 1);
    // The drive's files come first, the cdrom list names it right after.
    for (int i = 0; i < 50 && driveNames().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(driveNames(), std::vector<std::string>{"sr0"});
    ASSERT_EQ(patch(kDvd, R"({"Image":null})").status, 200);

    // Ejected before it appeared: it never does.
    ASSERT_EQ(patch(kDvd, insertBody(server->httpUrl("/b.iso"))).status, 200);
    ASSERT_EQ(patch(kDvd, R"({"Image":null})").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_TRUE(driveNames().empty());
}

} // namespace
