// The controller's Redfish service: HTTP/1.1 text in, HTTP/1.1 text out, over a
// resource tree in memory loaded from a seed folder.
#pragma once

#include "resourcekinds.h"

#include <json/json.h>

#include <chrono>
#include <cstdint>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nimo
{

class CVirtualMedia;

struct HttpRequest
{
    std::string method, target, path, query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;
};

struct HttpResponse
{
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool headOnly = false; // a HEAD reply: the GET's headers and length, no body
    std::string text() const;
};

// Privilege bits of an account (the standard Redfish privileges).
enum Privilege : uint32_t
{
    kPrivLogin = 1u << 0,
    kPrivConfigureSelf = 1u << 1,
    kPrivConfigureComponents = 1u << 2,
    kPrivConfigureManager = 1u << 3,
    kPrivConfigureUsers = 1u << 4,
    kPrivAll = 0x7FFFFFFFu,
};

bool parseHttpRequest(const std::string& text, HttpRequest& req, std::string& error);
std::string reasonPhrase(int status);
// An error reply with one "@Message.ExtendedInfo" entry.
HttpResponse errorResponse(int status, const std::string& messageId, const std::string& message,
                           const std::vector<std::string>& args = {});

class CRedfishService
{
public:
    enum class Transport
    {
        Tunnel,
        Https
    };

    // Accounts: user name and password -> their privilege bits.
    std::function<bool(const std::string&, const std::string&, uint32_t&)> checkPassword;
    // A token that some other login (a channel session) vouches for, with its privileges.
    std::function<bool(const std::string&, uint32_t&)> extraToken;
    // Requests over the tunnel without a token are accepted (the controller trusts the host).
    bool tunnelWithoutToken = true;
    // Refuse session logins (a test fault).
    std::function<bool()> refuseLogin;
    // Virtual media inserts answer the controller's "too many connections" refusal (a test fault).
    std::function<bool()> mediaBusy;
    // Virtual media inserts fail on the controller's side (a test fault).
    std::function<bool()> mediaFails;
    // While true, If-Match is compared as text with the weak ETag as it was issued
    // (W/"<tag>"): the tag alone or quoted without the prefix no longer matches.
    std::function<bool()> weakETagsAsIssued;
    // The drives an insert fills (fetch and present the image); none: only the resource changes.
    CVirtualMedia* media = nullptr;
    // The controller's clock runs this many seconds off the host's.
    int64_t clockOffsetSeconds = 0;

    bool loadSeed(const std::string& dir, std::string& error);
    HttpResponse handle(const HttpRequest& req, Transport transport, Json::Value& journal);
    // A session for a login made elsewhere (a TLS client certificate).
    std::pair<std::string, std::string> createSession(const std::string& user,
                                                      uint32_t privileges = kPrivAll);

    // A test's stand-in for another party: merge members into a resource, or take one out of the
    // tree and its collection. False when there is no such resource.
    bool mergeResource(const std::string& path, const Json::Value& members);
    bool removeResource(const std::string& path);

    // The controller's own accounts, listed under the AccountService (when the seed has one)
    // with the predefined role their privileges match.
    void listAccounts(const std::vector<std::pair<std::string, uint32_t>>& accounts);

    Json::Value treeJson() const;
    static std::string normalize(const std::string& path);

private:
    struct Resource
    {
        std::string path;
        Json::Value body;
        bool created = false;   // made by a client: it may delete it again
        bool asWritten = false; // served exactly as stored, no "@odata.id" added
        std::string xml;        // an XML document (the "$metadata") instead of JSON
        bool plain = false;     // a file of the seed served as it is (a registry, a schema file)
        bool built = false;     // an OData document the service built from the seed
        uint64_t writes = 0;    // every write changes the ETag, also one with the same content
    };
    struct Session
    {
        std::string path; // normalized
        std::string user;
        uint32_t privileges = 0;
        std::chrono::steady_clock::time_point lastUse;
    };
    // Who sent a request: an unauthenticated one has no privileges.
    // What a resource allows besides GET and HEAD.
    struct Methods
    {
        bool post = false, patch = false, put = false, del = false;
    };
    // An account made through the AccountService: its password stays here, never in the tree.
    struct LocalAccount
    {
        std::string password, path; // path normalized
    };
    struct Caller
    {
        bool known = false;
        uint32_t privileges = 0;
        std::string token; // the session's, when it came with one
    };
    Resource* find(const std::string& path);
    static std::string etagOf(const Resource& r);
    bool ifMatchOk(const HttpRequest& req, const Resource& r) const;
    void put(const std::string& path, Json::Value body, bool asWritten = false);
    Methods methodsFor(const std::string& normalized) const;
    std::string allowFor(const std::string& normalized) const;
    bool deletable(const std::string& normalized) const;
    HttpResponse notAllowed(const std::string& normalized, const std::string& method) const;
    void expireSessions();
    void removeSession(const std::string& sessionPath);
    uint32_t required(const HttpRequest& req, const std::string& normalized) const;
    // The collection holding a normalized path, or null.
    Resource* parentCollection(const std::string& normalized);
    void linkIntoParent(const std::string& path);
    void unlinkFromParent(const std::string& path);
    HttpResponse resourceResponse(const Resource& r, int status, const Query* query = nullptr);
    HttpResponse serve(const HttpRequest& req, Transport transport, Json::Value& journal);
    bool readBody(const HttpRequest& req, Json::Value& json, Json::Value& journal, HttpResponse& refusal);
    bool allows(const std::string& normalized, const char* method) const;
    // The writes of serve(): PATCH and PUT, POST, DELETE (n is the normalized path).
    HttpResponse serveWrite(const HttpRequest& req, const std::string& n, Resource* r, Json::Value& json,
                            bool privileged);
    HttpResponse servePost(const HttpRequest& req, const std::string& n, Resource* r, Json::Value& json,
                           bool privileged);
    HttpResponse serveDelete(const HttpRequest& req, const std::string& n, Resource* r, const Caller& caller,
                             bool privileged);
    HttpResponse patch(Resource& r, const std::string& normalized, Json::Value& body);
    HttpResponse postSession(const HttpRequest& req, const Json::Value& body);
    HttpResponse postAccount(Resource& accounts, const Json::Value& body);
    // Applies the account members that live outside the tree (password, user name); an error
    // reply when a value cannot be taken.
    bool accountPatch(Resource& account, Json::Value& applied, HttpResponse& failure);
    bool passwordOk(const std::string& user, const std::string& password, uint32_t& privileges);
    std::string roleFor(uint32_t privileges) const;
    // "$metadata" and the OData service document, unless the seed has its own.
    void buildODataDocuments();
    HttpResponse action(const HttpRequest& req, const Json::Value& body);
    Caller authenticate(const HttpRequest& req, Transport transport);
    bool providerRegistered() const;
    void providerRegistered(Resource& provider);
    HttpResponse virtualMediaPatch(Resource& device, const Json::Value& body);
    // Fetches and presents an image being inserted; false with the reply when that fails.
    bool insertMedia(const Resource& device, const std::string& image, HttpResponse& failure);
    void ejectMedia(const Resource& device);
    std::string clockText() const;
    // A copy of the body as served: live members (the clock) filled in.
    Json::Value served(const Resource& r) const;

    std::map<std::string, Resource> m_tree;              // by normalized path
    std::map<std::string, Session> m_tokens;             // token -> session
    std::map<std::string, LocalAccount> m_localAccounts; // user name -> account
    std::vector<std::string> m_controllerUsers;
    std::map<std::string, std::string> m_localSchemas; // namespace -> the seed's schema file
    unsigned m_nextSession = 1;
    Json::Value* m_journal = nullptr; // the entry of the request being handled
};

} // namespace nimo
