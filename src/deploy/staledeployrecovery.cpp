/*
 * Decides what becomes of a request state left at Installing when nothing is working on it any
 * more. The overrides are steps of the base class's check: one takes the deploy marker, two leave
 * the state alone because an engine still runs or a finished self-update waits for deploy finish,
 * one records what an ended engine installed, and the last ones clear leftovers. They share the
 * main record, where CVNTARQPID together with the install details file tells whether an engine got
 * to work.
 */
#include "staledeployrecovery.h"

#include "constants.h"
#include "cvntarqadapter.h"
#include "global.h"
#include "installcommandexecutor.h"
#include "selfupdaterun.h"
#include "wynmetadatainterface.h"

#include <QFile>

namespace
{
// The path depends on the engine now in the staging folder, because the debranded and the older
// engine have separate report folders. An empty StagingDirectory counts as not debranded and gives
// the older path.
QString installDetails(CWYNMetadataInterface& metadata)
{
    const QString stagingFolder = metadata.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"));
    return CCVNTARQAdapter::getPathToInstallDetailsXML(CCVNTARQAdapter::isTARQDebranded(stagingFolder));
}
} // namespace

// The row of the stale runs that this run owns.
const CStaleRunRecovery::Kind CStaleDeployRecovery::kRow = {
    "Installing", "deployment", "InstallFailed", RC_RECOVERY_DEPLOY_FAILED,
    "The request state is Installing, but no deployment and no TARQ is running: the last deployment was "
    "interrupted before it ended. Recording %1"};

// Without a caller's marker the reference binds to the object's own one, so holdLock() need not
// know whose it is. A marker passed in must outlive this object, since only a reference to it is
// kept.
CStaleDeployRecovery::CStaleDeployRecovery(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                           CDeployRunMarker* heldMarker)
    : CStaleRunRecovery(kRow, consoleOff, silent, metadata), m_marker(heldMarker ? *heldMarker : m_ownMarker)
{
}

CStaleDeployRecovery::~CStaleDeployRecovery() = default;

void CStaleDeployRecovery::checkAtPass(CZRVAdapter& adapter, CWYNMetadataInterface& metadata)
{
    Q_UNUSED(adapter);
    CStaleDeployRecovery(true, true, metadata).check();
}

bool CStaleDeployRecovery::holdLock(QString& fault)
{
    return takeMarker(m_marker, fault);
}

bool CStaleDeployRecovery::outlivedByItsPrograms()
{
    // An id that now names another program is not the engine: that one has ended.
    const qint64 pid = metadata.getInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID"));
    // Either test is enough. The second one also finds an engine whose id never reached the
    // record, as when the run broke off just after starting it.
    if (CGlobal::isEngineProcess(pid) || CGlobal::checkForRunningCVNTARQInstance())
    {
        WYN_INFO(QStringLiteral("TARQ is running; the deployment's request state is left to it"));
        return true;
    }
    return false;
}

bool CStaleDeployRecovery::endsElsewhere()
{
    // The engine finished the agent's installation: deploy-finish records it.
    if (!metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate")) ||
        !QFile::exists(installDetails(metadata)))
        return false;
    WYN_INFO(QStringLiteral("The engine's install details exist; the self-update is left to deploy finish"));
    return true;
}

// With CVNTARQPID at 0 the answer is false even if a details file exists, because that file may
// come from an earlier run.
bool CStaleDeployRecovery::recordOwnOutcome()
{
    // The deployment removes the install details of earlier runs before it
    // starts its engine and records the engine's id once it runs: with an id
    // recorded, the details there are this engine's.
    if (metadata.getInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID")) <= 0 ||
        !QFile::exists(installDetails(metadata)))
        return false;
    printUserMessage(
        QStringLiteral("The request state is Installing, but no deployment and no TARQ is running: "
                       "the deployment's TARQ ended after the deployment was interrupted. "
                       "Recording what it installed"),
        true, true, Warning, 0);
    CInstallCommandExecutor::recordDetachedOutcome(this, metadata);
    return true;
}

// Resetting CVNTARQPID matters for the next check: recordOwnOutcome() takes a positive id as proof
// that the details file belongs to the interrupted run.
void CStaleDeployRecovery::cleanUp()
{
    if (metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate")))
        metadata.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), false);
    if (metadata.getInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID")) != 0)
        metadata.setInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID"), 0);
    endStaleSelfUpdate();
}

void CStaleDeployRecovery::takeLeftovers(const QString& state)
{
    Q_UNUSED(state);
    endStaleSelfUpdate();
}

void CStaleDeployRecovery::endStaleSelfUpdate()
{
    // An empty text means that no self-update state was ended, so there is nothing to tell the
    // user.
    const QString ended = CSelfUpdateRun::endStale(metadata);
    if (!ended.isEmpty())
        printUserMessage(ended, true, true, Warning, 0);
}
