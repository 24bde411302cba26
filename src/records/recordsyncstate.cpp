#include "recordsyncstate.h"

#include "baselineuricredentials.h"
#include "global.h"
#include "jsonInterface.h"
#include "logger.h"
#include "pagerepair.h"
#include "pendingmembers.h"
#include "recordfile.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "recordsyncstate.cpp"

namespace
{

const QString EtagMember = QStringLiteral("etag");
const QString WriteSyncedMember = QString::fromLatin1(CRecordSyncState::MarkMember);
const QString BaseName = QString::fromLatin1(CRecordSyncState::BaseRecordName);

const QString SettingsRecordName = QStringLiteral("CWYNSettingsData");

// One member's value as JSON; undefined when the holder lacks it.
QJsonValue jsonOf(const CHIntent& holder, const QString& name)
{
    if (!holder.hasMember(name))
        return QJsonValue(QJsonValue::Undefined);
    CHIntent one;
    CPageRepair::copyMember(one, holder, name);
    const QJsonObject object = QJsonDocument::fromJson(one.toJsonFromHIntent().toUtf8()).object();
    return object.contains(name) ? object.value(name) : QJsonValue(QJsonValue::Undefined);
}

// A scalar as the one text its forms share: truth values and numbers in one
// spelling, anything else as it is.
QString plainForm(const QJsonValue& value)
{
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    if (value.isNull() || value.isUndefined())
        return QString();
    const QString text = value.toString();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("true");
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("false");
    bool number = false;
    const double n = text.trimmed().toDouble(&number);
    return number ? QString::number(n, 'g', 17) : text;
}

bool sameJson(const QJsonValue& a, const QJsonValue& b)
{
    if (a.isObject() || b.isObject())
    {
        if (!a.isObject() || !b.isObject())
            return false;
        const QJsonObject x = a.toObject();
        const QJsonObject y = b.toObject();
        if (x.size() != y.size())
            return false;
        for (auto it = x.begin(); it != x.end(); ++it)
        {
            if (!y.contains(it.key()) || !sameJson(it.value(), y.value(it.key())))
                return false;
        }
        return true;
    }
    if (a.isArray() || b.isArray())
    {
        if (!a.isArray() || !b.isArray())
            return false;
        const QJsonArray x = a.toArray();
        const QJsonArray y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (int i = 0; i < x.size(); ++i)
        {
            if (!sameJson(x[i], y[i]))
                return false;
        }
        return true;
    }
    if (a.isUndefined() || b.isUndefined())
        return a.isUndefined() && b.isUndefined();
    return plainForm(a) == plainForm(b);
}

// A record without either mark holds the installed initial values, which the
// registration wrote to the controller; an ETag without the synced mark is
// a record whose sync was never completed.
bool markSays(const CHIntent* record)
{
    bool ok = false;
    if (!record)
        return true;
    if (!record->hasMember(WriteSyncedMember))
        return !record->hasMember(EtagMember);
    return record->gb(WriteSyncedMember, ok);
}

// Said once per process and state of the file (the state is read at every
// step), again after the record was settled.
QSet<QString>& said()
{
    static QSet<QString> keys;
    return keys;
}

void warnOnce(const QString& record, const QString& why)
{
    const QFileInfo file(CPendingMembers::path());
    const QString key = record + QLatin1Char('/') + why + QString::number(file.size()) +
                        QString::number(file.exists() ? file.lastModified().toMSecsSinceEpoch() : 0);
    if (said().contains(key))
        return;
    said().insert(key);
    WYN_WARN(QStringLiteral("The list of settings not yet on the controller %1 %2; every member of %3 is "
                            "taken as not yet on the controller, and where the controller changed a member "
                            "since the last sync its value is kept")
                 .arg(CPendingMembers::path(), why, record));
}

} // namespace

CRecordSyncState::CRecordSyncState(const QString& record) : m_record(record) {}

// These four may run while other files' statics are made (a record's
// defaults, the record-file orders): they use no static of this file.
bool CRecordSyncState::isBookkeeping(const QString& member)
{
    return member == QLatin1String("etag") || member == QLatin1String(MarkMember);
}

void CRecordSyncState::dropBookkeeping(CHIntent& page)
{
    page.removeMember(QStringLiteral("etag"));
    page.removeMember(QString::fromLatin1(MarkMember));
}

QStringList CRecordSyncState::bookkeepingMembers()
{
    return {QStringLiteral("etag"), QString::fromLatin1(MarkMember)};
}

void CRecordSyncState::addInitialBookkeeping(CHIntent& record)
{
    record.amm(QStringLiteral("etag"), QStringLiteral(""));
    record.amm(QString::fromLatin1(MarkMember), true);
}

bool CRecordSyncState::keepsOwedList(const QString& record)
{
    return record == QLatin1String("CWYNData") || record == SettingsRecordName;
}

CRecordSyncState::State CRecordSyncState::state() const
{
    State s;
    if (!keepsOwedList(m_record))
    {
        // The manager's page: its mark alone says whether the last read or
        // write reached the controller.
        const QSharedPointer<CHIntent> record = CRecordFile::read(m_record);
        if (!markSays(record.data()))
            s.owed = Owed::Unknown;
        return s;
    }
    const CPendingMembers::List list = CPendingMembers::read(m_record);
    if (list.status == CPendingMembers::Status::Damaged)
    {
        warnOnce(m_record, QStringLiteral("cannot be read"));
        s.owed = Owed::Unknown;
        return s;
    }
    if (!list.members.isEmpty())
    {
        s.owed = Owed::Members;
        s.members = list.members;
        s.values = list.values;
        if (m_record == SettingsRecordName)
            CBaselineUriCredentials::revealRecord(s.values);
        return s;
    }
    const QSharedPointer<CHIntent> record = CRecordFile::read(m_record);
    if (markSays(record.data()))
        return s;
    warnOnce(m_record, list.status == CPendingMembers::Status::Absent
                           ? QStringLiteral("cannot be read: it is missing while the record is not synced")
                           : QStringLiteral("lists nothing of the record while the record is not synced (as "
                                            "an earlier version left it)"));
    s.owed = Owed::Unknown;
    return s;
}

bool CRecordSyncState::writeMark(bool synced) const
{
    CRecordFileLock lock(m_record);
    if (!lock.isLocked())
        return false;
    const QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(lock);
    if (!record)
        return false;
    bool ok = false;
    if (record->hasMember(WriteSyncedMember) && record->gb(WriteSyncedMember, ok) == synced && ok)
        return true;
    record->amm(WriteSyncedMember, synced);
    if (CJSONInterface::writeRecordFile(lock, *record))
        return true;
    WYN_ERROR(
        QStringLiteral("Unable to mark the record %1 as %2").arg(m_record, synced ? "synced" : "unsynced"));
    return false;
}

bool CRecordSyncState::owe(const QStringList& members)
{
    if (members.isEmpty())
        return true;
    CRecordFileLock lock(m_record);
    // While every member is owed the list has nothing to add.
    const bool listed = state().owed == Owed::Unknown || CPendingMembers::add(m_record, members);
    const bool marked = writeMark(false);
    return listed && marked;
}

bool CRecordSyncState::oweValues(const CHIntent& values)
{
    QStringList members;
    for (const QString& name : values.getMemberList())
    {
        if (!isBookkeeping(name))
            members << name;
    }
    if (members.isEmpty())
        return true;
    // The baseline URI's credentials go to disk only as a token, as in the record.
    CHIntent stored(values);
    if (m_record == SettingsRecordName && !CBaselineUriCredentials::protectRecord(stored))
        return false;
    CRecordFileLock lock(m_record);
    const bool listed = state().owed == Owed::Unknown || CPendingMembers::add(m_record, members, stored);
    const bool marked = writeMark(false);
    return listed && marked;
}

bool CRecordSyncState::sameValue(const CHIntent& a, const CHIntent& b, const QString& name)
{
    return sameJson(jsonOf(a, name), jsonOf(b, name));
}

void CRecordSyncState::markStored(CHIntent& record, const State& before, bool fromController) const
{
    const bool synced = before.owed == Owed::Nothing || (fromController && !keepsOwedList(m_record));
    record.amm(WriteSyncedMember, synced);
}

bool CRecordSyncState::delivered(const CHIntent& sent, const QStringList& keptThere)
{
    CRecordFileLock lock(m_record);
    const State now = state();
    if (now.owed == Owed::Unknown)
        return true;
    const QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(lock);
    if (!record)
        return false;
    QStringList done;
    QStringList newer;
    QStringList taken;
    for (const QString& name : sent.getMemberList())
    {
        // What is owed of the member now: the value listed, else (an earlier
        // version's list) the record's; a member not listed has nothing owed.
        const CHIntent& owed = now.values.hasMember(name) ? now.values : *record;
        if (!now.members.contains(name) || !owed.hasMember(name) || sameValue(owed, sent, name))
        {
            done << name;
            if (!keptThere.contains(name))
                taken << name;
        }
        else
            newer << name;
    }
    if (!newer.isEmpty())
        WYN_INFO(QStringLiteral("%1 of %2 changed again while it was sent; the newer value stays owed")
                     .arg(newer.join(QStringLiteral(", ")), m_record));
    if (!CPendingMembers::remove(m_record, done))
        return false;
    // A base that fails to follow only makes a later push without the list
    // keep more of the controller's values.
    (void)baseTakes(sent, taken);
    const CPendingMembers::List left = CPendingMembers::read(m_record);
    return left.status != CPendingMembers::Status::Read || !left.members.isEmpty() || writeMark(true);
}

bool CRecordSyncState::settle()
{
    CRecordFileLock lock(m_record);
    if (!CPendingMembers::clear(m_record))
        return false;
    const QString prefix = m_record + QLatin1Char('/');
    for (auto it = said().begin(); it != said().end();)
        it = it->startsWith(prefix) ? said().erase(it) : std::next(it);
    return writeMark(true);
}

QSharedPointer<CHIntent> CRecordSyncState::base() const
{
    const QSharedPointer<CHIntent> all = CRecordFile::read(BaseName);
    bool ok = false;
    return all && all->hasMember(m_record) ? all->gh(m_record, ok) : QSharedPointer<CHIntent>();
}

bool CRecordSyncState::baseTakes(const CHIntent& sent, const QStringList& members) const
{
    // The base is in the stored form: a member is taken from the record file
    // where it holds the value delivered (the usual case), else left as it
    // was for the next pull to set.
    const QSharedPointer<CHIntent> record = CRecordFile::read(m_record);
    if (!record || members.isEmpty())
        return record != nullptr;
    CHIntent revealed(*record);
    if (m_record == SettingsRecordName)
        CBaselineUriCredentials::revealRecord(revealed);
    CRecordFileLock lock(BaseName);
    if (!lock.isLocked())
        return false;
    QSharedPointer<CHIntent> all = lock.read();
    if (!all)
        all = QSharedPointer<CHIntent>(new CHIntent(BaseName));
    bool ok = false;
    QSharedPointer<CHIntent> kept =
        all->hasMember(m_record) ? all->gh(m_record, ok) : QSharedPointer<CHIntent>();
    if (!kept)
        kept = QSharedPointer<CHIntent>(new CHIntent(m_record));
    for (const QString& name : members)
    {
        if (isBookkeeping(name) || !sameValue(revealed, sent, name))
            continue;
        kept->removeMember(name);
        if (record->hasMember(name))
            CPageRepair::copyMember(*kept, *record, name);
    }
    all->amm(m_record, kept, true);
    return lock.write(*all);
}

bool CRecordSyncState::takeBase()
{
    CRecordFileLock lock(m_record);
    const QSharedPointer<CHIntent> record = CRecordFile::read(m_record);
    if (!record)
        return false;
    QSharedPointer<CHIntent> fresh(new CHIntent(m_record));
    for (const QString& name : record->getMemberList())
    {
        if (!isBookkeeping(name))
            CPageRepair::copyMember(*fresh, *record, name);
    }
    CRecordFileLock baseLock(BaseName);
    if (!baseLock.isLocked())
        return false;
    // Values as last synced are derived: a base that does not read is replaced.
    QSharedPointer<CHIntent> all = baseLock.read();
    if (!all)
        all = QSharedPointer<CHIntent>(new CHIntent(BaseName));
    bool ok = false;
    const QSharedPointer<CHIntent> kept =
        all->hasMember(m_record) ? all->gh(m_record, ok) : QSharedPointer<CHIntent>();
    // Most pulls bring nothing new: the file is left as it is.
    if (kept && kept->toJsonFromHIntent() == fresh->toJsonFromHIntent())
        return true;
    all->removeMember(m_record);
    all->amm(m_record, fresh, true);
    return baseLock.write(*all);
}

QStringList CRecordSyncState::changedHere() const
{
    const QSharedPointer<CHIntent> record = CRecordFile::read(m_record);
    if (!record)
        return QStringList();
    const QSharedPointer<CHIntent> kept = base();
    QStringList changed;
    for (const QString& name : record->getMemberList())
    {
        if (!isBookkeeping(name) && (!kept || !sameValue(*record, *kept, name)))
            changed << name;
    }
    return changed;
}

QStringList CRecordSyncState::changedThere(const CHIntent& page, const QStringList& members) const
{
    const QSharedPointer<CHIntent> kept = base();
    if (!kept)
        return members;
    QStringList changed;
    for (const QString& name : members)
    {
        // A member the page lacks was lost there, not written.
        if (page.hasMember(name) && !sameValue(page, *kept, name))
            changed << name;
    }
    return changed;
}
