#ifndef WYN_SCHEDULESTATE_H
#define WYN_SCHEDULESTATE_H

// The states of a scheduled update as the record store keeps them, with their
// names and the status text the settings record's schedule shows. Any other
// number reads as Idle.

#include <QString>

enum ScheduleState
{
    ScheduleIdle = 1,
    SchedulePending = 2,
    ScheduleCouldNotHonor = 3,
    ScheduleWaitingForStageAndDeploy = 4,
    ScheduleWaitingForRetryStageAndDeploy = 5,
    ScheduleWaitingForDeploy = 6,
    ScheduleDeployInProgress = 7,
    ScheduleCompleted = 8
};

struct ScheduleStateInfo
{
    ScheduleState state;
    const char* name;
    const char* status;
    // Whether the state stands for a schedule still to be carried out.
    bool request;
};

// The row of a state; the Idle row for a number that is no state.
const ScheduleStateInfo& scheduleStateInfo(int state);
// The state of a name ("WaitingForDeploy"), ignoring case; ok false and Idle
// when the name is none.
ScheduleState scheduleStateFromName(const QString& name, bool* ok = nullptr);

#endif // WYN_SCHEDULESTATE_H
