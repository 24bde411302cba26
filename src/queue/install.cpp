#include "install.h"

#include "constants.h"
#include "esxclioutputparser.h"
#include "hostlock.h"
#include "staginglocks.h"
#include "installerargs.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "atomicfile.h"
#include "ownedfolder.h"
#include "workfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTextStream>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{
const int kStatusNotStarted = 127;
// The status of a program ended by a signal: this plus the signal's number.
const int kStatusEndedBySignal = 128;
const int kNotCarriedOut = 95;
const int kMaxZipLevels = 4;
const QString NoSigCheck = QStringLiteral("--no-sig-check");
const QString VmwSuffix = QStringLiteral("_VMw.zip");
const QString ComponentPrefix = QStringLiteral("Tovak-Component-");

// Each host command in its own process group, so a hung one is killed with
// everything it started.
class CHostProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// A name the component brings (its file name, an archive inside it) as a file of a folder: empty,
// with the reason logged, when it is no plain name there (a path of its own, a link planted on
// the way).
QString inFolder(const QString& folder, const QString& name)
{
    const safepath::Joined joined = safepath::joinName(QDir(folder).absolutePath(), name);
    if (!joined.ok())
        WYN_ERROR(QString("The name %1 is not a file inside %2: %3")
                      .arg(CLogger::escapeControls(name), folder, joined.reason()));
    return joined.path;
}

// What an archive unpacks into beside it (the component's own folder, where its configuration file
// goes and which its removal removes), and the base name of its logs: its file name with every
// ".zip" removed.
QString unpackedNameOf(const QString& archive)
{
    return QString(archive).remove(QStringLiteral(".zip"));
}

QString workFolder()
{
    QString folder = CGlobal::g_engineTmpDir.path();
    if (folder.isEmpty() || folder == QLatin1String("."))
        folder = QStringLiteral("/var/tmp/wyn");
    return QDir(folder).absolutePath();
}

QStringList nonEmpty(const QStringList& parameters)
{
    QStringList kept;
    for (const QString& word : parameters)
        if (!word.isEmpty())
            kept << word;
    return kept;
}

QString commandText(const QString& program, const QStringList& args)
{
    return (QStringList() << program << args).join(QLatin1Char(' '));
}

// A log of the host commands run for a component, named after the component, in the work folder.
QString workFile(const QString& name)
{
    return inFolder(workFolder(), name);
}

QString consoleLogFor(const QString& bundleName)
{
    return workFile(QString(bundleName).remove(QStringLiteral("zip")) + QStringLiteral("log"));
}

QString withoutVmwSuffix(const QString& name)
{
    QString bare = name;
    if (bare.endsWith(VmwSuffix))
        bare.chop(VmwSuffix.size());
    return bare;
}

bool removeNoSigCheck(QStringList& parameters)
{
    return parameters.removeAll(NoSigCheck) > 0;
}

// The options a queue item may give each installer: esxcli takes only the switch of the host's
// signature check; a firmware program keeps its own "-s -f" and gets nothing added, the switch
// being meant for the package installation before it.
CInstallerArgs esxcliOptions()
{
    return CInstallerArgs(QStringList(), QStringList{NoSigCheck});
}

CInstallerArgs firmwareOptions()
{
    return CInstallerArgs(CInstallerArgs::words(gFwZIPExecParams), QStringList(), QStringList{NoSigCheck});
}

// The folder an archive is unpacked into is made new, so that what lies in it is only what the
// archive wrote. The component's own folder may be left from an earlier pass and is removed first;
// a deeper one already there came out of the archive above and is not unpacked into.
bool makeOwnFolder(const QString& parent, const QString& name, bool removeLeftover)
{
    safepath::FolderHandle folder(
        ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return false;
    const QByteArray native = QFile::encodeName(name);
    struct stat st;
    if (removeLeftover && ::fstatat(folder.get(), native.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    {
        WYN_INFO(QString("Removing the earlier unpack folder %1 inside %2").arg(name, parent));
        if (!CGlobal::removeFolder(QDir(parent).absoluteFilePath(name)))
            return false;
    }
    return ::mkdirat(folder.get(), native.constData(), 0700) == 0;
}

// Owner-execute added to the chosen program alone, through its descriptor: a link is never followed.
bool makeRunnable(const QString& folderPath, const QString& name)
{
    safepath::FolderHandle folder(
        ::open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return false;
    const int file =
        ::openat(folder.get(), QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0)
        return false;
    struct stat st;
    const bool done =
        ::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(file, (st.st_mode & 07777) | S_IXUSR) == 0;
    ::close(file);
    return done;
}

// The whole of bytes written to a descriptor.
bool writeWhole(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0)
    {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}

} // namespace

CInstall::CInstall(int hostCommandLimitMs)
    : parser(new CEsxcliOutputParser()), hostCommandLimitMs(hostCommandLimitMs)
{
}

CInstall::~CInstall()
{
    delete parser;
}

int CInstall::runHostCommand(const QString& program, const QStringList& args, const QString& workDir,
                             const QString& outputFile, bool append, int timeoutMs)
{
    CHostProcess process;
    process.setProgram(program);
    process.setArguments(nonEmpty(args));
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(outputFile.isEmpty() ? QProcess::nullDevice() : outputFile,
                                  append ? QIODevice::Append : QIODevice::Truncate);
    process.start();
    if (!process.waitForStarted(-1))
        return kStatusNotStarted;
    // Where a lock is handed on, this program keeps it while it runs, within the same limit.
    CFileLock::HandedToChildren::programStarted(process.processId(), timeoutMs);
    if (!process.waitForFinished(timeoutMs < 0 ? -1 : timeoutMs))
    {
        const qint64 pid = process.processId();
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        process.kill();
        process.waitForFinished(-1);
        WYN_ERROR(QString("The command (%1) did not finish within %2 ms and was stopped")
                      .arg(commandText(program, args))
                      .arg(timeoutMs));
        return SIGKILL;
    }
    // A program ended by a signal has no exit code: the number the process
    // object reports is the signal's, which the installers' tables would read
    // as one of theirs (1 as "reboot required", 2 as "up to date"). It is
    // reported the way the shell does, above every exit code, so that it maps
    // to a failure.
    if (process.exitStatus() != QProcess::NormalExit)
    {
        WYN_ERROR(QString("The command (%1) was ended by signal %2; it did not complete")
                      .arg(commandText(program, args))
                      .arg(process.exitCode()));
        return kStatusEndedBySignal + process.exitCode();
    }
    return process.exitCode();
}

int CInstall::run(const QString& program, const QStringList& args, const QString& workDir,
                  const QString& outputFile, bool append)
{
    return runHostCommand(program, args, workDir, outputFile, append, hostCommandLimitMs);
}

int CInstall::esxiMajorVersion()
{
    QString name, version;
    if (!CGlobal::getOSDetails(name, version))
        return 0;
    bool ok = false;
    const double major = version.left(3).toDouble(&ok);
    return ok ? int(major) : 0;
}

void CInstall::mapESXiReturnCode(int exitCode, commonExitStatus& status)
{
    switch (exitCode)
    {
    case 0:
        status = StatusSuccess;
        break;
    case 1:
        status = StatusRebootRequired;
        break;
    case 2:
        status = StatusUpToDate;
        break;
    default:
        status = StatusFailure;
        break;
    }
}

int CInstall::deployVMwareComponent(QString downloadFolder, QString fileName, QStringList parameters,
                                    QString& logText, QString& messageId, bool allowNoSigCheck,
                                    const CComponentConfiguration& configuration)
{
    WYN_INFO(QString("Deploying component %1 at location %2 with parameters %3")
                 .arg(fileName, downloadFolder, CLogger::escapeControls(parameters.join(QLatin1Char(' ')))));
    // Only a component the agent verified itself may switch off the host's own check.
    if (!allowNoSigCheck && removeNoSigCheck(parameters))
        WYN_WARN(QString("The option %1 is ignored for the component %2: the host checks its signature")
                     .arg(NoSigCheck, fileName));

    QString bundleName = fileName;
    QString bundleFolder = downloadFolder;
    int result = kNotCarriedOut;
    bool firmwareBundle = false;
    Unpacked unpacked;
    if (!getOfflineBundleZip(bundleName, bundleFolder, &unpacked))
    {
        WYN_ERROR(QString("Failed to get the bundle zip from the component %1 located at %2")
                      .arg(fileName, downloadFolder));
    }
    else
    {
        WYN_INFO(QString("Component bundle identified is %1 at location %2").arg(bundleName, bundleFolder));
        // Only now, with the program chosen from the archive's own entries, may the entry's
        // unsigned file join them; it never stops the installation.
        if (configuration.given() && !writeConfiguration(unpacked, configuration))
            WYN_ERROR(QStringLiteral("Component Configuration file generation failed."));
        const QString kind = bundleName.trimmed();
        firmwareBundle = kind.endsWith(VmwSuffix, Qt::CaseInsensitive);
        const bool executable =
            !firmwareBundle && (kind.endsWith(QLatin1String(".vmexe64"), Qt::CaseInsensitive) ||
                                kind.endsWith(QLatin1String(".vmexe"), Qt::CaseInsensitive));
        int exitCode = 100;
        messageId = UpdateFailed;
        QString consoleText;
        // The agent's own package keeps the host's signature check whatever the item's name says:
        // what the verified bundle carries decides.
        if (!executable && parameters.contains(NoSigCheck) && bundleCarriesAgentPackage(bundleName))
        {
            removeNoSigCheck(parameters);
            WYN_WARN(QString("The option %1 is ignored for the component %2: it carries the agent's own "
                             "package, whose signature the host checks")
                         .arg(NoSigCheck, fileName));
        }
        QStringList refused;
        if (!optionsAllowed(firmwareBundle, executable, parameters, refused))
        {
            // Nothing is installed: the item asked the installer for more than the agent passes.
            const QString why = QString("Component %1 is not installed: its execution parameters hold %2, "
                                        "which its installer does not take from an update item")
                                    .arg(fileName, CInstallerArgs::describe(refused));
            WYN_ERROR(why);
            logText = why;
            messageId = UpdateBadParameter;
            result = kNotCarriedOut;
            removeDownload(downloadFolder, fileName);
            return result;
        }
        int attempts = 0;
        for (attempts = 1; attempts <= 2; ++attempts)
        {
            if (attempts == 2)
                WYN_LOG(CLogger::INFO, QString("Retrying the deployment of %1").arg(bundleName), 7);
            if (firmwareBundle)
                result = deployVmwComponent(bundleFolder, bundleName, parameters, exitCode, messageId);
            else if (executable)
                result = deployVmexeComponent(bundleFolder, bundleName, parameters, exitCode, messageId);
            else
                result = deploySoftwareComponent(bundleFolder, bundleName, parameters, exitCode, messageId,
                                                 consoleText);
            QString scratch = bundleName;
            const bool retry =
                exitCode == 6 || exitCode == 7 || parser->isComponentDowngradeRequired(scratch);
            if (!retry || attempts == 2)
                break;
        }
        WYN_LOG(
            CLogger::INFO,
            QString("Component %1 had been attempted to install %2 time(s)").arg(bundleName).arg(attempts),
            7);
        commonExitStatus status = StatusFailure;
        mapESXiReturnCode(exitCode, status);
        if (firmwareBundle || executable)
            logText = getCompUpdateLog();
        else
            logText = LOG_ENTRY_TAG + QString("\nComponent name : %1\n").arg(bundleName) + consoleText +
                      QString("Return Code : %1").arg(int(status)) + LOG_END_TAG;
        if (CGlobal::gp_logger)
            CGlobal::gp_logger->postEventLog(logText, int(status), bundleName, true, 3, 1);
    }

    removeDownload(downloadFolder, fileName);
    if (firmwareBundle)
    {
        if (CGlobal::removeFolder(FIRMWARE_COMP_DIR))
            WYN_INFO(QStringLiteral("Tovak_Component folder Successfully removed "));
        else
            WYN_ERROR(QString("Failed to remove the folder %1").arg(FIRMWARE_COMP_DIR));
    }
    return result;
}

int CInstall::refuseOptions(const QString& bundleName, const QStringList& refused, QString& messageId)
{
    WYN_ERROR(QString("Component %1 is not installed: the installer does not take %2 from an update item")
                  .arg(bundleName, CInstallerArgs::describe(refused)));
    messageId = UpdateBadParameter;
    return kNotCarriedOut;
}

bool CInstall::optionsAllowed(bool firmwareBundle, bool executable, const QStringList& parameters,
                              QStringList& refused)
{
    QStringList args;
    if (executable)
        return firmwareOptions().build(parameters, args, refused);
    if (!esxcliOptions().build(parameters, args, refused))
    {
        // An option either installer takes is no refusal: the firmware road hands each its own.
        if (!firmwareBundle)
            return false;
        QStringList flasherRefused;
        firmwareOptions().build(refused, args, flasherRefused);
        refused = flasherRefused;
    }
    return refused.isEmpty();
}

bool CInstall::bundleCarriesAgentPackage(const QString& bundleName)
{
    // The bundle check listed the bundle's packages; a table that cannot be read counts as
    // carrying it, so that the host's check is kept whenever it is unknown.
    QList<QPair<QString, QString>> packages;
    const QString checkLog = workFile(unpackedNameOf(bundleName) + QStringLiteral("_validate.log"));
    if (!readPackageTable(checkLog, packages) || packages.isEmpty())
        return true;
    for (const auto& package : packages)
        if (package.first == AgentVibName)
            return true;
    return false;
}

void CInstall::removeDownload(const QString& downloadFolder, const QString& fileName)
{
    // The names as the caller gave them.
    const QString downloaded = inFolder(downloadFolder, fileName);
    if (QFileInfo::exists(downloaded) && !CGlobal::deleteFile(downloaded))
        WYN_ERROR(QString("Failed to remove the file %1").arg(fileName));
    const QString extraction = inFolder(downloadFolder, unpackedNameOf(fileName));
    if (QFileInfo(extraction).isDir() && !CGlobal::removeFolder(extraction))
        WYN_ERROR(QString("Failed to remove the folder %1").arg(extraction));
}

bool CInstall::readPackageTable(const QString& outputFile, QList<QPair<QString, QString>>& packages)
{
    QString text;
    if (!CGlobal::readFromFile(text, outputFile))
        return false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i)
    {
        const QStringList columns = CInstallerArgs::words(lines.at(i).simplified());
        // The first line is the header, a line of dashes may follow it.
        if (i == 0 || columns.size() < 2 || columns.first().startsWith(QLatin1Char('-')))
            continue;
        packages.append(qMakePair(columns.at(0), columns.at(1)));
    }
    return true;
}

CInstall::OnHost CInstall::isInstalledOnHost(QString downloadFolder, QString fileName, QString& detail)
{
    QString bundleName = fileName;
    QString bundleFolder = downloadFolder;
    OnHost answer = OnHost::Unknown;
    if (!getOfflineBundleZip(bundleName, bundleFolder))
    {
        detail = QStringLiteral("no installable bundle was found in it");
    }
    else if (!bundleName.endsWith(QLatin1String("zip"), Qt::CaseInsensitive) ||
             bundleName.trimmed().endsWith(VmwSuffix, Qt::CaseInsensitive))
    {
        // A firmware package is removed again once it has flashed: the host keeps nothing to look at.
        detail =
            QString("%1 is a firmware package, whose installation the host does not show").arg(bundleName);
    }
    else
    {
        const QString base = unpackedNameOf(bundleName);
        const QString carriedLog = workFile(base + QStringLiteral("_contents.log"));
        const QString hostLog = workFile(base + QStringLiteral("_installed.log"));
        QList<QPair<QString, QString>> carried;
        QList<QPair<QString, QString>> present;
        const QString bundlePath = inFolder(bundleFolder, bundleName);
        if (bundlePath.isEmpty() ||
            run(QStringLiteral("esxcli"),
                CInstallerArgs::words(QStringLiteral("software sources vib list -d")) << bundlePath,
                QString(), carriedLog, false) != 0 ||
            !readPackageTable(carriedLog, carried) || carried.isEmpty())
        {
            detail = QString("the packages of %1 cannot be listed").arg(bundleName);
        }
        else if (run(QStringLiteral("esxcli"), CInstallerArgs::words(QStringLiteral("software vib list")),
                     QString(), hostLog, false) != 0 ||
                 !readPackageTable(hostLog, present))
        {
            detail = QStringLiteral("the host's installed packages cannot be listed");
        }
        else
        {
            QStringList found;
            QStringList missing;
            for (const auto& package : carried)
            {
                QString version;
                for (const auto& have : present)
                    if (have.first == package.first)
                        version = have.second;
                if (version == package.second)
                    found << package.first + QLatin1Char(' ') + package.second;
                else
                    missing << QString("%1 %2 (the host has %3)")
                                   .arg(package.first, package.second,
                                        version.isEmpty() ? QStringLiteral("none") : version);
            }
            answer = missing.isEmpty() ? OnHost::Installed : OnHost::NotInstalled;
            detail = missing.isEmpty()
                         ? found.join(QStringLiteral(", "))
                         : QStringLiteral("not installed: ") + missing.join(QStringLiteral(", "));
        }
    }
    removeDownload(downloadFolder, fileName);
    return answer;
}

bool CInstall::getOfflineBundleZip(QString& fileName, QString& folder, Unpacked* unpacked)
{
    QString current = folder;
    QString archive = inFolder(folder, fileName);
    QString sub = unpackedNameOf(fileName);
    QString target = inFolder(folder, sub);
    Unpacked made;
    made.folder = target;
    made.name = sub;
    // Where the current archive's entries lie inside the component's own folder.
    QString prefix;
    for (int level = 1; level < kMaxZipLevels; ++level)
    {
        if (archive.isEmpty() || target.isEmpty())
            return false;
        if (!makeOwnFolder(current, sub, level == 1))
        {
            WYN_ERROR(QString("Failed to create a sub directory %1 inside %2 directory %2")
                          .arg(sub, QDir(current).absolutePath()));
            return false;
        }
        QStringList written;
        if (CGlobal::unzipComponent(archive, target, &written) != 0)
        {
            WYN_ERROR(QString("Failed to unzip the component %1 to directory %2").arg(archive, target));
            return false;
        }
        for (const QString& entry : written)
            made.entries << prefix + entry;
        // The choice is made from what this archive wrote, never from a listing of its folder.
        QString bundle;
        if (CGlobal::getBundleZip(written, bundle, level) != 0)
        {
            WYN_ERROR(QString("Unable find bundle zip file at location[%1]").arg(target));
            return false;
        }
        const QString bundlePath = inFolder(target, bundle);
        if (bundlePath.isEmpty())
            return false;
        if (!bundle.endsWith(QLatin1String("zip")))
        {
            // A firmware executable: it alone becomes runnable by its owner; the folders and its
            // neighbours keep their permissions.
            if (!makeRunnable(target, bundle))
            {
                WYN_ERROR(QString("The firmware program %1 cannot be made executable").arg(bundlePath));
                return false;
            }
            fileName = bundle;
            folder = target;
            if (unpacked)
                *unpacked = made;
            return true;
        }
        const QStringList check = CInstallerArgs::words(validateVIBCommand);
        const QString checkLog = workFile(unpackedNameOf(bundle) + QStringLiteral("_validate.log"));
        WYN_INFO(QString("Running command [%1] to validate the bundle file")
                     .arg(commandText(check.first(), check.mid(1) << bundlePath)));
        if (run(check.first(), check.mid(1) << bundlePath, QString(), checkLog, false) == 0)
        {
            fileName = bundle;
            folder = target;
            if (unpacked)
                *unpacked = made;
            return true;
        }
        WYN_INFO(QString("Zip file [%1] is not a bundle zip file").arg(bundlePath));
        current = target;
        prefix += sub + QLatin1Char('/');
        sub = unpackedNameOf(bundle);
        archive = bundlePath;
        target = inFolder(target, sub);
    }
    WYN_ERROR(
        QString(
            "Component %1 at location %2 has %3 number zip nesting levels, expected zip nesting level is %4")
            .arg(fileName, folder)
            .arg(kMaxZipLevels)
            .arg(kMaxZipLevels - 1));
    return false;
}

bool CInstall::writeConfiguration(const Unpacked& unpacked, const CComponentConfiguration& configuration)
{
    const QString& given = configuration.fileName;
    const auto refuse = [&given](const QString& why)
    {
        WYN_ERROR(QString("Component configuration file name [%1] is refused: %2")
                      .arg(CLogger::escapeControls(given), why));
        return false;
    };
    // The entry is unsigned: its name is a relative name of plain parts, inside the component's
    // own folder, where the installer finds its files.
    const safepath::Joined joined = safepath::joinRelative(QFileInfo(unpacked.folder).absolutePath(), given);
    if (!joined.ok())
        return refuse(joined.reason());
    QStringList parts = given.split(QLatin1Char('/'));
    if (parts.size() < 2 || parts.first() != unpacked.name)
        return refuse(QString("it is not inside the component's own folder %1").arg(unpacked.name));
    parts.removeFirst();
    // Nothing the archive wrote is replaced.
    const QString relative = parts.join(QLatin1Char('/'));
    if (unpacked.entries.contains(relative) || unpacked.entries.contains(relative + QLatin1Char('/')))
        return refuse(QString("the component's own file %1 is never replaced").arg(relative));
    const QString leaf = parts.takeLast();
    safepath::FolderHandle folder(::open(QFile::encodeName(unpacked.folder).constData(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const QString& part : parts)
    {
        if (folder.get() < 0)
            break;
        const QByteArray name = QFile::encodeName(part);
        if (::mkdirat(folder.get(), name.constData(), 0700) != 0 && errno != EEXIST)
            return refuse(QString("its folder %1 cannot be made: %2")
                              .arg(part, QString::fromLocal8Bit(strerror(errno))));
        folder.reset(
            ::openat(folder.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (folder.get() < 0)
        return refuse(
            QString("its folder cannot be opened: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    // Made new and never executable: a name already there (whatever put it there) is not written over.
    const int file = ::openat(folder.get(), QFile::encodeName(leaf).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0)
        return refuse(errno == EEXIST ? QStringLiteral("a file of that name is already there")
                                      : QString::fromLocal8Bit(strerror(errno)));
    const bool whole = writeWhole(file, configuration.content);
    if (::close(file) != 0 || !whole)
    {
        WYN_ERROR(QString("Unable to open component configuration file for edit %1.")
                      .arg(CLogger::escapeControls(joined.path)));
        return false;
    }
    WYN_INFO(QString("Component configuration file %1 written").arg(CLogger::escapeControls(joined.path)));
    return true;
}

int CInstall::deploySoftwareComponent(QString bundleFolder, QString bundleName, QStringList parameters,
                                      int& exitCode, QString& messageId, QString& consoleText)
{
    WYN_INFO(QString("Deploying component %1 at location %2 with parameters %3")
                 .arg(bundleName, bundleFolder, CLogger::escapeControls(parameters.join(QLatin1Char(' ')))));
    WYN_INFO(QString("Component bundle identified is %1 at location %2").arg(bundleName, bundleFolder));
    QStringList given;
    QStringList refused;
    if (!esxcliOptions().build(parameters, given, refused))
        return refuseOptions(bundleName, refused, messageId);
    const QString consoleLog = consoleLogFor(bundleName);
    const int major = esxiMajorVersion();
    QStringList args = major >= 7 ? CInstallerArgs::words(QStringLiteral("software component apply"))
                                  : CInstallerArgs::words(QStringLiteral("software vib install"));
    if (!given.isEmpty())
        WYN_INFO(QString("Setting the passed parameters %1").arg((args + given).join(QLatin1Char(' '))));
    const QString bundlePath = inFolder(bundleFolder, bundleName);
    if (bundlePath.isEmpty())
        return kNotCarriedOut;
    args << given << QStringLiteral("-d") << bundlePath;
    WYN_INFO(QString("Deploying software component (%1) using command (%2)")
                 .arg(bundlePath, commandText(QStringLiteral("esxcli"), args)));
    {
        // An installer that outlives the walk keeps the walk's lock until it ends (known by its
        // pid and start time; what it leaves running keeps nothing).
        const CHostLock::HandedOn byTheInstaller(QueueWalkLock);
        run(QStringLiteral("esxcli"), args, QString(), consoleLog, false);
    }

    QString text;
    if (!CGlobal::readFromFile(text, consoleLog))
    {
        WYN_ERROR(QString("Unable to read from console log file : [%1]").arg(consoleLog));
        return kNotCarriedOut;
    }
    consoleText = text;
    parser->clearResults();
    parser->process(text, CEsxcliOutputParser::EsxcliInstallation);
    parser->getDeployResults(exitCode, messageId);
    if (exitCode == CEsxcliOutputParser::UntrustedSigner)
        return kNotCarriedOut;
    if (exitCode == CEsxcliOutputParser::RebootRequired)
        CGlobal::g_isVmwInstallAllowed = false;
    QString impacted;
    if (parser->isComponentDowngradeRequired(impacted))
    {
        uninstallComponent(impacted, consoleLog, major);
        return kNotCarriedOut;
    }
    return 0;
}

int CInstall::deployVmwComponent(QString bundleFolder, QString bundleName, QStringList parameters,
                                 int& exitCode, QString& messageId)
{
    WYN_INFO(QString("Deploying component %1 at location %2 with parameters %3")
                 .arg(bundleName, bundleFolder, CLogger::escapeControls(parameters.join(QLatin1Char(' ')))));
    WYN_INFO(QString("Component bundle identified is %1 at location %2").arg(bundleName, bundleFolder));
    // The package installation takes the signature switch, the flasher its own fixed options; a word
    // neither takes refuses the component before anything is installed.
    QStringList packageOptions;
    QStringList flash;
    QStringList notForPackage;
    QStringList refused;
    esxcliOptions().build(parameters, packageOptions, notForPackage);
    if (!firmwareOptions().build(notForPackage, flash, refused))
        return refuseOptions(bundleName, refused, messageId);
    if (configureComponentLog(bundleName) != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to configure component log"));
        return kNotCarriedOut;
    }
    const int major = esxiMajorVersion();
    const QString consoleLog = consoleLogFor(bundleName);
    QStringList args = major >= 7 ? CInstallerArgs::words(QStringLiteral("software component apply"))
                                  : CInstallerArgs::words(QStringLiteral("software vib install"));
    if (!packageOptions.isEmpty())
    {
        args << packageOptions;
        WYN_INFO(QStringLiteral("Setting the passed parameters --no-sig-check"));
    }
    const QString bundlePath = inFolder(bundleFolder, bundleName);
    if (bundlePath.isEmpty())
        return kNotCarriedOut;
    args << QStringLiteral("-d") << bundlePath;
    WYN_INFO(QString("Deploying component (%1) using command (%2)")
                 .arg(bundlePath, commandText(QStringLiteral("esxcli"), args)));
    {
        // An installer that outlives the walk keeps the walk's lock until it ends (known by its
        // pid and start time; what it leaves running keeps nothing).
        const CHostLock::HandedOn byTheInstaller(QueueWalkLock);
        run(QStringLiteral("esxcli"), args, QString(), consoleLog, false);
    }

    int result = kNotCarriedOut;
    QString text;
    if (!CGlobal::readFromFile(text, consoleLog))
    {
        WYN_ERROR(QString("Unable to read from console log file : [%1]").arg(consoleLog));
    }
    else
    {
        parser->clearResults();
        parser->process(text, CEsxcliOutputParser::EsxcliInstallation);
        parser->getDeployResults(exitCode, messageId);
        QString impacted;
        if (exitCode != CEsxcliOutputParser::UntrustedSigner &&
            !parser->isComponentDowngradeRequired(impacted))
        {
            const QString firmwareFolder = inFolder(FIRMWARE_COMP_DIR, withoutVmwSuffix(bundleName));
            WYN_INFO(QString("Setting the fw component parameters %1 ").arg(flash.join(QLatin1Char(' '))));
            WYN_INFO(QString("Execute_Component file path %1 and l_command %2 ")
                         .arg(firmwareFolder, commandText(installFwCompCommand, flash)));
            const int status = run(installFwCompCommand, flash, firmwareFolder, consoleLog, true);
            WYN_INFO(QString("Execute_Component executed with return code %1").arg(status));
            parser->clearResults();
            parser->calculateMessageId(status, messageId);
            exitCode = status;
            result = status;
        }
    }
    uninstallComponent(bundleName, consoleLog, major);
    return result;
}

int CInstall::deployVmexeComponent(QString bundleFolder, QString bundleName, QStringList parameters,
                                   int& exitCode, QString& messageId)
{
    WYN_INFO(QString("Deploying component %1 at location %2 ").arg(bundleName, bundleFolder));
    WYN_INFO(QString("Component bundle identified is %1 at location %2").arg(bundleName, bundleFolder));
    // The component's own program, run without a shell: its fixed options stay, each word one
    // argument; the item adds none.
    QStringList args;
    QStringList refused;
    if (!firmwareOptions().build(parameters, args, refused))
        return refuseOptions(bundleName, refused, messageId);
    WYN_INFO(QString("Setting the fw component parameters %1").arg(args.join(QLatin1Char(' '))));
    if (configureComponentLog(bundleName) != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to configure component log"));
        return kNotCarriedOut;
    }
    const QString program = inFolder(bundleFolder, bundleName);
    if (program.isEmpty())
        return kNotCarriedOut;
    const QString outputFile =
        workFile(QString(bundleName).replace(QLatin1Char('.'), QLatin1Char('_')) + QStringLiteral(".log"));
    WYN_INFO(
        QString("Deploying component (%1) using command (%2)").arg(bundleName, commandText(program, args)));
    const int status = run(program, args, bundleFolder, outputFile, false);
    parser->clearResults();
    parser->calculateMessageId(status, messageId);
    exitCode = status;
    QFile output(outputFile);
    if (output.open(QIODevice::WriteOnly | QIODevice::Truncate))
        output.write(getCompUpdateLog().toUtf8());
    return status;
}

void CInstall::uninstallComponent(QString name, QString logFile, int esxiMajor)
{
    QString bare = name;
    if (name.endsWith(VmwSuffix, Qt::CaseInsensitive))
    {
        bare = withoutVmwSuffix(name);
        if (esxiMajor >= 7)
            name = ComponentPrefix + bare;
        else
            name = bare;
    }
    QStringList command = CInstallerArgs::words(esxiMajor >= 7 ? uninstallCompCommand : uninstallVibCommand);
    const QString program = command.takeFirst();
    command << name;
    WYN_INFO(
        QString("Uninstalling component (%1) using command (%2)").arg(bare, commandText(program, command)));
    const int status = run(program, command, QString(), logFile, true);
    if (status != 0)
        WYN_ERROR(QString("Uninstalling component (%1) failed with return code %2 ").arg(bare).arg(status));
}

int CInstall::configureComponentLog(QString name)
{
    Q_UNUSED(name);
    int result = 0;
    if (!QDir().mkpath(VREX_LOG_DIR))
    {
        WYN_ERROR(QString("Unable to create directory path %1.").arg(VREX_LOG_DIR));
        result = 1;
    }
    QFile log(VREX_LOG_FILE);
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
    {
        WYN_ERROR(QString("Unable to open/create file %1.").arg(VREX_LOG_FILE));
        return 1;
    }
    if (log.write(LOG_ENTRY_TAG.toUtf8()) < 0)
        result = 1;
    return result;
}

QString CInstall::getCompUpdateLog()
{
    QString text;
    QFile log(VREX_LOG_FILE);
    if (log.open(QIODevice::ReadOnly))
    {
        const QString whole = QString::fromUtf8(log.readAll());
        const int banner = whole.lastIndexOf(LOG_ENTRY_TAG);
        text = LOG_ENTRY_TAG + (banner < 0 ? whole : whole.mid(banner + LOG_ENTRY_TAG.size()));
    }
    else
    {
        text = NO_LOG_TAG;
    }
    QString cleaned;
    cleaned.reserve(text.size());
    for (const QChar c : text)
    {
        const ushort u = c.unicode();
        const bool dropped = u <= 0x07 || u == 0x0C || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
        if (!dropped)
            cleaned.append(c);
    }
    return cleaned;
}

int CInstall::generateComponentLogFile(QString fileName, QString text)
{
    const int zip = fileName.indexOf(QLatin1String(".zip"));
    const QString base = zip < 0 ? fileName : fileName.left(zip);
    const QString localhost = QDir(workFolder()).filePath(QStringLiteral("localhost"));
    const QString path = QDir(localhost).filePath(base + QStringLiteral(".log"));
    // localhost/ is opened through the work folder's handle (or its checked
    // chain), and the log written through that folder's handle.
    safepath::FolderHandle folder;
    const safepath::Outcome opened = CWorkFolder::isOpen() && CWorkFolder::path() == workFolder()
                                         ? CWorkFolder::openSubfolder(QStringLiteral("localhost"), folder)
                                         : safepath::openCheckedFolder(localhost, true, folder);
    if (!opened || !CAtomicFile::replaceAt(folder.get(), base + QStringLiteral(".log"), text.toUtf8(), 0644))
    {
        WYN_WARN(QString("Not able to open component log file [%1] to write the log").arg(path));
        return 1;
    }
    return 0;
}
