// Log gathering: the engine's script packs the logs into one archive, which
// is named after the operation and kept in a short history.

#include "cvntarqadapter.h"

#include "global.h"
#include "ownedfolder.h"
#include "safepath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#include "cvntarqadapter_p.h"

namespace
{
const QString ArchiveExpression =
    QStringLiteral("(CVNTARQ_Logs_.+zip|CVNTARQ_Logs_.+tar.gz|TARQ_WYN_Logs_.+zip|TARQ_WYN_Logs_.+tar.gz)");
// Every kind of archive that gathering keeps in the history (the names of
// ArchiveExpression after the operation's name), so that none grows unbounded.
const QStringList HistoryPatterns = {
    QStringLiteral("*_*TARQ_WYN_Logs_*.zip"), QStringLiteral("*_*TARQ_WYN_Logs_*.tar.gz"),
    QStringLiteral("*_CVNTARQ_Logs_*.zip"), QStringLiteral("*_CVNTARQ_Logs_*.tar.gz")};

QString ownProgramFolder()
{
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                        : CGlobal::g_wynBinDir.absolutePath();
}

// Keeps the newest archives of the history folder, by modification time.
void trimHistory(const QString& folder)
{
    QFileInfoList files = QDir(folder).entryInfoList(HistoryPatterns, QDir::Files);
    std::stable_sort(files.begin(), files.end(),
                     [](const QFileInfo& a, const QFileInfo& b)
                     { return a.lastModified() > b.lastModified(); });
    while (files.size() > CCVNTARQAdapter::kGatheredLogHistory)
    {
        CGlobal::deleteFile(files.last().absoluteFilePath());
        files.removeLast();
    }
}
} // namespace

bool CCVNTARQAdapter::makeEngineTempFolder()
{
    QString parent;
    CGlobal::getCVNTARQTempDir(parent);
    // The folder getCvntarqDirPath() names: root's private folder in a world-writable one, whatever
    // another account left at the name set aside.
    safepath::FolderHandle folder;
    QString setAside;
    const safepath::Outcome made =
        safepath::openPrivateFolder(QDir::cleanPath(parent) + QStringLiteral("/CVNTARQ"), folder, &setAside);
    if (!setAside.isEmpty())
        WYN_WARN(setAside);
    if (!made)
        WYN_ERROR(made.reason());
    return made.ok();
}

bool CCVNTARQAdapter::gatherLogs(QString operationName, bool useEngineScript, bool keepCopy,
                                 QString engineFolder, QString& archivePath, bool includeAgentLogs,
                                 bool passDebugLogDir)
{
    return gatherLogsFrom(ownProgramFolder(), kGatherLogsRunMs, operationName, useEngineScript, keepCopy,
                          engineFolder, archivePath, includeAgentLogs, passDebugLogDir);
}

bool CCVNTARQAdapter::gatherLogsFrom(QString programFolder, int runLimitMs, QString operationName,
                                     bool useEngineScript, bool keepCopy, QString engineFolder,
                                     QString& archivePath, bool includeAgentLogs, bool passDebugLogDir)
{
    const QString engineScript = engineFolder + QLatin1Char('/') + GATHERLOGS_SCRIPT;
    const QString ownScript = programFolder + QLatin1Char('/') + GATHERLOGS_SCRIPT;
    const bool engineScriptExists = QFileInfo::exists(engineScript);
    const bool ownScriptExists = QFileInfo::exists(ownScript);
    WYN_INFO(QStringLiteral("file exists %1\n").arg(engineScriptExists ? 1 : 0));
    WYN_INFO(QStringLiteral("app file exists %1").arg(ownScriptExists ? 1 : 0));
    QString program;
    QString scriptFolder;
    if (engineScriptExists && useEngineScript)
    {
        program = engineScript;
        scriptFolder = engineFolder;
    }
    else if (ownScriptExists)
    {
        program = ownScript;
        scriptFolder = programFolder;
    }
    else
    {
        WYN_WARN(QStringLiteral("Unable to collect logs ; gatherlogs file doesn't exist \n"));
        return false;
    }

    // Either script packs the engine's temporary folder: it must be root's
    // first, whoever made it (the engine's own script packs what it finds).
    if (!makeEngineTempFolder())
    {
        WYN_WARN(QStringLiteral("Unable to collect logs ; the engine's temporary folder cannot be used\n"));
        return false;
    }

    QStringList arguments;
    if (passDebugLogDir)
    {
        QString base = CGlobal::g_tmpDir.canonicalPath();
        if (base.isEmpty())
        {
            WYN_INFO(QStringLiteral("TEMP path is empty passing %1 as debuglogdir to gatherlog")
                         .arg(engineFolder));
            base = engineFolder;
        }
        const QString debugFolder = base + QStringLiteral("/tarq");
        WYN_INFO(QStringLiteral("Path for tarq debug log directory: %1").arg(debugFolder));
        arguments << QStringLiteral("--debuglogdir") << debugFolder;
    }
    if (includeAgentLogs)
        arguments << QStringLiteral("-wynlogs");
    WYN_INFO(QStringLiteral("In gatherlogs(); programName=%1 argList=%2").arg(program, arguments.join(' ')));

    QByteArray output;
    if (!CGlobal::runProcess(scriptFolder, program, arguments, output, runLimitMs))
    {
        WYN_WARN(QStringLiteral("Error while running gatherlogs process"));
        return false;
    }
    const QRegularExpressionMatch match =
        QRegularExpression(ArchiveExpression).match(QString::fromLocal8Bit(output));
    const QString archive = match.hasMatch() ? match.captured(0) : QString();
    // The name comes from the script's output and is joined to a folder: only
    // a bare file name is taken, so that the renames stay in that folder.
    const QString folder = QDir(scriptFolder).absolutePath();
    const QString newName = QStringLiteral("%1_%2").arg(operationName, archive);
    const safepath::Joined made = safepath::joinName(folder, archive);
    const safepath::Joined renamed = safepath::joinName(folder, newName);
    if (archive.isEmpty() || !made.ok() || !renamed.ok())
    {
        WYN_WARN(QStringLiteral("Error while locating logs file \n"));
        return false;
    }
    QFile::rename(made.path, renamed.path);
    archivePath = renamed.path;
    WYN_INFO(QStringLiteral("Logs file name: %1").arg(archivePath));

    if (keepCopy)
    {
        // The archive just made is kept, whatever its ending or prefix.
        const QString history = CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("logs"));
        const QString kept = safepath::joinName(history, newName).path;
        const bool moved = !kept.isEmpty() && QDir().mkpath(history) &&
                           CGlobal::copyFile(archivePath, kept, true) && CGlobal::deleteFile(archivePath);
        if (moved)
            WYN_INFO(QStringLiteral("Gatherlogs copied to %1 directory successfully\n").arg(history));
        else
            WYN_ERROR(QStringLiteral("Gatherlogs copy failed\n"));
        trimHistory(history);
    }
    return true;
}
