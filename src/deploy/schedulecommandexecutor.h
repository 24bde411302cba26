#ifndef SCHEDULECOMMANDEXECUTOR_H
#define SCHEDULECOMMANDEXECUTOR_H

#include "commandexecutor.h"
#include "schedulestate.h"

#include <QSharedPointer>
#include <QString>

// One step of a scheduled update request (internal command 21): reject an
// invalid or missed time, stage now, wait, or deploy in the schedule window.
// Time tests use the controller's clock, never the host's.
class CScheduleCommandExecutor : public CCommandExecutor
{
public:
    CScheduleCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                             QSharedPointer<CCommandExecutor> stageExecutor,
                             QSharedPointer<CCommandExecutor> deployExecutor, bool offline);
    ~CScheduleCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    int stage();
    int deploy();
    bool canWeGetMinutesLeft(int& minutes);
    bool isScheduleTimePassed();
    bool isScheduleTimeArrived();
    bool isBaselineChangedByOnDemandCommand();
    bool isOnDemandStageDeployExecuted();
    bool ifCurrentModeSupportsSchedule();
    int setStatusAndMessageIDAndAdditionalMessageIds(QString state, ScheduleState scheduleState, RetCode code,
                                                     QList<RetCode> additionalCodes,
                                                     QList<QStringList> additionalArgs);
    int checkAndExecSchedulePending();
    int checkAndExecStageDeployPending();
    int checkAndExecDeployPending();

    // The schedule window: from this many minutes past the schedule time up to it.
    static const int WindowMinutes = 15;

private:
    int recordScheduleFailed(RetCode code, QList<QStringList> args = {});
    int deployNowFromPending();
    void markDeployFinished();
    int deployInWindow(ScheduleState waitingState);

    CWYNMetadataInterface& m_metadata;
    QSharedPointer<CCommandExecutor> m_stageExecutor;
    QSharedPointer<CCommandExecutor> m_deployExecutor;
    QString m_nimoTime;
    bool m_offline;
};

#endif // SCHEDULECOMMANDEXECUTOR_H
