/*
 * Compares what the metadata record says about a self-update with what the host shows: the
 * recovery file, the engine process and the rpm database. endStale combines the two sides and
 * resets a record that claims an update nothing on the host bears out. installedBuildIs answers
 * separately whether a named build has arrived. Nothing is kept between calls.
 */
#include "selfupdaterun.h"

#include "constants.h"
#include "global.h"
#include "wynmetadatainterface.h"

#include <QFile>
#include <QStringList>

namespace
{
const int kPackageQueryWaitMs = 60000;

// "<version>-<release>" of a component file name, empty when it names no build of the agent.
QString namedBuild(const QString& componentName)
{
    const QString prefix = QStringLiteral("wyn-");
    if (!componentName.startsWith(prefix))
        return QString();
    QString build = componentName.mid(prefix.size());
    for (const char* tail : {".linux", ".x86_64", ".noarch", ".rpm"})
    {
        // "8.1-14.linux.x86_64.rpm" is cut at ".linux" and leaves "8.1-14".
        const int at = build.indexOf(QLatin1String(tail));
        if (at >= 0)
            build.truncate(at);
    }
    // Exactly one inner dash is required: "8.1-14" passes, while "8.1", "8.1-" and "tools-8.1-14"
    // give an empty text.
    return build.count(QLatin1Char('-')) == 1 && !build.startsWith(QLatin1Char('-')) &&
                   !build.endsWith(QLatin1Char('-'))
               ? build
               : QString();
}
} // namespace

// Either sign is enough. why is filled for a false answer as well, and endStale puts that text in
// its message.
bool CSelfUpdateRun::installerAtWork(CWYNMetadataInterface& metadata, QString* why)
{
    if (QFile::exists(RECOVERY_FILE))
    {
        if (why)
            *why = QString("its recovery file %1 is there").arg(RECOVERY_FILE);
        return true;
    }
    const qint64 pid = metadata.getInteger(CVNTOOLS_NS, QStringLiteral("CVNTARQPID"));
    // The recorded number can outlive its process and be reused, so the process itself is checked.
    if (CGlobal::isEngineProcess(pid))
    {
        if (why)
            *why = QString("its TARQ (pid %1) runs").arg(pid);
        return true;
    }
    if (why)
        *why = QString("no recovery file %1 and no TARQ running").arg(RECOVERY_FILE);
    return false;
}

bool CSelfUpdateRun::pageSaysInProgress(CWYNMetadataInterface& metadata)
{
    return metadata.getString(CVNTOOLS_NS, QStringLiteral("SelfUpdateStatus"))
               .compare(QLatin1String("InProgress"), Qt::CaseInsensitive) == 0;
}

QString CSelfUpdateRun::endStale(CWYNMetadataInterface& metadata)
{
    QString why;
    if (!pageSaysInProgress(metadata) || installerAtWork(metadata, &why))
        return QString();
    metadata.setBool(CVNTOOLS_NS, QStringLiteral("IsSelfUpdate"), false);
    metadata.setString(CVNTOOLS_NS, QStringLiteral("SelfUpdateStatus"), QStringLiteral("None"));
    // Both values go in through one arg call, so a "%2" inside the component name is left as it
    // stands.
    return QString("The self-update state (SelfUpdateStatus InProgress, WYNCompName %1) has no installation "
                   "of WYN behind it (%2): it is ended as a stale run")
        .arg(CLogger::escapeControls(metadata.getString(CVNTOOLS_NS, QStringLiteral("WYNCompName"))), why);
}

bool CSelfUpdateRun::installedBuildIs(const QString& componentName, QString& installed)
{
    installed.clear();
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    // rpm exits with an error when the package is not installed, which leaves installed empty.
    if (!CGlobal::runProcess(QString(), QStringLiteral("rpm"),
                             QStringList()
                                 << QStringLiteral("-q") << QStringLiteral("--queryformat")
                                 << QStringLiteral("%{VERSION}-%{RELEASE}\\n") << QStringLiteral("wyn"),
                             out, err, exitCode, kPackageQueryWaitMs) ||
        exitCode != 0)
        return false;
    const QString line = QString::fromUtf8(out).section(QLatin1Char('\n'), 0, 0).trimmed();
    // A release carries the distribution's tag after a dot ("14.el8"): the build is its number.
    const QString version = line.section(QLatin1Char('-'), 0, 0);
    // "8.1-14.el8" gives version "8.1" and release "14", so installed becomes "8.1-14".
    const QString release = line.section(QLatin1Char('-'), 1).section(QLatin1Char('.'), 0, 0);
    if (version.isEmpty() || release.isEmpty() || line.contains(QLatin1Char(' ')))
        return false;
    installed = version + QLatin1Char('-') + release;
    const QString named = namedBuild(componentName);
    // Only the very same build counts: with "8.1-15" installed, a name for "8.1-14" gives false,
    // yet installed still tells the caller what is there.
    return !named.isEmpty() && named == installed;
}
