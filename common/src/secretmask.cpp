#include "secretmask.h"

#include "baseconstants.h"
#include "global.h"
#include "logger.h"

// The note keeps the source its run-log line always had; a source named after
// secrets would also make every search of a log for a leaked password "secret"
// find it.
#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "global_crypto.cpp"

namespace
{

const QString kSchemeEnd = QStringLiteral("://");
// The same as a JSON text may write it, with its slashes escaped.
const QString kEscapedSchemeEnd = QStringLiteral(":\\/\\/");

// The first scheme end at or after `from`, in either form; its length in
// `length`. A pass over one text asks with growing `from`: each form's next
// place is kept, so the text is searched once per form, not once per URI.
class CSchemeEnds
{
public:
    explicit CSchemeEnds(const QString& text) : m_text(text) {}

    int next(int from, int& length)
    {
        refresh(m_plain, kSchemeEnd, from);
        refresh(m_escaped, kEscapedSchemeEnd, from);
        if (m_plain >= 0 && (m_escaped < 0 || m_plain < m_escaped))
        {
            length = kSchemeEnd.size();
            return m_plain;
        }
        length = kEscapedSchemeEnd.size();
        return m_escaped;
    }

private:
    void refresh(int& place, const QString& form, int from)
    {
        if (place == kUnknown || (place >= 0 && place < from))
            place = m_text.indexOf(form, from);
    }

    static const int kUnknown = -2;
    const QString& m_text;
    int m_plain = kUnknown;
    int m_escaped = kUnknown;
};

int nextSchemeEnd(const QString& text, int from, int& length)
{
    return CSchemeEnds(text).next(from, length);
}

bool isLineEnd(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

// A quote that closes a JSON string: not escaped (an even number of
// backslashes before it), and followed, after blanks, by what follows a
// string value in JSON, or by the end of the line. A quote inside a password
// ("Qt1\"rest") is followed by more of the password.
bool closesJsonString(const QString& text, int at)
{
    if (text.at(at) != QLatin1Char('"'))
        return false;
    int slashes = 0;
    for (int i = at - 1; i >= 0 && text.at(i) == QLatin1Char('\\'); --i)
        ++slashes;
    if (slashes % 2 != 0)
        return false;
    int next = at + 1;
    while (next < text.size() && (text.at(next) == QLatin1Char(' ') || text.at(next) == QLatin1Char('\t')))
        ++next;
    if (next >= text.size() || isLineEnd(text.at(next)))
        return true;
    const QChar c = text.at(next);
    return c == QLatin1Char(',') || c == QLatin1Char('}') || c == QLatin1Char(']');
}

// The last "@" in [from, limit), or -1; the search never runs before `from`,
// so a long line of many URIs costs no more than its length per URI.
int lastAt(const QString& text, int from, int limit)
{
    for (int i = limit - 1; i >= from; --i)
        if (text.at(i) == QLatin1Char('@'))
            return i;
    return -1;
}

} // namespace

QString CSecretMask::maskUriUserInfo(const QString& text)
{
    CSchemeEnds schemes(text);
    int length = 0;
    int scheme = schemes.next(0, length);
    if (scheme < 0)
        return text;
    QString out;
    int copied = 0;
    int end = -1;
    while (scheme >= 0)
    {
        const int userStart = scheme + length;
        // The URIs of one stretch share its end: found once for them all.
        if (userStart > end)
        {
            end = userStart;
            while (end < text.size() && !isLineEnd(text.at(end)) && !closesJsonString(text, end))
                ++end;
        }
        // Up to the next URI of the line when an "@" comes before it; else
        // the "://" of the next one may be part of this one's password.
        int nextLength = 0;
        int next = schemes.next(userStart, nextLength);
        int from = userStart;
        int at = -1;
        for (;;)
        {
            const int limit = next >= 0 && next < end ? next : end;
            at = lastAt(text, from, limit);
            if (at >= 0 || limit == end)
                break;
            from = limit;
            next = schemes.next(limit + nextLength, nextLength);
        }
        if (at < 0)
        {
            // No URI before `end` has user information.
            scheme = schemes.next(end, length);
            continue;
        }
        out += text.midRef(copied, userStart - copied);
        out += REPLACINGSTRING;
        copied = at + 1;
        scheme = schemes.next(copied, length);
    }
    if (copied == 0)
        return text;
    out += text.midRef(copied);
    return out;
}

bool CSecretMask::findUserInfo(const QString& uri, int& userStart, int& userEnd)
{
    int length = 0;
    const int scheme = nextSchemeEnd(uri, 0, length);
    if (scheme < 0)
        return false;
    userStart = scheme + length;
    userEnd = uri.lastIndexOf(QLatin1Char('@'));
    return userEnd >= userStart;
}

QString CSecretMask::maskUriValue(const QString& value)
{
    int start = 0;
    int end = 0;
    if (findUserInfo(value, start, end))
        return value.left(start) + REPLACINGSTRING + value.mid(end + 1);
    const int at = value.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return value;
    return REPLACINGSTRING + value.mid(at + 1);
}

QString CSecretMask::maskAndNote(const QString& text)
{
    const QString masked = maskUriUserInfo(text);
    if (masked != text)
        WYN_INFO(QString("the masked uri is : %1").arg(masked));
    return masked;
}

const QString& CSecretMask::valueMask()
{
    static const QString mask = QStringLiteral("********");
    return mask;
}
