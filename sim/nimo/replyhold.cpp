#include "replyhold.h"

#include "redfish.h"

namespace nimo
{

bool CReplyHold::held(const Json::Value& spec, const std::string& generation, const std::string& method,
                      const std::string& path)
{
    if (!armed(spec) || generation != m_generation)
    {
        m_generation = armed(spec) ? generation : std::string();
        m_passed = false;
        m_answered = 0;
    }
    if (!armed(spec))
        return false;
    if (!m_passed)
    {
        const Json::Value& m = spec["Method"];
        const Json::Value& p = spec["Path"];
        m_passed = (!m.isString() || m.asString().empty() || m.asString() == method) && p.isString() &&
                   CRedfishService::normalize(p.asString()) == CRedfishService::normalize(path);
        return false; // the matching request itself is answered
    }
    const Json::Value& after = spec["After"];
    if (m_answered < (after.isIntegral() ? after.asInt64() : 0))
    {
        ++m_answered;
        return false;
    }
    return true;
}

} // namespace nimo
