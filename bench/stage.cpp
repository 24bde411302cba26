// Stage figures in a test host: one offline stage of a real bundle with the
// stand-in engine (the bundle at /mnt/boot, so no virtual-media waits), the
// agent's own time (total less the engine's dry run and version run, the
// engine watcher's grace and the fixed pause before the baseline file), the bytes it copied into the
// staging folder, against the same work done plainly in the same run: copying
// the same files, hashing them (sha512sum) and checking their signatures
// (`rpm -K` for the packages, `openssl dgst -verify` for the engine's signed
// hash). Prints figures; no pass or fail. Run as root; outside a host it
// re-runs itself inside one.
#include "../tests/support/stageagent.h"
#include "cvntarqadapter.h"

#include <QDateTime>
#include <QDirIterator>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace
{
using Clock = std::chrono::steady_clock;
using namespace stagetest;

// The time of the first run-log line holding text, from its "hh:mm:ss:zzz".
qint64 logTimeMs(const QString& log, const QString& text)
{
    const int at = log.indexOf(text);
    if (at < 0)
        return -1;
    const int lineStart = log.lastIndexOf(QLatin1Char('\n'), at) + 1;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("(\\d\\d):(\\d\\d):(\\d\\d):(\\d\\d\\d) (am|pm)"))
            .match(log.mid(lineStart, at - lineStart));
    if (!m.hasMatch())
        return -1;
    const int hour = m.captured(1).toInt() % 12 + (m.captured(5) == QLatin1String("pm") ? 12 : 0);
    return ((hour * 60 + m.captured(2).toInt()) * 60 + m.captured(3).toInt()) * 1000LL +
           m.captured(4).toInt();
}

// The longest pauses between consecutive run-log lines, each with the line
// that ends it: where the agent's own time goes when it is not working.
void printLongestPauses(const QString& log, int count)
{
    const QRegularExpression stamp(QStringLiteral("(\\d\\d):(\\d\\d):(\\d\\d):(\\d\\d\\d) (am|pm) :: (.*)"));
    QList<QPair<qint64, QString>> pauses;
    qint64 previous = -1;
    for (const QString& line : log.split(QLatin1Char('\n')))
    {
        const QRegularExpressionMatch m = stamp.match(line);
        if (!m.hasMatch())
            continue;
        const int hour = m.captured(1).toInt() % 12 + (m.captured(5) == QLatin1String("pm") ? 12 : 0);
        const qint64 at = ((hour * 60 + m.captured(2).toInt()) * 60 + m.captured(3).toInt()) * 1000LL +
                          m.captured(4).toInt();
        if (previous >= 0)
            pauses.append({at - previous, m.captured(6).left(110)});
        previous = at;
    }
    std::sort(pauses.begin(), pauses.end(),
              [](const QPair<qint64, QString>& a, const QPair<qint64, QString>& b)
              { return a.first > b.first; });
    std::printf("longest pauses in the stage's run log (ms, and the line after):\n");
    for (int i = 0; i < count && i < pauses.size(); ++i)
        std::printf("  %6lld  %s\n", static_cast<long long>(pauses[i].first),
                    pauses[i].second.toLocal8Bit().constData());
}

qint64 bytesUnder(const QString& folder, QStringList* files = nullptr)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
        total += QFileInfo(it.next()).size();
        if (files)
            *files << QDir(folder).relativeFilePath(it.filePath());
    }
    return total;
}

int inside()
{
    std::string components = "[";
    for (int i = 0; i < 24; ++i)
        components += std::string(i ? "," : "") + "{\"file\":\"tool-" + std::to_string(i) +
                      "-1.0-1.noarch.rpm\"" + (i % 4 == 3 ? ",\"applicable\":false" : "") + "}";
    components += "]";
    Bundle bundle;
    if (!makeBundle("bench", "{\"layout\":\"debranded\",\"components\":" + components + "}", bundle, false))
        return 1;
    CStageAgent agent;
    if (!agent.prepare() ||
        sh("mkdir -p /mnt/boot && cp -a " + bundle.tree().toStdString() + "/. /mnt/boot/") != 0 ||
        !agent.start(QJsonObject(),
                     QJsonObject{{"RequestStatus", "Pending"},
                                 {"OperationMode", "Offline"},
                                 {"UriBaseline", "http://127.0.0.1/b.iso"}},
                     true))
        return 1;

    QSharedPointer<CCommandExecutor> clear(
        new CClearStagingDirectoryCommandExecutor(true, true, *agent.facade, true, false));
    CStageCommandExecutor executor(false, true, *agent.adapter, *agent.facade, clear,
                                   QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), true,
                                   false);
    // Only the stage's own lines count: the agent's set-up above is not timed.
    const int logBefore = static_cast<int>(QString::fromStdString(agent.runLog()).size());
    const Clock::time_point start = Clock::now();
    const int result = executor.execute();
    const double totalMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const QString log = QString::fromStdString(agent.runLog()).mid(logBefore);
    // The engine's run as the agent waits for it: the run itself, then the
    // watcher's grace after it.
    const qint64 engineMs =
        logTimeMs(log, QStringLiteral("stage() returned retCode")) -
        logTimeMs(log, QStringLiteral("Granular status update  is : WYN.2.7.1.LaunchTARQStaging"));
    const int graceMs = CCVNTARQAdapter::kWatcherGraceMs;
    // The engine's version run ("-v") is the engine's time too: from the last
    // engine file verified to the version it printed.
    const qint64 versionMs =
        logTimeMs(log, QStringLiteral("TARQ version :")) -
        logTimeMs(log, QStringLiteral("Verification of x64/tarq_migration_x64 has succeeded"));
    const double ownMs =
        totalMs - double(engineMs) - double(versionMs) - CStageCommandExecutor::kBaselineFileWaitMs;

    QStringList files;
    const QString staging = agent.stagingFolder();
    const qint64 copied = bytesUnder(staging, &files);
    // The same files with a plain cp, from the bundle folder (the copies the
    // stage made count from their source).
    sh("rm -rf /tmp/cp-target && mkdir -p /tmp/cp-target");
    QStringList sources;
    for (const QString& f : files)
        if (QFileInfo::exists("/mnt/boot/packages/" + f))
            sources << f;
    writeAll("/tmp/cp-list", sources.join('\n').toUtf8() + "\n");
    // The engine's signed hash checked plainly needs a plain signature of it.
    const QString hash = staging + "/tarq_aggr_linux64.hash";
    const bool engineHash = QFileInfo::exists(hash);
    if (engineHash)
        sh("openssl dgst -sha512 -sign " WYN_BINARY_DIR
           "/resources/private/NEWNIMO5.key -out /tmp/plain.sig " +
           hash.toStdString());
    const std::string rpm =
        QFileInfo::exists("/usr/lib/wyn-sim/real/rpm") ? "/usr/lib/wyn-sim/real/rpm" : "rpm";
    const Clock::time_point cpStart = Clock::now();
    sh("cd /mnt/boot/packages && xargs cp --parents -t /tmp/cp-target < /tmp/cp-list");
    const double cpMs = std::chrono::duration<double, std::milli>(Clock::now() - cpStart).count();
    const Clock::time_point checkStart = Clock::now();
    sh("cd /tmp/cp-target && find . -type f -print0 | xargs -0 -r sha512sum > /dev/null");
    sh("cd /tmp/cp-target && find . -name '*.rpm' -print0 | xargs -0 -r " + rpm + " -K > /dev/null 2>&1");
    if (engineHash)
        sh("openssl dgst -sha512 -verify " WYN_BINARY_DIR
           "/resources/set/NEWNIMO5.pem -signature /tmp/plain.sig " +
           hash.toStdString() + " > /dev/null");
    const double checkMs = std::chrono::duration<double, std::milli>(Clock::now() - checkStart).count();
    const qint64 cpBytes = bytesUnder("/tmp/cp-target");
    const double plainMs = cpMs + checkMs;

    std::printf("stage result                     %d\n", result);
    std::printf("stage total                      %.0f ms\n", totalMs);
    std::printf("engine run (dry run and watcher) %lld ms, of it the watcher's grace %d ms\n",
                static_cast<long long>(engineMs), graceMs);
    std::printf("share of the total that is the watcher's grace %.0f %%\n",
                totalMs > 0 ? 100.0 * graceMs / totalMs : 0.0);
    std::printf("engine version run (-v)          %lld ms\n", static_cast<long long>(versionMs));
    std::printf("fixed pause before baseline file %d ms\n", CStageCommandExecutor::kBaselineFileWaitMs);
    std::printf("agent's own time                 %.0f ms\n", ownMs);
    std::printf("bytes in the staging folder      %lld (%d files)\n", static_cast<long long>(copied),
                static_cast<int>(files.size()));
    std::printf("agent copy rate (own time)       %.2f MB/s\n",
                ownMs > 0 ? copied / 1e6 / (ownMs / 1000) : 0.0);
    std::printf("plain cp of the same files       %lld bytes in %.1f ms, %.2f MB/s\n",
                static_cast<long long>(cpBytes), cpMs, cpMs > 0 ? cpBytes / 1e6 / (cpMs / 1000) : 0.0);
    std::printf("plain sha512sum, rpm -K%s       %.1f ms\n", engineHash ? ", openssl dgst -verify" : "",
                checkMs);
    std::printf("plain total (copy, hash, check)  %.1f ms\n", plainMs);
    const int copiedFiles = static_cast<int>(sources.size());
    std::printf("per component: agent %.1f ms, plain %.1f ms, ratio %.1fx (target at most 2x)\n",
                copiedFiles ? ownMs / copiedFiles : 0.0, copiedFiles ? plainMs / copiedFiles : 0.0,
                plainMs > 0 ? ownMs / plainMs : 0.0);
    printLongestPauses(log, 6);
    return result == 33 ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    return CTestHost::runMainInHost(argc, argv, inside);
}
