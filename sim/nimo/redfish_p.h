// What the parts of CRedfishService (redfish*.cpp) share: text helpers, the paths the service
// gives a meaning, and common replies.
#pragma once

#include "redfish.h"

#include <json/json.h>

#include <cctype>
#include <memory>
#include <string>

namespace nimo
{

inline constexpr const char* kServiceRoot = "/redfish/v1";
inline constexpr const char* kSessionsPath = "/redfish/v1/sessionservice/sessions";
inline constexpr const char* kOldSessionsPath = "/redfish/v1/sessions";
inline constexpr const char* kAccountServicePath = "/redfish/v1/accountservice";
inline constexpr const char* kAccountsPath = "/redfish/v1/accountservice/accounts";
inline constexpr const char* kRolesPath = "/redfish/v1/accountservice/roles";
inline constexpr const char* kProvidersPath = "/redfish/v1/providers";
inline constexpr const char* kTaskQueuePath = "/redfish/v1/updateservice/updatetaskqueue";
inline constexpr const char* kRepositoryPath = "/redfish/v1/updateservice/componentrepository";
inline constexpr const char* kTasksPath = "/redfish/v1/taskservice/tasks";
inline constexpr const char* kMetadataPath = "/redfish/v1/$metadata";
inline constexpr const char* kODataPath = "/redfish/v1/odata";
// The agent's schema and registry uploads land in these, each file a page it puts.
inline constexpr const char* kSchemaStore = "/redfish/v1/schemastore";
inline constexpr const char* kRegistryStore = "/redfish/v1/registrystore";
// The agent's pages, served while a provider is registered, and the manager's request pages,
// served exactly as written.
inline constexpr const char* kAgentPages = "/redfish/v1/systems/1/cvnwyn";
inline constexpr const char* kManagerPages = "/redfish/v1/systems/1/cvnserversettings";
inline constexpr const char* kDateTimePath = "/redfish/v1/managers/1/datetime";
inline constexpr const char* kSessionType = "#Session.v1_3_0.Session";
inline constexpr const char* kTaskType = "#Task.v1_4_3.Task";
inline constexpr const char* kAccountType = "#ManagerAccount.v1_3_0.ManagerAccount";
inline constexpr const char* kMediaBusyText = "Maximum number of connections are already established.";

inline std::string lower(std::string s)
{
    for (auto& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A member looked up without adding it: operator[] on a non-const value inserts a null.
inline const Json::Value& cget(const Json::Value& v, const char* name)
{
    return v[name];
}

inline std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// A body nested past the reader's depth limit makes it throw: that is a parse error too.
inline bool parseJson(const std::string& text, Json::Value& out)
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

inline bool under(const std::string& normalized, const std::string& prefix)
{
    return normalized == prefix || normalized.rfind(prefix + "/", 0) == 0;
}

// RFC 7386 merge: objects merge member by member, null removes a member.
inline void mergePatch(Json::Value& target, const Json::Value& patch)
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

inline HttpResponse unauthorized()
{
    HttpResponse r = errorResponse(401, "Base.1.8.NoValidSession", "There is no valid session established.");
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"nimo-sim\"");
    return r;
}

inline HttpResponse insufficient()
{
    return errorResponse(403, "Base.1.8.InsufficientPrivilege",
                         "There are insufficient privileges for the account or credentials associated with "
                         "the current session to perform the requested operation.");
}

inline HttpResponse successMessage(int status)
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

} // namespace nimo
