// The normal and typed XML forms.

#include "test_om_classes.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
// Shorthand for the reader that most cases use. The literals are decoded as UTF-8 before parsing.
QSharedPointer<CHIntent> normal(const char* xml)
{
    return CHIntent::toHIntentFromNormalXML(QString::fromUtf8(xml));
}

// An unreadable file gives an empty array instead of an error, so a missing fixture only shows
// when the caller checks what was parsed from it. WYN_TEST_DATA_DIR has to be a string literal,
// because it is joined to "/om/" at compile time.
QByteArray fixture(const char* name)
{
    QFile f(QStringLiteral(WYN_TEST_DATA_DIR "/om/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

TEST(OmXml, NormalReaderShapes)
{
    // The getters need this flag, but the test never checks it; the returned values are what is
    // compared.
    bool ok = false;
    // A root that holds nothing but text has no members of its own, so it becomes the member "a"
    // of an object called "anonymous".
    QSharedPointer<CHIntent> o = normal("<a>1</a>");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->getName(), "anonymous");
    EXPECT_EQ(o->gs("a", ok), "1");

    // One attribute is enough to make the root an object under its own name. The attribute x is
    // then stored as x__attr, and the text under the element's name as a__value.
    o = normal("<a x=\"1\">t</a>");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->getName(), "a");
    EXPECT_EQ(o->gs("x__attr", ok), "1");
    EXPECT_EQ(o->gs("a__value", ok), "t");

    // Repetition decides the kind: three text-only v elements gather into a string list, two c
    // elements with attributes into an object list, and the single s stays one object.
    o = normal("<r><v>1</v><v>2</v><v>3</v><c k=\"1\"/><c k=\"2\"/><s k=\"3\"/></r>");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->gsl("v", ok), (QStringList{"1", "2", "3"}));
    ASSERT_EQ(o->lcount("c"), 2);
    EXPECT_EQ(o->ghlAt("c", 1, ok)->getName(), "c");
    EXPECT_EQ(o->type("s"), CHIntent::m_hsharedptr_id);

    // Mixed repetitions follow what the parent already holds.
    o = normal("<r><c>1</c><c k=\"1\">x</c><d k=\"1\"/><d>2</d></r>");
    ASSERT_TRUE(o);
    // The first c was plain text, so the second gives only its text "x" to the string list. The
    // first d was an object, so the later text-only d adds no entry and the count stays 1.
    EXPECT_EQ(o->gsl("c", ok), (QStringList{"1", "x"}));
    EXPECT_EQ(o->lcount("d"), 1);

    // White space between children is kept only where there are attributes.
    o = normal("<r><e k=\"1\">\n  <x>1</x>\n</e><f>\n  <x>1</x>\n</f></r>");
    ASSERT_TRUE(o);
    // The text before x ("\n  ") and after it ("\n") is joined into one value.
    EXPECT_EQ(o->gh("e", ok)->gs("e__value", ok), "\n  \n");
    EXPECT_FALSE(o->gh("f", ok)->hasMember("f__value"));

    // A child element also makes the root a named object, even when both share the name "a".
    o = normal("<a><a>x</a></a>");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->getName(), "a");
    EXPECT_EQ(o->gs("a", ok), "x");
}

// The inner closing tag must end only the inner a. If it ended the outer one too, b would land in
// r, and r would hold more than the members a and z.
TEST(OmXml, SameNamedChildDoesNotSwallowItsSibling)
{
    const char* xml = "<r><a><a>x</a><b>y</b></a><z>1</z></r>";
    for (bool registered : {false, true})
    {
        QSharedPointer<CHIntent> o = registered ? CHIntent::iToHIntentFromNormalXML(xml) : normal(xml);
        ASSERT_TRUE(o) << registered;
        bool ok = false;
        // A second attachment would have turned the member into a list, as repeated elements do.
        EXPECT_EQ(o->type("a"), CHIntent::m_hsharedptr_id) << "attached once";
        QSharedPointer<CHIntent> a = o->gh("a", ok);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->gs("a", ok), "x");
        EXPECT_EQ(a->gs("b", ok), "y");
        EXPECT_EQ(o->gs("z", ok), "1");
        EXPECT_EQ(o->getMemberList().size(), 2);
    }
}

TEST(OmXml, MalformedDocumentsAreNull)
{
    // In order: empty input, an unclosed root after a complete child, an unclosed root, a wrong
    // closing tag, bare text and an unquoted attribute. Both readers must give null, not the part
    // read so far.
    for (const char* bad : {"", "<a><b>1</b>", "<a>", "<a></b>", "not xml", "<a x=1/>"})
    {
        EXPECT_TRUE(normal(bad).isNull()) << bad;
        EXPECT_TRUE(CHIntent::iToHIntentFromNormalXML(QString::fromUtf8(bad)).isNull()) << bad;
    }
    // The typed reader also refuses an element inside a String value and a root other than
    // CHIntent.
    for (const char* bad :
         {"  ", "<CHIntent CType=\"C\"><Member Name=\"a\" Type=\"String\"><x/></Member></CHIntent>",
          "<Other/>", "<CHIntent CType=\"C\">"})
        EXPECT_TRUE(CHIntent::toHIntent(QString::fromUtf8(bad)).isNull()) << bad;
    // Nesting beyond any report is refused instead of exhausting the stack.
    EXPECT_TRUE(
        CHIntent::toHIntentFromNormalXML(QString("<a>").repeated(5000) + QString("</a>").repeated(5000))
            .isNull());
    // A file that cannot be read gives null just like malformed text, so a caller cannot tell the
    // two apart from the result.
    EXPECT_TRUE(CHIntent::toHIntentFromNormalXMLFile("").isNull());
    EXPECT_TRUE(CHIntent::toHIntentFromNormalXMLFile("/nonexistent/report.xml").isNull());
}

TEST(OmXml, NormalWriterAndFileReader)
{
    CHIntent item("item");
    // The suffix steers the writer: __attr puts the value into the opening tag, and __value writes
    // it as the element's own text.
    item.amm("name__attr", QString("x"));
    item.amm("text__value", QString("hello"));
    item.amm("n", 5);
    item.amm("r", 0.1);
    // The first entry contains the end mark of a CDATA section, so the writer cannot simply wrap
    // it in one.
    item.amm("l", QStringList{"a]]>b", "c"});
    item.addDefaultMembers();
    const QString xml = item.toXml(true);
    EXPECT_FALSE(xml.contains("<?xml"));
    EXPECT_FALSE(xml.contains("h_id"));
    EXPECT_TRUE(xml.trimmed().startsWith("<item name=\"x\">")) << xml.toStdString();
    EXPECT_TRUE(xml.contains("<n>5</n>"));
    EXPECT_TRUE(xml.contains("<r>0.1</r>"));

    QTemporaryDir dir;
    const QString path = dir.filePath("report.xml");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(xml.toUtf8());
    // Closing flushes the buffered text; the reader opens the same path separately and could
    // otherwise see an incomplete document.
    f.close();
    QSharedPointer<CHIntent> back = CHIntent::toHIntentFromNormalXMLFile(path);
    ASSERT_TRUE(back);
    bool ok = false;
    EXPECT_EQ(back->getName(), "item");
    EXPECT_EQ(back->gs("name__attr", ok), "x");
    // The normal form carries no types, so the number 5 comes back as text.
    EXPECT_EQ(back->gs("n", ok), "5");
    // The reader names text after its element, so text__value returns as item__value. The item has
    // an attribute, so white space between its children may be kept as well, hence the search
    // instead of an exact match.
    EXPECT_TRUE(back->gs("item__value", ok).contains("hello"));
    EXPECT_EQ(back->gsl("l", ok), (QStringList{"a]]>b", "c"}));
}

TEST(OmXml, TypedFormRoundTripsEveryKind)
{
    QSharedPointer<CHIntent> source = everyKind();
    source->addDefaultMembers();
    source->amm("h_id", 7);
    // Control characters other than tab and line feed cannot travel in XML text.
    source->amm("text", QString::fromUtf8("quote\" <tag> & back\\ \xc3\xa9\ttab\nline ]]> end"));
    const QString xml = source->toXml(false);
    EXPECT_TRUE(xml.trimmed().startsWith("<CHIntent CType=\"anonymous\">")) << xml.toStdString();
    QSharedPointer<CHIntent> back = CHIntent::toHIntent(xml);
    ASSERT_TRUE(back) << xml.toStdString();
    EXPECT_EQ(back->getName(), "anonymous");
    // The whole tree is compared, so a kind that the writer or reader handles differently shows up
    // here.
    expectSameTree(*source, *back);
    bool ok = false;
    EXPECT_EQ(back->gi("h_id", ok), 7);
    EXPECT_EQ(back->gh("Schedule", ok)->getName(), "Schedule");
}

TEST(OmXml, TypedReaderValues)
{
    const QString xml = QStringLiteral(
        "<CHIntent CType=\"COmPlain\">"
        "<Member Name=\"bad\" Type=\"LongLong\">12a</Member>"
        "<Member Name=\"one\" Type=\"Bool\">1</Member>"
        "<Member Name=\"upper\" Type=\"Bool\">TRUE</Member>"
        "<Member Name=\"yes\" Type=\"Bool\">yes</Member>"
        "<Member Name=\"seven\" Type=\"Bool\">7</Member>"
        "<Member Name=\"m\" Type=\"LongLong\">30</Member>"
        "<Member Name=\"unknown\" Type=\"Other\">x</Member>"
        "<Member Name=\"none\" Type=\"CHIntent\"><CHIntent CType=\"NULL\"><Member Name=\"q\" "
        "Type=\"String\">q</Member></CHIntent></Member>"
        // An element that is no Member is entered: what it holds is read, and its end
        // tag does not end the object.
        "<Wrap><Member Name=\"wrapped\" Type=\"LongLong\">4</Member><Empty/></Wrap>"
        "<Member Name=\"hl\" Type=\"HIntentList\"><Wrap><CHIntent CType=\"X\"/></Wrap>"
        "<CHIntent CType=\"Y\"/></Member>"
        "<Member Name=\"after\" Type=\"String\"><![CDATA[ok]]></Member>"
        "<Member Name=\"il\" Type=\"IntList\"><qlonglong>1</qlonglong><qlonglong>x</qlonglong></Member>"
        "</CHIntent>");
    QSharedPointer<CHIntent> o = CHIntent::toHIntent(xml);
    ASSERT_TRUE(o);
    EXPECT_NE(dynamic_cast<COmPlain*>(o.data()), nullptr);
    bool ok = false;
    // "12a" is not a whole number, and the member is left out instead of being stored as 12 or 0.
    EXPECT_FALSE(o->hasMember("bad"));
    EXPECT_TRUE(o->gb("one", ok));
    EXPECT_TRUE(o->gb("upper", ok));
    // For a Bool, "1", "7" and "TRUE" read as true, but the word "yes" does not.
    EXPECT_FALSE(o->gb("yes", ok));
    EXPECT_TRUE(o->gb("seven", ok));
    EXPECT_EQ(o->gi("m", ok), 30);
    EXPECT_FALSE(o->hasMember("unknown"));
    EXPECT_FALSE(o->hasMember("none"));
    // An object of class "NULL" is skipped with its contents; q must not leak into the enclosing
    // object.
    EXPECT_FALSE(o->hasMember("q"));
    EXPECT_EQ(o->gs("after", ok), "ok");
    EXPECT_EQ(o->gll("wrapped", ok), 4);
    // The wrapper inside the list is entered too, so X counts along with Y and document order is
    // kept.
    ASSERT_EQ(o->lcount("hl"), 2);
    EXPECT_EQ(o->ghlAt("hl", 0, ok)->getName(), "X");
    EXPECT_EQ(o->ghlAt("hl", 1, ok)->getName(), "Y");
    // The entry "x" is dropped without losing the valid 1 before it.
    EXPECT_EQ(o->gil("il", ok), QList<qlonglong>{1});
    EXPECT_TRUE(CHIntent::toHIntent("<CHIntent CType=\"NULL\"/>").isNull());

    // Found by fuzzing: a top element without CType reads as class "NULL".
    QSharedPointer<CHIntent> fuzzed =
        CHIntent::toHIntent(QString::fromUtf8(fixture("typed_without_ctype.bin").mid(1)));
    ASSERT_TRUE(fuzzed);
    EXPECT_EQ(fuzzed->getName(), "NULL");
    EXPECT_TRUE(fuzzed->getMemberList().isEmpty());
    // The round trip is not symmetrical here: the name "NULL" is written as the CType, which the
    // reader takes to mean no object.
    EXPECT_TRUE(CHIntent::toHIntent(fuzzed->toXml(false)).isNull());
}

TEST(OmXml, ReaderIntoRegisteredClassesConvertsToMemberKinds)
{
    bool ok = false;
    QSharedPointer<CHIntent> o =
        CHIntent::iToHIntentFromNormalXML("<COmPlain><m>30</m><on>true</on><extra>e</extra></COmPlain>");
    ASSERT_TRUE(o);
    EXPECT_NE(dynamic_cast<COmPlain*>(o.data()), nullptr);
    // The member m of COmPlain is a LongLong, so the text "30" is converted to that kind; extra
    // stays text.
    EXPECT_EQ(o->type("m"), int(QMetaType::LongLong));
    EXPECT_EQ(o->gi("m", ok), 30);
    EXPECT_TRUE(o->gb("on", ok));
    EXPECT_EQ(o->gs("extra", ok), "e");

    o = CHIntent::iToHIntentFromNormalXML("<COmPlain><m>abc</m></COmPlain>");
    ASSERT_TRUE(o);
    // "abc" cannot be converted, so m keeps the 10 that the object already had.
    EXPECT_EQ(o->gi("m", ok), 10);
}
