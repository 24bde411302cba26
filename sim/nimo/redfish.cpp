/*
 * Answers Redfish requests from a tree of resources in memory, keyed by normalized path. A request
 * enters through handle(), which fills the journal entry and settles the path; serve() then ends
 * old sessions, authenticates, reads the body and passes the request on by method. What a client
 * may do to a resource is worked out by methodsFor from the tree as it stands, and the Allow
 * header and the refusals of PATCH, PUT and POST both follow from it. Writes raise a resource's
 * write count, which feeds its ETag, and creating or deleting a resource also updates the member
 * list of its parent collection.
 */
#include "redfish.h"
#include "redfish_p.h"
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

// Gives the form used as key in the tree: no query or fragment, lower case, single slashes, no
// slash at the end and one in front. "/redfish//v1/Systems/?$top=1" becomes "/redfish/v1/systems",
// and an empty path becomes "/". The spelling to show to clients is kept apart in Resource::path.
std::string CRedfishService::normalize(const std::string& path)
{
    std::string p = path.substr(0, path.find_first_of("?#"));
    std::string out;
    for (char c : p)
    {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        // tolower is undefined for negative values, which a plain char above 127 can have, hence
        // the cast.
        out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    }
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    if (out.empty() || out[0] != '/')
        out.insert(out.begin(), '/');
    return out;
}

CRedfishService::Resource* CRedfishService::find(const std::string& path)
{
    auto it = m_tree.find(normalize(path));
    return it == m_tree.end() ? nullptr : &it->second;
}

// Hashes the stored text, then "#" and the write count, byte by byte, into 16 hex digits. The
// count gives a write that leaves the content the same a new tag too. The stored body is used and
// not the one from served(), so a running clock doesn't change the tag.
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

// Strips the weak mark and the quotes, so that W/"ab", "ab" and ab all compare as ab.
static std::string bareTag(std::string t)
{
    t = trim(t);
    if (t.rfind("W/", 0) == 0)
        t = t.substr(2);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        t = t.substr(1, t.size() - 2);
    return t;
}

// A missing If-Match lets the write through; otherwise one matching entry of the comma-separated
// list, or "*", is enough. Splitting at commas works because our own tags are plain hex digits.
bool CRedfishService::ifMatchOk(const HttpRequest& req, const Resource& r) const
{
    std::string im = req.header("If-Match");
    if (im.empty())
        return true;
    std::string tag = etagOf(r);
    // A controller that keeps its ETags weak and compares the text it issued.
    const bool asIssued = weakETagsAsIssued && weakETagsAsIssued();
    std::stringstream ss(im);
    std::string item;
    while (std::getline(ss, item, ','))
    {
        if (asIssued ? (trim(item) == "*" || trim(item) == "W/\"" + tag + "\"")
                     : (bareTag(item) == "*" || bareTag(item) == tag))
            return true;
    }
    return false;
}

// Creates the resource or replaces its whole body; nothing of the old body is merged in. The write
// count of an existing entry goes on counting and its created mark is left alone. With asWritten
// the body keeps whatever "@odata.id" it came with.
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

// Expects a normalized path and cuts off its last segment: "/redfish/v1/systems/1" looks for
// "/redfish/v1/systems". The result is null for a top-level path, or when what is found has no
// "Members" array and so is no collection.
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

// To be called after put(): the link takes its spelling from the stored resource, and the lookup
// by [] would add an empty entry for a path that isn't there. A member already listed is not added
// twice.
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

// Needs only the parent, so the resource itself may still be in the tree or not. The count is
// written anew with the list so that the two agree.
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
    // What clients made can be deleted, and so can any session; seeded resources can't. The added
    // slash keeps the session collection itself out.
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
    // under() holds for the path itself too, so the two stores are taken out by name: they are
    // collections, and only what lies in them can be put.
    for (const char* c : {kAgentPages, kManagerPages, kSchemaStore, kRegistryStore})
        if (under(normalized, c) && normalized != kSchemaStore && normalized != kRegistryStore)
            return true;
    return false;
}

// The first rule that fits decides, so the order of the checks matters. An account made by a
// client, for example, gets DELETE from deletable() and PATCH from the created rule but no PUT,
// and never reaches the later rule that fixes the controller's own accounts. GET and HEAD are not
// listed here; allowFor adds them.
CRedfishService::Methods CRedfishService::methodsFor(const std::string& normalized) const
{
    Methods m;
    auto it = m_tree.find(normalized);
    if (it == m_tree.end())
        return m;
    const Resource& r = it->second;
    if (!r.xml.empty() || r.plain || r.built || normalized == "/redfish" || normalized == kServiceRoot)
        return m;
    // Set before the early returns below, so that a session keeps DELETE although it takes no
    // PATCH.
    m.del = deletable(normalized);
    const ODataType t = parseODataType(r.body);
    // Sessions and tasks are read and ended, never changed.
    if ((under(normalized, kSessionsPath) && normalized != kSessionsPath) ||
        (under(normalized, kTasksPath) && normalized != kTasksPath))
        return m;
    // Comes before the created rule and the collection rule, so these pages take PATCH and PUT
    // whatever their body looks like.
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
    // Null means that there are no rules for this schema and PATCH is open; an empty list means
    // that nothing can be written, so PATCH isn't offered.
    const std::vector<std::string>* writable = writableMembers(t.schema);
    m.patch = !writable || !writable->empty();
    return m;
}

// The text is both the Allow header and what allows() searches, so the ", " between the names must
// stay as it is.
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

// Takes the normalized path, since it is compared with the tokens' paths and used directly as a
// key. The tokens go as well, so that none is left pointing to a session that no longer exists.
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
    // Without the service, or with a timeout that is no whole number or not above zero, sessions
    // don't expire.
    if (!service || !cget(service->body, "SessionTimeout").isIntegral())
        return;
    int64_t timeout = cget(service->body, "SessionTimeout").asInt64();
    if (timeout <= 0)
        return;
    // The steady clock is used, so neither a change of the system time nor a client setting the
    // DateTime ends sessions early.
    auto now = std::chrono::steady_clock::now();
    // The paths are collected first because removeSession erases from m_tokens, which would break
    // a loop running over it.
    std::vector<std::string> expired;
    for (const auto& kv : m_tokens)
        if (now - kv.second.lastUse > std::chrono::seconds(timeout))
            expired.push_back(kv.second.path);
    for (const auto& p : expired)
        removeSession(p);
}

// Without a query, as in the answers to writes, a collection is shown with all its members. The
// ETag comes from the stored resource and not from the page cut out of it, so each page of a
// collection carries the same tag.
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
        // With 10 members, a skip of 4 and a top of 3, from is 4 and to is 7, and the link says
        // "$skip=7&$top=3". A skip of 20 is cut to 10 and gives an empty page. A negative top
        // means no limit.
        const Json::ArrayIndex from = Json::ArrayIndex(std::min<long>(query->skip, long(size)));
        Json::ArrayIndex to = size;
        if (query->top >= 0 && long(size - from) > query->top)
            to = from + Json::ArrayIndex(query->top);
        for (Json::ArrayIndex i = from; i < to; ++i)
        {
            Json::Value m = all[i];
            // With expand the link is replaced by the resource it names, one level deep; a link
            // that leads to nothing in the tree stays a link.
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

// Changes a resource from inside the program, without the checks on method, privilege, ETag and
// writable members that a client's PATCH goes through. The write count is raised all the same, so
// that clients holding the old ETag notice.
bool CRedfishService::mergeResource(const std::string& path, const Json::Value& members)
{
    Resource* r = find(path);
    if (!r)
        return false;
    mergePatch(r->body, members);
    ++r->writes;
    return true;
}

// Takes out this one entry and its link. Resources below it, tokens and local accounts are left as
// they are, unlike in serveDelete.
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

// Unpacks in pieces of 16 KiB. False means damaged, cut off or too large, and out may then hold
// the part already unpacked, so it is of use only on true.
static bool gunzip(const std::string& in, std::string& out)
{
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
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
        // Checked after each piece, because a small body can unpack to a huge one and would
        // otherwise fill the memory first.
        if (out.size() > 64u * 1024 * 1024)
        {
            inflateEnd(&zs);
            return false;
        }
    } while (rc != Z_STREAM_END && (zs.avail_in || zs.avail_out == 0));
    inflateEnd(&zs);
    // Running out of input before the end of the stream means that the data was cut off, so it
    // counts as a failure.
    return rc == Z_STREAM_END;
}

// Goes by the member list of the provider collection and not by the entries in the tree, so a
// deleted provider counts as gone once it is unlinked.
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
    // A client that sets the clock changes only the offset: with 3600 the controller runs an hour
    // ahead of the host and keeps ticking, and the host's own clock stays untouched.
    time_t t = time(nullptr) + time_t(clockOffsetSeconds);
    struct tm tm
    {
    };
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Works on a copy, so the stored DateTime stays as it was written. Anything that shows a body
// should come through here, as single resources, expanded members and the dump do.
Json::Value CRedfishService::served(const Resource& r) const
{
    Json::Value body = r.body;
    std::string n = normalize(r.path);
    // The controller's clock is read when asked for.
    if ((n == kDateTimePath || n == "/redfish/v1/managers/1") && body.isMember("DateTime"))
        body["DateTime"] = clockText();
    return body;
}

// "YYYY-MM-DDTHH:MM:SS" with "Z" or "+hh:mm"/"-hh:mm"; false for anything else.
static bool parseDateTime(const std::string& text, time_t& out)
{
    struct tm tm
    {
    };
    int consumed = 0;
    // %n stores how many characters were read and doesn't count as a field, so six is a full
    // match; the rest of the text from there on is the zone.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6)
        return false;
    std::string zone = text.substr(size_t(consumed));
    long shift = 0;
    // Fractions of a second are dropped: ".123Z" becomes "Z". With nothing after the digits the
    // zone ends up empty and is refused below.
    if (zone.size() > 1 && zone[0] == '.')
        zone = zone.substr(std::min(zone.find_first_not_of("0123456789", 1), zone.size()));
    if (zone != "Z")
    {
        int h = 0, m = 0;
        char sign = 0;
        // %2d also accepts a single digit, so the length of 6 is what insists on the full
        // "+hh:mm".
        if (std::sscanf(zone.c_str(), "%c%2d:%2d", &sign, &h, &m) != 3 || (sign != '+' && sign != '-') ||
            zone.size() != 6)
            return false;
        // The zone is ahead of UTC by this much, so it is subtracted at the end: "12:00:00+02:00"
        // has a shift of 7200 and means 10:00 UTC.
        shift = (sign == '+' ? 1 : -1) * (h * 3600L + m * 60L);
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm would quietly carry a month 13 over into the next year, so the ranges are checked
    // first. A second of 60 passes as a leap second.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60)
        return false;
    out = timegm(&tm) - shift;
    return true;
}

// A PATCH of a resource the service has rules for applies the members a client may write and
// reports the others; one that writes none of them changes nothing and is refused. The agent's
// pages and what clients made take what they are sent.
HttpResponse CRedfishService::patch(Resource& r, const std::string& normalized, Json::Value& body)
{
    // The kind is read from the stored resource and not from the request, so a client can't pick
    // other rules by sending another type.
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
            // Leaves in applied what may be written and lists the other members in refused.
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
        // Nothing is left to write although something was sent. An empty object doesn't count as
        // that and goes on to the ordinary answer.
        if (applied.empty() && !body.empty())
        {
            // With no refusal on record, as when only "@odata." members were sent to a kind
            // without rules, the answer is NoOperation; otherwise the first refusal gives the
            // error its message.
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
                // The list is started anew and then filled with every refusal, so that the first
                // one doesn't appear twice.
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
        // On false accountPatch has put the refusal into resp and the account's body is left
        // unmerged.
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
        // Checked before the merge, so a malformed time leaves both the resource and the clock as
        // they were.
        if (normalized == kDateTimePath && applied.isMember("DateTime"))
        {
            time_t t = 0;
            if (!applied["DateTime"].isString() || !parseDateTime(applied["DateTime"].asString(), t))
                return errorResponse(
                    400, "Base.1.8.PropertyValueFormatError",
                    "The value for the property DateTime is of a different format than it can accept.",
                    {compact(applied["DateTime"]), "DateTime"});
            // Only the distance to the host's clock is kept; clockText adds it back on each read.
            clockOffsetSeconds = int64_t(t) - int64_t(time(nullptr));
        }
        mergePatch(r.body, applied);
        ++r.writes;
        resp = resourceResponse(r, 200);
    }
    // Some members were written and some refused: the client gets the resource with 200 and the
    // refusals added to it. An answer with another status is passed on unchanged.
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

HttpResponse CRedfishService::handle(const HttpRequest& request, Transport transport, Json::Value& journal)
{
    // The entry belongs to the caller and is valid only during this call. The guard below clears
    // the pointer on every way out, an exception included, so it can't be used afterwards.
    m_journal = &journal;
    struct ResetJournal
    {
        Json::Value*& entry;
        ~ResetJournal() { entry = nullptr; }
    } resetJournal{m_journal};
    journal["Method"] = request.method;
    journal["Path"] = request.target;
    // A copy, because the path may be shortened below while the journal keeps the target as it was
    // sent.
    HttpRequest req = request;
    // A collection's "Members" form takes the same POST as the collection.
    std::string n = normalize(req.path);
    const std::string members = "/members";
    // Applies only if nothing in the tree has that path and the part before it is a collection
    // that clients add to. The length check comes first, since the subtraction after it is
    // unsigned and would wrap for a short path.
    if (req.method == "POST" && n.size() > members.size() &&
        n.compare(n.size() - members.size(), members.size(), members) == 0 && !find(n) &&
        creates(n.substr(0, n.size() - members.size())))
    {
        // Slashes at the end go first, so that the cut removes exactly "/Members":
        // ".../Accounts/Members/" becomes ".../Accounts".
        req.path = req.path.substr(0, req.path.find_last_not_of('/') + 1);
        req.path.resize(req.path.size() - members.size());
    }
    HttpResponse resp = serve(req, transport, journal);
    // Sessions and accounts are no one's to keep; everything else is to be asked for again.
    n = normalize(req.path);
    // The path is normalized again above because it may have been shortened since.
    bool sensitive = under(n, kSessionsPath) || under(n, kOldSessionsPath) || under(n, kAccountServicePath);
    resp.headers.emplace_back("Cache-Control", sensitive ? "no-store" : "no-cache");
    resp.headOnly = req.method == "HEAD";
    return resp;
}

static HttpResponse missingAt(const std::string& path)
{
    return errorResponse(404, "Base.1.8.ResourceMissingAtURI", "The resource was not found.", {path});
}

static HttpResponse staleAt(const std::string& path)
{
    return errorResponse(412, "Base.1.8.PreconditionFailed", "The ETag supplied did not match.", {path});
}

// The body of a write as a JSON object (unpacked when it came gzipped); false with the reply
// when it is refused.
bool CRedfishService::readBody(const HttpRequest& req, Json::Value& json, Json::Value& journal,
                               HttpResponse& refusal)
{
    std::string body = req.body;
    // Unpacking comes before the look at the method, so a body that can't be unpacked is refused
    // on any request that declares it as gzip.
    if (lower(req.header("Content-Encoding")) == "gzip")
    {
        std::string plain;
        if (!gunzip(body, plain))
        {
            refusal = errorResponse(400, "Base.1.8.MalformedJSON",
                                    "The compressed request body could not be read.");
            return false;
        }
        body = plain;
        journal["Unzipped"] = true;
    }
    // Other methods need no body; json then stays null.
    if (req.method != "POST" && req.method != "PATCH" && req.method != "PUT")
        return true;
    std::string ct = lower(req.header("Content-Type"));
    // A missing Content-Type is accepted, and searching within the text allows for additions such
    // as "; charset=utf-8".
    if (!ct.empty() && ct.find("application/json") == std::string::npos)
    {
        refusal =
            errorResponse(415, "Base.1.8.UnsupportedMediaType", "The content type is not supported.", {ct});
        return false;
    }
    // Only an object will do, because the code that follows looks members up by name, which
    // JsonCpp doesn't allow on an array or a string.
    if (body.empty() || !parseJson(body, json) || !json.isObject())
    {
        refusal =
            errorResponse(400, "Base.1.8.MalformedJSON", "The request body is not a valid JSON object.");
        return false;
    }
    return true;
}

HttpResponse CRedfishService::serve(const HttpRequest& req, Transport transport, Json::Value& journal)
{
    std::string n = normalize(req.path);
    if (n != kSessionsPath && n.rfind(kSessionsPath, 0) == 0)
        journal["Session"] = true;
    // Has to come before authenticate(), or a session that has timed out could still be used, and
    // so revived, by this request.
    expireSessions();

    std::string odataVersion = trim(req.header("OData-Version"));
    if (!odataVersion.empty() && odataVersion != "4.0")
        return errorResponse(412, "Base.1.8.PreconditionFailed",
                             "The OData-Version requested is not supported.", {odataVersion});

    bool read = req.method == "GET" || req.method == "HEAD";
    // The older session collection path takes logins as well.
    bool isLogin = req.method == "POST" && (n == kSessionsPath || n == kOldSessionsPath);
    // What a client may read before it logs in: the version list, the service root and the two
    // documents that describe the service.
    bool isOpen = read && (n == "/redfish" || n == kServiceRoot || n == kODataPath || n == kMetadataPath);
    Caller caller = authenticate(req, transport);
    if (!isLogin && !isOpen && !caller.known)
        return unauthorized();

    Json::Value json;
    HttpResponse refusal;
    if (!readBody(req, json, journal, refusal))
        return refusal;
    // A login is answered before any check of privileges, because the caller has none yet.
    if (isLogin)
        return postSession(req, json);

    Resource* r = find(req.path);
    // Every bit that required() asks for must be set, hence the comparison with the whole mask and
    // not just with zero.
    bool privileged = isOpen || (caller.privileges & required(req, n)) == required(req, n);
    // The agent's pages exist while a provider is registered; one never written answers 204.
    if (under(n, kAgentPages))
    {
        // Applies to writes as well: without a provider the pages can be neither read nor created.
        if (!providerRegistered())
            return missingAt(req.path);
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
            return missingAt(req.path);
        if (!privileged)
            return insufficient();
        Query query = parseQuery(req.query);
        // A status other than 0 means that the query was refused, and it becomes the status of the
        // answer.
        if (query.status)
            return errorResponse(query.status, query.messageId, query.message, query.args);
        return resourceResponse(*r, 200, &query);
    }
    if (req.method == "PATCH" || req.method == "PUT")
        return serveWrite(req, n, r, json, privileged);
    if (req.method == "POST")
        return servePost(req, n, r, json, privileged);
    if (req.method == "DELETE")
        return serveDelete(req, n, r, caller, privileged);
    if (r)
        return notAllowed(n, req.method);
    return errorResponse(405, "Base.1.8.OperationNotAllowed", "The method is not allowed.", {req.method});
}

bool CRedfishService::allows(const std::string& normalized, const char* method) const
{
    // A separator is put on both ends so that only whole names match: "GET, HEAD, PATCH" is
    // searched as ", GET, HEAD, PATCH," for ", PATCH,".
    return (", " + allowFor(normalized) + ",").find(std::string(", ") + method + ",") != std::string::npos;
}

// PATCH needs a resource that exists, while PUT replaces one or makes a new one. Both check in the
// same order, existence, method, privilege and then ETag, so a request with several things wrong
// gets the first of these answers.
HttpResponse CRedfishService::serveWrite(const HttpRequest& req, const std::string& n, Resource* r,
                                         Json::Value& json, bool privileged)
{
    if (req.method == "PATCH")
    {
        if (!r)
            return missingAt(req.path);
        if (!allows(n, "PATCH"))
            return notAllowed(n, req.method);
        if (!privileged)
            return insufficient();
        if (!ifMatchOk(req, *r))
            return staleAt(req.path);
        return patch(*r, n, json);
    }
    // Noted before put(), after which the resource exists in either case; it decides between 200
    // and 201.
    bool existed = r != nullptr;
    if (r && !allows(n, "PUT"))
        return notAllowed(n, req.method);
    // A page may be put where none is, but a collection's members are made by POST.
    if (!r && !putCreates(n) && parentCollection(n))
        return missingAt(req.path);
    if (!privileged)
        return insufficient();
    if (r && !ifMatchOk(req, *r))
        return staleAt(req.path);
    // An existing resource keeps the spelling of its path whatever the request used. The manager's
    // pages are stored without setting their "@odata.id".
    put(r ? r->path : req.path, json, under(n, kManagerPages));
    if (!existed)
    {
        linkIntoParent(req.path);
        // The mark is what later allows DELETE on the new resource; the link above needs the
        // resource already stored by put().
        find(req.path)->created = true;
    }
    return resourceResponse(*find(req.path), existed ? 200 : 201);
}

HttpResponse CRedfishService::servePost(const HttpRequest& req, const std::string& n, Resource* r,
                                        Json::Value& json, bool privileged)
{
    // Comes before the check for a resource, because the target of an action need not be in the
    // tree.
    if (n.find("/actions/") != std::string::npos)
    {
        if (!privileged)
            return insufficient();
        return action(req, json);
    }
    if (!r)
        return missingAt(req.path);
    if (!allows(n, "POST"))
        return notAllowed(n, req.method);
    if (!privileged)
        return insufficient();
    if (n == kAccountsPath)
        return postAccount(*r, json);
    std::string id = json["Id"].isString() ? json["Id"].asString() : std::string();
    std::string base = r->path;
    // A slash in the Id would put the resource below some other path, so such an Id is replaced by
    // a number just like a missing one. The lowest free number is taken: with 1 and 3 in use the
    // new one is 2.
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
    // Done before the answer is built, so that the client sees the resources the provider was
    // given.
    if (n == kProvidersPath)
        providerRegistered(*find(path));
    HttpResponse resp = resourceResponse(*find(path), 201);
    resp.headers.emplace_back("Location", path);
    return resp;
}

HttpResponse CRedfishService::serveDelete(const HttpRequest& req, const std::string& n, Resource* r,
                                          const Caller& caller, bool privileged)
{
    if (!r)
        return missingAt(req.path);
    if (!deletable(n))
        return notAllowed(n, req.method);
    // Sessions have a rule of their own: the general check of privileges applies only to the other
    // resources.
    bool isSession = n.rfind(std::string(kSessionsPath) + "/", 0) == 0;
    if (isSession)
    {
        // One's own session may always be ended; another's needs ConfigureUsers.
        bool own = !caller.token.empty() && m_tokens.count(caller.token) && m_tokens[caller.token].path == n;
        if (!own && !(caller.privileges & kPrivConfigureUsers))
            return insufficient();
    }
    else if (!privileged)
    {
        return insufficient();
    }
    if (!ifMatchOk(req, *r))
        return staleAt(req.path);
    // Tokens and logins that belong to the path go first, so that a deleted session or account can
    // no longer be used to authenticate.
    for (auto it = m_tokens.begin(); it != m_tokens.end();)
        it = it->second.path == n ? m_tokens.erase(it) : std::next(it);
    for (auto it = m_localAccounts.begin(); it != m_localAccounts.end();)
        it = it->second.path == n ? m_localAccounts.erase(it) : std::next(it);
    // From here on the parent no longer lists the resource, which the check for a last provider
    // below relies on. The loop that follows erases the entry r points to, so r must not be used
    // after it.
    unlinkFromParent(req.path);
    // Children go with their parent.
    for (auto it = m_tree.begin(); it != m_tree.end();)
        it = (it->first == n || it->first.rfind(n + "/", 0) == 0) ? m_tree.erase(it) : std::next(it);
    // With the last provider go the pages it wrote.
    if (under(n, kProvidersPath) && n != kProvidersPath && !providerRegistered())
        for (auto it = m_tree.begin(); it != m_tree.end();)
            it = under(it->first, kAgentPages) ? m_tree.erase(it) : std::next(it);
    // The resource is gone, so the answer is a plain message and not its body.
    return successMessage(200);
}

// Collects the JSON resources under their paths as written, with the clock filled in by served().
// XML documents are left out because they have no JSON body to show.
Json::Value CRedfishService::treeJson() const
{
    Json::Value root(Json::objectValue);
    for (const auto& kv : m_tree)
        if (kv.second.xml.empty())
            root[kv.second.path] = served(kv.second);
    return root;
}

} // namespace nimo
