// Running the engine: the child process with its key on standard input and
// the watcher beside it, the exit-code tables, the version check, and the
// stage, deploy and verify runs built on them.

#include "cvntarqadapter.h"

#include "constants.h"
#include "filelock.h"
#include "global.h"
#include "hintent.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <memory>

#include <signal.h>
#include <unistd.h>

#include "cvntarqadapter_p.h"

using namespace tarqoperation;

namespace
{
// The lowest accepted engine, and the lowest in a controller security state
// other than "Production" on Kyv10 and later.
const int MinimumMajor = 7;
const int MinimumMinor = 4;
const double HighSecurityMinimumVersion = 8.1;
const QString ProductionState = QStringLiteral("Production");

// The engine runs in a process group of its own, so that a time-out takes
// the helpers it started with it.
class CEngineProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

void killGroupAndReap(QProcess& process)
{
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
    process.kill();
    process.waitForFinished(-1);
}

bool succeeded(RetCode result)
{
    return result == 0 || result == 2 || result == 3 || result == 4;
}
} // namespace

RetCode CCVNTARQAdapter::runCVNTARQ(QStringList& arguments, int timeoutMs, QString key, QString engineRoot)
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::runCVNTARQ():\n"));
    const QString programFolder = QDir(engineFolder).absoluteFilePath(QStringLiteral("x64"));
    const QString program = programPath();
    WYN_INFO(QStringLiteral("In runCVNTARQ(); programName=%1 argList=%2").arg(program, arguments.join(' ')));

    // The engine writes its reports and databases there and the agent reads
    // them back: never in a folder of another account's.
    if (!makeEngineTempFolder())
    {
        WYN_ERROR(QStringLiteral("TARQ is not started: its temporary folder cannot be used"));
        return RC_FAILURE;
    }

    const QStringList namesBefore =
        QDir(executionDetailsFolder()).entryList(QStringList() << executionDetailsPattern(), QDir::Files);
    s_namesBeforeLastRun = namesBefore;
    s_lastRunStartedAt = QDateTime::currentDateTime();
    s_timesBeforeLastRun.clear();
    for (const QString& name : namesBefore)
        s_timesBeforeLastRun.insert(name,
                                    QFileInfo(QDir(executionDetailsFolder()).filePath(name)).lastModified());
    s_engineRunInProcess = true;
    // Started once the engine runs and its id is recorded: until it is
    // joined only the watcher uses the facade.
    std::unique_ptr<CTarqGranularUpdate> watcher(
        new CTarqGranularUpdate(namesBefore, metadata, waits.watcherPollMs));

    RetCode result = RC_FAILURE;
    QByteArray output;
    QByteArray error;
    {
        CEngineProcess engine;
        engine.setWorkingDirectory(programFolder);
        if (!engineRoot.isEmpty())
        {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(debranded ? QStringLiteral("TARQ_ROOT") : QStringLiteral("CVNTARQ_ROOT"),
                               engineRoot);
            engine.setProcessEnvironment(environment);
        }
        engine.start(program, arguments, QIODevice::ReadWrite);
        if (engine.waitForStarted(waits.engineStartMs))
        {
            // Where the stage's or the deployment's marker is handed on, this engine keeps it
            // while it runs (known by its pid and start time, within its time limit).
            CFileLock::HandedToChildren::programStarted(engine.processId(), std::max(timeoutMs, 0));
            // The key goes to standard input only, which stays open.
            QByteArray line = key.toUtf8() + '\n';
            engine.write(line);
            line.fill('\0');
            // The start goes beside the pid first: with it, the pid is the
            // engine only while that process lives (a later process given the
            // same id is not); without it (a host that does not say) the pid
            // is judged by its owner and program alone.
            if (recordEnginePid &&
                !CProcessIdentity::of(engine.processId()).recordStart(CGlobal::engineStartRecordPath()) &&
                CProcessIdentity::of(engine.processId()).isValid())
                WYN_WARN(QStringLiteral("The start of the TARQ process %1 could not be recorded")
                             .arg(engine.processId()));
            if (recordEnginePid &&
                metadata.setInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID"), engine.processId()) != 0)
                WYN_WARN(
                    QStringLiteral("The TARQ process id %1 could not be recorded").arg(engine.processId()));
            watcher->start(QThread::InheritPriority);
            // A spent budget ends the run at once; a negative wait would never end.
            if (engine.waitForFinished(std::max(timeoutMs, 0)))
            {
                output = engine.readAllStandardOutput().trimmed();
                error = engine.readAllStandardError().trimmed();
                // An engine killed by a signal has no exit code of its own;
                // the signal's number must not pass for one of the table.
                if (engine.exitStatus() == QProcess::NormalExit)
                    result = validateCommandResponse(engine.exitCode());
                else
                    WYN_INFO(QStringLiteral("TARQ ended through signal %1").arg(engine.exitCode()));
            }
            else
            {
                WYN_INFO(QStringLiteral("Timeout occurred = %1 \n").arg(timeoutMs));
                killGroupAndReap(engine);
            }
        }
        else if (engine.state() != QProcess::NotRunning)
            killGroupAndReap(engine);
    }

    if (watcher->isRunning() || watcher->isFinished())
    {
        watcher->StopFileWatcher();
        CGlobal::sleep(waits.watcherGraceMs);
        watcher->wait();
    }
    watcher.reset();

    WYN_INFO(QStringLiteral("output = [%1] error = [%2]")
                 .arg(QString::fromLocal8Bit(output), QString::fromLocal8Bit(error)));
    return result;
}

RetCode CCVNTARQAdapter::validateCommandResponse(int exitCode)
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::validateCommandResponse():\n"));
    switch (exitCode)
    {
    case 0:
        return 2;
    case 1:
        return 3;
    case 3:
        return 4;
    case -1:
    case 255:
        return 5;
    case -2:
    case 254:
        return 6;
    case -3:
    case 253:
        return RC_COMPONENT_FAILED_TO_DEPLOY;
    default:
        return RC_FAILURE;
    }
}

QString CCVNTARQAdapter::convertToZRVNodeStatus(int exitCode)
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::convertToZRVNodeStatus():\n"));
    QString status = QStringLiteral("Unknown");
    switch (exitCode)
    {
    case 0:
        status = QStringLiteral("Success");
        break;
    case 1:
        status = QStringLiteral("SuccessRebootRequired");
        break;
    case 3:
        status = QStringLiteral("UptoDate");
        break;
    case -1:
    case 255:
        status = QStringLiteral("GeneralFailure");
        break;
    case -2:
    case 254:
        status = QStringLiteral("BadParameter");
        break;
    case -3:
    case 253:
        status = QStringLiteral("FailedToRunComponent");
        break;
    case -4:
    case 252:
        status = QStringLiteral("CommandFailed");
        break;
    default:
        break;
    }
    return status;
}

RetCode CCVNTARQAdapter::checkCVNTARQVersion()
{
    const QString programFolder = QDir(engineFolder).absoluteFilePath(QStringLiteral("x64"));
    QByteArray output;
    if (!CGlobal::runProcess(programFolder, programPath(), QStringList() << CVNTARQ_VERSION, output,
                             waits.versionRunMs))
        return debranded ? RC_TARQ_EXECUTION_ERROR : RC_CVNTARQ_EXECUTION_ERROR;

    const int nul = output.indexOf('\0');
    if (nul >= 0)
        output.truncate(nul);
    const QString text = QString::fromLatin1(output).trimmed();
    const int banner = text.indexOf(CVNTARQ_DESC, 0, Qt::CaseInsensitive);
    // Without the banner the output's first characters stand in for it.
    const QString fromBanner = banner >= 0 ? text.mid(banner) : text;
    const QString version = fromBanner.trimmed().mid(CVNTARQ_DESC.size()).trimmed();
    WYN_INFO(QStringLiteral("TARQ version : %1").arg(version));

    const QStringList parts = version.split(QLatin1Char('.'));
    const bool hasMinor = parts.size() >= 2;
    if (hasMinor)
        engineVersion = parts.at(0) + QLatin1Char('.') + parts.at(1);
    const int major = parts.at(0).toInt();
    if (major <= MinimumMajor && !(hasMinor && major == MinimumMajor && parts.at(1).toInt() >= MinimumMinor))
        return RC_CVNTARQ_VERSION_MISMATCH;
    if (!CGlobal::g_isKyv10orHigher)
        return RC_SUCCESS;
    return checkCVNTARQVersionForHighSecurityMode() ? RC_SUCCESS
                                                    : RC_TARQ_VERSION_MISMATCH_IN_HIGH_SECURITY_MODE;
}

bool CCVNTARQAdapter::checkCVNTARQVersionForHighSecurityMode()
{
    QString state;
    if (metadata.dataInterface().adapter().getSecurityStatus(state) != 0)
    {
        // An unreadable state does not block the engine, but it is said.
        WYN_WARN(QStringLiteral("The controller's security state could not be read; the TARQ version is not "
                                "checked against the high security mode"));
        return true;
    }
    if (state.compare(ProductionState, Qt::CaseInsensitive) == 0)
        return true;
    return engineVersion.toDouble() >= HighSecurityMinimumVersion;
}

RetCode CCVNTARQAdapter::runWithInputFile(const QString& operation, const QString& fileName,
                                          bool applyTpmRule, int timeoutMs, const QString& engineRoot)
{
    QStringList arguments;
    QString text;
    QString key;
    if (applyTpmRule)
        updateTPMFlag(arguments, text);
    const QString contents = prepareInputFileContents(operation);
    if (inputRefused)
        return RC_FAILURE;
    text += contents;
    const QString path = inputFilePath(fileName);
    // A file that could not be written would leave the engine an old or no
    // input; the engine is then not started.
    if (createEncryptedInputFile(text, path, key) != 0)
    {
        text.fill(QLatin1Char('\0'));
        WYN_ERROR(
            QStringLiteral("The TARQ input file %1 could not be written; TARQ is not started").arg(path));
        return RC_FAILURE;
    }
    text.fill(QLatin1Char('\0'));
    getCommandArgList(arguments, path, operation);
    const RetCode result = runCVNTARQ(arguments, timeoutMs, key, engineRoot);
    key.fill(QLatin1Char('\0'));
    return result;
}

RetCode CCVNTARQAdapter::stage(QList<QSharedPointer<CHIntent>>& components, bool& selfUpdate,
                               QString& selfUpdateFile, int timeoutMs)
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::stage():\n"));
    RetCode result = runWithInputFile(Stage, CVNTARQ_INPUT_FILENAME_STAGE, true, timeoutMs, sourcePath);
    if (succeeded(result))
    {
        bool nothingToInstall = false;
        if (readComponentsfromXML(components, selfUpdate, selfUpdateFile, nothingToInstall, false) == 1)
            result = 5;
    }
    WYN_LOG(CLogger::INFO, QStringLiteral("TARQ return code while stage is : %1").arg(result), 7);
    return result;
}

RetCode CCVNTARQAdapter::install()
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::install():\n"));
    CGlobal::deleteFile(inputFilePath(CVNTARQ_INPUT_FILENAME_DEPLOY));
    const QString requestor = metadata.getString(CVNTOOLS_NS, QStringLiteral("OperationRequestor"));
    const bool tpmBypass = metadata.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("TpmByPassFlag"));
    const bool applyTpmRule =
        tpmBypass || requestor.compare(QLatin1String("CVNPanvue"), Qt::CaseInsensitive) == 0;
    recordEnginePid = true;
    const RetCode result = runWithInputFile(Deploy, CVNTARQ_INPUT_FILENAME_DEPLOY, applyTpmRule,
                                            shortDeploy ? kShortDeployRunMs : kDeployRunMs, QString());
    recordEnginePid = false;
    WYN_LOG(CLogger::INFO, QStringLiteral("TARQ completed return code : %1").arg(result), 7);
    return result;
}

RetCode CCVNTARQAdapter::verify(QList<QSharedPointer<CHIntent>>& components)
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::verify():\n"));
    if (!CGlobal::deleteFile(inputFilePath(CVNTARQ_INPUT_FILENAME_VERIFY)))
        WYN_INFO(QStringLiteral(" Unable to remove inputfile "));

    const QDir folder(engineFolder);
    const QStringList reports = folder.entryList(QStringList() << QStringLiteral("*TARQ_Combined_Report*"),
                                                 QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System,
                                                 QDir::Name | QDir::IgnoreCase);
    for (const QString& name : reports)
    {
        WYN_INFO(QStringLiteral(" combined report files : %1 ").arg(name));
        const QString path = folder.absoluteFilePath(name);
        if (!name.contains(QLatin1String("xml"), Qt::CaseInsensitive) &&
            !name.contains(QLatin1String("csv"), Qt::CaseInsensitive))
        {
            if (CGlobal::removeFolder(path))
                WYN_INFO(QStringLiteral("combinedreport folder is removed"));
            else
                WYN_INFO(QStringLiteral(" not able to remove combinedreport folder"));
        }
        else if (CGlobal::deleteFile(path))
            WYN_INFO(QStringLiteral("combinedreport file is removed"));
        else
            WYN_INFO(QStringLiteral(" not able to remove combinedreport"));
    }

    QList<QSharedPointer<CHIntent>> found;
    RetCode result = runWithInputFile(Verify, CVNTARQ_INPUT_FILENAME_VERIFY, true, kVerifyRunMs, QString());
    if (succeeded(result))
    {
        bool scratchFlag = false;
        QString scratchText;
        bool nothingToInstall = false;
        if (readComponentsfromXML(found, scratchFlag, scratchText, nothingToInstall, true) == 1)
            result = 5;
        else
            result = nothingToInstall ? RC_SUCCESS : RC_ACTIVATION_FAILED;
    }
    WYN_LOG(CLogger::INFO, QStringLiteral("TARQ return code while verify is : %1").arg(result), 7);
    components = found;
    return result;
}
