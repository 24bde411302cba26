// The status report, its user-action and resolution texts, the inventory
// block and the two short status views, byte for byte, over the real
// settings facade.

#include "test_cfg_util.h"

#include "dunmerestatuscommandexecutor.h"
#include "report.h"
#include "statuscommandexecutor.h"

using cfg::line;

namespace
{
std::string readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

const char* const kT2 = "To perform the firmware updates import the server to Panvue or use Nimo Vistarr. If "
                        "imported into Panvue create a server profile with a firmware baseline and apply the "
                        "profile to the server.";
} // namespace

class CfgReport : public ConfigTest
{
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        m_oldBin = CGlobal::g_wynBinDir;
        m_oldKyv10 = CGlobal::g_isKyv10orHigher;
        CGlobal::g_wynBinDir = QDir(path(QStringLiteral("bin")));
        CGlobal::g_isKyv10orHigher = true;
        script->setSecurityState(QStringLiteral("Production"));
        script->page(CERTIFICATE_URI, "{\"CertificateLoginEnabled\":true,\"StrictCACModeEnabled\":false}");
    }
    void TearDown() override
    {
        CGlobal::g_wynBinDir = m_oldBin;
        CGlobal::g_isKyv10orHigher = m_oldKyv10;
        ConfigTest::TearDown();
    }
    void inventory(const QByteArray& page)
    {
        script->storePage(di::InventoryUri, page);
        facade->syncFromZRVToDB(true, false);
    }
    // The agent's own record of the additional messages (the controller's
    // copy is not pulled).
    void messages(const QByteArray& list)
    {
        const QSharedPointer<CHIntent> holder = CHIntent::toHIntentFromJson("{\"List\":" + list + "}");
        bool ok = false;
        ASSERT_EQ(facade->setHIntentList(CVNTOOLS_SETTINGS_NS, QStringLiteral("AdditionalMessageIDs"),
                                         holder->ghl(QStringLiteral("List"), ok)),
                  0);
    }
    void registry(const QByteArray& messages)
    {
        QFile file(path(QStringLiteral("schemas/WYNRegistryEN_Redfish.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{\"Messages\":" + messages + "}");
    }
    std::string report(bool offline = false)
    {
        const QString file = path(QStringLiteral("report.txt"));
        {
            CCVNToolsReport report(*facade, file, true);
            report.printResults(offline);
        }
        return readText(file);
    }
    std::string userAction(bool offline = false)
    {
        const std::string text = report(offline);
        const std::string key = "User Action Needed";
        const size_t at = text.find(key);
        if (at == std::string::npos)
            return "<no line>";
        const size_t start = at + 40 + 2;
        std::string value = text.substr(start, text.find('\n', start) - start);
        value.erase(value.find_last_not_of(' ') + 1);
        return value;
    }

private:
    QDir m_oldBin;
    bool m_oldKyv10 = true;
};

TEST_F(CfgReport, StatusLinesByteForByte)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("ondemand"),
          "{\"UriBaseline\":\"http://u:secret@repo.example/b.iso\",\"OptionalComponents\":{\"TLX\":true,"
          "\"SNMP\":false,\"WBEM\":true},\"InstallationOptions\":{\"Downgrade\":false,\"Rewrite\":true,"
          "\"FirmwareOnly\":false,\"SoftwareOnly\":false}}");
    EXPECT_EQ(report(),
              line("System Update Manager", "OS Administrator") +
                  line("Task Status", "Bios:N/A; LocalStorage:N/A; Deploy:Idle") +
                  line("Staging Directory", "/tmp/wyn/stagingdirectory") +
                  line("Baseline URI", "http://<********>repo.example/b.iso") +
                  line("Baseline Version", "Waiting for staging") + line("Mode of Operation", "ondemand") +
                  line("Polling Interval In Minutes", "5") + line("Force Deploy", "Yes") +
                  line("Optional Components", "TLX,WBEM") + line("EnableNimoQueuedUpdates", "true") +
                  line("User Action Needed", kT2) + line("Nimo Security Mode", "Production") +
                  line("Nimo CAC Smartcard Authentication", "On") + line("Nimo CAC Strict Mode", "Off"));
    EXPECT_EQ(log().text().indexOf("secret"), -1);
}

TEST_F(CfgReport, ManagerLinesUnderPanvue)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("ondemand"), "{}", "{\"OperationRequestor\":\"cvnpanvue\"}");
    // The manager's request as the local record holds it.
    QFile record(QStringLiteral("/etc/config/wyn/CPNVData.json"));
    ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
    record.write(
        "{\"ApplianceUri\":\"https://pv\",\"InstallType\":\"FirmwareOnly\",\"InstallState\":{\"State\":"
        "\"Staged\"},\"etag\":\"\",\"isWriteSynced\":true}");
    record.close();
    const std::string text = report();
    EXPECT_EQ(text.substr(0, 3 * 83), line("System Update Manager", "CVN Panvue") +
                                          line("Update Manager URL", "https://pv") +
                                          line("Deploy Type", "FirmwareOnly"))
        << text;
}

TEST_F(CfgReport, UserActionTexts)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* state;
        const char* mode;
        const char* requestor;
        const char* allowed;
        const char* operationMode;
        bool offline;
        const char* text;
    } cases[] = {
        {"Idle", "ondemand", "OS Administrator", "Ignore", "Online", false, kT2},
        {"Idle", "ondemand", "Nimo Vistarr", "Ignore", "Online", false,
         "If the mode is one of the auto modes, wait for the service to start the operation / If the mode is "
         "onDemand, execute any command to update the status"},
        {"Idle", "ondemand", "OS Administrator", "Ignore", "offline", false,
         "Mode is recognised as Offline, but the Environment is Online. \"stage\", \"deploy\" and "
         "\"deployreboot\" "
         "commands are not allowed."},
        {"Idle", "ondemand", "OS Administrator", "Ignore", "offline", true, kT2},
        {"Pending", "ondemand", "OS Administrator", "Ignore", "Online", false,
         "Execute \"stage\" or \"deploy\" or \"deployreboot\" command to stage or deploy the components"},
        {"Pending", "autostage", "OS Administrator", "Ignore", "Online", false,
         "The update state is waiting for a user triggered action. Provide further instructions from "
         "Management "
         "Appliance to allow the update to proceed."},
        {"Pending", "autostage", "OS Administrator", "Stage", "Online", false, "None"},
        {"Staging", "ondemand", "OS Administrator", "Ignore", "Online", false,
         "Staging is in progress and will take several minutes to complete"},
        {"Staged", "AutoStage", "OS Administrator", "Deploy", "Online", false,
         "The current mode of WYN is not sufficient to proceed with update. Upgrade the WYN mode to "
         "proceed."},
        {"Staged", "AutoStage", "OS Administrator", "Ignore", "Online", false,
         "Execute \"deploy\" or \"deployreboot\" command to deploy the components"},
        {"Installing", "ondemand", "OS Administrator", "Ignore", "Online", false,
         "Deploy is in progress, user needs to wait for the operation to complete"},
        {"InstalledPendingReboot", "autodeployreboot", "OS Administrator", "Ignore", "Online", false,
         "The update state is waiting for a user triggered action. Provide further instructions from "
         "Management "
         "Appliance to allow the update to proceed."},
        {"InstalledPendingReboot", "autodeployreboot", "OS Administrator", "Reboot", "Online", false, "None"},
        {"InstalledPendingReboot", "ondemand", "OS Administrator", "Ignore", "Online", false,
         "Execute \"activate\" or \"deployreboot\" command to reboot the system to activate the components"},
        {"Activating", "ondemand", "OS Administrator", "Ignore", "Online", false,
         "Verification is automatic, user needs to wait until the state moves to Activated"},
        {"Activated", "ondemand", "OS Administrator", "Ignore", "Online", false,
         "None. Activation is complete and node is updated with the current baseline"},
        {"staged", "ondemand", "OS Administrator", "Ignore", "Online", false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.state) + " " + c.mode + " " + c.allowed);
        start(
            QLatin1String(c.mode),
            QStringLiteral("{\"RequestStatus\":\"%1\",\"UpdateSubOperationAllowed\":\"%2\",\"OperationMode\":"
                           "\"%3\"}")
                .arg(QLatin1String(c.state), QLatin1String(c.allowed), QLatin1String(c.operationMode))
                .toUtf8(),
            QStringLiteral("{\"OperationRequestor\":\"%1\"}").arg(QLatin1String(c.requestor)).toUtf8());
        EXPECT_EQ(userAction(c.offline), c.text);
    }
}

TEST_F(CfgReport, FailureStatesTakeTheResolution)
{
    WYN_RUN_IN_TEST_HOST();
    registry(
        "{\"StageHalted\":{\"Message\":\"Staging of %1 stopped. \",\"Resolution\":\"Retry %2 after %1.\"},"
        "\"Plain\":{\"Message\":\"Only the message.\",\"Resolution\":\"none\"},"
        "\"Success\":{\"Message\":\"Done.\",\"Resolution\":\"Nothing.\"},"
        "\"OwnName\":{\"Message\":\"M\",\"Resolution\":\"From the settings name\"}}");
    start(QStringLiteral("ondemand"), "{\"RequestStatus\":\"StageFailed\"}");
    messages("[{\"MessageID\":\"WYN.2.7.1.StageHalted\",\"MessageArgs\":[\"a.rpm\",\"b.rpm\",\"c.rpm\"]},"
             "{\"MessageID\":\"WYN.2.7.1.Success\"}]");
    EXPECT_EQ(userAction(), "Staging of a.rpm stopped. Retry b.rpm after a.rpm.");

    start(QStringLiteral("ondemand"), "{\"RequestStatus\":\"InstallFailed\"}");
    messages("[{\"MessageID\":\"WYN.2.7.1.Plain\"}]");
    EXPECT_EQ(userAction(), "Only the message.");

    // Only the "Success" message: the settings' own message name is looked up.
    start(QStringLiteral("ondemand"), "{\"RequestStatus\":\"ActivateFailed\"}");
    messages("[{\"MessageID\":\"WYN.2.7.1.Success\"}]");
    ASSERT_EQ(facade->setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"), QStringLiteral("OwnName")),
              0);
    EXPECT_EQ(userAction(), "From the settings name");

    // An entry that is not in the registry leaves the line empty.
    start(QStringLiteral("ondemand"), "{\"RequestStatus\":\"StageFailed\"}");
    messages("[{\"MessageID\":\"WYN.2.7.1.Unknown\"}]");
    EXPECT_EQ(userAction(), "");
    EXPECT_TRUE(log().has("does not contain Unknown code"));
}

TEST_F(CfgReport, InventoryBlockByteForByte)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("ondemand"), "{\"RequestStatus\":\"Activated\"}");
    inventory(
        "{\"IsInstallerSuccess\":true,\"NodeStatus\":\"Updated\",\"HasFailedDependencies\":true,"
        "\"HasOmittedComponents\":false,\"RebootRequiredAfterDeploy\":true,\"ComponentCount\":3,"
        "\"SoftwareAndDriverComponentCount\":1,\"FirmwareComponentCount\":1,\"ComponentInventory\":["
        "{\"ComponentFileName\":\"d.rpm\",\"ComponentName\":\"Driver\",\"ComponentType\":\"Driver\","
        "\"DeploymentResult\":\"Success\",\"InstalledVersion\":\"2.0\",\"PreviousInstalledVersion\":\"1.0\","
        "\"VersionInBaseline\":\"2.0\",\"RebootRequired\":\"No\"},"
        "{\"ComponentFileName\":\"f.fwpkg\",\"ComponentName\":\"Firmware\",\"ComponentType\":\"firmware\","
        "\"InstalledVersion\":\"3\",\"VersionInBaseline\":\"\",\"RebootRequired\":\"Yes\"},"
        "{\"ComponentFileName\":\"x.bin\",\"ComponentType\":\"other\"}],"
        "\"FailedDependencyComponents\":[{\"ComponentFileName\":\"s.rpm\",\"ComponentName\":\"Tool\","
        "\"VersionInBaseline\":\"4\",\"ReasonForFailedDependency\":\"libA,libB\"}]}");
    const std::string text = report();
    const std::string dashes(20, '-');
    const std::string expected =
        "\n" + dashes + "\n[ INVENTORY REPORT ]\n" + dashes + "\n\n" + line("ComponentCount", "3") +
        line("HasFailedDependencies", "Yes") + line("HasOmittedComponents", "No") +
        line("IsInstallerSuccess", "Yes") + line("NodeStatus", "Updated") +
        line("RebootRequiredAfterDeploy", "Yes") + line("SoftwareAndDriverComponentCount", "1") +
        line("FirmwareComponentCount", "1") + "\nSOFTWARE AND DRIVER COMPONENTS\n" + "\nComponent 1)\n\n" +
        line("ComponentFileName", "d.rpm") + line("ComponentName", "Driver") +
        line("DeploymentResult", "Success") + line("InstalledVersion", "2.0") +
        line("PreviousInstalledVersion", "1.0") + line("VersionInBaseline", "2.0") +
        line("RebootRequired", "No") + "\nFIRMWARE COMPONENTS\n" + "\nComponent 1)\n\n" +
        line("ComponentFileName", "f.fwpkg") + line("ComponentName", "Firmware") +
        line("DeploymentResult", "") + line("InstalledVersion", "3") + line("PreviousInstalledVersion", "") +
        line("RebootRequired", "Yes") + "\nFAILED DEPENDENCY COMPONENTS\n\n" + "Component 1)\n\n" +
        line("ComponentFileName", "s.rpm") + line("ComponentName", "Tool") + line("VersionInBaseline", "4") +
        line("ReasonForFailedDependency",
             "Following components or libraries are not installed on the system") +
        line(std::string(30, ' '), "libA") + line(std::string(30, ' '), "libB");
    const size_t at = text.find("\n" + dashes);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at), expected);
    EXPECT_TRUE(log().has("Component x.bin is not Software or Driver or Firmware"));

    // The staging results: no deployment members, the longer header.
    start(QStringLiteral("ondemand"), "{\"RequestStatus\":\"Staged\",\"DirectDeploy\":true}");
    inventory(
        "{\"ComponentCount\":1,\"ComponentInventory\":[{\"ComponentFileName\":\"d.rpm\",\"ComponentType\":"
        "\"software\",\"DeploymentResult\":\"Success\"}]}");
    const std::string staged = report();
    const std::string long71(71, '-');
    EXPECT_NE(staged.find("\n" + long71 +
                          "\n[ INVENTORY REPORT ] <The report is based on the staging results "
                          "alone>\n" +
                          long71 + "\n\n" + line("ComponentCount", "1") + "\nComponents\n\nComponent 1)\n\n" +
                          line("ComponentFileName", "d.rpm")),
              std::string::npos)
        << staged;
    EXPECT_EQ(staged.find("DeploymentResult"), std::string::npos);

    // States without an inventory block.
    for (const char* state : {"Idle", "Pending", "Staging", "StageFailed", "ScheduleFailed"})
    {
        start(QStringLiteral("ondemand"), QStringLiteral("{\"RequestStatus\":\"%1\"}").arg(state).toUtf8());
        inventory("{\"ComponentCount\":1}");
        EXPECT_EQ(report().find("INVENTORY REPORT"), std::string::npos) << state;
    }
}

TEST_F(CfgReport, ServerSettingsAndHighSecurityViews)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("ondemand"));
    script->storePage(di::ManagerUri,
                      "{\"InstallState\":{\"State\":\"Staged\"},\"ApplianceUri\":\"https://pv\","
                      "\"InstallType\":\"FirmwareOnlyOffline\",\"BaselineUri\":"
                      "\"https://u:p@h/b.iso\",\"ForceInstall\":true}");
    script->storePage(di::ManagerTasksUri,
                      "{\"TaskSettings\":[{\"Properties\":{\"BaselineSettings\":{\"Type\":"
                      "\"BIOS\"},\"TaskResults\":{\"TaskState\":\"Failed\"}}},{\"Properties\":"
                      "{\"BaselineSettings\":{\"Type\":\"bios\"},\"TaskResults\":{\"TaskState\":"
                      "\"Activated\"}}},{\"Properties\":{\"BaselineSettings\":{}}}]}");
    facade->syncFromZRVToDB(false, true);
    int result = -1;
    std::string out = cfg::consoleOf(
        [&]
        {
            CStatusCommandExecutor status(false, false, *facade, true, true);
            result = status.execute();
        });
    EXPECT_EQ(result, 0) << out;
    EXPECT_EQ(out, line("Update Manager URL", "https://pv") + line("Deploy Type", "FirmwareOnlyOffline") +
                       line("Task Status", "Bios:Activated; LocalStorage:N/A; Deploy:Pending") +
                       line("Baseline URI", "https://<********>h/b.iso") + line("Force Deploy", "No") +
                       line("Nimo Security Mode", "Production"));

    // Nothing pending: the view says so and fails.
    std::string record = readText("/etc/config/wyn/CPNVData.json");
    ASSERT_NE(record.find("\"Staged\""), std::string::npos) << record;
    record.replace(record.find("\"Staged\""), 8, "\"Activated\"");
    {
        QFile file(QStringLiteral("/etc/config/wyn/CPNVData.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(record.c_str());
    }
    out = cfg::consoleOf(
        [&]
        {
            CStatusCommandExecutor status(false, false, *facade, true, true);
            result = status.execute();
        });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(
        log().has("Cannot proceed offline update wit Deploy: Activated, LocalStorage: , Bios: Activated"));

    // Any other security state: the high-security view.
    script->setSecurityState(QStringLiteral("FIPS"));
    out = cfg::consoleOf(
        [&]
        {
            CStatusCommandExecutor status(false, false, *facade, true, true);
            result = status.execute();
        });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, line("Task Status", "Bios:NA; LocalStorage:NA; Deploy:Uninitialized") +
                       line("Nimo Security Mode", "High Security"));
}

TEST_F(CfgReport, ControllerManagedInventory)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("ondemand"));
    script->page(
        EXPANDED_NIMO_TASK_QUEUE_QUERY,
        "{\"Members@odata.count\":4,\"Members\":[{\"Command\":\"applyupdate\",\"Filename\":\"a.fwpkg\","
        "\"State\":\"Pending\",\"UpdatableBy\":[\"RuntimeAgent\",\"Bmc\"],\"Name\":\"A\"},"
        "{\"Command\":\"Wait\",\"Filename\":\"w\"},{\"Command\":\"ApplyUpdate\",\"Filename\":\"b.rpm\","
        "\"State\":\"Pending\",\"UpdatableBy\":\"Uefi\",\"Name\":\"B\"},{\"Command\":\"ApplyUpdate\","
        "\"Filename\":\"c.bin\",\"State\":\"Exception\",\"UpdatableBy\":[\"runtimeagent\"],\"Name\":\"C\"}]"
        "}");
    script->page(EXPANDED_NIMO_COMPONENT_QUEUE_QUERY,
                 "{\"Members@odata.count\":3,\"Members\":[{\"Filename\":\"a.fwpkg\",\"Version\":\"1.1\","
                 "\"Criticality\":\"Critical\",\"Activates\":\"immediately\"},{\"Filename\":\"b.rpm\","
                 "\"Version\":\"2\",\"Criticality\":\"Optional\"},{\"Filename\":\"z\",\"Version\":\"9\"}]}");
    const std::string out = cfg::consoleOf(
        [&]
        {
            CDunmereStatusCommandExecutor status(false, false, *facade, false, false);
            EXPECT_EQ(status.execute(), 0);
        });
    const std::string dashes(20, '-');
    const std::string expected =
        "\n" + dashes + "\n[ INVENTORY REPORT ]\n" + dashes + "\n\n" +
        line("ComponentCountInNimoTaskQueue", "3") + line("WYNUpdateableComponents", "1") +
        line("UEFIUpdateableComponents", "1") + line("NimoUpdateableComponents", "1") +
        line("RebootRequiredAfterDeploy", "yes") + "\nComponent 1)\n\n" +
        line("ComponentFileName", "a.fwpkg") + line("ComponentName", "A") + line("RebootRequired", "no") +
        line("VersionInNimoTaskQueue", "1.1") + line("State", "Pending") + line("Criticality", "Critical") +
        line("UpdatableBy", "RuntimeAgent,Bmc") + "\nComponent 2)\n\n" + line("ComponentFileName", "b.rpm") +
        line("ComponentName", "B") + line("RebootRequired", "yes") + line("VersionInNimoTaskQueue", "2") +
        line("State", "Pending") + line("Criticality", "Optional") + line("UpdatableBy", "Uefi") +
        "\nComponent 3)\n\n" + line("ComponentFileName", "c.bin") + line("ComponentName", "C") +
        line("RebootRequired", "") + line("VersionInNimoTaskQueue", "") + line("State", "Exception") +
        line("Criticality", "") + line("UpdatableBy", "runtimeagent");
    const size_t at = out.find("\n" + dashes + "\n[ INVENTORY");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at), expected);
}
