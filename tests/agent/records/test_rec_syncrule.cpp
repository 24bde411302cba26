// The sync rule on values alone: each case the settings sync table and the
// sync model drive through the installed program (a -set of each kind of
// member, another client beside it, a 412, an owed change from before, an
// object's fields, a reset controller, a refusal, a killed -set, an older
// list, no list) as one row.

#include "recordsyncstate.h"
#include "syncrule.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <string>

#include <gtest/gtest.h>

namespace
{

// Settings and Main are passed as the record name to putBack and intoTheRecord, and the expected
// results below depend on which is given: IgnoreWarnings is put back under Settings, a refused
// StagingDirectory only under Main.
const QString Settings = QStringLiteral("CWYNSettingsData");
const QString Main = QStringLiteral("CWYNData");

// Parses a row's text into an intent. A text that fails to parse is reported with its content and
// replaced by an empty intent, so the test goes on instead of dereferencing a null pointer. EXPECT
// is used because the fatal ASSERT macros need a function that returns void.
CHIntent json(const char* text)
{
    // The empty object is answered without the parser. The match is on these exact two characters,
    // so "{ }" would go through the parser instead.
    if (QByteArray(text) == "{}")
        return CHIntent();
    const QSharedPointer<CHIntent> parsed = CHIntent::toHIntentFromJson(QString::fromUtf8(text));
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : CHIntent();
}

// Splits a blank-separated unit list. Null and "" both give an empty list, so a row may use either
// where no unit is meant.
QStringList words(const char* text)
{
    return text ? QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts) : QStringList();
}

// Turns a flat intent into the JSON body it stands for, so that a unit such as
// RebootOptions/DelaySeconds with 900 becomes {"RebootOptions":{"DelaySeconds":900}}. Parsing the
// text back into a QJsonObject makes comparisons independent of spacing and member order.
QJsonObject bodyOf(const CHIntent& flat)
{
    return QJsonDocument::fromJson(CRecordSyncState::nested(flat).toJsonFromHIntent().toUtf8()).object();
}

// Expected bodies go through the same parser as the actual ones. The text has to be valid JSON:
// malformed text yields an empty object, which would compare equal to a row expecting "{}".
QJsonObject object(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// A settings page or record: the retry count and delay, the reboot delay and message.
std::string settings(int count, int delay, int seconds, const char* message)
{
    // Each arg call fills the lowest-numbered marker left, so the calls must stay in the order of
    // %1 to %4. The message goes in last and unescaped: a quote or backslash in it would break the
    // JSON.
    return QStringLiteral("{\"StageRetryCount\": %1, \"StageRetryDelay\": %2, \"IgnoreWarnings\": false, "
                          "\"RebootOptions\": {\"Action\": \"IfNeeded\", \"DelaySeconds\": %3, "
                          "\"RebootMessage\": \"%4\"}}")
        .arg(count)
        .arg(delay)
        .arg(seconds)
        .arg(QString::fromLatin1(message))
        .toStdString();
}

// The settings record as last synced with the controller.
const std::string SyncedText = settings(3, 100, 60, "m1");
// Points into SyncedText, so it has to be declared after that string; within one source file such
// constants are initialized in order of declaration.
const char* const Synced = SyncedText.c_str();

} // namespace

// A push: what goes first, what goes after the controller's answer (a 412
// with the page read afresh, or a refusal of units sent alone), what leaves
// the list as kept there, and what the administrator is told.
TEST(RecSyncState, TheSyncRuleDecidesEveryCaseOfTheTableAndTheModel)
{
    using Owed = CRecordSyncState::Owed;
    // One case, from the list on disk to the answer and what remains afterwards. The rows fill
    // this struct by position, so a field added or moved here has to be added or moved in every
    // row as well.
    struct Row
    {
        const char* what;
        // With Members the units come from listed; with Unknown the rows leave listed null and the
        // units come from changedHere.
        Owed owed;
        const char* listed;      // the units listed (Members)
        const char* values;      // the values the list holds, flat
        const char* record;      // the record as stored
        const char* writer;      // the writing command's page, or none
        const char* changedHere; // what changed here since the last sync (no list)
        // Decides who wins a conflict. With the page at 5 and 7 owed, a unit named here is sent
        // again as 7, while one owed from before (empty here) gives way to 5.
        const char* own;         // the units this command changed
        const char* etag;        // the record's ETag
        bool maySend;            // whether the first write may go
        const char* first;       // the body of the first PATCH
        const char* page;        // the page read afresh after a 412, or none
        // None is passed to the rule as a null pointer, not as an empty record. Without it the
        // rule can't tell who changed a unit, and a differing value on the page counts as newer.
        const char* base;        // the values as last synced, or none
        const char* refused;     // the units refused when sent alone (after a 400), or none
        const char* then;        // the body of what goes after the answer
        const char* kept;        // the units that leave the list as kept there
        // Compared as the start of the note, so a row may stop before the end of the sentence. It
        // must never be null, since its first character is read to tell whether a note is
        // expected.
        const char* said;        // what the administrator is told ("" for nothing)
    };
    // The same change twice: sevenOwed is the flat input the list holds, seven the body expected
    // in the PATCH. They differ only in spacing, which the comparison ignores.
    const char* sevenOwed = R"({"StageRetryCount": 7})";
    const char* seven = R"({"StageRetryCount":7})";
    // These strings are named locals because the rows keep bare char pointers into them; a
    // temporary would be gone before the loop reads it. Each differs from Synced in one value,
    // except that sevenText holds the owed value itself.
    const std::string delayText = settings(3, 101, 60, "m1");
    const std::string countText = settings(5, 100, 60, "m1");
    const std::string sevenText = settings(7, 100, 60, "m1");
    const std::string messageText = settings(3, 100, 60, "m2");
    const std::string secondsText = settings(3, 100, 300, "m1");
    const char* clientDelay = delayText.c_str();
    const char* clientCount = countText.c_str();
    const char* holdsSeven = sevenText.c_str();
    const char* clientMessage = messageText.c_str();
    const char* clientDelaySeconds = secondsText.c_str();
    // The page of a controller that has lost StageRetryCount. A missing member is not taken as
    // another client's write, so the owed 7 is sent again rather than giving way.
    const char* afterReset = R"({"StageRetryDelay": 100})";
    const char* gaveWay =
        "StageRetryCount: the change to 7 that was kept here to be sent again gave way to 5, "
        "which another controller client wrote since; 5 is kept on the controller and here";
    // For a unit owed from before, the page after a 412 is weighed against the base and the owed
    // value. With base 3 and 7 owed: a page at 3 is untouched, so 7 goes again; a page at 5 is
    // someone else's write, so 7 gives way with a note; a page at 7 already agrees, so the unit
    // leaves the list silently. Fields of an object are weighed one by one, so a client's new
    // RebootMessage does not stop an owed DelaySeconds of 120.
    const Row rows[] = {
        {"a -set of a member, taken (table: plain)", Owed::Members, "StageRetryCount", sevenOwed, Synced,
         nullptr, nullptr, "StageRetryCount", "E1", true, seven, nullptr, Synced, nullptr, seven, "", ""},
        {"a -set of the agent's own member goes as any own change (table: ignorewarnings)", Owed::Members,
         "IgnoreWarnings", R"({"IgnoreWarnings": true})", Synced, nullptr, nullptr, "IgnoreWarnings", "E1",
         true, R"({"IgnoreWarnings":true})", nullptr, Synced, nullptr, R"({"IgnoreWarnings":true})", "", ""},
        {"a -set of an object's field sends that field alone (table: action, rebootdelay, force)",
         Owed::Members, "RebootOptions/DelaySeconds", R"({"RebootOptions/DelaySeconds": 900})", Synced,
         nullptr, nullptr, "RebootOptions/DelaySeconds", "E1", true,
         R"({"RebootOptions":{"DelaySeconds":900}})", nullptr, Synced, nullptr,
         R"({"RebootOptions":{"DelaySeconds":900}})", "", ""},
        {"another client wrote another member after the agent's read; after the 412 only the own member goes "
         "(table: client beside)",
         Owed::Members, "StageRetryCount", sevenOwed, Synced, nullptr, nullptr, "StageRetryCount", "E1", true,
         seven, clientDelay, Synced, nullptr, seven, "", ""},
        {"a 412 on the -set's first write, nothing new there: sent again (table: refused first write)",
         Owed::Members, "StageRetryCount", sevenOwed, Synced, nullptr, nullptr, "StageRetryCount", "E1", true,
         seven, Synced, Synced, nullptr, seven, "", ""},
        {"the command's own change is the newest write, even of a member a client wrote since (model: -set)",
         Owed::Members, "StageRetryCount", sevenOwed, Synced, nullptr, nullptr, "StageRetryCount", "E1", true,
         seven, clientCount, Synced, nullptr, seven, "", ""},
        {"owed from before (an outage kept it), untouched there: sent again (model: burst, then pull)",
         Owed::Members, "StageRetryCount", sevenOwed, Synced, nullptr, nullptr, "", "E1", true, seven, Synced,
         Synced, nullptr, seven, "", ""},
        {"owed from before, another client wrote it since: gives way and is said (model: client write)",
         Owed::Members, "StageRetryCount", sevenOwed, Synced, nullptr, nullptr, "", "E1", true, seven,
         clientCount, Synced, nullptr, "{}", "StageRetryCount", gaveWay},
        {"owed from before, the page already holds the owed value: leaves the list, nothing said",
         Owed::Members, "StageRetryCount", sevenOwed, Synced, nullptr, nullptr, "", "E1", true, seven,
         holdsSeven, Synced, nullptr, "{}", "StageRetryCount", ""},
        {"an owed field beside another client's write of another field: both stand (model: delay, message)",
         Owed::Members, "RebootOptions/DelaySeconds", R"({"RebootOptions/DelaySeconds": 120})", Synced,
         nullptr, nullptr, "", "E1", true, R"({"RebootOptions":{"DelaySeconds":120}})", clientMessage, Synced,
         nullptr, R"({"RebootOptions":{"DelaySeconds":120}})", "", ""},
        {"an owed field that another client wrote since gives way, by the field", Owed::Members,
         "RebootOptions/DelaySeconds", R"({"RebootOptions/DelaySeconds": 120})", Synced, nullptr, nullptr, "",
         "E1", true, R"({"RebootOptions":{"DelaySeconds":120}})", clientDelaySeconds, Synced, nullptr, "{}",
         "RebootOptions/DelaySeconds",
         "RebootOptions/DelaySeconds: the change to 120 that was kept here to be sent again gave way to 300"},
        {"owed from before, the controller lost the member (model: reset): lost there, not written; sent "
         "again",
         Owed::Members, "StageRetryCount", sevenOwed, Synced, nullptr, nullptr, "", "E1", true, seven,
         afterReset, Synced, nullptr, seven, "", ""},
        {"owed from before without values as last synced (an older version): a differing unit gives way",
         Owed::Members, "StageRetryCount", sevenOwed, Synced, nullptr, nullptr, "", "E1", true, seven,
         clientCount, nullptr, nullptr, "{}", "StageRetryCount", gaveWay},
        {"a -set killed between the list and the record: the value listed goes, not the record's older one "
         "(model: killed -set)",
         Owed::Members, "StageRetryCount", sevenOwed, Synced, nullptr, nullptr, "", "E1", true, seven,
         nullptr, Synced, nullptr, seven, "", ""},
        {"an older list of names only: the writer's page value, else the record's", Owed::Members,
         "StageRetryCount IgnoreWarnings", "{}", R"({"StageRetryCount": 3, "IgnoreWarnings": true})",
         R"({"StageRetryCount": 8})", nullptr, "StageRetryCount", "E1", true,
         R"({"StageRetryCount":8,"IgnoreWarnings":true})", nullptr, Synced, nullptr,
         R"({"StageRetryCount":8,"IgnoreWarnings":true})", "", ""},
        {"no list that can tell: what changed here goes, never unconditionally without an ETag; after the "
         "page is read, untouched there, it goes",
         Owed::Unknown, nullptr, "{}", R"({"StageRetryCount": 7, "StageRetryDelay": 100})", nullptr,
         "StageRetryCount", "", "", false, seven, Synced, Synced, nullptr, seven, "", ""},
        {"no list that can tell, with an ETag: sent conditionally", Owed::Unknown, nullptr, "{}",
         R"({"StageRetryCount": 7})", nullptr, "StageRetryCount", "", "E1", true, seven, nullptr, Synced,
         nullptr, seven, "", ""},
        {"a refusal: the refused unit is said and leaves the list, the other is sent (model: refusals)",
         Owed::Members, "StageRetryCount RebootOptions/DelaySeconds",
         R"({"StageRetryCount": 7, "RebootOptions/DelaySeconds": 120})", Synced, nullptr, nullptr,
         "StageRetryCount", "E1", true, R"({"StageRetryCount":7,"RebootOptions":{"DelaySeconds":120}})",
         nullptr, Synced, "StageRetryCount", R"({"RebootOptions":{"DelaySeconds":120}})", "StageRetryCount",
         "The controller refused StageRetryCount 7: it is not sent again, and the record takes the "
         "controller's value"},
    };
    // A fresh rule is built for each row and driven in the order of a push: the first write, then
    // the controller's answer, then what is left to send and what leaves the list.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        CRecordSyncState::State state;
        state.owed = row.owed;
        state.members = words(row.listed);
        state.values = json(row.values);
        const CHIntent record = json(row.record);
        // A missing writer is passed as null. In the row with names only, the writer's page
        // supplies StageRetryCount 8 although the record says 3, and IgnoreWarnings, absent from
        // that page, comes from the record as true.
        const CHIntent writer = row.writer ? json(row.writer) : CHIntent();
        CSyncRule rule(state, record, row.writer ? &writer : nullptr, words(row.changedHere), words(row.own));
        // Only the Unknown row with an empty ETag expects false here. Its body is still checked
        // below, because the same change goes out once the page has been read.
        EXPECT_EQ(rule.maySend(QString::fromLatin1(row.etag)), row.maySend);
        EXPECT_EQ(bodyOf(rule.members()), object(row.first));
        QStringList notes;
        // A row with neither a page nor refused units has had its write taken; nothing is fed to
        // the rule, and its then body equals its first.
        if (row.page)
        {
            const CHIntent base = row.base ? json(row.base) : CHIntent();
            notes = rule.afterConflict(json(row.page), row.base ? &base : nullptr);
        }
        if (row.refused)
        {
            const QStringList refused = words(row.refused);
            QStringList taken;
            // Plays the resending of units one at a time after a 400. The answers are collected
            // first and handed over together, so the pending list is not changed while it is being
            // walked.
            for (const QString& unit : rule.pending())
            {
                // A unit sent alone must carry no other unit, or a refusal could not be pinned on
                // it.
                EXPECT_EQ(rule.alone(unit).getMemberList(), QStringList({unit}));
                if (!refused.contains(unit))
                    taken << unit;
            }
            // In the refusal row StageRetryCount is refused and RebootOptions/DelaySeconds taken.
            // The taken unit stays among the rule's members, which is why the then body still
            // shows 120.
            rule.afterRefusal(taken, refused);
            notes = rule.refusalNotes();
            EXPECT_EQ(rule.refused(), refused);
        }
        EXPECT_EQ(bodyOf(rule.members()), object(row.then));
        // pending and members are two views of the same units, by name and with values, and must
        // agree after any answer. Both are sorted, as the order of names is not part of the check.
        QStringList pending = rule.pending();
        QStringList sent = rule.members().getMemberList();
        pending.sort();
        sent.sort();
        EXPECT_EQ(pending, sent);
        EXPECT_EQ(rule.keptThere(), words(row.kept));
        // What leaves the list: the units sent and those kept there, each as owed.
        QStringList done = rule.pending() + words(row.kept);
        // In the refusal row this holds both units: DelaySeconds because it was sent,
        // StageRetryCount because it was refused.
        QStringList left = rule.done().getMemberList();
        done.sort();
        left.sort();
        EXPECT_EQ(left, done);
        // A unit that gave way is struck off with the value the list held, not the one that won:
        // with 7 owed and 5 on the page, done still says 7.
        for (const QString& unit : words(row.kept))
            EXPECT_TRUE(CRecordSyncState::sameValue(rule.done(), state.values, unit)) << unit.toStdString();
        if (*row.said)
        {
            // Fatal on purpose, since first() must not be called on an empty list. A failure here
            // ends the whole test, so later rows are not run.
            ASSERT_EQ(notes.size(), 1);
            EXPECT_TRUE(notes.first().startsWith(QString::fromLatin1(row.said)))
                << notes.first().toStdString();
        }
        else
            EXPECT_TRUE(notes.isEmpty()) << notes.join('\n').toStdString();
    }
}

// What a writer owes, what an object written whole owes, what a page copied
// in leaves to the record, and what goes back onto the page after a pull.
TEST(RecSyncState, TheSyncRuleDecidesWhatAWriterOwesAndWhatGoesBack)
{
    // Inputs and result of ownChanges, which works out the units a writer has to send.
    struct Changes
    {
        const char* what;
        const char* page;
        const char* start; // none: every unit
        // "{}" stands for a pull that failed and is not read as a page lacking every member; a
        // page with some members but not others does make the missing ones owed.
        const char* controller;
        // Naming a unit here matters even when its value is unchanged: IgnoreWarnings, false both
        // before and after, is owed if the controller holds true, but only when it was set.
        const char* set;
        // Write the names in sorted order, because only the actual list is sorted before the
        // comparison.
        const char* owed;
    };
    const char* start = R"({"StageRetryCount": 3, "StageRetryDelay": 100})";
    const char* page = R"({"StageRetryCount": 7, "StageRetryDelay": 100})";
    // In the first row the count went from 3 to 7 against start and is owed, while the delay is
    // 100 in both and is not. The second row has 101 on the controller, yet the delay stays out:
    // the writer never changed it, and sending 100 would undo another client's write.
    const Changes changes[] = {
        {"a -set changes one member against the command's copy", page, start, start, "StageRetryCount",
         "StageRetryCount"},
        {"another client's member on the controller is not this writer's (table: client beside)", page, start,
         R"({"StageRetryCount": 3, "StageRetryDelay": 101})", "StageRetryCount", "StageRetryCount"},
        {"a unit the controller's page lacks goes too (model: reset)", page, start,
         R"({"StageRetryCount": 3})", "StageRetryCount", "StageRetryCount StageRetryDelay"},
        {"the agent's own member set to the value it holds here goes where the page holds another",
         R"({"IgnoreWarnings": false})", R"({"IgnoreWarnings": false})", R"({"IgnoreWarnings": true})",
         "IgnoreWarnings", "IgnoreWarnings"},
        {"... and not where the page holds it", R"({"IgnoreWarnings": false})",
         R"({"IgnoreWarnings": false})", R"({"IgnoreWarnings": false})", "IgnoreWarnings", ""},
        {"a member not set but held otherwise on the page is not sent", R"({"IgnoreWarnings": false})",
         R"({"IgnoreWarnings": false})", R"({"IgnoreWarnings": true})", "", ""},
        {"the pull failed: only what changed", page, start, "{}", "StageRetryCount", "StageRetryCount"},
        {"no copy to start from: every unit", page, nullptr, "{}", "", "StageRetryCount StageRetryDelay"},
    };
    for (const Changes& c : changes)
    {
        SCOPED_TRACE(c.what);
        const CHIntent from = c.start ? json(c.start) : CHIntent();
        // A null start means there is nothing to compare with, so every unit of the page is owed;
        // an empty intent is therefore not passed in its place.
        QStringList owed =
            CSyncRule::ownChanges(json(c.page), c.start ? &from : nullptr, json(c.controller), words(c.set));
        owed.sort();
        EXPECT_EQ(owed, words(c.owed));
    }

    // An object given whole, compared with the one in Synced (IfNeeded, 60, m1) to find the fields
    // to send.
    struct Whole
    {
        const char* what;
        const char* object;
        const char* owed; // flat
    };
    // Writing an object whole also clears what it leaves out. With only DelaySeconds 120 given,
    // Action and RebootMessage are sent as empty strings, since leaving them out of the body would
    // not express that they were removed.
    const Whole wholes[] = {
        {"one field changed: that field",
         R"({"Action": "Always", "DelaySeconds": 60, "RebootMessage": "m1"})",
         R"({"RebootOptions":{"Action":"Always"}})"},
        {"fields left out go as their absent values", R"({"DelaySeconds": 120})",
         R"({"RebootOptions":{"Action":"","DelaySeconds":120,"RebootMessage":""}})"},
        {"the same object: nothing", R"({"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "m1"})",
         "{}"},
    };
    for (const Whole& w : wholes)
    {
        SCOPED_TRACE(w.what);
        // The object's fields are passed without a prefix and its name separately; bodyOf then
        // nests the result under RebootOptions for the comparison.
        EXPECT_EQ(bodyOf(CSyncRule::objectChanges("RebootOptions", json(w.object), json(Synced))),
                  object(w.owed));
    }

    // Inputs and result of putBack, which picks the record's values that must be written over the
    // page after a pull.
    struct Back
    {
        const char* what;
        // A reference to one of the two constants at the top, which outlive the table; a temporary
        // string should not be bound here.
        const QString& record;
        const char* local;
        const char* page;
        const char* refused;
        const char* back; // the body that goes back
    };
    const char* local =
        R"({"IgnoreWarnings": false, "StageRetryCount": 3, "StagingDirectory": "/var/tmp/s"})";
    // A difference alone is not enough to write back. IgnoreWarnings at true on the page is
    // returned to the record's false, but StageRetryCount at 5 against 3 is left to the page.
    // Under Main, a refused StagingDirectory of /tmp/x is replaced by the record's /var/tmp/s.
    const Back backs[] = {
        {"another client's write of the agent's own member goes back (model: client IgnoreWarnings)",
         Settings, local, R"({"IgnoreWarnings": true, "StageRetryCount": 3})", "",
         R"({"IgnoreWarnings":false})"},
        {"the page holds the record's value: nothing", Settings, local,
         R"({"IgnoreWarnings": false, "StageRetryCount": 3})", "", "{}"},
        {"a member not the agent's own stays as the page holds it", Settings, local,
         R"({"IgnoreWarnings": false, "StageRetryCount": 5})", "", "{}"},
        {"a page without the member: nothing", Settings, local, R"({"StageRetryCount": 3})", "", "{}"},
        {"a main-page member its rules refused goes back as the record keeps it", Main, local,
         R"({"StagingDirectory": "/tmp/x"})", "StagingDirectory", R"({"StagingDirectory":"/var/tmp/s"})"},
        {"refused members of the settings page do not", Settings, local,
         R"({"IgnoreWarnings": false, "StagingDirectory": "/tmp/x"})", "StagingDirectory", "{}"},
    };
    for (const Back& b : backs)
    {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(bodyOf(CSyncRule::putBack(b.record, json(b.local), json(b.page), words(b.refused))),
                  object(b.back));
    }

    // A page copied in leaves IgnoreWarnings to the record: a writer's own
    // change of it is put into the record, other members are the store's.
    CHIntent after = json(R"({"IgnoreWarnings": false, "StageRetryCount": 3})");
    const CHIntent written = json(R"({"IgnoreWarnings": true, "StageRetryCount": 7})");
    // Changes after in place and returns the units it put there. Both units are offered and both
    // differ, but only IgnoreWarnings is taken.
    EXPECT_EQ(CSyncRule::intoTheRecord(Settings, after, written, {"IgnoreWarnings", "StageRetryCount"}),
              QStringList({"IgnoreWarnings"}));
    EXPECT_TRUE(CRecordSyncState::sameValue(after, written, "IgnoreWarnings"));
    // The count in after is still 3 although 7 was written, as this call leaves that member alone.
    EXPECT_FALSE(CRecordSyncState::sameValue(after, written, "StageRetryCount"));
    EXPECT_TRUE(CSyncRule::intoTheRecord(Main, after, written, {"IgnoreWarnings"}).isEmpty());
}
