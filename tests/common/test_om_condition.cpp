// The condition language and the id queries built from it.

#include "conditionparser.h"
#include "test_om_classes.h"

#include <gtest/gtest.h>

namespace
{
// Checks how condition texts are parsed, what is printed for malformed ones, and which SQL a
// record class builds from them. The first two tests feed a text to CConditionParser and compare
// either the normalised result or the captured message. The third goes one step further through
// COmItem, where member names become column names and braced values become SQL literals. The tests
// are tables of cases, so a new form needs only a new row.
QString normalise(const char* text)
{
    CConditionParser parser(QString::fromUtf8(text));
    return parser.start();
}

// What start() printed for a malformed text.
std::string messageOf(const char* text)
{
    testing::internal::CaptureStdout();
    CConditionParser parser(QString::fromUtf8(text));
    const QString result = parser.start();
    // The capture ends before the check below, so a failure report reaches the real output.
    const std::string out = testing::internal::GetCapturedStdout();
    // Malformed text must give a null string, which is stricter than an empty one.
    EXPECT_TRUE(result.isNull()) << text;
    return out;
}
} // namespace

// The parts of a comparison are joined by |$|, a braced value is put in double quotes and a bare
// operand stays bare. In (a = {x y}) and b > c the space in the value becomes %20, so the spaces
// left separate tokens, and the word and becomes AND.
TEST(OmCondition, NormalisedForms)
{
    struct
    {
        const char* text;
        const char* normalised;
    } cases[] = {
        {"a={1}", "a|$|=|$|\"1\""},
        {"  a = {1}  ", "a|$|=|$|\"1\""},
        {"a <> {1}", "a|$|<>|$|\"1\""},
        {"a != {1}", "a|$|!=|$|\"1\""},
        {"a == {1}", "a|$|==|$|\"1\""},
        {"a<{1}", "a|$|<|$|\"1\""},
        {"a<={1}", "a|$|<=|$|\"1\""},
        {"a>={1}", "a|$|>=|$|\"1\""},
        {"a Like {x%}", "a|$|Like|$|\"x%\""},
        {"a = b", "a|$|=|$|b"},
        {"(a = {x y}) and b > c", "( a|$|=|$|\"x%20y\" ) AND b|$|>|$|c"},
        {"((a={1})) Or b={2}", "( ( a|$|=|$|\"1\" ) ) OR b|$|=|$|\"2\""},
        {"(a={1} ) AND b={2}", "( a|$|=|$|\"1\" ) AND b|$|=|$|\"2\""},
    };
    for (auto& c : cases)
        EXPECT_EQ(normalise(c.text), QString::fromUtf8(c.normalised)) << c.text;
}

// The message ends with the text consumed up to the failure: (a={1})AND stops at (a={1})AN, since
// a space must follow the closing bracket.
TEST(OmCondition, MalformedTextsPrintWhy)
{
    struct
    {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "Error parsing ident at \n"},
        {"a={1} any", "Error parsing string operator at a={1} a\n"},
        {"(a={1})AND b={2}", "Error parsing, expecting a space at (a={1})AN\n"},
        {"a={1} ORDER b={2}", "Error parsing, expecting a space at a={1} O\n"},
        {"(a={1}))", "Error parsing, additional parenthese  (a={1})\n"},
        {"((a={1})", "Error parsing, expecting a ) at ((a={1}\n"},
        {"alike {x}", "Error parsing operator at alike\n"},
        {"a li {x}", "Error parsing operator at a l\n"},
        {"a={}", "Error parsing ident/value at a=\n"},
        {"a={x", "Error parsing ident/value at a={\n"},
        {"a={x{y}}", "Error parsing ident/value at a={\n"},
    };
    for (auto& c : cases)
        EXPECT_EQ(messageOf(c.text), c.message) << c.text;
}

// A start of 0 leaves the offset out, while start 20 with count 10 gives LIMIT 20 , 10. A count of
// -1 means no limit in SQLite. A sort member that is empty or absent falls back to h_id.
TEST(OmCondition, SearchQueries)
{
    // No database is opened: the query text is built and compared but not run.
    COmItem item;
    struct
    {
        const char* condition;
        int start;
        int count;
        const char* sort;
        bool ascending;
        const char* query;
    } cases[] = {
        {"name = {x y}", 0, 1, "h_id", true,
         "SELECT h_id_h_LONGLONG FROM COmItem WHERE name_h_STRING = 'x y' ORDER BY h_id_h_LONGLONG ASC LIMIT "
         "1 "},
        {"name={it's}", 20, 10, "absent", false,
         "SELECT h_id_h_LONGLONG FROM COmItem WHERE name_h_STRING = 'it''s' ORDER BY h_id_h_LONGLONG DESC "
         "LIMIT 20 "
         ", 10"},
        {"(count > {3}) or enabled = {TRUE}", 0, 5, "count", true,
         "SELECT h_id_h_LONGLONG FROM COmItem WHERE ( count_h_LONGLONG > '3' ) OR enabled_h_BOOL = 'TRUE' "
         "ORDER BY "
         "count_h_LONGLONG ASC LIMIT 5 "},
        {"count = ratio", 0, -1, "", true,
         "SELECT h_id_h_LONGLONG FROM COmItem WHERE count_h_LONGLONG = ratio_h_DOUBLE ORDER BY "
         "h_id_h_LONGLONG ASC "
         "LIMIT -1 "},
        {"name = {a%20b}", 0, 1, "h_id", true,
         "SELECT h_id_h_LONGLONG FROM COmItem WHERE name_h_STRING = 'a b' ORDER BY h_id_h_LONGLONG ASC LIMIT "
         "1 "},
    };
    for (auto& c : cases)
        EXPECT_EQ(item.makeConditionSearchQuery(c.condition, c.start, c.count, c.sort, c.ascending),
                  QString::fromUtf8(c.query))
            << c.condition;

    // No query: a member the class lacks, a number without braces, a class-qualified name, bad text.
    testing::internal::CaptureStdout();
    // An unbraced right side has to name a member, as ratio does in count = ratio above, so 5 is
    // refused.
    for (const char* bad :
         {"", "absent = {1}", "count = 5", "COmItem.count = {1}", "name = absent", "name = {1"})
        EXPECT_TRUE(item.makeConditionSearchQuery(bad, 0, 1, "h_id", true).isEmpty()) << bad;
    // Ends the capture and drops the parser's messages.
    testing::internal::GetCapturedStdout();
}
