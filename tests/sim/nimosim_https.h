// The HTTPS side of nimo-sim as a test drives it: one request per connection, logins, the
// journal and the thread count of the running stand-in.
#pragma once

#include "nimosimclient.h"

#include <QJsonArray>

#include <fstream>

namespace nimotest
{

using Reply = HttpReply;

inline Reply parseReply(const std::string& t)
{
    return HttpReply::parse(t);
}

// Puts together the full text of one request. The length header goes out only with a non-empty
// body, so a POST with body "" carries neither Content-Type nor Content-Length. Each entry of
// extra is a whole header line without its line end.
inline std::string rq(const std::string& method, const std::string& path, const std::string& token = "",
                      const std::string& body = "", const std::vector<std::string>& extra = {})
{
    std::string t = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty())
        t += "X-Auth-Token: " + token + "\r\n";
    for (const auto& h : extra)
        t += h + "\r\n";
    if (!body.empty())
        t += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return t + "\r\n" + body;
}

class NimoSimHttpsTest : public NimoSimTest
{
protected:
    // False means the test was skipped or has already failed, so a caller returns at once.
    bool startHttps(const std::string& seed = "")
    {
        if (seed.empty())
        {
            startSim(std::string(), 0, 0);
        }
        else
        {
            std::string why;
            if (!CNimoSim::available(&why))
            {
                // GTEST_SKIP and ASSERT_TRUE expand to a plain return, which a bool function
                // cannot hold; the void lambda takes it.
                [&] { GTEST_SKIP() << "nimo-sim tests skipped: " << why; }();
                return false;
            }
            CNimoSim::Options o;
            o.stateDir = dir + "/state";
            o.mountDir = dir + "/dev";
            o.httpsPort = 0;
            o.seed = seed;
            o.trace = trace;
            std::string err;
            [&] { ASSERT_TRUE(sim.start(o, &err)) << err; }();
        }
        // Those returns leave only the lambda, and a skip or failure inside startSim returns here
        // too, so the outcome is asked for again.
        if (IsSkipped() || HasFatalFailure())
            return false;
        port = sim.httpsPort();
        return port > 0;
    }
    // One request on a connection of its own.
    Reply once(const std::string& text)
    {
        TlsConnection c;
        if (!c.connect(port) || !c.send(text))
            return {};
        // A HEAD reply announces a length but sends no body, so the reader is told not to wait for
        // one.
        return parseReply(c.reply(text.rfind("HEAD ", 0) == 0));
    }
    std::string login(const std::string& user = "admin", const std::string& password = "nimo-admin-pass",
                      std::string* location = nullptr)
    {
        // User and password are pasted in unescaped: neither may hold a quote or a backslash.
        Reply r = once(rq("POST", "/redfish/v1/SessionService/Sessions", "",
                          R"({"UserName":")" + user + R"(","Password":")" + password + R"("})"));
        if (location)
            *location = r.header("Location");
        return r.header("X-Auth-Token");
    }
    // A copy of the default seed with extra files: path below the seed -> content.
    std::string seedWith(const std::vector<std::pair<std::string, std::string>>& files)
    {
        // startHttps puts its state and dev directories below this same dir, next to the seed
        // copy.
        dir = tempDir("seed");
        std::string seed = dir + "/seed";
        if (std::system(("cp -r '" + CNimoSim::defaultSeed() + "' '" + seed + "'").c_str()) != 0)
            return {};
        for (const auto& f : files)
        {
            std::string path = seed + "/" + f.first;
            std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
            writeFile(path, f.second);
        }
        return seed;
    }
    QJsonArray journal() { return sim.dump().value("Journal").toArray(); }
    int threads()
    {
        std::ifstream in("/proc/" + std::to_string(sim.pid()) + "/status");
        std::string line;
        // "Threads:" is 8 characters long, so "Threads:\t12" is read from the tab on and gives 12.
        while (std::getline(in, line))
            if (line.rfind("Threads:", 0) == 0)
                return std::atoi(line.c_str() + 8);
        return -1;
    }
    int port = 0;
};

} // namespace nimotest
