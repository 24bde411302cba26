#include "installedwyn.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

bool installWyn(CTestHost& host)
{
    const std::string stage = host.baseDir() + "/stage";
    const std::string command = "DESTDIR=" + stage + " cmake --install " + WYN_BINARY_DIR +
                                " --prefix /opt/wyn > " + stage + ".log 2>&1";
    if (std::system(command.c_str()) != 0 || !host.copyIn(stage + "/opt/wyn", "/opt/wyn"))
    {
        ADD_FAILURE() << "cmake --install failed: " << command;
        return false;
    }
    return true;
}

bool startNimoSim(CTestHost& host, CNimoSim& sim, const CNimoSim::Options& options)
{
    std::string error;
    if (!sim.start(host, options, &error))
    {
        ADD_FAILURE() << "nimo-sim did not start: " << error;
        return false;
    }
    return host.shell("cp " + options.stateDir + "/ca.pem /etc/nimo-ca.pem").ok();
}

bool startNimoSim(CNimoSim& sim, const CNimoSim::Options& options)
{
    std::string error;
    if (!sim.start(options, &error))
    {
        ADD_FAILURE() << "nimo-sim did not start: " << error;
        return false;
    }
    return std::system(("cp " + options.stateDir + "/ca.pem /etc/nimo-ca.pem").c_str()) == 0;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 200)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
}

std::string withoutBlanks(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += c;
    }
    return out;
}
