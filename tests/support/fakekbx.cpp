#include "fakekbx.h"

namespace rftest
{

uint32_t KbxRequest::u32(size_t off) const
{
    uint32_t v = 0;
    if (off + 4 <= bytes.size())
        std::memcpy(&v, bytes.data() + off, 4);
    return v;
}

std::string KbxRequest::text(size_t off, size_t width) const
{
    std::string s;
    for (size_t i = 0; i < width && bytes[off + i]; ++i)
        s += static_cast<char>(bytes[off + i]);
    return s;
}

std::vector<uint8_t> KbxRequest::data() const
{
    uint32_t size = u32(20);
    return std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 32 + size);
}

void FakeKbx::install()
{
    blackbox_detail::SetExchangeHook([this](const uint8_t* req, uint8_t* reply)
                                     { return answer(req, reply); });
}

std::vector<KbxRequest> FakeKbx::ofOp(uint32_t op, uint32_t group) const
{
    std::vector<KbxRequest> out;
    for (const KbxRequest& r : requests)
        if (r.op() == op && r.group() == group)
            out.push_back(r);
    return out;
}

bool FakeKbx::answer(const uint8_t* req, uint8_t* reply)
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

} // namespace rftest
