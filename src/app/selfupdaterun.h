#ifndef SELFUPDATERUN_H
#define SELFUPDATERUN_H

#include <QString>

class CWYNMetadataInterface;

// Whether an installation of the agent itself is under way, and what it left: judged from this host,
// never from the page. "IsSelfUpdate", "SelfUpdateStatus" and "WYNCompName" are any controller
// client's to write; an installation is under way only while its installer's recovery file
// (RECOVERY_FILE) is there or the engine the record names still runs, and it has installed what it
// named only when the host's package database shows that build of the agent.
class CSelfUpdateRun
{
public:
    // The recovery file is there, or the recorded engine process still runs. why, when given, says
    // which.
    static bool installerAtWork(CWYNMetadataInterface& metadata, QString* why = nullptr);
    // The page's state of a self-update that is under way ("SelfUpdateStatus" "InProgress").
    static bool pageSaysInProgress(CWYNMetadataInterface& metadata);
    // Ends a self-update state that no installer is behind (the page says "InProgress", nothing on
    // the host does): "IsSelfUpdate" false and "SelfUpdateStatus" "None". Gives the line that says
    // so, empty when there was nothing to end.
    static QString endStale(CWYNMetadataInterface& metadata);
    // Whether the host's installed agent package is the build a component file name names
    // ("wyn-<version>-<release>.linux.x86_64.rpm", "wyn-<version>-<release>.x86_64.rpm"); installed
    // receives "<version>-<release>" as the host has it (empty when the query fails).
    static bool installedBuildIs(const QString& componentName, QString& installed);
};

#endif // SELFUPDATERUN_H
