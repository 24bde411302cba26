// CJSONInterface: whether a record or member exists, and member reads.

#include "jsonInterface.h"
#include "jsonInterface_p.h"

using namespace jsoninterface;

namespace
{

// One member of a stored record; the kind's empty value when the record is absent.
template <typename T>
T readMember(const QString& recordName, const QString& memberName,
             T (CHIntent::*get)(const QString&, bool&) const)
{
    // No lock is taken here and each call asks for the record again, so two getters called in a
    // row may answer from different states of the same record.
    const QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(recordName);
    if (!record)
        return T();
    bool ok = false;
    // The ok flag is dropped, so a caller can't tell an absent member from one that holds 0, false
    // or empty text. Where that matters, ask hasMember first.
    return ((*record).*get)(memberName, ok);
}

} // namespace

bool CJSONInterface::isNameSpaceExists(QString recordName)
{
    return !readRecordFile(recordName).isNull();
}

bool CJSONInterface::hasMember(QString recordName, QString memberName)
{
    const QSharedPointer<CHIntent> record = readRecordFile(recordName);
    return record && record->hasMember(memberName);
}

int CJSONInterface::getInteger(QString recordName, QString memberName)
{
    // The kind of value is chosen by the accessor passed in: T is deduced from its return type,
    // which is also what an absent record yields, here 0.
    return readMember(recordName, memberName, &CHIntent::gi);
}

QString CJSONInterface::getString(QString recordName, QString memberName)
{
    return readMember(recordName, memberName, &CHIntent::gs);
}

double CJSONInterface::getNumber(QString recordName, QString memberName)
{
    return readMember(recordName, memberName, &CHIntent::gd);
}

bool CJSONInterface::getBool(QString recordName, QString memberName)
{
    return readMember(recordName, memberName, &CHIntent::gb);
}

QStringList CJSONInterface::getStringList(QString recordName, QString memberName)
{
    return readMember(recordName, memberName, &CHIntent::gsl);
}

QList<QSharedPointer<CHIntent>> CJSONInterface::getHIntentList(QString recordName, QString memberName)
{
    const QSharedPointer<CHIntent> record = readRecordFile(recordName);
    if (!record)
        return QList<QSharedPointer<CHIntent>>();
    bool ok = false;
    // The objects in the list are shared with the record just read, not copied here, which is why
    // their parent link has to be cut before the list leaves.
    QList<QSharedPointer<CHIntent>> list = record->ghl(memberName, ok);
    // The record they were read from goes away with this call.
    for (const QSharedPointer<CHIntent>& element : list)
    {
        // A null element is left in the list rather than dropped, so the count stays as stored and
        // callers must test each one.
        if (element)
            element->setParent(nullptr);
    }
    return list;
}

QSharedPointer<CHIntent> CJSONInterface::getHIntent(QString recordName, QString memberName)
{
    const QSharedPointer<CHIntent> record = readRecordFile(recordName);
    if (!record)
        return QSharedPointer<CHIntent>();
    bool ok = false;
    const QSharedPointer<CHIntent> stored = record->gh(memberName, ok);
    // Other records hand out the stored object itself, null when there is none. The settings
    // record takes the path below, which builds a new object holding just the fields its nested
    // row names.
    if (recordName != SettingsRecord)
    {
        // The record it was read from goes away with this call.
        if (stored)
            stored->setParent(nullptr);
        return stored;
    }

    QSharedPointer<CHIntent> result(new CHIntent(memberName));
    const NestedRow* row = nestedRow(memberName);
    // Without a row, a stored object or the row's first field, the result stays an empty object
    // and not null. So asking the settings record for an absent "Schedule" gives an object without
    // fields, while an unreadable settings record gives null.
    if (row && stored && stored->hasMember(row->tested))
        copyFields(*stored, *result, row->fields);
    return result;
}
