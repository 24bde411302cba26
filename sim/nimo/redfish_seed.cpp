// CRedfishService: the seed (a mockup folder) and the OData documents built from it.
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

} // namespace nimo
