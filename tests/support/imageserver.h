// Test helper: a small web server on loopback, over HTTP and HTTPS, serving the image files a
// test names, as the web server from which a controller fetches its virtual media.
//
//   CImageServer server;                                    // both ports chosen freely
//   server.serveFile("/bundle.iso", machinePathOfTheIso);
//   nimo.patch(..., {"Image": server.httpsUrl("/bundle.iso")});
//   EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /bundle.iso 200"});
//
// HTTPS uses a self-signed certificate made at start (CN localhost, IP 127.0.0.1). Requests are
// served one at a time, each on its own connection ("Connection: close"); GET and HEAD only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CImageServer
{
public:
    // Listens on 127.0.0.1; throws std::runtime_error when it cannot.
    CImageServer();
    ~CImageServer();
    CImageServer(const CImageServer&) = delete;
    CImageServer& operator=(const CImageServer&) = delete;

    // Serves the file of the machine at urlPath (e.g. "/images/bundle.iso"); read at each request.
    void serveFile(const std::string& urlPath, const std::string& machinePath);
    // Stops serving urlPath: it answers 404.
    void forget(const std::string& urlPath);

    int httpPort() const { return m_httpPort; }
    int httpsPort() const { return m_httpsPort; }
    std::string httpUrl(const std::string& urlPath) const;
    std::string httpsUrl(const std::string& urlPath) const;
    // Every request so far as "METHOD PATH STATUS", in order.
    std::vector<std::string> requests() const;

    struct Tls;

private:
    void serve(int listener, bool tls);
    void answer(int fd, Tls* tls);

    int m_httpPort = 0, m_httpsPort = 0;
    int m_httpListener = -1, m_httpsListener = -1;
    int m_stopPipe[2] = {-1, -1};
    std::unique_ptr<Tls> m_tls;
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_files;
    std::vector<std::string> m_requests;
    std::thread m_httpThread, m_httpsThread;
};
