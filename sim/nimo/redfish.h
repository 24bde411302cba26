// The controller's Redfish service: HTTP/1.1 text in, HTTP/1.1 text out, over a
// resource tree in memory loaded from a seed folder.
#pragma once

#include <json/json.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nimo
{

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
    std::string text() const;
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

    // Accounts: user name -> password check.
    std::function<bool(const std::string&, const std::string&)> checkPassword;
    // A token that some other login (a channel session) vouches for.
    std::function<bool(const std::string&)> extraToken;
    // Requests over the tunnel without a token are accepted (the controller trusts the host).
    bool tunnelWithoutToken = true;
    // Refuse session logins (a test fault).
    std::function<bool()> refuseLogin;

    bool loadSeed(const std::string& dir, std::string& error);
    HttpResponse handle(const HttpRequest& req, Transport transport, Json::Value& journal);
    // A session for a login made elsewhere (a TLS client certificate).
    std::pair<std::string, std::string> createSession(const std::string& user);

    Json::Value treeJson() const;
    static std::string normalize(const std::string& path);

private:
    struct Resource
    {
        std::string path;
        Json::Value body;
    };
    Resource* find(const std::string& path);
    static std::string etagOf(const Resource& r);
    static bool ifMatchOk(const HttpRequest& req, const Resource& r);
    void put(const std::string& path, Json::Value body);
    // The collection holding a normalized path, or null.
    Resource* parentCollection(const std::string& normalized);
    void linkIntoParent(const std::string& path);
    void unlinkFromParent(const std::string& path);
    HttpResponse resourceResponse(const Resource& r, int status, bool expand);
    HttpResponse postSession(const HttpRequest& req, const Json::Value& body);
    HttpResponse action(const HttpRequest& req, const Json::Value& body);
    bool authorised(const HttpRequest& req, Transport transport) const;

    std::map<std::string, Resource> m_tree;      // by normalized path
    std::map<std::string, std::string> m_tokens; // token -> session path
    unsigned m_nextSession = 1;
};

} // namespace nimo
