#include "securityutilitylinux.h"
#include "securityutilitylinux_p.h"

#include "atomicfile.h"
#include "baseconstants.h"
#include "builtinkeys.h"
#include "filedigest.h"
#include "global.h"
#include "ownedfolder.h"
#include "safepath.h"
#include "global_p.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace securityutil
{

QString commandText(const QString& program, const QStringList& args)
{
    return args.isEmpty() ? program : program + QLatin1Char(' ') + args.join(QLatin1Char(' '));
}

// Runs a program (no shell) in workDir and waits up to finishMs (-1: no limit) for its end.
CRun runProgram(const QString& workDir, const QString& program, const QStringList& args, bool mergeErrors,
                int finishMs, const QByteArray& input, bool withInput)
{
    CRun run;
    QProcess p;
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.setProcessChannelMode(mergeErrors ? QProcess::MergedChannels : QProcess::SeparateChannels);
    if (!withInput)
        p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForStarted(kStartTimeoutMs))
    {
        p.kill();
        p.waitForFinished(1000);
        return run;
    }
    run.started = true;
    if (withInput)
    {
        p.write(input);
        p.closeWriteChannel();
    }
    if (!p.waitForFinished(finishMs))
    {
        p.kill();
        p.waitForFinished(5000);
        run.out = p.readAllStandardOutput();
        return run;
    }
    run.finished = true;
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = p.readAllStandardOutput();
    return run;
}

// A query: errors merged into the output, limited in time, output as simplified text.
bool runQuery(const QString& program, const QStringList& args, QString& output, int* exitCode)
{
    const QString command = commandText(program, args);
    WYN_DEBUG(QString("command : [%1]").arg(command));
    const CRun run = runProgram(QString(), program, args, true, kQueryTimeoutMs);
    if (!run.started)
    {
        WYN_ERROR(QString("Process start failed with command : %1").arg(command));
        return false;
    }
    if (!run.finished)
    {
        WYN_ERROR(QString("RPM query [%1] timed out").arg(command));
        return false;
    }
    QByteArray bytes = run.out;
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    output = QString::fromUtf8(bytes).simplified();
    if (exitCode)
        *exitCode = run.exitCode;
    return true;
}

// Files of a folder whose names match one of the patterns (letter case ignored), sorted by name
// with letter case ignored. Folders and hidden files are left out.
QStringList listFiles(const QString& folder, const QStringList& patterns)
{
    QDir dir(folder);
    dir.setFilter(QDir::Files);
    dir.setNameFilters(patterns);
    dir.setSorting(QDir::Name | QDir::IgnoreCase);
    return dir.entryList();
}

bool matchesAny(const QString& name, const QStringList& patterns)
{
    for (const QString& pattern : patterns)
    {
        const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(pattern),
                                    QRegularExpression::CaseInsensitiveOption);
        if (re.match(name).hasMatch())
            return true;
    }
    return false;
}

QString joinPath(const QString& folder, const QString& name)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

// Replaces whatever the folder holds under `name` (a file or link put there by the bundle) by the
// built-in resource of that name.
bool copyBuiltIn(const QString& name, const QString& destination)
{
    // Written whole and flushed before its name appears (renamed over a file
    // or link the bundle put there). Resources are copied read-only; the
    // folder's owner may replace them later. When the copy fails, nothing of
    // the bundle's own stays under that name.
    QFile resource(RESOURCE_ROOT + name);
    if (resource.open(QIODevice::ReadOnly) && CAtomicFile::replace(destination, resource.readAll(), 0644))
        return true;
    QFile::remove(destination);
    return false;
}

bool readWhole(const QString& path, QString& text)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    text = QString::fromUtf8(f.readAll());
    return true;
}

} // namespace securityutil

using namespace securityutil;

namespace
{

// Files of the staging folder that are no components: the engine's own files (verified by
// verifyCVNTARQFiles), its data and message files, the bundle's baseline files, and the copies this
// class puts there. Every other file that is no ".rpm", ".scexe" or ".zip" is of unknown type.
const char* const kNonComponentNames[] = {"gatherlogs.sh",       "cvnoncfg",
                                          "libcvnoncfg64.so",    "cvntarq_bin_x64",
                                          "tarq_bin_x64",        "cvntarq_service_x64",
                                          "tarq_service_x64",    "cvntarq_drop_table_x64",
                                          "tarq_drop_table_x64", "cvntarq_migration_x64",
                                          "tarq_migration_x64",  "stageinputfile.txt",
                                          "deployinputfile.txt", "verifyinputfile.txt",
                                          "NEWNIMO5.pem",        "NIMO5.rsa",
                                          "outfile.txt"};
const char* const kNonComponentPatterns[] = {"*tarq*_b*.txt", "*.hash", "*.compsig",
                                             "*.xml",         "*.json", "*.sha512"};

QString keyFileName(int index)
{
    return QString::fromLatin1(kBuiltInKeyIds[index]).toUpper() + QStringLiteral(".pub");
}

QString gpgKeyFilePath()
{
    return WYN_INSTALL_PATH + GPG_KEY_FILE;
}

// The lines of an "rpm -qa" listing that are rpm's own entry for the key with
// this id: "gpg-pubkey-<id>-<release>", the id in lower case. A package whose
// name merely holds the id is no key.
QStringList keyPackagesOf(const QByteArray& listing, const QString& keyId)
{
    const QRegularExpression entry(QStringLiteral("^") + QRegularExpression::escape(GPG_GPGKEY) +
                                   QLatin1Char('-') + QRegularExpression::escape(keyId.toLower()) +
                                   QStringLiteral("-[0-9a-f]+$"));
    QStringList kept;
    for (const QString& line : QString::fromUtf8(listing).split(QLatin1Char('\n')))
    {
        const QString name = line.trimmed();
        if (!keyId.isEmpty() && entry.match(name).hasMatch())
            kept << name;
    }
    return kept;
}

} // namespace

CSecurityUtilityLinux::CSecurityUtilityLinux()
{
    // The built-in keys and manifests live in the agent's static library; this keeps them linked in.
    Q_INIT_RESOURCE(sign);
}

CSecurityUtilityLinux::~CSecurityUtilityLinux() {}

// ------------------------------------------------------------------ components

int CSecurityUtilityLinux::verifyComponents(QString folder)
{
    const QStringList scexes = listFiles(folder, QStringList() << QStringLiteral("*.scexe"));
    stagingDirectory = folder;
    if (!copyBuiltIn(UNSIGNED_MANIFEST, joinPath(folder, UNSIGNED_MANIFEST)))
        WYN_ERROR(
            QString(
                "The SHA512 file=[%1] could not be copied to the stagingDirectory=[%2]. Verification will "
                "fail.")
                .arg(UNSIGNED_MANIFEST, folder));

    // A file that is neither a component nor one of the engine's or the bundle's own files would go
    // to the engine unchecked.
    QStringList nonComponentPatterns;
    for (const char* pattern : kNonComponentPatterns)
        nonComponentPatterns << QString::fromLatin1(pattern);
    QStringList unknown;
    QDir dir(folder);
    for (const QString& name :
         dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name | QDir::IgnoreCase))
    {
        bool known = matchesAny(name, QStringList() << QStringLiteral("*.rpm") << QStringLiteral("*.scexe")
                                                    << QStringLiteral("*.zip")) ||
                     matchesAny(name, nonComponentPatterns);
        for (const char* fixed : kNonComponentNames)
            known = known || name == QLatin1String(fixed);
        // The agent's own mark of the folder.
        known = known || name == QLatin1String(safepath::OwnerMarkName);
        if (!known)
            unknown << name;
    }
    if (!unknown.isEmpty())
    {
        WYN_ERROR(QString("The components of unknown type [%1] cannot be verified. Verification failed.")
                      .arg(unknown.join(QStringLiteral("##"))));
        return 1;
    }

    // Archives carry no signature of their own either; the manifest lists them with the ".scexe" files.
    const QStringList unsignedFiles = scexes + listFiles(folder, QStringList() << QStringLiteral("*.zip"));
    if (!unsignedFiles.isEmpty() && verifyUnsignedComponents(unsignedFiles) == 1)
    {
        WYN_ERROR(QStringLiteral("SHA512SUM verification of SCEXEs has failed."));
        return 1;
    }
    WYN_INFO(
        QStringLiteral("SHA512SUM verification of SCEXEs has succeeded. Proceeding to RPM verification."));
    if (verifySignedRPMComponents() == 1)
    {
        WYN_ERROR(QStringLiteral("Checksig verification of RPMs has failed."));
        return 1;
    }
    WYN_INFO(QStringLiteral("Checksig verification of RPMs has succeeded."));
    return 0;
}

int CSecurityUtilityLinux::verifyUnsignedComponents(QStringList components)
{
    const CRun run = runProgram(stagingDirectory, SHA512SUM_PROGRAM,
                                QStringList() << SHA512SUM_CHECK << UNSIGNED_MANIFEST, true, -1);
    if (!run.started)
    {
        WYN_ERROR(QStringLiteral("RPM verification failed to run. Staging will not proceed."));
        return 1;
    }
    const QStringList lines = QString::fromUtf8(run.out).split(QLatin1Char('\n'));
    int i = 0;
    while (i < components.size())
    {
        const QString component = components.at(i);
        const QString prefix = component + QLatin1Char(':');
        bool listed = false;
        bool passed = false;
        for (const QString& line : lines)
        {
            if (!line.startsWith(prefix))
                continue;
            listed = true;
            if (line.mid(prefix.size()).trimmed().startsWith(QStringLiteral("OK"), Qt::CaseInsensitive))
                passed = true;
        }
        if (!listed)
            WYN_ERROR(QString("The component [%1] was not found in the RPM checksig command output.")
                          .arg(component));
        if (passed)
        {
            WYN_INFO(QString("The verification of the component=[%1] succeeded. It has been removed from "
                             "componentList.")
                         .arg(component));
            components.removeAll(component);
            continue; // the entry that followed it is now at i
        }
        ++i;
    }
    if (components.isEmpty())
    {
        WYN_INFO(QStringLiteral("The verification of the entire component list has succeeded."));
        return 0;
    }
    WYN_ERROR(QString("The verification failed. The components not verified are=[%1].")
                  .arg(components.join(QStringLiteral("##"))));
    return 1;
}

namespace
{
// The "Signature" line of rpm's package information ("-qpi") for many packages in one rpm run. The
// query prints that line alone, none of a package's free text, one line per package in the order
// given, so the lines map onto the packages only when there are as many as packages. A line is kept
// only when it names a key; a package without one is left to its own "-qpi" query.
QHash<QString, QString> headerSignatures(const QString& workDir, const QStringList& paths)
{
    QHash<QString, QString> found;
    if (paths.isEmpty())
        return found;
    const QString format = QStringLiteral(
        "Signature   : %|DSAHEADER?{%{DSAHEADER:pgpsig}}:{%|RSAHEADER?{%{RSAHEADER:pgpsig}}:{%|SIGGPG?{%{"
        "SIGGPG:pgpsig}}:{%|SIGPGP?{%{SIGPGP:pgpsig}}:{(none)}|}|}|}|\\n");
    const CRun run = runProgram(
        workDir, RPM_COMMAND,
        QStringList() << QStringLiteral("-qp") << QStringLiteral("--qf") << format << paths, false, -1);
    if (!run.started || !run.finished || run.exitCode != 0)
        return found;
    QStringList lines = QString::fromUtf8(run.out).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() != paths.size())
        return found;
    for (int i = 0; i < paths.size(); ++i)
        if (lines.at(i).startsWith(QStringLiteral("Signature   : ")) &&
            lines.at(i).contains(QStringLiteral("key ID"), Qt::CaseInsensitive))
            found.insert(paths.at(i), lines.at(i) + QLatin1Char('\n'));
    return found;
}
} // namespace

int CSecurityUtilityLinux::verifySignedRPMComponents()
{
    QStringList unverified = listFiles(stagingDirectory, QStringList() << QStringLiteral("*.rpm"));
    const QString keys = joinPath(stagingDirectory, QStringLiteral("keys"));
    QDir().mkpath(keys);
    if (QFileInfo(keys).isDir())
        WYN_INFO(QString("The Keys path is created. Public Keys will be stored at [%1]").arg(keys));
    if (importKnownComponentKeys() == 1)
        WYN_ERROR(QStringLiteral("The import of the public keys has failed."));
    else
        WYN_INFO(QStringLiteral("The import of the public keys is successful."));
    if (unverified.isEmpty())
        return 0;

    QStringList args;
    args << CHECKSIG;
    for (const QString& name : unverified)
        args << QDir(stagingDirectory).absoluteFilePath(name);
    const CRun run = runProgram(stagingDirectory, RPM_COMMAND, args, false, -1);
    if (!run.started)
    {
        WYN_ERROR(QStringLiteral("RPM Checksig verification failed to run. Staging will not proceed."));
    }
    else
    {
        // The extension counts in any letter case.
        const QRegularExpression passed(
            QString(RPM_CHECKSIG_REGEX).replace(QStringLiteral("\\.rpm"), QStringLiteral("\\.[rR][pP][mM]")));
        QStringList passedNames;
        for (const QString& line : QString::fromUtf8(run.out).split(QLatin1Char('\n')))
        {
            const QRegularExpressionMatch m = passed.match(line);
            if (m.hasMatch())
                passedNames << m.captured(1).section(QLatin1Char('/'), -1);
        }
        QStringList passedPaths;
        for (const QString& name : passedNames)
            passedPaths << QDir(stagingDirectory).absoluteFilePath(name);
        folderSignatures = headerSignatures(stagingDirectory, passedPaths);
        inFolderCheck = true;
        for (const QString& name : passedNames)
        {
            WYN_INFO(
                QString("Checksig verification of %1 has been completed successfully. Proceeding to Signer "
                        "verification.")
                    .arg(name));
            // The signer is read from the very file whose signature was checked.
            if (checkSigner(QDir(stagingDirectory).absoluteFilePath(name)) != 0)
                WYN_WARN(QString("Signer could not be verified for %1").arg(name));
            else
                unverified.removeAll(name);
        }
        inFolderCheck = false;
        folderSignatures.clear();
        haveInstalledPackages = false;
        installedPackageList.clear();
    }
    if (!unverified.isEmpty())
    {
        WYN_INFO(
            QString("%1 components could not be verified through signature; verifying them using checksum")
                .arg(unverified.size()));
        return verifyUnsignedComponents(unverified);
    }
    return 0;
}

int CSecurityUtilityLinux::checkSigner(QString package)
{
    const QString path = QDir(stagingDirectory).absoluteFilePath(package);
    const QStringList queryArgs = QStringList() << QPI << path;
    QString signature;
    if (inFolderCheck && folderSignatures.contains(path))
        signature = folderSignatures.value(path);
    else
    {
        const CRun info = runProgram(stagingDirectory, RPM_COMMAND, queryArgs, false, -1);
        if (!info.started)
        {
            WYN_ERROR(QStringLiteral("RPM verification failed to run. Staging will not proceed."));
            return 1;
        }
        // Only the header's own "Signature" line counts: the summary and description that follow are
        // the package's free text and could name any key.
        for (const QString& line : QString::fromUtf8(info.out).split(QLatin1Char('\n')))
        {
            if (line.startsWith(QStringLiteral("Description"), Qt::CaseInsensitive))
                break;
            if (line.startsWith(QStringLiteral("Signature"), Qt::CaseInsensitive) &&
                line.contains(QStringLiteral("signature"), Qt::CaseInsensitive))
                signature += line + QLatin1Char('\n');
        }
    }
    if (signature.isEmpty())
    {
        WYN_ERROR(
            QString("The command=[%1] did not run properly. The signer verification for component [%2] might "
                    "fail.")
                .arg(commandText(RPM_COMMAND, queryArgs), package));
        return 1;
    }
    if (!signature.contains(QStringLiteral("key ID"), Qt::CaseInsensitive))
        return 1;
    const QString keyId = signature.mid(signature.lastIndexOf(QLatin1Char(' ')) + 1).trimmed().right(8);
    if (keyId.isEmpty())
    {
        WYN_ERROR(
            QString("Unable to determine Signer Information for component [%1]. Could not parse KEY ID.")
                .arg(package));
        return 1;
    }
    QByteArray all;
    if (!installedPackages(all))
    {
        WYN_ERROR(QStringLiteral("RPM Signer verification failed to run. Staging will not proceed."));
        return 1;
    }
    const QStringList kept = keyPackagesOf(all, keyId);
    if (kept.isEmpty())
    {
        WYN_ERROR(
            QString(
                "The command [%1] did not run correctly. The signer verification for component [%2] might "
                "fail.")
                .arg(commandText(RPM_COMMAND, QStringList() << QA), package));
        return 1;
    }
    const QString installed = kept.join(QLatin1Char(' ')).trimmed();
    if (installed.isEmpty())
    {
        WYN_ERROR(QString("Unable to determine Signer Information for component [%1].").arg(package));
        return 1;
    }
    const QStringList trusted = readGPGKeyFile();
    if (trusted.isEmpty())
    {
        WYN_ERROR(QString("GPG key imported list was empty. Verification failed for [%1]").arg(package));
        return 1;
    }
    if (trusted.contains(installed))
    {
        WYN_INFO(QString("Signer information for the component=[%1] verified.").arg(package));
        return 0;
    }
    WYN_ERROR(
        QString("Signer information for the component=[%1] not available in the list of verified CVN public "
                "keys. Verification failed.")
            .arg(package));
    return 1;
}

bool CSecurityUtilityLinux::installedPackages(QByteArray& list)
{
    if (inFolderCheck && haveInstalledPackages)
    {
        list = installedPackageList;
        return true;
    }
    const CRun all = runProgram(stagingDirectory, RPM_COMMAND, QStringList() << QA, false, -1);
    if (!all.started)
        return false;
    list = all.out;
    if (inFolderCheck)
    {
        installedPackageList = all.out;
        haveInstalledPackages = true;
    }
    return true;
}

int CSecurityUtilityLinux::verifyComponent(QString packagePath)
{
    // The maker's keys must be in the database for rpm to check their signatures.
    importKnownComponentKeys();
    QString output;
    if (!runQuery(RPM_COMMAND, QStringList() << CHECKSIG << packagePath, output))
        return 1;
    WYN_DEBUG(QString("rpm query output : [%1]").arg(output));
    // The whole output, from its first to its last character (it holds no line break).
    const QRegularExpression passed(RPM_CHECKSIG_REGEX);
    if (!passed.match(output).hasMatch())
    {
        WYN_ERROR(QString("RPM Checksig verification failed for rpm : [%1] with output [%2]")
                      .arg(packagePath, output));
        return 1;
    }
    // Intact digests alone say nothing of who made the package: the agent's own update must carry a
    // signature by a trusted key.
    if (checkSigner(QFileInfo(packagePath).absoluteFilePath()) != 0)
    {
        WYN_ERROR(QString("RPM [%1] is not signed by a trusted key. Verification failed.").arg(packagePath));
        return 1;
    }
    return 0;
}

int CSecurityUtilityLinux::checkComponentForKnownKey(QString packagePath)
{
    WYN_DEBUG(QStringLiteral("Checking the component for known key"));
    QString output;
    if (!runQuery(RPM_COMMAND, QStringList() << QPI << packagePath, output))
        return 1;
    // The description is the package's free text; only the header before it names the signer.
    const int description = output.indexOf(QStringLiteral(" Description :"));
    const QString header = description < 0 ? output : output.left(description);
    for (int i = 0; i < kBuiltInKeyCount; ++i)
    {
        const QRegularExpression known(QStringLiteral("Key ID [A-Za-z0-9]{8}") +
                                       QRegularExpression::escape(QString::fromLatin1(kBuiltInKeyIds[i])));
        if (known.match(header).hasMatch())
            return 0;
    }
    WYN_ERROR(QString("RPM %1 key is unknown, rpm query output is [%2]").arg(packagePath, output));
    return 1;
}

// ------------------------------------------------------------------ trusted signing keys

int CSecurityUtilityLinux::importKnownComponentKeys()
{
    WYN_DEBUG(QStringLiteral("Import the known keys"));
    const QStringList queryArgs = QStringList() << Q << GPG_GPGKEY;
    QString output;
    if (!runQuery(RPM_COMMAND, queryArgs, output))
        return 1;
    WYN_DEBUG(QString("command : [%1] output : [%2]").arg(commandText(RPM_COMMAND, queryArgs), output));
    QStringList missing;
    for (int i = 0; i < kBuiltInKeyCount; ++i)
    {
        const QRegularExpression installed(
            GPG_GPGKEY + QLatin1Char('-') +
            QRegularExpression::escape(QString::fromLatin1(kBuiltInKeyIds[i])) +
            QStringLiteral("-[A-Za-z0-9]{8}"));
        if (!installed.match(output).hasMatch())
            missing << keyFileName(i);
    }
    if (missing.isEmpty())
    {
        WYN_INFO(QStringLiteral("All needed Keys are installed on the system, import not required."));
        return 0;
    }
    WYN_INFO(QString("Keys [%1] are not installed on the system, will be imported.").arg(missing.join(", ")));

    const QString tmp = CGlobal::g_tmpDir.absolutePath();
    QStringList copies;
    int result = 0;
    for (const QString& name : missing)
    {
        const QString source = RESOURCE_ROOT + name;
        const QString destination = joinPath(tmp, name);
        if (!QFile::copy(source, destination))
        {
            WYN_ERROR(QString("Unable to copy source file [%1] to destnation [%2]").arg(source, destination));
            result = 1;
            break;
        }
        copies << destination;
        WYN_DEBUG(QString("Copied source file [%1] to destnation [%2]").arg(source, destination));
    }
    if (result == 0)
    {
        const QStringList importArgs = QStringList() << IMPORT_OPTION << copies;
        int exitCode = -1;
        if (!runQuery(RPM_COMMAND, importArgs, output, &exitCode))
        {
            result = 1;
        }
        else if (exitCode != 0)
        {
            WYN_ERROR(QString("command : [%1] failed with output : [%2]")
                          .arg(commandText(RPM_COMMAND, importArgs), output));
            result = 1;
        }
    }
    for (const QString& copy : copies)
        QFile::remove(copy);
    return result;
}

QStringList CSecurityUtilityLinux::readGPGKeyFile()
{
    QString text;
    if (!CGlobal::readFromFile(text, gpgKeyFilePath()))
    {
        WYN_INFO(QString("Reading Contents from GPG file:%1 failed").arg(GPG_KEY_FILE));
        return QStringList();
    }
    QStringList list = text.split(QLatin1Char(';'), Qt::KeepEmptyParts);
    for (int i = 0; i < kBuiltInKeyCount; ++i)
    {
        const QString entry = QString::fromLatin1(kBuiltInKeyEntries[i]);
        if (!list.contains(entry))
        {
            list << entry;
            (void)writeToGPGKeyFile(entry);
        }
    }
    return list;
}

bool CSecurityUtilityLinux::writeToGPGKeyFile(QString entry)
{
    const QByteArray path = QFile::encodeName(gpgKeyFilePath());
    const bool existed = ::access(path.constData(), F_OK) == 0;
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // One write per entry, so that appends of two processes never interleave.
    // The entry is on disk before the key counts as trusted, and so is the
    // list's name when this append made the file.
    const QByteArray bytes = (entry + QLatin1Char(';')).toLatin1();
    ssize_t written;
    do
        written = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    while (written < 0 && errno == EINTR);
    const bool synced = written == bytes.size() && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed)
        return false;
    return existed || CAtomicFile::syncFolder(
                          QFile::encodeName(QFileInfo(gpgKeyFilePath()).absolutePath()).toStdString());
}

int CSecurityUtilityLinux::importPublicKeys(QString keyFolder, bool)
{
    // The programs run in the key folder; this process's working folder stays as it is.
    return performImportKeysOperation(keyFolder);
}

QString CSecurityUtilityLinux::installedKeyName(const QString& keyId, const QString& startFailure,
                                                bool& started)
{
    const CRun all = runProgram(QString(), RPM_COMMAND, QStringList() << QA, false, -1);
    started = all.started;
    if (!all.started)
    {
        WYN_ERROR(startFailure);
        return QString();
    }
    const QStringList kept = keyPackagesOf(all.out, keyId);
    if (kept.isEmpty())
        WYN_ERROR(QString("The command [%1] did not run correctly.")
                      .arg(commandText(RPM_COMMAND, QStringList() << QA)));
    return kept.join(QLatin1Char(' ')).trimmed();
}

int CSecurityUtilityLinux::performImportKeysOperation(QString keyFolder)
{
    m_keysNotTrusted.clear();
    // Full paths throughout, so that no file name of the folder is taken for an option.
    const QString folder = QDir(keyFolder).absolutePath();
    const QStringList archives = listFiles(folder, QStringList() << QStringLiteral("*.gz"));
    for (const QString& archive : archives)
    {
        const CRun run =
            runProgram(folder, TAR_COMMAND,
                       QStringList() << TAR_OPTIONS << joinPath(folder, archive) << TOUCH_OPTIONS, false, -1);
        if (!run.finished || run.exitCode != 0)
            WYN_ERROR(QStringLiteral("Failed to open the TAR file to access the public keys. Verification of "
                                     "components might fail."));
        else
            WYN_INFO(QString("Successfully unzipped the %1 file").arg(archive));
    }
    if (archives.isEmpty())
        WYN_INFO(QStringLiteral(
            "No collection of public keys found. Trying to update all individual keys available "
            "in the location."));

    QStringList keys = listFiles(folder, QStringList() << QStringLiteral("*.pub"));
    if (keys.isEmpty())
    {
        WYN_WARN(QStringLiteral("No Keys to import. Verification of components might have a problem."));
        return 1;
    }
    auto keyIdOf = [](const QString& name)
    { return QString(name).remove(QStringLiteral(".pub"), Qt::CaseInsensitive).toLower(); };

    const QStringList trusted = readGPGKeyFile();
    if (!trusted.isEmpty())
    {
        QStringList left;
        for (const QString& key : keys)
        {
            bool started = false;
            const QString installed = installedKeyName(
                keyIdOf(key), QStringLiteral("RPM QA command didnt produce any output."), started);
            if (!installed.isEmpty() && trusted.contains(installed))
                WYN_INFO(QString("Removed the key=[%1] from the list").arg(key));
            else
                left << key;
        }
        keys = left;
    }
    if (keys.isEmpty())
    {
        WYN_WARN(QStringLiteral("Found no new keys to import from the input set of public keys"));
        return 0;
    }
    // A key is imported only once it is in the trusted-key list: staging trusts
    // nothing else, so a key that rpm took but the list did not is a failure.
    for (const QString& key : keys)
    {
        const CRun run = runProgram(folder, RPM_COMMAND,
                                    QStringList() << IMPORT_OPTION << joinPath(folder, key), false, -1);
        if (!run.finished || run.exitCode != 0)
        {
            WYN_WARN(
                QString(
                    "Failed to import the public key=[%1]. Verification of components might have a problem.")
                    .arg(key));
            m_keysNotTrusted << key;
            continue;
        }
        WYN_INFO(
            QString(
                "Import of public key=[%1] has succeeded. Can proceed onto RPM verification using updated "
                "public keys.")
                .arg(key));
        bool started = false;
        const QString installed = installedKeyName(
            keyIdOf(key), QStringLiteral("RPM Signer verification failed to run. Staging will not proceed."),
            started);
        if (installed.isEmpty())
        {
            WYN_ERROR(
                QString("The public key=[%1] is not in rpm's key list under its name; it was not added to "
                        "the trusted keys")
                    .arg(key));
            m_keysNotTrusted << key;
            continue;
        }
        if (writeToGPGKeyFile(installed))
        {
            WYN_INFO(QString("Successfully written key=[%1] into GPG key file").arg(installed));
        }
        else
        {
            WYN_WARN(QString("Failed to write the key=[%1] into GPG key file").arg(installed));
            m_keysNotTrusted << key;
        }
    }
    return m_keysNotTrusted.isEmpty() ? 0 : 1;
}
