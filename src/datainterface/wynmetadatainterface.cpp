// CWYNMetadataInterface: reads, writes and namespace creation. The
// synchronisation of whole pages is in wynmetadatainterface_sync.cpp.

#include "wynmetadatainterface.h"

#include "recordnames.h"
#include "baselineuricipher.h"
#include "constants.h"
#include "global.h"
#include "jsonInterface.h"
#include "logger.h"
#include "pagerepair.h"
#include "recordfile.h"
#include "recordsyncstate.h"
#include "syncrule.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "wynmetadatainterface.cpp"

namespace
{

const QString MainRecord = RecordName::Main;
const QString SettingsRecord = RecordName::Settings;
const QString InventoryRecord = RecordName::Inventory;
const QString ManagerRecord = RecordName::Manager;
const QString Etag = QString::fromLatin1(CRecordSyncState::EtagMember);

// The typed getters ask the controller for these three pages on each call; for any other page they
// read the local record, which may be older than the controller's page.
bool isLivePage(const QString& ns)
{
    return ns == NIMO_TASK_QUEUE || ns == OS_PNVTASKSETTINGS_NS || ns == CVNTOOLS_TASKSETTINGS_NS;
}

// The records that carry the synchronisation marks.
bool hasSyncMarks(const QString& record)
{
    return record == MainRecord || record == SettingsRecord || record == ManagerRecord;
}

// The records whose local changes are owed to the controller (CRecordSyncState).
bool hasOwedList(const QString& record)
{
    return record == MainRecord || record == SettingsRecord;
}

// How often a conditional write refused because another party wrote the page
// meanwhile (412) is read again and repeated.
const int ConditionalWriteAttempts = 3;

} // namespace

CWYNMetadataInterface::CWYNMetadataInterface(CZRVInterface& dataInterface, CJSONInterface& store,
                                             bool offlineEnvironment)
    : m_offlineEnvironment(offlineEnvironment), m_dataInterface(&dataInterface), m_store(&store)
{
    // Done in the constructor, so that the cipher is in place before this object touches a record.
    // A cipher set earlier stays, which makes further objects harmless.
    CBaselineUriCipher::install();
}

// A result of 71 has the namespaces created by force, and then the step runs once more. There is
// no loop: a second 71 goes back to the caller. A step can therefore run twice and must be
// repeatable, filling its ETag and other outputs afresh each time. initializeCVNWYNNS() itself
// doesn't go through here, so the two can't call each other endlessly.
RetCode CWYNMetadataInterface::with71(const std::function<RetCode()>& step)
{
    RetCode result = step();
    if (result == 71)
    {
        initializeCVNWYNNS(true);
        result = step();
    }
    return result;
}

// ---------------------------------------------------------------- reads

QString CWYNMetadataInterface::convertNStoDBname(QString ns)
{
    if (ns == CVNTOOLS_NS)
        return MainRecord;
    if (ns == CVNTOOLS_SETTINGS_NS)
        return SettingsRecord;
    if (ns == CVNTOOLS_SYSTEM_INVENTORY_NS)
        return InventoryRecord;
    if (ns == OS_SETTINGS_NS)
        return ManagerRecord;
    // Any other name is its own record name. That is how a live page written through writeMember()
    // gets a record too, and why it is in neither the list of marked records nor that of owed
    // ones.
    return ns;
}

QString CWYNMetadataInterface::getString(QString ns, QString member)
{
    QString own;
    return isLivePage(ns) ? m_dataInterface->getString(ns, member, own)
                          : m_store->getString(convertNStoDBname(ns), member);
}

int CWYNMetadataInterface::getInteger(QString ns, QString member)
{
    QString own;
    return isLivePage(ns) ? m_dataInterface->getInteger(ns, member, own)
                          : m_store->getInteger(convertNStoDBname(ns), member);
}

bool CWYNMetadataInterface::getBool(QString ns, QString member)
{
    QString own;
    return isLivePage(ns) ? m_dataInterface->getBool(ns, member, own)
                          : m_store->getBool(convertNStoDBname(ns), member);
}

QSharedPointer<CHIntent> CWYNMetadataInterface::getHIntent(QString ns, QString member)
{
    QString own;
    return isLivePage(ns) ? m_dataInterface->getHIntent(ns, member, own)
                          : m_store->getHIntent(convertNStoDBname(ns), member);
}

QList<QSharedPointer<CHIntent>> CWYNMetadataInterface::getHIntentList(QString ns, QString member)
{
    QString own;
    return isLivePage(ns) ? m_dataInterface->getHIntentList(ns, member, own)
                          : m_store->getHIntentList(convertNStoDBname(ns), member);
}

bool CWYNMetadataInterface::hasMember(QString ns, QString member)
{
    return m_store->hasMember(convertNStoDBname(ns), member);
}

CCVNToolsNS CWYNMetadataInterface::getCVNToolsNS()
{
    // No result is passed on, so a caller can't tell a record that failed to load from one with
    // few members. The same goes for the next two getters; only the inventory getter returns the
    // store's result.
    CCVNToolsNS page;
    m_store->getCVNToolsNS(page);
    return page;
}

CCVNToolsSettingsNS CWYNMetadataInterface::getCVNToolsSettingsNS()
{
    CCVNToolsSettingsNS page;
    m_store->getCVNToolsSettingsNS(page);
    return page;
}

COperatingSystemSettingsNS CWYNMetadataInterface::getOperatingSystemSettingsNS()
{
    COperatingSystemSettingsNS page;
    m_store->getOperatingSystemSettingsNS(page);
    return page;
}

int CWYNMetadataInterface::getCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page)
{
    return m_store->getCVNToolsSystemInventoryNS(page);
}

int CWYNMetadataInterface::getScheduleState()
{
    return m_store->getScheduleState();
}

bool CWYNMetadataInterface::isScheduleRequest()
{
    return m_store->isScheduleRequest();
}

QString CWYNMetadataInterface::getScheduleStatus()
{
    return m_store->getScheduleStatus();
}

QString CWYNMetadataInterface::getScheduleStateString(int state)
{
    // The texts are fixed here and not derived from the constants' names: a deployment in progress
    // reads "ScheduleDeployInProgress", with the prefix the others lack. A state that is not
    // listed reads as Idle, not as an error.
    switch (state)
    {
    case CZRVInterface::SCHEDULE_PENDING:
        return QStringLiteral("Pending");
    case CZRVInterface::SCHEDULE_COULD_NOT_HONOR:
        return QStringLiteral("CouldNotHonor");
    case CZRVInterface::SCHEDULE_WAITING_FOR_STAGE_AND_DEPLOY:
        return QStringLiteral("WaitingForStageAndDeploy");
    case CZRVInterface::SCHEDULE_WAITING_FOR_RETRY_STAGE_AND_DEPLOY:
        return QStringLiteral("WaitingForRetryStageAndDeploy");
    case CZRVInterface::SCHEDULE_WAITING_FOR_DEPLOY:
        return QStringLiteral("WaitingForDeploy");
    case CZRVInterface::SCHEDULE_DEPLOY_IN_PROGRESS:
        return QStringLiteral("ScheduleDeployInProgress");
    case CZRVInterface::SCHEDULE_COMPLETED:
        return QStringLiteral("Completed");
    default:
        return QStringLiteral("Idle");
    }
}

QString CWYNMetadataInterface::getScheduleOption()
{
    return m_store->getScheduleOption();
}

QString CWYNMetadataInterface::getScheduleTime()
{
    const QString time = m_store->getScheduleTime();
    // The empty text is still returned after the log line, so the caller has to check it before
    // using it as a time.
    if (time.isEmpty())
        WYN_ERROR(QStringLiteral("Unable to read scheduled date-time from DB"));
    return time;
}

QString CWYNMetadataInterface::getNimoCurrentTime()
{
    QString own;
    // Asked of the data interface and not of the local record, unlike the schedule time above. A
    // failure shows only as an empty text.
    const QString time = m_dataInterface->getNimoCurrentTime(own);
    if (time.isEmpty())
        WYN_ERROR(QStringLiteral("Unable to query current Nimo time from DB"));
    return time;
}

QString CWYNMetadataInterface::getOperationMode()
{
    QString mode;
    m_dataInterface->getOperationMode(mode);
    WYN_INFO(QStringLiteral("operation mode: %1").arg(mode));
    return mode;
}

RetCode CWYNMetadataInterface::getUpdateMode()
{
    return m_dataInterface->getUpdateMode();
}

bool CWYNMetadataInterface::isDunmereMode()
{
    return m_dataInterface->isDunmereMode();
}

bool CWYNMetadataInterface::isNimoTaskQueueNonEmpty()
{
    return m_dataInterface->isNimoTaskQueueNonEmpty();
}

RetCode CWYNMetadataInterface::getNimoFirmwareVersion(int& generation, float& version, bool flag)
{
    QString own;
    return m_dataInterface->getNimoFirmwareVersion(generation, version, own, flag);
}

QStringList CWYNMetadataInterface::getAddMsgIDStrList(QList<QSharedPointer<CHIntent>> list)
{
    return CZRVInterface::getAddMsgIDStrList(list);
}

// ---------------------------------------------------------------- writes

void CWYNMetadataInterface::markWriteSynced(const QString& record, bool synced)
{
    m_store->initialize(record);
    if (!CRecordSyncState(record).markManagerRecord(synced))
        WYN_ERROR(QStringLiteral("Unable to mark the record %1").arg(record));
}

bool CWYNMetadataInterface::recordWriteSynced(const QString& record)
{
    return CRecordSyncState(record).synced();
}

// Two orders of work, chosen by the record. Main and settings values are listed as owed, stored
// and only then sent, so a failed send loses nothing. Other pages are sent first and then stored
// with the ETag and the success of that send. On both roads the return value speaks of the local
// store alone: 0 means that the value is kept here, not that the controller has it.
template <typename Write, typename Store>
int CWYNMetadataInterface::writeMember(const QString& ns, const QString& member, const CHIntent& value,
                                       const QString& errorLine, Write write, Store store)
{
    const QString record = convertNStoDBname(ns);
    if (!hasOwedList(record))
    {
        // The manager's page: its mark says whether the last read or write
        // reached the controller; the manager owns the page, nothing is owed.
        QString etag;
        const RetCode result = with71([&] { return write(etag); });
        const bool synced = result == 0;
        if (!synced)
            WYN_ERROR(errorLine.arg(ns));
        // Sending one member doesn't deliver others that failed before, so a record that was
        // unsynced stays so: a successful write on an unsynced manager record is stored with true
        // && false, that is, as not synced. Records without marks count as synced. The mark is
        // read before the store call, which is handed the new one.
        const bool wasSynced = !hasSyncMarks(record) || recordWriteSynced(record);
        const int stored = store(record, etag, synced && wasSynced);
        // Only a value that was stored but not sent needs the mark taken away here; when the store
        // failed as well, its error code goes back and the mark is left alone.
        if (!synced && stored == 0 && hasSyncMarks(record))
            markWriteSynced(record, false);
        return stored;
    }
    CRecordSyncState sync(record);
    {
        // The value is owed (with the value itself) and then stored, before
        // anything is sent: a process cut short anywhere leaves either the
        // old value with nothing owed, or the new one owed, and a reply never
        // meets a record that still holds the old value.
        CRecordFileLock lock(record);
        if (!sync.oweValues(value))
            WYN_ERROR(QStringLiteral("%1 of %2 could not be listed as not yet on the controller")
                          .arg(member, record));
        // The empty ETag and the false say that the controller hasn't answered yet. If the store
        // fails, the method ends here and nothing is sent.
        const int stored = store(record, QString(), false);
        if (stored != 0)
            return stored;
    }
    // The record's lock ended with the block above, so a slow controller doesn't keep other
    // processes from the record while the request runs.
    return sendOwedWrite(ns, member, value, errorLine, write);
}

// The second half of a write to the main or settings page. The caller must have listed the value
// as owed and stored it before, which is why every path returns 0: the value is kept here whatever
// the controller says. The owed object has to be the very one that was listed, since delivered()
// uses it to find what to take off.
int CWYNMetadataInterface::sendOwedWrite(const QString& ns, const QString& member, const CHIntent& owed,
                                         const QString& errorLine,
                                         const std::function<RetCode(QString&)>& write)
{
    const QString record = convertNStoDBname(ns);
    QString etag;
    const RetCode result = with71([&] { return write(etag); });
    if (result != 0)
    {
        WYN_ERROR(errorLine.arg(ns));
        return 0; // kept here and owed to the next pull
    }
    // An answer without an ETag is normal enough to be passed over here; updateETAGonDB() would
    // log it as an error.
    if (!etag.isEmpty())
        updateETAGonDB(record, etag);
    if (!CRecordSyncState(record).delivered(owed))
        WYN_ERROR(QStringLiteral("%1 of %2 reached the controller but could not be taken off the list of "
                                 "settings not yet on it")
                      .arg(member, record));
    return 0;
}

namespace
{

template <typename T> CHIntent oneMember(const QString& member, const T& value)
{
    // Puts a single value into the form the owed list takes, an object holding just that member.
    CHIntent one;
    one.amm(member, value);
    return one;
}

} // namespace

int CWYNMetadataInterface::setString(QString ns, QString member, QString value)
{
    // The two steps name the page differently: the controller knows it by its namespace, the store
    // by the record name writeMember() hands in. Both capture the arguments by reference, which
    // holds because writeMember() runs them before it returns. The other single-member setters are
    // built the same way.
    return writeMember(
        ns, member, oneMember(member, value), QStringLiteral("Unable to perform set string in ZRV for %1"),
        [&](QString& etag) { return m_dataInterface->setString(ns, member, value, etag); },
        [&](const QString& record, const QString& etag, bool synced)
        { return m_store->setString(record, member, value, etag, synced); });
}

int CWYNMetadataInterface::setInteger(QString ns, QString member, int value)
{
    return writeMember(
        ns, member, oneMember(member, value), QStringLiteral("Unable to perform set integer in ZRV for %1"),
        [&](QString& etag) { return m_dataInterface->setInteger(ns, member, value, etag); },
        [&](const QString& record, const QString& etag, bool synced)
        { return m_store->setInteger(record, member, value, etag, synced); });
}

int CWYNMetadataInterface::setBool(QString ns, QString member, bool value)
{
    return writeMember(
        ns, member, oneMember(member, value), QStringLiteral("Unable to perform set bool in ZRV for %1"),
        [&](QString& etag) { return m_dataInterface->setBool(ns, member, value, etag); },
        [&](const QString& record, const QString& etag, bool synced)
        { return m_store->setBool(record, member, value, etag, synced); });
}

int CWYNMetadataInterface::setHIntent(QString ns, QString member, QSharedPointer<CHIntent> value)
{
    // Objects that are tracked by field take their own road, so that one changed field doesn't
    // make the whole object owed. A null value, a member that isn't tracked so, or a page without
    // an owed list goes on below as one whole value.
    if (value && CRecordSyncState::fielded(member) && hasOwedList(convertNStoDBname(ns)))
        return setObjectFields(ns, member, *value);
    // For a null value this object stays empty, while the null itself is handed to both steps.
    CHIntent owed;
    if (value)
        owed.amm(member, value, false);
    return writeMember(
        ns, member, owed, QStringLiteral("Unable to perform set hintent in ZRV for %1"),
        [&](QString& etag) { return m_dataInterface->setHIntent(ns, member, value, etag); },
        [&](const QString& record, const QString& etag, bool synced)
        { return m_store->setHIntent(record, member, value, etag, synced); });
}

// Stores and sends only the fields of an object that differ from the record. The comparison, the
// owed list and the record change under one lock; the request follows after it is released.
// Returns 0 once the change is kept here, also when the controller can't be reached, and 1 when it
// could not be kept, in which case nothing is sent.
int CWYNMetadataInterface::setObjectFields(const QString& ns, const QString& member, const CHIntent& value)
{
    const QString record = convertNStoDBname(ns);
    CRecordSyncState sync(record);
    CHIntent owed;
    {
        // Owed and sent: each field the object changed, added or left out.
        CRecordFileLock lock(record);
        // Without a readable record there is nothing to compare with. Nothing has been listed as
        // owed yet at this point, so there is nothing to withdraw either.
        const QSharedPointer<CHIntent> before = CJSONInterface::readRecordFile(lock);
        if (!before)
            return 1;
        // With fields A=1 and B=2 in the record and A=1 and B=3 in the new object, only B ends up
        // here. An object equal to the stored one leaves it empty, and the method returns 0
        // without a request.
        owed = CSyncRule::objectChanges(member, value, *before);
        if (owed.getMemberList().isEmpty())
            return 0;
        // Taken before oweValues(), which changes the mark. withdraw() needs the old mark to put
        // the record back as it was when a later step fails.
        const bool wasSynced = sync.synced();
        if (!sync.oweValues(owed))
        {
            WYN_ERROR(QStringLiteral("%1 of %2 could not be listed as not yet on the controller")
                          .arg(member, record));
            if (!sync.withdraw(owed, wasSynced))
                WYN_ERROR(
                    QStringLiteral("The list of settings not yet on the controller still holds %1 of %2")
                        .arg(member, record));
            return 1;
        }
        // Read again: owing wrote the record's mark.
        const QSharedPointer<CHIntent> after = CJSONInterface::readRecordFile(lock);
        if (after)
        {
            // Only the changed units are laid over the record just read, so its other members and
            // the fresh mark are written back as they are.
            for (const QString& name : owed.getMemberList())
                CRecordSyncState::copyUnit(*after, owed, name, false);
        }
        // A failed read and a failed write end alike: the list entry is withdrawn, because a
        // change the record doesn't hold must not reach the controller with a later pull.
        if (!after || !CJSONInterface::writeRecordFile(lock, *after))
        {
            WYN_ERROR(QStringLiteral("The record %1 could not take %2").arg(record, member));
            if (!sync.withdraw(owed, wasSynced))
                WYN_ERROR(
                    QStringLiteral("The list of settings not yet on the controller still holds %1 of %2, "
                                   "which could not be kept in the record")
                        .arg(member, record));
            return 1;
        }
    }
    // The owed units are flat, one for each field. nested() builds the object form again, and the
    // member taken from it holds just the changed fields, so the request doesn't carry the
    // untouched ones.
    const CHIntent body = CRecordSyncState::nested(owed);
    bool ok = false;
    const QSharedPointer<CHIntent> fields = body.gh(member, ok);
    return sendOwedWrite(ns, member, owed, QStringLiteral("Unable to perform set hintent in ZRV for %1"),
                         [&](QString& etag)
                         { return m_dataInterface->setHIntent(ns, member, fields, etag); });
}

int CWYNMetadataInterface::setHIntentList(QString ns, QString member, QList<QSharedPointer<CHIntent>> value)
{
    // A list is owed, stored and sent as a whole; there is no road by field as setHIntent() has
    // for objects.
    return writeMember(
        ns, member, oneMember(member, value),
        QStringLiteral("Unable to perform set hintentlist in ZRV for %1"),
        [&](QString& etag) { return m_dataInterface->setHIntentList(ns, member, value, etag); },
        [&](const QString& record, const QString& etag, bool synced)
        { return m_store->setHIntentList(record, member, value, etag, synced); });
}

void CWYNMetadataInterface::updateETAGonDB(QString record, QString etag)
{
    if (etag.isEmpty())
    {
        WYN_ERROR(QStringLiteral("The ETAG value is Empty, not updated on DB"));
        return;
    }
    // Saves a write of the record when the page is still at the ETag already stored. Upper and
    // lower case count as equal.
    if (m_store->getString(record, Etag).compare(etag, Qt::CaseInsensitive) == 0)
    {
        WYN_INFO(QStringLiteral("The ETAG value has not changed, not updated on DB"));
        return;
    }
    // Only the ETag: whether every member reached the controller is the
    // writer's to say (a write of one member does not deliver the others).
    m_store->setString(record, Etag, etag, QString(), false);
}

namespace
{

// The agent's page as the controller holds it now; null when it could not be read.
QSharedPointer<CHIntent> readAfresh(CZRVInterface& data, const QString& ns, QString& etag)
{
    // Any namespace other than the main one is read as the settings page, so only these two may be
    // passed. The result is a clone on the heap, because the page read into is local to this
    // function. The ETag belongs to exactly this reading and is what the next conditional write
    // has to name.
    if (ns == CVNTOOLS_NS)
    {
        CCVNToolsNS page;
        return data.getCVNToolsNS(page, etag, true) == 0 ? QSharedPointer<CHIntent>(page.clone())
                                                         : QSharedPointer<CHIntent>();
    }
    CCVNToolsSettingsNS page;
    return data.getCVNToolsSettingsNS(page, etag, true) == 0 ? QSharedPointer<CHIntent>(page.clone())
                                                             : QSharedPointer<CHIntent>();
}

} // namespace

namespace
{

// Said where a promise was made: the run log and the health log now, and the
// console of the command that meets it or, from the service, of the next one.
void tellAdministrator(const QString& text)
{
    WYN_WARN(text);
    // The logger may not be set up yet, or no longer; the run log line above is written either
    // way.
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postEventLog(text, 0, QString(), false, 3, 1);
    // A note that can't be kept for later is printed at once, so that it isn't lost.
    if (!CRecordSyncState::addNote(text))
        CGlobal::printOnConsole(text, true);
}

} // namespace

void CWYNMetadataInterface::sayNotes()
{
    // Left before takeNotes() is called, so the notes of a service run stay stored for the next
    // command that has a console.
    if (CGlobal::isServiceRun())
        return;
    for (const QString& note : CRecordSyncState::takeNotes())
        CGlobal::printOnConsole(note, true);
    // Output to a pipe or file is buffered, and the flush brings the notes out now instead of at
    // the end of the process.
    std::fflush(stdout);
}

// Sends what the record owes, all pending members in one conditional write, and acts on the
// answer: taken ends the loop, refused tries the members one by one, a conflict reads the page
// again and repeats, and anything else stops with that result. A failure in which nothing was
// refused leaves the owed list as it is, so the next call starts from the same members. The
// refused names go to refusedOut when the caller wants them.
RetCode CWYNMetadataInterface::pushPendingMembers(const QString& ns, const CHIntent* values,
                                                  const QStringList& own, QStringList* refusedOut)
{
    const QString record = convertNStoDBname(ns);
    CRecordSyncState sync(record);
    const CRecordSyncState::State state = sync.state();
    // This return and the next leave refusedOut untouched, so the caller has to pass in an empty
    // list.
    if (state.owed == CRecordSyncState::Owed::Nothing)
        return RC_SUCCESS;
    const QSharedPointer<CHIntent> local = CJSONInterface::readRecordFile(record);
    if (!local)
        return RC_FAILURE;
    // When the list names its members, these are what is sent. When it can't say what is owed,
    // changedHere() supplies the candidates instead, and at the end settle() closes the whole list
    // where delivered() would take off single members.
    const bool known = state.owed == CRecordSyncState::Owed::Members;
    CSyncRule rule(state, *local, values, known ? QStringList() : sync.changedHere(), own);
    bool ok = false;
    // Conditional on the page the record was last synced at: what other
    // parties wrote in the other members stays.
    QString ifMatch = local->type(Etag) == QMetaType::QString ? local->gs(Etag, ok) : QString();
    CZRVAdapter& adapter = m_dataInterface->adapter();
    QString etag;
    RetCode result = RC_FAILURE;
    // Where the rule doesn't allow a write on this ETag, no request is made and the answer is
    // given as a failed precondition. That leads into the conflict branch, which reads the page
    // and gets an ETag to write on. ifMatch is captured by reference, so each call uses the newest
    // one.
    auto patch = [&](const CHIntent& flat)
    {
        CHIntent body = CRecordSyncState::nested(flat);
        return rule.maySend(ifMatch) ? adapter.patchAgentPageIfMatch(ns, body, ifMatch, etag)
                                     : RC_REST_PRECONDITION_FAILED;
    };
    for (int attempt = 1; attempt <= ConditionalWriteAttempts; ++attempt)
    {
        // A conflict can empty the list, when the controller's value is kept for each member that
        // was waiting. Then there is nothing left to send, and that is a success.
        if (rule.pending().isEmpty())
        {
            result = RC_SUCCESS;
            break;
        }
        // When the third attempt meets a conflict too, the loop runs out with that result; nothing
        // was refused, so the method returns it below and the members stay owed.
        result = patch(rule.members());
        const CRecordSyncState::Answer answer = CRecordSyncState::answerOf(result);
        if (answer == CRecordSyncState::Answer::Refused)
        {
            // The controller refused the write: one unit at a time tells
            // which; each that it takes goes on the page as it now stands,
            // and one refused never holds back the others.
            QStringList taken;
            QStringList refused;
            result = RC_SUCCESS;
            // With A and B pending and the joint write refused, A alone may be taken and B alone
            // refused. Then taken holds A, refused holds B and the result is RC_SUCCESS, because
            // both have a final answer.
            for (const QString& name : rule.pending())
            {
                // A single pending member was just refused on its own in the joint write, so its
                // answer is filled in without asking again.
                const RetCode alone =
                    rule.pending().size() == 1 ? RC_REST_BAD_REQUEST : patch(rule.alone(name));
                const CRecordSyncState::Answer a = CRecordSyncState::answerOf(alone);
                if (a == CRecordSyncState::Answer::Taken)
                {
                    taken << name;
                    // Each write that is taken moves the page on. The next member must name the
                    // new ETag, or it would fail on this loop's own change.
                    if (!etag.isEmpty())
                        ifMatch = etag;
                }
                else if (a == CRecordSyncState::Answer::Refused)
                    refused << name;
                else
                {
                    // Neither taken nor refused, for instance a lost connection: the answer says
                    // nothing about this member, so the loop stops. The members answered before it
                    // keep their answers for afterRefusal().
                    result = alone;
                    break;
                }
            }
            rule.afterRefusal(taken, refused);
            break;
        }
        if (answer != CRecordSyncState::Answer::Conflict)
            break;
        WYN_INFO(
            QStringLiteral("The %1 page changed on the controller meanwhile; sending %2 again on the page "
                           "read afresh")
                .arg(ns, rule.pending().join(QStringLiteral(", "))));
        QString fresh;
        const QSharedPointer<CHIntent> page = readAfresh(*m_dataInterface, ns, fresh);
        if (!page)
        {
            // Without the controller's current page there is no way to tell whose value is the
            // later one, so nothing more is sent in this call.
            result = RC_FAILURE;
            break;
        }
        // The page just read is weighed against the values of the last sync. Where the
        // controller's value is kept over an owed one, the member leaves the pending list and the
        // administrator is told.
        for (const QString& note : rule.afterConflict(*page, sync.base().data()))
            tellAdministrator(note);
        // The next attempt is conditional on the page just weighed. With the old ETag it would
        // meet the same conflict again.
        ifMatch = fresh;
    }
    // The data interface's copy of the page is older than the controller's now.
    m_dataInterface->unInitialize(ns);
    for (const QString& note : rule.refusalNotes())
        tellAdministrator(note);
    if (refusedOut)
        *refusedOut = rule.refused();
    // A failure beside refused members doesn't return here: the refused ones still have to leave
    // the list, or they would be sent and refused again at each pull.
    if (result != 0 && rule.refused().isEmpty())
        return result;
    if (!etag.isEmpty())
        updateETAGonDB(record, etag);
    // Owed values the controller's later value was kept over, and refused
    // ones, leave the list as delivered ones do (while they are still the
    // ones owed); the record takes the controller's value at the next pull.
    if (!(known ? sync.delivered(rule.done(), rule.keptThere()) : sync.settle()))
    {
        WYN_ERROR(
            QStringLiteral("The members sent of %1 could not be taken off the list of settings not yet on "
                           "the controller")
                .arg(record));
        // The controller may hold the values already, but the list still names them. The failure
        // tells the caller that the bookkeeping isn't done.
        return RC_FAILURE;
    }
    if (!rule.pending().isEmpty())
        WYN_INFO(QStringLiteral("Sent %1 of the %2 page to the controller")
                     .arg(rule.pending().join(QStringLiteral(", ")), ns));
    return result;
}

// The common road of both agent pages: find what this writer changed, list it as owed, merge it
// into the current record, store that, then send. RC_FAILURE means only that the change could not
// be kept here; trouble with the controller is logged and shows in outcome, while the result stays
// RC_SUCCESS. With basedOn null the changes are taken against the record itself.
template <typename Page, typename Store>
RetCode CWYNMetadataInterface::setAgentPage(const QString& ns, Page& page, const CHIntent* basedOn,
                                            const QString& errorLine, Store store, const QStringList& set,
                                            PageWrite* outcome)
{
    const QString record = convertNStoDBname(ns);
    // The record's own bookkeeping must neither count as a change of this writer nor travel to the
    // controller.
    CRecordSyncState::dropBookkeeping(page);
    // An object the page holds replaces the record's: a field it lacks is changed too.
    CRecordSyncState::completeObjects(page);
    CRecordSyncState sync(record);
    QStringList changed;
    CHIntent owed;
    bool kept = true;
    {
        // The owed list, the record and its mark change together.
        CRecordFileLock lock(record);
        // Read before oweValues() changes the mark, for the same reason as in setObjectFields():
        // withdraw() has to restore it.
        const bool wasSynced = sync.synced();
        const QSharedPointer<CHIntent> before = CJSONInterface::readRecordFile(lock);
        // What this writer changed: against the copy it started from where it
        // says so (another process may have stored other members since, which
        // are not this writer's to send), else against the record.
        // A unit the controller's page lacks goes too, whatever the record
        // holds, and a unit this writer set whose value the page does not
        // hold: the copy read by this command's pull; none when that failed.
        changed = CSyncRule::ownChanges(page, basedOn ? basedOn : before.data(),
                                        m_dataInterface->selectNSObject(ns), set);
        for (const QString& name : changed)
            CRecordSyncState::copyUnit(owed, page, name, true);
        // The record as it is now with this writer's changes: what others
        // stored meanwhile stays.
        Page merged;
        // Say the writer started from A=1 and B=1 and sets A=5, while another process has stored
        // B=2 since. Only A counts as changed, and the merged page holds A=5 and B=2. Storing the
        // writer's page as it is would put B back to 1. Without a readable record there is nothing
        // to merge with, and the page is taken whole.
        if (before)
        {
            for (const QString& name : before->getMemberList())
                CHIntent::copyMember(merged, *before, name);
            CRecordSyncState::dropBookkeeping(merged);
            for (const QString& name : changed)
                CRecordSyncState::copyUnit(merged, page, name, false);
        }
        else
            merged = page;
        // Owed, with the values, before the record changes: a process cut
        // short sends them with the next pull, and never an older value.
        if (!sync.oweValues(owed))
        {
            WYN_ERROR(QStringLiteral("The changed members of %1 could not be listed as not yet on the "
                                     "controller")
                          .arg(record));
            // From here on the steps are passed over: nothing is stored, read back or sent, and
            // only the withdrawal below still runs.
            kept = false;
        }
        // The record holds each change before it is sent. A page copied in
        // leaves some members to the record (IgnoreWarnings keeps the local
        // value over a controller's page); a writer's own change of one is
        // put into the record here, or the record would still hold the old
        // value that a later pull sends back.
        if (kept && store(merged) != 0)
            kept = false;
        // Read back after the store, because only the record itself shows which changes the store
        // took and which it left out.
        const QSharedPointer<CHIntent> after =
            kept ? CJSONInterface::readRecordFile(lock) : QSharedPointer<CHIntent>();
        const QStringList untaken =
            after ? CSyncRule::intoTheRecord(record, *after, page, changed) : QStringList();
        // The second write happens only when intoTheRecord() had to put something in. If the
        // record can't be read back, untaken is empty, and the log line then names all the
        // changes.
        if (kept && (!after || (!untaken.isEmpty() && !CJSONInterface::writeRecordFile(lock, *after))))
        {
            WYN_ERROR(QStringLiteral("The record %1 could not take %2")
                          .arg(record, (untaken.isEmpty() ? changed : untaken).join(QStringLiteral(", "))));
            kept = false;
        }
        // A change not kept here is not sent, and never later: what the list
        // took of it is taken back.
        if (!kept && !sync.withdraw(owed, wasSynced))
            WYN_ERROR(QStringLiteral("The list of settings not yet on the controller still holds %1 of %2, "
                                     "which could not be kept in the record")
                          .arg(changed.join(QStringLiteral(", ")), record));
    }
    if (!kept)
    {
        // Only this flag is set on the way out; the two lists of outcome are left as the caller
        // passed them, so they mean something only when kept is true.
        if (outcome)
            outcome->kept = false;
        return RC_FAILURE;
    }
    QStringList refused;
    // The lock is released before the request. On a repeat, pushPendingMembers() reads the owed
    // state and the record again, so the second try sends what is owed at that moment.
    const RetCode result = with71([&] { return pushPendingMembers(ns, &page, changed, &refused); });
    if (outcome)
    {
        outcome->stillOwed.clear();
        outcome->refused.clear();
        // Read again, since the push has changed the list. With A, B and C changed, B refused and
        // C still listed, B goes to refused, C to stillOwed, and A appears in neither, which means
        // that it is settled. Refused is tested first because such a member may have left the list
        // already. When the list can't say what is owed, each change that wasn't refused is
        // reported as still owed.
        const CRecordSyncState::State now = sync.state();
        for (const QString& name : changed)
        {
            if (refused.contains(name))
                outcome->refused << name;
            else if (now.owed == CRecordSyncState::Owed::Unknown || now.members.contains(name))
                outcome->stillOwed << name;
        }
    }
    if (result != 0)
        WYN_ERROR(errorLine);
    sayNotes();
    // A change not delivered stays owed (and the record unsynced) for the next pull.
    return RC_SUCCESS;
}

RetCode CWYNMetadataInterface::setCVNToolsNS(CCVNToolsNS page)
{
    // The page comes by value because setAgentPage() strips and completes it in place. The store
    // is given no ETag and false, as the record is written before the controller has answered.
    return setAgentPage(CVNTOOLS_NS, page, nullptr, QStringLiteral("Unable to set CVN Tools in ZRV"),
                        [&](const CCVNToolsNS& p) { return m_store->setCVNToolsNS(p, QString(), false); });
}

RetCode CWYNMetadataInterface::setCVNToolsNS(CCVNToolsNS page, const CHIntent& basedOn,
                                             const QStringList& set, PageWrite& outcome)
{
    // For a caller that worked on an earlier copy: basedOn is that copy and set names the members
    // it set itself, so that a value set on purpose can be sent even where it equals the old one.
    return setAgentPage(
        CVNTOOLS_NS, page, &basedOn, QStringLiteral("Unable to set CVN Tools in ZRV"),
        [&](const CCVNToolsNS& p) { return m_store->setCVNToolsNS(p, QString(), false); }, set, &outcome);
}

RetCode CWYNMetadataInterface::setCVNToolsSettingsNS(CCVNToolsSettingsNS page)
{
    return setAgentPage(
        CVNTOOLS_SETTINGS_NS, page, nullptr, QStringLiteral("Unable to set CVN Tools Settings in ZRV"),
        [&](const CCVNToolsSettingsNS& p) { return m_store->setCVNToolsSettingsNS(p, QString(), false); });
}

RetCode CWYNMetadataInterface::setCVNToolsSettingsNS(CCVNToolsSettingsNS page, const CHIntent& basedOn,
                                                     const QStringList& set, PageWrite& outcome)
{
    return setAgentPage(
        CVNTOOLS_SETTINGS_NS, page, &basedOn, QStringLiteral("Unable to set CVN Tools Settings in ZRV"),
        [&](const CCVNToolsSettingsNS& p) { return m_store->setCVNToolsSettingsNS(p, QString(), false); },
        set, &outcome);
}

RetCode CWYNMetadataInterface::setCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS page)
{
    // The inventory has no owed list. It is stored here first, and the result returned is the
    // controller's, unlike that of the two agent pages; after a failure the record holds the new
    // inventory and the controller doesn't, and nothing is queued for a later pull.
    m_store->setCVNToolsSystemInventoryNS(page);
    QString etag;
    const RetCode result = with71([&] { return m_dataInterface->setCVNToolsSystemInventoryNS(page, etag); });
    if (result != 0)
        WYN_ERROR(QStringLiteral("Unable to set CVN Tools System Inventory in ZRV"));
    return result;
}

RetCode CWYNMetadataInterface::SetAdditionalMessageID(QString messageId, QString messageArgs, bool splitArgs)
{
    m_store->SetAdditionalMessageID(messageId, messageArgs, splitArgs);
    // Only the controller's part is repeated after a 71, so the message isn't put into the store
    // twice.
    return with71([&] { return m_dataInterface->SetAdditionalMessageID(messageId, messageArgs, splitArgs); });
}

void CWYNMetadataInterface::setScheduleState(int state)
{
    m_store->setScheduleState(state);
    QString etag;
    // The state is in the record before it is sent. On failure the Schedule member is owed by name
    // only, without a value, and the ETag stays as it was because the page was not written.
    if (with71([&] { return m_dataInterface->setScheduleState(state, etag); }) != 0)
    {
        // The record holds a state the controller lacks: owed to the next pull.
        if (!CRecordSyncState(SettingsRecord).owe({QStringLiteral("Schedule")}))
            WYN_ERROR(QStringLiteral("The schedule state could not be listed as not yet on the controller"));
        return;
    }
    updateETAGonDB(SettingsRecord, etag);
}

// ---------------------------------------------------------------- namespaces

int CWYNMetadataInterface::getHIntentFromJSONFile(QString path, CHIntent& page)
{
    QString text;
    // Both failures leave before page is touched, so a caller keeps the values it came with.
    if (!CGlobal::readFromFile(text, path))
        return 1;
    const QSharedPointer<CHIntent> parsed = CHIntent::toHIntentFromJson(text);
    if (!parsed)
        return 1;
    // The assignment would replace the page's name with that of the parsed object, so it is saved
    // before and set again after.
    const QString name = page.getName();
    page = *parsed;
    page.setName(name);
    return 0;
}

// Creates the agent's namespaces on the controller. If a main record exists, its values are used,
// so a controller that lost the pages gets the local settings back. Otherwise the initial values
// come from the files in the program folder, and the records are then filled from what the
// controller holds. with71() and getCVNWYNProviderType() call this with force set.
RetCode CWYNMetadataInterface::initializeCVNWYNNS(bool force)
{
    CZRVAdapter& adapter = m_dataInterface->adapter();
    if (m_store->isNameSpaceExists(MainRecord))
    {
        CCVNToolsNS main;
        CCVNToolsSettingsNS settings;
        m_store->getCVNToolsNS(main);
        m_store->getCVNToolsSettingsNS(settings);
        CRecordSyncState::dropBookkeeping(main);
        CRecordSyncState::dropBookkeeping(settings);
        // Done before the pages are sent, so that a member the page checks refuse is replaced by
        // its initial value first. The repair changes these copies only; the stored records are
        // not written here.
        repairPages(main, settings);
        CCVNToolsSystemInventoryNS inventory;
        m_store->getCVNToolsSystemInventoryNS(inventory);
        return adapter.initializeCVNWYNNS(main, settings, inventory, force);
    }

    // Stays a failure unless both files could be read and the adapter was called.
    RetCode result = RC_FAILURE;
    CCVNToolsNS main;
    CCVNToolsSettingsNS settings;
    CCVNToolsSystemInventoryNS inventory;
    const QDir programDir(m_dataInterface->programDir());
    const QString mainFile = programDir.absoluteFilePath(CVNWYN_JSON);
    WYN_INFO(QStringLiteral("cvnwynschemafile: %1").arg(mainFile));
    if (getHIntentFromJSONFile(mainFile, main) != 0)
    {
        WYN_INFO(QStringLiteral("Failed to read initial values from %1").arg(mainFile));
    }
    else
    {
        // Without a record the staging folder is the agent's own work folder.
        main.removeMember(QStringLiteral("StagingDirectory"));
        const QString settingsFile = programDir.absoluteFilePath(m_dataInterface->settingsJsonFile());
        WYN_INFO(QStringLiteral("cvnwynsettingsschemafiles: %1").arg(settingsFile));
        if (getHIntentFromJSONFile(settingsFile, settings) != 0)
            WYN_INFO(QStringLiteral("Failed to read initial values from %1").arg(settingsFile));
        else
            result = adapter.initializeCVNWYNNS(main, settings, inventory, force);
    }

    QString etag;
    // Runs whatever the result above was: pages that the controller already has are as good as new
    // ones. The record takes the controller's values, not those of the files, and is marked as
    // synced with the ETag of that reading. If the read fails, no record is stored from the
    // initial values.
    if (m_dataInterface->getCVNToolsNS(main, etag, true) == 0)
        m_store->setCVNToolsNS(main, etag, true);
    if (m_dataInterface->getCVNToolsSettingsNS(settings, etag, true) == 0)
        m_store->setCVNToolsSettingsNS(settings, etag, true);
    m_store->setCVNToolsSystemInventoryNS(inventory);
    return result;
}

namespace
{

// A page built from a stored record that its checks refuse: the refused and
// missing members take the initial values, every other stored member is kept.
template <typename Page> void takeInitialValues(Page& page, const QString& initialFile, const QString& stored)
{
    // A valid page is left alone, and the file with the initial values isn't even read.
    if (page.isValid())
        return;
    Page initial;
    // Initial values that don't pass the checks themselves can't repair anything. The page then
    // goes on unchanged, with the error logged.
    if (CWYNMetadataInterface::getHIntentFromJSONFile(initialFile, initial) != 0 || !initial.isValid())
    {
        WYN_ERROR(QStringLiteral("The stored %1 are not valid and no valid initial values were found in %2")
                      .arg(stored, initialFile));
        return;
    }
    const QList<CPageRepair::Replaced> replaced =
        CPageRepair::takeValidMembers(page, initial, CPageRepair::checksOf<Page>(), true);
    if (!replaced.isEmpty())
        WYN_WARN(QStringLiteral("The stored %1 are not valid; the initial values are used for: %2")
                     .arg(stored, CPageRepair::describe(replaced)));
}

} // namespace

void CWYNMetadataInterface::repairPages(CCVNToolsNS& main, CCVNToolsSettingsNS& settings)
{
    const QDir programDir(m_dataInterface->programDir());
    // Each page is checked against its own file, so an unusable settings file doesn't keep the
    // main page from being repaired.
    takeInitialValues(main, programDir.absoluteFilePath(CVNWYN_JSON), QStringLiteral("WYN values"));
    takeInitialValues(settings, programDir.absoluteFilePath(m_dataInterface->settingsJsonFile()),
                      QStringLiteral("WYN settings"));
}

QString CWYNMetadataInterface::getCVNWYNProviderType(QString& etag)
{
    WYN_INFO(QStringLiteral("Inside getCVNWYNProviderType"));
    QString type;
    const RetCode result = m_dataInterface->getCVNWYNProviderType(type, etag);
    WYN_INFO(QStringLiteral("RetCode: %1").arg(result));
    // The same single repeat as in with71(), written out. The second result is dropped, so a
    // caller learns of a failure only from the type it gets back.
    if (result == 71)
    {
        initializeCVNWYNNS(true);
        m_dataInterface->getCVNWYNProviderType(type, etag);
    }
    return type;
}

void CWYNMetadataInterface::unInitialize(QString ns)
{
    const QString record = convertNStoDBname(ns);
    m_store->unInitialize(record);
    // What the record owed and its values as last synced go with it.
    if (CRecordSyncState::keepsOwedList(record) && !CRecordSyncState(record).forget())
        WYN_ERROR(QStringLiteral("The sync bookkeeping of %1 could not be removed with it").arg(record));
    // The data interface drops its copy too, also when the bookkeeping could not be removed. It
    // knows the page by namespace, not by record name.
    m_dataInterface->unInitialize(ns);
}

void CWYNMetadataInterface::clearCVNToolsSystemInventoryNS()
{
    if (m_dataInterface->clearCVNToolsSystemInventoryNS() != 0)
        WYN_ERROR(QStringLiteral("Unable to clear System Inventory in ZRV"));
    // The record is cleared whatever the controller answered; a failure there is logged and not
    // repeated.
    m_store->clearCVNToolsSystemInventoryNS();
}

// ---------------------------------------------------------------- passed on

RetCode CWYNMetadataInterface::NimoversionAndKQZcheck()
{
    // This and the calls below go straight to the adapter or the data interface. They neither
    // touch the record store nor repeat after a 71, so such a result reaches the caller as it
    // came.
    QString own;
    return m_dataInterface->adapter().NimoversionAndKQZcheck(own);
}

void CWYNMetadataInterface::setNimoCredentials(QString user, QString password)
{
    m_dataInterface->adapter().setNimoCredentials(user, password);
}

RetCode CWYNMetadataInterface::saveNimoCredentials(QString user, QString password)
{
    return m_dataInterface->adapter().saveNimoCredentials(user, password);
}

void CWYNMetadataInterface::readNimoCredentials()
{
    m_dataInterface->adapter().readNimoCredentials();
}

RetCode CWYNMetadataInterface::removeNimoCredentials()
{
    return m_dataInterface->adapter().removeNimoCredentials();
}

RetCode CWYNMetadataInterface::gatherOfflineLogs(QString folder, QString prefix)
{
    return m_dataInterface->gatherOfflineLogs(folder, prefix);
}

RetCode CWYNMetadataInterface::writeGatherlogsToBlob(int chunkCount, QString folder, QString archivePath,
                                                     QStringList& existingKeys)
{
    return m_dataInterface->writeGatherlogsToBlob(chunkCount, folder, archivePath, existingKeys);
}

void CWYNMetadataInterface::revertBlobWrite()
{
    // Gives no result, so a caller can't learn from here whether the revert worked.
    m_dataInterface->revertBlobWrite();
}
