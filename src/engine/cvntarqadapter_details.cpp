// The engine's execution-details files after a run: its own message
// identifier for a failure, and the removal of old files.

#include "cvntarqadapter.h"

#include "global.h"
#include "hintent.h"

#include <QDir>
#include <QFileInfo>

#include "cvntarqadapter_p.h"

// Finds, reads and deletes the engine's execution-details files. The static members hold which
// files existed, and with what time stamps, when this process last started the engine. The message
// lookup walks the files from newest to oldest, uses that snapshot to pick one belonging to the
// last run, and hands its path to the reader, which takes an error code from the XML. The snapshot
// belongs to the process and not to one adapter, so a later run through another adapter replaces
// it.
QStringList CCVNTARQAdapter::s_namesBeforeLastRun;
QMap<QString, QDateTime> CCVNTARQAdapter::s_timesBeforeLastRun;
QDateTime CCVNTARQAdapter::s_lastRunStartedAt;
bool CCVNTARQAdapter::s_engineRunInProcess = false;

QString CCVNTARQAdapter::executionDetailsFolder()
{
    return QStringLiteral("/var/log/tarq");
}

QString CCVNTARQAdapter::executionDetailsPattern()
{
    return QStringLiteral("TARQ_Execution_Details*.xml");
}

QStringList CCVNTARQAdapter::executionDetailsNewestFirst()
{
    QFileInfoList files =
        QDir(executionDetailsFolder()).entryInfoList(QStringList() << executionDetailsPattern(), QDir::Files);
    std::stable_sort(files.begin(), files.end(),
                     [](const QFileInfo& a, const QFileInfo& b)
                     {
                         const QDateTime ta = a.lastModified();
                         const QDateTime tb = b.lastModified();
                         // Newest first; equal time stamps fall back to the file name in rising
                         // order, so the result does not depend on how the folder lists its
                         // entries.
                         return ta != tb ? ta > tb : a.fileName() < b.fileName();
                     });
    QStringList paths;
    for (const QFileInfo& file : files)
        paths << file.absoluteFilePath();
    return paths;
}

QString CCVNTARQAdapter::getMessageIDFromTARQExecutionDetailsXML()
{
    // Only a file that this process's last engine run made or wrote again can
    // name that run's failure; an older file would report an earlier run's
    // error. The same rule as the watcher's: new, or changed since the run
    // started.
    QString path;
    for (const QString& candidate : executionDetailsNewestFirst())
    {
        const QFileInfo file(candidate);
        const auto before = s_timesBeforeLastRun.constFind(file.fileName());
        // All three tests must hold. With a snapshot time of 09:00 and a run started at 10:00, a
        // file now stamped 10:03 counts as rewritten, while one stamped 09:30 does not.
        const bool rewritten = before != s_timesBeforeLastRun.constEnd() &&
                               file.lastModified() != before.value() &&
                               file.lastModified() > s_lastRunStartedAt;
        // Before the first engine run in this process there is no snapshot to compare with, so the
        // newest file is taken as it is.
        if (!s_engineRunInProcess || !s_namesBeforeLastRun.contains(file.fileName()) || rewritten)
        {
            path = candidate;
            break;
        }
    }
    if (path.isEmpty())
        return QString();
    return getMessageIDFromExecutionDetailsFile(path);
}

QString CCVNTARQAdapter::getMessageIDFromExecutionDetailsFile(QString path)
{
    QString result;
    if (!QFileInfo::exists(path))
    {
        WYN_INFO(QStringLiteral("TARQ_Execution_Details xml file does not exists.\n"));
        return result;
    }
    WYN_INFO(QStringLiteral("TARQ_Execution_Details xml %1 exists.\n").arg(path));
    const QSharedPointer<CHIntent> tree = CHIntent::toHIntentFromNormalXMLFile(path);
    if (tree.isNull())
    {
        WYN_WARN(QStringLiteral("Error in reading the file or the file  %1 is not xml formatted file.\n")
                     .arg(path));
        return result;
    }
    bool ok = false;
    // A startup error has its code in the error report; otherwise the code is looked up under the
    // node results.
    if (tree->gb(QStringLiteral("startuperror"), ok))
    {
        const QSharedPointer<CHIntent> report = tree->gh(QStringLiteral("errorreport"), ok);
        if (report.isNull())
        {
            WYN_INFO(QStringLiteral("<errorreport> element does not exist in file %1").arg(path));
            return result;
        }
        return report->gs(QStringLiteral("errorcode"), ok);
    }
    const QSharedPointer<CHIntent> nodes = tree->gh(QStringLiteral("noderesults"), ok);
    if (nodes.isNull())
    {
        WYN_INFO(QStringLiteral("<noderesults> element does not exist in file %1").arg(path));
        return result;
    }
    nodes->changeBasicToList(QStringLiteral("node"));
    for (const QSharedPointer<CHIntent>& node : nodes->ghl(QStringLiteral("node"), ok))
    {
        // Only the local node counts. The loop does not stop at a match, so with several localhost
        // nodes the last one that has an error element gives the code.
        if (node->gs(QStringLiteral("name"), ok).compare(QLatin1String("localhost"), Qt::CaseInsensitive) !=
            0)
            continue;
        bool hasError = false;
        const QSharedPointer<CHIntent> error = node->gh(QStringLiteral("error"), hasError);
        if (error.isNull())
            WYN_INFO(
                QStringLiteral("<error> element does not exist in file %1 for localhost node.").arg(path));
        else
            result = error->gs(QStringLiteral("code"), ok);
    }
    return result;
}

RetCode CCVNTARQAdapter::removeExecutionDetailsXMLs()
{
    const QDir folder(executionDetailsFolder());
    RetCode result = RC_SUCCESS;
    for (const QString& name :
         folder.entryList(QStringList() << executionDetailsPattern(), QDir::Files, QDir::Name))
    {
        // A file that cannot be deleted does not stop the loop; the rest are still tried and the
        // failure is returned at the end. An empty folder is a success.
        if (!CGlobal::deleteFile(folder.absoluteFilePath(name)))
            result = RC_FAILURE;
    }
    return result;
}
