/*
 * Looks up a schedule state by number or by name in one constant table. Both lookups fall back to
 * idle when nothing matches.
 */
#include "schedulestate.h"

namespace
{

// The idle row must stay first: scheduleStateInfo returns kStates[0] for a number it does not
// find.
const ScheduleStateInfo kStates[] = {
    {ScheduleIdle, "Idle", "Idle", false},
    {SchedulePending, "Pending", "Waiting", true},
    {ScheduleCouldNotHonor, "CouldNotHonor", "Missed", false},
    {ScheduleWaitingForStageAndDeploy, "WaitingForStageAndDeploy", "Waiting", true},
    {ScheduleWaitingForRetryStageAndDeploy, "WaitingForRetryStageAndDeploy", "Waiting", true},
    {ScheduleWaitingForDeploy, "WaitingForDeploy", "Waiting", true},
    {ScheduleDeployInProgress, "ScheduleDeployInProgress", "In Progress", true},
    {ScheduleCompleted, "Completed", "Completed", false},
};

} // namespace

const ScheduleStateInfo& scheduleStateInfo(int state)
{
    for (const ScheduleStateInfo& info : kStates)
    {
        if (info.state == state)
            return info;
    }
    return kStates[0];
}

ScheduleState scheduleStateFromName(const QString& name, bool* ok)
{
    for (const ScheduleStateInfo& info : kStates)
    {
        // Case is ignored: "COMPLETED" gives ScheduleCompleted.
        if (name.compare(QLatin1String(info.name), Qt::CaseInsensitive) == 0)
        {
            if (ok)
                *ok = true;
            return info.state;
        }
    }
    // Only ok tells an unknown name from a real "Idle", as both return ScheduleIdle; ok may be
    // null.
    if (ok)
        *ok = false;
    return ScheduleIdle;
}
