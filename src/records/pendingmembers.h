#ifndef PENDINGMEMBERS_H
#define PENDINGMEMBERS_H

// CPendingMembers: the file that lists which members of the agent's records
// were changed locally and have not reached the controller yet
// ("/etc/config/wyn/CWYNPendingWrites.json": one list of member names per
// record). Only CRecordSyncState reads and writes it: the list and a
// record's "isWriteSynced" mark are one state.

#include <QString>
#include <QStringList>

class CPendingMembers
{
public:
    static constexpr const char* RecordName = "CWYNPendingWrites";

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
    };

    static QString path();
    static List read(const QString& record);
    // Adds members (each once); false when the list could not be written, or
    // cannot be read: a damaged list is never replaced by a partial one.
    [[nodiscard]] static bool add(const QString& record, const QStringList& members);
    // Removes members; false when the list could not be read or written.
    [[nodiscard]] static bool remove(const QString& record, const QStringList& members);
    // Drops the record's entry; a damaged list is kept aside first and a new
    // one started. False when that failed.
    [[nodiscard]] static bool clear(const QString& record);
};

#endif // PENDINGMEMBERS_H
