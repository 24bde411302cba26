/*
 * Decides whether a recorded request state belongs to a run that is gone, and closes it if so.
 * check() fixes the order of the steps and derived classes fill them in. The lock comes first,
 * because a state read without it could still be changed by a live run.
 */
#include "stalerunrecovery.h"

#include "constants.h"
#include "global.h"
#include "wynmetadatainterface.h"

CStaleRunRecovery::CStaleRunRecovery(const Kind& kind, bool consoleOff, bool silent,
                                     CWYNMetadataInterface& metadata)
    : CCommandExecutor(consoleOff, silent, metadata), m_kind(kind)
{
}

CStaleRunRecovery::~CStaleRunRecovery() = default;

bool CStaleRunRecovery::isCommandAllowed()
{
    return true;
}

int CStaleRunRecovery::execute()
{
    return check() == Running ? RC_FAILURE : RC_SUCCESS;
}

QString CStaleRunRecovery::failedState(QList<RetCode>& codes)
{
    Q_UNUSED(codes);
    return QString::fromLatin1(m_kind.failedState);
}

CStaleRunRecovery::Verdict CStaleRunRecovery::check()
{
    const QString run = QString::fromLatin1(m_kind.run);
    QString fault;
    if (!holdLock(fault))
    {
        // A filled fault means the lock could not be judged, an empty one that a run holds it;
        // both answer Running, so the state stays untouched.
        if (!fault.isEmpty())
            WYN_ERROR(fault);
        else
            WYN_INFO(QStringLiteral("A %1 is running; its request state is left to it").arg(run));
        return Running;
    }
    const QString state = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (state.compare(QLatin1String(m_kind.state), Qt::CaseInsensitive) != 0)
    {
        takeLeftovers(state);
        return NotStale;
    }
    if (outlivedByItsPrograms())
        return Running;
    if (endsElsewhere())
        return NotStale;
    // An outcome the run left itself takes precedence, so the failed state and its message are
    // skipped.
    if (recordOwnOutcome())
    {
        cleanUp();
        return Closed;
    }
    QList<RetCode> codes;
    // An override may add to codes, so this call comes before they are recorded.
    const QString recorded = failedState(codes);
    printUserMessage(QString::fromLatin1(m_kind.staleText).arg(recorded), true, true, Warning, 0);
    if (setStatusAndMessageID(recorded, m_kind.messageId, codes, false, QStringList(), QList<QStringList>(),
                              QString()) != 0)
        WYN_ERROR(QStringLiteral("The request state %1 could not be recorded").arg(recorded));
    else
        WYN_INFO(QStringLiteral("The interrupted %1 is closed; state set to %2").arg(run, recorded));
    cleanUp();
    return Closed;
}
