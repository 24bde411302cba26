#include "auditlog.h"
#include "global.h"
#include "syslogwriter.h"

#include "fakekbx.h"

#include <QUuid>
#include <gtest/gtest.h>
#include <syslog.h>

using rftest::FakeKbx;
using rftest::KbxRequest;

namespace
{

class RecordingSysLog : public CSysLogWriter
{
public:
    std::string ident;
    int options = -1, facility = -1;
    std::vector<std::pair<int, std::string>> lines;
    bool fail = false;
    int closes = 0;
    void open(const char* id, int opt, int fac) override
    {
        ident = id;
        options = opt;
        facility = fac;
    }
    bool write(int priority, const QByteArray& message) override
    {
        lines.emplace_back(priority, message.toStdString());
        return !fail;
    }
    void close() override { ++closes; }
};

struct Record
{
    bool installation;
    int flag;
    std::string guid;
    std::string text;
    uint32_t code; // feeder code set before it
};

class RfAuditLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CSysLogWriter::setInstance(&sysLog);
        kbx.install();
        CGlobal::isAuto = false;
    }
    void TearDown() override
    {
        FakeKbx::uninstall();
        CSysLogWriter::setInstance(nullptr);
        CGlobal::isAuto = false;
    }

    // The records logged, each with the code that was selected before it.
    std::vector<Record> records() const
    {
        std::vector<Record> out;
        uint32_t code = 0;
        for (const KbxRequest& r : kbx.requests)
        {
            if (r.group() != BLACKBOX_GROUP_FEEDER)
                continue;
            if (r.op() == BBOP_SET_CODE)
                code = r.u32(28);
            if (r.op() != BBOP_LOG_DATA)
                continue;
            std::vector<uint8_t> d = r.data();
            Record rec;
            size_t pos = 0;
            rec.installation = d.size() > 1 && d[0] == 0;
            if (rec.installation)
            {
                rec.flag = d[1];
                pos = 2;
            }
            else
            {
                rec.flag = -1;
            }
            size_t nul = std::find(d.begin() + pos, d.end(), 0) - d.begin();
            rec.guid.assign(d.begin() + pos, d.begin() + nul);
            size_t end = std::find(d.begin() + nul + 1, d.end(), 0) - d.begin();
            rec.text.assign(d.begin() + nul + 1, d.begin() + end);
            EXPECT_EQ(end + 1, d.size()) << "record ends with the chunk's NUL";
            EXPECT_LE(d.size(), 976u);
            rec.code = code;
            out.push_back(rec);
        }
        return out;
    }

    RecordingSysLog sysLog;
    FakeKbx kbx;
};

} // namespace

TEST_F(RfAuditLog, StartUpOpensSysLogAndTheFirstPostRegistersTheFeeder)
{
    CAuditLog audit;
    EXPECT_TRUE(audit.isReady()) << "ready to take the first post";
    EXPECT_EQ(sysLog.ident, "auditLog");
    EXPECT_EQ(sysLog.options, 11);
    EXPECT_EQ(sysLog.facility, 136);
    EXPECT_TRUE(kbx.requests.empty()) << "no channel before the first post";
    // A system-log-only event still opens nothing.
    EXPECT_TRUE(audit.write(QStringLiteral("only syslog"), 0, QString(), false, 1, 1));
    EXPECT_TRUE(kbx.requests.empty());

    ASSERT_TRUE(audit.writeLogger(QStringLiteral("first"), 1));
    ASSERT_TRUE(audit.writeLogger(QStringLiteral("second"), 1));
    EXPECT_EQ(records().size(), 2u);
    auto alloc = kbx.ofOp(BBOP_ALLOCATE_CLASS);
    ASSERT_EQ(alloc.size(), 1u);
    EXPECT_EQ(alloc[0].text(20, 32), "WYN");
    auto reg = kbx.ofOp(BBOP_REGISTER);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].text(16, 32), "WYN");
    EXPECT_EQ(reg[0].u32(48), 5u);
    EXPECT_EQ(reg[0].u32(52), 0x2000000u);
    EXPECT_EQ(reg[0].u32(56), 976u);
    EXPECT_EQ(audit.feederHandle(), 0x1234u);
}

TEST_F(RfAuditLog, LongBufferIsChunkedUnderOneGuid)
{
    CAuditLog audit;
    ASSERT_TRUE(audit.writeLogger(QString(2000, QChar('a')), 1));
    std::vector<Record> recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].text.size(), 935u);
    EXPECT_EQ(recs[1].text.size(), 935u);
    EXPECT_EQ(recs[2].text.size(), 130u);
    EXPECT_EQ(recs[0].flag, 1);
    EXPECT_EQ(recs[1].flag, 2);
    EXPECT_EQ(recs[2].flag, 3);
    for (const Record& r : recs)
    {
        EXPECT_TRUE(r.installation);
        EXPECT_EQ(r.guid, audit.lastGuid().toStdString());
        EXPECT_EQ(r.code, 1u);
    }
    // Code registration runs before every record: describe code, three
    // installation fields, select the code.
    EXPECT_EQ(kbx.ofOp(BBOP_DESCRIBE).size(), 3u * 4u);
    EXPECT_EQ(kbx.ofOp(BBOP_SET_CODE).size(), 3u);
}

TEST_F(RfAuditLog, NonAsciiTextIsCutAtCharacterBoundaries)
{
    CAuditLog audit;
    // 1,000 two-byte characters: 2,000 bytes, more than two records hold.
    QString text(1000, QChar(0x00E9));
    ASSERT_TRUE(audit.writeLogger(text, 8));
    std::vector<Record> recs = records();
    ASSERT_EQ(recs.size(), 3u);
    std::string joined;
    for (const Record& r : recs)
    {
        EXPECT_LE(r.text.size(), 935u);
        EXPECT_EQ(QString::fromUtf8(r.text.c_str()).toUtf8().toStdString(), r.text) << "chunk is whole UTF-8";
        joined += r.text;
        EXPECT_EQ(r.code, 8u);
    }
    EXPECT_EQ(QString::fromStdString(joined), text);
}

TEST_F(RfAuditLog, EverySplitKeepsCharactersWhole)
{
    const QByteArray text =
        QString::fromUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z").toUtf8(); // 1+2+3+4+1 bytes
    for (int limit = 4; limit <= 12; ++limit)
    {
        QList<QByteArray> parts = CAuditLog::splitUtf8(text, limit);
        QByteArray joined;
        for (const QByteArray& p : parts)
        {
            EXPECT_LE(p.size(), limit);
            EXPECT_EQ(QString::fromUtf8(p).toUtf8(), p) << limit;
            joined += p;
        }
        EXPECT_EQ(joined, text) << limit;
    }
    EXPECT_EQ(CAuditLog::splitUtf8(QByteArray(), 10).size(), 1);
}

TEST_F(RfAuditLog, LostMiddleChunkIsReportedAsFailure)
{
    CAuditLog audit;
    kbx.queue(BLACKBOX_GROUP_FEEDER, BBOP_LOG_DATA, {0, 9, 0});
    EXPECT_FALSE(audit.writeLogger(QString(2000, QChar('b')), 7));
    EXPECT_EQ(records().size(), 3u); // the loop still sends the rest
}

TEST_F(RfAuditLog, EachRecordGroupGetsANewRandomGuid)
{
    CAuditLog audit;
    ASSERT_TRUE(audit.writeLogger(QStringLiteral("one"), 1));
    QString first = audit.lastGuid();
    ASSERT_TRUE(audit.writeLogger(QStringLiteral("two"), 1));
    QString second = audit.lastGuid();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 36);
    EXPECT_EQ(QUuid::fromString(first).version(), QUuid::Random);
}

TEST_F(RfAuditLog, SummaryEventThenInstallationRecords)
{
    CAuditLog audit;
    ASSERT_TRUE(audit.write(QStringLiteral("component log"), 0, QStringLiteral("Update of X"), true, 3, 1));
    ASSERT_EQ(sysLog.lines.size(), 1u);
    EXPECT_EQ(sysLog.lines[0].first, LOG_INFO);
    EXPECT_EQ(sysLog.lines[0].second, "Update of X Installation Success");
    std::vector<Record> recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_FALSE(recs[0].installation);
    EXPECT_EQ(recs[0].text, "Update of X Installation Success");
    EXPECT_EQ(recs[0].code, 2u); // information
    EXPECT_TRUE(recs[1].installation);
    EXPECT_EQ(recs[1].text, "component log");
    EXPECT_EQ(recs[1].code, 1u); // component installation
    EXPECT_EQ(recs[1].flag, 3);
    EXPECT_EQ(recs[0].guid, recs[1].guid);
}

TEST_F(RfAuditLog, EventCodesChooseCodeTypesAndSuffixes)
{
    struct
    {
        int code;
        uint32_t feederCode;
        const char* suffix;
    } cases[] = {
        {-3, 4, " Installation Failed"},
        {1, 3, " Installation Success, Reboot Required"},
        {2, 2, " Installation not needed, Upto Date"},
    };
    for (const auto& c : cases)
    {
        kbx.requests.clear();
        sysLog.lines.clear();
        CAuditLog audit;
        EXPECT_TRUE(audit.write(QStringLiteral("m"), c.code, QStringLiteral("T"), false, 3, 1)) << c.code;
        std::vector<Record> recs = records();
        ASSERT_EQ(recs.size(), 1u) << c.code;
        EXPECT_EQ(recs[0].code, c.feederCode) << c.code;
        EXPECT_EQ(recs[0].text, "m");
        EXPECT_EQ(CAuditLog::suffixFor(c.code).toStdString(), c.suffix);
    }
}

TEST_F(RfAuditLog, UnknownEventCodeFailsOnlyTheHealthLog)
{
    CAuditLog audit;
    EXPECT_FALSE(audit.write(QStringLiteral("m"), 101, QStringLiteral("Text"), true, 3, 1));
    ASSERT_EQ(sysLog.lines.size(), 1u);
    EXPECT_EQ(sysLog.lines[0].second, "Text");
    EXPECT_TRUE(records().empty());
}

TEST_F(RfAuditLog, SysLogOnlyAndFailedSysLog)
{
    CAuditLog audit;
    EXPECT_TRUE(audit.write(QStringLiteral("only syslog"), 0, QString(), false, 1, 1));
    EXPECT_TRUE(records().empty());
    sysLog.fail = true;
    EXPECT_FALSE(audit.write(QStringLiteral("both"), 2, QString(), false, 3, 1));
}

TEST_F(RfAuditLog, ServiceCodeFollowsRunMode)
{
    {
        CAuditLog audit;
        ASSERT_TRUE(audit.writeLogger(QStringLiteral("x"), 7));
        EXPECT_EQ(records().back().code, 6u); // on demand
    }
    kbx.requests.clear();
    CGlobal::isAuto = true;
    CAuditLog audit;
    ASSERT_TRUE(audit.writeLogger(QStringLiteral("x"), 7));
    EXPECT_EQ(records().back().code, 7u); // service
}

TEST_F(RfAuditLog, UnreachableHealthLogKeepsRetrying)
{
    kbx.reachable = false;
    CAuditLog audit;
    EXPECT_FALSE(audit.writeLogger(QStringLiteral("buffered"), 1));
    EXPECT_FALSE(audit.isReady());
    EXPECT_FALSE(audit.writeLogger(QStringLiteral("buffered"), 1));
    EXPECT_EQ(kbx.ofOp(BBOP_ALLOCATE_CLASS).size(), 2u);
    // Back again: the next call sets up, the one after logs.
    kbx.reachable = true;
    EXPECT_FALSE(audit.writeLogger(QStringLiteral("buffered"), 1));
    EXPECT_TRUE(audit.isReady());
    EXPECT_TRUE(audit.writeLogger(QStringLiteral("buffered"), 1));
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(RfAuditLog, ForgottenFeederIsRegisteredAgain)
{
    CAuditLog audit;
    audit.checkPreReqs(); // the channel opened under the first handle
    kbx.handle = 0x5678;
    kbx.queue(BLACKBOX_GROUP_FEEDER, BBOP_DESCRIBE, {0, 5}); // code ok, first field: invalid handle
    ASSERT_TRUE(audit.writeLogger(QStringLiteral("x"), 1));
    EXPECT_EQ(kbx.ofOp(BBOP_ALLOCATE_CLASS).size(), 2u);
    EXPECT_EQ(kbx.ofOp(BBOP_REGISTER).size(), 2u);
    auto describes = kbx.ofOp(BBOP_DESCRIBE);
    ASSERT_EQ(describes.size(), 1u + 1u + 3u); // code, refused field, three fields
    EXPECT_EQ(describes[1].bytes[28 + 3], 0);  // field 0 refused ...
    EXPECT_EQ(describes[2].bytes[28 + 3], 0);  // ... and sent once more
    EXPECT_EQ(describes[2].u32(16), 0x5678u);  // under the new handle
    EXPECT_EQ(kbx.ofOp(BBOP_LOG_DATA).back().u32(16), 0x5678u);
}

TEST_F(RfAuditLog, FailedRegistrationClearsReady)
{
    CAuditLog audit;
    kbx.queue(BLACKBOX_GROUP_FEEDER, BBOP_SET_CODE, {4});
    EXPECT_FALSE(audit.writeLogger(QStringLiteral("x"), 8));
    EXPECT_FALSE(audit.isReady());
    EXPECT_TRUE(records().empty());
}

TEST(RfAuditLogParts, FlagValuesAndDescriptors)
{
    EXPECT_EQ(CAuditLog::getFlagValue(1, 1), 3);
    EXPECT_EQ(CAuditLog::getFlagValue(1, 3), 1);
    EXPECT_EQ(CAuditLog::getFlagValue(2, 3), 2);
    EXPECT_EQ(CAuditLog::getFlagValue(4, 3), 0);

    CAuditLog::BbInitData* data = CAuditLog::generateBbInitData(CAuditLog::CODE_WARNING);
    ASSERT_NE(data, nullptr);
    BLACKBOX_CODE_DESCRIPTOR code = CAuditLog::buildCodeDescriptor(0x1FE, *data);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&code);
    EXPECT_EQ(b[0], 0x84);
    EXPECT_EQ(b[1], 0xFE);
    EXPECT_EQ(b[2], 3);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(b[4], 2);
    EXPECT_EQ(b[6], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 8), "WYN Warning Event");
    EXPECT_EQ(b[95], 0);

    CAuditLog::CvntarqField field{2, 2, "Installation Flags"};
    BLACKBOX_FIELD_DESCRIPTOR f = CAuditLog::buildFieldDescriptor(code, 1, field);
    const uint8_t* fb = reinterpret_cast<const uint8_t*>(&f);
    EXPECT_EQ(fb[0], 0x8C);
    EXPECT_EQ(fb[1], 0xFE);
    EXPECT_EQ(fb[2], 3);
    EXPECT_EQ(fb[3], 1);
    EXPECT_EQ(fb[4], 0x22);
    EXPECT_EQ(fb[5], 2);
    EXPECT_EQ(fb[6], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(fb + 8), "Installation Flags");
    delete data;
    EXPECT_EQ(CAuditLog::generateBbInitData(5), nullptr);
}
