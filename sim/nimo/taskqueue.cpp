/*
 * Plays scripted changes to resources just before a GET of them is answered, counting GETs per
 * path and remembering which entries have acted.
 */
#include "taskqueue.h"

namespace nimo
{

Json::Value CTaskQueueScript::beforeRequest(const Json::Value& script, CRedfishService& service,
                                            const HttpRequest& req)
{
    Json::Value acted(Json::arrayValue);
    if (!script.isArray() || req.method != "GET")
        return acted;
    const std::string path = CRedfishService::normalize(req.path);
    // seen is the count before this GET, so AfterGets 2 acts on the third.
    int seen = m_gets[path]++;
    for (Json::ArrayIndex i = 0; i < script.size(); ++i)
    {
        const Json::Value& entry = script[i];
        if (!entry.isObject() || CRedfishService::normalize(entry.get("Path", "").asString()) != path)
            continue;
        // The index keeps several entries for one path apart, so each acts once.
        const std::string key = path + "#" + std::to_string(i);
        if (m_done[key] || seen < entry.get("AfterGets", 0).asInt())
            continue;
        m_done[key] = true;
        if (entry.get("Remove", false).asBool())
            service.removeResource(path);
        else if (entry["Set"].isObject())
            service.mergeResource(path, entry["Set"]);
        acted.append(entry);
    }
    return acted;
}

} // namespace nimo
