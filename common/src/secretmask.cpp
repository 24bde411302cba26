#include "secretmask.h"

#include "baseconstants.h"

namespace
{

const QString kSchemeEnd = QStringLiteral("://");

// A quote preceded by an odd number of backslashes is part of a JSON string.
bool endsUri(const QString& text, int at)
{
    const QChar c = text.at(at);
    if (c.isSpace())
        return true;
    if (c != QLatin1Char('"'))
        return false;
    int slashes = 0;
    for (int i = at - 1; i >= 0 && text.at(i) == QLatin1Char('\\'); --i)
        ++slashes;
    return slashes % 2 == 0;
}

} // namespace

QString CSecretMask::maskUriUserInfo(const QString& text)
{
    int scheme = text.indexOf(kSchemeEnd);
    if (scheme < 0)
        return text;
    QString out;
    out.reserve(text.size());
    int copied = 0;
    while (scheme >= 0)
    {
        const int userStart = scheme + kSchemeEnd.size();
        int end = userStart;
        while (end < text.size() && !endsUri(text, end))
            ++end;
        const int at = end > userStart ? text.lastIndexOf(QLatin1Char('@'), end - 1) : -1;
        if (at >= userStart)
        {
            out += text.midRef(copied, userStart - copied);
            out += REPLACINGSTRING;
            copied = at + 1;
        }
        scheme = text.indexOf(kSchemeEnd, end);
    }
    if (copied == 0)
        return text;
    out += text.midRef(copied);
    return out;
}
