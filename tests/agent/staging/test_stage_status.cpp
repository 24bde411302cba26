// The stage's gate and its request-status rule over the real settings facade.
#include "test_stage_util.h"

using namespace stagetest;

// Calls updateRequestStatus() directly, without running a stage, and compares what it returns with
// what it records. The returned code is the one passed in for every row, even where a waiting
// schedule turns the recorded status into "Scheduled".
TEST_F(StageTest, RequestStatusScheduleAndDependencyRules)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* name;
        int scheduleState; // 0 none
        const char* option;
        QString status;
        int code;
        // 111 adds no message in these rows, while 38 adds "InsufficientDiskSpaceDetail" with
        // extraArgs as its arguments.
        int extra;
        QStringList extraArgs;
        QStringList failedDependencies;
        // While a schedule waits (2, 4, 5 and 6 here), both "StageFailed" and "Staged" are
        // recorded as "Scheduled"; "Activated" is kept as it is.
        QString recorded;
        QStringList ids; // additional message identifiers, without the registry prefix
        // Runs parallel to ids, one array for each identifier; an identifier without arguments has
        // an empty array.
        QList<QJsonArray> args;
    } cases[] = {
        {"plain failure", 0, "", "StageFailed", 44, 111, {}, {}, "StageFailed", {}, {}},
        {"waiting, retry at deploy time",
         2,
         "StageImmediatelyAndRetryAtDeployTime",
         "StageFailed",
         46,
         111,
         {},
         {},
         "Scheduled",
         {"RetryStageAtScheduleTime"},
         {QJsonArray()}},
        {"waiting, retry, with a detail",
         4,
         "StageImmediatelyAndRetryAtDeployTime",
         "StageFailed",
         37,
         38,
         {"/s", "12"},
         {},
         "Scheduled",
         {"RetryStageAtScheduleTime", "InsufficientDiskSpaceDetail"},
         {QJsonArray(), QJsonArray{"/s", "12"}}},
        {"waiting, stage at once",
         5,
         "StageImmediately",
         "StageFailed",
         46,
         111,
         {},
         {},
         "Scheduled",
         {},
         {}},
        {"waiting, staged", 6, "StageImmediately", "Staged", 33, 111, {}, {}, "Scheduled", {}, {}},
        {"waiting, activated", 2, "StageImmediately", "Activated", 33, 111, {}, {}, "Activated", {}, {}},
        {"waiting, activated in lower case",
         2,
         "StageImmediately",
         "activated",
         33,
         111,
         {},
         {},
         "Scheduled",
         {},
         {}},
        {"deployment in progress",
         7,
         "StageImmediately",
         "StageFailed",
         44,
         111,
         {},
         {},
         "StageFailed",
         {},
         {}},
        {"failed dependencies",
         0,
         "",
         "StageFailed",
         44,
         38,
         {"x"},
         {"a.rpm", "b.rpm"},
         "StageFailed",
         {"FailedDependencyComponent", "InsufficientDiskSpaceDetail"},
         {QJsonArray{"a.rpm,b.rpm"}, QJsonArray{"x"}}},
        {"failed dependencies while waiting",
         2,
         "StageImmediately",
         "StageFailed",
         44,
         111,
         {},
         {"a.rpm"},
         "Scheduled",
         {},
         {}},
    };
    // For example, state 4 with the retry option, code 37 and extra 38 records "Scheduled" with
    // two messages: the retry note with no arguments, then the disk space detail with "/s" and
    // "12". With no schedule, the failed files "a.rpm" and "b.rpm" are joined into the single
    // argument "a.rpm,b.rpm", and that message comes before the detail. In the waiting row with a
    // failed file, no dependency message is recorded.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        start(QStringLiteral("{\"Schedule\":{\"DateTime\":\"\",\"Recurrence\":0,\"ScheduleType\":\"\","
                             "\"ScheduleStatus\":\"\",\"ScheduleOptions\":\"%1\"}}")
                  .arg(c.option)
                  .toUtf8());
        facade->setScheduleState(c.scheduleState);
        auto stage = executor();
        // The report is read from the executor's own members, so it has to be filled before the
        // status is updated.
        stage->setFailedDependencies(c.failedDependencies);
        // The comparison is case-sensitive, so the fourth argument is true for "Activated" and
        // false for "activated"; the latter row is therefore recorded as "Scheduled".
        EXPECT_EQ(stage->updateRequestStatus(c.status, "message", c.code, c.status == "Activated", c.extra,
                                             c.extraArgs, QString()),
                  c.code);
        const QJsonObject page = settings();
        EXPECT_EQ(page.value("RequestStatus").toString(), c.recorded);
        QStringList ids;
        for (const QString& id : additionalIds())
            ids << id.section('.', 4);
        EXPECT_EQ(ids, c.ids);
        // An empty list means the row makes no statement about arguments, so only its identifiers
        // are compared.
        if (!c.args.isEmpty())
        {
            EXPECT_EQ(additionalArgs(), c.args);
        }
    }
}

// First passes an engine message along with a failure: code 46 selects the main message, and the
// engine's identifier goes unchanged into the additional ones. Then it makes both places for the
// state unwritable and expects the call to report that.
TEST_F(StageTest, RequestStatusWithAnEngineMessageAndAFailedRecord)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    auto stage = executor();
    EXPECT_EQ(stage->updateRequestStatus("StageFailed", "m", 46, false, 111, {}, "TARQ.2.0.EngineFailed"),
              46);
    EXPECT_EQ(settings().value("MessageID").toString(), "CVNTARQInventoryFailed");
    // Compared in full, because this identifier has only four dotted parts and the cut used in the
    // table tests would leave nothing of it.
    EXPECT_EQ(additionalIds(), QStringList({"TARQ.2.0.EngineFailed"}));
    EXPECT_EQ(settings().value("UpdateSubOperationAllowed").toString(), "Ignore");

    // A state that can be written neither on the controller nor in the local
    // record is no success, whatever code it names.
    script->replyTimes(50, "patch", di::SettingsUri, 17);
    // Patches of the settings page are already set to fail, so this closes the second way out by
    // mounting the record folder read-only over itself. A read-only mount also stops a privileged
    // process, which file permissions would not.
    ASSERT_EQ(std::system("mount --bind -o ro /etc/config/wyn /etc/config/wyn"), 0);
    const RetCode failed = stage->updateRequestStatus("Staged", "m", 33, false, 111, {}, QString());
    // 33 is the code passed in for a staged request and 0 is plain success. The test rules out
    // both and leaves the exact failure code open.
    EXPECT_NE(failed, 33);
    EXPECT_NE(failed, 0);
}

// The rows go through the gate's conditions: the page's operation mode has to agree with the
// environment, the request status has to permit staging, and in automatic mode the suboperation
// has to permit it too. Mixed spellings such as "OFFLINE", "staged" and "SCHEDULED" show that case
// does not matter for the mode and status.
TEST_F(StageTest, GateRefusesWithTheReason)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        // Given to both start() and executor(), so that the facade and the executor work in the
        // same environment.
        bool offline;
        const char* settings;
        // Becomes "Mode" on the main page. "Deploy" passes with "ondemand", whereas "autodeploy"
        // passes with "StageDeploy" and is refused with an empty value.
        const char* mode;
        bool allowed;
        const char* message; // in the run log; empty: none
    } cases[] = {
        {true, R"({"OperationMode":"offline","RequestStatus":"Pending"})", "ondemand", true,
         "Stage Command, Mode is recognised as Offline"},
        {true, R"({"OperationMode":"Online","RequestStatus":"Pending"})", "ondemand", false,
         "Mode is recognised as Online but Environment is Offline. Command will not proceed"},
        {false, R"({"OperationMode":"OFFLINE","RequestStatus":"Pending"})", "ondemand", false,
         "Mode is recognised as Offline, but the Environment is Online. Command will not proceed"},
        {false, R"({"RequestStatus":"staged"})", "ondemand", true, ""},
        {false, R"({"RequestStatus":"SCHEDULED"})", "ondemand", true, ""},
        {false, R"({"RequestStatus":"Idle"})", "ondemand", false,
         "Current deploy status is Idle. Staging not allowed"},
        {false, R"({"RequestStatus":"Installing"})", "ondemand", false,
         "Current deploy status is Installing. Staging not allowed"},
        {false, R"({"RequestStatus":"Pending","UpdateSubOperationAllowed":""})", "autodeploy", false, ""},
        {false, R"({"RequestStatus":"Pending","UpdateSubOperationAllowed":"StageDeploy"})", "autodeploy",
         true, ""},
        {false, R"({"RequestStatus":"Pending","UpdateSubOperationAllowed":"Deploy"})", "ondemand", true, ""},
    };
    for (const Case& c : cases)
    {
        // The rows have no name, so the settings text identifies the failing one.
        SCOPED_TRACE(c.settings);
        start(c.settings, c.mode, c.offline);
        auto stage = executor(c.offline);
        EXPECT_EQ(stage->isCommandAllowed(), c.allowed);
        // Rows with an empty text check only the decision, not the log.
        if (*c.message)
        {
            EXPECT_TRUE(log().has(c.message));
        }
    }
    // The automatic mode without an instruction: the state stays, the message says why.
    start(R"({"RequestStatus":"Pending","UpdateSubOperationAllowed":"Deploy"})", "AutoDeploy");
    // The same "Deploy" that passes on demand in the last row is refused here, and the mode's
    // mixed case makes no difference.
    EXPECT_FALSE(executor()->isCommandAllowed());
    EXPECT_EQ(settings().value("RequestStatus").toString(), "Pending");
    EXPECT_EQ(settings().value("MessageID").toString(), "WaitingForUpdateManagerInstruction");
}

// A queued run calls the clear executor once, returns 1 and leaves the request pending. After
// that, three unusable addresses each have to end in code 35 with the reboot options back at their
// defaults and no request to the virtual media.
TEST_F(StageTest, QueuedModeOnlyClearsAndInvalidUriFailsBeforeAnyMount)
{
    WYN_RUN_IN_TEST_HOST();
    start(R"({"RequestStatus":"Pending"})");
    EXPECT_EQ(executor(false, true)->execute(), 1);
    // The temporary executor is already destroyed here; the count survives because the fixture
    // shares ownership of the clear object.
    EXPECT_EQ(clear->runs, 1);
    EXPECT_EQ(settings().value("RequestStatus").toString(), "Pending");

    // One address with an unsupported scheme, one with the wrong file extension, and the word
    // "None".
    for (const char* uri : {"ftp://host/b.iso", "http://host/b.img", "None"})
    {
        SCOPED_TRACE(uri);
        // Each turn ends in "StageFailed", so without this reset a later turn could pass on the
        // result of the one before.
        facade->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Pending");
        facade->setString(CVNTOOLS_SETTINGS_NS, "UriBaseline", uri);
        QSharedPointer<CHIntent> reboot = facade->getHIntent(CVNTOOLS_SETTINGS_NS, "RebootOptions");
        ASSERT_TRUE(reboot);
        // Starts from a value other than the default, so "IfNeeded" afterwards proves that the
        // failed stage reset the options.
        reboot->addModifyMember("Action", QStringLiteral("Always"));
        facade->setHIntent(CVNTOOLS_SETTINGS_NS, "RebootOptions", reboot);
        EXPECT_EQ(executor()->execute(), 35);
        const QJsonObject page = settings();
        EXPECT_EQ(page.value("RequestStatus").toString(), "StageFailed");
        EXPECT_EQ(page.value("MessageID").toString(), "InvalidBaselineUri");
        EXPECT_EQ(page.value("RebootOptions").toObject().value("Action").toString(), "IfNeeded");
        EXPECT_EQ(page.value("RebootOptions").toObject().value("RebootMessage").toString(),
                  "Rebooting this server");
        // start() ran once, before the loop, so this count covers the queued run and all turns so
        // far.
        EXPECT_EQ(script->count("patch", "/redfish/v1/Managers/1/VirtualMedia/2/"), 0);
    }
}
