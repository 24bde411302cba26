// The system inventory from the engine's reports: the staged components
// after the dry run, the per-component results of a deployment, and the
// activation after the reboot.

#include "cvntarqadapter.h"

#include "atomicfile.h"
#include "constants.h"
#include "cvntoolsdeployresultns.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "hintent.h"
#include "wynmetadatainterface.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QXmlStreamWriter>

#include <algorithm>

#include "cvntarqadapter_p.h"

namespace
{
// Written in place of a version that is missing or empty, so that a reader of the inventory never
// meets a blank installed version.
const QString NotInstalled = QStringLiteral("NotInstalled");
// Marks a staged component that the install details do not name.
const QString NotSelected = QStringLiteral("ComponentNotSelectedForDeploy");
// Compared with the stored OperationRequestor; a match makes the inventory list be rebuilt from
// the install details instead of merged.
const QString FleetAppliance = QStringLiteral("Nimo Vistarr");

// A null object gives an empty text, so callers can pass a record or section without testing it.
// The found flag is dropped: a caller cannot tell a missing member from an empty one.
QString text(const QSharedPointer<CHIntent>& object, const QString& name)
{
    bool ok = false;
    return object.isNull() ? QString() : object->gs(name, ok);
}

QString versionOrNotInstalled(const QSharedPointer<CHIntent>& object, const QString& name)
{
    const QString version = text(object, name);
    return version.isEmpty() ? NotInstalled : version;
}

// Also drops the found flag; callers look only at whether the list is empty.
QList<QSharedPointer<CHIntent>> inventoryList(CCVNToolsSystemInventoryNS& inventory)
{
    bool ok = false;
    return inventory.ghl(QStringLiteral("ComponentInventory"), ok);
}

bool isSoftwareOrDriver(const QString& type)
{
    return type.compare(QLatin1String("Software"), Qt::CaseInsensitive) == 0 ||
           type.compare(QLatin1String("Driver"), Qt::CaseInsensitive) == 0;
}

// Together with isSoftwareOrDriver this sorts a type into one of two counts, ignoring case. A type
// that matches neither, an empty one included, is counted in neither.
bool isFirmware(const QString& type)
{
    return type.compare(QLatin1String("Firmware"), Qt::CaseInsensitive) == 0;
}

// The counts of a deployment come from the records it names: firmware and
// software/driver by their type, and the component count as their sum.
void writeDeployedCounts(CCVNToolsSystemInventoryNS& inventory,
                         const QList<QSharedPointer<CHIntent>>& records)
{
    int firmware = 0;
    int software = 0;
    for (const QSharedPointer<CHIntent>& record : records)
    {
        // Four records of types Firmware, Firmware, Driver and an empty text give 2 firmware, 1
        // software and a component count of 3, not 4.
        const QString type = text(record, QStringLiteral("ComponentType"));
        if (isFirmware(type))
            ++firmware;
        else if (isSoftwareOrDriver(type))
            ++software;
    }
    inventory.addModifyMember(QStringLiteral("FirmwareComponentCount"), firmware);
    inventory.addModifyMember(QStringLiteral("SoftwareAndDriverComponentCount"), software);
    inventory.addModifyMember(QStringLiteral("ComponentCount"), firmware + software);
}

// Accepts the short code and the long sentence for the same outcome. updateActivationResults uses
// it to find the records that were only waiting for the reboot.
bool isRebootRequired(const QString& result)
{
    return result.compare(QLatin1String("SuccessRebootRequired"), Qt::CaseInsensitive) == 0 ||
           result.compare(QLatin1String("Success, reboot required to activate new version"),
                          Qt::CaseInsensitive) == 0;
}

// A whole number of the install details; false when it is missing or is no number.
bool detailsNumber(const QSharedPointer<CHIntent>& object, const QString& name, int& value)
{
    bool ok = false;
    // toInt() gives 0 when it fails, so the value alone looks like a real 0. Callers must go by
    // the returned flag.
    value = text(object, name).trimmed().toInt(&ok);
    return ok;
}
} // namespace

// Publishes the components this adapter holds from the engine's report as the staged inventory,
// with counts, flags and node status. Components that failed signature verification change the
// return code but do not keep the rest from being stored.
RetCode CCVNTARQAdapter::getInventoryResults(CCVNToolsSystemInventoryNS& inventory)
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::getInventoryResults():\n"));
    // With no components only the count is written; the other inventory members keep what they
    // held before.
    if (inventoryComponents.isEmpty())
    {
        inventory.addModifyMember(QStringLiteral("ComponentCount"), 0);
        return RC_SUCCESS;
    }
    QList<QSharedPointer<CHIntent>> records;
    int software = 0;
    int firmware = 0;
    bool rebootRequired = false;
    if (!modifyListToInventoryZRVFormat(inventoryComponents, records, software, firmware, rebootRequired))
        return RC_SUCCESS;
    inventory.addModifyMember(QStringLiteral("HasFailedDependencies"), hasFailedDependencies);
    inventory.addModifyMember(QStringLiteral("HasOmittedComponents"), hasOmittedComponents);
    inventory.addModifyMember(QStringLiteral("NodeStatus"), QStringLiteral("ReadyToDeploy"));
    inventory.addModifyMember(QStringLiteral("RebootRequiredAfterDeploy"), rebootRequired);
    inventory.addModifyMember(QStringLiteral("ComponentCount"), int(records.size()));
    inventory.addModifyMember(QStringLiteral("SoftwareAndDriverComponentCount"), software);
    inventory.addModifyMember(QStringLiteral("FirmwareComponentCount"), firmware);
    inventory.addModifyMember(QStringLiteral("ComponentInventory"), records);
    // The list is written only when the flag is set. Without it, a list stored earlier stays in
    // the inventory, so readers should look at HasFailedDependencies first.
    if (hasFailedDependencies)
        inventory.addModifyMember(QStringLiteral("FailedDependencyComponents"), failedDependencyComponents);
    // Tested last on purpose of order: by now the whole inventory is filled in, so the caller can
    // show it along with the error code.
    if (!signatureFailedComponents.isEmpty())
    {
        inventory.addModifyMember(QStringLiteral("FailedDependencyVerificationFailedComponents"),
                                  signatureFailedComponents);
        return RC_COMP_SECURITY_VERIFICATION_FAILED;
    }
    return RC_SUCCESS;
}

// Translates the report's element names into the inventory's. The two counts start from 0 here,
// but converted records are appended to the caller's list and rebootRequired is never set back to
// false, so callers pass in an empty list and false.
bool CCVNTARQAdapter::modifyListToInventoryZRVFormat(QList<QSharedPointer<CHIntent>> records,
                                                     QList<QSharedPointer<CHIntent>>& inventoryRecords,
                                                     int& softwareAndDriverCount, int& firmwareCount,
                                                     bool& rebootRequired)
{
    softwareAndDriverCount = 0;
    firmwareCount = 0;
    // Every record converts: a missing element becomes an empty text (or
    // "NotInstalled"), so no record can keep the others off the page.
    for (const QSharedPointer<CHIntent>& record : records)
    {
        QSharedPointer<CHIntent> converted(new CHIntent());
        const QString type = text(record, QStringLiteral("typeofcomponent"));
        const QString reboot = text(record, QStringLiteral("reboot_required"));
        converted->addModifyMember(QStringLiteral("ComponentFileName"),
                                   text(record, QStringLiteral("filename")));
        converted->addModifyMember(QStringLiteral("ComponentName"), text(record, QStringLiteral("name")));
        converted->addModifyMember(QStringLiteral("ComponentType"), type);
        // The report's version is the one the bundle offers, hence the baseline; what the system
        // has now comes from installedversion below.
        converted->addModifyMember(QStringLiteral("VersionInBaseline"),
                                   text(record, QStringLiteral("version")));
        converted->addModifyMember(QStringLiteral("InstalledVersion"),
                                   versionOrNotInstalled(record, QStringLiteral("installedversion")));
        converted->addModifyMember(QStringLiteral("RebootRequired"), reboot);
        inventoryRecords << converted;
        if (isSoftwareOrDriver(type))
            ++softwareAndDriverCount;
        else if (isFirmware(type))
            ++firmwareCount;
        // One record saying "Yes" or "Required", in any case, is enough for the whole set; later
        // records cannot clear the flag.
        if (!rebootRequired && (reboot.compare(QLatin1String("Yes"), Qt::CaseInsensitive) == 0 ||
                                reboot.compare(QLatin1String("Required"), Qt::CaseInsensitive) == 0))
            rebootRequired = true;
    }
    return true;
}

// Merges the install details into the staged records and keeps the staged names, types and
// baseline versions. Records are matched by file name, and a staged record without details is kept
// and marked as not selected. The counts afterwards cover only the matched records.
RetCode CCVNTARQAdapter::updateExistingComponentDetailsList(QList<QSharedPointer<CHIntent>>& details,
                                                            CCVNToolsSystemInventoryNS& inventory)
{
    QHash<QString, QSharedPointer<CHIntent>> index;
    // In the install details ComponentName holds the file name, which is why it is matched with
    // ComponentFileName below. If a name occurs twice the later entry wins. The match is
    // case-sensitive.
    for (const QSharedPointer<CHIntent>& d : details)
        index.insert(text(d, QStringLiteral("ComponentName")), d);
    QList<QSharedPointer<CHIntent>> records = inventoryList(inventory);
    // Nothing has been written at this point; updateDeployResultsFrom takes this failure as its
    // cue to work out the component count itself.
    if (records.isEmpty())
    {
        WYN_ERROR(QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return RC_FAILURE;
    }
    QStringList failed;
    QList<QSharedPointer<CHIntent>> deployed;
    for (const QSharedPointer<CHIntent>& record : records)
    {
        const QString file = text(record, QStringLiteral("ComponentFileName"));
        if (!index.contains(file))
        {
            const QString own = metadata.getString(CVNTOOLS_NS, QStringLiteral("WYNCompName"));
            // The component named in WYNCompName is left as it is, so its earlier result is not
            // replaced by "not selected".
            if (file.compare(own, Qt::CaseInsensitive) != 0)
                record->addModifyMember(QStringLiteral("DeploymentResult"), NotSelected);
            continue;
        }
        const QSharedPointer<CHIntent> d = index.value(file);
        bool ok = false;
        record->addModifyMember(QStringLiteral("PreviousInstalledVersion"),
                                versionOrNotInstalled(d, QStringLiteral("PreviousVersion")));
        record->addModifyMember(QStringLiteral("InstalledVersion"),
                                versionOrNotInstalled(d, QStringLiteral("InstalledVersion")));
        const bool success = d->gb(QStringLiteral("IsComponentSuccess"), ok);
        if (!success)
            failed << file;
        WYN_INFO(QStringLiteral("Component %1 IsComponentSuccess flag is %2").arg(file).arg(success ? 1 : 0));
        // The engine's text is stored unchanged. updateActivationResults later compares this same
        // member with the reboot-required texts, so rewording it here would break the activation
        // step.
        record->addModifyMember(QStringLiteral("DeploymentResult"),
                                text(d, QStringLiteral("ComponentReturnCode")));
        // These are copied as text; one that is missing from the details becomes an empty text in
        // the record.
        for (const char* name :
             {"ComponentSize", "ComponentInstallTimeInSecs", "ComponentStartTime", "ComponentEndTime"})
            record->addModifyMember(QLatin1String(name), text(d, QLatin1String(name)));
        // Only records named by the details get here. With 5 staged and 3 deployed, 2 of them
        // firmware and 1 a driver, the counts written are 2, 1 and 3.
        deployed << record;
    }
    // The loop changed the records it had read out, so the list is stored back as a whole,
    // unselected records included.
    inventory.addModifyMember(QStringLiteral("ComponentInventory"), records);
    // This deployment's failures replace an earlier one's, also when there are none.
    inventory.addModifyMember(QStringLiteral("FailedComponents"), failed);
    writeDeployedCounts(inventory, deployed);
    return RC_SUCCESS;
}

// Checks that each component file of the inventory is still in the engine folder, and stops at the
// first one missing. Excluded files are not looked for, so a list made up only of exclusions
// succeeds.
RetCode CCVNTARQAdapter::compareComponents(CCVNToolsSystemInventoryNS& inventory, QStringList& exclusions)
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::compareComponents():\n"));
    const QList<QSharedPointer<CHIntent>> records = inventoryList(inventory);
    if (records.isEmpty())
    {
        WYN_INFO(QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return RC_FAILURE;
    }
    WYN_INFO(QStringLiteral("Getting component names from the system inventory"));
    // Read once before the loop. Hidden entries and folders are listed too, and only names are
    // compared, not contents. A folder that does not exist gives an empty list, so the first
    // component that is not excluded then fails.
    const QStringList present =
        QDir(engineFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
    for (const QSharedPointer<CHIntent>& record : records)
    {
        const QString file = text(record, QStringLiteral("ComponentFileName"));
        WYN_INFO(QStringLiteral("component names :%1\n").arg(file));
        if (exclusions.contains(file, Qt::CaseInsensitive))
        {
            WYN_INFO(QStringLiteral("Skipping component since it is present in exclusion list\n"));
            continue;
        }
        if (!present.contains(file, Qt::CaseInsensitive))
        {
            WYN_INFO(QStringLiteral("one or more components are missing in staging directory\n"));
            return RC_FAILURE;
        }
    }
    WYN_INFO(QStringLiteral("all the components are present in staging directory\n"));
    return RC_SUCCESS;
}

RetCode CCVNTARQAdapter::updateDeployResults(CCVNToolsSystemInventoryNS& inventory)
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::updateDeployResults():\n"));
    return updateDeployResultsFrom(getPathToInstallDetailsXML(debranded), inventory);
}

// Stores the node's outcome first and the components after it. The return value is the engine's
// mapped node code, also when the file lists no components. A missing or unreadable file returns
// RC_FAILURE before the inventory is touched.
RetCode CCVNTARQAdapter::updateDeployResultsFrom(QString path, CCVNToolsSystemInventoryNS& inventory)
{
    if (!QFileInfo::exists(path))
    {
        WYN_INFO(QStringLiteral("The %1 file does not exists.\n").arg(path));
        return RC_FAILURE;
    }
    WYN_INFO(QStringLiteral("Reading the report xml file %1\n").arg(path));
    const QSharedPointer<CHIntent> tree = CHIntent::toHIntentFromNormalXMLFile(path);
    if (tree.isNull())
    {
        WYN_INFO(QStringLiteral("Error in reading the file %1\n").arg(path));
        return RC_FAILURE;
    }
    bool ok = false;
    inventory.addModifyMember(QStringLiteral("IsInstallerSuccess"),
                              tree->gb(QStringLiteral("IsInstallerSuccess"), ok));
    inventory.addModifyMember(QStringLiteral("HasOmittedComponents"),
                              tree->gb(QStringLiteral("HasOmittedComponents"), ok));
    // A missing or garbled node code is no outcome of the engine: it counts as
    // unknown, never as the success that the number 0 would mean.
    int code = 0;
    const bool known = detailsNumber(tree, QStringLiteral("NodeReturnCode"), code);
    if (!known)
        WYN_WARN(QStringLiteral("NodeReturnCode in %1 is missing or not a number").arg(path));
    inventory.addModifyMember(QStringLiteral("NodeStatus"),
                              known ? convertToZRVNodeStatus(code) : QStringLiteral("Unknown"));
    const RetCode result = known ? validateCommandResponse(code) : RC_FAILURE;
    // The flag follows the code that validateCommandResponse returns, not the raw number in the
    // file.
    inventory.addModifyMember(QStringLiteral("RebootRequiredAfterDeploy"), result == 3);
    // This count is the file's own and stays only when no components follow. Both branches below
    // write a new one.
    inventory.addModifyMember(QStringLiteral("ComponentCount"),
                              tree->gi(QStringLiteral("ComponentCount"), ok));

    bool hasResults = false;
    const QSharedPointer<CHIntent> results = tree->gh(QStringLiteral("ComponentResults"), hasResults);
    // A missing section is no failure: the node's result is returned and the staged component list
    // stays as it was.
    if (results.isNull())
    {
        WYN_INFO(QStringLiteral("ComponentResults section is empty in file %1").arg(path));
        return result;
    }
    // Must come before the ghl call, which reads Component as a list.
    results->changeBasicToList(QStringLiteral("Component"));
    QList<QSharedPointer<CHIntent>> components = results->ghl(QStringLiteral("Component"), ok);
    if (components.isEmpty())
    {
        WYN_INFO(QStringLiteral("No components found in %1\n").arg(path));
        return result;
    }
    const bool directDeploy = metadata.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("DirectDeploy"));
    const QString requestor = metadata.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"));
    // In the usual case a staged list exists and the details are merged into it. With
    // DirectDeploy, or when the fleet requestor started the operation, the list is built anew from
    // the file, and HasFailedDependencies is taken from the file as well.
    if (!directDeploy && requestor.compare(FleetAppliance, Qt::CaseInsensitive) != 0)
    {
        // The merge writes the counts of what it merged; without a staged list
        // the count is that of the staged counts as they stand.
        if (updateExistingComponentDetailsList(components, inventory) != RC_SUCCESS)
            inventory.addModifyMember(
                QStringLiteral("ComponentCount"),
                std::max(0, inventory.gi(QStringLiteral("FirmwareComponentCount"), ok)) +
                    std::max(0, inventory.gi(QStringLiteral("SoftwareAndDriverComponentCount"), ok)));
    }
    else
    {
        updateComponentDetailsListFromInstallDetails(components, inventory);
        inventory.addModifyMember(QStringLiteral("HasFailedDependencies"),
                                  tree->gb(QStringLiteral("HasFailedDependencies"), ok));
    }
    return result;
}

// Builds a new component list from the install details and puts it in place of the inventory's.
// Unlike the merge, it drops staged records that the details do not name.
void CCVNTARQAdapter::updateComponentDetailsListFromInstallDetails(
    QList<QSharedPointer<CHIntent>>& components, CCVNToolsSystemInventoryNS& inventory)
{
    // The records built from the file carry no type; a staged record of the
    // same file lends its own, so that the counts can say what was deployed.
    QHash<QString, QString> stagedTypes;
    // The staged list has to be read here, before the new list overwrites it at the end. Nothing
    // staged simply leaves the table empty.
    for (const QSharedPointer<CHIntent>& staged : inventoryList(inventory))
        stagedTypes.insert(text(staged, QStringLiteral("ComponentFileName")),
                           text(staged, QStringLiteral("ComponentType")));
    QList<QSharedPointer<CHIntent>> records;
    QStringList failed;
    for (const QSharedPointer<CHIntent>& c : components)
    {
        // In this file ComponentName is the file name and ComponentDescription the readable name,
        // so the two move to different members of the record.
        const QString file = text(c, QStringLiteral("ComponentName"));
        bool ok = false;
        int resultCode = 0;
        // Only a ResultCode of exactly 1 means a reboot. A missing or garbled code fails the first
        // test and gives "No".
        const bool reboot = detailsNumber(c, QStringLiteral("ResultCode"), resultCode) && resultCode == 1;
        QSharedPointer<CHIntent> record(new CHIntent());
        record->addModifyMember(QStringLiteral("ComponentFileName"), file);
        record->addModifyMember(QStringLiteral("ComponentName"),
                                text(c, QStringLiteral("ComponentDescription")));
        record->addModifyMember(QStringLiteral("InstalledVersion"),
                                versionOrNotInstalled(c, QStringLiteral("InstalledVersion")));
        record->addModifyMember(QStringLiteral("PreviousInstalledVersion"),
                                versionOrNotInstalled(c, QStringLiteral("PreviousVersion")));
        record->addModifyMember(QStringLiteral("RebootRequired"),
                                reboot ? QStringLiteral("Yes") : QStringLiteral("No"));
        record->addModifyMember(QStringLiteral("DeploymentResult"),
                                text(c, QStringLiteral("ComponentReturnCode")));
        // A file that was not staged gets an empty type here and is then left out of the counts,
        // though its record stays in the list.
        record->addModifyMember(QStringLiteral("ComponentType"), stagedTypes.value(file));
        // The details are not asked for a baseline version; the member is still written, empty, so
        // these records have the same shape as staged ones.
        record->addModifyMember(QStringLiteral("VersionInBaseline"), QString());
        const bool success = c->gb(QStringLiteral("IsComponentSuccess"), ok);
        WYN_INFO(QStringLiteral("Component %1 IsComponentSuccess flag is %2").arg(file).arg(success ? 1 : 0));
        if (!success)
            failed << file;
        records << record;
    }
    inventory.addModifyMember(QStringLiteral("ComponentInventory"), records);
    // Written also when the list is empty, which clears the failures of an earlier deployment.
    inventory.addModifyMember(QStringLiteral("FailedComponents"), failed);
    writeDeployedCounts(inventory, records);
}

// Turns the results that were waiting for a reboot into plain successes. Failed and unselected
// components keep their result.
RetCode CCVNTARQAdapter::updateActivationResults(CCVNToolsSystemInventoryNS& inventory, bool allComponents)
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::updateActivationResults():\n"));
    inventory.addModifyMember(QStringLiteral("NodeStatus"), QStringLiteral("Success"));
    QList<QSharedPointer<CHIntent>> records = inventoryList(inventory);
    if (records.isEmpty())
    {
        WYN_INFO(QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return RC_FAILURE;
    }
    WYN_INFO(QStringLiteral("Component Inventory is getting updated after activation\n"));
    // In these two cases the list of names that still need an install is not consulted.
    const bool everyComponent = shortDeploy || allComponents;
    bool changed = false;
    for (const QSharedPointer<CHIntent>& record : records)
    {
        if (!isRebootRequired(text(record, QStringLiteral("DeploymentResult"))))
            continue;
        // A component still on the needs-install list has not become active, so it keeps its
        // reboot-required result.
        if (!everyComponent && needsInstallNames.contains(text(record, QStringLiteral("ComponentFileName"))))
            continue;
        record->addModifyMember(QStringLiteral("DeploymentResult"), QStringLiteral("Success"));
        changed = true;
    }
    const bool stored = inventory.addModifyMember(QStringLiteral("ComponentInventory"), records);
    // The return value has two meanings. For a selective update it says whether the list was
    // stored; otherwise it says whether a record changed, so 4 records with none waiting for a
    // reboot give RC_FAILURE.
    if (!everyComponent)
        return stored ? RC_SUCCESS : RC_FAILURE;
    return changed ? RC_SUCCESS : RC_FAILURE;
}

// Fills a result object from the install details and leaves the inventory alone. RC_SUCCESS means
// only that the file could be read; the outcome of the deployment itself is in NodeReturnCode and
// NodeStatus.
RetCode CCVNTARQAdapter::getDeploymentResults(CCVNToolsDeployResultNS& results)
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::getDeploymentResults():\n"));
    const QString path = getPathToInstallDetailsXML(debranded);
    const QSharedPointer<CHIntent> tree = CHIntent::toHIntentFromNormalXMLFile(path);
    if (tree.isNull())
    {
        WYN_INFO(QStringLiteral("Error in reading the file %1\n").arg(path));
        return RC_FAILURE;
    }
    // The folder the road checked when it made this adapter, not the record's name read again.
    const QSharedPointer<CHIntent> map =
        engineFolder.isEmpty()
            ? QSharedPointer<CHIntent>()
            : CHIntent::toHIntentFromNormalXMLFile(
                  QDir(engineFolder).absoluteFilePath(QStringLiteral("componentMapping.xml")));
    // The mapping is optional. Without an engine folder or a readable file this table stays empty
    // and the engine's descriptions serve as names.
    QHash<QString, QString> names;
    if (!map.isNull())
    {
        // The lambda converts and reads the list in one step and returns it by value; the
        // range-based loop keeps that list alive until it ends.
        for (const QSharedPointer<CHIntent>& entry :
             [&]
             {
                 map->changeBasicToList(QStringLiteral("Component"));
                 bool ok = false;
                 return map->ghl(QStringLiteral("Component"), ok);
             }())
            names.insert(text(entry, QStringLiteral("ComponentFile")),
                         text(entry, QStringLiteral("ComponentName")));
    }
    bool ok = false;
    int code = 0;
    // The same rule as in updateDeployResultsFrom: a node code that cannot be read is stored as
    // RC_FAILURE and "Unknown", so its 0 is not taken for a success.
    const bool known = detailsNumber(tree, QStringLiteral("NodeReturnCode"), code);
    results.addModifyMember(QStringLiteral("NodeReturnCode"),
                            known ? validateCommandResponse(code) : RC_FAILURE);
    results.addModifyMember(QStringLiteral("IsInstallerSuccess"),
                            tree->gb(QStringLiteral("IsInstallerSuccess"), ok));
    results.addModifyMember(QStringLiteral("HasFailedDependencies"),
                            tree->gb(QStringLiteral("HasFailedDependencies"), ok));
    results.addModifyMember(QStringLiteral("HasOmittedComponents"),
                            tree->gb(QStringLiteral("HasOmittedComponents"), ok));
    results.addModifyMember(QStringLiteral("NodeStatus"),
                            known ? convertToZRVNodeStatus(code) : QStringLiteral("Unknown"));
    results.addModifyMember(QStringLiteral("DryRun"), false);
    results.addModifyMember(QStringLiteral("ComponentCount"), tree->gi(QStringLiteral("ComponentCount"), ok));
    QList<QSharedPointer<CHIntent>> records;
    const QSharedPointer<CHIntent> section = tree->gh(QStringLiteral("ComponentResults"), ok);
    if (!section.isNull())
    {
        section->changeBasicToList(QStringLiteral("Component"));
        for (const QSharedPointer<CHIntent>& c : section->ghl(QStringLiteral("Component"), ok))
        {
            const QString file = text(c, QStringLiteral("ComponentName"));
            QSharedPointer<CHIntent> record(new CHIntent());
            record->addModifyMember(QStringLiteral("ComponentFileName"), file);
            // The name saved at staging comes first, and the description from the install details
            // is used only when the file has no entry in the mapping.
            record->addModifyMember(QStringLiteral("ComponentName"),
                                    names.value(file, text(c, QStringLiteral("ComponentDescription"))));
            record->addModifyMember(QStringLiteral("InstalledVersion"),
                                    versionOrNotInstalled(c, QStringLiteral("InstalledVersion")));
            record->addModifyMember(QStringLiteral("DeploymentResult"),
                                    text(c, QStringLiteral("ComponentReturnCode")));
            records << record;
        }
    }
    // Stored also when the section is missing, so the results then hold an empty list.
    results.addModifyMember(QStringLiteral("ComponentResults"), records);
    return RC_SUCCESS;
}

// Saves which readable name belongs to which file, for getDeploymentResults to read after the
// deployment. Element names and file name must stay the same in both methods. The records must be
// in the report's form, with filename and name.
bool CCVNTARQAdapter::writeComponentMappingToXML(QList<QSharedPointer<CHIntent>> components)
{
    // The folder the road checked when it made this adapter, not the record's name read again.
    const QString staging = engineFolder;
    // An empty path would make QDir mean the current directory, and the file would land there.
    if (staging.isEmpty())
        return false;
    // The document is put together in memory, so the file is written in a single call once the XML
    // is complete.
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("ComponentMap"));
    for (const QSharedPointer<CHIntent>& c : components)
    {
        writer.writeStartElement(QStringLiteral("Component"));
        // The writer escapes characters such as < and &, so a name containing them can be passed
        // as it is.
        writer.writeTextElement(QStringLiteral("ComponentFile"), text(c, QStringLiteral("filename")));
        writer.writeTextElement(QStringLiteral("ComponentName"), text(c, QStringLiteral("name")));
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    // Readable by other accounts, unlike the encrypted input file with its owner-only mode: the
    // mapping holds just file and component names.
    return CAtomicFile::replace(QDir(staging).absoluteFilePath(QStringLiteral("componentMapping.xml")), bytes,
                                0644);
}
