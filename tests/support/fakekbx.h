// An in-process stand-in for the controller's health log, answering the
// health-log client's requests through its exchange hook.
#ifndef WYN_TEST_FAKEKBX_H
#define WYN_TEST_FAKEKBX_H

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
    uint32_t u32(size_t off) const;
    uint16_t u16(size_t off) const { return static_cast<uint16_t>(bytes[off] | (bytes[off + 1] << 8)); }
    uint32_t group() const { return u32(8); }
    uint32_t op() const { return u32(12); }
    std::string text(size_t off, size_t width) const;
    // Record bytes of a log-data request.
    std::vector<uint8_t> data() const;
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

    void install();
    static void uninstall() { blackbox_detail::SetExchangeHook(nullptr); }

    void queue(uint32_t group, uint32_t op, std::vector<int32_t> values)
    {
        results[group << 8 | op] = values;
    }

    std::vector<KbxRequest> ofOp(uint32_t op, uint32_t group = BLACKBOX_GROUP_FEEDER) const;

private:
    bool answer(const uint8_t* req, uint8_t* reply);
};

} // namespace rftest

#endif // WYN_TEST_FAKEKBX_H
