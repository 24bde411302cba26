// CJSONInterface: the requestor, the last operation time and the message identifiers.

#include "jsonInterface.h"
#include "jsonInterface_p.h"

#include "global.h"
#include "logger.h"
#include "recordfile.h"

#include <QDateTime>

#undef WYN_LOG_SOURCE
// Defined after the includes so that it wins over a log source set by a header; the name is the
// one the class's other source files log under.
#define WYN_LOG_SOURCE "jsonInterface.cpp"

using namespace jsoninterface;

void CJSONInterface::setLastOperationTime()
{
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    // The setter reports success as 0. A failure ends in a warning only, as the method has no
    // result through which a caller could learn of it.
    if (setString(MainRecord, QStringLiteral("LastOperationTime"), now, QString(), false) == 0)
        WYN_INFO(QStringLiteral("Last Operation Time is set to %1").arg(now));
    else
        WYN_WARN(QStringLiteral("Setting Last Operation Time is failed"));
}

// Works in two steps: first it decides who the requestor is, from the stored value and the
// manager's install state, then it stores the etag and the sync mark. The second step runs even
// when the first has set the result to 1, and that 1 is kept.
int CJSONInterface::setOperationRequestor(QString etag, bool writeSynced)
{
    const QString requestor = QStringLiteral("OperationRequestor");
    const QString panvue = QStringLiteral("CVNPanvue");
    const QString administrator = QStringLiteral("OS Administrator");
    int result = 0;
    const QString current = getString(MainRecord, requestor);
    // Until the manager is initialised its record isn't consulted, and a stored "CVNPanvue" is
    // handed back to the administrator at once. Any other stored value goes through the state
    // check below.
    if (equalsIgnoringCase(current, panvue) && !m_managerInitialised)
    {
        result = setString(MainRecord, requestor, administrator, QString(), false);
    }
    else
    {
        const QSharedPointer<CHIntent> manager = readRecordFile(ManagerRecord);
        bool ok = false;
        const QSharedPointer<CHIntent> installState =
            manager ? manager->gh(QStringLiteral("InstallState"), ok) : QSharedPointer<CHIntent>();
        if (!manager)
        {
            result = 1;
        }
        else if (!installState)
        {
            WYN_INFO(QStringLiteral("Unable to read from cvnserversettings"));
            // A manager record without an InstallState holds no request to judge by, so the
            // requestor stays and this isn't counted as a failure.
            result = 0;
        }
        else
        {
            const QString state = installState->gs(QStringLiteral("State"), ok);
            // "Pending" makes "CVNPanvue" the requestor whatever was stored. "Uninitialized"
            // returns it to "OS Administrator" only if "CVNPanvue" held it, so another requestor
            // is kept. Further states, such as "Staged", change nothing.
            if (equalsIgnoringCase(state, QStringLiteral("Pending")))
                result = setString(MainRecord, requestor, panvue, QString(), false);
            else if (equalsIgnoringCase(state, QStringLiteral("Uninitialized")) &&
                     equalsIgnoringCase(current, panvue))
                result = setString(MainRecord, requestor, administrator, QString(), false);
        }
    }

    if (!etag.isEmpty())
    {
        // Locking and reading come after the requestor has been stored. A record read earlier
        // would still hold the old requestor, and writing it back would undo the change.
        CRecordFileLock lock(MainRecord);
        const bool locked = lockedOrLog(lock, MainRecord);
        const QSharedPointer<CHIntent> record = locked ? readRecordFile(lock) : QSharedPointer<CHIntent>();
        if (!locked)
            result = 1;
        else if (record)
        {
            record->amm(QString::fromLatin1(CRecordSyncState::EtagMember), etag);
            const CRecordSyncState sync(MainRecord);
            // The mark is put into the same in-memory record as the etag, so that both reach the
            // file in one write and can't disagree.
            sync.markStored(*record, sync.state(), writeSynced);
            if (!writeRecordFile(lock, *record))
                result = 1;
        }
    }
    return result;
}

// Stores exactly one message: a second call replaces the first message instead of adding to it.
// The method returns nothing, so a caller doesn't learn that the lock, the read or the write
// failed.
void CJSONInterface::SetAdditionalMessageID(QString messageId, QString messageArgs, bool splitArgs)
{
    const QString member = QStringLiteral("AdditionalMessageIDs");
    CRecordFileLock lock(SettingsRecord);
    if (!lockedOrLog(lock, SettingsRecord))
        return;
    const QSharedPointer<CHIntent> record = readRecordFile(lock);
    if (!record)
        return;
    QSharedPointer<CHIntent> message(new CHIntent());
    message->amm(QStringLiteral("MessageID"), messageId);
    if (!messageArgs.isEmpty())
    {
        // Empty parts are kept so that each argument holds its position: "a,,b" gives "a", "" and
        // "b". Without splitArgs the text "a,b" stays a single argument.
        const QStringList args =
            splitArgs ? messageArgs.split(QLatin1Char(','), Qt::KeepEmptyParts) : QStringList{messageArgs};
        message->amm(QStringLiteral("MessageArgs"), args);
    }
    // The list is replaced whole, whatever form an earlier run left it in.
    if (record->hasMember(member) && record->type(member) != CHIntent::m_hintentlist_id)
        record->removeMember(member);
    // Unlike setChildList, the step above drops a list of another kind even when it has entries,
    // so this one can take its place.
    record->amm(member, QList<QSharedPointer<CHIntent>>{message}, true);
    (void)writeOrLog(lock, *record);
}

// Collects the identifiers in list order and keeps duplicates. Null messages and those without an
// identifier are skipped, so positions in the result need not match positions in the input.
QStringList CJSONInterface::getAddMsgIDStrList(QList<QSharedPointer<CHIntent>> messages)
{
    QStringList names;
    for (const QSharedPointer<CHIntent>& message : messages)
    {
        if (!message)
            continue;
        bool ok = false;
        const QString id = message->gs(QStringLiteral("MessageID"), ok);
        if (!id.isEmpty())
            names.append(id);
    }
    return names;
}

// Resets the request members one call at a time, and the result is that of the last call alone.
// InstallationOptions, Schedule and OperationMode are not part of the reset.
int CJSONInterface::clearNonDunmereMode()
{
    const QString none;
    setString(SettingsRecord, QStringLiteral("RequestStatus"), QStringLiteral("Idle"), none, false);
    setString(SettingsRecord, QStringLiteral("MessageID"), QString(), none, false);
    setHIntentList(SettingsRecord, QStringLiteral("AdditionalMessageIDs"), QList<QSharedPointer<CHIntent>>(),
                   none, false);
    setString(SettingsRecord, QStringLiteral("UriBaseline"), QStringLiteral("None"), none, false);
    return setString(SettingsRecord, QStringLiteral("UriBaselineVersion"), QString(), none, false);
}

bool CJSONInterface::isNimoTaskQueueNonEmpty()
{
    return m_taskQueueCount > 0;
}
