// Components: the bundle database's discovery list, the download before the
// dry run, the applicable components after it and the self-update decision.

#include "stagecommandexecutor.h"

#include "constants.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "dbconnection.h"
#include "dbstatement.h"
#include "global.h"
#include "logger.h"
#include "stagecommandexecutor_p.h"
#include "wynmetadatainterface.h"

#include <QDir>
#include <QFileInfo>
#include <QRegExp>

using namespace stagenames;

namespace
{
// A null record gives an empty string, so list entries can be passed without a check. The found
// flag is dropped, which leaves callers to treat an empty result as "no file name", as
// getSelfUpdateDetails does.
QString fileNameOf(const QSharedPointer<CHIntent>& record)
{
    bool ok = false;
    return record ? record->getStringMember(QStringLiteral("filename"), ok) : QString();
}

// Serves only the wording of user messages in copyApplicableComponents: an empty name selects the
// form that shows the file alone, without " : name" behind it.
QString nameOf(const QSharedPointer<CHIntent>& record)
{
    bool ok = false;
    return record ? record->getStringMember(QStringLiteral("name"), ok) : QString();
}

// Files of a folder matching wildcard patterns over the whole name, ignoring
// case, hidden names never, in name order ignoring case.
QStringList listFiles(const QString& folder, const QStringList& patterns)
{
    return QDir(folder).entryList(patterns, QDir::Files | QDir::NoDotAndDotDot,
                                  QDir::Name | QDir::IgnoreCase);
}
} // namespace

// Works on its own copy of the name, so the caller's string stays as it is. "fw-1.2.rpm" gives
// "fw-1.2_conf"; a name without ".rpm" keeps its extension, so "fw.scexe" gives "fw.scexe_conf".
QString CStageCommandExecutor::configurationFolderOf(QString fileName)
{
    fileName.remove(QStringLiteral(".rpm"), Qt::CaseInsensitive);
    return fileName + QStringLiteral("_conf");
}

// The table is built on the first call and handed out by reference afterwards. downloadComponents
// passes the entries to listFiles as patterns; they hold no wildcard characters, so each one
// matches a whole file name, ignoring case.
const QStringList& CStageCommandExecutor::fallbackPackageTable()
{
    // Non-RPM component packages a bundle may carry, looked for by name when
    // the bundle names no components of its own.
    static const QStringList table = {QStringLiteral("firmware-system-bios.scexe"),
                                      QStringLiteral("firmware-nimo.scexe"),
                                      QStringLiteral("firmware-cpld.scexe"),
                                      QStringLiteral("firmware-powerpic.scexe"),
                                      QStringLiteral("firmware-ie.scexe"),
                                      QStringLiteral("firmware-me.scexe"),
                                      QStringLiteral("firmware-sps.scexe"),
                                      QStringLiteral("firmware-innovation.scexe"),
                                      QStringLiteral("firmware-nvme-backplane.scexe"),
                                      QStringLiteral("firmware-pcie-switch.scexe"),
                                      QStringLiteral("firmware-smartarray.scexe"),
                                      QStringLiteral("firmware-sactrl.scexe"),
                                      QStringLiteral("firmware-sashba.scexe"),
                                      QStringLiteral("firmware-hdd.scexe"),
                                      QStringLiteral("firmware-ssd.scexe"),
                                      QStringLiteral("firmware-nvme.scexe"),
                                      QStringLiteral("firmware-nic.scexe"),
                                      QStringLiteral("firmware-nic-intel.scexe"),
                                      QStringLiteral("firmware-nic-broadcom.scexe"),
                                      QStringLiteral("firmware-nic-qlogic.scexe"),
                                      QStringLiteral("firmware-fc-emulex.scexe"),
                                      QStringLiteral("firmware-fc-qlogic.scexe"),
                                      QStringLiteral("firmware-fc-brocade.scexe"),
                                      QStringLiteral("firmware-tape.scexe"),
                                      QStringLiteral("firmware-sep.scexe"),
                                      QStringLiteral("firmware-bpm.scexe"),
                                      QStringLiteral("firmware-lom.scexe"),
                                      QStringLiteral("firmware-legacy.scexe"),
                                      QStringLiteral("firmware-gpu.scexe"),
                                      QStringLiteral("firmware-fpga.scexe"),
                                      QStringLiteral("firmware-psu.scexe"),
                                      QStringLiteral("firmware-fan.scexe"),
                                      QStringLiteral("firmware-enclosure.scexe"),
                                      QStringLiteral("firmware-storage-enclosure.scexe"),
                                      QStringLiteral("firmware-system-programmable.zip"),
                                      QStringLiteral("firmware-nimo.zip"),
                                      QStringLiteral("firmware-system-bios.zip"),
                                      QStringLiteral("firmware-nic.zip"),
                                      QStringLiteral("firmware-storage.zip"),
                                      QStringLiteral("firmware-smartarray.zip")};
    return table;
}

// ---------------------------------------------------------------- self-discovery list

int CStageCommandExecutor::getSelfDiscoveryComponentList(QStringList& components, QString databaseFile,
                                                         QString componentFolder)
{
    // A connection of its own: the process-wide pool stays on its file.
    CDBConnection connection(databaseFile);
    // The result is built in three steps: two queries fetch the names wanted by discovery and the
    // names the database knows at all, the wanted names are cut down to files present in the
    // folder, and files unknown to the database are added. Names are appended to the caller's
    // list, so entries it already holds pass through the same cut.
    if (!connection.initDB())
    {
        WYN_ERROR(QStringLiteral("Unable to connect to Database."));
        return 1;
    }
    // Each tag becomes one LIKE test on the key's expected path, where it must directly follow a
    // colon: "NIC" gives '%:NIC%'. In the query these tests are joined by OR and count only
    // together with "firmware" somewhere in the same path.
    static const char* const tags[] = {"QLOGIC",     "EMULEX", "BROCADE", "NIC",   "INTEL_NIC",
                                       "NETXEN_NIC", "TAPE",   "SEP",     "BPM",   "broadcom",
                                       "sashba",     "lom",    "legacy",  "sactrl"};
    QStringList families;
    for (const char* tag : tags)
        families
            << QStringLiteral("[CSWKey].sw_key_expected_path_h_STRING LIKE '%:%1%'").arg(QLatin1String(tag));
    const QString fileTypes = QStringLiteral("([CComponent].component_file_name_h_STRING LIKE '%.rpm' OR "
                                             "[CComponent].component_file_name_h_STRING LIKE '%.scexe')");
    // A component qualifies when its file is an .rpm or .scexe and one of its keys either contains
    // ":sd:" or is a firmware path with one of the tags. The multi-argument form of arg fills the
    // markers in a single pass, so the percent signs of the inserted LIKE patterns are not taken
    // for further markers.
    const QString discovery =
        QStringLiteral("select %1 where %2 AND %3 AND (%4 OR %5)")
            .arg(QStringLiteral("DISTINCT [CComponent].component_file_name_h_STRING FROM CComponent,CSWKey"),
                 QStringLiteral("[CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG"), fileTypes,
                 QStringLiteral("[CSWKey].sw_key_expected_path_h_STRING LIKE '%:sd:%'"),
                 QStringLiteral("([CSWKey].sw_key_expected_path_h_STRING LIKE '%firmware%' AND (") +
                     families.join(QStringLiteral(" OR ")) + QStringLiteral("))"));
    // Same file types but no test on the keys: this is the yardstick for telling a file the
    // database has passed over from one it has never heard of.
    const QString known =
        QStringLiteral("select DISTINCT [CComponent].component_file_name_h_STRING FROM CComponent "
                       "where ") +
        fileTypes;

    bool failed = false;
    // Runs one statement and appends its first column to the given list. An error is noted in the
    // shared flag instead of being returned, so the second query still runs after the first has
    // failed and both problems reach the log.
    const auto query = [&](const QString& sql, QStringList& into)
    {
        CDBStatement* statement = connection.createStatement(sql);
        if (!statement)
        {
            WYN_ERROR(QStringLiteral("Unable to create query statement."));
            failed = true;
            return;
        }
        if (!statement->execute())
        {
            WYN_ERROR(QStringLiteral("Unable to execute the statement: %1").arg(sql));
            failed = true;
        }
        else
        {
            // The first row is read before nextRow() is called, so execute() is taken to leave the
            // statement on its first row. The ok flag and the empty test keep a missing value out
            // of the list.
            do
            {
                bool ok = false;
                const QString name = statement->getText(0, ok);
                if (ok && !name.isEmpty())
                    into << name;
            } while (statement->nextRow());
        }
        // Reached after a failed execute as well as after a good one, so a created statement is
        // handed back to the connection on both paths.
        connection.deleteStatement(&statement);
    };
    QStringList knownNames;
    query(discovery, components);
    query(known, knownNames);
    // The caller's list may already hold names from the query that worked, so it is meaningful
    // only when the return value is 0.
    if (failed)
        return 1;

    // The wildcards match ignoring case, but the contains() tests below compare exactly: a file
    // "A.RPM" is listed here yet does not match a database entry "A.rpm".
    const QStringList listed = QDir(componentFolder)
                                   .entryList(QStringList{QStringLiteral("*.rpm"), QStringLiteral("*.scexe")},
                                              QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Walks from the end so that removing an entry does not shift the ones still to be looked at.
    for (int i = components.size() - 1; i >= 0; --i)
        if (!listed.contains(components.at(i)))
            components.removeAt(i);
    // Example: the folder holds a, b and c, discovery found a and d, and the database knows a, b
    // and d. d was dropped because it is not in the folder, c is added because the database does
    // not know it, and b stays out because the database knows it but discovery did not choose it.
    // The result is a and c.
    for (const QString& name : listed)
        if (!knownNames.contains(name))
            components << name;
    return 0;
}

// ---------------------------------------------------------------- component download

bool CStageCommandExecutor::checkFreeSpaceComp(QString sourceFolder, QStringList fileNames,
                                               QString targetFolder, unsigned long long& requiredBytes)
{
    // When the free space cannot be read the check passes and the copy itself has to show whether
    // there is room. requiredBytes is then left untouched.
    quint64 available = 0;
    if (!CGlobal::getFreeDiskSpace(targetFolder, available))
        return true;
    unsigned long long total = 0;
    for (const QString& name : fileNames)
    {
        // Expects real file names, not patterns: a name that is not an existing file, such as
        // "*.rpm", adds nothing to the total.
        const QFileInfo info(sourceFolder + QLatin1Char('/') + name);
        if (info.isFile())
            total += static_cast<unsigned long long>(info.size());
    }
    // The target must have room for twice the total. Files of 30 and 20 MB need 100 MB; exactly
    // 100 MB passes, one byte less is refused. requiredBytes is written only on refusal, for the
    // caller's status message.
    if (2ULL * total > available)
    {
        requiredBytes = 2ULL * total;
        WYN_INFO(QStringLiteral("Insufficient available disk space to copy the components; Staging Failed"));
        return false;
    }
    return true;
}

// Looks for signatures by the stem of the package name: "fw-1.rpm" becomes the pattern
// "fw-1*.compsig". Names without ".rpm" are passed over. Having no signatures counts as success;
// false means that files were found but could not be copied.
bool CStageCommandExecutor::copyCompsigFiles(QString sourceFolder, QString targetFolder,
                                             QStringList fileNames)
{
    QStringList patterns;
    // Taken by value because replace() changes the string in place, and the caller's names must
    // not turn into patterns.
    for (QString name : fileNames)
        if (name.contains(QStringLiteral(".rpm")))
            patterns << name.replace(QStringLiteral(".rpm"), QStringLiteral("*.compsig"));
    // The test for an empty pattern list matters: QDir applies no name filter when given an empty
    // list and would return the folder's other files as signatures.
    const QStringList signatures = patterns.isEmpty() ? QStringList() : listFiles(sourceFolder, patterns);
    if (signatures.isEmpty())
    {
        WYN_INFO(QStringLiteral("No components have compsig files"));
        return true;
    }
    return CGlobal::copyFolder(sourceFolder, targetFolder, signatures, false, false, false, QStringList(), 0);
}

// Chooses which files to take, then checks space, copies them and adds signatures and
// configuration folders. The list called names holds patterns for the copy, while listing holds
// the files found for them. The returned code is that of the status update where one is made, so
// callers must also look at activated to tell "nothing to do" from a finished download.
RetCode CStageCommandExecutor::downloadComponents(QString bundleFolder, QString stagingFolder,
                                                  QList<QSharedPointer<CHIntent>>& components,
                                                  QStringList& discoveryList, bool directDeploy,
                                                  bool debranded, bool& activated)
{
    QStringList names;
    // The first source that applies wins: the InstallSet objects for a direct deployment, then a
    // discovery list that is not empty, and last the general pattern for packages. The discovery
    // list is ignored in a direct deployment.
    if (directDeploy)
    {
        const QList<QSharedPointer<CHIntent>> installSet =
            metadata.getHIntentList(CVNTOOLS_SETTINGS_NS, QStringLiteral("InstallSet"));
        for (const auto& element : installSet)
        {
            if (!element || !element->hasMember(QStringLiteral("InstallComponent")))
                continue;
            bool ok = false;
            const QString value = element->getStringMember(QStringLiteral("InstallComponent"), ok);
            // Repeated entries are dropped ignoring case, as the file listing ignores case too;
            // the spelling met first is kept.
            if (names.contains(value, Qt::CaseInsensitive))
                continue;
            names << value;
            // A direct deployment has no engine report to supply records, so they are made here
            // with the same "name" and "filename" members that fileNameOf and nameOf read. The
            // name stays empty.
            QSharedPointer<CHIntent> record(new CHIntent(QStringLiteral("CHIntent")));
            record->addModifyMember(QStringLiteral("name"), QString());
            record->addModifyMember(QStringLiteral("filename"), value);
            components << record;
        }
    }
    else if (!discoveryList.isEmpty())
        names = discoveryList;
    else
    {
        names << QStringLiteral("*.rpm");
        if (!debranded)
            names << fallbackPackageTable();
    }

    WYN_INFO(QStringLiteral("dir = :%1").arg(QFileInfo(bundleFolder).absoluteFilePath()));
    // Taken before the baseline pattern joins the list. A folder holding only the baseline file
    // therefore counts as having no components, and the baseline's size is not part of the space
    // check.
    const QStringList listing = listFiles(bundleFolder, names);
    // From here on the copy also brings the baseline file along; copyApplicableComponents later
    // fails if it finds none in its source folder.
    names << kBaselinePattern;

    if (listing.isEmpty())
    {
        WYN_INFO(QStringLiteral(
            "There are no components in the provided XPK. Thus moving the state to activated"));
        const RetCode recorded = updateRequestStatus(
            QStringLiteral("Activated"),
            QStringLiteral("Moving the firmware Install state to activated as the server is "
                           "up-to-date"),
            RC_COMMAND_SUCCESS, true, kNoAdditionalCode, QStringList(), QString());
        // Set even if recording the status failed; that outcome travels separately in the return
        // value.
        activated = true;
        return recorded;
    }

    RetCode result = RC_COMMAND_SUCCESS;
    if (!QFileInfo(stagingFolder).isDir())
    {
        WYN_INFO(QStringLiteral("swpackages directory not present in staging directory...creating it"));
        if (safepath::makeOwnedFolder(stagingFolder))
            WYN_INFO(QStringLiteral("swpackages directory successfully created"));
    }
    unsigned long long required = 0;
    // The space check runs on the files found, not on the patterns, and comes before the copy so
    // that a refusal leaves no partly copied set behind. The required size goes into the status
    // message together with the folder.
    if (!checkFreeSpaceComp(bundleFolder, listing, stagingFolder, required))
        result = updateRequestStatus(
            kStageFailed,
            QStringLiteral("Insufficient available disk space to copy the components; Staging Failed"),
            RC_INSUFFICIENT_DISK_SPACE, false, RC_INSUFFICIENT_DISK_SPACE_DETAIL,
            QStringList{stagingFolder, QString::number(required)}, QString());
    else if (!CGlobal::copyFolder(bundleFolder, stagingFolder, names, false, false, false, QStringList(),
                                  kStageBudgetMs))
    {
        WYN_ERROR(QStringLiteral("Copying failed"));
        // copyFolder reports only failure, so the timer tells the reason: within the budget, the
        // exact limit included, it is a copy error, beyond it a timeout.
        if (CGlobal::timerElapsedMs() <= kStageBudgetMs)
            result =
                updateRequestStatus(kStageFailed,
                                    QStringLiteral("Components could not be copied to staging "
                                                   "directory/swpackages; Staging Failed"),
                                    RC_FILE_COPY_ERROR, false, kNoAdditionalCode, QStringList(), QString());
        else
            result = updateRequestStatus(
                kStageFailed,
                QStringLiteral("Components could not be copied in the alloted time for "
                               "staging"),
                RC_STAGING_TIMEOUT_OCCURRED, false, kNoAdditionalCode, QStringList(), QString());
    }
    else
    {
        // Only this combination brings the signatures over at this point. A failure is logged and
        // does not change the result.
        if (directDeploy && debranded)
        {
            if (copyCompsigFiles(bundleFolder, stagingFolder, listing))
                WYN_INFO(QStringLiteral("copied the compsig files"));
            else
                WYN_ERROR(QStringLiteral("compsig files copying failed"));
        }
        // Every visible "_conf" folder of the bundle is taken, whether or not its component is in
        // the list. One that cannot be copied gives a warning and the loop goes on with the next.
        const QStringList confs =
            QDir(bundleFolder)
                .entryList(QStringList{QStringLiteral("*_conf")}, QDir::Dirs | QDir::NoDotAndDotDot,
                           QDir::Name | QDir::IgnoreCase);
        for (const QString& conf : confs)
        {
            if (CGlobal::copyFolder(bundleFolder + QLatin1Char('/') + conf,
                                    stagingFolder + QLatin1Char('/') + conf, QStringList(), true, false,
                                    false, QStringList(), 0))
                WYN_INFO(QStringLiteral("Copied config directory %1").arg(conf));
            else
                WYN_WARN(QStringLiteral("Unable to copy config directory %1").arg(conf));
        }
        result = RC_COMMAND_SUCCESS;
    }
    WYN_INFO(QStringLiteral("Elapsed time = %1").arg(CGlobal::timerElapsedMs()));
    return result;
}

// ---------------------------------------------------------------- applicable components

RetCode
CStageCommandExecutor::removeInApplicableComponents(QString stagingFolder,
                                                    QList<QSharedPointer<CHIntent>>& applicableComponents)
{
    // With nothing applicable the flow records the server as up to date; the
    // folder is left as it is.
    if (applicableComponents.isEmpty())
        return 0;
    // Deletes by exclusion: patterns from the applicable records say what stays, and other
    // component files are removed. A failed deletion sets the result to 1 but does not stop the
    // loop, so as much as possible is cleared in one call.
    QStringList keepPatterns;
    for (const auto& record : applicableComponents)
    {
        const QString name = fileNameOf(record);
        // Cuts the extension so that one pattern covers the package, its signature and its
        // configuration folder: "fw-1.rpm" loses 4 characters and gives "fw-1*", which keeps
        // fw-1.rpm, fw-1.compsig and fw-1_conf; "bios.scexe" loses 6 and gives "bios*". An empty
        // or very short name ends as "*", which keeps everything.
        const int cut = name.endsWith(QStringLiteral(".scexe"), Qt::CaseInsensitive) ? 6 : 4;
        keepPatterns << QStringLiteral("%1*").arg(name.left(qMax(0, name.size() - cut)));
    }
    QDir staging(stagingFolder);
    const QDir::Filters all = QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden;
    const QStringList kept = staging.entryList(keepPatterns, all);
    // Only these four kinds can be deleted. Other content of the folder, the .zip packages for
    // instance, stays without being named by a record.
    const QStringList candidates = staging.entryList({QStringLiteral("*.rpm"), QStringLiteral("*.scexe"),
                                                      QStringLiteral("*.compsig"), QStringLiteral("*_conf")},
                                                     all);
    RetCode result = 0;
    for (const QString& candidate : candidates)
    {
        // The engine's signature files, which copyRequiredFiles puts into the staging folder, are
        // spared although no component claims them.
        if (kept.contains(candidate, Qt::CaseInsensitive) ||
            engineSignatureFiles().contains(candidate, Qt::CaseInsensitive))
            continue;
        const QString path = staging.absoluteFilePath(candidate);
        if (path.contains(QStringLiteral("_conf"), Qt::CaseInsensitive))
        {
            if (!CGlobal::removeFolder(path))
            {
                WYN_INFO(QStringLiteral("Unable to delete folder %1").arg(path));
                result = 1;
            }
        }
        else if (!CGlobal::deleteFile(path))
        {
            WYN_INFO(QStringLiteral("Unable to delete component %1").arg(path));
            result = 1;
        }
    }
    return result;
}

// Turns the records into names for checkFreeSpaceComp. The required size is dropped, so the caller
// learns only whether there is room. A record without a file name adds nothing to the sum.
bool CStageCommandExecutor::checkFreeSpaceCVNTARQComp(QString sourceFolder,
                                                      QList<QSharedPointer<CHIntent>> components,
                                                      QString stagingFolder)
{
    QStringList names;
    for (const auto& record : components)
        names << fileNameOf(record);
    unsigned long long required = 0;
    return checkFreeSpaceComp(sourceFolder, names, stagingFolder, required);
}

// Copies the applicable components one by one, each with its signature and configuration folder,
// then the baseline file. The agent's own component takes a detour through selfUpgradeCalculate,
// which may remove it from the list, clear selfUpdate and clear ownComponentFound; all three
// changes reach the caller through the references.
RetCode CStageCommandExecutor::copyApplicableComponents(QList<QSharedPointer<CHIntent>>& applicableComponents,
                                                        QString stagingFolder, QString sourceFolder,
                                                        QString ownComponentFile, bool& selfUpdate,
                                                        bool& ownComponentFound)
{
    if (!checkFreeSpaceCVNTARQComp(sourceFolder, applicableComponents, stagingFolder))
        return RC_FAILURE;

    RetCode result = 0;
    QStringList staged;
    // A separate copy is walked because selfUpgradeCalculate may remove a record from
    // applicableComponents in the middle of the loop. The copy keeps the iteration valid and still
    // visits the remaining records.
    const QList<QSharedPointer<CHIntent>> walk = applicableComponents;
    for (const auto& record : walk)
    {
        const QString file = fileNameOf(record);
        const QString name = nameOf(record);
        // The engine's report names the file: only a plain name is copied,
        // from the bundle's folder into the staging folder.
        const safepath::Joined from = safepath::joinName(sourceFolder, file);
        const safepath::Joined to = safepath::joinName(stagingFolder, file);
        if (!from.ok() || !to.ok())
            WYN_ERROR(QStringLiteral("Component file name [%1] of the engine's report is refused: %2")
                          .arg(CLogger::escapeControls(file), from.ok() ? to.reason() : from.reason()));
        else
            WYN_INFO(QStringLiteral("\tCopying %1 from %2 to %3 ").arg(file, sourceFolder, stagingFolder));
        // The order of the tests keeps copyFile from running unless both joined paths were
        // accepted. A refused name and a failed copy then end the same way, with a user message
        // and RC_FILE_COPY_ERROR.
        if (!from.ok() || !to.ok() || !CGlobal::copyFile(from.path, to.path, false))
        {
            if (name.isEmpty())
                printUserMessage(QStringLiteral("Staging failed %1\n").arg(file), true, true, Error, 0);
            else
                printUserMessage(QStringLiteral("Staging failed %1 : %2").arg(file, name), true, true, Error,
                                 0);
            // The first failure ends the loop, and clearing the list suppresses the stage message
            // for components already copied. Control still goes on to the baseline copy, and the
            // error is returned after it.
            staged.clear();
            result = RC_FILE_COPY_ERROR;
            break;
        }
        // True for a component other than the agent's own, compared ignoring case and outer
        // blanks. For the own component it stays false unless a self-update is wanted and
        // selfUpgradeCalculate agrees.
        bool full = file.trimmed().compare(ownComponentFile.trimmed(), Qt::CaseInsensitive) != 0;
        if (!full && selfUpdate)
        {
            // selfUpgradeCalculate takes the name by reference and may write to it, so it gets a
            // copy and ownComponentFile stays fit for comparing with the next records. The call
            // must follow the file copy, because it works on the file in the staging folder and
            // deletes it when the update is refused.
            QString own = ownComponentFile;
            full =
                selfUpgradeCalculate(selfUpdate, own, applicableComponents, stagingFolder, ownComponentFound);
        }
        // Leaves out the user message, the signature, the configuration folder and the entry in
        // the stage message for an own component that is not going to be updated.
        if (!full)
            continue;
        printUserMessage(name.isEmpty() ? QStringLiteral("Staging %1").arg(file)
                                        : QStringLiteral("Staging %1 : %2").arg(file, name),
                         true, true, Information, 0);
        staged << file;
        if (copyCompsigFiles(sourceFolder, stagingFolder, QStringList{file}))
            WYN_INFO(QStringLiteral("Compsig file is copied successfully"));
        else
            WYN_WARN(QStringLiteral("Copy of compsig file failed"));
        // Most steps around a component are optional: a missing configuration folder is passed
        // over silently, and a failed copy of it or of the signature only gives a warning.
        const QString conf = configurationFolderOf(file);
        if (QFileInfo(sourceFolder + QLatin1Char('/') + conf).isDir())
        {
            if (CGlobal::copyFolder(sourceFolder + QLatin1Char('/') + conf,
                                    stagingFolder + QLatin1Char('/') + conf, QStringList(), true, false,
                                    false, QStringList(), 0))
                WYN_INFO(QStringLiteral("Copied config directory %1\n").arg(conf));
            else
                WYN_WARN(QStringLiteral("Unable to copy config directory %1\n").arg(conf));
        }
    }
    if (!staged.isEmpty())
        setGranularMessage(RC_STAGE_COMPONENT, staged.join(QLatin1Char(',')), false);
    CGlobal::sleep(waits.baselineFileMs);

    // Listed after the wait, so a baseline file that arrives in the meantime is still found. If
    // several match, the first in name order is used. Having none is an error even when each
    // component was copied.
    const QStringList baseline = listFiles(sourceFolder, QStringList{kBaselinePattern});
    if (baseline.isEmpty())
    {
        WYN_ERROR(QStringLiteral("Could not copy the %1 file from swpackages to staging directory")
                      .arg(kBaselinePattern));
        return RC_FILE_COPY_ERROR;
    }
    if (!CGlobal::copyFile(sourceFolder + QLatin1Char('/') + baseline.first(),
                           stagingFolder + QLatin1Char('/') + baseline.first(), true))
    {
        WYN_ERROR(QStringLiteral("Could not copy the %1 file from swpackages to staging directory")
                      .arg(baseline.first()));
        return RC_FILE_COPY_ERROR;
    }
    WYN_INFO(QStringLiteral("Successfully copied %1 file from swpackages to staging directory")
                 .arg(baseline.first()));
    return result;
}

// ---------------------------------------------------------------- self-update decision

bool CStageCommandExecutor::isSelfUpdateAllowed(QString folder, QString fileName, bool& isAgentComponent)
{
    // Reads the version out of the lower-cased file name, then asks whether it justifies an
    // update. isAgentComponent is only ever set to true here, so the caller must start it as
    // false; it is set even when no version can be read.
    const QString lower = fileName.toLower();
    QString version;
    if (lower.contains(QStringLiteral("wyn")))
    {
        isAgentComponent = true;
        const int start = lower.indexOf(QStringLiteral("wyn-"));
        if (start >= 0)
        {
            // Skips the 4 characters of "wyn-" and takes the text up to ".linux": in
            // "wyn-4.1.0-5.linux.x86_64.rpm" from is 4 and end is 11, which gives "4.1.0-5". If
            // either mark is missing the version stays empty and the update is refused.
            const int from = start + 4;
            const int end = lower.indexOf(QStringLiteral(".linux"), from);
            if (end >= 0)
                version = lower.mid(from, end - from);
        }
    }
    WYN_INFO(QStringLiteral("product version is %1").arg(version));
    if (version.isEmpty())
        return false;
    // The name comes from the engine's report or the controller's page.
    const safepath::Joined path = safepath::joinName(folder, fileName);
    if (!path.ok())
    {
        WYN_WARN(QStringLiteral("WYN component name %1 is not a file name in the staging directory: %2")
                     .arg(CLogger::escapeControls(fileName), path.reason()));
        return false;
    }
    // A higher version is enough by itself. For an equal version the file is consulted for a
    // requested rewrite, which is why the joined path is needed; a lower version is refused.
    if (CGlobal::isHigherVersion(version) ||
        (CGlobal::isWYNSameVersion(version) && CGlobal::isWYNRewriteRequested(path.path)))
    {
        WYN_INFO(QStringLiteral("Available WYN component is %1").arg(lower));
        return true;
    }
    return false;
}

// The first record recognised as the agent decides; later ones are not looked at. Its name is
// stored even when the update is refused, because selfUpgradeCalculate needs it to delete the file
// and drop the record.
bool CStageCommandExecutor::getSelfUpdateDetails(QList<QSharedPointer<CHIntent>> components, QString folder,
                                                 QString& componentName)
{
    for (const auto& record : components)
    {
        const QString file = fileNameOf(record);
        if (file.isEmpty())
            continue;
        bool isAgentComponent = false;
        const bool allowed = isSelfUpdateAllowed(folder, file, isAgentComponent);
        if (isAgentComponent)
        {
            componentName = file;
            return allowed;
        }
    }
    return false;
}

// Returns true, with the flag, the files and the records unchanged, when the update may go ahead.
// Otherwise it withdraws the self-update: flag and stored setting go to false, the staged file is
// deleted and its record leaves the list. An empty componentName means that it is searched for in
// the records first.
bool CStageCommandExecutor::selfUpgradeCalculate(bool& isSelfUpdate, QString& componentName,
                                                 QList<QSharedPointer<CHIntent>>& components,
                                                 QString stagingFolder, bool& componentFound)
{
    if (componentName.isEmpty())
    {
        if (getSelfUpdateDetails(components, stagingFolder, componentName))
            return true;
        // Cleared only after a search through the records; when the caller supplied the name, the
        // flag keeps its value.
        componentFound = false;
        WYN_INFO(
            QStringLiteral("Unable to find the higher version of wyn component in the staging directory\n"));
    }
    else
    {
        bool isAgentComponent = false;
        if (safepath::isBareName(componentName) &&
            isSelfUpdateAllowed(stagingFolder, componentName, isAgentComponent))
            return true;
    }

    // The caller's flag and the stored setting are cleared together so that later steps reading
    // either one see the same decision.
    isSelfUpdate = false;
    metadata.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), false);
    // Still empty when the search met no agent component, and then there is nothing to delete or
    // remove.
    if (!componentName.isEmpty())
    {
        // The name may come from the controller's page: only a plain file name
        // inside the staging folder is ever deleted.
        const safepath::Joined own = safepath::joinName(QDir(stagingFolder).absolutePath(), componentName);
        if (!own.ok())
            WYN_WARN(QStringLiteral(
                         "WYN component name %1 is not a file name in the staging directory; nothing is "
                         "deleted: %2")
                         .arg(CLogger::escapeControls(componentName), own.reason()));
        else if (!CGlobal::deleteFile(own.path))
            WYN_INFO(QStringLiteral("Unable to delete WYN component %1").arg(componentName));
        // Runs whether or not the file could be deleted, so a refused component is not handled as
        // applicable later. Only the first match is removed, and leaving the loop at once avoids
        // going on with shifted indexes.
        for (int i = 0; i < components.size(); ++i)
        {
            if (fileNameOf(components.at(i)).compare(componentName, Qt::CaseInsensitive) == 0)
            {
                components.removeAt(i);
                break;
            }
        }
    }
    return false;
}

int CStageCommandExecutor::getCompNameAndVersion(QString fileName, QString& name, QString& version)
{
    Q_UNUSED(fileName);
    Q_UNUSED(name);
    Q_UNUSED(version);
    return 0;
}
