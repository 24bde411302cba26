// CRedfishService: who sends a request (tokens, Basic, sessions) and the accounts.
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

// Works out which caller a request stands for and keeps the login sessions and user accounts
// behind that. authenticate looks at the session token first, then at Basic credentials, then at
// the tunnel's own rule, while postSession checks a password through passwordOk and has
// createSession issue a token. An account made here lives in two places: its resource in m_tree,
// and its password in m_localAccounts under the user name, tied together by the normalized
// resource path. accountPatch must therefore keep both in step on a rename. Accounts from
// listAccounts have only the resource and a name in m_controllerUsers; their passwords are judged
// by the checkPassword callback.
static bool decodeBasic(const std::string& header, std::string& user, std::string& password)
{
    if (header.size() < 7 || lower(header.substr(0, 6)) != "basic ")
        return false;
    std::string b64 = trim(header.substr(6));
    // EVP_DecodeBlock takes groups of four characters, so other lengths are refused first; the
    // upper limit also bounds the buffer below.
    if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 4096)
        return false;
    std::string out(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    if (n < 0)
        return false;
    size_t len = size_t(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each
    // trailing '='. "YTpiYw==" decodes to 6 bytes, and its two '=' bring that down to 4, "a:bc".
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && len > 0; --i)
        --len;
    out.resize(len);
    // The split is at the first colon, so a password may contain colons but a user name can't.
    size_t colon = out.find(':');
    if (colon == std::string::npos)
        return false;
    user = out.substr(0, colon);
    password = out.substr(colon + 1);
    // Wipes the decoded credentials; the caller has to wipe its own copy of the password, as
    // authenticate does.
    OPENSSL_cleanse(&out[0], out.size());
    return true;
}

CRedfishService::Caller CRedfishService::authenticate(const HttpRequest& req, Transport transport)
{
    Caller c;
    std::string token = req.header("X-Auth-Token");
    // A token that is present settles the matter: if it is unknown, the caller stays unknown, and
    // neither Basic credentials nor the tunnel rule is tried.
    if (!token.empty())
    {
        auto it = m_tokens.find(token);
        if (it != m_tokens.end())
        {
            it->second.lastUse = std::chrono::steady_clock::now();
            c.known = true;
            // The privileges are those stored when the session was created, not looked up from the
            // account's role again.
            c.privileges = it->second.privileges;
            c.token = token;
            return c;
        }
        uint32_t priv = 0;
        // Only the tunnel may use tokens that extraToken vouches for. Such a caller gets no
        // c.token, since there is no entry in m_tokens behind it.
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
        // refuseLogin is asked first, so while it refuses, no password is compared at all. Either
        // failure leaves the caller unknown and still returns below, without reaching the tunnel
        // rule.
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
    // m_tree is keyed by normalized path, and put has to come first so that this marks the new
    // resource rather than an entry made by operator[].
    m_tree[normalize(path)].created = true;
    // The session record holds the normalized path, the key form of the tree, while the caller
    // gets the path as spelled for the Location header.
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
    // The order matters: passwordOk fills priv, so the kPrivLogin test has to follow it. A refused
    // login, a wrong password and a missing login privilege all get the same 401.
    if ((refuseLogin && refuseLogin()) || !passwordOk(user, body["Password"].asString(), priv) ||
        !(priv & kPrivLogin))
        return unauthorized();
    auto s = createSession(user, priv);
    HttpResponse r = resourceResponse(*find(s.second), 201);
    r.headers.emplace_back("X-Auth-Token", s.first);
    r.headers.emplace_back("Location", s.second);
    return r;
}

// Checks a change to an account and prepares it, but leaves the merge into account.body to the
// caller. Each refusal comes before the first change to m_localAccounts, so a false return leaves
// the stored passwords as they were. On success applied has lost its Password and, if the role
// changes, gained the matching role link.
bool CRedfishService::accountPatch(Resource& account, Json::Value& applied, HttpResponse& failure)
{
    const std::string path = normalize(account.path);
    const std::string user = cget(account.body, "UserName").asString();
    auto self = m_localAccounts.find(user);
    const Json::Value& roleId = cget(applied, "RoleId");
    // The role id is appended to kRolesPath, so a slash in it could reach a resource below a role
    // instead of a role itself.
    if (applied.isMember("RoleId") &&
        (!roleId.isString() || roleId.asString().find('/') != std::string::npos ||
         !find(std::string(kRolesPath) + "/" + roleId.asString())))
    {
        failure = errorResponse(400, "Base.1.8.PropertyValueNotInList",
                                "The value for the property RoleId is not in the list of acceptable values.",
                                {compact(applied["RoleId"]), "RoleId"});
        return false;
    }
    // The first two names must hold strings and the other two booleans; members that are absent
    // are not checked.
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
        // Names have to be unique across both kinds of account, because passwordOk finds an
        // account by name alone.
        if (renamed.empty() || m_localAccounts.count(renamed) ||
            std::find(m_controllerUsers.begin(), m_controllerUsers.end(), renamed) != m_controllerUsers.end())
        {
            failure = errorResponse(409, "Base.1.8.ResourceAlreadyExists", "The user name is already in use.",
                                    {"ManagerAccount", "UserName", renamed});
            return false;
        }
        if (self != m_localAccounts.end())
        {
            // The password record moves to the new key, as a login under the new name would
            // otherwise find no entry. self is looked up again because the password step below
            // still uses it.
            m_localAccounts[renamed] = self->second;
            m_localAccounts.erase(self);
            self = m_localAccounts.find(renamed);
        }
    }
    if (applied.isMember("Password"))
    {
        // The path comparison makes sure the record belongs to this very resource and not just to
        // the same user name.
        if (self != m_localAccounts.end() && self->second.path == path)
            self->second.password = applied["Password"].asString();
        // Removed whether or not it was stored, since the caller merges applied into the body,
        // which clients can read.
        applied.removeMember("Password");
    }
    // The role was found above, so find can be dereferenced. The link takes the path the role
    // itself carries, not one built from the lower-case kRolesPath.
    if (applied.isMember("RoleId"))
        applied["Links"]["Role"]["@odata.id"] =
            find(std::string(kRolesPath) + "/" + applied["RoleId"].asString())->path;
    return true;
}

// Creates the resource with defaults, passes the remaining members through accountPatch for the
// same checks a change gets, and stores the password once those pass.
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
    // Only the first refused member is reported, even if there are several.
    if (!refused.empty())
        return errorResponse(400, refused[0].messageId, refusalMessage(refused[0])["Message"].asString(),
                             {refused[0].property});
    const std::string user = body["UserName"].asString();
    if (m_localAccounts.count(user) ||
        std::find(m_controllerUsers.begin(), m_controllerUsers.end(), user) != m_controllerUsers.end())
        return errorResponse(409, "Base.1.8.ResourceAlreadyExists", "The user name is already in use.",
                             {"ManagerAccount", "UserName", user});
    std::string id;
    // Takes the lowest free number: with 1, 2 and 4 in use, the new account becomes 3.
    for (unsigned i = 1; id.empty(); ++i)
        if (!find(accounts.path + "/" + std::to_string(i)))
            id = std::to_string(i);
    const std::string path = accounts.path + "/" + id;
    Json::Value account;
    account["@odata.type"] = kAccountType;
    account["Id"] = id;
    account["Name"] = "User Account";
    account["UserName"] = user;
    // These defaults hold only until taken is merged over them, so a request that names a role or
    // sets Enabled wins.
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
    // accountPatch reads the user name from the resource, which is why the resource already exists
    // here. It is erased again on refusal, and linkIntoParent runs only after success, so there is
    // no link to undo.
    if (!accountPatch(made, taken, failure))
    {
        m_tree.erase(normalize(path));
        return failure;
    }
    mergePatch(made.body, taken);
    made.created = true;
    linkIntoParent(path);
    // The password comes from the request body, since accountPatch has already removed it from
    // taken.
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
    // CRYPTO_memcmp needs equal lengths, so the sizes are compared first; its running time doesn't
    // depend on where the bytes differ.
    if (it == m_localAccounts.end() || it->second.password.size() != password.size() ||
        CRYPTO_memcmp(it->second.password.data(), password.data(), password.size()) != 0)
        return false;
    const Resource* account = find(it->second.path);
    // Only an explicit false or true blocks the login; a missing member reads as null and lets it
    // pass. An account whose resource is gone can't log in.
    if (!account || cget(account->body, "Enabled") == Json::Value(false) ||
        cget(account->body, "Locked") == Json::Value(true))
        return false;
    const Resource* role = find(std::string(kRolesPath) + "/" + cget(account->body, "RoleId").asString());
    // Privileges are worked out from the role at each login, so an edited role counts from the
    // next login on.
    privileges = role ? privilegeBits(cget(role->body, "AssignedPrivileges")) : 0;
    return true;
}

// The predefined role whose privileges an account's bits cover.
std::string CRedfishService::roleFor(uint32_t privileges) const
{
    // Runs from the widest role to the narrowest, so the first match is the best one. If a role
    // needs bits 0011, an account with 0111 covers it, but one with 0001 doesn't and moves on to
    // the next role.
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

// Adds a resource for each controller account and notes its name, so that postAccount and
// accountPatch refuse to give it to another account. No m_localAccounts entry is made.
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
        // Skips ids in use, including the one just put in the previous round: if 1 exists, two
        // accounts become 2 and 3.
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

} // namespace nimo
