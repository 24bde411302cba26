#include "staledeployrecovery.h"

#include "constants.h"
#include "cvntarqadapter.h"
#include "deployrunmarker.h"
#include "global.h"
#include "wynmetadatainterface.h"

#include <QFile>

CStaleDeployRecovery::CStaleDeployRecovery(bool consoleOff, bool silent, CWYNMetadataInterface& metadata)
    : CCommandExecutor(consoleOff, silent, metadata)
{
}

CStaleDeployRecovery::~CStaleDeployRecovery() = default;

bool CStaleDeployRecovery::isCommandAllowed()
{
    return true;
}

int CStaleDeployRecovery::execute()
{
    closeIfStale();
    return RC_SUCCESS;
}

void CStaleDeployRecovery::checkAtPass(CZRVAdapter& adapter, CWYNMetadataInterface& metadata)
{
    Q_UNUSED(adapter);
    CStaleDeployRecovery(true, true, metadata).execute();
}

bool CStaleDeployRecovery::closeIfStale()
{
    const QString state = metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (state.compare(QStringLiteral("Installing"), Qt::CaseInsensitive) != 0)
        return false;
    // Held while this object lives: no deployment can start in between.
    CDeployRunMarker marker;
    if (!marker.acquire())
    {
        WYN_INFO(marker.refusal(QStringLiteral("A deployment is running; its request state is left to it")));
        return false;
    }
    const qint64 pid = metadata.getInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID"));
    if ((pid > 0 && CGlobal::isProcessRunning(pid)) || CGlobal::checkForRunningCVNTARQInstance())
    {
        WYN_INFO(QStringLiteral("TARQ is running; the deployment's request state is left to it"));
        return false;
    }
    const bool selfUpdate = metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
    if (selfUpdate)
    {
        // The engine finished the agent's installation: deploy-finish records it.
        const QString stagingFolder = metadata.getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"));
        const bool debranded = CCVNTARQAdapter::isTARQDebranded(stagingFolder);
        if (QFile::exists(CCVNTARQAdapter::getPathToInstallDetailsXML(debranded)))
        {
            WYN_INFO(QStringLiteral("The engine's install details exist; the self-update is left to "
                                    "deploy finish"));
            return false;
        }
    }
    printUserMessage(
        QStringLiteral("The request state is Installing, but no deployment and no TARQ is running: "
                       "the last deployment was interrupted before it ended. Recording "
                       "InstallFailed"),
        true, true, Warning, 0);
    if (setStatusAndMessageID(QStringLiteral("InstallFailed"), RC_RECOVERY_DEPLOY_FAILED, QList<RetCode>(),
                              false, QStringList(), QList<QStringList>(), QString()) != 0)
    {
        WYN_ERROR(QStringLiteral("The request state InstallFailed could not be recorded"));
        return false;
    }
    WYN_INFO(QStringLiteral("Successfully recovered from installing; state set to InstallFailed"));
    if (selfUpdate)
        metadata.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), false);
    return true;
}
