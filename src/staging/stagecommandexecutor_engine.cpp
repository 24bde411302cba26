// Engine staging: the engine's file lists, its free-space rule and the two
// copies around its signature and version checks.

#include "stagecommandexecutor.h"

#include "cvntarqadapter.h"
#include "filedigest.h"
#include "global.h"
#include "logger.h"
#include "stagecommandexecutor_p.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

using namespace stagenames;

namespace
{
// Text list with a digest and a relative path on each line, which verifyLateEngineFiles reads from
// the staging folder.
const QString kAggregateHash = QStringLiteral("tarq_aggr_linux64.hash");
const QString kEngineServiceOlder = QStringLiteral("cvntarq_service_x64");
const QString kEngineServiceDebranded = QStringLiteral("tarq_service_x64");
} // namespace

// Both variants have eight entries; the binary, drop table, migration and service names depend on
// debranded. copyRequiredFiles uses a single list for the top folder and for x64, so a name may
// belong to either.
QStringList CStageCommandExecutor::engineFileList(bool debranded)
{
    return {GATHERLOGS_SCRIPT,
            CVNONCFGNAME,
            debranded ? CVNTARQBINARY_DEBRANDED : CVNTARQBINARY,
            CVNONCFGDLLNAME,
            debranded ? CVNTARQDROPTABLE_DEBRANDED : CVNTARQDROPTABLE,
            debranded ? CVNTARQMIGRATION_DEBRANDED : CVNTARQMIGRATION,
            debranded ? kEngineServiceDebranded : kEngineServiceOlder,
            CVNTARQBUILDFILENAME};
}

// The empty list means "no such files". copyRequiredFiles looks at its list only when debranded is
// set, so the empty one is not used for a copy there.
QStringList CStageCommandExecutor::restToolFileList(bool debranded)
{
    if (!debranded)
        return QStringList();
    return {QStringLiteral("nimorest_vesk.so"), QStringLiteral("nimorest"), QStringLiteral("nimorest.conf"),
            QStringLiteral("redfish.conf")};
}

// verifyLateEngineFiles looks for these same names, so a file added here also needs its digest in
// the aggregate list whenever the bundle has one.
QStringList CStageCommandExecutor::remainingFileList()
{
    // The engine's message texts (Chinese, English, Japanese) and its two
    // dependency descriptions.
    return {QStringLiteral("tarq_messages_zh_CN.json"), QStringLiteral("tarq_messages_en_US.json"),
            QStringLiteral("tarq_messages_ja_JP.json"), QStringLiteral("masterdependency.xml"),
            QStringLiteral("platformdependency.xml")};
}

bool CStageCommandExecutor::checkFreeSpaceCVNTARQ(QString bundleFolder, QStringList fileNames,
                                                  QString stagingFolder, unsigned long long& requiredBytes)
{
    // Unreadable free space lets the check pass, as in checkFreeSpaceComp.
    quint64 available = 0;
    if (!CGlobal::getFreeDiskSpace(stagingFolder, available))
        return true;
    quint64 size = 0;
    CGlobal::getCVNTARQFilesSize(bundleFolder, fileNames, size);
    // Twice the size of the files plus a fixed margin: for a size of 100 the need is 200 plus
    // kEngineSpaceMargin. Exactly that much is enough. size starts at 0, so the margin is asked
    // for even if no file was counted.
    const unsigned long long required = 2ULL * size + kEngineSpaceMargin;
    if (required <= available)
        return true;
    requiredBytes = required;
    WYN_INFO(QStringLiteral("Available disk space is less than required space to copy TARQ\n"));
    return false;
}

// Two kinds of failure come back. If the engine files cannot be copied, RC_FAILURE is returned and
// no status has been recorded; if the REST tool files fail, the status is recorded here and its
// code is returned.
RetCode CStageCommandExecutor::copyRequiredFiles(QString bundleFolder, QString stagingFolder, bool debranded,
                                                 QStringList engineFiles, QStringList restToolFiles)
{
    printUserMessage(QStringLiteral("Copying TARQ files to %1...").arg(stagingFolder), true, true,
                     Information, 0);
    setGranularMessage(RC_COPYING_REQUIRED_FILES, QString(), true);

    // The x64 folder is tried only after the top folder has succeeded, so a failure there ends the
    // method before signatures or the catalogue are touched.
    const bool top = CGlobal::copyFolder(bundleFolder, stagingFolder, engineFiles, false, true, false,
                                         QStringList(), kStageBudgetMs);
    if (!top ||
        !CGlobal::copyFolder(bundleFolder + QStringLiteral("/x64"), stagingFolder + QStringLiteral("/x64"),
                             engineFiles, false, true, false, QStringList(), kStageBudgetMs))
        return RC_FAILURE;
    WYN_INFO(QStringLiteral("Elapsed time = %1").arg(CGlobal::timerElapsedMs()));

    // A missing file shows in the signature check that follows.
    CGlobal::copyFolder(bundleFolder + QStringLiteral("/assets/signature"), stagingFolder,
                        engineSignatureFiles(), false, false, false, QStringList(), 0);

    // A failure here does not end the method: the message catalogue is still put in place, and the
    // code is returned at the end.
    RetCode result = 0;
    if (debranded && !CGlobal::copyFolder(bundleFolder + QStringLiteral("/x64/rest"),
                                          stagingFolder + QStringLiteral("/x64/rest"), restToolFiles, true,
                                          true, false, QStringList(), kStageBudgetMs))
    {
        WYN_ERROR(QStringLiteral("Copying nimorest files to staging directory failed"));
        result = updateRequestStatus(
            kStageFailed,
            QStringLiteral("nimorest files could not be copied to staging directory; Staging "
                           "Failed"),
            RC_FILE_COPY_ERROR, false, kNoAdditionalCode, QStringList(), QString());
    }
    // The flow may have placed the catalogue already; a copy never overwrites.
    const QString registry = stagingFolder + QLatin1Char('/') + kRegistryFile;
    // A catalogue that cannot be copied is logged and leaves the result as it was.
    if (!QFileInfo(registry).exists() &&
        !CGlobal::copyFile(bundleFolder + QStringLiteral("/assets/") + kRegistryFile, registry, false))
        WYN_ERROR(QStringLiteral("Copying TARQ message catalogue to staging directory failed"));
    return result;
}

// As in copyRequiredFiles, a failed copy of the listed files returns RC_FAILURE without recording
// a status, while a failure with the driver folder records one.
RetCode CStageCommandExecutor::copyRemainingFiles(QString bundleFolder, QString stagingFolder, bool debranded,
                                                  QStringList remainingFiles)
{
    WYN_INFO(QStringLiteral("Copying remaining TARQ files to %1\n").arg(stagingFolder));
    if (!CGlobal::copyFolder(bundleFolder, stagingFolder, remainingFiles, false, true, false, QStringList(),
                             kStageBudgetMs))
        return RC_FAILURE;
    if (!debranded)
        return 0;
    // The target must keep the relative path x64/veskdriver, because verifyLateEngineFiles walks
    // that folder and looks its files up under that path.
    if (!CGlobal::copyFolder(bundleFolder + QStringLiteral("/x64/veskdriver"),
                             stagingFolder + QStringLiteral("/x64/veskdriver"), QStringList(), true, true,
                             false, QStringList(), kStageBudgetMs))
    {
        WYN_ERROR(QStringLiteral("Copying vesk driver files to staging directory failed"));
        return updateRequestStatus(
            kStageFailed,
            QStringLiteral("vesk drivers could not be copied to staging directory; Staging "
                           "Failed"),
            RC_FILE_COPY_ERROR, false, kNoAdditionalCode, QStringList(), QString());
    }
    return 0;
}

int CStageCommandExecutor::verifyLateEngineFiles(const QString& stagingFolder, bool debranded)
{
    // The files copied after the engine's signature check: the message texts,
    // the dependency descriptions and (debranded) the channel driver folder.
    QStringList staged;
    QDir staging(stagingFolder);
    // Only files that are present are collected, so a missing one is not reported here; the check
    // covers the content of what was staged.
    for (const QString& name : staging.entryList(remainingFileList(), QDir::Files | QDir::NoDotAndDotDot))
        staged << name;
    if (debranded)
    {
        QDirIterator it(stagingFolder + QStringLiteral("/x64/veskdriver"), QDir::Files | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        // Paths are made relative to the staging folder, for instance "x64/veskdriver/a.bin",
        // because that is the form in which they are looked up in the list.
        while (it.hasNext())
            staged << staging.relativeFilePath(it.next());
    }
    if (staged.isEmpty())
        return 0;

    QFile hashFile(staging.filePath(kAggregateHash));
    if (!hashFile.open(QIODevice::ReadOnly))
    {
        // Only the aggregate list names these files; an engine signed by its
        // overall digest alone carries no digests for them.
        if (!debranded)
        {
            WYN_WARN(
                QStringLiteral("No %1 in the bundle; the engine's message texts and dependency descriptions "
                               "are not covered by its signature")
                    .arg(kAggregateHash));
            return 0;
        }
        WYN_ERROR(QStringLiteral("Unable to read the file %1").arg(kAggregateHash));
        return 1;
    }
    QHash<QString, QString> listed;
    for (const QByteArray& raw : hashFile.readAll().split('\n'))
    {
        const QString line = QString::fromUtf8(raw).trimmed();
        // Splits at the first blank: "AB12  *x64/f.so" gives the digest "ab12" and the path
        // "x64/f.so", the star being the binary mark of checksum tools. Lines without a blank are
        // skipped. If a path occurs twice, the later line replaces the earlier.
        const int blank = line.indexOf(QLatin1Char(' '));
        if (blank <= 0)
            continue;
        QString path = line.mid(blank).trimmed();
        if (path.startsWith(QLatin1Char('*')))
            path.remove(0, 1);
        listed.insert(path, line.left(blank).toLower());
    }
    for (const QString& path : staged)
    {
        const QString recorded = listed.value(path);
        const QString computed = QString::fromLatin1(CFileDigest::sha512Hex(staging.filePath(path)));
        // The two empty tests are needed: for a file that is not listed and whose digest could not
        // be computed, both strings would be empty and compare equal. The recorded digest was
        // lower-cased on reading because this comparison is exact. The first file that fails ends
        // the check.
        if (recorded.isEmpty() || computed.isEmpty() || recorded != computed)
        {
            WYN_ERROR(
                QStringLiteral("%1 is not listed with a matching digest in %2").arg(path, kAggregateHash));
            return 1;
        }
    }
    WYN_INFO(QStringLiteral("Verification of the remaining TARQ files has succeeded"));
    return 0;
}
