// The schedule executor: one step of a scheduled request per run, decided by
// the schedule state and the controller's clock, with stand-in stage and
// deploy executors.

#include "test_deploy_util.h"

#include "schedulecommandexecutor.h"

using namespace deploytest;

namespace
{
// The members with defaults come last so that most rows can leave them out. A row that needs a
// later one must spell out those before it, as the row that sets stageActivates does with four
// others.
struct ScheduleCase
{
    const char* name;
    int scheduleState;
    // Only whole minutes between this and scheduleTime count. From 10:00:00 to 10:00:59 is 59
    // seconds, or 0 minutes, so the deployment runs; from 10:00:30 to 10:16:00 is 930 seconds, or
    // 15 minutes, so it waits. A clock 959 seconds late counts as 15 minutes and still deploys,
    // while 960 seconds is 16 and missed.
    const char* nimoTime;
    // Text that is no time, such as "tomorrow", ends the request with its own message instead of
    // counting as missed.
    const char* scheduleTime;
    // Matched without regard to case: "stageimmediately" stages too. An empty option or "Later"
    // skips the stage. The variant with the retry matters when staging fails with 39: the state
    // becomes 5 instead of 3, and the request stays "Pending".
    const char* option;
    // A status that does not allow a deployment, such as "Installing", ends the schedule even
    // inside the window. The status itself is then left as it was, and only the additional message
    // tells of the miss.
    const char* requestStatus;
    // A refusal with 49 leaves the state at 2, so a later run stages again, whereas 39 counts as a
    // real failure.
    int stageResult;
    // Even a failed deployment, 47, finishes the schedule in state 8. Only 49, a busy engine, puts
    // it back to waiting in state 4.
    int deployResult;
    // What the run left.
    int result;
    int stateAfter;
    int stageRuns;
    int deployRuns;
    const char* statusAfter; // "RequestStatus" after the run
    const char* additional;  // first additional message identifier, "" for none
    const char* mode = "autodeploy";
    // Decides what a changed baseline means: with this default the waiting deployment is dropped,
    // with the manager as requestor it goes ahead.
    const char* requestor = "OS Administrator";
    // "Installing" here, ahead of the scheduled time, ends a deployment waiting in state 6 as
    // missed.
    const char* managerState = "Pending"; // the manager page's "InstallState"/"State"
    // Makes the manager page name another baseline than the request's own "UriBaseline".
    bool baselineChanged = false;
    bool stageActivates = false; // the stage leaves "Activated"
};

void PrintTo(const ScheduleCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeploySchedule : public DeployTest, public ::testing::WithParamInterface<ScheduleCase>
{
};
} // namespace

TEST_P(DeploySchedule, OneStep)
{
    WYN_RUN_IN_TEST_HOST();
    const ScheduleCase& c = GetParam();
    // The page's own "RequestStatus" stays "Idle" in every row; only the baseline and the nested
    // install state vary.
    managerPage = QJsonDocument(QJsonObject{{"RequestStatus", "Idle"},
                                            {"MessageID", "None"},
                                            {"BaselineUri",
                                             c.baselineChanged ? "http://other/b.iso" : "http://b/b.iso"},
                                            {"InstallState", QJsonObject{{"State", c.managerState}}}})
                      .toJson(QJsonDocument::Compact);
    const QJsonObject schedule{{"DateTime", c.scheduleTime},
                               {"Recurrence", 0},
                               {"ScheduleType", ""},
                               {"ScheduleStatus", ""},
                               {"ScheduleOptions", c.option}};
    start({{"Mode", c.mode}, {"OperationRequestor", c.requestor}},
          QJsonDocument(QJsonObject{{"RequestStatus", c.requestStatus},
                                    {"Schedule", schedule},
                                    {"UriBaseline", "http://b/b.iso"}})
              .toJson());
    // The current time comes from this page and not from the host's clock, so the rows give the
    // same outcome on any day.
    script->page("/redfish/v1/Managers/1/DateTime/",
                 QStringLiteral("{\"DateTime\":\"%1\"}").arg(c.nimoTime).toUtf8());
    facade->setScheduleState(c.scheduleState);

    QSharedPointer<CScriptedExecutor> stage(new CScriptedExecutor(*facade, c.stageResult));
    QSharedPointer<CScriptedExecutor> deploy(new CScriptedExecutor(*facade, c.deployResult));
    // A plain pointer for the lambda below; the fixture's facade still owns the object and has to
    // outlive the stage's run.
    CWYNMetadataInterface* md = facade.get();
    // Imitates a stage that finds nothing left to deploy. The schedule then finishes in state 8
    // without a deployment, where an ordinary early stage would leave it waiting in state 6.
    if (c.stageActivates)
        stage->action = [md]() { md->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Activated"); };
    CScheduleCommandExecutor executor(true, true, *facade, stage, deploy, false);

    EXPECT_EQ(executor.execute(), c.result) << log().text().toStdString();
    // The state is what carries a schedule from one run to the next, so it is checked apart from
    // the result: 33 goes with state 6 after an early stage but with 8 after a deployment.
    EXPECT_EQ(facade->getScheduleState(), c.stateAfter);
    // Both counts are needed, because a late schedule with a stage option stages and deploys
    // within the same run.
    EXPECT_EQ(stage->runs, c.stageRuns);
    EXPECT_EQ(deploy->runs, c.deployRuns);
    EXPECT_EQ(settings().value("RequestStatus").toString(), QString(c.statusAfter));
    const QJsonArray additional = settings().value("AdditionalMessageIDs").toArray();
    // An empty array has no first element to read, so it is turned into an empty string, which
    // equals the "" of rows that expect no message.
    EXPECT_EQ(additional.isEmpty() ? QString() : additional.first().toObject().value("MessageID").toString(),
              QString(c.additional));
}

// Times: the controller's clock and the schedule, in whole minutes truncated
// toward zero; the window runs from 15 minutes past the time up to it.
INSTANTIATE_TEST_SUITE_P(
    Steps, DeploySchedule,
    ::testing::Values(
        ScheduleCase{"FiftyNineSecondsAheadIsInTheWindow", 2, "2024-05-01T10:00:00Z", "2024-05-01T10:00:59Z",
                     "", "Pending", 33, 33, 33, 8, 0, 1, "Pending", ""},
        ScheduleCase{"FifteenMinutesAheadWaits", 2, "2024-05-01T10:00:30Z", "2024-05-01T10:16:00Z", "",
                     "Pending", 33, 33, 1, 4, 0, 0, "Pending", ""},
        ScheduleCase{"FifteenMinutesLateStillDeploys", 2, "2024-05-01T10:15:59Z", "2024-05-01T10:00:00Z",
                     "Later", "Pending", 33, 47, 47, 8, 0, 1, "Pending", ""},
        ScheduleCase{"SixteenMinutesLateIsMissed", 2, "2024-05-01T10:16:00Z", "2024-05-01T10:00:00Z", "",
                     "Pending", 33, 33, 1, 3, 0, 0, "ScheduleFailed", "WYN.2.7.1.ScheduleMissed"},
        ScheduleCase{"InvalidTimeIsRefused", 2, "2024-05-01T10:00:00Z", "tomorrow", "", "Pending", 33, 33, 1,
                     3, 0, 0, "ScheduleFailed", "WYN.2.7.1.InvalidScheduleTime"},
        ScheduleCase{"StagedEarlyThenWaits", 2, "2024-05-01T10:00:00Z", "2024-05-01T12:00:00Z",
                     "StageImmediately", "Pending", 33, 33, 33, 6, 1, 0, "Pending", ""},
        ScheduleCase{"StagedWithNothingToDeploy", 2, "2024-05-01T10:00:00Z", "2024-05-01T12:00:00Z",
                     "stageimmediately", "Pending", 33, 33, 33, 8, 1, 0, "Activated", "", "autodeploy",
                     "OS Administrator", "Pending", false, true},
        ScheduleCase{"StagedLateDeploysAtOnce", 2, "2024-05-01T10:05:00Z", "2024-05-01T10:00:00Z",
                     "StageImmediatelyAndRetryAtDeployTime", "Pending", 33, 33, 33, 8, 1, 1, "Pending", ""},
        ScheduleCase{"StageRefusedTriesAgainLater", 2, "2024-05-01T10:00:00Z", "2024-05-01T12:00:00Z",
                     "StageImmediately", "Pending", 49, 33, 49, 2, 1, 0, "Pending", ""},
        ScheduleCase{"StageFailedEndsTheRequest", 2, "2024-05-01T10:00:00Z", "2024-05-01T12:00:00Z",
                     "StageImmediately", "Pending", 39, 33, 39, 3, 1, 0, "ScheduleFailed",
                     "WYN.2.7.1.VirtualMediaMountingFailed"},
        ScheduleCase{"StageFailedRetriesAtTheTime", 2, "2024-05-01T10:00:00Z", "2024-05-01T12:00:00Z",
                     "StageImmediatelyAndRetryAtDeployTime", "Pending", 39, 33, 39, 5, 1, 0, "Pending", ""},
        ScheduleCase{"WaitingForDeployDeploysInTheWindow", 6, "2024-05-01T12:01:00Z", "2024-05-01T12:00:00Z",
                     "", "Staged", 33, 33, 33, 8, 0, 1, "Staged", ""},
        ScheduleCase{"ChangedBaselineEndsAWaitingDeploy", 6, "2024-05-01T12:01:00Z", "2024-05-01T12:00:00Z",
                     "", "Staged", 33, 33, 1, 3, 0, 0, "ScheduleFailed", "WYN.2.7.1.ScheduleMissed",
                     "autodeploy", "OS Administrator", "Pending", true},
        ScheduleCase{"ChangedBaselineByTheManagerStillDeploys", 6, "2024-05-01T12:01:00Z",
                     "2024-05-01T12:00:00Z", "", "Staged", 33, 33, 33, 8, 0, 1, "Staged", "", "autodeploy",
                     "CVNPanvue", "Pending", true},
        ScheduleCase{"DeployNotAllowedInTheWindow", 4, "2024-05-01T12:01:00Z", "2024-05-01T12:00:00Z", "",
                     "Installing", 33, 33, 1, 3, 0, 0, "Installing", "WYN.2.7.1.ScheduleMissed"},
        ScheduleCase{"EngineBusyWaitsAgain", 5, "2024-05-01T12:01:00Z", "2024-05-01T12:00:00Z", "",
                     "Scheduled", 33, 49, 49, 4, 0, 1, "Scheduled", ""},
        ScheduleCase{"OnDemandDeployBeforeTheTime", 6, "2024-05-01T10:00:00Z", "2024-05-01T12:00:00Z", "",
                     "Staged", 33, 33, 1, 3, 0, 0, "Staged", "WYN.2.7.1.ScheduleMissed", "autodeploy",
                     "OS Administrator", "Installing"},
        ScheduleCase{"WaitingBeforeTheTime", 4, "2024-05-01T10:00:00Z", "2024-05-01T12:00:00Z", "",
                     "Scheduled", 33, 33, 1, 4, 0, 0, "Scheduled", "", "autodeploy", "OS Administrator",
                     "Scheduled"},
        ScheduleCase{"UnsupportedModeMissesAnOutstandingSchedule", 4, "2024-05-01T12:30:00Z",
                     "2024-05-01T12:00:00Z", "", "Scheduled", 33, 33, 0, 3, 0, 0, "ScheduleFailed",
                     "WYN.2.7.1.ScheduleMissed", "ondemand"},
        ScheduleCase{"UnsupportedModeWaits", 4, "2024-05-01T10:00:00Z", "2024-05-01T12:00:00Z", "",
                     "Scheduled", 33, 33, 0, 4, 0, 0, "Scheduled", "WYN.2.7.1.UnsupportedModeForSchedule",
                     "ondemand"},
        // A finished schedule is not rewritten as missed, however old its time.
        ScheduleCase{"UnsupportedModeLeavesAFinishedSchedule", 8, "2024-05-01T12:30:00Z",
                     "2024-05-01T12:00:00Z", "", "Activated", 33, 33, 0, 8, 0, 0, "Activated", "",
                     "ondemand"},
        ScheduleCase{"NothingToDoWhenCompleted", 8, "2024-05-01T12:01:00Z", "2024-05-01T12:00:00Z", "",
                     "Activated", 33, 33, 0, 8, 0, 0, "Activated", ""}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return std::string(info.param.name); });
