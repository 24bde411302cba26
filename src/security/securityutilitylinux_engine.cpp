// CSecurityUtilityLinux: the deployment engine's files, checked against its
// signed hash lists and the built-in manifests before any of them runs.
#include "securityutilitylinux.h"
#include "securityutilitylinux_p.h"

#include "filedigest.h"
#include "global.h"
#include "global_p.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

using namespace securityutil;

// ------------------------------------------------------------------ deployment engine files

int CSecurityUtilityLinux::verifyCVNTARQFiles(QString folder)
{
    // The list the folder holds selects the check, with the aggregate list tried first. The result
    // of the selected check is final, so a failure there does not fall back to the next kind. Only
    // a folder with neither list is checked by version against the built-in manifests.
    if (QFileInfo(joinPath(folder, AGGR_HASH)).isFile())
        return verifyTARQUsingAggrHash(folder);
    if (QFileInfo(joinPath(folder, OVERALL_HASH)).isFile())
        return verifyTARQUsingHash(folder);
    // determineCvntarqVersion() and performSHA512SUMValidation() take the folder from this member,
    // not from an argument, so it must be set before either runs.
    stagingDirectory = folder;
    const QStringList versions =
        determineCvntarqVersion(listFiles(folder, QStringList() << BUILD_FILE_PATTERN));
    if (versions.isEmpty())
    {
        WYN_ERROR(
            QString("The CVNTARQ version cannot be determined at stagingDirectory=[%1]. Staging will fail.")
                .arg(folder));
        return 1;
    }
    return checkCVNTARQSignature(versions);
}

// Gives 0 only when the list's signature verifies and each name in NEWER_ENGINE_FILES matches its
// entry; the first failure ends the check with 1. Other files in the folder are not looked at.
int CSecurityUtilityLinux::verifyTARQUsingAggrHash(QString folder)
{
    const QString key = joinPath(folder, NEW_KEY);
    copyBuiltIn(NEW_KEY, key); // a failed copy leaves no key, so the signature check fails
    // The list supplies the expected digests, so its signature has to hold before any of them is
    // compared.
    if (!CGlobal::verifyHashSignature(joinPath(folder, AGGR_HASH), joinPath(folder, AGGR_SIG), key, true))
        return 1;
    QString hashText;
    if (!readWhole(joinPath(folder, AGGR_HASH), hashText))
    {
        WYN_ERROR(QString("Unable to read the file %1").arg(AGGR_HASH));
        return 1;
    }
    for (const QString& path : NEWER_ENGINE_FILES.split(QLatin1Char(' ')))
    {
        // The digest sha512sum would print, computed here: one program run per engine file costs more
        // than reading the file.
        const QString computed = QString::fromLatin1(CFileDigest::sha512Hex(joinPath(folder, path)));
        if (computed.isEmpty())
        {
            WYN_ERROR(QString("Unable to generate sha512sum hash for %1").arg(path));
            return 1;
        }
        const QString recorded = getChecksum(hashText, path);
        // A file with no entry in the list has an empty recorded digest and fails like a mismatch.
        // Hexadecimal digits mean the same in either letter case, so case is ignored.
        if (computed.isEmpty() || recorded.isEmpty() || computed.compare(recorded, Qt::CaseInsensitive) != 0)
        {
            WYN_ERROR(QString("Verification failed for %1").arg(path));
            WYN_INFO(QString("Command output=%1").arg(computed));
            WYN_INFO(QString("Checksum available in agg hash=%1").arg(recorded));
            return 1;
        }
        WYN_INFO(QString("Verification of %1 has succeeded").arg(path));
    }
    return 0;
}

// The line "ab12  x64/cvnoncfg" and the path "x64/cvnoncfg" give "ab12", the text before the first
// blank. The first line that contains the path anywhere is used, so line order matters if one path
// is part of another. An empty result means no entry was found.
QString CSecurityUtilityLinux::getChecksum(QString const& hashText, QString const& path)
{
    if (hashText.isEmpty() || path.isEmpty())
        return QString();
    for (const QString& line : hashText.split(QLatin1Char('\n')))
    {
        if (line.contains(path, Qt::CaseInsensitive))
        {
            const int blank = line.indexOf(QLatin1Char(' '));
            return blank < 0 ? line : line.left(blank);
        }
    }
    return QString();
}

int CSecurityUtilityLinux::verifyTARQUsingHash(QString folder)
{
    QStringList versions;
    // The layout number settles the key, the engine file names and the last argument of the
    // signature check together; a change to one has to fit the other two.
    const bool newer = CGlobal::readTARQVersion(folder, versions) == NEWER_LAYOUT;
    const QString keyName = newer ? NEW_KEY : OLD_KEY;
    const QString key = joinPath(folder, keyName);
    copyBuiltIn(keyName, key); // a failed copy leaves no key, so the signature check fails
    if (!CGlobal::verifyHashSignature(joinPath(folder, OVERALL_HASH), joinPath(folder, OVERALL_SIG), key,
                                      newer))
        return 1;

    const QStringList files = (newer ? NEWER_ENGINE_FILES : OLDER_ENGINE_FILES).split(QLatin1Char(' '));
    // A file that sha512sum cannot read is missing from the lines, so the overall digest differs.
    const CRun lines = runProgram(folder, SHA512SUM_PROGRAM, files, false, -1);
    CRun overall;
    // The second run digests the first run's output from standard input, giving one digest for all
    // the files. Those lines include the file names, so the order and relative form of the names
    // affect it. If the first run did not start, overall keeps finished at false and the test
    // below fails.
    if (lines.started)
        overall = runProgram(folder, SHA512SUM_PROGRAM, QStringList(), false, -1, lines.out, true);
    // Written by replacing, so a link of that name in the folder is never followed.
    if (!lines.started || !overall.finished || overall.exitCode != 0 ||
        !wynglobal::writeFileAtomically(joinPath(folder, COMPUTED_HASH), overall.out))
    {
        WYN_ERROR(QStringLiteral("Unable to generate wyn-tarq.hash"));
        return 1;
    }
    QString computed, carried;
    if (!readWhole(joinPath(folder, COMPUTED_HASH), computed))
    {
        WYN_ERROR(QString("Unable to read hash from %1").arg(COMPUTED_HASH));
        return 1;
    }
    if (!readWhole(joinPath(folder, OVERALL_HASH), carried))
    {
        WYN_ERROR(QString("Unable to read hash from %1").arg(OVERALL_HASH));
        return 1;
    }
    // Only white space at the ends is dropped. The "-" that sha512sum prints after a digest of
    // standard input takes part in the comparison, and so does letter case.
    if (computed.trimmed() == carried.trimmed())
    {
        WYN_INFO(QStringLiteral("Verification of tarq hash has succeeded"));
        return 0;
    }
    WYN_ERROR(QStringLiteral(
        "Hash strings of TARQ files in XPK did not match with the hash strings carried by WYN"));
    return 1;
}

// "cvntarq76_b12.txt" is cut at the first underscore to "cvntarq76" and split at "tarq", which
// gives "76". "tarq_b12.txt" gives an empty version, which performSHA512SUMValidation() rejects.
QStringList CSecurityUtilityLinux::determineCvntarqVersion(QStringList names)
{
    QStringList versions;
    for (const QString& name : names)
    {
        if (!name.contains(QLatin1Char('_')))
        {
            WYN_ERROR(
                QString("The CVNTARQ build filename is not correctly formatted at stagingDirectory=[%1]. "
                        "Staging will fail.")
                    .arg(stagingDirectory));
            continue;
        }
        const QStringList pieces = name.section(QLatin1Char('_'), 0, 0).split(TARQ, Qt::KeepEmptyParts);
        if (pieces.size() >= 2)
            versions << pieces.at(1);
    }
    return versions;
}

// Versions are tried in the given order until one verifies; an empty list gives 1.
int CSecurityUtilityLinux::checkCVNTARQSignature(QStringList versions)
{
    for (const QString& version : versions)
    {
        if (performSHA512SUMValidation(version) == 0)
        {
            WYN_INFO(QString("The verification of TARQ Files for version=[%1] has succeeded.").arg(version));
            return 0;
        }
    }
    return 1;
}

int CSecurityUtilityLinux::performSHA512SUMValidation(QString version)
{
    if (version.isEmpty())
    {
        WYN_ERROR(QStringLiteral("The version string is empty. verification will fail."));
        return 1;
    }
    const QString name = TARQ + version + SHA_EXT;
    const QString copy = joinPath(stagingDirectory, name);
    if (!copyBuiltIn(name, copy))
        WYN_ERROR(QString("The SHA512 file=[%1] could not be copied").arg(name));
    if (!QFileInfo(copy).isFile())
    {
        WYN_ERROR(
            QString("The SHA512 file=[%1] could not be located in stagingDirectory=[%2]. verification will "
                    "fail.")
                .arg(name, copy));
        return 1;
    }
    const QString report = joinPath(stagingDirectory, CHECK_REPORT);
    // A report left by an earlier run must not be read as this run's output.
    CGlobal::deleteFile(report);
    const CRun run =
        runProgram(stagingDirectory, SHA512SUM_PROGRAM, QStringList() << SHA512SUM_CHECK << name, false, -1);
    bool reportWritten = run.started && wynglobal::writeFileAtomically(report, run.out);
    int result = 1;
    QString reportText;
    // The exit status alone decides: 0 means that the files named in the manifest were read and
    // matched. The report only supplies text for the log, so failing to write it does not undo a
    // success.
    if (run.finished && run.exitCode == 0)
    {
        WYN_INFO(QString("The SHA512 verification of version=[%1] has succeeded. Running verified TARQ.")
                     .arg(version));
        result = 0;
    }
    else if (!reportWritten || !readWhole(report, reportText))
    {
        WYN_ERROR(
            QString("Reading of the SHA512SUM command output failed. verification failed for TARQ version "
                    "=[%1].")
                .arg(version));
    }
    else
    {
        WYN_ERROR(
            QString("The SHA512 verification of version=[%1] has failed. TARQ not verified.").arg(version));
        WYN_ERROR(QString("The Output of the TARQ verification command is [%1].").arg(reportText));
    }
    CGlobal::deleteFile(report);
    return result;
}
