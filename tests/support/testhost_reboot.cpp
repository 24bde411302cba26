// CTestHost::reboot: what a restart of the host looks like to the agent, without restarting
// anything but the agent's own processes.

#include "testhost.h"
#include "testhost_p.h"

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace
{
const char* const kInitScript = "/etc/init.d/wynd";
const char* const kPidFile = "/var/run/wynd.pid";
const char* const kEsxcliState = "/var/lib/wyn-sim/esxcli/";

// Pids of the processes in the host whose program is the agent's ("wyn").
const char* const kAgentPids = "for p in /proc/[0-9]*; do e=$(readlink \"$p/exe\" 2>/dev/null) || continue; "
                               "case \"$e\" in */wyn) echo \"${p#/proc/}\" ;; esac; done";
} // namespace

bool CTestHost::reboot(std::string* why)
{
    auto fail = [why](const std::string& reason)
    {
        if (why)
            *why = reason;
        return false;
    };

    // Shutdown: the init script stops the service as a host going down does; whatever still runs
    // the agent's program then goes down with the host.
    if (exists(kInitScript))
        run({kInitScript, "stop"});
    for (int i = 0; i < 100 && !shell(kAgentPids).out.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Result remaining = shell(kAgentPids);
    if (!remaining.out.empty())
    {
        const Result killed =
            shell(std::string("kill -KILL $(") + kAgentPids + ") 2>/dev/null; sleep 0.2; " + kAgentPids);
        if (!killed.out.empty())
            return fail("agent processes still running after SIGKILL: " + killed.out);
    }

    // Boot: a new boot identity (written in place: the kernel's file is bound to it), a fresh
    // uptime (a second, so that it reads as a boot that happened), no reboot asked for or pending
    // any more, no pid file left over.
    const std::string bootId = testhostdetail::readMachineFile("/proc/sys/kernel/random/uuid");
    const int idFd = openFile(testhostdetail::kBootIdFile, O_WRONLY | O_TRUNC);
    const bool idWritten =
        idFd >= 0 && !bootId.empty() && testhostdetail::writeAll(idFd, bootId.data(), bootId.size());
    if (idFd >= 0)
        close(idFd);
    if (!idWritten)
        return fail("cannot write the host's boot identity");
    const std::string bootSeconds = std::to_string(static_cast<long long>(std::time(nullptr)) - 1) + "\n";
    if (!writeFile(std::string(kEsxcliState) + "boot", bootSeconds) ||
        !writeFile(std::string(kEsxcliState) + "boot-id-of", bootSeconds))
        return fail("cannot write the esxcli stand-in's boot time");
    remove(std::string(kEsxcliState) + "reboot-requested");
    remove(std::string(kEsxcliState) + "reboot-pending");
    remove(kPidFile);

    if (exists(kInitScript))
    {
        const Result started = run({kInitScript, "start"});
        if (!started.ok())
            return fail("the init script did not start the service: " + started.describe());
    }
    return true;
}
