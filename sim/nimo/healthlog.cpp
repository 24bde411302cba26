#include "healthlog.h"

namespace nimo
{

static void setResult(Bytes& reply, int32_t v)
{
    putU32(reply, 8, uint32_t(v));
}

void CHealthLog::handle(const Bytes& req, Bytes& reply, Json::Value& journal, bool& forgetFeeders)
{
    uint32_t group = getU32(req, 8), op = getU32(req, 12);
    journal["Group"] = group;
    journal["Operation"] = op;
    reply.assign(kReplyHealthLog, 0);
    if (group != 2)
    {
        // The remote file interface is not kept by this controller.
        setResult(reply, -1);
        return;
    }
    uint32_t handle = getU32(req, 16);
    auto feeder = m_feeders.find(handle);
    switch (op)
    {
    case 13:
    {
        std::string name = getText(req, 20, 32);
        journal["Class"] = name;
        if (name.empty())
        {
            setResult(reply, -1);
            break;
        }
        auto it = m_classes.find(name);
        uint32_t number = it != m_classes.end() ? it->second : uint32_t(m_classes.size() + 1);
        if (number > 255)
        {
            setResult(reply, -1);
            break;
        }
        m_classes[name] = number;
        setResult(reply, int32_t(number));
        break;
    }
    case 1:
    {
        Feeder f;
        f.name = getText(req, 16, 32);
        f.cls = getU32(req, 48);
        f.flags = getU32(req, 52);
        f.recordSize = getU32(req, 56);
        f.count = getU32(req, 60);
        journal["Feeder"] = f.name;
        bool known = false;
        for (const auto& c : m_classes)
            known = known || c.second == f.cls;
        if (f.name.empty() || !known || f.recordSize == 0)
        {
            setResult(reply, 2);
            break;
        }
        uint32_t h = m_nextHandle++;
        m_feeders[h] = f;
        setResult(reply, 0);
        putU32(reply, 12, h);
        break;
    }
    case 2:
        if (feeder == m_feeders.end())
        {
            setResult(reply, kInvalidHandle);
            break;
        }
        m_feeders.erase(feeder);
        setResult(reply, 0);
        break;
    case 3:
    {
        uint32_t code = getU32(req, 28);
        journal["Code"] = code;
        if (feeder == m_feeders.end())
            setResult(reply, kInvalidHandle);
        else if (code >= 256)
            setResult(reply, 2);
        else
        {
            feeder->second.code = code;
            setResult(reply, 0);
        }
        break;
    }
    case 4:
    {
        uint32_t what = getU32(req, 20), size = getU32(req, 24);
        journal["Describe"] = what;
        if (forgetFeeders && what == 3)
        {
            m_feeders.clear();
            forgetFeeders = false;
            setResult(reply, kInvalidHandle);
            break;
        }
        if (feeder == m_feeders.end())
        {
            setResult(reply, kInvalidHandle);
            break;
        }
        if (size == 0 || size % 96 || size > 960 || what < 1 || what > 3)
        {
            setResult(reply, 2);
            break;
        }
        for (uint32_t i = 0; i < size / 96; ++i)
        {
            Bytes d(req.begin() + 28 + i * 96, req.begin() + 28 + (i + 1) * 96);
            uint32_t cls = d[1], code = d[2];
            CodeInfo& ci = m_codes[{cls, code}];
            if (what == 2)
            {
                ci.descriptor = d;
                ci.fields.clear();
                journal["Description"] = getText(d, 8, 88);
            }
            else if (what == 3)
            {
                ci.fields[d[3]] = d;
                journal["Field"] = getText(d, 8, 88);
            }
        }
        setResult(reply, 0);
        break;
    }
    case 5:
    {
        if (feeder == m_feeders.end())
        {
            setResult(reply, kInvalidHandle);
            break;
        }
        uint32_t count = getU32(req, 24);
        if (count > 245)
        {
            setResult(reply, 2);
            break;
        }
        std::vector<uint32_t> f{getU32(req, 20)};
        for (uint32_t i = 0; i < count; ++i)
            f.push_back(getU32(req, 28 + 4 * i));
        feeder->second.filters.push_back(f);
        setResult(reply, 0);
        break;
    }
    case 6:
    case 7:
    case 8:
    case 9:
    case 11:
        logData(op, req, reply, journal);
        break;
    default:
        setResult(reply, -1);
    }
}

void CHealthLog::logData(uint32_t op, const Bytes& req, Bytes& reply, Json::Value& journal)
{
    auto feeder = m_feeders.find(getU32(req, 16));
    uint32_t size = getU32(req, 20);
    if (feeder == m_feeders.end())
    {
        setResult(reply, kInvalidHandle);
        return;
    }
    if (size > 976)
    {
        setResult(reply, 2);
        return;
    }
    Bytes data(req.begin() + 32, req.begin() + 32 + size);
    const Feeder& f = feeder->second;
    Json::Value rec;
    rec["Feeder"] = f.name;
    rec["Class"] = f.cls;
    rec["Code"] = f.code;
    rec["Operation"] = op;
    rec["Instance"] = getU32(req, 24);
    rec["Field"] = getU32(req, 28);
    rec["Size"] = size;
    auto ci = m_codes.find({f.cls, f.code});
    if (ci != m_codes.end() && !ci->second.descriptor.empty())
    {
        rec["Description"] = getText(ci->second.descriptor, 8, 88);
        rec["Severity"] = ci->second.descriptor[4] & 15;
    }
    rec["Fields"] = decodeRecord(f.cls, f.code, data);
    std::string hex = hexOf(data.data(), data.size());
    rec["Hex"] = hex;
    m_records.append(rec);
    journal["Code"] = f.code;
    journal["Size"] = size;
    setResult(reply, 0);
}

// Splits a record by the field descriptors of its code: fixed-size fields take their
// size, text fields run to their NUL.
Json::Value CHealthLog::decodeRecord(uint32_t cls, uint32_t code, const Bytes& data) const
{
    Json::Value out(Json::objectValue);
    auto ci = m_codes.find({cls, code});
    if (ci == m_codes.end())
        return out;
    size_t pos = 0;
    for (const auto& kv : ci->second.fields)
    {
        const Bytes& d = kv.second;
        std::string name = getText(d, 8, 88);
        uint32_t size = d[5];
        if (size)
        {
            Json::Value arr(Json::arrayValue);
            for (uint32_t i = 0; i < size && pos < data.size(); ++i)
                arr.append(data[pos++]);
            out[name] = arr;
        }
        else
        {
            std::string s;
            while (pos < data.size() && data[pos])
                s.push_back(char(data[pos++]));
            if (pos < data.size())
                ++pos;
            out[name] = s;
        }
    }
    return out;
}

Json::Value CHealthLog::toJson() const
{
    Json::Value root;
    Json::Value classes(Json::objectValue);
    for (const auto& c : m_classes)
        classes[c.first] = c.second;
    root["Classes"] = classes;
    Json::Value feeders(Json::arrayValue);
    for (const auto& kv : m_feeders)
    {
        Json::Value f;
        f["Handle"] = kv.first;
        f["Name"] = kv.second.name;
        f["Class"] = kv.second.cls;
        f["Flags"] = kv.second.flags;
        f["RecordSize"] = kv.second.recordSize;
        f["RecordCount"] = kv.second.count;
        f["Code"] = kv.second.code;
        feeders.append(f);
    }
    root["Feeders"] = feeders;
    Json::Value codes(Json::arrayValue);
    for (const auto& kv : m_codes)
    {
        Json::Value c;
        c["Class"] = kv.first.first;
        c["Code"] = kv.first.second;
        if (!kv.second.descriptor.empty())
        {
            c["Description"] = getText(kv.second.descriptor, 8, 88);
            c["Severity"] = kv.second.descriptor[4] & 15;
        }
        Json::Value fields(Json::arrayValue);
        for (const auto& f : kv.second.fields)
        {
            Json::Value fj;
            fj["Index"] = f.first;
            fj["Name"] = getText(f.second, 8, 88);
            fj["Type"] = f.second[4] >> 4;
            fj["Size"] = f.second[5];
            fields.append(fj);
        }
        c["Fields"] = fields;
        codes.append(c);
    }
    root["Codes"] = codes;
    root["Records"] = m_records;
    return root;
}

} // namespace nimo
