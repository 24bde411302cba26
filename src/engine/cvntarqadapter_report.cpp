// The engine's combined report: which components need installing, the
// agent's own component among them, and the failed dependencies.

#include "cvntarqadapter.h"

#include "global.h"
#include "hintent.h"
#include "tarqsuppliedvalues.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>

#include <sys/stat.h>
#include <unistd.h>

#include "cvntarqadapter_p.h"

namespace
{
// Both removeWYNComponents() and the self-update search look for this text inside a component's
// "name", ignoring case, so a change here moves both together.
const QString AgentMarker = QStringLiteral("Brennic Tools");

// A null object gives an empty string. The ok flag is dropped, so callers are not told when the
// member is missing.
QString text(const QSharedPointer<CHIntent>& object, const QString& name)
{
    bool ok = false;
    return object.isNull() ? QString() : object->gs(name, ok);
}

// A null object counts as false, and the null test comes first so that gb() is not called through
// a null pointer.
bool truth(const QSharedPointer<CHIntent>& object, const QString& name)
{
    bool ok = false;
    return !object.isNull() && object->gb(name, ok);
}

// The child objects of a member, one or many.
QList<QSharedPointer<CHIntent>> children(const QSharedPointer<CHIntent>& object, const QString& name)
{
    if (object.isNull())
        return QList<QSharedPointer<CHIntent>>();
    // Done before ghl() so that a lone child is read the same way as several. It works on the
    // caller's object, not on a copy, so the report tree itself is changed.
    object->changeBasicToList(name);
    bool ok = false;
    return object->ghl(name, ok);
}

// The engine's temporary folder lies in the world-writable "/tmp": a report
// there is read only from real folders and a real file of the agent's own
// account, so that no other account can plant one.
bool ownedByAgent(const QString& path, bool folder)
{
    // lstat() does not follow a symbolic link: the link itself is examined, is neither a directory
    // nor a regular file, and is refused below even if its target would pass.
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    const bool kindOk = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    // The owner must be the effective user of this process. A regular file must also not be
    // writable by others: mode 0644 passes, 0666 is refused.
    return kindOk && st.st_uid == ::geteuid() && (folder || (st.st_mode & S_IWOTH) == 0);
}

bool engineTempFolderTrusted()
{
    // cleanPath() drops a trailing slash. Without that, path() on "/tmp/CVNTARQ/localhost/" would
    // give the same folder again instead of its parent "/tmp/CVNTARQ", and the parent would go
    // unchecked.
    const QString folder = QDir::cleanPath(CVNTARQ_TEMP_LOCATION_LINUX);
    if (ownedByAgent(QFileInfo(folder).path(), true) && ownedByAgent(folder, true))
        return true;
    WYN_WARN(QStringLiteral("%1 is not a folder of the agent's own account; it is not searched").arg(folder));
    return false;
}
} // namespace

// Decides whether the agent's own component may stay in the list. The search ends at the first
// record whose name holds the marker, kept or not, so the index needs no correction after a
// removal.
void CCVNTARQAdapter::removeWYNComponents(QList<QSharedPointer<CHIntent>>& list)
{
    for (int i = 0; i < list.size(); ++i)
    {
        const QSharedPointer<CHIntent>& record = list.at(i);
        if (!text(record, QStringLiteral("name")).contains(AgentMarker, Qt::CaseInsensitive))
            continue;
        // The version and file name are copied out here because record refers into the list and
        // must not be used once removeAt() has run; the log line after it still needs the file
        // name.
        const QString version = text(record, QStringLiteral("version"));
        const QString file = text(record, QStringLiteral("filename"));
        // A higher version stays. An equal one stays if a rewrite is requested for its file under
        // sourcePath, which is asked just in that case. Anything else is removed.
        const bool keep = CGlobal::isHigherVersion(version) ||
                          (CGlobal::isWYNSameVersion(version) &&
                           CGlobal::isWYNRewriteRequested(sourcePath + QLatin1Char('/') + file));
        if (!keep)
        {
            list.removeAt(i);
            WYN_LOG(
                CLogger::INFO,
                QStringLiteral("Skipping WYN component[%1] to block rewrite to lower build number").arg(file),
                7);
        }
        return;
    }
}

// Works on the inventoryComponents member, so that list must be filled and filtered first. One
// SATA driver package alone sets nothingToInstall; with two or more records, SATA packages are
// passed over and the other file names are appended to needsInstallNames. The flag is not reset
// here, so the caller sets it to false beforehand.
bool CCVNTARQAdapter::VerificationFailedCompCheck(bool& nothingToInstall)
{
    for (const QSharedPointer<CHIntent>& record : qAsConst(inventoryComponents))
    {
        const QString file = text(record, QStringLiteral("filename"));
        const bool sata = tarqsupplied::SataDriverPackages.contains(file);
        if (inventoryComponents.size() == 1 && sata)
        {
            WYN_INFO(QStringLiteral("SATA drivers are present "));
            nothingToInstall = true;
        }
        else if (inventoryComponents.size() >= 2 && !sata)
        {
            needsInstallNames << file;
            WYN_INFO(QStringLiteral("names of needs_install field components %1").arg(file));
        }
    }
    return true;
}

// Returns 1 when no single readable report is found, and then leaves nothingToInstall as it was.
// Returns 0 once the report is parsed, even if parts of it are missing. selfUpdate is set to true
// here but not to false, so the caller must initialise it.
int CCVNTARQAdapter::readComponentsfromXML(QList<QSharedPointer<CHIntent>>& components, bool& selfUpdate,
                                           QString& selfUpdateFile, bool& nothingToInstall, bool verifyMode)
{
    const QString pattern = debranded ? QStringLiteral("TARQ_Combined_Report*.xml")
                                      : QStringLiteral("CVNTARQ_Combined_Report*.xml");
    components.clear();

    QDir folder(engineFolder);
    QStringList names = folder.entryList(QStringList() << pattern, QDir::Files, QDir::Name);
    // The empty test must come first, since names.first() needs at least one entry.
    if (shortDeploy &&
        (names.isEmpty() || !QFileInfo::exists(folder.absolutePath() + QLatin1Char('/') + names.first())))
    {
        WYN_INFO(QStringLiteral("The combined report xml file was not found in default path checking in "
                                "/tmp/CVNTARQ/localhost path as well"));
        folder = QDir(CVNTARQ_TEMP_LOCATION_LINUX);
        // A folder that fails the ownership test gives an empty list, so it ends like a missing
        // report, with a return of 1 below.
        names = engineTempFolderTrusted()
                    ? folder.entryList(QStringList() << pattern, QDir::Files, QDir::Name)
                    : QStringList();
    }
    // With two matching reports nothing tells which one belongs to this run, so neither is read.
    if (names.size() > 1)
    {
        WYN_ERROR(QStringLiteral("There are multiple reports found, Staging will fail."));
        return 1;
    }
    if (names.isEmpty())
    {
        WYN_INFO(QStringLiteral("The combined report xml file does not exists in %1\n").arg(engineFolder));
        return 1;
    }
    const QString path = folder.absolutePath() + QLatin1Char('/') + names.first();
    if (!QFileInfo::exists(path))
    {
        WYN_INFO(QStringLiteral("The combined report xml file does not exist"));
        return 1;
    }
    // The test compares paths rather than asking whether the fallback was taken, so it also covers
    // an engineFolder that is itself the temporary folder.
    if (folder.absolutePath() == QDir(CVNTARQ_TEMP_LOCATION_LINUX).absolutePath() &&
        !ownedByAgent(path, false))
    {
        WYN_WARN(QStringLiteral("%1 is not a file of the agent's own account; it is not read").arg(path));
        return 1;
    }
    WYN_INFO(QStringLiteral("Reading the report xml file %1").arg(path));
    const QSharedPointer<CHIntent> tree = CHIntent::toHIntentFromNormalXMLFile(path);
    if (tree.isNull())
    {
        WYN_INFO(QStringLiteral("Error in reading the mapping file %1").arg(path));
        return 1;
    }

    const QSharedPointer<CHIntent> needsInstall = tree->getTreePathHIntent(
        QStringList() << QStringLiteral("updatetobeappliedreport") << QStringLiteral("system")
                      << QStringLiteral("needs_install"));
    // A report without needs_install is a success with nothing to do, and the failed dependency
    // part below is not reached.
    if (needsInstall.isNull())
    {
        nothingToInstall = true;
        WYN_INFO(QStringLiteral("needs to install components is empty in the combined report"));
        return 0;
    }
    // Cleared here because the verify check below can set the flag but does not clear it.
    nothingToInstall = false;
    inventoryComponents = children(needsInstall, QStringLiteral("component"));
    // Filtering comes before the copy into components, so the caller's list and the member agree.
    // If nothing is left, components stays empty from the clear above.
    removeWYNComponents(inventoryComponents);
    if (inventoryComponents.isEmpty())
        WYN_INFO(QStringLiteral("There are no needs install components in the combined report"));
    else
    {
        // The list is copied but its records are shared pointers, so a type added to a record of
        // inventoryComponents below also shows in the caller's components.
        components = inventoryComponents;
        if (verifyMode)
            VerificationFailedCompCheck(nothingToInstall);
        else
        {
            // Maps file name to component type from the inventory part of the report, since the
            // type is added to the needs_install records from there. If a file name occurs twice,
            // the later type replaces the earlier.
            QMap<QString, QString> types;
            bool ok = false;
            const QSharedPointer<CHIntent> inventory = tree->gh(QStringLiteral("inventoryreport"), ok);
            if (inventory.isNull())
                WYN_INFO(QStringLiteral("There are no components in inventory report"));
            // A null inventory gives an empty list, so the loop is skipped and the records simply
            // get no added type.
            for (const QSharedPointer<CHIntent>& entry : children(inventory, QStringLiteral("component")))
            {
                bool hasFile = false;
                bool hasType = false;
                const QString file = entry->gs(QStringLiteral("filename"), hasFile);
                const QString type = entry->gs(QStringLiteral("typeofcomponent"), hasType);
                if (hasFile && hasType)
                    types.insert(file, type);
            }
            for (const QSharedPointer<CHIntent>& record : qAsConst(inventoryComponents))
            {
                const QString file = text(record, QStringLiteral("filename"));
                if (types.contains(file))
                    record->addModifyMember(QStringLiteral("typeofcomponent"), types.value(file));
                // The first agent record that survived removeWYNComponents() names the self-update
                // file; once selfUpdate is true, later matches leave it alone.
                if (!selfUpdate &&
                    text(record, QStringLiteral("name")).contains(AgentMarker, Qt::CaseInsensitive))
                {
                    selfUpdate = true;
                    selfUpdateFile = file;
                }
            }
        }
    }

    const QSharedPointer<CHIntent> system = tree->getTreePathHIntent(
        QStringList() << QStringLiteral("updatetobeappliedreport") << QStringLiteral("system"));
    if (system.isNull())
    {
        WYN_INFO(QStringLiteral("The content inside %1 tag is empty").arg(QStringLiteral("system")));
        return 0;
    }
    // Both flags are stored before the early return, so omitted components are reported even when
    // no dependency failed.
    hasFailedDependencies = truth(system, QStringLiteral("has_failed_dependencies"));
    hasOmittedComponents = truth(system, QStringLiteral("has_omitted_components"));
    if (!hasFailedDependencies)
        return 0;

    const QSharedPointer<CHIntent> failedSystem = tree->getTreePathHIntent(
        QStringList() << QStringLiteral("faileddependencyreport") << QStringLiteral("system"));
    // Still a success: the components to install have already been handed over, and just the
    // failure details are lacking.
    if (failedSystem.isNull())
    {
        WYN_INFO(
            QStringLiteral("Failed to read failed dependency components from report xml file %1").arg(path));
        return 0;
    }
    const QList<QSharedPointer<CHIntent>> failed = children(failedSystem, QStringLiteral("component"));
    WYN_INFO(QStringLiteral("Reading %1 number of failed dependency components").arg(failed.size()));
    const QString signatureReason = tarqsupplied::signatureFailureReason();
    for (const QSharedPointer<CHIntent>& entry : failed)
    {
        bool ok = false;
        const QSharedPointer<CHIntent> reasons = entry->gh(QStringLiteral("failed_dependencies_list"), ok);
        // text() accepts a null list object, so a component without failed_dependencies_list is
        // still recorded, with an empty reason.
        const QString reason = text(reasons, QStringLiteral("failed_dependency"));
        // A new record is built under different member names, for example "filename" becomes
        // "ComponentFileName", and the report's own entry keeps its names.
        QSharedPointer<CHIntent> record(new CHIntent());
        record->addModifyMember(QStringLiteral("ComponentFileName"), text(entry, QStringLiteral("filename")));
        record->addModifyMember(QStringLiteral("ComponentName"), text(entry, QStringLiteral("name")));
        record->addModifyMember(QStringLiteral("VersionInBaseline"), text(entry, QStringLiteral("version")));
        record->addModifyMember(QStringLiteral("ReasonForFailedDependency"), reason);
        // The whole reason must equal the signature text apart from case; extra words prevent a
        // match. A matching record goes into both lists as the same shared object, so changing it
        // through one shows in the other.
        if (reason.compare(signatureReason, Qt::CaseInsensitive) == 0)
            signatureFailedComponents << record;
        failedDependencyComponents << record;
    }
    return 0;
}
