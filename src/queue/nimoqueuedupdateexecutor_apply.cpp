// CNIMOQueuedUpdateExecutor: applying one ApplyUpdate item.

#include "nimoqueuedupdateexecutor.h"

#include "constants.h"
#include "filedigest.h"
#include "global.h"
#include "install.h"
#include "installerargs.h"
#include "nimoupdatetask.h"
#include "safepath.h"
#include "securityutility.h"
#include "wynmetadatainterface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace
{
// The installed side of the self-update check. checkForUpgrade compares this text piece by piece
// and falls back to AgentBuildNumber only on a tie, so both must describe the same installed
// agent.
const QString InstalledAgentVersion = QStringLiteral("2020.12.00");
const int AgentBuildNumber = 13;
const QString AgentProductName = QStringLiteral("Brennic Tools");
// Result for an item that was refused or failed. installComponent also compares the installer's
// result with it, and nimoqueuedupdateexecutor_reset.cpp defines the same number for itself, so
// the two definitions have to stay equal.
const int kNotCarriedOut = 95;

// Both suffixes are added to the full component name: fw.zip is accompanied by fw.zip.sha512 and
// by fw.zip.sha512.compsig, the signature of that hash file.
const QString HashSuffix = QStringLiteral(".sha512");
const QString SignatureSuffix = QStringLiteral(".sha512.compsig");

// The maker's keys that sign the repository's hash files, and the PEM form of each.
const struct
{
    const char* name;
    bool subjectPublicKeyInfo;
} kMakerKeys[] = {{"NEWNIMO5.pem", true}, {"NIMO5.rsa", false}};

// Spares callers a null check: a null object gives a null string. The found flag is dropped, so
// callers can judge only the text itself and have to test it for empty or unusable values.
QString member(const QSharedPointer<CHIntent>& object, const QString& name)
{
    bool ok = false;
    return object.isNull() ? QString() : object->gs(name, ok);
}

// The entry's "SizeBytes" (0 when it gives none); the download ends there or at the cap, whichever
// comes first (CNIMOUpdateTask::downloadBound).
qint64 sizeBytes(const QSharedPointer<CHIntent>& component)
{
    bool ok = false;
    const qlonglong size = component.isNull() ? 0 : component->gll(QStringLiteral("sizebytes"), ok);
    return ok && size > 0 ? size : 0;
}

// Gives a number that can be compared in every case: for 2020.12 index 2 is past the end and
// counts as 0, and a piece such as 1a fails toInt and counts as 0 too. Leading zeros have no
// effect, 00 being 0.
int versionPiece(const QStringList& pieces, int index)
{
    if (index >= pieces.size())
        return 0;
    bool ok = false;
    const int value = pieces.at(index).trimmed().toInt(&ok);
    return ok ? value : 0;
}
} // namespace

// Decides whether the zip at localPath may be used, in a fixed order: fetch the hash file and its
// signature, check the signature with the maker's keys, and only then believe the name and digest
// in the hash file. Each failing step puts its cause in why and leaves verified false. The zip
// itself is not deleted here; both callers do that when the answer is false.
bool CNIMOQueuedUpdateExecutor::verifyDownloadedComponent(const QString& fileName, const QString& localPath)
{
    const QString staging = QFileInfo(localPath).absolutePath();
    const safepath::Joined hashJoined = safepath::joinName(staging, fileName + HashSuffix);
    const safepath::Joined signatureJoined = safepath::joinName(staging, fileName + SignatureSuffix);
    const QString hashFile = hashJoined.path;
    const QString signatureFile = signatureJoined.path;
    bool verified = false;
    QString why;
    if (!hashJoined.ok() || !signatureJoined.ok())
    {
        why = QString("the names of its hash files are refused: %1")
                  .arg(hashJoined.ok() ? signatureJoined.reason() : hashJoined.reason());
    }
    else if (updateTask->downloadComponent(fileName + HashSuffix, hashFile) != 0 ||
             updateTask->downloadComponent(fileName + SignatureSuffix, signatureFile) != 0)
    {
        why = QStringLiteral("its signed hash files cannot be downloaded from the repository");
    }
    else
    {
        // The keys are Qt resources but are handed to the check as file paths, so each is first
        // copied to a temporary folder, which QTemporaryDir removes at the end of this block.
        QTemporaryDir keys(QDir(QDir::tempPath()).filePath(QStringLiteral("wynkeys-XXXXXX")));
        bool signatureGood = false;
        for (const auto& key : kMakerKeys)
        {
            const QString copy = QDir(keys.path()).filePath(QLatin1String(key.name));
            // The order matters: without a valid folder nothing is copied, and without a copy
            // nothing is checked, so each of these failures counts as a signature that does not
            // match. One matching key is enough.
            if (keys.isValid() && QFile::copy(QStringLiteral(":/") + QLatin1String(key.name), copy) &&
                CGlobal::verifyHashSignature(hashFile, signatureFile, copy, key.subjectPublicKeyInfo))
            {
                signatureGood = true;
                break;
            }
        }
        QString hashText;
        if (!signatureGood)
        {
            why = QStringLiteral("the signature of its hash file is not valid");
        }
        else if (!CGlobal::readFromFile(hashText, hashFile))
        {
            why = QStringLiteral("its hash file cannot be read");
        }
        else
        {
            // One sha512sum line: the digest, blanks, the file name (a "*" marks binary mode).
            const QStringList fields = hashText.trimmed().split(QRegularExpression(QStringLiteral("\\s+")));
            // A line such as "ab12 *fw.zip" gives two fields, and named becomes fw.zip. Another
            // field count leaves named empty, so a hash file with several entries, or a component
            // name with blanks in it, is refused below.
            const QString named =
                fields.size() == 2 ? fields.at(1).mid(fields.at(1).startsWith('*') ? 1 : 0) : QString();
            const QByteArray digest = CFileDigest::sha512Hex(localPath);
            // A good signature shows who made the hash file, not which component it belongs to.
            // Without the name comparison, a signed pair made for another zip would be accepted
            // for this one.
            if (fields.size() != 2 || named != fileName)
                why = QStringLiteral("its hash file does not name it");
            else if (digest.isEmpty() || fields.at(0).toLatin1().toLower() != digest)
                why = QStringLiteral("its SHA-512 differs from the signed one");
            else
                verified = true;
        }
    }
    if (!hashFile.isEmpty())
        CGlobal::deleteFile(hashFile);
    if (!signatureFile.isEmpty())
        CGlobal::deleteFile(signatureFile);
    if (verified)
        WYN_INFO(QString("Component %1 is verified against its signed SHA-512").arg(fileName));
    else
        WYN_ERROR(QString("Component %1 is not installed: %2").arg(fileName, why));
    return verified;
}

// Lets recoverComponentState find out whether the component of an interrupted item got installed.
// The archive is downloaded and verified anew, because the installer is given the staging folder
// and the file name to work from, and an unverified zip must not be used for that. When the
// question cannot be answered, detail holds the reason for the caller's message.
bool CNIMOQueuedUpdateExecutor::isComponentOnHost(QSharedPointer<CHIntent> component, QString& detail)
{
    const QString fileName = member(component, QStringLiteral("filename"));
    if (component.isNull())
    {
        detail = QStringLiteral("the item names no component");
        return false;
    }
    if (!isPlainFileName(fileName) || !fileName.contains(QLatin1String(".zip")))
    {
        detail = QStringLiteral("its file name is not that of a VMware component");
        return false;
    }
    const safepath::Joined local = safepath::joinName(QDir(stagingPath()).absolutePath(), fileName);
    if (!local.ok())
    {
        detail = QString("its file name is refused: %1").arg(local.reason());
        return false;
    }
    const QString& localPath = local.path;
    if (updateTask->downloadComponent(fileName, localPath, sizeBytes(component)) != 0)
    {
        CGlobal::deleteFile(localPath);
        detail = QStringLiteral("it cannot be downloaded again to look");
        return false;
    }
    if (!verifyDownloadedComponent(fileName, localPath))
    {
        CGlobal::deleteFile(localPath);
        detail = QStringLiteral("it does not pass its signed SHA-512 check");
        return false;
    }
    return installer->isInstalledOnHost(stagingPath(), fileName, detail);
}

// Takes one item from its checks to its installation: component present, meant for this agent,
// usable file name, verified download, then the self-update question. The result is kNotCarriedOut
// for an item refused on the way, 0 for an agent package that is already up to date, and otherwise
// what installComponent returns.
RetCode CNIMOQueuedUpdateExecutor::applyUpdateQueueItem(QSharedPointer<CHIntent> item)
{
    bool ok = false;
    const QSharedPointer<CHIntent> component =
        item.isNull() ? QSharedPointer<CHIntent>() : item->gh(QStringLiteral("component"), ok);
    if (!ok || component.isNull())
    {
        WYN_ERROR(QString("%1 entry is NULL").arg(QStringLiteral("component")));
        refuseItem(UpdateBadParameter);
        return kNotCarriedOut;
    }
    WYN_INFO(QString("Component Content  : %1").arg(component->toJsonFromHIntent()));
    if (!updatableByAgent(component))
    {
        WYN_INFO(QString("Component state is set to %1, Component not to be updated by Agent")
                     .arg(QStringLiteral("Exception")));
        refuseItem(UpdateBadParameter);
        return kNotCarriedOut;
    }
    const QString fileName = member(component, QStringLiteral("filename"));
    // The name from the repository becomes a path here: only a bare file name
    // may be joined to the staging folder.
    if (!isPlainFileName(fileName))
    {
        WYN_ERROR(
            QString("Component file name [%1] is not a plain file name, the component is not downloaded")
                .arg(CLogger::escapeControls(fileName)));
        refuseItem(UpdateBadParameter);
        return kNotCarriedOut;
    }
    const safepath::Joined local = safepath::joinName(QDir(stagingPath()).absolutePath(), fileName);
    if (!local.ok())
    {
        WYN_ERROR(QString("Component file name [%1] is refused, the component is not downloaded: %2")
                      .arg(CLogger::escapeControls(fileName), local.reason()));
        refuseItem(UpdateBadParameter);
        return kNotCarriedOut;
    }
    if (!fetchVerifiedComponent(component, fileName, local.path))
        return kNotCarriedOut;

    const QString name = member(component, QStringLiteral("name")).simplified();
    const bool selfComponent = name.contains(AgentProductName, Qt::CaseInsensitive);
    // Only the agent's own package is asked whether it is newer; other components go straight to
    // installation. Zero fits here because selfUpdateIsDue has already filled in a Complete
    // payload.
    if (selfComponent && !selfUpdateIsDue(component, fileName))
        return 0;
    return installComponent(component, fileName, selfComponent);
}

// Returns true only with a verified zip left at localPath for installComponent. Before each false
// return the item has been refused, so the caller must not refuse it again; the identifier tells
// the cause: UpdateRepositoryUnavailable, UpdateInvalidOS or UpdateFailed.
bool CNIMOQueuedUpdateExecutor::fetchVerifiedComponent(const QSharedPointer<CHIntent>& component,
                                                       const QString& fileName, const QString& localPath)
{
    printUserMessage(QString("Downloading component %1 to staging directory").arg(fileName), true, true,
                     Information, 7);
    if (updateTask->downloadComponent(fileName, localPath, sizeBytes(component)) != 0)
    {
        printUserMessage(QString("Downloading component %1 to staging directory failed").arg(fileName), true,
                         true, Error, 0);
        WYN_INFO(QString("Component state is set to %1, Component download failed")
                     .arg(QStringLiteral("Exception")));
        if (QFileInfo::exists(localPath) && !CGlobal::deleteFile(localPath))
            WYN_INFO(QString("Failed to delete partially downloaded file %1").arg(localPath));
        refuseItem(UpdateRepositoryUnavailable);
        return false;
    }
    printUserMessage(QString("Downloading component %1 to staging directory successful").arg(fileName), true,
                     true, Information, 0);

    if (!fileName.contains(QLatin1String(".zip")))
    {
        printUserMessage(QString("The component is not a VMWARE component : %1").arg(fileName), true, true,
                         Error, 0);
        // This flag outlives the item: once it is set, waitForTaskQueueCompletion no longer
        // examines finished items for failure or reboot.
        isCumulativeFailure = true;
        if (CGlobal::gp_logger)
            CGlobal::gp_logger->postEventLog(QString("%1 does not apply to VMWARE").arg(fileName), 0,
                                             QString(), false, 3, 1);
        refuseItem(UpdateInvalidOS);
        // Refused, so never verified: nothing of it stays under a name the controller chose.
        if (!CGlobal::deleteFile(localPath))
            WYN_ERROR(QString("Failed to delete the refused download %1").arg(localPath));
        return false;
    }

    // Nothing of a component is unpacked or run before the agent has verified it.
    if (!verifyDownloadedComponent(fileName, localPath))
    {
        CGlobal::deleteFile(localPath);
        refuseItem(UpdateFailed);
        return false;
    }
    return true;
}

// Answers whether the agent should replace itself, and settles the item as Complete with UpToDate
// when it should not. When it should, IsSelfUpdate is set before the installation starts, so the
// mark is there even if the agent is stopped meanwhile. installComponent takes it back on failure,
// completeSelfUpdate once the item is settled.
bool CNIMOQueuedUpdateExecutor::selfUpdateIsDue(const QSharedPointer<CHIntent>& component,
                                                const QString& fileName)
{
    WYN_INFO(QStringLiteral("Self Update is detected"));
    const QString available = member(component, QStringLiteral("version")).simplified();
    WYN_INFO(QString("Available version is %1 and Installed version is %2.")
                 .arg(available, InstalledAgentVersion));
    if (checkForUpgrade(available, InstalledAgentVersion, stagingPath(), fileName))
    {
        metadataInterface.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), true);
        return true;
    }
    const QString upToDate =
        QString("Component (%1) is already up to date. skipping the update").arg(fileName);
    itemPayload->amm(QStringLiteral("State"), QStringLiteral("Complete"));
    itemPayload->amm(QStringLiteral("ResultLog"), upToDate);
    setPayloadResult(UpToDate);
    WYN_INFO(QString("Component state to be set to %1").arg(QStringLiteral("Complete")));
    WYN_INFO(QString("Component results set to %1").arg(UpToDate));
    printUserMessage(upToDate, true, true, Information, 0);
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postEventLog(upToDate, 101, QStringLiteral("Application Log"), true, 3, 1);
    return false;
}

// Unpacks the optional configuration entry: Base64, then JSON, then a record of Type File with
// FileName and Content. An empty entry, unreadable JSON or another type returns the default
// object, and the installation still goes on.
CComponentConfiguration
CNIMOQueuedUpdateExecutor::readComponentConfiguration(const QSharedPointer<CHIntent>& component)
{
    CComponentConfiguration file;
    const QString configuration = member(component, QStringLiteral("configuration"));
    if (configuration.isEmpty())
    {
        WYN_INFO(QStringLiteral("Component configuration is empty"));
        return file;
    }
    QByteArray decoded = QByteArray::fromBase64(configuration.toLatin1());
    // Everything from the first NUL byte on is cut off, since the JSON reader should see only the
    // text before it.
    const int nul = decoded.indexOf('\0');
    if (nul >= 0)
        decoded.truncate(nul);
    const QSharedPointer<CHIntent> record = CHIntent::toHIntentFromJson(QString::fromUtf8(decoded));
    if (record.isNull())
        WYN_ERROR(QStringLiteral("Component configuration data can not be converted to JSON data"));
    else if (member(record, QStringLiteral("Type")).compare(QLatin1String("File"), Qt::CaseInsensitive) == 0)
    {
        // The installer writes it once it has chosen what to run from the verified archive.
        file.fileName = member(record, QStringLiteral("FileName"));
        // In Qt an empty string is not null, so a File record without a name stays distinguishable
        // from an object whose fileName was never set.
        if (file.fileName.isNull())
            file.fileName = QLatin1String("");
        file.content = member(record, QStringLiteral("Content")).toUtf8();
    }
    else
        WYN_ERROR(QStringLiteral("Only file variable type is supported for component configuration"));
    return file;
}

// Runs the installer and turns its answer into the item's payload. The result and the identifier
// come back separately and may disagree, so they are reconciled first; State and the returned
// number are taken after that.
RetCode CNIMOQueuedUpdateExecutor::installComponent(const QSharedPointer<CHIntent>& component,
                                                    const QString& fileName, bool selfComponent)
{
    const QString parameterText = member(component, QStringLiteral("executionparameters"));
    if (parameterText.isEmpty())
        WYN_INFO(QStringLiteral("Execution Parameters is empty"));
    else
        WYN_INFO(QString("Execution Parameters is [%1]").arg(CLogger::escapeControls(parameterText)));
    const QStringList parameters = CInstallerArgs::words(parameterText);
    const CComponentConfiguration configuration = readComponentConfiguration(component);

    printUserMessage(QString("Deploying component (%1) with parameters (%2)")
                         .arg(fileName, CLogger::escapeControls(parameters.join(QLatin1Char(' ')))),
                     true, true, Information, 7);
    QString logText;
    QString messageId;
    // The signed pair vouches for the zip; the agent's own package inside it must also pass the
    // host's signature check, which its item's parameters cannot switch off.
    int result = installer->deployVMwareComponent(stagingPath(), fileName, parameters, logText, messageId,
                                                  !selfComponent, configuration);
    // A failure is reported as one: an empty identifier, or one that names no
    // success, makes the item an Exception whatever the road returned.
    if (messageId.isEmpty())
        messageId = UpdateFailed;
    // If the installer returns 0 but leaves messageId empty, the identifier becomes UpdateFailed,
    // result changes from 0 to 95, and State is converted from 95. A result that is already 95
    // skips this step.
    if (result != kNotCarriedOut && !isSuccessMessageId(messageId))
    {
        WYN_ERROR(
            QString("Component %1 ended with %2, the item is set to Exception").arg(fileName, messageId));
        result = kNotCarriedOut;
    }
    QString state;
    convertRetCodeState(result, state);
    itemPayload->amm(QStringLiteral("State"), state);
    itemPayload->amm(QStringLiteral("ResultLog"), getCompLogFor2048Bits(logText));
    setPayloadResult(messageId);
    WYN_INFO(QString("Component state to be set to %1").arg(state));
    WYN_INFO(QString("Component results set to %1").arg(messageId));
    if (CInstall::generateComponentLogFile(fileName, logText) == 1)
        WYN_WARN(QString("Writing component log failed for component %1").arg(fileName));
    if (!isCumulativeReboot && messageId.contains(UpdateRebootRequired, Qt::CaseInsensitive))
        isCumulativeReboot = true;
    printUserMessage(QString("Component (%1) deployment completed with (%2)").arg(fileName, messageId), true,
                     true, Information, 7);
    // Takes back the mark set by selfUpdateIsDue; left in place, a failed installation would still
    // look like a self-update under way.
    if (result == kNotCarriedOut && selfComponent)
    {
        WYN_INFO(
            QStringLiteral("Setting isselfupdate flag to false as WYN component went into exception state"));
        metadataInterface.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), false);
    }
    return result;
}

// Compares numbers from left to right, and the first differing piece decides. Against 2020.12.00,
// 2021.1 is newer (2021 > 2020), 2020.9.5 is older (9 < 12, where comparing text would say
// otherwise), and 2020.12 ties on all three, so the bundle's build number decides. A fourth piece
// is ignored.
bool CNIMOQueuedUpdateExecutor::checkForUpgrade(QString availableVersion, QString installedVersion,
                                                QString folder, QString fileName)
{
    // Missing pieces count as 0.
    const QStringList available = availableVersion.split(QLatin1Char('.'));
    const QStringList installed = installedVersion.split(QLatin1Char('.'));
    for (int i = 0; i < 3; ++i)
    {
        const int a = versionPiece(available, i);
        const int b = versionPiece(installed, i);
        if (a > b)
            return true;
        if (a < b)
            return false;
    }
    return checkForESXiUpgrade(folder, fileName);
}

// Breaks a version tie by asking esxcli for the version of the agent's package inside the bundle.
// Each failure on the way answers false, so no self-update starts on an unknown build. folder and
// fileName are copies, so whatever getOfflineBundleZip changes in them stays in here.
bool CNIMOQueuedUpdateExecutor::checkForESXiUpgrade(QString folder, QString fileName)
{
    installer->getOfflineBundleZip(fileName, folder);
    WYN_INFO(QString("component name and component path are %1, %2").arg(fileName, folder));
    const QString output = QDir(stagingPath()).absoluteFilePath(QStringLiteral("wynbuildversion.log"));
    const safepath::Joined bundle = safepath::joinName(folder, fileName);
    if (!bundle.ok())
    {
        WYN_ERROR(QString("The bundle name [%1] is refused: %2")
                      .arg(CLogger::escapeControls(fileName), bundle.reason()));
        return false;
    }
    const QStringList args = QStringList()
                             << QStringLiteral("software") << QStringLiteral("sources")
                             << QStringLiteral("vib") << QStringLiteral("get") << QStringLiteral("-d")
                             << bundle.path << QStringLiteral("-n") << AgentVibName;
    const QString commandLine = (QStringList() << QStringLiteral("esxcli") << args).join(QLatin1Char(' '));
    WYN_INFO(QString("Executing the command (%1)").arg(commandLine));
    if (CInstall::runHostCommand(QStringLiteral("esxcli"), args, QString(), output, false,
                                 waits.hostCommandLimitMs) != 0)
    {
        WYN_ERROR(QString("Failed to execute the command is : [%1]").arg(commandLine));
        return false;
    }
    QString content;
    if (!CGlobal::readFromFile(content, output))
        return false;
    // With this option the dot also matches line breaks, so the capture runs to the end of the
    // output; the section call below cuts it back to the rest of the Version line.
    const QRegularExpression version(QStringLiteral("Version: *(.+)"),
                                     QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = version.match(content);
    if (!match.hasMatch())
    {
        WYN_ERROR(QStringLiteral("Could not find version field in the command output"));
        return false;
    }
    const QString line = match.captured(1).section(QLatin1Char('\n'), 0, 0);
    // No "-" in the line: no build number, so not newer.
    const int dash = line.indexOf(QLatin1Char('-'));
    // For 2020.12.00-14 the part after the dash is 14; for 2020.12.00-14-x the second dash ends
    // it, which gives 14 again. Text that is no number gives 0.
    const int build = dash < 0 ? 0 : line.mid(dash + 1).section(QLatin1Char('-'), 0, 0).trimmed().toInt();
    WYN_INFO(QString("Available build number is %1 and current build number is %2")
                 .arg(build)
                 .arg(AgentBuildNumber));
    // Strictly greater: build 13 is not installed over itself, build 14 is.
    return AgentBuildNumber < build;
}
