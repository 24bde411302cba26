/*
 * Runs the same accept loop in two threads, one over a plain loopback listener and one over a TLS
 * listener. Each loop takes one connection at a time, does the handshake where needed, and passes
 * it to answer, which reads one request head, settles the status, records it and sends the reply.
 * The threads and the test share the file map and the request list under m_mutex, which is not
 * held during network or file work. A stop pipe polled beside each listener ends the loops, and
 * the destructor joins both threads before it closes the descriptors they use.
 */
#include "imageserver.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A request not complete within this long is dropped.
constexpr int kRequestTimeoutSeconds = 10;
// Bounds when reading goes on, not the final size: a head of 65535 bytes without its end still
// takes one more full buffer.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// Returns a listening descriptor that the caller must close, and puts its port into port. On
// failure the descriptor is closed before the throw.
int listenLoopback(int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("CImageServer: socket failed");
    // The zeroed address leaves sin_port at 0, so the kernel picks a free port; getsockname then
    // tells which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        close(fd);
        throw std::runtime_error("CImageServer: cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The text serves twice in answer: in the status line and, with a line break added, as the body of
// an error reply.
std::string reason(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    default:
        return "Internal Server Error";
    }
}

} // namespace

// The server's TLS side: a context with a self-signed certificate of its own.
struct CImageServer::Tls
{
    // Owned, unlike ssl, which serve makes and frees itself.
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr; // of the connection being served
    ~Tls()
    {
        if (ctx)
            SSL_CTX_free(ctx);
    }
};

// The certificate lives only in memory. The context takes its own references to certificate and
// key, so both are freed here whether or not the setup worked.
static std::unique_ptr<CImageServer::Tls> makeTls()
{
    auto tls = std::make_unique<CImageServer::Tls>();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok)
    {
        // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago, so that a client whose clock runs a little behind still accepts
        // it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer and subject are the same name, as a self-signed certificate needs.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        // Clients check the address they connected to against this extension, so the IP entry is
        // what makes the https URLs match.
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        // Signing comes last because the signature covers all fields and extensions set before it.
        ok = san && X509_add_ext(cert, san, -1) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
        X509_EXTENSION_free(san);
    }
    if (ok)
    {
        tls->ctx = SSL_CTX_new(TLS_server_method());
        ok = tls->ctx && SSL_CTX_use_certificate(tls->ctx, cert) == 1 &&
             SSL_CTX_use_PrivateKey(tls->ctx, key) == 1;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok)
        throw std::runtime_error("CImageServer: cannot make the TLS certificate");
    return tls;
}

CImageServer::CImageServer()
{
    // Pipe, TLS context and listeners must exist before the threads that use them. As both sockets
    // listen by then, a client may connect as soon as the constructor returns.
    if (pipe2(m_stopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("CImageServer: pipe failed");
    m_tls = makeTls();
    m_httpListener = listenLoopback(m_httpPort);
    m_httpsListener = listenLoopback(m_httpsPort);
    m_httpThread = std::thread([this] { serve(m_httpListener, false); });
    m_httpsThread = std::thread([this] { serve(m_httpsListener, true); });
}

// Neither thread reads the byte, so it stays in the pipe and this single write wakes both.
CImageServer::~CImageServer()
{
    if (write(m_stopPipe[1], "x", 1) < 0)
    {
        // The threads still end at the closed pipe below.
    }
    close(m_stopPipe[1]);
    m_httpThread.join();
    m_httpsThread.join();
    close(m_stopPipe[0]);
    close(m_httpListener);
    close(m_httpsListener);
}

// A path already served is switched to the new file from the next request on.
void CImageServer::serveFile(const std::string& urlPath, const std::string& machinePath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[urlPath] = machinePath;
}

void CImageServer::forget(const std::string& urlPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.erase(urlPath);
}

// urlPath is appended as it stands, so it must begin with a slash.
std::string CImageServer::httpUrl(const std::string& urlPath) const
{
    return "http://127.0.0.1:" + std::to_string(m_httpPort) + urlPath;
}

std::string CImageServer::httpsUrl(const std::string& urlPath) const
{
    return "https://127.0.0.1:" + std::to_string(m_httpsPort) + urlPath;
}

std::vector<std::string> CImageServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void CImageServer::serve(int listener, bool tls)
{
    for (;;)
    {
        pollfd fds[2] = {{listener, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listener, so a stop wins over connections still waiting.
        if (fds[1].revents)
            return;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // These limits apply to each receive or send. Without them a silent client would block the
        // loop, and with it the join in the destructor.
        timeval tv{kRequestTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (!tls)
        {
            answer(fd, nullptr);
        }
        else
        {
            // Only ssl is set in this local object; its ctx stays null, so its destructor leaves
            // the shared context alone.
            Tls conn;
            conn.ssl = SSL_new(m_tls->ctx);
            SSL_set_fd(conn.ssl, fd);
            if (SSL_accept(conn.ssl) == 1)
                answer(fd, &conn);
            else
                ERR_clear_error();
            SSL_shutdown(conn.ssl);
            SSL_free(conn.ssl);
        }
        close(fd);
    }
}

void CImageServer::answer(int fd, Tls* tls)
{
    // Both variants give zero or less on end, error or timeout, so the code below needs no case
    // for TLS.
    auto receive = [&](char* buf, size_t n) -> long
    { return tls ? SSL_read(tls->ssl, buf, int(n)) : long(recv(fd, buf, n, 0)); };
    auto sendAll = [&](const char* data, size_t n) -> bool
    {
        while (n)
        {
            // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone away into an error instead of a SIGPIPE that would end the test
            // process.
            long w = tls ? SSL_write(tls->ssl, data, int(n)) : long(send(fd, data, n, MSG_NOSIGNAL));
            if (w <= 0)
                return false;
            data += w;
            n -= size_t(w);
        }
        return true;
    };
    std::string head;
    char buf[64 * 1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHeaderBytes)
    {
        // A connection that ends before its head is complete gets no reply and does not appear in
        // requests().
        long r = receive(buf, sizeof buf);
        if (r <= 0)
            return;
        head.append(buf, size_t(r));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    // For "GET /bundle.iso?x=1 HTTP/1.1" s1 is 3 and s2 is 19, so path is first "/bundle.iso?x=1"
    // and then loses its query. With no blank at all, s1 + 1 wraps to 0, both searches fail and
    // the empty strings lead to 400.
    size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
    std::string method = s1 == std::string::npos ? "" : line.substr(0, s1);
    std::string path = s2 == std::string::npos ? "" : line.substr(s1 + 1, s2 - s1 - 1);
    path = path.substr(0, path.find('?'));
    int status = 200;
    std::string file;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The order of the checks decides the status: a POST to an unknown path gets 405, not 404.
        auto it = m_files.find(path);
        if (method.empty() || path.empty())
            status = 400;
        else if (method != "GET" && method != "HEAD")
            status = 405;
        else if (it == m_files.end())
            status = 404;
        else
            file = it->second;
    }
    std::ifstream in;
    long long size = 0;
    if (status == 200)
    {
        in.open(file, std::ios::binary);
        struct stat st
        {
        };
        // A path that is registered but whose file cannot be opened answers 404 too.
        if (!in || stat(file.c_str(), &st) != 0)
            status = 404;
        else
            size = st.st_size;
    }
    {
        // Recorded before the reply goes out, so a test that has its answer finds the request in
        // requests().
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(method + " " + path + " " + std::to_string(status));
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    reply += status == 200 ? "Content-Type: application/octet-stream\r\n" : "Content-Type: text/plain\r\n";
    std::string body = status == 200 ? "" : reason(status) + "\n";
    // HEAD gets the length that GET would have, and stops after the headers.
    reply += "Content-Length: " + std::to_string(status == 200 ? size : (long long)body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    if (!sendAll(reply.data(), reply.size()) || method == "HEAD")
        return;
    if (status != 200)
    {
        sendAll(body.data(), body.size());
        return;
    }
    // The last, shorter read fails but still leaves bytes in gcount: 100000 bytes go out as 65536
    // and then 34464.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        if (!sendAll(buf, size_t(in.gcount())))
            return;
}
