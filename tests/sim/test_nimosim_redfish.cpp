// The Redfish service of nimo-sim through the BLOB store tunnel, driven from raw packets.
#include "imageserver.h"
#include "nimosimclient.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace nimotest;

namespace
{

using Http = HttpReply;

// The checks are EXPECT ones, so a broken reply is recorded as a failure but still comes back to
// the caller, whose own checks then run on whatever could be parsed.
Http parse(const std::string& t)
{
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test; the same idiom is used below for ETags and locations.
    EXPECT_EQ(t.rfind("HTTP/1.1 ", 0), 0u) << t.substr(0, 40);
    Http h = HttpReply::parse(t);
    for (const std::string& line : h.badHeaderLines)
        ADD_FAILURE() << "header line without ':': " << line;
    EXPECT_FALSE(h.headers.empty());
    return h;
}

// Builds the request text from its parts. The extra header lines go ahead of the standard ones, so
// a header repeated by a test comes first on the wire. An empty body adds neither Content-Type nor
// Content-Length.
std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::vector<std::string>& extra = {})
{
    std::string t = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& h : extra)
        t += h + "\r\n";
    if (!body.empty())
        t += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    t += "OData-Version: 4.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
         "Connection: Keep-Alive\r\nUser-Agent: vorodovev/1.7.0.0 (VMware)\r\n\r\n";
    return t + body;
}

class NimoSimRedfish : public NimoSimTest
{
protected:
    // Common head of the blob commands: sub-command at 8, namespace at 12, key at 28. In this
    // class 1 creates an entry, 2 writes, 3 asks for its length, 4 reads and 5 deletes. The tunnel
    // command in call() has its names four bytes further on, because offset 12 holds its inline
    // switch.
    Bytes blobPacket(uint32_t sub, const std::string& ns, const std::string& key)
    {
        Bytes p = packet(4016, seq++, 0x011C);
        set32(p, 8, sub);
        setText(p, 12, ns);
        setText(p, 28, key);
        return p;
    }
    // One request through the tunnel, inline or through a request entry, the reply read
    // back from the response entry when it does not fit inline.
    Http call(SecureChannel& ch, const std::string& text, bool* inlineReply = nullptr)
    {
        // The controller is told beforehand where to put a reply that is too long. The 31
        // characters fit the 32 bytes between the key at offset 32 and the length at offset 64.
        std::string respKey = "RESPKEYABCDEFGHIJKLMNOPQRSTUVWX";
        Bytes p = packet(4016, seq++, 0x011C);
        set32(p, 8, 7);
        setText(p, 16, "volatile");
        setText(p, 32, respKey);
        // 3820 is the most text one blob write can carry: its data starts at 196 and 196 + 3820 =
        // 4016, the packet size. The same limit is used for the inline form, where 68 + 3820 =
        // 3888 also fits.
        if (text.size() <= 3820)
        {
            set32(p, 12, 0);
            set32(p, 64, uint32_t(text.size()));
            setText(p, 68, text);
        }
        else
        {
            std::string reqKey = "REQKEYABCDEFGHIJKLMNOPQRSTUVWXY";
            // The entry has to exist before the writes and be complete before the tunnel command
            // names it. The key is the same on each call and the entry is left in place
            // afterwards.
            Bytes c = blobPacket(1, "volatile", reqKey);
            EXPECT_EQ(u32(ch.call(c), 8), 0u);
            // Each write carries its own offset and size, so the last piece may be short. A text
            // of 6261 bytes goes as 3820 bytes at offset 0 and 2441 at offset 3820.
            for (size_t off = 0; off < text.size(); off += 3820)
            {
                Bytes w = blobPacket(2, "volatile", reqKey);
                std::string part = text.substr(off, 3820);
                set32(w, 124, uint32_t(off));
                set32(w, 128, uint32_t(part.size()));
                std::memset(w.data() + 132, 0xFF, 63);
                setText(w, 196, part);
                EXPECT_EQ(u32(ch.call(w), 8), 0u);
            }
            // The value 1 at offset 12 says the request lies in a blob entry; its namespace and
            // key then take the place where the inline form has its text.
            set32(p, 12, 1);
            setText(p, 68, "volatile");
            setText(p, 84, reqKey);
        }
        Bytes r = ch.call(p, 10000);
        EXPECT_EQ(u32(r, 8), 0u);
        std::string reply;
        // The reply has its own switch at offset 12, independent of how the request was sent: a
        // short GET can bring back a long reply. Zero means inline, with the length at 16 and the
        // text from 20.
        if (u32(r, 12) == 0)
        {
            reply.assign(r.begin() + 20, r.begin() + 20 + u32(r, 16));
            if (inlineReply)
                *inlineReply = true;
        }
        else
        {
            if (inlineReply)
                *inlineReply = false;
            // The total length is asked for first, since the reads return pieces and the loop
            // needs to know when it has them all.
            Bytes info = ch.call(blobPacket(3, "volatile", respKey));
            uint32_t len = u32(info, 12);
            while (reply.size() < len)
            {
                Bytes rd = blobPacket(4, "volatile", respKey);
                // The bytes gathered so far serve as the next read offset, so a piece shorter than
                // the 3820 asked for is continued from the right place.
                set32(rd, 60, uint32_t(reply.size()));
                set32(rd, 64, 3820);
                Bytes chunk = ch.call(rd);
                // An error or an empty piece would leave the reply at the same length and the loop
                // would never end. Breaking out hands a shortened text to parse().
                if (u32(chunk, 8) != 0 || u32(chunk, 12) == 0)
                    break;
                reply.append(chunk.begin() + 16, chunk.begin() + 16 + u32(chunk, 12));
            }
            // The host removes the response entry once it is read. The key is fixed, so the next
            // long reply in the same test needs the name free again.
            EXPECT_EQ(u32(ch.call(blobPacket(5, "volatile", respKey)), 8), 0u);
        }
        return parse(reply);
    }
    // Starts the stand-in and agrees a key on its first device; the test goes on only on true.
    bool startSecured(SecureChannel& ch, bool ecdh = false, const std::string& controllerJson = std::string())
    {
        startSim(controllerJson);
        // A skip raised inside startSim returns only from that function, so it has to be asked for
        // here, and the false result makes the test body return as well.
        if (IsSkipped())
            return false;
        // ASSERT macros return without a value and so cannot stand directly in a function
        // returning bool. The void lambda takes that return, and HasFatalFailure turns it into the
        // result.
        [&]
        {
            ASSERT_EQ(ch.open(dev(0)), 0);
            ASSERT_EQ(ch.agree(ecdh), 0u);
        }();
        return !HasFatalFailure();
    }
    // Shared by blobPacket() and call(), which both count it up, so successive packets of a test
    // carry different sequence numbers. GoogleTest makes a new fixture for each test, so the count
    // starts over there.
    uint16_t seq = 0x200;
};

TEST_F(NimoSimRedfish, GetAnswersWithEtagAndKeepsOdataId)
{
    SecureChannel ch;
    if (!startSecured(ch))
        return;
    bool inl = false;
    // The path is asked for with a trailing slash while the expected @odata.id has none: the reply
    // carries the stored form, not the one the client typed.
    Http r = call(ch, request("GET", "/redfish/v1/"), &inl);
    EXPECT_TRUE(inl);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json().value("@odata.id").toString(), "/redfish/v1");
    EXPECT_EQ(r.header("ETag").rfind("W/\"", 0), 0u);
    // Paths compare ignoring case and a trailing slash.
    for (const char* p :
         {"/redfish/v1/managers/1/securityservice", "/REDFISH/V1/Managers/1/SecurityService/"})
    {
        Http s = call(ch, request("GET", p));
        EXPECT_EQ(s.status, 200) << p;
        EXPECT_EQ(s.json().value("SecurityState").toString(), "Production");
    }
    Http missing = call(ch, request("GET", "/redfish/v1/NoSuchThing"));
    EXPECT_EQ(missing.status, 404);
    QJsonArray info = missing.json().value("error").toObject().value("@Message.ExtendedInfo").toArray();
    // ASSERT rather than EXPECT, because the next line takes the first element and an empty array
    // has none.
    ASSERT_FALSE(info.isEmpty());
    EXPECT_EQ(info[0].toObject().value("MessageId").toString(), "Base.1.8.ResourceMissingAtURI");
}

// With "WeakETags" the controller compares If-Match with the weak ETag exactly as it issued it;
// without it the tag matches however it is quoted.
TEST_F(NimoSimRedfish, WeakETagsSwitchTakesOnlyTheETagAsIssued)
{
    SecureChannel ch;
    if (!startSecured(ch, true))
        return;
    const std::string item = "/redfish/v1/Managers/1/DateTime";
    // The lenient rows come last and rely on the empty fault object replacing the earlier one,
    // which switches WeakETags off again. A star is sent as it stands and matches even with the
    // switch on.
    const struct
    {
        bool weak;
        const char* form; // how the client writes the ETag it got
        int status;
    } cases[] = {
        {true, "asIssued", 200},  {true, "quoted", 412},  {true, "bare", 412},  {true, "*", 200},
        {false, "asIssued", 200}, {false, "quoted", 200}, {false, "bare", 200},
    };
    int minute = 10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.weak ? "WeakETags " : "lenient ") + c.form);
        ASSERT_TRUE(sim.setFaults(c.weak ? QJsonObject{{"WeakETags", true}} : QJsonObject()));
        // The tag is fetched anew for each row because a PATCH that succeeded in an earlier row
        // has changed it. A tag kept from before the loop would give 412 for the wrong reason.
        const std::string issued = call(ch, request("GET", item)).header("ETag");
        ASSERT_EQ(issued.rfind("W/\"", 0), 0u) << issued;
        // Cuts off the three leading characters and the closing quote: for W/"abc", seven
        // characters long, it takes 7 - 4 = 3 characters from position 3, which is abc.
        const std::string tag = issued.substr(3, issued.size() - 4);
        const std::string form = std::string(c.form);
        const std::string sent = form == "asIssued" ? issued
                                 : form == "quoted" ? "\"" + tag + "\""
                                 : form == "bare"   ? tag
                                                    : form;
        // The minute goes up with each row, from 00:10 to 00:16, so no row writes the time an
        // earlier one wrote.
        const std::string body = R"({"DateTime":"2030-01-01T00:)" + std::to_string(minute++) + R"(:00Z"})";
        EXPECT_EQ(call(ch, request("PATCH", item, body, {"If-Match: " + sent})).status, c.status) << sent;
    }
}

TEST_F(NimoSimRedfish, PatchPutPostDeleteWithIfMatch)
{
    SecureChannel ch;
    if (!startSecured(ch, true))
        return;
    const std::string item = "/redfish/v1/Managers/1/DateTime";
    Http g = call(ch, request("GET", item));
    std::string etag = g.header("ETag");
    // The body is one the service accepts further down, so the 412 can come only from the tag.
    Http stale =
        call(ch, request("PATCH", item, R"({"DateTime":"2030-01-01T00:00:00Z"})", {"If-Match: \"nope\""}));
    EXPECT_EQ(stale.status, 412);
    // Here the tag is right and the body is wrong, which separates the 400 for a read-only
    // property from the 412 above.
    Http readOnly = call(ch, request("PATCH", item, R"({"Id":"x"})", {"If-Match: " + etag}));
    EXPECT_EQ(readOnly.status, 400) << "Id is not writable";
    // Uses the tag from the first GET, so a 200 also shows that the two refused requests left the
    // resource and its tag unchanged.
    Http ok =
        call(ch, request("PATCH", item, R"({"DateTime":"2030-01-01T00:00:00Z"})", {"If-Match: " + etag}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.json().value("DateTime").toString(), "2030-01-01T00:00:00Z");
    EXPECT_EQ(ok.json().value("@odata.id").toString().toStdString(), item) << "@odata.id is kept";
    EXPECT_EQ(ok.json().value("TimeZone").toObject().value("Name").toString(), "UTC") << "PATCH merges";
    // A client still holding the old tag must be refused after a change, hence the tag has to
    // differ.
    EXPECT_NE(ok.header("ETag"), etag);

    const std::string queue = "/redfish/v1/UpdateService/UpdateTaskQueue";
    // The collection is posted to with a trailing slash, yet the location must come out as the
    // queue path plus /1, without a doubled slash.
    Http created = call(ch, request("POST", queue + "/", R"({"Name":"item","TaskState":"Pending"})",
                                    {"X-QDLM-ZRV-PROVIDER-ID: WYN-PROVIDER"}));
    EXPECT_EQ(created.status, 201);
    std::string location = created.header("Location");
    EXPECT_EQ(location, queue + "/1");
    // With the expand query the members come as whole objects, so TaskState can be read straight
    // from the collection.
    Http q = call(ch, request("GET", queue + "?$expand=."));
    EXPECT_EQ(q.json().value("Members@odata.count").toInt(), 1);
    EXPECT_EQ(q.json().value("Members").toArray()[0].toObject().value("TaskState").toString(), "Pending")
        << "expanded members";

    ASSERT_EQ(call(ch, request("POST", "/redfish/v1/Providers/", R"({"Name":"WYN"})")).status, 201);
    // Nothing is stored at this path yet, so PUT creates it and answers 201. The dump below finds
    // it under the path without the closing slash.
    Http put = call(ch, request("PUT", "/redfish/v1/Systems/1/cvnwyn/systeminventory/",
                                R"({"@odata.context":"/redfish/v1/$metadata#wyn.wyn/","A":1})"));
    EXPECT_EQ(put.status, 201);

    // Uses the Location the service handed out, then checks both views: the item itself is gone
    // and the collection count is back to 0.
    EXPECT_EQ(call(ch, request("DELETE", location)).status, 200);
    EXPECT_EQ(call(ch, request("GET", location)).status, 404);
    EXPECT_EQ(call(ch, request("GET", queue)).json().value("Members@odata.count").toInt(), 0);

    // The dump shows the simulator's own state rather than a reply through the tunnel. For the
    // time only the part up to the minute is compared, as the seconds may have moved on since the
    // PATCH.
    QJsonObject tree = sim.dump().value("Tree").toObject();
    EXPECT_TRUE(tree.contains("/redfish/v1/Systems/1/cvnwyn/systeminventory"));
    EXPECT_TRUE(tree.value(QString::fromStdString(item))
                    .toObject()
                    .value("DateTime")
                    .toString()
                    .startsWith("2030-01-01T00:00:"))
        << "the clock set runs on";
}

TEST_F(NimoSimRedfish, LongRequestsAndRepliesGoThroughBlobs)
{
    SecureChannel ch;
    if (!startSecured(ch))
        return;
    // With its JSON and headers the request comes to about 6260 bytes, which makes call() use two
    // blob writes; the stored value then makes the GET reply too long to come inline.
    std::string big(6000, 'x');
    std::string body = R"({"Id":"big","Blob":")" + big + R"("})";
    Http put = call(ch, request("PUT", "/redfish/v1/schemastore/big", body));
    EXPECT_EQ(put.status, 201);
    // Starts as true, the opposite of what is expected, so the check below passes only if call()
    // really took the branch for the response entry.
    bool inl = true;
    Http get = call(ch, request("GET", "/redfish/v1/schemastore/big"), &inl);
    EXPECT_FALSE(inl) << "a reply over 4060 bytes on a secured channel goes to the response entry";
    EXPECT_EQ(get.json().value("Blob").toString().size(), 6000);
    // call() deletes the response entry but not the request entry, so exactly one of the two keys
    // may remain.
    QJsonObject blobs = sim.dump().value("Blobs").toObject();
    EXPECT_TRUE(blobs.value("volatile").toObject().contains("REQKEYABCDEFGHIJKLMNOPQRSTUVWXY"))
        << "the host deletes its request entry, not the controller";
    EXPECT_FALSE(blobs.value("volatile").toObject().contains("RESPKEYABCDEFGHIJKLMNOPQRSTUVWX"));
}

TEST_F(NimoSimRedfish, SessionsAndTokensWhenSecurityIsRequired)
{
    SecureChannel ch;
    if (!startSecured(ch, false,
                      R"({"ControllerType": 6, "Generation": 5, "SecurityState": 4,
                          "Accounts": [{"UserName": "admin", "Password": "s3cret"}]})"))
        return;
    // The login belongs to the channel. The GET without a token right after it still gets 401, so
    // being logged in on the channel does not by itself open the Redfish tree.
    ASSERT_EQ(ch.login("admin", "s3cret"), 0u);

    EXPECT_EQ(call(ch, request("GET", "/redfish/v1/Managers")).status, 401);
    EXPECT_EQ(call(ch, request("GET", "/redfish/v1/Managers", "", {"X-Auth-Token: " + ch.token()})).status,
              200)
        << "the channel's session identifier in hex is a token";
    // A well-formed hex value that belongs to no session, to show that the token is looked up and
    // not just checked for being there.
    EXPECT_EQ(call(ch, request("GET", "/redfish/v1/Managers", "", {"X-Auth-Token: 00ff"})).status, 401);

    Http bad = call(ch, request("POST", "/redfish/v1/SessionService/Sessions/",
                                R"({"UserName":"admin","Password":"x"})"));
    EXPECT_EQ(bad.status, 401);
    Http s = call(ch, request("POST", "/redfish/v1/SessionService/Sessions/",
                              R"({"UserName":"admin","Password":"s3cret"})"));
    // The token and location below come from this reply, so the test stops here if no session was
    // made.
    ASSERT_EQ(s.status, 201);
    std::string token = s.header("X-Auth-Token"), location = s.header("Location");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(location.rfind("/redfish/v1/SessionService/Sessions/", 0), 0u);
    EXPECT_EQ(call(ch, request("GET", "/redfish/v1/Systems/1", "", {"X-Auth-Token: " + token})).status, 200);
    // The session removes itself with its own token. The same GET gives 200 before and 401 after,
    // so the token dies with the session.
    EXPECT_EQ(call(ch, request("DELETE", location, "", {"X-Auth-Token: " + token})).status, 200);
    EXPECT_EQ(call(ch, request("GET", "/redfish/v1/Systems/1", "", {"X-Auth-Token: " + token})).status, 401);
    EXPECT_EQ(
        call(ch, request("POST", "/redfish/v1/Sessions/", R"({"UserName":"admin","Password":"s3cret"})"))
            .status,
        201)
        << "the older collection path";

    // Searches the text of the whole journal, after logins that passed and failed, so neither the
    // password nor the token may turn up in any entry.
    QByteArray journal = QJsonDocument(sim.dump().value("Journal").toArray()).toJson();
    EXPECT_FALSE(journal.contains("s3cret"));
    EXPECT_FALSE(journal.contains(QByteArray::fromStdString(token)));
}

TEST_F(NimoSimRedfish, ForcedReplyAndMalformedRequests)
{
    SecureChannel ch;
    if (!startSecured(ch))
        return;
    // The forced reply is set for /redfish/v1/Managers but must hit /redfish/v1/managers/1: the
    // path works as a prefix and ignores case. It is used up by one request, so the next GET gets
    // the real answer.
    ASSERT_TRUE(sim.setFaults(QJsonObject{
        {"RedfishReply",
         QJsonObject{{"Status", 503}, {"Body", "{\"busy\":true}"}, {"Path", "/redfish/v1/Managers"}}}}));
    Http f = call(ch, request("GET", "/redfish/v1/managers/1"));
    EXPECT_EQ(f.status, 503);
    EXPECT_EQ(f.body, "{\"busy\":true}");
    EXPECT_EQ(call(ch, request("GET", "/redfish/v1/Managers/1")).status, 200) << "once only";
    // The body is valid JSON but an array, while a PATCH needs an object.
    EXPECT_EQ(call(ch, request("PATCH", "/redfish/v1/Managers/1", "[1,2]")).status, 400);
    EXPECT_EQ(call(ch, "garbage\r\n\r\n").status, 400);
    // request() adds its own application/json line for the non-empty body, so two Content-Type
    // lines go out. The text/plain one is first, and the 415 rests on that one being taken.
    Http media = call(ch, request("PATCH", "/redfish/v1/Managers/1", "{}", {"Content-Type: text/plain"}));
    EXPECT_EQ(media.status, 415);
}

// A switch of the wrong form (a body given as an object, a count as text) is refused by name and
// nimo-sim goes on serving, with the switches of the right form still applied.
TEST_F(NimoSimRedfish, AFaultSwitchOfTheWrongFormIsRefusedByNameAndTheRestApply)
{
    // Set ahead of the start, since the loop below looks for the refusals in the trace log.
    trace = true;
    SecureChannel ch;
    if (!startSecured(ch))
        return;
    // Each row has a different reason text, which tells the two RedfishReply rows and the two
    // whole-number rows apart in the log.
    struct Case
    {
        const char* name;
        QJsonValue value;
        const char* why;
    } cases[] = {
        {"RedfishReply", QJsonObject{{"Status", 503}, {"Body", QJsonObject{{"busy", true}}}},
         "\"Body\" is not text"},
        {"RedfishReply", QJsonObject{{"Status", "503"}}, "\"Status\" is not a whole number"},
        {"BrokenReplyHeader", QJsonObject{{"Count", "once"}}, "\"Count\" is not a whole number"},
        {"TaskQueueScript", QJsonObject{{"Path", "/x"}}, "it is not a list"},
        {"BlobKeyBusy", QJsonArray{1}, "it is not an object"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The right-formed switch beside it still applies.
        ASSERT_TRUE(sim.setFaults(QJsonObject{{c.name, c.value}, {"RefuseLogin", true}}));
        // Also shows that a switch is dropped whole: the first row has a usable Status of 503, yet
        // the answer is 200.
        EXPECT_EQ(call(ch, request("GET", "/redfish/v1/Managers/1")).status, 200);
        EXPECT_EQ(call(ch, request("POST", "/redfish/v1/SessionService/Sessions/",
                                   R"({"UserName":"admin","Password":"s3cret"})"))
                      .status,
                  401)
            << "the other switch applies";
        EXPECT_TRUE(sim.running());
        std::ifstream in(dir + "/state/trace.log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(log.find(std::string("fault switch ") + c.name + " is not used: "), std::string::npos)
            << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
    }
    ASSERT_TRUE(sim.setFaults(QJsonObject()));
    EXPECT_EQ(call(ch, request("GET", "/redfish/v1/Managers/1")).status, 200) << "still serving";
}

TEST_F(NimoSimRedfish, DeeplyNestedBodiesThroughTheTunnelAreA400BeforeAnyLogin)
{
    SecureChannel ch;
    if (!startSecured(ch))
        return;
    // 1500 opening and 1500 closing brackets are valid JSON, so the 400 is for the depth. With
    // headers the text stays below 3820 bytes and travels inline.
    std::string deep = std::string(1500, '[') + std::string(1500, ']');
    std::string deepLogin = R"({"UserName":"admin","Password":)" + deep + "}";
    EXPECT_EQ(call(ch, request("POST", "/redfish/v1/SessionService/Sessions", deepLogin)).status, 400);
    EXPECT_EQ(call(ch, request("PATCH", "/redfish/v1/Systems/1", deep)).status, 400);
    EXPECT_EQ(call(ch, request("GET", "/redfish/v1/Systems/1")).status, 200) << "still serving";
}

TEST_F(NimoSimRedfish, GzipBodyIsUnpacked)
{
    SecureChannel ch;
    if (!startSecured(ch))
        return;
    writeFile(dir + "/page.json", R"({"Id":"settings","Mode":"autodeploy"})");
    // Needs the gzip tool on the machine running the test; without it the test stops here instead
    // of sending an empty body.
    ASSERT_EQ(std::system(("gzip -c '" + dir + "/page.json' > '" + dir + "/page.gz'").c_str()), 0);
    std::ifstream in(dir + "/page.gz", std::ios::binary);
    std::string gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(call(ch, request("POST", "/redfish/v1/Providers/", R"({"Name":"WYN"})")).status, 201);
    // Content-Length counts the packed bytes. They may contain zeros, so the body is joined as a
    // std::string with a known size and not as a C string.
    std::string t =
        "PUT /redfish/v1/Systems/1/cvnwyn/settings/ HTTP/1.1\r\nX-QDLM-ZRV-PROVIDER-ID: WYN-PROVIDER\r\n"
        "Content-Encoding: gzip\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(gz.size()) + "\r\n\r\n" + gz;
    EXPECT_EQ(call(ch, t).status, 201);
    // Mode can be read back as JSON only if the service unpacked the body before storing it.
    EXPECT_EQ(
        call(ch, request("GET", "/redfish/v1/Systems/1/cvnwyn/settings")).json().value("Mode").toString(),
        "autodeploy");
}

TEST_F(NimoSimRedfish, VirtualMediaInsertAndEject)
{
    SecureChannel ch;
    if (!startSecured(ch))
        return;
    const std::string vm = "/redfish/v1/Managers/1/VirtualMedia/2";
    // A live server on this machine gives the first insert a URL that can be fetched; it stays in
    // scope until the end of the test.
    CImageServer images;
    nimotest::writeFile(dir + "/b.iso", "an image");
    images.serveFile("/b.iso", dir + "/b.iso");
    const std::string uri = images.httpUrl("/b.iso");
    EXPECT_EQ(
        call(ch, request("POST", vm + "/Actions/VirtualMedia.InsertMedia", "{\"Image\":\"" + uri + "\"}"))
            .status,
        200);
    Http g = call(ch, request("GET", vm));
    EXPECT_TRUE(g.json().value("Inserted").toBool());
    EXPECT_EQ(g.json().value("Image").toString().toStdString(), uri);
    // The drive still holds the first image, so the second insert is a conflict whatever its URL
    // is.
    EXPECT_EQ(
        call(ch, request("POST", vm + "/Actions/VirtualMedia.InsertMedia", R"({"Image":"http://h/c.iso"})"))
            .status,
        409);
    EXPECT_EQ(call(ch, request("POST", vm + "/Actions/VirtualMedia.EjectMedia", "{}")).status, 200);
    EXPECT_FALSE(call(ch, request("GET", vm)).json().value("Inserted").toBool());
}

} // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace
{

// One HTTPS exchange with the service on 127.0.0.1, optionally with a client certificate.
std::string https(int port, const std::string& text, const std::string& cert = "",
                  const std::string& key = "")
{
    // Any step that fails leaves the result empty, and parse() then reports the missing status
    // line in the calling test.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!cert.empty())
    {
        SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, text.data(), int(text.size())) > 0)
        {
            char buf[4096];
            for (;;)
            {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0)
                    break;
                out.append(buf, size_t(n));
                // Nothing can be measured until the blank line closing the headers has arrived,
                // and one read may end in the middle of them.
                size_t end = out.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                size_t cl = out.find("Content-Length: ");
                // The request asks for Keep-Alive, so waiting for the peer to close could block.
                // With the blank line at 200 and a length of 50, reading stops at 200 + 4 + 50 =
                // 254 bytes. Without a Content-Length it goes on until the connection ends.
                if (cl != std::string::npos && out.size() >= end + 4 + std::stoul(out.substr(cl + 16)))
                    break;
            }
        }
        SSL_free(ssl);
    }
    // SSL_set_fd does not hand over the socket, so SSL_free leaves it open and it has to be closed
    // here.
    close(fd);
    SSL_CTX_free(ctx);
    return out;
}

TEST_F(NimoSimRedfish, ServesTheSameTreeOverHttps)
{
    startSim(std::string(), 0, 0);
    if (IsSkipped())
        return;
    int port = sim.httpsPort();
    ASSERT_GT(port, 0);
    // The same kind of default seed answers GETs without a token through the tunnel, but over
    // HTTPS the token is required.
    EXPECT_EQ(parse(https(port, request("GET", "/redfish/v1/Managers"))).status, 401)
        << "a token is always needed";
    Http s = parse(https(port, request("POST", "/redfish/v1/SessionService/Sessions/",
                                       R"({"UserName":"admin","Password":"nimo-admin-pass"})")));
    ASSERT_EQ(s.status, 201);
    Http g = parse(https(
        port, request("GET", "/redfish/v1/Managers", "", {"X-Auth-Token: " + s.header("X-Auth-Token")})));
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.json().value("Members@odata.count").toInt(), 1);

    EXPECT_EQ(parse(https(port, request("GET", "/html/login_cert.html"))).status, 401);
    // The client certificate takes the place of a name and password: the same page gives 401
    // without it, and with it opens a session with token and location like the POST above.
    Http c = parse(https(port, request("GET", "/html/login_cert.html"), sim.statePath("client.pem"),
                         sim.statePath("client-key.pem")));
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.header("X-Auth-Token").size(), 64u);
    EXPECT_EQ(c.header("Location").rfind("/redfish/v1/SessionService/Sessions/", 0), 0u);
}

} // namespace
