#pragma once

// Replies held back from a chosen point of a client's run (faults.json "HoldReplies"): the test
// arms the hold before its client starts, and the client stops exactly there, waiting for a
// reply, until the test takes the switch away.

#include <json/json.h>

#include <cstdint>
#include <string>

namespace nimo
{

class CReplyHold
{
public:
    // spec is {"Path", "Method", "After"} or {"Command", "After"}. With "Path" it counts Redfish
    // requests, with "Command" channel requests of that command. Once the first such request at
    // Path (of Method, when given) or of the command has been answered, After (default 0) more
    // are answered as usual, and the replies to every one after those are held. generation
    // changes with faults.json; a new one starts the count over.

    // After a Redfish request was carried out: whether its reply is held.
    bool heldRedfish(const Json::Value& spec, const std::string& generation, const std::string& method,
                     const std::string& path);
    // After a channel request was carried out: whether its reply is held.
    bool heldCommand(const Json::Value& spec, const std::string& generation, unsigned command);
    // Whether the switch is set: replies already held wait while it is.
    static bool armed(const Json::Value& spec) { return spec.isObject(); }

private:
    bool held(const Json::Value& spec, const std::string& generation, bool matches);

    std::string m_generation;
    bool m_passed = false;  // the first matching request was answered
    int64_t m_answered = 0; // requests answered after it
};

} // namespace nimo
