#ifndef REFUSALREPORT_H
#define REFUSALREPORT_H

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// The refusals of a page's members by their rules, said once: a command reads
// a page many times, the service for every pass.
class CRefusalReport
{
public:
    // The refusals of the members of one page, each a WARN line that names the
    // member and its masked value: logged and printed on the console the first
    // time it is met, and not again while the member stays refused with the
    // same value. A member of `page` not among them now is forgotten, so that
    // a later refusal of it is said again.
    static void say(const QString& page, const QList<QPair<QString, QString>>& memberAndText);
    // The members of the page refused at its last reading in this process
    // (as say was last told), "RebootOptions.DelaySeconds" for a field.
    static QStringList refusedNow(const QString& page);
};

#endif // REFUSALREPORT_H
