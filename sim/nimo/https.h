// The Redfish service over HTTPS on 127.0.0.1, with the controller's certificate.
// Connections are kept alive as a controller keeps them; each has a thread that ends with it,
// and their number is bounded (the longest idle one makes room for a new client).
#pragma once

#include "controller.h"

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace nimo
{

// Limits of the HTTPS server.
struct HttpsLimits
{
    static constexpr size_t kMaxHeaderBytes = 1u << 20;    // request line and headers
    static constexpr uint64_t kMaxBodyBytes = 64ull << 20; // a request body
    static constexpr int kMaxConnections = 64;             // served at once
    static constexpr int kIdleTimeoutSeconds = 30;         // kept alive between requests
    static constexpr int kRequestTimeoutMs = 10000;        // handshake, or a started request
    static constexpr int kListenBacklog = 128;
    static constexpr int kLingerMs = 1000; // reading on after a refusal
};

class CHttpsServer
{
public:
    explicit CHttpsServer(CController& controller) : m_ctrl(controller) {}
    ~CHttpsServer() { stop(); }
    CHttpsServer(const CHttpsServer&) = delete;
    CHttpsServer& operator=(const CHttpsServer&) = delete;

    bool start(int port, std::string& error);
    void stop();
    int port() const { return m_port; }

private:
    struct Connection
    {
        int fd = -1;
        uint64_t id = 0;
        bool idle = true; // waiting for its next request
        std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
        bool done = false;
        std::thread thread;
    };

    void serve();
    void reapFinished();
    void makeRoom();
    void connection(Connection& c);
    void refuse(SSL* ssl, const Connection& c, int status, const std::string& why);
    void setIdle(Connection& c, bool idle);

    CController& m_ctrl;
    void* m_ctx = nullptr; // SSL_CTX
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_connMutex;
    std::list<Connection> m_connections; // guarded by m_connMutex
    uint64_t m_nextId = 1;
};

} // namespace nimo
