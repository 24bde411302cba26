#ifndef PAGEREPAIR_H
#define PAGEREPAIR_H

#include "hintent.h"

#include <QList>
#include <QPair>
#include <QSharedPointer>
#include <QString>

#include <functional>

// Mends a namespace page that fails its checks from another copy of it that
// passes them (the local record, or the initial values): each member is tried
// alone among the other copy's values, so one bad value costs only itself, and
// a child object is tried field by field. Members the page lacks are taken
// from the other copy too.
class CPageRepair
{
public:
    struct Replaced
    {
        QString member;      // "RebootOptions.DelaySeconds" for a field of a child object
        QString pageValue;   // as a log may show it (credentials masked); "absent" when missing
        QString sourceValue; // likewise
    };
    using Check = std::function<bool(const CHIntent&)>;

    // For a page found failing `valid`: leaves it as it is when `source` does
    // not pass either, or when no mended page would; otherwise rebuilds it and
    // returns what it took from `source`. Of the members the page lacks, `takeMissing` takes every
    // one, else only those the checks need.
    static QList<Replaced> takeValidMembers(CHIntent& page, const CHIntent& source, const Check& valid,
                                            bool takeMissing);

    // A member's value as a log line may show it.
    static QString shown(const CHIntent& holder, const QString& name);
    // The checks of a page class, for an object of any class.
    template <typename Page> static Check checksOf()
    {
        return [](const CHIntent& object)
        {
            Page page;
            static_cast<CHIntent&>(page) = object;
            return page.isValid();
        };
    }
    // "a (x -> y), b (absent -> z)", for one log line.
    static QString describe(const QList<Replaced>& replaced);

    // The local record `recordName` as a source for mending a page of it:
    // without its bookkeeping (the ETag and the synced mark), and mended from
    // `initial` first where it fails the checks itself (a WARN naming what
    // it took). Null without a readable record.
    static QSharedPointer<CHIntent> localSource(const QString& recordName, CHIntent initial,
                                                const Check& valid, const QString& what);
};

#endif // PAGEREPAIR_H
