// The post-engine road of a deployment: the engine's install-details report
// turned into results, the next request state, the results file, the
// registration for the verification after a reboot, and the reboot or the
// verification, with stand-ins for the tree's executors.

#include "test_deploy_util.h"

#include "cvntarqadapter.h"
#include "installcommandexecutor.h"

using namespace deploytest;

namespace
{
// Rows fill this struct by position, so a new field belongs at the end, or every row has to change
// with it. Adjacent ints and bools convert into each other silently, so a value in the wrong
// column can still compile.
struct ResultCase
{
    // Doubles as the test name suffix, so it must be unique among the rows and hold only letters,
    // digits and underscores.
    const char* name;
    int nodeReturnCode; // in the engine's install-details report
    bool offline;
    const char* mode;
    const char* allowedOps;
    const char* verifyMarker;
    bool rebootAfterDeploy;
    int verifyResult;
    // Expected
    int result;
    const char* state;
    const char* messageId;
    const char* additional; // first additional message identifier, "" for none
    int registerRuns;
    int rebootRuns;
    int verifyRuns;
    bool resultsFile;
};

// GoogleTest finds this by argument lookup and prints the row's name on failure instead of the raw
// bytes of the struct.
void PrintTo(const ResultCase& c, std::ostream* os)
{
    *os << c.name;
}

// Return code 253 yields a failed component with result code 7, 1 yields a successful one that
// wants a reboot, and any other code a plain success. For 255 the component therefore still reads
// as successful, which is why that row expects no additional message while the 253 row expects
// one.
QByteArray installDetails(int nodeReturnCode)
{
    // Each arg() call replaces the lowest-numbered marker left, so the calls must stay in the
    // order %1 to %4.
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InstallDetails>\n"
               "<IsInstallerSuccess>true</IsInstallerSuccess>\n<NodeReturnCode>%1</NodeReturnCode>\n"
               "<ComponentCount>1</ComponentCount>\n<ComponentResults>\n<Component>"
               "<ComponentName>tool-a-1.0-1.noarch.rpm</ComponentName><InstalledVersion>1.0</"
               "InstalledVersion>"
               "<ResultCode>%2</ResultCode><IsComponentSuccess>%3</IsComponentSuccess>"
               "<ComponentReturnCode>%4</ComponentReturnCode></Component>\n</ComponentResults>\n"
               "</InstallDetails>\n")
        .arg(nodeReturnCode)
        .arg(nodeReturnCode == 253 ? 7 : 0)
        .arg(nodeReturnCode == 253 ? "false" : "true")
        .arg(nodeReturnCode == 1     ? "SuccessRebootRequired"
             : nodeReturnCode == 253 ? "Failed"
                                     : "Success")
        .toUtf8();
}

class DeployResults : public DeployTest, public ::testing::WithParamInterface<ResultCase>
{
};
} // namespace

TEST_P(DeployResults, PostEngineRoad)
{
    WYN_RUN_IN_TEST_HOST();
    const ResultCase& c = GetParam();
    // The component's file name matches ComponentName in the report, so the report speaks of a
    // component that the inventory lists.
    inventory = "{\"DeployStartTime\":\"20240501100000\",\"ComponentInventory\":[{\"ComponentFileName\":"
                "\"tool-a-1.0-1.noarch.rpm\",\"DeploymentResult\":\"\",\"InstalledVersion\":\"0.9\","
                "\"VersionInBaseline\":\"1.0\"}]}";
    // The offline flag goes in twice, here as "OperationMode" and later as an argument of
    // postTARQExecute. Both come from the same field so that they cannot disagree.
    start({{"Mode", c.mode}, {"Verify", c.verifyMarker}},
          QJsonDocument(QJsonObject{{"RequestStatus", "Installing"},
                                    {"UpdateSubOperationAllowed", c.allowedOps},
                                    {"OperationMode", c.offline ? "Offline" : "Online"}})
              .toJson());
    setHostBootTime(QDateTime::currentDateTime().addSecs(-7200));
    // The report's path depends on this flag, so the staging folder is asked first and the path is
    // taken from the adapter class, not spelled out here.
    const bool debranded = CCVNTARQAdapter::isTARQDebranded(stagingFolder());
    const QString report = CCVNTARQAdapter::getPathToInstallDetailsXML(debranded);
    // Opening a QFile for writing does not create missing parent folders.
    QDir().mkpath(QFileInfo(report).absolutePath());
    QFile file(report);
    // A fatal check, since going on without the report would only produce misleading failures
    // further down.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(installDetails(c.nodeReturnCode));
    // Closing flushes the buffered bytes before the report is read back through its path.
    file.close();
    // A results file left by an earlier row would make the existence check at the end pass or fail
    // for the wrong reason.
    QFile::remove(CInstallCommandExecutor::deployResultsPath());

    CScriptedExecutor reporter(*facade, 0);
    QSharedPointer<CScriptedExecutor> registerExec(new CScriptedExecutor(*facade, 0));
    QSharedPointer<CScriptedExecutor> rebootExec(new CScriptedExecutor(*facade, 33));
    QSharedPointer<CScriptedExecutor> verifyExec(new CScriptedExecutor(*facade, c.verifyResult));
    const int result = CInstallCommandExecutor::postTARQExecute(&reporter, *facade, *adapter, *dataInterface,
                                                                c.offline, true, c.rebootAfterDeploy,
                                                                registerExec, rebootExec, verifyExec);

    EXPECT_EQ(result, c.result) << log().text().toStdString();
    const QJsonObject page = settings();
    EXPECT_EQ(page.value("RequestStatus").toString(), QString(c.state));
    EXPECT_EQ(page.value("MessageID").toString(), QString(c.messageId));
    const QJsonArray additional = page.value("AdditionalMessageIDs").toArray();
    // first() must not be called on an empty array. Qt treats a null string and an empty one as
    // equal, so "" in a row matches a missing message.
    EXPECT_EQ(additional.isEmpty() ? QString() : additional.first().toObject().value("MessageID").toString(),
              QString(c.additional));
    // No row expects more than one of these three to run: registration, reboot and immediate
    // verification are alternative endings.
    EXPECT_EQ(registerExec->runs, c.registerRuns);
    EXPECT_EQ(rebootExec->runs, c.rebootRuns);
    EXPECT_EQ(verifyExec->runs, c.verifyRuns);
    EXPECT_EQ(QFile::exists(CInstallCommandExecutor::deployResultsPath()), c.resultsFile);
    // The end of the deployment is in the inventory, and the failed names are not.
    const QJsonObject inventoryPage = stored(di::InventoryUri);
    // toString() gives an empty string for a missing key too, so this catches both an absent and a
    // blank end time.
    if (!c.offline)
        EXPECT_FALSE(inventoryPage.value("DeployEndTime").toString().isEmpty());
    EXPECT_FALSE(inventoryPage.contains("FailedComponents"));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, DeployResults,
    ::testing::Values(
        ResultCase{"RebootNeededRegistersForVerification", 1, false, "ondemand", "Ignore", "autoVerify",
                   false, 33, 33, "InstalledPendingReboot", "Success", "", 1, 0, 0, true},
        ResultCase{"RebootNeededWithoutAutoVerify", 1, false, "ondemand", "Ignore", "noAutoVerify", false, 33,
                   33, "InstalledPendingReboot", "Success", "", 0, 0, 0, true},
        ResultCase{"RebootNeededDeployRebootReboots", 1, false, "autodeployreboot", "Deploy,Reboot",
                   "autoVerify", true, 33, 33, "InstalledPendingReboot", "Success", "", 0, 1, 0, true},
        ResultCase{"RebootNeededButManagerModeTooLow", 1, false, "autodeploy", "Deploy,REBOOT", "autoVerify",
                   true, 33, 33, "InstalledPendingReboot", "HigherWYNModeIsNeeded", "", 0, 1, 0, true},
        ResultCase{"NoRebootVerifiedAtOnce", 0, false, "ondemand", "Ignore", "autoVerify", false, 33, 33,
                   "Activated", "Success", "", 0, 0, 1, true},
        ResultCase{"UpToDateVerifiedAtOnce", 3, false, "ondemand", "Ignore", "autoVerify", false, 33, 33,
                   "Activated", "Success", "", 0, 0, 1, true},
        ResultCase{"VerificationFailed", 0, false, "ondemand", "Ignore", "autoVerify", false, 80, 73,
                   "ActivateFailed", "RebootDetectionFailed", "", 0, 0, 1, true},
        ResultCase{"OfflineNoRebootActivatedAtOnce", 0, true, "ondemand", "Ignore", "noVerify", false, 33, 0,
                   "Activated", "Success", "", 0, 0, 0, false},
        ResultCase{"OfflineRebootNeededActivated", 1, true, "ondemand", "Ignore", "noVerify", false, 33, 33,
                   "Activated", "Success", "", 0, 0, 0, true},
        ResultCase{"ComponentFailed", 253, false, "ondemand", "Ignore", "autoVerify", false, 33, 47,
                   "InstallFailed", "CVNTARQDeploymentFailed", "WYN.2.7.1.ComponentFailedToDeploy", 0, 0, 0,
                   false},
        ResultCase{"EngineFailed", 255, false, "ondemand", "Ignore", "autoVerify", false, 33, 47,
                   "InstallFailed", "CVNTARQDeploymentFailed", "", 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

// Kept apart from DeployResults because its test takes no ResultCase row.
class DeployResultsWait : public DeployTest
{
};

// An offline deployment whose settings lack the wait ends normally: the wait
// is the settings record's default.
TEST_F(DeployResultsWait, MissingWaitTimeFallsBackToTheDefault)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    QJsonObject page = settings();
    // The page is a local copy, so the removal takes effect only once it is stored back.
    page.remove("WaitTimeInSeconds");
    script->storePage(di::SettingsUri, QJsonDocument(page).toJson(QJsonDocument::Compact));
    makeInterface(true, false);
    EXPECT_NO_THROW(CInstallCommandExecutor::waitForOffline(*dataInterface));
    // The absence of an exception would not show which wait was used; the logged 0 does, and it
    // also means the test does not sleep.
    EXPECT_TRUE(log().has("Waiting for 0 seconds for the client to read system inventory results"));
}
