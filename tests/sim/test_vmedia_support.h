// Shared by the virtual media tests: a test host with nimo-sim inside it (HTTPS on), a web
// server on loopback for the images, and the images themselves, made with the real tools.
#pragma once

#include "imageserver.h"
#include "nimosim.h"
#include "nimosimclient.h"
#include "testhost.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace vmediatest
{

using Reply = nimotest::HttpReply;

inline bool onMachine(const std::string& command)
{
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// The files in a new folder under dir; "" on failure.
inline std::string layout(const std::string& dir, const std::map<std::string, std::string>& files)
{
    static int images = 0;
    const std::string src = dir + "/img" + std::to_string(++images);
    if (!onMachine("mkdir -p '" + src + "'"))
        return "";
    for (const auto& f : files)
    {
        const std::string path = src + "/" + f.first;
        if (!onMachine("mkdir -p '" + path.substr(0, path.rfind('/')) + "'"))
            return "";
        nimotest::writeFile(path, f.second);
    }
    return src;
}

// An ISO 9660 image (Rock Ridge and Joliet, as bundles are) of these files, made under dir.
inline std::string makeIso(const std::string& dir, const std::map<std::string, std::string>& files)
{
    const std::string src = layout(dir, files), iso = src + ".iso";
    if (src.empty() ||
        !onMachine("xorriso -as mkisofs -quiet -R -J -V WYNTEST -o '" + iso + "' '" + src + "'"))
        return "";
    return iso;
}

// A 1.44 MB FAT floppy image of these files (top level only), made under dir.
inline std::string makeFloppy(const std::string& dir, const std::map<std::string, std::string>& files)
{
    const std::string src = layout(dir, files), img = src + ".img";
    if (src.empty() || !onMachine("mkfs.fat -C '" + img + "' 1440"))
        return "";
    for (const auto& f : files)
        if (!onMachine("mcopy -i '" + img + "' '" + src + "/" + f.first + "' ::/"))
            return "";
    return img;
}

// One Redfish request to nimo-sim's HTTPS port as the administrator.
inline Reply request(int httpsPort, const std::string& method, const std::string& path,
                     const std::string& body = "")
{
    nimotest::TlsConnection conn;
    if (!conn.connect(httpsPort))
        return Reply();
    const QByteArray basic = QByteArray("admin:nimo-admin-pass").toBase64();
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                       basic.toStdString() + "\r\nConnection: close\r\n";
    if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    conn.send(text + "\r\n" + body);
    return Reply::parse(conn.reply(method == "HEAD", 60000));
}

// The agent's DVD insert body.
inline std::string insertBody(const std::string& uri)
{
    return "{\"Image\":\"" + uri + "\",\"Oem\":{\"Cvn\":{\"BootOnNextServerReset\":false}}}";
}

// Whether the tools that make and read the images are there; why says which is missing.
inline bool toolsThere(std::string& why)
{
    for (const char* tool : {"xorriso", "fuseiso", "fusefat", "mkfs.fat", "mcopy", "curl"})
        if (!onMachine("command -v " + std::string(tool)))
        {
            why = std::string(tool) + " is not installed (scripts/setup)";
            return false;
        }
    return true;
}

// A test host with nimo-sim inside (HTTPS on), the web server and a folder for the images.
class VMediaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WYN_REQUIRE_TEST_HOST();
        std::string why;
        if (!CNimoSim::available(&why) || !toolsThere(why))
            GTEST_SKIP() << why;
        dir = nimotest::tempDir("vmedia");
        ASSERT_FALSE(dir.empty());
        server = std::make_unique<CImageServer>();
        host = std::make_unique<CTestHost>();
        CNimoSim::Options o;
        o.stateDir = "/var/lib/nimo-sim";
        o.httpsPort = 0;
        std::string err;
        ASSERT_TRUE(sim.start(*host, o, &err)) << err;
    }

    void TearDown() override
    {
        sim.stop();
        host.reset();
        server.reset();
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    std::string makeIso(const std::map<std::string, std::string>& files)
    {
        return vmediatest::makeIso(dir, files);
    }
    std::string makeFloppy(const std::map<std::string, std::string>& files)
    {
        return vmediatest::makeFloppy(dir, files);
    }
    Reply get(const std::string& path) { return request(sim.httpsPort(), "GET", path); }
    Reply patch(const std::string& path, const std::string& body)
    {
        return request(sim.httpsPort(), "PATCH", path, body);
    }
    Reply post(const std::string& path, const std::string& body)
    {
        return request(sim.httpsPort(), "POST", path, body);
    }

    // The drives of the host's "drive name:" line, in its order.
    std::vector<std::string> driveNames()
    {
        std::stringstream ss(host->readFile("/proc/sys/dev/cdrom/info"));
        std::string line, name;
        std::vector<std::string> names;
        while (std::getline(ss, line))
            if (line.rfind("drive name:", 0) == 0)
            {
                std::stringstream ls(line.substr(11));
                while (ls >> name)
                    names.push_back(name);
            }
        return names;
    }

    // The host's mount table as `mount` prints it.
    std::string table() { return host->run({"mount"}).out; }
    bool tableHas(const std::string& text) { return table().find(text) != std::string::npos; }

    std::unique_ptr<CImageServer> server;
    std::unique_ptr<CTestHost> host;
    CNimoSim sim;
    std::string dir;
};

} // namespace vmediatest
