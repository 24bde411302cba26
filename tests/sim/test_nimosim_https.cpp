// nimo-sim's HTTPS service as HTTP clients see it: kept-alive connections, framing limits,
// many and slow clients, and the Redfish behaviour ordinary clients rely on.
#include "imageserver.h"
#include "nimosim_https.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <sys/wait.h>

using namespace nimotest;

namespace
{

using NimoSimHttps = NimoSimHttpsTest;

std::string hex(size_t n)
{
    char b[20];
    std::snprintf(b, sizeof b, "%zx", n);
    return b;
}

TEST_F(NimoSimHttps, KeptAliveConnectionServesRequestsAfterOneHandshake)
{
    if (!startHttps())
        return;
    TlsConnection c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send(rq("POST", "/redfish/v1/SessionService/Sessions", "",
                          R"({"UserName":"admin","Password":"nimo-admin-pass"})")));
    Reply s = parseReply(c.reply());
    ASSERT_EQ(s.status, 201);
    std::string token = s.header("X-Auth-Token");
    EXPECT_EQ(s.header("Connection"), "Keep-Alive");
    for (const char* path : {"/redfish/v1/Systems/1", "/redfish/v1/Managers/1", "/redfish/v1/UpdateService"})
    {
        ASSERT_TRUE(c.send(rq("GET", path, token)));
        Reply g = parseReply(c.reply());
        EXPECT_EQ(g.status, 200) << path;
        EXPECT_EQ(g.header("Connection"), "Keep-Alive") << path;
    }
    ASSERT_TRUE(c.send(rq("GET", "/redfish/v1", "", "", {"Connection: close"})));
    Reply last = parseReply(c.reply());
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer()) << "the server closes after a request that asks for it";

    // HTTP/1.0 keeps a connection only when asked to.
    TlsConnection old;
    ASSERT_TRUE(old.connect(port));
    ASSERT_TRUE(old.send("GET /redfish/v1 HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(parseReply(old.reply()).header("Connection"), "close");
    EXPECT_TRUE(old.closedByPeer());

    int handshakes = 0, onFirst = 0;
    double first = -1;
    for (const QJsonValue& v : journal())
    {
        QJsonObject e = v.toObject();
        if (e.value("Transport").toString() != "https")
            continue;
        if (e.value("Event").toString() == "Handshake")
        {
            ++handshakes;
            if (first < 0)
                first = e.value("Connection").toDouble();
        }
        else if (e.contains("Redfish") && e.value("Connection").toDouble() == first)
        {
            ++onFirst;
        }
    }
    EXPECT_EQ(handshakes, 2);
    EXPECT_EQ(onFirst, 5) << "login, three reads and the closing request on one TLS connection";
}

TEST_F(NimoSimHttps, BadFramingIsAnsweredBeforeTheConnectionCloses)
{
    if (!startHttps())
        return;
    const std::string start = "PATCH /redfish/v1/Systems/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct
    {
        const char* what;
        std::string text;
        int status;
    } table[] = {
        {"header over 1 MiB", start + "X-Pad: " + std::string((1u << 20) + 10, 'a') + "\r\n\r\n", 400},
        {"negative length", start + "Content-Length: -1\r\n\r\n{}", 400},
        {"length that is no number", start + "Content-Length: 2x\r\n\r\n{}", 400},
        {"two different lengths", start + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
        {"1 GiB length", start + "Content-Length: 1073741824\r\n\r\n{}", 413},
        {"chunked and a length",
         start + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
        {"bad chunk size", start + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
        {"a chunk of 2^64 - 1 bytes after one of 1",
         start + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\nffffffffffffffff\r\n{}\r\n0\r\n\r\n", 413},
        {"chunks over 64 MiB", start + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n{}", 413},
        {"request line without version", "GET /redfish/v1\r\n\r\n", 400},
    };
    for (const auto& row : table)
    {
        TlsConnection c;
        ASSERT_TRUE(c.connect(port)) << row.what;
        ASSERT_TRUE(c.send(row.text)) << row.what;
        Reply r = parseReply(c.reply());
        EXPECT_EQ(r.status, row.status) << row.what;
        EXPECT_EQ(r.header("Connection"), "close") << row.what;
        EXPECT_TRUE(c.closedByPeer()) << row.what;
    }
    EXPECT_EQ(once(rq("GET", "/redfish/v1")).status, 200) << "the service goes on";
}

// Mangled requests (bytes changed, cut short, chunked framing spliced in) never stop the
// service: every connection gets a reply or is closed, and a good request works afterwards.
TEST_F(NimoSimHttps, SurvivesMangledRequests)
{
    if (!startHttps())
        return;
    std::string token = login();
    const std::vector<std::string> bases = {
        rq("PATCH", "/redfish/v1/Systems/1", token,
           R"({"AssetTag":"fuzz","Boot":{"BootSourceOverrideTarget":"Pxe"}})"),
        rq("POST", "/redfish/v1/SessionService/Sessions", "",
           R"({"UserName":"admin","Password":"nimo-admin-pass"})"),
        "PUT /redfish/v1/Systems/1 HTTP/1.1\r\nX-Auth-Token: " + token +
            "\r\nTransfer-Encoding: chunked\r\nContent-Type: "
            "application/json\r\n\r\n5\r\n{\"A\":\r\n2\r\n1}\r\n0\r\n\r\n",
        rq("GET", "/redfish/v1/UpdateService/UpdateTaskQueue?$expand=.", token, "", {"OData-Version: 4.0"}),
    };
    std::srand(4242);
    for (int i = 0; i < 100; ++i)
    {
        std::string t = bases[size_t(i) % bases.size()];
        int edits = 1 + std::rand() % 6;
        for (int e = 0; e < edits && !t.empty(); ++e)
        {
            size_t at = size_t(std::rand()) % t.size();
            switch (std::rand() % 4)
            {
            case 0:
                t[at] = char(std::rand() % 256);
                break;
            case 1:
                t.erase(at, size_t(std::rand() % 8));
                break;
            case 2:
                t.insert(at, std::string(size_t(std::rand() % 4 + 1), "\r\n:{[\"0f-"[std::rand() % 9]));
                break;
            default:
                t.resize(at);
                break;
            }
        }
        TlsConnection c;
        ASSERT_TRUE(c.connect(port)) << i;
        c.send(t);
        // A complete mangled request is answered; one cut short waits for the rest, so it
        // is given up here rather than waited for.
        c.reply(false, 200);
    }
    EXPECT_EQ(once(rq("GET", "/redfish/v1/Systems/1", token)).status, 200) << "still serving";
    EXPECT_TRUE(sim.running());
}

TEST_F(NimoSimHttps, ShortBodyTimesOutWith408)
{
    if (!startHttps())
        return;
    TlsConnection c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(c.send("PATCH /redfish/v1/Systems/1 HTTP/1.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: 100\r\n\r\n{\"AssetTag\":"));
    Reply r = parseReply(c.reply(false, 30000));
    EXPECT_EQ(r.status, 408);
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(NimoSimHttps, ExpectContinueGetsLeaveToSendTheBody)
{
    if (!startHttps())
        return;
    std::string token = login();
    TlsConnection c;
    ASSERT_TRUE(c.connect(port));
    std::string body = R"({"AssetTag":"continued"})";
    ASSERT_TRUE(c.send("PATCH /redfish/v1/Systems/1 HTTP/1.1\r\nX-Auth-Token: " + token +
                       "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_EQ(parseReply(c.reply(false, 5000)).status, 100);
    ASSERT_TRUE(c.send(body));
    Reply r = parseReply(c.reply());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json().value("AssetTag").toString(), "continued");
}

TEST_F(NimoSimHttps, ChunkedBodiesHeadRequestsAndAllowHeaders)
{
    if (!startHttps())
        return;
    std::string token = login();
    ASSERT_FALSE(token.empty());
    TlsConnection c;
    ASSERT_TRUE(c.connect(port));
    std::string body = R"({"AssetTag":"chunked-tag"})";
    std::string chunked = "PATCH /redfish/v1/Systems/1 HTTP/1.1\r\nX-Auth-Token: " + token +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          "a;ext=1\r\n" + body.substr(0, 10) + "\r\n" + hex(body.size() - 10) + "\r\n" +
                          body.substr(10) + "\r\n0\r\nX-Trailer: t\r\n\r\n";
    ASSERT_TRUE(c.send(chunked));
    Reply p = parseReply(c.reply());
    EXPECT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.json().value("AssetTag").toString(), "chunked-tag");

    ASSERT_TRUE(c.send(rq("GET", "/redfish/v1/Systems/1", token)));
    Reply g = parseReply(c.reply());
    ASSERT_TRUE(c.send(rq("HEAD", "/redfish/v1/Systems/1", token)));
    Reply h = parseReply(c.reply(true));
    EXPECT_EQ(h.status, 200);
    EXPECT_TRUE(h.body.empty());
    EXPECT_EQ(h.header("Content-Length"), std::to_string(g.body.size()));
    EXPECT_EQ(h.header("ETag"), g.header("ETag"));
    ASSERT_TRUE(c.send(rq("GET", "/redfish/v1", token)));
    Reply next = parseReply(c.reply());
    EXPECT_EQ(next.status, 200) << "no body followed the HEAD reply";
    EXPECT_TRUE(c.buf.empty());

    struct
    {
        const char* path;
        const char* allow;
    } allows[] = {
        {"/redfish/v1/Systems/1", "GET, HEAD, PATCH"},
        {"/redfish/v1/Systems", "GET, HEAD"},
        {"/redfish", "GET, HEAD"},
    };
    for (const auto& row : allows)
        EXPECT_EQ(once(rq("GET", row.path, token)).header("Allow"), row.allow) << row.path;
}

TEST_F(NimoSimHttps, IdleAndSlowClientsDoNotStopOthersAndThreadsEndWithConnections)
{
    if (!startHttps())
        return;
    int before = threads();
    ASSERT_GT(before, 0);
    {
        // More idle connections than are served at once, and one that stops half-way
        // through its header.
        std::vector<std::unique_ptr<TlsConnection>> idle;
        for (int i = 0; i < 40; ++i)
        {
            idle.push_back(std::make_unique<TlsConnection>());
            ASSERT_TRUE(idle.back()->connect(port)) << i;
        }
        // And connections that never even start their TLS handshake.
        std::vector<int> silent;
        for (int i = 0; i < 40; ++i)
        {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            silent.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(idle[0]->send("GET /redfish/v1 HTTP/1.1\r\nHost: 127"));
        auto t0 = std::chrono::steady_clock::now();
        Reply r = once(rq("GET", "/redfish/v1"));
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
        for (int fd : silent)
            ::close(fd);
    }
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(once(rq("GET", "/redfish")).status, 200) << i;
    int after = -1;
    for (int i = 0; i < 100; ++i)
    {
        after = threads();
        if (after <= before + 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(after, before + 1) << "threads of closed connections are gone";
}

TEST_F(NimoSimHttps, PrivateKeysAreOwnerOnlyAndTheCertificateNamesTheLoopback)
{
    if (!startHttps())
        return;
    for (const char* key : {"ca-key.pem", "client-key.pem"})
    {
        struct stat st
        {
        };
        ASSERT_EQ(stat(sim.statePath(key).c_str(), &st), 0) << key;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
    std::string ca = sim.statePath("ca.pem");
    for (const char* host : {"127.0.0.1", "localhost"})
    {
        TlsConnection c;
        EXPECT_TRUE(c.connect(port, ca, host)) << host;
    }
    TlsConnection other;
    EXPECT_FALSE(other.connect(port, ca, "controller.example")) << "no other name";
}

TEST_F(NimoSimHttps, DeleteOnlyWhatClientsCreated)
{
    if (!startHttps())
        return;
    std::string token = login();
    for (const char* path : {"/redfish/v1", "/redfish/v1/UpdateService", "/redfish/v1/Systems/1",
                             "/redfish/v1/Managers/1", "/redfish/v1/SessionService/Sessions", "/redfish"})
    {
        Reply d = once(rq("DELETE", path, token));
        EXPECT_EQ(d.status, 405) << path;
        EXPECT_FALSE(d.header("Allow").empty()) << path;
        EXPECT_EQ(d.header("Allow").find("DELETE"), std::string::npos) << path;
        EXPECT_EQ(once(rq("GET", path, token)).status, 200) << path << " is still there";
    }
    Reply item = once(rq("POST", "/redfish/v1/UpdateService/UpdateTaskQueue", token, R"({"Name":"item"})"));
    ASSERT_EQ(item.status, 201);
    std::string location = item.header("Location");
    EXPECT_NE(once(rq("GET", location, token)).header("Allow").find("DELETE"), std::string::npos);
    ASSERT_EQ(once(rq("POST", "/redfish/v1/Providers", token, R"({"Name":"WYN"})")).status, 201);
    Reply page =
        once(rq("PUT", "/redfish/v1/Systems/1/cvnwyn/settings/", token, R"({"RequestStatus":"Idle"})"));
    ASSERT_EQ(page.status, 201);
    EXPECT_EQ(once(rq("DELETE", location, token)).status, 200);
    EXPECT_EQ(once(rq("DELETE", "/redfish/v1/Systems/1/cvnwyn/settings/", token)).status, 200);
    EXPECT_EQ(once(rq("GET", location, token)).status, 404);
    EXPECT_EQ(once(rq("PUT", "/redfish", token, R"({"v2":"x"})")).status, 405);
    EXPECT_EQ(once(rq("OPTIONS", "/redfish/v1", token)).status, 405);
}

TEST_F(NimoSimHttps, ServiceHeadersVersionDocumentAndODataVersion)
{
    if (!startHttps())
        return;
    Reply unauth = once(rq("GET", "/redfish/v1/Systems"));
    EXPECT_EQ(unauth.status, 401);
    EXPECT_EQ(unauth.header("WWW-Authenticate").rfind("Basic realm=", 0), 0u);
    Reply versions = once(rq("GET", "/redfish"));
    EXPECT_EQ(versions.status, 200);
    EXPECT_EQ(versions.json(), (QJsonObject{{"v1", "/redfish/v1/"}}));
    EXPECT_EQ(once(rq("GET", "/redfish/v1", "", "", {"OData-Version: 4.1"})).status, 412);
    EXPECT_EQ(once(rq("GET", "/redfish/v1", "", "", {"OData-Version: 4.0"})).status, 200);
    // HTTP Basic authentication, as WWW-Authenticate offers it.
    EXPECT_EQ(
        once(rq("GET", "/redfish/v1/Systems", "", "", {"Authorization: Basic YWRtaW46bmltby1hZG1pbi1wYXNz"}))
            .status,
        200);
    EXPECT_EQ(
        once(rq("GET", "/redfish/v1/Systems", "", "", {"Authorization: Basic YWRtaW46d3Jvbmc="})).status,
        401);
    QByteArray journal = QJsonDocument(sim.dump().value("Journal").toArray()).toJson();
    EXPECT_FALSE(journal.contains("YWRtaW46bmltby1hZG1pbi1wYXNz")) << "credentials stay out of the journal";
}

TEST_F(NimoSimHttps, AccountPrivilegesAndSessionTimeout)
{
    if (!startHttps())
        return;
    std::string adminSession, operatorSession;
    std::string admin = login("admin", "nimo-admin-pass", &adminSession);
    std::string op = login("operator", "nimo-operator-pass", &operatorSession);
    ASSERT_FALSE(admin.empty());
    ASSERT_FALSE(op.empty());
    struct
    {
        const char* what;
        std::string text;
        int status;
    } table[] = {
        {"operator ends the administrator's session", rq("DELETE", adminSession, op), 403},
        {"operator changes the session service",
         rq("PATCH", "/redfish/v1/SessionService", op, R"({"SessionTimeout":60})"), 403},
        {"operator changes the manager", rq("PATCH", "/redfish/v1/Managers/1", op, R"({"DateTime":"x"})"),
         403},
        {"operator deletes the update service", rq("DELETE", "/redfish/v1/UpdateService", op), 405},
        {"operator tags the system", rq("PATCH", "/redfish/v1/Systems/1", op, R"({"AssetTag":"op"})"), 200},
        {"operator resets the system",
         rq("POST", "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", op,
            R"({"ResetType":"ForceRestart"})"),
         200},
        {"a reset type not offered",
         rq("POST", "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", op, R"({"ResetType":"Explode"})"),
         400},
        {"administrator ends the operator's session", rq("DELETE", operatorSession, admin), 200},
    };
    for (const auto& row : table)
        EXPECT_EQ(once(row.text).status, row.status) << row.what;
    EXPECT_EQ(once(rq("GET", "/redfish/v1/Systems", op)).status, 401) << "the ended session's token is gone";
    EXPECT_EQ(once(rq("GET", "/redfish/v1/UpdateService", admin)).status, 200);

    ASSERT_EQ(once(rq("PATCH", "/redfish/v1/SessionService", admin, R"({"SessionTimeout":1})")).status, 200);
    std::string fresh = login();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(once(rq("GET", "/redfish/v1/Systems", fresh)).status, 401) << "an unused session times out";
    std::string later = login();
    Reply sessions = once(rq("GET", "/redfish/v1/SessionService/Sessions", later));
    EXPECT_EQ(sessions.json().value("Members@odata.count").toInt(), 1) << "expired sessions are gone";
}

// Looking a member up must not add it: the replies carry what the resources hold and no more.
TEST_F(NimoSimHttps, RepliesCarryNoMemberTheResourceNeverHad)
{
    if (!startHttps())
        return;
    std::string token = login();
    ASSERT_EQ(once(rq("PATCH", "/redfish/v1/Systems/1", token, R"({"AssetTag":"t"})")).status, 200);
    EXPECT_EQ(once(rq("POST", "/redfish/v1/Systems/1", token, R"({"A":1})")).status, 405);
    EXPECT_EQ(once(rq("POST", "/redfish/v1/Managers/1/Actions/Manager.Reset", token, "{}")).status, 200);
    EXPECT_EQ(once(rq("PATCH", "/redfish/v1/SessionService", token, R"({"ServiceEnabled":true})")).status,
              200);
    struct
    {
        const char* path;
        const char* member;
    } table[] = {
        {"/redfish/v1", "Members"},
        {"/redfish/v1/Systems/1", "Members"},
        {"/redfish/v1/Systems/1", "MediaTypes"},
        {"/redfish/v1/Managers/1", "Actions"},
        {"/redfish/v1/Managers/1", "Members"},
        {"/redfish/v1/SessionService", "Members"},
    };
    for (const auto& row : table)
        EXPECT_FALSE(once(rq("GET", row.path, token)).json().contains(row.member))
            << row.path << " " << row.member;
    Reply provider = once(rq("POST", "/redfish/v1/Providers", token, R"({"Name":"WYN"})"));
    EXPECT_FALSE(once(rq("GET", provider.header("Location"), token)).json().contains("Type"));
}

TEST_F(NimoSimHttps, IdentityMembersAreNotWritableButTheAgentsPagesTakeTheirs)
{
    if (!startHttps())
        return;
    std::string token = login();
    // OData annotations are the service's own: a PATCH of nothing else changes nothing.
    struct
    {
        const char* body;
        int status;
        const char* messageId;
    } table[] = {
        {R"({"Id":"2"})", 400, "Base.1.8.PropertyNotWritable"},
        {R"({"@odata.id":"/redfish/v1/Systems/2"})", 400, "Base.1.8.NoOperation"},
        {R"({"@odata.type":"#X.v1_0_0.X"})", 400, "Base.1.8.NoOperation"},
        {R"({"AssetTag":"a","@odata.etag":"x"})", 200, ""},
    };
    for (const auto& row : table)
    {
        Reply r = once(rq("PATCH", "/redfish/v1/Systems/1", token, row.body));
        EXPECT_EQ(r.status, row.status) << row.body;
        EXPECT_EQ(r.messageId(), row.messageId) << row.body;
    }
    QJsonObject system = once(rq("GET", "/redfish/v1/Systems/1", token)).json();
    EXPECT_EQ(system.value("Id").toString(), "1");
    EXPECT_EQ(system.value("@odata.id").toString(), "/redfish/v1/Systems/1");
    EXPECT_EQ(system.value("@odata.type").toString(), "#ComputerSystem.v1_4_0.ComputerSystem");
    EXPECT_FALSE(system.contains("@odata.etag"));
    ASSERT_EQ(once(rq("POST", "/redfish/v1/Providers", token, R"({"Name":"WYN"})")).status, 201);
    const std::string page = "/redfish/v1/systems/1/cvnwyn/systeminventory/";
    ASSERT_EQ(
        once(rq("PUT", page, token, R"({"@odata.context":"/redfish/v1/$metadata#wyn.wyn/","A":1})")).status,
        201);
    Reply p = once(rq("PATCH", page, token, R"({"@odata.type":"#WYN.v2_7_1.WYN","A":2})"));
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.json().value("@odata.type").toString(), "#WYN.v2_7_1.WYN");
}

TEST_F(NimoSimHttps, DeeplyNestedBodiesAreA400EvenBeforeLogin)
{
    if (!startHttps())
        return;
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    std::string deepObject;
    for (int i = 0; i < 2000; ++i)
        deepObject += "{\"a\":";
    deepObject += "1" + std::string(2000, '}');
    EXPECT_EQ(once(rq("POST", "/redfish/v1/SessionService/Sessions", "", deep)).status, 400);
    EXPECT_EQ(once(rq("POST", "/redfish/v1/SessionService/Sessions", "", deepObject)).status, 400);
    std::string deepLogin = R"({"UserName":"admin","Password":"deep-secret","X":)" + deep + "}";
    EXPECT_EQ(once(rq("POST", "/redfish/v1/SessionService/Sessions", "", deepLogin)).status, 400);
    std::string token = login();
    EXPECT_EQ(once(rq("PATCH", "/redfish/v1/Systems/1", token, deepObject)).status, 400);
    EXPECT_EQ(once(rq("GET", "/redfish/v1", token)).status, 200) << "still serving";
    QByteArray journal = QJsonDocument(sim.dump().value("Journal").toArray()).toJson();
    EXPECT_FALSE(journal.contains("deep-secret")) << "an unreadable body's password stays hidden";
}

TEST_F(NimoSimHttps, PublishedMockupAsSeed)
{
    dir = tempDir("mock");
    ASSERT_FALSE(dir.empty());
    std::string root = dir + "/mockup";
    ASSERT_EQ(
        std::system(
            ("mkdir -p '" + root + "/redfish/v1/$metadata' '" + root + "/redfish/v1/Systems/1'").c_str()),
        0);
    const std::string copyright = R"("@Redfish.Copyright": "Copyright 2014-2024 a standards body.",)";
    writeFile(
        root + "/redfish/v1/index.json",
        "{" + copyright +
            R"("@odata.id": "/redfish/v1/", "@odata.type": "#ServiceRoot.v1_5_0.ServiceRoot", "Id": "RootService",
                     "Systems": {"@odata.id": "/redfish/v1/Systems"}})");
    writeFile(root + "/redfish/v1/Systems/index.json",
              "{" + copyright +
                  R"("@odata.id": "/redfish/v1/Systems", "Members": [{"@odata.id": "/redfish/v1/Systems/1"}],
                     "Members@odata.count": 1})");
    writeFile(root + "/redfish/v1/Systems/1/index.json",
              "{" + copyright + R"("@odata.id": "/redfish/v1/Systems/1", "Id": "1", "Name": "Mock"})");
    const std::string metadata = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<edmx:Edmx Version=\"4.0\"/>\n";
    writeFile(root + "/redfish/v1/$metadata/index.xml", metadata);
    if (!startHttps(root))
        return;
    std::string token = login();
    ASSERT_FALSE(token.empty()) << "a seed without controller.json has the default accounts";
    for (const char* path : {"/redfish/v1", "/redfish/v1/Systems", "/redfish/v1/Systems/1"})
    {
        Reply r = once(rq("GET", path, token));
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body.find("@Redfish.Copyright"), std::string::npos) << path;
    }
    Reply m = once(rq("GET", "/redfish/v1/$metadata"));
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.header("Content-Type").rfind("application/xml", 0), 0u);
    EXPECT_EQ(m.body, metadata);
}

// Debian's packaged Redfish clients against the default seed: Python requests, the
// OpenStack library sushy and the command-line tool redfishtool.
TEST_F(NimoSimHttps, PackagedRedfishClientsWorkAgainstTheDefaultSeed)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "Debian's python3 is not installed (scripts/setup installs it)";
    if (!startHttps())
        return;
    std::string script = std::string(WYN_SOURCE_DIR) + "/tests/sim/redfish_clients.py";
    std::string out = dir + "/clients.out";
    CImageServer images;
    nimotest::writeFile(dir + "/boot.iso", "an image");
    images.serveFile("/boot.iso", dir + "/boot.iso");
    std::string cmd = "/usr/bin/python3 '" + script + "' " + std::to_string(port) + " '" +
                      sim.statePath("ca.pem") + "' '" + images.httpUrl("/boot.iso") + "' > '" + out +
                      "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(rc)) << text;
    if (WEXITSTATUS(rc) == 77)
        GTEST_SKIP() << text;
    EXPECT_EQ(WEXITSTATUS(rc), 0) << text;
}

} // namespace

namespace
{

// What the controller serves for the agent: providers and the pages they gate, the manager's
// request pages, the stores, virtual media, the clock and the update queue.
class NimoSimAgentPages : public NimoSimHttps
{
protected:
    std::string gzipped(const std::string& json)
    {
        writeFile(dir + "/page.json", json);
        if (std::system(("gzip -c -n '" + dir + "/page.json' > '" + dir + "/page.gz'").c_str()) != 0)
            return {};
        std::ifstream in(dir + "/page.gz", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(NimoSimAgentPages, ProvidersGateTheAgentsPagesAndEveryWriteChangesTheEtag)
{
    if (!startHttps())
        return;
    std::string token = login();
    const std::string page = "/redfish/v1/systems/1/cvnwyn/";
    EXPECT_EQ(once(rq("GET", page, token)).status, 404) << "no provider yet";
    EXPECT_EQ(once(rq("PUT", page, token, R"({"ServiceVersion":"2.7.1.0"})")).status, 404);

    Reply reg =
        once(rq("POST", "/redfish/v1/Providers/", token, R"({"Name":"WYN provider","Type":"#WYN.v2_7_1"})"));
    ASSERT_EQ(reg.status, 201);
    std::string provider = reg.header("Location");
    QJsonArray members = once(rq("GET", "/redfish/v1/Providers/", token)).json().value("Members").toArray();
    ASSERT_EQ(members.size(), 1);
    EXPECT_EQ(members[0].toObject().value("@odata.id").toString().toStdString(), provider);
    QJsonArray resources = once(rq("GET", provider, token)).json().value("Resources").toArray();
    ASSERT_EQ(resources.size(), 2);
    EXPECT_EQ(resources[0].toObject().value("href").toString(), "/redfish/v1/systems/1/cvnwyn/");
    EXPECT_EQ(resources[0].toObject().value("Type").toString(), "#WYN.v2_7_1");
    EXPECT_EQ(resources[1].toObject().value("href").toString(), "/redfish/v1/systems/1/cvnserversettings/");

    for (const char* p : {"/redfish/v1/systems/1/cvnwyn/", "/redfish/v1/systems/1/cvnwyn/settings/"})
    {
        Reply empty = once(rq("GET", p, token));
        EXPECT_EQ(empty.status, 204) << p << " is registered, never written";
        EXPECT_TRUE(empty.body.empty()) << p;
    }
    ASSERT_EQ(once(rq("PUT", page, token, R"({"ServiceVersion":"2.7.1.0"})")).status, 201);
    std::vector<std::string> etags{once(rq("GET", page, token)).header("ETag")};
    ASSERT_EQ(once(rq("PUT", page, token, R"({"ServiceVersion":"2.7.1.0"})")).status, 200);
    etags.push_back(once(rq("GET", page, token)).header("ETag"));
    ASSERT_EQ(once(rq("PATCH", page, token, R"({"ServiceVersion":"2.7.1.0"})")).status, 200);
    etags.push_back(once(rq("GET", page, token)).header("ETag"));
    EXPECT_NE(etags[0], etags[1]) << "the same content written again";
    EXPECT_NE(etags[1], etags[2]);

    EXPECT_EQ(once(rq("DELETE", provider, token)).status, 200);
    EXPECT_EQ(once(rq("GET", page, token)).status, 404) << "the pages go with the provider";
    EXPECT_TRUE(once(rq("GET", "/redfish/v1/Providers/", token)).json().value("Members").toArray().isEmpty());
}

TEST_F(NimoSimAgentPages, ManagerRequestPagesAreServedExactlyAsWritten)
{
    const std::string seeded = R"({"InstallState":{"State":"Idle"},"BaselineUri":"","Name":"seeded"})";
    std::string seed = seedWith(
        {{"redfish/v1/systems/1/cvnserversettings/firmwaredriverbaselinesettings/index.json", seeded}});
    ASSERT_FALSE(seed.empty());
    if (!startHttps(seed))
        return;
    std::string token = login();
    const std::string page = "/redfish/v1/systems/1/cvnserversettings/firmwaredriverbaselinesettings/";
    auto asJson = [](const std::string& t)
    { return QJsonDocument::fromJson(QByteArray::fromStdString(t)).object(); };
    EXPECT_EQ(once(rq("GET", page, token)).json(), asJson(seeded)) << "a seeded page, no member added";
    const std::string written =
        R"({"InstallState":{"State":"Pending"},"InstallType":"FirmwareOnly","ForceInstall":false})";
    ASSERT_EQ(once(rq("PUT", page, token, written)).status, 200);
    EXPECT_EQ(once(rq("GET", page, token)).json(), asJson(written));
    ASSERT_EQ(once(rq("PATCH", page, token, R"({"InstallState":{"State":"Complete"}})")).status, 200);
    QJsonObject patched = once(rq("GET", page, token)).json();
    EXPECT_FALSE(patched.contains("@odata.id"));
    EXPECT_EQ(patched.value("InstallState").toObject().value("State").toString(), "Complete");
    EXPECT_EQ(once(rq("GET", "/redfish/v1/systems/1/cvnserversettings/tasksettings/", token)).status, 404)
        << "a page the manager never wrote is absent";
}

TEST_F(NimoSimAgentPages, SchemaAndRegistryStoresKeepGzipPutsUnpacked)
{
    if (!startHttps())
        return;
    std::string token = login();
    const char* paths[] = {"/redfish/v1/schemastore/jp/WYN.v2_7_1.json/",
                           "/redfish/v1/registrystore/registries/en/wynreg.v2_7_1.wynreg/"};
    for (const char* path : paths)
    {
        std::string gz = gzipped(R"({"title":"WYN","path":")" + std::string(path) + R"("})");
        ASSERT_FALSE(gz.empty());
        std::string text = "PUT " + std::string(path) + " HTTP/1.1\r\nX-Auth-Token: " + token +
                           "\r\nX-QDLM-ZRV-PROVIDER-ID: WYN-PROVIDER\r\nContent-Encoding: gzip\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(gz.size()) + "\r\n\r\n" + gz;
        EXPECT_EQ(once(text).status, 201) << path;
    }
    QJsonObject tree = sim.dump().value("Tree").toObject();
    for (const char* path : paths)
    {
        std::string key(path);
        key.pop_back();
        EXPECT_EQ(tree.value(QString::fromStdString(key)).toObject().value("path").toString().toStdString(),
                  path);
    }
}

TEST_F(NimoSimAgentPages, VirtualMediaPatchInsertsEjectsAndCanBeBusy)
{
    if (!startHttps())
        return;
    std::string token = login();
    Reply list = once(rq("GET", "/redfish/v1/Managers/1/VirtualMedia/", token));
    ASSERT_EQ(list.json().value("Members").toArray().size(), 2);
    const std::string dvd = "/redfish/v1/Managers/1/VirtualMedia/2/";
    QJsonObject before = once(rq("GET", dvd, token)).json();
    EXPECT_TRUE(before.value("MediaTypes").toArray().contains("DVD"));
    EXPECT_FALSE(before.value("Inserted").toBool());

    CImageServer images;
    nimotest::writeFile(dir + "/boot.iso", "an image");
    images.serveFile("/boot.iso", dir + "/boot.iso");
    const std::string uri = images.httpUrl("/boot.iso");
    const std::string insert = R"({"Image":")" + uri + R"(","Oem":{"Cvn":{"BootOnNextServerReset":false}}})";
    Reply in = once(rq("PATCH", dvd, token, insert));
    EXPECT_EQ(in.status, 200);
    EXPECT_TRUE(in.json().value("Inserted").toBool());
    EXPECT_EQ(in.json().value("Image").toString().toStdString(), uri);
    EXPECT_FALSE(in.json()
                     .value("Oem")
                     .toObject()
                     .value("Cvn")
                     .toObject()
                     .value("BootOnNextServerReset")
                     .toBool(true));
    Reply out = once(rq("PATCH", dvd, token, R"({"Image":null})"));
    EXPECT_EQ(out.status, 200);
    EXPECT_FALSE(out.json().value("Inserted").toBool(true));
    EXPECT_TRUE(out.json().value("Image").isNull());

    ASSERT_TRUE(sim.setFaults(QJsonObject{{"VirtualMediaBusy", 1}}));
    Reply busy = once(rq("PATCH", dvd, token, insert));
    EXPECT_EQ(busy.status, 400);
    EXPECT_NE(busy.body.find("Maximum number of connections are already established"), std::string::npos);
    EXPECT_FALSE(once(rq("GET", dvd, token)).json().value("Inserted").toBool(true));
    EXPECT_EQ(once(rq("PATCH", dvd, token, insert)).status, 200) << "once only";
}

TEST_F(NimoSimAgentPages, ClockCertificateLoginSettingsAndSeededUpdateQueue)
{
    const long kYear = 365L * 24 * 3600;
    std::string seed = seedWith({
        {"controller.json", R"({"ClockOffsetSeconds": 31536000,
            "Accounts": [{"UserName": "admin", "Password": "nimo-admin-pass", "Privileges": 2147483647}]})"},
        {"redfish/v1/UpdateService/UpdateTaskQueue/1/index.json", R"({"Id":"1","State":"Pending"})"},
        {"redfish/v1/UpdateService/UpdateTaskQueue/2/index.json", R"({"Id":"2","State":"Complete"})"},
    });
    ASSERT_FALSE(seed.empty());
    if (!startHttps(seed))
        return;
    std::string token = login();
    ASSERT_FALSE(token.empty());

    std::string clock = once(rq("GET", "/redfish/v1/Managers/1/DateTime/", token))
                            .json()
                            .value("DateTime")
                            .toString()
                            .toStdString();
    struct tm tm
    {
    };
    ASSERT_TRUE(strptime(clock.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) << clock;
    long ahead = long(timegm(&tm)) - long(time(nullptr));
    EXPECT_NEAR(double(ahead), double(kYear), 10.0) << clock << ": the seed's shift";
    ASSERT_EQ(
        once(rq("PATCH", "/redfish/v1/Managers/1/DateTime/", token, R"({"DateTime":"2030-06-01T12:00:00Z"})"))
            .status,
        200);
    std::string set = once(rq("GET", "/redfish/v1/Managers/1/DateTime/", token))
                          .json()
                          .value("DateTime")
                          .toString()
                          .toStdString();
    EXPECT_EQ(set.rfind("2030-06-01T12:00:", 0), 0u) << set;
    EXPECT_EQ(once(rq("PATCH", "/redfish/v1/Managers/1/DateTime/", token, R"({"DateTime":"soon"})")).status,
              400);

    QJsonObject cert =
        once(rq("GET", "/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/", token)).json();
    EXPECT_TRUE(cert.value("CertificateLoginEnabled").toBool());
    EXPECT_TRUE(cert.contains("StrictCACModeEnabled"));
    EXPECT_FALSE(cert.value("StrictCACModeEnabled").toBool(true));

    EXPECT_EQ(once(rq("GET", "/redfish/v1/updateService/updatetaskqueue/", token))
                  .json()
                  .value("Members@odata.count")
                  .toInt(),
              2);
    QJsonArray items = once(rq("GET", "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.", token))
                           .json()
                           .value("Members")
                           .toArray();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toObject().value("State").toString(), "Pending");
    EXPECT_EQ(items[1].toObject().value("State").toString(), "Complete");
}

TEST_F(NimoSimAgentPages, ForcedReplyFailsExactlyTheNthWrite)
{
    if (!startHttps())
        return;
    std::string token = login();
    ASSERT_EQ(once(rq("POST", "/redfish/v1/Providers/", token, R"({"Name":"WYN"})")).status, 201);
    ASSERT_TRUE(
        sim.setFaults(QJsonObject{{"RedfishReply", QJsonObject{{"Status", 500},
                                                               {"Method", "WRITE"},
                                                               {"Path", "/redfish/v1/systems/1/cvnwyn"},
                                                               {"Skip", 2},
                                                               {"Count", 1}}}}));
    const char* pages[] = {"/redfish/v1/systems/1/cvnwyn/", "/redfish/v1/systems/1/cvnwyn/settings/",
                           "/redfish/v1/systems/1/cvnwyn/systeminventory/",
                           "/redfish/v1/systems/1/cvnwyn/tasksettings/"};
    int expected[] = {201, 201, 500, 201};
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(once(rq("GET", pages[i], token)).status, 204) << "reads do not count";
        EXPECT_EQ(once(rq("PUT", pages[i], token, R"({"A":1})")).status, expected[i]) << pages[i];
    }
}

} // namespace
