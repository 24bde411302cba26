/*
 * Takes a request out of "Staging" or "Installing" when the work behind it is no longer running.
 * execute() first rules out other states and a running service, then follows one of two paths. For
 * a stage, the schedule data decide between failure, another wait and a missed schedule. For a
 * deployment, a self-update is first checked for signs that it has finished or is still running,
 * and only then is a failure recorded.
 */
#include "recovercommandexecutor.h"

#include "constants.h"
#include "cvntarqadapter.h"
#include "global.h"
#include "isomounter.h"
#include "wynmetadatainterface.h"

#include <QFile>

namespace
{
bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Shared by all exits that record no state here, so a caller cannot tell "nothing to recover" from
// "still running" or "handed to deploy finish".
const int NothingRecorded = 27;
} // namespace

// Metadata and adapter are held by reference and must outlive this object; the deploy-finish
// executor may be null and is tested before use.
CRecoverCommandExecutor::CRecoverCommandExecutor(bool consoleOff, bool silent,
                                                 CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                                                 QSharedPointer<CCommandExecutor> deployFinishExecutor)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata), m_adapter(adapter),
      m_deployFinishExecutor(deployFinishExecutor)
{
}

CRecoverCommandExecutor::~CRecoverCommandExecutor() = default;

bool CRecoverCommandExecutor::isCommandAllowed()
{
    return true;
}

int CRecoverCommandExecutor::execute()
{
    isCommandAllowed();
    // Read up front, since the self-update flag is needed again after the new state has been
    // recorded.
    const QString state = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const bool selfUpdate = m_metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
    const QString stagingFolder = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"));
    const bool staging = same(state, "Staging");
    if (!staging && !same(state, "Installing"))
        return NothingRecorded;
    // A running service is still at work on the request, unless this is its own recovery.
    if (!consoleOff && CGlobal::isCVNWYNServiceRunning())
        return NothingRecorded;

    if (staging)
    {
        QList<RetCode> additional;
        QString newState = QStringLiteral("StageFailed");
        // Without a schedule the stage has simply failed. With one, "In Progress" also gives
        // "StageFailed", "Waiting" with the retry option gives "Scheduled", and everything else
        // gives "ScheduleFailed".
        if (m_metadata.isScheduleRequest())
        {
            const QString status = m_metadata.getScheduleStatus();
            if (same(status, "In Progress"))
                newState = QStringLiteral("StageFailed");
            else if (same(status, "Waiting") &&
                     same(m_metadata.getScheduleOption(), "StageImmediatelyAndRetryAtDeployTime"))
            {
                newState = QStringLiteral("Scheduled");
                additional << RC_RETRY_STAGE_AT_SCHEDULE_TIME;
                if (!m_skipDismount)
                {
                    // A failed dismount is logged and does not hold up the recovery.
                    CISOMounter mounter(m_adapter);
                    if (mounter.disMount(QStringLiteral("DVD")) == 0)
                        WYN_INFO(QStringLiteral("Dismounting ISO Success\n"));
                    else
                        WYN_ERROR(QStringLiteral("Dismounting ISO failed\n"));
                }
            }
            else
            {
                newState = QStringLiteral("ScheduleFailed");
                additional << RC_SCHEDULE_MISSED;
            }
        }
        // The main code is the same for all three states; the additional code tells a coming retry
        // from a missed schedule.
        const int recorded =
            setStatusAndMessageID(newState, RC_RECOVERY_STAGE_FAILED, additional, false, {}, {}, QString());
        if (recorded != 0)
            return recorded;
        if (newState == QLatin1String("StageFailed"))
            WYN_INFO(QStringLiteral("Successfully recovered from staging; state set to StageFailed"));
        return RC_RECOVERY_STAGE_FAILED;
    }

    if (selfUpdate)
    {
        // The location of the details file depends on this flag, so it is worked out first.
        const bool debranded = CCVNTARQAdapter::isTARQDebranded(stagingFolder);
        if (QFile::exists(CCVNTARQAdapter::getPathToInstallDetailsXML(debranded)))
        {
            WYN_INFO(QStringLiteral(
                "TARQ_InstallDetails.xml exists; running deploy finish as part of recovery\n"));
            // The finish step takes over the request, so its result is not passed on and no
            // failure is recorded here.
            if (m_deployFinishExecutor)
                m_deployFinishExecutor->execute();
            return NothingRecorded;
        }
        if (CGlobal::checkForRunningCVNTARQInstance())
        {
            WYN_INFO(QStringLiteral("TARQ is running; no recovery needed\n"));
            return NothingRecorded;
        }
    }
    // Reached by an ordinary deployment, and by a self-update that has neither a details file nor
    // a running instance.
    const int recorded = setStatusAndMessageID(QStringLiteral("InstallFailed"), RC_RECOVERY_DEPLOY_FAILED, {},
                                               false, {}, {}, QString());
    if (recorded != 0)
        return recorded;
    WYN_INFO(QStringLiteral("Successfully recovered from installing; state set to InstallFailed"));
    // Cleared only after the recording has succeeded; if it fails, the flag stays and the next
    // recovery checks for a self-update again.
    if (selfUpdate)
        m_metadata.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), false);
    return RC_RECOVERY_DEPLOY_FAILED;
}
