// wyn-testhost: runs one command inside a fresh test host (scripts/testhost is its front end).
//   wyn-testhost [--keep DIR] [--no-stand-ins] [--timeout SECONDS] [--] [command args...]
// Without a command, /bin/sh. The command gets this terminal's stdin, stdout and stderr and this
// process's environment; the exit status is the command's (128 + signal when it was killed).

#include "testhost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace
{

int usage()
{
    std::cerr
        << "usage: wyn-testhost [--keep DIR] [--no-stand-ins] [--timeout SECONDS] [--] [command args...]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    CTestHost::Options options;
    CTestHost::RunOptions run;
    run.passThrough = true;
    run.inheritEnvironment = true;
    run.timeoutMs = 0;
    std::vector<std::string> command;
    int i = 1;
    for (; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--")
        {
            ++i;
            break;
        }
        if (a == "--keep" && i + 1 < argc)
        {
            options.baseDir = argv[++i];
            options.keep = true;
        }
        else if (a == "--no-stand-ins")
        {
            options.installStandIns = false;
        }
        else if (a == "--timeout" && i + 1 < argc)
        {
            char* end = nullptr;
            long s = std::strtol(argv[++i], &end, 10);
            if (!end || *end || s < 0)
                return usage();
            run.timeoutMs = static_cast<int>(s * 1000);
        }
        else if (a == "-h" || a == "--help")
        {
            usage();
            return 0;
        }
        else if (!a.empty() && a[0] == '-')
        {
            return usage();
        }
        else
        {
            break;
        }
    }
    for (; i < argc; ++i)
        command.push_back(argv[i]);
    if (command.empty())
        command.push_back("/bin/sh");

    std::string reason;
    if (!CTestHost::available(&reason))
    {
        std::cerr << "wyn-testhost: test hosts cannot be made here: " << reason << "\n";
        return 125;
    }
    try
    {
        CTestHost host(options);
        if (options.keep)
            std::cerr << "wyn-testhost: host folder " << host.baseDir() << " (upper folder "
                      << host.upperDir() << ") is kept\n";
        run.cwd = "/";
        CTestHost::Result r = host.run(command, run);
        if (!r.started)
        {
            std::cerr << "wyn-testhost: " << r.error << "\n";
            return 127;
        }
        if (r.timedOut)
            std::cerr << "wyn-testhost: time-out, command killed\n";
        if (r.signal)
            return 128 + r.signal;
        return r.exitCode;
    }
    catch (const std::exception& e)
    {
        std::cerr << "wyn-testhost: " << e.what() << "\n";
        return 125;
    }
}
