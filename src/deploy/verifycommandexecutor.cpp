/*
 * Takes a deployed request to Activated or ActivateFailed. The command is first admitted by its
 * Verify marker and request state; then one of three roads runs: force sets the state without
 * checks, the reboot road goes on only if the host has restarted since the recorded boot, and the
 * verification road checks the engine and the components. The Verify marker is the shared state
 * that ties them together: it is set to verifying before a road starts, put back if no reboot is
 * found, and set to noVerify once a verification has ended, whatever its result.
 */
#include "verifycommandexecutor.h"

#include "bootstamp.h"
#include "constants.h"
#include "cvntarqadapter.h"
#include "cvntoolsservicemanager.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "logger.h"
#include "stagingfolder.h"

namespace
{
// Stored states and markers are compared without regard to case, so "noverify" in the record
// matches "noVerify" here.
bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// The two answers of getServiceStatus() for which execute() may remove the service; with any other
// value the service is left alone.
const int ServiceRunning = 8;
const int ServiceStopped = 9;
} // namespace

// The metadata interface is held by value, as this object's own copy. Both shared pointers may be
// null: execute() tests the service manager and deregisterService() the deregister executor before
// use.
CVerifyCommandExecutor::CVerifyCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                               QSharedPointer<CCommandExecutor> deregisterExecutor,
                                               QSharedPointer<CCVNToolsServiceManager> serviceManager,
                                               bool skipRebootDetection, bool force)
    : CCommandExecutor(consoleOff, silent, metadata), m_skipRebootDetection(skipRebootDetection),
      m_forceflag(force), m_metadataInterface(metadata), m_serviceManager(serviceManager),
      m_deregisterExecutor(deregisterExecutor)
{
}

CVerifyCommandExecutor::~CVerifyCommandExecutor() = default;

// The Verify marker is judged before the request state, so a finished or running verification
// refuses the command even in a state that would allow it. Any other marker text falls through to
// the state test.
bool CVerifyCommandExecutor::isCommandAllowed()
{
    const QString state =
        m_metadataInterface.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    const QString verify = m_metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("Verify"));
    WYN_INFO(QString("auto verify value is : %1 \n").arg(verify));
    if (same(verify, "noVerify"))
    {
        printUserMessage(QStringLiteral("Verify command is not allowed as verification is already performed"),
                         true, true, Information, 0);
        return false;
    }
    if (same(verify, "verifying"))
    {
        printUserMessage(QStringLiteral("Verify command is not allowed when verification is in progress"),
                         true, true, Information, 0);
        return false;
    }
    // Activated is let through although nothing is left to verify: execute() then only looks at
    // whether the service has to be removed.
    if (same(state, "InstalledPendingReboot") || same(state, "Activating") || same(state, "Activated"))
        return true;
    printUserMessage(QString("Current deploy status is %1. Verify command is not allowed").arg(state), true,
                     true, Information, 0);
    return false;
}

// Replaces the result with the deregistration's own code. Without an executor the result keeps the
// value the caller gave it.
void CVerifyCommandExecutor::deregisterService(int& result)
{
    printUserMessage(QStringLiteral("Stopping and deregistering the service used for autoverification"), true,
                     true, Information, 0);
    if (m_deregisterExecutor)
        result = m_deregisterExecutor->execute();
}

int CVerifyCommandExecutor::execute()
{
    // The code returned when isCommandAllowed() refuses; in that case no state or marker is
    // written here, but the logs are still posted at the end.
    int result = 14;
    if (isCommandAllowed())
    {
        const QString state =
            m_metadataInterface.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
        // Without a service manager the value 10 is used, which is neither running nor stopped, so
        // no deregistration is tried.
        const int service = m_serviceManager ? m_serviceManager->getServiceStatus() : 10;
        const QString mode = m_metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("Mode"));
        // Only in an on-demand mode may the service be removed; in other modes it has to stay. The
        // text is searched, not compared whole, so a longer mode value that contains onDemand
        // counts too.
        const bool serviceForVerify = mode.contains(QLatin1String("onDemand"), Qt::CaseInsensitive) &&
                                      (service == ServiceRunning || service == ServiceStopped);
        // The service status stands as the return value until a later step replaces it. For
        // example, in state Activated with a mode other than onDemand and a running service, the
        // method returns 8.
        result = service;
        if (same(state, "Activated"))
        {
            if (serviceForVerify)
                deregisterService(result);
        }
        else
        {
            // Must be read before the marker is overwritten below. rebootRoad() puts this value
            // back when the host has not restarted; otherwise the marker would stay at verifying
            // and the next verify command would be refused.
            const QString earlierMarker =
                m_metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("Verify"));
            if (m_metadataInterface.setString(CVNTOOLS_NS, QStringLiteral("Verify"),
                                              QStringLiteral("verifying")) == 0)
                WYN_INFO(QStringLiteral("successfully set verify field to verifying"));
            else
                WYN_INFO(QStringLiteral("Failed to set verify field to verifying"));
            if (serviceForVerify)
                deregisterService(result);

            // Filled in by verificationRoad() from the engine folder's check and handed on to the
            // log gathering, which needs to know the kind of engine. It stays false on the force
            // road.
            bool debranded = false;
            // Force leads to forceRoad() in both branches. Without force, this flag decides
            // whether the components are verified at once or only after a reboot has been
            // confirmed.
            if (m_skipRebootDetection)
            {
                WYN_INFO(QStringLiteral("Verifying before moving the state to activated"));
                if (m_forceflag)
                    forceRoad(result);
                else
                    verificationRoad(result, debranded, QString());
            }
            else if (m_forceflag)
                forceRoad(result);
            else
                rebootRoad(result, earlierMarker, debranded);

            if (m_metadataInterface.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("SaveLogs")))
            {
                QString archive;
                CStagingFolder staging(m_metadataInterface);
                bool engineScript = true;
                const QString folder = staging.logGatheringFolder(engineScript);
                CCVNTARQAdapter::gatherLogs(QStringLiteral("Verify"), engineScript, true, folder, archive,
                                            false, debranded);
            }
            // Has to come after the roads, because verificationRoad() reads this name to leave the
            // component out of its comparison after a completed self-update.
            m_metadataInterface.setString(CVNTOOLS_NS, QStringLiteral("WYNCompName"), QString());
        }
    }
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToKBX();
    return result;
}

// Neither the engine nor the components are looked at here. If the first write fails, the result
// keeps its earlier value; if only the status message fails, RC_ACTIVATION_FAILED is returned
// although RequestStatus has already been written.
void CVerifyCommandExecutor::forceRoad(int& result)
{
    if (m_metadataInterface.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"),
                                      QStringLiteral("Activated")) != 0)
        return;
    if (setStatusAndMessageID(QStringLiteral("Activated"), RC_COMMAND_SUCCESS, {}, false, {}, {},
                              QString()) == 0)
    {
        printUserMessage(QStringLiteral("Force Verification successful"), true, true, Information, 0);
        result = RC_COMMAND_SUCCESS;
    }
    else
    {
        printUserMessage(QStringLiteral("Verification failed"), true, true, Information, 0);
        result = RC_ACTIVATION_FAILED;
    }
}

// Compares the recorded LastBootUptime with the present boot time. A later boot goes on to
// verification, a boot time that moved back records a failed detection, and otherwise the user is
// just told to reboot, with the result left as it was.
void CVerifyCommandExecutor::rebootRoad(int& result, const QString& earlierMarker, bool& debranded)
{
    WYN_LOG(CLogger::INFO, QStringLiteral("In else case of m_forceflag"), 7);
    const QString stamp = m_metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("LastBootUptime"));
    WYN_INFO(QString("In verify; last boot uptime detected as %1\n").arg(stamp));
    const CBootStamp::Boot current = CBootStamp::currentBootTime();
    const QString currentText = CBootStamp::format(current);
    WYN_INFO(QString("In verify; current boot uptime detected as %1\n").arg(currentText));

    const CBootStamp::Since compared = CBootStamp::compare(stamp, current);
    if (compared == CBootStamp::Since::Rebooted)
    {
        WYN_LOG(CLogger::INFO,
                QStringLiteral("Current boot uptime is more than last boot uptime; Reboot detected"), 7);
        // The return that follows skips the reset of the Verify marker further down, since
        // verificationRoad() writes noVerify itself and putting the earlier marker back would
        // allow a second verification.
        verificationRoad(result, debranded, currentText);
        return;
    }
    if (compared == CBootStamp::Since::MovedBack)
    {
        WYN_LOG(CLogger::INFO,
                QStringLiteral("Current boot uptime is less than last boot uptime; Reboot detection failed"),
                7);
        // Only the message ID changes. RequestStatus is left alone, so the command stays
        // admissible and can be given again after a reboot. The result becomes the answer of the
        // sync.
        m_metadataInterface.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("MessageID"),
                                      convertRetCodeToMessageID(RC_REBOOT_DETECTION_FAILED));
        result = m_metadataInterface.syncCVNToolstoOS(true, false);
    }
    else
        WYN_LOG(CLogger::INFO, QStringLiteral("Server Reboot didn't happen so not verifying"), 7);

    WYN_INFO(QStringLiteral("Could not detect reboot\n"));
    printUserMessage(
        QStringLiteral("Requires reboot to activate some of the components. Use -activate command to "
                       "reboot"),
        true, true, Information, 0);
    // Undoes the verifying marker set by execute(), so that a later verify command is not refused
    // as already in progress.
    if (m_metadataInterface.setString(CVNTOOLS_NS, QStringLiteral("Verify"), earlierMarker) == 0)
        WYN_INFO(QString("successfully reset the verify field to %1").arg(earlierMarker));
    else
        WYN_INFO(QString("Failed to reset the verify field to %1").arg(earlierMarker));
    debranded = false;
}

// Checks in order the engine folder, the components, the engine's files and its version, and for
// the debranded engine also asks the engine itself. Any failure ends in ActivateFailed; otherwise
// activate() decides the result.
void CVerifyCommandExecutor::verificationRoad(int& result, bool& debranded, const QString& bootStamp)
{
    // The engine runs from the folder only as its door checked it now, whoever named it.
    CStagingFolder staging(m_metadataInterface);
    QString stagingFolder;
    // Kept apart from the check's own outcome so that the failure below can tell a folder that
    // exists but was refused, where the user gets the reason, from one that is not there, which is
    // only logged.
    const bool folderExists = staging.exists();
    const safepath::Outcome usable = staging.checkedEngineFolder(stagingFolder, debranded);
    if (!usable)
    {
        if (folderExists)
            printUserMessage(staging.refusal(usable), true, true, Error, 0);
        else
            WYN_WARN(QStringLiteral("Activation failed due to missing TARQ files\n"));
        const int recorded =
            setStatusAndMessageID(QStringLiteral("ActivateFailed"), RC_ACTIVATION_FAILED_DUE_TO_MISSING_FILES,
                                  {}, false, {}, {}, QString());
        // The failure code is returned only if the failure could be recorded; if recording it went
        // wrong, that error goes to the caller instead. The same pattern is used for the other
        // failures of this method.
        result = recorded == 0 ? RC_ACTIVATION_FAILED_DUE_TO_MISSING_FILES : recorded;
        if (m_metadataInterface.setString(CVNTOOLS_NS, QStringLiteral("Verify"),
                                          QStringLiteral("noVerify")) == 0)
            WYN_INFO(QStringLiteral("successfully set verify field to noverify\n"));
        m_metadataInterface.setString(CVNTOOLS_NS, QStringLiteral("LastBootUptime"), bootStamp);
        return;
    }
    CCVNTARQAdapter adapter(stagingFolder, stagingFolder, m_metadataInterface, false, debranded);

    // Starts as false so that an inventory that cannot be read fails the verification instead of
    // passing unchecked.
    bool componentsOk = false;
    CCVNToolsSystemInventoryNS inventory;
    if (m_metadataInterface.getCVNToolsSystemInventoryNS(inventory) == 0)
    {
        QStringList exclusions;
        // After a completed self-update the component named in WYNCompName is left out of the
        // comparison, so a difference in it does not fail the activation.
        if (same(m_metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("SelfUpdateStatus")), "Completed"))
            exclusions << m_metadataInterface.getString(CVNTOOLS_NS, QStringLiteral("WYNCompName"));
        componentsOk = adapter.compareComponents(inventory, exclusions) == 0;
    }
    setGranularMessage(RC_VERIFY_STAGED_FILES, QString(), true);
    // The adapter answers true when one of the engine's files is missing.
    const bool engineFilesMissing = adapter.compareCVNTARQFiles();
    const int version = adapter.checkCVNTARQVersion();

    // A missing engine file, a version answer other than 0 and a component mismatch all end in the
    // same state and return code. The granular message and the earlier log lines are the place to
    // look for which check it was.
    if (!usable || version != 0 || engineFilesMissing || !componentsOk)
    {
        WYN_WARN(QStringLiteral("Activation failed due to missing TARQ files\n"));
        const int recorded =
            setStatusAndMessageID(QStringLiteral("ActivateFailed"), RC_ACTIVATION_FAILED_DUE_TO_MISSING_FILES,
                                  {}, false, {}, {}, QString());
        result = recorded == 0 ? RC_ACTIVATION_FAILED_DUE_TO_MISSING_FILES : recorded;
    }
    else
    {
        WYN_INFO(QStringLiteral("Required TARQ files and components are present\n"));
        bool verified = true;
        // Only the debranded engine is run to confirm the installed versions. For the older one
        // the checks above are enough, and verified stays true.
        if (debranded)
        {
            setGranularMessage(RC_LAUNCH_TARQ_VERIFY, QString(), true);
            QList<QSharedPointer<CHIntent>> components;
            // On failure the list holds the components concerned. Their file names are joined into
            // one argument of the detail message, so a.bin and b.bin give "a.bin,b.bin"; null
            // entries are skipped.
            if (adapter.verify(components) != 0)
            {
                verified = false;
                QStringList names;
                for (const QSharedPointer<CHIntent>& component : components)
                {
                    bool ok = false;
                    if (!component.isNull())
                        names << component->gs(QStringLiteral("filename"), ok);
                }
                WYN_WARN(QStringLiteral(
                    "Activation failed because some installed component versions have not been "
                    "effected \n"));
                const int recorded = setStatusAndMessageID(
                    QStringLiteral("ActivateFailed"), RC_ACTIVATION_FAILED, {RC_ACTIVATION_FAILED_DETAIL},
                    false, {}, {QStringList{names.join(QLatin1Char(','))}}, QString());
                if (recorded == 0)
                {
                    printUserMessage(QStringLiteral("Verification failed"), true, true, Information, 0);
                    result = RC_ACTIVATION_FAILED;
                }
                else
                    result = recorded;
            }
        }
        if (verified)
            result = activate(adapter, !debranded);
    }

    // Written after failure as well as success: one verification is made per marker, and
    // isCommandAllowed() refuses the next command until something else changes the marker.
    if (m_metadataInterface.setString(CVNTOOLS_NS, QStringLiteral("Verify"), QStringLiteral("noVerify")) == 0)
        WYN_INFO(QStringLiteral("successfully set verify field to noverify\n"));
    // The agent's own record decides the next judgement; the page only shows it.
    const QString shown =
        CBootStamp::record(bootStamp.isEmpty() ? CBootStamp::Boot() : CBootStamp::currentBootTime());
    // After a confirmed reboot the new boot record is stored, so that the next reboot test is made
    // against this boot. When verifying at once, bootStamp is empty and the field is emptied.
    m_metadataInterface.setString(CVNTOOLS_NS, QStringLiteral("LastBootUptime"),
                                  bootStamp.isEmpty() ? bootStamp : shown);
}

// Sets the state, brings the inventory up to date and records the success message. Trouble with
// the inventory is only reported; the return value depends on setStatusAndMessageID() alone.
int CVerifyCommandExecutor::activate(CCVNTARQAdapter& adapter, bool updateFlag)
{
    if (m_metadataInterface.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"),
                                      QStringLiteral("Activated")) == 0)
        WYN_LOG(CLogger::INFO, QString("State successfully set to %1").arg("Activated"), 7);
    CCVNToolsSystemInventoryNS inventory;
    if (m_metadataInterface.getCVNToolsSystemInventoryNS(inventory) != 0)
    {
        printUserMessage(QStringLiteral("Failed to update activation results"), true, true, Information, 0);
        WYN_ERROR(QStringLiteral("Failed to read the System Inventory name space\n"));
    }
    else
    {
        // The order within the condition matters: the inventory is written back only if the
        // adapter could update it, so a failed update never replaces the stored one.
        if (adapter.updateActivationResults(inventory, updateFlag) == 0 &&
            m_metadataInterface.setCVNToolsSystemInventoryNS(inventory) != 0)
            WYN_ERROR(QStringLiteral("Failed to update the System Inventory name space after activation\n"));
    }
    const int recorded =
        setStatusAndMessageID(QStringLiteral("Activated"), RC_COMMAND_SUCCESS, {}, false, {}, {}, QString());
    if (recorded != 0)
        return recorded;
    printUserMessage(QStringLiteral("Verification successful"), true, true, Information, 0);
    return RC_COMMAND_SUCCESS;
}
