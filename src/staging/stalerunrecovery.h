#ifndef STALERUNRECOVERY_H
#define STALERUNRECOVERY_H

// CStaleRunRecovery: one rule for the request state a killed run leaves
// behind. A stage holds "Staging" and a deployment "Installing" while it runs;
// when its process is killed the state would refuse every later stage and
// deployment for good. Each kind of run is a row of one table: the state it
// holds, the run's lock, the state recorded when it is found gone, the message
// said then, and its clean-up. Each row is declared by the folder that owns the
// run, as the lock kinds are: its class (CStaleStageRecovery in this folder,
// CStaleDeployRecovery in src/deploy) holds its Kind and brings the lock, what
// else keeps the run alive and the clean-up; check() is the one contract for
// every row:
// - while a run of the kind lives (its lock is held by another process, or
//   a program it started still works) nothing is written: Running;
// - in another state, or when the run's end is recorded by another road,
//   the state is left; the row takes only what a gone run left behind
//   (a stage's DVD): NotStale;
// - else the run is gone: the failed state (or the outcome the run left,
//   where the row can read one) is recorded and the row cleans up: Closed.
// The row holds the lock from the check to its own end, so no run of the kind
// starts in between; a caller that already holds the run's lock hands it in.

#include "commandexecutor.h"
#include "retcode.h"

class CStaleRunRecovery : public CCommandExecutor
{
public:
    enum Verdict
    {
        NotStale,
        Running,
        Closed
    };
    // One row of the table.
    struct Kind
    {
        const char* state;       // the request state the run holds
        const char* run;         // what the messages call the run
        const char* failedState; // recorded for a run found gone
        RetCode messageId;
        const char* staleText; // said then; %1 is the state recorded
    };

    ~CStaleRunRecovery() override;

    // The contract above.
    Verdict check();
    // check(): 1 while a run lives, else 0.
    int execute() override;
    bool isCommandAllowed() override;

protected:
    CStaleRunRecovery(const Kind& kind, bool consoleOff, bool silent, CWYNMetadataInterface& metadata);

    // The run's lock, taken without waiting (or the caller's, held): false
    // when a run of the kind holds it, or with fault set when its file cannot
    // be opened (then no run of the kind can start either, and nothing is
    // judged until the file is mended).
    virtual bool holdLock(QString& fault) = 0;
    // holdLock() of a row whose lock is a run marker (acquire, failed, refusal).
    template <class Marker> static bool takeMarker(Marker& marker, QString& fault)
    {
        if (marker.acquire())
            return true;
        if (marker.failed())
            fault = marker.refusal(QString());
        return false;
    }
    // With the lock free and the state the row's: whether a program the run
    // started still works (said in the run log when it does).
    virtual bool outlivedByItsPrograms() { return false; }
    // Whether the run's end is recorded by another road (said when it is).
    virtual bool endsElsewhere() { return false; }
    // Records the outcome the gone run left, where it left one: true when
    // recorded, and the failed state is not.
    virtual bool recordOwnOutcome() { return false; }
    // The state to record for the gone run, with its additional messages.
    virtual QString failedState(QList<RetCode>& codes);
    // After the state of a gone run was recorded.
    virtual void cleanUp() {}
    // In another state, with the lock free.
    virtual void takeLeftovers(const QString& state) { Q_UNUSED(state); }

    const Kind& m_kind;
};

#endif // STALERUNRECOVERY_H
