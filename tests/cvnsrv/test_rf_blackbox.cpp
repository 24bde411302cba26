#include "blackbox.h"
#include "fakekbx.h"

#include <gtest/gtest.h>

using rftest::FakeKbx;

class RfBlackbox : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kbx.install();
        ASSERT_TRUE(InitializeBlackboxLibrary());
    }
    void TearDown() override
    {
        while (blackbox_detail::InitCount() > 0)
            TerminateBlackboxLibrary();
        FakeKbx::uninstall();
    }
    FakeKbx kbx;
};

TEST_F(RfBlackbox, RequestHeaderAndRegisterLayout)
{
    blackbox_detail::SetSequenceCounter(0);
    uint32_t handle = 0;
    EXPECT_EQ(RegisterBlackboxFeeder("WYN", 5, 0x2000000, 976, &handle), 0);
    EXPECT_EQ(handle, 0x1234u);
    ASSERT_EQ(kbx.requests.size(), 1u);
    const rftest::KbxRequest& r = kbx.requests[0];
    EXPECT_EQ(r.u16(0), 1008); // packet length
    EXPECT_EQ(r.u16(2), 1);    // first sequence number
    EXPECT_EQ(r.u16(4), 0);    // command
    EXPECT_EQ(r.bytes[6], 0x11);
    EXPECT_EQ(r.bytes[7], 0);
    EXPECT_EQ(r.group(), 2u);
    EXPECT_EQ(r.op(), 1u);
    EXPECT_EQ(r.text(16, 32), "WYN");
    EXPECT_EQ(r.u32(48), 5u);
    EXPECT_EQ(r.u32(52), 0x2000000u);
    EXPECT_EQ(r.u32(56), 976u);
    EXPECT_EQ(r.u32(60), 0u);

    // The counter is the client's own and wraps from 0xFFFF to 0.
    blackbox_detail::SetSequenceCounter(0xFFFF);
    EXPECT_EQ(AllocateBlackboxClass("WYN"), 5);
    EXPECT_EQ(kbx.requests.back().u16(2), 0);
    EXPECT_EQ(kbx.requests.back().text(20, 32), "WYN");
}

TEST_F(RfBlackbox, InvalidParametersSendNothing)
{
    uint32_t handle = 0;
    uint8_t descriptors[1056] = {};
    std::string text975(975, 'a'), text976(976, 'a');
    struct
    {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"array flag", [&] { return RegisterBlackboxFeeder("WYN", 5, 0x08000000, 976, &handle); }},
        {"class 0", [&] { return RegisterBlackboxFeeder("WYN", 0, 0, 976, &handle); }},
        {"class 256", [&] { return RegisterBlackboxFeeder("WYN", 256, 0, 976, &handle); }},
        {"record size 0", [&] { return RegisterBlackboxFeeder("WYN", 5, 0, 0, &handle); }},
        {"no handle place", [&] { return RegisterBlackboxFeeder("WYN", 5, 0, 976, nullptr); }},
        {"array without flag", [&] { return RegisterBlackboxArrayFeeder("WYN", 5, 0, 976, 2, &handle); }},
        {"describe 95", [&] { return DescribeBlackboxCode(1, 95, descriptors); }},
        {"describe 100", [&] { return DescribeBlackboxCode(1, 100, descriptors); }},
        {"describe 0", [&] { return DescribeBlackboxCode(1, 0, descriptors); }},
        {"describe 11 descriptors", [&] { return DescribeBlackboxField(1, 1056, descriptors); }},
        {"describe handle 0", [&] { return DescribeBlackboxCode(0, 96, descriptors); }},
        {"code 256", [&] { return SetBlackboxFeederCode(1, 256); }},
        {"unregister 0", [&] { return UnregisterBlackboxFeeder(0); }},
        {"text of 976", [&] { return LogBlackboxText(1, text976.c_str()); }},
        {"data without bytes", [&] { return LogBlackboxData(1, nullptr, 4); }},
        {"negative instance", [&] { return LogBlackboxDataInstance(1, -1, "x", 1); }},
        {"filter count 246",
         [&] { return SetBlackboxFilter(1, 1, 246, reinterpret_cast<uint32_t*>(descriptors)); }},
        {"seek origin 3", [&] { return static_cast<int>(SeekBlackboxFile(1, 0, 3)); }},
        {"null class name", [&] { return AllocateBlackboxClass(nullptr); }},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.call(), -1) << c.what;
    }
    EXPECT_TRUE(kbx.requests.empty());

    EXPECT_EQ(DescribeBlackboxCode(1, 96, descriptors), 0);
    EXPECT_EQ(kbx.requests.back().u32(20), 2u); // what: code
    EXPECT_EQ(kbx.requests.back().u32(24), 96u);
    EXPECT_EQ(LogBlackboxText(1, text975.c_str()), 0);
    EXPECT_EQ(kbx.requests.back().u32(20), 976u);
    EXPECT_EQ(kbx.requests.back().bytes[32 + 975], 0);
}

TEST_F(RfBlackbox, FileAndDirectoryReplies)
{
    // Open: a non-zero return code means no handle, whatever the reply holds.
    kbx.replyFields[20] = 7;
    kbx.queue(1, BBFOP_OPEN, {2});
    EXPECT_EQ(OpenBlackboxFile("log.txt", "r"), -1);
    EXPECT_EQ(OpenBlackboxFile("log.txt", "r"), 7);
    EXPECT_EQ(kbx.requests.back().text(24, 32), "log.txt");
    EXPECT_EQ(kbx.requests.back().text(60, 8), "r");
    kbx.replyFields.clear();

    // Directory end: -3 even though the result is 0.
    uint8_t entry[72];
    kbx.replyFields[84] = 0;
    EXPECT_EQ(ReadBlackboxDir(3, entry), -3);
    kbx.replyFields[84] = 1;
    EXPECT_EQ(ReadBlackboxDir(3, entry), 0);
    kbx.replyFields.clear();

    // Directory names: byte 55 is always cleared (at most 39 characters).
    std::string longName(60, 'd');
    OpenBlackboxDir(longName.c_str());
    EXPECT_EQ(kbx.requests.back().text(16, 64), std::string(39, 'd'));

    // Reads never copy more than was asked for.
    kbx.replyFields[16] = 400;
    char buffer[512];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(ReadBlackboxFile(3, buffer, 10), 10);
    EXPECT_EQ(kbx.requests.back().u32(68), 10u);
    EXPECT_EQ(buffer[10], 'x');
    EXPECT_EQ(ReadBlackboxFile(3, buffer, 4000), 400);
    EXPECT_EQ(kbx.requests.back().u32(68), 512u); // cut to 512
    kbx.replyFields.clear();

    kbx.replyFields[68] = 1234;
    EXPECT_EQ(GetBlackboxFileSize("a"), 1234);
    kbx.queue(1, BBFOP_FILESIZE, {3});
    EXPECT_EQ(GetBlackboxFileSize("a"), -1);
}

TEST_F(RfBlackbox, NoReplyGivesMinusOne)
{
    kbx.reachable = false;
    uint32_t handle = 0;
    EXPECT_EQ(AllocateBlackboxClass("WYN"), -1);
    EXPECT_EQ(RegisterBlackboxFeeder("WYN", 5, 0, 976, &handle), -1);
    EXPECT_EQ(LogBlackboxData(1, "x", 1), -1);
    EXPECT_EQ(RewindBlackboxDir(1), -1);
}

TEST(RfBlackboxInit, ReferenceCountNests)
{
    FakeKbx kbx;
    kbx.install();
    EXPECT_TRUE(InitializeBlackboxLibrary());
    EXPECT_TRUE(InitializeBlackboxLibrary());
    TerminateBlackboxLibrary();
    EXPECT_EQ(blackbox_detail::InitCount(), 1);
    TerminateBlackboxLibrary();
    EXPECT_EQ(blackbox_detail::InitCount(), 0);
    TerminateBlackboxLibrary(); // negative: restored
    EXPECT_EQ(blackbox_detail::InitCount(), 0);
    FakeKbx::uninstall();
}
