/*
 * Mounts the bundle named by UriBaseline as virtual media, looks for a settings file in its
 * package folder and passes the accepted entries to an inner set executor. The file is read once
 * into memory, and the same bytes are parsed and then compared with the bundle's hash list, so
 * what was checked is what is applied. Parsing is shared with the plain import, but this executor
 * has its own name tables. Between parsing and applying, two filters shorten the list: one removes
 * internal entries, the other removes certain entries when the hash list does not cover the file.
 * Once mounted, the media is dismounted on success and failure alike.
 */
#include "importconfigfromxpkcommandexecutor.h"

#include "command.h"
#include "constants.h"
#include "global.h"
#include "importconfigcommandexecutor.h"
#include "bundlehashlist.h"
#include "isomounter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace
{
// The asterisk is a wildcard for QDir's name filter, so the folder is found whatever stands in
// that part of its name.
const QString ConfigFolderPattern = QStringLiteral("cvnwyn-1.0.1-*.linux.x86_64_conf");
const QString ConfigFileName = QStringLiteral("wyn_cfg.dat");
const QString MediaType = QStringLiteral("DVD");
// The members of a parsed entry, as the import's parser names them.
const QString ParameterName = QStringLiteral("parameter_name");
const QString ParameterIndex = QStringLiteral("parameter_index");
// A settings file is a few hundred bytes; a bigger one is no settings file.
const qint64 kSettingsFileLimit = 1024 * 1024;
} // namespace

// The adapter and the interface are kept as references and must outlive this executor, while the
// metadata interface is held as a member of its own.
CImportConfigFromXPKCommandExecutor::CImportConfigFromXPKCommandExecutor(
    bool consoleOff, bool silent, CWYNMetadataInterface& metadata, CZRVAdapter& zrvAdapter,
    CZRVInterface& zrvInterface, QList<QSharedPointer<CHIntent>> parameterList,
    QSharedPointer<CCommandExecutor> setExecutor)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadataCopy(metadata), m_zrvInterface(zrvInterface),
      m_zrvAdapter(zrvAdapter), m_parameterList(parameterList), m_setExecutor(setExecutor)
{
    CCommand::initSetCommandParamHash(m_publicParameterHash, m_internalParameterHash);
}

CImportConfigFromXPKCommandExecutor::~CImportConfigFromXPKCommandExecutor() = default;

// Stricter than the plain import: both conditions must hold, so a self-update that is still
// "Scheduled" is refused here. The operation mode plays no part.
bool CImportConfigFromXPKCommandExecutor::isCommandAllowed()
{
    const QString state = m_metadataCopy.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"));
    if (m_metadataCopy.getBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate")) &&
        state.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0)
        return true;
    const QString refusal =
        QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed").arg(state);
    printUserMessage(refusal, true, true, Information, 0);
    // The executor is silent for its import's own lines, but a refused
    // command says why at the console.
    if (!consoleOff && silent)
        CGlobal::printOnConsole(refusal.simplified(), true);
    return false;
}

bool CImportConfigFromXPKCommandExecutor::isConfigParameterNameValid(QString name, int& index)
{
    if (m_publicParameterHash.contains(name))
    {
        index = m_publicParameterHash.value(name);
        return true;
    }
    if (m_internalParameterHash.contains(name))
    {
        index = m_internalParameterHash.value(name);
        return true;
    }
    return false;
}

// An index of -1 is refused before the rule is asked. The rule works on this method's copy, so the
// caller does not see a rewritten value.
bool CImportConfigFromXPKCommandExecutor::isConfigParameterValueValid(int index, QString value)
{
    return index != -1 && CCommand::validateValuesSetCommandParam(index, value, false);
}

bool CImportConfigFromXPKCommandExecutor::readConfigFileContents(QString fileName,
                                                                 QList<QSharedPointer<CHIntent>>& parameters)
{
    // The value rules' own messages reach the console although this
    // executor is silent.
    return CImportConfigCommandExecutor::readConfigFile(fileName, m_publicParameterHash,
                                                        m_internalParameterHash, false, parameters);
}

// Both folder names are tried under one mount path before the next path is looked at. With mounts
// /a and /b, a folder /a/cvn/swpackages wins even if /b/packages exists.
QString CImportConfigFromXPKCommandExecutor::findConfigFile(const QStringList& mountPaths)
{
    QString bundle;
    for (const QString& mount : mountPaths)
    {
        for (const QString& candidate :
             {mount + QStringLiteral("/packages"), mount + QStringLiteral("/cvn/swpackages")})
        {
            if (QFileInfo(candidate).isDir())
            {
                bundle = candidate;
                break;
            }
        }
        // The inner break leaves only the loop over the two folder names; this one ends the search
        // over the mounts. If the chosen folder holds no configuration folder, later mounts are
        // not tried.
        if (!bundle.isEmpty())
            break;
    }
    if (bundle.isEmpty())
        return QString();
    QDir folder(bundle);
    folder.setNameFilters({ConfigFolderPattern});
    folder.setFilter(QDir::Dirs | QDir::NoDotAndDotDot);
    // Without sorting, the first of several matching folders is whichever the directory listing
    // gives first.
    folder.setSorting(QDir::Unsorted);
    const QStringList names = folder.entryList();
    if (names.isEmpty())
        return QString();
    // The file itself is not checked here, so the returned path may not exist; execute() tests
    // that before reading.
    return bundle + QLatin1Char('/') + names.first() + QLatin1Char('/') + ConfigFileName;
}

bool CImportConfigFromXPKCommandExecutor::readOnce(const QString& path, QByteArray& bytes)
{
    // Read once: the bytes checked against the bundle's list are the bytes applied.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kSettingsFileLimit)
        return false;
    // Asking for one byte over the limit shows whether the file is larger than its reported size
    // suggested: with a limit of 1048576, a read that returns 1048577 bytes is refused.
    bytes = file.read(kSettingsFileLimit + 1);
    return bytes.size() <= kSettingsFileLimit;
}

bool CImportConfigFromXPKCommandExecutor::parseImageSettings(const QByteArray& bytes,
                                                             QList<QSharedPointer<CHIntent>>& parameters)
{
    // The plain import makes this check in readConfigFile(), which is bypassed here because the
    // bytes are already in memory. No fault pointer is passed on below, so the parser logs its own
    // messages.
    if (bytes.contains('\0'))
    {
        WYN_ERROR(QStringLiteral("The bundle's config file holds a NUL byte; nothing was imported"));
        return false;
    }
    // Each value passes the set command's rule for its member, as from an administrator's file.
    return CImportConfigCommandExecutor::parseConfigText(QString::fromUtf8(bytes), m_publicParameterHash,
                                                         m_internalParameterHash, false, parameters);
}

void CImportConfigFromXPKCommandExecutor::keepWhatTheImageMaySet(const QString& path, const QByteArray& bytes,
                                                                 QList<QSharedPointer<CHIntent>>& parameters)
{
    // For /m/packages/x_conf/wyn_cfg.dat the bundle folder is /m/packages and the relative name is
    // x_conf/wyn_cfg.dat, the form in which the hash list is asked about the file.
    const QDir configFolder = QFileInfo(path).dir();
    const QString bundleFolder = QFileInfo(configFolder.absolutePath()).path();
    const QString relative = configFolder.dirName() + QLatin1Char('/') + QFileInfo(path).fileName();
    QString why;
    // The check receives the bytes that were parsed, not a path to read again, so a change on the
    // media in between cannot separate the two.
    const bool covered = CBundleHashList::covers(bundleFolder, relative, bytes, why);
    if (covered)
        WYN_INFO(QStringLiteral("The bundle's signed hash list covers the config file %1").arg(relative));
    else
        WYN_WARN(QStringLiteral("The config file %1 is not covered by a signed hash list of the bundle (%2): "
                                "the installer options and IgnoreWarnings are not taken from it")
                     .arg(relative, why));
    QList<QSharedPointer<CHIntent>> kept;
    QStringList names;
    for (const QSharedPointer<CHIntent>& parameter : parameters)
    {
        bool ok = false;
        const int index = parameter ? parameter->gi(ParameterIndex, ok) : -1;
        const QString name = parameter ? parameter->gs(ParameterName, ok) : QString();
        // Without cover only these two settings are withheld; the other entries still go to the
        // set executor. With cover nothing is removed here.
        if (!covered && (index == SetParameterIndex::Force || index == SetParameterIndex::IgnoreWarnings))
        {
            WYN_WARN(
                QStringLiteral("Config file entry %1 is not taken from an image that no signed list covers")
                    .arg(CLogger::escapeControls(name)));
            continue;
        }
        // Names alone are collected for the log line, without their values.
        kept.append(parameter);
        names << CLogger::escapeControls(name);
    }
    parameters = kept;
    WYN_INFO(QStringLiteral("Settings taken from the image: %1")
                 .arg(names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "))));
}

int CImportConfigFromXPKCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    printUserMessage(QStringLiteral("Importing configuration settings"), true, true, Information, 0);
    const QString uri = m_metadataCopy.getString(CVNTOOLS_SETTINGS_NS, QStringLiteral("UriBaseline"));
    CISOMounter mounter(m_zrvAdapter);
    QStringList mountPaths;
    int result = mounter.mountISO(uri, mountPaths, MediaType);
    if (result == 0)
    {
        const QString path = findConfigFile(mountPaths);
        QList<QSharedPointer<CHIntent>> parameters;
        // Declared outside the branches because the bytes filled by readOnce() are needed again
        // for the hash list check.
        QByteArray bytes;
        // A bundle without a sound configuration file fails the import: the
        // self-update would otherwise go on as if its settings were applied.
        if (path.isEmpty() || !QFileInfo(path).isFile())
        {
            printUserMessage(QStringLiteral("Config file %1 does not exist in XPK").arg(path), true, true,
                             Error, 0);
            result = 1;
        }
        else if (!readOnce(path, bytes) || !parseImageSettings(bytes, parameters))
        {
            printUserMessage(QStringLiteral("Error while reading config file %1").arg(path), true, true,
                             Error, 0);
            result = 1;
        }
        else if (m_setExecutor.isNull())
        {
            WYN_ERROR(QStringLiteral("No set executor was given to the import"));
            result = 1;
        }
        else
        {
            // A bundle's file sets only what an administrator may set.
            CImportConfigCommandExecutor::dropInternalEntries(parameters);
            // This runs after the internal entries are gone, so the names it logs are those handed
            // to the set executor.
            keepWhatTheImageMaySet(path, bytes, parameters);
            m_setExecutor->setParameterList(parameters);
            result = m_setExecutor->execute();
            if (result == 0)
                printUserMessage(
                    QStringLiteral("Configuration settings imported successfully and will take effect "
                                   "during stage/deploy operation"),
                    true, true, Information, 0);
            else
                printUserMessage(QStringLiteral("Failed to import configuration settings"), true, true, Error,
                                 0);
        }
        // Each branch above sets result instead of returning, so control reaches the dismount
        // after every successful mount. An early return added there would leave the media mounted.
        WYN_INFO(QStringLiteral("Dismounting ISO\n"));
        // A failed dismount is only logged; the settings are already applied or refused, and
        // result keeps telling which.
        if (mounter.disMount(MediaType) != 0)
            WYN_INFO(QStringLiteral("Dismounting ISO failed\n"));
    }
    else if (result == 28)
    {
        WYN_ERROR(QStringLiteral("Unable to mount XPK because Nimo virtual media is busy"));
    }
    else
    {
        WYN_ERROR(QStringLiteral("Unable to mount XPK"));
    }
    // After a failed mount this is the mounter's own code. After a successful one it is 1 if the
    // file could not be used, else whatever the set executor returned.
    return result;
}
