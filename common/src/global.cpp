/*
 * Keeps the agent's process-wide state and the helpers that use it: the work folder, the run log,
 * console output, version checks, the service's pid file and marker-based text trimming. Start-up
 * goes through setAppSettings, which prepares the work folder first because the log file is placed
 * in it. Warnings raised while no log exists wait in a list that initializeWYNLogger writes out
 * and empties. Console writes remember their first error in shared state, so that
 * consoleOutputWritten can report it at the end of a run. The offline hand-over must be registered
 * before engine logs can be sent.
 */
#include "global.h"
#include "secretmask.h"

#include "global_p.h"
#include "logger.h"
#include "ownedfolder.h"
#include "terminalprompt.h"
#include "workfolder.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QTextCodec>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// CGlobal's lines name global.cpp as their source, whichever file defines the operation.
#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE WYN_GLOBAL_SOURCE

// ---------------------------------------------------------------- state

CLogger* CGlobal::gp_logger = nullptr;
QString CGlobal::g_gLogFilepath = QStringLiteral("");
QDir CGlobal::g_engineTmpDir = QDir(QString());
QDir CGlobal::g_tmpDir = QDir(QString());
QDir CGlobal::g_oldCVNWYNDir = QDir(QString());
QDir CGlobal::g_wynBinDir = QDir(QString());
QTime CGlobal::g_timer;
bool CGlobal::g_isKyv10orHigher = true;
bool CGlobal::g_isVmwInstallAllowed = true;
bool CGlobal::g_writeToBlob = false;
bool CGlobal::isAuto = false;
int CGlobal::m_fdServiceLockFile = 0;
int CGlobal::m_fdOnDemandLockFile = 0;

namespace
{

const char* const kWorkFolderBase = "/var/tmp";
const char* const kWorkFolderName = "wyn";
const char* const kOldAgentFolder = "/opt/cvn/cvnwyn";
const char* const kEngineTempFolder = "/tmp";
const char* const kPidFile = "/var/run/wynd.pid";
// Log files at or above this size are rotated when the log is set up.
const qint64 kLogRotateSize = 9999999;

// What the work folder's set-up set aside, logged once the run log is open.
QStringList& pendingWorkFolderWarnings()
{
    // Built on the first call, so the list is ready whenever set-up first needs it, whatever the
    // order in which other static objects are constructed.
    static QStringList warnings;
    return warnings;
}

OfflineLogHandOver& offlineHandOver()
{
    // Starts out empty, which writeLogsToBlobForOffline tests before it calls it.
    static OfflineLogHandOver handOver;
    return handOver;
}

} // namespace

// ---------------------------------------------------------------- process state and work folders

bool CGlobal::isAutoMode()
{
    return isAuto;
}

// Zero and negative values return at once. The time is split because nanosleep accepts fewer than
// 1000000000 nanoseconds: 1500 ms becomes 1 s and 500000000 ns. The remaining time is not asked
// for, so a signal handler that interrupts the sleep shortens it.
void CGlobal::sleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

// With a base, tries the folder "wyn" inside it and, when that works, returns without touching
// g_tmpDir or g_oldCVNWYNDir. An empty base, or one that fails, leads to /var/tmp/wyn, where those
// two are set as well. False means that the fallback failed too.
bool CGlobal::setTempDir(QString base)
{
    // The work folder lies in a world-writable folder: it is made with mkdir
    // and used through the handle it was checked through; whatever another
    // account put at its name is set aside (and said in the run log once it
    // is open), never used.
    auto setUp = [](const QString& folder)
    {
        QString setAside;
        const safepath::Outcome made = CWorkFolder::setUp(folder, &setAside);
        // Queued even when the set-up then fails, as something may already have been moved aside
        // by then.
        if (!setAside.isEmpty())
            pendingWorkFolderWarnings() << setAside;
        if (!made)
            printOnConsole(QStringLiteral("ERROR :: The WYN work folder %1 cannot be used: %2")
                               .arg(QDir::cleanPath(folder), made.reason()),
                           true);
        return made.ok();
    };
    if (!base.isEmpty())
    {
        const QString folder = QDir(base).absoluteFilePath(QString::fromLatin1(kWorkFolderName));
        if (setUp(folder))
        {
            g_engineTmpDir = QDir(folder);
            return true;
        }
        printOnConsole(QString("ERROR :: Not able to create the WYN directory in %1\n")
                           .arg(QFileInfo(base).canonicalFilePath()),
                       true);
    }
    // Names the parent folder just long enough to build the path below it; it moves on to the work
    // folder itself once that has been set up.
    g_engineTmpDir = QDir(QString::fromLatin1(kWorkFolderBase));
    const QString workFolder = g_engineTmpDir.absoluteFilePath(QString::fromLatin1(kWorkFolderName));
    if (setUp(workFolder))
    {
        getOldCVNWYNDir();
        g_engineTmpDir = QDir(workFolder);
        // getTempDir leaves its argument alone and is called here for its effect on g_tmpDir.
        QString unused;
        return getTempDir(unused);
    }
    printOnConsole(QString("ERROR :: Not able to create the WYN directory in %1\n")
                       .arg(QFileInfo(QString::fromLatin1(kWorkFolderBase)).canonicalFilePath()),
                   true);
    return false;
}

// The answer goes to g_tmpDir, not to path, and nothing is created on disk.
bool CGlobal::getTempDir(QString& path)
{
    Q_UNUSED(path);
    g_tmpDir =
        QDir(QString::fromLatin1(kWorkFolderBase) + QLatin1Char('/') + QString::fromLatin1(kWorkFolderName));
    return true;
}

// Gives /tmp itself, not the work folder that setTempDir prepares; getTempPath does the same.
bool CGlobal::getCVNTARQTempDir(QString& path)
{
    path = QString::fromLatin1(kEngineTempFolder);
    return true;
}

bool CGlobal::getTempPath(QString& path)
{
    path = QString::fromLatin1(kEngineTempFolder);
    return true;
}

bool CGlobal::getOldCVNWYNDir()
{
    g_oldCVNWYNDir = QDir(QString::fromLatin1(kOldAgentFolder));
    return true;
}

void CGlobal::restartTimer()
{
    g_timer = QTime::currentTime();
}

// Works on the time of day, so it measures spans shorter than 24 hours. Started at 23:59:59 and
// read at 00:00:01, the difference is -86398000 ms, and adding a day's 86400000 gives 2000. Before
// the first restartTimer the stored time is invalid and the answer is 0.
int CGlobal::timerElapsedMs()
{
    if (!g_timer.isValid())
        return 0;
    int ms = g_timer.msecsTo(QTime::currentTime());
    if (ms < 0)
        ms += 24 * 60 * 60 * 1000; // the stopwatch ran past midnight
    return ms;
}

// ---------------------------------------------------------------- run log set-up

namespace
{
// This process is the service (its run log is "wynservice"): it has no
// console. isAuto alone does not tell, as -set turns it on for a mode change.
bool s_serviceRun = false;
} // namespace

// Fails only on the work folder. A logger that cannot be initialized is reported on the console,
// and the result is still true.
bool CGlobal::setAppSettings(QString runName)
{
    s_serviceRun = runName == QLatin1String("wynservice");
    if (!setTempDir(QString()))
        return false;
    initializeWYNLogger(runName);
    return true;
}

bool CGlobal::isServiceRun()
{
    return s_serviceRun;
}

void CGlobal::initializeWYNLogger(QString runName)
{
    // A second call keeps the first log, whatever run name it brings.
    if (gp_logger)
        return;
    gp_logger = new CLogger(QStringLiteral("Global"), 1, true, false, CLogger::LINE);
    if (!gp_logger->initialize())
    {
        delete gp_logger;
        // Back to null, so that a later call can try again and nothing uses the deleted logger.
        gp_logger = nullptr;
        printOnConsole(QStringLiteral("ERROR :: Failed to initialize the global logger"), true);
        return;
    }
    g_gLogFilepath = getLogFileNameAndDoCleanup(g_engineTmpDir.absolutePath(), runName);
    gp_logger->registerLogFile(g_gLogFilepath, QStringLiteral("WYN Log"));
    // Possible only now that the log file is registered. The list is cleared afterwards, so a
    // logger closed and set up again does not repeat these warnings.
    for (const QString& warning : qAsConst(pendingWorkFolderWarnings()))
        WYN_WARN(warning);
    pendingWorkFolderWarnings().clear();
}

// Picks the log with the highest number, or number 1 when none is found, and moves on once that
// one is too large. If wyn_2.log is small and wyn_3.log has 10000000 bytes, the answer is
// wyn_4.log, wyn_2.log is removed and wyn_3.log stays. The new file itself is not created here.
QString CGlobal::getLogFileNameAndDoCleanup(QString folder, QString baseName)
{
    QString candidate = baseName + QStringLiteral("_1.log");
    QDir dir(folder);
    if (dir.exists())
    {
        const QStringList names = dir.entryList(QStringList() << baseName + QStringLiteral("_*.log"),
                                                QDir::Files | QDir::NoSymLinks, QDir::NoSort);
        static const QRegularExpression numbered(QStringLiteral("wyn[service]*_(\\d+).log"));
        // Sorted by number rather than by name, so that 10 comes after 9 and the last entry is the
        // newest log.
        QMap<qulonglong, QString> byNumber;
        for (const QString& name : names)
        {
            const QRegularExpressionMatch match = numbered.match(name);
            if (!match.hasMatch())
                continue;
            bool ok = false;
            const qulonglong number = match.captured(1).toULongLong(&ok, 10);
            // Digits too large for 64 bits fail to convert; such a file is neither continued nor
            // removed.
            if (!ok)
                continue;
            byNumber.insert(number, name);
        }
        if (!byNumber.isEmpty())
        {
            const qulonglong highest = byNumber.lastKey();
            candidate = byNumber.last();
            // A file of exactly kLogRotateSize bytes is still continued; one more byte starts the
            // next number.
            if (QFileInfo(dir.absoluteFilePath(candidate)).size() > kLogRotateSize)
            {
                candidate = QString("%1_%2.log").arg(baseName).arg(highest + 1);
                for (auto it = byNumber.cbegin(); it != byNumber.cend(); ++it)
                {
                    // The log that has just filled up is kept, so the latest history survives the
                    // rotation.
                    if (it.key() != highest)
                        CWorkFolder::removeFile(dir.absoluteFilePath(it.value()));
                }
            }
        }
    }
    return QDir(dir.absolutePath()).absoluteFilePath(candidate);
}

void CGlobal::unInitializeWYNLogger()
{
    if (!gp_logger)
        return;
    CLogger* logger = gp_logger;
    // Cleared before the delete, so that anything reached from the logger's destructor finds no
    // global logger instead of one half destroyed.
    gp_logger = nullptr;
    delete logger;
}

void CGlobal::cleanUp()
{
    if (gp_logger)
        unInitializeWYNLogger();
}

// ---------------------------------------------------------------- offline log hand-over

void CGlobal::setOfflineLogHandOver(OfflineLogHandOver handOver)
{
    offlineHandOver() = std::move(handOver);
}

void CGlobal::writeLogsToBlobForOffline(QString programFolder, bool offlineEnvironment, bool kyv10OrHigher)
{
    if (!offlineEnvironment)
        return;
    if (!offlineHandOver())
    {
        WYN_INFO(QStringLiteral("No offline log hand-over is available; engine logs not sent"));
        return;
    }
    const QString stagingFolder = safepath::defaultStagingFolder();
    offlineHandOver()(programFolder, kyv10OrHigher, stagingFolder, QStringLiteral("Error"));
}

// ---------------------------------------------------------------- console

namespace
{
// The first error of a console write this run (an errno value), 0 for none.
int s_consoleError = 0;
} // namespace

// Cuts the text at its first NUL, masks it and writes it as UTF-8. Since stdout may be buffered, a
// successful write here does not prove that the text arrived; consoleOutputWritten flushes and
// settles that.
void CGlobal::printOnConsole(QString text, bool newline)
{
    const int nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    // No console line shows a URI's user information, whichever road printed it.
    QByteArray bytes = CSecretMask::maskUriUserInfo(text).toUtf8();
    if (newline)
        bytes.append('\n');
    // Reset so that a stale value is not taken for this write's error; EIO is used when the failed
    // write sets none. Later failures do not replace the first one recorded.
    errno = 0;
    if (fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout) !=
            static_cast<size_t>(bytes.size()) &&
        s_consoleError == 0)
        s_consoleError = errno != 0 ? errno : EIO;
    // This setting is process-wide: from the first print on, Qt's local 8-bit conversions use
    // UTF-8, whatever the system locale says.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

// Stays silent in the service, which has no console, and for waits up to kAnnouncedWaitMs. Seconds
// are rounded up, so 1500 ms is announced as 2.
void CGlobal::announceWait(const QString& what, qint64 limitMs)
{
    if (s_serviceRun || limitMs <= kAnnouncedWaitMs)
        return;
    const QString text =
        QStringLiteral("Waiting up to %1 seconds for %2").arg((limitMs + 999) / 1000).arg(what);
    WYN_INFO(text);
    printOnConsole(text, true);
    // Seen while the wait goes on, also through a pipe.
    std::fflush(stdout);
}

// Meant for the end of a run, when success depends on the output having arrived. An error
// remembered from an earlier write takes precedence over one found by flushing, and why is set
// only when the result is false.
bool CGlobal::consoleOutputWritten(QString& why)
{
    int error = s_consoleError;
    errno = 0;
    if (std::fflush(stdout) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    // The stream's error flag also shows failures of writes that did not go through
    // printOnConsole. Their errno is long gone, hence EIO.
    if (std::ferror(stdout) && error == 0)
        error = EIO;
    const char* stream = "standard output";
    // Standard error is looked at only when standard output had no error, so the message names one
    // stream.
    if (error == 0)
    {
        errno = 0;
        if ((std::fflush(stderr) != 0 || std::ferror(stderr)) && error == 0)
        {
            error = errno != 0 ? errno : EIO;
            stream = "standard error";
        }
    }
    if (error == 0)
        return true;
    why = QStringLiteral("%1: %2").arg(QString::fromLatin1(stream),
                                       QString::fromLocal8Bit(std::strerror(error)));
    return false;
}

void CGlobal::printOnConsoleT(QString text)
{
    printOnConsole(
        QTime::currentTime().toString(QStringLiteral("hh:mm:ss:zzz")) + QStringLiteral("::") + text, true);
}

QString CGlobal::getContentFromConsole(QString prompt, bool echo)
{
    return CTerminalPrompt::ask(prompt, echo);
}

QString CGlobal::getPassword(QString prompt)
{
    if (prompt.isEmpty())
        prompt = QStringLiteral("Password: ");
    // Whitespace at both ends of the answer is dropped, not just a line end.
    return getContentFromConsole(prompt, false).trimmed();
}

// ---------------------------------------------------------------- versions, self-update, pid file

namespace
{

struct VersionParts
{
    int major = 0;
    int minor = 0;
    int sub = 0;
};

// Reads the first three dotted parts and drops a build suffix from the third: "2.7.1-40" gives 2,
// 7 and 1. A part that is missing or not a number becomes 0, so "2.7" equals "2.7.0", and a fourth
// part is ignored.
VersionParts parseVersion(const QString& version)
{
    VersionParts parts;
    const QStringList pieces = version.split('.');
    parts.major = pieces.value(0).toInt();
    parts.minor = pieces.value(1).toInt();
    parts.sub = pieces.value(2).section('-', 0, 0).toInt();
    return parts;
}

// The version that isHigherVersion and isWYNSameVersion compare with. setJsonFilesPath takes its
// folder name from WYN_VERSION_FOUR_PART instead, so a version change concerns both.
const int kMajor = 2;
const int kMinor = 7;
const int kSub = 1;

} // namespace

// Makes a folder beside the program's own, named after the version with underscores for dots.
// Returns 0 on success, also when the folder already exists, and 1 on failure.
int CGlobal::setJsonFilesPath()
{
    const QString folderName = QString::fromLatin1(WYN_VERSION_FOUR_PART).replace('.', '_');
    // The program's folder; before the application object exists, the folder
    // the entry point recorded.
    const QString programFolder =
        QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : g_wynBinDir.absolutePath();
    const QString parent = programFolder + QStringLiteral("/") + QStringLiteral("../");
    if (QDir(parent).mkpath(folderName))
    {
        WYN_INFO(QStringLiteral("Dir created"));
        return 0;
    }
    WYN_INFO(QStringLiteral("Dir not created"));
    return 1;
}

// The first part that differs decides: 2.8.0 is higher, 1.9.9 is not, and 2.7.1 itself is not.
// Build numbers play no role.
bool CGlobal::isHigherVersion(QString version)
{
    const VersionParts v = parseVersion(version);
    WYN_INFO(QString("major = %1 minor=%2 submajor=%3 ").arg(v.major).arg(v.minor).arg(v.sub));
    if (v.major != kMajor)
        return v.major > kMajor;
    if (v.minor != kMinor)
        return v.minor > kMinor;
    return v.sub > kSub;
}

bool CGlobal::isWYNSameVersion(QString version)
{
    const VersionParts v = parseVersion(version);
    return v.major == kMajor && v.minor == kMinor && v.sub == kSub;
}

// Not cached: the service stages and deploys more than once in its life, each
// time with another package, and the installed build changes after an update.
bool CGlobal::isWYNRewriteRequested(QString packagePath)
{
    // For "/tmp/wyn-2.7.1-40.linux.rpm" the steps below leave the version "2.7.1-40" and the build
    // 40. Only the file name is searched, so a folder called "wyn-..." cannot mislead them.
    const QString fileName = packagePath.section('/', -1);
    QString packageVersion;
    const int start = fileName.indexOf(QStringLiteral("wyn-"));
    if (start >= 0)
    {
        packageVersion = fileName.mid(start + 4);
        const int end = packageVersion.indexOf(QStringLiteral(".linux"));
        if (end >= 0)
            packageVersion.truncate(end);
    }
    const int dash = packageVersion.indexOf('-');
    const int packageBuild = dash >= 0 ? packageVersion.mid(dash + 1).toInt() : 0;
    WYN_INFO(
        QString("Component version is %1 and available Build is %2").arg(packageVersion).arg(packageBuild));

    // The doubled backslashes leave \n for rpm to expand, which puts version and release on
    // separate lines for the split below.
    const QString command = QStringLiteral("rpm -q --queryformat '%{VERSION}\\n%{RELEASE}\\n' wyn");
    QByteArray output;
    bool decided = false;
    bool rewrite = false;
    if (!execCmdWithOutput(command, output))
    {
        WYN_ERROR(QString("Failed to run the command %1").arg(command));
    }
    else
    {
        const QStringList lines = QString::fromUtf8(output).split('\n');
        if (lines.size() >= 2)
        {
            const QString installedVersion = lines.at(0).trimmed();
            // Only the part before the first dot counts: a release of "35.el7" gives 35.
            const int installedRelease = lines.at(1).trimmed().section('.', 0, 0).toInt();
            WYN_INFO(QString("Current Component version is %1 and current Build is %2")
                         .arg(installedVersion)
                         .arg(installedRelease));
            // A build of 0 is what a failed parse leaves, so both builds must be at least 1 before
            // they are compared. Otherwise the answer stays false and the log says that nothing
            // could be detected.
            if (installedRelease >= 1 && packageBuild >= 1 && !packageVersion.isEmpty())
            {
                // The package's version is compared with this program's constants, its build with
                // the installed release. With release 35 installed, 2.7.1-40 asks for a rewrite,
                // while 2.7.1-35 and 2.8.0-40 do not.
                rewrite = isWYNSameVersion(packageVersion) && packageBuild > installedRelease;
                decided = true;
            }
        }
    }
    if (!decided)
        WYN_INFO(QStringLiteral("Could not detect the component build numbers"));
    return rewrite;
}

bool CGlobal::writeLinuxServicePidToFile()
{
    return wynglobal::writeFileAtomically(QString::fromLatin1(kPidFile),
                                          QByteArray::number(QCoreApplication::applicationPid()));
}

// True means that the file could be opened. An empty or non-numeric first line still gives true
// with pid 0, so callers must check the number too; on false, pid is unchanged.
bool CGlobal::readLinuxServicePidFile(int& pid)
{
    QFile file(QString::fromLatin1(kPidFile));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    pid = QString::fromLatin1(file.readLine()).trimmed().toInt();
    return true;
}

void CGlobal::deleteLinuxServicePidFile()
{
    QFile::remove(QString::fromLatin1(kPidFile));
}

// ---------------------------------------------------------------- host text helpers

bool CGlobal::checkStringWithinSubstrings(QString text, QString startMarker, QString endMarker)
{
    return !extractStringWithinSubstrings(text, startMarker, endMarker).isEmpty();
}

// Removes the markers and keeps the text around them: "a[b]c" with "[" and "]" gives "abc". The
// first start marker and the last end marker are the ones used.
QString CGlobal::extractStringWithinSubstrings(QString text, QString startMarker, QString endMarker)
{
    QString result = text;
    const int start = text.indexOf(startMarker);
    // When both markers are the same and occur once, start and end are equal; the length check
    // below then stops that single marker from being removed twice.
    const int end = text.lastIndexOf(endMarker);
    // The end marker goes first so that the start position stays valid; a
    // marker that is missing is left alone.
    if (end >= 0 && end >= start + startMarker.length())
        result.remove(end, endMarker.length());
    else if (end >= 0 && start < 0)
        result.remove(end, endMarker.length());
    if (start >= 0)
        result.remove(start, startMarker.length());
    return result.trimmed();
}
