#include "redfish.h"
#include "crypto.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace nimo
{

static std::string lower(std::string s)
{
    for (auto& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

static std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

static std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

static bool parseJson(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    return r->parse(text.data(), text.data() + text.size(), &out, &errs);
}

std::string HttpRequest::header(const std::string& name) const
{
    std::string n = lower(name);
    for (const auto& h : headers)
        if (lower(h.first) == n)
            return h.second;
    return {};
}

std::string reasonPhrase(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

std::string HttpResponse::text() const
{
    std::string s = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    bool hasLength = false;
    for (const auto& h : headers)
    {
        s += h.first + ": " + h.second + "\r\n";
        hasLength = hasLength || lower(h.first) == "content-length";
    }
    if (!hasLength)
        s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    s += "\r\n";
    s += body;
    return s;
}

bool parseHttpRequest(const std::string& text, HttpRequest& req, std::string& error)
{
    size_t pos = 0;
    auto line = [&](std::string& out)
    {
        if (pos >= text.size())
            return false;
        size_t e = text.find('\n', pos);
        if (e == std::string::npos)
            e = text.size();
        out = text.substr(pos, e - pos);
        if (!out.empty() && out.back() == '\r')
            out.pop_back();
        pos = e < text.size() ? e + 1 : e;
        return true;
    };
    std::string first;
    if (!line(first))
    {
        error = "empty request";
        return false;
    }
    std::istringstream rl(first);
    std::string version;
    rl >> req.method >> req.target >> version;
    if (req.method.empty() || req.target.empty() || version.rfind("HTTP/1.", 0) != 0)
    {
        error = "malformed request line";
        return false;
    }
    for (auto& c : req.method)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    std::string h;
    bool ended = false;
    while (line(h))
    {
        if (h.empty())
        {
            ended = true;
            break;
        }
        size_t c = h.find(':');
        if (c == std::string::npos)
        {
            error = "header line without colon";
            return false;
        }
        req.headers.emplace_back(trim(h.substr(0, c)), trim(h.substr(c + 1)));
    }
    if (!ended && pos < text.size())
    {
        error = "headers not terminated";
        return false;
    }
    req.body = text.substr(std::min(pos, text.size()));
    std::string cl = req.header("Content-Length");
    if (!cl.empty())
    {
        char* end = nullptr;
        unsigned long n = std::strtoul(cl.c_str(), &end, 10);
        if (end == cl.c_str() || *end)
        {
            error = "invalid Content-Length";
            return false;
        }
        if (n < req.body.size())
            req.body.resize(n);
    }
    return true;
}

HttpResponse errorResponse(int status, const std::string& messageId, const std::string& message,
                           const std::vector<std::string>& args)
{
    Json::Value info;
    info["@odata.type"] = "#Message.v1_1_1.Message";
    info["MessageId"] = messageId;
    info["Message"] = message;
    Json::Value a(Json::arrayValue);
    for (const auto& s : args)
        a.append(s);
    info["MessageArgs"] = a;
    info["Severity"] = status >= 500 ? "Critical" : "Warning";
    info["Resolution"] = "None.";
    Json::Value err;
    err["error"]["code"] = messageId;
    err["error"]["message"] = message;
    err["error"]["@Message.ExtendedInfo"].append(info);
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    r.headers.emplace_back("OData-Version", "4.0");
    r.body = compact(err);
    return r;
}

static HttpResponse successMessage(int status)
{
    HttpResponse r = errorResponse(status, "Base.1.8.Success", "The request completed successfully.");
    Json::Value v;
    parseJson(r.body, v);
    Json::Value out;
    out["@Message.ExtendedInfo"] = v["error"]["@Message.ExtendedInfo"];
    out["@Message.ExtendedInfo"][0]["Severity"] = "OK";
    r.body = compact(out);
    return r;
}

std::string CRedfishService::normalize(const std::string& path)
{
    std::string p = path.substr(0, path.find_first_of("?#"));
    std::string out;
    for (char c : p)
    {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    }
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    if (out.empty() || out[0] != '/')
        out.insert(out.begin(), '/');
    return out;
}

static void loadDir(const std::string& dir, const std::string& urlPath,
                    std::vector<std::pair<std::string, std::string>>& files)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
    {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
    {
        std::string full = dir + "/" + n;
        struct stat st
        {
        };
        if (stat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            loadDir(full, urlPath + "/" + n, files);
        else if (n == "index.json")
            files.emplace_back(urlPath.empty() ? "/" : urlPath, full);
    }
}

bool CRedfishService::loadSeed(const std::string& dir, std::string& error)
{
    std::vector<std::pair<std::string, std::string>> files;
    struct stat st
    {
    };
    // A mockup either holds "redfish/v1/..." or is itself the service root.
    if (stat((dir + "/redfish").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        loadDir(dir + "/redfish", "/redfish", files);
    else
        loadDir(dir, "/redfish/v1", files);
    for (const auto& f : files)
    {
        std::ifstream in(f.second);
        std::stringstream ss;
        ss << in.rdbuf();
        Json::Value v;
        if (!parseJson(ss.str(), v) || !v.isObject())
        {
            error = "invalid JSON in " + f.second;
            return false;
        }
        std::string path =
            v.isMember("@odata.id") && v["@odata.id"].isString() ? v["@odata.id"].asString() : f.first;
        put(path, v);
    }
    return true;
}

CRedfishService::Resource* CRedfishService::find(const std::string& path)
{
    auto it = m_tree.find(normalize(path));
    return it == m_tree.end() ? nullptr : &it->second;
}

std::string CRedfishService::etagOf(const Resource& r)
{
    std::string s = compact(r.body);
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s)
    {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

static std::string bareTag(std::string t)
{
    t = trim(t);
    if (t.rfind("W/", 0) == 0)
        t = t.substr(2);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        t = t.substr(1, t.size() - 2);
    return t;
}

bool CRedfishService::ifMatchOk(const HttpRequest& req, const Resource& r)
{
    std::string im = req.header("If-Match");
    if (im.empty())
        return true;
    std::string tag = etagOf(r);
    std::stringstream ss(im);
    std::string item;
    while (std::getline(ss, item, ','))
    {
        std::string t = bareTag(item);
        if (t == "*" || t == tag)
            return true;
    }
    return false;
}

void CRedfishService::put(const std::string& path, Json::Value body)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    body["@odata.id"] = p;
    Resource& r = m_tree[normalize(p)];
    r.path = p;
    r.body = std::move(body);
}

CRedfishService::Resource* CRedfishService::parentCollection(const std::string& normalized)
{
    size_t s = normalized.find_last_of('/');
    if (s == 0 || s == std::string::npos)
        return nullptr;
    auto parent = m_tree.find(normalized.substr(0, s));
    if (parent == m_tree.end() || !parent->second.body["Members"].isArray())
        return nullptr;
    return &parent->second;
}

void CRedfishService::linkIntoParent(const std::string& path)
{
    std::string n = normalize(path);
    Resource* parent = parentCollection(n);
    if (!parent)
        return;
    Json::Value& members = parent->body["Members"];
    for (const auto& m : members)
        if (normalize(m["@odata.id"].asString()) == n)
            return;
    Json::Value link;
    link["@odata.id"] = m_tree[n].path;
    members.append(link);
    parent->body["Members@odata.count"] = members.size();
}

void CRedfishService::unlinkFromParent(const std::string& path)
{
    std::string n = normalize(path);
    Resource* parent = parentCollection(n);
    if (!parent)
        return;
    Json::Value kept(Json::arrayValue);
    for (const auto& m : parent->body["Members"])
        if (normalize(m["@odata.id"].asString()) != n)
            kept.append(m);
    parent->body["Members"] = kept;
    parent->body["Members@odata.count"] = kept.size();
}

HttpResponse CRedfishService::resourceResponse(const Resource& r, int status, bool expand)
{
    HttpResponse resp;
    resp.status = status;
    Json::Value body = r.body;
    if (expand && body["Members"].isArray())
    {
        for (auto& m : body["Members"])
        {
            auto it = m_tree.find(normalize(m["@odata.id"].asString()));
            if (it != m_tree.end())
                m = it->second.body;
        }
    }
    resp.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    resp.headers.emplace_back("OData-Version", "4.0");
    resp.headers.emplace_back("ETag", "W/\"" + etagOf(r) + "\"");
    resp.body = compact(body);
    return resp;
}

// RFC 7386 merge: objects merge member by member, null removes a member.
static void mergePatch(Json::Value& target, const Json::Value& patch)
{
    if (!patch.isObject())
    {
        target = patch;
        return;
    }
    if (!target.isObject())
        target = Json::Value(Json::objectValue);
    for (const auto& name : patch.getMemberNames())
    {
        if (name == "@odata.id")
            continue;
        if (patch[name].isNull())
            target.removeMember(name);
        else
            mergePatch(target[name], patch[name]);
    }
}

static bool gunzip(const std::string& in, std::string& out)
{
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = uInt(in.size());
    char buf[16384];
    int rc;
    do
    {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
        {
            inflateEnd(&zs);
            return false;
        }
        out.append(buf, sizeof buf - zs.avail_out);
        if (out.size() > 64u * 1024 * 1024)
        {
            inflateEnd(&zs);
            return false;
        }
    } while (rc != Z_STREAM_END && (zs.avail_in || zs.avail_out == 0));
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

bool CRedfishService::authorised(const HttpRequest& req, Transport transport) const
{
    std::string token = req.header("X-Auth-Token");
    if (!token.empty())
    {
        if (m_tokens.count(token))
            return true;
        if (transport == Transport::Tunnel && extraToken && extraToken(token))
            return true;
        return false;
    }
    return transport == Transport::Tunnel && tunnelWithoutToken;
}

std::pair<std::string, std::string> CRedfishService::createSession(const std::string& user)
{
    Bytes raw = randomBytes(32);
    std::string token = hexOf(raw.data(), raw.size());
    std::string id = std::to_string(m_nextSession++);
    std::string path = "/redfish/v1/SessionService/Sessions/" + id;
    Json::Value s;
    s["@odata.type"] = "#Session.v1_3_0.Session";
    s["Id"] = id;
    s["Name"] = "User Session";
    s["UserName"] = user;
    put(path, s);
    linkIntoParent(path);
    m_tokens[token] = normalize(path);
    return {token, path};
}

HttpResponse CRedfishService::postSession(const HttpRequest&, const Json::Value& body)
{
    if (!body["UserName"].isString() || !body["Password"].isString())
        return errorResponse(400, "Base.1.8.PropertyMissing", "The UserName or Password property is missing.",
                             {"UserName"});
    std::string user = body["UserName"].asString();
    if ((refuseLogin && refuseLogin()) || !checkPassword || !checkPassword(user, body["Password"].asString()))
        return errorResponse(401, "Base.1.8.NoValidSession", "There is no valid session established.");
    auto s = createSession(user);
    HttpResponse r = resourceResponse(*find(s.second), 201, false);
    r.headers.emplace_back("X-Auth-Token", s.first);
    r.headers.emplace_back("Location", s.second);
    return r;
}

HttpResponse CRedfishService::action(const HttpRequest& req, const Json::Value& body)
{
    std::string n = normalize(req.path);
    size_t a = n.find("/actions/");
    Resource* target = find(n.substr(0, a));
    std::string name = req.path.substr(req.path.find_last_of('/') + 1);
    if (name.empty())
    {
        std::string p = req.path;
        while (!p.empty() && p.back() == '/')
            p.pop_back();
        name = p.substr(p.find_last_of('/') + 1);
    }
    if (!target)
        return errorResponse(404, "Base.1.8.ResourceMissingAtURI", "The resource was not found.", {req.path});
    std::string lname = lower(name);
    if (lname.find("insertmedia") != std::string::npos)
    {
        if (!body["Image"].isString() || body["Image"].asString().empty())
            return errorResponse(400, "Base.1.8.ActionParameterMissing", "The Image parameter is missing.",
                                 {name, "Image"});
        if (target->body.get("Inserted", false).asBool())
            return errorResponse(409, "Base.1.8.ResourceInUse", "The virtual media is already inserted.");
        mergePatch(target->body, body);
        target->body["Inserted"] = true;
        target->body["ConnectedVia"] = "URI";
    }
    else if (lname.find("ejectmedia") != std::string::npos)
    {
        target->body["Inserted"] = false;
        target->body["Image"] = Json::Value();
        target->body["ConnectedVia"] = "NotConnected";
    }
    return successMessage(200);
}

HttpResponse CRedfishService::handle(const HttpRequest& req, Transport transport, Json::Value& journal)
{
    journal["Method"] = req.method;
    journal["Path"] = req.target;
    std::string n = normalize(req.path);
    if (n != "/redfish/v1/sessionservice/sessions" && n.rfind("/redfish/v1/sessionservice/sessions", 0) == 0)
        journal["Session"] = true;
    // The older session collection path takes logins as well.
    bool isLogin =
        req.method == "POST" && (n == "/redfish/v1/sessionservice/sessions" || n == "/redfish/v1/sessions");
    bool isOpen = req.method == "GET" && (n == "/redfish" || n == "/redfish/v1" || n == "/redfish/v1/odata" ||
                                          n == "/redfish/v1/$metadata");
    if (!isLogin && !isOpen && !authorised(req, transport))
        return errorResponse(401, "Base.1.8.NoValidSession", "There is no valid session established.");

    std::string body = req.body;
    if (lower(req.header("Content-Encoding")) == "gzip")
    {
        std::string plain;
        if (!gunzip(body, plain))
            return errorResponse(400, "Base.1.8.MalformedJSON",
                                 "The compressed request body could not be read.");
        body = plain;
        journal["Unzipped"] = true;
    }
    Json::Value json;
    bool hasBody = req.method == "POST" || req.method == "PATCH" || req.method == "PUT";
    if (hasBody)
    {
        std::string ct = lower(req.header("Content-Type"));
        if (!ct.empty() && ct.find("application/json") == std::string::npos)
            return errorResponse(415, "Base.1.8.UnsupportedMediaType", "The content type is not supported.",
                                 {ct});
        if (body.empty() || !parseJson(body, json) || !json.isObject())
            return errorResponse(400, "Base.1.8.MalformedJSON",
                                 "The request body is not a valid JSON object.");
    }

    if (isLogin)
        return postSession(req, json);

    Resource* r = find(req.path);
    auto missing = [&] {
        return errorResponse(404, "Base.1.8.ResourceMissingAtURI", "The resource was not found.", {req.path});
    };
    auto stale = [&] {
        return errorResponse(412, "Base.1.8.PreconditionFailed", "The ETag supplied did not match.",
                             {req.path});
    };
    if (req.method == "GET")
    {
        if (!r)
            return missing();
        return resourceResponse(*r, 200, req.query.find("$expand") != std::string::npos);
    }
    if (req.method == "PATCH")
    {
        if (!r)
            return missing();
        if (!ifMatchOk(req, *r))
            return stale();
        mergePatch(r->body, json);
        return resourceResponse(*r, 200, false);
    }
    if (req.method == "PUT")
    {
        bool existed = r != nullptr;
        if (r && !ifMatchOk(req, *r))
            return stale();
        put(r ? r->path : req.path, json);
        if (!existed)
            linkIntoParent(req.path);
        return resourceResponse(*find(req.path), existed ? 200 : 201, false);
    }
    if (req.method == "POST")
    {
        if (n.find("/actions/") != std::string::npos)
            return action(req, json);
        if (!r)
            return missing();
        if (!r->body["Members"].isArray())
            return errorResponse(405, "Base.1.8.OperationNotAllowed",
                                 "POST is not allowed on this resource.");
        std::string id = json["Id"].isString() ? json["Id"].asString() : std::string();
        std::string base = r->path;
        if (id.empty() || id.find('/') != std::string::npos)
        {
            for (unsigned i = 1;; ++i)
                if (!find(base + "/" + std::to_string(i)))
                {
                    id = std::to_string(i);
                    break;
                }
        }
        else if (find(base + "/" + id))
        {
            return errorResponse(409, "Base.1.8.ResourceAlreadyExists", "The resource already exists.", {id});
        }
        json["Id"] = id;
        std::string path = base + "/" + id;
        put(path, json);
        linkIntoParent(path);
        HttpResponse resp = resourceResponse(*find(path), 201, false);
        resp.headers.emplace_back("Location", path);
        return resp;
    }
    if (req.method == "DELETE")
    {
        if (!r)
            return missing();
        if (!ifMatchOk(req, *r))
            return stale();
        for (auto it = m_tokens.begin(); it != m_tokens.end();)
            it = it->second == n ? m_tokens.erase(it) : std::next(it);
        unlinkFromParent(req.path);
        // Children go with their parent.
        for (auto it = m_tree.begin(); it != m_tree.end();)
            it = (it->first == n || it->first.rfind(n + "/", 0) == 0) ? m_tree.erase(it) : std::next(it);
        return successMessage(200);
    }
    return errorResponse(405, "Base.1.8.OperationNotAllowed", "The method is not allowed.", {req.method});
}

Json::Value CRedfishService::treeJson() const
{
    Json::Value root(Json::objectValue);
    for (const auto& kv : m_tree)
        root[kv.second.path] = kv.second.body;
    return root;
}

} // namespace nimo
