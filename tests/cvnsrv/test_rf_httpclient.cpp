// The HTTP client against a small scripted server on loopback, plain and TLS.
#include "NetSocket.h"
#include "RetCode.h"
#include "VeskSecurity.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

// Certificates made once per run with the openssl tool.
struct Pki
{
    std::string dir;
    bool ok = false;
    std::string ca() const { return dir + "/ca.pem"; }

    Pki()
    {
        char tmpl[] = "/tmp/rf_pki_XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        const std::string d = dir;
        std::string script =
            "cd " + d +
            " && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=RfTestCA "
            ">/dev/null 2>&1 && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.pem -days 2 -subj "
            "/CN=Rogue "
            ">/dev/null 2>&1 && "
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > good.ext && "
            "printf 'subjectAltName=DNS:other.example\\n' > other.ext && "
            "for n in good other; do "
            "openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n >/dev/null 2>&1 && "
            "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 "
            "-extfile $n.ext >/dev/null 2>&1 || exit 1; done && "
            "openssl req -newkey rsa:2048 -nodes -keyout byrogue.key -out byrogue.csr -subj /CN=localhost "
            ">/dev/null 2>&1 && "
            "openssl x509 -req -in byrogue.csr -CA rogue.pem -CAkey rogue.key -CAcreateserial -out "
            "byrogue.pem "
            "-days 2 -extfile good.ext >/dev/null 2>&1";
        ok = std::system(script.c_str()) == 0;
    }
    ~Pki()
    {
        if (!dir.empty())
            std::system(("rm -rf " + dir).c_str());
    }
};

Pki& pki()
{
    static Pki p;
    return p;
}

// Serves one scripted reply per request; counts connections.
class Server
{
public:
    std::vector<std::string> replies; // one per request, in order
    std::vector<std::string> requests;
    std::atomic<int> connections{0};
    bool closeAfterReply = false;

    explicit Server(const std::string& certName = "")
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(m_fd, 8);
        if (!certName.empty())
        {
            m_ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_file(m_ctx, (pki().dir + "/" + certName + ".pem").c_str(),
                                         SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(m_ctx, (pki().dir + "/" + certName + ".key").c_str(),
                                        SSL_FILETYPE_PEM);
        }
    }
    ~Server()
    {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        if (m_thread.joinable())
            m_thread.join();
        if (m_ctx)
            SSL_CTX_free(m_ctx);
    }
    void run()
    {
        m_thread = std::thread([this] { loop(); });
    }
    int port = 0;

private:
    struct Conn
    {
        int fd;
        SSL* ssl;
        int read(char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::read(fd, b, n)); }
        void write(const std::string& s)
        {
            if (ssl)
                SSL_write(ssl, s.data(), static_cast<int>(s.size()));
            else
                (void)!::write(fd, s.data(), s.size());
        }
    };

    void loop()
    {
        size_t next = 0;
        while (next < replies.size())
        {
            int fd = accept(m_fd, nullptr, nullptr);
            if (fd < 0)
                return;
            ++connections;
            Conn c{fd, nullptr};
            if (m_ctx)
            {
                c.ssl = SSL_new(m_ctx);
                SSL_set_fd(c.ssl, fd);
                if (SSL_accept(c.ssl) <= 0)
                {
                    SSL_free(c.ssl);
                    close(fd);
                    continue;
                }
            }
            std::string buffer;
            while (next < replies.size())
            {
                // One request: headers, then a Content-Length body.
                size_t end;
                bool dead = false;
                while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
                {
                    char b[4096];
                    int n = c.read(b, sizeof b);
                    if (n <= 0)
                    {
                        dead = true;
                        break;
                    }
                    buffer.append(b, static_cast<size_t>(n));
                }
                if (dead)
                    break;
                size_t length = 0;
                size_t cl = buffer.find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    length = std::strtoul(buffer.c_str() + cl + 16, nullptr, 10);
                while (buffer.size() < end + 4 + length)
                {
                    char b[4096];
                    int n = c.read(b, sizeof b);
                    if (n <= 0)
                        break;
                    buffer.append(b, static_cast<size_t>(n));
                }
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    requests.push_back(buffer.substr(0, end + 4 + length));
                }
                buffer.erase(0, end + 4 + length);
                c.write(replies[next++]);
                if (closeAfterReply)
                    break;
            }
            if (c.ssl)
            {
                SSL_shutdown(c.ssl);
                SSL_free(c.ssl);
            }
            close(fd);
        }
    }

    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
};

struct Exchange
{
    int send = 0, receive = 0;
    cvnsrv::HttpResponse response;
};

Exchange exchange(cvnsrv::HttpClient& client, const cvnsrv::HttpRequest& request)
{
    Exchange e;
    e.send = client.Impl()->SendRequest(&request);
    if (e.send == 0)
        e.receive = client.Impl()->ReceiveResponse(&e.response);
    return e;
}

cvnsrv::HttpRequest get(const char* path)
{
    cvnsrv::HttpRequest r;
    r.method = "get";
    r.path = path;
    return r;
}

int connect(cvnsrv::HttpClient& client, const std::string& url)
{
    cvnsrv::URL u;
    u.Parse(url.c_str());
    return client.Impl()->Connect(&u);
}

// A status of the client as its number and text, for a failure message.
std::string statusText(int status)
{
    return std::to_string(status) + " (" + CVNSRV_GetMessage(status) + ")";
}

// Whether the name resolves here: a minimal root may have no /etc/hosts, and
// then "localhost" names nothing.
bool resolves(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return false;
    freeaddrinfo(found);
    return true;
}

} // namespace

TEST(RfHttpClient, CallOrderAndSchemes)
{
    cvnsrv::HttpClient client;
    cvnsrv::HttpRequest r = get("/");
    EXPECT_EQ(client.Impl()->SendRequest(&r), -11);
    cvnsrv::HttpResponse response;
    EXPECT_EQ(client.Impl()->ReceiveResponse(&response), -20);
    EXPECT_EQ(connect(client, "ftp://127.0.0.1/x"), -3);
    EXPECT_EQ(connect(client, "http:///x"), -6);

    Server server;
    server.replies = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok"};
    server.run();
    ASSERT_EQ(connect(client, "http://127.0.0.1:" + std::to_string(server.port) + "/"), 0);
    ASSERT_EQ(client.Impl()->SendRequest(&r), 0);
    EXPECT_EQ(client.Impl()->SendRequest(&r), -20);
    ASSERT_EQ(client.Impl()->ReceiveResponse(&response), 0);
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(client.Impl()->ReceiveResponse(&response), -20);
}

TEST(RfHttpClient, BodiesAndConnectionReuse)
{
    Server server;
    server.replies = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: KEEP-alive\r\n\r\n"
        "3\r\nabc\r\n5;name=x\r\ndefgh\r\n0\r\n\r\n",
        "HTTP/1.0 201 Created \r\nConnection: Keep-Alive\r\nContent-Length: 4\r\n\r\nwxyz",
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nignored bytes",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
    };
    server.run();
    cvnsrv::HttpClient client;
    ASSERT_EQ(connect(client, "http://127.0.0.1:" + std::to_string(server.port) + "/"), 0);

    Exchange a = exchange(client, get("/a"));
    ASSERT_EQ(a.send, 0);
    ASSERT_EQ(a.receive, 0);
    EXPECT_EQ(a.response.body, "abcdefgh");
    Exchange b = exchange(client, get("/b"));
    ASSERT_EQ(b.receive, 0);
    EXPECT_EQ(b.response.status, 201);
    EXPECT_EQ(b.response.statusText, "Created");
    EXPECT_EQ(b.response.body, "wxyz");
    EXPECT_EQ(server.connections, 1); // kept alive twice

    // No length and no chunking: no body; no Keep-Alive: closed afterwards.
    Exchange c = exchange(client, get("/c"));
    ASSERT_EQ(c.receive, 0);
    EXPECT_EQ(c.response.body, "");
    Exchange d = exchange(client, get("/d"));
    ASSERT_EQ(d.receive, 0);
    EXPECT_EQ(d.response.status, 404);
    EXPECT_EQ(server.connections, 2);
}

TEST(RfHttpClient, RequestHeadersBodyAndBasicAuth)
{
    Server server;
    server.replies = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    server.run();
    cvnsrv::HttpClient client;
    ASSERT_EQ(connect(client, "http://admin:s3cret@127.0.0.1:" + std::to_string(server.port) + "/"), 0);
    client.Impl()->AddRequestHeader("X-Extra", "1");
    cvnsrv::HttpRequest r;
    r.method = "post";
    r.path = "/upload";
    r.body = "payload";
    r.headers.append("Accept", "application/json");
    Exchange e = exchange(client, r);
    ASSERT_EQ(e.receive, 0);
    ASSERT_EQ(server.requests.size(), 1u);
    const std::string& q = server.requests[0];
    EXPECT_EQ(q.find("POST /upload HTTP/1.1\r\n"), 0u);
    EXPECT_NE(q.find("Host: 127.0.0.1\r\n"), std::string::npos);
    EXPECT_NE(q.find("Accept: application/json\r\n"), std::string::npos); // the caller's wins
    EXPECT_NE(q.find("Content-Type: application/octet-string\r\n"), std::string::npos);
    EXPECT_NE(q.find("Content-Length: 7\r\n"), std::string::npos);
    EXPECT_NE(q.find("User-Agent: vorodovev/1.7.0.0 (VMware)\r\n"), std::string::npos);
    EXPECT_NE(q.find("Authorization: Basic YWRtaW46czNjcmV0\r\n"), std::string::npos);
    EXPECT_NE(q.find("X-Extra: 1\r\n"), std::string::npos);
    EXPECT_EQ(q.substr(q.size() - 7), "payload");
}

TEST(RfHttpClient, MalformedRepliesAreRefused)
{
    struct
    {
        std::string reply;
        const char* what;
    } cases[] = {
        {"FTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "other protocol"},
        {"HTTP/1.1 20x OK\r\n\r\n", "bad status"},
        {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(5000, 'v') + "\r\nContent-Length: 0\r\n\r\n",
         "long header"},
        {"HTTP/1.1 200 OK\r\n: novalue\r\n\r\n", "empty name"},
        {"HTTP/1.1 200 OK\r\nno-colon\r\n\r\n", "no colon"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n", "too long a body"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "bad chunk size"},
    };
    for (const auto& c : cases)
    {
        Server server;
        server.replies = {c.reply};
        server.run();
        cvnsrv::HttpClient client;
        ASSERT_EQ(connect(client, "http://127.0.0.1:" + std::to_string(server.port) + "/"), 0);
        Exchange e = exchange(client, get("/"));
        EXPECT_EQ(e.send, 0) << c.what;
        EXPECT_EQ(e.receive, -3) << c.what;
    }
    // The stream ends inside a declared body.
    Server server;
    server.replies = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"};
    server.closeAfterReply = true;
    server.run();
    cvnsrv::HttpClient client;
    ASSERT_EQ(connect(client, "http://127.0.0.1:" + std::to_string(server.port) + "/"), 0);
    EXPECT_EQ(exchange(client, get("/")).receive, -13);
}

class RfHttpsClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!pki().ok)
            GTEST_SKIP() << "openssl tool could not make test certificates";
        saved = cvnsrv::GetTrustedCertificateFiles();
        cvnsrv::SetTrustedCertificateFiles({pki().ca()});
    }
    void TearDown() override
    {
        if (pki().ok)
            cvnsrv::SetTrustedCertificateFiles(saved);
    }
    std::vector<std::string> saved;
};

// One GET to a TLS server showing `cert`; the send status (0 once the peer passed). A
// refusal (-7) counts only once the client reached the server: "Can't connect" is -7 too.
int httpsGet(const char* cert, const std::string& host)
{
    Server server(cert);
    server.replies = {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nsec"};
    server.run();
    cvnsrv::HttpClient client;
    const std::string url = "https://" + host + ":" + std::to_string(server.port) + "/";
    const int connected = connect(client, url);
    if (connected != 0)
    {
        ADD_FAILURE() << "could not reach " << url << ": " << statusText(connected);
        return -1000;
    }
    Exchange e = exchange(client, get("/"));
    if (e.send == 0)
    {
        EXPECT_EQ(e.receive, 0) << url << ": " << statusText(e.receive);
        EXPECT_EQ(e.response.body, "sec") << url;
        return 0;
    }
    EXPECT_TRUE(server.requests.empty()) << "no request on an unverified connection";
    const bool reached = server.connections > 0;
    // Unblock the server thread still waiting for a request.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server.port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    if (!reached)
    {
        ADD_FAILURE() << "could not reach " << url
                      << " (the server saw no connection): " << statusText(e.send);
        return -1000;
    }
    return e.send;
}

TEST_F(RfHttpsClient, VerifiesChainAndName)
{
    struct
    {
        const char* cert;
        const char* host;
        int expect;
    } cases[] = {
        {"good", "127.0.0.1", 0},
        {"byrogue", "127.0.0.1", -7}, // unknown authority
        {"other", "127.0.0.1", -7},   // an address the certificate does not name
        // By name, where the name resolves.
        {"good", "localhost", 0},
        {"other", "localhost", -7}, // certificate for another name
    };
    for (const auto& c : cases)
    {
        if (!resolves(c.host))
        {
            std::cout << "[   NOTE   ] " << c.host << " does not resolve here (no /etc/hosts?): " << c.cert
                      << " at " << c.host << " is left out\n";
            continue;
        }
        EXPECT_EQ(httpsGet(c.cert, c.host), c.expect) << c.cert << " " << c.host;
    }
}

// The SHA-256 fingerprint of a PEM certificate as the channel pins it, by the openssl tool.
std::string fingerprintOf(const std::string& pem)
{
    std::string out;
    FILE* p = popen(("openssl x509 -in " + pem + " -noout -fingerprint -sha256").c_str(), "r");
    if (!p)
        return out;
    char line[512];
    if (fgets(line, sizeof line, p))
    {
        std::string text = line;
        for (char c : text.substr(text.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    pclose(p);
    return out;
}

// The system's CA bundle is not trusted for the controller: a CA there (here through
// SSL_CERT_FILE, which OpenSSL's default locations honour) vouching for the controller's
// name does not pass; the controller's own CA files do.
TEST_F(RfHttpsClient, SystemBundleIsNotTrusted)
{
    const std::string emptyDir = pki().dir + "/nocerts";
    ASSERT_EQ(std::system(("mkdir -p " + emptyDir).c_str()), 0);
    setenv("SSL_CERT_FILE", (pki().dir + "/rogue.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", emptyDir.c_str(), 1);
    EXPECT_EQ(httpsGet("byrogue", "127.0.0.1"), -7);
    EXPECT_EQ(httpsGet("good", "127.0.0.1"), 0);
    cvnsrv::SetTrustedCertificateFiles({pki().dir + "/rogue.pem"});
    EXPECT_EQ(httpsGet("byrogue", "127.0.0.1"), 0) << "the same CA passes as a controller CA file";
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
}

// The trusted files are read once into the process's TLS context: a changed file on disk
// takes effect only when the list is set again.
TEST_F(RfHttpsClient, TrustedFilesAreLoadedOnce)
{
    const std::string copy = pki().dir + "/ca-copy.pem";
    ASSERT_EQ(std::system(("cp " + pki().ca() + " " + copy).c_str()), 0);
    cvnsrv::SetTrustedCertificateFiles({copy});
    EXPECT_EQ(httpsGet("good", "127.0.0.1"), 0);
    std::ofstream(copy, std::ios::trunc) << "not a certificate\n";
    EXPECT_EQ(httpsGet("good", "127.0.0.1"), 0) << "the loaded context is kept";
    cvnsrv::SetTrustedCertificateFiles({copy});
    EXPECT_EQ(httpsGet("good", "127.0.0.1"), -7) << "a new list is read again";
}

// A controller certificate that no CA file vouches for passes only when it is the one
// the channel pinned, whatever name it carries.
TEST_F(RfHttpsClient, PinnedControllerCertificatePasses)
{
    const std::string savedPin = veskdetail::GetPinFile();
    const std::string pin = pki().dir + "/pin";
    veskdetail::SetPinFile(pin.c_str());
    struct
    {
        const char* pinned; // certificate whose fingerprint is in the pin file, or none
        const char* cert;
        const char* host;
        int expect;
    } cases[] = {
        {nullptr, "byrogue", "127.0.0.1", -7}, {"byrogue", "byrogue", "127.0.0.1", 0},
        {"rogue", "byrogue", "127.0.0.1", -7}, // another certificate pinned
        {"good", "other", "127.0.0.1", -7},    // a CA-signed certificate for another address, not pinned
        {"other", "other", "127.0.0.1", 0},    // pinned: the exact certificate, its names aside
    };
    for (const auto& c : cases)
    {
        ::unlink(pin.c_str());
        if (c.pinned)
        {
            std::string fp = fingerprintOf(pki().dir + "/" + c.pinned + ".pem");
            ASSERT_EQ(fp.size(), 64u);
            std::ofstream(pin) << fp << "\n";
        }
        EXPECT_EQ(httpsGet(c.cert, c.host), c.expect) << (c.pinned ? c.pinned : "(none)") << " " << c.cert;
    }
    veskdetail::SetPinFile(savedPin.c_str());
}

TEST(RfNetSocket, ConnectArguments)
{
    cvnsrv::NetSocket socket;
    EXPECT_EQ(socket.Impl()->Connect("", 80, false, nullptr), -2);
    EXPECT_EQ(socket.Impl()->Connect(nullptr, 80, false, nullptr), -2);
    EXPECT_EQ(socket.Impl()->Connect("h", 0, false, nullptr), -2);
    EXPECT_FALSE(socket.IsOpen());
    std::string line;
    EXPECT_EQ(socket.ReadLine(line), -13); // not open
}
