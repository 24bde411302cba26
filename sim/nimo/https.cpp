#include "https.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimo
{

static int acceptAnyClientCert(int, X509_STORE_CTX*)
{
    return 1;
}

bool CHttpsServer::start(int port, std::string& error)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, m_ctrl.certificate()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, m_ctrl.certificateKey()) != 1)
    {
        error = "cannot set up TLS";
        SSL_CTX_free(ctx);
        return false;
    }
    // A client certificate is asked for, not required; it is checked against the test CA
    // when the request is a certificate login.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyClientCert);
    m_ctx = ctx;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listen, 16) != 0)
    {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port);
        close(m_listen);
        m_listen = -1;
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
    return true;
}

void CHttpsServer::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    {
        // Wake connections that wait for their next request.
        std::lock_guard<std::mutex> lock(m_connMutex);
        for (int fd : m_open)
            shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : m_workers)
        if (t.joinable())
            t.join();
    m_workers.clear();
    if (m_listen >= 0)
        close(m_listen);
    m_listen = -1;
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
    m_ctx = nullptr;
}

void CHttpsServer::serve()
{
    while (!m_stop)
    {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard<std::mutex> lock(m_connMutex);
        if (m_open.size() >= 32)
        {
            close(fd);
            continue;
        }
        m_open.insert(fd);
        m_workers.emplace_back(
            [this, fd]
            {
                connection(fd);
                std::lock_guard<std::mutex> l(m_connMutex);
                m_open.erase(fd);
                close(fd);
            });
    }
}

static size_t headerEnd(const std::string& s, size_t& sepLen)
{
    size_t a = s.find("\r\n\r\n"), b = s.find("\n\n");
    if (a != std::string::npos && (b == std::string::npos || a < b))
    {
        sepLen = 4;
        return a;
    }
    sepLen = 2;
    return b;
}

void CHttpsServer::connection(int fd)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1)
    {
        ERR_clear_error();
        SSL_free(ssl);
        return;
    }
    std::string user;
    if (X509* peer = SSL_get1_peer_certificate(ssl))
    {
        if (verifyChain(peer, m_ctrl.testCa()))
        {
            char cn[256] = {0};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn - 1);
            user = cn[0] ? cn : "certificate";
        }
        X509_free(peer);
    }
    std::string buf;
    char chunk[8192];
    while (!m_stop)
    {
        size_t sep = 0, end = headerEnd(buf, sep);
        while (end == std::string::npos)
        {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                goto done;
            buf.append(chunk, size_t(n));
            if (buf.size() > (1u << 20))
                goto done;
            end = headerEnd(buf, sep);
        }
        size_t bodyLen = 0;
        {
            std::string head = buf.substr(0, end);
            std::string lowerHead;
            for (char c : head)
                lowerHead.push_back(char(std::tolower(static_cast<unsigned char>(c))));
            size_t cl = lowerHead.find("\ncontent-length:");
            if (cl != std::string::npos)
                bodyLen = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
            if (bodyLen > (64u << 20))
                goto done;
        }
        while (buf.size() < end + sep + bodyLen)
        {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                goto done;
            buf.append(chunk, size_t(n));
        }
        std::string request = buf.substr(0, end + sep + bodyLen);
        buf.erase(0, end + sep + bodyLen);
        std::string reply = m_ctrl.handleHttps(request, user);
        if (SSL_write(ssl, reply.data(), int(reply.size())) <= 0)
            break;
    }
done:
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

} // namespace nimo
