// The stage flow from the mounted bundle to the recorded outcome: engine
// staging and checks, the components, the engine's dry run, the applicable
// components and the inventory record.

#include "stagecommandexecutor.h"
#include "stagingfolder.h"

#include "constants.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "cvntarqadapter.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "logger.h"
#include "securityutility.h"
#include "stagecommandexecutor_p.h"
#include "stagerunmarker.h"
#include "wynmetadatainterface.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

using namespace stagenames;

// Turns a mounted bundle into a filled staging folder and a recorded stage outcome.
// stageFromBundle drives the run: it reads the bundle's component database, has stageEngine copy
// and check the engine, downloads and verifies components where the layout needs it, and starts
// the dry run. recordDryRunOutcome then trims or copies the applicable components and writes the
// state, and recordInventory runs last because it can still replace a staged result with a
// failure. The steps share the metadata store, the staging folder and one running timer, against
// which the stage budget is measured. Results travel back through the result reference.
RetCode CStageCommandExecutor::recordCopyFailure()
{
    // The elapsed time alone decides which failure is recorded: a copy that failed within the
    // budget is a copy error, one that ended after it is a timeout. The timer is read once, so the
    // test and the logged minutes agree.
    const int elapsed = CGlobal::timerElapsedMs();
    if (elapsed <= kStageBudgetMs)
        return updateRequestStatus(
            kStageFailed, QStringLiteral("TARQ could not be copied to staging directory; Staging Failed"),
            RC_FILE_COPY_ERROR, false, kNoAdditionalCode, QStringList(), QString());
    // Integer division drops the started minute: 7,259,999 ms is logged as 120 minutes and
    // 7,260,000 ms as 121.
    WYN_ERROR(
        QStringLiteral("TimeOut occured; total time elapsed = %1 minutes, staging allowed time = 120 minutes")
            .arg(elapsed / 60000));
    return updateRequestStatus(
        kStageFailed,
        QStringLiteral("TARQ could not be copied to staging directory in the alloted time for "
                       "Staging; Staging Failed"),
        RC_STAGING_TIMEOUT_OCCURRED, false, kNoAdditionalCode, QStringList(), QString());
}

void CStageCommandExecutor::clearRejectedFiles(const QString& what)
{
    // Files that failed their check never stay for a later deploy or verify,
    // whether or not the failure could be recorded: the folder is cleared
    // here, not through the clear-staging command, which refuses while the
    // record still says "Staging" (as it does when "StageFailed" could not be
    // written). Like every clearing, it empties only a folder that is the agent's own.
    CStagingFolder staging(metadata);
    // A folder that does not exist counts as cleared, and clear() is called only when it exists.
    // An empty path takes the other branch without touching the disk. The outcome is only logged,
    // so a failed clearing does not change the code the caller returns.
    if (!staging.path().isEmpty() && (!staging.exists() || staging.clear()))
        WYN_INFO(QStringLiteral("Successfully cleared staging directory after %1 signature verify failure\n")
                     .arg(what));
    else
        WYN_INFO(QStringLiteral("Could not clear the staging directory after stage failure"));
}

// Returns the verification code only when the failure state was really written. If writing failed,
// the caller gets the write error instead, so the two cases stay distinguishable. The files are
// cleared in both cases.
int CStageCommandExecutor::recordComponentSignatureFailure()
{
    const int written =
        setStatusAndMessageID(kStageFailed, RC_COMP_SECURITY_VERIFICATION_FAILED, QList<RetCode>(), false,
                              QStringList(), QList<QStringList>(), QString());
    // The user is told that staging failed only after the state was stored.
    if (written == 0)
        printUserMessage(QStringLiteral("Signature verification of components failed; Staging Failed"), true,
                         true, Information, 0);
    clearRejectedFiles(QStringLiteral("component"));
    // A write error that happens to equal the verification code is turned into RC_FAILURE, since
    // returning it unchanged would read as "failure recorded". So 0 gives the verification code,
    // the verification code gives RC_FAILURE, and another error is passed on as it is.
    return written == 0 ? RC_COMP_SECURITY_VERIFICATION_FAILED
                        : (written == RC_COMP_SECURITY_VERIFICATION_FAILED ? RC_FAILURE : written);
}

// Engine counterpart of the component case: the state goes through updateRequestStatus and its
// return value is handed back unchanged, even when the clearing that follows does not succeed.
int CStageCommandExecutor::recordEngineSignatureFailure()
{
    const RetCode recorded = updateRequestStatus(
        kStageFailed, QStringLiteral("Signature verification of TARQ files failed; Staging Failed"),
        RC_TARQ_SECURITY_VERIFICATION_FAILED, false, kNoAdditionalCode, QStringList(), QString());
    clearRejectedFiles(QStringLiteral("TARQ"));
    return recorded;
}

// Removes what self discovery needed only for a while: a baseline XML, the staged db folder, and
// the listed files with their configuration folders. stageFromBundle calls it after the download,
// whatever that returned, and before the components are verified. A failed deletion is logged and
// the loop goes on, so one stuck file does not keep the others in place.
void CStageCommandExecutor::removeDiscoveryLeftovers(const QString& stagingFolder,
                                                     const QStringList& discoveryList)
{
    QDir staging(stagingFolder);
    // The matches are sorted by name without regard to case, and the first one is the file deleted
    // below. With bp2.xml and BP1.xml present, that is BP1.xml.
    const QStringList baseline = staging.entryList(
        QStringList{kBaselinePattern}, QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    if (!baseline.isEmpty() && !CGlobal::deleteFile(staging.filePath(baseline.first())))
        WYN_ERROR(QStringLiteral("Failed to delete %1.").arg(kBaselinePattern));
    const QString db = staging.filePath(QStringLiteral("db"));
    if (QFileInfo(db).isDir() && !CGlobal::removeFolder(db))
        WYN_ERROR(QStringLiteral("Failed to delete %1.").arg(db));
    for (const QString& name : discoveryList)
    {
        // The names come from the bundle's database: only a plain file name in the staging folder
        // is deleted, and its configuration folder beside it.
        const safepath::Joined file = safepath::joinName(stagingFolder, name);
        // A refused name skips both deletions, because the configuration folder name is derived
        // from the same string. Control characters are escaped before logging so that a name from
        // the database cannot break up the log lines.
        if (!file.ok())
        {
            WYN_ERROR(QStringLiteral("Discovery file name [%1] is refused: %2")
                          .arg(CLogger::escapeControls(name), file.reason()));
            continue;
        }
        if (!CGlobal::deleteFile(file.path))
            WYN_ERROR(QStringLiteral("Failed to delete %1.").arg(name));
        // Only its own configuration folder: a name cut shorter could be another component's.
        const safepath::Joined conf = safepath::joinName(stagingFolder, configurationFolderOf(name));
        // The derived folder name goes through joinName as well. A refused or absent folder is
        // passed over silently, as it is no error for a component to have none.
        if (conf.ok() && QFileInfo(conf.path).isDir() && !CGlobal::removeFolder(conf.path))
            WYN_ERROR(QStringLiteral("Failed to delete %1.").arg(conf.path));
    }
}

// Reports through two references that the caller must initialise to false and empty, since they
// are left alone when the database is not used. A true flag with an empty list is a valid answer
// and differs from a false flag: stageFromBundle skips the download in the first case and, online
// with a branded bundle, downloads in the second. No failure here ends the stage.
void CStageCommandExecutor::readSelfDiscoveryList(const QString& bundleFolder, const QString& stagingFolder,
                                                  bool debranded, bool& selfDiscovery,
                                                  QStringList& discoveryList)
{
    const QString bundleDb = bundleFolder + QStringLiteral("/db");
    const QString stagedDb = stagingFolder + QStringLiteral("/db");
    // Debranded bundles and offline runs never consult the database; they work from the bundle
    // itself.
    if (QFileInfo(bundleDb).isDir() && !debranded && !offlineEnvironment)
    {
        // The staging folder may not exist yet, because this runs before stageEngine. The copy is
        // given the stage budget as its time limit.
        if ((!QFileInfo(stagingFolder).isDir() && !safepath::makeOwnedFolder(stagingFolder)) ||
            !CGlobal::copyFolder(bundleDb, stagedDb, QStringList{kBaselineDatabase}, false, true, false,
                                 QStringList(), kStageBudgetMs))
            WYN_ERROR(QStringLiteral("Copying BaselineDB.pdb file to staging directory failed."));
        else if (QFileInfo(stagedDb + QLatin1Char('/') + kBaselineDatabase).isFile())
        {
            if (getSelfDiscoveryComponentList(discoveryList, stagedDb + QLatin1Char('/') + kBaselineDatabase,
                                              bundleFolder) == 0)
                selfDiscovery = true;
            else
            {
                WYN_INFO(QStringLiteral("Unable to read self discovery components from BaselineDB.pdb, all "
                                        "components will be downloaded."));
                // A failed read may have left names in the list. They are dropped so that the
                // download is not narrowed by a partial answer.
                discoveryList.clear();
            }
        }
    }
}

// Returns false as soon as a step fails, with the failure already recorded and its code in result;
// the caller only has to return. On true, result is untouched. The order matters: the engine files
// are verified before the version check executes the engine, and the files copied later get their
// own check at the end.
bool CStageCommandExecutor::stageEngine(const QString& bundleFolder, const QString& stagingFolder,
                                        const QString& maskedUri, CCVNTARQAdapter& engine, bool debranded,
                                        int& result)
{
    // The bundle, its engine and the staging folder.
    if (engine.isXPKValid(bundleFolder) != 0)
    {
        result = updateRequestStatus(kStageFailed,
                                     QStringLiteral("Mounted ISO is not an XPK image") + QLatin1Char('\n') +
                                         QStringLiteral("Staging Failed"),
                                     RC_BASELINE_URI_IS_NOT_AN_XPK, false,
                                     RC_BASELINE_URI_IS_NOT_AN_XPK_DETAIL, QStringList{maskedUri}, QString());
        return false;
    }
    // The branded and debranded engines have different program names, so the layout found by the
    // caller decides which file must exist under x64.
    const QString program = debranded ? CVNTARQBINARY_DEBRANDED : CVNTARQBINARY;
    if (!QFileInfo(bundleFolder + QStringLiteral("/x64/") + program).isFile())
    {
        result = updateRequestStatus(
            kStageFailed, QStringLiteral("Mounted XPK does not contain TARQ; Staging Failed"),
            RC_CVNTARQ_EXECUTION_ERROR, false, kNoAdditionalCode, QStringList(), QString());
        return false;
    }
    // The folder may already exist from an earlier step, such as the database copy, so it is
    // created only when absent. makeOwnedFolder is used because the clearing after a rejected
    // signature empties only a folder the agent owns.
    if (!QFileInfo(stagingFolder).isDir() && !safepath::makeOwnedFolder(stagingFolder))
    {
        result = updateRequestStatus(
            kStageFailed, QStringLiteral("Staging directory creation failed; stage failed"),
            RC_STAGING_DIRECTORY_CREATION_FAILED, false, RC_STAGING_DIRECTORY_CREATION_FAILED_DETAIL,
            QStringList{stagingFolder}, QString());
        return false;
    }

    // File lists, message catalogue, free space.
    const QStringList engineFiles = engineFileList(debranded);
    const QStringList restTools = restToolFileList(debranded);
    const QStringList remaining = remainingFileList();
    const QStringList spaceList = engineFiles + remaining;
    const QString registry = bundleFolder + QStringLiteral("/assets/") + kRegistryFile;
    // The message catalogue is optional: a bundle without it is accepted, and a failed copy is
    // only logged.
    if (QFileInfo(registry).isFile() &&
        !CGlobal::copyFile(registry, stagingFolder + QLatin1Char('/') + kRegistryFile, false))
        WYN_INFO(QStringLiteral("Failed to copy TARQRegistryEN.json to staging directory"));
    // Filled by the space check and passed on as a message argument, so the recorded failure names
    // both the folder and the amount required.
    unsigned long long needed = 0;
    if (!checkFreeSpaceCVNTARQ(bundleFolder, spaceList, stagingFolder, needed))
    {
        result = updateRequestStatus(
            kStageFailed,
            QStringLiteral("Insufficient available disk space to copy TARQ files; Staging Failed"),
            RC_INSUFFICIENT_DISK_SPACE, false, RC_INSUFFICIENT_DISK_SPACE_DETAIL,
            QStringList{stagingFolder, QString::number(needed)}, QString());
        return false;
    }

    // The engine, its signatures and version, its remaining files.
    if (copyRequiredFiles(bundleFolder, stagingFolder, debranded, engineFiles, restTools) != 0)
    {
        result = recordCopyFailure();
        return false;
    }
    // Must come before checkCVNTARQVersion, which runs the staged program; in the reverse order,
    // unverified code from the bundle would be executed.
    if (securityUtility->verifyCVNTARQFiles(stagingFolder) != 0)
    {
        result = recordEngineSignatureFailure();
        return false;
    }
    // Zero alone lets the flow continue. The two version codes keep their own messages because the
    // minimum differs: 7.4 in general and 8.1.0 in the higher security modes. Any other value is
    // taken to mean that the engine could not be run.
    switch (engine.checkCVNTARQVersion())
    {
    case 0:
        break;
    case RC_CVNTARQ_VERSION_MISMATCH:
        result = updateRequestStatus(
            kStageFailed,
            QStringLiteral("Version of TARQ in the baseline ISO is lower than 7.4; Staging Failed"),
            RC_CVNTARQ_VERSION_MISMATCH, false, kNoAdditionalCode, QStringList(), QString());
        return false;
    case RC_TARQ_VERSION_MISMATCH_IN_HIGH_SECURITY_MODE:
        result = updateRequestStatus(
            kStageFailed,
            QStringLiteral(
                "Version of TARQ in the baseline ISO is lower than 8.1.0; in higher security modes, the "
                "minimum required version of TARQ is 8.1.0; Staging Failed"),
            RC_TARQ_VERSION_MISMATCH_IN_HIGH_SECURITY_MODE, false, kNoAdditionalCode, QStringList(),
            QString());
        return false;
    default:
        result = updateRequestStatus(
            kStageFailed, QStringLiteral("Unable to execute TARQ to verify TARQ version; Staging Failed"),
            debranded ? RC_TARQ_EXECUTION_ERROR : RC_CVNTARQ_EXECUTION_ERROR, false, kNoAdditionalCode,
            QStringList(), QString());
        return false;
    }
    if (copyRemainingFiles(bundleFolder, stagingFolder, debranded, remaining) != 0)
    {
        result = recordCopyFailure();
        return false;
    }
    // What came in after the signature check must be vouched for by the same
    // signed hash list as the engine itself.
    if (verifyLateEngineFiles(stagingFolder, debranded) != 0)
    {
        result = recordEngineSignatureFailure();
        return false;
    }

    return true;
}

// The caller owns the engine adapter through the reference; it is set before the first check that
// can fail, so it is also available after an early return. engineReached is set only once the dry
// run step has been passed, which tells the caller how far the stage got. When this returns early,
// result already holds the outcome.
void CStageCommandExecutor::stageFromBundle(const QString& bundleFolder, const QString& stagingFolder,
                                            const QString& maskedUri, const QDateTime& startTime,
                                            std::unique_ptr<CCVNTARQAdapter>& engine, int& result,
                                            bool& engineReached, bool& debranded)
{
    // The layout and the bundle's component database.
    debranded = CCVNTARQAdapter::isTARQDebranded(bundleFolder);
    bool selfDiscovery = false;
    QStringList discoveryList;
    const QString stagedDb = stagingFolder + QStringLiteral("/db");
    readSelfDiscoveryList(bundleFolder, stagingFolder, debranded, selfDiscovery, discoveryList);

    // The engine adapter.
    const QString engineRoot =
        (selfDiscovery || debranded || offlineEnvironment) ? bundleFolder : stagingFolder;
    engine.reset(new CCVNTARQAdapter(stagingFolder, engineRoot, metadata, offlineEnvironment, debranded));
    WYN_INFO(QStringLiteral("cvntarqPath=%1").arg(bundleFolder));

    if (!stageEngine(bundleFolder, stagingFolder, maskedUri, *engine, debranded, result))
        return;

    // The components the dry run inspects.
    bool directDeploy = metadata.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("DirectDeploy"));
    QList<QSharedPointer<CHIntent>> components;
    // Direct deploy always downloads. Otherwise the download is skipped when the dry run can read
    // everything from the bundle: offline, debranded, or self discovery that listed no components.
    // Self discovery with three listed names still downloads, with that list handed on.
    const bool skipDownload =
        !directDeploy && (offlineEnvironment || debranded || (selfDiscovery && discoveryList.isEmpty()));
    if (!skipDownload)
    {
        bool activated = false;
        const RetCode v = downloadComponents(bundleFolder, stagingFolder, components, discoveryList,
                                             directDeploy, debranded, activated);
        if (!discoveryList.isEmpty())
            removeDiscoveryLeftovers(stagingFolder, discoveryList);
        // Only a successful download that did not end in the activated state goes on, and only
        // after its files are verified. A success with activated set ends the stage here too, with
        // v as the result and no dry run. When the download was skipped, verification waits until
        // the applicable components have been copied.
        if (v == RC_COMMAND_SUCCESS && !activated)
        {
            if (securityUtility->verifyComponents(stagingFolder) != 0)
            {
                result = recordComponentSignatureFailure();
                return;
            }
        }
        else
        {
            result = v;
            return;
        }
    }

    // The dry run.
    printUserMessage(QStringLiteral("Analyzing applicable components..."), true, true, Information, 0);
    QString bundleVersion;
    if (engine->readXPKVersion(bundleVersion) == 0)
        metadata.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaselineVersion"), bundleVersion);
    else
    {
        // The stored setting says "Unknown", while the local string stays empty; recordInventory
        // later writes that empty value as BundleVersion.
        bundleVersion.clear();
        metadata.setString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaselineVersion"),
                           QStringLiteral("Unknown"));
    }
    // The staged database is still there when discovery listed nothing or its list could not be
    // read. After a listed discovery, removeDiscoveryLeftovers has normally deleted the db folder,
    // and this step is passed over. Failing to remove the cache files does not stop the stage.
    if (QFileInfo(stagedDb + QLatin1Char('/') + kBaselineDatabase).isFile())
    {
        QString engineDbFolder;
        if (!engine->getCvntarqDirPath(consoleOff, engineDbFolder) ||
            !engine->removeDbCacheFiles(engineDbFolder))
            WYN_INFO(QStringLiteral("Unable to remove .pdb-wal and .pdb-shm files\n"));
    }
    bool selfUpdate = false;
    bool ownComponentFound = true;
    QString componentName;
    // The engine gets only what earlier steps left of the budget. If that is at or below the
    // minimum, the dry run is not started and the timeout code stands in for its result. This test
    // comes before the direct deploy test, so it applies there as well.
    const int remainingMs = kStageBudgetMs - CGlobal::timerElapsedMs();
    WYN_INFO(QStringLiteral("Remaining time = %1").arg(remainingMs));
    int value = 0;
    if (remainingMs <= kMinimumDryRunMs)
        value = RC_STAGING_TIMEOUT_OCCURRED;
    else if (!directDeploy)
    {
        setGranularMessage(RC_LAUNCH_TARQ_STAGING, QString(), true);
        {
            // An engine that outlives this process still marks the stage as running.
            const CStageRunMarker::Inherited byTheEngine(runMarker);
            value = engine->stage(components, selfUpdate, componentName, remainingMs);
        }
        WYN_INFO(QStringLiteral("selfupdateflag=%1 wyncomponentname=%2")
                     .arg(selfUpdate ? 1 : 0)
                     .arg(componentName));
        hasFailedDependencies = engine->getFailedDependencyCompFlag();
        // The list is refreshed only when the flag is set, so it has meaning only together with
        // hasFailedDependencies.
        if (hasFailedDependencies)
            failedDependencyComponents = engine->getFailedDependencyCompList();
    }
    else
    {
        // Direct deploy runs no dry run, so the self-update facts come from metadata instead of
        // the engine. The component list is the one downloadComponents filled.
        selfUpdate = metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
        componentName = metadata.getString(CVNTOOLS_NS, QStringLiteral("WYNCompName"));
        WYN_INFO(QStringLiteral("ISSELFUPDATE=%1 WYNCOMPNAME=%2").arg(selfUpdate ? 1 : 0).arg(componentName));
        // Passes for a dry run result, as 2 is one of the three values accepted below.
        value = 2;
    }
    WYN_LOG(CLogger::INFO, QStringLiteral("stage() returned retCode=%1").arg(value), kHealthLog);
    engineReached = true;

    // The outcome.
    if (value != 2 && value != 3 && value != 4)
    {
        // Both conditions are needed. A dry run skipped for lack of time yields the timeout code
        // while the elapsed time is still within the budget; judged by the clock alone, it would
        // be recorded as an inventory failure.
        if (CGlobal::timerElapsedMs() <= kStageBudgetMs && value != RC_STAGING_TIMEOUT_OCCURRED)
            result = updateRequestStatus(
                kStageFailed,
                QStringLiteral("TARQ Inventory could not be completed successfully; Staging Failed"),
                debranded ? RC_TARQ_INVENTORY_FAILED : RC_CVNTARQ_INVENTORY_FAILED, false, kNoAdditionalCode,
                QStringList(), CCVNTARQAdapter::getMessageIDFromTARQExecutionDetailsXML());
        else
        {
            WYN_ERROR(
                QStringLiteral("TimeOut occured; total time elapsed = %1 minutes, staging allowed time = 120 "
                               "minutes")
                    .arg(CGlobal::timerElapsedMs() / 60000));
            result = updateRequestStatus(
                kStageFailed,
                QStringLiteral("TARQ Inventory could not be completed successfully because "
                               "of time out occured; Staging Failed"),
                RC_STAGING_TIMEOUT_OCCURRED, false, kNoAdditionalCode, QStringList(), QString());
        }
        return;
    }

    recordDryRunOutcome(components, stagingFolder, engineRoot, selfDiscovery, debranded, directDeploy,
                        selfUpdate, ownComponentFound, componentName, result);
    // Runs whatever recordDryRunOutcome recorded, including a failure or "Activated", and may
    // overwrite result when the engine reports components with bad signatures.
    recordInventory(*engine, startTime, bundleVersion, result);
}

namespace
{
// syncfs flushes the whole file system that holds the folder, so one descriptor on the directory
// covers files, subfolders and directory entries alike. False means that the folder could not be
// opened or the flush failed.
bool syncStagingFileSystem(const QString& stagingFolder)
{
    const int fd = ::open(QFile::encodeName(stagingFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The result is kept before close(), so the descriptor is released on success and failure
    // alike.
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
}
} // namespace

// Takes one of three roads: remove inapplicable files from staging, copy applicable ones from the
// bundle, or, for direct deploy, keep the list as downloaded. The list and the self-update values
// may change on the way, so later steps must use them as they stand afterwards. An empty list ends
// as "Activated" with success, not as a failure.
void CStageCommandExecutor::recordDryRunOutcome(QList<QSharedPointer<CHIntent>>& components,
                                                const QString& stagingFolder, const QString& engineRoot,
                                                bool selfDiscovery, bool debranded, bool directDeploy,
                                                bool& selfUpdate, bool& ownComponentFound,
                                                QString& componentName, int& result)
{
    const auto notApplicable = [&]()
    {
        WYN_INFO(QStringLiteral(
            "Components are not applicable/up to date; moving the deploy status to activated"));
        printUserMessage(QStringLiteral("No applicable components found"), true, true, Information, 0);
        result = updateRequestStatus(
            QStringLiteral("Activated"),
            QStringLiteral("Moving the firmware Install state to activated as the server is "
                           "up-to-date"),
            RC_COMMAND_SUCCESS, true, kNoAdditionalCode, QStringList(), QString());
    };
    if (components.isEmpty())
        return notApplicable();

    const bool componentsInBundle = selfDiscovery || debranded || offlineEnvironment;
    bool copied = false;
    // The components were downloaded to staging, so the inapplicable ones are deleted there. A
    // failed deletion is logged without ending the stage.
    if (!directDeploy && !componentsInBundle)
    {
        if (removeInApplicableComponents(stagingFolder, components) != 0)
            WYN_INFO(QStringLiteral("Failed to delete inapplicable components"));
        if (selfUpdate)
            selfUpgradeCalculate(selfUpdate, componentName, components, stagingFolder, ownComponentFound);
        // Tested again because the steps above can shorten the list, which was not empty on entry.
        if (components.isEmpty())
            return notApplicable();
    }
    else if (!directDeploy)
    {
        const RetCode ret = copyApplicableComponents(components, stagingFolder, engineRoot, componentName,
                                                     selfUpdate, ownComponentFound);
        // The empty list is tested before the return code, so with nothing left to stage the
        // outcome is "Activated" and not a copy failure.
        if (components.isEmpty())
            return notApplicable();
        if (ret != 0)
        {
            result =
                updateRequestStatus(kStageFailed,
                                    QStringLiteral("Components could not be copied to staging "
                                                   "directory/swpackages; Staging Failed"),
                                    RC_FILE_COPY_ERROR, false, kNoAdditionalCode, QStringList(), QString());
            return;
        }
        copied = true;
    }
    else
    {
        if (selfUpdate)
            selfUpgradeCalculate(selfUpdate, componentName, components, stagingFolder, ownComponentFound);
        if (components.isEmpty())
            return notApplicable();
    }

    // Components copied after the dry run are checked here on every layout;
    // the other roads were checked when they were downloaded.
    if (copied && securityUtility->verifyComponents(stagingFolder) != 0)
    {
        result = recordComponentSignatureFailure();
        return;
    }

    // "Staged" names the files in the staging folder: they, the folders made
    // for them and what the engine wrote there are flushed to disk first, so
    // a power cut after the state cannot leave it naming files that are gone.
    if (!syncStagingFileSystem(stagingFolder))
        WYN_ERROR(QStringLiteral("Unable to flush the staging directory %1 to disk").arg(stagingFolder));
    // Counts what is left after trimming: if 12 components came in and 5 remain, the text says 5.
    // The same text serves the health log and the recorded state.
    const QString text =
        QStringLiteral("Staged %1 components to [%2]").arg(components.size()).arg(stagingFolder);
    WYN_LOG(CLogger::INFO, text, kHealthLog);
    // Under direct deploy this setting was the input read by stageFromBundle, so it is not written
    // back.
    if (!metadata.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("DirectDeploy")))
        metadata.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), selfUpdate);
    // The component name and the pending mark are stored only when this is a self-update and the
    // agent's own component is among those staged.
    if (selfUpdate && ownComponentFound)
    {
        metadata.setString(CVNTOOLS_NS, QStringLiteral("WYNCompName"), componentName);
        metadata.setString(CVNTOOLS_NS, QStringLiteral("SelfUpdateStatus"), QStringLiteral("Pending"));
    }
    // Both branches record "Staged"; only the code differs. In autostage mode, when the permitted
    // sub-operations include deploy, the code says that a higher mode is needed before deployment
    // can follow. Both comparisons ignore case.
    if (equalsNoCase(metadata.getString(CVNTOOLS_NS, QStringLiteral("Mode")), QStringLiteral("autostage")) &&
        metadata.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UpdateSubOperationAllowed"))
            .contains(QStringLiteral("Deploy"), Qt::CaseInsensitive))
    {
        WYN_INFO(QStringLiteral("Higher WYN mode is needed to proceed to deployment"));
        result = updateRequestStatus(QStringLiteral("Staged"), text, RC_HIGHER_WYN_MODE_IS_NEEDED, false,
                                     kNoAdditionalCode, QStringList(), QString());
    }
    else
        result = updateRequestStatus(QStringLiteral("Staged"), text, RC_COMMAND_SUCCESS, false,
                                     kNoAdditionalCode, QStringList(), QString());
}

// Gathers the engine's results and the run's own facts in one object, but stores it only when the
// read succeeded or reported bad component signatures. After any other read error, result and the
// recorded state stay as the previous step left them.
void CStageCommandExecutor::recordInventory(CCVNTARQAdapter& engine, const QDateTime& startTime,
                                            const QString& bundleVersion, int& result)
{
    CCVNToolsSystemInventoryNS inventory;
    const RetCode read = engine.getInventoryResults(inventory);
    const QDateTime endTime = QDateTime::currentDateTime();
    int generation = 0;
    float firmware = 0;
    // Generation 5 with firmware 2.7 becomes "Nimo5 2.70". If the firmware cannot be read, the
    // member is still added, with an empty value.
    const QString nimoVersion =
        metadata.getNimoFirmwareVersion(generation, firmware, false) == 0
            ? QStringLiteral("Nimo%1 %2").arg(generation).arg(static_cast<double>(firmware), 0, 'f', 2)
            : QString();
    QString osName;
    QString osVersion;
    CGlobal::getOSDetails(osName, osVersion);
    // Whole seconds, with the fraction dropped: 90,999 ms is stored as 90.
    const qlonglong seconds = startTime.msecsTo(endTime) / 1000;
    inventory.addModifyMember(QStringLiteral("TotalStageTimeInSecs"), seconds);
    inventory.addModifyMember(QStringLiteral("StageStartTime"),
                              startTime.toString(QStringLiteral("yyyyMMddHHmmss")));
    inventory.addModifyMember(QStringLiteral("StageEndTime"),
                              endTime.toString(QStringLiteral("yyyyMMddHHmmss")));
    inventory.addModifyMember(QStringLiteral("BundleVersion"), bundleVersion);
    inventory.addModifyMember(QStringLiteral("NimoVersion"), nimoVersion);
    inventory.addModifyMember(QStringLiteral("OSVersion"), osName + QLatin1Char(' ') + osVersion);
    WYN_LOG(CLogger::INFO, QStringLiteral("Total stage time - %1").arg(seconds), kHealthLog);

    // A failed write of the inventory is logged only, so a stage that has already been recorded as
    // staged keeps that state.
    if (read == 0)
    {
        WYN_INFO(QStringLiteral("Updating inventory results to systeminventory"));
        if (metadata.setCVNToolsSystemInventoryNS(inventory) != 0)
            WYN_ERROR(QStringLiteral("Updating inventory results to systeminventory failed"));
        return;
    }
    if (read == RC_COMP_SECURITY_VERIFICATION_FAILED)
    {
        WYN_ERROR(
            QStringLiteral("Inventory Results reported signature verification failures, Staging will fail"));
        // The controller learns which components failed before the state says so.
        if (metadata.setCVNToolsSystemInventoryNS(inventory) != 0)
            WYN_ERROR(QStringLiteral("Updating inventory results to systeminventory failed"));
        // Replaces the state recorded by recordDryRunOutcome, so a stage already marked "Staged"
        // ends as failed. The files are cleared afterwards, and result gets the verification code
        // whether or not the new state could be written.
        setStatusAndMessageID(kStageFailed, RC_COMP_SECURITY_VERIFICATION_FAILED, QList<RetCode>(), false,
                              QStringList(), QList<QStringList>(), QString());
        printUserMessage(QStringLiteral("Signature verification of components failed; Staging Failed"), true,
                         true, Information, 0);
        clearRejectedFiles(QStringLiteral("component"));
        result = RC_COMP_SECURITY_VERIFICATION_FAILED;
        return;
    }
    WYN_INFO(QStringLiteral("Reading inventory results from TARQ failed"));
}
