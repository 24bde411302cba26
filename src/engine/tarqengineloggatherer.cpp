/*
 * Passes both requests of the log upload, the debranded check of a folder and the gathering
 * itself, straight to static functions of CCVNTARQAdapter; no state is kept here.
 */
#include "tarqengineloggatherer.h"

#include "cvntarqadapter.h"

bool CTARQEngineLogGatherer::isTARQDebranded(QString folder)
{
    return CCVNTARQAdapter::isTARQDebranded(folder);
}

bool CTARQEngineLogGatherer::gatherLogs(QString prefix, bool useEngineScript, bool keepCopy,
                                        QString engineFolder, QString& archivePath, bool withAgentLogs,
                                        bool debranded)
{
    return CCVNTARQAdapter::gatherLogs(prefix, useEngineScript, keepCopy, engineFolder, archivePath,
                                       withAgentLogs, debranded);
}
