/*
 * Turns Redfish conventions into plain data: what a PATCH may change, what a read's query asks
 * for, and the OData documents that describe the tree. The functions keep no state between calls.
 * parseODataType() splits a type name into the schema and version that the metadata and schema
 * addresses are built from. A list in the form writableMembers() returns is what sortPatch()
 * divides a patch by, and refusalMessage() words each refusal. Query parsing reports a refusal
 * inside the Query itself, so status has to be checked before the other fields are used.
 */
#include "resourcekinds.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

namespace nimo
{

ODataType parseODataType(const Json::Value& resource)
{
    ODataType t;
    // The object test comes first because JsonCpp does not allow a lookup by name in a string,
    // number or array. A missing type, or one that is not text, gives an invalid ODataType.
    if (!resource.isObject() || !resource["@odata.type"].isString())
        return t;
    std::string s = resource["@odata.type"].asString();
    if (!s.empty() && s[0] == '#')
        s = s.substr(1);
    // In "Task.v1_4_3.Task" the dots are at 4 and 11, so the version is the six characters from 5.
    // With a single dot both positions are equal and the version stays empty. No dot, a leading
    // dot or a trailing one leaves the result invalid.
    size_t first = s.find('.'), last = s.rfind('.');
    if (first == std::string::npos || first == 0 || last + 1 >= s.size())
        return t;
    t.schema = s.substr(0, first);
    t.type = s.substr(last + 1);
    if (last > first)
        t.version = s.substr(first + 1, last - first - 1);
    return t;
}

// The pointer leads into a static map and stays valid while the program runs. Null and an empty
// list differ: with an empty list sortPatch() refuses every member that is not an "@odata."
// annotation.
const std::vector<std::string>* writableMembers(const std::string& schema)
{
    // Only what the service acts on or keeps; an empty list: nothing is writable.
    static const std::map<std::string, std::vector<std::string>> kWritable = {
        {"ServiceRoot", {}},
        {"ComputerSystem",
         {"AssetTag", "HostName", "IndicatorLED", "Boot/BootSourceOverrideEnabled",
          "Boot/BootSourceOverrideTarget", "Boot/BootSourceOverrideMode",
          "Boot/UefiTargetBootSourceOverride"}},
        {"Manager", {"DateTime", "DateTimeLocalOffset"}},
        {"SessionService", {"SessionTimeout", "ServiceEnabled"}},
        {"Session", {}},
        {"AccountService", {}},
        {"ManagerAccount", {"UserName", "Password", "RoleId", "Enabled", "Locked"}},
        {"Role", {"AssignedPrivileges", "OemPrivileges"}},
        // The agent's DVD insert carries its boot choice under "Oem".
        {"VirtualMedia",
         {"Image", "Inserted", "WriteProtected", "UserName", "Password", "TransferMethod",
          "TransferProtocolType", "Oem"}},
        {"UpdateService", {"ServiceEnabled"}},
        {"TaskService", {"ServiceEnabled"}},
        {"Task", {}},
        {"NimoDateTime", {"DateTime", "TimeZone"}},
        {"NimoSecurityService", {}},
        {"NimoCertAuth", {"CertificateLoginEnabled", "StrictCACModeEnabled", "CertificateMappings"}},
    };
    auto it = kWritable.find(schema);
    return it == kWritable.end() ? nullptr : &it->second;
}

// Walks the patch one level at a time, with prefix as the path so far. applied receives members
// under their plain names at this level, while refused collects full paths from all levels in one
// list.
static void sortMembers(const Json::Value& patch, const Json::Value& resource,
                        const std::vector<std::string>& writable, const std::string& prefix,
                        Json::Value& applied, std::vector<Refusal>& refused)
{
    for (const auto& name : patch.getMemberNames())
    {
        if (name.rfind("@odata.", 0) == 0)
            continue;
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        bool listed = false, inside = false;
        for (const auto& w : writable)
        {
            // Given "Boot/BootSourceOverrideMode" in the list, the path "Boot" is inside but not
            // listed. The slash added before comparing keeps a name that merely begins with the
            // same letters, such as "Boo", from counting as a parent.
            listed = listed || w == path;
            inside = inside || w.rfind(path + "/", 0) == 0;
        }
        const Json::Value& value = patch[name];
        if (listed)
        {
            // A listed member is taken whole, so nothing below it is checked: all that a client
            // puts under "Oem" of a VirtualMedia passes here.
            applied[name] = value;
            continue;
        }
        const bool held = resource.isObject() && resource.isMember(name);
        if (inside && value.isObject())
        {
            Json::Value part(Json::objectValue);
            // When the resource lacks this member, a null stands in for it. Names below it then
            // cannot count as held and are refused as unknown, unless another part of the test for
            // known applies. An object whose members were all refused or dropped is left out of
            // applied.
            sortMembers(value, held ? resource[name] : Json::Value(), writable, path, part, refused);
            if (!part.empty())
                applied[name] = part;
            continue;
        }
        // A parent of writable members that arrives as something other than an object, say "Boot"
        // with a string, also ends here. It counts as known through inside, so it is refused as
        // not writable.
        bool known =
            held || inside || (prefix.empty() && name == "Id") || name.find('@') != std::string::npos;
        refused.push_back({known ? "Base.1.8.PropertyNotWritable" : "Base.1.8.PropertyUnknown", path});
    }
}

void sortPatch(const Json::Value& patch, const Json::Value& resource,
               const std::vector<std::string>& writable, Json::Value& applied, std::vector<Refusal>& refused)
{
    // applied starts afresh as an object, so an empty patch still gives an object and not null.
    // refused is only added to; what the caller had in it remains.
    applied = Json::Value(Json::objectValue);
    sortMembers(patch, resource, writable, "", applied, refused);
}

Json::Value refusalMessage(const Refusal& r)
{
    Json::Value m;
    m["@odata.type"] = "#Message.v1_1_1.Message";
    m["MessageId"] = r.messageId;
    m["Message"] =
        r.messageId == "Base.1.8.PropertyUnknown"
            ? "The property " + r.property + " is not in the list of valid properties for the resource."
            : "The property " + r.property + " is a read only property and cannot be assigned a value.";
    m["MessageArgs"].append(r.property);
    // The path becomes a JSON pointer fragment: "Boot/BootSourceOverrideMode" is reported as
    // "#/Boot/BootSourceOverrideMode".
    m["RelatedProperties"].append("#/" + r.property);
    m["Severity"] = "Warning";
    m["Resolution"] =
        r.messageId == "Base.1.8.PropertyUnknown"
            ? "Remove the unknown property from the request body and resubmit the request if the "
              "operation failed."
            : "Remove the property from the request body and resubmit the request if the operation "
              "failed.";
    return m;
}

// Decodes one name or value of a query, with "+" as a space: "%24top" becomes "$top". A "%"
// without two hex digits after it is kept as it stands. The casts are needed because isxdigit() is
// undefined for negative char values.
static std::string percentDecode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
    {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        {
            out.push_back(char(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        }
        else
        {
            out.push_back(s[i] == '+' ? ' ' : s[i]);
        }
    }
    return out;
}

// A count: digits only. False with the refusal filled in otherwise.
static bool parseCount(const std::string& name, const std::string& value, long& out, Query& q)
{
    // strtol() alone would also take leading blanks, a sign or trailing text, so the characters
    // are checked first.
    const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    const bool negative =
        value.size() > 1 && value[0] == '-' && value.find_first_not_of("0123456789", 1) == std::string::npos;
    // strtol() sets errno on overflow but never clears it, hence the reset. A number too large for
    // a long then counts as out of range, as "-5" does, while "abc" or an empty value is a type
    // error. out is untouched on refusal, so the caller's default remains.
    errno = 0;
    long n = digits ? std::strtol(value.c_str(), nullptr, 10) : 0;
    if (digits && errno == 0)
    {
        out = n;
        return true;
    }
    q.status = 400;
    if (negative || digits)
    {
        q.messageId = "Base.1.8.QueryParameterOutOfRange";
        q.message = "The value " + value + " for the query parameter " + name + " is out of range 0 or more.";
        q.args = {value, name, "0 or more"};
    }
    else
    {
        q.messageId = "Base.1.8.QueryParameterValueTypeError";
        q.message = "The value " + value + " for the query parameter " + name +
                    " is of a different type than the parameter can accept.";
        q.args = {value, name};
    }
    return false;
}

// ".", "*" or "~", with "($levels=1)" at most: one level is expanded.
static bool parseExpand(const std::string& value, Query& q)
{
    // For "*($levels=1)" rest is "($levels=1)", 11 characters long. Taking off the 9 of the
    // opening and the closing bracket leaves "1". A value of one character has an empty rest and
    // needs no level.
    std::string rest = value.size() > 1 ? value.substr(1) : std::string();
    bool kind = !value.empty() && std::string(".*~").find(value[0]) != std::string::npos;
    const std::string open = "($levels=";
    if (kind && (rest.empty() || (rest.rfind(open, 0) == 0 && rest.back() == ')')))
    {
        if (rest.empty())
            return true;
        std::string levels = rest.substr(open.size(), rest.size() - open.size() - 1);
        long n = 0;
        Query inner;
        if (!parseCount("$levels", levels, n, inner))
        {
            // The refusal was built in a Query of its own and replaces q whole, including options
            // read before it.
            q = inner;
            return false;
        }
        if (n == 1)
            return true;
        q.status = 400;
        q.messageId = "Base.1.8.QueryParameterOutOfRange";
        q.message = "The value " + levels + " for the query parameter $levels is out of range 1.";
        q.args = {levels, "$levels", "1"};
        return false;
    }
    q.status = 400;
    q.messageId = "Base.1.8.QueryParameterValueTypeError";
    q.message = "The value " + value +
                " for the query parameter $expand is of a different type than the "
                "parameter can accept.";
    q.args = {value, "$expand"};
    return false;
}

Query parseQuery(const std::string& query)
{
    Query q;
    size_t pos = 0;
    // pos moves one past the end after the last item, which ends the loop. A trailing "&" gives
    // one more, empty item that is skipped.
    while (pos <= query.size() && !query.empty())
    {
        size_t amp = query.find('&', pos);
        std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        pos = amp == std::string::npos ? query.size() + 1 : amp + 1;
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        // Decoding comes after the split at "&" and "=", so an encoded "%26" or "%3D" in a value
        // does not cut it in two.
        std::string name = percentDecode(item.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : percentDecode(item.substr(eq + 1));
        if (name.empty() || name[0] != '$')
            continue;
        bool ok = true;
        // The first refusal ends the parsing, so later parameters cannot overwrite its message.
        // When "$top" or "$skip" is repeated, the last value counts.
        if (name == "$expand")
            ok = parseExpand(value, q), q.expand = q.expand || ok;
        else if (name == "$top")
            ok = parseCount(name, value, q.top, q);
        else if (name == "$skip")
            ok = parseCount(name, value, q.skip, q);
        else
        {
            q.status = 501;
            q.messageId = "Base.1.8.QueryNotSupported";
            q.message = "Querying is not supported by the implementation.";
            q.args = {};
            ok = false;
        }
        if (!ok)
            return q;
    }
    return q;
}

Json::Value serviceDocument(const Json::Value& serviceRoot)
{
    Json::Value doc;
    doc["@odata.context"] = "/redfish/v1/$metadata";
    // value refers to the array inside doc, so each append goes straight into the document.
    Json::Value& value = doc["value"] = Json::Value(Json::arrayValue);
    Json::Value service;
    service["name"] = "Service";
    service["kind"] = "Singleton";
    service["url"] = "/redfish/v1/";
    value.append(service);
    for (const auto& name : serviceRoot.getMemberNames())
    {
        const Json::Value& m = serviceRoot[name];
        // Plain values such as the root's name have no address of their own and are passed over.
        // An entry is made only for an object that carries its own "@odata.id".
        if (name == "Links" || name == "Oem" || !m.isObject() || !m["@odata.id"].isString())
            continue;
        Json::Value e;
        e["name"] = name;
        e["kind"] = "Singleton";
        e["url"] = m["@odata.id"];
        value.append(e);
    }
    return doc;
}

static const char* const kPublished = "http://redfish.dmtf.org/schemas/v1/";

std::string metadataDocument(const std::vector<ODataType>& types,
                             const std::map<std::string, std::string>& localSchemaFiles)
{
    // File -> namespaces it is asked for; the published files are named after their schema.
    std::map<std::string, std::set<std::string>> refs;
    std::string rootVersion;
    for (const auto& t : types)
    {
        // A Task of v1_4_3 adds both "Task" and "Task.v1_4_3" to its file. Schemas declared by the
        // same local file gather under one reference, and the sets drop duplicates and keep the
        // output in a fixed order.
        auto local = localSchemaFiles.find(t.schema);
        std::string file =
            local != localSchemaFiles.end() ? local->second : kPublished + t.schema + "_v1.xml";
        refs[file].insert(t.schema);
        if (!t.version.empty())
            refs[file].insert(t.versioned());
        if (t.schema == "ServiceRoot" && !t.version.empty())
            rootVersion = t.versioned();
    }
    // This reference is added whatever the types are; its namespace is the one given the alias
    // "Redfish" below.
    refs[std::string(kPublished) + "RedfishExtensions_v1.xml"].insert("RedfishExtensions.v1_0_0");
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<edmx:Edmx xmlns:edmx=\"http://docs.oasis-open.org/odata/ns/edmx\" Version=\"4.0\">\n";
    for (const auto& r : refs)
    {
        x += "  <edmx:Reference Uri=\"" + r.first + "\">\n";
        for (const auto& ns : r.second)
            x += "    <edmx:Include Namespace=\"" + ns + "\"" +
                 (ns == "RedfishExtensions.v1_0_0" ? " Alias=\"Redfish\"" : "") + "/>\n";
        x += "  </edmx:Reference>\n";
    }
    // The container extends the versioned service root, for example
    // "ServiceRoot.v1_5_0.ServiceContainer". Without a versioned ServiceRoot among the types,
    // "Extends" is left out.
    x += "  <edmx:DataServices>\n"
         "    <Schema xmlns=\"http://docs.oasis-open.org/odata/ns/edm\" Namespace=\"Service\">\n"
         "      <EntityContainer Name=\"Service\"" +
         (rootVersion.empty() ? std::string() : " Extends=\"" + rootVersion + ".ServiceContainer\"") +
         "/>\n"
         "    </Schema>\n"
         "  </edmx:DataServices>\n"
         "</edmx:Edmx>\n";
    return x;
}

std::vector<std::string> declaredNamespaces(const std::string& csdl)
{
    std::vector<std::string> out;
    const std::string key = "Namespace=\"";
    for (size_t pos = csdl.find("<Schema"); pos != std::string::npos; pos = csdl.find("<Schema", pos + 1))
    {
        // A Namespace found beyond the tag's closing ">" belongs to a later element, so this tag
        // is skipped. Only the double-quoted form of the attribute is recognized.
        size_t end = csdl.find('>', pos);
        size_t at = csdl.find(key, pos);
        if (at == std::string::npos || at > end)
            continue;
        at += key.size();
        out.push_back(csdl.substr(at, csdl.find('"', at) - at));
    }
    return out;
}

std::string describedBy(const ODataType& t, const std::map<std::string, std::string>& localSchemaFiles)
{
    // The lookup uses the bare schema name, so a local file serves every version of it. The
    // published name includes the version when there is one: "Task.v1_4_3.json".
    auto local = localSchemaFiles.find(t.schema);
    if (local != localSchemaFiles.end())
        return local->second;
    return kPublished + t.versioned() + ".json";
}

uint32_t privilegeBits(const Json::Value& assignedPrivileges)
{
    // "Login" with "ConfigureSelf" gives 1 | 2 = 3. All five add up to 31, which the return widens
    // to 0x7FFFFFFF. Unknown names and entries that are not strings add nothing, and an empty or
    // null list gives 0.
    static const std::map<std::string, uint32_t> kBits = {{"Login", 1u},
                                                          {"ConfigureSelf", 2u},
                                                          {"ConfigureComponents", 4u},
                                                          {"ConfigureManager", 8u},
                                                          {"ConfigureUsers", 16u}};
    uint32_t bits = 0;
    for (const auto& p : assignedPrivileges)
    {
        auto it = p.isString() ? kBits.find(p.asString()) : kBits.end();
        if (it != kBits.end())
            bits |= it->second;
    }
    // An account with every privilege the service knows is as the controller's own full account.
    return bits == 31u ? 0x7FFFFFFFu : bits;
}

} // namespace nimo
