// The Redfish service over HTTPS on 127.0.0.1, with the controller's certificate.
#pragma once

#include "controller.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace nimo
{

class CHttpsServer
{
public:
    explicit CHttpsServer(CController& controller) : m_ctrl(controller) {}
    ~CHttpsServer() { stop(); }
    bool start(int port, std::string& error);
    void stop();
    int port() const { return m_port; }

private:
    void serve();
    void connection(int fd);

    CController& m_ctrl;
    void* m_ctx = nullptr; // SSL_CTX
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_connMutex;
    std::set<int> m_open; // connections being served
    std::vector<std::thread> m_workers;
};

} // namespace nimo
