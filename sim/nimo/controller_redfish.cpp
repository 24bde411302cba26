// CController: Redfish requests, over the channel tunnel and over HTTPS, and their journal
// entries.
#include "controller.h"
#include "controller_p.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace nimo
{

// The string is taken by value, so the caller's text stays as it was. The cast to unsigned char is
// needed because std::tolower is undefined for negative values, which bytes from 0x80 up would be
// where char is signed.
static std::string lowerText(std::string s)
{
    for (auto& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Builds the journal's copy of a request with the credentials replaced. Headers become an array of
// [name, value] pairs, not an object, so that their order and repeated names survive. The request
// itself is not changed, and redfish() goes on to answer from the original.
static Json::Value maskedRequest(const HttpRequest& req)
{
    Json::Value v;
    Json::Value headers(Json::arrayValue);
    for (const auto& h : req.headers)
    {
        Json::Value e(Json::arrayValue);
        e.append(h.first);
        std::string n;
        for (char c : h.first)
            n.push_back(char(std::tolower(static_cast<unsigned char>(c))));
        // The comparison uses the lower-case copy because header names do not depend on case,
        // while the journal keeps the name as sent: "X-Auth-Token: abc" is stored as
        // ["X-Auth-Token", "(hidden)"].
        e.append(n == "x-auth-token" || n == "authorization" ? std::string("(hidden)") : h.second);
        headers.append(e);
    }
    v["Headers"] = headers;
    Json::Value body;
    if (parseJsonText(req.body, body) && body.isObject() && body.isMember("Password"))
    {
        // The body is written anew from the parsed value, so its spacing and member order can
        // differ from what was sent: {"UserName": "a", "Password": "b"} is journaled as
        // {"Password":"(hidden)","UserName":"a"}.
        body["Password"] = "(hidden)";
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        v["Body"] = Json::writeString(b, body);
    }
    else if (!body.isObject() && lowerText(req.body).find("password") != std::string::npos)
    {
        // A body that cannot be read may still carry a password.
        v["Body"] = "(hidden: not a JSON object, names a password)";
    }
    else
    {
        // Bytes from 0x80 up count as printable, so UTF-8 text is kept as it is. One other control
        // byte, such as 0x00, turns the whole body into hex; an empty body passes and stays an
        // empty string.
        bool printable = true;
        for (unsigned char c : req.body)
            printable = printable && (c >= 0x20 || c == '\n' || c == '\r' || c == '\t');
        v["Body"] =
            printable ? req.body : hexOf(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
        // Tells the reader of the journal that "0141" stands for the two bytes 0x01 and 0x41 and
        // not for four digits that were sent.
        if (!printable)
            v["BodyEncoding"] = "hex";
    }
    return v;
}

// The "BrokenReplyHeader" fault: a matching request is not carried out and is answered with a
// status line that reads well and a header line without a colon, as a controller that garbles its
// reply would send. {"Path", "Method", "Count"} as for "RedfishReply" ("WRITE": PUT, PATCH, POST).
static bool brokenHeaderReply(Json::Value& f, const HttpRequest& req, std::string& reply)
{
    // An absent fault is a null value and fails isObject(). A missing Count reads as 1, and 0
    // means used up.
    if (!f.isObject() || f.get("Count", 1).asInt64() == 0)
        return false;
    const std::string path = f.get("Path", "").asString(), method = f.get("Method", "").asString();
    const bool write = req.method == "PUT" || req.method == "PATCH" || req.method == "POST";
    if (!(method.empty() || method == req.method || (method == "WRITE" && write)))
        return false;
    // Path is a prefix, compared after both sides are normalized; an empty Path matches every
    // request.
    if (!path.empty() && CRedfishService::normalize(req.path).find(CRedfishService::normalize(path)) != 0)
        return false;
    // Only a positive Count is used up. A missing one is stored as 0 after the first match, so the
    // fault fires once; a negative one is left alone and fires on every match.
    if (f.get("Count", 1).asInt64() > 0)
        f["Count"] = Json::Int64(f.get("Count", 1).asInt64() - 1);
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nthis header line has no colon\r\n\r\n{}";
    return true;
}

// Answers one request and puts its journal record into j["Redfish"]; writing the journal is left
// to the caller. The order is: parse, broken-header fault, forced reply, then the task queue
// script and the service itself. It takes no lock and only ever sets m_replyHeld to true, so the
// caller must hold m_mutex, load the faults and clear that flag first, as handleHttps does.
std::string CController::redfish(const std::string& text, CRedfishService::Transport t, Json::Value& j)
{
    HttpRequest req;
    std::string err;
    Json::Value rj;
    HttpResponse resp;
    if (!parseHttpRequest(text, req, err))
    {
        rj["Error"] = err;
        resp = errorResponse(400, "Base.1.8.MalformedJSON", "The request could not be parsed: " + err);
    }
    else
    {
        rj = maskedRequest(req);
        std::string broken;
        // This path returns before the HoldReplies check below, so a garbled reply is never held.
        if (brokenHeaderReply(m_faults.v["BrokenReplyHeader"], req, broken))
        {
            rj["BrokenReplyHeader"] = true;
            rj["Method"] = req.method;
            rj["Path"] = req.target;
            rj["Status"] = 200;
            j["Redfish"] = rj;
            return broken;
        }
        // A reference and not a copy, because the Skip and Count values counted down below must be
        // kept in m_faults for the next request.
        Json::Value& f = m_faults.v["RedfishReply"];
        bool forced = false;
        if (f.isObject() && f.get("Count", 1).asInt64() != 0)
        {
            std::string path = f.get("Path", "").asString(), method = f.get("Method", "").asString();
            // "WRITE" stands for every PUT, PATCH and POST.
            bool methodMatches =
                method.empty() || method == req.method ||
                (method == "WRITE" && (req.method == "PUT" || req.method == "PATCH" || req.method == "POST"));
            bool matches = (path.empty() || CRedfishService::normalize(req.path).find(
                                                CRedfishService::normalize(path)) == 0) &&
                           methodMatches;
            // "Skip": so many matching requests are answered as usual first, so that exactly the
            // Nth one fails.
            if (matches && f.get("Skip", 0).asInt64() > 0)
            {
                // A skipped request uses up Skip but not Count. With Skip 2 and Count 1, the first
                // two matches are answered as usual, the third is forced and stores Count 0, and
                // the fourth is answered as usual again.
                f["Skip"] = Json::Int64(f.get("Skip", 0).asInt64() - 1);
                matches = false;
            }
            if (matches)
            {
                forced = true;
                if (f.get("Count", 1).asInt64() > 0)
                    f["Count"] = Json::Int64(f.get("Count", 1).asInt64() - 1);
                // A forced request never reaches m_redfish, so a write that is "failed" here has
                // changed nothing in the service.
                resp.status = f.get("Status", 500).asInt();
                resp.headers.emplace_back("Content-Type", "application/json");
                resp.body = f.get("Body", "").asString();
                rj["Forced"] = true;
                rj["Method"] = req.method;
                rj["Path"] = req.target;
            }
        }
        if (!forced)
        {
            // The script acts before the service handles the request, so the reply can already
            // show what it did. Forced and garbled requests do not run it.
            Json::Value acted = m_taskQueue.beforeRequest(m_faults.v["TaskQueueScript"], m_redfish, req);
            if (!acted.empty())
                rj["TaskQueueScript"] = acted;
            resp = m_redfish.handle(req, t, rj);
        }
    }
    // A HEAD reply has no body, a forced one neither.
    resp.headOnly = resp.headOnly || req.method == "HEAD";
    rj["Status"] = resp.status;
    // Holding does not stop the work: the request has been carried out and the reply text is still
    // returned. Only the flag is raised, and the transport has to keep the reply back.
    if (m_hold.heldRedfish(m_faults.v.get("HoldReplies", Json::Value()), m_faults.signature, req.method,
                           req.path))
    {
        m_replyHeld = true;
        rj["Held"] = true;
    }
    j["Redfish"] = rj;
    return resp.text();
}

// Takes m_mutex itself, and std::mutex is not recursive, so code that already holds the lock must
// call journal() directly, as handleHttps does.
void CController::journalEvent(Json::Value entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    journal(std::move(entry));
}

// Loads the faults again on each call, so a caller that polls it, as CDeviceFs::write does,
// notices when the hold is lifted. The lock is free between calls, which lets other requests be
// handled meanwhile.
bool CController::holdingReplies()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    loadFaults();
    return CReplyHold::armed(m_faults.v.get("HoldReplies", Json::Value()));
}

// Answers one HTTPS request under m_mutex, so requests are handled one at a time, and journals it
// once, whichever path it takes.
std::string CController::handleHttps(const std::string& request, const std::string& clientCertUser,
                                     uint64_t connection, bool* held)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    loadFaults();
    m_replyHeld = false;
    Json::Value j;
    j["Transport"] = "https";
    // Zero means that the caller has no connection number, and the entry then leaves it out.
    if (connection)
        j["Connection"] = Json::UInt64(connection);
    HttpRequest req;
    std::string err;
    // A TLS client certificate login: the certificate itself is the credential.
    if (parseHttpRequest(request, req, err) && req.method == "GET" &&
        CRedfishService::normalize(req.path) == "/html/login_cert.html")
    {
        HttpResponse resp;
        if (clientCertUser.empty())
        {
            resp = errorResponse(401, "Base.1.8.NoValidSession", "A client certificate is required.");
        }
        else
        {
            // The token goes to the client in X-Auth-Token but not into the journal, which gets
            // only the user, path and status.
            auto sess = m_redfish.createSession(clientCertUser, kPrivAll);
            resp.headers.emplace_back("Content-Type", "text/html");
            resp.headers.emplace_back("X-Auth-Token", sess.first);
            resp.headers.emplace_back("Location", sess.second);
            resp.body = "<html><body>OK</body></html>";
        }
        Json::Value rj;
        rj["Method"] = req.method;
        rj["Path"] = req.target;
        rj["Status"] = resp.status;
        rj["ClientCertificate"] = clientCertUser;
        j["Redfish"] = rj;
        journal(j);
        // The login path returns without writing *held, so the caller must have set it beforehand.
        return resp.text();
    }
    // The text is parsed a second time in there. The parse above only serves to recognize the
    // login page, and a request it could not read gets its 400 reply from redfish().
    std::string out = redfish(request, CRedfishService::Transport::Https, j);
    if (held)
        *held = m_replyHeld;
    journal(j);
    return out;
}

} // namespace nimo
