#include "recordsyncstate.h"

#include "recordnames.h"
#include "baselineuricredentials.h"
#include "global.h"
#include "jsonInterface.h"
#include "logger.h"
#include "pendingmembers.h"
#include "recordfile.h"
#include "recordmemberorder.h"
#include "secretmask.h"
#include "wyndata.h"
#include "wynsettingsdata.h"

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

const QString WriteSyncedMember = QString::fromLatin1(CRecordSyncState::MarkMember);
const QString BaseName = QString::fromLatin1(CRecordSyncState::BaseRecordName);

const QString SettingsRecordName = RecordName::Settings;

// The object members whose fields are units of their own: each field is a
// setting an administrator or another client writes on its own.
const char* const FieldedMembers[] = {"RebootOptions", "InstallationOptions", "OptionalComponents"};

bool isFielded(const QString& member)
{
    for (const char* name : FieldedMembers)
    {
        if (member == QLatin1String(name))
            return true;
    }
    return false;
}

// A unit's name split into its member and (for a field) the field.
QString memberOf(const QString& unit)
{
    return unit.section(QLatin1Char('/'), 0, 0);
}

QString fieldOf(const QString& unit)
{
    return unit.contains(QLatin1Char('/')) ? unit.section(QLatin1Char('/'), 1) : QString();
}

// A member's or field's value as JSON; undefined when the holder lacks it. A
// list of unit values holds a field under the unit's own name.
QJsonValue jsonOf(const CHIntent& holder, const QString& name)
{
    const QString field = fieldOf(name);
    if (!field.isEmpty() && !holder.hasMember(name))
    {
        const QJsonValue parent = jsonOf(holder, memberOf(name));
        return parent.isObject() && parent.toObject().contains(field) ? parent.toObject().value(field)
                                                                      : QJsonValue(QJsonValue::Undefined);
    }
    if (!holder.hasMember(name))
        return QJsonValue(QJsonValue::Undefined);
    CHIntent one;
    CHIntent::copyMember(one, holder, name);
    const QJsonObject object = QJsonDocument::fromJson(one.toJsonFromHIntent().toUtf8()).object();
    return object.contains(name) ? object.value(name) : QJsonValue(QJsonValue::Undefined);
}

// How a unit's values compare: by the type its record's initial values give
// it; a member none of them has, by the JSON forms at hand.
enum class Kind
{
    Text,
    Truth,
    Number,
    Unknown,
};

Kind kindOf(const QString& unit)
{
    // Made on first use (never while other files' statics are made).
    static const CWYNSettingsData settings;
    static const CWYNData main;
    for (const CHIntent* defaults :
         {static_cast<const CHIntent*>(&settings), static_cast<const CHIntent*>(&main)})
    {
        const CHIntent* holder = defaults;
        QSharedPointer<CHIntent> child;
        QString name = unit;
        if (!fieldOf(unit).isEmpty())
        {
            bool ok = false;
            child = defaults->hasMember(memberOf(unit)) ? defaults->gh(memberOf(unit), ok)
                                                        : QSharedPointer<CHIntent>();
            if (!child)
                continue;
            holder = child.data();
            name = fieldOf(unit);
        }
        if (!holder->hasMember(name))
            continue;
        switch (holder->type(name))
        {
        case QMetaType::Bool:
            return Kind::Truth;
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Double:
            return Kind::Number;
        case QMetaType::QString:
            return Kind::Text;
        default:
            return Kind::Unknown;
        }
    }
    return Kind::Unknown;
}

QString numberText(double n)
{
    return QString::number(n, 'g', 17);
}

// A truth value as the controller may spell it; empty when it is none.
QString truthOf(const QJsonValue& value)
{
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    const QString text = value.toString();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("true");
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("false");
    return QString();
}

// A number as the controller may spell it; empty when it is none.
QString numberOf(const QJsonValue& value)
{
    if (value.isDouble())
        return numberText(value.toDouble());
    bool number = false;
    const double n = value.toString().trimmed().toDouble(&number);
    return value.isString() && number ? numberText(n) : QString();
}

// A scalar's own text: a text as it is, a truth value or a number in its one spelling.
QString textOf(const QJsonValue& value)
{
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble())
        return numberText(value.toDouble());
    if (value.isNull() || value.isUndefined())
        return QString();
    return value.toString();
}

bool sameScalar(const QJsonValue& a, const QJsonValue& b, Kind kind)
{
    if (kind == Kind::Unknown)
    {
        // Two texts are two texts; a text beside a truth value or a number
        // is read as the other side's kind.
        if (a.isString() && b.isString())
            return a.toString() == b.toString();
        kind = a.isBool() || b.isBool()       ? Kind::Truth
               : a.isDouble() || b.isDouble() ? Kind::Number
                                              : Kind::Text;
    }
    if (kind == Kind::Truth)
    {
        const QString x = truthOf(a);
        const QString y = truthOf(b);
        if (!x.isEmpty() && !y.isEmpty())
            return x == y;
    }
    else if (kind == Kind::Number)
    {
        const QString x = numberOf(a);
        const QString y = numberOf(b);
        if (!x.isEmpty() && !y.isEmpty())
            return x == y;
    }
    return textOf(a) == textOf(b);
}

// path: the unit's name, so that an object's fields compare by their own types.
bool sameJson(const QJsonValue& a, const QJsonValue& b, const QString& path)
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
            if (!y.contains(it.key()) ||
                !sameJson(it.value(), y.value(it.key()), path + QLatin1Char('/') + it.key()))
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
            if (!sameJson(x[i], y[i], QString()))
                return false;
        }
        return true;
    }
    if (a.isUndefined() || b.isUndefined())
        return a.isUndefined() && b.isUndefined();
    return sameScalar(a, b, path.isEmpty() ? Kind::Unknown : kindOf(path));
}

// A scalar copied under another name (a field to or from its unit's flat key).
void copyScalar(CHIntent& target, const QString& to, const CHIntent& source, const QString& from)
{
    const int t = source.type(from);
    target.removeMember(to);
    bool ok = false;
    if (t == QMetaType::Bool)
        target.amm(to, source.gb(from, ok));
    else if (t == QMetaType::Int)
        target.amm(to, source.gi(from, ok));
    else if (t == QMetaType::LongLong)
        target.amm(to, source.gll(from, ok));
    else if (t == QMetaType::Double)
        target.amm(to, source.gd(from, ok));
    else if (t != 0)
        target.amm(to, source.gs(from, ok));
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
        return !record->hasMember(QString::fromLatin1(CRecordSyncState::EtagMember));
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
    return member == QLatin1String(EtagMember) || member == QLatin1String(MarkMember);
}

void CRecordSyncState::dropBookkeeping(CHIntent& page)
{
    page.removeMember(QString::fromLatin1(EtagMember));
    page.removeMember(QString::fromLatin1(MarkMember));
}

QStringList CRecordSyncState::bookkeepingMembers()
{
    return {QString::fromLatin1(EtagMember), QString::fromLatin1(MarkMember)};
}

void CRecordSyncState::addInitialBookkeeping(CHIntent& record)
{
    record.amm(QString::fromLatin1(EtagMember), QStringLiteral(""));
    record.amm(QString::fromLatin1(MarkMember), true);
}

bool CRecordSyncState::keepsOwedList(const QString& record)
{
    return record == RecordName::Main || record == SettingsRecordName;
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
    return sameJson(jsonOf(a, name), jsonOf(b, name), name);
}

QStringList CRecordSyncState::unitsOf(const CHIntent& holder)
{
    QStringList units;
    for (const QString& name : holder.getMemberList())
    {
        if (isBookkeeping(name))
            continue;
        bool ok = false;
        const QSharedPointer<CHIntent> child =
            isFielded(name) && holder.type(name) == CHIntent::m_hsharedptr_id ? holder.gh(name, ok)
                                                                              : QSharedPointer<CHIntent>();
        if (!child)
        {
            units << name;
            continue;
        }
        for (const QString& field : child->getMemberList())
            units << name + QLatin1Char('/') + field;
    }
    return units;
}

bool CRecordSyncState::holds(const CHIntent& holder, const QString& unit)
{
    return !jsonOf(holder, unit).isUndefined();
}

QString CRecordSyncState::shown(const CHIntent& holder, const QString& unit)
{
    const QJsonValue value = jsonOf(holder, unit);
    if (value.isUndefined())
        return QStringLiteral("(none)");
    const QString text =
        value.isObject() || value.isArray()
            ? QString::fromUtf8(QJsonDocument::fromVariant(value.toVariant()).toJson(QJsonDocument::Compact))
            : textOf(value);
    return CLogger::escapeControls(CSecretMask::maskUriUserInfo(text));
}

QStringList CRecordSyncState::changedUnits(const CHIntent& page, const CHIntent& start)
{
    QStringList changed;
    for (const QString& unit : unitsOf(page))
    {
        if (jsonOf(start, unit).isUndefined() || !sameValue(page, start, unit))
            changed << unit;
    }
    // A field that left an object the page holds changed too.
    for (const QString& unit : unitsOf(start))
    {
        if (!fieldOf(unit).isEmpty() && jsonOf(page, memberOf(unit)).isObject() &&
            jsonOf(page, unit).isUndefined() && !changed.contains(unit))
            changed << unit;
    }
    return changed;
}

bool CRecordSyncState::fielded(const QString& member)
{
    return isFielded(member);
}

void CRecordSyncState::completeObjects(CHIntent& holder)
{
    static const CWYNSettingsData settings;
    for (const char* name : FieldedMembers)
    {
        const QString member = QLatin1String(name);
        bool ok = false;
        const QSharedPointer<CHIntent> child =
            holder.hasMember(member) && holder.type(member) == CHIntent::m_hsharedptr_id
                ? holder.gh(member, ok)
                : QSharedPointer<CHIntent>();
        const QSharedPointer<CHIntent> defaults =
            settings.hasMember(member) ? settings.gh(member, ok) : QSharedPointer<CHIntent>();
        if (!child || !defaults)
            continue;
        bool added = false;
        // The fields in their record-file order (the defaults also hold the
        // active record's own members).
        for (const QString& field : CRecordMemberOrder::lookup(member))
        {
            if (child->hasMember(field) || !defaults->hasMember(field))
                continue;
            const int t = defaults->type(field);
            if (t == QMetaType::Bool)
                child->amm(field, false);
            else if (t == QMetaType::Int || t == QMetaType::LongLong)
                child->amm(field, 0);
            else if (t == QMetaType::Double)
                child->amm(field, 0.0);
            else
                child->amm(field, QString());
            added = true;
        }
        if (added)
            holder.amm(member, child, true);
    }
}

void CRecordSyncState::copyUnit(CHIntent& target, const CHIntent& source, const QString& unit, bool flat)
{
    const QString field = fieldOf(unit);
    if (field.isEmpty())
    {
        CHIntent::copyMember(target, source, unit);
        return;
    }
    // Where the source holds the field: under the unit's name, or in its object.
    const CHIntent* from = &source;
    QString fromName = unit;
    QSharedPointer<CHIntent> sourceChild;
    if (!source.hasMember(unit))
    {
        bool ok = false;
        sourceChild =
            source.hasMember(memberOf(unit)) ? source.gh(memberOf(unit), ok) : QSharedPointer<CHIntent>();
        from = sourceChild.data();
        fromName = field;
    }
    const bool has = from && from->hasMember(fromName);
    if (flat)
    {
        if (has)
            copyScalar(target, unit, *from, fromName);
        else
            target.removeMember(unit);
        return;
    }
    bool ok = false;
    QSharedPointer<CHIntent> child =
        target.hasMember(memberOf(unit)) ? target.gh(memberOf(unit), ok) : QSharedPointer<CHIntent>();
    if (!child)
    {
        if (!has)
            return;
        child = QSharedPointer<CHIntent>(new CHIntent(memberOf(unit)));
    }
    // A field of the same kind is changed where it stands, so the order stays.
    if (has && child->hasMember(field) && child->type(field) == from->type(fromName))
    {
        CHIntent one;
        copyScalar(one, field, *from, fromName);
        CHIntent::copyMember(*child, one, field);
    }
    else if (has)
        copyScalar(*child, field, *from, fromName);
    else
        child->removeMember(field);
    target.amm(memberOf(unit), child, true);
}

CHIntent CRecordSyncState::nested(const CHIntent& flat)
{
    CHIntent page;
    for (const QString& unit : flat.getMemberList())
        copyUnit(page, flat, unit, false);
    return page;
}

CRecordSyncState::AfterConflict CRecordSyncState::afterConflict(bool ownChange, bool changedThere,
                                                                bool pageHoldsOwed)
{
    if (ownChange || !changedThere)
        return AfterConflict::SendAgain;
    return pageHoldsOwed ? AfterConflict::AlreadyThere : AfterConflict::GiveWay;
}

CRecordSyncState::Answer CRecordSyncState::answerOf(int result)
{
    switch (result)
    {
    case 0:
        return Answer::Taken;
    case RC_REST_PRECONDITION_FAILED:
        return Answer::Conflict;
    // The controller read the value and would not take it (400, 415): sent
    // again, it is refused again.
    case RC_REST_BAD_REQUEST:
    case RC_REST_UNSUPPORTED_MEDIA_TYPE:
        return Answer::Refused;
    default:
        return Answer::Outage;
    }
}

bool CRecordSyncState::keptByTheRecord(const QString& record, const QString& member)
{
    return record == SettingsRecordName &&
           (member == QLatin1String("IgnoreWarnings") || member == QLatin1String("AdditionalMessageIDs"));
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
    QStringList intoRecord;
    for (const QString& name : sent.getMemberList())
    {
        // What is owed of the member now: the value listed, else (an earlier
        // version's list) the record's; a member not listed has nothing owed.
        const CHIntent& owed = now.values.hasMember(name) ? now.values : *record;
        const bool listed = now.members.contains(name);
        if (!listed || jsonOf(owed, name).isUndefined() || sameValue(owed, sent, name))
        {
            done << name;
            if (!keptThere.contains(name))
            {
                taken << name;
                // A process cut short between its list and its record (or a
                // member a page copied in leaves to the record) left the
                // record without the value now delivered: the record takes
                // it first, or it would keep the older value for good.
                // (The baseline's credentials are stored as a token, never as sent.)
                if (listed && name != QLatin1String("UriBaseline") && !sameValue(*record, sent, name))
                    intoRecord << name;
            }
        }
        else
            newer << name;
    }
    if (!newer.isEmpty())
        WYN_INFO(QStringLiteral("%1 of %2 changed again while it was sent; the newer value stays owed")
                     .arg(newer.join(QStringLiteral(", ")), m_record));
    if (!intoRecord.isEmpty())
    {
        for (const QString& name : intoRecord)
            copyUnit(*record, sent, name, false);
        if (!CJSONInterface::writeRecordFile(lock, *record))
        {
            WYN_ERROR(QStringLiteral("The record %1 could not take %2 as delivered")
                          .arg(m_record, intoRecord.join(QStringLiteral(", "))));
            return false;
        }
    }
    if (!CPendingMembers::remove(m_record, done))
        return false;
    // A base that fails to follow only makes a later push without the list
    // keep more of the controller's values.
    (void)baseTakes(sent, taken);
    const CPendingMembers::List left = CPendingMembers::read(m_record);
    return left.status != CPendingMembers::Status::Read || !left.members.isEmpty() || writeMark(true);
}

bool CRecordSyncState::withdraw(const CHIntent& owed, bool wasSynced)
{
    CRecordFileLock lock(m_record);
    const State now = state();
    if (now.owed != Owed::Members)
        return now.owed == Owed::Unknown;
    QStringList back;
    for (const QString& name : owed.getMemberList())
    {
        if (now.members.contains(name) && now.values.hasMember(name) && sameValue(now.values, owed, name))
            back << name;
    }
    if (!CPendingMembers::remove(m_record, back))
        return false;
    const CPendingMembers::List left = CPendingMembers::read(m_record);
    if (wasSynced && left.status == CPendingMembers::Status::Read && left.members.isEmpty())
        return writeMark(true);
    return true;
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
        copyUnit(*kept, *record, name, false);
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
            CHIntent::copyMember(*fresh, *record, name);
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
    for (const QString& name : unitsOf(*record))
    {
        if (!kept || !sameValue(*record, *kept, name))
            changed << name;
    }
    return changed;
}

QStringList CRecordSyncState::changedThere(const CHIntent& page, const QStringList& members) const
{
    return changedThere(base().data(), page, members);
}

QStringList CRecordSyncState::changedThere(const CHIntent* kept, const CHIntent& page,
                                           const QStringList& members)
{
    if (!kept)
        return members;
    QStringList changed;
    for (const QString& name : members)
    {
        // A member the page lacks was lost there, not written.
        if (!jsonOf(page, name).isUndefined() && !sameValue(page, *kept, name))
            changed << name;
    }
    return changed;
}

bool CRecordSyncState::forget()
{
    bool ok = !keepsOwedList(m_record) || CPendingMembers::clear(m_record);
    // A file left holding no record's entry goes too.
    auto dropEmpty = [](const QString& name)
    {
        CRecordFileLock lock(name);
        const QSharedPointer<CHIntent> all = lock.isLocked() ? lock.read() : QSharedPointer<CHIntent>();
        return !all || !all->getMemberList().isEmpty() || CHIntent::deleteJsonFile(name);
    };
    ok = dropEmpty(QString::fromLatin1(CPendingMembers::RecordName)) && ok;
    {
        CRecordFileLock lock(BaseName);
        if (!lock.isLocked())
            return false;
        const QSharedPointer<CHIntent> all = lock.read();
        if (all && all->hasMember(m_record))
        {
            all->removeMember(m_record);
            ok = lock.write(*all) && ok;
        }
    }
    ok = dropEmpty(BaseName) && ok;
    const QString prefix = m_record + QLatin1Char('/');
    for (auto it = said().begin(); it != said().end();)
        it = it->startsWith(prefix) ? said().erase(it) : std::next(it);
    return ok;
}

namespace
{
const QString NotesName = QString::fromLatin1(CRecordSyncState::NotesRecordName);
const QString NotesMember = QStringLiteral("Notes");
} // namespace

bool CRecordSyncState::addNote(const QString& text)
{
    CRecordFileLock lock(NotesName);
    if (!lock.isLocked())
        return false;
    QSharedPointer<CHIntent> notes = lock.read();
    if (!notes)
        notes = QSharedPointer<CHIntent>(new CHIntent(NotesName));
    bool ok = false;
    QStringList list = notes->hasMember(NotesMember) ? notes->gsl(NotesMember, ok) : QStringList();
    if (list.contains(text))
        return true;
    list << text;
    notes->amm(NotesMember, list);
    if (lock.write(*notes))
        return true;
    WYN_ERROR(QStringLiteral("Unable to keep the note for the next command in %1")
                  .arg(CRecordFile::path(NotesName)));
    return false;
}

QStringList CRecordSyncState::takeNotes()
{
    if (!QFileInfo::exists(CRecordFile::path(NotesName)))
        return QStringList();
    CRecordFileLock lock(NotesName);
    if (!lock.isLocked())
        return QStringList();
    const QSharedPointer<CHIntent> notes = lock.read();
    bool ok = false;
    const QStringList list =
        notes && notes->hasMember(NotesMember) ? notes->gsl(NotesMember, ok) : QStringList();
    if (list.isEmpty())
        return list;
    CHIntent empty(NotesName);
    empty.amm(NotesMember, QStringList());
    // A note that cannot be cleared is said again by the next command rather than lost.
    if (!lock.write(empty))
        WYN_WARN(QStringLiteral("Unable to clear the notes in %1").arg(CRecordFile::path(NotesName)));
    return list;
}
