#include "secretmask.h"

#include "baseconstants.h"

namespace
{

const QString kSchemeEnd = QStringLiteral("://");
// The same as a JSON text may write it, with its slashes escaped.
const QString kEscapedSchemeEnd = QStringLiteral(":\\/\\/");

// The first scheme end at or after `from`, in either form; its length in `length`.
int nextSchemeEnd(const QString& text, int from, int& length)
{
    const int plain = text.indexOf(kSchemeEnd, from);
    const int escaped = text.indexOf(kEscapedSchemeEnd, from);
    if (plain >= 0 && (escaped < 0 || plain < escaped))
    {
        length = kSchemeEnd.size();
        return plain;
    }
    length = kEscapedSchemeEnd.size();
    return escaped;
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

// The last "@" in [from, limit), or -1.
int lastAt(const QString& text, int from, int limit)
{
    if (limit <= from)
        return -1;
    const int at = text.lastIndexOf(QLatin1Char('@'), limit - 1);
    return at >= from ? at : -1;
}

} // namespace

QString CSecretMask::maskUriUserInfo(const QString& text)
{
    int length = 0;
    int scheme = nextSchemeEnd(text, 0, length);
    if (scheme < 0)
        return text;
    QString out;
    int copied = 0;
    while (scheme >= 0)
    {
        const int userStart = scheme + length;
        int end = userStart;
        while (end < text.size() && !isLineEnd(text.at(end)) && !closesJsonString(text, end))
            ++end;
        // Up to the next URI of the line when an "@" comes before it; else
        // the "://" of the next one may be part of this one's password.
        int nextLength = 0;
        int next = nextSchemeEnd(text, userStart, nextLength);
        int at = -1;
        for (;;)
        {
            const int limit = next >= 0 && next < end ? next : end;
            at = lastAt(text, userStart, limit);
            if (at >= 0 || limit == end)
                break;
            next = nextSchemeEnd(text, limit + nextLength, nextLength);
        }
        if (at < 0)
        {
            // No URI before `end` has user information.
            scheme = nextSchemeEnd(text, end, length);
            continue;
        }
        out += text.midRef(copied, userStart - copied);
        out += REPLACINGSTRING;
        copied = at + 1;
        scheme = nextSchemeEnd(text, copied, length);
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
