/*
 * Applies a list of set parameters, each an index and a text value, to copies of the main and
 * settings pages, then stores what changed. execute takes the locks, copies both pages into a
 * SetRun and walks the list in order; applyParameter gates and checks a value, then picks the
 * handler from the settings member table. Handlers such as setPollingInterval change the copy and
 * add to its reply, not to the stored record. finishRun does the lasting work in a fixed order:
 * settings page, service installation, main page, service start or removal, baseline follow-up and
 * last the export.
 */
#include "setcommandexecutor.h"

#include "command.h"
#include "commandids.h"
#include "configtext.h"
#include "constants.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolslinuxservicemanager.h"
#include "global.h"
#include "hostlock.h"
#include "secretmask.h"
#include "settingslock.h"
#include "settingsmembers.h"
#include "staginglocks.h"
#include "stagingfolderguard.h"
#include "logger.h"
#include "registercommandexecutor.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include <QDir>
#include <QFileInfo>

using namespace configtext;

namespace
{
const QString ParameterIndex = QStringLiteral("parameter_index");
const QString ParameterValue = QStringLiteral("parameter_value");
const QString OsAdministrator = QStringLiteral("OS Administrator");
const QString Ignore = QStringLiteral("Ignore");

// "Pending" also ends in "ing", but names no operation under way.
bool isOperationUnderWay(const QString& state)
{
    // "Staging" and "Installing" count as under way. "Staged" does not, nor does
    // "InstalledPendingReboot", which ends in "Reboot".
    return !same(state, "Pending") && state.endsWith(QLatin1String("ing"), Qt::CaseInsensitive);
}

QString trueOrFalse(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// "true" or "false" into a truth-value member; anything else fails.
bool writeTruth(const QString& value, CHIntent& object, const QString& member)
{
    // The result is that of the store itself, so false means either an unknown word or a member
    // that could not be written. Both callers turn it into failed().
    if (same(value, "true"))
        return object.amm(member, true);
    if (same(value, "false"))
        return object.amm(member, false);
    return false;
}
} // namespace

const int CSetCommandExecutor::ResultRefused;
const int CSetCommandExecutor::ResultInvalidValue;

// The three executors may be null: finishRun skips a missing export, while a missing register or
// deregister executor gives RC_FAILURE once a mode change needs it. importMode keeps setMode from
// repairing the service of an unchanged mode and keeps setUriBaseline from announcing a new
// baseline. restoresOwnBackup lets the agent's internal parameters through isCommandAllowed.
CSetCommandExecutor::CSetCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                         QList<QSharedPointer<CHIntent>> parameters,
                                         QSharedPointer<CCommandExecutor> registerExecutor,
                                         QSharedPointer<CCommandExecutor> deregisterExecutor,
                                         QSharedPointer<CCommandExecutor> exportExecutor,
                                         QString applicationFilePath, bool importMode, bool restoresOwnBackup)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata), m_parameters(parameters),
      m_registerExecutor(registerExecutor), m_deregisterExecutor(deregisterExecutor),
      m_exportExecutor(exportExecutor), m_applicationFilePath(applicationFilePath), m_importMode(importMode),
      m_restoresOwnBackup(restoresOwnBackup), m_selfUpdateRequested(false), m_handlerFailed(false)
{
}

CSetCommandExecutor::~CSetCommandExecutor() = default;

void CSetCommandExecutor::setParameterList(QList<QSharedPointer<CHIntent>> parameters)
{
    // Replaces the whole list, so it has to be called before execute to have an effect on that
    // run. The order of the entries matters: a self-update entry must stand before the entries
    // that depend on it.
    m_parameters = parameters;
}

// The working state of one execute call. Handlers fill it while the parameters are walked, and
// finishRun reads it to decide what to store, which service step to run and which result to
// return.
struct CSetCommandExecutor::SetRun
{
    SetRun(const CCVNToolsNS& mainPage, const CCVNToolsSettingsNS& settingsPage)
        : main(mainPage), settings(settingsPage), mainAtStart(mainPage), settingsAtStart(settingsPage)
    {
    }
    // These two copies are what handlers edit. Until finishRun writes them, a getString on the
    // metadata still gives the old stored values, which is why the checks in isCommandAllowed do
    // not see changes made earlier in the same command.
    CCVNToolsNS main;
    CCVNToolsSettingsNS settings;
    // The pages as this command read them: what it changed is what differs
    // from these, and only that is written (others may store the records meanwhile).
    const CCVNToolsNS mainAtStart;
    const CCVNToolsSettingsNS settingsAtStart;
    // An import whose folder entry waited for the walk or stage beside it.
    bool folderEntryRefused = false;
    // Handlers append lines here instead of printing, and finishRun prints the collected text once
    // per page, before that page is written.
    QString settingsReply;
    QString mainReply;
    // These flags decide whether a page is written at all. A handler that returns false leaves its
    // page's flag as it was, so one bad value does not stop the good values beside it from being
    // stored.
    bool settingsChanged = false;
    bool mainChanged = false;
    bool stagingChanged = false;
    // Requests from setMode, carried out by runModeService after the main page is settled. Setting
    // the mode that is already stored can raise one of them without mainChanged being set.
    bool registerRequested = false;
    bool deregisterRequested = false;
    // Raised by setUriBaseline for a baseline that starts a new cycle. It makes finishRun set the
    // status to Pending and hand the operation to the OS Administrator.
    bool newBaseline = false;
    // The units each page's handlers set (sent whenever the controller's
    // page does not hold the value set, even where the record already did).
    QStringList settingsSet;
    QStringList mainSet;
    // The folder in use before the change, noted so that finishRun can remove it once the new one
    // is stored.
    QString oldStagingDirectory;
    int result = 0;
};

// Returns 0 on success, ResultRefused when a lock or the staging guard is not obtained, and
// otherwise what finishRun settles on. Both locks are taken before the pages are read; reading
// first would let another command store a change in between that this run had not seen.
int CSetCommandExecutor::execute()
{
    // The pages and records are read whole below and written back: a second
    // set command beside this one waits, so that each keeps the other's members.
    CHostLock settingsLock(SettingsLock);
    if (!settingsLock.acquire())
    {
        printUserMessage(settingsLock.refusal(QStringLiteral(
                             "Another set command is still running; nothing was changed, retry later")),
                         true, true, Error, 0);
        return ResultRefused;
    }
    // The staging folder is not changed (and the previous one not deleted)
    // while a queued update installs from it or a stage runs into it; both
    // are kept from starting until this command ends.
    CStagingFolderGuard stagingGuard(CStagingFolderGuard::Change);
    // Kept in a local because the guard has to be settled before the run exists. The flag goes
    // into the run afterwards and turns an otherwise successful import into ResultRefused at the
    // very end.
    bool folderEntryRefused = false;
    if (!guardStagingFolderChange(stagingGuard, folderEntryRefused))
        return ResultRefused;

    SetRun run(m_metadata.getCVNToolsNS(), m_metadata.getCVNToolsSettingsNS());
    run.folderEntryRefused = folderEntryRefused;
    // Cleared for each run, since the same executor can be given a new list and executed again; a
    // failure left from an earlier run would otherwise spoil this one's result.
    m_handlerFailed = false;
    for (const QSharedPointer<CHIntent>& parameter : m_parameters)
        applyParameter(parameter, run);
    return finishRun(run);
}

// Takes one entry through its stages: read, gate, value check, note the unit, then the handler. A
// refusal or a bad value sets run.result and returns, and execute goes on with the next entry.
void CSetCommandExecutor::applyParameter(const QSharedPointer<CHIntent>& parameter, SetRun& run)
{
    // A null entry or one without an index is skipped without a message and without touching the
    // result.
    if (parameter.isNull())
        return;
    bool ok = false;
    const int index = parameter->gi(ParameterIndex, ok);
    if (!ok)
        return;
    const QString value = parameter->gs(ParameterValue, ok);
    // The flag has to be raised before the gate below, because the gate of this and later entries
    // reads it. It counts only while the agent restores its own backup; from an ordinary command
    // the same entry has no such effect.
    if (index == SetParameterIndex::IsSelfUpdate && ok && same(value, "true") && m_restoresOwnBackup)
        m_selfUpdateRequested = true;
    if (!ok)
        return;
    // The gate comes before the value check, so a value that is both forbidden and malformed is
    // reported as refused, not as invalid.
    if (!isCommandAllowed(index, value))
    {
        run.result = ResultRefused;
        return;
    }
    if (!isArgumentsValueValid(index, value))
    {
        printUserMessage(QStringLiteral("Argument value provided is invalid %1").arg(index), true, true,
                         Error, 0);
        run.result = ResultInvalidValue;
        return;
    }
    // Noted before the handler runs, so the unit is listed even when the handler finds the value
    // unchanged and returns false.
    noteUnitsSet(index, run);
    // The controller login is the application's (and never a setting).
    const CSettingsMember* member = CSettingsMember::bySetIndex(index);
    // Indexes without a member have nothing to store. The login's user name and password pass the
    // gate and end here, with no error.
    if (member == nullptr)
        return;
    // From here on page, changed and reply are references into the run for the member's own page,
    // so one switch serves both pages. A handler that also affects the other page must set that
    // page's flag itself.
    const bool mainPage = member->page == CSettingsMember::MainPage;
    CHIntent& page = mainPage ? static_cast<CHIntent&>(run.main) : static_cast<CHIntent&>(run.settings);
    bool& changed = mainPage ? run.mainChanged : run.settingsChanged;
    QString& reply = mainPage ? run.mainReply : run.settingsReply;
    const QString name = member->memberName();
    // toInt gives 0 for text that is not a whole number. Handlers that take text or truth values
    // ignore it.
    const int number = value.toInt(nullptr, 10);
    if (member->note != nullptr)
        WYN_INFO(QString::fromLatin1(member->note).arg(value));
    switch (member->handler)
    {
    case CSettingsMember::TruthSaid:
        // The |= matters throughout this switch: a plain assignment would let a later failed value
        // clear the flag raised by an earlier good one, and the page would not be written.
        changed |= setTruthWithReply(value, page, reply, name);
        break;
    case CSettingsMember::TruthQuiet:
        changed |= writeTruth(value, page, name) ? true : failed();
        break;
    case CSettingsMember::TextQuiet:
        changed |= writeText(page, name, value);
        break;
    case CSettingsMember::WholeQuiet:
        changed |= page.amm(name, number) ? true : failed();
        break;
    case CSettingsMember::PollingHandler:
        changed |= setPollingInterval(number, run.main, reply);
        break;
    case CSettingsMember::ModeHandler:
        changed |= setMode(value, run.main, reply, run.registerRequested, run.deregisterRequested);
        break;
    case CSettingsMember::FolderHandler:
        // Without the member on the page there is no old folder to compare with or remove, so the
        // entry is passed over.
        if (!run.main.hasMember(name))
            break;
        // Read before setStagingDirectory, which may replace the value in the same page copy.
        run.oldStagingDirectory = run.main.gs(name, ok);
        changed |= setStagingDirectory(run.oldStagingDirectory, value, run.main, reply, run.stagingChanged);
        break;
    case CSettingsMember::ForceHandler:
        changed |= setInstallationOptions(value, run.settings, reply);
        break;
    case CSettingsMember::OptionalHandler:
        changed |= setOptionalComponents(value, run.settings, reply);
        break;
    case CSettingsMember::RebootFieldHandler:
        changed |= setRebootField(*member, value, run.settings, reply);
        break;
    case CSettingsMember::BaselineHandler:
        // A backup carries the baseline masked: restoring it would replace
        // the stored user name and password with the mask.
        if (value.contains(REPLACINGSTRING))
        {
            WYN_INFO(
                QStringLiteral("The baseline URI %1 is masked; the stored baseline URI is kept").arg(value));
            break;
        }
        changed |= setUriBaseline(value, run.settings, reply, run.newBaseline, false);
        // Goes into the same page copy as the baseline, so both are stored by one write.
        run.settings.amm(QStringLiteral("UpdateSubOperationAllowed"), Ignore);
        break;
    case CSettingsMember::StageRetryHandler:
        changed |= setStageRetryCount(number, run.settings, run.mainReply);
        break;
    case CSettingsMember::RequestorHandler:
        changed |= writeText(run.main, name, value);
        if (same(value, "OS Administrator"))
        {
            // The member belongs to the settings page while changed refers here to the main page's
            // flag, so settingsChanged is raised by hand. Without it the value would stay in the
            // copy and not be stored.
            run.settings.amm(QStringLiteral("UpdateSubOperationAllowed"), Ignore);
            run.settingsChanged = true;
        }
        break;
    case CSettingsMember::RebootAllowedHandler:
        changed |= setRebootAllowed(value, run.settings, reply);
        break;
    case CSettingsMember::QueuedUpdatesHandler:
        changed |= setEnableNimoQueuedUpdates(value, run.settings, reply);
        // The controller's queued updates and a baseline exclude each other.
        if (run.settingsChanged && !m_importMode && same(value, "true"))
        {
            // Drops a new baseline requested by an earlier entry of this command. The call below
            // passes internalCall as true, so setUriBaseline does not raise the flag again and
            // finishRun sets neither the Pending status nor the requestor.
            run.newBaseline = false;
            setUriBaseline(QStringLiteral("None"), run.settings, reply, run.newBaseline, true);
            run.settings.amm(QStringLiteral("UpdateSubOperationAllowed"), Ignore);
        }
        break;
    case CSettingsMember::DirectDeployHandler:
        changed |= setDirectDeploy(value, run.settings);
        break;
    case CSettingsMember::NoHandler:
        break;
    }
}

// Adds the member's unit to the list of its page, which the page write takes along with the two
// copies. Members not marked as sent are left out.
void CSetCommandExecutor::noteUnitsSet(int index, SetRun& run)
{
    const CSettingsMember* member = CSettingsMember::bySetIndex(index);
    if (member != nullptr && member->sent)
        (member->page == CSettingsMember::MainPage ? run.mainSet : run.settingsSet) << member->unit();
}

// Stores one page and returns 0 or 1. The write gets the edited copy, the copy from the start and
// the units set, so that it can work out the difference. There are three outcomes: nothing kept
// gives 1, a refused unit gives 1, and a unit merely owed to the controller gives a warning and
// still 0.
int CSetCommandExecutor::writeChanges(bool settingsPage, SetRun& run)
{
    CWYNMetadataInterface::PageWrite outcome;
    if (settingsPage)
        m_metadata.setCVNToolsSettingsNS(run.settings, run.settingsAtStart, run.settingsSet, outcome);
    else
        m_metadata.setCVNToolsNS(run.main, run.mainAtStart, run.mainSet, outcome);
    // This has to be tested first: the messages below say that the change is kept here, which
    // would be untrue if the record was not written.
    if (!outcome.kept)
    {
        printUserMessage(
            QStringLiteral("The change could not be kept here: the record or the list of settings "
                           "not yet on the controller could not be written (see the run log); "
                           "nothing was changed or sent"),
            true, true, Error, 0);
        return 1;
    }
    // The record holds the change; the administrator hears that the
    // controller does not have it yet.
    for (const QString& member : outcome.stillOwed)
        printUserMessage(
            QStringLiteral("The controller does not have %1 yet: the change is kept here and sent "
                           "again at the next pass")
                .arg(member),
            true, true, Warning, 0);
    // A refused unit fails the command even though the record was kept; owed units do not, since
    // they are sent again later.
    return outcome.refused.isEmpty() ? 0 : 1;
}

// Order matters here. The settings page goes first, and its failure holds back the main page and
// the service steps. The service is installed before an automatic mode is stored and taken out
// again if storing fails. The old staging folder goes only after the new one is stored, and the
// export runs late so that it finds the final values.
int CSetCommandExecutor::finishRun(SetRun& run)
{
    if (!run.settingsReply.isEmpty())
        printUserMessage(run.settingsReply, false, true, Information, 0);
    if (!run.mainReply.isEmpty())
        printUserMessage(run.mainReply, false, true, Information, 0);

    bool settingsFailed = false;
    if (run.settingsChanged)
    {
        // Sets the result from this write; a value other than 0 also sets settingsFailed, which
        // blocks the main page below.
        run.result = writeChanges(true, run);
        if (run.result != 0)
        {
            printUserMessage(QStringLiteral("Failed to write into WYN settings namespace"), true, true, Error,
                             0);
            settingsFailed = true;
        }
        else if (run.newBaseline)
        {
            // Written on its own after the page, so the status turns to Pending only once the
            // baseline itself is stored. A failure here is logged and does not change the result.
            if (m_metadata.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"),
                                     QStringLiteral("Pending")) == 0)
                WYN_LOG(CLogger::INFO, QStringLiteral("Install state set to pending"), 7);
            else
                WYN_ERROR(QStringLiteral("Failed to set deploy state to pending"));
        }
    }
    // An automatic mode is stored only with its service installed.
    if (!settingsFailed && run.mainChanged && run.registerRequested)
        (void)installServiceFirst(run);
    if (!settingsFailed && run.mainChanged)
    {
        // If installServiceFirst has put the old mode back, the page is still written, because
        // other members on it may have changed.
        run.result = writeChanges(false, run);
        if (run.result != 0)
        {
            printUserMessage(QStringLiteral("Failed to write into WYN namespace"), true, true, Error, 0);
            // The service may have been installed for a mode that is now not stored; it is removed
            // so that service and mode agree again.
            undoServiceInstalledFirst();
        }
        else
        {
            if (run.stagingChanged)
            {
                bool found = false;
                // The new path is read back from the page copy and passed beside the old one.
                // Removing the old folder before the write succeeded could leave the stored path
                // pointing to a deleted folder.
                removeOldStagingDirectory(run.oldStagingDirectory,
                                          run.main.gs(QStringLiteral("StagingDirectory"), found));
            }
            runModeService(run);
        }
    }
    // The mode already set: its service is still made sure of.
    else if (!settingsFailed && run.result == 0)
        runModeService(run);
    if (run.newBaseline)
    {
        // Written straight through the metadata, since this follows from the baseline and not from
        // a parameter on the pages. DirectDeploy is turned off only when the requestor was taken;
        // otherwise it keeps its value.
        if (m_metadata.setString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"), OsAdministrator) == 0)
        {
            WYN_INFO(QStringLiteral("Set operation requestor to OS Administrator"));
            m_metadata.setBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("DirectDeploy"), false);
        }
        else
        {
            WYN_ERROR(QStringLiteral("Unable to set operation requestor to OS Administrator"));
        }
    }
    // The export is skipped after a failed write or a failed service step, so a backup is not made
    // from a command that went wrong there. Its own result is not looked at.
    if (run.result == 0 && m_exportExecutor)
        m_exportExecutor->execute();
    // A value that a handler could not apply is a failed command, although
    // the values beside it were written and backed up.
    if (run.result == 0 && m_handlerFailed)
        run.result = ResultInvalidValue;
    // Tested last, so an earlier failure keeps its own code and this one shows only when
    // everything else went well.
    if (run.result == 0 && run.folderEntryRefused)
        run.result = ResultRefused;
    return run.result;
}

// Runs at most one of the two service steps, registering first if both were asked for. Its outcome
// becomes the command's result, so a failed service step also stops the export. With neither
// request the result stays as it is.
void CSetCommandExecutor::runModeService(SetRun& run)
{
    if (run.registerRequested)
        run.result = runSubordinate(m_registerExecutor, "register");
    else if (run.deregisterRequested)
        run.result = runSubordinate(m_deregisterExecutor, "deregister");
}

// Installs the service before the automatic mode is stored, and gives up the mode change if that
// fails. It returns true when the install worked, and also when the register executor is absent or
// of another type, in which case runModeService deals with it later.
bool CSetCommandExecutor::installServiceFirst(SetRun& run)
{
    auto* registration = dynamic_cast<CRegisterCommandExecutor*>(m_registerExecutor.data());
    if (registration == nullptr || registration->installFirst() == 0)
        return true;
    // The mode stays as it was; the rest of the command goes on.
    bool found = false;
    // Taken from the start copy, because run.main already holds the new mode at this point.
    const QString before = run.mainAtStart.gs(QStringLiteral("Mode"), found);
    (void)run.main.amm(QStringLiteral("Mode"), before);
    // Without this, runModeService would still try to register the service for a mode that was
    // given up.
    run.registerRequested = false;
    // setMode may already have switched this global to the new mode, so it is worked out again
    // from the mode that stays.
    CGlobal::isAuto = before.contains(QLatin1String("auto"), Qt::CaseInsensitive);
    printUserMessage(QStringLiteral("Failed to set Mode: the WYN service could not be installed; the mode "
                                    "stays %1")
                         .arg(before),
                     true, true, Error, 0);
    // Makes the command end with ResultInvalidValue even if the remaining values are stored
    // without trouble.
    m_handlerFailed = true;
    return false;
}

// Does nothing for an executor of another type. The message appears only if undoInstallFirst
// reports that it took something out, so a service that was there before is not announced as
// removed.
void CSetCommandExecutor::undoServiceInstalledFirst()
{
    auto* registration = dynamic_cast<CRegisterCommandExecutor*>(m_registerExecutor.data());
    if (registration != nullptr && registration->undoInstallFirst())
        printUserMessage(QStringLiteral("The WYN service installed for the new mode was taken out again: the "
                                        "mode was not stored"),
                         true, true, Information, 0);
}

// Turns a missing executor into an ordinary failure code, so callers need no null check; what
// serves only for the log text.
int CSetCommandExecutor::runSubordinate(const QSharedPointer<CCommandExecutor>& executor, const char* what)
{
    if (executor.isNull())
    {
        WYN_ERROR(QStringLiteral("No %1 executor was given to the set command").arg(QLatin1String(what)));
        return RC_FAILURE;
    }
    return executor->execute();
}

// Checks the form of a baseline URI and lets other indexes through, as their handlers test their
// own ranges. "None" clears the baseline and passes. Otherwise both ends must fit: an https
// address ending in ".ISO" passes, while the same address ending in ".zip" is refused.
bool CSetCommandExecutor::isArgumentsValueValid(int index, QString value)
{
    if (index != SetParameterIndex::BaselineUri)
        return true;
    if (same(value, "None"))
        return true;
    return (value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
            value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) &&
           value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
}

// Decides whether a parameter may be set now, from the stored status and requestor and the
// member's gate. Some gates explain a refusal to the user, some only log it and one stays silent;
// the caller treats them alike and sets ResultRefused.
bool CSetCommandExecutor::isCommandAllowed(int index, QString value)
{
    // Read from the stored records for every parameter, not from the run's copies. A command that
    // sets the requestor and then the baseline is therefore judged by the requestor stored before
    // it began.
    const QString state = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const QString requestor = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"));
    // Prints and returns false, so a gate can refuse with a single return statement.
    auto refuse = [this](const QString& message)
    {
        printUserMessage(message, true, true, Error, 0);
        return false;
    };
    // The agent's internal state comes back only from its own backup.
    if (CCommand::isInternalSetParameter(index) && !m_restoresOwnBackup)
    {
        WYN_WARN(QStringLiteral("Set parameter %1 is the agent's own state and is not taken").arg(index));
        return false;
    }
    const CSettingsMember* member = CSettingsMember::bySetIndex(index);
    // The login's own values (the certificate is the application's alone).
    if (member == nullptr)
        return index == SetParameterIndex::NimoUsername || index == SetParameterIndex::NimoPassword;
    switch (member->gate)
    {
    case CSettingsMember::Free:
        return true;
    case CSettingsMember::ModeChange:
        return isModeChangeAllowed(value);
    case CSettingsMember::NoOperationUnderWay:
        if (!isOperationUnderWay(state))
            return true;
        return refuse(
            QStringLiteral("Failed to set StagingDirectory: Current deploy status is %1. Staging directory "
                           "cannot be changed in this state.")
                .arg(state));
    case CSettingsMember::NotStaging:
        if (!same(state, "Staging"))
            return true;
        return refuse(QStringLiteral("Failed to set %1: %1 cannot be set in the %2 state")
                          .arg(QLatin1String(member->label), state));
    case CSettingsMember::BaselineChange:
        // "None" is let through with tasks queued, since it takes a baseline away and brings no
        // new one.
        if (m_metadata.isNimoTaskQueueNonEmpty() && !same(value, "None"))
            return refuse(QStringLiteral("Set baselineuri can be set only when Nimo task queue is empty"));
        if (same(state, "Staging"))
            return refuse(
                QStringLiteral("Failed to set Baseline URI: Baseline URI cannot be set in the %1 state")
                    .arg(state));
        // A self-update restoring its own backup may put the baseline back whoever the requestor
        // is. The task queue and Staging tests above still apply to it.
        if (m_selfUpdateRequested)
            return true;
        if (same(requestor, "OS Administrator") || same(requestor, "Nimo Vistarr"))
            return true;
        return refuse(
            QStringLiteral("Failed to set Baseline URI: Server is under Panvue control, Baseline URI cannot "
                           "be changed. Contact your Panvue administrator to change baseline"));
    case CSettingsMember::NotStagingQuiet:
        // Refuses without a message of its own; the user sees just the command's result.
        return !same(state, "Staging");
    case CSettingsMember::NotStagingOrInstalling:
        if (!same(state, "Staging") && !same(state, "Installing"))
            return true;
        WYN_INFO(QStringLiteral("Failed to set StageDeployOccuredViaMode \n"));
        return false;
    case CSettingsMember::QueuedUpdatesChange:
        // Only the OS Administrator may change this flag. The two Panvue spellings get a message
        // naming who is in control, and other requestors get the general one with the state.
        if (same(requestor, "OS Administrator"))
            return true;
        if (same(requestor, "CVNPanvue") || same(requestor, "CVN Panvue"))
            return refuse(
                QStringLiteral("Setting enable Nimo queued update flag is not allowed when system is under "
                               "%1 control. Contact your Panvue administrator to change the flag")
                    .arg(requestor));
        return refuse(
            QStringLiteral("Setting enable Nimo queued update flag is not allowed in state %1").arg(state));
    case CSettingsMember::SelfUpdateEntry:
        // The self-update's own entries only while a self-update asks for them.
        return CCommand::validateValuesSpecialSetCommandParam(index, value, m_selfUpdateRequested, true);
    }
    // Reached when the gate matches none of the cases above: an unknown gate refuses.
    return false;
}

// Tests the easy cases first: the same mode, leaving ondemand with nothing under way, or an Idle
// state. After that the current mode decides which new modes and states fit. For example,
// autodeploy to AutoStage passes in "Scheduled", and autostage to AutoDeploy passes even in
// "Staging", but autostage to ondemand does not.
bool CSetCommandExecutor::isModeChangeAllowed(QString newMode)
{
    const QString mode = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
    const bool selfUpdate = m_metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
    const QString state = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (newMode.compare(mode, Qt::CaseInsensitive) == 0)
        return true;
    if (same(mode, "ondemand") && !isOperationUnderWay(state))
        return true;
    if (same(state, "Idle"))
        return true;
    bool allowed = false;
    if (same(mode, "autostage"))
    {
        if (same(newMode, "ondemand"))
            allowed = !same(state, "Staging");
        else
            allowed = oneOf(newMode, {"AutoDeploy", "AutoDeployReboot"});
    }
    else if (same(mode, "autodeploy"))
    {
        // Both the new mode and the state must be listed. "InstalledPendingReboot" is accepted
        // here but not from autodeployreboot below, so in that state AutoDeploy may change to
        // ondemand while AutoDeployReboot may not.
        allowed = oneOf(newMode, {"ondemand", "AutoStage", "AutoDeployReboot"}) &&
                  oneOf(state, {"Pending", "StageFailed", "InstallFailed", "InstalledPendingReboot",
                                "Activated", "ActivateFailed", "Scheduled", "ScheduleFailed"});
    }
    else if (same(mode, "autodeployreboot"))
    {
        allowed = oneOf(newMode, {"ondemand", "AutoStage", "AutoDeploy"}) &&
                  oneOf(state, {"Pending", "StageFailed", "InstallFailed", "Activated", "ActivateFailed",
                                "Scheduled", "ScheduleFailed"});
    }
    if (allowed)
        return true;
    // A self-update replaces the agent while the status is Installing, which the lists above do
    // not accept, so a mode change in that state passes when the stored self-update flag is set.
    if (selfUpdate && same(state, "Installing"))
        return true;
    printUserMessage(
        QStringLiteral("Mode cannot be set from %1 to %2 in the %3 state").arg(mode, newMode, state), true,
        true, Warning, 0);
    return false;
}

// Lets a handler report failure in one return: false keeps the changed flag as it was, and the
// member flag makes finishRun end with ResultInvalidValue if nothing worse happened.
bool CSetCommandExecutor::failed()
{
    m_handlerFailed = true;
    return false;
}

bool CSetCommandExecutor::setPollingInterval(int minutes, CHIntent& main, QString& reply)
{
    // Both limits are allowed values. The check comes before the write, so a value out of range
    // leaves the page copy untouched.
    if (minutes < CCommand::PollingIntervalMin || minutes > CCommand::PollingIntervalMax)
    {
        reply +=
            QStringLiteral("Failed to set PollingIntervalInMinutes: Value given is out of range (%1-%2)\n")
                .arg(CCommand::PollingIntervalMin)
                .arg(CCommand::PollingIntervalMax);
        return failed();
    }
    if (!main.amm(QStringLiteral("PollingIntervalInMinutes"), minutes))
        return failed();
    reply += QStringLiteral("Set PollingIntervalInMinutes : %1\n").arg(minutes);
    return true;
}

// Puts the mode on the main page copy and works out which service step has to follow. The stored
// mode, not the copy, is the one compared with. No service is touched here: the two request flags
// are carried out in finishRun, after the page write has been tried.
bool CSetCommandExecutor::setMode(QString mode, CHIntent& main, QString& reply, bool& registerRequested,
                                  bool& deregisterRequested)
{
    const QString current = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
    // Any mode with "auto" in its name needs the service, so "AutoStage", "AutoDeploy" and
    // "AutoDeployReboot" are treated alike.
    const bool automatic = mode.contains(QLatin1String("auto"), Qt::CaseInsensitive);
    if (current.compare(mode, Qt::CaseInsensitive) == 0)
    {
        printUserMessage(QStringLiteral("Mode already set to %1").arg(mode), true, true, Information, 0);
        // A change cut short (killed between its writes and its service's
        // install, start or removal) is finished by setting the mode again.
        // An import (an installer's restore among them) leaves the service
        // to whoever stopped it.
        if (m_importMode)
            return false;
        bool held = false;
        QString error;
        // An automatic mode needs a service that runs, so one that is installed but stopped is
        // registered again. For ondemand even an installed, stopped service is too much, hence the
        // wider test in the other branch.
        const bool running = CCVNToolsLinuxServiceManager::runningService(held, error).isValid();
        if (automatic && !running)
            registerRequested = true;
        else if (!automatic && CCVNToolsLinuxServiceManager::isServiceInstalledOrRunning())
            deregisterRequested = true;
        // False here means no change, not a failure, so failed() is not called. A request raised
        // above is still carried out, by the branch of finishRun that needs no page write.
        return false;
    }
    if (!main.amm(QStringLiteral("Mode"), mode))
    {
        reply += QStringLiteral("Failed to set Mode\n");
        return failed();
    }
    reply += QStringLiteral("Set Mode: %1\n").arg(mode);
    // Filled only for a switch between ondemand and an automatic mode. Changing from AutoStage to
    // AutoDeploy leaves it empty and so writes no event.
    QString change;
    if (automatic && !m_importMode && !same(current, "ondemand") &&
        !CCVNToolsLinuxServiceManager::isServiceInstalledOrRunning())
    {
        // Between automatic modes with no service (a change to one cut short).
        registerRequested = true;
        reply += QStringLiteral("Service will be registered and started\n");
    }
    else if (same(current, "ondemand") && automatic)
    {
        // Unlike the repair case above, this one also applies to an import, since the mode really
        // changes from ondemand.
        registerRequested = true;
        reply += QStringLiteral("Service will be registered and started\n");
        change = QStringLiteral("WYN's mode of operation is changing from OnDemand to Automatic");
        // Set before the mode is stored; installServiceFirst works it out again from the old mode
        // if the service cannot be installed.
        CGlobal::isAuto = true;
    }
    else if (current.contains(QLatin1String("auto"), Qt::CaseInsensitive) && same(mode, "ondemand"))
    {
        deregisterRequested = true;
        reply += QStringLiteral("Service will be stopped and unregistered\n");
        change = QStringLiteral("WYN's mode of operation is changing from Automatic to OnDemand");
        CGlobal::isAuto = false;
    }
    if (!change.isEmpty())
    {
        WYN_LOG(CLogger::INFO, change, 7);
        // The logger may not exist, and the mode change does not depend on the event being posted.
        if (CGlobal::gp_logger)
            CGlobal::gp_logger->postEventLog(change, 0, QString(), false, 3, 1);
    }
    return true;
}

namespace
{
// One row of an option table: a word the user may give and the members it stands for.
struct OptionWord
{
    const char* word;
    QStringList members; // empty: every member, lowered
};

// Reply texts chosen by the deploy state, with %1 standing for the words given. The failure text
// is not used by applyOptionWords; its callers append it when that function returns false.
struct OptionReplies
{
    const char* staged;
    const char* pending;
    const char* other;
    const char* failure;
};

// The words of a comma list raise their members in a fixed order; "None",
// tested last, lowers them all.
bool applyOptionWords(const QString& words, const QString& childName, const QList<OptionWord>& table,
                      const QStringList& allMembers, CHIntent& settings, const QString& state,
                      const OptionReplies& replies, QString& reply)
{
    bool ok = false;
    // The options live in a child object of the settings page. It is fetched, edited and put back
    // whole, so members that no word names keep their values.
    QSharedPointer<CHIntent> child = settings.gh(childName, ok);
    // An empty list fails instead of meaning "None", so options are lowered only when that is
    // asked for.
    if (words.isEmpty() || child.isNull())
        return false;
    for (const OptionWord& row : table)
    {
        // Looks for the word anywhere in the text, without splitting at commas and ignoring case.
        // "downgrade,firmware" raises Downgrade and FirmwareOnly and leaves Rewrite and
        // SoftwareOnly alone. A word that matches no row is passed over, and new table words must
        // not be contained in one another.
        if (!words.contains(QLatin1String(row.word), Qt::CaseInsensitive))
            continue;
        const bool none = same(QLatin1String(row.word), "None");
        // For "None" the row is empty, so all members are visited and written as false. With
        // "SNMP,None" the SNMP member is first raised and then lowered with TLX and WBEM, because
        // that row comes last.
        for (const QString& member : row.members.isEmpty() ? allMembers : row.members)
            if (!child->amm(member, !none))
                return false;
    }
    if (!settings.addModifyMember(childName, child, true))
        return false;
    // The state affects only the wording: what was staged before the change does not have the new
    // options yet, so the user is told to stage again.
    if (same(state, "staged"))
        reply += QString::fromLatin1(replies.staged).arg(words);
    else if (same(state, "pending"))
        reply += QString::fromLatin1(replies.pending).arg(words);
    else
        reply += QString::fromLatin1(replies.other).arg(words);
    return true;
}
} // namespace

bool CSetCommandExecutor::setInstallationOptions(QString words, CHIntent& settings, QString& reply)
{
    const QStringList all = {QStringLiteral("Downgrade"), QStringLiteral("Rewrite"),
                             QStringLiteral("FirmwareOnly"), QStringLiteral("SoftwareOnly")};
    // The rows are applied from top to bottom, so "None" has to remain the last one to win over
    // the words before it.
    const QList<OptionWord> table = {{"DOWNGRADE", {QStringLiteral("Downgrade")}},
                                     {"REWRITE", {QStringLiteral("Rewrite")}},
                                     {"FIRMWARE", {QStringLiteral("FirmwareOnly")}},
                                     {"SOFTWARE", {QStringLiteral("SoftwareOnly")}},
                                     {"ALL", all},
                                     {"None", {}}};
    const OptionReplies replies = {
        "Set ForceOptions: %1\nCurrent deploy status is staged. For force options to take effect reissue the "
        "stage "
        "command\n",
        "Set ForceOptions: %1\n",
        "Set ForceOptions: %1\nForce options will take effect during next stage/deploy operation\n",
        "Failed to set ForceOptions\n"};
    // With no words the call below fails anyway, so the status is not read for it.
    const QString state = words.isEmpty()
                              ? QString()
                              : m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (applyOptionWords(words, QStringLiteral("InstallationOptions"), table, all, settings, state, replies,
                         reply))
        return true;
    reply += QString::fromLatin1(replies.failure);
    return failed();
}

bool CSetCommandExecutor::setOptionalComponents(QString words, CHIntent& settings, QString& reply)
{
    const QStringList all = {QStringLiteral("TLX"), QStringLiteral("SNMP"), QStringLiteral("WBEM")};
    // There is no "ALL" word here, unlike the force options; the three components are named one by
    // one.
    const QList<OptionWord> table = {{"TLX", {QStringLiteral("TLX")}},
                                     {"SNMP", {QStringLiteral("SNMP")}},
                                     {"WBEM", {QStringLiteral("WBEM")}},
                                     {"None", {}}};
    const OptionReplies replies = {
        "Set OptionalComponents: %1\nCurrent deploy status is staged. For OptionalComponents to take effect "
        "reissue "
        "the stage command\n",
        "Set OptionalComponents: %1\n",
        "Set OptionalComponents: %1\nOptionalComponents settings will take effect during next stage/deploy "
        "operation\n",
        "Failed to set OptionalComponents\n"};
    const QString state = words.isEmpty()
                              ? QString()
                              : m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (applyOptionWords(words, QStringLiteral("OptionalComponents"), table, all, settings, state, replies,
                         reply))
        return true;
    reply += QString::fromLatin1(replies.failure);
    return failed();
}

// Changes one member of the RebootOptions child and puts the child back on the settings page. The
// member's kind tells whether the value is stored as a number or as text.
bool CSetCommandExecutor::setRebootField(const CSettingsMember& field, const QString& value,
                                         CHIntent& settings, QString& reply)
{
    bool ok = false;
    QSharedPointer<CHIntent> options = settings.gh(QStringLiteral("RebootOptions"), ok);
    // Collected apart from reply, so that a failure at any step shows just the failure line and
    // not a "Set" line for a value that was not stored.
    QString local;
    bool sound = !options.isNull();
    const int number = value.toInt(nullptr, 10);
    const bool whole = field.kind == CSettingsMember::Whole;
    // A negative number or an empty text leaves the member as it is and does not count as a
    // failure; the child is still stored back.
    if (sound && (whole ? number >= 0 : !value.isEmpty()))
    {
        sound = whole ? options->amm(field.memberName(), number) : options->amm(field.memberName(), value);
        local += QStringLiteral("Set %1: %2\n")
                     .arg(QLatin1String(field.label), whole ? QString::number(number) : value);
    }
    if (sound)
        sound = settings.addModifyMember(QStringLiteral("RebootOptions"), options, true);
    if (!sound)
    {
        reply += QStringLiteral("Failed to set RebootOptions\n");
        return failed();
    }
    local += QStringLiteral("RebootOptions settings will take effect during the next activation operation\n");
    reply += local;
    return true;
}

// Stores the baseline and decides whether it starts a new cycle. newBaseline is raised only for a
// direct call outside an import while the status is not yet pending. internalCall is true when the
// queued updates flag clears the baseline, which must not start one.
bool CSetCommandExecutor::setUriBaseline(QString uri, CHIntent& settings, QString& reply, bool& newBaseline,
                                         bool internalCall)
{
    bool written = settings.amm(QStringLiteral("UriBaseline"), uri);
    // Reset before anything can fail, so the caller does not keep a flag from an earlier baseline
    // in the same command.
    newBaseline = false;
    if (!written)
    {
        reply += QStringLiteral("Failed to set Baseline URI\n");
        return failed();
    }
    QString masked = uri;
    // A baseline URI can carry a user name and password. The page gets the full text, while the
    // reply shown to the user gets the masked one.
    masked = CSecretMask::maskAndNote(masked);
    reply += QStringLiteral("Set Baseline URI: %1\n").arg(masked);
    const QString state = m_metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const QString mode = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
    if (!internalCall && !same(state, "pending") && !m_importMode)
    {
        newBaseline = true;
        // The version belongs to the previous baseline, so it is emptied when a new one is set.
        written = settings.amm(QStringLiteral("UriBaselineVersion"), QString());
        if (written)
            WYN_INFO(QStringLiteral("Cleared Baseline version"));
        else
            WYN_INFO(QStringLiteral("Failed to clear Baseline version"));
        if (mode.startsWith(QLatin1String("Auto"), Qt::CaseInsensitive))
            reply += QStringLiteral("The Mode is already set to Auto. Service will pick up the new baseline "
                                    "setting automatically\n");
        else
            reply +=
                QStringLiteral("Issue stage/deploy/deployreboot command for the new baseline setting to take "
                               "effect\n");
    }
    // The other half of the exclusion in applyParameter: a real baseline turns the controller's
    // queued updates off, while "None" leaves the flag alone. The flag is read from the stored
    // record, not from the page copy.
    if (m_metadata.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("EnableNimoQueuedUpdates")) &&
        !same(uri, "None"))
    {
        written = settings.amm(QStringLiteral("EnableNimoQueuedUpdates"), false);
        if (written)
            WYN_INFO(QStringLiteral("Succesfully disabled enablenimoqueuedupdates flag"));
        else
            WYN_INFO(QStringLiteral("Failed to disable enablenimoqueuedupdates flag"));
    }
    return written ? true : failed();
}

// Stores a truth value and adds a line either way. A word other than true or false ends in the
// failure line and, through failed(), in ResultInvalidValue.
bool CSetCommandExecutor::setTruthWithReply(const QString& value, CHIntent& settings, QString& reply,
                                            const QString& member)
{
    if (writeTruth(value, settings, member))
    {
        reply += QStringLiteral("Set %1: %2\n").arg(member, same(value, "true") ? "True" : "False");
        return true;
    }
    reply += QStringLiteral("Failed to set %1\n").arg(member);
    return failed();
}

bool CSetCommandExecutor::setRebootAllowed(QString value, CHIntent& settings, QString& reply)
{
    // Unlike writeTruth, this takes any other word as false: "yes" stores false and is reported as
    // false.
    const bool allowed = same(value, "TRUE");
    if (settings.amm(QStringLiteral("RebootAllowed"), allowed))
    {
        reply += QStringLiteral("Successfully set reboot allowed flag to : %1\n").arg(trueOrFalse(allowed));
        return true;
    }
    reply += QStringLiteral("Failed to set reboot allowed flag to : %1\n").arg(trueOrFalse(allowed));
    return failed();
}

bool CSetCommandExecutor::setEnableNimoQueuedUpdates(QString value, CHIntent& settings, QString& reply)
{
    // Tested before the value is looked at, so on an older system even switching the flag off
    // fails and the page copy stays unchanged.
    if (!m_metadata.dataInterface().adapter().isKyv10OrHigher())
    {
        reply += QStringLiteral("Set enable Nimo queued flag is valid only on systems Kyv10 and above\n");
        return failed();
    }
    // As with the reboot flag, a word other than true means false and is not an error.
    const bool enable = same(value, "TRUE");
    if (settings.amm(QStringLiteral("EnableNimoQueuedUpdates"), enable))
    {
        reply +=
            QStringLiteral("Successfully set Enable Nimo queued update to : %1\n").arg(trueOrFalse(enable));
        return true;
    }
    reply += QStringLiteral("Failed to set Enable Nimo queued update to : %1\n").arg(trueOrFalse(enable));
    return failed();
}

bool CSetCommandExecutor::setStageRetryCount(int count, CHIntent& settings, QString& reply)
{
    // Works like the polling interval: both limits are allowed, and a count outside them is
    // reported and not stored.
    if (count < CCommand::StageRetryCountMin || count > CCommand::StageRetryCountMax)
    {
        reply += QStringLiteral("Failed to set StageRetryCount: Value given is out of range (%1-%2)\n")
                     .arg(CCommand::StageRetryCountMin)
                     .arg(CCommand::StageRetryCountMax);
        return failed();
    }
    if (!settings.amm(QStringLiteral("StageRetryCount"), count))
        return failed();
    reply += QStringLiteral("Set StageRetryCount: %1\n").arg(count);
    return true;
}

// Stores text without adding a reply, for members set quietly. A failed write shows only in the
// command's result, by way of failed().
bool CSetCommandExecutor::writeText(CHIntent& object, const QString& member, const QString& value)
{
    return object.amm(member, value) ? true : failed();
}

bool CSetCommandExecutor::setDirectDeploy(QString value, CHIntent& settings)
{
    // Any word other than true stores false. The outcome goes to the log, and the user gets no
    // reply line.
    const bool direct = same(value, "true");
    WYN_INFO(QStringLiteral("Setting DIRECT_DEPLOY=%1").arg(direct ? 1 : 0));
    return settings.amm(QStringLiteral("DirectDeploy"), direct) ? true : failed();
}
