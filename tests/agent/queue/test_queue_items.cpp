// Queue items and repository entries as the agent flattens them, and the predicates the queue walk
// decides by.

#include "hintent.h"
#include "logcapture.h"
#include "nimoqueuedupdateexecutor.h"
#include "nimoupdatetask.h"

#include <gtest/gtest.h>

namespace
{

QSharedPointer<CHIntent> json(const char* text)
{
    QSharedPointer<CHIntent> object = CHIntent::toHIntentFromJson(QString::fromUtf8(text));
    EXPECT_FALSE(object.isNull()) << text;
    return object;
}

QString text(const QSharedPointer<CHIntent>& o, const char* name, bool* present = nullptr)
{
    bool ok = false;
    const QString value = o->gs(name, ok);
    if (present)
        *present = ok;
    return value;
}

QStringList list(const QSharedPointer<CHIntent>& o, const char* name)
{
    bool ok = false;
    return o->gsl(name, ok);
}

qlonglong number(const QSharedPointer<CHIntent>& o, const char* name, bool* present = nullptr)
{
    bool ok = false;
    const qlonglong value = o->gll(name, ok);
    if (present)
        *present = ok;
    return value;
}

QSharedPointer<CHIntent> withResult(const char* messageId)
{
    QSharedPointer<CHIntent> item(new CHIntent());
    if (messageId)
    {
        QSharedPointer<CHIntent> result(new CHIntent());
        result->amm(QStringLiteral("MessageId"), QString::fromUtf8(messageId));
        item->amm(QStringLiteral("result"), result, true);
    }
    return item;
}

QSharedPointer<CHIntent> updatableBy(const QStringList& entries)
{
    QSharedPointer<CHIntent> record(new CHIntent());
    record->amm(QStringLiteral("updatableby"), entries);
    return record;
}

} // namespace

TEST(QueueItems, FlattenedItem)
{
    const QSharedPointer<CHIntent> item = CNIMOUpdateTask::flattenItem(
        json(R"({"@odata.id": "/q/1", "Name": "n", "Filename": "c.zip", "ExecutionTimeoutMinutes": 90,
                 "State": "complete", "UpdatableBy": "Uefi", "Command": "Wait", "StartAfter": "2026-01-01T00:00:00Z",
                 "Expire": "", "Result": {"MessageId": "Success"}, "WaitTimeSeconds": "30", "ResultLog": "!WYN!"})"));
    EXPECT_EQ(text(item, "id"), "T/q/1");
    EXPECT_EQ(text(item, "uri"), "/q/1");
    EXPECT_EQ(text(item, "Filename"), "c.zip");
    EXPECT_EQ(number(item, "executiontimeoutminutes"), 90);
    EXPECT_EQ(number(item, "state"), 3) << "state texts ignore case";
    EXPECT_EQ(list(item, "updatableby"), QStringList{"Uefi"}) << "a single value becomes a list";
    EXPECT_EQ(text(item, "scheduledatetime"), "2026-01-01T00:00:00Z");
    EXPECT_EQ(text(item, "StartAfter"), "2026-01-01T00:00:00Z");
    EXPECT_EQ(text(item, "waittimeseconds"), "30");
    EXPECT_EQ(text(item, "resultlog"), "!WYN!");
    bool present = true;
    text(item, "Expire", &present);
    EXPECT_FALSE(present) << "an empty text is not copied";
    bool ok = false;
    EXPECT_EQ(text(item->gh("result", ok), "MessageId"), "Success");
    EXPECT_FALSE(item->hasMember("component"));

    struct
    {
        const char* reply;
        qlonglong timeout;
        bool hasState;
        qlonglong state;
    } cases[] = {{R"({"ExecutionTimeoutMinutes": 0, "State": "Cancelled"})", 0, true, 0},
                 {R"({"ExecutionTimeoutMinutes": -5, "State": ""})", 0, false, 0},
                 {R"({"State": "InProgress"})", 0, true, 2},
                 {R"({"ExecutionTimeoutMinutes": 90777777777777})", 90777777777777LL, false, 0}};
    for (const auto& c : cases)
    {
        const QSharedPointer<CHIntent> f = CNIMOUpdateTask::flattenItem(json(c.reply));
        EXPECT_EQ(number(f, "executiontimeoutminutes", &present), c.timeout) << c.reply;
        EXPECT_TRUE(present) << c.reply;
        const qlonglong state = number(f, "state", &present);
        EXPECT_EQ(present, c.hasState) << c.reply;
        if (c.hasState)
        {
            EXPECT_EQ(state, c.state) << c.reply;
        }
    }
}

TEST(QueueItems, FlattenedRepositoryEntry)
{
    QSharedPointer<CHIntent> record(new CHIntent());
    CNIMOUpdateTask::flattenComponent(
        json(R"({"@odata.id": "/r/1", "Name": "Brennic Tools", "Filename": "wyn.zip", "Version": "2021.01.00",
                 "Locked": false, "Activates": "AfterHardPowerCycle", "UpdatableBy": ["bmc", "RuntimeAgent", "Uefi"],
                 "Criticality": "CRITICAL", "SizeBytes": 123456789012, "Targets": "guid-1", "DeviceClass": "d"})"),
        record);
    EXPECT_EQ(text(record, "id"), "C/r/1");
    EXPECT_EQ(text(record, "filename"), "wyn.zip");
    bool present = false;
    EXPECT_FALSE(record->gb("locked", present));
    EXPECT_TRUE(present) << "false is still copied";
    EXPECT_EQ(number(record, "activates"), 4);
    EXPECT_EQ(list(record, "updatableby"), (QStringList{"NIMO", "TARQ/WYN", "Uefi"}));
    EXPECT_EQ(number(record, "citicality"), 3);
    EXPECT_EQ(number(record, "sizebytes"), 123456789012LL) << "64-bit sizes arrive whole";
    EXPECT_EQ(list(record, "targetguids"), QStringList{"guid-1"});
    EXPECT_EQ(text(record, "deviceguid"), "d");
    EXPECT_EQ(text(record, "executionparameters", &present), "");
    EXPECT_TRUE(present) << "always present";
}

TEST(QueueItems, EnumerationsAndCommands)
{
    EXPECT_EQ(CNIMOUpdateTask::getaTaskStateFromString("EXCEPTION"), CNIMOUpdateTask::TaskException);
    EXPECT_EQ(CNIMOUpdateTask::getaTaskStateFromString("Completed"), CNIMOUpdateTask::TaskUnknown);
    EXPECT_EQ(CNIMOUpdateTask::geteActivateFromString("afterreboot"), CNIMOUpdateTask::AfterReboot);
    EXPECT_EQ(CNIMOUpdateTask::getCriticalityFromString("x"), CNIMOUpdateTask::CriticalityUnknown);
    EXPECT_EQ(CNIMOUpdateTask::getStringFromTaskState(CNIMOUpdateTask::TaskExpired), "Expired");
    EXPECT_EQ(CNIMOUpdateTask::getStringFromTaskState(CNIMOUpdateTask::eTaskState(9)), "Unknown");

    EXPECT_EQ(CNIMOQueuedUpdateExecutor::getCommandEnumFromString("applyupdate"),
              CNIMOQueuedUpdateExecutor::ApplyUpdate);
    EXPECT_EQ(CNIMOQueuedUpdateExecutor::getCommandEnumFromString("RESETSERVER"),
              CNIMOQueuedUpdateExecutor::ResetServer);
    EXPECT_EQ(CNIMOQueuedUpdateExecutor::getCommandEnumFromString("Wait"), CNIMOQueuedUpdateExecutor::Wait);
    EXPECT_EQ(CNIMOQueuedUpdateExecutor::getCommandEnumFromString(""), CNIMOQueuedUpdateExecutor::Unknown);
    QString state;
    CNIMOQueuedUpdateExecutor::convertRetCodeState(95, state);
    EXPECT_EQ(state, "Exception");
    CNIMOQueuedUpdateExecutor::convertRetCodeState(1, state);
    EXPECT_EQ(state, "Complete");
}

TEST(QueueItems, Predicates)
{
    CLogCapture log;
    using E = CNIMOQueuedUpdateExecutor;
    EXPECT_FALSE(E::updatableByAgent(QSharedPointer<CHIntent>()));
    EXPECT_FALSE(E::updatableByAgent(updatableBy({"Uefi"})));
    EXPECT_TRUE(E::updatableByAgent(updatableBy({"runtimeagent"})));
    EXPECT_TRUE(E::updatableByAgent(updatableBy({"Uefi", "TARQ/WYN"})));
    EXPECT_FALSE(E::updatableByUefiOnly(updatableBy({"Uefi", "Bmc"})));
    EXPECT_TRUE(E::updatableByUefiOnly(updatableBy({"UEFI"})));

    const struct
    {
        const char* messageId; // null: no result at all
        bool failed;
        bool reboot;
    } results[] = {{nullptr, false, false},
                   {"UpdateFailed", true, false},
                   {"", true, false},
                   {"SuccessFeedback", false, false},
                   {"systemresetrequired", false, true},
                   {"AlreadyUpToDate", false, false},
                   {"FWFlashTPMOverrideEnabled", false, false}};
    for (const auto& r : results)
    {
        EXPECT_EQ(E::isComponentUpdateFailed(withResult(r.messageId)), r.failed)
            << (r.messageId ? r.messageId : "none");
        EXPECT_EQ(E::isComponentUpdateRequiresReboot(withResult(r.messageId)), r.reboot)
            << (r.messageId ? r.messageId : "none");
    }
}

TEST(QueueItems, ResultLogTailAndFileNames)
{
    using E = CNIMOQueuedUpdateExecutor;
    EXPECT_EQ(E::getCompLogFor2048Bits(QString(100, 'a')), QString(100, 'a'));
    const QString tail = E::getCompLogFor2048Bits(QString(2952, 'a') + QString(2048, 'b'));
    EXPECT_EQ(tail, QString(2048, 'b'));
    // Non-Latin text keeps its characters: the tail starts at a character, never inside one.
    const QString accented = QString(3000, QChar(0x00e9));
    const QString kept = E::getCompLogFor2048Bits(accented);
    EXPECT_EQ(kept, QString(1024, QChar(0x00e9)));
    const QString odd = E::getCompLogFor2048Bits(QStringLiteral("x") + accented);
    EXPECT_LE(odd.toUtf8().size(), 2048);
    EXPECT_FALSE(odd.contains(QChar::ReplacementCharacter));
    EXPECT_EQ(E::getCompLogFor2048Bits(QStringLiteral("before") + QChar(0) + QStringLiteral("after")),
              "before");

    for (const char* good : {"cp012345.zip", "fw_VMw.zip", "a..zip.b"})
        EXPECT_EQ(E::isPlainFileName(good), std::string(good) != "a..zip.b") << good;
    for (const char* bad :
         {"", "../x.zip", "/etc/x.zip", "dir/x.zip", "dir\\x.zip", ".hidden.zip", "..", ".", ":[}",
          ":/NEWNIMO5.pem", "sw\n.zip", "sw.zip\r", "a\tb.zip", "x\x7f.zip", "x\u0085.zip", "\x1b[2Jx.zip"})
        EXPECT_FALSE(E::isPlainFileName(bad)) << bad;
    // Blanks and letters beyond ASCII are no control characters.
    EXPECT_TRUE(E::isPlainFileName(QString::fromUtf8("pilote \u00e9 1.0.zip")));
}

// The download bound: an entry's size narrows the cap, never raises it.
TEST(QueueItems, DownloadBoundIsTheSmallerOfSizeAndCap)
{
    const qint64 cap = CNIMOUpdateTask::kMaxComponentBytes;
    EXPECT_EQ(cap, qint64(2) << 30);
    const struct
    {
        qint64 size;
        qint64 bound;
    } cases[] = {{0, cap},
                 {-5, cap},
                 {1, 1},
                 {4096, 4096},
                 {cap - 1, cap - 1},
                 {cap, cap},
                 {cap + 1, cap},
                 {qint64(3) << 30, cap},
                 {(qint64(4) << 30) - 1, cap},
                 {qint64(1) << 40, cap}};
    for (const auto& c : cases)
        EXPECT_EQ(CNIMOUpdateTask::downloadBound(c.size), c.bound) << c.size;
}
