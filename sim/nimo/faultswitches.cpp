/*
 * Checks fault switches against a table that pairs each known name with a function returning ""
 * for a usable value, or else the reason it is not. dropUnusableFaults walks that table rather
 * than the JSON, so a member without a row is not looked at. The checks are built from fits, which
 * judges one value, and checkObject, which judges the listed members of an object. The reason
 * grows on its way out until it names the switch, the list entry and the member. No value is
 * converted: it stays as it is, or its whole switch is removed.
 */
#include "faultswitches.h"

#include <functional>
#include <map>

namespace nimo
{
namespace
{

enum class Kind
{
    Text,
    Whole,  // a whole number
    Truth,  // true or false
    Object, // any object
    CountOrTruth
};

const char* kindName(Kind k)
{
    switch (k)
    {
    case Kind::Text:
        return "text";
    case Kind::Whole:
        return "a whole number";
    case Kind::Truth:
        return "true or false";
    case Kind::Object:
        return "an object";
    case Kind::CountOrTruth:
        return "a count or true/false";
    }
    return "";
}

bool fits(const Json::Value& v, Kind k)
{
    switch (k)
    {
    case Kind::Text:
        return v.isString();
    case Kind::Whole:
        // A real number without a fraction, such as 3.0, passes too, since isIntegral goes by the
        // value; a bool is ruled out so that true is not taken for 1.
        return v.isIntegral() && !v.isBool();
    case Kind::Truth:
        return v.isBool();
    case Kind::Object:
        return v.isObject();
    case Kind::CountOrTruth:
        return v.isBool() || (v.isIntegral());
    }
    return false;
}

using Members = std::map<std::string, Kind>;

// An object whose listed members, where present, are of their kinds; "" when it fits.
std::string checkObject(const Json::Value& v, const Members& members)
{
    if (!v.isObject())
        return "it is not an object";
    // Members are tried in name order and the first misfit ends the search, so one reason is given
    // even when several are wrong. Unlisted members pass. A listed member set to null counts as
    // present, so a null "Count" is refused.
    for (const auto& m : members)
        if (v.isMember(m.first) && !fits(v[m.first], m.second))
            return "its \"" + m.first + "\" is not " + kindName(m.second);
    return "";
}

// One object, or a list of such objects.
std::string checkObjectOrList(const Json::Value& v, const Members& members)
{
    if (!v.isArray())
        return checkObject(v, members);
    // Entries count from 0: [{"Ms": 5}, {"Ms": "x"}] for DelayReplies gives: its entry 1: its "Ms"
    // is not a whole number. An empty list passes.
    for (Json::ArrayIndex i = 0; i < v.size(); ++i)
    {
        const std::string why = checkObject(v[i], members);
        if (!why.empty())
            return "its entry " + std::to_string(i) + ": " + why;
    }
    return "";
}

// For switches that must be a list: a lone object, which checkObjectOrList by itself would take,
// is refused first.
std::string checkList(const Json::Value& v, const Members& members)
{
    if (!v.isArray())
        return "it is not a list";
    return checkObjectOrList(v, members);
}

using Check = std::function<std::string(const Json::Value&)>;

Check plain(Kind k)
{
    return [k](const Json::Value& v)
    { return fits(v, k) ? std::string() : std::string("it is not ") + kindName(k); };
}

// The tables are built on the first call and kept. The lambdas can name the Members tables without
// capturing them because those are static; as plain locals they would be gone when a check runs.
const std::map<std::string, Check>& checks()
{
    static const Members reply = {{"Status", Kind::Whole}, {"Body", Kind::Text},   {"Path", Kind::Text},
                                  {"Method", Kind::Text},  {"Count", Kind::Whole}, {"Skip", Kind::Whole}};
    static const Members broken = {{"Path", Kind::Text}, {"Method", Kind::Text}, {"Count", Kind::Whole}};
    static const Members delay = {{"Ms", Kind::Whole}, {"Command", Kind::Whole}, {"Count", Kind::Whole}};
    static const Members keyBusy = {{"Key", Kind::Text}, {"Count", Kind::Whole}};
    static const Members script = {
        {"Path", Kind::Text}, {"AfterGets", Kind::Whole}, {"Set", Kind::Object}, {"Remove", Kind::Truth}};
    static const Members hold = {
        {"Path", Kind::Text}, {"Method", Kind::Text}, {"Command", Kind::Whole}, {"After", Kind::Whole}};
    static const std::map<std::string, Check> table = {
        {"RefuseLogin", plain(Kind::CountOrTruth)},
        {"AccessDenied", plain(Kind::CountOrTruth)},
        {"DropReplies", plain(Kind::CountOrTruth)},
        {"CorruptTag", plain(Kind::CountOrTruth)},
        {"BusyWrites", plain(Kind::CountOrTruth)},
        {"BreakChannel", plain(Kind::CountOrTruth)},
        {"BlobBusy", plain(Kind::CountOrTruth)},
        {"ForgetFeeders", plain(Kind::CountOrTruth)},
        {"VirtualMediaBusy", plain(Kind::CountOrTruth)},
        {"VirtualMediaFails", plain(Kind::CountOrTruth)},
        {"VirtualMediaFetchFails", plain(Kind::CountOrTruth)},
        {"DelayMs", plain(Kind::Whole)},
        {"BreakAfter", plain(Kind::Whole)},
        {"VirtualMediaDelayMs", plain(Kind::Whole)},
        {"DelayReplies", [](const Json::Value& v) { return checkObjectOrList(v, delay); }},
        {"BlobKeyBusy", [](const Json::Value& v) { return checkObject(v, keyBusy); }},
        {"RedfishReply", [](const Json::Value& v) { return checkObject(v, reply); }},
        {"BrokenReplyHeader", [](const Json::Value& v) { return checkObject(v, broken); }},
        {"TaskQueueScript", [](const Json::Value& v) { return checkList(v, script); }},
        {"HoldReplies", [](const Json::Value& v) { return checkObject(v, hold); }},
    };
    return table;
}

} // namespace

std::vector<std::string> dropUnusableFaults(Json::Value& faults)
{
    std::vector<std::string> refused;
    if (!faults.isObject())
        return refused;
    for (const auto& row : checks())
    {
        // A switch set to null is the same as one not there.
        if (!faults.isMember(row.first) || faults[row.first].isNull())
            continue;
        const std::string why = row.second(faults[row.first]);
        if (why.empty())
            continue;
        refused.push_back("fault switch " + row.first + " is not used: " + why);
        // Removing here does not disturb the loop, which iterates over the table and not over
        // faults.
        faults.removeMember(row.first);
    }
    return refused;
}

} // namespace nimo
