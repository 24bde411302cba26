#include "redfish.h"
#include "crypto.h"
#include "virtualmedia.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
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

// A member looked up without adding it: operator[] on a non-const value inserts a null.
static const Json::Value& cget(const Json::Value& v, const char* name)
{
    return v[name];
}

static std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// A body nested past the reader's depth limit makes it throw: that is a parse error too.
static bool parseJson(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    try
    {
        return r->parse(text.data(), text.data() + text.size(), &out, &errs);
    }
    catch (const std::exception&)
    {
        out = Json::Value();
        return false;
    }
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
    if (!headOnly)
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

static const char* const kServiceRoot = "/redfish/v1";
static const char* const kSessionsPath = "/redfish/v1/sessionservice/sessions";
static const char* const kOldSessionsPath = "/redfish/v1/sessions";
static const char* const kAccountServicePath = "/redfish/v1/accountservice";
static const char* const kAccountsPath = "/redfish/v1/accountservice/accounts";
static const char* const kRolesPath = "/redfish/v1/accountservice/roles";
static const char* const kProvidersPath = "/redfish/v1/providers";
static const char* const kTaskQueuePath = "/redfish/v1/updateservice/updatetaskqueue";
static const char* const kRepositoryPath = "/redfish/v1/updateservice/componentrepository";
static const char* const kTasksPath = "/redfish/v1/taskservice/tasks";
static const char* const kMetadataPath = "/redfish/v1/$metadata";
static const char* const kODataPath = "/redfish/v1/odata";
// The agent's schema and registry uploads land in these, each file a page it puts.
static const char* const kSchemaStore = "/redfish/v1/schemastore";
static const char* const kRegistryStore = "/redfish/v1/registrystore";
// The agent's pages, served while a provider is registered, and the manager's request pages,
// served exactly as written.
static const char* const kAgentPages = "/redfish/v1/systems/1/cvnwyn";
static const char* const kManagerPages = "/redfish/v1/systems/1/cvnserversettings";
static const char* const kDateTimePath = "/redfish/v1/managers/1/datetime";
static const char* const kSessionType = "#Session.v1_3_0.Session";
static const char* const kTaskType = "#Task.v1_4_3.Task";
static const char* const kAccountType = "#ManagerAccount.v1_3_0.ManagerAccount";
static const char* const kMediaBusyText = "Maximum number of connections are already established.";

static bool under(const std::string& normalized, const std::string& prefix)
{
    return normalized == prefix || normalized.rfind(prefix + "/", 0) == 0;
}

namespace
{
struct SeedFile
{
    std::string url, file;
    bool xml = false;
    bool plain = false;
};
} // namespace

// A mockup folder per resource: "index.json", or "index.xml" for an XML document such as
// the "$metadata".
static void loadDir(const std::string& dir, const std::string& urlPath, std::vector<SeedFile>& files)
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
        std::string url = urlPath.empty() ? "/" : urlPath;
        if (S_ISDIR(st.st_mode))
            loadDir(full, urlPath + "/" + n, files);
        else if (n == "index.json")
            files.push_back({url, full, false});
        else if (n == "index.xml")
            files.push_back({url, full, true});
        // Any other JSON or XML file (a registry, a schema file) is served at its own path; a
        // mockup's recorded headers and timings are not resources.
        else if (n != "headers.json" && n != "time.json" && n.size() > 5 &&
                 (n.compare(n.size() - 5, 5, ".json") == 0 || n.compare(n.size() - 4, 4, ".xml") == 0))
            files.push_back({urlPath + "/" + n, full, n.compare(n.size() - 4, 4, ".xml") == 0, true});
    }
}

bool CRedfishService::loadSeed(const std::string& dir, std::string& error)
{
    std::vector<SeedFile> files;
    struct stat st
    {
    };
    // A mockup either holds "redfish/v1/..." or is itself the service root.
    if (stat((dir + "/redfish").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        loadDir(dir + "/redfish", "/redfish", files);
    else
        loadDir(dir, "/redfish/v1", files);
    // JSON resources first: an XML document never hides one of the same folder.
    std::stable_sort(files.begin(), files.end(),
                     [](const SeedFile& a, const SeedFile& b) { return a.xml < b.xml; });
    for (const auto& f : files)
    {
        std::ifstream in(f.file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (f.xml)
        {
            if (find(f.url))
                continue;
            Resource& r = m_tree[normalize(f.url)];
            r.path = f.url;
            r.xml = ss.str();
            r.asWritten = true;
            r.plain = f.plain;
            if (f.plain)
                for (const auto& ns : declaredNamespaces(r.xml))
                    m_localSchemas.emplace(ns, f.url);
            continue;
        }
        Json::Value v;
        if (!parseJson(ss.str(), v) || !v.isObject())
        {
            error = "invalid JSON in " + f.file;
            return false;
        }
        // Published mockups carry their copyright in every file; a service does not serve it.
        v.removeMember("@Redfish.Copyright");
        if (f.plain)
        {
            put(f.url, v, true);
            find(f.url)->plain = true;
            continue;
        }
        std::string path =
            v.isMember("@odata.id") && v["@odata.id"].isString() ? v["@odata.id"].asString() : f.url;
        put(path, v, under(normalize(path), kManagerPages));
    }
    // Members a seed holds in their own folders (queue items, say) are listed by their collection.
    for (const auto& kv : m_tree)
        if (kv.second.xml.empty() && !kv.second.plain)
            linkIntoParent(kv.first);
    // The version document that leads clients to the service root.
    if (!find("/redfish"))
    {
        Json::Value versions;
        versions["v1"] = "/redfish/v1/";
        put("/redfish", versions, true);
    }
    buildODataDocuments();
    return true;
}

void CRedfishService::buildODataDocuments()
{
    auto metadata = m_tree.find(kMetadataPath);
    if (metadata == m_tree.end() || metadata->second.built)
    {
        std::map<std::string, ODataType> types;
        // What the service makes itself, besides what the seed holds.
        for (const char* made : {kSessionType, kTaskType, kAccountType})
        {
            Json::Value v;
            v["@odata.type"] = made;
            types.emplace(parseODataType(v).versioned(), parseODataType(v));
        }
        for (const auto& kv : m_tree)
        {
            ODataType t = kv.second.xml.empty() ? parseODataType(kv.second.body) : ODataType();
            if (t.valid())
                types.emplace(t.versioned(), t);
        }
        std::vector<ODataType> list;
        for (const auto& kv : types)
            list.push_back(kv.second);
        Resource& r = m_tree[kMetadataPath];
        r.path = "/redfish/v1/$metadata";
        r.xml = metadataDocument(list, m_localSchemas);
        r.asWritten = r.built = true;
        ++r.writes;
    }
    auto root = m_tree.find(kServiceRoot);
    auto odata = m_tree.find(kODataPath);
    if (root != m_tree.end() && (odata == m_tree.end() || odata->second.built))
    {
        put("/redfish/v1/odata", serviceDocument(root->second.body), true);
        find(kODataPath)->built = true;
    }
}

CRedfishService::Resource* CRedfishService::find(const std::string& path)
{
    auto it = m_tree.find(normalize(path));
    return it == m_tree.end() ? nullptr : &it->second;
}

std::string CRedfishService::etagOf(const Resource& r)
{
    std::string s = (r.xml.empty() ? compact(r.body) : r.xml) + "#" + std::to_string(r.writes);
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

void CRedfishService::put(const std::string& path, Json::Value body, bool asWritten)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (!asWritten)
        body["@odata.id"] = p;
    Resource& r = m_tree[normalize(p)];
    r.path = p;
    r.body = std::move(body);
    r.asWritten = asWritten;
    r.xml.clear();
    ++r.writes;
}

CRedfishService::Resource* CRedfishService::parentCollection(const std::string& normalized)
{
    size_t s = normalized.find_last_of('/');
    if (s == 0 || s == std::string::npos)
        return nullptr;
    auto parent = m_tree.find(normalized.substr(0, s));
    if (parent == m_tree.end() || !cget(parent->second.body, "Members").isArray())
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

bool CRedfishService::deletable(const std::string& normalized) const
{
    auto it = m_tree.find(normalized);
    if (it == m_tree.end())
        return false;
    return it->second.created || normalized.rfind(std::string(kSessionsPath) + "/", 0) == 0;
}

// Collections whose members clients create.
static bool creates(const std::string& normalized)
{
    for (const char* c :
         {kSessionsPath, kOldSessionsPath, kAccountsPath, kProvidersPath, kTaskQueuePath, kRepositoryPath})
        if (normalized == c)
            return true;
    return false;
}

// The pages the agent puts and patches: its own and the manager's, and those of the stores it
// uploads its schemas and registries into (there also in a collection).
static bool putCreates(const std::string& normalized)
{
    for (const char* c : {kAgentPages, kManagerPages, kSchemaStore, kRegistryStore})
        if (under(normalized, c) && normalized != kSchemaStore && normalized != kRegistryStore)
            return true;
    return false;
}

CRedfishService::Methods CRedfishService::methodsFor(const std::string& normalized) const
{
    Methods m;
    auto it = m_tree.find(normalized);
    if (it == m_tree.end())
        return m;
    const Resource& r = it->second;
    if (!r.xml.empty() || r.plain || r.built || normalized == "/redfish" || normalized == kServiceRoot)
        return m;
    m.del = deletable(normalized);
    const ODataType t = parseODataType(r.body);
    // Sessions and tasks are read and ended, never changed.
    if ((under(normalized, kSessionsPath) && normalized != kSessionsPath) ||
        (under(normalized, kTasksPath) && normalized != kTasksPath))
        return m;
    if (putCreates(normalized))
    {
        m.patch = m.put = true;
        return m;
    }
    if (r.created)
    {
        m.patch = true;
        m.put = t.schema != "ManagerAccount";
        return m;
    }
    if (cget(r.body, "Members").isArray())
    {
        m.post = creates(normalized);
        return m;
    }
    // Another party's queue items: the agent writes their state.
    if (under(normalized, kTaskQueuePath))
    {
        m.patch = true;
        return m;
    }
    // The controller's own accounts and the predefined roles are fixed.
    if (t.schema == "ManagerAccount" ||
        (t.schema == "Role" && cget(r.body, "IsPredefined") == Json::Value(true)))
        return m;
    const std::vector<std::string>* writable = writableMembers(t.schema);
    m.patch = !writable || !writable->empty();
    return m;
}

std::string CRedfishService::allowFor(const std::string& normalized) const
{
    Methods m = methodsFor(normalized);
    std::string allow = "GET, HEAD";
    if (m.post)
        allow += ", POST";
    if (m.patch)
        allow += ", PATCH";
    if (m.put)
        allow += ", PUT";
    if (m.del)
        allow += ", DELETE";
    return allow;
}

HttpResponse CRedfishService::notAllowed(const std::string& normalized, const std::string& method) const
{
    HttpResponse r = errorResponse(405, "Base.1.8.OperationNotAllowed",
                                   "The HTTP method is not allowed on this resource.", {method});
    r.headers.emplace_back("Allow", allowFor(normalized));
    return r;
}

// What a write needs: the manager's own resources and the session service ConfigureManager,
// accounts ConfigureUsers, everything else (systems, the agent's pages, updates)
// ConfigureComponents.
uint32_t CRedfishService::required(const HttpRequest& req, const std::string& normalized) const
{
    if (req.method == "GET" || req.method == "HEAD")
        return kPrivLogin;
    if (under(normalized, "/redfish/v1/accountservice"))
        return kPrivConfigureUsers;
    if (under(normalized, "/redfish/v1/managers") || under(normalized, "/redfish/v1/sessionservice"))
        return kPrivConfigureManager;
    return kPrivConfigureComponents;
}

void CRedfishService::removeSession(const std::string& sessionPath)
{
    for (auto it = m_tokens.begin(); it != m_tokens.end();)
        it = it->second.path == sessionPath ? m_tokens.erase(it) : std::next(it);
    unlinkFromParent(sessionPath);
    m_tree.erase(sessionPath);
}

// Sessions unused for longer than the session service's "SessionTimeout" end.
void CRedfishService::expireSessions()
{
    Resource* service = find("/redfish/v1/SessionService");
    if (!service || !cget(service->body, "SessionTimeout").isIntegral())
        return;
    int64_t timeout = cget(service->body, "SessionTimeout").asInt64();
    if (timeout <= 0)
        return;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::string> expired;
    for (const auto& kv : m_tokens)
        if (now - kv.second.lastUse > std::chrono::seconds(timeout))
            expired.push_back(kv.second.path);
    for (const auto& p : expired)
        removeSession(p);
}

HttpResponse CRedfishService::resourceResponse(const Resource& r, int status, const Query* query)
{
    HttpResponse resp;
    resp.status = status;
    std::string n = normalize(r.path);
    if (!r.xml.empty())
    {
        resp.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
        resp.headers.emplace_back("OData-Version", "4.0");
        resp.headers.emplace_back("Allow", allowFor(n));
        resp.body = r.xml;
        return resp;
    }
    Json::Value body = served(r);
    if (query && cget(body, "Members").isArray())
    {
        const Json::Value& all = body["Members"];
        // A page of the members: "$skip" first, then at most "$top"; the link leads to the next.
        Json::Value page(Json::arrayValue);
        const Json::ArrayIndex size = all.size();
        const Json::ArrayIndex from = Json::ArrayIndex(std::min<long>(query->skip, long(size)));
        Json::ArrayIndex to = size;
        if (query->top >= 0 && long(size - from) > query->top)
            to = from + Json::ArrayIndex(query->top);
        for (Json::ArrayIndex i = from; i < to; ++i)
        {
            Json::Value m = all[i];
            auto it = query->expand ? m_tree.find(normalize(m["@odata.id"].asString())) : m_tree.end();
            if (it != m_tree.end())
                m = served(it->second);
            page.append(m);
        }
        body["Members"] = page;
        if (to < size && query->top > 0)
            body["Members@odata.nextLink"] =
                r.path + "?$skip=" + std::to_string(to) + "&$top=" + std::to_string(query->top);
    }
    resp.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    resp.headers.emplace_back("OData-Version", "4.0");
    resp.headers.emplace_back("ETag", "W/\"" + etagOf(r) + "\"");
    resp.headers.emplace_back("Allow", allowFor(n));
    const ODataType type = parseODataType(body);
    if (type.valid())
    {
        // The agent's own schemas are in the schema store once it has put them there.
        std::string uploaded = std::string(kSchemaStore) + "/en/" + type.versioned() + ".json";
        const Resource* schema =
            m_tree.count(normalize(uploaded)) ? &m_tree.at(normalize(uploaded)) : nullptr;
        resp.headers.emplace_back("Link", "<" + (schema ? schema->path : describedBy(type, m_localSchemas)) +
                                              ">; rel=describedby");
    }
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

bool CRedfishService::mergeResource(const std::string& path, const Json::Value& members)
{
    Resource* r = find(path);
    if (!r)
        return false;
    mergePatch(r->body, members);
    ++r->writes;
    return true;
}

bool CRedfishService::removeResource(const std::string& path)
{
    Resource* r = find(path);
    if (!r)
        return false;
    const std::string n = normalize(r->path);
    unlinkFromParent(n);
    m_tree.erase(n);
    return true;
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

static bool decodeBasic(const std::string& header, std::string& user, std::string& password)
{
    if (header.size() < 7 || lower(header.substr(0, 6)) != "basic ")
        return false;
    std::string b64 = trim(header.substr(6));
    if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 4096)
        return false;
    std::string out(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    if (n < 0)
        return false;
    size_t len = size_t(n);
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && len > 0; --i)
        --len;
    out.resize(len);
    size_t colon = out.find(':');
    if (colon == std::string::npos)
        return false;
    user = out.substr(0, colon);
    password = out.substr(colon + 1);
    OPENSSL_cleanse(&out[0], out.size());
    return true;
}

CRedfishService::Caller CRedfishService::authenticate(const HttpRequest& req, Transport transport)
{
    Caller c;
    std::string token = req.header("X-Auth-Token");
    if (!token.empty())
    {
        auto it = m_tokens.find(token);
        if (it != m_tokens.end())
        {
            it->second.lastUse = std::chrono::steady_clock::now();
            c.known = true;
            c.privileges = it->second.privileges;
            c.token = token;
            return c;
        }
        uint32_t priv = 0;
        if (transport == Transport::Tunnel && extraToken && extraToken(token, priv))
        {
            c.known = true;
            c.privileges = priv;
        }
        return c;
    }
    std::string user, password;
    if (decodeBasic(req.header("Authorization"), user, password))
    {
        uint32_t priv = 0;
        if (!(refuseLogin && refuseLogin()) && passwordOk(user, password, priv))
        {
            c.known = true;
            c.privileges = priv;
        }
        OPENSSL_cleanse(&password[0], password.size());
        return c;
    }
    if (transport == Transport::Tunnel && tunnelWithoutToken)
    {
        c.known = true;
        c.privileges = kPrivAll;
    }
    return c;
}

static HttpResponse unauthorized()
{
    HttpResponse r = errorResponse(401, "Base.1.8.NoValidSession", "There is no valid session established.");
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"nimo-sim\"");
    return r;
}

static HttpResponse insufficient()
{
    return errorResponse(403, "Base.1.8.InsufficientPrivilege",
                         "There are insufficient privileges for the account or credentials associated with "
                         "the current session to perform the requested operation.");
}

std::pair<std::string, std::string> CRedfishService::createSession(const std::string& user,
                                                                   uint32_t privileges)
{
    Bytes raw = randomBytes(32);
    std::string token = hexOf(raw.data(), raw.size());
    std::string id = std::to_string(m_nextSession++);
    std::string path = "/redfish/v1/SessionService/Sessions/" + id;
    Json::Value s;
    s["@odata.type"] = kSessionType;
    s["Id"] = id;
    s["Name"] = "User Session";
    s["UserName"] = user;
    put(path, s);
    linkIntoParent(path);
    m_tree[normalize(path)].created = true;
    m_tokens[token] = Session{normalize(path), user, privileges, std::chrono::steady_clock::now()};
    return {token, path};
}

HttpResponse CRedfishService::postSession(const HttpRequest&, const Json::Value& body)
{
    if (!body["UserName"].isString() || !body["Password"].isString())
        return errorResponse(400, "Base.1.8.PropertyMissing", "The UserName or Password property is missing.",
                             {"UserName"});
    std::string user = body["UserName"].asString();
    uint32_t priv = 0;
    if ((refuseLogin && refuseLogin()) || !passwordOk(user, body["Password"].asString(), priv) ||
        !(priv & kPrivLogin))
        return unauthorized();
    auto s = createSession(user, priv);
    HttpResponse r = resourceResponse(*find(s.second), 201);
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
    // A parameter whose allowable values the action lists takes only those.
    const Json::Value& actions = cget(target->body, "Actions");
    for (const auto& key : actions.getMemberNames())
    {
        if (lower(key) != "#" + lname)
            continue;
        const Json::Value& info = actions[key];
        for (const auto& member : info.getMemberNames())
        {
            const std::string suffix = "@Redfish.AllowableValues";
            if (member.size() <= suffix.size() ||
                member.compare(member.size() - suffix.size(), suffix.size(), suffix))
                continue;
            std::string param = member.substr(0, member.size() - suffix.size());
            if (!body.isMember(param))
                continue;
            bool allowed = false;
            for (const auto& v : info[member])
                allowed = allowed || v == body[param];
            if (!allowed)
                return errorResponse(
                    400, "Base.1.8.ActionParameterValueNotInList",
                    "The parameter value is not one of the allowable values.",
                    {body[param].isString() ? body[param].asString() : compact(body[param]), param, name});
        }
    }
    if (lname.find("insertmedia") != std::string::npos)
    {
        if (!body["Image"].isString() || body["Image"].asString().empty())
            return errorResponse(400, "Base.1.8.ActionParameterMissing", "The Image parameter is missing.",
                                 {name, "Image"});
        if (target->body.get("Inserted", false).asBool())
            return errorResponse(409, "Base.1.8.ResourceInUse", "The virtual media is already inserted.");
        if (mediaBusy && mediaBusy())
            return errorResponse(400, "Base.1.8.GeneralError", kMediaBusyText);
        HttpResponse failed;
        if (!insertMedia(*target, body["Image"].asString(), failed))
            return failed;
        ++target->writes;
        mergePatch(target->body, body);
        target->body["Inserted"] = true;
        target->body["ConnectedVia"] = "URI";
    }
    else if (lname.find("ejectmedia") != std::string::npos)
    {
        ejectMedia(*target);
        ++target->writes;
        target->body["Inserted"] = false;
        target->body["Image"] = Json::Value();
        target->body["ConnectedVia"] = "NotConnected";
    }
    else if (lname.find("simpleupdate") != std::string::npos && find("/redfish/v1/TaskService/Tasks"))
    {
        // An update runs as a task: 202 with the task's location, the task already done.
        std::string base = find("/redfish/v1/TaskService/Tasks")->path, id;
        for (unsigned i = 1; id.empty(); ++i)
            if (!find(base + "/" + std::to_string(i)))
                id = std::to_string(i);
        Json::Value task;
        task["@odata.type"] = kTaskType;
        task["Id"] = id;
        task["Name"] = "Simple update";
        task["TaskState"] = "Completed";
        task["TaskStatus"] = "OK";
        task["PercentComplete"] = 100;
        task["Messages"] = Json::Value(Json::arrayValue);
        task["Payload"]["TargetUri"] = req.path;
        task["Payload"]["HttpOperation"] = "POST";
        task["Payload"]["JsonBody"] = compact(body);
        std::string path = base + "/" + id;
        put(path, task);
        linkIntoParent(path);
        find(path)->created = true;
        HttpResponse resp = resourceResponse(*find(path), 202);
        resp.headers.emplace_back("Location", path);
        return resp;
    }
    return successMessage(200);
}

bool CRedfishService::providerRegistered() const
{
    auto it = m_tree.find(kProvidersPath);
    return it != m_tree.end() && it->second.body["Members"].isArray() && !it->second.body["Members"].empty();
}

// A registered provider lists what it serves: the agent's page with the provider's type, and
// the manager's request pages; a provider file that names its own resources keeps them.
void CRedfishService::providerRegistered(Resource& provider)
{
    Json::Value& b = provider.body;
    if (cget(b, "Resources").isArray())
        return;
    Json::Value agent;
    agent["href"] = "/redfish/v1/systems/1/cvnwyn/";
    agent["Type"] = cget(b, "Type").isString() ? cget(b, "Type").asString() : std::string("#WYN.v2_7_1.WYN");
    Json::Value manager;
    manager["href"] = "/redfish/v1/systems/1/cvnserversettings/";
    b["Resources"].append(agent);
    b["Resources"].append(manager);
}

std::string CRedfishService::clockText() const
{
    time_t t = time(nullptr) + time_t(clockOffsetSeconds);
    struct tm tm
    {
    };
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// "YYYY-MM-DDTHH:MM:SS" with "Z" or "+hh:mm"/"-hh:mm"; false for anything else.
static bool parseDateTime(const std::string& text, time_t& out)
{
    struct tm tm
    {
    };
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6)
        return false;
    std::string zone = text.substr(size_t(consumed));
    long shift = 0;
    if (zone.size() > 1 && zone[0] == '.')
        zone = zone.substr(std::min(zone.find_first_not_of("0123456789", 1), zone.size()));
    if (zone != "Z")
    {
        int h = 0, m = 0;
        char sign = 0;
        if (std::sscanf(zone.c_str(), "%c%2d:%2d", &sign, &h, &m) != 3 || (sign != '+' && sign != '-') ||
            zone.size() != 6)
            return false;
        shift = (sign == '+' ? 1 : -1) * (h * 3600L + m * 60L);
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60)
        return false;
    out = timegm(&tm) - shift;
    return true;
}

Json::Value CRedfishService::served(const Resource& r) const
{
    Json::Value body = r.body;
    std::string n = normalize(r.path);
    // The controller's clock is read when asked for.
    if ((n == kDateTimePath || n == "/redfish/v1/managers/1") && body.isMember("DateTime"))
        body["DateTime"] = clockText();
    return body;
}

// "Image" inserts (other members, such as the DVD's "Oem", merge as given) and null ejects.
HttpResponse CRedfishService::virtualMediaPatch(Resource& device, const Json::Value& body)
{
    Json::Value rest = body;
    rest.removeMember("Image");
    if (body.isMember("Image"))
    {
        const Json::Value& image = body["Image"];
        if (image.isString() && !image.asString().empty())
        {
            if (mediaBusy && mediaBusy())
                return errorResponse(400, "Base.1.8.GeneralError", kMediaBusyText);
            HttpResponse failed;
            if (!insertMedia(device, image.asString(), failed))
                return failed;
            mergePatch(device.body, rest);
            device.body["Image"] = image;
            device.body["Inserted"] = true;
            device.body["ConnectedVia"] = "URI";
        }
        else if (image.isNull())
        {
            ejectMedia(device);
            mergePatch(device.body, rest);
            device.body["Image"] = Json::Value();
            device.body["Inserted"] = false;
            device.body["ConnectedVia"] = "NotConnected";
        }
        else
        {
            return errorResponse(
                400, "Base.1.8.PropertyValueTypeError",
                "The value for the property Image is of a different type than it can accept.",
                {compact(image), "Image"});
        }
    }
    else
    {
        mergePatch(device.body, rest);
    }
    ++device.writes;
    return resourceResponse(device, 200);
}

bool CRedfishService::insertMedia(const Resource& device, const std::string& image, HttpResponse& failure)
{
    if (mediaFails && mediaFails())
    {
        failure = errorResponse(500, "Base.1.8.InternalError",
                                "The request failed due to an internal service error.  The service is "
                                "still operational.");
        return false;
    }
    if (!media)
        return true;
    Json::Value record;
    std::string error;
    bool ok = media->insert(normalize(device.path), cget(device.body, "MediaTypes"), image, error, record);
    if (m_journal)
        (*m_journal)["VirtualMedia"] = record;
    if (!ok)
        // The URI may hold credentials: the reply names only what went wrong.
        failure = errorResponse(400, "Base.1.8.GeneralError",
                                "The virtual media image could not be fetched: " + error);
    return ok;
}

void CRedfishService::ejectMedia(const Resource& device)
{
    if (!media)
        return;
    Json::Value record;
    media->eject(normalize(device.path), record);
    if (m_journal)
        (*m_journal)["VirtualMedia"] = record;
}

// A PATCH of a resource the service has rules for applies the members a client may write and
// reports the others; one that writes none of them changes nothing and is refused. The agent's
// pages and what clients made take what they are sent.
HttpResponse CRedfishService::patch(Resource& r, const std::string& normalized, Json::Value& body)
{
    const ODataType type = parseODataType(r.body);
    const bool account = type.schema == "ManagerAccount";
    const bool takesAll =
        under(normalized, kAgentPages) || under(normalized, kManagerPages) || (r.created && !account);
    Json::Value applied = body;
    std::vector<Refusal> refused;
    if (!takesAll)
    {
        const std::vector<std::string>* writable = writableMembers(type.schema);
        if (writable)
        {
            sortPatch(body, r.body, *writable, applied, refused);
        }
        else
        {
            // No rules for this kind: every member but the service's own identity.
            for (const auto& name : body.getMemberNames())
                if (name.rfind("@odata.", 0) == 0)
                    applied.removeMember(name);
            if (applied.isMember("Id"))
            {
                applied.removeMember("Id");
                refused.push_back({"Base.1.8.PropertyNotWritable", "Id"});
            }
        }
        if (applied.empty() && !body.empty())
        {
            HttpResponse e =
                refused.empty()
                    ? errorResponse(
                          400, "Base.1.8.NoOperation",
                          "The request body submitted contain no data to act upon and no changes to the "
                          "resource took place.")
                    : errorResponse(400, refused[0].messageId,
                                    refusalMessage(refused[0])["Message"].asString(), {refused[0].property});
            if (!refused.empty())
            {
                Json::Value v;
                parseJson(e.body, v);
                Json::Value& info = v["error"]["@Message.ExtendedInfo"] = Json::Value(Json::arrayValue);
                for (const auto& x : refused)
                    info.append(refusalMessage(x));
                e.body = compact(v);
            }
            return e;
        }
    }
    HttpResponse resp;
    if (account)
    {
        if (!accountPatch(r, applied, resp))
            return resp;
        mergePatch(r.body, applied);
        ++r.writes;
        resp = resourceResponse(r, 200);
    }
    else if (cget(r.body, "MediaTypes").isArray())
    {
        resp = virtualMediaPatch(r, applied);
    }
    else
    {
        if (normalized == kDateTimePath && applied.isMember("DateTime"))
        {
            time_t t = 0;
            if (!applied["DateTime"].isString() || !parseDateTime(applied["DateTime"].asString(), t))
                return errorResponse(
                    400, "Base.1.8.PropertyValueFormatError",
                    "The value for the property DateTime is of a different format than it can accept.",
                    {compact(applied["DateTime"]), "DateTime"});
            clockOffsetSeconds = int64_t(t) - int64_t(time(nullptr));
        }
        mergePatch(r.body, applied);
        ++r.writes;
        resp = resourceResponse(r, 200);
    }
    if (!refused.empty() && resp.status == 200)
    {
        Json::Value v;
        parseJson(resp.body, v);
        for (const auto& x : refused)
            v["@Message.ExtendedInfo"].append(refusalMessage(x));
        resp.body = compact(v);
    }
    return resp;
}

bool CRedfishService::accountPatch(Resource& account, Json::Value& applied, HttpResponse& failure)
{
    const std::string path = normalize(account.path);
    const std::string user = cget(account.body, "UserName").asString();
    auto self = m_localAccounts.find(user);
    const Json::Value& roleId = cget(applied, "RoleId");
    if (applied.isMember("RoleId") &&
        (!roleId.isString() || roleId.asString().find('/') != std::string::npos ||
         !find(std::string(kRolesPath) + "/" + roleId.asString())))
    {
        failure = errorResponse(400, "Base.1.8.PropertyValueNotInList",
                                "The value for the property RoleId is not in the list of acceptable values.",
                                {compact(applied["RoleId"]), "RoleId"});
        return false;
    }
    for (const char* name : {"UserName", "Password", "Enabled", "Locked"})
        if (applied.isMember(name) &&
            (std::string(name) == "UserName" || std::string(name) == "Password" ? !applied[name].isString()
                                                                                : !applied[name].isBool()))
        {
            failure = errorResponse(400, "Base.1.8.PropertyValueTypeError",
                                    std::string("The value for the property ") + name +
                                        " is of a different type than it can accept.",
                                    {compact(applied[name]), name});
            return false;
        }
    if (applied.isMember("UserName") && applied["UserName"].asString() != user)
    {
        const std::string renamed = applied["UserName"].asString();
        if (renamed.empty() || m_localAccounts.count(renamed) ||
            std::find(m_controllerUsers.begin(), m_controllerUsers.end(), renamed) != m_controllerUsers.end())
        {
            failure = errorResponse(409, "Base.1.8.ResourceAlreadyExists", "The user name is already in use.",
                                    {"ManagerAccount", "UserName", renamed});
            return false;
        }
        if (self != m_localAccounts.end())
        {
            m_localAccounts[renamed] = self->second;
            m_localAccounts.erase(self);
            self = m_localAccounts.find(renamed);
        }
    }
    if (applied.isMember("Password"))
    {
        if (self != m_localAccounts.end() && self->second.path == path)
            self->second.password = applied["Password"].asString();
        applied.removeMember("Password");
    }
    if (applied.isMember("RoleId"))
        applied["Links"]["Role"]["@odata.id"] =
            find(std::string(kRolesPath) + "/" + applied["RoleId"].asString())->path;
    return true;
}

HttpResponse CRedfishService::postAccount(Resource& accounts, const Json::Value& body)
{
    for (const char* name : {"UserName", "Password"})
        if (!body[name].isString() || body[name].asString().empty())
            return errorResponse(400, "Base.1.8.PropertyMissing",
                                 std::string("The property ") + name +
                                     " is a required property and must be included in the request.",
                                 {name});
    static const std::vector<std::string> kCreate = {"UserName", "Password", "RoleId", "Enabled", "Locked"};
    Json::Value taken;
    std::vector<Refusal> refused;
    sortPatch(body, Json::Value(), kCreate, taken, refused);
    if (!refused.empty())
        return errorResponse(400, refused[0].messageId, refusalMessage(refused[0])["Message"].asString(),
                             {refused[0].property});
    const std::string user = body["UserName"].asString();
    if (m_localAccounts.count(user) ||
        std::find(m_controllerUsers.begin(), m_controllerUsers.end(), user) != m_controllerUsers.end())
        return errorResponse(409, "Base.1.8.ResourceAlreadyExists", "The user name is already in use.",
                             {"ManagerAccount", "UserName", user});
    std::string id;
    for (unsigned i = 1; id.empty(); ++i)
        if (!find(accounts.path + "/" + std::to_string(i)))
            id = std::to_string(i);
    const std::string path = accounts.path + "/" + id;
    Json::Value account;
    account["@odata.type"] = kAccountType;
    account["Id"] = id;
    account["Name"] = "User Account";
    account["UserName"] = user;
    account["RoleId"] = "ReadOnly";
    account["Enabled"] = true;
    account["Locked"] = false;
    // The password is never read back.
    account["Password"] = Json::Value();
    account["Links"]["Role"]["@odata.id"] = std::string("/redfish/v1/AccountService/Roles/ReadOnly");
    put(path, account);
    Resource& made = *find(path);
    taken.removeMember("UserName");
    HttpResponse failure;
    if (!accountPatch(made, taken, failure))
    {
        m_tree.erase(normalize(path));
        return failure;
    }
    mergePatch(made.body, taken);
    made.created = true;
    linkIntoParent(path);
    m_localAccounts[user] = LocalAccount{body["Password"].asString(), normalize(path)};
    HttpResponse resp = resourceResponse(made, 201);
    resp.headers.emplace_back("Location", path);
    return resp;
}

// The controller's accounts first, then those made through the AccountService, whose role
// grants their privileges.
bool CRedfishService::passwordOk(const std::string& user, const std::string& password, uint32_t& privileges)
{
    if (checkPassword && checkPassword(user, password, privileges))
        return true;
    auto it = m_localAccounts.find(user);
    if (it == m_localAccounts.end() || it->second.password.size() != password.size() ||
        CRYPTO_memcmp(it->second.password.data(), password.data(), password.size()) != 0)
        return false;
    const Resource* account = find(it->second.path);
    if (!account || cget(account->body, "Enabled") == Json::Value(false) ||
        cget(account->body, "Locked") == Json::Value(true))
        return false;
    const Resource* role = find(std::string(kRolesPath) + "/" + cget(account->body, "RoleId").asString());
    privileges = role ? privilegeBits(cget(role->body, "AssignedPrivileges")) : 0;
    return true;
}

// The predefined role whose privileges an account's bits cover.
std::string CRedfishService::roleFor(uint32_t privileges) const
{
    for (const char* role : {"Administrator", "Operator", "ReadOnly"})
    {
        auto it = m_tree.find(normalize(std::string(kRolesPath) + "/" + role));
        if (it == m_tree.end())
            continue;
        uint32_t needed = privilegeBits(cget(it->second.body, "AssignedPrivileges"));
        if ((privileges & needed) == needed)
            return role;
    }
    return "ReadOnly";
}

void CRedfishService::listAccounts(const std::vector<std::pair<std::string, uint32_t>>& accounts)
{
    Resource* collection = find(kAccountsPath);
    if (!collection)
        return;
    const std::string base = collection->path;
    unsigned id = 1;
    for (const auto& a : accounts)
    {
        m_controllerUsers.push_back(a.first);
        while (find(base + "/" + std::to_string(id)))
            ++id;
        const std::string path = base + "/" + std::to_string(id);
        const std::string role = roleFor(a.second);
        Json::Value account;
        account["@odata.type"] = kAccountType;
        account["Id"] = std::to_string(id);
        account["Name"] = "User Account";
        account["UserName"] = a.first;
        account["RoleId"] = role;
        account["Enabled"] = true;
        account["Locked"] = false;
        account["Password"] = Json::Value();
        account["Links"]["Role"]["@odata.id"] = "/redfish/v1/AccountService/Roles/" + role;
        put(path, account);
        linkIntoParent(path);
    }
    buildODataDocuments();
}

HttpResponse CRedfishService::handle(const HttpRequest& request, Transport transport, Json::Value& journal)
{
    m_journal = &journal;
    struct ResetJournal
    {
        Json::Value*& entry;
        ~ResetJournal() { entry = nullptr; }
    } resetJournal{m_journal};
    journal["Method"] = request.method;
    journal["Path"] = request.target;
    HttpRequest req = request;
    // A collection's "Members" form takes the same POST as the collection.
    std::string n = normalize(req.path);
    const std::string members = "/members";
    if (req.method == "POST" && n.size() > members.size() &&
        n.compare(n.size() - members.size(), members.size(), members) == 0 && !find(n) &&
        creates(n.substr(0, n.size() - members.size())))
    {
        req.path = req.path.substr(0, req.path.find_last_not_of('/') + 1);
        req.path.resize(req.path.size() - members.size());
    }
    HttpResponse resp = serve(req, transport, journal);
    // Sessions and accounts are no one's to keep; everything else is to be asked for again.
    n = normalize(req.path);
    bool sensitive = under(n, kSessionsPath) || under(n, kOldSessionsPath) || under(n, kAccountServicePath);
    resp.headers.emplace_back("Cache-Control", sensitive ? "no-store" : "no-cache");
    resp.headOnly = req.method == "HEAD";
    return resp;
}

HttpResponse CRedfishService::serve(const HttpRequest& req, Transport transport, Json::Value& journal)
{
    std::string n = normalize(req.path);
    if (n != kSessionsPath && n.rfind(kSessionsPath, 0) == 0)
        journal["Session"] = true;
    expireSessions();

    std::string odataVersion = trim(req.header("OData-Version"));
    if (!odataVersion.empty() && odataVersion != "4.0")
        return errorResponse(412, "Base.1.8.PreconditionFailed",
                             "The OData-Version requested is not supported.", {odataVersion});

    bool read = req.method == "GET" || req.method == "HEAD";
    // The older session collection path takes logins as well.
    bool isLogin = req.method == "POST" && (n == kSessionsPath || n == kOldSessionsPath);
    bool isOpen = read && (n == "/redfish" || n == kServiceRoot || n == kODataPath || n == kMetadataPath);
    Caller caller = authenticate(req, transport);
    if (!isLogin && !isOpen && !caller.known)
        return unauthorized();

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
    auto allows = [&](const char* method)
    { return (", " + allowFor(n) + ",").find(std::string(", ") + method + ",") != std::string::npos; };
    bool privileged = isOpen || (caller.privileges & required(req, n)) == required(req, n);
    // The agent's pages exist while a provider is registered; one never written answers 204.
    if (under(n, kAgentPages))
    {
        if (!providerRegistered())
            return missing();
        if (read && !r)
        {
            if (!privileged)
                return insufficient();
            HttpResponse empty;
            empty.status = 204;
            empty.headers.emplace_back("OData-Version", "4.0");
            return empty;
        }
    }
    if (read)
    {
        if (!r)
            return missing();
        if (!privileged)
            return insufficient();
        Query query = parseQuery(req.query);
        if (query.status)
            return errorResponse(query.status, query.messageId, query.message, query.args);
        return resourceResponse(*r, 200, &query);
    }
    if (req.method == "PATCH")
    {
        if (!r)
            return missing();
        if (!allows("PATCH"))
            return notAllowed(n, req.method);
        if (!privileged)
            return insufficient();
        if (!ifMatchOk(req, *r))
            return stale();
        return patch(*r, n, json);
    }
    if (req.method == "PUT")
    {
        bool existed = r != nullptr;
        if (r && !allows("PUT"))
            return notAllowed(n, req.method);
        // A page may be put where none is, but a collection's members are made by POST.
        if (!r && !putCreates(n) && parentCollection(n))
            return missing();
        if (!privileged)
            return insufficient();
        if (r && !ifMatchOk(req, *r))
            return stale();
        put(r ? r->path : req.path, json, under(n, kManagerPages));
        if (!existed)
        {
            linkIntoParent(req.path);
            find(req.path)->created = true;
        }
        return resourceResponse(*find(req.path), existed ? 200 : 201);
    }
    if (req.method == "POST")
    {
        if (n.find("/actions/") != std::string::npos)
        {
            if (!privileged)
                return insufficient();
            return action(req, json);
        }
        if (!r)
            return missing();
        if (!allows("POST"))
            return notAllowed(n, req.method);
        if (!privileged)
            return insufficient();
        if (n == kAccountsPath)
            return postAccount(*r, json);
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
        find(path)->created = true;
        if (n == kProvidersPath)
            providerRegistered(*find(path));
        HttpResponse resp = resourceResponse(*find(path), 201);
        resp.headers.emplace_back("Location", path);
        return resp;
    }
    if (req.method == "DELETE")
    {
        if (!r)
            return missing();
        if (!deletable(n))
            return notAllowed(n, req.method);
        bool isSession = n.rfind(std::string(kSessionsPath) + "/", 0) == 0;
        if (isSession)
        {
            // One's own session may always be ended; another's needs ConfigureUsers.
            bool own =
                !caller.token.empty() && m_tokens.count(caller.token) && m_tokens[caller.token].path == n;
            if (!own && !(caller.privileges & kPrivConfigureUsers))
                return insufficient();
        }
        else if (!privileged)
        {
            return insufficient();
        }
        if (!ifMatchOk(req, *r))
            return stale();
        for (auto it = m_tokens.begin(); it != m_tokens.end();)
            it = it->second.path == n ? m_tokens.erase(it) : std::next(it);
        for (auto it = m_localAccounts.begin(); it != m_localAccounts.end();)
            it = it->second.path == n ? m_localAccounts.erase(it) : std::next(it);
        unlinkFromParent(req.path);
        // Children go with their parent.
        for (auto it = m_tree.begin(); it != m_tree.end();)
            it = (it->first == n || it->first.rfind(n + "/", 0) == 0) ? m_tree.erase(it) : std::next(it);
        // With the last provider go the pages it wrote.
        if (under(n, kProvidersPath) && n != kProvidersPath && !providerRegistered())
            for (auto it = m_tree.begin(); it != m_tree.end();)
                it = under(it->first, kAgentPages) ? m_tree.erase(it) : std::next(it);
        return successMessage(200);
    }
    if (r)
        return notAllowed(n, req.method);
    return errorResponse(405, "Base.1.8.OperationNotAllowed", "The method is not allowed.", {req.method});
}

Json::Value CRedfishService::treeJson() const
{
    Json::Value root(Json::objectValue);
    for (const auto& kv : m_tree)
        if (kv.second.xml.empty())
            root[kv.second.path] = served(kv.second);
    return root;
}

} // namespace nimo
