/*
 * Works out which owed units of a record a push sends, with which values, and shrinks that set as
 * the controller answers. The constructor fills m_pending and m_members; afterConflict and
 * afterRefusal then move units out of them into m_keptOwed, which done and refusalNotes read.
 * Whoever changes m_pending must bring m_members in line, as both functions do at their end. The
 * static functions use none of this state: they compare pages and records through CRecordSyncState
 * and hand back unit names or flat values.
 */
#include "syncrule.h"

#include "recordnames.h"

// The writer's page is copied, so the pointer need not outlive the call; m_hasWriter keeps a null
// writer distinct from an empty page.
CSyncRule::CSyncRule(const CRecordSyncState::State& state, const CHIntent& record, const CHIntent* writer,
                     const QStringList& changedHere, const QStringList& own)
    : m_state(state), m_record(record), m_writer(writer ? *writer : CHIntent()),
      m_hasWriter(writer != nullptr), m_own(own), m_listed(state.owed == CRecordSyncState::Owed::Members)
{
    // The listed units go with the values owed. Without the list, what
    // changed here since the last sync goes.
    m_pending = m_listed ? state.members : changedHere;
    m_members = collect(m_pending);
}

CHIntent CSyncRule::collect(const QStringList& units) const
{
    CHIntent members;
    for (const QString& name : units)
    {
        // The first source that holds the unit wins. With 30 in the owed values, 20 in the
        // writer's page and 10 in the record, 30 goes; without the owed value, 20 does.
        const CHIntent& from = m_state.values.hasMember(name)                           ? m_state.values
                               : m_hasWriter && CRecordSyncState::holds(m_writer, name) ? m_writer
                                                                                        : m_record;
        CRecordSyncState::copyUnit(members, from, name, true);
    }
    return members;
}

CHIntent CSyncRule::alone(const QString& unit) const
{
    CHIntent one;
    CRecordSyncState::copyUnit(one, m_members, unit, true);
    return one;
}

QStringList CSyncRule::afterConflict(const CHIntent& page, const CHIntent* base)
{
    QStringList notes;
    // The loop runs over a copy of the list because units are removed from m_pending inside it.
    for (const QString& name : QStringList(m_pending))
    {
        const CRecordSyncState::AfterConflict after = CRecordSyncState::afterConflict(
            m_own.contains(name), !CRecordSyncState::changedThere(base, page, {name}).isEmpty(),
            CRecordSyncState::sameValue(page, m_members, name));
        if (after == CRecordSyncState::AfterConflict::SendAgain)
            continue;
        m_pending.removeAll(name);
        // The value is saved before m_members is rebuilt below, since the rebuild covers only the
        // units still pending. With A and B pending and A giving way, A ends up in m_keptOwed and
        // m_members is collected for B alone.
        CRecordSyncState::copyUnit(m_keptOwed, m_members, name, true);
        // A unit that is already there leaves the list as well, but without a note.
        if (after == CRecordSyncState::AfterConflict::GiveWay)
            notes << QStringLiteral("%1: the change to %2 that was kept here to be sent again gave "
                                    "way to %3, which another controller client wrote since; %3 "
                                    "is kept on the controller and here")
                         .arg(name, CRecordSyncState::shown(m_members, name),
                              CRecordSyncState::shown(page, name));
    }
    m_members = collect(m_pending);
    return notes;
}

// A pending unit named in neither list drops out of m_pending without reaching m_keptOwed, so
// done() does not count it as delivered.
void CSyncRule::afterRefusal(const QStringList& taken, const QStringList& refused)
{
    m_refused << refused;
    for (const QString& name : refused)
        CRecordSyncState::copyUnit(m_keptOwed, m_members, name, true);
    // Built apart from m_members, which both loops still read from.
    CHIntent sent;
    for (const QString& name : taken)
        CRecordSyncState::copyUnit(sent, m_members, name, true);
    m_members = sent;
    m_pending = taken;
}

QStringList CSyncRule::refusalNotes() const
{
    QStringList notes;
    // The refused value comes from m_keptOwed, as afterRefusal has already cut it out of
    // m_members.
    for (const QString& name : m_refused)
        notes << QStringLiteral("The controller refused %1 %2: it is not sent again, and the record "
                                "takes the controller's value")
                     .arg(name, CRecordSyncState::shown(m_keptOwed, name));
    return notes;
}

CHIntent CSyncRule::done() const
{
    CHIntent done(m_members);
    for (const QString& name : m_keptOwed.getMemberList())
        CRecordSyncState::copyUnit(done, m_keptOwed, name, true);
    return done;
}

QStringList CSyncRule::ownChanges(const CHIntent& page, const CHIntent* start, const CHIntent& controller,
                                  const QStringList& set)
{
    QStringList changed =
        start ? CRecordSyncState::changedUnits(page, *start) : CRecordSyncState::unitsOf(page);
    // Against an empty copy every unit would look lacking, and the whole page would become owed.
    if (controller.getMemberList().isEmpty())
        return changed;
    for (const QString& name : CRecordSyncState::unitsOf(page))
    {
        const bool lacking = !CRecordSyncState::holds(controller, name);
        // If start and page both hold 5 and the controller holds 10, the unit is added only when
        // set names it; if the controller lacks it, it is added either way.
        if ((lacking || (set.contains(name) && !CRecordSyncState::sameValue(controller, page, name))) &&
            !changed.contains(name))
            changed << name;
    }
    return changed;
}

CHIntent CSyncRule::objectChanges(const QString& member, const CHIntent& value, const CHIntent& before)
{
    CHIntent whole;
    whole.amm(member, &value, false);
    // Completed before the comparison, so that a field left out of value shows up as a change
    // against before.
    CRecordSyncState::completeObjects(whole);
    CHIntent owed;
    for (const QString& name : CRecordSyncState::changedUnits(whole, before))
        CRecordSyncState::copyUnit(owed, whole, name, true);
    return owed;
}

QStringList CSyncRule::intoTheRecord(const QString& record, CHIntent& after, const CHIntent& page,
                                     const QStringList& changed)
{
    QStringList untaken;
    for (const QString& name : changed)
    {
        // Units whose value already agrees are passed over, so the returned list names only real
        // changes to the record.
        if (CRecordSyncState::keptByTheRecord(record, name) &&
            !CRecordSyncState::sameValue(after, page, name))
        {
            CRecordSyncState::copyUnit(after, page, name, false);
            untaken << name;
        }
    }
    return untaken;
}

CHIntent CSyncRule::putBack(const QString& record, const CHIntent& local, const CHIntent& page,
                            const QStringList& refusedMain)
{
    CHIntent back;
    for (const QString& name : CRecordSyncState::unitsOf(local))
    {
        // A unit the page lacks altogether is not put back by this loop.
        if (CRecordSyncState::keptByTheRecord(record, name) && CRecordSyncState::holds(page, name) &&
            !CRecordSyncState::sameValue(local, page, name))
            CRecordSyncState::copyUnit(back, local, name, true);
    }
    // A member of the main page that its rule refused kept the local value
    // in the page read (and so in the record): the controller still holds
    // the refused one. Refused members of the settings page are not put
    // back: that would write "None" over a requested baseline.
    if (record == RecordName::Main)
    {
        for (QString name : refusedMain)
        {
            // Refused names come with a dot, units are named with a slash:
            // "RebootOptions.DelaySeconds" becomes "RebootOptions/DelaySeconds". The loop variable
            // is a copy for this reason.
            name.replace(QLatin1Char('.'), QLatin1Char('/'));
            if (CRecordSyncState::holds(local, name))
                CRecordSyncState::copyUnit(back, local, name, true);
        }
    }
    return back;
}
