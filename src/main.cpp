// The wyn program: one administrator command, or with "/svc" the background
// service.

#include "auditlog.h"
#include "constants.h"
#include "cvntoolsapplication.h"
#include "global.h"
#include "zrvadapter.h"
#include "logger.h"
#include "migrationsequence.h"
#include "staledeployrecovery.h"
#include "stalestagerecovery.h"
#include "command.h"
#include "tarqengineloggatherer.h"
#include "VeskAPI.h"
#include "wynexecutorfactories.h"
#include "zrvinterface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <malloc.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const QString ServiceMarker = QStringLiteral("/svc");
const QString UpgradeWaitMarker = QStringLiteral("/waitforupgrade");
const QString InstallerMarker = QStringLiteral("-installer");
const QString MigrationMarker = QStringLiteral("-migratedb");
const char* const CryptoFailure = "Error While loading OpenSSL library";
// This process is the service, which has no console. (CGlobal::isAuto does
// not tell: -set turns it on for a change to an automatic mode.)
bool serviceRun = false;

// The installer's lock counts only as a regular file of root's: in the
// world-writable temporary folder anyone else could make one.
bool installerLockHeld()
{
    QString folder;
    CGlobal::getTempPath(folder);
    const QString lock = QDir(folder).filePath(QStringLiteral("installer.lock"));
    struct stat st = {};
    if (::lstat(QFile::encodeName(lock).constData(), &st) != 0)
        return false;
    if (S_ISREG(st.st_mode) && st.st_uid == 0)
        return true;
    WYN_WARN(QStringLiteral("Ignoring %1: it is not a regular file owned by root").arg(lock));
    return false;
}

bool environmentFlag(const char* name)
{
    bool ok = false;
    const int value = qEnvironmentVariable(name).trimmed().toInt(&ok);
    return ok && value == 1;
}
// The start-up gates, the migration and the hand-over to the service or the
// command; the exit status. Every road returns here, so the application and
// the migration are torn down and the run log is closed on each of them.
int startUp(CCVNTOOLSApplication& application, const QString& firstArgument, bool service, bool& flushLogs)
{
    if (firstArgument.contains(UpgradeWaitMarker, Qt::CaseInsensitive))
        return 0;
    if (!service && !firstArgument.contains(InstallerMarker, Qt::CaseInsensitive) &&
        !firstArgument.contains(MigrationMarker, Qt::CaseInsensitive) && installerLockHeld())
    {
        WYN_INFO(QStringLiteral("WYN installation is in progress, please retry the command later\n"));
        CGlobal::printOnConsole(
            QStringLiteral("WYN installation is in progress, please retry the command later."), true);
        return 1;
    }
    WYN_INFO(QStringLiteral("Arguments=%1").arg(CCommand::maskPassword(firstArgument)));
    if (firstArgument.contains(MigrationMarker, Qt::CaseInsensitive))
    {
        CMigrationSequence migration;
        return migration.migrateDB() == 0 ? 0 : 1;
    }
    CMigrationSequence migration;
    migration.migrateDBESXi();
    if (service)
        return startOnLinuxAsService();
    try
    {
        const int result = application.executeOnDemandMode();
        // A command that gave up waiting for the controller channel did not do its work.
        if (CZRVAdapter::restLockWaitRanOut())
            return 1;
        return (result == 0 || result == 33) ? 0 : 1;
    }
    catch (const std::exception& error)
    {
        WYN_ERROR(QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(error.what())));
        CGlobal::printOnConsole(QString::fromLocal8Bit(error.what()), true);
    }
    catch (...)
    {
        WYN_ERROR(QStringLiteral("Unknown application error\n"));
        CGlobal::printOnConsole(QStringLiteral("Unknown application error"), true);
    }
    flushLogs = true;
    return 1;
}
// The automatic pass's check: a stage or a deployment that was killed is
// closed before the pass decides what to do.
void passChecks(CZRVAdapter& adapter, CWYNMetadataInterface& metadata)
{
    CStaleStageRecovery::checkAtPass(adapter, metadata);
    CStaleDeployRecovery::checkAtPass(adapter, metadata);
}

// A reply from the controller that is late by more than two seconds is said,
// once a run, so a command that waits does not look hung. (The channel calls
// this once per late exchange; a slow controller makes every exchange late.)
// The line is flushed at once: through a pipe it would otherwise show only
// when the command ends.
void announceControllerWait(int waitMs)
{
    const QString text =
        QStringLiteral("Waiting up to %1 seconds for Nimo to answer...").arg((waitMs + 999) / 1000);
    if (serviceRun)
    {
        WYN_INFO(text);
        return;
    }
    static std::atomic<bool> announced{false};
    if (announced.exchange(true))
        return;
    WYN_INFO(text);
    CGlobal::printOnConsole(text, true);
    std::fflush(stdout);
}

// A command that gave up waiting for the controller channel has said why and
// did not do its work: it ends there, as a kill would have ended it, with
// nothing more on the console (no hint, no report from local records).
void endAfterChannelGiveUp()
{
    ::_exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    // Blocks of a megabyte and more (a large page's reply, its text, its
    // parsed values) are mapped on their own and given back when freed. The
    // allocator's own threshold would climb to the size of the first such
    // block freed, and the next ones would stay resident in the heap.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Every command reads or writes root's records, folders and the
    // controller login; another account gets this one line and nothing else.
    if (::geteuid() != 0)
    {
        std::fprintf(stderr, "wyn must be run as root\n");
        return 1;
    }
    CGlobal::isKyv10orHigher();
    if (!CGlobal::g_isKyv10orHigher)
    {
        CGlobal::printOnConsole(QStringLiteral("WYN is not supported on pre-Kyv10(Kyv9/Kyv8) systems."),
                                true);
        return 1;
    }
    const QString firstArgument = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    qputenv("LANG", "en_US.utf8");

    const bool service = firstArgument.contains(ServiceMarker, Qt::CaseInsensitive);
    CGlobal::isAuto = service;
    serviceRun = service;
    // The work folder holds the run logs, the locks and backups that are
    // imported later: it is made (or what another account put in its place
    // set aside) and checked here, and nothing runs without it.
    if (!CGlobal::setAppSettings(service ? QStringLiteral("wynservice") : QStringLiteral("wyn")))
        return 1;
    // The local records live here; a fresh host has no such folder yet, and a
    // record store that first met it missing would make no records this run.
    if (!QDir(WYN_RECORD_FOLDER).exists() && !QDir().mkpath(WYN_RECORD_FOLDER))
        WYN_ERROR(QStringLiteral("Unable to create the record folder %1").arg(WYN_RECORD_FOLDER));
    installAuditLog();
    // The health log posts over a channel of its own, soon after the first
    // request opens the agent's: that one is opened beside it, so that both
    // openings' fixed waits and key agreements pass at the same time.
    VeskSetOpenAlongside(1);
    CGlobal::setOfflineLogHandOver(&CZRVInterface::handOverOfflineLogs);
    CTARQLogGatherer::install(std::make_shared<CTARQEngineLogGatherer>());
    CCVNTOOLSApplication::setPassCheck(&passChecks);
    CCVNTOOLSApplication::setExecutorFactories(&CWynExecutorFactories::instance());
    VeskSetWaitNotice(&announceControllerWait);
    if (!service)
        CZRVAdapter::setRestLockGiveUp(&endAfterChannelGiveUp);
    if (CGlobal::gp_logger != nullptr && environmentFlag("WYN_DEBUG"))
        CGlobal::gp_logger->setDebugMode(true);
    const bool offlineEnvironment = environmentFlag("ORVANTE");

    int status = 0;
    bool flushLogs = false;
    {
        CCVNTOOLSApplication application(argc, argv, offlineEnvironment, CGlobal::g_isKyv10orHigher);
        if (CGlobal::setupCryptoLibraryFunctions() != 0)
        {
            WYN_ERROR(QString::fromLatin1(CryptoFailure));
            CGlobal::printOnConsole(QString::fromLatin1(CryptoFailure), true);
            CGlobal::g_writeToBlob = true;
            status = 1;
            flushLogs = true;
        }
        else
        {
            try
            {
                status = startUp(application, firstArgument, service, flushLogs);
            }
            catch (const std::runtime_error& error)
            {
                WYN_ERROR(
                    QStringLiteral("Caught runtime error: %1").arg(QString::fromLocal8Bit(error.what())));
                status = 1;
                flushLogs = true;
            }
        }
        if (!service && VeskIsControllerAway())
        {
            const QString text =
                QStringLiteral("Nimo does not answer: it takes requests but sends no reply.");
            WYN_ERROR(text);
            CGlobal::printOnConsole(text, true);
        }
        // A command whose answer could not be written did not tell what it
        // did: its caller gets a failure, and the run log says why.
        QString unwritten;
        if (!service && !CGlobal::consoleOutputWritten(unwritten))
        {
            WYN_ERROR(QStringLiteral("The command's console output could not be written (%1); the command "
                                     "counts as failed")
                          .arg(unwritten));
            status = 1;
        }
        if (CGlobal::g_writeToBlob)
            CGlobal::writeLogsToBlobForOffline(QCoreApplication::applicationDirPath(), offlineEnvironment,
                                               CGlobal::g_isKyv10orHigher);
        if (flushLogs && CGlobal::gp_logger != nullptr)
            CGlobal::gp_logger->postLogsToKBX();
        CGlobal::cleanUp();
    }
    return status;
}
