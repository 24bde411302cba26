#include "stalestagerecovery.h"

#include "atomicfile.h"
#include "constants.h"
#include "global.h"
#include "isomounter.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "stagecommandexecutor_p.h"
#include "stagerunmarker.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"

#include <QDir>
#include <QFile>

using namespace stagenames;

CStaleStageRecovery::CStaleStageRecovery(bool consoleOff, bool silent, CZRVAdapter& adapter,
                                         CWYNMetadataInterface& metadata)
    : CCommandExecutor(consoleOff, silent, metadata), m_adapter(adapter)
{
}

CStaleStageRecovery::~CStaleStageRecovery() = default;

bool CStaleStageRecovery::isCommandAllowed()
{
    return true;
}

int CStaleStageRecovery::execute()
{
    CStageRunMarker marker;
    if (!marker.acquire())
    {
        WYN_INFO(QStringLiteral("A stage is running; its request state is left to it"));
        return RC_FAILURE;
    }
    closeIfStale(marker);
    return RC_SUCCESS;
}

void CStaleStageRecovery::checkAtPass(CZRVAdapter& adapter, CWYNMetadataInterface& metadata)
{
    CStaleStageRecovery(true, true, adapter, metadata).execute();
    // A download killed before its rename left its part here; a download that
    // is still under way holds its file and keeps it.
    const QString folder = metadata.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"));
    if (!folder.isEmpty() && QDir(folder).exists())
    {
        const int removed = CAtomicFile::removeTemporaries(QFile::encodeName(folder).toStdString());
        if (removed > 0)
            WYN_INFO(QStringLiteral("Removed %1 partial download(s) from the staging directory %2")
                         .arg(removed)
                         .arg(folder));
    }
}

bool CStaleStageRecovery::closeIfStale(CStageRunMarker& heldMarker)
{
    const QString state = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (!equalsNoCase(state, QStringLiteral("Staging")))
    {
        // A stage killed after it recorded its outcome ("Staged", or a
        // failure) but before its eject still has its DVD in the drive and
        // the image mounted. Its note tells; the state and the staged files
        // stay as recorded.
        if (heldMarker.notedMediaInsert())
        {
            WYN_INFO(QStringLiteral("The last stage (request state %1) ended without taking out the "
                                    "virtual DVD it inserted")
                         .arg(state));
            if (ejectLeftMedia())
                heldMarker.clearNotes();
        }
        return false;
    }
    // Recorded as a stage failure is: a waiting schedule keeps the request.
    QList<RetCode> codes;
    QList<QStringList> argumentLists;
    const QString recorded = stateForSchedule(metadata, kStageFailed, codes, argumentLists);
    printUserMessage(QStringLiteral("The request state is Staging, but no stage is running: the last stage "
                                    "was interrupted. Recording %1")
                         .arg(recorded),
                     true, true, Warning, 0);
    if (setStatusAndMessageID(recorded, RC_RECOVERY_STAGE_FAILED, codes, false, QStringList(),
                              QList<QStringList>(), QString()) != 0)
        WYN_ERROR(QStringLiteral("The request state %1 could not be recorded").arg(recorded));
    // The note stays while the DVD could not be taken out, so a later pass
    // tries again.
    const bool mediaLeft = heldMarker.notedMediaInsert() && !ejectLeftMedia();
    emptyStagingFolder();
    if (!mediaLeft)
        heldMarker.clearNotes();
    return true;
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
    const QString folder = metadata.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"));
    if (folder.isEmpty() || !QDir(folder).exists())
        return;
    const safepath::Outcome cleared = safepath::clearOwnedFolder(folder);
    if (cleared)
        WYN_INFO(QStringLiteral("Cleared the staging directory %1 after the interrupted stage").arg(folder));
    else
        WYN_WARN(QStringLiteral("Unable to clear the staging directory %1 after the interrupted stage: %2")
                     .arg(CLogger::escapeControls(folder), cleared.reason()));
}
