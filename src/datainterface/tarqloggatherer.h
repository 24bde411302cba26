#ifndef TARQLOGGATHERER_H
#define TARQLOGGATHERER_H

// CTARQLogGatherer: what the gathered-log upload needs of the deployment
// engine: its log-gathering script run into one archive. The engine adapter
// implements it and installs its object at start-up; until one is installed
// no logs can be gathered and an upload reports that as its failure.

#include <QString>

#include <memory>

class CTARQLogGatherer
{
public:
    virtual ~CTARQLogGatherer();

    // True when the engine in folder is the build whose file names carry no
    // maker prefix.
    virtual bool isTARQDebranded(QString folder) = 0;
    // Runs the engine's log-gathering script in engineFolder (with the agent's
    // own logs when withAgentLogs is set), names the archive with prefix and
    // gives its path in archivePath; true when an archive was made.
    virtual bool gatherLogs(QString prefix, bool unused1, bool unused2, QString engineFolder,
                            QString& archivePath, bool withAgentLogs, bool debranded) = 0;

    // The process's gatherer; an empty pointer removes it.
    static void install(std::shared_ptr<CTARQLogGatherer> gatherer);
    static std::shared_ptr<CTARQLogGatherer> installed();
};

#endif // TARQLOGGATHERER_H
