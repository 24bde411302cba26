#include "jsonInterface.h"

#include "baselineuricredentials.h"
#include "constants.h"
#include "global.h"
#include "logger.h"
#include "pnvdata.h"
#include "recordfile.h"
#include "recordmemberorder.h"
#include "schedulestate.h"
#include "systeminventory.h"
#include "wyndata.h"
#include "wyninstallationoptions.h"
#include "wynschedule.h"
#include "wynsettingsdata.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>

#include <exception>
#include <functional>

namespace
{

const QString MainRecord = QStringLiteral("CWYNData");
const QString SettingsRecord = QStringLiteral("CWYNSettingsData");
const QString InventoryRecord = QStringLiteral("CSystemInventory");
const QString ManagerRecord = QStringLiteral("CPNVData");

const QString EtagMember = QStringLiteral("etag");
const QString WriteSyncedMember = QStringLiteral("isWriteSynced");

// A record file counts as there when it holds something, as the object model
// reads it.
bool recordFilePresent(const QString& recordName)
{
    const QFileInfo file(CRecordFile::path(recordName));
    return file.exists() && file.size() > 0;
}

// A list member that holds nothing may take a list of any kind: an empty array
// reads back as an empty text list, which would otherwise refuse objects.
bool setChildList(const QSharedPointer<CHIntent>& record, const QString& member,
                  const QList<QSharedPointer<CHIntent>>& list)
{
    if (record->hasMember(member) && record->type(member) != CHIntent::m_hintentlist_id &&
        record->lcount(member) == 0)
        record->removeMember(member);
    return record->amm(member, list, true);
}

// A nested object of the settings record (its options and its schedule): the
// fields a merge copies are the members of that object in the settings
// record's defaults, with their kinds, in their record-file order; the first
// of them must be present for a merge to happen.
struct NestedRow
{
    QString member;
    QString tested;
    QList<QPair<QString, char>> fields; // 'b' truth value, 'i' whole number, 's' text
};

QList<NestedRow> buildNestedRows()
{
    QList<NestedRow> rows;
    const CWYNSettingsData defaults;
    bool ok = false;
    for (const QString& member : CRecordMemberOrder::lookup(SettingsRecord))
    {
        if (defaults.type(member) != CHIntent::m_hsharedptr_id)
            continue;
        const QSharedPointer<CHIntent> child = defaults.gh(member, ok);
        if (!child)
            continue;
        QStringList names = CRecordMemberOrder::lookup(member);
        if (names.isEmpty())
            names = child->getMemberList();
        NestedRow row;
        row.member = member;
        for (const QString& name : names)
        {
            if (!child->hasMember(name))
                continue;
            const int t = child->type(name);
            const char kind = t == QMetaType::Bool                                ? 'b'
                              : (t == QMetaType::LongLong || t == QMetaType::Int) ? 'i'
                                                                                  : 's';
            row.fields.append(qMakePair(name, kind));
        }
        if (row.fields.isEmpty())
            continue;
        row.tested = row.fields.first().first;
        rows.append(row);
    }
    return rows;
}

const NestedRow* nestedRow(const QString& member)
{
    static const QList<NestedRow> rows = buildNestedRows();
    for (const NestedRow& row : rows)
    {
        if (row.member == member)
            return &row;
    }
    return nullptr;
}

// One member copied by kind; a member the source lacks arrives as its kind's
// absent value.
void copyText(CHIntent& target, const CHIntent& source, const QString& name)
{
    bool ok = false;
    target.amm(name, source.gs(name, ok));
}

void copyBool(CHIntent& target, const CHIntent& source, const QString& name)
{
    bool ok = false;
    target.amm(name, source.gb(name, ok));
}

void copyWhole(CHIntent& target, const CHIntent& source, const QString& name)
{
    bool ok = false;
    target.amm(name, source.gi(name, ok));
}

// A member of any kind copied as it is stored; children are deep copies.
void copyAsStored(CHIntent& target, const CHIntent& source, const QString& name)
{
    bool ok = false;
    const int t = source.type(name);
    if (t == QMetaType::Bool)
        target.amm(name, source.gb(name, ok));
    else if (t == QMetaType::Int)
        target.amm(name, source.gi(name, ok));
    else if (t == QMetaType::LongLong)
        target.amm(name, source.gll(name, ok));
    else if (t == QMetaType::Double)
        target.amm(name, source.gd(name, ok));
    else if (t == QMetaType::QString)
        target.amm(name, source.gs(name, ok));
    else if (t == QMetaType::QStringList)
        target.amm(name, source.gsl(name, ok));
    else if (t == CHIntent::m_intlist_id)
        target.amm(name, source.gil(name, ok));
    else if (t == CHIntent::m_doublelist_id)
        target.amm(name, source.gdl(name, ok));
    else if (t == CHIntent::m_boollist_id)
        target.amm(name, source.gbl(name, ok));
    else if (t == CHIntent::m_hsharedptr_id)
        target.amm(name, source.gh(name, ok), true);
    else if (t == CHIntent::m_hintentlist_id)
        target.amm(name, source.ghl(name, ok), true);
}

// Copies the row's fields by kind.
void copyFields(const CHIntent& source, CHIntent& target, const QList<QPair<QString, char>>& fields)
{
    for (const auto& field : fields)
    {
        if (field.second == 'b')
            copyBool(target, source, field.first);
        else if (field.second == 'i')
            copyWhole(target, source, field.first);
        else
            copyText(target, source, field.first);
    }
}

// A whole page sets every member of its record, in the record's file order
// and by the kind the record's defaults give it (text where they give none);
// a nested object is taken whole when the page has one. The etag and the
// write flag stay the store's own.
void copyPageMembers(CHIntent& record, const CHIntent& page, const CHIntent& defaults)
{
    bool ok = false;
    for (const QString& name : CRecordMemberOrder::lookup(defaults.getName()))
    {
        if (name == EtagMember || name == WriteSyncedMember)
            continue;
        const int t = defaults.hasMember(name) ? defaults.type(name) : int(QMetaType::QString);
        if (t == CHIntent::m_hsharedptr_id)
        {
            const QSharedPointer<CHIntent> child = page.gh(name, ok);
            if (child)
                record.amm(name, child, true);
        }
        else if (t == QMetaType::Bool)
            copyBool(record, page, name);
        else if (t == QMetaType::LongLong || t == QMetaType::Int)
            copyWhole(record, page, name);
        else
            copyText(record, page, name);
    }
}

bool equalsIgnoringCase(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A stored message name may be bare or the full identifier "WYN.<version>.<name>".
bool namesHold(const QStringList& names, const QString& wanted)
{
    for (const QString& name : names)
    {
        if (equalsIgnoringCase(name, wanted) || name.endsWith(QLatin1Char('.') + wanted, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString messageName(RetCode code, const char* fallback)
{
    const QString name = convertRetCodeToMessageID(code);
    return name.isEmpty() ? QString::fromLatin1(fallback) : name;
}

// One member of a stored record; the kind's empty value when the record is absent.
template <typename T>
T readMember(const QString& recordName, const QString& memberName,
             T (CHIntent::*get)(const QString&, bool&) const)
{
    const QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(recordName);
    if (!record)
        return T();
    bool ok = false;
    return ((*record).*get)(memberName, ok);
}

// Sets one member to a value of the member's own kind.
template <typename T> auto assign(const QString& memberName, const T& value)
{
    return [&memberName, &value](const QSharedPointer<CHIntent>& r) { return r->amm(memberName, value); };
}

} // namespace

// ---------------------------------------------------------------------------
// record files

QString CJSONInterface::recordFilePath(const QString& recordName)
{
    return CRecordFile::path(recordName);
}

QString CJSONInterface::recordJson(const CHIntent& object, const QString& recordName)
{
    return CRecordFile::json(object, recordName);
}

bool CJSONInterface::writeRecordFile(const CRecordFileLock& lock, const CHIntent& object)
{
    const QString& recordName = lock.recordName();
    WYN_INFO(QStringLiteral("Writing to Metadata in File: %1").arg(recordFilePath(recordName)));
    if (recordName == SettingsRecord)
    {
        // The baseline URI's credentials go to disk only as a token of the credential key.
        const QSharedPointer<CHIntent> kept(object.clone());
        if (!CBaselineUriCredentials::protectRecord(*kept))
        {
            WYN_ERROR(QStringLiteral("The settings record is not written: its baseline URI credentials could "
                                     "not be protected"));
            return false;
        }
        return lock.write(*kept);
    }
    return lock.write(object);
}

QSharedPointer<CHIntent> CJSONInterface::readRecordFile(const QString& recordName)
{
    QString error;
    const QSharedPointer<CHIntent> record = CRecordFile::read(recordName, &error);
    logReadError(recordName, error);
    if (record && recordName == SettingsRecord)
        CBaselineUriCredentials::revealRecord(*record);
    return record;
}

QSharedPointer<CHIntent> CJSONInterface::readRecordFile(const CRecordFileLock& lock)
{
    QString error;
    const QSharedPointer<CHIntent> record = lock.read(&error);
    logReadError(lock.recordName(), error);
    if (record && lock.recordName() == SettingsRecord)
        CBaselineUriCredentials::revealRecord(*record);
    return record;
}

void CJSONInterface::logReadError(const QString& recordName, const QString& error)
{
    if (!error.isEmpty())
        WYN_ERROR(
            QStringLiteral("Unable to read the record file %1: %2").arg(recordFilePath(recordName), error));
}

// ---------------------------------------------------------------------------
// construction and initialisation

CJSONInterface::CJSONInterface(bool offlineEnvironment, bool generation10, CControllerClock& clock)
    : m_offlineEnvironment(offlineEnvironment), m_clock(clock.copyClock()), m_taskQueueCount(0),
      m_mainInitialised(false), m_settingsInitialised(false), m_inventoryInitialised(false),
      m_managerInitialised(false), m_scheduleState(ScheduleIdle)
{
    Q_UNUSED(generation10);
}

CJSONInterface::~CJSONInterface() = default;

int CJSONInterface::initialize(QString recordName)
{
    // A record made once in this run is looked at again only when its file is
    // gone (deleted under a running service): it is made again from its
    // defaults, or every later write of it would fail for the rest of the run.
    auto due = [&recordName](bool& initialised)
    {
        if (initialised && recordFilePresent(recordName))
            return false;
        initialised = true;
        return true;
    };
    if (recordName == MainRecord)
    {
        if (due(m_mainInitialised))
            initCVNWYNDB();
    }
    else if (recordName == SettingsRecord)
    {
        if (due(m_settingsInitialised))
            initCVNWYNSettingsDB();
    }
    else if (recordName == InventoryRecord)
    {
        if (due(m_inventoryInitialised))
            initSystemInventoryDB();
    }
    else if (recordName == ManagerRecord)
    {
        if (due(m_managerInitialised))
            initPNVDB();
    }
    return 0;
}

void CJSONInterface::unInitialize(QString recordName)
{
    if (recordName == MainRecord)
    {
        m_mainInitialised = false;
    }
    else if (recordName == SettingsRecord)
    {
        m_settingsInitialised = false;
    }
    else if (recordName == InventoryRecord)
    {
        m_inventoryInitialised = false;
    }
    else if (recordName == ManagerRecord)
    {
        m_managerInitialised = false;
    }
    CRecordFileLock lock(recordName);
    if (lockedOrLog(lock, recordName))
        CHIntent::deleteJsonFile(recordName);
}

bool CJSONInterface::lockedOrLog(const CRecordFileLock& lock, const QString& recordName)
{
    if (lock.isLocked())
        return true;
    // Without the lock another process may be rewriting the same file: writing now could
    // lose its update, so the change is refused.
    WYN_ERROR(QStringLiteral("Unable to lock the record file %1").arg(recordFilePath(recordName)));
    return false;
}

bool CJSONInterface::writeOrLog(const CRecordFileLock& lock, const CHIntent& record)
{
    const QString& recordName = lock.recordName();
    if (writeRecordFile(lock, record))
        return true;
    WYN_ERROR(QStringLiteral("Unable to write the record file %1").arg(recordFilePath(recordName)));
    return false;
}

void CJSONInterface::createIfMissing(const QString& recordName, CHIntent* defaults,
                                     const QString& alreadyMessage)
{
    QScopedPointer<CHIntent> record(defaults);
    CRecordFileLock lock(recordName);
    if (!lockedOrLog(lock, recordName))
        return;
    if (!readRecordFile(lock).isNull())
    {
        WYN_INFO(alreadyMessage);
        return;
    }
    // A record that exists but does not read is kept aside rather than
    // replaced by the defaults.
    const QString path = recordFilePath(recordName);
    QString aside;
    if (!lock.keepDamagedAside(aside))
    {
        WYN_ERROR(QStringLiteral("The record file %1 cannot be read and could not be moved aside").arg(path));
        return;
    }
    if (!aside.isEmpty())
        WYN_ERROR(QStringLiteral("The record file %1 cannot be read; it was kept as %2").arg(path, aside));
    if (recordName == SettingsRecord)
    {
        bool ok = false;
        WYN_INFO(QStringLiteral("baseline URI: %1").arg(record->gs(QStringLiteral("UriBaseline"), ok)));
    }
    (void)writeOrLog(lock, *record);
}

void CJSONInterface::initCVNWYNDB()
{
    createIfMissing(MainRecord, new CWYNData(), QStringLiteral("WYN DB already initialised"));
}

void CJSONInterface::initCVNWYNSettingsDB()
{
    createIfMissing(SettingsRecord, new CWYNSettingsData(),
                    QStringLiteral("WYNSettings DB already initialised"));
}

void CJSONInterface::initSystemInventoryDB()
{
    createIfMissing(InventoryRecord, new CSystemInventory(),
                    QStringLiteral("The System Inventory DB has already been initialized"));
}

void CJSONInterface::initPNVDB()
{
    createIfMissing(ManagerRecord, new CPNVData(), QStringLiteral("PNV DB already initialised"));
}

bool CJSONInterface::checkOSSettingsExists()
{
    return m_managerInitialised;
}

// ---------------------------------------------------------------------------
// existence and getters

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
    QList<QSharedPointer<CHIntent>> list = record->ghl(memberName, ok);
    // The record they were read from goes away with this call.
    for (const QSharedPointer<CHIntent>& element : list)
    {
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
    if (recordName != SettingsRecord)
    {
        // The record it was read from goes away with this call.
        if (stored)
            stored->setParent(nullptr);
        return stored;
    }

    QSharedPointer<CHIntent> result(new CHIntent(memberName));
    const NestedRow* row = nestedRow(memberName);
    if (row && stored && stored->hasMember(row->tested))
        copyFields(*stored, *result, row->fields);
    return result;
}

// ---------------------------------------------------------------------------
// setters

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
    if (!apply(record))
        return 1;
    if (writeSynced)
        record->amm(WriteSyncedMember, true);
    if (!etag.isEmpty())
        record->amm(EtagMember, etag);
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
            if (!row || !value || !value->hasMember(row->tested))
                return true;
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

// ---------------------------------------------------------------------------
// schedule state

int CJSONInterface::getScheduleState()
{
    return m_scheduleState;
}

bool CJSONInterface::isScheduleRequest()
{
    return scheduleStateInfo(m_scheduleState).request;
}

QString CJSONInterface::getScheduleStateString(int state)
{
    return QString::fromLatin1(scheduleStateInfo(state).name);
}

QString CJSONInterface::getScheduleStatus()
{
    return QString::fromLatin1(scheduleStateInfo(m_scheduleState).status);
}

void CJSONInterface::setScheduleState(int state)
{
    m_scheduleState = state;
    const QString status = getScheduleStatus();
    QSharedPointer<CHIntent> schedule = getHIntent(SettingsRecord, QStringLiteral("Schedule"));
    if (!schedule)
    {
        WYN_INFO(QStringLiteral("Schedule is null in WYN settings unable to set status = %1.").arg(status));
        return;
    }
    schedule->amm(QStringLiteral("ScheduleStatus"), status);
    const int rc = setHIntent(SettingsRecord, QStringLiteral("Schedule"), schedule, QString(), false);
    WYN_LOG(CLogger::INFO, QStringLiteral("Schedule status set = %1. retCode=%2").arg(status).arg(rc), 7);
}

QString CJSONInterface::getScheduleOption()
{
    const QString fallback = QStringLiteral("StageImmediatelyAndRetryAtDeployTime");
    const QSharedPointer<CHIntent> record = readRecordFile(SettingsRecord);
    if (!record)
        return fallback;
    bool ok = false;
    const QSharedPointer<CHIntent> schedule = record->gh(QStringLiteral("Schedule"), ok);
    if (!schedule)
        return fallback;
    return schedule->gs(QStringLiteral("ScheduleOptions"), ok);
}

QString CJSONInterface::getScheduleTime()
{
    if (!isNameSpaceExists(SettingsRecord))
        return QString();
    const QSharedPointer<CHIntent> schedule = getHIntent(SettingsRecord, QStringLiteral("Schedule"));
    if (!schedule)
    {
        WYN_INFO(QStringLiteral("Schedule is null in WYN settings unable to get scheduled date time"));
        return QString();
    }
    bool ok = false;
    const QString when = schedule->gs(QStringLiteral("DateTime"), ok);
    WYN_LOG(CLogger::INFO, QStringLiteral("Schedule time read from DB = %1.").arg(when), 7);
    return when;
}

// What the manager's record says about its request: the message names and
// the mode of its install state, and the time and options of its schedule.
CJSONInterface::ScheduleRequest CJSONInterface::readScheduleRequest()
{
    ScheduleRequest request;
    bool ok = false;
    const QSharedPointer<CHIntent> manager = readRecordFile(ManagerRecord);
    if (!manager)
        return request;
    request.managerPresent = true;
    const QSharedPointer<CHIntent> installState = manager->gh(QStringLiteral("InstallState"), ok);
    if (installState)
    {
        request.names = getAddMsgIDStrList(installState->ghl(QStringLiteral("AdditionalMessageIDs"), ok));
        request.viaMode = installState->gs(QStringLiteral("InstallOrStageOccurredViaMode"), ok);
    }
    const QSharedPointer<CHIntent> installSchedule = manager->gh(QStringLiteral("InstallSchedule"), ok);
    if (installSchedule && installSchedule->hasMember(QStringLiteral("DateTime")))
    {
        request.scheduled = true;
        request.dateTime = installSchedule->gs(QStringLiteral("DateTime"), ok);
        request.options = installSchedule->gs(QStringLiteral("ScheduleOptions"), ok);
    }
    return request;
}

// A schedule staged in auto mode, to stage immediately and retry at deploy
// time, is due once it lies a whole minute or more behind the controller's
// clock; an unreadable time counts as 0.
bool CJSONInterface::scheduleDue(const QString& dateTime)
{
    const QDateTime now = QDateTime::fromString(m_clock->controllerTime(), Qt::ISODate);
    const QDateTime scheduled = QDateTime::fromString(dateTime, Qt::ISODate);
    qint64 minutes = 0;
    if (now.isValid() && scheduled.isValid())
        minutes = now.secsTo(scheduled) / 60;
    return minutes < 0;
}

// Moves the schedule state on by the manager's install state.
void CJSONInterface::followRequestState(const QString& state, const ScheduleRequest& request)
{
    const QString stagedAuto = messageName(RC_STAGED_IN_AUTO_MODE, "StagedInAutoMode");
    const QString deployedAuto = messageName(RC_DEPLOYED_IN_AUTO_MODE, "DeployedInAutoMode");
    const QString missed = messageName(RC_SCHEDULE_MISSED, "ScheduleMissed");
    const QString retry = messageName(RC_RETRY_STAGE_AT_SCHEDULE_TIME, "RetryStageAtScheduleTime");
    const bool alongWithDeploy = equalsIgnoringCase(request.options, QStringLiteral("StageAlongWithDeploy"));
    const bool viaStagedAuto = equalsIgnoringCase(request.viaMode, stagedAuto);
    const ScheduleState waiting =
        alongWithDeploy ? ScheduleWaitingForStageAndDeploy : ScheduleWaitingForDeploy;
    auto deployedAutoOrSelfUpdate = [&]()
    {
        return equalsIgnoringCase(request.viaMode, deployedAuto) ||
               getBool(MainRecord, QStringLiteral("IsSelfUpdate"));
    };
    auto stateIs = [&state](const char* name) { return equalsIgnoringCase(state, QLatin1String(name)); };

    if (stateIs("Pending"))
    {
        setScheduleState(alongWithDeploy ? ScheduleWaitingForStageAndDeploy : SchedulePending);
    }
    else if (stateIs("Staging") || stateIs("Staged"))
    {
        if (!viaStagedAuto)
            setScheduleState(waiting);
        else if (alongWithDeploy)
            setScheduleState(ScheduleDeployInProgress);
        else if (equalsIgnoringCase(request.options, QStringLiteral("StageImmediatelyAndRetryAtDeployTime")))
            setScheduleState(scheduleDue(request.dateTime) ? ScheduleDeployInProgress
                                                           : ScheduleWaitingForDeploy);
        else
            setScheduleState(ScheduleWaitingForDeploy);
    }
    else if (stateIs("StageFailed"))
    {
        if (viaStagedAuto)
            setScheduleState(equalsIgnoringCase(request.options, QStringLiteral("StageImmediately"))
                                 ? ScheduleCouldNotHonor
                                 : ScheduleCompleted);
    }
    else if (stateIs("Scheduled"))
    {
        if (namesHold(request.names, retry))
            setScheduleState(ScheduleWaitingForRetryStageAndDeploy);
        setScheduleState(namesHold(request.names, missed) ? ScheduleCouldNotHonor : ScheduleWaitingForDeploy);
    }
    else if (stateIs("Installing"))
    {
        if (deployedAutoOrSelfUpdate())
            setScheduleState(ScheduleDeployInProgress);
    }
    else if (stateIs("InstallFailed") || stateIs("InstalledPendingReboot") || stateIs("Activating") ||
             stateIs("Activated") || stateIs("ActivateFailed"))
    {
        if (deployedAutoOrSelfUpdate())
            setScheduleState(ScheduleCompleted);
        else if (namesHold(request.names, missed))
            setScheduleState(ScheduleCouldNotHonor);
        else if (namesHold(request.names, retry))
            setScheduleState(ScheduleWaitingForRetryStageAndDeploy);
        else
            setScheduleState(waiting);
    }
    else if (stateIs("ScheduleFailed"))
    {
        setScheduleState(ScheduleCouldNotHonor);
    }
    else
    {
        setScheduleState(ScheduleIdle);
    }
}

void CJSONInterface::setScheduleInfo(QString state, QSharedPointer<CHIntent>& schedule)
{
    const ScheduleRequest request = readScheduleRequest();
    if (request.managerPresent && !request.scheduled)
    {
        m_scheduleState = ScheduleIdle;
        WYN_INFO(QStringLiteral("Schedule State reset to  Idle"));
    }
    else if (request.managerPresent)
    {
        WYN_INFO(QStringLiteral("Schedule info available with Datetime=%1 and ScheduleOption=%2.")
                     .arg(request.dateTime, request.options));
        followRequestState(state, request);
    }

    if (!schedule)
        schedule = QSharedPointer<CHIntent>(new CWYNSchedule());
    schedule->amm(QStringLiteral("DateTime"), request.dateTime);
    schedule->amm(QStringLiteral("ScheduleOptions"), request.options);
    schedule->amm(QStringLiteral("ScheduleType"), QString());
    schedule->amm(QStringLiteral("Recurrence"), 1);
    schedule->amm(QStringLiteral("ScheduledDelayedDateTime"), QString());
    schedule->amm(QStringLiteral("ScheduleStatus"), getScheduleStatus());
}

// ---------------------------------------------------------------------------
// requestor, time, message identifiers

void CJSONInterface::setLastOperationTime()
{
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    if (setString(MainRecord, QStringLiteral("LastOperationTime"), now, QString(), false) == 0)
        WYN_INFO(QStringLiteral("Last Operation Time is set to %1").arg(now));
    else
        WYN_WARN(QStringLiteral("Setting Last Operation Time is failed"));
}

int CJSONInterface::setOperationRequestor(QString etag, bool writeSynced)
{
    const QString requestor = QStringLiteral("OperationRequestor");
    const QString panvue = QStringLiteral("CVNPanvue");
    const QString administrator = QStringLiteral("OS Administrator");
    int result = 0;
    const QString current = getString(MainRecord, requestor);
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
            result = 0;
        }
        else
        {
            const QString state = installState->gs(QStringLiteral("State"), ok);
            if (equalsIgnoringCase(state, QStringLiteral("Pending")))
                result = setString(MainRecord, requestor, panvue, QString(), false);
            else if (equalsIgnoringCase(state, QStringLiteral("Uninitialized")) &&
                     equalsIgnoringCase(current, panvue))
                result = setString(MainRecord, requestor, administrator, QString(), false);
        }
    }

    if (!etag.isEmpty())
    {
        CRecordFileLock lock(MainRecord);
        const bool locked = lockedOrLog(lock, MainRecord);
        const QSharedPointer<CHIntent> record = locked ? readRecordFile(lock) : QSharedPointer<CHIntent>();
        if (!locked)
            result = 1;
        else if (record)
        {
            record->amm(EtagMember, etag);
            record->amm(WriteSyncedMember, writeSynced);
            if (!writeRecordFile(lock, *record))
                result = 1;
        }
    }
    return result;
}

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
        const QStringList args =
            splitArgs ? messageArgs.split(QLatin1Char(','), Qt::KeepEmptyParts) : QStringList{messageArgs};
        message->amm(QStringLiteral("MessageArgs"), args);
    }
    // The list is replaced whole, whatever form an earlier run left it in.
    if (record->hasMember(member) && record->type(member) != CHIntent::m_hintentlist_id)
        record->removeMember(member);
    record->amm(member, QList<QSharedPointer<CHIntent>>{message}, true);
    (void)writeOrLog(lock, *record);
}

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

// ---------------------------------------------------------------------------
// manager request

int CJSONInterface::setInstallForceType(QSharedPointer<CHIntent>& options)
{
    QString installType;
    bool force = false;
    const QSharedPointer<CHIntent> manager = readRecordFile(ManagerRecord);
    if (manager)
    {
        bool ok = false;
        installType = manager->gs(QStringLiteral("InstallType"), ok);
        force = manager->gb(QStringLiteral("ForceInstall"), ok);
    }
    if (!options)
        options = QSharedPointer<CHIntent>(new CWYNInstallationOptions());
    bool rewrite = false, downgrade = false, firmwareOnly = false, softwareOnly = false;
    const bool firmware = equalsIgnoringCase(installType, QStringLiteral("FirmwareOnly")) ||
                          equalsIgnoringCase(installType, QStringLiteral("FirmwareOnlyOffline"));
    if (force)
    {
        if (firmware)
        {
            rewrite = downgrade = firmwareOnly = true;
        }
        else if (equalsIgnoringCase(installType, QStringLiteral("FirmwareAndOSDrivers")))
        {
            rewrite = downgrade = firmwareOnly = softwareOnly = true;
        }
    }
    else if (firmware)
    {
        firmwareOnly = true;
    }
    options->amm(QStringLiteral("Rewrite"), rewrite);
    options->amm(QStringLiteral("Downgrade"), downgrade);
    options->amm(QStringLiteral("FirmwareOnly"), firmwareOnly);
    options->amm(QStringLiteral("SoftwareOnly"), softwareOnly);
    return 0;
}

namespace
{

void setOperationMode(const QSharedPointer<CHIntent>& settings, const QSharedPointer<CHIntent>& manager,
                      const std::function<void(const QString&)>& logInfo)
{
    bool ok = false;
    if (equalsIgnoringCase(manager->gs(QStringLiteral("InstallType"), ok),
                           QStringLiteral("FirmwareOnlyOffline")))
    {
        settings->amm(QStringLiteral("OperationMode"), QStringLiteral("Offline"));
        logInfo(QStringLiteral("Nimo Interface : Set the Operation mode to Offline"));
    }
    else
    {
        settings->amm(QStringLiteral("OperationMode"), QStringLiteral("Online"));
        logInfo(QStringLiteral("Nimo Interface : Set the Operation mode to Online"));
    }
}

} // namespace

// Fresh installation options, as the manager's request asks for them.
void CJSONInterface::setRequestedOptions(const QSharedPointer<CHIntent>& settings)
{
    QSharedPointer<CHIntent> options(new CWYNInstallationOptions());
    setInstallForceType(options);
    settings->amm(QStringLiteral("InstallationOptions"), options, true);
}

// The schedule that goes with the request's state.
void CJSONInterface::setRequestedSchedule(const QSharedPointer<CHIntent>& settings, const QString& state)
{
    QSharedPointer<CHIntent> schedule(new CWYNSchedule());
    setScheduleInfo(state, schedule);
    settings->amm(QStringLiteral("Schedule"), schedule, true);
}

int CJSONInterface::syncOStoCVNTools(QString etag, bool dunmereMode)
{
    initialize(ManagerRecord);
    CRecordFileLock lock(SettingsRecord);
    if (!lockedOrLog(lock, SettingsRecord))
        return 1;
    const QSharedPointer<CHIntent> manager = readRecordFile(ManagerRecord);
    if (!manager)
        return 1;
    const QSharedPointer<CHIntent> settings = readRecordFile(lock);
    if (!settings)
        return 1;
    auto logInfo = [](const QString& m) { WYN_INFO(m); };
    bool ok = false;

    if (dunmereMode && manager->hasMember(QStringLiteral("EnableNimoQueuedUpdates")))
        settings->amm(QStringLiteral("EnableNimoQueuedUpdates"),
                      manager->gb(QStringLiteral("EnableNimoQueuedUpdates"), ok));

    const QSharedPointer<CHIntent> installState = manager->gh(QStringLiteral("InstallState"), ok);
    if (installState && installState->hasMember(QStringLiteral("State")))
    {
        const QString state = installState->gs(QStringLiteral("State"), ok);
        const bool isNew = equalsIgnoringCase(state, QStringLiteral("Pending")) ||
                           (dunmereMode && !equalsIgnoringCase(state, QStringLiteral("Uninitialized")) &&
                            !equalsIgnoringCase(state, QStringLiteral("Idle")));
        if (isNew)
        {
            settings->amm(QStringLiteral("RequestStatus"), state);
            settings->amm(QStringLiteral("IgnoreWarnings"), true);
            settings->amm(QStringLiteral("UriBaselineVersion"), QString());
            if (dunmereMode)
            {
                settings->amm(QStringLiteral("UriBaseline"), QStringLiteral("None"));
                settings->amm(QStringLiteral("MessageID"), installState->gs(QStringLiteral("MessageID"), ok));
                setChildList(settings, QStringLiteral("AdditionalMessageIDs"),
                             manager->ghl(QStringLiteral("AdditionalMessageIDs"), ok));
            }
            else
            {
                settings->amm(QStringLiteral("UriBaseline"), manager->gs(QStringLiteral("BaselineUri"), ok));
                settings->amm(QStringLiteral("MessageID"), QString());
                setChildList(settings, QStringLiteral("AdditionalMessageIDs"),
                             installState->ghl(QStringLiteral("AdditionalMessageIDs"), ok));
                settings->amm(QStringLiteral("InstallOrStageOccurredViaMode"), QString());
                setRequestedOptions(settings);
            }
            setOperationMode(settings, manager, logInfo);
        }
        setRequestedSchedule(settings, state);
    }
    if (!etag.isEmpty())
        settings->amm(EtagMember, etag);
    return writeRecordFile(lock, *settings) ? 0 : 1;
}

int CJSONInterface::syncOStoCVNToolsDunmereMode(QString etag)
{
    initialize(ManagerRecord);
    CRecordFileLock lock(SettingsRecord);
    if (!lockedOrLog(lock, SettingsRecord))
        return 1;
    const QSharedPointer<CHIntent> manager = readRecordFile(ManagerRecord);
    const QSharedPointer<CHIntent> settings = readRecordFile(lock);
    if (!manager || !settings)
        return 1;
    auto logInfo = [](const QString& m) { WYN_INFO(m); };
    bool ok = false;

    settings->amm(QStringLiteral("EnableNimoQueuedUpdates"),
                  manager->gb(QStringLiteral("EnableNimoQueuedUpdates"), ok));
    const QSharedPointer<CHIntent> installState = manager->gh(QStringLiteral("InstallState"), ok);
    if (installState && installState->hasMember(QStringLiteral("State")))
    {
        const QString state = installState->gs(QStringLiteral("State"), ok);
        settings->amm(QStringLiteral("RequestStatus"), state);
        if (equalsIgnoringCase(state, QStringLiteral("Pending")) ||
            equalsIgnoringCase(state, QStringLiteral("Staging")) ||
            equalsIgnoringCase(state, QStringLiteral("Staged")))
        {
            settings->amm(QStringLiteral("IgnoreWarnings"), true);
            settings->amm(QStringLiteral("UriBaseline"), QStringLiteral("None"));
            settings->amm(QStringLiteral("UriBaselineVersion"), QString());
            settings->amm(QStringLiteral("MessageID"), QString());
            setChildList(settings, QStringLiteral("AdditionalMessageIDs"), QList<QSharedPointer<CHIntent>>());
            settings->amm(QStringLiteral("InstallOrStageOccurredViaMode"), QString());
            setRequestedOptions(settings);
            setOperationMode(settings, manager, logInfo);
        }
        setRequestedSchedule(settings, state);
    }
    if (!etag.isEmpty())
        settings->amm(EtagMember, etag);
    return writeRecordFile(lock, *settings) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// whole namespace pages

CJSONInterface::GateResult CJSONInterface::writeGate(const QString& recordName, const QString& etag)
{
    // A record whose last local write has not reached the controller must not
    // be overwritten by a controller page; the facade re-syncs on 126.
    if (etag.isNull())
        return GatePassed;
    const QSharedPointer<CHIntent> record = readRecordFile(recordName);
    bool ok = false;
    if (record && record->gb(WriteSyncedMember, ok))
        return GatePassed;
    // Without either mark the record holds the installed initial values, never
    // written to the controller: the registration wrote them, so the page is
    // theirs and no push is owed.
    if (record && !record->hasMember(WriteSyncedMember) && !record->hasMember(EtagMember))
        return GatePassed;
    WYN_ERROR(
        QStringLiteral("The ETAG and isWriteSynced flags are not matching, invalidate the current write "
                       "operation and wait for sync"));
    return GateRefused;
}

bool CJSONInterface::mergeChild(const QSharedPointer<CHIntent>& record, const QString& member,
                                const CHIntent& source, const QString& nullMessage)
{
    bool ok = false;
    QSharedPointer<CHIntent> target = record->gh(member, ok);
    if (!target)
    {
        WYN_INFO(nullMessage);
        target = QSharedPointer<CHIntent>(new CHIntent(member));
    }
    copyFields(source, *target, nestedRow(member)->fields);
    return record->amm(member, target, true);
}

void CJSONInterface::copyChildFields(const QSharedPointer<CHIntent>& record, const CHIntent& page,
                                     const QString& member, const QString& nullMessage)
{
    bool ok = false;
    const QSharedPointer<CHIntent> source = page.gh(member, ok);
    if (source)
        mergeChild(record, member, *source, nullMessage);
}

template <typename Check, typename Apply>
RetCode CJSONInterface::setPage(const QString& recordName, const QString& etag, Check valid,
                                const QString& invalidMessage, Apply apply)
{
    initialize(recordName);
    CRecordFileLock lock(recordName);
    if (!lockedOrLog(lock, recordName))
        return 1;
    if (writeGate(recordName, etag) == GateRefused)
        return 126;
    if (!valid())
    {
        WYN_ERROR(invalidMessage);
        return 1;
    }
    const QSharedPointer<CHIntent> record = readRecordFile(lock);
    if (!record)
        return 1;
    apply(record);
    if (!etag.isEmpty())
        record->amm(EtagMember, etag);
    record->amm(WriteSyncedMember, true);
    return writeRecordFile(lock, *record) ? 0 : 1;
}

RetCode CJSONInterface::setCVNToolsNS(CCVNToolsNS page, QString etag, bool synced)
{
    Q_UNUSED(synced);
    static const CWYNData defaults;
    return setPage(
        MainRecord, etag, [&] { return page.isValid(); },
        QStringLiteral("Setting data to WYN failed as data is not valid"),
        [&](const QSharedPointer<CHIntent>& record) { copyPageMembers(*record, page, defaults); });
}

RetCode CJSONInterface::setCVNToolsSettingsNS(CCVNToolsSettingsNS page, QString etag, bool synced)
{
    Q_UNUSED(synced);
    return setPage(
        SettingsRecord, etag, [&] { return page.isValid(); },
        QStringLiteral("Setting data to WYN settings failed as data is not valid"),
        [&](const QSharedPointer<CHIntent>& record)
        {
            copyText(*record, page, QStringLiteral("AdditionalBaseline"));
            copyText(*record, page, QStringLiteral("MessageID"));
            copyText(*record, page, QStringLiteral("InstallOrStageOccurredViaMode"));
            copyChildFields(record, page, QStringLiteral("InstallationOptions"),
                            QStringLiteral("installOpts is null"));
            copyChildFields(record, page, QStringLiteral("RebootOptions"),
                            QStringLiteral("rebootPtr is null"));
            copyChildFields(record, page, QStringLiteral("OptionalComponents"),
                            QStringLiteral("optionalCompsPtr is null"));
            copyChildFields(record, page, QStringLiteral("Schedule"), QStringLiteral("schedPtr is null"));
            copyBool(*record, page, QStringLiteral("RebootAllowed"));
            copyText(*record, page, QStringLiteral("RequestStatus"));
            copyBool(*record, page, QStringLiteral("SaveLogs"));
            copyBool(*record, page, QStringLiteral("TpmByPassFlag"));
            copyText(*record, page, QStringLiteral("OperationMode"));
            copyText(*record, page, QStringLiteral("UriBaseline"));
            copyWhole(*record, page, QStringLiteral("StageRetryCount"));
            copyWhole(*record, page, QStringLiteral("StageRetryDelay"));
            copyText(*record, page, QStringLiteral("UriBaselineVersion"));
            bool ok = false;
            setChildList(record, QStringLiteral("InstallSet"), page.ghl(QStringLiteral("InstallSet"), ok));
            copyBool(*record, page, QStringLiteral("DirectDeploy"));
            copyBool(*record, page, QStringLiteral("EnableNimoQueuedUpdates"));
            copyWhole(*record, page, QStringLiteral("WaitTimeInSeconds"));
            copyText(*record, page, QStringLiteral("UpdateSubOperationAllowed"));
        });
}

RetCode CJSONInterface::setOperatingSystemSettingsNS(COperatingSystemSettingsNS& page, QString etag,
                                                     bool synced)
{
    Q_UNUSED(synced);
    static const CPNVData defaults;
    return setPage(
        ManagerRecord, etag, [&] { return page.hasMember(QStringLiteral("BaselineUri")); },
        QStringLiteral("Setting data to PNV failed as data is not valid"),
        [&](const QSharedPointer<CHIntent>& record) { copyPageMembers(*record, page, defaults); });
}

RetCode CJSONInterface::setCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS page)
{
    const QString text = page.toJsonFromHIntent();
    initialize(InventoryRecord);
    CRecordFileLock lock(InventoryRecord);
    if (!lockedOrLog(lock, InventoryRecord))
        return 1;
    QSharedPointer<CHIntent> inventory;
    try
    {
        inventory = CHIntent::toHIntentFromJson(text);
    }
    catch (const std::exception&)
    {
        inventory.clear();
    }
    if (!inventory)
        inventory = QSharedPointer<CHIntent>(new CHIntent(QStringLiteral("anonymous")));
    return writeOrLog(lock, *inventory) ? 0 : 1;
}

RetCode CJSONInterface::getCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page)
{
    initialize(InventoryRecord);
    const QSharedPointer<CHIntent> record = readRecordFile(InventoryRecord);
    if (!record || !record->hasMember(QStringLiteral("ComponentInventory")))
        return 1;
    bool ok = false;
    for (const char* name : {"FailedDependencyComponents", "ComponentInventory"})
    {
        const QString member = QString::fromLatin1(name);
        page.amm(member, record->ghl(member, ok), true);
    }
    for (const char* name : {"IsInstallerSuccess", "hasFailedDependency", "HasOmittedComponents"})
        copyBool(page, *record, QString::fromLatin1(name));
    copyText(page, *record, QStringLiteral("NodeStatus"));
    copyBool(page, *record, QStringLiteral("RebootRequiredAfterDeploy"));
    const QStringList typed = {QStringLiteral("FailedDependencyComponents"),
                               QStringLiteral("ComponentInventory"),
                               QStringLiteral("IsInstallerSuccess"),
                               QStringLiteral("hasFailedDependency"),
                               QStringLiteral("HasOmittedComponents"),
                               QStringLiteral("NodeStatus"),
                               QStringLiteral("RebootRequiredAfterDeploy"),
                               QStringLiteral("ComponentCount"),
                               QStringLiteral("SoftwareAndDriverComponentCount"),
                               QStringLiteral("FirmwareComponentCount")};
    for (const char* name : {"ComponentCount", "SoftwareAndDriverComponentCount", "FirmwareComponentCount"})
        copyWhole(page, *record, QString::fromLatin1(name));
    // The deploy times and every other member the record holds come along
    // too: the page is written back whole, and what it lacks would be lost.
    for (const QString& name : record->getMemberList())
    {
        if (!typed.contains(name))
            copyAsStored(page, *record, name);
    }
    return 0;
}

void CJSONInterface::copyRecord(const QString& recordName, CHIntent& target, const QString& absentMessage)
{
    const QSharedPointer<CHIntent> record = readRecordFile(recordName);
    if (record)
        target = *record;
    else
        WYN_ERROR(absentMessage);
}

void CJSONInterface::getCVNToolsNS(CHIntent& target)
{
    copyRecord(MainRecord, target, QStringLiteral("Could not get the CVN Tools values from DB"));
}

void CJSONInterface::getCVNToolsSettingsNS(CHIntent& target)
{
    copyRecord(SettingsRecord, target, QStringLiteral("Could not get the CVN Tools Settings values from DB"));
}

void CJSONInterface::getOperatingSystemSettingsNS(CHIntent& target)
{
    copyRecord(ManagerRecord, target, QStringLiteral("Could not get the PNV NS values from DB"));
}

QString CJSONInterface::getCVNWYNProviderType()
{
    const QSharedPointer<CHIntent> record = readRecordFile(MainRecord);
    if (!record)
        return QString();
    bool ok = false;
    if (record->hasMember(ODATA_TYPE))
        return record->gs(ODATA_TYPE, ok);
    return record->gs(TYPE_TAG, ok);
}

RetCode CJSONInterface::clearCVNToolsSystemInventoryNS()
{
    unInitialize(InventoryRecord);
    return 1;
}
