#ifndef RECORDFILELOCK_H
#define RECORDFILELOCK_H

#include <QString>

// Exclusive lock around one read-modify-write of a record file. The service and
// an on-demand command are separate processes that rewrite the same record
// files, so each rewrite holds an flock on a lock file beside the record
// ("/etc/config/wyn/.<name>.lock"). The lock is recursive inside a process: a
// nested rewrite of the same record (a store operation that calls another one)
// reuses the descriptor the outer one holds instead of deadlocking on it.
class CRecordFileLock
{
public:
    explicit CRecordFileLock(const QString& recordName);
    ~CRecordFileLock();

    CRecordFileLock(const CRecordFileLock&) = delete;
    CRecordFileLock& operator=(const CRecordFileLock&) = delete;

    // False when the lock file could not be opened or locked.
    bool isLocked() const { return m_locked; }

    // The lock file that guards a record.
    static QString lockFilePath(const QString& recordName);

private:
    QString m_name;
    bool m_locked;
};

#endif // RECORDFILELOCK_H
