#ifndef SERVICECOMMANDRULES_H
#define SERVICECOMMANDRULES_H

#include <QString>

// What the service-control commands (register, deregister, start, stop) share:
// the reading of the deploy state and the audit event.
class CServiceCommandRules
{
public:
    // Service status of CCVNToolsServiceManager::getServiceStatus().
    enum Status
    {
        Running = 8,
        Stopped = 9,
        NotInstalled = 10,
        StartPending = 12,
        StopPending = 13
    };

    // A request state ending in "ing" marks an operation under way ("Pending"
    // ends so too; callers treat it apart).
    static bool isUnderWay(const QString& state);
    static bool is(const QString& state, const char* name);
    // "Staging", "Installing" or "Activating": a step that changes the host runs.
    static bool isDeployStepRunning(const QString& state);
    // Writes one audit event to the system log and the controller health log,
    // while the run log exists.
    static void postAudit(const QString& text);

    static const char* const NullServiceManagerText;
};

#endif // SERVICECOMMANDRULES_H
