// The owner of a record's "synced": the list of owed members and the mark in
// the record move together; a list that cannot be read never reads as
// "nothing owed"; a member leaves the list only while the record still holds
// the value that was delivered; without the list, the values as last synced
// tell a member changed here from one changed on the controller.

#include "cvntoolssettingsns.h"
#include "jsonInterface.h"
#include "logcapture.h"
#include "pendingmembers.h"
#include "recordfile.h"
#include "recordsyncstate.h"
#include "test_rec_util.h"
#include "testhost.h"
#include "zrvadapter.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace
{

const QString Settings = QStringLiteral("CWYNSettingsData");

struct Records
{
    CZRVAdapter adapter;
    CJSONInterface store{false, true, adapter};

    Records()
    {
        QDir().mkpath(QStringLiteral("/etc/config/wyn"));
        QFile::remove(CPendingMembers::path());
        QFile::remove(CRecordFile::path(QString::fromLatin1(CRecordSyncState::BaseRecordName)));
        QFile::remove(CRecordFile::path(Settings));
        store.initialize(Settings);
    }
    QSharedPointer<CHIntent> record() { return CJSONInterface::readRecordFile(Settings); }
    void put(const char* member, int value)
    {
        EXPECT_EQ(store.setInteger(Settings, member, value, "", false), 0);
    }
    void mark(bool synced, bool etag = true)
    {
        QSharedPointer<CHIntent> r = record();
        ASSERT_TRUE(r);
        r->removeMember(CRecordSyncState::MarkMember);
        r->removeMember("etag");
        r->amm(CRecordSyncState::MarkMember, synced);
        if (etag)
            r->amm("etag", QString("E0"));
        ASSERT_TRUE(CJSONInterface::writeRecordFile(CRecordFileLock(Settings), *r));
    }
    bool marked()
    {
        bool ok = false;
        return record()->gb(CRecordSyncState::MarkMember, ok);
    }
    CHIntent sent(const char* member, int value)
    {
        CHIntent values;
        values.amm(member, value);
        return values;
    }
};

} // namespace

// Owing sets the mark off; delivery takes a member off the list only when the
// record still holds the value sent, and the mark comes back when nothing is
// left.
TEST(RecSyncState, DeliveryOfAnOlderValueKeepsTheNewerOneOwed)
{
    WYN_RUN_IN_TEST_HOST();
    Records r;
    r.mark(true);
    CRecordSyncState sync(Settings);
    ASSERT_TRUE(sync.synced());

    r.put("StageRetryCount", 4);
    ASSERT_TRUE(sync.owe({"StageRetryCount", "StageRetryDelay"}));
    EXPECT_FALSE(r.marked());
    EXPECT_EQ(sync.state().owed, CRecordSyncState::Owed::Members);
    EXPECT_EQ(sync.state().members, QStringList({"StageRetryCount", "StageRetryDelay"}));

    // A push of 3 that was under way while 4 was written: 4 stays owed.
    ASSERT_TRUE(sync.delivered(r.sent("StageRetryCount", 3)));
    EXPECT_EQ(sync.state().members, QStringList({"StageRetryCount", "StageRetryDelay"}));
    EXPECT_FALSE(r.marked());

    ASSERT_TRUE(sync.delivered(r.sent("StageRetryCount", 4)));
    EXPECT_EQ(sync.state().members, QStringList({"StageRetryDelay"}));
    EXPECT_FALSE(r.marked());

    CHIntent rest;
    CHIntent::copyMember(rest, *r.record(), "StageRetryDelay");
    ASSERT_TRUE(sync.delivered(rest));
    EXPECT_TRUE(sync.synced());
    EXPECT_TRUE(r.marked());
}

// When the list cannot tell, every member is owed (never "nothing"), with a
// warning that names the list; owing keeps that state and settling ends it,
// a damaged list being kept aside.
TEST(RecSyncState, AListThatCannotTellMeansEveryMemberOwed)
{
    WYN_RUN_IN_TEST_HOST();
    enum Mark
    {
        Synced,
        Unsynced,
        EtagOnly, // an ETag without the mark: a sync never completed
    };
    struct Case
    {
        const char* name;
        const char* list; // null: no file
        Mark mark;
        CRecordSyncState::Owed owed;
    };
    const Case cases[] = {
        {"garbage", "{not json", Unsynced, CRecordSyncState::Owed::Unknown},
        {"empty", "", Unsynced, CRecordSyncState::Owed::Unknown},
        {"garbage beside a synced mark", "[1,2", Synced, CRecordSyncState::Owed::Unknown},
        {"an entry that is no list", "{\"CWYNSettingsData\":5}", Synced, CRecordSyncState::Owed::Unknown},
        {"gone while unsynced", nullptr, Unsynced, CRecordSyncState::Owed::Unknown},
        {"no entry while unsynced (earlier version)", "{}", Unsynced, CRecordSyncState::Owed::Unknown},
        {"gone with an ETag and no mark", nullptr, EtagOnly, CRecordSyncState::Owed::Unknown},
        {"gone while synced", nullptr, Synced, CRecordSyncState::Owed::Nothing},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Records r;
        r.mark(c.mark == Synced);
        if (c.mark == EtagOnly)
        {
            QSharedPointer<CHIntent> rec = r.record();
            rec->removeMember(CRecordSyncState::MarkMember);
            ASSERT_TRUE(CJSONInterface::writeRecordFile(CRecordFileLock(Settings), *rec));
        }
        if (c.list)
        {
            QFile f(CPendingMembers::path());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.list);
        }
        CLogCapture log;
        CRecordSyncState sync(Settings);
        EXPECT_EQ(sync.state().owed, c.owed);
        if (c.owed != CRecordSyncState::Owed::Unknown)
        {
            EXPECT_FALSE(log.text().contains("CWYNPendingWrites.json")) << log.text().toStdString();
            continue;
        }
        EXPECT_TRUE(log.text().contains("/etc/config/wyn/CWYNPendingWrites.json"))
            << log.text().toStdString();

        // Owing more keeps every member owed; a damaged list is not replaced
        // by one that would look complete.
        EXPECT_TRUE(sync.owe({"StageRetryCount"}));
        EXPECT_EQ(sync.state().owed, CRecordSyncState::Owed::Unknown);
        EXPECT_FALSE(r.marked());
        if (c.list)
        {
            EXPECT_EQ(recFileText(CPendingMembers::path()), std::string(c.list));
        }

        ASSERT_TRUE(sync.settle());
        EXPECT_TRUE(sync.synced());
        EXPECT_TRUE(r.marked());
        if (c.list)
        {
            EXPECT_FALSE(CRecordFile::read(QString::fromLatin1(CPendingMembers::RecordName)).isNull());
        }
    }
}

// The values as last synced: a member changed here since, and of those one
// the controller changed too, tell apart; without them every member counts as
// changed on both sides.
TEST(RecSyncState, TheBaseTellsChangesHereFromChangesThere)
{
    WYN_RUN_IN_TEST_HOST();
    Records r;
    r.put("StageRetryCount", 1);
    r.put("StageRetryDelay", 600);
    r.mark(true);
    CRecordSyncState sync(Settings);
    const QStringList all = sync.changedHere();
    EXPECT_TRUE(all.contains("StageRetryCount") && all.contains("StageRetryDelay"));
    EXPECT_EQ(sync.changedThere(r.sent("StageRetryCount", 1), {"StageRetryCount"}),
              QStringList({"StageRetryCount"}));

    ASSERT_TRUE(sync.takeBase());
    EXPECT_TRUE(sync.changedHere().isEmpty());
    r.put("StageRetryCount", 7);
    EXPECT_EQ(sync.changedHere(), QStringList({"StageRetryCount"}));

    CHIntent page;
    page.amm("StageRetryCount", 1);
    page.amm("StageRetryDelay", 900);
    EXPECT_TRUE(sync.changedThere(page, {"StageRetryCount"}).isEmpty());
    EXPECT_EQ(sync.changedThere(page, {"StageRetryCount", "StageRetryDelay"}),
              QStringList({"StageRetryDelay"}));
    page.amm("StageRetryCount", 2);
    EXPECT_EQ(sync.changedThere(page, {"StageRetryCount"}), QStringList({"StageRetryCount"}));
    // A member the page lacks was lost there, not changed: it goes.
    CHIntent lacking;
    EXPECT_TRUE(sync.changedThere(lacking, {"StageRetryCount"}).isEmpty());

    // A delivered member joins the base.
    ASSERT_TRUE(sync.owe({"StageRetryCount"}));
    ASSERT_TRUE(sync.delivered(r.sent("StageRetryCount", 7)));
    EXPECT_TRUE(sync.changedHere().isEmpty());
}

// The list holds the value owed: delivery of another value (an older one
// acknowledged late, or the record's, which a process cut short left old)
// keeps it owed; delivery of the owed value in another JSON form ends it.
TEST(RecSyncState, TheOwedValueIsWhatLeavesTheList)
{
    WYN_RUN_IN_TEST_HOST();
    Records r;
    r.mark(true);
    r.put("StageRetryCount", 2);
    CRecordSyncState sync(Settings);
    // Owed 7 while the record still holds 2 (cut short before the store).
    ASSERT_TRUE(sync.oweValues(r.sent("StageRetryCount", 7)));
    CRecordSyncState::State s = sync.state();
    ASSERT_EQ(s.owed, CRecordSyncState::Owed::Members);
    bool ok = false;
    EXPECT_EQ(s.values.gi("StageRetryCount", ok), 7);
    ASSERT_TRUE(sync.delivered(r.sent("StageRetryCount", 2)));
    EXPECT_EQ(sync.state().members, QStringList{"StageRetryCount"});
    CHIntent asText;
    asText.amm("StageRetryCount", QString("7"));
    ASSERT_TRUE(sync.delivered(asText));
    EXPECT_EQ(sync.state().owed, CRecordSyncState::Owed::Nothing);
    EXPECT_TRUE(r.marked());
}

TEST(RecSyncState, ValuesCompareEqualWhateverTheirForm)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {R"({"M": true})", R"({"M": "True"})", true},
        {R"({"M": false})", R"({"M": "false"})", true},
        {R"({"M": 7})", R"({"M": 7.0})", true},
        {R"({"M": 7})", R"({"M": "7"})", true},
        {R"({"M": {"A": 1, "B": "x"}})", R"({"M": {"B": "x", "A": 1.0}})", true},
        {R"({"M": true})", R"({"M": false})", false},
        {R"({"M": 7})", R"({"M": 8})", false},
        {R"({"M": "ondemand"})", R"({"M": "autodeploy"})", false},
        {R"({"M": {"A": 1}})", R"({"M": {"A": 1, "B": 2}})", false},
        {R"({"M": [1, 2]})", R"({"M": [1, 2]})", true},
        {R"({"M": 1})", R"({"N": 1})", false},
        {R"({"N": 1})", R"({"N": 2})", true}, // both lack M
    };
    for (const Case& c : cases)
    {
        const QSharedPointer<CHIntent> a = CHIntent::toHIntentFromJson(c.a);
        const QSharedPointer<CHIntent> b = CHIntent::toHIntentFromJson(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(CRecordSyncState::sameValue(*a, *b, "M"), c.same) << c.a << " " << c.b;
    }
}

// An earlier version's list (names only) still reads: the member is owed as
// the record holds it, and a new owe adds its value beside.
TEST(RecSyncState, AListOfNamesOnlyStillReads)
{
    WYN_RUN_IN_TEST_HOST();
    Records r;
    r.put("StageRetryCount", 4);
    r.mark(false);
    QFile list(CPendingMembers::path());
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(R"({"CWYNSettingsData": ["StageRetryCount"]})");
    list.close();
    CRecordSyncState sync(Settings);
    CRecordSyncState::State s = sync.state();
    ASSERT_EQ(s.owed, CRecordSyncState::Owed::Members);
    EXPECT_FALSE(s.values.hasMember("StageRetryCount"));
    ASSERT_TRUE(sync.oweValues(r.sent("StageRetryDelay", 900)));
    s = sync.state();
    EXPECT_EQ(s.members, QStringList({"StageRetryCount", "StageRetryDelay"}));
    bool ok = false;
    EXPECT_EQ(s.values.gi("StageRetryDelay", ok), 900);
    // The record's value is what is owed of the unvalued member.
    ASSERT_TRUE(sync.delivered(r.sent("StageRetryCount", 4)));
    EXPECT_EQ(sync.state().members, QStringList{"StageRetryDelay"});
}

// Damaged lists set aside are kept only in a small number.
TEST(RecSyncState, OnlyTheNewestDamagedListsAreKept)
{
    WYN_RUN_IN_TEST_HOST();
    Records r;
    const QString path = CPendingMembers::path();
    for (int i = 0; i < CPendingMembers::KeptDamagedCopies + 3; ++i)
    {
        QFile list(path);
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        list.write("{\"CWYNSettingsData\": [\"Stage");
        list.close();
        ASSERT_TRUE(CRecordSyncState(Settings).settle());
    }
    const QStringList copies =
        QDir(QFileInfo(path).absolutePath())
            .entryList(QStringList(QFileInfo(path).fileName() + ".damaged-*"), QDir::Files | QDir::Hidden);
    EXPECT_EQ(copies.size(), CPendingMembers::KeptDamagedCopies) << copies.join(' ').toStdString();
}

// The rule's decisions, one table each: an owed unit after a 412, and what a
// write's answer is.
TEST(RecSyncState, TheRuleDecidesEachOwedUnitByTable)
{
    using After = CRecordSyncState::AfterConflict;
    struct Conflict
    {
        bool own;
        bool changedThere;
        bool pageHoldsOwed;
        After after;
    };
    const Conflict conflicts[] = {
        {true, false, false, After::SendAgain},   // this command's change, nothing new there
        {true, true, false, After::SendAgain},    // this command's change is the newest write
        {true, true, true, After::SendAgain},     // (sent again; the page takes it as it is)
        {false, false, false, After::SendAgain},  // owed from before, untouched there
        {false, true, false, After::GiveWay},     // another client wrote it since: its value stays
        {false, true, true, After::AlreadyThere}, // the page already holds the owed value
    };
    for (const Conflict& c : conflicts)
        EXPECT_EQ(CRecordSyncState::afterConflict(c.own, c.changedThere, c.pageHoldsOwed), c.after)
            << c.own << c.changedThere << c.pageHoldsOwed;

    using Answer = CRecordSyncState::Answer;
    const std::pair<int, Answer> answers[] = {
        {0, Answer::Taken},
        {RC_REST_PRECONDITION_FAILED, Answer::Conflict},
        {RC_REST_BAD_REQUEST, Answer::Refused},
        {RC_REST_UNSUPPORTED_MEDIA_TYPE, Answer::Refused},
        {RC_REST_SERVER_ERROR, Answer::Outage},
        {RC_REST_UNAUTHORIZED, Answer::Outage},
        {RC_REST_NOT_FOUND, Answer::Outage},
        {RC_REST_OTHER_STATUS, Answer::Outage},
        {RC_FAILURE, Answer::Outage},
    };
    for (const auto& a : answers)
        EXPECT_EQ(CRecordSyncState::answerOf(a.first), a.second) << a.first;

    EXPECT_TRUE(CRecordSyncState::keptByTheRecord(Settings, "IgnoreWarnings"));
    EXPECT_TRUE(CRecordSyncState::keptByTheRecord(Settings, "AdditionalMessageIDs"));
    EXPECT_FALSE(CRecordSyncState::keptByTheRecord(Settings, "StageRetryCount"));
    EXPECT_FALSE(CRecordSyncState::keptByTheRecord("CWYNData", "IgnoreWarnings"));
}

// The same value follows the member's type: a text member compares as text,
// truth values and numbers as the controller may spell them only for members
// of those types (fields of an object member by the field's type).
TEST(RecSyncState, TheSameValueFollowsTheMembersType)
{
    struct Case
    {
        const char* member;
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"UriBaselineVersion", R"("7")", R"("7.0")", false},
        {"UriBaselineVersion", R"("true")", R"("TRUE")", false},
        {"UriBaselineVersion", R"("1000")", R"("1e3")", false},
        {"UriBaselineVersion", R"("x")", R"("x")", true},
        {"RebootOptions/RebootMessage", R"("7")", R"("7.0")", false},
        {"RebootOptions/RebootMessage", R"("true")", R"("TRUE")", false},
        {"SaveLogs", "true", R"("True")", true},
        {"SaveLogs", "false", R"("FALSE")", true},
        {"SaveLogs", "true", "false", false},
        {"StageRetryCount", "7", "7.0", true},
        {"StageRetryCount", "7", R"("7")", true},
        {"StageRetryCount", "1000", R"("1e3")", true},
        {"StageRetryCount", "7", "8", false},
        {"RebootOptions/DelaySeconds", "120", R"("120")", true},
    };
    for (const Case& c : cases)
    {
        const QString name = QString::fromLatin1(c.member);
        auto holder = [&](const char* value)
        {
            const QString json =
                name.contains('/')
                    ? QStringLiteral("{\"%1\": {\"%2\": %3}}")
                          .arg(name.section('/', 0, 0), name.section('/', 1), QString::fromLatin1(value))
                    : QStringLiteral("{\"%1\": %2}").arg(name, QString::fromLatin1(value));
            return CHIntent::toHIntentFromJson(json);
        };
        const QSharedPointer<CHIntent> a = holder(c.a);
        const QSharedPointer<CHIntent> b = holder(c.b);
        ASSERT_TRUE(a && b) << c.member;
        EXPECT_EQ(CRecordSyncState::sameValue(*a, *b, name), c.same) << c.member << " " << c.a << " " << c.b;
    }
}

// An object member's fields are units of their own: the diff names only the
// field changed, a flat list of unit values nests into a PATCH body holding
// only those fields, and a unit copied into a record changes that field alone.
TEST(RecSyncState, AnObjectMembersFieldsAreUnitsOfTheirOwn)
{
    const QSharedPointer<CHIntent> start = CHIntent::toHIntentFromJson(
        R"({"RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "m"}, "StageRetryCount": 2})");
    const QSharedPointer<CHIntent> page = CHIntent::toHIntentFromJson(
        R"({"RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 120, "RebootMessage": "m"}, "StageRetryCount": 2})");
    ASSERT_TRUE(start && page);
    EXPECT_EQ(CRecordSyncState::changedUnits(*page, *start), QStringList({"RebootOptions/DelaySeconds"}));
    EXPECT_TRUE(CRecordSyncState::unitsOf(*page).contains("RebootOptions/Action"));
    EXPECT_TRUE(CRecordSyncState::unitsOf(*page).contains("StageRetryCount"));

    CHIntent flat;
    CRecordSyncState::copyUnit(flat, *page, "RebootOptions/DelaySeconds", true);
    EXPECT_EQ(flat.getMemberList(), QStringList({"RebootOptions/DelaySeconds"}));
    const CHIntent body = CRecordSyncState::nested(flat);
    EXPECT_EQ(body.toJsonFromHIntent().simplified().remove(' '),
              QStringLiteral("{\"RebootOptions\":{\"DelaySeconds\":120}}"));

    CHIntent record(*start);
    CRecordSyncState::copyUnit(record, flat, "RebootOptions/DelaySeconds", false);
    EXPECT_TRUE(CRecordSyncState::sameValue(record, *page, "RebootOptions"));
    EXPECT_EQ(CRecordSyncState::shown(record, "RebootOptions/RebootMessage"), "m");
    EXPECT_EQ(CRecordSyncState::shown(record, "RebootOptions/Nothing"), "(none)");
}

// An object written or pulled whole replaces the record's object, field by
// field: a field that left the object changes to its absent value (so a
// PATCH, which cannot remove a field by leaving it out, sends that value),
// and a field the object holds alike is not sent; an object the page lacks
// altogether changes nothing.
TEST(RecSyncState, AnObjectWrittenWholeReplacesTheRecordsObjectFieldByField)
{
    struct Case
    {
        const char* what;
        const char* start;
        const char* page;
        QStringList changed;
        const char* body;  // the PATCH of the changed fields
        const char* after; // the record's object after, as JSON
    };
    const char* firmware =
        R"({"InstallationOptions": {"Downgrade": true, "FirmwareOnly": true, "Rewrite": true, "SoftwareOnly": false}})";
    const char* none =
        R"({"InstallationOptions": {"Downgrade": false, "FirmwareOnly": false, "Rewrite": false, "SoftwareOnly": false}})";
    const char* reboot =
        R"({"RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "m"}})";
    const Case cases[] = {
        {"fields left the page's object",
         firmware,
         R"({"InstallationOptions": {"SoftwareOnly": true}})",
         {"InstallationOptions/SoftwareOnly", "InstallationOptions/Downgrade",
          "InstallationOptions/FirmwareOnly", "InstallationOptions/Rewrite"},
         R"({"InstallationOptions":{"SoftwareOnly":true,"Downgrade":false,"FirmwareOnly":false,"Rewrite":false}})",
         R"({"Downgrade":false,"FirmwareOnly":false,"Rewrite":false,"SoftwareOnly":true})"},
        {"a whole write drops fields the record holds at their absent value",
         none,
         R"({"InstallationOptions": {"SoftwareOnly": true}})",
         {"InstallationOptions/SoftwareOnly"},
         R"({"InstallationOptions":{"SoftwareOnly":true}})",
         R"({"Downgrade":false,"FirmwareOnly":false,"Rewrite":false,"SoftwareOnly":true})"},
        {"a whole write drops a text and a number",
         reboot,
         R"({"RebootOptions": {"Action": "Always"}})",
         {"RebootOptions/Action", "RebootOptions/DelaySeconds", "RebootOptions/RebootMessage"},
         R"({"RebootOptions":{"Action":"Always","DelaySeconds":0,"RebootMessage":""}})",
         R"({"Action":"Always","DelaySeconds":0,"RebootMessage":""})"},
        {"the same object whole",
         reboot,
         reboot,
         {},
         "{}",
         R"({"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"m"})"},
        {"a page without the object",
         reboot,
         R"({"StageRetryCount": 2})",
         {"StageRetryCount"},
         R"({"StageRetryCount":2})",
         R"({"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"m"})"},
    };
    for (const Case& c : cases)
    {
        const QSharedPointer<CHIntent> start = CHIntent::toHIntentFromJson(c.start);
        const QSharedPointer<CHIntent> page = CHIntent::toHIntentFromJson(c.page);
        ASSERT_TRUE(start && page) << c.what;
        // The rule on its own sees a field that left an object the page holds.
        const QStringList bare = CRecordSyncState::changedUnits(*page, *start);
        for (const QString& unit : c.changed)
            EXPECT_TRUE(bare.contains(unit)) << c.what << " " << unit.toStdString();
        CRecordSyncState::completeObjects(*page);
        const QStringList changed = CRecordSyncState::changedUnits(*page, *start);
        QStringList sorted = changed;
        sorted.sort();
        QStringList expectedUnits = c.changed;
        expectedUnits.sort();
        EXPECT_EQ(sorted.join(' ').toStdString(), expectedUnits.join(' ').toStdString()) << c.what;
        CHIntent owed;
        for (const QString& unit : changed)
            CRecordSyncState::copyUnit(owed, *page, unit, true);
        const QString body = CRecordSyncState::nested(owed).toJsonFromHIntent();
        EXPECT_EQ(QJsonDocument::fromJson(body.toUtf8()).object(), QJsonDocument::fromJson(c.body).object())
            << c.what << ": " << body.toStdString();
        CHIntent record(*start);
        for (const QString& unit : changed)
            CRecordSyncState::copyUnit(record, owed, unit, false);
        const QString member = start->getMemberList().first();
        const QSharedPointer<CHIntent> expected = CHIntent::toHIntentFromJson(
            QStringLiteral("{\"%1\": %2}").arg(member, QString::fromLatin1(c.after)));
        ASSERT_TRUE(expected) << c.what;
        EXPECT_TRUE(CRecordSyncState::sameValue(record, *expected, member))
            << c.what << ": " << CRecordSyncState::shown(record, member).toStdString();
    }
}
