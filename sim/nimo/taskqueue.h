#pragma once

// The controller's update task queue as other parties move it: a test scripts
// what the firmware or the controller does to an item between the agent's
// reads (faults.json "TaskQueueScript").

#include "redfish.h"

#include <json/json.h>

#include <map>
#include <string>

namespace nimo
{

class CTaskQueueScript
{
public:
    // Before a request is answered: each entry {"Path", "AfterGets", "Set" | "Remove"} acts once, on
    // the GET of its item that follows AfterGets (default 0) earlier GETs of that item, so the agent
    // reads the changed item. "Set" merges members into the item; "Remove" takes it out of the queue
    // (later reads answer 404). Returns the entries that acted, for the journal.
    Json::Value beforeRequest(const Json::Value& script, CRedfishService& service, const HttpRequest& req);

private:
    std::map<std::string, int> m_gets;  // normalized item path -> GETs seen
    std::map<std::string, bool> m_done; // entry key -> acted
};

} // namespace nimo
