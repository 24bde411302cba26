/*
 * Drives the Redfish client through replaced transports, so requests can be checked and replies
 * scripted with no server present. A call to client.Transaction or Login builds a request, the
 * fake transport stores it as text, and the next queued reply goes through the real
 * ParseHttpResponse back to the client. A test calls fake() or scripted() before its first
 * request, because a client without a transport answers -11. Negative results are library
 * statuses, while the HTTP status is kept apart in Response.status.
 */
#include "redfish.h"

#include <gtest/gtest.h>

#include <deque>

using redfish::Response;

namespace
{

std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Records each request as the local transport would send it and answers
// from a queue of reply texts (or a transport status).
class FakeTransport : public redfish::Transport
{
public:
    explicit FakeTransport(redfish::Client* client) : redfish::Transport(client) {}
    std::vector<std::string> sent;
    std::deque<std::string> replies;
    // A nonzero value is returned as the transport status, and the reply queue is then left
    // untouched.
    int failWith = 0;

    int Transaction(redfish::Request* request, Response* response) override
    {
        // Recording comes before the failure check, so a request that ends in failWith still shows
        // up in sent.
        sent.push_back(redfish::LocalTransport::CreateHttpRequest(*request));
        if (failWith)
            return response->result = failWith;
        // The default reply carries a dummy header because ParseHttpResponse answers -3 to a reply
        // that has no header at all.
        std::string reply = replies.empty() ? "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}" : replies.front();
        if (!replies.empty())
            replies.pop_front();
        return redfish::ParseHttpResponse(bytes(reply), response);
    }
    bool IsOK() override { return true; }
};

class TestClient : public redfish::Client
{
public:
    // Creates the transport on the first call and returns the same object afterwards. The
    // static_cast is valid only while nothing else has put another kind of transport into
    // m_transport.
    FakeTransport* fake()
    {
        if (!m_transport)
            m_transport = new FakeTransport(this);
        return static_cast<FakeTransport*>(m_transport);
    }
};

} // namespace

TEST(RfParse, ReplyTable)
{
    // The first three rows end their lines with CRLF, bare LF and bare CR, and in each a doubled
    // line end separates headers from body. Both "099" and "abc" are refused as status codes, so
    // three digits alone are not enough.
    struct
    {
        const char* text;
        int result;
        int status;
        const char* body;
        size_t headers;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nETag: W/\"1\"\r\n\r\n{\"a\":1}", 0, 200, "{\"a\":1}", 1},
        {"HTTP/1.1 201 Created\nLocation: /s/1\n\nx", 0, 201, "x", 1},
        {"HTTP/1.1 204\rA: 1\r\rbody", 0, 204, "body", 1},
        {"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2", 0, 200, "", 2}, // no empty line: empty body
        {"HTTP/1.0 200 OK\r\nA: 1\r\n\r\n", -3, 0, "", 0},  // not HTTP/1.1
        {"http/1.1 200 OK\r\nA: 1\r\n\r\n", -3, 0, "", 0},
        // A reply that does not parse keeps no status of its own.
        {"HTTP/1.1 200 OK\r\n\r\n{}", -3, 0, "", 0}, // no header
        {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", -3, 0, "", 0},
        {"HTTP/1.1 099 Low\r\nA: 1\r\n\r\n", -3, 0, "", 0},
        {"HTTP/1.1 abc\r\nA: 1\r\n\r\n", -3, 0, "", 0},
        {"HTTP/1.1 ", -3, 0, "", 0},
        {"", -3, 0, "", 0},
    };
    for (const auto& c : cases)
    {
        Response r;
        // Seeding the body makes the empty expectations meaningful: the parser has to clear old
        // text, both on failure and when a good reply has no body.
        r.body = "stale";
        EXPECT_EQ(redfish::ParseHttpResponse(bytes(c.text), &r), c.result) << c.text;
        EXPECT_EQ(r.result, c.result) << c.text;
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(r.body, c.body) << c.text;
        EXPECT_EQ(r.headers.size(), c.headers) << c.text;
    }
    Response r;
    // The header line has a space before its name and two after the colon. The lookup of "x-a"
    // returning "v" shows that both sides are trimmed and that names match without regard to case.
    redfish::ParseHttpResponse(bytes("HTTP/1.1 404 Not Found\r\n X-A:  v\r\n\r\n"), &r);
    EXPECT_EQ(r.statusText, "Not Found");
    EXPECT_EQ(r.headers.GetHeader("x-a"), "v");
}

TEST(RfChannelStatus, MapsToLibraryStatus)
{
    // Each row pairs a channel error with the library status. The mapping cannot be reversed: five
    // different errors become -13, and 5 and 84 both become -7.
    const int table[][2] = {{0, 0},   {8, -13}, {11, -13}, {16, -13}, {32, -13}, {110, -13}, {13, -8},
                            {19, -5}, {22, -2}, {34, -2},  {71, -3},  {95, -4},  {5, -7},    {84, -7}};
    for (const auto& row : table)
        EXPECT_EQ(redfish::VeskErrorToRedfishError(row[0]), row[1]) << row[0];
}

TEST(RfClient, RequestTextHeadersAndBodyRules)
{
    TestClient client;
    FakeTransport* t = client.fake();
    // A null location is accepted and means that only the token is known; an empty string is
    // refused with -2, as LoginArguments checks.
    ASSERT_EQ(client.UseAuthToken("tok", nullptr), 0);
    Response r;

    // A body with a bare line feed and no Content-Type becomes CRLF.
    ASSERT_EQ(client.Transaction("patch", "/redfish/v1/x", nullptr, "a\nb", 3, &r), 0);
    // The method is sent in upper case. The three bytes "a\nb" grow to four when the carriage
    // return is inserted, so Content-Length has to be computed after the conversion. Comparing the
    // whole text also fixes the header order.
    EXPECT_EQ(t->sent.back(),
              "PATCH /redfish/v1/x HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 4\r\n"
              "X-Auth-Token: tok\r\nOData-Version: 4.0\r\n\r\na\r\nb");

    cvnsrv::HttpHeaders h;
    // A Content-Type given by the caller turns the line feed conversion off, so the body stays at
    // three bytes.
    h.append("Content-Type", "text/plain");
    ASSERT_EQ(client.Transaction("POST", "/p", &h, "a\nb", 3, &r), 0);
    EXPECT_NE(t->sent.back().find("Content-Length: 3\r\n"), std::string::npos);
    EXPECT_NE(t->sent.back().find("\r\n\r\na\nb"), std::string::npos);

    // One carriage return anywhere leaves the whole body alone, including the bare line feed at
    // its end: five bytes go in and five are announced, not six.
    ASSERT_EQ(client.Transaction("POST", "/p", nullptr, "a\r\nb\n", 5, &r), 0); // already has CR
    EXPECT_NE(t->sent.back().find("Content-Length: 5\r\n"), std::string::npos);

    client.SetOmitODataVersion(true);
    // Without a body, neither Content-Type nor Content-Length is sent.
    ASSERT_EQ(client.Transaction("GET", "/g", nullptr, nullptr, 0, &r), 0);
    EXPECT_EQ(t->sent.back(), "GET /g HTTP/1.1\r\nX-Auth-Token: tok\r\n\r\n");
}

TEST(RfClient, RefusedRequestsLeaveResponseEmpty)
{
    TestClient client;
    FakeTransport* t = client.fake();
    struct
    {
        const char* method;
        const char* path;
        const char* body;
        size_t length;
    } cases[] = {
        {"GET", "/x", "abc", 0},   // body with length 0
        {"GET", "/x", nullptr, 5}, // length without body
        {"", "/x", nullptr, 0},    {"GET", "", nullptr, 0}, {nullptr, "/x", nullptr, 0},
    };
    for (const auto& c : cases)
    {
        Response r;
        // Old values are planted so that the checks below prove a refused request still resets the
        // response.
        r.status = 500;
        r.body = "old";
        EXPECT_EQ(client.Transaction(c.method, c.path, nullptr, c.body, c.length, &r), -2);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.body, "");
    }
    // Checked once for all the rows: the refusals happen before the transport is reached.
    EXPECT_TRUE(t->sent.empty());

    redfish::Client bare;
    Response r;
    r.body = "old";
    EXPECT_EQ(bare.Transaction("GET", "/x", nullptr, nullptr, 0, &r), -11);
    EXPECT_EQ(r.body, "");
    // The missing transport is reported even though there is no session to end; with a transport,
    // the same call returns 0.
    EXPECT_EQ(bare.Logout(), -11);
    EXPECT_EQ(bare.Login("u", "p"), -11);
}

TEST(RfClient, StatusesAndRedirect)
{
    TestClient client;
    FakeTransport* t = client.fake();
    Response r;
    t->replies = {"HTTP/1.1 204 No Content\r\nA: 1\r\n\r\n"};
    EXPECT_EQ(client.Transaction("DELETE", "/x", nullptr, nullptr, 0, &r), 0);

    t->replies = {"HTTP/1.1 404 Not Found\r\nA: 1\r\n\r\n{\"error\":1}"};
    // An HTTP error becomes -12, but the status and body stay in the response so that the caller
    // can read the server's error text.
    EXPECT_EQ(client.Transaction("GET", "/x", nullptr, nullptr, 0, &r), -12);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":1}");

    t->sent.clear();
    // Only the path and query of the absolute Location are used. The second request goes out over
    // the same transport, whatever host the Location names.
    t->replies = {"HTTP/1.1 308 Moved\r\nLocation: https://10.0.0.2/redfish/v1/new?x=1\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n{}"};
    EXPECT_EQ(client.Transaction("GET", "/redfish/v1/old", nullptr, nullptr, 0, &r), 0);
    ASSERT_EQ(t->sent.size(), 2u);
    EXPECT_EQ(t->sent[1].substr(0, 32), "GET /redfish/v1/new?x=1 HTTP/1.1");

    // Only one redirect; a relative Location is not followed.
    t->sent.clear();
    // If the relative Location were followed, the empty queue would supply the default 200 and the
    // result would be 0, so -12 also shows that no second request was made.
    t->replies = {"HTTP/1.1 308 Moved\r\nLocation: /redfish/v1/new\r\n\r\n"};
    EXPECT_EQ(client.Transaction("GET", "/old", nullptr, nullptr, 0, &r), -12);
    EXPECT_EQ(t->sent.size(), 1u);
    // The second 308 becomes the final answer. Following it too would reach the default 200 and
    // return 0.
    t->replies = {"HTTP/1.1 308 Moved\r\nLocation: https://h/a\r\n\r\n",
                  "HTTP/1.1 308 Moved\r\nLocation: https://h/b\r\n\r\n"};
    EXPECT_EQ(client.Transaction("GET", "/old", nullptr, nullptr, 0, &r), -12);

    // A transport failure is passed up unchanged and is not folded into the -12 used for HTTP
    // errors.
    t->failWith = -13;
    EXPECT_EQ(client.Transaction("GET", "/x", nullptr, nullptr, 0, &r), -13);
    EXPECT_EQ(r.result, -13);
}

TEST(RfClient, SessionLoginAndLogout)
{
    TestClient client;
    FakeTransport* t = client.fake();
    t->replies = {
        "HTTP/1.1 201 Created\r\nX-Auth-Token: abc123\r\nLocation: https://bmc/redfish/v1/SessionService/"
        "Sessions/7\r\n\r\n{}"};
    ASSERT_EQ(client.Login("admin", "p\"a\\ss"), 0);
    ASSERT_EQ(t->sent.size(), 1u);
    // This reference points into the sent vector, so it must not be used after another request:
    // push_back may move the strings.
    const std::string& req = t->sent[0];
    EXPECT_EQ(req.find("POST /redfish/v1/SessionService/Sessions/ HTTP/1.1\r\n"), 0u);
    const std::string body = "{\"UserName\":\"admin\",\"Password\":\"p\\\"a\\\\ss\"}";
    // The password p"a\ss has its quote and backslash escaped for JSON. Comparing from the end of
    // the request keeps this check independent of the headers.
    EXPECT_EQ(req.substr(req.size() - body.size()), body);
    EXPECT_EQ(req.find("X-Auth-Token"), std::string::npos);
    EXPECT_EQ(client.GetAuthToken(), "abc123");
    // Scheme and host are cut from the Location, leaving a path that Logout can send as it is.
    EXPECT_EQ(client.GetSessionLocation(), "/redfish/v1/SessionService/Sessions/7");
    EXPECT_TRUE(client.OwnsSession());
    EXPECT_EQ(client.Login("admin", "x"), -4); // already logged in

    EXPECT_EQ(client.Logout(), 0);
    EXPECT_EQ(t->sent.back().find("DELETE /redfish/v1/SessionService/Sessions/7 HTTP/1.1\r\n"), 0u);
    // The DELETE still has to carry the token, so the client may clear it only after building that
    // request.
    EXPECT_NE(t->sent.back().find("X-Auth-Token: abc123"), std::string::npos);
    EXPECT_EQ(client.GetAuthToken(), "");

    // Nothing to end: no request. A token without a location: -4, token cleared.
    size_t n = t->sent.size();
    EXPECT_EQ(client.Logout(), 0);
    ASSERT_EQ(client.UseAuthToken("t2", nullptr), 0);
    EXPECT_FALSE(client.OwnsSession());
    EXPECT_EQ(client.Logout(), -4);
    EXPECT_EQ(client.GetAuthToken(), "");
    EXPECT_EQ(t->sent.size(), n);
}

TEST(RfClient, LoginArguments)
{
    TestClient client;
    // Installs a transport so that the checks below see argument errors and not the -11 of a
    // client without one.
    client.fake();
    EXPECT_EQ(client.Login(static_cast<const char*>(nullptr), "p"), -2);
    EXPECT_EQ(client.Login("", "p"), -2);
    EXPECT_EQ(client.Login("u", nullptr), -2);
    // The one-argument form takes user and password joined by a colon, as in "u:pw" below.
    EXPECT_EQ(client.Login("no-colon"), -2);
    EXPECT_EQ(client.UseAuthToken("", nullptr), -2);
    EXPECT_EQ(client.UseAuthToken("t", ""), -2);

    // A failed session create leaves no token.
    TestClient other;
    FakeTransport* t = other.fake();
    t->replies = {"HTTP/1.1 401 Unauthorized\r\nA: 1\r\n\r\n"};
    EXPECT_EQ(other.Login("u:pw"), -12);
    EXPECT_EQ(other.GetAuthToken(), "");
    // Exactly one request: the refused login is not retried.
    ASSERT_EQ(t->sent.size(), 1u);
    // An empty password passes the argument check, but the library keeps no
    // empty scrambled text, so the session login refuses it before sending.
    TestClient fourth;
    FakeTransport* t4 = fourth.fake();
    EXPECT_EQ(fourth.Login("u", ""), -8);
    EXPECT_TRUE(t4->sent.empty());

    // A session-token credential is used as it is.
    TestClient third;
    third.fake();
    CVNSRV_CREDENTIALS token;
    token.Type = CVNSRV_CRED_SESSION_TOKEN;
    std::strcpy(token.Token, "sess");
    // The length leaves out the terminating NUL that strcpy adds.
    token.TokenLength = 4;
    EXPECT_EQ(third.Login(&token), 0);
    EXPECT_EQ(third.GetAuthToken(), "sess");
    EXPECT_FALSE(third.OwnsSession());
}

TEST(RfClient, ServerNames)
{
    redfish::Client a;
    EXPECT_EQ(a.SetServerName(""), -2);
    // The special server names are matched without regard to case.
    EXPECT_EQ(a.SetServerName("LoCaL:"), 0);
    EXPECT_NE(dynamic_cast<redfish::LocalTransport*>(a.GetTransport()), nullptr);
    // The client already has its local transport, so both another name and an explicit channel are
    // refused with -4.
    EXPECT_EQ(a.SetServerName("vesk:"), -4);
    VESK::Channel ch(nullptr, false);
    EXPECT_EQ(a.UseLocalServer(&ch), -4);

    redfish::Client b;
    EXPECT_EQ(b.SetServerName("VNIC:"), -6); // no virtual NIC record here
    // A failed name leaves no transport behind.
    EXPECT_EQ(b.GetTransport(), nullptr);

    redfish::Client c("http://u:p@bmc.example:8080/redfish");
    // A constructor cannot return a status, so the result of applying the server name is read
    // here.
    EXPECT_EQ(c.GetStatus(), 0);
    auto* net = dynamic_cast<redfish::NetworkTransport*>(c.GetTransport());
    ASSERT_NE(net, nullptr);
    EXPECT_TRUE(net->IsOK());
    EXPECT_EQ(net->LoadedCredentials().Type, 0); // user and password dropped

    redfish::Client d;
    EXPECT_EQ(d.UseLocalServer(nullptr), -2);
}

TEST(RfClient, AbsoluteUrlPaths)
{
    bool absolute = false;
    EXPECT_EQ(redfish::PathOfAbsoluteUrl("https://h:1/a/b", &absolute), "/a/b");
    EXPECT_TRUE(absolute);
    // The flag is still true from the call before, so the false result shows that the function
    // writes it in both cases.
    EXPECT_EQ(redfish::PathOfAbsoluteUrl("/a/b", &absolute), "/a/b");
    EXPECT_FALSE(absolute);
    // With no path after the host, the input comes back whole and does not count as absolute.
    EXPECT_EQ(redfish::PathOfAbsoluteUrl("https://h", &absolute), "https://h");
    EXPECT_FALSE(absolute);
}

namespace
{

// A network transport whose exchanges are answered from a script, so the
// certificate login runs without a TLS peer.
class ScriptedNetworkTransport : public redfish::NetworkTransport
{
public:
    using redfish::NetworkTransport::NetworkTransport;
    // Unlike the queue in FakeTransport, this one text answers every request and is not used up.
    std::string reply;
    std::vector<std::string> sent;
    int Transaction(redfish::Request* request, Response* response) override
    {
        sent.push_back(request->method + " " + request->path);
        return redfish::ParseHttpResponse(bytes(reply), response);
    }
};

class NetworkTestClient : public redfish::Client
{
public:
    // Must be called before Login, so that the scripted transport is already in m_transport when
    // the client sends its request.
    ScriptedNetworkTransport* scripted()
    {
        if (!m_transport)
            m_transport = new ScriptedNetworkTransport(this);
        return static_cast<ScriptedNetworkTransport*>(m_transport);
    }
};

} // namespace

TEST(RfClient, CertificateLoginLowersLastLocationSegment)
{
    // Only the last segment changes: "Sessions" keeps its capital while "AbC" becomes "abc". A
    // trailing slash does not count as a new, empty segment, so the second row is lowered too.
    struct
    {
        const char* location;
        const char* kept;
    } cases[] = {
        {"https://bmc/redfish/v1/SessionService/Sessions/AbC", "/redfish/v1/SessionService/Sessions/abc"},
        {"/redfish/v1/SessionService/Sessions/AbC/", "/redfish/v1/SessionService/Sessions/abc/"},
        {"/AbC/", "/abc/"}, // a "/" after the first character: lowered
        {"/AbC", "/AbC"},   // none after the first character: left
        {"AbC", "AbC"},
    };
    for (const auto& c : cases)
    {
        // Each row needs a new client, because a login on one that already holds a token returns
        // -4.
        NetworkTestClient client;
        ScriptedNetworkTransport* t = client.scripted();
        t->reply =
            std::string("HTTP/1.1 200 OK\r\nX-Auth-Token: tok\r\nLocation: ") + c.location + "\r\n\r\n";
        CVNSRV_CREDENTIALS loaded;
        loaded.Type = CVNSRV_CRED_PUBLIC_KEY;
        // No key is loaded. The scripted transport does no TLS handshake, so the credential type
        // alone selects the certificate login.
        loaded.KeyContext = nullptr;
        ASSERT_EQ(client.Login(&loaded), 0) << c.location;
        ASSERT_EQ(t->sent.size(), 1u);
        // This login is a plain GET of a fixed page; the token and the session location come from
        // the headers of its reply.
        EXPECT_EQ(t->sent[0], "GET /html/login_cert.html");
        EXPECT_EQ(client.GetAuthToken(), "tok");
        EXPECT_EQ(client.GetSessionLocation(), c.kept) << c.location;
    }
}
