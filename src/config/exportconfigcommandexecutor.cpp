/*
 * Writes the agent's settings to a text file that the import can read back, two lines per entry:
 * the key in brackets, then the value. The entries come from the settings member table, walked one
 * section at a time, and the whole text is built in memory before a single write replaces the
 * target file. Console lines are collected alongside and shown only once that write has succeeded.
 * When internal state is wanted, its section goes ahead of the shown one and the system inventory
 * is also saved as JSON in the staging folder. The target path has to be stored before any section
 * is built, because the messages about left-out entries name it.
 */
#include "exportconfigcommandexecutor.h"
#include "atomicfile.h"

#include "constants.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "logger.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "secretmask.h"
#include "stagingfolder.h"
#include "settingsmembers.h"
#include "settingvaluerules.h"
#include "wyndata.h"
#include "wynmetadatainterface.h"
#include "wynrebootoptions.h"
#include "wynsettingsdata.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstring>

namespace
{
const QString ParameterName = QStringLiteral("parameter_name");
const QString ParameterValue = QStringLiteral("parameter_value");

// The negative widths align to the left: a label of 5 characters is followed by 45 dots, then the
// colon and the value padded with spaces to 50. Longer texts are not cut; they only push the rest
// of the line to the right.
QString consoleLine(const QString& label, const QString& value)
{
    return QStringLiteral("%1:  %2\n").arg(label, -50, QLatin1Char('.')).arg(value, -50, QLatin1Char(' '));
}

// Anything that is not a whole decimal number counts as 0, including the empty text of a missing
// version part, so short version strings need no special handling by the caller.
int versionPart(const QString& text)
{
    bool ok = false;
    const int number = text.toInt(&ok, 10);
    return ok ? number : 0;
}
} // namespace

const char* const CExportConfigCommandExecutor::DefaultFileName = "BrennicToolsConfiguration";
const char* const CExportConfigCommandExecutor::InventoryFileName = "ExportedSystemInventoryData.json";
const char* const CExportConfigCommandExecutor::BackupFilePath = "/etc/config/wyn/backup_cfg.dat";

CExportConfigCommandExecutor::CExportConfigCommandExecutor(bool consoleOff, bool silent, bool internalUse,
                                                           CWYNMetadataInterface& md,
                                                           QList<QSharedPointer<CHIntent>> params,
                                                           bool includeInternalState)
    : CCommandExecutor(consoleOff, silent, md), m_internalUse(internalUse),
      m_includeInternalState(includeInternalState), m_metadata(md), m_parameters(params)
{
}

CExportConfigCommandExecutor::~CExportConfigCommandExecutor() = default;

bool CExportConfigCommandExecutor::isCommandAllowed()
{
    return true;
}

// The default target lies in the agent's binary folder and carries the local date and time. At
// 14:07:09 the name ends in "_14-07-09.dat", so two exports within the same second would get the
// same name.
QString CExportConfigCommandExecutor::formConfigFileName()
{
    const QDateTime now = QDateTime::currentDateTime();
    return CGlobal::g_wynBinDir.absolutePath() + QLatin1Char('/') + QLatin1String(DefaultFileName) +
           QLatin1Char('_') + now.toString(QStringLiteral("dd-MM-yyyy")) + QLatin1Char('_') +
           now.toString(QStringLiteral("HH-mm-ss")) + QStringLiteral(".dat");
}

// A member the record lacks is exported with the record's default, so the
// import's value rules accept the file it reads back.
QString CExportConfigCommandExecutor::valueOf(const QString& ns, const QString& member)
{
    if (m_metadata.hasMember(ns, member))
        return m_metadata.getString(ns, member);
    bool ok = false;
    // The defaults come from a freshly constructed record. Only the main namespace uses CWYNData;
    // any other namespace passed in is answered from the settings record, so a further page would
    // need its own branch here.
    if (ns == CVNTOOLS_NS)
        return CWYNData().gs(member, ok);
    return CWYNSettingsData().gs(member, ok);
}

// The two lists run in parallel: the word at position i stands for the member at position i, so
// they must have the same length and order. An object that was read but has no flag set gives
// "None", while an object that cannot be read gives an empty string and an error in the log.
QString CExportConfigCommandExecutor::formFlagWords(const QString& childName, const QStringList& members,
                                                    const QStringList& words)
{
    const QSharedPointer<CHIntent> child = m_metadata.getHIntent(CVNTOOLS_SETTINGS_NS, childName);
    if (child.isNull())
    {
        WYN_ERROR(QStringLiteral("Unable to read %1").arg(childName));
        return QString();
    }
    QStringList found;
    for (int i = 0; i < members.size(); ++i)
    {
        bool ok = false;
        // A flag counts only when it was read successfully and is true; a missing or unreadable
        // one is the same as false.
        if (child->gb(members.at(i), ok) && ok)
            found << words.at(i);
    }
    return found.isEmpty() ? QStringLiteral("None") : found.join(QLatin1Char(','));
}

// The words written differ from the member names, and their order follows the lists and not the
// order of the stored object. With Rewrite and FirmwareOnly set, the result is "REWRITE,FIRMWARE".
QString CExportConfigCommandExecutor::formForceOptions()
{
    return formFlagWords(QStringLiteral("InstallationOptions"),
                         {QStringLiteral("Rewrite"), QStringLiteral("Downgrade"),
                          QStringLiteral("FirmwareOnly"), QStringLiteral("SoftwareOnly")},
                         {QStringLiteral("REWRITE"), QStringLiteral("DOWNGRADE"), QStringLiteral("FIRMWARE"),
                          QStringLiteral("SOFTWARE")});
}

// Here the member names serve as the exported words too, so with TLX and WBEM set the value is
// "TLX,WBEM".
QString CExportConfigCommandExecutor::formOptionalComponents()
{
    return formFlagWords(QStringLiteral("OptionalComponents"),
                         {QStringLiteral("TLX"), QStringLiteral("SNMP"), QStringLiteral("WBEM")},
                         {QStringLiteral("TLX"), QStringLiteral("SNMP"), QStringLiteral("WBEM")});
}

// One entry, and its console line when it has a label. The reader takes one
// line per value, so a value holding a line break cannot be written, and the
// import refuses any other control character (a whole file would then be
// refused at its restore): the entry is left out (an import then keeps the
// stored value) and named, on the console and as an ERROR of the run log and
// the health log, even where the export itself is silent (the backup).
void CExportConfigCommandExecutor::appendEntry(QString& fileText, QString* summary, const QString& key,
                                               const QString& value, const QString& label)
{
    // Line breaks are tested ahead of the general control character check, so the message can name
    // the more specific cause. Both tests come before anything is appended, which means a refused
    // value leaves neither a key without its value in the file nor a line in the summary.
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
    {
        reportLeftOut(
            QStringLiteral("The value of %1 holds a line break and is not exported to %2").arg(key, m_path));
        return;
    }
    if (CSettingValueRules::holdsControlCharacter(value))
    {
        reportLeftOut(QStringLiteral("The value of %1 holds a control character and is not exported to %2")
                          .arg(key, m_path));
        return;
    }
    // An empty value still gets its own, empty line, which keeps every entry at exactly two lines.
    fileText += QStringLiteral("[<") + key + QStringLiteral(">]\n") + value + QLatin1Char('\n');
    // The summary pointer is null for the internal state section, so those entries reach the file
    // without being shown. An entry without a label is likewise written but not listed.
    if (summary && !label.isEmpty())
        *summary += consoleLine(label, value);
}

void CExportConfigCommandExecutor::reportLeftOut(const QString& text)
{
    // In silent mode the text is put on the console directly, unless the console is switched off
    // altogether, and flushed so it does not wait in the output buffer. The regular message below
    // is issued in every case.
    if (silent && !consoleOff)
    {
        CGlobal::printOnConsole(text, true);
        std::fflush(stdout);
    }
    printUserMessage(text, true, true, Error, 0);
}

// Whether an entry is written by this export, beyond its section.
bool CExportConfigCommandExecutor::exportsNow(const CSettingsMember& member)
{
    switch (member.exportWhen)
    {
    // Masked entries are exported like the others; this method only decides on presence, and
    // appendSection does the masking.
    case CSettingsMember::Always:
    case CSettingsMember::Masked:
        return true;
    // The test looks for the text anywhere in the version, so a build such as "2.3.5-1" is
    // excluded as well.
    case CSettingsMember::NotForService235:
        return !m_metadata.getString(CVNTOOLS_NS, QStringLiteral("ServiceVersion"))
                    .contains(QLatin1String("2.3.5"));
    case CSettingsMember::ForService26OrLater:
        break;
    }
    // The version is taken apart at the dots, and the third part is cut at its first dash:
    // "2.6.0-12" gives 2, 6 and 0. An empty version gives 0 for all three, so the entry is left
    // out.
    const QStringList version =
        m_metadata.getString(CVNTOOLS_NS, QStringLiteral("ServiceVersion")).split('.');
    const int major = versionPart(version.value(0));
    const int minor = versionPart(version.value(1));
    const int submajor = versionPart(version.value(2).section(QLatin1Char('-'), 0, 0));
    WYN_INFO(QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(major).arg(minor).arg(submajor));
    // True from 2.6 upwards: 2.5 fails on the minor number, 2.6 passes, 3.0 passes because the
    // major number is no longer 2, and 1.9 fails on the first test. The third part is only logged
    // and has no influence.
    return major > 1 && (minor > 5 || major != 2);
}

// One section's entries, in the table's export order: a member of a page (the record's default
// where it lacks one), the words of a flag object, a field of the reboot options.
void CExportConfigCommandExecutor::appendSection(CSettingsMember::Export section, QString& fileText,
                                                 QString* summary)
{
    // The reboot options are fetched when the first entry needs them and then kept for the rest of
    // the section. The separate flag records the attempt itself, so a failed read is neither
    // repeated nor logged again for each further field.
    QSharedPointer<CHIntent> reboot;
    bool rebootRead = false;
    const CWYNRebootOptions rebootDefaults;
    for (const CSettingsMember* member : CSettingsMember::exportSection(section))
    {
        if (!exportsNow(*member))
            continue;
        const QString name = member->memberName();
        QString value;
        bool ok = false;
        if (member->page == CSettingsMember::RebootOptionsPage)
        {
            if (!rebootRead)
            {
                rebootRead = true;
                reboot = m_metadata.getHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("RebootOptions"));
                if (reboot.isNull())
                    WYN_ERROR(QStringLiteral("Unable to read RebootOptions"));
            }
            // If the whole object could not be read, its entries are left out instead of being
            // exported as defaults. Defaults only fill in for single fields missing from an object
            // that was read.
            if (reboot.isNull())
                continue;
            value = reboot->hasMember(name) ? reboot->gs(name, ok) : rebootDefaults.gs(name, ok);
        }
        else if (member->kind == CSettingsMember::Child)
            value =
                name == QLatin1String("InstallationOptions") ? formForceOptions() : formOptionalComponents();
        else
            value =
                valueOf(member->page == CSettingsMember::MainPage ? CVNTOOLS_NS : CVNTOOLS_SETTINGS_NS, name);
        // Masking has to happen before appendEntry, because that call hands the same value to both
        // the file and the console summary.
        if (member->exportWhen == CSettingsMember::Masked)
            value = CSecretMask::maskAndNote(value);
        appendEntry(fileText, summary, QLatin1String(member->exportKey), value,
                    member->label != nullptr ? QLatin1String(member->label) : QString());
    }
}

// Returns 0 when the configuration file was written and 1 otherwise. The outcome of the inventory
// export is only logged and does not change this result.
int CExportConfigCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    QString path;
    // Only the first parameter is looked at, and it must be called FILENAME and have a non-empty
    // value. In all other cases the path stays empty and the dated default name is used.
    if (!m_parameters.isEmpty() && !m_parameters.first().isNull())
    {
        bool nameOk = false;
        bool valueOk = false;
        const QString name = m_parameters.first()->gs(ParameterName, nameOk);
        const QString value = m_parameters.first()->gs(ParameterValue, valueOk);
        if (nameOk && name == QLatin1String("FILENAME") && valueOk && !value.isEmpty())
            path = value;
    }
    if (path.isEmpty())
        path = formConfigFileName();
    m_path = path;

    const bool selfUpdate = m_metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
    // An explicit request for internal state wins. Otherwise it is included only during a
    // self-update, and not when the export was started for internal use: with IsSelfUpdate and
    // internal use both set and no explicit request, the result is false.
    const bool internalState = m_includeInternalState || (selfUpdate && !m_internalUse);

    QString text;
    if (internalState)
        appendSection(CSettingsMember::InternalState, text, nullptr);
    QString summary = QStringLiteral("Exporting configuration setting to %1").arg(path) + QLatin1Char('\n');
    appendSection(CSettingsMember::Shown, text, &summary);

    int result = 0;
    // An empty string means success; any other text is the reason for the refusal and goes into
    // the message as it is.
    const QString refusal = writeExport(path, text.toUtf8());
    if (!refusal.isEmpty())
    {
        printUserMessage(QStringLiteral("Failed to export: Unable to create %1 file: %2").arg(path, refusal),
                         true, true, Error, 0);
        result = 1;
    }
    else
    {
        printUserMessage(summary, false, true, Information, 0);
        printUserMessage(QStringLiteral("Exported to %1 successfully").arg(path), true, true, Information, 0);
    }
    // This step does not depend on the result above, so the inventory is attempted even when the
    // configuration file could not be written.
    if (internalState)
    {
        WYN_INFO(QStringLiteral("Exporting system inventory content"));
        if (exportSystemInventoryNS() == 0)
            WYN_INFO(QStringLiteral("Successfully exported system inventory content"));
        else
            WYN_ERROR(QStringLiteral("Failed to export system inventory content"));
    }
    return result;
}

// Returns an empty string on success and otherwise a readable reason. The path is split into
// folder and name because the two are checked separately. A path ending in a slash has an empty
// name, and a plain name without a folder is resolved against the current working directory.
QString CExportConfigCommandExecutor::writeExport(const QString& path, const QByteArray& bytes)
{
    const QFileInfo target(path);
    const QString name = target.fileName();
    if (!safepath::isBareName(name))
        return QStringLiteral("it names no file");
    // The folder (made by the command line's check) is reached from "/"
    // through root's folders alone (a sticky one such as /tmp aside) and the
    // file written through that handle, with the agent's own mode, never one
    // read from a file already there.
    safepath::FolderHandle folder;
    const safepath::Outcome opened = safepath::openCheckedFolder(target.absolutePath(), false, folder);
    if (!opened)
        return QStringLiteral("the folder %1 cannot be used: %2").arg(target.absolutePath(), opened.reason());
    int error = 0;
    // The system error number is handed back through the last argument and turned into text here,
    // so the user sees the actual cause, for example a full disk.
    if (!CAtomicFile::replaceAt(folder.get(), name, bytes, ExportFileMode, CAtomicFile::ExactMode, &error))
        return QString::fromLocal8Bit(std::strerror(error));
    return QString();
}

// Returns 0 on success and 1 on failure, logging the reason itself. The type members are taken out
// before conversion, so the JSON carries the inventory data without its schema markers.
int CExportConfigCommandExecutor::exportSystemInventoryNS()
{
    CCVNToolsSystemInventoryNS inventory;
    m_metadata.getCVNToolsSystemInventoryNS(inventory);
    if (inventory.hasMember(QStringLiteral("Type")))
        inventory.removeMember(QStringLiteral("Type"));
    if (inventory.hasMember(QStringLiteral("@odata.type")))
        inventory.removeMember(QStringLiteral("@odata.type"));
    const QString json = inventory.toJsonFromHIntent();
    // Written through the staging folder's door: a folder that passes its chain now, the file
    // replaced at its handle.
    CStagingFolder staging(m_metadata);
    // The folder must already be there; this export does not create it. Testing first gives a
    // missing folder its own message, distinct from a failed write.
    if (!staging.exists())
    {
        // The staging path is escaped before logging, so control characters in it cannot break up
        // the log line.
        WYN_ERROR(QStringLiteral("Staging Directory %1 does not exists; system inventory export failed")
                      .arg(CLogger::escapeControls(staging.path())));
        return 1;
    }
    const safepath::Outcome written = staging.writeFile(QLatin1String(InventoryFileName), json.toUtf8());
    if (!written)
    {
        WYN_ERROR(QStringLiteral("Could not write to %1/%2; system inventory export failed: %3")
                      .arg(CLogger::escapeControls(staging.path()), QLatin1String(InventoryFileName),
                           staging.refusal(written)));
        return 1;
    }
    return 0;
}
