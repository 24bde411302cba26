#include "https.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimo
{

namespace
{

using Clock = std::chrono::steady_clock;

int acceptAnyClientCert(int, X509_STORE_CTX*)
{
    return 1;
}

std::string lower(std::string s)
{
    for (auto& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Reads a TLS connection into a buffer, waiting no longer than a deadline.
class CReader
{
public:
    enum Result
    {
        Ok,
        Closed,
        TimedOut
    };
    CReader(SSL* ssl, int fd) : m_ssl(ssl), m_fd(fd) {}

    // Waits up to timeoutMs for the first byte of something; Ok when it may be read.
    Result waitReadable(int timeoutMs)
    {
        if (!buf.empty() || SSL_pending(m_ssl) > 0)
            return Ok;
        pollfd p{m_fd, POLLIN, 0};
        int n = ::poll(&p, 1, timeoutMs);
        return n > 0 ? Ok : n == 0 ? TimedOut : Closed;
    }

    // One more read into buf.
    Result more(Clock::time_point deadline)
    {
        for (;;)
        {
            if (SSL_pending(m_ssl) == 0)
            {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0)
                    return TimedOut;
                pollfd p{m_fd, POLLIN, 0};
                int n = ::poll(&p, 1, int(left));
                if (n == 0)
                    return TimedOut;
                if (n < 0 && errno != EINTR)
                    return Closed;
                if (n < 0)
                    continue;
            }
            char chunk[16384];
            int n = SSL_read(m_ssl, chunk, sizeof chunk);
            if (n > 0)
            {
                buf.append(chunk, size_t(n));
                return Ok;
            }
            int e = SSL_get_error(m_ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                continue;
            if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
                return TimedOut;
            return Closed;
        }
    }

    // Reads until buf holds at least n bytes.
    Result need(size_t n, Clock::time_point deadline)
    {
        while (buf.size() < n)
        {
            Result r = more(deadline);
            if (r != Ok)
                return r;
        }
        return Ok;
    }

    std::string buf;

private:
    SSL* m_ssl;
    int m_fd;
};

// A refusal of the server itself; the connection closes after it.
std::string refusal(int status, const std::string& message)
{
    HttpResponse r = errorResponse(status, "Base.1.8.GeneralError", message);
    r.headers.emplace_back("Connection", "close");
    return r.text();
}

struct Head
{
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers; // as sent
    std::string get(const std::string& name) const
    {
        std::string n = lower(name), out;
        for (const auto& h : headers)
            if (lower(h.first) == n)
                out = out.empty() ? h.second : out + "," + h.second;
        return out;
    }
    size_t count(const std::string& name) const
    {
        size_t k = 0;
        for (const auto& h : headers)
            k += lower(h.first) == lower(name);
        return k;
    }
};

bool parseHead(const std::string& text, Head& h)
{
    size_t pos = 0;
    bool first = true;
    while (pos <= text.size())
    {
        size_t e = text.find('\n', pos);
        std::string line = text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pos = e == std::string::npos ? text.size() + 1 : e + 1;
        if (first)
        {
            size_t a = line.find(' '), b = line.rfind(' ');
            if (a == std::string::npos || b == a)
                return false;
            h.method = line.substr(0, a);
            h.target = trim(line.substr(a + 1, b - a - 1));
            h.version = line.substr(b + 1);
            if (h.method.empty() || h.target.empty() || h.version.rfind("HTTP/1.", 0) != 0)
                return false;
            first = false;
            continue;
        }
        if (line.empty())
            continue;
        size_t c = line.find(':');
        if (c == std::string::npos || c == 0 || line[0] == ' ' || line[0] == '\t')
            return false;
        h.headers.emplace_back(trim(line.substr(0, c)), trim(line.substr(c + 1)));
    }
    return !first;
}

// Digits only; false for a sign, blanks inside or an empty value. Values past the limit
// come back as limit + 1.
bool parseLength(const std::string& text, uint64_t limit, uint64_t& out)
{
    if (text.empty())
        return false;
    out = 0;
    for (char ch : text)
    {
        if (ch < '0' || ch > '9')
            return false;
        if (out <= limit)
            out = out * 10 + uint64_t(ch - '0');
    }
    if (out > limit)
        out = limit + 1;
    return true;
}

void setSocketOptions(int fd)
{
    int one = 1;
    // Replies go out at once: no Nagle delay against the client's delayed acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{HttpsLimits::kRequestTimeoutMs / 1000, (HttpsLimits::kRequestTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

using Refuse = std::function<void(int status, const std::string& why)>;

// Reads up to and through the empty line that ends the head, and parses it; false when the
// connection is to end (after the refusal, where one is due).
bool readHead(CReader& in, Clock::time_point deadline, const Refuse& refuse, Head& head)
{
    size_t end = std::string::npos, sep = 0;
    for (;;)
    {
        size_t a = in.buf.find("\r\n\r\n"), b = in.buf.find("\n\n");
        if (a != std::string::npos && (b == std::string::npos || a < b))
            end = a, sep = 4;
        else if (b != std::string::npos)
            end = b, sep = 2;
        if (end != std::string::npos || in.buf.size() > HttpsLimits::kMaxHeaderBytes)
            break;
        CReader::Result r = in.more(deadline);
        if (r == CReader::TimedOut && !in.buf.empty())
            refuse(408, "The request was not received in time.");
        if (r != CReader::Ok)
            return false;
    }
    if (end == std::string::npos || end > HttpsLimits::kMaxHeaderBytes)
    {
        refuse(400, "The request header is larger than 1 MiB.");
        return false;
    }
    if (!parseHead(in.buf.substr(0, end), head))
    {
        refuse(400, "The request line or a header line is malformed.");
        return false;
    }
    in.buf.erase(0, end + sep);
    return true;
}

// One more line into in.buf (up to its '\n'); maxLine 0 for no limit.
bool readLine(CReader& in, Clock::time_point deadline, const Refuse& refuse, size_t maxLine, size_t& eol)
{
    while ((eol = in.buf.find('\n')) == std::string::npos)
    {
        if (maxLine && in.buf.size() > maxLine)
        {
            refuse(400, "A chunk size line is malformed.");
            return false;
        }
        CReader::Result r = in.more(deadline);
        if (r == CReader::TimedOut)
            refuse(408, "The request body was not received in time.");
        if (r != CReader::Ok)
            return false;
    }
    return true;
}

// A chunk size line's number (hexadecimal, extensions after ';' ignored); false when malformed.
bool chunkSize(std::string line, uint64_t& size)
{
    line = trim(line);
    line = trim(line.substr(0, line.find(';')));
    size = 0;
    bool ok = !line.empty() && line.size() <= 16;
    for (char ch : line)
    {
        int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                : (ch >= 'a' && ch <= 'f')                   ? ch - 'a' + 10
                : (ch >= 'A' && ch <= 'F')                   ? ch - 'A' + 10
                                                             : -1;
        ok = ok && d >= 0;
        size = size * 16 + uint64_t(d < 0 ? 0 : d);
    }
    return ok;
}

// A chunked body, its trailers read and ignored; false when the connection is to end.
bool readChunked(CReader& in, Clock::time_point deadline, const Refuse& refuse, std::string& body)
{
    for (;;)
    {
        size_t eol;
        if (!readLine(in, deadline, refuse, 1024, eol))
            return false;
        uint64_t size = 0;
        const bool ok = chunkSize(in.buf.substr(0, eol), size);
        in.buf.erase(0, eol + 1);
        if (!ok)
        {
            refuse(400, "A chunk size line is malformed.");
            return false;
        }
        if (size > HttpsLimits::kMaxBodyBytes || body.size() + size > HttpsLimits::kMaxBodyBytes)
        {
            refuse(413, "The request body is larger than 64 MiB.");
            return false;
        }
        if (size == 0)
        {
            // Trailers up to the empty line, ignored.
            for (;;)
            {
                if (!readLine(in, deadline, refuse, 0, eol))
                    return false;
                std::string t = trim(in.buf.substr(0, eol));
                in.buf.erase(0, eol + 1);
                if (t.empty())
                    return true;
            }
        }
        CReader::Result r = in.need(size_t(size) + 2, deadline);
        if (r == CReader::TimedOut)
            refuse(408, "The request body was not received in time.");
        if (r != CReader::Ok)
            return false;
        body.append(in.buf, 0, size_t(size));
        size_t skip = size_t(size);
        if (in.buf.compare(skip, 2, "\r\n") == 0)
            skip += 2;
        else if (in.buf[skip] == '\n')
            skip += 1;
        else
        {
            refuse(400, "A chunk is not followed by its line end.");
            return false;
        }
        in.buf.erase(0, skip);
    }
}

// The body: by its length, or in chunks (chunked tells which); false when the connection is
// to end.
bool readBody(CReader& in, SSL* ssl, const Head& head, Clock::time_point deadline, const Refuse& refuse,
              std::string& body, bool& chunked)
{
    chunked = false;
    std::string te = lower(head.get("Transfer-Encoding"));
    if (!te.empty())
    {
        if (trim(te) != "chunked" || head.count("Content-Length"))
        {
            refuse(400, "Only the chunked transfer coding is accepted, without a Content-Length.");
            return false;
        }
        chunked = true;
        if (in.buf.empty() && lower(head.get("Expect")) == "100-continue")
            SSL_write(ssl, "HTTP/1.1 100 Continue\r\n\r\n", 25);
        return readChunked(in, deadline, refuse, body);
    }
    if (!head.count("Content-Length"))
        return true;
    uint64_t length = 0;
    std::string cl = head.get("Content-Length");
    if (head.count("Content-Length") > 1 || !parseLength(trim(cl), HttpsLimits::kMaxBodyBytes, length))
    {
        refuse(400, "The Content-Length header is invalid.");
        return false;
    }
    if (length > HttpsLimits::kMaxBodyBytes)
    {
        refuse(413, "The request body is larger than 64 MiB.");
        return false;
    }
    // A client that waits for leave to send its body gets it.
    if (in.buf.size() < length && lower(head.get("Expect")) == "100-continue")
        SSL_write(ssl, "HTTP/1.1 100 Continue\r\n\r\n", 25);
    CReader::Result r = in.need(size_t(length), deadline);
    if (r == CReader::TimedOut)
        refuse(408, "The request body was not received in time.");
    if (r != CReader::Ok)
        return false;
    body = in.buf.substr(0, size_t(length));
    in.buf.erase(0, size_t(length));
    return true;
}

// The request as the service reads it: the head as sent but with the body's own length.
std::string requestText(const Head& head, std::string& body, bool chunked)
{
    std::string text = head.method + " " + head.target + " " + head.version + "\r\n";
    for (const auto& h : head.headers)
    {
        std::string n = lower(h.first);
        if (n != "content-length" && n != "transfer-encoding")
            text += h.first + ": " + h.second + "\r\n";
    }
    if (chunked || head.count("Content-Length"))
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    std::string().swap(body);
    return text;
}

// The user of a verified client certificate (its common name), or empty.
std::string certificateUser(SSL* ssl, X509* ca)
{
    std::string user;
    if (X509* peer = SSL_get1_peer_certificate(ssl))
    {
        if (verifyChain(peer, ca))
        {
            char cn[256] = {0};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn - 1);
            user = cn[0] ? cn : "certificate";
        }
        X509_free(peer);
    }
    return user;
}

} // namespace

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
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listen, HttpsLimits::kListenBacklog) != 0)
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
        for (auto& c : m_connections)
            shutdown(c.fd, SHUT_RDWR);
    }
    for (auto& c : m_connections)
        if (c.thread.joinable())
            c.thread.join();
    m_connections.clear();
    if (m_listen >= 0)
        close(m_listen);
    m_listen = -1;
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
    m_ctx = nullptr;
}

// Threads of closed connections are joined here, so that none outlives its connection
// for long.
void CHttpsServer::reapFinished()
{
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> lock(m_connMutex);
        for (auto it = m_connections.begin(); it != m_connections.end();)
        {
            auto next = std::next(it);
            if (it->done)
                finished.splice(finished.end(), m_connections, it);
            it = next;
        }
    }
    for (auto& c : finished)
        if (c.thread.joinable())
            c.thread.join();
}

// At the limit, the connection idle the longest is closed for the new one, as a controller
// drops idle sessions; when every one is busy the newcomer waits in the backlog.
void CHttpsServer::makeRoom()
{
    std::lock_guard<std::mutex> lock(m_connMutex);
    size_t open = 0;
    Connection* oldest = nullptr;
    for (auto& c : m_connections)
    {
        if (c.done)
            continue;
        ++open;
        if (c.idle && (!oldest || c.idleSince < oldest->idleSince))
            oldest = &c;
    }
    if (open >= size_t(HttpsLimits::kMaxConnections) && oldest)
    {
        shutdown(oldest->fd, SHUT_RDWR);
        oldest->idle = false; // not chosen twice
    }
}

void CHttpsServer::serve()
{
    while (!m_stop)
    {
        reapFinished();
        size_t open = 0;
        {
            std::lock_guard<std::mutex> lock(m_connMutex);
            open = m_connections.size();
        }
        if (open >= size_t(HttpsLimits::kMaxConnections))
        {
            makeRoom();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        setSocketOptions(fd);
        std::lock_guard<std::mutex> lock(m_connMutex);
        m_connections.emplace_back();
        Connection& c = m_connections.back();
        c.fd = fd;
        c.id = m_nextId++;
        // Until its first request a connection counts as idle, a silent one before its TLS
        // handshake too: any of them can make room for a client that talks.
        c.idle = true;
        c.idleSince = Clock::now();
        try
        {
            c.thread = std::thread(
                [this, &c]
                {
                    connection(c);
                    std::lock_guard<std::mutex> l(m_connMutex);
                    close(c.fd);
                    c.done = true;
                });
        }
        catch (const std::system_error&)
        {
            // No thread to be had: refuse this client, keep serving the others.
            close(fd);
            m_connections.pop_back();
        }
    }
}

void CHttpsServer::setIdle(Connection& c, bool idle)
{
    std::lock_guard<std::mutex> lock(m_connMutex);
    c.idle = idle;
    if (idle)
        c.idleSince = Clock::now();
}

// A refusal of the server itself, then a lingering close: what the client still sends is
// read and dropped for a moment, so that closing on unread data does not reset the connection
// before it has the reply.
void CHttpsServer::refuse(SSL* ssl, const Connection& c, int status, const std::string& why)
{
    Json::Value j;
    j["Transport"] = "https";
    j["Event"] = "Refused";
    j["Connection"] = Json::UInt64(c.id);
    j["Status"] = status;
    j["Error"] = why;
    m_ctrl.journalEvent(j);
    std::string reply = refusal(status, why);
    SSL_write(ssl, reply.data(), int(reply.size()));
    SSL_shutdown(ssl);
    ::shutdown(c.fd, SHUT_WR);
    auto until = Clock::now() + std::chrono::milliseconds(HttpsLimits::kLingerMs);
    char sink[16384];
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{c.fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0 || ::read(c.fd, sink, sizeof sink) <= 0)
            break;
    }
}

void CHttpsServer::connection(Connection& c)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
    SSL_set_fd(ssl, c.fd);
    if (SSL_accept(ssl) != 1)
    {
        ERR_clear_error();
        SSL_free(ssl);
        return;
    }
    const std::string user = certificateUser(ssl, m_ctrl.testCa());
    {
        Json::Value j;
        j["Transport"] = "https";
        j["Event"] = "Handshake";
        j["Connection"] = Json::UInt64(c.id);
        j["TlsVersion"] = SSL_get_version(ssl);
        m_ctrl.journalEvent(j);
    }
    const Refuse refuseHere = [&](int status, const std::string& why) { refuse(ssl, c, status, why); };

    CReader in(ssl, c.fd);
    while (!m_stop)
    {
        setIdle(c, true);
        if (in.waitReadable(HttpsLimits::kIdleTimeoutSeconds * 1000) != CReader::Ok)
            break;
        setIdle(c, false);
        auto deadline = Clock::now() + std::chrono::milliseconds(HttpsLimits::kRequestTimeoutMs);
        Head head;
        std::string body;
        bool chunked = false;
        if (!readHead(in, deadline, refuseHere, head) ||
            !readBody(in, ssl, head, deadline, refuseHere, body, chunked))
            break;

        // HTTP/1.1 keeps the connection unless told otherwise; 1.0 only when asked.
        std::string connHeader = lower(head.get("Connection"));
        bool keep = head.version == "HTTP/1.0" ? connHeader.find("keep-alive") != std::string::npos
                                               : connHeader.find("close") == std::string::npos;
        bool held = false;
        std::string reply = m_ctrl.handleHttps(requestText(head, body, chunked), user, c.id, &held);
        // A held reply goes out once the test takes faults.json "HoldReplies" away.
        while (held && !m_stop && m_ctrl.holdingReplies())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t line = reply.find("\r\n");
        std::string conn = keep ? "Connection: Keep-Alive\r\nKeep-Alive: timeout=" +
                                      std::to_string(HttpsLimits::kIdleTimeoutSeconds) + "\r\n"
                                : std::string("Connection: close\r\n");
        if (line != std::string::npos)
            reply.insert(line + 2, conn);
        if (SSL_write(ssl, reply.data(), int(reply.size())) <= 0 || !keep)
            break;
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

} // namespace nimo
