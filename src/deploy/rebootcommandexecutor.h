#ifndef REBOOTCOMMANDEXECUTOR_H
#define REBOOTCOMMANDEXECUTOR_H

#include "commandexecutor.h"

#include <QString>

#include <optional>

// Restarts the host after a deployment left it waiting for a reboot, as the
// reboot options ask: the ACTIVATE command, and the reboot step of the deploy
// trees and of the controller's reset-server task.
class CRebootCommandExecutor : public CCommandExecutor
{
public:
    // confirmOnConsole: ask the administrator before rebooting (only with a
    // console); dunmereMode: the tree belongs to the controller-managed mode,
    // which records no "Activating"/"ActivateFailed" of its own.
    CRebootCommandExecutor(bool consoleOff, bool silent, CWYNMetadataInterface& metadata,
                           bool confirmOnConsole, bool dunmereMode);
    ~CRebootCommandExecutor() override;

    // 33 when the reboot was requested; 1 when refused, manual or not
    // confirmed; 55 when the reboot request failed; else the failed
    // recording's RetCode.
    int execute() override;
    // Set for the controller's reset-server task: every permission check is skipped.
    void setOverrideFlag(bool value) override;
    // The staging folder of the run that drives the reboot (a queue walk), where its command logs
    // go; without it the record's folder.
    void setStagingFolder(const QString& folder);
    bool isCommandAllowed() override;

    bool rebootServer(QString message, unsigned int delay);
    bool rebootEsxiServer(QString message, unsigned int delay);

    // The host always gets this delay, whatever "DelaySeconds" says.
    static const unsigned int RebootDelaySeconds = 10;

private:
    CWYNMetadataInterface& m_metadata;
    bool m_confirmOnConsole;
    bool m_dunmereMode;
    bool m_overrideFlag = false;
    bool m_recordState = true;
    std::optional<QString> m_runFolder;
};

#endif // REBOOTCOMMANDEXECUTOR_H
