/*
 * Prints the status in one of three forms. Without the server settings option execute() hands over
 * to the full report; with it the security status picks between a table built from the stored
 * manager page plus the live task settings, and a short one that only looks for an install set on
 * mounted media. The Production table alone can end in 1, which says that nothing is pending; the
 * other two roads return 0.
 */
#include "statuscommandexecutor.h"

#include "configtext.h"
#include "constants.h"
#include "global.h"
#include "isomounter.h"
#include "operatingsystemsettingsns.h"
#include "report.h"
#include "secretmask.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

using namespace configtext;

namespace
{

void printLine(const QString& label, const QString& value)
{
    CGlobal::printOnConsole(CCVNToolsReport::formatLine(label, value), true);
}
} // namespace

CStatusCommandExecutor::CStatusCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                                               bool offlineEnvironment, bool serverSettings)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata),
      m_offlineEnvironment(offlineEnvironment), m_serverSettings(serverSettings)
{
}

CStatusCommandExecutor::~CStatusCommandExecutor() = default;

bool CStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

int CStatusCommandExecutor::execute()
{
    if (!m_serverSettings)
    {
        CCVNToolsReport report(m_metadata, QString(), false);
        report.printResults(m_offlineEnvironment);
        return 0;
    }
    // The default counts: when the adapter leaves the text as it is, the Production table is
    // shown.
    QString security = QStringLiteral("Production");
    m_metadata.dataInterface().adapter().getSecurityStatus(security);
    if (same(security, "Production"))
        return displayServerSettingsOnlyStatus();
    displayHighSecurityOfflineStatus();
    return 0;
}

int CStatusCommandExecutor::displayServerSettingsOnlyStatus()
{
    COperatingSystemSettingsNS page = m_metadata.getOperatingSystemSettingsNS();
    bool ok = false;
    const QSharedPointer<CHIntent> installState = page.gh(QStringLiteral("InstallState"), ok);
    // Checked before the first line is printed, so a page without InstallState gives no half
    // table: just a log line and result 0.
    if (installState.isNull())
    {
        WYN_INFO(QStringLiteral("Unable to read InstallState from cvnserversettings namespace"));
        return 0;
    }
    QString deployState = installState->gs(QStringLiteral("State"), ok);
    QString baseline = page.gs(QStringLiteral("BaselineUri"), ok);
    const bool force = page.gb(QStringLiteral("ForceInstall"), ok);
    printLine(QStringLiteral("Update Manager URL"), page.gs(QStringLiteral("ApplianceUri"), ok));
    printLine(QStringLiteral("Deploy Type"), page.gs(QStringLiteral("InstallType"), ok));

    QString bios;
    QString storage;
    // The last entry of a type wins. A BIOS entry in state Pending followed by a BIOS entry
    // without TaskResults leaves bios empty, which prints as N/A.
    for (const QSharedPointer<CHIntent>& task :
         m_metadata.getHIntentList(OS_PNVTASKSETTINGS_NS, QStringLiteral("TaskSettings")))
    {
        const QSharedPointer<CHIntent> properties =
            task.isNull() ? nullptr : task->gh(QStringLiteral("Properties"), ok);
        const QSharedPointer<CHIntent> settings =
            properties.isNull() ? nullptr : properties->gh(QStringLiteral("BaselineSettings"), ok);
        if (settings.isNull() || !settings->hasMember(QStringLiteral("Type")))
            continue;
        const QString type = settings->gs(QStringLiteral("Type"), ok);
        const QSharedPointer<CHIntent> results = properties->gh(QStringLiteral("TaskResults"), ok);
        const QString state = results.isNull() ? QString() : results->gs(QStringLiteral("TaskState"), ok);
        if (same(type, "BIOS"))
            bios = state;
        else if (same(type, "STORAGE"))
            storage = state;
    }
    // With bios "Completed", no storage entry and deploy state "Staged" on Kyv10 or higher, the
    // finished line reads "Bios:Completed; LocalStorage:N/A; Deploy:Pending".
    QString taskStatus =
        (bios.isEmpty() ? QStringLiteral("Bios:N/A; ") : QStringLiteral("Bios:%1; ").arg(bios)) +
        (storage.isEmpty() ? QStringLiteral("LocalStorage:N/A; ")
                           : QStringLiteral("LocalStorage:%1; ").arg(storage));
    // This also decides the exit status: the changed state is what the Pending test below sees, so
    // Staged ends in 0 here, while on a lower generation it needs a pending BIOS or storage task
    // for that.
    if (m_metadata.dataInterface().adapter().isKyv10OrHigher() &&
        (same(deployState, "Staged") || same(deployState, "Installing")))
        deployState = QStringLiteral("Pending");
    taskStatus += QStringLiteral("Deploy:%1").arg(deployState);
    printLine(QStringLiteral("Task Status"), taskStatus);
    // Masked before it is printed, because a baseline URI can carry a user name and password.
    baseline = CSecretMask::maskAndNote(baseline);
    printLine(QStringLiteral("Baseline URI"), baseline);
    printLine(QStringLiteral("Force Deploy"), force ? QStringLiteral("Yes") : QStringLiteral("No"));
    printLine(QStringLiteral("Nimo Security Mode"), QStringLiteral("Production"));
    // One pending part is enough: Deploy Completed and LocalStorage N/A with Bios Pending still
    // returns 0.
    if (same(deployState, "Pending") || same(storage, "Pending") || same(bios, "Pending"))
        return 0;
    const QString reason =
        QStringLiteral("Cannot proceed offline update wit Deploy: %1, LocalStorage: %2, Bios: %3")
            .arg(deployState, storage, bios);
    WYN_ERROR(reason);
    // The exit status 1 is this line's: said under the table, not only logged.
    CGlobal::printOnConsole(
        QStringLiteral("Nothing is pending for an offline update (Deploy: %1, LocalStorage: "
                       "%2, Bios: %3)")
            .arg(deployState, storage.isEmpty() ? QStringLiteral("N/A") : storage,
                 bios.isEmpty() ? QStringLiteral("N/A") : bios),
        true);
    return 1;
}

void CStatusCommandExecutor::displayHighSecurityOfflineStatus()
{
    QString path;
    // Pending needs both a hit and a path; a hit with an empty path counts as Uninitialized.
    const bool found = CISOMounter::findFloppyMountedPath(path, {QStringLiteral("installset.json")});
    printLine(QStringLiteral("Task Status"),
              QStringLiteral("Bios:NA; LocalStorage:NA; Deploy:") +
                  (found && !path.isEmpty() ? QStringLiteral("Pending") : QStringLiteral("Uninitialized")));
    printLine(QStringLiteral("Nimo Security Mode"), QStringLiteral("High Security"));
}
