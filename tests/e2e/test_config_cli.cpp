// The configuration and status commands of the installed wyn in a test host
// against nimo-sim: set of each kind (a value a handler cannot apply fails the
// command), export and import of the configuration file, and the status views.
#include <filesystem>
#include <QJsonArray>
#include "imageserver.h"
#include "installedwyn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
const char kState[] = "/tmp/config-nimo-state";

// The one host (installedwyn.h), with a seed the test may change first.
struct Host : CWynHost
{
    Host() : CWynHost(Options{kState, "/tmp/config-seed"}) {}

    // seed: the seed folder (seedCopy()) that the test changed first, or empty.
    bool ready(const std::string& seed = std::string(), bool https = false)
    {
        CNimoSim::Options options;
        options.seed = seed;
        options.httpsPort = https ? 0 : -1;
        return install() && startSim(options);
    }
    // The default seed copied in for a test to change.
    std::string seedCopy() { return seedDir(); }
    bool has(const CTestHost::Result& r, const std::string& text)
    {
        return r.out.find(text) != std::string::npos;
    }
};
} // namespace

TEST(ConfigCli, SetExportImportAndStatus)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());

    CTestHost::Result r = h.wyn({"-set", "pollingintervalinminutes=30", "rebootdelay=120", "force=rewrite",
                                 "optionalcomponents=SNMP", "savelogs=false"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    for (const char* line :
         {"Set PollingIntervalInMinutes : 30", "Set RebootDelay: 120", "Set ForceOptions: rewrite",
          "Set OptionalComponents: SNMP", "Set SaveLogs: False"})
        EXPECT_TRUE(h.has(r, line)) << line << r.describe();
    // The set command refreshes the settings backup.
    EXPECT_NE(h.host.readFile("/etc/config/wyn/backup_cfg.dat").find("[<POLLINGINTERVALINMINUTES>]\n30\n"),
              std::string::npos);

    // A folder that holds something cannot become the staging folder: the command fails.
    ASSERT_TRUE(h.host.makeDir("/var/tmp/full", 0755));
    ASSERT_TRUE(h.host.writeFile("/var/tmp/full/mine.txt", "x"));
    r = h.wyn({"-set", "stagingdirectory=/var/tmp/full"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(h.has(r, "Failed to set StagingDirectory: Target directory is not empty")) << r.describe();
    EXPECT_TRUE(h.host.exists("/var/tmp/full/mine.txt"));

    // Export, change, import: the exported values come back.
    r = h.wyn({"-exportconfig", "/var/tmp/cfg/settings.dat"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(h.has(r, "Exported to /var/tmp/cfg/settings.dat successfully")) << r.describe();
    EXPECT_EQ(h.wyn({"-set", "pollingintervalinminutes=99"}).exitCode, 0);
    r = h.wyn({"-importconfig", "/var/tmp/cfg/settings.dat"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(h.has(r, "Set PollingIntervalInMinutes : 30")) << r.describe();

    r = h.wyn({"-status"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    for (const char* label : {"System Update Manager...", "Task Status.............",
                              "Polling Interval In Minutes", "Nimo Security Mode......"})
        EXPECT_TRUE(h.has(r, label)) << label << r.describe();
    EXPECT_TRUE(h.has(r, "Polling Interval In Minutes.............: 30 ")) << r.describe();

    // The server-settings view in the controller's production state.
    r = h.wyn({"-status", "serversettings"});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.describe();
}

TEST(ConfigCli, HighSecurityViewAndControllerManagedInventory)
{
    WYN_REQUIRE_TEST_HOST();
    {
        Host h;
        const std::string seed = h.seedCopy();
        ASSERT_FALSE(seed.empty());
        ASSERT_TRUE(h.setSecurityState(4));
        ASSERT_TRUE(h.ready(seed));
        const CTestHost::Result r =
            h.wyn({"-status", "serversettings", "nimousername=admin", "nimopassword=nimo-admin-pass"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_TRUE(h.has(r, "Task Status.............................: Bios:NA; LocalStorage:NA; "
                             "Deploy:Uninitialized"))
            << r.describe();
        EXPECT_TRUE(h.has(r, "Nimo Security Mode......................: High Security")) << r.describe();
    }
    {
        // A pending item in the controller's queue: the controller manages the update.
        Host h;
        const std::string seed = h.seedCopy();
        ASSERT_FALSE(seed.empty());
        const std::string item = seed + "/redfish/v1/UpdateService/UpdateTaskQueue/1";
        ASSERT_TRUE(h.host.makeDir(item));
        ASSERT_TRUE(h.host.writeFile(
            item + "/index.json",
            "{\"@odata.id\":\"/redfish/v1/UpdateService/UpdateTaskQueue/1\",\"@odata.type\":"
            "\"#NimoUpdateTaskQueue.v1_0_0.NimoUpdateTaskQueue\",\"Id\":\"1\",\"Name\":\"fw-1\",\"State\":"
            "\"Pending\",\"Command\":\"ApplyUpdate\",\"Filename\":\"fw-1.fwpkg\",\"UpdatableBy\":[\"Bmc\"]"
            "}"));
        ASSERT_TRUE(h.ready(seed));
        const CTestHost::Result r = h.wyn({"-status"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_TRUE(h.has(r, "To get the Nimo Queued Update Deploy status, refer the Inventory Report"))
            << r.describe();
        EXPECT_TRUE(h.has(r, "ComponentCountInNimoTaskQueue...........: 1 ")) << r.describe();
        EXPECT_TRUE(h.has(r, "NimoUpdateableComponents................: 1 ")) << r.describe();
        EXPECT_TRUE(h.has(r, "ComponentFileName.......................: fw-1.fwpkg")) << r.describe();
    }
}

namespace
{
// The floppy tools a configure stage test needs; empty when all are there.
std::string missingFloppyTool()
{
    for (const char* tool : {"mkfs.fat", "mcopy", "fusefat", "curl"})
    {
        if (std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) != 0)
            return tool;
    }
    return std::string();
}

// The build makes its own maker keys, so the key file's name differs from build to build.
std::filesystem::path firstMakerKey()
{
    std::filesystem::path keyFile;
    for (const auto& entry : std::filesystem::directory_iterator(WYN_BINARY_DIR "/resources/set"))
    {
        if (entry.path().extension() == ".pub" && (keyFile.empty() || entry.path() < keyFile))
            keyFile = entry.path();
    }
    return keyFile;
}

// A FAT floppy image holding each of files (paths on this machine).
bool makeFloppy(const std::string& image, const std::vector<std::string>& files)
{
    std::string command = "mkfs.fat -C " + image + " 1440 > /dev/null";
    for (const std::string& file : files)
        command += " && mcopy -i " + image + " " + file + " ::/";
    return std::system(command.c_str()) == 0;
}

CTestHost::Result configureStage(Host& h)
{
    CTestHost::RunOptions options;
    options.timeoutMs = 240000;
    options.env["ORVANTE"] = "1";
    return h.wyn({"-configure", "stage"}, options);
}
} // namespace

TEST(ConfigCli, ConfigureStageCopiesTheFloppysSignatureFiles)
{
    WYN_REQUIRE_TEST_HOST();
    if (const std::string missing = missingFloppyTool(); !missing.empty())
        GTEST_SKIP() << missing << " is not installed (scripts/setup)";
    Host h;
    ASSERT_TRUE(h.ready(std::string(), true));

    // The controller's virtual USB floppy with a signature and a key, already
    // mounted by the host's operating system.
    const std::filesystem::path keyFile = firstMakerKey();
    ASSERT_FALSE(keyFile.empty());
    const std::string keyName = keyFile.stem().string();
    const std::string folder = h.host.baseDir() + "/floppy";
    const std::string image = folder + "/cfg.img";
    ASSERT_EQ(
        std::system(("mkdir -p " + folder + " && echo sig > " + folder + "/biosActuatorZIP.sig").c_str()), 0);
    ASSERT_TRUE(makeFloppy(image, {folder + "/biosActuatorZIP.sig", keyFile.string()}));
    CImageServer server;
    server.serveFile("/cfg.img", image);
    ASSERT_EQ(h.otherClient("PATCH", "/redfish/v1/Managers/1/VirtualMedia/1",
                            "{\"Image\":\"" + server.httpUrl("/cfg.img") + "\"}"),
              "200");
    for (int i = 0; i < 150 && !h.host.exists("/media/usb0/biosActuatorZIP.sig"); ++i)
        h.host.shell("sleep 0.2");
    ASSERT_TRUE(h.host.exists("/media/usb0/biosActuatorZIP.sig"));
    // Left from an earlier stage run: emptied first.
    ASSERT_TRUE(h.host.makeDir("/opt/wyn/signature_files"));
    ASSERT_TRUE(h.host.writeFile("/opt/wyn/signature_files/old.sig", "old"));

    const CTestHost::Result r = configureStage(h);
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.host.shell("tail -n 40 /var/tmp/wyn/*.log").out;
    EXPECT_EQ(h.host.readFile("/opt/wyn/signature_files/biosActuatorZIP.sig"), "sig\n");
    EXPECT_TRUE(h.host.exists("/opt/wyn/signature_files/" + keyName + ".pub") ||
                h.host.exists("/opt/wyn/signature_files/" + keyName + ".PUB"))
        << h.host.shell("ls /opt/wyn/signature_files /media/usb0").out;
    EXPECT_FALSE(h.host.exists("/opt/wyn/signature_files/old.sig"));
    // Not inserted by this run: left in.
    EXPECT_TRUE(h.host.exists("/media/usb0/biosActuatorZIP.sig"));
}

// No floppy in the host: the stage inserts the image that the task list
// names, copies its files and ejects it again, also when the image lacks the
// signature files.
TEST(ConfigCli, ConfigureStageInsertsTheTaskListsFloppyAndEjectsIt)
{
    WYN_REQUIRE_TEST_HOST();
    if (const std::string missing = missingFloppyTool(); !missing.empty())
        GTEST_SKIP() << missing << " is not installed (scripts/setup)";
    Host h;
    const std::filesystem::path keyFile = firstMakerKey();
    ASSERT_FALSE(keyFile.empty());
    const std::string folder = h.host.baseDir() + "/floppy";
    const std::string signedImage = folder + "/signed.img";
    const std::string keyOnly = folder + "/keyonly.img";
    ASSERT_EQ(
        std::system(
            ("mkdir -p " + folder + " && echo sig > " + folder + "/localStorageActuatorZIP.sig").c_str()),
        0);
    ASSERT_TRUE(makeFloppy(signedImage, {folder + "/localStorageActuatorZIP.sig", keyFile.string()}));
    ASSERT_TRUE(makeFloppy(keyOnly, {keyFile.string()}));
    CImageServer server;
    server.serveFile("/cfg.img", signedImage);

    const std::string seed = h.seedCopy();
    ASSERT_FALSE(seed.empty());
    const std::string tasks = seed + "/redfish/v1/Systems/1/cvnserversettings/tasksettings";
    ASSERT_TRUE(h.host.makeDir(tasks));
    ASSERT_TRUE(h.host.writeFile(
        tasks + "/index.json",
        "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"Type\":\"Bios\",\"ProgramName\":"
        "\"biosActuator.zip\",\"Order\":1,\"SourceUri\":\"" +
            server.httpUrl("/cfg.img") + "\"},\"TaskResults\":{\"TaskState\":\"Idle\"}}}]}"));
    ASSERT_TRUE(h.ready(seed, true));
    ASSERT_FALSE(h.host.exists("/media/usb0"));
    const std::string floppyDrive =
        "curl -sk -u admin:nimo-admin-pass https://127.0.0.1:" + std::to_string(h.sim.httpsPort()) +
        "/redfish/v1/Managers/1/VirtualMedia/1";

    CTestHost::Result r = configureStage(h);
    EXPECT_EQ(r.exitCode, 0) << r.describe() << h.host.shell("tail -n 60 /var/tmp/wyn/*.log").out;
    EXPECT_EQ(h.host.readFile("/opt/wyn/signature_files/localStorageActuatorZIP.sig"), "sig\n");
    EXPECT_FALSE(h.host.exists("/media/usb0")) << "ejected after the copy";
    EXPECT_EQ(h.host.shell(floppyDrive).out.find("cfg.img"), std::string::npos);

    // An image without either signature file: the stage fails and the image
    // still leaves the controller's drive, so the next insert finds it free.
    server.serveFile("/cfg.img", keyOnly);
    r = configureStage(h);
    EXPECT_EQ(r.exitCode, 1) << r.describe() << h.host.shell("tail -n 60 /var/tmp/wyn/*.log").out;
    EXPECT_FALSE(h.host.exists("/media/usb0")) << "ejected after the failed lookup";
    EXPECT_EQ(h.host.shell(floppyDrive).out.find("cfg.img"), std::string::npos);
}

// A reply that does not parse ("HTTP/1.1 200 OK" and a header line without a
// colon, nimo-sim's "BrokenReplyHeader") is a failed write: the setting stays
// waiting for delivery and reaches the controller at the next command, as after
// a write the controller refused.
TEST(ConfigCli, SettingAnsweredByAReplyThatDoesNotParseIsDeliveredLater)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    auto controllerInterval = [&h]()
    {
        const QJsonObject tree = h.sim.dump()["Tree"].toObject();
        for (auto it = tree.begin(); it != tree.end(); ++it)
            if (it.key().compare("/redfish/v1/Systems/1/cvnwyn", Qt::CaseInsensitive) == 0 ||
                it.key().compare("/redfish/v1/Systems/1/cvnwyn/", Qt::CaseInsensitive) == 0)
                return it.value().toObject()["PollingIntervalInMinutes"].toInt();
        return -1;
    };
    ASSERT_NE(controllerInterval(), 31);

    const QJsonObject broken{{"Method", "PATCH"}, {"Path", "/redfish/v1/Systems/1/cvnwyn"}, {"Count", -1}};
    ASSERT_TRUE(h.sim.setFaults(QJsonObject{{"BrokenReplyHeader", broken}}));
    CTestHost::Result r = h.wyn({"-set", "pollingintervalinminutes=31"});
    EXPECT_TRUE(h.has(r, "Set PollingIntervalInMinutes : 31")) << r.describe();
    bool brokenSeen = false;
    for (const QJsonValue& entry : h.sim.dump()["Journal"].toArray())
        brokenSeen = brokenSeen || entry.toObject()["Redfish"].toObject()["BrokenReplyHeader"].toBool();
    ASSERT_TRUE(brokenSeen) << "the fault was met";
    EXPECT_NE(controllerInterval(), 31) << "the broken write was never carried out";

    ASSERT_TRUE(h.sim.setFaults(QJsonObject()));
    r = h.wyn({"-status"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(controllerInterval(), 31) << "the value waited for delivery";
}
