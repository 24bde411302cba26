// The set command over the real settings facade: every parameter's accepted
// and refused values with their replies, the state rules, the mode change
// with the register and deregister executors, the baseline and the staging
// folder, and handler failures that now fail the command.

#include "test_cfg_util.h"

#include "global.h"
#include "setcommandexecutor.h"

#include <QDir>
#include <QFile>

#include <memory>

#include <QFileInfo>

using cfg::setParameter;

namespace
{
// The service as installed and running, for the set command's look: its init
// script, and its instance lock held with this process named in its note.
class CServiceHere
{
public:
    CServiceHere() : saved(CGlobal::g_wynBinDir)
    {
        // The installed program is this one (the holder runs it), and its
        // lock lies beside the program's folder.
        CGlobal::g_wynBinDir = QDir(QStringLiteral("/opt/wyn/bin"));
        EXPECT_TRUE(QDir().mkpath(CGlobal::g_wynBinDir.absolutePath()));
        QFile::remove(QStringLiteral("/opt/wyn/bin/wyn"));
        EXPECT_TRUE(QFile::link(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                                QStringLiteral("/opt/wyn/bin/wyn")));
        lock = std::make_unique<CFileLock>(CGlobal::ServiceLockKind,
                                           CGlobal::instanceLockPath(WYN_SERVICE_INSTANCE));
        QFile script(QStringLiteral("/etc/init.d/wynd"));
        EXPECT_TRUE(QDir().mkpath(QStringLiteral("/etc/init.d")) && script.open(QIODevice::WriteOnly));
        EXPECT_EQ(lock->tryLock(), CFileLock::Taken) << lock->error().toStdString();
        EXPECT_TRUE(lock->writeNote(CProcessIdentity::self().toText().toLatin1()));
    }
    ~CServiceHere()
    {
        lock.reset();
        QFile::remove(QStringLiteral("/etc/init.d/wynd"));
        QFile::remove(QStringLiteral("/opt/wyn/bin/wyn"));
        CGlobal::g_wynBinDir = saved;
    }

private:
    QDir saved;
    std::unique_ptr<CFileLock> lock;
};

struct SetRun
{
    int result = -1;
    int exports = 0;
    int registers = 0;
    int deregisters = 0;
};
} // namespace

class CfgSet : public ConfigTest
{
protected:
    SetRun set(const QList<QSharedPointer<CHIntent>>& parameters, bool importMode = false,
               int registerResult = 0, bool restoresOwnBackup = false)
    {
        QSharedPointer<CProbeExecutor> registerProbe(new CProbeExecutor(*facade, registerResult));
        QSharedPointer<CProbeExecutor> deregisterProbe(new CProbeExecutor(*facade, registerResult));
        QSharedPointer<CProbeExecutor> exportProbe(new CProbeExecutor(*facade));
        CSetCommandExecutor executor(false, true, *facade, parameters, registerProbe, deregisterProbe,
                                     exportProbe, QStringLiteral("/opt/wyn/bin/wyn"), importMode,
                                     restoresOwnBackup);
        SetRun run;
        run.result = executor.execute();
        run.exports = exportProbe->runs;
        run.registers = registerProbe->runs;
        run.deregisters = deregisterProbe->runs;
        return run;
    }
    QJsonValue settingsMember(const QString& path) const
    {
        QJsonValue value = settingsStored();
        for (const QString& part : path.split('.'))
            value = value.toObject().value(part);
        return value;
    }
};

TEST_F(CfgSet, EveryParameterAcceptedAndRefused)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* name;
        const char* value;
        QByteArray settings; // settings members before the run
        int result;
        const char* reply;   // a line of the logged reply
        const char* member;  // page member checked ("Main." for the main page)
        QJsonValue expected; // its value after the run
    } cases[] = {
        {"POLLINGINTERVALINMINUTES", "30", "{}", 0, "Set PollingIntervalInMinutes : 30",
         "Main.PollingIntervalInMinutes", 30},
        {"POLLINGINTERVALINMINUTES", "1", "{}", 15,
         "Failed to set PollingIntervalInMinutes: Value given is out of range (2-1440)",
         "Main.PollingIntervalInMinutes", 5},
        {"FORCE", "REWRITE",
         "{\"InstallationOptions\":{\"Downgrade\":true,\"Rewrite\":false,\"FirmwareOnly\":false,"
         "\"SoftwareOnly\":false}}",
         0, "Force options will take effect during next stage/deploy operation",
         "InstallationOptions.Rewrite", true},
        {"FORCE", "REWRITE",
         "{\"InstallationOptions\":{\"Downgrade\":true,\"Rewrite\":false,\"FirmwareOnly\":false,"
         "\"SoftwareOnly\":false}}",
         0, "Set ForceOptions: REWRITE", "InstallationOptions.Downgrade", true},
        {"FORCE", "REWRITE,None",
         "{\"InstallationOptions\":{\"Downgrade\":true,\"Rewrite\":true,\"FirmwareOnly\":true,"
         "\"SoftwareOnly\":true}}",
         0, "Set ForceOptions: REWRITE,None", "InstallationOptions.Rewrite", false},
        {"FORCE", "ALL", "{\"RequestStatus\":\"Staged\"}", 0,
         "Current deploy status is staged. For force options to take effect reissue the stage command",
         "InstallationOptions.SoftwareOnly", true},
        {"OPTIONALCOMPONENTS", "SNMP", "{\"RequestStatus\":\"Pending\"}", 0, "Set OptionalComponents: SNMP",
         "OptionalComponents.SNMP", true},
        {"IGNOREWARNINGS", "TRUE", "{}", 0, "Set IgnoreWarnings: True", "IgnoreWarnings", true},
        {"SAVELOGS", "false", "{}", 0, "Set SaveLogs: False", "SaveLogs", false},
        {"SAVELOGS", "maybe", "{}", 15, "Failed to set SaveLogs", "SaveLogs", true},
        {"TPMBYPASSFLAG", "false", "{}", 0, "Set TpmByPassFlag: False", "TpmByPassFlag", false},
        {"ACTION", "Always", "{}", 0, "Set RebootAction: Always", "RebootOptions.Action", "Always"},
        {"REBOOTMESSAGE", "Going down", "{}", 0, "Set RebootMessage: Going down",
         "RebootOptions.RebootMessage", "Going down"},
        {"REBOOTDELAY", "120", "{}", 0, "Set RebootDelay: 120", "RebootOptions.DelaySeconds", 120},
        {"STAGERETRYCOUNT", "7", "{}", 0, "Set StageRetryCount: 7", "StageRetryCount", 7},
        {"STAGERETRYCOUNT", "11", "{}", 15,
         "Failed to set StageRetryCount: Value given is out of range (0-10)", "StageRetryCount", 2},
        {"REBOOTALLOWED", "True", "{}", 0, "Successfully set reboot allowed flag to : true", "RebootAllowed",
         true},
        {"ENABLENIMOQUEUEDUPDATES", "false", "{}", 0, "Successfully set Enable Nimo queued update to : false",
         "EnableNimoQueuedUpdates", false},
        {"INSTALLSTAGEOCCURREDMODE", "StagedInAutoMode", "{}", 0, nullptr, "InstallOrStageOccurredViaMode",
         "StagedInAutoMode"},
        {"BASELINEURI", "ftp://host/b.iso", "{}", 15, "Argument value provided is invalid 10", "UriBaseline",
         "None"},
        {"NIMOCERTIFICATE", "/root/c.pem", "{}", 14, nullptr, "UriBaseline", "None"},
        {"OPERATIONREQUESTOR", "CVNPanvue", "{}", 14, nullptr, "Main.OperationRequestor", "OS Administrator"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        start(QStringLiteral("ondemand"), c.settings);
        const SetRun run = set({setParameter(QLatin1String(c.name), QLatin1String(c.value))});
        EXPECT_EQ(run.result, c.result);
        if (c.result == 0)
        {
            EXPECT_EQ(run.exports, 1);
        }
        if (c.reply)
        {
            EXPECT_TRUE(log().has(QLatin1String(c.reply))) << log().text().right(600).toStdString();
        }
        QString member = QLatin1String(c.member);
        QJsonValue value;
        if (member.startsWith(QLatin1String("Main.")))
            value = mainStored().value(member.mid(5));
        else
            value = settingsMember(member);
        EXPECT_EQ(value, c.expected) << member.toStdString();
    }
}

TEST_F(CfgSet, StateRulesRefuseWithTheirReasons)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        QByteArray settings;
        const char* requestor;
        const char* name;
        const char* value;
        const char* message; // nullptr: refused without a message
    } cases[] = {
        {"{\"RequestStatus\":\"Staging\"}", "OS Administrator", "STAGINGDIRECTORY", "/var/tmp/wyn/other",
         "Failed to set StagingDirectory: Current deploy status is Staging. Staging directory cannot be "
         "changed in this "
         "state."},
        {"{\"RequestStatus\":\"Installing\"}", "OS Administrator", "STAGINGDIRECTORY", "/var/tmp/wyn/other",
         "Current deploy status is Installing."},
        {"{\"RequestStatus\":\"Staging\"}", "OS Administrator", "FORCE", "REWRITE",
         "Failed to set ForceOptions: ForceOptions cannot be set in the Staging state"},
        {"{\"RequestStatus\":\"staging\"}", "OS Administrator", "OPTIONALCOMPONENTS", "SNMP",
         "Failed to set OptionalComponents: OptionalComponents cannot be set in the staging state"},
        {"{\"RequestStatus\":\"Staging\"}", "OS Administrator", "BASELINEURI", "http://h/b.iso",
         "Failed to set Baseline URI: Baseline URI cannot be set in the Staging state"},
        {"{}", "CVNPanvue", "BASELINEURI", "http://h/b.iso",
         "Failed to set Baseline URI: Server is under Panvue control, Baseline URI cannot be changed. "
         "Contact your "
         "Panvue administrator to change baseline"},
        {"{}", "CVNPanvue", "ENABLENIMOQUEUEDUPDATES", "true",
         "Setting enable Nimo queued update flag is not allowed when system is under CVNPanvue control. "
         "Contact your "
         "Panvue administrator to change the flag"},
        {"{}", "Nimo Vistarr", "ENABLENIMOQUEUEDUPDATES", "true",
         "Setting enable Nimo queued update flag is not allowed in state Idle"},
        {"{\"RequestStatus\":\"Staging\"}", "OS Administrator", "STAGERETRYCOUNT", "3", nullptr},
        {"{\"RequestStatus\":\"Installing\"}", "OS Administrator", "INSTALLSTAGEOCCURREDMODE", "None",
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " as " + c.requestor);
        start(QStringLiteral("ondemand"), c.settings,
              QStringLiteral("{\"OperationRequestor\":\"%1\"}").arg(QLatin1String(c.requestor)).toUtf8());
        const QJsonObject before = settingsStored();
        const SetRun run = set({setParameter(QLatin1String(c.name), QLatin1String(c.value))});
        EXPECT_EQ(run.result, 14);
        EXPECT_EQ(run.exports, 0);
        EXPECT_EQ(settingsStored(), before);
        if (c.message)
        {
            EXPECT_TRUE(log().has(QLatin1String(c.message))) << log().text().right(600).toStdString();
        }
    }
    // Nimo Vistarr may set a baseline; a Panvue requestor may not.
    start(QStringLiteral("ondemand"), "{}", "{\"OperationRequestor\":\"Nimo Vistarr\"}");
    EXPECT_EQ(set({setParameter("BASELINEURI", "http://h/b.iso")}).result, 0);
    EXPECT_EQ(settingsMember("UriBaseline"), "http://h/b.iso");
}

TEST_F(CfgSet, ModeRules)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* mode;
        const char* state;
        const char* newMode;
        bool selfUpdate;
        bool allowed;
    } cases[] = {
        {"ondemand", "Staged", "AutoDeploy", false, true},
        {"ondemand", "Pending", "AutoStage", false, true},
        {"ondemand", "Installing", "AutoStage", false, false},
        {"ondemand", "Installing", "AutoStage", true, true},
        {"autodeploy", "Staged", "OnDemand", false, false},
        {"autodeploy", "Idle", "OnDemand", false, true},
        {"autodeploy", "InstalledPendingReboot", "AutoStage", false, true},
        {"autodeployreboot", "InstalledPendingReboot", "AutoDeploy", false, false},
        {"autodeployreboot", "ScheduleFailed", "OnDemand", false, true},
        {"autostage", "Staging", "OnDemand", false, false},
        {"autostage", "Installing", "OnDemand", false, true},
        {"autostage", "Staging", "AutoDeployReboot", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.mode) + " -> " + c.newMode + " in " + c.state);
        start(QLatin1String(c.mode),
              QStringLiteral("{\"RequestStatus\":\"%1\"}").arg(QLatin1String(c.state)).toUtf8(),
              c.selfUpdate ? "{\"IsSelfUpdate\":true}" : "{}");
        const SetRun run = set({setParameter("MODE", QLatin1String(c.newMode))});
        if (c.allowed)
        {
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(mainStored().value("Mode").toString(), QLatin1String(c.newMode));
        }
        else
        {
            EXPECT_EQ(run.result, 14);
            EXPECT_EQ(mainStored().value("Mode").toString(), QLatin1String(c.mode));
            EXPECT_TRUE(
                log().has(QStringLiteral("Mode cannot be set from %1 to %2 in the %3 state")
                              .arg(QLatin1String(c.mode), QLatin1String(c.newMode), QLatin1String(c.state))));
        }
    }
}

TEST_F(CfgSet, ModeChangeRunsRegistrationAfterTheWrite)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("ondemand"));
    SetRun run = set({setParameter("MODE", "AutoDeploy")}, false, 7);
    EXPECT_EQ(run.result, 7); // the register executor's result is the run's
    EXPECT_EQ(run.registers, 1);
    EXPECT_EQ(run.deregisters, 0);
    EXPECT_EQ(run.exports, 0);
    EXPECT_EQ(mainStored().value("Mode").toString(), "AutoDeploy");
    EXPECT_TRUE(log().has("WYN's mode of operation is changing from OnDemand to Automatic"));

    start(QStringLiteral("autodeploy"), "{\"RequestStatus\":\"Pending\"}");
    run = set({setParameter("MODE", "OnDemand")});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.deregisters, 1);
    EXPECT_EQ(run.exports, 1);
    EXPECT_TRUE(log().has("Service will be stopped and unregistered"));

    {
        // With the service installed and running: the same mode in other
        // letters changes nothing and still backs up.
        CServiceHere service;
        start(QStringLiteral("autodeploy"));
        run = set({setParameter("MODE", "AUTODEPLOY")});
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.registers + run.deregisters, 0);
        EXPECT_EQ(run.exports, 1);
        EXPECT_TRUE(log().has("Mode already set to AUTODEPLOY"));
        EXPECT_TRUE(script->callsOf("PUT").isEmpty() && script->callsOf("PATCH").isEmpty());

        // Between two automatic modes only the mode is written.
        start(QStringLiteral("autostage"));
        run = set({setParameter("MODE", "AutoDeploy")});
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.registers + run.deregisters, 0);
    }

    // Without it (a change cut short before its service was installed or
    // started), the same mode still makes sure of the service; on-demand with
    // no service left has nothing to remove.
    start(QStringLiteral("autodeploy"));
    run = set({setParameter("MODE", "autodeploy")});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.registers, 1);
    EXPECT_EQ(run.deregisters, 0);
    start(QStringLiteral("autostage"));
    run = set({setParameter("MODE", "AutoDeploy")});
    EXPECT_EQ(run.registers, 1);
    start(QStringLiteral("ondemand"));
    run = set({setParameter("MODE", "ondemand")});
    EXPECT_EQ(run.registers + run.deregisters, 0);
    {
        // A service left beside the on-demand mode is taken out.
        CServiceHere service;
        run = set({setParameter("MODE", "ondemand")});
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.registers, 0);
        EXPECT_EQ(run.deregisters, 1);
    }
}

TEST_F(CfgSet, BaselineCredentialsMaskedAndQueuedUpdatesExclusive)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("ondemand"), "{\"UriBaselineVersion\":\"1.2\"}",
          "{\"OperationRequestor\":\"Nimo Vistarr\"}");
    const QString uri = QStringLiteral("https://admin:pa55@repo.example/b.iso");
    SetRun run = set({setParameter("BASELINEURI", uri)});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(settingsMember("UriBaseline").toString(), uri);
    EXPECT_EQ(settingsMember("RequestStatus").toString(), "Pending");
    EXPECT_EQ(settingsMember("UriBaselineVersion").toString(), "");
    EXPECT_EQ(settingsMember("EnableNimoQueuedUpdates"), false);
    EXPECT_EQ(settingsMember("DirectDeploy"), false);
    EXPECT_EQ(mainStored().value("OperationRequestor").toString(), "OS Administrator");
    EXPECT_TRUE(log().has("Set Baseline URI: https://<********>repo.example/b.iso"));
    EXPECT_FALSE(log().text().contains("pa55"));

    // A masked value (from a backup) never replaces the stored one.
    run = set({setParameter("BASELINEURI", "https://<********>repo.example/b.iso")}, true);
    EXPECT_EQ(settingsMember("UriBaseline").toString(), uri);

    // Switching queued updates on clears the baseline and cancels the new-baseline steps.
    start(QStringLiteral("ondemand"), "{\"EnableNimoQueuedUpdates\":false}");
    run =
        set({setParameter("BASELINEURI", "http://h/b.iso"), setParameter("ENABLENIMOQUEUEDUPDATES", "true")});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(settingsMember("UriBaseline").toString(), "None");
    EXPECT_EQ(settingsMember("EnableNimoQueuedUpdates"), true);
    EXPECT_EQ(settingsMember("UpdateSubOperationAllowed").toString(), "Ignore");
    EXPECT_EQ(settingsMember("RequestStatus").toString(), "Idle");
    EXPECT_TRUE(log().has("Successfully set Enable Nimo queued update to : true"));

    // In an import only the flag is written.
    start(QStringLiteral("ondemand"),
          "{\"EnableNimoQueuedUpdates\":false,\"UriBaseline\":\"http://h/b.iso\"}");
    set({setParameter("ENABLENIMOQUEUEDUPDATES", "true")}, true);
    EXPECT_EQ(settingsMember("UriBaseline").toString(), "http://h/b.iso");

    // Baseline None leaves queued updates on.
    start(QStringLiteral("ondemand"));
    set({setParameter("BASELINEURI", "None")});
    EXPECT_EQ(settingsMember("EnableNimoQueuedUpdates"), true);
}

TEST_F(CfgSet, SelfUpdateEntriesNeedTheSelfUpdateFirst)
{
    WYN_RUN_IN_TEST_HOST();
    // Outside the agent's own backup no internal entry is taken, whatever comes first.
    start(QStringLiteral("ondemand"));
    SetRun run = set({setParameter("ISSELFUPDATE", "true"), setParameter("WYNCOMPNAME", "/etc/passwd"),
                      setParameter("REQUESTSTATUS", "Installing"), setParameter("DIRECTDEPLOY", "true")},
                     true);
    EXPECT_NE(run.result, 0);
    EXPECT_EQ(mainStored().value("IsSelfUpdate"), false);
    EXPECT_EQ(mainStored().value("WYNCompName").toString(), "");
    EXPECT_NE(settingsMember("RequestStatus").toString(), "Installing");
    EXPECT_NE(settingsMember("DirectDeploy"), true);

    start(QStringLiteral("ondemand"));
    run = set({setParameter("OPERATIONREQUESTOR", "CVNPanvue"), setParameter("ISSELFUPDATE", "true"),
               setParameter("REQUESTSTATUS", "Installing"), setParameter("CVNTARQPID", "4711")},
              true, 0, true);
    // The first entry was refused, the later ones were written: the writes' result stands.
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(mainStored().value("OperationRequestor").toString(), "OS Administrator");
    EXPECT_EQ(mainStored().value("IsSelfUpdate"), true);
    EXPECT_EQ(mainStored().value("CVNTARQPID"), 4711);
    EXPECT_EQ(settingsMember("RequestStatus").toString(), "Installing");
}

TEST_F(CfgSet, StagingFolderMovesAndRefusals)
{
    WYN_RUN_IN_TEST_HOST();
    const QString old = QStringLiteral("/tmp/wyn/stagingdirectory");
    ASSERT_TRUE(QDir().mkpath(old));
    QFile(old + "/a.rpm").open(QIODevice::WriteOnly);
    start(QStringLiteral("ondemand"), "{\"RequestStatus\":\"Staged\"}");

    // A folder with content is refused in every mode: its content would be the agent's to delete.
    ASSERT_TRUE(QDir().mkpath("/var/tmp/busy"));
    QFile("/var/tmp/busy/keep.txt").open(QIODevice::WriteOnly);
    for (bool importMode : {false, true})
    {
        const SetRun run = set({setParameter("STAGINGDIRECTORY", "/var/tmp/busy")}, importMode);
        EXPECT_EQ(run.result, 15) << importMode;
        EXPECT_TRUE(log().has("Failed to set StagingDirectory: Target directory is not empty"));
    }
    // One inside the other is refused.
    SetRun run = set({setParameter("STAGINGDIRECTORY", old + "/inner")});
    EXPECT_EQ(run.result, 15);
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/busy/keep.txt"));

    // A new folder gets the staged files; the old one goes after the write.
    run = set({setParameter("STAGINGDIRECTORY", "/var/tmp/wynstage")});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(mainStored().value("StagingDirectory").toString(), "/var/tmp/wynstage");
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/wynstage/a.rpm"));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(log().has("Staged components moved to /var/tmp/wynstage"));
    EXPECT_TRUE(log().has(QStringLiteral("Previous staging directory %1 deleted").arg(old)));

    // The current folder in other letters: written again, nothing removed.
    run = set({setParameter("STAGINGDIRECTORY", "/VAR/tmp/wynstage")});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/wynstage/a.rpm"));
}

TEST_F(CfgSet, EmptyListBacksUpOnly)
{
    WYN_RUN_IN_TEST_HOST();
    start(QStringLiteral("ondemand"));
    const SetRun run = set({});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.exports, 1);
    EXPECT_TRUE(script->callsOf("PUT").isEmpty());
}
