#ifndef CVNTOOLSSERVICEMANAGER_H
#define CVNTOOLSSERVICEMANAGER_H

// Installs, starts, stops and removes the agent's background service on the
// host, and tells its status: 8 running, 9 stopped, 10 not installed, 12 start
// requested not yet running, 13 stop requested still running. The other
// operations answer 0 for success and 1 for failure.
#include <QString>

class CCVNToolsServiceManager
{
public:
    virtual ~CCVNToolsServiceManager() = default;
    virtual int getServiceStatus() = 0;
    virtual int startService() = 0;
    virtual int stopService() = 0;
    virtual int installService(QString programPath) = 0;
    virtual int unInstallService() = 0;
    // Why the last start did not bring the service up (said by the start
    // command); empty when there is nothing more to say.
    virtual QString whyNotStarted() { return QString(); }
};

#endif // CVNTOOLSSERVICEMANAGER_H
