/*
 * Installs the components that an install set on a mounted medium lists, with the packages taken
 * from the bundle at BundleMount. execute() finds the medium, has the set parsed into entries,
 * copies the listed files into the staging folder and then deploys the entries in the set's order.
 * Text from the medium counts as outside input: a name must be a plain file name, is joined to its
 * folder through safepath and is escaped for the log. A component that fails to install is logged
 * and the next one follows, while a failed copy ends the run before the first install.
 */
#include "highsecurityofflinedeploycommandexecutor.h"

#include "global.h"
#include "hintent.h"
#include "installerargs.h"
#include "isomounter.h"
#include "logger.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "securityutilitylinux.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <limits>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "src/highsecurityofflinedeploycommandexecutor"

const char* const CHighSecurityOfflineDeployCommandExecutor::InstallSetName = "installset.json";
const char* const CHighSecurityOfflineDeployCommandExecutor::BundleMount = "/mnt/boot";

namespace
{
// An install step gets an hour before it is stopped.
const int InstallStepLimitMs = 60 * 60 * 1000;
// The longest wait a step may ask for: its milliseconds must fit a 32-bit count.
const qint32 MaxWaitSeconds = std::numeric_limits<qint32>::max() / 1000;

const char kRpm[] = "rpm";
} // namespace

CHighSecurityOfflineDeployCommandExecutor::CHighSecurityOfflineDeployCommandExecutor(
    bool consoleOff, bool silent, CWYNMetadataInterface& metadata, bool offline)
    : CCommandExecutor(consoleOff, silent, metadata), offline(offline)
{
}

CHighSecurityOfflineDeployCommandExecutor::~CHighSecurityOfflineDeployCommandExecutor() = default;

bool CHighSecurityOfflineDeployCommandExecutor::isCommandAllowed()
{
    if (offline)
        return true;
    // Said at the console too: the command does nothing here.
    printUserMessage(QStringLiteral("This command is not supported; it is supported only in offline mode"),
                     true, true, Information, 0);
    return false;
}

bool CHighSecurityOfflineDeployCommandExecutor::isBareFileName(const QString& name)
{
    // The slashes would make a path of the name and the other characters a pattern. ".." is
    // refused wherever it stands, so "a..b.rpm" fails too.
    static const QString forbidden = QStringLiteral("/\\*?[]");
    // A zero character could cut the name short in C file functions, which would then see another
    // name than the one checked here.
    if (name.isEmpty() || name == QLatin1String(".") || name.contains(QLatin1String("..")) ||
        name.contains(QChar(0)))
        return false;
    for (const QChar c : name)
    {
        if (forbidden.contains(c))
            return false;
    }
    return true;
}

void CHighSecurityOfflineDeployCommandExecutor::parseInstallSet(const QString& text,
                                                                QList<InstallSetEntry>& entries)
{
    // A null root or an unreadable Sequence leaves entries as they were; execute() takes an empty
    // list as the sign of an unusable set.
    const QSharedPointer<CHIntent> root = CHIntent::toHIntentFromJson(text);
    if (root.isNull())
        return;
    bool ok = false;
    const QList<QSharedPointer<CHIntent>> steps = root->ghl(QStringLiteral("Sequence"), ok);
    if (!ok)
        return;
    for (const QSharedPointer<CHIntent>& step : steps)
    {
        if (step.isNull())
            continue;
        bool listOk = false;
        bool commandOk = false;
        const QStringList updatableBy = step->gsl(QStringLiteral("UpdatableBy"), listOk);
        const QString command = step->gs(QStringLiteral("Command"), commandOk);
        // A step counts only when RuntimeAgent is its sole updater and ApplyUpdate its command, in
        // whatever letter case. A step that lists a second updater is passed over without a
        // message. The size test must come before first(), which needs a list that is not empty.
        if (!commandOk || !listOk || updatableBy.size() != 1 ||
            updatableBy.first().compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) != 0 ||
            command.compare(QLatin1String("ApplyUpdate"), Qt::CaseInsensitive) != 0)
            continue;
        bool nameOk = false;
        bool parametersOk = false;
        InstallSetEntry entry;
        entry.fileName = step->gs(QStringLiteral("Filename"), nameOk);
        entry.executionParameters = step->gs(QStringLiteral("ExecutionParameters"), parametersOk);
        if (!nameOk || !parametersOk)
            continue;
        // The name comes from a removable medium: it must name one file of the
        // bundle folder, never a pattern or a path elsewhere.
        if (!isBareFileName(entry.fileName))
        {
            WYN_ERROR(QString("Component name %1 in the install set is not a plain file name; step skipped")
                          .arg(CLogger::escapeControls(entry.fileName)));
            continue;
        }
        // toLongLong() overwrites the flag that gs() set, so only a valid number counts. Text such
        // as "abc", 0 or a negative number leaves waitSeconds at its default.
        bool waitOk = false;
        const qint64 wait =
            step->gs(QStringLiteral("WaitTimeSeconds"), waitOk).trimmed().toLongLong(&waitOk, 10);
        if (waitOk && wait > 0)
        {
            // The limit is 2147483647 / 1000 = 2147483 seconds. A wait of 3000000 is cut to that,
            // and execute()'s product, 2147483000 ms, still fits an int.
            if (wait > MaxWaitSeconds)
                WYN_WARN(QString("Wait of %1 seconds for %2 is too long; waiting %3 seconds")
                             .arg(wait)
                             .arg(CLogger::escapeControls(entry.fileName))
                             .arg(MaxWaitSeconds));
            entry.waitSeconds = qint32(qMin<qint64>(wait, MaxWaitSeconds));
        }
        // Order and duplicates are kept: a file listed twice is copied once but deployed twice.
        entries.append(entry);
    }
}

void CHighSecurityOfflineDeployCommandExecutor::getComponentListFromInstallSet(
    QString path, QList<InstallSetEntry>& entries)
{
    QString text;
    if (!CGlobal::readFromFile(text, path))
        return;
    parseInstallSet(text, entries);
}

// Installs one staged file in three steps, each a condition for the next: join the name to the
// folder, verify the package, run rpm. It returns nothing, so a failure shows only in the log and
// the caller goes on.
void CHighSecurityOfflineDeployCommandExecutor::deployComponent(QString stagingFolder, QString fileName,
                                                                QStringList arguments)
{
    // The name comes from the medium: one log entry however it is written.
    const QString shown = CLogger::escapeControls(fileName);
    WYN_LOG(CLogger::INFO,
            QString("Deploying component (%1) with parameters (%2)")
                .arg(shown, CLogger::escapeControls(arguments.join(QLatin1Char(' ')))),
            7);
    // The name is joined again here because this method takes any string. The one resulting path
    // is both verified and given to rpm, so the two look at the same file.
    const safepath::Joined joined = safepath::joinName(QDir(stagingFolder).absolutePath(), fileName);
    if (!joined.ok())
    {
        WYN_ERROR(QString("Component %1 is not deployed: %2").arg(shown, joined.reason()));
        return;
    }
    const QString& path = joined.path;
    // Only a package signed by a trusted key is installed: the medium and the
    // bundle are outside input.
    CSecurityUtilityLinux verifier;
    if (verifier.verifyComponent(path) != 0)
    {
        WYN_ERROR(QString("Component %1 failed verification; it is not deployed").arg(shown));
        return;
    }
    // The install step is the agent's own "rpm -U <package>": the set's parameters come from the
    // medium and never become rpm options ("--eval", "--define" and "--root" would run or place
    // anything); the package's own signature is what was checked.
    QStringList rpmArguments;
    QStringList ignored;
    // A false result only warns: the install goes on without the words collected in ignored.
    if (!CInstallerArgs(QStringList{QStringLiteral("-U")}).build(arguments, rpmArguments, ignored))
        WYN_WARN(QString("The install set's parameters %1 for %2 are ignored: the component is installed "
                         "with rpm -U only")
                     .arg(CInstallerArgs::describe(ignored), shown));
    // The package goes last, behind the options. Its path is built on an absolute folder, so a
    // file name that starts with a dash is not read as an option.
    rpmArguments << path;
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    // The exit code is looked at only when the installer ran to its end; a run that was cut off or
    // never started is reported apart.
    if (!CGlobal::runProcess(stagingFolder, QLatin1String(kRpm), rpmArguments, out, err, exitCode,
                             InstallStepLimitMs))
    {
        WYN_ERROR(
            QString("Component %1 could not be installed: the installer did not run to its end").arg(shown));
        return;
    }
    if (exitCode != 0)
        WYN_ERROR(QString("Component %1 failed to install with exit code %2: %3")
                      .arg(shown)
                      .arg(exitCode)
                      .arg(QString::fromUtf8(err)));
    else
        WYN_LOG(CLogger::INFO, QString("Component %1 installed").arg(shown), 7);
}

int CHighSecurityOfflineDeployCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    QString mountPath;
    // Two outcomes are kept apart: a search that failed, and one that worked but left mountPath
    // empty because no mount has the file.
    if (!CISOMounter::findFloppyMountedPath(mountPath, QStringList{QLatin1String(InstallSetName)}))
    {
        printUserMessage(QStringLiteral("Unable to detect floppy mount location"), true, true, Error, 0);
        return 1;
    }
    if (mountPath.isEmpty())
    {
        printUserMessage(QString("Could not find the %1 file in all available mount paths")
                             .arg(QLatin1String(InstallSetName)),
                         true, true, Error, 0);
        return 1;
    }

    WYN_LOG(CLogger::INFO, QString("Floppy mounted at %1").arg(mountPath), 7);
    const QString installSetPath = QDir(mountPath).absoluteFilePath(QLatin1String(InstallSetName));
    QList<InstallSetEntry> entries;
    getComponentListFromInstallSet(installSetPath, entries);
    if (entries.isEmpty())
    {
        QString text;
        // Read a second time only to choose the message: a readable file had no usable step, an
        // unreadable one points to the medium.
        if (CGlobal::readFromFile(text, installSetPath))
        {
            WYN_ERROR(
                QString("No component found in installset.json or error while parsing file; file content: %1")
                    .arg(CLogger::escapeControls(text)));
            // Console only, because the log entry above already holds this text along with the
            // file's content.
            printUserMessage(
                QStringLiteral("No component found in installset.json or error while parsing file"), true,
                true, ConsoleOnly, 0);
        }
        else
            printUserMessage(QString("Could not read the file %1").arg(installSetPath), true, true, Error, 0);
        return 1;
    }

    const QString bundle = QLatin1String(BundleMount);
    const QString packages = bundle + QStringLiteral("/packages");
    // The second folder is used only when /mnt/boot/packages does not exist; the two are never
    // merged.
    const QString source = QDir(packages).exists() ? packages : bundle + QStringLiteral("/cvn/swpackages");
    const QString staging = safepath::installedStagingFolder();
    // Each listed name is copied as itself, never as a pattern.
    bool copied = QDir(source).exists() && (QDir(staging).exists() || QDir().mkdir(staging));
    QSet<QString> done;
    // copied starts out false when the source folder is missing or the staging folder cannot be
    // made. Once false it stays so, as the loop then skips every remaining entry.
    for (const InstallSetEntry& entry : entries)
    {
        if (!copied || done.contains(entry.fileName))
            continue;
        done.insert(entry.fileName);
        const safepath::Joined from = safepath::joinName(source, entry.fileName);
        const safepath::Joined to = safepath::joinName(staging, entry.fileName);
        if (!from.ok() || !to.ok())
        {
            WYN_ERROR(
                QString("Component %1 is not copied: %2")
                    .arg(CLogger::escapeControls(entry.fileName), from.ok() ? to.reason() : from.reason()));
            continue;
        }
        // A copy an earlier pass left behind would be taken for this bundle's.
        if (QFileInfo::exists(to.path) && !QFile::remove(to.path))
        {
            copied = false;
            break;
        }
        // A listed file that the bundle lacks does not fail the copy. Its earlier staged copy is
        // already gone, so the deploy loop finds nothing, logs that and goes on.
        if (!QFileInfo(from.path).isFile())
            continue;
        WYN_INFO(QString("copying file: %1").arg(CLogger::escapeControls(from.path)));
        copied = CGlobal::copyFile(from.path, to.path, false);
        if (copied)
            WYN_INFO(QStringLiteral("file succesfully copied"));
    }
    if (!copied)
    {
        printUserMessage(QStringLiteral("Unable to copy folder"), true, true, Error, 0);
        return 1;
    }

    // Starts only after the copy loop has gone through without a failed copy, so a copy error
    // leaves no component installed.
    for (const InstallSetEntry& entry : entries)
    {
        const safepath::Joined staged = safepath::joinName(staging, entry.fileName);
        if (!staged.ok() || !QFileInfo::exists(staged.path))
        {
            WYN_ERROR(QString("Component %1 do not exist in the staging directory")
                          .arg(CLogger::escapeControls(entry.fileName)));
            continue;
        }
        deployComponent(staging, entry.fileName, CInstallerArgs::words(entry.executionParameters));
        // The wait follows a failed install too, since deployComponent() reports nothing back; an
        // entry that was not staged skips it.
        if (entry.waitSeconds > 0)
            CGlobal::timeToWait(entry.waitSeconds * 1000);
    }
    return 1;
}
