/*
 * Remembers, for the life of the process, the refusal text last said for each member of a page.
 * say() first brings the page's entries into line with its list, then reports new or altered
 * texts; refusedNow() reads the same map under the same mutex.
 */
#include "refusalreport.h"

#include "global.h"
#include "logger.h"

#include <QHash>
#include <QMutex>

#include <cstdio>

namespace
{
struct SaidRefusals
{
    QMutex mutex;
    // "<page>\n<member>" -> the text said for it.
    QHash<QString, QString> texts;
};

SaidRefusals& saidRefusals()
{
    static SaidRefusals said;
    return said;
}
} // namespace

QStringList CRefusalReport::refusedNow(const QString& page)
{
    SaidRefusals& said = saidRefusals();
    QMutexLocker lock(&said.mutex);
    // The newline ends the page name, so page "A" does not also match the keys of page "AB".
    const QString prefix = page + QLatin1Char('\n');
    QStringList members;
    for (auto it = said.texts.cbegin(); it != said.texts.cend(); ++it)
    {
        if (it.key().startsWith(prefix))
            members << it.key().mid(prefix.size());
    }
    return members;
}

void CRefusalReport::say(const QString& page, const QList<QPair<QString, QString>>& memberAndText)
{
    SaidRefusals& said = saidRefusals();
    QMutexLocker lock(&said.mutex);
    const QString prefix = page + QLatin1Char('\n');
    QStringList now;
    for (const QPair<QString, QString>& refusal : memberAndText)
        now << prefix + refusal.first;
    // An empty list drops every entry of the page.
    for (auto it = said.texts.begin(); it != said.texts.end();)
    {
        if (it.key().startsWith(prefix) && !now.contains(it.key()))
            it = said.texts.erase(it);
        else
            ++it;
    }
    for (const QPair<QString, QString>& refusal : memberAndText)
    {
        // A new member gets an empty text here, which differs from any non-empty refusal.
        QString& text = said.texts[prefix + refusal.first];
        if (text == refusal.second)
            continue;
        text = refusal.second;
        WYN_WARN(refusal.second);
        CGlobal::printOnConsole(refusal.second, true);
        std::fflush(stdout);
    }
}
