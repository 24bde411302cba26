#ifndef CVNTOOLSLINUXSERVICEMANAGER_H
#define CVNTOOLSLINUXSERVICEMANAGER_H

#include "cvntoolsservicemanager.h"

#include <QString>

class CZRVInterface;

// The service manager of a Linux-like host: the init-script layout
// ("/etc/init.d/wynd"), or the systemd layout on the distributions that have
// it. The service is "/opt/wyn/bin/wyn /svc"; it writes "/var/run/wynd.pid".
class CCVNToolsLinuxServiceManager : public CCVNToolsServiceManager
{
public:
    explicit CCVNToolsLinuxServiceManager(CZRVInterface& zrvInterface);
    ~CCVNToolsLinuxServiceManager() override;

    int getServiceStatus() override;
    int startService() override;
    int stopService() override;
    int installService(QString programPath) override;
    int unInstallService() override;
    virtual bool checkLinuxOSVersion();

    // Whether pid is a live service process of this agent ("wyn /svc" run
    // from the installed program or from this program's own file).
    static bool isAgentServiceProcess(qint64 pid);

private:
    CZRVInterface& m_zrvInterface;
    bool m_startRequested = false;
    bool m_stopRequested = false;
    // The service process the last stop request signalled: it counts as
    // stopping (not stopped) until it has ended, although it removes its pid
    // file before its last steps.
    qint64 m_signalledPid = 0;
};

#endif // CVNTOOLSLINUXSERVICEMANAGER_H
