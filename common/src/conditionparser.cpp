/*
 * Rewrites a condition by recursive descent: start() takes opening brackets, one comparison
 * through condition(), closing brackets, then stops at the end of the input or takes AND or OR and
 * goes round again. The productions test characters with lookAhead(), consume them with readNext()
 * and append the normalised text to m_output. A production that cannot go on throws through
 * raise(), and start() turns that into a null string. The position is not rewound afterwards, so
 * one object parses its input once.
 */
#include "conditionparser.h"

#include <cstdio>

// Keeps the Latin-1 bytes as a member because what() hands out a pointer into them, which must
// stay valid as long as the exception.
CParserException::CParserException(const QString& message) : m_message(message), m_what(message.toLatin1()) {}

const char* CParserException::what() const noexcept
{
    return m_what.constData();
}

CConditionParser::CConditionParser() : m_position(-1), m_depth(0) {}

CConditionParser::CConditionParser(const QString& condition)
    : m_position(-1), m_depth(0), m_input(condition.trimmed())
{
}

CConditionParser::~CConditionParser() {}

// m_position is the index of the last character consumed, -1 before the first. At the end it stays
// put and a null QChar comes back, so it never passes the last index.
QChar CConditionParser::readNext()
{
    if (m_position + 1 >= m_input.size())
        return QChar();
    ++m_position;
    return m_input.at(m_position);
}

QChar CConditionParser::lookAhead(int k) const
{
    const qint64 i = qint64(m_position) + k;
    if (i < 0 || i >= m_input.size())
        return QChar();
    return m_input.at(int(i));
}

QChar CConditionParser::current() const
{
    return m_position >= 0 ? m_input.at(m_position) : QChar();
}

void CConditionParser::raise(const char* text) const
{
    // The message shows the input read so far, up to the last character consumed.
    const QString seen = m_position < 0 ? m_input : m_input.left(m_position);
    throw CParserException(QString::fromLatin1(text) + seen);
}

// Writes nothing, so the input's own blanks vanish and start() decides where single ones go.
bool CConditionParser::SPACE()
{
    bool any = false;
    while (lookAhead(1) == QLatin1Char(' ') || lookAhead(1) == QLatin1Char('\t'))
    {
        readNext();
        any = true;
    }
    return any;
}

bool CConditionParser::LPARENTHSES()
{
    if (lookAhead(1) != QLatin1Char('('))
        return false;
    readNext();
    m_output += QLatin1String("( ");
    ++m_depth;
    return true;
}

bool CConditionParser::RPARENTHSES()
{
    if (lookAhead(1) != QLatin1Char(')'))
        return false;
    readNext();
    m_output += QLatin1String(" )");
    // Checked at each bracket, so "a = b)(" fails here although its counts balance; a bracket left
    // open shows only at the end, in start().
    if (--m_depth < 0)
        raise("Error parsing, additional parenthese  ");
    return true;
}

namespace
{
bool isIdentChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '_';
}

bool isLetter(QChar c, char lower)
{
    return c.unicode() == ushort(lower) || c.unicode() == ushort(lower - 'a' + 'A');
}
} // namespace

bool CConditionParser::ident()
{
    bool any = false;
    while (isIdentChar(lookAhead(1)))
    {
        m_output += readNext();
        any = true;
    }
    return any;
}

bool CConditionParser::lhs()
{
    if (!ident())
        raise("Error parsing ident at ");
    return true;
}

bool CConditionParser::LT()
{
    // Leaves "<=" to LTE() and "<>" to NEQ(); taking the "<" alone would strand the second
    // character before the right side.
    if (lookAhead(1) != QLatin1Char('<') || lookAhead(2) == QLatin1Char('=') ||
        lookAhead(2) == QLatin1Char('>'))
        return false;
    readNext();
    m_output += QLatin1Char('<');
    return true;
}

bool CConditionParser::GT()
{
    if (lookAhead(1) != QLatin1Char('>') || lookAhead(2) == QLatin1Char('='))
        return false;
    readNext();
    m_output += QLatin1Char('>');
    return true;
}

bool CConditionParser::EQ()
{
    if (lookAhead(1) != QLatin1Char('='))
        return false;
    readNext();
    m_output += QLatin1Char('=');
    if (lookAhead(1) == QLatin1Char('='))
    {
        readNext();
        m_output += QLatin1Char('=');
    }
    return true;
}

bool CConditionParser::LTE()
{
    if (lookAhead(1) != QLatin1Char('<') || lookAhead(2) != QLatin1Char('='))
        return false;
    readNext();
    readNext();
    m_output += QLatin1String("<=");
    return true;
}

bool CConditionParser::GTE()
{
    if (lookAhead(1) != QLatin1Char('>') || lookAhead(2) != QLatin1Char('='))
        return false;
    readNext();
    readNext();
    m_output += QLatin1String(">=");
    return true;
}

bool CConditionParser::NEQ()
{
    const bool bang = lookAhead(1) == QLatin1Char('!') && lookAhead(2) == QLatin1Char('=');
    const bool angle = lookAhead(1) == QLatin1Char('<') && lookAhead(2) == QLatin1Char('>');
    if (!bang && !angle)
        return false;
    m_output += readNext();
    m_output += readNext();
    return true;
}

bool CConditionParser::LIKE()
{
    static const char word[] = "like";
    QString written;
    for (int i = 0; i < 4; ++i)
    {
        // A partial match such as "lix" has consumed letters already. That works only because
        // operatar() tries LIKE last and raises next.
        if (!isLetter(lookAhead(1), word[i]))
            return false;
        written += readNext();
    }
    m_output += written;
    return true;
}

bool CConditionParser::operatar()
{
    if (LT() || GT() || EQ() || LTE() || GTE() || NEQ() || LIKE())
        return true;
    raise("Error parsing operator at ");
}

bool CConditionParser::LFLOWERB()
{
    if (lookAhead(1) != QLatin1Char('{'))
        return false;
    readNext();
    m_output += QLatin1Char('"');
    return true;
}

bool CConditionParser::RFLOWERB()
{
    if (lookAhead(1) != QLatin1Char('}'))
        return false;
    readNext();
    m_output += QLatin1Char('"');
    return true;
}

bool CConditionParser::value()
{
    if (!LFLOWERB())
        return false;
    bool any = false;
    for (QChar c = lookAhead(1); !c.isNull() && c != QLatin1Char('{') && c != QLatin1Char('}');
         c = lookAhead(1))
    {
        readNext();
        // Values carry no spaces in the normalised form, so it splits cleanly at spaces.
        if (c == QLatin1Char(' '))
            m_output += QLatin1String("%20");
        else
            m_output += c;
        any = true;
    }
    // After the "{" a false return is final: the loop stopped at "{", "}" or the end, ident() in
    // rhs() accepts none of these, and rhs() raises. So {} is malformed.
    if (!any)
        return false;
    return RFLOWERB();
}

bool CConditionParser::rhs()
{
    if (value() || ident())
        return true;
    raise("Error parsing ident/value at ");
}

bool CConditionParser::condition()
{
    SPACE();
    // lhs(), operatar() and rhs() return true or throw, so their results need no test.
    lhs();
    m_output += QLatin1String("|$|");
    SPACE();
    operatar();
    m_output += QLatin1String("|$|");
    SPACE();
    rhs();
    return true;
}

bool CConditionParser::stringOperator()
{
    const QChar c = lookAhead(1);
    // Only the end of the input gives false; other text that is neither word raises.
    if (c.isNull())
        return false;
    if (isLetter(c, 'a'))
    {
        readNext();
        if (isLetter(lookAhead(1), 'n'))
        {
            readNext();
            if (isLetter(lookAhead(1), 'd'))
            {
                readNext();
                m_output += QLatin1String("AND");
                return true;
            }
        }
    }
    else if (isLetter(c, 'o'))
    {
        readNext();
        if (isLetter(lookAhead(1), 'r'))
        {
            readNext();
            m_output += QLatin1String("OR");
            return true;
        }
    }
    raise("Error parsing string operator at ");
}

QString CConditionParser::start()
{
    try
    {
        for (;;)
        {
            while (LPARENTHSES() || SPACE())
            {
            }
            condition();
            bool blankBefore = false;
            for (;;)
            {
                const bool paren = RPARENTHSES();
                const bool blank = SPACE();
                if (!paren && !blank)
                    break;
                // Only the last round counts: in "a={1} )or" the blank stands before the bracket,
                // so the missing one before the operator is still caught below.
                blankBefore = blank;
            }
            if (blankBefore)
                m_output += QLatin1Char(' ');
            if (!stringOperator())
            {
                if (m_depth != 0)
                    raise("Error parsing, expecting a ) at ");
                return m_output;
            }
            // The blank before was noted earlier, the one after is consumed here. "(a = {x y}) and
            // b = c" thus gives "( a|$|=|$|"x%20y" ) AND b|$|=|$|c".
            if (!blankBefore || !SPACE())
                raise("Error parsing, expecting a space at ");
            m_output += QLatin1Char(' ');
        }
    }
    catch (const CParserException& e)
    {
        std::puts(e.message().toLatin1().constData());
        m_output.clear();
        return QString();
    }
}
