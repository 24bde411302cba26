// An in-process stand-in for the controller's health log, answering the
// health-log client's requests through its exchange hook.
#pragma once

#include "blackbox.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rftest
{

struct KbxRequest
{
    std::vector<uint8_t> bytes;
    uint32_t u32(size_t off) const
    {
        uint32_t v = 0;
        if (off + 4 <= bytes.size())
            std::memcpy(&v, bytes.data() + off, 4);
        return v;
    }
    uint16_t u16(size_t off) const { return static_cast<uint16_t>(bytes[off] | (bytes[off + 1] << 8)); }
    uint32_t group() const { return u32(8); }
    uint32_t op() const { return u32(12); }
    std::string text(size_t off, size_t width) const
    {
        std::string s;
        for (size_t i = 0; i < width && bytes[off + i]; ++i)
            s += static_cast<char>(bytes[off + i]);
        return s;
    }
    // Record bytes of a log-data request.
    std::vector<uint8_t> data() const
    {
        uint32_t size = u32(20);
        return std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 32 + size);
    }
};

class FakeKbx
{
public:
    std::vector<KbxRequest> requests;
    bool reachable = true;
    int classNumber = 5;
    uint32_t handle = 0x1234;
    // Results to return, by (group << 8 | op), consumed one per request;
    // when empty the answer is 0.
    std::map<uint32_t, std::vector<int32_t>> results;
    // Extra reply fields by offset.
    std::map<size_t, uint32_t> replyFields;

    void install()
    {
        blackbox_detail::SetExchangeHook([this](const uint8_t* req, uint8_t* reply)
                                         { return answer(req, reply); });
    }
    static void uninstall() { blackbox_detail::SetExchangeHook(nullptr); }

    void queue(uint32_t group, uint32_t op, std::vector<int32_t> values)
    {
        results[group << 8 | op] = values;
    }

    std::vector<KbxRequest> ofOp(uint32_t op, uint32_t group = BLACKBOX_GROUP_FEEDER) const
    {
        std::vector<KbxRequest> out;
        for (const KbxRequest& r : requests)
            if (r.op() == op && r.group() == group)
                out.push_back(r);
        return out;
    }

private:
    bool answer(const uint8_t* req, uint8_t* reply)
    {
        KbxRequest r;
        r.bytes.assign(req, req + BLACKBOX_REQUEST_SIZE);
        requests.push_back(r);
        if (!reachable)
            return false;
        std::memset(reply, 0, BLACKBOX_REPLY_SIZE);
        std::memcpy(reply, req, 8);
        int32_t result = 0;
        auto it = results.find(r.group() << 8 | r.op());
        if (it != results.end() && !it->second.empty())
        {
            result = it->second.front();
            it->second.erase(it->second.begin());
        }
        else if (r.group() == BLACKBOX_GROUP_FEEDER && r.op() == BBOP_ALLOCATE_CLASS)
        {
            result = classNumber;
        }
        std::memcpy(reply + 8, &result, 4);
        if (r.group() == BLACKBOX_GROUP_FEEDER && r.op() == BBOP_REGISTER)
            std::memcpy(reply + 12, &handle, 4);
        for (const auto& f : replyFields)
            std::memcpy(reply + f.first, &f.second, 4);
        return true;
    }
};

} // namespace rftest
