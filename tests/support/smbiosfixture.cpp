/*
 * Assembles SMBIOS records byte by byte for tests. The static builders return formatted areas,
 * add() wraps one in a header and string set and appends it to the table, and image() puts the
 * entry point in front. Multi-byte values are stored low byte first. No end-of-table record is
 * added automatically, so a test can leave it out.
 */
#include "smbiosfixture.h"

namespace rftest
{

SmbiosImage& SmbiosImage::add(uint8_t type, const std::vector<uint8_t>& formatted,
                              const std::vector<std::string>& strings, uint16_t handle)
{
    // 0xFFFF asks for the next automatic handle; an explicit handle does not advance the counter,
    // so mixing both can repeat one.
    if (handle == 0xFFFF)
        handle = m_nextHandle++;
    m_table.push_back(type);
    // The length covers header and formatted area but not the strings, and fits one byte only up
    // to 251 formatted bytes.
    m_table.push_back(static_cast<uint8_t>(4 + formatted.size()));
    m_table.push_back(static_cast<uint8_t>(handle));
    m_table.push_back(static_cast<uint8_t>(handle >> 8));
    m_table.insert(m_table.end(), formatted.begin(), formatted.end());
    for (const std::string& s : strings)
    {
        m_table.insert(m_table.end(), s.begin(), s.end());
        m_table.push_back(0);
    }
    // The string set ends in a double zero: {"A"} gives 41 00 00, and no strings still gives 00
    // 00.
    if (strings.empty())
        m_table.push_back(0);
    m_table.push_back(0);
    return *this;
}

SmbiosImage& SmbiosImage::raw(const std::vector<uint8_t>& bytes)
{
    m_table.insert(m_table.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<uint8_t> SmbiosImage::image() const
{
    // Only the anchor is filled in; checksums and table length stay zero.
    std::vector<uint8_t> out(31, 0);
    const char anchor[] = "_SM_";
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(anchor[i]);
    out.insert(out.end(), m_table.begin(), m_table.end());
    return out;
}

bool SmbiosImage::write(const std::string& path) const
{
    std::vector<uint8_t> bytes = image();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> SmbiosImage::version(uint16_t fwType, std::initializer_list<uint8_t> data)
{
    std::vector<uint8_t> f(13, 0); // offsets 4..16
    f[0] = static_cast<uint8_t>(fwType);
    f[1] = static_cast<uint8_t>(fwType >> 8);
    f[2] = 1;
    f[3] = 2;
    size_t i = 5; // offset 9
    for (uint8_t b : data)
        if (i < f.size())
            f[i++] = b;
    return f;
}

std::vector<uint8_t>
SmbiosImage::hostInterface(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& protocols,
                           uint8_t interfaceType, uint8_t n, uint8_t deviceType)
{
    std::vector<uint8_t> f;
    f.push_back(interfaceType); // offset 4
    f.push_back(n);             // offset 5
    // With n = 0 there is no device type byte, and the protocol count follows at once. With the
    // default 9, the count lands at record offset 15.
    std::vector<uint8_t> specific(n, 0);
    if (n)
        specific[0] = deviceType; // offset 6
    f.insert(f.end(), specific.begin(), specific.end());
    f.push_back(static_cast<uint8_t>(protocols.size()));
    for (const auto& p : protocols)
    {
        f.push_back(p.first);
        f.push_back(static_cast<uint8_t>(p.second.size()));
        f.insert(f.end(), p.second.begin(), p.second.end());
    }
    return f;
}

std::vector<uint8_t> SmbiosImage::redfishOverIp(std::initializer_list<uint8_t> serviceIp, uint16_t port,
                                                uint8_t serviceFormat, size_t length,
                                                const std::string& hostName)
{
    // A length too short for the fixed fields and host name is raised, so the result is never
    // under 91 bytes.
    std::vector<uint8_t> d(std::max<size_t>(length, 91 + hostName.size()), 0);
    d[17] = 1;
    d[18] = 169;
    d[19] = 254;
    d[20] = 0;
    d[21] = 1;
    d[51] = serviceFormat;
    // The address field starts here; an IPv4 address fills 52 to 55 and the rest stays zero.
    size_t i = 52;
    for (uint8_t b : serviceIp)
        d[i++] = b;
    d[84] = static_cast<uint8_t>(port);
    d[85] = static_cast<uint8_t>(port >> 8);
    d[90] = static_cast<uint8_t>(hostName.size());
    for (size_t k = 0; k < hostName.size(); ++k)
        d[91 + k] = static_cast<uint8_t>(hostName[k]);
    return d;
}

} // namespace rftest
