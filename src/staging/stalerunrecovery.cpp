#include "stalerunrecovery.h"

#include "constants.h"
#include "global.h"
#include "wynmetadatainterface.h"

namespace
{
const CStaleRunRecovery::Kind kTable[] = {
    {"Staging", "stage", "StageFailed", RC_RECOVERY_STAGE_FAILED,
     "The request state is Staging, but no stage is running: the last stage was interrupted. Recording %1"},
    {"Installing", "deployment", "InstallFailed", RC_RECOVERY_DEPLOY_FAILED,
     "The request state is Installing, but no deployment and no TARQ is running: the last deployment was "
     "interrupted before it ended. Recording %1"},
};
} // namespace

const CStaleRunRecovery::Kind& CStaleRunRecovery::kind(Row row)
{
    return kTable[row];
}

CStaleRunRecovery::CStaleRunRecovery(Row row, bool consoleOff, bool silent, CWYNMetadataInterface& metadata)
    : CCommandExecutor(consoleOff, silent, metadata), m_kind(kind(row))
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
    if (recordOwnOutcome())
    {
        cleanUp();
        return Closed;
    }
    QList<RetCode> codes;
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
