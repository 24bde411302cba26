#include "stalestagerecovery.h"

#include "constants.h"
#include "global.h"
#include "isomounter.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "stagecommandexecutor_p.h"
#include "stagerunmarker.h"
#include "stagingfolder.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"

using namespace stagenames;

// The row of the stale runs that this run owns.
const CStaleRunRecovery::Kind CStaleStageRecovery::kRow = {
    "Staging", "stage", "StageFailed", RC_RECOVERY_STAGE_FAILED,
    "The request state is Staging, but no stage is running: the last stage was interrupted. Recording %1"};

CStaleStageRecovery::CStaleStageRecovery(bool consoleOff, bool silent, CZRVAdapter& adapter,
                                         CWYNMetadataInterface& metadata, CStageRunMarker* heldMarker)
    : CStaleRunRecovery(kRow, consoleOff, silent, metadata), m_adapter(adapter),
      m_marker(heldMarker ? *heldMarker : m_ownMarker)
{
}

CStaleStageRecovery::~CStaleStageRecovery() = default;

void CStaleStageRecovery::checkAtPass(CZRVAdapter& adapter, CWYNMetadataInterface& metadata)
{
    CStaleStageRecovery(true, true, adapter, metadata).check();
    // A download killed before its rename left its part here; a download that
    // is still under way holds its file and keeps it. Only through the door:
    // a folder that passes its chain now, and only the agent's own leftovers.
    CStagingFolder staging(metadata);
    if (!staging.exists())
        return;
    int removed = 0;
    const safepath::Outcome done = staging.removeTemporaries(removed);
    if (!done)
        WYN_WARN(staging.refusal(done) + QStringLiteral("; no partial download is removed from it"));
    else if (removed > 0)
        WYN_INFO(QStringLiteral("Removed %1 partial download(s) from the staging directory %2")
                     .arg(removed)
                     .arg(CLogger::escapeControls(staging.path())));
}

bool CStaleStageRecovery::holdLock(QString& fault)
{
    return takeMarker(m_marker, fault);
}

void CStaleStageRecovery::takeLeftovers(const QString& state)
{
    // A stage killed after it recorded its outcome ("Staged", or a failure)
    // but before its eject still has its DVD in the drive and the image
    // mounted. Its note tells; the state and the staged files stay as
    // recorded.
    if (!m_marker.notedMediaInsert())
        return;
    WYN_INFO(QStringLiteral("The last stage (request state %1) ended without taking out the virtual DVD it "
                            "inserted")
                 .arg(state));
    if (ejectLeftMedia())
        m_marker.clearNotes();
}

QString CStaleStageRecovery::failedState(QList<RetCode>& codes)
{
    // Recorded as a stage failure is: a waiting schedule keeps the request.
    QList<QStringList> argumentLists;
    return stateForSchedule(metadata, kStageFailed, codes, argumentLists);
}

void CStaleStageRecovery::cleanUp()
{
    // The note stays while the DVD could not be taken out, so a later pass
    // tries again.
    const bool mediaLeft = m_marker.notedMediaInsert() && !ejectLeftMedia();
    emptyStagingFolder();
    if (!mediaLeft)
        m_marker.clearNotes();
}

bool CStaleStageRecovery::ejectLeftMedia()
{
    CISOMounter mounter(m_adapter);
    int count = 0;
    QStringList points;
    mounter.getDriveDetails(count, points);
    bool done = true;
    if (points.contains(CISOMounter::kFixedMountPoint) &&
        !CGlobal::unMountNewDeviceOnLinux(CISOMounter::kFixedMountPoint))
    {
        WYN_WARN(QStringLiteral("Unable to unmount %1 after the interrupted stage")
                     .arg(CISOMounter::kFixedMountPoint));
        done = false;
    }
    QString etag;
    if (!m_adapter.isMediaMounted(QStringLiteral("DVD"), etag))
        return done;
    WYN_INFO(QStringLiteral("Ejecting the virtual DVD the interrupted stage inserted"));
    const RetCode ejected = m_adapter.disMountISO(QStringLiteral("DVD"));
    if (ejected != 0)
    {
        WYN_WARN(
            QStringLiteral("Ejecting the virtual DVD after the interrupted stage failed: %1").arg(ejected));
        return false;
    }
    return done;
}

void CStaleStageRecovery::emptyStagingFolder()
{
    CStagingFolder staging(metadata);
    const QString folder = CLogger::escapeControls(staging.path());
    if (!staging.exists())
        return;
    const safepath::Outcome cleared = staging.clear();
    if (cleared)
        WYN_INFO(QStringLiteral("Cleared the staging directory %1 after the interrupted stage").arg(folder));
    else
        WYN_WARN(QStringLiteral("Unable to clear the staging directory %1 after the interrupted stage: %2")
                     .arg(folder, cleared.reason()));
}
