// Closing a stage that was killed: only a "Staging" with no stage behind it
// is closed, it is recorded as a stage failure would be (a waiting schedule
// keeps the request), and the staging folder is emptied.
#include "test_stage_util.h"

#include "stagerunmarker.h"
#include "stalestagerecovery.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace stagetest;

// Each row starts from fresh pages, sets a schedule state, puts two files in the staging folder
// and runs check() once. A closed row must show the new status, the recovery message, the expected
// additional identifiers and an empty folder. The row that is not stale must keep its message and
// both files, so a recovery that empties the folder without closing the stage fails here too.
TEST_F(StageTest, StaleStagingIsClosedAsAFailedStage)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* name;
        const char* state;
        // In these rows 2 and 4 count as waiting, so "Scheduled" is recorded; 7 is a schedule
        // already in progress, which no longer shields the request and gives "StageFailed".
        int scheduleState; // 0 none
        const char* option;
        bool closed;
        QString recorded;
        QStringList ids; // additional message identifiers, without the registry prefix
    } cases[] = {
        {"no schedule", "Staging", 0, "", true, "StageFailed", {}},
        {"state in another case", "staging", 0, "", true, "StageFailed", {}},
        {"waiting, retry at deploy time",
         "Staging",
         2,
         "StageImmediatelyAndRetryAtDeployTime",
         true,
         "Scheduled",
         {"RetryStageAtScheduleTime"}},
        {"waiting, stage at once", "Staging", 4, "StageImmediately", true, "Scheduled", {}},
        {"schedule in progress", "Staging", 7, "StageImmediately", true, "StageFailed", {}},
        {"not staging", "Staged", 0, "", false, "Staged", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        start(QStringLiteral(
                  "{\"RequestStatus\":\"%1\",\"MessageID\":\"Success\",\"Schedule\":{\"DateTime\":\"\","
                  "\"Recurrence\":0,\"ScheduleType\":\"\",\"ScheduleStatus\":\"\","
                  "\"ScheduleOptions\":\"%2\"}}")
                  .arg(c.state, c.option)
                  .toUtf8());
        // Has to follow start(), which replaces the facade; a state set earlier would be lost with
        // the old object.
        facade->setScheduleState(c.scheduleState);
        const QString folder = facade->getString(CVNTOOLS_NS, "StagingDirectory");
        ASSERT_TRUE(touch(folder + "/stageinputfile.txt"));
        // A file one level down shows that subfolders go as well. entries() lists just the top
        // level, so this one appears there as "x64".
        ASSERT_TRUE(touch(folder + "/x64/tarq_bin_x64"));

        // The test acquires the marker itself and passes it in; the next test passes none and
        // leaves that to the recovery.
        CStageRunMarker marker;
        ASSERT_TRUE(marker.acquire());
        EXPECT_EQ(CStaleStageRecovery(true, true, *adapter, *facade, &marker).check(),
                  c.closed ? CStaleRunRecovery::Closed : CStaleRunRecovery::NotStale);
        EXPECT_EQ(settings().value("RequestStatus").toString(), c.recorded);
        QStringList ids;
        // Keeps what follows the fourth dot: "a.b.c.d.Name" becomes "Name".
        for (const QString& id : additionalIds())
            ids << id.section('.', 4);
        if (c.closed)
        {
            EXPECT_EQ(settings().value("MessageID").toString(), "RecoveryStageFailed");
            EXPECT_EQ(ids, c.ids);
            EXPECT_EQ(entries(folder), QStringList());
        }
        else
        {
            EXPECT_EQ(settings().value("MessageID").toString(), "Success");
            EXPECT_EQ(entries(folder), QStringList({"stageinputfile.txt", "x64"}));
        }
        // The row that is not closed leaves its files behind, so the folder is removed to keep one
        // row's files out of the next.
        QDir(folder).removeRecursively();
    }
}

// A stage held by another process is running, not stale: nothing is touched.
TEST_F(StageTest, StagingOfARunningStageIsLeftAlone)
{
    WYN_RUN_IN_TEST_HOST();
    start("{\"RequestStatus\":\"Staging\"}");
    const QString folder = facade->getString(CVNTOOLS_NS, "StagingDirectory");
    ASSERT_TRUE(touch(folder + "/stageinputfile.txt"));
    // Two pipes fix the order of the processes: the child reports once it has tried to take the
    // marker, then blocks until the parent has finished its checks. Without them the recovery
    // could run before the marker is held or after it is gone.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child leaves through _exit, which runs no destructors, so the marker is let go by
        // the end of the process and not by its own code, as with a killed stage.
        CStageRunMarker held;
        const char ready = held.acquire() ? 'y' : 'n';
        (void)!::write(fromChild[1], &ready, 1);
        char done = 0;
        (void)!::read(toChild[0], &done, 1);
        ::_exit(0);
    }
    char ready = 0;
    ASSERT_EQ(::read(fromChild[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');

    // The result is 1 while the other process holds the marker and 0 further down, once the stage
    // could be closed.
    EXPECT_EQ(CStaleStageRecovery(true, true, *adapter, *facade).execute(), 1);
    EXPECT_EQ(settings().value("RequestStatus").toString(), "Staging");
    EXPECT_EQ(entries(folder), QStringList({"stageinputfile.txt"}));
    // The stage's own executor refuses to start beside it.
    EXPECT_EQ(executor()->execute(), 14);
    EXPECT_EQ(settings().value("RequestStatus").toString(), "Staging");

    const char done = 'x';
    (void)!::write(toChild[1], &done, 1);
    // Waits for the child to end; otherwise the second recovery could still find the marker held.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // Once that process is gone, the same state is stale.
    EXPECT_EQ(CStaleStageRecovery(true, true, *adapter, *facade).execute(), 0);
    EXPECT_EQ(settings().value("RequestStatus").toString(), "StageFailed");
    EXPECT_EQ(entries(folder), QStringList());
}
