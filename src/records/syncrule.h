#ifndef SYNCRULE_H
#define SYNCRULE_H

// CSyncRule: what a push of a record's owed units sends and what of it gives
// way, decided on values alone (no file, no controller), so that each case
// can be tried by table. This command's own changes are the newest writes of
// their units; a change owed from before yields where the controller's unit
// changed since the last sync (that write is the later one), and leaves the
// list as delivered where the page already holds it. A unit the controller
// refused is not sent again and leaves the list. The data interface carries
// the decisions out: the conditional PATCH, the reads afresh after a 412, the
// list and the record.

#include "hintent.h"
#include "recordsyncstate.h"

#include <QString>
#include <QStringList>

class CSyncRule
{
public:
    // A push of what a record owes. state: its owed list; record: the record
    // as stored; writer: the page of the command that writes (the record does
    // not keep every member of a page), or null; changedHere: the record's
    // units changed since the last sync (what goes without a list); own: the
    // units this command changed.
    CSyncRule(const CRecordSyncState::State& state, const CHIntent& record, const CHIntent* writer,
              const QStringList& changedHere, const QStringList& own);

    // The units to send and their values (flat, by the unit's name): a unit's
    // value is the one owed where the list holds it, else the writer's, else
    // the record's.
    const QStringList& pending() const { return m_pending; }
    const CHIntent& members() const { return m_members; }
    // One pending unit alone, to tell which one the controller refuses.
    CHIntent alone(const QString& unit) const;
    // Without the list and without an ETag to be based on, no unconditional
    // write goes (the page is read afresh as after a 412).
    bool maySend(const QString& ifMatch) const { return !ifMatch.isEmpty() || m_listed; }

    // After a 412, with the controller's page read afresh and the values as
    // last synced (null: none kept): each pending unit goes again, gives way
    // or is already there. Returns what is to be said of the units that gave
    // way (the administrator was told they would be sent).
    QStringList afterConflict(const CHIntent& page, const CHIntent* base);
    // After the controller refused the write: of the pending units sent one
    // at a time, those it took stay sent; those it refused are kept off.
    void afterRefusal(const QStringList& taken, const QStringList& refused);
    // What is to be said of each unit the controller refused.
    QStringList refusalNotes() const;
    const QStringList& refused() const { return m_refused; }

    // What leaves the list as delivered: the units sent, and those the
    // controller's value was kept over or that it refused, as they were owed
    // (kept: so that a value owed since stays).
    CHIntent done() const;
    QStringList keptThere() const { return m_keptOwed.getMemberList(); }

    // ---- a writer's changes ----
    // The units a writer of page owes: those it changed against start (the
    // copy it started from; null: every unit), a unit the controller's copy
    // lacks, and a unit it set (set) whose value that copy does not hold (a
    // member the record keeps, set to the value it holds here). An empty
    // controller copy (its read failed) adds none.
    static QStringList ownChanges(const CHIntent& page, const CHIntent* start, const CHIntent& controller,
                                  const QStringList& set);
    // An object member written whole replaces the record's object: owed is
    // each field it changed, added or left out (a field left out as its
    // absent value), so that another client's write of a field this one did
    // not change stands. Flat; empty when nothing changed.
    static CHIntent objectChanges(const QString& member, const CHIntent& value, const CHIntent& before);
    // A page copied in leaves the members the record keeps to the record: a
    // writer's own change of one is put into the stored record (after) here,
    // or a later pull would send the old value back. Returns those put in.
    static QStringList intoTheRecord(const QString& record, CHIntent& after, const CHIntent& page,
                                     const QStringList& changed);
    // After a pull: the units the record keeps (the agent's own, and the main
    // page's members its rules refused, "RebootOptions.DelaySeconds" for a
    // field) that the page just read holds otherwise, with the record's value
    // (flat): they go back onto the page.
    static CHIntent putBack(const QString& record, const CHIntent& local, const CHIntent& page,
                            const QStringList& refusedMain);

private:
    CHIntent collect(const QStringList& units) const;

    CRecordSyncState::State m_state;
    CHIntent m_record;
    CHIntent m_writer;
    bool m_hasWriter;
    QStringList m_own;
    bool m_listed;
    QStringList m_pending;
    CHIntent m_members;
    CHIntent m_keptOwed;
    QStringList m_refused;
};

#endif // SYNCRULE_H
