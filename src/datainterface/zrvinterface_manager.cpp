// CZRVInterface: the exchanges with the infrastructure manager's request page
// (taking a request over, validating the page, reporting the agent's state
// back) and the additional message identifiers of the settings page.

#include "zrvinterface.h"

#include "constants.h"
#include "cvntoolssettingsns.h"
#include "global.h"
#include "logger.h"
#include "secretmask.h"
#include "zrvadapter.h"
#include "zrvinterface_p.h"

#include <QMetaType>

#include <algorithm>

#undef WYN_LOG_SOURCE
// Sets the log source name for this file to zrvinterface.cpp, so a log entry with that name may
// come from the code here.
#define WYN_LOG_SOURCE "zrvinterface.cpp"

using namespace zrvinterface;

namespace
{

// Passed as the last argument of WYN_LOG on lines that report a status, sub-operation or operation
// mode.
const int ServiceHealthCode = 7;
const QString InstallStateMember = QStringLiteral("InstallState");
// The same name is used in three places: on the settings page, on the manager's page, and inside
// that page's InstallState object. Check which object a read refers to before changing one.
const QString AdditionalMessagesMember = QStringLiteral("AdditionalMessageIDs");
// Blank entries that follow the message in a written list.
const int BlankMessageEntries = 9;

// A member that can't be read as an object comes back as a null pointer, so callers test the
// pointer before using it.
QSharedPointer<CHIntent> child(const CHIntent& page, const QString& member)
{
    bool ok = false;
    const QSharedPointer<CHIntent> object = page.gh(member, ok);
    return ok ? object : QSharedPointer<CHIntent>();
}

// The member as text; empty when absent or not a text.
QString text(const CHIntent& object, const QString& member, bool* ok = nullptr)
{
    // The type is checked before the read, so a number or an object under this name counts as
    // absent. The ok flag tells a present but empty text from a missing one; setPNVState relies on
    // that, since an empty MessageID may be reported but a missing one stops the report.
    bool read = false;
    const QString value = object.type(member) == QMetaType::QString ? object.gs(member, read) : QString();
    if (ok)
        *ok = read;
    return read ? value : QString();
}

bool inList(const QStringList& names, const QString& name)
{
    return names.contains(name, Qt::CaseInsensitive);
}

// A list member; an empty JSON list reads back as an empty text list and is
// still an empty list of objects.
QList<QSharedPointer<CHIntent>> objectList(const CHIntent& object, const QString& member)
{
    // A failed read and an empty list give the same result here. Copying such a member to another
    // page therefore writes an empty list.
    bool ok = false;
    const QList<QSharedPointer<CHIntent>> list = object.ghl(member, ok);
    return ok ? list : QList<QSharedPointer<CHIntent>>();
}

// Takes the manager's request over into the agent's settings page: its
// state, baseline, messages, installation options and operation mode.
void takeRequestOver(CZRVInterface& data, COperatingSystemSettingsNS& managerPage,
                     const CHIntent& installState, const QString& state, const QString& installType,
                     const QString& baselineUri, bool dunmere, bool offlineEnvironment, QString& etag)
{
    // Only logs, and never ends the function, so a write that fails does not keep the later ones
    // from being tried. The text passed in needs a %1 for the return code.
    auto failed = [](RetCode r, const QString& line)
    {
        if (r != 0)
            WYN_ERROR(line.arg(r));
    };
    RetCode r = data.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), state, etag);
    if (r == 0)
        WYN_LOG(CLogger::INFO,
                QStringLiteral("Successfully set the requestStatus in WYN settings to %1").arg(state),
                ServiceHealthCode);
    else
        WYN_ERROR(QStringLiteral("Setting requestStatus in WYN settings failed and retCode = %1").arg(r));
    failed(data.setBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("IgnoreWarnings"), true, etag),
           QStringLiteral("Setting ignoreWarnings in WYN settings failed and retCode = %1"));
    // The two modes take their messages from different places. In Dunmere mode the MessageID comes
    // from InstallState and the additional list from the manager's page itself, while the baseline
    // is cleared. Otherwise the baseline comes from the request, the MessageID is emptied and the
    // additional list comes from InstallState.
    if (dunmere)
    {
        failed(
            data.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaseline"), QStringLiteral("None"), etag),
            QStringLiteral("Clearing UriBaseline in WYN settings failed and retCode = %1"));
        failed(data.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaselineVersion"), QString(), etag),
               QStringLiteral("Clearing UriBaselineVersion in WYN settings failed and retCode = %1"));
        failed(data.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"),
                              text(installState, QStringLiteral("MessageID")), etag),
               QStringLiteral("Syncing MessageID to WYN settings failed and retCode = %1"));
        failed(data.setHIntentList(CVNTOOLS_SETTINGS_NS, AdditionalMessagesMember,
                                   objectList(managerPage, AdditionalMessagesMember), etag),
               QStringLiteral("Syncing Additional MessageIDs to WYN settings failed and retCode = %1"));
    }
    else
    {
        failed(data.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaseline"), baselineUri, etag),
               QStringLiteral("Setting UriBaseline in cvnwyn settings failed and retCode = %1"));
        failed(data.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaselineVersion"), QString(), etag),
               QStringLiteral("Resetting UriBaselineVersion in WYN settings failed and retCode = %1"));
        failed(data.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"), QString(), etag),
               QStringLiteral("Resetting MessageID in WYN settings failed and retCode = %1"));
        data.setHIntentList(CVNTOOLS_SETTINGS_NS, AdditionalMessagesMember,
                            objectList(installState, AdditionalMessagesMember), etag);
        data.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("InstallOrStageOccurredViaMode"), QString(),
                       etag);
    }
    // Starts as an empty object that setInstallForceType fills from the request's InstallType and
    // ForceInstall; the four resulting flags are then written as one member.
    QSharedPointer<CHIntent> options(new CHIntent());
    data.setInstallForceType(managerPage, options);
    failed(data.setHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("InstallationOptions"), options, etag),
           QStringLiteral("Setting InstallationOptions in WYN settings failed and retCode = %1"));
    if (offlineEnvironment)
    {
        const QString wait = QStringLiteral("WaitTimeInSeconds");
        bool ok = false;
        // Only an integer wait time is taken over. A missing value or one of another type writes
        // 0, so that the wait of an earlier request does not stay in force.
        if (managerPage.type(wait) == QMetaType::LongLong)
        {
            if (data.setInteger(CVNTOOLS_SETTINGS_NS, wait, managerPage.gi(wait, ok), etag) != 0)
                WYN_ERROR(QStringLiteral("Failed to set WAITTIMEINSECONDS in WYN settings"));
        }
        else
        {
            data.setInteger(CVNTOOLS_SETTINGS_NS, wait, 0, etag);
        }
    }
    // FirmwareOnlyOffline is the one install type that selects Offline. Any other, including an
    // empty text when InstallType could not be read, gives Online.
    const bool offline = sameName(installType, QStringLiteral("FirmwareOnlyOffline"));
    r = data.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("OperationMode"),
                       offline ? QStringLiteral("Offline") : QStringLiteral("Online"), etag);
    if (r != 0)
        WYN_ERROR((offline ? QStringLiteral("Setting OperationMode to offline in WYN settings failed and "
                                            "retCode = %1")
                           : QStringLiteral("Setting OperationMode to online in WYN settings failed and "
                                            "retCode = %1"))
                      .arg(r));
    WYN_LOG(CLogger::INFO,
            offline ? QStringLiteral("Nimo Interface : Set the Operation mode to Offline")
                    : QStringLiteral("Nimo Interface : Set the Operation mode to Online"),
            ServiceHealthCode);
}

} // namespace

// ---------------------------------------------------------------- taking a request over

RetCode CZRVInterface::syncOStoCVNTools(QString& etag, bool dunmere)
{
    // Stays a failure when the manager's page does not exist or has no readable InstallState; in
    // both cases nothing is written to the settings page.
    RetCode result = RC_FAILURE;
    const QSharedPointer<CHIntent> installState =
        m_managerExists ? child(m_managerPage, InstallStateMember) : QSharedPointer<CHIntent>();
    if (m_managerExists && !installState)
        WYN_WARN(QStringLiteral("Could not get Install state from PNV namespace"));
    if (installState)
    {
        const QString state = text(*installState, QStringLiteral("State"));
        const QString current = getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), etag);
        const QString sameStateLine = QStringLiteral(
            "Not syncing the values from PNV, as the State in WYN Settings and PNV namespace are same.");

        // Two flags decide whether the request is looked at further. checkQueued asks for a
        // boolean EnableNimoQueuedUpdates on the manager's page, and present lets the take-over
        // test run. For the state Uninitialized both stay false, so only the schedule and the
        // allowed sub-operation are handled.
        bool checkQueued = false;
        bool present = false;
        bool installTypeOk = false;
        const QString installType = text(m_managerPage, QStringLiteral("InstallType"), &installTypeOk);
        if (!sameName(state, QStringLiteral("Uninitialized")))
        {
            // An offline request in an online environment leaves both flags false, whatever its
            // state, and is therefore not taken over.
            if (sameName(installType, QStringLiteral("FirmwareOnlyOffline")) && !m_offlineEnvironment)
            {
                WYN_ERROR(QStringLiteral(
                    "Not syncing the values from PNV, as Environment is Online but the request is "
                    "Offline"));
                if (dunmere && sameName(current, state))
                    WYN_INFO(sameStateLine);
            }
            else if (dunmere)
            {
                // In Dunmere mode an unchanged state means this request was already synced, so it
                // is not taken over a second time.
                if (sameName(current, state))
                    WYN_INFO(sameStateLine);
                else
                    checkQueued = true;
            }
            else if (m_adapter->isKyv10OrHigher())
                checkQueued = true;
            else
                present = installTypeOk;
        }
        // What counts is that the member exists as a boolean, not its value: false is copied too
        // and still sets present. Without it, a request that had to pass this check is not taken
        // over. A controller for which isKyv10OrHigher is false skips the check outside Dunmere
        // mode and needs only a readable InstallType.
        if (checkQueued && m_managerPage.type(QStringLiteral("EnableNimoQueuedUpdates")) == QMetaType::Bool)
        {
            bool ok = false;
            setBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("EnableNimoQueuedUpdates"),
                    m_managerPage.gb(QStringLiteral("EnableNimoQueuedUpdates"), ok), etag);
            present = true;
        }
        if (present)
        {
            // Pending is taken over in both modes. Dunmere mode also accepts the other states
            // except Uninitialized and Idle: Staging is taken over when dunmere is true, but only
            // logs the warning below when it is false.
            const bool takeOver = sameName(state, QStringLiteral("Pending")) ||
                                  (dunmere && !sameName(state, QStringLiteral("Uninitialized")) &&
                                   !sameName(state, QStringLiteral("Idle")));
            const QString managerBaseline = text(m_managerPage, QStringLiteral("BaselineUri"));
            // An empty baseline and the literal text null both become None, the same value that
            // clearNonDunmereMode writes for no baseline.
            const QString baselineUri =
                (managerBaseline.isEmpty() || sameName(managerBaseline, QStringLiteral("null")))
                    ? QStringLiteral("None")
                    : managerBaseline;
            if (!takeOver)
            {
                WYN_WARN(QStringLiteral("Could not sync the values as OS Settings State is: %1").arg(state));
            }
            else if (!dunmere && !CCVNToolsSettingsNS::isBaselineUriValid(baselineUri))
            {
                // The agent's settings page would no longer pass its own checks,
                // and every later write of it would fail: the request is not taken.
                const QString shown = CLogger::escapeControls(CSecretMask::maskUriValue(baselineUri));
                WYN_ERROR(
                    QStringLiteral("The baseline URI %1 of the OS Settings request is not valid (it must "
                                   "start with http/https and end with .iso); the request is not taken over")
                        .arg(shown));
            }
            else
            {
                takeRequestOver(*this, m_managerPage, *installState, state, installType, baselineUri, dunmere,
                                m_offlineEnvironment, etag);
            }
        }

        // Runs for every state once InstallState was read, even when the request was refused
        // above. The schedule is gathered in a new object and written as a whole.
        QSharedPointer<CHIntent> schedule(new CHIntent());
        setScheduleInfo(state, m_managerPage, schedule, etag);
        result = setHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("Schedule"), schedule, etag);
        // When the manager gives no value, the one already on the settings page is left as it is.
        const QString subOperation = text(*installState, QStringLiteral("UpdateSubOperationAllowed"));
        if (!subOperation.isEmpty())
            result = setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UpdateSubOperationAllowed"),
                               subOperation, etag);
    }
    // Reached on the failing paths as well, so the warnings above are posted too. The logger may
    // be null, hence the test.
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToKBX();
    return result;
}

// Turns the manager's InstallType and ForceInstall into four separate flags. The options object is
// created when the caller passes a null pointer, and the reference hands it back.
RetCode CZRVInterface::setInstallForceType(COperatingSystemSettingsNS& page,
                                           QSharedPointer<CHIntent>& options)
{
    if (!options)
        options = QSharedPointer<CHIntent>(new CHIntent());
    bool rewrite = false;
    bool downgrade = false;
    bool firmwareOnly = false;
    bool softwareOnly = false;
    const QString installType = text(page, QStringLiteral("InstallType"));
    bool ok = false;
    // A ForceInstall that is missing or can't be read counts as false.
    const bool force = page.gb(QStringLiteral("ForceInstall"), ok) && ok;
    const bool firmware = sameName(installType, QStringLiteral("FirmwareOnly")) ||
                          sameName(installType, QStringLiteral("FirmwareOnlyOffline"));
    const bool everything = sameName(installType, QStringLiteral("FirmwareAndOSDrivers"));
    // With force, FirmwareOnly gives Rewrite, Downgrade and FirmwareOnly true and SoftwareOnly
    // false; FirmwareAndOSDrivers turns SoftwareOnly on as well. Without force, FirmwareOnly or
    // FirmwareOnlyOffline sets FirmwareOnly alone, and FirmwareAndOSDrivers or an unknown type
    // leaves all four false.
    if (force && (firmware || everything))
    {
        rewrite = downgrade = firmwareOnly = true;
        softwareOnly = everything;
    }
    else if (!force && firmware)
    {
        firmwareOnly = true;
    }
    // Flags that are false are added too, so the object holds an explicit value for each of the
    // four.
    options->amm(QStringLiteral("Rewrite"), rewrite);
    options->amm(QStringLiteral("Downgrade"), downgrade);
    options->amm(QStringLiteral("FirmwareOnly"), firmwareOnly);
    options->amm(QStringLiteral("SoftwareOnly"), softwareOnly);
    return RC_SUCCESS;
}

// Decides from the manager's page who the current operation belongs to. The order of the tests
// matters: a missing page comes first, then the states Pending and Uninitialized, and only for the
// remaining states does the queued-updates flag count.
RetCode CZRVInterface::setOperationRequestor(QString& etag)
{
    const QString member = QStringLiteral("OperationRequestor");
    const QString current = getString(CVNTOOLS_NS, member, etag);
    // Without a manager's page there can be no manager's request, so an operation still marked as
    // the manager's goes back to the administrator.
    if (!checkOSSettingsExists() && sameName(current, RequestorManager))
        return setString(CVNTOOLS_NS, member, RequestorAdministrator, etag);
    // Without a readable InstallState the requestor stays as it is, and this still counts as
    // success.
    const QSharedPointer<CHIntent> installState = child(m_managerPage, InstallStateMember);
    if (!installState)
    {
        WYN_INFO(QStringLiteral("Unable to read from cvnserversettings"));
        return RC_SUCCESS;
    }
    bool ok = false;
    const bool queued = m_managerPage.gb(QStringLiteral("EnableNimoQueuedUpdates"), ok) && ok;
    const QString state = text(*installState, QStringLiteral("State"));
    WYN_INFO(QStringLiteral("state is  %1").arg(state));
    if (sameName(state, QStringLiteral("Pending")))
        return setString(CVNTOOLS_NS, member, RequestorManager, etag);
    // The request is gone. Only an operation that belonged to the manager is handed back and has
    // its request data cleared; one started by someone else is left alone, even when queued
    // updates are enabled.
    if (sameName(state, QStringLiteral("Uninitialized")))
    {
        if (!sameName(current, RequestorManager))
            return RC_SUCCESS;
        const RetCode result = setString(CVNTOOLS_NS, member, RequestorAdministrator, etag);
        clearNonDunmereMode(etag);
        return result;
    }
    // In the other states, such as Staged or Idle, the manager becomes the requestor only with
    // queued updates enabled; otherwise the present requestor stays.
    return queued ? setString(CVNTOOLS_NS, member, RequestorManager, etag) : RC_SUCCESS;
}

// Puts the members that a taken-over request had filled back to their resting values: status Idle,
// baseline None, and empty message and version members.
RetCode CZRVInterface::clearNonDunmereMode(QString& etag)
{
    // The first failure counts: a last write that had nothing to change must
    // not hide that the reset did not reach the controller.
    RetCode result = RC_SUCCESS;
    // Each write is an argument of keep and so runs before keep looks at the earlier result. All
    // five are therefore attempted, and the code returned is that of the first that failed.
    auto keep = [&result](RetCode r)
    {
        if (result == RC_SUCCESS)
            result = r;
    };
    keep(setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), QStringLiteral("Idle"), etag));
    keep(setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"), QString(), etag));
    keep(setHIntentList(CVNTOOLS_SETTINGS_NS, AdditionalMessagesMember, QList<QSharedPointer<CHIntent>>(),
                        etag));
    keep(setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaseline"), QStringLiteral("None"), etag));
    keep(setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaselineVersion"), QString(), etag));
    return result;
}

// Each flag selects one part to read again. The pages come before the requestor step because
// setOperationRequestor decides from the manager's page; asking for the requestor alone uses the
// copies already held.
RetCode CZRVInterface::syncFromZRV(bool agentPages, bool managerPages, bool taskQueue, bool requestor,
                                   QString& etag)
{
    RetCode result = RC_SUCCESS;
    if (agentPages)
    {
        for (const QString& page : {CVNTOOLS_NS, CVNTOOLS_SETTINGS_NS})
        {
            // Each page is reset before it is initialized again. The first failure returns at
            // once, so the later pages, the task queue and the requestor are not touched.
            unInitialize(page);
            const RetCode r = initialize(page, etag, false);
            if (r != 0)
                return r;
        }
        if (m_offlineEnvironment)
        {
            result = m_adapter->getTaskSettingsNS(m_taskSettings, etag);
            // Code 19 is let through like 0 here and for the manager's task settings below. It
            // remains the result unless a later step replaces it, so a call with agentPages alone
            // can return 19.
            if (result != 0 && result != 19)
                return result;
        }
    }
    if (managerPages)
    {
        unInitialize(OS_SETTINGS_NS);
        result = initialize(OS_SETTINGS_NS, etag, false);
        if (result != 0)
            return result;
        if (m_offlineEnvironment)
        {
            result = m_adapter->getPNVTaskSettingsNS(m_managerTaskSettings, etag);
            if (result != 0 && result != 19)
                return result;
        }
    }
    // A failure here does not stop the requestor step that follows; its code is returned at the
    // end.
    if (taskQueue)
        result = m_adapter->getNIMOTaskQueueNS(m_taskQueue, etag);
    if (requestor)
    {
        // Failing to set the requestor is only logged and does not change the returned result. The
        // operation time below is set in both cases.
        if (setOperationRequestor(etag) != 0)
            WYN_ERROR(QStringLiteral("Failed to set the operation requestor"));
        else
            WYN_INFO(QStringLiteral("Successfully set the Operation Requestor to %1")
                         .arg(getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"), etag)));
        setLastOperationTime(etag);
    }
    return result;
}

// ---------------------------------------------------------------- request page validation

RetCode CZRVInterface::validatePNVNameSpace()
{
    // What the manager writes, what the agent itself reports back ("Idle",
    // "ActivateFailed", the page's own message list and wait time) and the
    // standard members a controller adds to a page.
    static const QStringList States = {
        QStringLiteral("Uninitialized"),  QStringLiteral("NotFound"),
        QStringLiteral("Pending"),        QStringLiteral("Staging"),
        QStringLiteral("Staged"),         QStringLiteral("StageFailed"),
        QStringLiteral("Installing"),     QStringLiteral("InstalledPendingReboot"),
        QStringLiteral("InstallFailed"),  QStringLiteral("Activating"),
        QStringLiteral("Activated"),      QStringLiteral("ActivationFailed"),
        QStringLiteral("ScheduleFailed"), QStringLiteral("Scheduled"),
        QStringLiteral("Idle"),           QStringLiteral("ActivateFailed")};
    // Members that reach this list pass by name alone, whatever their value. ForceInstall,
    // InstallState and InstallType are listed too, but are caught by their own branches first,
    // which also check the value.
    static const QStringList PageMembers = {QStringLiteral("ApplianceUri"),
                                            QStringLiteral("BaselineUri"),
                                            QStringLiteral("BaselineUriTimestamp"),
                                            QStringLiteral("ForceInstall"),
                                            QStringLiteral("InstallSchedule"),
                                            QStringLiteral("InstallState"),
                                            QStringLiteral("InstallType"),
                                            QStringLiteral("EnableNimoQueuedUpdates"),
                                            QStringLiteral("Modified"),
                                            QStringLiteral("Name"),
                                            QStringLiteral("Type"),
                                            QStringLiteral("@odata.type"),
                                            QStringLiteral("WaitTimeInSeconds"),
                                            QStringLiteral("AdditionalMessageIDs"),
                                            QStringLiteral("@odata.id"),
                                            QStringLiteral("@odata.context"),
                                            QStringLiteral("@odata.etag")};
    // Apart from State, whose value is checked against the states above, these pass by name only.
    static const QStringList InstallStateMembers = {QStringLiteral("State"),
                                                    QStringLiteral("MessageID"),
                                                    QStringLiteral("AdditionalMessageIDs"),
                                                    QStringLiteral("InstalledStateTimestamp"),
                                                    QStringLiteral("UpdateSubOperationAllowed"),
                                                    QStringLiteral("InstallOrStageOccurredViaMode")};
    // setInstallForceType handles exactly these three types. A type added only here would pass
    // validation and then yield four false flags.
    static const QStringList InstallTypes = {QStringLiteral("FirmwareOnly"),
                                             QStringLiteral("FirmwareAndOSDrivers"),
                                             QStringLiteral("FirmwareOnlyOffline")};

    // Sorted so that the log and the first member to be refused do not depend on the order in
    // which the page lists its members.
    QStringList members = m_managerPage.getMemberList();
    std::sort(members.begin(), members.end());
    for (const QString& member : members)
    {
        WYN_INFO(QStringLiteral("member=%1\n").arg(member));
        bool passes = true;
        if (sameName(member, QStringLiteral("ForceInstall")))
        {
            // A text such as "true" is refused; the member must be a real boolean.
            passes = m_managerPage.type(member) == QMetaType::Bool;
        }
        else if (sameName(member, InstallStateMember))
        {
            // An InstallState that is not an object fails here. The inner list is then empty, so
            // the loop below does nothing.
            const QSharedPointer<CHIntent> installState = child(m_managerPage, member);
            passes = !installState.isNull();
            QStringList inner = installState ? installState->getMemberList() : QStringList();
            std::sort(inner.begin(), inner.end());
            for (const QString& name : inner)
            {
                // Ends the loop after the first inner member that failed, so that a later one
                // can't set passes back to true.
                if (!passes)
                    break;
                WYN_INFO(QStringLiteral("installStateMember=%1\n").arg(name));
                if (sameName(name, QStringLiteral("State")))
                {
                    bool ok = false;
                    const QString state = text(*installState, name, &ok);
                    WYN_INFO(QStringLiteral("osSettingsStateStr=%1, ok=%2\n").arg(state).arg(ok ? 1 : 0));
                    // The state must be a text and one of the known states; a present but empty
                    // text fails as well.
                    passes = ok && inList(States, state);
                }
                else
                {
                    passes = inList(InstallStateMembers, name);
                }
                if (!passes)
                    WYN_ERROR(QStringLiteral(
                                  "WYN cannot understand member %1 in InstallState on cvnserversettings\n")
                                  .arg(name));
            }
        }
        else if (sameName(member, QStringLiteral("InstallType")))
        {
            bool ok = false;
            const QString installType = text(m_managerPage, member, &ok);
            WYN_INFO(QStringLiteral("installType=%1, ok=%2\n").arg(installType).arg(ok ? 1 : 0));
            passes = ok && inList(InstallTypes, installType);
        }
        else
        {
            // Unknown names are refused, not skipped. One unlisted member, for example
            // "@odata.count", makes the whole page invalid, so a member newly added to the page
            // has to be added to the list as well.
            passes = inList(PageMembers, member);
        }
        if (!passes)
        {
            WYN_ERROR(QStringLiteral("WYN cannot understand member %1 on cvnserversettings\n").arg(member));
            return RC_FAILURE;
        }
    }
    // Only members that are present are checked. A page without InstallState or InstallType
    // passes, and so does an empty one.
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- additional message identifiers

RetCode CZRVInterface::clearAdditionalMessageIDNS(bool)
{
    // The read and the write back share this local tag, which keeps the caller's own tag out of
    // the exchange.
    QString own;
    const RetCode read = m_adapter->getCVNToolsSettingsNS(m_settingsPage, own);
    // Writing back a copy that was not read afresh would undo the
    // controller's newer changes.
    if (read != 0)
        return read;
    // The member is taken out of the page and the whole page written back, in place of setting an
    // empty list.
    m_settingsPage.removeMember(AdditionalMessagesMember);
    return m_adapter->putCVNToolsSettingsNS(m_settingsPage, own);
}

// Collects the identifiers that are really set. Null entries and blank ones are skipped, so a list
// built by makeAdditionalMessageList with a nonempty identifier gives one text from its ten
// entries.
QStringList CZRVInterface::getAddMsgIDStrList(QList<QSharedPointer<CHIntent>> list)
{
    QStringList ids;
    for (const QSharedPointer<CHIntent>& entry : list)
    {
        if (!entry)
            continue;
        const QString id = text(*entry, QStringLiteral("MessageID"));
        if (!id.isEmpty())
            ids.append(id);
    }
    return ids;
}

// Builds the list in the fixed length in which it is written: the message first, then nine blank
// entries, ten in all.
QList<QSharedPointer<CHIntent>> CZRVInterface::makeAdditionalMessageList(const QString& messageId,
                                                                         const QString& args, bool splitArgs)
{
    QList<QSharedPointer<CHIntent>> list;
    QSharedPointer<CHIntent> message(new CHIntent());
    message->amm(QStringLiteral("MessageID"), messageId);
    // Empty arguments leave MessageArgs out altogether. With splitArgs, "a,,b" becomes the three
    // arguments "a", "" and "b"; empty parts are kept so that later arguments do not move to
    // another position. Without it, the text stays one argument, commas included.
    if (!args.isEmpty())
        message->amm(QStringLiteral("MessageArgs"),
                     splitArgs ? args.split(QLatin1Char(','), Qt::KeepEmptyParts) : QStringList{args});
    list.append(message);
    for (int i = 0; i < BlankMessageEntries; ++i)
    {
        // Each blank is an object of its own. The list holds shared pointers, so adding one object
        // nine times would make a change to one entry show in all of them.
        QSharedPointer<CHIntent> blank(new CHIntent());
        blank->amm(QStringLiteral("MessageID"), QString());
        list.append(blank);
    }
    return list;
}

// ---------------------------------------------------------------- reporting the agent's state

RetCode CZRVInterface::syncCVNToolstoOS(QString& etag, bool messageIdOnly, bool rawWrite)
{
    // Both agent pages are initialized before anything is decided: the status from the settings
    // page later selects the failure to report, and the requestor from the agent's page decides
    // whether to report at all.
    initialize(CVNTOOLS_SETTINGS_NS, etag, false);
    const QString status = text(m_settingsPage, QStringLiteral("RequestStatus"));
    initialize(CVNTOOLS_NS, etag, false);
    bool requestorOk = false;
    const QString requestor = text(m_agentPage, QStringLiteral("OperationRequestor"), &requestorOk);
    // A requestor that is missing or not the manager means there is nobody to report to; this
    // counts as success and the manager's page is not written.
    if (!requestorOk || !sameName(requestor, RequestorManager))
    {
        WYN_INFO(QStringLiteral("Operation requestor is not PNV; skipping update to PNV namespace"));
        return RC_SUCCESS;
    }

    // The page as it is now, to be compared with the cached m_managerPage. A difference shows that
    // the state was changed on the controller since the cached copy was taken.
    COperatingSystemSettingsNS fresh;
    if (m_adapter->getOperatingSystemSettingsNS(fresh, etag) != 0)
    {
        WYN_INFO(QStringLiteral("Failed to read OS Settings name space"));
        return RC_FAILURE;
    }
    if (compareOSSettingsNSState(fresh, m_managerPage) == 0)
    {
        WYN_INFO(QStringLiteral("No state mismatch in PNV"));
        // In Dunmere mode the comparison above always gives 0, so that mode ends up here and sends
        // only the message identifier. The full report needs the other mode and messageIdOnly
        // false. RC_SUCCESS then says that the states matched, not that the report was written.
        if (!isDunmereMode() && !messageIdOnly)
            setPNVState(fresh, false, rawWrite);
        else
            syncMessageIDtoPNV(fresh);
        return RC_SUCCESS;
    }

    WYN_INFO(QStringLiteral("State mismatch in PNV detected"));
    QString failure;
    // An operation under way when the state changed is turned into the failure of its own phase: a
    // status of installing, for example, becomes InstallFailed.
    if (sameName(status, QStringLiteral("staging")) || sameName(status, QStringLiteral("staged")))
        failure = QStringLiteral("StageFailed");
    else if (sameName(status, QStringLiteral("installing")) ||
             sameName(status, QStringLiteral("installedpendingreboot")))
        failure = QStringLiteral("InstallFailed");
    else if (sameName(status, QStringLiteral("activating")) || sameName(status, QStringLiteral("activated")))
        failure = QStringLiteral("ActivateFailed");
    // No operation was in one of these phases, so there is nothing to mark as failed. The current
    // status is reported, and the return code tells the caller of the mismatch.
    if (failure.isEmpty())
    {
        setPNVState(fresh, false, rawWrite);
        return RC_STATE_CHANGED_IN_SERVER_SETTINGS;
    }
    // Has to come before setPNVState, which takes the State it reports from RequestStatus on the
    // settings page.
    const RetCode r = setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), failure, etag);
    if (r == 0)
        WYN_LOG(CLogger::INFO,
                QStringLiteral("Successfully set the requestStatus in WYN settings to %1").arg(failure),
                ServiceHealthCode);
    const QString ignore = QStringLiteral("Ignore");
    if (setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UpdateSubOperationAllowed"), ignore, etag) == 0)
        WYN_LOG(CLogger::INFO,
                QStringLiteral("Successfully set the Update sub Operation allowed in WYN settings to %1")
                    .arg(ignore),
                ServiceHealthCode);
    // Only the status write decides whether to go on: without it, the report would not carry the
    // failure. The result of the write of UpdateSubOperationAllowed affects just its log line.
    if (r != 0)
        return r;
    setPNVState(fresh, false, rawWrite);
    // Returned after a mismatch even though the failure was stored, so callers must not take this
    // code to mean that the status write failed.
    return RC_STATE_CHANGED_IN_SERVER_SETTINGS;
}

// Builds the full InstallState from the settings page and writes it to the manager's page. Unless
// force is set, isOverWriteOSSettingsNSState can refuse, so that a request not yet taken over is
// not lost.
RetCode CZRVInterface::setPNVState(COperatingSystemSettingsNS& fresh, bool force, bool rawWrite)
{
    if (!force && !isOverWriteOSSettingsNSState(fresh, m_managerPage))
    {
        WYN_INFO(
            QStringLiteral("State in PNV name space is pending/uninitialized; skipping update to PNV\n"));
        return RC_FAILURE;
    }
    // Used only to see which optional members the manager's page has. When it is null, the report
    // goes out with State, MessageID and the timestamp.
    const QSharedPointer<CHIntent> current = child(m_managerPage, InstallStateMember);
    if (!current)
        WYN_INFO(QStringLiteral("InstallState is NUll\n"));

    const QList<QSharedPointer<CHIntent>> messages = objectList(m_settingsPage, AdditionalMessagesMember);
    const QString via = text(m_settingsPage, QStringLiteral("InstallOrStageOccurredViaMode"));
    const QString status = text(m_settingsPage, QStringLiteral("RequestStatus"));
    bool messageOk = false;
    const QString messageId = text(m_settingsPage, QStringLiteral("MessageID"), &messageOk);
    // A missing identifier stops the report, while an empty one passes; clearNonDunmereMode writes
    // an empty one on purpose of resetting it.
    if (!messageOk)
        return RC_FAILURE;

    QSharedPointer<CHIntent> report(new CHIntent());
    report->amm(QStringLiteral("State"), status);
    report->amm(QStringLiteral("MessageID"), messageId);
    // The list, like the mode member below, is sent only when the cached InstallState already has
    // it, so the report does not bring new members to a page without them.
    if (current && current->hasMember(AdditionalMessagesMember))
        report->amm(AdditionalMessagesMember, messages);
    if (current && current->hasMember(QStringLiteral("InstallOrStageOccurredViaMode")))
        report->amm(QStringLiteral("InstallOrStageOccurredViaMode"), via);
    QString own;
    report->amm(QStringLiteral("InstalledStateTimestamp"), getNimoCurrentTime(own));
    // The raw way reads and puts the whole page; the other writes InstallState alone.
    if (rawWrite)
        return rawReport(report);
    return setHIntent(OS_SETTINGS_NS, InstallStateMember, report, own);
}

RetCode CZRVInterface::rawReport(const QSharedPointer<CHIntent>& report)
{
    // The page as the controller holds it, so that only "InstallState" changes.
    const QString uri = m_adapter->pageUri(OS_SETTINGS_NS.toLower(), OS_FWSETTINGS_NS, true);
    QSharedPointer<CHIntent> page(new CHIntent());
    QString own;
    // The tag filled in by this read goes with the put below, so both belong to the same copy of
    // the page.
    const RetCode read = m_adapter->executeRawGetCommand(uri, page, own);
    if (read != 0)
        return read;
    // The read takes the pointer itself and may leave it null despite a success code.
    if (!page)
        return RC_FAILURE;
    // The old object is removed first so that the report replaces it whole; members the report
    // leaves out do not survive from it.
    page->removeMember(InstallStateMember);
    page->amm(InstallStateMember, report);
    return m_adapter->executeRawPutCommand(page, uri, own, false);
}

// The short form of setPNVState, under the same overwrite check and the same rule for a missing
// identifier. It sends MessageID and the timestamp but no State.
RetCode CZRVInterface::syncMessageIDtoPNV(COperatingSystemSettingsNS& fresh)
{
    if (!isOverWriteOSSettingsNSState(fresh, m_managerPage))
    {
        WYN_WARN(
            QStringLiteral("State in PNV name space is pending/uninitialized; skipping update to PNV\n"));
        return RC_FAILURE;
    }
    if (!child(m_managerPage, InstallStateMember))
        WYN_INFO(QStringLiteral("InstallState is NUll\n"));
    bool messageOk = false;
    const QString messageId = text(m_settingsPage, QStringLiteral("MessageID"), &messageOk);
    if (!messageOk)
        return RC_FAILURE;
    QSharedPointer<CHIntent> report(new CHIntent());
    report->amm(QStringLiteral("MessageID"), messageId);
    QString own;
    report->amm(QStringLiteral("InstalledStateTimestamp"), getNimoCurrentTime(own));
    return setHIntent(OS_SETTINGS_NS, InstallStateMember, report, own);
}

// Tells whether the agent may write over the state now on the controller. Staged, for example, may
// be overwritten and Uninitialized may not. A state that can't be read also refuses, since what
// would be lost is unknown.
bool CZRVInterface::isOverWriteOSSettingsNSState(COperatingSystemSettingsNS& fresh,
                                                 COperatingSystemSettingsNS& cached)
{
    const QSharedPointer<CHIntent> installState = child(fresh, InstallStateMember);
    if (!installState)
        return false;
    bool ok = false;
    const QString state = text(*installState, QStringLiteral("State"), &ok);
    WYN_INFO(QStringLiteral("stateStr=%1\n").arg(state));
    if (!ok)
        return false;
    if (sameName(state, QStringLiteral("Pending")))
    {
        // Pending may be overwritten only when the cached copy was Pending too, meaning the agent
        // has already seen that request. Fresh Pending against cached Idle is a new request and
        // must stay; a missing cached state is treated the same way.
        const QSharedPointer<CHIntent> old = child(cached, InstallStateMember);
        const QString oldState = old ? text(*old, QStringLiteral("State")) : QString();
        WYN_INFO(QStringLiteral("oldStateStr=%1\n").arg(oldState));
        return sameName(oldState, QStringLiteral("Pending"));
    }
    return !sameName(state, QStringLiteral("Uninitialized"));
}

// Callers should test the result only for 0, which means the same state. In Dunmere mode it is 0
// without a look at the pages. A first state that can't be read, or a second page without
// InstallState, gives -1.
int CZRVInterface::compareOSSettingsNSState(COperatingSystemSettingsNS& first,
                                            COperatingSystemSettingsNS& second)
{
    if (isDunmereMode())
        return 0;
    const QSharedPointer<CHIntent> firstState = child(first, InstallStateMember);
    const QSharedPointer<CHIntent> secondState = child(second, InstallStateMember);
    bool ok = false;
    const QString a = firstState ? text(*firstState, QStringLiteral("State"), &ok) : QString();
    if (!ok || !secondState)
        return -1;
    const QString b = text(*secondState, QStringLiteral("State"));
    // Both pages may show a failed activation under different names, as the validation accepts
    // ActivateFailed and ActivationFailed. Such a pair counts as equal and not as a change by the
    // manager.
    if (isActivateFailed(a) && isActivateFailed(b))
        return 0;
    return a.compare(b, Qt::CaseInsensitive);
}

// Replaces the additional messages on the settings page and then reports them to the manager's
// page. The order matters, because the report takes its list from the settings page.
RetCode CZRVInterface::SetAdditionalMessageID(QString messageId, QString args, bool splitArgs)
{
    const QList<QSharedPointer<CHIntent>> list = makeAdditionalMessageList(messageId, args, splitArgs);
    clearAdditionalMessageIDNS(false);
    WYN_INFO(QStringLiteral("Additional Messsage id is = %1").arg(messageId));
    QString own;
    RetCode result = setHIntentList(CVNTOOLS_SETTINGS_NS, AdditionalMessagesMember, list, own);
    if (result == 0)
    {
        // Asks for the full report and the raw write. Any code other than 0 is logged and handed
        // on, including the one for a state changed on the controller, although the settings page
        // already holds the new list by then.
        result = syncCVNToolstoOS(own, false, true);
        if (result != 0)
            WYN_INFO(QStringLiteral("Failed to sync data from WYN namespace to PNV namespace\n"));
    }
    else
    {
        WYN_INFO(QStringLiteral("Failed to set additional message\n"));
    }
    return result;
}
