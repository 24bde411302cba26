#ifndef WYN_RECORDFILE_H
#define WYN_RECORDFILE_H

// The local record files in "/etc/config/wyn/": one JSON file per record, the
// lock that guards a rewrite of one, and its atomic replacement. The agent's
// record store and the start-up migration both rewrite these files, so both
// go through here.

#include "recordnames.h"
#include "filelock.h"
#include "hintent.h"

#include <QSharedPointer>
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
    // Permissions of the file being replaced are kept; a new file gets 0600
    // for the login record (it holds secrets) and 0644 for the others.
    static const int KeepMode = -1;
    static const CFileLock::Kind LockKind;

    explicit CRecordFileLock(const QString& recordName);
    ~CRecordFileLock();

    CRecordFileLock(const CRecordFileLock&) = delete;
    CRecordFileLock& operator=(const CRecordFileLock&) = delete;

    // False when the lock file could not be opened or locked.
    [[nodiscard]] bool isLocked() const { return m_lock.isHeld(); }
    // Why the lock is not held when the file could not be opened, naming it.
    const QString& error() const { return m_lock.error(); }
    const QString& recordName() const { return m_record; }

    // The record read for update, as CRecordFile::read reads it; null when
    // the lock is not held.
    [[nodiscard]] QSharedPointer<CHIntent> read(QString* error = nullptr) const;
    // Replaces the record file atomically with the given permissions; false
    // when the lock is not held or any step failed, the previous file then
    // being untouched.
    [[nodiscard]] bool write(const CHIntent& object, int mode = KeepMode) const;
    // Moves a record file that exists but does not read out of the way, to
    // "<file>.damaged-<UTC time>" (with "-<n>" added when that name is taken:
    // an earlier kept copy is never replaced), so that defaults written next
    // never replace it. True when there was nothing to move (aside left
    // empty) or the move worked (aside names the kept copy); false when the
    // move failed or the lock is not held.
    [[nodiscard]] bool keepDamagedAside(QString& aside) const;

    // The lock file that guards a record.
    static QString lockFilePath(const QString& recordName);

private:
    QString m_record;
    CFileLock m_lock;
};

// Reading the record files. Writing them is a method of a held
// CRecordFileLock, so no record is rewritten without its lock.
class CRecordFile
{
public:
    // The controller login record: it holds the stored password, so a new file of it is readable by
    // root alone, and the migration carries it from an earlier installation.
    static constexpr const char* LoginRecordName = RecordName::Login.latin1();

    // "/etc/config/wyn/<name>.json".
    static QString path(const QString& recordName);
    // The record file's text: the members in the order the record class
    // registered (CRecordMemberOrder; members it does not list follow in name
    // order), nested records the same way, the object model's value forms.
    static QString json(const CHIntent& object, const QString& recordName);
    // The record as the object model reads it; null when the file is absent,
    // empty or unreadable (error, when given, then says why the object model
    // refused it, or stays empty).
    static QSharedPointer<CHIntent> read(const QString& recordName, QString* error = nullptr);
    // Removes the temporary files of the record folder that a writer killed
    // before its rename left behind (a login record's copy holds its
    // password), a record's under that record's lock so that no write in
    // progress loses its file. Returns how many.
    static int removeTemporaries();
};

#endif // WYN_RECORDFILE_H
