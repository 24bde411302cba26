// JSON form, JSON reader and record files.

#include "test_om_classes.h"

#include "testhost.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <unistd.h>
#include <sys/stat.h>

namespace
{
// A file that cannot be opened gives a null QString, so to the caller a failed read looks much
// like an empty file.
QString readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// ASSERT_TRUE returns from the function it stands in, so this helper has to be void, and a failed
// open ends the helper but not the calling test. The file is closed when f goes out of scope, so
// the bytes can be read back once this returns.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

TEST(OmJson, WriterLeavesOutDefaultsAndWritesNoWhiteSpace)
{
    CHIntent empty;
    EXPECT_EQ(empty.toJsonFromHIntent(), "{}");
    COmChild defaultsOnly;
    // With label and value gone, whatever the object still holds has to be something the writer
    // leaves out.
    defaultsOnly.removeMember("label");
    defaultsOnly.removeMember("value");
    EXPECT_EQ(defaultsOnly.toJsonFromHIntent(), "{}");

    CHIntent o;
    o.amm("a", 1);
    // This adds members such as h_id, attachable_id and update_at, yet none of them may show up
    // beside a.
    o.addDefaultMembers();
    EXPECT_EQ(o.toJsonFromHIntent(), "{\"a\":1}");

    // The expected texts are escaped twice, once for C++ and once for JSON. The three characters
    // a, backslash, n must come out with the backslash doubled, while a real line feed becomes a
    // backslash followed by n.
    struct
    {
        const char* what;
        std::function<void(CHIntent&)> fill;
        const char* json;
    } cases[] = {
        {"null text", [](CHIntent& x) { x.amm("t", QString("NULL")); }, "{\"t\":null}"},
        {"null element stays text", [](CHIntent& x) { x.amm("t", QStringList{"Null"}); },
         "{\"t\":[\"Null\"]}"},
        {"backslash n", [](CHIntent& x) { x.amm("t", QString("a\\n")); }, "{\"t\":\"a\\\\n\"}"},
        {"line feed", [](CHIntent& x) { x.amm("t", QString("a\nb")); }, "{\"t\":\"a\\nb\"}"},
        {"control character", [](CHIntent& x) { x.amm("t", QString("a\x01")); }, "{\"t\":\"a\\u0001\"}"},
        {"escaped name", [](CHIntent& x) { x.amm("q\"", 1); }, "{\"q\\\"\":1}"},
        {"real keeps a fraction", [](CHIntent& x) { x.amm("r", 2.0); }, "{\"r\":2.0}"},
        {"real round-trips", [](CHIntent& x) { x.amm("r", 1234567.0); }, "{\"r\":1234567.0}"},
        {"small real", [](CHIntent& x) { x.amm("r", 0.00001); }, "{\"r\":1e-05}"},
        {"empty child list", [](CHIntent& x) { x.amm("l", QList<QSharedPointer<CHIntent>>(), false); },
         "{\"l\":[]}"},
        {"bool list",
         [](CHIntent& x) {
             x.amm("l", QList<bool>{true, false});
         },
         "{\"l\":[true,false]}"},
    };
    for (auto& c : cases)
    {
        // A fresh object per case keeps the member of an earlier case out of the expected text.
        CHIntent x;
        c.fill(x);
        EXPECT_EQ(x.toJsonFromHIntent(), QString::fromUtf8(c.json)) << c.what;
    }
}

TEST(OmJson, EveryKindRoundTrips)
{
    QSharedPointer<CHIntent> source = everyKind();
    const QString json = source->toJsonFromHIntent();
    QSharedPointer<CHIntent> back = CHIntent::toHIntentFromJson(json);
    ASSERT_TRUE(back) << json.toStdString();
    // The JSON text carries no name for its outermost object, so the reader gives it this one; a
    // nested object is named after its member.
    EXPECT_EQ(back->getName(), "anonymous");
    bool ok = false;
    EXPECT_EQ(back->gh("Schedule", ok)->getName(), "Schedule");
    // "null" texts come back in lower case; the writer never tells null and "null" apart.
    source->amm("texts", QStringList{"a", "null", ""});
    // The JSON was made before texts was changed, so that change alters the expectation and not
    // what was read.
    expectSameTree(*source, *back);
}

TEST(OmJson, ReaderKindsByValue)
{
    const QString json = QStringLiteral(
        "// comment\n{\"w\":4294967289,\"r1\":4294967290,\"r2\":-2147483640,\"n\":null,\"two\":2.0,"
        "\"mixed\":[1,\"a\",true,null],\"objs\":[{\"x\":1},{\"x\":2},\"s\"],\"one\":[{\"x\":1},\"s\"],"
        "\"empty\":[],\"COmPlain\":{\"m\":5}, \"child\":{\"q\":1} /* tail */}");
    // Comments are accepted in both styles, a line comment ahead of the object and a block comment
    // before its closing brace.
    QSharedPointer<CHIntent> o = CHIntent::toHIntentFromJson(json);
    ASSERT_TRUE(o);
    bool ok = false;
    // Size decides the kind of a whole number: 4294967289 stays a LongLong, while 4294967290, one
    // higher, and -2147483640 are read as reals.
    EXPECT_EQ(o->type("w"), int(QMetaType::LongLong));
    EXPECT_EQ(o->type("r1"), int(QMetaType::Double));
    EXPECT_EQ(o->type("r2"), int(QMetaType::Double));
    EXPECT_EQ(o->gs("n", ok), "null");
    EXPECT_EQ(o->type("two"), int(QMetaType::Double));
    // A mixed array becomes a text list. Its null turns into an empty text, unlike the null member
    // n above, which reads as "null".
    EXPECT_EQ(o->gsl("mixed", ok), (QStringList{"1", "a", "true", ""}));
    // Objects and texts cannot share a list. Two objects and one text give a child list without
    // the text; one of each gives a text list without the object.
    EXPECT_EQ(o->lcount("objs"), 2);
    EXPECT_EQ(o->type("objs"), CHIntent::m_hintentlist_id);
    EXPECT_EQ(o->gsl("one", ok), QStringList{"s"});
    // An empty array has no element to show its kind, so an empty child list written as [] comes
    // back as a text list.
    EXPECT_EQ(o->type("empty"), int(QMetaType::QStringList));
    // A nested object named after a registered class is built from it, defaults included.
    QSharedPointer<CHIntent> plain = o->gh("COmPlain", ok);
    ASSERT_TRUE(plain);
    // The class is found through the registration helpers in test_om_object.cpp; m comes from the
    // JSON and on from the class itself.
    EXPECT_NE(dynamic_cast<COmPlain*>(plain.data()), nullptr);
    EXPECT_EQ(plain->gi("m", ok), 5);
    EXPECT_TRUE(plain->hasMember("on"));
    EXPECT_EQ(o->gh("child", ok)->getName(), "child");

    // An array inside an array throws, whereas the malformed texts below give a null pointer, so a
    // caller has to be ready for both.
    EXPECT_THROW(CHIntent::toHIntentFromJson("{\"a\":[[1]]}"), std::runtime_error);
    // An empty object is null here too, although readJsonRecordFile accepts a file holding just
    // {}.
    for (const char* bad : {"", "{}", "[1]", "5", "{\"a\":", "nonsense", "{\"a\":1,}", "{\"a\":[\"x\",]}"})
        EXPECT_TRUE(CHIntent::toHIntentFromJson(QString::fromUtf8(bad)).isNull()) << bad;
}

// Reading the UTF-8 bytes themselves gives what reading their text gives: a byte order mark
// skipped, the text ending at a NUL, invalid bytes in a string as replacement characters.
TEST(OmJson, ReaderOfBytesMatchesTheReaderOfText)
{
    // The explicit length of 13 keeps the NUL inside the array: 7 bytes before it, the NUL, and 5
    // after it. Without a length the array would end at the NUL.
    const QList<QByteArray> cases = {
        QByteArray("{\"a\":1,\"s\":\"x\",\"l\":[\"p\",\"q\"],\"o\":{\"b\":true}}"),
        QByteArray("\xEF\xBB\xBF{\"a\":2}"),
        QByteArray("{\"a\":3}\0{\"b\":", 13),
        QByteArray("{\"a\":\"bad \xC3 and \xFF\xFE end\",\"\xE2\x82\xAC\":\"\xE2\x82\xAC\"}"),
        QByteArray("{\"a\":1,}"),
        QByteArray("[1]"),
        QByteArray("{}"),
        QByteArray("\xEF\xBB\xBF"),
        QByteArray(""),
    };
    for (const QByteArray& bytes : cases)
    {
        const QSharedPointer<CHIntent> text = CHIntent::toHIntentFromJson(QString::fromUtf8(bytes));
        const QSharedPointer<CHIntent> raw = CHIntent::toHIntentFromUtf8Json(bytes);
        // Both readers must agree on failure first; after this, testing text alone is enough
        // before raw is used. The bytes are printed as hex because some cases are not printable.
        ASSERT_EQ(text.isNull(), raw.isNull()) << bytes.toHex().constData();
        if (text)
        {
            EXPECT_EQ(raw->generateJson(), text->generateJson()) << bytes.toHex().constData();
        }
    }
    // From an offset: what precedes it is not read.
    const QSharedPointer<CHIntent> tail = CHIntent::toHIntentFromUtf8Json(QByteArray("HTTP {\"a\":7}"), 5);
    // "HTTP " is five bytes long, so offset 5 is the opening brace.
    ASSERT_TRUE(tail);
    bool ok = false;
    EXPECT_EQ(tail->gi("a", ok), 7);
}

TEST(OmJson, RecordFileWriteIsAtomicAndReportsFailure)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("CRec.json");
    QSharedPointer<CHIntent> source = everyKind();
    ASSERT_TRUE(CHIntent::writeJsonRecordFile(*source, path));
    const QString text = readAll(path);
    EXPECT_FALSE(text.endsWith('\n'));
    EXPECT_FALSE(text.startsWith(QChar(0xfeff)));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"CRec.json"}) << "no temporary file left";
    bool ok = false;
    QSharedPointer<CHIntent> back = CHIntent::readJsonRecordFile(path, ok);
    ASSERT_TRUE(ok);
    expectSameTree(*source, *back);

    // A folder that cannot be written: CoreFiles.WritesOnAReadOnlyFileSystemFailAndKeepTheOldFile.
    EXPECT_FALSE(CHIntent::writeJsonRecordFile(*source, dir.filePath("missing/CRec.json")));
}

TEST(OmJson, DamagedRecordFilesAreFailedReads)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("R.json");
    // The lengths count the NUL as well: 7 + 1 + 7 = 15 for the object with garbage after it, and
    // 1 + 7 = 8 for the NUL in front. The first is a good read because the text ends at the NUL;
    // the second leaves no text at all.
    struct
    {
        const char* what;
        QByteArray bytes;
        bool ok;
    } cases[] = {
        {"empty object", "{}", true},
        {"line break only", "\n", false},
        {"word null", "null", false},
        {"array", "[{\"a\":1}]", false},
        {"cut short", "{\"Mode\":\"auto\",\"Poll", false},
        {"garbage inside", "{\"a\":1,\"b\":tru}", false},
        {"trailing comma", "{\"a\":1,}", false},
        {"empty file", "", false},
        {"byte order mark only", "\xEF\xBB\xBF", false},
        {"byte order mark first", "\xEF\xBB\xBF{\"a\":1}", true},
        {"ends at a NUL", QByteArray("{\"a\":1}\0garbage", 15), true},
        {"NUL first", QByteArray("\0{\"a\":1}", 8), false},
    };
    for (auto& c : cases)
    {
        // Truncating on open lets the cases share one path, even when a shorter one follows a
        // longer one.
        writeAll(path, c.bytes);
        // ok starts as the opposite of what is expected, so a read that never sets it fails the
        // check.
        bool ok = !c.ok;
        QSharedPointer<CHIntent> o = CHIntent::readJsonRecordFile(path, ok);
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(o.isNull(), !c.ok) << c.what;
    }
    bool ok = true;
    EXPECT_TRUE(CHIntent::readJsonRecordFile(dir.filePath("missing.json"), ok).isNull());
    EXPECT_FALSE(ok);

    // Lists of numbers and truth values read back as their own kinds, never as a throw.
    CHIntent lists;
    lists.amm("i", QList<qlonglong>{1, 2});
    lists.amm("d", QList<double>{1.0, 2.5});
    lists.amm("b", QList<bool>{false});
    ASSERT_TRUE(CHIntent::writeJsonRecordFile(lists, path));
    QSharedPointer<CHIntent> back = CHIntent::readJsonRecordFile(path, ok);
    ASSERT_TRUE(ok);
    // The list getters do not convert between kinds, so these comparisons check the kind of the
    // list as well as its values.
    EXPECT_EQ(back->gil("i", ok), (QList<qlonglong>{1, 2}));
    EXPECT_EQ(back->gdl("d", ok), (QList<double>{1.0, 2.5}));
    EXPECT_EQ(back->gbl("b", ok), QList<bool>{false});
}

TEST(OmJson, RecordFilesInTheRecordFolder)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath("/etc/config/wyn");
    bool ok = false;
    EXPECT_TRUE(CHIntent::findJson("COmTest", ok).isNull());
    EXPECT_FALSE(ok);
    // Deleting a record that has no file counts as success, so a caller need not look for it
    // first.
    EXPECT_TRUE(CHIntent::deleteJsonFile("COmTest"));

    QSharedPointer<CHIntent> record(new COmItem());
    record->amm("name", QString("first"));
    // The file takes its name from the second argument, not from the class of the record, and is
    // created if it does not exist yet.
    CHIntent::updateJsonFile(record, "COmTest", ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(QFile::exists("/etc/config/wyn/COmTest.json"));
    QSharedPointer<CHIntent> back = CHIntent::findJson("COmTest", ok);
    ASSERT_TRUE(ok);
    // The class is not kept in the file: a COmItem was saved, but a nameless object comes back. It
    // also lacks h_id, since the writer leaves out defaults and the reader does not add them to
    // the outermost object.
    EXPECT_EQ(back->getName(), "anonymous");
    EXPECT_EQ(back->gs("name", ok), "first");
    EXPECT_FALSE(back->hasMember("h_id"));
    EXPECT_TRUE(CHIntent::deleteJsonFile("COmTest"));
    EXPECT_FALSE(QFile::exists("/etc/config/wyn/COmTest.json"));
}
