/*
 * Follows one engine run on a thread of its own. The constructor notes the details files already
 * there and their times; run() then waits for a file that this run wrote and reads it again
 * whenever its modification time moves on. Each read offers the parsed tree to the node status
 * first and to the baseline status only if the node brought nothing. The last codes and arguments
 * stay in members, so repeated content is not sent again. The atomic stop flag is how the owner
 * ends the loop.
 */
#include "tarqgranularupdate.h"

#include "cvntarqadapter.h"
#include "global.h"
#include "hintent.h"
#include "wynmetadatainterface.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "tarqgranularupdate.cpp"

namespace
{
const QString Completed = QStringLiteral("DeploymentCompleted");
const QString InProgress = QStringLiteral("ComponentDeploymentInProgress");
} // namespace

CTarqGranularUpdate::CTarqGranularUpdate(QStringList namesPresentBefore, CWYNMetadataInterface& metadata)
    : CTarqGranularUpdate(namesPresentBefore, metadata, kPollMs)
{
}

CTarqGranularUpdate::CTarqGranularUpdate(QStringList namesPresentBefore, CWYNMetadataInterface& metadata,
                                         int pollMs)
    : m_namesPresentBefore(namesPresentBefore), m_metadata(metadata), m_pollMs(pollMs), m_stop(false)
{
    m_constructedAt = QDateTime::currentDateTime();
    const QDir folder(CCVNTARQAdapter::executionDetailsFolder());
    for (const QString& name : m_namesPresentBefore)
        m_timesPresentBefore.insert(name, QFileInfo(folder.filePath(name)).lastModified());
}

CTarqGranularUpdate::~CTarqGranularUpdate()
{
    // The owner joins before destroying; this only guards against a thread
    // object that would outlive its thread's use of the facade.
    m_stop = true;
    // Returns at once for a thread that was never started or has ended; otherwise it can last one
    // poll pause plus the final read, because run() sees the flag only after its sleep.
    wait();
}

void CTarqGranularUpdate::StopFileWatcher()
{
    m_stop = true;
    WYN_INFO(QStringLiteral("Stopped File Watcher"));
}

QString CTarqGranularUpdate::getTARQExecutionDetailsPath()
{
    const QStringList files = CCVNTARQAdapter::executionDetailsNewestFirst();
    if (files.isEmpty())
        return QString();
    const QString path = files.first();
    if (QFileInfo::exists(path))
        WYN_INFO(QStringLiteral("TARQ_Execution_Details xml %1 exists.\n").arg(path));
    return path;
}

QString CTarqGranularUpdate::newestFileOfThisRun()
{
    for (const QString& path : CCVNTARQAdapter::executionDetailsNewestFirst())
    {
        // For example, with construction at 10:00, a known file stamped 09:50 is passed over until
        // the engine writes it again, say at 10:05; an unknown name is taken whatever its time.
        const QFileInfo file(path);
        const auto before = m_timesPresentBefore.constFind(file.fileName());
        // An earlier run's file counts once it was written again after this
        // run started, never for a time stamp that was merely later already.
        if (before == m_timesPresentBefore.constEnd() ||
            (file.lastModified() != before.value() && file.lastModified() > m_constructedAt))
        {
            WYN_INFO(QStringLiteral("TARQ_Execution_Details xml %1 exists.\n").arg(path));
            return path;
        }
    }
    return QString();
}

void CTarqGranularUpdate::run()
{
    QDateTime lastSeen = QDateTime::currentDateTime();
    auto readIfChanged = [&]()
    {
        const QFileInfo file(m_chosenPath);
        if (file.exists() && file.lastModified() > lastSeen)
        {
            lastSeen = file.lastModified();
            StatusUpdate();
        }
    };
    while (!m_stop)
    {
        // A file is picked in one round and first read in a later one: with a pause of 10000 ms, a
        // file found after 10 s is read after 20 s at the earliest.
        QThread::msleep(static_cast<unsigned long>(m_pollMs));
        if (m_chosenPath.isEmpty())
            m_chosenPath = newestFileOfThisRun();
        else
            readIfChanged();
    }
    // Catches what the engine wrote after the last poll, and a file that was picked only in the
    // last round.
    if (!m_chosenPath.isEmpty())
        readIfChanged();
}

void CTarqGranularUpdate::StatusUpdate()
{
    const QSharedPointer<CHIntent> tree = CHIntent::toHIntentFromNormalXMLFile(m_chosenPath);
    if (tree.isNull())
    {
        WYN_INFO(QStringLiteral("Error in reading the file %1\n").arg(m_chosenPath));
        return;
    }
    if (!setNodeStatus(tree))
        setBaselineStatus(tree);
}

bool CTarqGranularUpdate::setNodeStatus(QSharedPointer<CHIntent> tree)
{
    bool ok = false;
    const QSharedPointer<CHIntent> nodes = tree->gh(QStringLiteral("noderesults"), ok);
    if (nodes.isNull())
        return false;
    // A list of several nodes is no single child object: no update then.
    const QSharedPointer<CHIntent> node = nodes->gh(QStringLiteral("node"), ok);
    if (node.isNull())
        return false;
    bool hasCode = false;
    const QString code = node->gs(QStringLiteral("status_code"), hasCode);
    if (!hasCode)
        return false;
    bool hasArgs = false;
    const QString args = node->gs(QStringLiteral("status_args"), hasArgs);
    // The same code still goes on when its arguments changed, as when the engine moves to the next
    // component.
    if (code == m_lastNodeStatusCode && !(hasArgs && args != m_lastNodeStatusArgs))
        return false;
    m_lastNodeStatusCode = code;
    WYN_LOG(CLogger::INFO, QStringLiteral("TARQ Granular status update Node Status Code is  %1\n").arg(code),
            7);
    if (!hasArgs)
    {
        m_metadata.SetAdditionalMessageID(m_lastNodeStatusCode, QString(), false);
        return true;
    }
    QString send = code;
    if (code.contains(Completed))
    {
        // The remembered code is the rewritten one, so an unchanged completed status passes the
        // test above once more; the equal arguments stop it here. True is returned without
        // sending, which also skips the baseline for this read.
        if (args == m_lastNodeStatusArgs)
            return true;
        QStringList parts = code.split(QLatin1Char('.'));
        // Only the part after the last dot is replaced: "A.DeploymentCompleted" goes out as
        // "A.ComponentDeploymentInProgress". A code without a dot is replaced whole.
        parts.last() = InProgress;
        send = parts.join(QLatin1Char('.'));
        m_lastNodeStatusCode = send;
    }
    m_lastNodeStatusArgs = args;
    m_metadata.SetAdditionalMessageID(send, args, true);
    WYN_LOG(CLogger::INFO, QStringLiteral("TARQ Granular status update Node Args are is  %1\n").arg(args), 7);
    return true;
}

bool CTarqGranularUpdate::setBaselineStatus(QSharedPointer<CHIntent> tree)
{
    const QSharedPointer<CHIntent> baseline = tree->getTreePathHIntent(
        QStringList() << QStringLiteral("baselineresults") << QStringLiteral("baseline"));
    if (baseline.isNull())
        return false;
    bool hasCode = false;
    const QString code = baseline->gs(QStringLiteral("status_code"), hasCode);
    // Each change of code is sent once; baseline arguments are not looked at.
    if (!hasCode || code == m_lastBaselineStatusCode)
        return false;
    m_lastBaselineStatusCode = code;
    m_metadata.SetAdditionalMessageID(code, QString(), false);
    WYN_LOG(CLogger::INFO,
            QStringLiteral("TARQ Granular status update Baseline Status Code is  %1\n").arg(code), 7);
    return true;
}
