// CJSONInterface: whole namespace pages written into and read from the records.

#include "jsonInterface.h"
#include "jsonInterface_p.h"
#include "pagerepair.h"
#include "refusalreport.h"
#include "recordsyncstate.h"

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "pnvdata.h"
#include "recordfile.h"
#include "recordmemberorder.h"
#include "settingsmembers.h"
#include "settingvaluerules.h"
#include "wyndata.h"

#include <exception>

#undef WYN_LOG_SOURCE
// Placed below the includes so that it overrides a log source from a header and keeps one log name
// for all source files of the class.
#define WYN_LOG_SOURCE "jsonInterface.cpp"

using namespace jsoninterface;

namespace
{

// A whole page sets every member of its record, in the record's file order
// and by the kind the record's defaults give it (text where they give none);
// a nested object is taken whole when the page has one. The bookkeeping
// members stay the store's own.
void copyPageMembers(CHIntent& record, const CHIntent& page, const CHIntent& defaults)
{
    bool ok = false;
    // The order table is looked up by the name of the defaults object, so defaults must carry the
    // record's own name. A page member that the table doesn't list is not taken over.
    for (const QString& name : CRecordMemberOrder::lookup(defaults.getName()))
    {
        // These members describe the store's relation to the controller. Copied from a page, they
        // would replace what setPage and the sync state keep there.
        if (CRecordSyncState::isBookkeeping(name))
            continue;
        // The kind comes from the defaults and not from the page, so a page can't change the type
        // a member is stored with.
        const int t = defaults.hasMember(name) ? defaults.type(name) : int(QMetaType::QString);
        if (t == CHIntent::m_hsharedptr_id)
        {
            const QSharedPointer<CHIntent> child = page.gh(name, ok);
            // An absent nested object leaves the stored one in place. Plain members behave
            // differently: one the page lacks overwrites the stored value with false, 0 or empty
            // text.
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

// The agent's own state in the main page (which other controller clients can
// write) is taken only when it passes its rule; otherwise the record keeps its
// value, or gets the initial one when that fails too.
void keepRuledMembers(CHIntent& record, const CHIntent& before, const CHIntent& defaults)
{
    // Pairs a member with its test. The lambdas in the table capture nothing, so they convert to
    // plain function pointers and the table can be static.
    struct Rule
    {
        const char* name;
        bool (*passes)(const CHIntent&, const QString&);
    };
    static const Rule rules[] = {
        {"WYNCompName",
         [](const CHIntent& o, const QString& n)
         {
             bool ok = false;
             return CSettingValueRules::wynComponentName(o.gs(n, ok));
         }},
        {"SelfUpdateStatus",
         [](const CHIntent& o, const QString& n)
         {
             bool ok = false;
             return CSettingValueRules::selfUpdateStatus(o.gs(n, ok));
         }},
        {"Verify",
         [](const CHIntent& o, const QString& n)
         {
             bool ok = false;
             return CSettingValueRules::verify(o.gs(n, ok));
         }},
        {"CVNTARQPID",
         [](const CHIntent& o, const QString& n)
         {
             bool ok = false;
             // Read through the long long accessor, unlike the whole numbers copied elsewhere
             // through gi, so the rule judges the value before any narrowing to int.
             return CSettingValueRules::processId(o.gll(n, ok));
         }},
    };
    QList<QPair<QString, QString>> refusals;
    for (const Rule& rule : rules)
    {
        const QString name = QLatin1String(rule.name);
        // Runs on the record after the page has been copied in, so a value that passes here is
        // already in place and needs no further step.
        if (!record.hasMember(name) || rule.passes(record, name))
            continue;
        // The message has to be built before copyMember below, since afterwards the record no
        // longer holds the refused value that the text shows.
        refusals.append(
            {name, QStringLiteral("The value %1 of %2 is refused; the stored or initial value is kept")
                       .arg(CPageRepair::shown(record, name), name)});
        // Suppose the page brings a Verify that fails: a stored Verify that passes is put back,
        // and if that one fails as well or is absent, the initial value is used. The stored value
        // is tested again because it may predate this check.
        const CHIntent& source = before.hasMember(name) && rule.passes(before, name) ? before : defaults;
        CHIntent::copyMember(record, source, name);
    }
    // Said once while it lasts, as every refusal of a page's value.
    CRefusalReport::say(QStringLiteral("CVNWYN state"), refusals);
}

} // namespace

// Decides whether a page may overwrite the record. A null etag passes at once; an etag that is
// empty but not null is still held to the synced test.
CJSONInterface::GateResult CJSONInterface::writeGate(bool recordSynced, const QString& etag)
{
    // A record that holds a change the controller lacks must not be
    // overwritten by a controller page; the facade pushes it first. Whether
    // it does is its sync state's to say (the owed list, not the bare mark).
    if (etag.isNull() || recordSynced)
        return GatePassed;
    WYN_ERROR(QStringLiteral("The ETAG and %1 flags are not matching, invalidate the current write "
                             "operation and wait for sync")
                  .arg(QLatin1String(CRecordSyncState::MarkMember)));
    return GateRefused;
}

// Updates a nested object field by field, so members outside the row's fields stay as stored. The
// member must have a nested row, meaning it is an object with known fields in the settings
// defaults, because the row is used without a test.
bool CJSONInterface::mergeChild(const QSharedPointer<CHIntent>& record, const QString& member,
                                const CHIntent& source, const QString& nullMessage)
{
    bool ok = false;
    QSharedPointer<CHIntent> target = record->gh(member, ok);
    if (!target)
    {
        WYN_INFO(nullMessage);
        // With no stored object the merge starts from an empty one, which then holds only the
        // row's fields.
        target = QSharedPointer<CHIntent>(new CHIntent(member));
    }
    // Every field of the row is written, so one the source lacks replaces the stored value with
    // its kind's absent value.
    copyFields(source, *target, nestedRow(member)->fields);
    return record->amm(member, target, true);
}

void CJSONInterface::copyChildFields(const QSharedPointer<CHIntent>& record, const CHIntent& page,
                                     const QString& member, const QString& nullMessage)
{
    bool ok = false;
    const QSharedPointer<CHIntent> source = page.gh(member, ok);
    // A page that doesn't carry the object leaves the record's own untouched, and nothing is
    // logged.
    if (source)
        mergeChild(record, member, *source, nullMessage);
}

// The frame the page setters share: lock, gate, validity check, read, apply, etag and mark, then
// one write. The callers supply only the check and the copying. Returns 0 on success,
// RC_LOCAL_CHANGE_NOT_ON_CONTROLLER when the gate refuses, and 1 for other failures.
template <typename Check, typename Apply>
RetCode CJSONInterface::setPage(const QString& recordName, const QString& etag, bool synced, Check valid,
                                const QString& invalidMessage, Apply apply)
{
    initialize(recordName);
    CRecordFileLock lock(recordName);
    if (!lockedOrLog(lock, recordName))
        return 1;
    // Read once under the lock: the gate and the stored record's mark follow it.
    const CRecordSyncState sync(recordName);
    const CRecordSyncState::State before = sync.state();
    // The gate comes before the validity check, so an invalid page for a record that still owes a
    // change gets the gate's code, which tells the caller to push first.
    if (writeGate(before.owed == CRecordSyncState::Owed::Nothing, etag) == GateRefused)
        return RC_LOCAL_CHANGE_NOT_ON_CONTROLLER;
    if (!valid())
    {
        WYN_ERROR(invalidMessage);
        return 1;
    }
    const QSharedPointer<CHIntent> record = readRecordFile(lock);
    if (!record)
        return 1;
    // The callback edits the record in memory while the lock is held. It can't report a failure,
    // so whatever it leaves there is what gets written.
    apply(record);
    // Set after the callback so that the caller's etag is the one that remains. An empty etag
    // passes through without touching the stored one.
    if (!etag.isEmpty())
        record->amm(QString::fromLatin1(CRecordSyncState::EtagMember), etag);
    // Takes the state read before the edits, together with the edited record, and must come before
    // the write so that data and mark land in the file at once.
    sync.markStored(*record, before, synced);
    return writeRecordFile(lock, *record) ? 0 : 1;
}

RetCode CJSONInterface::setCVNToolsNS(CCVNToolsNS page, QString etag, bool synced)
{
    // Built once and shared by later calls; it is only read, for member kinds and initial values.
    static const CWYNData defaults;
    return setPage(
        MainRecord, etag, synced, [&] { return page.isValid(); },
        QStringLiteral("Setting data to WYN failed as data is not valid"),
        [&](const QSharedPointer<CHIntent>& record)
        {
            // A copy is needed because copyPageMembers changes the record in place. Without it,
            // keepRuledMembers would have no earlier value to fall back on.
            const CHIntent before = *record;
            copyPageMembers(*record, page, defaults);
            keepRuledMembers(*record, before, defaults);
        });
}

// Unlike the main page, which sets the whole record, this one is driven by the settings table, and
// members outside it keep their stored values.
RetCode CJSONInterface::setCVNToolsSettingsNS(CCVNToolsSettingsNS page, QString etag, bool synced)
{
    return setPage(
        SettingsRecord, etag, synced, [&] { return page.isValid(); },
        QStringLiteral("Setting data to WYN settings failed as data is not valid"),
        [&](const QSharedPointer<CHIntent>& record)
        {
            // The members the table copies in, each by its kind; the record keeps the others.
            for (const CSettingsMember& member : CSettingsMember::table(CSettingsMember::SettingsPage))
            {
                // Listed members that are not marked as copied belong to the table but keep the
                // record's value when a page arrives.
                if (!member.copied)
                    continue;
                const QString name = member.memberName();
                bool ok = false;
                // Text, Truth and Whole write a value even if the page lacks the member, whereas
                // Child leaves the record's object alone in that case.
                switch (member.kind)
                {
                case CSettingsMember::Text:
                    copyText(*record, page, name);
                    break;
                case CSettingsMember::Truth:
                    copyBool(*record, page, name);
                    break;
                case CSettingsMember::Whole:
                    copyWhole(*record, page, name);
                    break;
                case CSettingsMember::Child:
                    // Merged by field instead of replaced, so what the stored object holds beyond
                    // the known fields survives. The note is logged when the record has no such
                    // object yet.
                    copyChildFields(record, page, name, QLatin1String(member.missingNote));
                    break;
                case CSettingsMember::List:
                    // Goes through setChildList because an empty stored array may have come back
                    // as a text list, which would refuse the page's objects.
                    setChildList(record, name, page.ghl(name, ok));
                    break;
                }
            }
        });
}

RetCode CJSONInterface::setOperatingSystemSettingsNS(COperatingSystemSettingsNS& page, QString etag,
                                                     bool synced)
{
    static const CPNVData defaults;
    // The presence of BaselineUri is the whole validity test here, and no member is put through
    // value rules afterwards as happens for the main page.
    return setPage(
        ManagerRecord, etag, synced, [&] { return page.hasMember(QStringLiteral("BaselineUri")); },
        QStringLiteral("Setting data to PNV failed as data is not valid"),
        [&](const QSharedPointer<CHIntent>& record) { copyPageMembers(*record, page, defaults); });
}

// Replaces the stored inventory with the page instead of merging the two, so members the page
// lacks are gone afterwards. There is no etag, gate or sync mark on this path.
RetCode CJSONInterface::setCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS page)
{
    // The page is turned into text before the lock is taken, which keeps that work out of the
    // locked stretch.
    const QString text = page.toJsonFromHIntent();
    initialize(InventoryRecord);
    CRecordFileLock lock(InventoryRecord);
    if (!lockedOrLog(lock, InventoryRecord))
        return 1;
    QSharedPointer<CHIntent> inventory;
    try
    {
        // Reading the text back yields an object of its own, independent of the caller's page, and
        // that is what gets written.
        inventory = CHIntent::toHIntentFromJson(text);
    }
    catch (const std::exception&)
    {
        inventory.clear();
    }
    // Reached after a parse error as well as after a null result. Both end in an object without
    // members, so the write below still has something to store.
    if (!inventory)
        inventory = QSharedPointer<CHIntent>(new CHIntent(QStringLiteral("anonymous")));
    return writeOrLog(lock, *inventory) ? 0 : 1;
}

RetCode CJSONInterface::getCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page)
{
    initialize(InventoryRecord);
    const QSharedPointer<CHIntent> record = readRecordFile(InventoryRecord);
    // ComponentInventory decides whether there is an inventory at all. Without it the page is left
    // untouched and the result is 1.
    if (!record || !record->hasMember(QStringLiteral("ComponentInventory")))
        return 1;
    bool ok = false;
    for (const char* name : {"FailedDependencyComponents", "ComponentInventory"})
    {
        const QString member = QString::fromLatin1(name);
        // The two lists are read as lists of objects whatever the record says about their kind, so
        // the page holds them in the form its users expect.
        page.amm(member, record->ghl(member, ok), true);
    }
    for (const char* name : {"IsInstallerSuccess", "hasFailedDependency", "HasOmittedComponents"})
        copyBool(page, *record, QString::fromLatin1(name));
    copyText(page, *record, QStringLiteral("NodeStatus"));
    copyBool(page, *record, QStringLiteral("RebootRequiredAfterDeploy"));
    // These are the names copied with a fixed kind, and the list has to match those copies. A name
    // added here without a copy would be lost to the page, and one left out would be copied again
    // below with its stored kind.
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
        // Members not listed keep the kind the record gives them, as they are copied without
        // conversion.
        if (!typed.contains(name))
            CHIntent::copyMember(page, *record, name);
    }
    return 0;
}

// On failure the target keeps its earlier contents and only the log tells of it, so a caller that
// must know should pass an empty object and look at what it holds afterwards.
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

// Gives an empty result both when the record can't be read and when neither type member has a
// value.
QString CJSONInterface::getCVNWYNProviderType()
{
    const QSharedPointer<CHIntent> record = readRecordFile(MainRecord);
    if (!record)
        return QString();
    bool ok = false;
    // Presence decides, not content: if the first member exists its value is returned even when
    // empty, and the second is consulted only when the first is absent.
    if (record->hasMember(ODATA_TYPE))
        return record->gs(ODATA_TYPE, ok);
    return record->gs(TYPE_TAG, ok);
}

RetCode CJSONInterface::clearCVNToolsSystemInventoryNS()
{
    unInitialize(InventoryRecord);
    return 1;
}
