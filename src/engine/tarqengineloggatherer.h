#ifndef TARQENGINELOGGATHERER_H
#define TARQENGINELOGGATHERER_H

// CTARQEngineLogGatherer: the offline log upload's way to the engine's log
// gathering, through the engine adapter. main() installs one at start-up.

#include "tarqloggatherer.h"

class CTARQEngineLogGatherer : public CTARQLogGatherer
{
public:
    bool isTARQDebranded(QString folder) override;
    bool gatherLogs(QString prefix, bool useEngineScript, bool keepCopy, QString engineFolder,
                    QString& archivePath, bool withAgentLogs, bool debranded) override;
};

#endif // TARQENGINELOGGATHERER_H
