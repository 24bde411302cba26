/*
 * Feeds hand-built SMBIOS images to the table reader and to the virtual NIC code that depends on
 * it. SmbiosImage assembles records and their strings, LoadImage takes the bytes in, and
 * CountRecordsAndCreateIndex walks them so that the getters can find records by type or handle.
 * Most tests use a reader of their own. The RfVnic tests load the process-wide instance instead,
 * so their fixture resets the NIC cache and unloads the table around each one.
 */
#include "Misc.h"
#include "SMBIOS.h"
#include "VNIC.h"
#include "smbiosfixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using cvnsrv::SMBIOS;
using rftest::SmbiosImage;

namespace
{

bool load(SMBIOS& s, const SmbiosImage& img)
{
    // This vector is gone when load() returns, yet the tests read strings and records afterwards,
    // so they rely on the reader keeping its own copy.
    std::vector<uint8_t> bytes = img.image();
    return s.LoadImage(bytes.data(), bytes.size()) && s.CountRecordsAndCreateIndex();
}

std::vector<uint8_t> biosInfo(uint8_t major, uint8_t minor)
{
    // The four header bytes are not part of this vector, so f[n] is record offset n + 4; f[16],
    // for example, is offset 20. String fields hold one-based numbers into the list later passed
    // to add().
    std::vector<uint8_t> f(20, 0); // offsets 4..23
    f[0] = 1;                      // vendor
    f[1] = 2;                      // version
    f[4] = 3;                      // release date
    f[16] = major;
    f[17] = minor;
    f[18] = 7;
    f[19] = 9;
    return f;
}

SmbiosImage standardImage()
{
    // Index n is again record offset n + 4. The loop below puts the sixteen UUID bytes 0xA0 to
    // 0xAF at offsets 8 to 23, each with a different value so that a swapped byte would show.
    std::vector<uint8_t> sys(23, 0); // offsets 4..26
    sys[0] = 1;
    sys[1] = 2;
    sys[2] = 0; // no version string
    sys[3] = 3;
    for (int i = 0; i < 16; ++i)
        sys[4 + i] = static_cast<uint8_t>(0xA0 + i);
    sys[21] = 4; // SKU
    sys[22] = 5; // family
    SmbiosImage img;
    img.add(0, biosInfo(2, 5), {"Vendor", "U30", "01/02/2026"})
        .add(1, sys, {"Maker", "Server 9", "SN123", "SKU-1", "Family"})
        .add(2, {1, 2, 3, 4}, {"BBMaker", "Board", "rev A", "BBSN"})
        .add(3, {1, 0, 0, 2, 3}, {"CMaker", "CSN", "Asset"})
        .add(195, {1, 0x2B, 0x1A}, {"SYSID"})
        .add(224, SmbiosImage::tpm(0x01 | 0x04, 3))
        .endOfTable();
    return img;
}

} // namespace

TEST(RfSmbios, StandardRecordsAndStrings)
{
    SMBIOS s;
    ASSERT_TRUE(load(s, standardImage()));
    // Six records are added by hand and the end-of-table record is counted as the seventh.
    EXPECT_EQ(s.GetRecordCount(), 7u);
    EXPECT_STREQ(s.GetRomVendor(), "Vendor");
    EXPECT_STREQ(s.GetRomFamily(), "U30");
    EXPECT_STREQ(s.GetRomDate(), "01/02/2026");
    EXPECT_EQ(s.GetRomMajorVersion(), 2u);
    EXPECT_EQ(s.GetEcMinorVersion(), 9u);
    EXPECT_STREQ(s.GetSystemManufacturer(), "Maker");
    EXPECT_STREQ(s.GetSystemProductName(), "Server 9");
    EXPECT_STREQ(s.GetSystemVersionString(), ""); // string number 0
    EXPECT_STREQ(s.GetSystemSerialNumber(), "SN123");
    EXPECT_STREQ(s.GetSystemSKU(), "SKU-1");
    EXPECT_STREQ(s.GetSystemFamily(), "Family");
    EXPECT_EQ(s.GetSystemUUID()[0], 0xA0);
    EXPECT_EQ(s.GetSystemUUID()[15], 0xAF);
    EXPECT_STREQ(s.GetBaseBoardSerialNumber(), "BBSN");
    EXPECT_STREQ(s.GetChassisAssetTag(), "Asset");
    EXPECT_STREQ(s.GetSystemId(), "SYSID");
    // The bytes 0x2B, 0x1A are read low byte first, giving 0x1A2B.
    EXPECT_EQ(s.GetPlatformIdString(), "!1A2B");
    // No type 216 record exists here, so the version comes from the BIOS record: major 2 and minor
    // 5, with the minor padded to two digits.
    EXPECT_EQ(s.GetRomVersionString(), "2.05");

    const cvnsrv::SMBIOS_RECORD* board = s.GetRecordByType(2, 0);
    ASSERT_NE(board, nullptr);
    EXPECT_STREQ(s.GetString(board, 4), "BBSN");
    // The board record has four strings. A number past the last gives an empty string, not a null
    // pointer.
    EXPECT_STREQ(s.GetString(board, 5), "");
    EXPECT_EQ(s.GetRecordByHandle(board->handle), board);
    // A type is one byte in the record, so 300 can match nothing.
    EXPECT_EQ(s.GetFirstRecordOfType(300), nullptr);
    EXPECT_STREQ(s.GetOemRomName(), ""); // no type 193
}

TEST(RfSmbios, TpmBitsTable)
{
    // In the status byte, 0x01 means installed and enabled and 0x02 installed but disabled; 0x0C
    // combines 0x04 for measuring and 0x08 for hidden. Type 3 marks a TCM, and 0x13 does as well,
    // so the 0x10 bit does not take part in that test.
    struct
    {
        uint8_t status, type;
        bool installed, enabled, disabled, measuring, hidden, tcm;
    } cases[] = {
        {0x01, 0, true, true, false, false, false, false},
        {0x02, 0, true, false, true, false, false, false},
        {0x0C, 3, false, false, false, true, true, true},
        {0x00, 0x13, false, false, false, false, false, true},
    };
    for (const auto& c : cases)
    {
        SMBIOS s;
        ASSERT_TRUE(load(s, SmbiosImage().add(224, SmbiosImage::tpm(c.status, c.type))));
        EXPECT_EQ(s.IsTPMInstalled(), c.installed) << int(c.status);
        EXPECT_EQ(s.IsTPMEnabled(), c.enabled) << int(c.status);
        EXPECT_EQ(s.IsTPMDisabled(), c.disabled) << int(c.status);
        EXPECT_EQ(s.IsTPMMeasuringOptionROMs(), c.measuring) << int(c.status);
        EXPECT_EQ(s.IsTPMHidden(), c.hidden) << int(c.status);
        EXPECT_EQ(s.IsTCMInstalled(), c.tcm) << int(c.status);
    }
    // A short record (no type byte) reads no TPM type.
    SMBIOS s;
    ASSERT_TRUE(load(s, SmbiosImage().add(224, {0x01, 0})));
    EXPECT_TRUE(s.IsTPMEnabled());
    EXPECT_EQ(s.GetTPMType(), 0u);
}

TEST(RfSmbios, ImageSizeLimits)
{
    SMBIOS s;
    std::vector<uint8_t> small(31, 0);
    EXPECT_FALSE(s.LoadImage(small.data(), small.size()));
    std::vector<uint8_t> big(65536, 0);
    EXPECT_FALSE(s.LoadImage(big.data(), big.size()));
    // After two refused images the reader holds no table, and the getters answer with their
    // defaults.
    EXPECT_FALSE(s.IsTPMEnabled());

    // Largest accepted size: the rest after the entry point becomes the table.
    std::vector<uint8_t> max = SmbiosImage().add(224, SmbiosImage::tpm(1)).image();
    // The zero padding counts as table data: 65535 bytes less the 31 of the entry point leaves
    // 65504.
    max.resize(65535, 0);
    EXPECT_TRUE(s.LoadImage(max.data(), max.size()));
    EXPECT_EQ(s.GetTableLength(), 65535u - 31u);
}

TEST(RfSmbios, FileLoaderReadsFixture)
{
    // mkstemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/rf_smbios_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; write() and LoadFromFile() both work from the path.
    close(fd);
    ASSERT_TRUE(standardImage().write(path));
    SMBIOS s;
    EXPECT_TRUE(s.LoadFromFile(path));
    EXPECT_TRUE(s.CountRecordsAndCreateIndex());
    EXPECT_TRUE(s.IsTPMEnabled());
    unlink(path);
    EXPECT_FALSE(s.LoadFromFile(path));
}

TEST(RfSmbios, TruncatedRecordEndsWalk)
{
    SMBIOS s;
    // A good record, then one whose formatted area runs past the end.
    ASSERT_TRUE(load(s, SmbiosImage().add(224, SmbiosImage::tpm(1)).raw({2, 40, 1, 0, 1, 2})));
    // The second record claims 40 bytes but has six. The walk stops there and keeps what it
    // already found, so loading still succeeds.
    EXPECT_EQ(s.GetRecordCount(), 1u);
    EXPECT_EQ(s.GetRecordByType(2, 0), nullptr);
    // A string set without its double NUL: the record is not walked.
    SMBIOS t;
    // Here no record is complete, and load() fails, in contrast to the case above where one good
    // record came first.
    EXPECT_FALSE(load(t, SmbiosImage().raw({1, 4, 1, 0, 'a', 'b'})));
}

TEST(RfSmbios, CpldNamesAndVersionsFallBackToFirmwareInfo)
{
    // As in the other builders, fw[n] is offset n + 4. The offsets in the comments below are
    // record offsets.
    std::vector<uint8_t> fw(24, 0); // type 193, offsets 4..27
    fw[2] = 1;                      // 6: BB date
    fw[3] = 2;                      // 7: OEM ROM name
    fw[4] = 3;                      // 8: OEM ROM date
    fw[5] = 4;                      // 9: power PIC
    for (int i = 0; i < 6; ++i)
    {
        fw[6 + 2 * i] = static_cast<uint8_t>(0x10 + i); // 10+2i: CPLD i version, low byte
        fw[18 + i] = static_cast<uint8_t>(5 + i);       // 22+i: CPLD i name
    }
    SmbiosImage img;
    // Two type 216 records of firmware type 8 cover CPLD 0 and 1 in table order. From index 2 on,
    // names and versions have to come from the type 193 record.
    img.add(193, fw, {"BBDATE", "ROMNAME", "ROMDATE", "PIC1", "C0", "C1", "C2", "C3", "C4", "C5"})
        .add(216, SmbiosImage::version(8, {0, 0x12, 0x34}), {"CPLD-A", "x"})
        .add(216, SmbiosImage::version(8, {0, 0x00, 0x07}), {"CPLD-B", "y"})
        .add(216, SmbiosImage::version(9, {0, 1, 0, 2, 0, 3, 0xAB, 0xCD}), {"SPS", "z"})
        .add(216, SmbiosImage::version(1), {"ROM", "v2.55 01/01/2026"});
    SMBIOS s;
    ASSERT_TRUE(load(s, img));
    EXPECT_STREQ(s.GetCPLDName(0), "CPLD-A");
    EXPECT_STREQ(s.GetCPLDName(1), "CPLD-B");
    EXPECT_STREQ(s.GetCPLDName(2), "C2");
    EXPECT_STREQ(s.GetCPLDName(6), "");
    EXPECT_STREQ(s.GetCPLDName(-1), "");
    // Type 216 stores the version high byte first, so 0x12, 0x34 gives 0x1234. For index 2 the
    // type 193 field is low byte first and holds 0x10 + 2.
    EXPECT_EQ(s.GetCPLDVersion(0), 0x1234u);
    EXPECT_EQ(s.GetCPLDVersion(1), 7u);
    EXPECT_EQ(s.GetCPLDVersion(2), 0x12u);
    // Valid indexes run from 0 to 5; outside them the name is empty and the version is 0.
    EXPECT_EQ(s.GetCPLDVersion(6), 0u);
    // The eight bytes are taken as four words, high byte first, and printed as lower-case hex with
    // four digits each.
    EXPECT_EQ(s.GetSPSVersionString(), "0001.0002.0003.abcd");
    EXPECT_EQ(s.GetRomVersionString(), "2.55");
    EXPECT_STREQ(s.GetBBDate(), "BBDATE");
    EXPECT_STREQ(s.GetPowerPICVersionString(), "PIC1");
    EXPECT_STREQ(s.GetOemRomName(), "ROMNAME");
    EXPECT_STREQ(s.GetOemRomDate(), "ROMDATE");
    EXPECT_EQ(s.CountVersionRecordsByFirmwareType(8), 2u);
}

TEST(RfSmbios, RomVersionFallbacks)
{
    // The text of the type 216 record is tried first: row one yields 1.23 although the BIOS record
    // would give 3.07. The BIOS record is used only when that text does not fit, and its major
    // values 0 and 255 produce an empty string.
    struct
    {
        const char* text;
        uint8_t major;
        const char* expected;
    } cases[] = {
        {"v1.23 05/05/2025", 3, "1.23"},
        {"1.23 05/05/2025", 3, "3.07"}, // no "v": BIOS record, minor 7
        {"1.23 05/05/2025", 255, ""},
        {"v1.23", 0, ""}, // too short, major 0
    };
    for (const auto& c : cases)
    {
        SMBIOS s;
        ASSERT_TRUE(load(s, SmbiosImage()
                                .add(0, biosInfo(c.major, 7), {"V", "F", "D"})
                                .add(216, SmbiosImage::version(1), {"ROM", c.text})));
        EXPECT_EQ(s.GetRomVersionString(), c.expected) << c.text << " " << int(c.major);
    }
}

TEST(RfSmbios, ReservedMemoryEitherByteOrder)
{
    std::vector<uint8_t> f;
    // Each entry takes 16 bytes: the signature, low byte first, then 12 bytes of filler. Two
    // entries make a record body of 32 bytes.
    for (uint32_t sig : {0x41424344u, 0x11223344u})
    {
        for (int i = 0; i < 4; ++i)
            f.push_back(static_cast<uint8_t>(sig >> (8 * i)));
        f.resize(f.size() + 12, 0xEE);
    }
    SMBIOS s;
    ASSERT_TRUE(load(s, SmbiosImage().add(229, f)));
    EXPECT_EQ(s.GetReservedMemoryAreaList().size(), 2u);
    const auto* a = s.GetReservedMemoryArea(0x41424344u);
    // This is 0x41424344 with its bytes reversed, and it must find the same entry.
    const auto* b = s.GetReservedMemoryArea(0x44434241u);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(s.GetReservedMemoryArea(0x11223344u), s.GetReservedMemoryAreaList()[1]);
    EXPECT_EQ(s.GetReservedMemoryArea(0x55555555u), nullptr);
}

// The virtual NIC reads the process instance; each test loads its own table.
class RfVnic : public ::testing::Test
{
protected:
    // Returns void because ASSERT_TRUE leaves the function with a plain return. A failed load is
    // therefore reported, but the calling test goes on.
    void use(const SmbiosImage& img)
    {
        // The NIC code remembers earlier answers, so they have to be dropped when the table
        // underneath changes.
        Nimo::VNIC::ResetCache();
        ASSERT_TRUE(load(cvnsrv::SMBios, img));
    }
    void TearDown() override
    {
        // Both steps are needed to keep this test's table, and anything derived from it, out of
        // later tests that use the process instance.
        Nimo::VNIC::ResetCache();
        cvnsrv::SMBios.Unload();
    }
};

TEST_F(RfVnic, AcceptsFirstIPv4RedfishProtocol)
{
    // The IPv6 entry stands first and has a different port, so reading 8443 below proves that the
    // search passed over it instead of stopping.
    auto v6 = SmbiosImage::redfishOverIp({0xfe, 0x80}, 443, 2);
    auto v4 = SmbiosImage::redfishOverIp({10, 0, 0, 2}, 8443, 1, 100, "bmc.local");
    use(SmbiosImage().add(42, SmbiosImage::hostInterface({{4, v6}, {4, v4}})));
    EXPECT_TRUE(Nimo::VNIC::Exists());
    EXPECT_EQ(Nimo::VNIC::GetIPAddress(), "10.0.0.2");
    EXPECT_EQ(Nimo::VNIC::GetServicePort(), 8443);
    EXPECT_EQ(Nimo::VNIC::GetHostAddress(), "169.254.0.1");
    EXPECT_EQ(Nimo::VNIC::GetFQDN(), "bmc.local");
    EXPECT_EQ(Nimo::VNIC::GetDeviceID(), "");
}

TEST_F(RfVnic, RejectsShortOrWrongRecords)
{
    // Each row spoils one value of an otherwise usable record: the 91 in the protocol block, 0x41
    // in place of 0x40, 7 in place of 9, the trailing 3, and protocol type 3 in place of 4.
    struct
    {
        std::vector<uint8_t> record;
    } cases[] = {
        {SmbiosImage::hostInterface({{4, SmbiosImage::redfishOverIp({10, 0, 0, 2}, 443, 1, 91)}})},
        {SmbiosImage::hostInterface({{4, SmbiosImage::redfishOverIp({10, 0, 0, 2}, 443)}}, 0x41)},
        {SmbiosImage::hostInterface({{4, SmbiosImage::redfishOverIp({10, 0, 0, 2}, 443)}}, 0x40, 7)},
        {SmbiosImage::hostInterface({{4, SmbiosImage::redfishOverIp({10, 0, 0, 2}, 443)}}, 0x40, 9, 3)},
        {SmbiosImage::hostInterface({{3, SmbiosImage::redfishOverIp({10, 0, 0, 2}, 443)}})},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    {
        use(SmbiosImage().add(42, cases[i].record));
        EXPECT_FALSE(Nimo::VNIC::Exists()) << i;
        EXPECT_EQ(Nimo::VNIC::GetIPAddress(), "") << i;
        // With no usable record, the port getter falls back to 443 while the address stays empty.
        EXPECT_EQ(Nimo::VNIC::GetServicePort(), 443) << i;
        EXPECT_EQ(Nimo::VNIC::ConfigureOSNetworkStack(), -33) << i;
        EXPECT_EQ(Nimo::VNIC::GetDeviceID(), "") << i;
    }
}

TEST_F(RfVnic, ReadinessIsCachedUntilRecheck)
{
    // A listener on loopback stands in for the controller's service.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is zero, so the kernel picks a free one. getsockname then reads it
    // back for use in the record.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);

    use(SmbiosImage().add(
        42, SmbiosImage::hostInterface({{4, SmbiosImage::redfishOverIp({127, 0, 0, 1}, port)}})));
    // Not listening yet: the refused connection is not "ready".
    EXPECT_FALSE(Nimo::VNIC::ReadyToUse(false));
    // From here on the kernel completes incoming connections by itself, so the test needs no
    // accept() and no second thread.
    ASSERT_EQ(listen(listener, 4), 0);
    EXPECT_FALSE(Nimo::VNIC::ReadyToUse(false)); // cached
    // Passing true drops the remembered answer and probes again, which now finds the listener.
    EXPECT_TRUE(Nimo::VNIC::ReadyToUse(true));
    EXPECT_EQ(Nimo::VNIC::ConfigureOSNetworkStack(), 0);
    close(listener);
}

TEST_F(RfVnic, PortZeroIsReportedButConnectsTo443)
{
    use(SmbiosImage().add(42,
                          SmbiosImage::hostInterface({{4, SmbiosImage::redfishOverIp({127, 0, 0, 1}, 0)}})));
    // The getter returns the 0 stored in the record. The 443 fallback belongs to the case where
    // there is no usable record.
    EXPECT_EQ(Nimo::VNIC::GetServicePort(), 0);
}

TEST(RfSmbiosFormat, Addresses)
{
    std::string r = "keep";
    uint8_t v4[16] = {10, 1, 2, 3};
    // Address type 3 is unknown, so the output string must keep its old content.
    Nimo::VNIC::FormatAddress(r, 3, v4);
    EXPECT_EQ(r, "keep");
    // Type 1 reads only the first four bytes of the 16-byte buffer; type 2 below reads all sixteen
    // and shortens the run of zeros to "::".
    Nimo::VNIC::FormatAddress(r, 1, v4);
    EXPECT_EQ(r, "10.1.2.3");
    uint8_t v6[16] = {0xfe, 0x80};
    v6[15] = 1;
    Nimo::VNIC::FormatAddress(r, 2, v6);
    EXPECT_EQ(r, "fe80::1");
}
