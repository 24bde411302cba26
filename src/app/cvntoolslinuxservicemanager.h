#ifndef CVNTOOLSLINUXSERVICEMANAGER_H
#define CVNTOOLSLINUXSERVICEMANAGER_H

#include "cvntoolsservicemanager.h"
#include "processidentity.h"

#include <QString>

class CZRVInterface;

// The service manager of a Linux-like host: the init-script layout
// ("/etc/init.d/wynd"), or the systemd layout on the distributions that have
// it. The service is "/opt/wyn/bin/wyn /svc"; it holds its instance lock
// ("/opt/wyn/service.lock") for its whole life and writes "/var/run/wynd.pid"
// under it. The lock, not the pid file, tells whether a service runs: a
// service that is ending has removed its pid file but still runs.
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
    QString whyNotStarted() override;
    virtual bool checkLinuxOSVersion();

    // Whether pid is a live service process of this agent ("wyn /svc" run
    // from the installed program or from this program's own file).
    static bool isAgentServiceProcess(qint64 pid);
    // The running service: the process that holds the instance lock, as its
    // note names it, root's and running the agent's program. Invalid when
    // none runs; held tells whether the lock is held at all (a holder that
    // has not noted itself yet, or one that is no service of this agent,
    // gives held and an invalid identity); error says why the lock could not
    // be looked at.
    static CProcessIdentity runningService(bool& held, QString& error);
    // Whether a service is installed (its script in either layout) or runs.
    static bool isServiceInstalledOrRunning();

private:
    CZRVInterface& m_zrvInterface;
    bool m_startRequested = false;
    bool m_stopRequested = false;
    // The process the last start ran, and the one the last stop signalled.
    CProcessIdentity m_started;
    CProcessIdentity m_signalled;
};

#endif // CVNTOOLSLINUXSERVICEMANAGER_H
