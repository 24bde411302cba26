// The adapter itself: construction, fixed paths, the bundle and engine-folder
// tests. The input file, the runs, the reports and the log gathering are in
// the cvntarqadapter_*.cpp files beside this one.

#include "cvntarqadapter.h"

#include "global.h"
#include "hintent.h"

#include <QDir>
#include <QFileInfo>

#include "cvntarqadapter_p.h"

namespace
{
// The debranded and the older engine write their reports to different folders.
// getDefaultDirectoryFilePath() chooses between them, so callers must pass the kind of engine that
// really ran.
const QString DebrandedReportFolder = QStringLiteral("/var/log/tarq/localhost");
const QString OlderReportFolder = QStringLiteral("/var/cvn/log/localhost");
const QString EngineTempFolder = QStringLiteral("/tmp/CVNTARQ/");
// QDir matches name filters without regard to case by default, so BP12.XML is found as well as
// bp12.xml.
const QString BundleXmlPattern = QStringLiteral("bp*.xml");
} // namespace

CCVNTARQAdapter::CCVNTARQAdapter(QString engineFolder, QString sourcePath, CWYNMetadataInterface& metadata,
                                 bool shortDeploy, bool debranded)
    : CCVNTARQAdapter(engineFolder, sourcePath, metadata, shortDeploy, debranded, Waits())
{
}

// The debranded flag is taken as given and not checked against the folder. It must fit the engine
// there, because the list of expected files and programPath() both depend on it.
CCVNTARQAdapter::CCVNTARQAdapter(QString engineFolder, QString sourcePath, CWYNMetadataInterface& metadata,
                                 bool shortDeploy, bool debranded, const Waits& waits)
    : sourcePath(sourcePath), engineFolder(engineFolder), metadata(metadata), hasFailedDependencies(false),
      hasOmittedComponents(false), shortDeploy(shortDeploy), debranded(debranded), waits(waits)
{
    // Only names are listed, not where each file belongs; compareCVNTARQFiles() looks for them in
    // three folders together.
    if (debranded)
        expectedEngineFiles << CVNONCFGNAME << CVNTARQBINARY_DEBRANDED << CVNONCFGDLLNAME
                            << QStringLiteral("tarq_service_x64") << GATHERLOGS_SCRIPT
                            << QStringLiteral("nimorest") << QStringLiteral("nimorest_vesk.so")
                            << QStringLiteral("redfish.conf");
    else
        expectedEngineFiles << CVNONCFGNAME << CVNTARQBINARY << CVNONCFGDLLNAME
                            << QStringLiteral("cvntarq_service_x64") << GATHERLOGS_SCRIPT;
}

CCVNTARQAdapter::~CCVNTARQAdapter() = default;

QString CCVNTARQAdapter::getDefaultDirectoryFilePath(bool debranded)
{
    return debranded ? DebrandedReportFolder : OlderReportFolder;
}

// For the debranded engine this gives /var/log/tarq/localhost/TARQ_InstallDetails.xml, for the
// older one /var/cvn/log/localhost/CVNTARQ_InstallDetails.xml.
QString CCVNTARQAdapter::getPathToInstallDetailsXML(bool debranded)
{
    return QDir(getDefaultDirectoryFilePath(debranded)).absolutePath() + QLatin1Char('/') +
           (debranded ? QStringLiteral("TARQ_InstallDetails.xml")
                      : QStringLiteral("CVNTARQ_InstallDetails.xml"));
}

int CCVNTARQAdapter::removeInstallDetailsXML(bool debranded)
{
    const QString path = getPathToInstallDetailsXML(debranded);
    CGlobal::deleteFile(path);
    // Success is judged by what is left at the path, not by the delete call, so a file that was
    // never there also gives 0. The link test is needed because exists() follows links and answers
    // false for a dangling one.
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink() ? 1 : 0;
}

bool CCVNTARQAdapter::getCvntarqDirPath(bool flag, QString& path)
{
    Q_UNUSED(flag);
    path = EngineTempFolder;
    return true;
}

bool CCVNTARQAdapter::isTARQDebranded(QString folder)
{
    // No folder (one its road refused) is no relative path to look in.
    QStringList parts;
    // Only the return code of the version read matters here; the version parts are dropped.
    return !folder.isEmpty() && CGlobal::readTARQVersion(folder, parts) == RC_TARQ_DEBRANDED_VERSION;
}

bool CCVNTARQAdapter::getFailedDependencyCompFlag()
{
    return hasFailedDependencies;
}

QList<QSharedPointer<CHIntent>> CCVNTARQAdapter::getFailedDependencyCompList()
{
    return failedDependencyComponents;
}

// With several matching files the first by name is taken, so bp1.xml wins over bp2.xml. The output
// is left untouched when none is found.
bool CCVNTARQAdapter::getBPXMLFile(QString folder, QString& file)
{
    const QDir dir(folder);
    const QStringList names =
        dir.entryList(QStringList() << BundleXmlPattern, QDir::Files, QDir::Name | QDir::IgnoreCase);
    if (names.isEmpty())
        return false;
    file = dir.absoluteFilePath(names.first());
    return true;
}

// Only the presence of a bundle XML is tested; its contents are first parsed by readXPKVersion().
RetCode CCVNTARQAdapter::isXPKValid(QString folder)
{
    QString file;
    if (getBPXMLFile(folder, file))
        return RC_SUCCESS;
    WYN_ERROR(QStringLiteral("Bundle XML file is not found in this ISO; ISO is not a valid XPK"));
    return RC_FAILURE;
}

// Reads from sourcePath, not from the engine folder. On every failure return the caller's version
// text stays as it was.
RetCode CCVNTARQAdapter::readXPKVersion(QString& version)
{
    QString file;
    if (!getBPXMLFile(sourcePath, file))
    {
        WYN_ERROR(QStringLiteral("Bundle XML file is not found in this ISO; ISO is not a valid XPK"));
        return RC_FAILURE;
    }
    const QSharedPointer<CHIntent> tree = CHIntent::toHIntentFromNormalXMLFile(file);
    if (tree.isNull())
    {
        WYN_ERROR(QStringLiteral("Failed to read the contents of file %1").arg(file));
        return RC_FAILURE;
    }
    bool ok = false;
    const QSharedPointer<CHIntent> element = tree->gh(QStringLiteral("version"), ok);
    if (!ok || element.isNull())
    {
        WYN_INFO(QStringLiteral("version field is empty in xml file %1").arg(file));
        return RC_FAILURE;
    }
    const QString value = element->gs(QStringLiteral("value__attr"), ok);
    const QString revision = element->gs(QStringLiteral("revision__attr"), ok);
    // A value of 8.2 with revision A gives "8.2 A"; without a revision it is just "8.2", with no
    // trailing space.
    version = revision.isEmpty() ? value : value + QLatin1Char(' ') + revision;
    WYN_LOG(CLogger::INFO,
            QStringLiteral("Bundle XML file is : %1 and XPK version is : %2").arg(file, version), 7);
    return RC_SUCCESS;
}

bool CCVNTARQAdapter::removeDbCacheFiles(QString folder)
{
    // The engine's temporary folder is walked by name below: only once it is
    // root's, so that no one else can swap a folder of it for a link.
    if (QDir::cleanPath(folder) == QDir::cleanPath(EngineTempFolder) && !makeEngineTempFolder())
        return false;
    // The temporary folder constant ends in a slash, which is why both paths were cleaned before
    // they were compared: /tmp/CVNTARQ and /tmp/CVNTARQ/ count as the same folder.
    const QDir dir(folder);
    bool result = false;
    // Links are removed as links; a linked folder is not entered, so the walk
    // stays inside the tree it was given.
    const QStringList files =
        dir.entryList(QStringList() << QStringLiteral("*.pdb-wal") << QStringLiteral("*.pdb-shm"),
                      QDir::Files | QDir::System | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
    for (const QString& name : files)
        result = CGlobal::deleteFile(dir.absoluteFilePath(name));
    // Each subfolder goes through the whole method again, so a walk that begins at /tmp still
    // passes the makeEngineTempFolder() step when it reaches the engine's folder.
    const QStringList folders = dir.entryList(
        QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
    for (const QString& name : folders)
        result = removeDbCacheFiles(dir.absoluteFilePath(name));
    return result;
}

bool CCVNTARQAdapter::compareCVNTARQFiles()
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::compareCVNTARQFiles():\n"));
    QStringList present;
    const QString x64 = QDir(engineFolder).filePath(QStringLiteral("x64"));
    // The names from the engine folder, x64 and x64/rest go into one list, so a file counts as
    // present in whichever of them it lies. A folder that does not exist adds no names, and its
    // files then show up as missing.
    for (const QString& folder : {engineFolder, x64, QDir(x64).filePath(QStringLiteral("rest"))})
        present << QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    // The answer is true when a file is missing, false when all are there.
    for (const QString& name : expectedEngineFiles)
    {
        WYN_INFO(QStringLiteral("TARQ Files : %1\n").arg(name));
        if (!present.contains(name, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool CCVNTARQAdapter::isCVNTARQRunning()
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::isCVNTARQRunning():\n"));
    return false;
}

// "8.2.0" and "9" pass, "8.1.9" does not. A missing or non-numeric part counts as 0, so an empty
// version gives false.
bool CCVNTARQAdapter::isTARQ820OrHigher(QString version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    const int major = parts.value(0).toInt();
    const int minor = parts.value(1).toInt();
    return (major == 8 && minor >= 2) || major >= 9;
}

// The program lies in the x64 subfolder, while inputFilePath() resolves names against the engine
// folder itself.
QString CCVNTARQAdapter::programPath() const
{
    return QDir(QDir(engineFolder).absoluteFilePath(QStringLiteral("x64")))
        .absoluteFilePath(debranded ? CVNTARQBINARY_DEBRANDED : CVNTARQBINARY);
}

// A name that is already an absolute path is returned unchanged by QDir, so callers may pass
// either form.
QString CCVNTARQAdapter::inputFilePath(const QString& name) const
{
    return QDir(engineFolder).absoluteFilePath(name);
}
