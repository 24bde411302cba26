// The schedule states' one name table, read both ways.

#include "schedulestate.h"

#include <gtest/gtest.h>

// Each number must give its name and each name its number, also in lower case, so the lookup by
// name ignores case.
TEST(RecScheduleState, NamesReadBothWays)
{
    const struct
    {
        int state;
        const char* name;
    } table[] = {{1, "Idle"},
                 {2, "Pending"},
                 {3, "CouldNotHonor"},
                 {4, "WaitingForStageAndDeploy"},
                 {5, "WaitingForRetryStageAndDeploy"},
                 {6, "WaitingForDeploy"},
                 {7, "ScheduleDeployInProgress"},
                 {8, "Completed"}};
    for (const auto& row : table)
    {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(scheduleStateInfo(row.state).name, row.name);
        bool ok = false;
        EXPECT_EQ(scheduleStateFromName(QString::fromLatin1(row.name), &ok), row.state);
        EXPECT_TRUE(ok);
        EXPECT_EQ(scheduleStateFromName(QString::fromLatin1(row.name).toLower(), &ok), row.state);
    }
    // Numbers just outside 1 to 8 fall back to the idle entry.
    for (int other : {0, 9, -1})
        EXPECT_EQ(scheduleStateInfo(other).state, ScheduleIdle) << other;
    // ok starts as true so that the false below must come from the call. "Waiting" is a status
    // text, not a state name.
    bool ok = true;
    EXPECT_EQ(scheduleStateFromName(QStringLiteral("Waiting"), &ok), ScheduleIdle);
    EXPECT_FALSE(ok);
}
