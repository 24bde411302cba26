// CJSONInterface: member writes.

#include "jsonInterface.h"
#include "jsonInterface_p.h"

#include "recordfile.h"

#include <QHash>

using namespace jsoninterface;

namespace
{

// Sets one member to a value of the member's own kind.
template <typename T> auto assign(const QString& memberName, const T& value)
{
    // The lambda refers to the caller's name and value and does not copy them. That holds because
    // the setters pass their own parameters and setMember runs the lambda before it returns; it
    // must not be stored.
    return [&memberName, &value](const QSharedPointer<CHIntent>& r) { return r->amm(memberName, value); };
}

} // namespace

// The shared path of the setters here: read, change and write all happen under one record lock, so
// no other holder of the lock can slip a change in between. Returns 0 when written and 1 on any
// failure.
template <typename Apply>
int CJSONInterface::setMember(const QString& recordName, Apply apply, const QString& etag, bool writeSynced)
{
    initialize(recordName);
    CRecordFileLock lock(recordName);
    if (!lockedOrLog(lock, recordName))
        return 1;
    const QSharedPointer<CHIntent> record = readRecordFile(lock);
    if (!record)
        return 1;
    // A refused change ends here, before the write, so the file stays as it was.
    if (!apply(record))
        return 1;
    if (writeSynced)
    {
        // The file as it is before this write says what is owed.
        const CRecordSyncState sync(recordName);
        sync.markStored(*record, sync.state(), true);
    }
    // Set after markStored, so the caller's ETag is the one that gets written; an empty one leaves
    // the member alone.
    if (!etag.isEmpty())
        record->amm(QString::fromLatin1(CRecordSyncState::EtagMember), etag);
    return writeOrLog(lock, *record) ? 0 : 1;
}

int CJSONInterface::setString(QString recordName, QString memberName, QString value, QString etag,
                              bool writeSynced)
{
    return setMember(recordName, assign(memberName, value), etag, writeSynced);
}

int CJSONInterface::setInteger(QString recordName, QString memberName, int value, QString etag,
                               bool writeSynced)
{
    return setMember(recordName, assign(memberName, value), etag, writeSynced);
}

int CJSONInterface::setNumber(QString recordName, QString memberName, double value, QString etag,
                              bool writeSynced)
{
    return setMember(recordName, assign(memberName, value), etag, writeSynced);
}

int CJSONInterface::setBool(QString recordName, QString memberName, bool value, QString etag,
                            bool writeSynced)
{
    return setMember(recordName, assign(memberName, value), etag, writeSynced);
}

int CJSONInterface::setHIntentList(QString recordName, QString memberName,
                                   QList<QSharedPointer<CHIntent>> value, QString etag, bool writeSynced)
{
    return setMember(
        recordName, [&](const QSharedPointer<CHIntent>& r) { return setChildList(r, memberName, value); },
        etag, writeSynced);
}

int CJSONInterface::setHIntent(QString recordName, QString memberName, QSharedPointer<CHIntent> value,
                               QString etag, bool writeSynced)
{
    // Outside the settings record the child is handed over whole; in the settings record it is
    // merged into the child already there.
    if (recordName != SettingsRecord)
    {
        return setMember(
            recordName, [&](const QSharedPointer<CHIntent>& r) { return r->amm(memberName, value, true); },
            etag, writeSynced);
    }
    return setMember(
        recordName,
        [&](const QSharedPointer<CHIntent>& r)
        {
            const NestedRow* row = nestedRow(memberName);
            // A name without a row, a null value or a value lacking the row's tested member
            // changes no child, yet counts as success: the record is still written, with its sync
            // mark and ETag if asked for, and the caller gets 0.
            if (!row || !value || !value->hasMember(row->tested))
                return true;
            // Built once, on first use; a name that is not listed gives an empty message.
            static const QHash<QString, QString> nullMessages = {
                {QStringLiteral("InstallationOptions"), QStringLiteral("installOptionsPtr is null")},
                {QStringLiteral("OptionalComponents"), QStringLiteral("optionalPtr is null")},
                {QStringLiteral("RebootOptions"), QStringLiteral("rebootPtr is null")},
                {QStringLiteral("Schedule"), QStringLiteral("schedPtr is null")}};
            return mergeChild(r, memberName, *value, nullMessages.value(memberName));
        },
        etag, writeSynced);
}

int CJSONInterface::setPNVTaskSettingsNS(CPNVTaskSettingsNS)
{
    return 1;
}

int CJSONInterface::setTaskSettingsNS(CTaskSettingsNS)
{
    return 1;
}

int CJSONInterface::syncFromZRV(bool, bool, bool, bool)
{
    return 0;
}

int CJSONInterface::syncTaskSettingsFromPNV()
{
    return 1;
}

int CJSONInterface::syncTaskSettingsToPNV(int)
{
    return 1;
}
