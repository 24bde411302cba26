#ifndef PENDINGMEMBERS_H
#define PENDINGMEMBERS_H

// CPendingMembers: which members of the agent's records were changed locally
// and have not reached the controller yet, kept in the record folder
// ("/etc/config/wyn/CWYNPendingWrites.json": one list of member names per
// record) so that the next command or pass sends exactly those members and
// nothing that another controller client wrote meanwhile is put back.
// A record with pending members is not write-synced.

#include <QString>
#include <QStringList>

class CPendingMembers
{
public:
    static constexpr const char* RecordName = "CWYNPendingWrites";

    // The pending members of a record, in the order they were first changed.
    static QStringList of(const QString& record);
    // Adds members (each once); false when the list could not be written.
    static bool add(const QString& record, const QStringList& members);
    // Removes the members that reached the controller; false when the list
    // could not be written.
    static bool remove(const QString& record, const QStringList& members);
};

#endif // PENDINGMEMBERS_H
