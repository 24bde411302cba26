/*
 * Creates, reads and writes the store's record files; CRecordFile and CRecordFileLock do the file
 * work, and this code adds log lines and credential handling. initialize() picks an init method by
 * record name, and that passes a default object to createIfMissing(), which keeps a readable
 * record and otherwise writes the defaults. One flag per record, held in the store object, limits
 * this to the first use until reopen() clears it. The settings record's baseline URI credentials
 * are protected on the way to disk and revealed on the way back, so settings should pass through
 * writeRecordFile() and readRecordFile().
 */
#include "jsonInterface.h"
#include "jsonInterface_p.h"

#include "baselineuricredentials.h"
#include "global.h"
#include "logger.h"
#include "pnvdata.h"
#include "recordfile.h"
#include "schedulestate.h"
#include "systeminventory.h"
#include "wyndata.h"
#include "wynsettingsdata.h"

#include <QFileInfo>

using namespace jsoninterface;

namespace
{

// A record file counts as there when it holds something, as the object model
// reads it.
bool recordFilePresent(const QString& recordName)
{
    // A new QFileInfo on each call looks at the file as it is now. A file of 0 bytes counts as
    // gone, like one that does not exist.
    const QFileInfo file(CRecordFile::path(recordName));
    return file.exists() && file.size() > 0;
}

} // namespace

// ---------------------------------------------------------------------------
// record files

QString CJSONInterface::recordFilePath(const QString& recordName)
{
    return CRecordFile::path(recordName);
}

QString CJSONInterface::recordJson(const CHIntent& object, const QString& recordName)
{
    return CRecordFile::json(object, recordName);
}

bool CJSONInterface::writeRecordFile(const CRecordFileLock& lock, const CHIntent& object)
{
    // The name comes from the lock, not from the caller, so the settings test below and the file
    // that is replaced cannot disagree.
    const QString& recordName = lock.recordName();
    WYN_INFO(QStringLiteral("Writing to Metadata in File: %1").arg(recordFilePath(recordName)));
    if (recordName == SettingsRecord)
    {
        // The baseline URI's credentials go to disk only as a token of the credential key.
        const QSharedPointer<CHIntent> kept(object.clone());
        // Protection changes the copy only; the caller's object keeps its readable credentials. If
        // it fails, nothing is written, so plain credentials never reach the file this way.
        if (!CBaselineUriCredentials::protectRecord(*kept))
        {
            WYN_ERROR(QStringLiteral("The settings record is not written: its baseline URI credentials could "
                                     "not be protected"));
            return false;
        }
        return lock.write(*kept);
    }
    return lock.write(object);
}

// Takes no lock here, so it suits looking only. A change must start from the overload with a held
// lock, or another process could write between the read and the write and lose its update.
QSharedPointer<CHIntent> CJSONInterface::readRecordFile(const QString& recordName)
{
    QString error;
    const QSharedPointer<CHIntent> record = CRecordFile::read(recordName, &error);
    logReadError(recordName, error);
    if (record && recordName == SettingsRecord)
        CBaselineUriCredentials::revealRecord(*record);
    return record;
}

QSharedPointer<CHIntent> CJSONInterface::readRecordFile(const CRecordFileLock& lock)
{
    QString error;
    const QSharedPointer<CHIntent> record = lock.read(&error);
    logReadError(lock.recordName(), error);
    if (record && lock.recordName() == SettingsRecord)
        CBaselineUriCredentials::revealRecord(*record);
    return record;
}

void CJSONInterface::logReadError(const QString& recordName, const QString& error)
{
    // Both texts go into one arg() call, so a "%2" inside the path is not taken for a placeholder.
    if (!error.isEmpty())
        WYN_ERROR(
            QStringLiteral("Unable to read the record file %1: %2").arg(recordFilePath(recordName), error));
}

// ---------------------------------------------------------------------------
// construction and initialisation

CJSONInterface::CJSONInterface(bool offlineEnvironment, bool generation10, CControllerClock& clock)
    : m_offlineEnvironment(offlineEnvironment), m_clock(clock.copyClock()), m_taskQueueCount(0),
      m_mainInitialised(false), m_settingsInitialised(false), m_inventoryInitialised(false),
      m_managerInitialised(false), m_scheduleState(ScheduleIdle)
{
    Q_UNUSED(generation10);
}

CJSONInterface::~CJSONInterface() = default;

// With MainRecord, the first call sets m_mainInitialised and runs initCVNWYNDB(). If the file is
// then deleted, a second call only logs the warning; after reopen(), the next call makes the
// record again. A name that is none of the four does nothing. The result is 0 on every path, so
// failures show in the run log alone.
int CJSONInterface::initialize(QString recordName)
{
    // A record is made from its defaults at its first use in a run. One gone
    // since (deleted under a running service) is not made again by a write:
    // the write fails, and the service's check makes it again from its schema
    // (after reopen()), so the bare defaults never stand in for the schema.
    auto due = [&recordName](bool& initialised)
    {
        if (initialised)
        {
            if (!recordFilePresent(recordName))
                WYN_WARN(
                    QStringLiteral("The record file %1 is gone; it is not written until it is made again")
                        .arg(recordFilePath(recordName)));
            return false;
        }
        // Set before the creation is tried: one that fails is not repeated until reopen() or
        // unInitialize() clears the flag.
        initialised = true;
        return true;
    };
    if (recordName == MainRecord)
    {
        if (due(m_mainInitialised))
            initCVNWYNDB();
    }
    else if (recordName == SettingsRecord)
    {
        if (due(m_settingsInitialised))
            initCVNWYNSettingsDB();
    }
    else if (recordName == InventoryRecord)
    {
        if (due(m_inventoryInitialised))
            initSystemInventoryDB();
    }
    else if (recordName == ManagerRecord)
    {
        if (due(m_managerInitialised))
            initPNVDB();
    }
    return 0;
}

// Touches no file; the record is looked at again at the next initialize().
void CJSONInterface::reopen(const QString& recordName)
{
    if (recordName == MainRecord)
        m_mainInitialised = false;
    else if (recordName == SettingsRecord)
        m_settingsInitialised = false;
    else if (recordName == InventoryRecord)
        m_inventoryInitialised = false;
    else if (recordName == ManagerRecord)
        m_managerInitialised = false;
}

void CJSONInterface::unInitialize(QString recordName)
{
    // Cleared even when the lock below is not obtained and the file stays. The next initialize()
    // then finds the readable record and keeps it.
    reopen(recordName);
    CRecordFileLock lock(recordName);
    if (lockedOrLog(lock, recordName))
        CHIntent::deleteJsonFile(recordName);
}

bool CJSONInterface::lockedOrLog(const CRecordFileLock& lock, const QString& recordName)
{
    if (lock.isLocked())
        return true;
    // Without the lock another process may be rewriting the same file: writing now could
    // lose its update, so the change is refused.
    WYN_ERROR(QStringLiteral("Unable to lock the record file %1").arg(recordFilePath(recordName)));
    return false;
}

// Adds a general error after any specific one: settings whose credentials cannot be protected
// leave two ERROR lines.
bool CJSONInterface::writeOrLog(const CRecordFileLock& lock, const CHIntent& record)
{
    const QString& recordName = lock.recordName();
    if (writeRecordFile(lock, record))
        return true;
    WYN_ERROR(QStringLiteral("Unable to write the record file %1").arg(recordFilePath(recordName)));
    return false;
}

void CJSONInterface::createIfMissing(const QString& recordName, CHIntent* defaults,
                                     const QString& alreadyMessage)
{
    // Takes ownership at once, so every early return below frees the object the init method made
    // with new.
    QScopedPointer<CHIntent> record(defaults);
    CRecordFileLock lock(recordName);
    if (!lockedOrLog(lock, recordName))
        return;
    // Read under the same lock as the write below, so another process that respects the lock
    // cannot make the record in between. Null covers an absent, an empty and an unreadable file
    // alike.
    if (!readRecordFile(lock).isNull())
    {
        WYN_INFO(alreadyMessage);
        return;
    }
    // A record that exists but does not read is kept aside rather than
    // replaced by the defaults.
    const QString path = recordFilePath(recordName);
    QString aside;
    // On failure the method stops here, because going on would overwrite the unreadable file with
    // the defaults.
    if (!lock.keepDamagedAside(aside))
    {
        WYN_ERROR(QStringLiteral("The record file %1 cannot be read and could not be moved aside").arg(path));
        return;
    }
    // An empty path is taken as nothing kept, and the defaults are then written without this
    // error.
    if (!aside.isEmpty())
        WYN_ERROR(QStringLiteral("The record file %1 cannot be read; it was kept as %2").arg(path, aside));
    if (recordName == SettingsRecord)
    {
        bool ok = false;
        WYN_INFO(QStringLiteral("baseline URI: %1").arg(record->gs(QStringLiteral("UriBaseline"), ok)));
    }
    (void)writeOrLog(lock, *record);
}

void CJSONInterface::initCVNWYNDB()
{
    createIfMissing(MainRecord, new CWYNData(), QStringLiteral("WYN DB already initialised"));
}

void CJSONInterface::initCVNWYNSettingsDB()
{
    createIfMissing(SettingsRecord, new CWYNSettingsData(),
                    QStringLiteral("WYNSettings DB already initialised"));
}

void CJSONInterface::initSystemInventoryDB()
{
    createIfMissing(InventoryRecord, new CSystemInventory(),
                    QStringLiteral("The System Inventory DB has already been initialized"));
}

void CJSONInterface::initPNVDB()
{
    createIfMissing(ManagerRecord, new CPNVData(), QStringLiteral("PNV DB already initialised"));
}

bool CJSONInterface::checkOSSettingsExists()
{
    // Answers from the flag without looking at the disk: true once initialize() has run for
    // ManagerRecord, false again after reopen().
    return m_managerInitialised;
}
