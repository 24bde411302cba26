/*
 * Decides, after a request has been carried out, whether its reply is kept back. Both entry points
 * check the request against the spec and pass on to held(), which keeps the shared state: it waits
 * for the first match, lets a set number of replies through, then holds.
 */
#include "replyhold.h"

#include "redfish.h"

namespace nimo
{

bool CReplyHold::heldRedfish(const Json::Value& spec, const std::string& generation,
                             const std::string& method, const std::string& path)
{
    if (!armed(spec) || !spec["Path"].isString())
        return false;
    const Json::Value& m = spec["Method"];
    const bool matches =
        (!m.isString() || m.asString().empty() || m.asString() == method) &&
        CRedfishService::normalize(spec["Path"].asString()) == CRedfishService::normalize(path);
    // A request that does not match is passed on too: after the match, Redfish requests count
    // whatever their path.
    return held(spec, generation, matches);
}

bool CReplyHold::heldCommand(const Json::Value& spec, const std::string& generation, unsigned command)
{
    // Requests of other commands are neither counted nor held.
    if (!armed(spec) || !spec["Command"].isUInt() || spec["Command"].asUInt() != command)
        return false;
    return held(spec, generation, true);
}

bool CReplyHold::held(const Json::Value& spec, const std::string& generation, bool matches)
{
    if (generation != m_generation)
    {
        m_generation = generation;
        m_passed = false;
        m_answered = 0;
    }
    if (!m_passed)
    {
        m_passed = matches;
        return false; // the matching request itself is answered
    }
    const Json::Value& after = spec["After"];
    // With After 2, the two replies following the match go out and the third is held.
    if (m_answered < (after.isIntegral() ? after.asInt64() : 0))
    {
        ++m_answered;
        return false;
    }
    return true;
}

} // namespace nimo
