/*
 * Keeps the stored records present and moves the agent to its current provider version.
 * initializeDB() rebuilds records found missing, mostly from JSON schema files, and leaves the
 * others alone, so it can be called repeatedly. migrateProvider() calls it, compares the
 * controller's provider type with ProviderVersion, and stops early when they agree. Otherwise the
 * order matters: write a backup if a self-update is under way, deregister the old provider, clear
 * the local namespaces, set them up again, and import a backup. The helpers choose the version
 * branch and the backup file.
 */
#include "recordnames.h"
#include "cvntoolsapplication.h"

#include "constants.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "global.h"
#include "logger.h"
#include "ownedfolder.h"
#include "recordsyncstate.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>

namespace
{
// This agent's provider version, by fields.
const QList<int> ProviderVersion = {2, 7, 1};

// A file of the work folder, by the folder's canonical path.
QString workFolderFile(const QString& name)
{
    return CGlobal::g_engineTmpDir.canonicalPath() + QLatin1Char('/') + name;
}

bool recordMissing(const QString& name)
{
    bool ok = false;
    // A record that loads but holds no members counts as missing too, so initializeDB() fills an
    // empty record just as it remakes a deleted one.
    QSharedPointer<CHIntent> record = CHIntent::findJson(name, ok);
    return !ok || record.isNull() || record->getMemberList().isEmpty();
}
} // namespace

// Returns 0 on success and 1 when the file cannot be read or parsed. The target is assigned only
// after both steps succeed, so a failed call leaves the caller's page as it was.
int CCVNTOOLSApplication::getHIntentFromJSONFile(QString fileName, CHIntent& target)
{
    QString text;
    if (!CGlobal::readFromFile(text, fileName))
        return 1;
    QSharedPointer<CHIntent> parsed = CHIntent::toHIntentFromJson(text);
    if (parsed.isNull())
        return 1;
    target = *parsed;
    return 0;
}

void CCVNTOOLSApplication::initializeDB()
{
    // A fresh host has no record folder yet; the records cannot be made without it.
    if (!QDir(WYN_RECORD_FOLDER).exists() && !QDir().mkpath(WYN_RECORD_FOLDER))
        WYN_ERROR(QStringLiteral("Unable to create the record folder %1").arg(WYN_RECORD_FOLDER));
    const QDir programDir(QCoreApplication::applicationDirPath());
    // Only this check makes a record that is gone again, from its schema:
    // the store's writes leave a missing record missing (reopen lets this one
    // write make it).
    if (recordMissing(RecordName::Main))
    {
        CCVNToolsNS page;
        if (getHIntentFromJSONFile(programDir.absoluteFilePath(CVNWYN_JSON), page) == 0)
        {
            m_store.reopen(RecordName::Main);
            // Set after the schema is loaded, so the computed staging folder is what gets stored,
            // whatever the schema file holds for this member.
            page.amm(QStringLiteral("StagingDirectory"), safepath::defaultStagingFolder());
            if (m_store.setCVNToolsNS(page, QString(), false) != 0)
                WYN_ERROR(QStringLiteral("Failed to initialize DB with default Schema values"));
            else
                WYN_INFO(QStringLiteral("The WYN DB has been initialized with default Schema values"));
        }
    }
    if (recordMissing(RecordName::Settings))
    {
        CCVNToolsSettingsNS page;
        // Resolved against the program's folder, not the working directory, so the schema is found
        // wherever the process was started from.
        if (getHIntentFromJSONFile(programDir.absoluteFilePath(QStringLiteral("../schemas/WYNSettings.json")),
                                   page) != 0)
            WYN_INFO(QStringLiteral("Could not get the HIntent content from schema file"));
        else
        {
            m_store.reopen(RecordName::Settings);
            if (m_store.setCVNToolsSettingsNS(page, QString(), false) != 0)
                WYN_ERROR(QStringLiteral("Failed to initialize DB with default Schema values"));
            else
                WYN_INFO(
                    QStringLiteral("The WYN Settings DB has been initialized with default Schema values"));
        }
    }
    if (recordMissing(RecordName::Inventory))
    {
        WYN_INFO(QStringLiteral("initializing System Inventory Db"));
        m_store.initSystemInventoryDB();
    }
    // The manager's record exists once this run has used it; one deleted
    // since comes back with its defaults, as the others do.
    if (m_store.checkOSSettingsExists() && recordMissing(RecordName::Manager))
    {
        WYN_INFO(QStringLiteral("initializing PNV Db"));
        m_store.reopen(RecordName::Manager);
        m_store.initialize(RecordName::Manager);
    }
}

bool CCVNTOOLSApplication::isProviderWYNLowerThan250(QString version)
{
    // Missing or non-numeric fields become 0: "2.4" reads as 2, 4, 0 and an empty version as 0, 0,
    // 0, which counts as lower. A suffix on the third field is cut, so "2.4.1-17" gives 1, but
    // that field is only logged. "2.4.9" is lower, "2.5.0" and "3.0.0" are not.
    const QStringList fields = version.split(QLatin1Char('.'));
    auto field = [&fields](int i) { return i < fields.size() ? fields.at(i) : QString(); };
    const int major = field(0).toInt();
    const int minor = field(1).toInt();
    const int submajor = field(2).section(QLatin1Char('-'), 0, 0).toInt();
    WYN_INFO(QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(major).arg(minor).arg(submajor));
    if (major <= 1)
        return true;
    return major == 2 && minor <= 4;
}

bool CCVNTOOLSApplication::providerTypeIsCurrent(const QString& providerType)
{
    // The version is the first run of three numbers joined by "." or "_" that
    // is not part of a longer number ("2.7.10" and "12.7.1" are other versions).
    static const QRegularExpression versionPattern(
        QStringLiteral("(?<![0-9])(?<![0-9][._])([0-9]+)[._]([0-9]+)[._]([0-9]+)(?![0-9])(?![._][0-9])"));
    QRegularExpressionMatchIterator matches = versionPattern.globalMatch(providerType);
    while (matches.hasNext())
    {
        const QRegularExpressionMatch match = matches.next();
        if (match.captured(1).toInt() == ProviderVersion.at(0) &&
            match.captured(2).toInt() == ProviderVersion.at(1) &&
            match.captured(3).toInt() == ProviderVersion.at(2))
            return true;
    }
    return false;
}

int CCVNTOOLSApplication::migrateProvider(bool consoleOff)
{
    QString controllerEtag;
    // Both etags are read before initializeDB(), which may write a new main record; the comparison
    // below is about the state found on entry.
    const QString providerType = m_metadata.getCVNWYNProviderType(controllerEtag);
    const QString localEtag =
        m_metadata.getString(RecordName::Main, QString::fromLatin1(CRecordSyncState::EtagMember));
    initializeDB();
    const QString operationMode = m_metadata.getOperationMode();
    const bool offlineMode = operationMode.compare(QLatin1String("Offline"), Qt::CaseInsensitive) == 0;
    // A sync needs at least one etag and a difference between them. Two empty etags show nothing
    // to compare, while one empty and one set counts as a change. Outside the offline environment,
    // the Offline operation mode suppresses this sync.
    if ((m_offlineEnvironment || !offlineMode) && (!controllerEtag.isEmpty() || !localEtag.isEmpty()) &&
        controllerEtag.compare(localEtag, Qt::CaseInsensitive) != 0)
        m_metadata.syncFromZRV(true, true, true, true);
    if (providerType.isEmpty())
    {
        WYN_INFO(QStringLiteral("Could not read provider type from NIMO"));
        return 1;
    }
    WYN_INFO(QStringLiteral("The provider type from ZRV is %1 and the cvnwynversion is %2")
                 .arg(providerType, QStringLiteral("2_7_1")));
    if (providerTypeIsCurrent(providerType))
    {
        // No migration is due here, yet the function still returns 1, the same value as for an
        // unreadable provider type. A caller cannot tell these cases from a failed import by the
        // result alone.
        if (!m_offlineEnvironment && offlineMode)
            m_metadata.initializeCVNWYNNS(true);
        return 1;
    }
    bool selfUpdate = m_metadata.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"));
    WYN_INFO(QStringLiteral("Self Update flag on ZRV is %1").arg(selfUpdate ? 1 : 0));
    const QString selfUpdateBackup = workFolderFile(SELF_UPDATE_BACKUP_NAME);
    // Only a backup this migration wrote is imported: one left from an earlier
    // upgrade would bring back an old request and self-update state.
    bool selfUpdateBackupWritten = false;
    if (selfUpdate)
    {
        const QString workFolder = CGlobal::g_engineTmpDir.absolutePath();
        if (!QDir(workFolder).exists())
        {
            // Only root may look into the folder that receives the settings; made, never taken over.
            safepath::FolderHandle made;
            const safepath::Outcome opened = safepath::openPrivateFolder(workFolder, made);
            if (!opened)
                WYN_ERROR(QStringLiteral("Unable to create the work folder %1: %2")
                              .arg(workFolder, opened.reason()));
        }
        QSharedPointer<CCommandExecutor> exporter =
            s_factories != nullptr
                ? s_factories->exportExecutor(consoleOff, true, SELF_UPDATE_BACKUP_NAME, m_metadata, true)
                : QSharedPointer<CCommandExecutor>();
        // All three must hold: an exporter was made, it returned 0, and the file is there. If one
        // fails, the migration goes on and imports from the ordinary settings backup further down.
        selfUpdateBackupWritten = exporter && exporter->execute() == 0 && QFile::exists(selfUpdateBackup);
    }
    WYN_INFO(QStringLiteral("Provider Migration: Removing WYN external provider"));
    // Read now because the namespace holding ServiceVersion is cleared below, and the choice of
    // backup at the end still depends on it.
    const QString oldVersion = m_metadata.getString(CVNTOOLS_NS, QStringLiteral("ServiceVersion"));
    QString unused;
    const int removed = m_adapter.deregisterCVNToolsNS(unused);
    // A failed removal returns before the local namespaces are cleared, so the settings held there
    // are not dropped while the old provider may still be registered.
    if (removed != 0)
    {
        WYN_ERROR(QStringLiteral("Failed to remove the WYN external Provider"));
        return removed;
    }
    WYN_INFO(QStringLiteral("Successfully removed WYN external Provider"));
    m_metadata.unInitialize(CVNTOOLS_NS);
    m_metadata.unInitialize(CVNTOOLS_SETTINGS_NS);
    m_metadata.unInitialize(CVNTOOLS_SYSTEM_INVENTORY_NS);
    WYN_INFO(QStringLiteral("Importing settings from backup"));
    m_metadata.initializeCVNWYNNS(true);

    if (selfUpdateBackupWritten)
    {
        const int imported = importSettingsFromBackup(consoleOff, m_metadata, m_adapter, m_zrvInterface,
                                                      m_offlineEnvironment, selfUpdateBackup, false, true);
        // Cleared whether or not the import worked, so the restored settings do not leave the
        // self-update flag set for the next run.
        m_metadata.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), false);
        // Consumed once imported; a failed import keeps it for a look by hand.
        if (imported == 0)
            CGlobal::deleteFile(selfUpdateBackup);
        return imported;
    }
    QString backup = WYN_SETTINGS_BACKUP_FILE;
    // An old version such as 2.4.0 prefers the backup in the work folder, but only if that file
    // exists; 2.6.0 goes straight to WYN_SETTINGS_BACKUP_FILE.
    if (isProviderWYNLowerThan250(oldVersion))
    {
        WYN_INFO(QStringLiteral("Provider version is lower than 250"));
        const QString older = workFolderFile(WORK_FOLDER_BACKUP_NAME);
        if (QFile::exists(older))
            backup = older;
    }
    return importSettingsFromBackup(consoleOff, m_metadata, m_adapter, m_zrvInterface, m_offlineEnvironment,
                                    backup, false, true);
}
