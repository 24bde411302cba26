// Controller commands and the BLOB store against the in-process controller.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "Path.h"
#include "ZOMI.Cmd.BLOB.h"
#include "ZOMI.Cmd.GetOEM.h"
#include "ZOMI.Cmd.GetStatus.h"
#include "test_chan_fakenimo.h"

using namespace chantest;

namespace
{

// A small BLOB store and repository behind the fake's command hook.
struct Store
{
    // Keyed by "namespace:key", the form that key() builds, so tests can fill or inspect entries
    // directly, as with "ns:k".
    std::map<std::string, Bytes> blobs;
    std::vector<std::pair<uint32_t, uint32_t>> writes; // offset, length
    int reads = 0, infos = 0, deletes = 0;
    std::vector<std::string> deleted;
    uint32_t announceLength = 0;                               // non-zero: get info reports this instead
    bool zeroChunks = false;                                   // reads return nothing
    bool oversizeChunk = false;                                // a read returns more than asked
    std::vector<std::pair<uint32_t, std::string>> listReplies; // status, names
    std::vector<uint32_t> listStarts;
    Bytes repoFile;
    // Counted from 0 over repoRequests; -1 matches no request.
    int repoFailAt = -1; // request number that fails
    std::vector<std::pair<uint32_t, std::string>> repoRequests;
    uint32_t redfishLocation = 0; // 0 inline, 1 in the response BLOB
    // Added to the announced length of an inline response without any bytes to back it.
    uint32_t inlineOverstate = 0;
    std::string lastRedfish;
    uint32_t nextStatus = 0; // forced command status for the next BLOB command
    std::atomic<int> executed{0};

    // Reads two NUL-terminated strings, the namespace at the given offset and the key 16 bytes
    // after it.
    static std::string key(const Bytes& q, size_t at)
    {
        return std::string((const char*)&q[at]) + ":" + std::string((const char*)&q[at + 16]);
    }

    // Answers one request with one reply packet whose status is 0 unless a branch writes another,
    // or with an empty list for commands it does not know. Requests are recorded before any
    // failure is simulated, so tests can count refused ones too.
    std::vector<Bytes> handle(const Bytes& q)
    {
        executed++;
        uint16_t seq = rd16(&q[2]), cmd = rd16(&q[4]);
        // The 2088 bytes of a repository reply are the 40 before its data plus one full chunk of
        // 2048.
        Bytes r = packet(cmd == 0x0129 ? 2088 : 4096, seq, cmd);
        if (cmd == 0x0108)
        {
            listStarts.push_back(rd32(&q[32]));
            // Takes a copy, which stays valid when the entry is erased from the list below. With
            // no reply queued, the answer is status 0 and no names.
            auto [status, names] =
                listReplies.empty() ? std::make_pair(0u, std::string()) : listReplies.front();
            if (!listReplies.empty())
                listReplies.erase(listReplies.begin());
            wr32(&r[8], status);
            uint32_t count = 0;
            for (size_t i = 0; i < names.size(); ++i)
                count += names[i] == '/';
            // A trailing slash ends the last name and does not start another: "a/b/" counts 2,
            // while "c//d" counts 3 with the empty name in the middle.
            wr32(&r[40], names.empty() ? 0 : count + (names.back() == '/' ? 0 : 1));
            std::memcpy(&r[44], names.c_str(), names.size() + 1);
            return {r};
        }
        if (cmd == 0x0129)
        {
            // Taken before the request is added, which makes it the zero-based number of this
            // request.
            int n = (int)repoRequests.size();
            repoRequests.emplace_back(rd32(&q[16]), std::string((const char*)&q[24]));
            if (n == repoFailAt)
            {
                wr32(&r[8], 3);
                return {r};
            }
            uint32_t offset = rd32(&q[16]);
            // A 4096-byte file gives 2048 at offset 0, 2048 at 2048 and 0 at 4096. Testing the
            // offset first keeps the unsigned subtraction from wrapping.
            uint32_t len = offset >= repoFile.size() ? 0 : std::min<uint32_t>(2048, repoFile.size() - offset);
            wr32(&r[24], len);
            if (len)
                std::memcpy(&r[40], &repoFile[offset], len);
            return {r};
        }
        if (cmd == 0x0124)
            return {packet(24, seq, cmd)};
        if (cmd != 0x011C)
            return {};
        if (nextStatus)
        {
            wr32(&r[8], nextStatus);
            nextStatus = 0;
            return {r};
        }
        uint32_t sub = rd32(&q[8]);
        // Valid for every subcommand except 7, which has its location field at offset 12 and its
        // keys elsewhere.
        std::string k = key(q, 12);
        switch (sub)
        {
        case 1:
            // The lookup itself creates an empty entry and leaves an existing one as it is.
            blobs[k];
            break;
        case 2:
        {
            uint32_t off = rd32(&q[124]), len = rd32(&q[128]);
            writes.emplace_back(off, len);
            Bytes& b = blobs[k];
            // Only ever grows the BLOB, so chunks can extend it or overwrite part of it.
            if (b.size() < off + len)
                b.resize(off + len);
            std::memcpy(b.data() + off, &q[196], len);
            break;
        }
        case 3:
            infos++;
            if (!blobs.count(k))
            {
                wr32(&r[8], 204);
                break;
            }
            wr32(&r[12], announceLength ? announceLength : (uint32_t)blobs[k].size());
            std::strcpy((char*)&r[16 + 100], "etag-1");
            break;
        case 4:
        {
            reads++;
            uint32_t off = rd32(&q[60]), want = rd32(&q[64]);
            Bytes& b = blobs[k];
            uint32_t n = off >= b.size() || zeroChunks ? 0 : std::min<uint32_t>(want, b.size() - off);
            // Announces one byte more than was asked for. No data is copied in that case, since
            // the length alone has to make the reader fail.
            if (oversizeChunk)
                n = want + 1;
            wr32(&r[12], n);
            if (n && !oversizeChunk)
                std::memcpy(&r[16], b.data() + off, n);
            break;
        }
        case 5:
            deletes++;
            deleted.push_back(k);
            blobs.erase(k);
            break;
        case 7:
        {
            // Says where the request body is: 0 means inline, with its length at 64 and its bytes
            // at 68; otherwise offset 68 holds the name of a BLOB.
            uint32_t location = rd32(&q[12]);
            std::string responseKey = key(q, 16);
            if (location == 0)
                lastRedfish.assign((const char*)&q[68], rd32(&q[64]));
            else
                lastRedfish.assign(blobs[key(q, 68)].begin(), blobs[key(q, 68)].end());
            // Repeats the first 10 bytes of the request, so a test can tell that the answer
            // belongs to its own request.
            std::string answer = "HTTP/1.1 200 OK\r\nX: y\r\n\r\n" + lastRedfish.substr(0, 10);
            if (redfishLocation == 0)
            {
                wr32(&r[16], (uint32_t)answer.size() + inlineOverstate);
                std::memcpy(&r[20], answer.data(), answer.size());
            }
            else
            {
                // Tells the caller to fetch the answer from the response BLOB that it named in the
                // request.
                wr32(&r[12], 1);
                blobs[responseKey].assign(answer.begin(), answer.end());
            }
            break;
        }
        default:
            wr32(&r[8], 1);
        }
        return {r};
    }
};

struct ZomiTest : ::testing::Test
{
    FakeNimo nimo;
    Store store;
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        // A type that runs without encryption, so these tests reach the commands with no key
        // agreement or login.
        nimo.controllerType = 4;
        nimo.onCommand = [this](const Bytes& q) { return store.handle(q); };
    }
};

TEST(ChanBlobRetCode, MapsCommandStatuses)
{
    // Derives from COMMAND to set its two status members directly, so the mapping is tested
    // without sending anything.
    struct Probe : ZOMI::COMMAND
    {
        alignas(8) uint8_t q[8], r[16];
        Probe() : COMMAND(nullptr, q, 8, 1, r, 16, 0, false) {}
        void set(uint32_t transaction, uint32_t command)
        {
            m_transactionStatus = transaction;
            m_commandStatus = command;
        }
    } probe;
    const struct
    {
        uint32_t transaction, command;
        // In the last row the transport failed, so the result is 65535 even though the command
        // status reads 0.
        int result;
    } cases[] = {{0, 0, 0}, {0, 100, 1}, {0, 101, 6}, {0, 2, 2}, {0, 199, 199}, {0, 205, 5}, {110, 0, 65535}};
    for (auto c : cases)
    {
        probe.set(c.transaction, c.command);
        EXPECT_EQ(Nimo::BLOB::GetRetCode(probe), c.result) << c.command;
    }
}

TEST(ChanBlobNames, RandomNamesAreCapitalLetters)
{
    char a[32], b[32];
    ASSERT_TRUE(Nimo::BLOB::GetRandomName(a));
    ASSERT_TRUE(Nimo::BLOB::GetRandomName(b));
    // 31 letters and the terminating NUL fill the 32-byte buffer exactly.
    EXPECT_EQ(std::strlen(a), 31u);
    for (char c : std::string(a))
        EXPECT_TRUE(c >= 'A' && c <= 'Z') << c;
    EXPECT_STRNE(a, b);
}

TEST_F(ZomiTest, WriteGoesInChunksAndReadsBack)
{
    ChannelModule module(nimo);
    VESK::Channel ch(0);
    ASSERT_EQ(ch.GetLastStatus(), 0);
    // Two full chunks of 3820 and one byte more, so the last write has length 1.
    Bytes data(7641);
    // The pattern repeats every 256 bytes, which does not divide 3820, so chunks stored in the
    // wrong order would not compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)(i * 7);
    ASSERT_EQ(Nimo::BLOB::Create(&ch, "ns", "k", nullptr, nullptr), 0);
    ASSERT_EQ(Nimo::BLOB::Write(&ch, "ns", "k", data.data(), data.size(), nullptr, nullptr), 0);
    EXPECT_EQ(store.writes, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 3820}, {3820, 3820}, {7640, 1}}));
    Bytes back;
    ZOMI::CMD::BLOB::HEADER header;
    ASSERT_EQ(Nimo::BLOB::Read(&ch, "ns", "k", back, &header, nullptr), 0);
    EXPECT_EQ(back, data);
    EXPECT_STREQ(header.ETag, "etag-1");
    EXPECT_EQ(Nimo::BLOB::Delete(&ch, "ns", "k", nullptr), 0);
    EXPECT_EQ(Nimo::BLOB::Read(&ch, "ns", "k", back, nullptr, nullptr), 4) << "status 204: missing";
    // An empty namespace and, below, a null channel are both refused as arguments with 2.
    EXPECT_EQ(Nimo::BLOB::Create(&ch, "", "k", nullptr, nullptr), 2);
    EXPECT_EQ(Nimo::BLOB::Write(nullptr, "ns", "k", "x", 1, nullptr, nullptr), 2);
}

TEST_F(ZomiTest, ReadsThatDoNotAddUpFail)
{
    ChannelModule module(nimo);
    VESK::Channel ch(0);
    store.blobs["ns:k"] = Bytes(100, 1);
    Bytes back;

    // One byte more than 32 MiB.
    store.announceLength = 33554433;
    EXPECT_EQ(Nimo::BLOB::Read(&ch, "ns", "k", back, nullptr, nullptr), 65535);
    EXPECT_EQ(store.reads, 0) << "an oversize BLOB is not read";

    // The store hands out its 100 bytes and then nothing, so the reader has to stop on an empty
    // chunk instead of waiting for the other 4900.
    store.announceLength = 5000; // more than it holds
    EXPECT_EQ(Nimo::BLOB::Read(&ch, "ns", "k", back, nullptr, nullptr), 65535);
    EXPECT_TRUE(back.empty());

    // Back to reporting the real size of 100, so that only the oversize chunk can cause the
    // failure.
    store.announceLength = 0;
    store.oversizeChunk = true;
    EXPECT_EQ(Nimo::BLOB::Read(&ch, "ns", "k", back, nullptr, nullptr), 65535);
    EXPECT_TRUE(back.empty());
}

TEST_F(ZomiTest, ListFollowsMoreAndBusy)
{
    ChannelModule module(nimo);
    VESK::Channel ch(0);
    std::vector<std::string> names;

    store.listReplies = {{1, "a/b/"}, {0, "c//d"}};
    ASSERT_EQ(Nimo::BLOB::List(&ch, "namespace-long", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "", "d"}));
    // Status 1 means that more names follow, and the next request starts at the number already
    // received: 2 after "a" and "b".
    EXPECT_EQ(store.listStarts, (std::vector<uint32_t>{0, 2}));

    store.listStarts.clear();
    store.listReplies = {{101, ""}, {0, "x"}};
    ASSERT_EQ(Nimo::BLOB::List(&ch, "ns", names), 0);
    // The five names of the previous call are gone: the list is replaced, not added to.
    EXPECT_EQ(names, std::vector<std::string>{"x"});
    // After a busy reply (101) the same start is asked for again.
    EXPECT_EQ(store.listStarts, (std::vector<uint32_t>{0, 0}));

    // Only one retry is made. A third request would find the queue empty, get status 0 and turn
    // the result into 0.
    store.listReplies = {{101, ""}, {101, ""}};
    EXPECT_EQ(Nimo::BLOB::List(&ch, "ns", names), 6);

    // Accepting this reply would mean asking from the same start again and again.
    store.listReplies = {{1, ""}}; // "more" that never moves on
    EXPECT_EQ(Nimo::BLOB::List(&ch, "ns", names), 65535);
}

TEST_F(ZomiTest, RedfishInlineOrThroughBlobs)
{
    ChannelModule module(nimo);
    VESK::Channel ch(0);
    Bytes reply;
    // One byte either side of the limit: 3820 bytes still travel inline, 3821 need a request BLOB.
    std::string small(3820, 'a'), large(3821, 'b');

    ASSERT_EQ(Nimo::BLOB::Redfish(&ch, small.data(), small.size(), reply), 0);
    EXPECT_EQ(store.lastRedfish, small);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "HTTP/1.1 200 OK\r\nX: y\r\n\r\naaaaaaaaaa");
    EXPECT_EQ(store.deletes, 0) << "an inline reply leaves nothing to delete";

    store.redfishLocation = 1;
    ASSERT_EQ(Nimo::BLOB::Redfish(&ch, large.data(), large.size(), reply), 0);
    EXPECT_EQ(store.lastRedfish, large);
    EXPECT_EQ(std::string(reply.end() - 10, reply.end()), "bbbbbbbbbb");
    EXPECT_EQ(store.deletes, 2) << "request and response BLOBs are deleted";
    EXPECT_TRUE(store.blobs.empty());
    for (const std::string& k : store.deleted)
        EXPECT_EQ(k.substr(0, 9), "volatile:");

    store.redfishLocation = 0;
    // The real answer is 35 bytes, so 5035 are announced, more than the whole 4096-byte reply can
    // hold.
    store.inlineOverstate = 5000;
    EXPECT_EQ(Nimo::BLOB::Redfish(&ch, small.data(), 10, reply), 65535);
    EXPECT_TRUE(reply.empty());
}

TEST_F(ZomiTest, RepositoryDownload)
{
    ChannelModule module(nimo);
    VESK::Channel ch(0);
    std::string path = nimo.dir() + "/component.bin";
    // An exact multiple of the chunk size, so the end is seen only from a third, empty chunk.
    store.repoFile.resize(4096);
    for (size_t i = 0; i < store.repoFile.size(); ++i)
        store.repoFile[i] = (uint8_t)(i ^ 0x5A);
    ASSERT_FALSE(Nimo::GetFileFromRepo(&ch, "fw/comp.bin", path.c_str()));
    EXPECT_EQ(store.repoRequests.size(), 3u) << "2048, 2048 and 0 bytes";
    std::ifstream f(path, std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, store.repoFile);

    // A failure mid-transfer resets the transfer and leaves no partial file.
    store.repoRequests.clear();
    store.repoFile.resize(5000);
    // Request 0 delivers data, request 1 is refused, and request 2 is the reset, with offset 0 and
    // an empty name.
    store.repoFailAt = 1;
    ::unlink(path.c_str());
    EXPECT_TRUE(Nimo::GetFileFromRepo(&ch, "fw/comp.bin", path.c_str()));
    ASSERT_EQ(store.repoRequests.size(), 3u);
    EXPECT_EQ(store.repoRequests[2], (std::pair<uint32_t, std::string>{0, ""}));
    EXPECT_FALSE(cvnsrv::Path::Exists(path.c_str()));

    // An empty component gives an empty file.
    store.repoFailAt = -1;
    store.repoFile.clear();
    EXPECT_FALSE(Nimo::GetFileFromRepo(&ch, "empty", path.c_str()));
    EXPECT_TRUE(cvnsrv::Path::IsFile(path.c_str()));
}

// The download ends at the caller's limit: a controller that sends more fails it, and no file is
// left; a file of exactly the limit (a whole number of chunks included) is taken.
TEST_F(ZomiTest, RepositoryDownloadEndsAtItsLimit)
{
    ChannelModule module(nimo);
    VESK::Channel ch(0);
    const std::string path = nimo.dir() + "/limited.bin";
    const struct
    {
        size_t fileBytes;
        uint64_t limit;
        // The rows sit on the limit and one byte over it, both for whole chunks and for a short
        // last one. The final row shows that a limit of 0 means no limit.
        bool fails;
    } cases[] = {{4096, 4096, false}, {4096, 4095, true}, {5000, 5000, false},
                 {5000, 4999, true},  {5000, 2048, true}, {100, 0, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.fileBytes) + " bytes, limit " + std::to_string(c.limit));
        ::unlink(path.c_str());
        store.repoRequests.clear();
        store.repoFile.assign(c.fileBytes, 0x42);
        EXPECT_EQ(Nimo::GetFileFromRepo(&ch, "fw/comp.bin", path.c_str(), c.limit), c.fails);
        EXPECT_EQ(cvnsrv::Path::Exists(path.c_str()), !c.fails);
        if (c.fails)
        {
            EXPECT_EQ(store.repoRequests.back(), (std::pair<uint32_t, std::string>{0, ""}))
                << "the transfer is reset";
        }
    }
}

TEST_F(ZomiTest, RepositoryDownloadWithoutAChannelRunsOnItsOwn)
{
    // No module initialised by the caller: the function initialises it, opens
    // a channel of its own and terminates the module again.
    nimo.install();
    // No ChannelModule is used here, so the fake and the test settings are put in place by hand
    // and undone in reverse order at the end.
    veskdetail::ResetSecurityState();
    VESK::detail::SetWaitScale(0);
    std::string path = nimo.dir() + "/own.bin";
    store.repoFile.assign(3000, 0x33);
    EXPECT_FALSE(Nimo::GetFileFromRepo(nullptr, "fw/comp.bin", path.c_str()));
    // A chunk shorter than 2048 ends the download, so no empty third request follows.
    EXPECT_EQ(store.repoRequests.size(), 2u) << "2048 and 952 bytes";
    std::ifstream f(path, std::ios::binary);
    Bytes got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, store.repoFile);
    HCHANNEL ch = nullptr;
    EXPECT_EQ(VeskCreate(&ch), 84) << "the module is terminated again";

    EXPECT_TRUE(Nimo::GetFileFromRepo(nullptr, "fw/comp.bin", "")) << "a local path is still required";
    // The count has not moved: the missing path is refused before anything is requested.
    EXPECT_EQ(store.repoRequests.size(), 2u);
    VESK::detail::SetWaitScale(1);
    veskdetail::ResetSecurityState();
    nimo.uninstall();
}

TEST_F(ZomiTest, TransportFailuresAreRetriedOnceControllerRefusalsNot)
{
    ChannelModule module(nimo);
    VESK::Channel ch(0);
    ASSERT_EQ(VeskSetRecvTimeout(ch.GetHandle(), 1000), 0);

    nimo.dropReplies = 1; // times out (11): reset, ping, once more
    // The hook runs even when its reply is dropped, so this counter shows attempts and not
    // successes.
    int before = store.executed;
    ZOMI::CMD::GetWexelInfo info(&ch);
    EXPECT_TRUE(info.Run());
    EXPECT_EQ(store.executed - before, 2) << "first try and one retry";

    // Both the first try and its retry lose their reply, which leaves the timeout as the final
    // status.
    nimo.dropReplies = 2; // the retry is not retried
    before = store.executed;
    EXPECT_FALSE(info.Run());
    EXPECT_EQ(info.GetTransactionStatus(), 11u);
    EXPECT_EQ(store.executed - before, 2);

    // An error reply (8) is not retried.
    nimo.onCommand = [this](const Bytes& q)
    {
        // This hook replaces store.handle(), so it has to count the attempt itself.
        store.executed++;
        Bytes e = packet(12, rd16(&q[2]), 0xFFFF);
        wr32(&e[8], 3);
        return std::vector<Bytes>{e};
    };
    before = store.executed;
    EXPECT_FALSE(info.Run());
    EXPECT_EQ(info.GetTransactionStatus(), 8u);
    EXPECT_EQ(store.executed - before, 1);
}

TEST_F(ZomiTest, StatusQueries)
{
    nimo.controllerType = 7;
    nimo.generationByte = 5;
    nimo.major = 2;
    nimo.minor = 30;
    nimo.securityState = 4;
    ChannelModule module(nimo);
    VESK::Channel ch(8);
    EXPECT_EQ(Nimo::GetFirmwareVersionString(&ch), "Nimo 5 version 2.30");
    EXPECT_EQ(Nimo::GetSecurityState(&ch), 4);
    // One byte each for generation 5, major 2 and minor 30 (0x1E), with the lowest byte 0.
    EXPECT_EQ(Nimo::GetPackedFirmwareVersion(&ch), 0x05021E00u);
    EXPECT_EQ(Nimo::GetGeneration(&ch), 5);

    ZOMI::DATE date = {};
    // The year is counted from 1990 and starts at bit 10, the month at bit 6 and the day at bit 1.
    date.Packed = (uint16_t)((35 << 10) | (7 << 6) | (4 << 1)); // 2025-07-04
    // The minor number is padded to two digits, so 5 becomes "1.05" and cannot be read as 1.50.
    EXPECT_EQ(ZOMI::CMD::GetStatus::FormatFirmwareVersion(4, 1, 5, date), "Nimo 4 version 1.05 (07/04/2025)");
}

} // namespace
