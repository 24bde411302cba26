/*
 * Answers binary requests that carry a group and an operation, reading their fields at fixed
 * offsets and putting the result code at offset 8 of the reply. Group 1 is a small file store in
 * memory; group 2 holds classes, feeders, code descriptions and logged records. A client registers
 * a class, opens a feeder in it, describes codes and their fields, selects a code on the feeder
 * and then logs data, which is decoded with the descriptions known at that moment. Handles given
 * out in one reply are the keys of later requests. The maps are not locked here, so calls must not
 * overlap.
 */
#include "healthlog.h"

#include <iterator>

#include <unistd.h>

namespace nimo
{

// The sign survives as the two's complement bits: -1 goes out as 0xFFFFFFFF.
static void setResult(Bytes& reply, int32_t v)
{
    putU32(reply, 8, uint32_t(v));
}

void CHealthLog::handle(const Bytes& req, Bytes& reply, Json::Value& journal, bool& forgetFeeders)
{
    uint32_t group = getU32(req, 8), op = getU32(req, 12);
    journal["Group"] = group;
    journal["Operation"] = op;
    // The reply gets its full size, zeroed, before any handler runs, because the handlers write
    // into it by offset; what they leave alone reads as 0.
    reply.assign(kReplyHealthLog, 0);
    if (group == 1)
    {
        fileOp(op, req, reply, journal);
        return;
    }
    if (group != 2)
    {
        setResult(reply, -1);
        return;
    }
    uint32_t handle = getU32(req, 16);
    // Looked up for every operation, though 1 and 13 have no handle to give: operation 1 has its
    // feeder name at offset 16. The operations that use the result compare it with end() first.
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
        // A known name keeps its number and a new one gets the next: with two classes registered,
        // the third gets 3. This stays unique because no operation removes a class. Numbers stop
        // at 255, as a description entry holds its class in one byte.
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
        openFeeder(req, reply, journal);
        break;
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
        describe(feeder, req, reply, journal, forgetFeeders);
        break;
    case 5:
    {
        if (feeder == m_feeders.end())
        {
            setResult(reply, kInvalidHandle);
            break;
        }
        uint32_t count = getU32(req, 24);
        // 245 values of 4 bytes from offset 28 end at 28 + 980 = 1008, the size of a request.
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

// Registers a feeder (operation 1).
void CHealthLog::openFeeder(const Bytes& req, Bytes& reply, Json::Value& journal)
{
    Feeder f;
    f.name = getText(req, 16, 32);
    f.cls = getU32(req, 48);
    f.flags = getU32(req, 52);
    f.recordSize = getU32(req, 56);
    f.count = getU32(req, 60);
    journal["Feeder"] = f.name;
    // The class comes as its number while m_classes is keyed by name, so the values are searched.
    // A class must therefore be registered before a feeder can be opened in it.
    bool known = false;
    for (const auto& c : m_classes)
        known = known || c.second == f.cls;
    if (f.name.empty() || !known || f.recordSize == 0)
    {
        setResult(reply, 2);
        return;
    }
    // Handles count up from 0x100 and are not used again after a close, so an old handle does not
    // reach a newer feeder.
    uint32_t h = m_nextHandle++;
    m_feeders[h] = f;
    setResult(reply, 0);
    putU32(reply, 12, h);
}

// Takes code (2) or field (3) descriptions for a feeder (operation 4).
void CHealthLog::describe(std::map<uint32_t, Feeder>::iterator feeder, const Bytes& req, Bytes& reply,
                          Json::Value& journal, bool& forgetFeeders)
{
    uint32_t what = getU32(req, 20), size = getU32(req, 24);
    journal["Describe"] = what;
    // Tested before the handle, so even a request with an unknown one sets it off. Clearing the
    // map invalidates the iterator passed in, hence the return at once. The descriptions in
    // m_codes stay; the client has to open its feeders again and gets new handles.
    if (forgetFeeders && what == 3)
    {
        m_feeders.clear();
        forgetFeeders = false;
        setResult(reply, kInvalidHandle);
        return;
    }
    if (feeder == m_feeders.end())
    {
        setResult(reply, kInvalidHandle);
        return;
    }
    // One to ten whole entries of 96 bytes: ten end at 28 + 960 = 988, within the 1008 bytes of a
    // request.
    if (size == 0 || size % 96 || size > 960 || what < 1 || what > 3)
    {
        setResult(reply, 2);
        return;
    }
    for (uint32_t i = 0; i < size / 96; ++i)
    {
        Bytes d(req.begin() + 28 + i * 96, req.begin() + 28 + (i + 1) * 96);
        uint32_t cls = d[1], code = d[2];
        // Creates the entry when it is new, so fields may arrive for a code that has no descriptor
        // yet; readers of m_codes test for an empty descriptor.
        CodeInfo& ci = m_codes[{cls, code}];
        if (what == 2)
        {
            ci.descriptor = d;
            // A new description of a code starts its field list afresh, so the fields have to be
            // sent after it. A field sent again under the same index replaces the earlier one.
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
}

// Serves five operations alike; the number is only noted in the record. The code is the one last
// selected on the feeder, or 0 if none was.
void CHealthLog::logData(uint32_t op, const Bytes& req, Bytes& reply, Json::Value& journal)
{
    auto feeder = m_feeders.find(getU32(req, 16));
    uint32_t size = getU32(req, 20);
    if (feeder == m_feeders.end())
    {
        setResult(reply, kInvalidHandle);
        return;
    }
    // The data begins at offset 32, and 32 + 976 = 1008 is the end of the request; a larger size
    // would make the copy below run past it.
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
        // The low four bits of byte 4: 0x23 gives 3.
        rec["Severity"] = ci->second.descriptor[4] & 15;
    }
    rec["Fields"] = decodeRecord(f.cls, f.code, data);
    // The raw bytes are kept beside the decoded fields, so data that no field description covers
    // is still in the record.
    std::string hex = hexOf(data.data(), data.size());
    rec["Hex"] = hex;
    keepRecord(rec);
    journal["Code"] = f.code;
    journal["Size"] = size;
    setResult(reply, 0);
}

// Open files have their handle at offset 20 and folder listings at offset 80, in the reply that
// gives it out and in the requests that use it. Both kinds draw numbers from m_nextFile, so no
// number stands for a file and a listing at once. Closing a file drops only its handle; the
// content stays in m_files.
void CHealthLog::fileOp(uint32_t op, const Bytes& req, Bytes& reply, Json::Value& journal)
{
    int32_t handle = int32_t(getU32(req, 20));
    auto file = m_open.find(handle);
    switch (op)
    {
    case 1:
        openFile(req, reply, journal);
        break;
    case 2:
        setResult(reply, file == m_open.end() ? -1 : 0);
        if (file != m_open.end())
            m_open.erase(file);
        break;
    case 3:
        readOpen(file, req, reply);
        break;
    case 4:
        writeOpen(file, req, reply);
        break;
    case 5:
        seekOpen(file, req, reply);
        break;
    case 6:
    {
        std::string name = getText(req, 24, 32);
        journal["File"] = name;
        setResult(reply, m_files.erase(name) ? 0 : 2);
        break;
    }
    case 7:
    {
        int32_t h = m_nextFile++;
        m_dirs[h] = 0;
        setResult(reply, 0);
        putU32(reply, 80, uint32_t(h));
        break;
    }
    case 8:
        readFolder(req, reply);
        break;
    case 9:
        setResult(reply, m_dirs.erase(int32_t(getU32(req, 80))) ? 0 : -1);
        break;
    case 10:
        setResult(reply, 0);
        break;
    case 11:
    {
        auto it = m_files.find(getText(req, 24, 32));
        setResult(reply, it == m_files.end() ? 2 : 0);
        if (it != m_files.end())
            putU32(reply, 68, uint32_t(it->second.size()));
        break;
    }
    case 12:
    {
        auto d = m_dirs.find(int32_t(getU32(req, 80)));
        if (d != m_dirs.end())
            d->second = 0;
        setResult(reply, d == m_dirs.end() ? -1 : 0);
        break;
    }
    default:
        setResult(reply, -1);
    }
}

// Opens a file of the store (operation 1), with the modes "r", "w", "a" and "+".
void CHealthLog::openFile(const Bytes& req, Bytes& reply, Json::Value& journal)
{
    std::string name = getText(req, 24, 32), mode = getText(req, 60, 8);
    journal["File"] = name;
    journal["Mode"] = mode;
    if (name.empty() || mode.empty() || std::string("rwa").find(mode[0]) == std::string::npos)
    {
        setResult(reply, 22);
        return;
    }
    if (mode[0] == 'r' && !m_files.count(name))
    {
        setResult(reply, 2);
        return;
    }
    // "w" empties the file or creates it. In the other branch the bare lookup creates a missing
    // file for "a"; for "r" the file is known to exist by now.
    if (mode[0] == 'w')
        m_files[name].clear();
    else
        m_files[name];
    OpenFile f;
    f.name = name;
    // Only a plain "r" refuses writes; "r+" allows them.
    f.write = mode[0] != 'r' || mode.find('+') != std::string::npos;
    f.append = mode[0] == 'a';
    int32_t h = m_nextFile++;
    m_open[h] = f;
    setResult(reply, 0);
    putU32(reply, 20, uint32_t(h));
}

// Reads from an open file (operation 3), at most 512 bytes.
void CHealthLog::readOpen(std::map<int32_t, OpenFile>::iterator file, const Bytes& req, Bytes& reply)
{
    uint32_t len = std::min<uint32_t>(getU32(req, 68), 512);
    if (file == m_open.end())
    {
        setResult(reply, -1);
        return;
    }
    const Bytes& data = m_files[file->second.name];
    // With 600 bytes stored and the position at 512, a request for 512 gets the remaining 88. The
    // next one gets 0 with result 0, which is how the end of the file shows.
    size_t n = file->second.pos < data.size() ? std::min<size_t>(len, data.size() - file->second.pos) : 0;
    if (n)
        putBytes(reply, 80, data.data() + file->second.pos, n);
    file->second.pos += n;
    putU32(reply, 16, uint32_t(n));
    setResult(reply, 0);
}

// Writes to an open file (operation 4), at most 512 bytes.
void CHealthLog::writeOpen(std::map<int32_t, OpenFile>::iterator file, const Bytes& req, Bytes& reply)
{
    uint32_t len = getU32(req, 68);
    if (file == m_open.end() || !file->second.write || len > 512 || 80 + size_t(len) > req.size())
    {
        setResult(reply, -1);
        return;
    }
    Bytes& data = m_files[file->second.name];
    // Done at each write, so an appending handle writes at the end wherever a seek has left it.
    if (file->second.append)
        file->second.pos = data.size();
    // A position past the end leaves a gap that resize fills with zeros: 3 bytes written at 10
    // into a 4-byte file make it 13 long, with bytes 4 to 9 zero.
    if (file->second.pos + len > data.size())
        data.resize(file->second.pos + len);
    if (len)
        std::memcpy(data.data() + file->second.pos, req.data() + 80, len);
    file->second.pos += len;
    putU32(reply, 16, len);
    setResult(reply, 0);
}

// Moves an open file's position (operation 5).
void CHealthLog::seekOpen(std::map<int32_t, OpenFile>::iterator file, const Bytes& req, Bytes& reply)
{
    int32_t off = int32_t(getU32(req, 72));
    uint32_t origin = getU32(req, 76);
    if (file == m_open.end() || origin > 2)
    {
        setResult(reply, -1);
        return;
    }
    // Origin 0 counts from the start, 1 from the current position and 2 from the end: offset -10
    // from the end of a 100-byte file gives 90. The sum is made in 64 bits so that it cannot wrap
    // before the range check.
    int64_t base = origin == 0   ? 0
                   : origin == 1 ? int64_t(file->second.pos)
                                 : int64_t(m_files[file->second.name].size());
    int64_t pos = base + off;
    // Positions stay within what a file of this store can hold.
    if (pos < 0 || pos > 16 * 1024 * 1024)
    {
        setResult(reply, -1);
        return;
    }
    file->second.pos = size_t(pos);
    // The result is the new position itself, not 0; the 16 MiB bound keeps it within an int32_t.
    setResult(reply, int32_t(pos));
}

// The next entry of a folder listing (operation 8).
void CHealthLog::readFolder(const Bytes& req, Bytes& reply)
{
    auto d = m_dirs.find(int32_t(getU32(req, 80)));
    if (d == m_dirs.end())
    {
        setResult(reply, -1);
        return;
    }
    setResult(reply, 0);
    // The end of the listing is a success with 0 at offset 84; an entry has 1 there.
    if (d->second >= m_files.size())
    {
        putU32(reply, 84, 0);
        return;
    }
    // The listing keeps an index into the name-ordered map, not an iterator, so files may come and
    // go between calls. Such a change can shift which name comes next.
    auto it = std::next(m_files.begin(), long(d->second++));
    std::string name = it->first.substr(0, 64);
    putU32(reply, 84, 1);
    reply[88 + 7] = uint8_t(name.size());
    putBytes(reply, 88 + 8, name.data(), name.size());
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
    // Fields go by in index order and share one position. With a field of size 2 followed by a
    // text field, the bytes 1, 2, 'o', 'k', 0 become [1, 2] and "ok". When the data runs out
    // early, the remaining fields come out short or empty.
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
            // Steps over the NUL so that the next field starts behind it; text that ends with the
            // data has none to skip.
            if (pos < data.size())
                ++pos;
            out[name] = s;
        }
    }
    return out;
}

// The containers are created as objects or arrays up front, so that empty ones print as {} or []
// and not as null. writeJson continues this text with a comma, so the root must keep at least one
// member.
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
            // The high four bits of byte 4: 0x21 gives type 2.
            fj["Type"] = f.second[4] >> 4;
            fj["Size"] = f.second[5];
            fields.append(fj);
        }
        c["Fields"] = fields;
        codes.append(c);
    }
    root["Codes"] = codes;
    Json::Value files(Json::objectValue);
    for (const auto& f : m_files)
        files[f.first] = hexOf(f.second.data(), f.second.size());
    root["Files"] = files;
    return root;
}

void CHealthLog::keepRecord(const Json::Value& record)
{
    Json::StreamWriterBuilder b;
    // An empty indentation puts the record on one line, which the spill file needs with its one
    // record a line.
    b["indentation"] = "";
    m_records.add(Json::writeString(b, record));
}

// Builds the small part as a JSON value and adds the records as text one by one, so that the whole
// log is not held as one JSON tree.
bool CHealthLog::writeJson(FILE* out)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    std::string head = Json::writeString(b, toJson());
    // The object without its closing brace; "Records" comes last, as it sorts.
    const size_t close = head.rfind('}');
    if (close == std::string::npos)
        return false;
    head.erase(close);
    while (!head.empty() && (head.back() == '\n' || head.back() == ' '))
        head.pop_back();
    std::fputs(head.c_str(), out);
    std::fputs(",\n  \"Records\" : [", out);
    bool first = true;
    auto entry = [&](const char* text, size_t len)
    {
        // The separator goes before each record, so none trails the last. With no records, first
        // stays true and the list closes as [].
        std::fputs(first ? "\n    " : ",\n    ", out);
        std::fwrite(text, 1, len, out);
        first = false;
    };
    m_records.forEach(entry);
    std::fputs(first ? "]\n}\n" : "\n  ]\n}\n", out);
    // The stream's error mark stays set, so this one test covers all the writes above. The stream
    // is neither flushed nor closed here; a failure that shows only then is the caller's to catch.
    return !std::ferror(out);
}

} // namespace nimo
