// What the parts of CController (controller*.cpp) share.
#pragma once

#include "wire.h"

#include <json/json.h>

#include <string>

namespace nimo
{

// How much of each BLOB chunk the journal shows.
constexpr uint32_t kJournalData = 1024;

// Parses text as JSON; false (with the reason in errs) when it is none, also when it nests
// past the reader's depth limit.
bool parseJsonText(const std::string& text, Json::Value& out, std::string* errs = nullptr);

inline Bytes replyFor(const Bytes& req, size_t size)
{
    Bytes r(size, 0);
    putU16(r, kOffLength, uint16_t(size));
    putU16(r, kOffSequence, getU16(req, kOffSequence));
    putU16(r, kOffCommand, getU16(req, kOffCommand));
    r[kOffService] = packetService(req);
    r[kOffFlags] = req.size() > kOffFlags ? req[kOffFlags] : 0;
    return r;
}

inline Bytes errorReply(const Bytes& req, uint32_t code)
{
    Bytes r = replyFor(req, 12);
    putU16(r, kOffCommand, kCmdError);
    putU32(r, 8, code);
    return r;
}

} // namespace nimo
