// The fault switches of faults.json as the controller reads them: a switch whose value is not of
// the form its table row gives would make the readers of that switch fail (JsonCpp throws on a
// text read as a number), so it is refused as a whole, named, and the others still apply.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace nimo
{

// Removes from faults every known switch it cannot use and returns one line for each, naming the
// switch and what is wrong. Unknown members are left as they are.
std::vector<std::string> dropUnusableFaults(Json::Value& faults);

} // namespace nimo
