// The channel protocol of nimo-sim on a plain channel: framing, sequence echo, error
// replies, the status query, the BLOB commands, the list, the repository download and
// the health log, driven from raw packets.
#include "nimosimclient.h"

#include <QJsonArray>

#include <sys/stat.h>

using namespace nimotest;

namespace
{

// Drives the simulated controller with hand-built packets and checks the replies byte by byte.
// SetUp starts the simulator and opens its first channel, and the fixture's builders lay out
// requests at fixed offsets: create, write, read, list and repo also send them, while blob and
// health hand the packet back for the test to finish. In the replies a status or result sits at
// offset 8, with command-specific data behind it. Some tests first arm a fault in the simulator or
// compare its state dump with what was sent. The status tests at the end start it themselves,
// because each needs its own seed.
class NimoSimProtocol : public NimoSimTest
{
protected:
    void SetUp() override
    {
        // A skip or fatal failure inside startSim only leaves that function, so it has to be
        // looked for here before the channel is opened.
        startSim();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(d.open(dev(0)), 0);
    }
    // Common head of the BLOB requests: subcommand at 8, namespace at 12, key at 28. The size
    // follows from the write request, whose data starts at 196 and may be 3820 bytes long: 196 +
    // 3820 = 4016.
    Bytes blob(uint32_t sub, const std::string& ns, const std::string& key)
    {
        Bytes p = packet(4016, seq++, 0x011C);
        set32(p, 8, sub);
        setText(p, 12, ns);
        setText(p, 28, key);
        return p;
    }
    // Returns the status. The entry's metadata starts at 60, with the content type 4 bytes in (64)
    // and the ETag 100 bytes in (160). The info reply carries the same block from 16, so its
    // fields are found at 16 + 4 and 16 + 100. An ifNoneMatch of "*" makes the call fail with 4 if
    // the key exists.
    uint32_t create(const std::string& ns, const std::string& key, const std::string& ifNoneMatch = "")
    {
        Bytes p = blob(1, ns, key);
        p[60] = 2;
        setText(p, 64, "application/json");
        setText(p, 160, "00000000");
        setText(p, 428, ifNoneMatch);
        return u32(d.exchange(p), 8);
    }
    // Sends one chunk and returns its status. ifMatch is the tag the entry must have now, etag the
    // one it gets. Data must not exceed 3820 bytes, the room left after offset 196; longer content
    // is split by the caller.
    uint32_t write(const std::string& ns, const std::string& key, uint32_t off, const std::string& data,
                   const std::string& ifMatch = "", const std::string& etag = "")
    {
        Bytes p = blob(2, ns, key);
        setText(p, 60, ifMatch);
        set32(p, 124, off);
        set32(p, 128, uint32_t(data.size()));
        // With no new tag the field is filled with 63 bytes of 0xFF, from 132 to 194, which stops
        // short of the data at 196.
        if (etag.empty())
            std::memset(p.data() + 132, 0xFF, 63);
        else
            setText(p, 132, etag);
        setText(p, 196, data);
        return u32(d.exchange(p), 8);
    }
    // Returns the whole reply, since callers need more than the status: the number of bytes read
    // is at 12 and the bytes themselves start at 16.
    Bytes read(const std::string& ns, const std::string& key, uint32_t off, uint32_t len,
               const std::string& ifMatch = "")
    {
        Bytes p = blob(4, ns, key);
        set32(p, 60, off);
        set32(p, 64, len);
        setText(p, 68, ifMatch);
        return d.exchange(p);
    }
    // Asks for the key names of a namespace from index start on. The "/" at 28 is the separator
    // that the names in the reply are split by; their count is at 40 and the text starts at 44.
    Bytes list(const std::string& ns, uint32_t start)
    {
        Bytes p = packet(80, seq++, 0x0108);
        p[8] = 7;
        set16(p, 10, 25);
        setText(p, 16, ns);
        setText(p, 28, "/");
        set32(p, 32, start);
        return d.exchange(p);
    }
    // Asks for a piece of a repository file at a byte offset. The reply has the piece's length at
    // 24 and its bytes from 40.
    Bytes repo(const std::string& name, uint32_t off)
    {
        Bytes p = packet(152, seq++, 0x0129);
        set32(p, 8, 7);
        set32(p, 16, off);
        setText(p, 24, name);
        return d.exchange(p);
    }
    // Builds a health log request without sending it. These go by service byte 0x11 with command
    // 0, and the operation is at 12. The sequence number comes from the caller, not from seq. A
    // record starts at 32, so 1008 bytes leave room for 976. The file store test changes the 2 at
    // offset 8 to 1.
    Bytes health(uint32_t op, uint16_t hseq = 1)
    {
        Bytes p = packet(1008, hseq, 0, 0x11);
        set32(p, 8, 2);
        set32(p, 12, op);
        return p;
    }

    RawDevice d;
    // Taken and advanced by the builders for each packet, so consecutive requests on the channel
    // differ in sequence number.
    uint16_t seq = 0x100;
};

TEST_F(NimoSimProtocol, RepliesEchoSequenceCommandAndCarryTheirLength)
{
    // Command, request length and expected reply length.
    struct Case
    {
        uint16_t cmd;
        size_t len;
        size_t reply;
    };
    for (Case c : {Case{0x0FFF, 16, 16}, Case{0x0002, 8, 100}, Case{0x0124, 8, 24}, Case{0x0050, 12, 189}})
    {
        // The command is worked into the sequence number, so every case has its own: 0x0124 is
        // sent with 0x2124.
        Bytes req = packet(c.len, uint16_t(0x2000 + c.cmd), c.cmd);
        // This command needs a valid subcommand at 8; another value, such as 3, gives a non-zero
        // status.
        if (c.cmd == 0x0050)
            set32(req, 8, 4);
        Bytes r = d.exchange(req);
        ASSERT_EQ(r.size(), c.reply) << std::hex << c.cmd;
        EXPECT_EQ(u16(r, 0), r.size());
        EXPECT_EQ(u16(r, 2), 0x2000 + c.cmd);
        EXPECT_EQ(u16(r, 4), c.cmd);
        EXPECT_EQ(r[6], 0);
        // A ping reply has no status: its bytes from 8 on are the echoed content.
        if (c.cmd != 0x0FFF)
        {
            EXPECT_EQ(u32(r, 8), 0u);
        }
    }
}

TEST_F(NimoSimProtocol, PingEchoesItsContent)
{
    // The content runs from 56 (8 * 7) to 105 (15 * 7), all different and none zero, so neither a
    // cleared nor a shifted reply can match.
    Bytes req = packet(16, 0xFFEE, 0x0FFF);
    for (int i = 8; i < 16; ++i)
        req[i] = uint8_t(i * 7);
    Bytes r = d.exchange(req);
    ASSERT_EQ(r.size(), 16u);
    EXPECT_TRUE(std::equal(req.begin() + 8, req.end(), r.begin() + 8));
}

TEST_F(NimoSimProtocol, MalformedRequestsGetErrorRepliesWithTheirSequence)
{
    Bytes unknown = packet(8, 0x3001, 0x0777);
    Bytes wrongLength = packet(12, 0x3002, 0x0002);
    // The header now claims 40 bytes while 12 are sent.
    set16(wrongLength, 0, 40);
    Bytes badService = packet(8, 0x3003, 0x0002, 0x22);
    for (const Bytes& req : {unknown, wrongLength, badService})
    {
        Bytes r = d.exchange(req);
        ASSERT_EQ(r.size(), 12u);
        EXPECT_EQ(u16(r, 2), u16(req, 2));
        EXPECT_EQ(u16(r, 4), 0xFFFF);
        EXPECT_EQ(u16(r, 0), 12);
        EXPECT_NE(u32(r, 8), 0xFFFF0004u) << "a failure that is not an access refusal";
        // Error statuses have 0xFFFF in the upper half and the reason in the lower one, where 4
        // means access denied.
        EXPECT_EQ(u32(r, 8) >> 16, 0xFFFFu);
    }
}

TEST_F(NimoSimProtocol, AccessDeniedFaultAnswersTheNextCommandButNotSecurity)
{
    // The count is the number of commands to refuse. The status query passes without using it up,
    // the next command takes the one refusal, and the third is served again.
    ASSERT_TRUE(sim.setFaults(QJsonObject{{"AccessDenied", 1}}));
    EXPECT_EQ(d.exchange(packet(8, 1, 0x0002)).size(), 100u) << "status queries are not refused";
    Bytes r = d.exchange(packet(8, 2, 0x0124));
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(u16(r, 4), 0xFFFF);
    EXPECT_EQ(u32(r, 8), 0xFFFF0004u);
    EXPECT_EQ(d.exchange(packet(8, 3, 0x0124)).size(), 24u);
}

TEST_F(NimoSimProtocol, LegacyFlashGivesThePassString)
{
    Bytes req = packet(12, 5, 0x0050);
    set32(req, 8, 4);
    Bytes r = d.exchange(req);
    ASSERT_EQ(r.size(), 189u);
    // The text field fills the rest of the reply: 66 + 123 = 189.
    EXPECT_EQ(text(r, 66, 123), "NIMO5-PASS");
    set32(req, 8, 3);
    EXPECT_NE(u32(d.exchange(req), 8), 0u);
}

TEST_F(NimoSimProtocol, BlobLifecycleWithEtags)
{
    EXPECT_EQ(create("tmp", "k1"), 0u);
    EXPECT_EQ(write("tmp", "k1", 0, "hello ", "", "e1"), 0u);
    // "hello " is 6 bytes, so this chunk appends at 6 and makes 11 in all. It names e1 as the
    // current tag and leaves e2, which is why the next write with e1 is stale.
    EXPECT_EQ(write("tmp", "k1", 6, "world", "e1", "e2"), 0u);
    EXPECT_EQ(write("tmp", "k1", 0, "x", "e1"), 5u) << "stale if-match";
    EXPECT_EQ(create("tmp", "k1", "*"), 4u) << "if-none-match on an existing entry";

    Bytes info = d.exchange(blob(3, "tmp", "k1"));
    ASSERT_GE(info.size(), 384u);
    EXPECT_EQ(u32(info, 8), 0u);
    EXPECT_EQ(u32(info, 12), 11u);
    EXPECT_EQ(text(info, 16 + 4, 64), "application/json");
    EXPECT_EQ(text(info, 16 + 100, 64), "e2");

    // 100 bytes are asked for but only 5 remain after offset 6. The read succeeds with what there
    // is, and the reply ends right after the data.
    Bytes r = read("tmp", "k1", 6, 100, "e2");
    ASSERT_EQ(u32(r, 8), 0u);
    EXPECT_EQ(u32(r, 12), 5u);
    EXPECT_EQ(std::string(r.begin() + 16, r.end()), "world");

    Bytes fin = blob(6, "tmp", "k1");
    EXPECT_EQ(u32(d.exchange(fin), 8), 0u);
    EXPECT_NE(write("tmp", "k1", 11, "!"), 0u) << "finalized entries take no more data";
    Bytes del = blob(5, "tmp", "k1");
    EXPECT_EQ(u32(d.exchange(del), 8), 0u);
    // Status 3 is the answer for a key that does not exist, here because it was just deleted.
    EXPECT_EQ(u32(read("tmp", "k1", 0, 1), 8), 3u);
}

TEST_F(NimoSimProtocol, DumpShowsEveryBlobWhole)
{
    // The last column says whether the dump should offer the content as Text too, which it does
    // only for valid UTF-8; "a\xc3" ends in the middle of a character. Base64 is expected for
    // every row. The binary row gives its length because a plain literal would end at its first
    // zero byte.
    struct
    {
        const char* key;
        std::string data;
        bool text;
    } table[] = {
        {"text", "quote \" backslash \\ tab\t line\r\n", true},
        {"utf8", "gr\xc3\xbc\xc3\x9f", true},
        {"binary", std::string("\x00\x01\xff\x80", 4), false},
        {"badutf8", "a\xc3", false},
        {"empty", "", true},
        {"long", std::string(3000, 'z') + std::string(3000, 'y'), true},
    };
    for (const auto& row : table)
    {
        ASSERT_EQ(create("tmp", row.key), 0u) << row.key;
        // Pieces of 3000 stay below the 3820 limit, so the 6000-byte row takes two writes. The
        // empty row takes none and exists through create alone.
        for (size_t off = 0; off < row.data.size(); off += 3000)
            ASSERT_EQ(write("tmp", row.key, uint32_t(off), row.data.substr(off, 3000)), 0u) << row.key;
    }
    QJsonObject blobs = sim.dump().value("Blobs").toObject().value("tmp").toObject();
    for (const auto& row : table)
    {
        QJsonObject e = blobs.value(row.key).toObject();
        EXPECT_EQ(e.value("Size").toInt(), int(row.data.size())) << row.key;
        EXPECT_EQ(QByteArray::fromBase64(e.value("Base64").toString().toLatin1()).toStdString(), row.data)
            << row.key;
        EXPECT_EQ(e.contains("Text"), row.text) << row.key;
        if (row.text)
        {
            EXPECT_EQ(e.value("Text").toString().toStdString(), row.data) << row.key;
        }
    }
}

TEST_F(NimoSimProtocol, BlobStatusesForBadNamespacesKeysAndSizes)
{
    EXPECT_EQ(create("nosuchns", "k"), 2u);
    EXPECT_EQ(u32(read("nosuchns", "k", 0, 1), 8), 2u);
    EXPECT_EQ(u32(read("tmp", "missing", 0, 1), 8), 3u);
    EXPECT_EQ(u32(d.exchange(blob(5, "tmp", "missing")), 8), 3u);
    ASSERT_EQ(create("tmp", "k"), 0u);
    // The new entry is empty, so a chunk may start at 0 but not at 5.
    EXPECT_EQ(write("tmp", "k", 5, "gap"), 7u) << "a write past the end";
    EXPECT_EQ(u32(read("tmp", "k", 0, 3821), 8), 7u) << "a read chunk above 3820";
    // Only the length field is too large here; the packet keeps its normal size. The write helper
    // cannot be used because it takes the length from real data.
    Bytes big = blob(2, "tmp", "k");
    set32(big, 128, 3821);
    EXPECT_EQ(u32(d.exchange(big), 8), 7u);
    // 9 is not a known subcommand, which has a status of its own.
    EXPECT_EQ(u32(d.exchange(blob(9, "tmp", "k")), 8), 10u);
}

TEST_F(NimoSimProtocol, ChunkedWriteAndReadOf7641Bytes)
{
    // 7641 is 2 * 3820 + 1, so the transfer takes two full chunks and a last one of a single byte.
    std::string data;
    for (int i = 0; i < 7641; ++i)
        data.push_back(char('a' + i % 26));
    ASSERT_EQ(create("perm", "big"), 0u);
    for (size_t off = 0; off < data.size(); off += 3820)
        ASSERT_EQ(write("perm", "big", uint32_t(off), data.substr(off, 3820)), 0u) << off;
    std::string back;
    while (back.size() < data.size())
    {
        Bytes r = read("perm", "big", uint32_t(back.size()), 3820);
        ASSERT_EQ(u32(r, 8), 0u);
        // An empty chunk would leave the offset where it is and repeat the loop for ever, so it
        // ends the test.
        ASSERT_GT(u32(r, 12), 0u);
        back.append(r.begin() + 16, r.begin() + 16 + u32(r, 12));
    }
    EXPECT_EQ(back, data);
    QJsonObject blobs = sim.dump().value("Blobs").toObject();
    EXPECT_EQ(blobs.value("perm").toObject().value("big").toObject().value("Size").toInt(), 7641);
}

TEST_F(NimoSimProtocol, ConditionalChunkedWriteKeepsItsIfMatchForEveryChunk)
{
    // The host sends each chunk of one write with the same if-match and new
    // ETag, so the chunks after the first must not be judged by the new tag.
    std::string data;
    for (int i = 0; i < 7641; ++i)
        data.push_back(char('A' + i % 26));
    ASSERT_EQ(create("perm", "cond"), 0u);
    // Gives the entry the tag e1 that the chunked write below is conditional on.
    ASSERT_EQ(write("perm", "cond", 0, "v1", "", "e1"), 0u);
    for (size_t off = 0; off < data.size(); off += 3820)
        ASSERT_EQ(write("perm", "cond", uint32_t(off), data.substr(off, 3820), "e1", "e2"), 0u) << off;
    Bytes info = d.exchange(blob(3, "perm", "cond"));
    ASSERT_GE(info.size(), 384u);
    EXPECT_EQ(u32(info, 12), 7641u);
    EXPECT_EQ(text(info, 16 + 100, 64), "e2");

    // The rows run in order and build on each other. The finished write left 7641 bytes and tag
    // e2. Row three appends at 7641 and sets e3, and row four continues that write at 7642
    // although it still names e2. The last row is refused because 7000 is not the next offset, so
    // e2 is compared with the current e3.
    struct Case
    {
        uint32_t off;
        const char* ifMatch;
        const char* etag;
        uint32_t status;
        const char* why;
    } after[] = {
        {0, "e1", "e2", 5, "the write is over: starting it again needs the new tag"},
        {7641, "e1", "e3", 5, "a chunk with another new tag is no part of that write"},
        {7641, "e2", "e3", 0, "the new tag opens the next write"},
        {7642, "e2", "e3", 0, "whose chunks continue in turn"},
        {7000, "e2", "e3", 5, "a chunk out of turn is judged by the tag again"},
    };
    for (const Case& c : after)
        EXPECT_EQ(write("perm", "cond", c.off, "x", c.ifMatch, c.etag), c.status) << c.why;
}

TEST_F(NimoSimProtocol, ListSplitsLongNamespacesAcrossReplies)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i)
    {
        char k[32];
        // A buffer of 32 limits the key to 31 characters and its terminator, which fits the
        // packet's key field from 28 to 60. The padded number makes creation order and name order
        // the same, so the final comparison holds for either.
        std::snprintf(k, sizeof k, "KEY_%03d_XXXXXXXXXXXXXXXXXXXXXXX", i);
        keys.push_back(k);
        ASSERT_EQ(create("tmp", k), 0u);
    }
    std::vector<std::string> names;
    uint32_t start = 0;
    int replies = 0;
    for (;;)
    {
        Bytes r = list("tmp", start);
        // 44 bytes of header plus at least the terminator of the names text.
        ASSERT_GE(r.size(), 45u);
        ++replies;
        uint32_t st = u32(r, 8), count = u32(r, 40);
        std::string t = text(r, 44, r.size() - 44);
        ASSERT_EQ(r.back(), 0) << "names text is terminated";
        std::stringstream ss(t);
        std::string n;
        // A separator after the last name would not add an empty one, as getline yields nothing
        // once the text is used up.
        while (std::getline(ss, n, '/'))
            names.push_back(n);
        // Status 1 means that more names follow, 0 that this was the last reply. The next request
        // starts after the names received so far.
        start += count;
        if (st == 0)
            break;
        ASSERT_EQ(st, 1u);
    }
    EXPECT_GT(replies, 1);
    EXPECT_EQ(names, keys);
}

TEST_F(NimoSimProtocol, ListStatusesForEmptyUnknownAndBusy)
{
    // A known namespace without keys is a success with count 0, unlike an unknown one, which gives
    // status 2.
    Bytes r = list("volatile", 0);
    EXPECT_EQ(u32(r, 8), 0u);
    EXPECT_EQ(u32(r, 40), 0u);
    EXPECT_EQ(u32(list("nosuch", 0), 8), 2u);
    // One busy answer is armed: the first list gets 101 and the same request then succeeds.
    ASSERT_TRUE(sim.setFaults(QJsonObject{{"BlobBusy", 1}}));
    EXPECT_EQ(u32(list("tmp", 0), 8), 101u);
    EXPECT_EQ(u32(list("tmp", 0), 8), 0u);
}

TEST_F(NimoSimProtocol, RepositoryFileComesIn2048ByteChunks)
{
    // The size is an exact multiple of 2048. A chunk shorter than that marks the end, so after two
    // full ones a third, empty reply is needed. Multiplying by 31 runs through all 256 byte
    // values, zero included.
    std::string content;
    for (int i = 0; i < 4096; ++i)
        content.push_back(char(i * 31));
    ::mkdir((dir + "/state/repository").c_str(), 0755);
    writeFile(dir + "/state/repository/comp.zip", content);
    std::string got;
    std::vector<uint32_t> lengths;
    for (;;)
    {
        Bytes r = repo("comp.zip", uint32_t(got.size()));
        ASSERT_EQ(u32(r, 8), 0u);
        uint32_t n = u32(r, 24);
        ASSERT_EQ(r.size(), 40u + n);
        lengths.push_back(n);
        got.append(r.begin() + 40, r.end());
        if (n != 2048)
            break;
    }
    EXPECT_EQ(lengths, (std::vector<uint32_t>{2048, 2048, 0}));
    EXPECT_EQ(got, content);
    EXPECT_EQ(u32(repo("", 0), 8), 0u) << "the reset request";
}

TEST_F(NimoSimProtocol, RepositoryRefusesMissingFilesAndPathsOutsideIt)
{
    // A file that is not there, a step to the parent folder, an absolute path, and a path that
    // enters a folder but climbs out by one level in the end.
    for (const char* name : {"missing.zip", "../ca-key.pem", "/etc/passwd", "a/../../x"})
    {
        Bytes r = repo(name, 0);
        EXPECT_NE(u32(r, 8), 0u) << name;
        EXPECT_EQ(u32(r, 24), 0u) << name;
    }
}

TEST_F(NimoSimProtocol, HealthLogFeederRegistersDescribesAndLogs)
{
    // Replies echo the client's own sequence numbers, 0 and 0xFFFF included, and
    // carry the service byte so the host takes them as plain.
    Bytes alloc = health(13, 0xFFFF);
    setText(alloc, 20, "WYN");
    Bytes r = d.exchange(alloc);
    ASSERT_LE(r.size(), 592u);
    EXPECT_EQ(u16(r, 2), 0xFFFF);
    EXPECT_EQ(r[6], 0x11);
    // Read as signed, so that a negative result fails the check below as well as zero.
    int32_t cls = int32_t(u32(r, 8));
    ASSERT_GT(cls, 0);

    // Registration ties the name and class to a handle, which the later describe, set and log
    // requests must carry. 976 is the largest record.
    Bytes reg = health(1, 0);
    setText(reg, 16, "WYN");
    set32(reg, 48, uint32_t(cls));
    set32(reg, 52, 0x2000000);
    set32(reg, 56, 976);
    r = d.exchange(reg);
    EXPECT_EQ(u16(r, 2), 0);
    ASSERT_EQ(u32(r, 8), 0u);
    uint32_t handle = u32(r, 12);
    ASSERT_NE(handle, 0u);

    // Describes event code 1 of the class; its text becomes the Description of the logged record.
    Bytes code = health(4, 3);
    set32(code, 16, handle);
    set32(code, 20, 2);
    set32(code, 24, 96);
    code[28] = 0x84;
    code[29] = uint8_t(cls);
    code[30] = 1;
    code[32] = 5;
    code[34] = 1;
    setText(code, 36, "WYN Component Installation Logs");
    ASSERT_EQ(u32(d.exchange(code), 8), 0u);
    struct Field
    {
        uint8_t type, size;
        const char* name;
    };
    // The index numbers the fields in the order in which their values stand in a record.
    uint8_t idx = 0;
    for (Field f : {Field{2, 2, "Installation Flags"}, Field{1, 0, "Installation GUID"},
                    Field{1, 0, "Installation Data"}})
    {
        Bytes fd = health(4, 4);
        set32(fd, 16, handle);
        set32(fd, 20, 3);
        set32(fd, 24, 96);
        fd[28] = 0x8C;
        fd[29] = uint8_t(cls);
        fd[30] = 1;
        fd[31] = idx++;
        // The field type goes into the upper half of the byte: type 2 gives 0x25, type 1 gives
        // 0x15. Type 2 with size 2 is two raw bytes; type 1 with size 0 is text that ends at its
        // zero byte.
        fd[32] = uint8_t(5 | f.type << 4);
        fd[33] = f.size;
        fd[34] = 1;
        setText(fd, 36, f.name);
        ASSERT_EQ(u32(d.exchange(fd), 8), 0u);
    }
    Bytes set = health(3, 5);
    set32(set, 16, handle);
    set32(set, 20, 2);
    set32(set, 28, 1);
    ASSERT_EQ(u32(d.exchange(set), 8), 0u);

    std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The record is the bare field values in the described order: 2 flag bytes, the 36-character
    // GUID and its zero, then 12 characters and a zero, 52 bytes in all. Nothing in it names the
    // fields, so the dump can only split it by the descriptions sent before.
    Bytes rec{0, 3};
    rec.insert(rec.end(), guid.begin(), guid.end());
    rec.push_back(0);
    for (char c : std::string("installed ok"))
        rec.push_back(uint8_t(c));
    rec.push_back(0);
    Bytes log = health(6, 6);
    set32(log, 16, handle);
    set32(log, 20, uint32_t(rec.size()));
    std::memcpy(log.data() + 32, rec.data(), rec.size());
    ASSERT_EQ(u32(d.exchange(log), 8), 0u);

    // A handle that was not given out is refused with 5, and the dump below still holds just the
    // one record.
    Bytes badHandle = health(4, 7);
    set32(badHandle, 16, handle + 1000);
    set32(badHandle, 20, 3);
    set32(badHandle, 24, 96);
    EXPECT_EQ(u32(d.exchange(badHandle), 8), 5u);

    QJsonObject hl = sim.dump().value("HealthLog").toObject();
    QJsonArray records = hl.value("Records").toArray();
    ASSERT_EQ(records.size(), 1);
    QJsonObject one = records[0].toObject();
    EXPECT_EQ(one.value("Code").toInt(), 1);
    EXPECT_EQ(one.value("Description").toString(), "WYN Component Installation Logs");
    QJsonObject fields = one.value("Fields").toObject();
    EXPECT_EQ(fields.value("Installation GUID").toString().toStdString(), guid);
    EXPECT_EQ(fields.value("Installation Data").toString(), "installed ok");
    EXPECT_EQ(fields.value("Installation Flags").toArray(), (QJsonArray{0, 3}));
}

// Over a long run the records past the in-memory bound move to a file in the state folder;
// every dump still holds them all, in order.
TEST_F(NimoSimProtocol, HealthLogRecordsSpillToAFileAndDumpsStayComplete)
{
    // Class and handle are set up as before, but no fields are described, so the test reads the
    // records back from the dump's Hex value.
    Bytes alloc = health(13);
    setText(alloc, 20, "WYN");
    int32_t cls = int32_t(u32(d.exchange(alloc), 8));
    Bytes reg = health(1);
    setText(reg, 16, "WYN");
    set32(reg, 48, uint32_t(cls));
    set32(reg, 56, 976);
    uint32_t handle = u32(d.exchange(reg), 12);
    ASSERT_NE(handle, 0u);
    // Each record's text (hex ~2 KB) is well over 2 KB: 2,500 of them pass the 4 MiB bound.
    const int count = 2500;
    for (int i = 0; i < count; ++i)
    {
        Bytes log = health(6, uint16_t(i));
        set32(log, 16, handle);
        // The full 976 bytes are logged although the text fills only the first 13. As hex that is
        // 1,952 digits a record, or 4,880,000 for 2,500 of them, above the bound of 4,194,304.
        set32(log, 20, 976);
        // Starting at 100000 keeps the numbers six digits wide, so no record's text is the
        // beginning of another's and the prefix check below is exact.
        const std::string text = "record-" + std::to_string(100000 + i);
        std::memcpy(log.data() + 32, text.data(), text.size());
        ASSERT_EQ(u32(d.exchange(log), 8), 0u) << i;
    }
    struct stat st
    {
    };
    ASSERT_EQ(stat(sim.statePath("healthlog-spill.jsonl").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    const QJsonArray records = sim.dump().value("HealthLog").toObject().value("Records").toArray();
    // The count must be right before the loop indexes the array; the loop then checks the order
    // across the file and the records in memory.
    ASSERT_EQ(records.size(), count);
    for (int i = 0; i < count; ++i)
    {
        const QByteArray text = QByteArray::fromHex(records[i].toObject().value("Hex").toString().toLatin1());
        ASSERT_TRUE(text.startsWith(QByteArray("record-") + QByteArray::number(100000 + i))) << i;
    }
}

TEST_F(NimoSimProtocol, HealthLogForgetsFeedersOnRequest)
{
    Bytes alloc = health(13);
    setText(alloc, 20, "WYN");
    int32_t cls = int32_t(u32(d.exchange(alloc), 8));
    Bytes reg = health(1);
    setText(reg, 16, "WYN");
    set32(reg, 48, uint32_t(cls));
    set32(reg, 56, 976);
    uint32_t handle = u32(d.exchange(reg), 12);
    // Drops the registrations on the next request. A feeder recovers by asking for its class
    // again, which keeps its number, and registering anew; the describe request then works once it
    // carries the new handle.
    ASSERT_TRUE(sim.setFaults(QJsonObject{{"ForgetFeeders", 1}}));
    Bytes fd = health(4);
    set32(fd, 16, handle);
    set32(fd, 20, 3);
    set32(fd, 24, 96);
    fd[28] = 0x8C;
    EXPECT_EQ(u32(d.exchange(fd), 8), 5u);
    EXPECT_EQ(u32(d.exchange(fd), 8), 5u) << "the old handle stays gone";
    EXPECT_EQ(int32_t(u32(d.exchange(alloc), 8)), cls) << "the class is kept by name";
    uint32_t again = u32(d.exchange(reg), 12);
    set32(fd, 16, again);
    EXPECT_EQ(u32(d.exchange(fd), 8), 0u);
}

TEST_F(NimoSimProtocol, HealthLogRefusesOversizeRecords)
{
    Bytes log = health(6);
    set32(log, 16, 0x100);
    // One byte more than fits: 32 + 977 = 1009 in a packet of 1008.
    set32(log, 20, 977);
    EXPECT_NE(u32(d.exchange(log), 8), 0u);
}

TEST_F(NimoSimProtocol, HealthLogFileStoreWritesSeeksReadsAndLists)
{
    // The file store shares the service and the operation field with the log; the 1 at offset 8
    // selects it, so the same operation numbers mean other things here.
    auto file = [&](uint32_t op)
    {
        Bytes p = health(op);
        set32(p, 8, 1);
        return p;
    };
    Bytes open = file(1);
    setText(open, 24, "notes.txt");
    setText(open, 60, "r");
    EXPECT_EQ(u32(d.exchange(open), 8), 2u) << "no such file to read";
    setText(open, 60, "w+");
    Bytes r = d.exchange(open);
    ASSERT_EQ(u32(r, 8), 0u);
    // The open handle comes back at 20, the offset where the later requests expect it.
    uint32_t h = u32(r, 20);
    Bytes w = file(4);
    set32(w, 20, h);
    set32(w, 68, 11);
    setText(w, 80, "hello world");
    EXPECT_EQ(u32(d.exchange(w), 16), 11u);
    // The write left the position at 11. Moving it to 6 returns the new position in place of a
    // status, and the read of up to 512 bytes then gets the remaining 5.
    Bytes seek = file(5);
    set32(seek, 20, h);
    set32(seek, 72, 6);
    EXPECT_EQ(u32(d.exchange(seek), 8), 6u);
    Bytes rd = file(3);
    set32(rd, 20, h);
    set32(rd, 68, 512);
    r = d.exchange(rd);
    EXPECT_EQ(u32(r, 16), 5u);
    EXPECT_EQ(std::string(r.begin() + 80, r.begin() + 85), "world");
    Bytes size = file(11);
    setText(size, 24, "notes.txt");
    r = d.exchange(size);
    EXPECT_EQ(u32(r, 8), 0u);
    EXPECT_EQ(u32(r, 68), 11u);

    // This local dir hides the fixture's folder path for the rest of the test. Folder handles are
    // passed at 80, not at 20 as for files.
    Bytes dir = file(7);
    uint32_t dh = u32(d.exchange(dir), 80);
    Bytes rdir = file(8);
    set32(rdir, 80, dh);
    r = d.exchange(rdir);
    ASSERT_EQ(u32(r, 84), 1u);
    // Byte 95 holds the length of the name that starts at 96.
    EXPECT_EQ(std::string(r.begin() + 96, r.begin() + 96 + r[95]), "notes.txt");
    EXPECT_EQ(u32(d.exchange(rdir), 84), 0u) << "end of the folder";

    Bytes del = file(6);
    setText(del, 24, "notes.txt");
    EXPECT_EQ(u32(d.exchange(del), 8), 0u);
    EXPECT_EQ(u32(d.exchange(size), 8), 2u);
}

// Garbage in the known commands' fields must never take the controller down.
TEST_F(NimoSimProtocol, SurvivesRandomPackets)
{
    // A fixed start value makes each run of the same build send the same packets, so the index in
    // a failure message can be reproduced. The shift drops the low bits, which repeat quickly in
    // this kind of generator.
    uint32_t state = 12345;
    auto rnd = [&]
    {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    const uint16_t cmds[] = {0x0002, 0x0050, 0x0078, 0x0108, 0x011C, 0x0124,
                             0x0129, 0x0140, 0x0141, 0x014A, 0x0FFF};
    for (int i = 0; i < 600; ++i)
    {
        // Lengths run from the bare 8-byte header to 4096 (8 + 4088).
        size_t len = 8 + rnd() % 4089;
        bool health = rnd() % 5 == 0;
        Bytes p =
            packet(len, uint16_t(i), health ? 0 : cmds[rnd() % 11], health ? 0x11 : 0, uint8_t(rnd() % 2));
        // About three bytes in four stay zero, so many packets look plausible enough to get past
        // the first checks.
        for (size_t k = 8; k < len; ++k)
            p[k] = uint8_t(rnd() % 4 ? 0 : rnd());
        // Small numbers at 8 and 12 hit real subcommands and operations, which fully random words
        // would hardly ever do. Both words need a packet of at least 16 bytes.
        if (len >= 16)
        {
            set32(p, 8, rnd() % 9);
            set32(p, 12, rnd() % 14);
        }
        // About one packet in seven claims a random length that need not match what is sent.
        if (rnd() % 7 == 0)
            set16(p, 0, uint16_t(rnd()));
        ASSERT_EQ(d.send(p), 0) << i;
        // Any reply or none will do here; it is taken off the channel so that it is not mistaken
        // for the answer to a later request.
        d.recv(200);
    }
    // The real check: the controller still answers a normal query, and the sequence number shows
    // that the reply belongs to it.
    Bytes r = d.exchange(packet(8, 0xABCD, 0x0002));
    ASSERT_EQ(r.size(), 100u);
    EXPECT_EQ(u16(r, 2), 0xABCD);
}

// The status reply as the seed describes the controller.
class NimoSimStatus : public NimoSimTest
{
};

TEST_F(NimoSimStatus, StatusFieldsFollowTheSeed)
{
    startSim(R"({"ControllerType": 6, "Generation": 5, "FirmwareMajor": 1, "FirmwareMinor": 40,
                 "FirmwareDate": "2024-05-17", "SecurityState": 4})");
    // A skip in startSim does not end the test body, so it has to return by itself.
    if (IsSkipped())
        return;
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    Bytes r = d.exchange(packet(8, 0xFF01, 0x0002));
    ASSERT_EQ(r.size(), 100u);
    EXPECT_EQ(u32(r, 8), 0u);
    EXPECT_EQ(r[16], 40);
    EXPECT_EQ(r[17], 1);
    // Day in bits 1 to 5, month in bits 6 to 9, years since 1990 from bit 10. 2024-05-17 is 34 <<
    // 10 | 5 << 6 | 17 << 1 = 0x8962.
    uint16_t date = u16(r, 20);
    EXPECT_EQ((date >> 1) & 31, 17);
    EXPECT_EQ((date >> 6) & 15, 5);
    EXPECT_EQ((date >> 10) + 1990, 2024);
    EXPECT_EQ(r[68], 6);
    EXPECT_EQ(r[71], 5);
    EXPECT_EQ(r[72], 4);
}

TEST_F(NimoSimStatus, DefaultSeedIsAGeneration5ProductionController)
{
    startSim();
    if (IsSkipped())
        return;
    RawDevice d;
    ASSERT_EQ(d.open(dev(0)), 0);
    Bytes r = d.exchange(packet(8, 0x10, 0x0002));
    ASSERT_EQ(r.size(), 100u);
    // The host makes "Nimo 5 version 2.30" of these: type above 5 takes the generation byte.
    EXPECT_GT(r[68], 5);
    EXPECT_EQ(r[71], 5);
    EXPECT_EQ(r[17], 2);
    EXPECT_EQ(r[16], 30);
    EXPECT_EQ(u32(r, 18), 0u) << "no date: the text has no date suffix";
    EXPECT_EQ(r[72], 3);
}

TEST_F(NimoSimStatus, InvalidSeedIsRefusedAtStart)
{
    std::string why;
    if (!CNimoSim::available(&why))
        GTEST_SKIP() << why;
    // The simulator is started directly here, so that the failed start and its error text can be
    // checked.
    dir = tempDir("bad");
    CNimoSim::Options o;
    o.stateDir = dir + "/state";
    o.mountDir = dir + "/dev";
    o.seed = makeSeed(dir, "{ not json");
    std::string err;
    EXPECT_FALSE(sim.start(o, &err, 5000));
    // The text must say that the process ended, which tells a refused seed from a start that
    // merely ran out of time.
    EXPECT_NE(err.find("exited"), std::string::npos) << err;
}

} // namespace
