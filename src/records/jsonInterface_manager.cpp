// CJSONInterface: the manager's request taken over into the settings record.

#include "jsonInterface.h"
#include "jsonInterface_p.h"

#include "global.h"
#include "logger.h"
#include "recordfile.h"
#include "wyninstallationoptions.h"
#include "wynschedule.h"

#include <functional>

#undef WYN_LOG_SOURCE
// Set after the includes, so that it replaces a log source a header may have defined. Messages
// from here go out under the same name as those of the class's other source files.
#define WYN_LOG_SOURCE "jsonInterface.cpp"

using namespace jsoninterface;

// Turns the manager's InstallType and ForceInstall into the four option flags. A null options
// pointer is filled with a new object for the caller, an existing one is changed in place, and the
// result is 0 on every path.
int CJSONInterface::setInstallForceType(QSharedPointer<CHIntent>& options)
{
    QString installType;
    bool force = false;
    const QSharedPointer<CHIntent> manager = readRecordFile(ManagerRecord);
    // An unreadable manager record is no error here: the type stays empty and force stays false,
    // so all four flags are written as false.
    if (manager)
    {
        bool ok = false;
        installType = manager->gs(QStringLiteral("InstallType"), ok);
        force = manager->gb(QStringLiteral("ForceInstall"), ok);
    }
    if (!options)
        options = QSharedPointer<CHIntent>(new CWYNInstallationOptions());
    bool rewrite = false, downgrade = false, firmwareOnly = false, softwareOnly = false;
    // The offline type counts as firmware just like the plain one. The difference between them
    // shows only in OperationMode, which setOperationMode derives from the same member.
    const bool firmware = equalsIgnoringCase(installType, QStringLiteral("FirmwareOnly")) ||
                          equalsIgnoringCase(installType, QStringLiteral("FirmwareOnlyOffline"));
    // With force, "FirmwareOnly" gives Rewrite, Downgrade and FirmwareOnly true and SoftwareOnly
    // false, and "FirmwareAndOSDrivers" sets all four. Without force, "FirmwareOnly" sets
    // FirmwareOnly alone and "FirmwareAndOSDrivers" sets none.
    if (force)
    {
        if (firmware)
        {
            rewrite = downgrade = firmwareOnly = true;
        }
        else if (equalsIgnoringCase(installType, QStringLiteral("FirmwareAndOSDrivers")))
        {
            rewrite = downgrade = firmwareOnly = softwareOnly = true;
        }
    }
    else if (firmware)
    {
        firmwareOnly = true;
    }
    // All four flags are written on each call, false ones included, so that nothing set by an
    // earlier request survives in an object that is passed in again.
    options->amm(QStringLiteral("Rewrite"), rewrite);
    options->amm(QStringLiteral("Downgrade"), downgrade);
    options->amm(QStringLiteral("FirmwareOnly"), firmwareOnly);
    options->amm(QStringLiteral("SoftwareOnly"), softwareOnly);
    return 0;
}

namespace
{

void setOperationMode(const QSharedPointer<CHIntent>& settings, const QSharedPointer<CHIntent>& manager,
                      const std::function<void(const QString&)>& logInfo)
{
    bool ok = false;
    // Offline needs an exact match apart from case. Any other install type, an absent one
    // included, means Online.
    if (equalsIgnoringCase(manager->gs(QStringLiteral("InstallType"), ok),
                           QStringLiteral("FirmwareOnlyOffline")))
    {
        settings->amm(QStringLiteral("OperationMode"), QStringLiteral("Offline"));
        logInfo(QStringLiteral("Nimo Interface : Set the Operation mode to Offline"));
    }
    else
    {
        settings->amm(QStringLiteral("OperationMode"), QStringLiteral("Online"));
        logInfo(QStringLiteral("Nimo Interface : Set the Operation mode to Online"));
    }
}

} // namespace

// Fresh installation options, as the manager's request asks for them.
void CJSONInterface::setRequestedOptions(const QSharedPointer<CHIntent>& settings)
{
    QSharedPointer<CHIntent> options(new CWYNInstallationOptions());
    // This reads the manager record again by itself instead of using the copy the sync methods
    // already hold.
    setInstallForceType(options);
    settings->amm(QStringLiteral("InstallationOptions"), options, true);
}

// The schedule that goes with the request's state.
void CJSONInterface::setRequestedSchedule(const QSharedPointer<CHIntent>& settings, const QString& state)
{
    QSharedPointer<CHIntent> schedule(new CWYNSchedule());
    // The schedule starts from its defaults and is filled from the state alone, then replaces the
    // stored one, so no field of the earlier schedule is carried over.
    setScheduleInfo(state, schedule);
    settings->amm(QStringLiteral("Schedule"), schedule, true);
}

// Brings the manager's request into the settings record: the lock is taken, both records are read,
// the changes are made in memory and one write at the end stores them. Returns 0 when that write
// succeeds. Every earlier return gives 1 before any change has been written.
int CJSONInterface::syncOStoCVNTools(QString etag, bool dunmereMode)
{
    initialize(ManagerRecord);
    // Held until the method returns, so the settings read below and the write at the end belong
    // together. A change by another holder of this lock can't fall between them and be
    // overwritten.
    CRecordFileLock lock(SettingsRecord);
    if (!lockedOrLog(lock, SettingsRecord))
        return 1;
    const QSharedPointer<CHIntent> manager = readRecordFile(ManagerRecord);
    if (!manager)
        return 1;
    const QSharedPointer<CHIntent> settings = readRecordFile(lock);
    if (!settings)
        return 1;
    auto logInfo = [](const QString& m) { WYN_INFO(m); };
    bool ok = false;

    // A manager record without the member leaves the stored setting alone.
    // syncOStoCVNToolsDunmereMode differs here: it copies the value without asking whether it is
    // present.
    if (dunmereMode && manager->hasMember(QStringLiteral("EnableNimoQueuedUpdates")))
        settings->amm(QStringLiteral("EnableNimoQueuedUpdates"),
                      manager->gb(QStringLiteral("EnableNimoQueuedUpdates"), ok));

    const QSharedPointer<CHIntent> installState = manager->gh(QStringLiteral("InstallState"), ok);
    if (installState && installState->hasMember(QStringLiteral("State")))
    {
        const QString state = installState->gs(QStringLiteral("State"), ok);
        // "Pending" is a new request in both modes. With dunmereMode every other state except
        // "Uninitialized" and "Idle" is one too, so "Staged" is taken over with the flag and
        // leaves the request members untouched without it.
        const bool isNew = equalsIgnoringCase(state, QStringLiteral("Pending")) ||
                           (dunmereMode && !equalsIgnoringCase(state, QStringLiteral("Uninitialized")) &&
                            !equalsIgnoringCase(state, QStringLiteral("Idle")));
        if (isNew)
        {
            settings->amm(QStringLiteral("RequestStatus"), state);
            settings->amm(QStringLiteral("IgnoreWarnings"), true);
            settings->amm(QStringLiteral("UriBaselineVersion"), QString());
            if (dunmereMode)
            {
                // In this mode the message list comes from the manager record itself, while the
                // other branch takes it from InstallState. The stored installation options and
                // InstallOrStageOccurredViaMode are left as they are.
                settings->amm(QStringLiteral("UriBaseline"), QStringLiteral("None"));
                settings->amm(QStringLiteral("MessageID"), installState->gs(QStringLiteral("MessageID"), ok));
                setChildList(settings, QStringLiteral("AdditionalMessageIDs"),
                             manager->ghl(QStringLiteral("AdditionalMessageIDs"), ok));
            }
            else
            {
                // Here the baseline comes from the manager's BaselineUri and the single message
                // identifier is cleared. The options are built afresh, so those of an earlier
                // request don't apply to this one.
                settings->amm(QStringLiteral("UriBaseline"), manager->gs(QStringLiteral("BaselineUri"), ok));
                settings->amm(QStringLiteral("MessageID"), QString());
                setChildList(settings, QStringLiteral("AdditionalMessageIDs"),
                             installState->ghl(QStringLiteral("AdditionalMessageIDs"), ok));
                settings->amm(QStringLiteral("InstallOrStageOccurredViaMode"), QString());
                setRequestedOptions(settings);
            }
            setOperationMode(settings, manager, logInfo);
        }
        // Outside the isNew test on purpose of its effect: the schedule follows every state that
        // is present, so "Idle" replaces it as well.
        setRequestedSchedule(settings, state);
    }
    // An empty etag keeps the one already stored, since writing it would erase the last known
    // value.
    if (!etag.isEmpty())
        settings->amm(QString::fromLatin1(CRecordSyncState::EtagMember), etag);
    return writeRecordFile(lock, *settings) ? 0 : 1;
}

// Differs from syncOStoCVNTools called with dunmereMode in what it takes over: RequestStatus
// follows every state, only three named states count as a request, and for those the message
// members are cleared and the options rebuilt.
int CJSONInterface::syncOStoCVNToolsDunmereMode(QString etag)
{
    initialize(ManagerRecord);
    CRecordFileLock lock(SettingsRecord);
    if (!lockedOrLog(lock, SettingsRecord))
        return 1;
    const QSharedPointer<CHIntent> manager = readRecordFile(ManagerRecord);
    const QSharedPointer<CHIntent> settings = readRecordFile(lock);
    // Both records are needed before anything is changed. If either can't be read, the settings
    // record stays as it was.
    if (!manager || !settings)
        return 1;
    auto logInfo = [](const QString& m) { WYN_INFO(m); };
    bool ok = false;

    // When the manager lacks the member, gb delivers the absent value, so the setting becomes
    // false instead of keeping what was stored.
    settings->amm(QStringLiteral("EnableNimoQueuedUpdates"),
                  manager->gb(QStringLiteral("EnableNimoQueuedUpdates"), ok));
    const QSharedPointer<CHIntent> installState = manager->gh(QStringLiteral("InstallState"), ok);
    if (installState && installState->hasMember(QStringLiteral("State")))
    {
        const QString state = installState->gs(QStringLiteral("State"), ok);
        // Written before the state is examined, so "Idle" or "Uninitialized" also reaches
        // RequestStatus while the request members below keep their values.
        settings->amm(QStringLiteral("RequestStatus"), state);
        if (equalsIgnoringCase(state, QStringLiteral("Pending")) ||
            equalsIgnoringCase(state, QStringLiteral("Staging")) ||
            equalsIgnoringCase(state, QStringLiteral("Staged")))
        {
            settings->amm(QStringLiteral("IgnoreWarnings"), true);
            settings->amm(QStringLiteral("UriBaseline"), QStringLiteral("None"));
            settings->amm(QStringLiteral("UriBaselineVersion"), QString());
            settings->amm(QStringLiteral("MessageID"), QString());
            // setChildList is used even for an empty list, because a stored empty array may have
            // been read back as a text list and would refuse a list of objects.
            setChildList(settings, QStringLiteral("AdditionalMessageIDs"), QList<QSharedPointer<CHIntent>>());
            settings->amm(QStringLiteral("InstallOrStageOccurredViaMode"), QString());
            setRequestedOptions(settings);
            setOperationMode(settings, manager, logInfo);
        }
        setRequestedSchedule(settings, state);
    }
    if (!etag.isEmpty())
        settings->amm(QString::fromLatin1(CRecordSyncState::EtagMember), etag);
    // Up to this point all changes live in memory only, so a failed write drops them together and
    // no half of a request is stored.
    return writeRecordFile(lock, *settings) ? 0 : 1;
}
