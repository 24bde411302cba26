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

    // One member copied as it is stored (children as deep copies), replacing
    // a member of that name of any kind.
    static void copyMember(CHIntent& target, const CHIntent& source, const QString& name);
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
    // The refusals of the members of one page, each a WARN line that names the
    // member and its masked value: logged and printed on the console the first
    // time it is met, and not again while the member stays refused with the
    // same value (a command reads a page many times; the service for every
    // pass). A member of `page` not among them now is forgotten, so that a
    // later refusal of it is said again.
    static void sayRefusals(const QString& page, const QList<QPair<QString, QString>>& memberAndText);
    // The members of the page refused at its last reading in this process
    // (as sayRefusals was last told), "RebootOptions.DelaySeconds" for a field.
    static QStringList refusedNow(const QString& page);
};

#endif // PAGEREPAIR_H
