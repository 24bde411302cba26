#ifndef PENDINGMEMBERS_H
#define PENDINGMEMBERS_H

// CPendingMembers: the file that lists which members of the agent's records
// were changed locally and have not reached the controller yet, each with the
// value owed ("/etc/config/wyn/CWYNPendingWrites.json": per record, the names
// in the order they were first changed and their values in the records'
// stored form). Only CRecordSyncState reads and writes it: the list and a
// record's synced mark (CRecordSyncState::MarkMember) are one state.
//
// An earlier version listed names only; such an entry still reads, its
// members owed as the record holds them.

#include "recordnames.h"
#include "hintent.h"

#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CPendingMembers
{
public:
    static constexpr const char* RecordName = ::RecordName::PendingWrites.latin1();
    // How many damaged lists set aside are kept; older ones are removed.
    static constexpr int KeptDamagedCopies = 3;

    enum class Status
    {
        Absent,  // no file
        Damaged, // a file that does not read as a list (garbage, empty, cut short)
        Read,
    };
    struct List
    {
        Status status = Status::Absent;
        // Whether the file holds an entry for the record.
        bool listed = false;
        // The record's members, in the order they were first changed.
        QStringList members;
        // The values owed, in the stored form; a member without one is owed
        // as the record holds it.
        CHIntent values;
    };

    static QString path();
    static List read(const QString& record);
    // Lists members (each once) with the values in values, where it holds
    // them (a newer value replaces an owed one); false when the list could
    // not be written, or cannot be read: a damaged list is never replaced by
    // a partial one.
    [[nodiscard]] static bool add(const QString& record, const QStringList& members,
                                  const CHIntent& values = CHIntent());
    // Removes members; false when the list could not be read or written.
    [[nodiscard]] static bool remove(const QString& record, const QStringList& members);
    // Drops the record's entry; a damaged list is kept aside first (the
    // newest KeptDamagedCopies copies stay) and a new one started. False when
    // that failed.
    [[nodiscard]] static bool clear(const QString& record);
};

#endif // PENDINGMEMBERS_H
