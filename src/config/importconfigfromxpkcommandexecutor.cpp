#include "importconfigfromxpkcommandexecutor.h"

#include "command.h"
#include "constants.h"
#include "global.h"
#include "importconfigcommandexecutor.h"
#include "isomounter.h"

#include <QDir>
#include <QFileInfo>

namespace
{
const QString ConfigFolderPattern = QStringLiteral("cvnwyn-1.0.1-*.linux.x86_64_conf");
const QString ConfigFileName = QStringLiteral("wyn_cfg.dat");
const QString MediaType = QStringLiteral("DVD");
} // namespace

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
        if (!bundle.isEmpty())
            break;
    }
    if (bundle.isEmpty())
        return QString();
    QDir folder(bundle);
    folder.setNameFilters({ConfigFolderPattern});
    folder.setFilter(QDir::Dirs | QDir::NoDotAndDotDot);
    folder.setSorting(QDir::Unsorted);
    const QStringList names = folder.entryList();
    if (names.isEmpty())
        return QString();
    return bundle + QLatin1Char('/') + names.first() + QLatin1Char('/') + ConfigFileName;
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
        // A bundle without a sound configuration file fails the import: the
        // self-update would otherwise go on as if its settings were applied.
        if (path.isEmpty() || !QFileInfo(path).isFile())
        {
            printUserMessage(QStringLiteral("Config file %1 does not exist in XPK").arg(path), true, true,
                             Error, 0);
            result = 1;
        }
        else if (!readConfigFileContents(path, parameters))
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
        WYN_INFO(QStringLiteral("Dismounting ISO\n"));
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
    return result;
}
