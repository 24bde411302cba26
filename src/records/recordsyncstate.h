#ifndef RECORDSYNCSTATE_H
#define RECORDSYNCSTATE_H

// CRecordSyncState: whether a record of the agent's pages holds changes the
// controller lacks. Its one truth is the list of owed members
// (CPendingMembers); the record's "isWriteSynced" mark follows from it:
// synced exactly when nothing is owed. When the list cannot tell (it is
// damaged, or gone while the record is unsynced, or an earlier version left
// the record unsynced without a list), every member counts as owed: that push
// goes conditionally on the ETag the record was last synced at, and where
// the controller changed a member since, the controller's value wins.
//
// To tell a member changed here from one changed there without the list, the
// record's values as last synced are kept beside it
// ("/etc/config/wyn/CWYNSyncedValues.json", in the records' stored form).
//
// A state change holds the record's lock around its reads and writes, so a
// writer that holds the same lock around "owe, then store" is never half seen.

#include "recordnames.h"
#include "hintent.h"

#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CRecordSyncState
{
public:
    static constexpr const char* BaseRecordName = RecordName::SyncedValues.latin1();
    // The record's member that mirrors the state: true while nothing is owed.
    static constexpr const char* MarkMember = "isWriteSynced";
    // The ETag of the controller page the record last matched.
    static constexpr const char* EtagMember = "etag";
    // The bookkeeping members (the ETag and the mark) are the record's own:
    // never sent in a page, never taken from one, never counted as a change.
    static bool isBookkeeping(const QString& member);
    static void dropBookkeeping(CHIntent& page);
    // The bookkeeping members in their record-file order, after the content.
    static QStringList bookkeepingMembers();
    // A record's defaults: no ETag yet, and synced (the installed initial
    // values are what the registration puts on the controller).
    static void addInitialBookkeeping(CHIntent& record);

    enum class Owed
    {
        Nothing,
        Members, // the listed members
        Unknown, // every member, ownership unknown
    };
    struct State
    {
        Owed owed = Owed::Nothing;
        QStringList members;
        // The values owed, where the list holds them (an earlier version's
        // list does not: such a member is owed as the record holds it).
        CHIntent values;
    };

    explicit CRecordSyncState(const QString& record);
    // The agent's main and settings records keep a list of owed members;
    // the manager's record has its mark alone.
    static bool keepsOwedList(const QString& record);
    const QString& record() const { return m_record; }

    // A list that cannot be read is said once per process as a warning that
    // names its file.
    State state() const;
    bool synced() const { return state().owed == Owed::Nothing; }

    // The members are changed locally: listed (unless every member is owed
    // already) and the record unsynced. False when the list or the mark
    // could not be written. Without values a member is owed as the record
    // holds it; with them, exactly the value given, so that a process cut
    // short between the list and the record never sends an older value.
    [[nodiscard]] bool owe(const QStringList& members);
    [[nodiscard]] bool oweValues(const CHIntent& values);
    // The manager's record has no list: its mark alone says whether the
    // last read or write reached the controller.
    [[nodiscard]] bool markManagerRecord(bool synced) const { return writeMark(synced); }
    // The mark of a record the store is about to write, given the state
    // before the store (read under the record's lock). A store never
    // delivers anything: the agent's records stay unsynced while a change is
    // owed or ownership is unknown, whatever the caller says, and a synced
    // one stays synced. The manager's record, which owes nothing, is synced
    // by a page or value the caller counts as the controller's
    // (fromController), and otherwise keeps what its mark said.
    void markStored(CHIntent& record, const State& before, bool fromController) const;
    // The sent members reached the controller (or the controller's value
    // was kept over them): each leaves the list only while the value owed is
    // the one sent (a newer one owed meanwhile stays); the record is synced
    // when nothing is left. Nothing changes while ownership is unknown (see
    // settle). The base takes the delivered values, not those kept.
    [[nodiscard]] bool delivered(const CHIntent& sent, const QStringList& keptThere = QStringList());
    // A change that could not be kept here (its record write failed) is
    // taken back off the list where the value listed is still the one given,
    // so that it is never sent later; the mark comes back when nothing is
    // left and the record owed nothing before (wasSynced).
    [[nodiscard]] bool withdraw(const CHIntent& owed, bool wasSynced);
    // Everything owed was put to the controller (or the controller's value
    // was kept): the record's entry leaves the list (a damaged list is kept
    // aside and started afresh) and the record is synced.
    [[nodiscard]] bool settle();

    // The record is gone (deregistered, or replaced whole): its owed members
    // and its values as last synced go with it, so that the next
    // registration starts from the initial values and owes nothing of old.
    [[nodiscard]] bool forget();

    // What the administrator was promised ("kept here and sent again") and
    // the controller's later value overrode, or a value the controller
    // refused: kept until a command has said it on its console
    // ("/etc/config/wyn/CWYNSyncNotes.json"), said by the one that met it in
    // its run log and health log at once.
    static constexpr const char* NotesRecordName = RecordName::SyncNotes.latin1();
    static bool addNote(const QString& text);
    // The notes not yet said, cleared as they are taken.
    static QStringList takeNotes();

    // The record now holds the controller's page: its values become the base.
    [[nodiscard]] bool takeBase();
    // The record's members whose stored value is not the base's: what was
    // changed here since the last sync (every member without a base).
    QStringList changedHere() const;
    // Of the given members, those the page holds otherwise than the base:
    // changed on the controller since the last sync (all without a base).
    QStringList changedThere(const CHIntent& page, const QStringList& members) const;
    // The same against a base given (null: none kept), for the rule's own use.
    static QStringList changedThere(const CHIntent* base, const CHIntent& page, const QStringList& members);
    // The record's values as last synced; null when none are kept.
    QSharedPointer<CHIntent> base() const;

    // Whether two holders hold the member alike, as its type reads: a truth
    // value or a number as the controller may spell it (true and "True", 7,
    // 7.0 and "7") for members of those types, a text member as its text
    // ("7.0" is not "7"); absent equals absent. name may be a unit (below).
    static bool sameValue(const CHIntent& a, const CHIntent& b, const QString& name);

    // The units the sync diffs, owes, sends and yields by: a member, or one
    // field of an object member ("RebootOptions/DelaySeconds"), so that two
    // writers of different fields both stand and a write sends only the
    // fields it changed. A holder is a page or record (nested), or a list of
    // unit values (flat: the unit's name is its key); reads take either.
    static QStringList unitsOf(const CHIntent& holder);
    // A unit's value as a message shows it (credentials masked, control
    // characters escaped); "(none)" when the holder lacks it.
    static QString shown(const CHIntent& holder, const QString& unit);
    static bool holds(const CHIntent& holder, const QString& unit);
    // The units of page that start does not hold alike (absent in start
    // counts), and a field start holds in an object page holds without it.
    static QStringList changedUnits(const CHIntent& page, const CHIntent& start);
    // Whether the member's fields are units of their own.
    static bool fielded(const QString& member);
    // An object member written or read whole is that object in full: each
    // field of its initial values the object lacks takes its kind's absent
    // value (false, 0, empty text), as the record stores a pulled page. A
    // field a writer left out then differs from the record's value and is
    // owed and sent as that value: a PATCH cannot remove a field by leaving
    // it out.
    static void completeObjects(CHIntent& holder);
    // The unit's value from source into target, flat or nested; a unit
    // source lacks is taken out of target.
    static void copyUnit(CHIntent& target, const CHIntent& source, const QString& unit, bool flat);
    // Flat unit values as a page: the body of a PATCH that holds only them.
    static CHIntent nested(const CHIntent& flat);

    // ---- the rule, as pure decisions (the facade only carries them out) ----
    // An owed unit after a 412, with the controller's page read afresh: the
    // command's own change goes again (it is the newest write of the unit);
    // one owed from before gives way where the controller's value changed
    // since the last sync (that write is the later one), and leaves the list
    // as delivered where the page already holds it.
    enum class AfterConflict
    {
        SendAgain,
        GiveWay,      // the controller's value is kept over the owed one
        AlreadyThere, // the page holds the owed value
    };
    static AfterConflict afterConflict(bool ownChange, bool changedThere, bool pageHoldsOwed);
    // A write the controller answered: refused (a 4xx other than 412: the
    // value is not taken, and sending it again changes nothing), an outage
    // (sent again at the next pass), a conflict (412), or taken.
    enum class Answer
    {
        Taken,
        Conflict,
        Refused,
        Outage,
    };
    static Answer answerOf(int result);
    // Members the record keeps over a page copied in (the agent's own):
    // after a pull the page is given the record's value where they differ.
    static bool keptByTheRecord(const QString& record, const QString& member);

private:
    bool writeMark(bool synced) const;
    bool baseTakes(const CHIntent& sent, const QStringList& members) const;

    QString m_record;
};

#endif // RECORDSYNCSTATE_H
