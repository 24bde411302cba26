// Builds SMBIOS device images for tests: a 31-byte entry point followed by a
// structure table of the records added.
#ifndef WYN_TEST_SMBIOSFIXTURE_H
#define WYN_TEST_SMBIOSFIXTURE_H

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace rftest
{

class SmbiosImage
{
public:
    // formatted: the bytes after the 4-byte header; strings: the string set.
    SmbiosImage& add(uint8_t type, const std::vector<uint8_t>& formatted,
                     const std::vector<std::string>& strings = {}, uint16_t handle = 0xFFFF);

    SmbiosImage& endOfTable() { return add(127, {}); }

    // Raw bytes appended to the table (for truncated or corrupt records).
    SmbiosImage& raw(const std::vector<uint8_t>& bytes);

    std::vector<uint8_t> image() const;

    bool write(const std::string& path) const;

    // Formatted area of a type-224 TPM record.
    static std::vector<uint8_t> tpm(uint8_t status, uint8_t type = 0) { return {status, 0, type}; }

    // Type-216 version record: firmware type, name string 1, version string 2, data bytes 9..16.
    static std::vector<uint8_t> version(uint16_t fwType, std::initializer_list<uint8_t> data = {});

    // Type-42 host interface with the given protocol records (type, data).
    static std::vector<uint8_t>
    hostInterface(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& protocols,
                  uint8_t interfaceType = 0x40, uint8_t n = 9, uint8_t deviceType = 2);

    // Redfish-over-IP protocol data of the given length.
    static std::vector<uint8_t> redfishOverIp(std::initializer_list<uint8_t> serviceIp, uint16_t port,
                                              uint8_t serviceFormat = 1, size_t length = 92,
                                              const std::string& hostName = "");

private:
    std::vector<uint8_t> m_table;
    uint16_t m_nextHandle = 1;
};

} // namespace rftest

#endif // WYN_TEST_SMBIOSFIXTURE_H
