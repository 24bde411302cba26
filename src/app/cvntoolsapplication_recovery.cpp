#include "ownedfolder.h"
#include "commandids.h"
#include "constants.h"
#include "cvntoolsapplication.h"
#include "global.h"
#include "logger.h"
#include "recoveryclaim.h"

#include <QDir>
#include <QFile>

namespace
{
QSharedPointer<CHIntent> parameter(const QString& name)
{
    QSharedPointer<CHIntent> object(new CHIntent());
    object->amm(QStringLiteral("parameter_name"), name);
    return object;
}

QSharedPointer<CHIntent> parameter(const QString& name, const QString& value)
{
    QSharedPointer<CHIntent> object = parameter(name);
    object->amm(QStringLiteral("parameter_value"), value);
    return object;
}
} // namespace

int CCVNTOOLSApplication::recoverInitialisation()
{
    WYN_INFO(QStringLiteral("In CCVNTOOLSApplication::recoverInitialisation()"));
    // One process carries out a recovery. A deploy-finish command that holds
    // it may be starting this very service; once it has finished there is
    // nothing left to do here, and it must not be done a second time.
    CRecoveryClaim claim(RECOVERY_FILE);
    switch (claim.take(CRecoveryClaim::WaitLimitMs, [this]() { return serviceTerminated(); }))
    {
    case CRecoveryClaim::NoRecovery:
        return 0;
    case CRecoveryClaim::StillClaimed:
        return 1;
    case CRecoveryClaim::Claimed:
        break;
    }
    const std::unique_ptr<CExecutorFactory> factory =
        executorFactory(m_metadata, m_adapter, m_zrvInterface, true, m_offlineEnvironment, false, false);
    QSharedPointer<CCommandExecutor> executor;
    if (!factory || !factory->create(CommandId::DeployFinish, {}, executor, false))
        return 1;
    WYN_INFO(QStringLiteral("Performing recovery of initialisation"));
    return executor->execute();
}

int CCVNTOOLSApplication::importSettingsFromBackup(bool consoleOff, CWYNMetadataInterface& metadata,
                                                   CZRVAdapter& adapter, CZRVInterface& zrvInterface,
                                                   bool offlineEnvironment, QString fileName,
                                                   bool importEverything, bool restoreInternal)
{
    const std::unique_ptr<CExecutorFactory> factory =
        executorFactory(metadata, adapter, zrvInterface, consoleOff, offlineEnvironment, true, false);
    QList<QSharedPointer<CHIntent>> parameters{parameter(QStringLiteral("FILENAME"), fileName)};
    if (importEverything)
        parameters.append(parameter(QStringLiteral("importeverything")));
    if (restoreInternal)
        parameters.append(parameter(QStringLiteral("restoreownbackup")));
    QSharedPointer<CCommandExecutor> executor;
    if (!factory || !factory->create(CommandId::ImportConfig, parameters, executor, false))
    {
        WYN_INFO(QStringLiteral("Unable to create import command executor object"));
        WYN_INFO(QStringLiteral("Unable to import settings from backup"));
        return 1;
    }
    const int result = executor->execute();
    if (result == 0)
    {
        WYN_INFO(QStringLiteral("Imported settings from backup successfully"));
        return 0;
    }
    WYN_INFO(QStringLiteral("Unable to import settings from backup"));
    return result;
}

int CCVNTOOLSApplication::deployFinishForDunmere(bool dunmereMode, CWYNMetadataInterface& metadata,
                                                 CZRVAdapter& adapter, CZRVInterface& zrvInterface,
                                                 bool offlineEnvironment, QString returnCode)
{
    const QList<QSharedPointer<CHIntent>> parameters{parameter(QStringLiteral("wynreturncode"), returnCode)};
    const std::unique_ptr<CExecutorFactory> factory =
        executorFactory(metadata, adapter, zrvInterface, false, offlineEnvironment, false, dunmereMode);
    QSharedPointer<CCommandExecutor> executor;
    if (!factory || !factory->create(CommandId::NimoQueuedUpdate, parameters, executor, false))
    {
        WYN_INFO(QStringLiteral("nimoqueuedupdate command executor object creation failed"));
        return 1;
    }
    WYN_INFO(QStringLiteral("nimoqueuedupdate object creation successful"));
    return executor->execute();
}

int CCVNTOOLSApplication::restoreProvider(bool consoleOff, CWYNMetadataInterface& metadata,
                                          CZRVAdapter& adapter, CZRVInterface& zrvInterface,
                                          bool offlineEnvironment)
{
    const QString path =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') + INSTALLING_BACKUP_FILE);
    if (!QFile::exists(path))
        return 1;
    // Only the backup the install step wrote is restored: a plain file of
    // root's in the agent's config folder, never a link or another's file.
    const safepath::Outcome own = safepath::checkOwnFile(path);
    if (!own)
    {
        WYN_WARN(QStringLiteral("The installing backup %1 is not restored: %2").arg(path, own.reason()));
        return 1;
    }
    QString etag;
    int read = 0;
    if (adapter.doesCVNWYNNameSpaceExists(etag, read))
    {
        // The controller still has the agent's settings: the backup is not needed.
        CGlobal::deleteFile(path);
        return 1;
    }
    if (read != RC_REST_NOT_FOUND)
    {
        // Not knowing whether the page is there, importing could overwrite good
        // settings; the backup stays for the next run that can tell.
        WYN_WARN(
            QStringLiteral("Could not read the WYN namespace from Nimo (%1); the installing backup %2 is "
                           "kept for a later restore")
                .arg(read)
                .arg(path));
        return 1;
    }
    const int result = importSettingsFromBackup(consoleOff, metadata, adapter, zrvInterface,
                                                offlineEnvironment, path, true, true);
    // A failed import keeps the only copy of these settings for the next try.
    if (result == 0)
        CGlobal::deleteFile(path);
    return result;
}
