// The state gates and rules of the reboot, clear-staging and is-self-update
// executors, over the real settings facade in a test host (the esxcli
// stand-in answers the uptime and reboot requests).

#include "test_deploy_util.h"

#include "bootstamp.h"
#include "clearstagingdirectorycommandexecutor.h"
#include "deployrunmarker.h"
#include "installcommandexecutor.h"
#include "securityutility.h"
#include "isselfupdatecommandexecutor.h"
#include "rebootcommandexecutor.h"
#include "stagingfolder.h"

#include <cstdio>

using namespace deploytest;

namespace
{
// The stamp the agent records for the host's present boot (in the test host: its own identity).
QString thisBoot()
{
    // The formatted stamp is local time to the second, without an identity, so two of them are
    // told apart by the boot time alone.
    return CBootStamp::format(CBootStamp::currentBootTime());
}

// A stamp of a boot before this one: another identity, less uptime than the clock has run since.
QString earlierBootThanThis()
{
    CBootStamp::Boot earlier = CBootStamp::currentBootTime();
    earlier.id = QStringLiteral("00000000-0000-4000-8000-000000000000");
    // Uptime and boot time move together: a boot 60 s earlier has been up 60 s longer. In the
    // formatted stamp the time shows: a host booted at 12:00:00 gives 11:59:00, well beyond the 5
    // s within which two such stamps count as the same boot.
    earlier.uptime += 60;
    earlier.time = earlier.time.addSecs(-60);
    return CBootStamp::format(earlier);
}

QList<QStringList> rebootCalls()
{
    QList<QStringList> calls;
    for (const QStringList& call : esxcliCalls())
    {
        // mid() returns fewer words for a shorter call, so the comparison fails there without
        // reading past the end.
        if (call.mid(0, 3) == QStringList{"system", "shutdown", "reboot"})
            calls.append(call);
    }
    return calls;
}
} // namespace

// Adds nothing to DeployTest but a suite name. The tests seed the state with start(), build the
// executor under test directly and then compare its result with the settings, the files, the log
// and the recorded esxcli calls.
class DeployGates : public DeployTest
{
};

// A refused clear must leave the staged files alone; an allowed one empties the folder but keeps
// the folder itself.
TEST_F(DeployGates, ClearStagingByStateAndTree)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    struct Case
    {
        const char* state;
        bool internal;
        bool dunmere;
        // With neither flag, the staged, staging, installing and pending-reboot states refuse,
        // whatever the letter case ("staged"). The internal flag opens "Staged" alone, and dunmere
        // opens all four, with or without internal.
        bool allowed;
    } cases[] = {{"Staging", false, false, false},
                 {"Installing", false, false, false},
                 {"InstalledPendingReboot", false, false, false},
                 {"Staged", false, false, false},
                 {"staged", false, false, false},
                 {"Pending", false, false, true},
                 {"Scheduled", false, false, true},
                 {"StageFailed", false, false, true},
                 {"InstallFailed", false, false, true},
                 {"Activated", false, false, true},
                 {"", false, false, true},
                 {"Staged", true, false, true},
                 {"Staging", true, false, false},
                 {"Installing", true, false, false},
                 {"InstalledPendingReboot", true, false, false},
                 {"Staging", true, true, true},
                 {"Installing", true, true, true},
                 {"InstalledPendingReboot", false, true, true},
                 {"Staged", false, true, true}};
    for (const Case& c : cases)
    {
        // The state is changed in place, since start() ran once before the loop.
        ASSERT_EQ(facade->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", c.state), 0);
        // Filled again for each case, with a file two folders deep, so that an allowed clear has
        // to remove whole trees and not just top-level files.
        writeFile(stagingFolder() + "/sub/deep/file.zip", "x");
        writeFile(stagingFolder() + "/top.txt", "x");
        // "Installing" with a deployment behind it (one with none is closed first as a killed one).
        CDeployRunMarker deploying;
        if (QString(c.state) == "Installing")
        {
            // The marker is declared outside this block so that it is still held when the executor
            // runs below.
            ASSERT_TRUE(deploying.acquire());
        }
        CClearStagingDirectoryCommandExecutor executor(true, true, *facade, c.internal, c.dunmere);
        EXPECT_EQ(executor.execute(), c.allowed ? 0 : 1) << c.state << c.internal << c.dunmere;
        const QStringList left = QDir(stagingFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        // Works both ways: empty when allowed, still filled when refused.
        EXPECT_EQ(left.isEmpty(), c.allowed) << c.state << left.join(",").toStdString();
        EXPECT_TRUE(QDir(stagingFolder()).exists());
        if (!c.allowed)
        {
            // The message repeats the state as it was stored, so the "staged" case expects the
            // lower-case spelling.
            EXPECT_TRUE(log().has(QString("Current deploy status is %1. Staging directory cannot be cleared "
                                          "in this state")
                                      .arg(c.state)));
        }
    }
}

// A record that names the old branded folder is moved to the present one before the clear, even
// when there is nothing there to empty.
TEST_F(DeployGates, ClearStagingMovesTheBrandedFolder)
{
    WYN_RUN_IN_TEST_HOST();
    // These two are global to the program, so they are saved here and put back at the end; later
    // tests would otherwise work with this test's folders.
    const QDir oldWork = CGlobal::g_engineTmpDir;
    const QDir oldBranded = CGlobal::g_oldCVNWYNDir;
    CGlobal::g_oldCVNWYNDir = QDir(QStringLiteral("/opt/cvn/cvnwyn"));
    // Upper case on purpose: the branded folder is recognised whatever the spelling of its
    // letters.
    start({{"StagingDirectory", "/OPT/CVN/CVNWYN/STAGINGDIRECTORY"}});
    // This only builds the path; nothing is created on disk, which the first clear relies on.
    const QString current = CGlobal::g_engineTmpDir.absoluteFilePath("stagingdirectory");

    // Not there yet: nothing to empty, which counts as done.
    CClearStagingDirectoryCommandExecutor missing(true, true, *facade, false, false);
    EXPECT_EQ(missing.execute(), 0);
    EXPECT_EQ(facade->getString(CVNTOOLS_NS, "StagingDirectory"), current);
    // The main page must show the moved folder as well, not just the stored setting.
    EXPECT_EQ(mainPage().value("StagingDirectory").toString(), current);
    EXPECT_TRUE(log().has(QString("Clear staging: Staging directory %1 does not exist").arg(current)));

    writeFile(current + "/a/b.zip", "x");
    // Starts from the record the first clear has already moved, so this run tests the emptying
    // alone.
    CClearStagingDirectoryCommandExecutor present(true, true, *facade, false, false);
    EXPECT_EQ(present.execute(), 0);
    EXPECT_TRUE(QDir(current).exists());
    EXPECT_TRUE(QDir(current).isEmpty());
    // The executors have read the globals by now, so they can be restored.
    CGlobal::g_engineTmpDir = oldWork;
    CGlobal::g_oldCVNWYNDir = oldBranded;
}

// A run's clear (a queue walk's) empties the folder the run read, whatever the record names by
// then, and the run goes on in the folder the clear moved it to: the walk's own move of the
// Windows default is what the clear judges, not the record's value behind it.
TEST_F(DeployGates, ClearStagingOfARunEmptiesTheRunsFolder)
{
    WYN_RUN_IN_TEST_HOST();
    const QDir oldBranded = CGlobal::g_oldCVNWYNDir;
    CGlobal::g_oldCVNWYNDir = QDir(QStringLiteral("/opt/cvn/cvnwyn"));
    const QString other = path(QStringLiteral("other"));
    // On this platform a backslash is an ordinary character, so the whole Windows path is one
    // folder name below the test's own folder.
    const QString windows =
        path(QStringLiteral("Windows\\System32\\config\\systemprofile\\AppData\\Local\\wyn"));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/var/tmp/wyn")));
    struct Case
    {
        const char* name;
        QString value;    // the record's value at the start of the run; empty: the usual folder
        bool windowsMove; // the walk moves the Windows default first
        bool changed;     // another client's value arrives in the record during the run
        int result;
        QString runFolder; // the run's folder after the clear
        QString record;    // the record's value after the clear
    };
    const QString today = CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("stagingdirectory"));
    // In the first case the run keeps its folder although the record now names another. In the
    // second, run and record both move to the present folder. In the third, the run alone moves
    // and the record keeps the Windows value.
    const Case cases[] = {
        {"record changed during the run", "", false, true, 0, stagingFolder(), other},
        {"branded location", "/opt/cvn/cvnwyn/stagingdirectory", false, false, 0, today, today},
        {"Windows default", windows, true, false, 0, today, windows},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const QString value = c.value.isEmpty() ? stagingFolder() : c.value;
        start({{"StagingDirectory", value}});
        // All four folders hold a file of the same name, so the one that loses it is the one that
        // was cleared.
        for (const QString& folder : {stagingFolder(), other, windows, today})
        {
            ASSERT_TRUE(safepath::makeOwnedFolder(folder));
            writeFile(folder + "/staged.zip", "x");
        }
        // The run takes its folder from the record here, so this has to come before the record is
        // changed below.
        CStagingFolder run(*facade);
        if (c.windowsMove)
        {
            // Moves the run but not the record: the case still expects the Windows value there
            // after the clear.
            ASSERT_TRUE(run.leaveWindowsDefault());
        }
        if (c.changed)
        {
            ASSERT_EQ(facade->setString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"), other), 0);
        }

        // With dunmere set the state does not refuse the clear, so what is tested is the choice of
        // the folder.
        CClearStagingDirectoryCommandExecutor clear(true, true, *facade, true, true);
        // The run itself is passed in, and the clear updates it: in the branded case path() gives
        // the new folder afterwards.
        EXPECT_EQ(clear.clearFolder(run), c.result);
        EXPECT_EQ(run.path(), c.runFolder);
        EXPECT_EQ(facade->getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory")), c.record);
        // Just the run's final folder may lose its file. In the branded case that is the present
        // folder, while the usual, the other and the Windows one keep theirs.
        for (const QString& folder : {stagingFolder(), other, windows, today})
            EXPECT_EQ(QFileInfo::exists(folder + "/staged.zip"), folder != c.runFolder)
                << folder.toStdString();
    }
    // Put back for the tests that follow, since the branded folder is a global.
    CGlobal::g_oldCVNWYNDir = oldBranded;
}

// Asks isCommandAllowed() alone, so no reboot is requested; it may record a message but must not
// change the state.
TEST_F(DeployGates, ActivateAllowedByStateModeAndBoot)
{
    WYN_RUN_IN_TEST_HOST();
    const QDateTime boot = QDateTime::currentDateTime().addSecs(-3600);
    // Has to come before the two stamps are made, because both are derived from the boot time the
    // host reports.
    setHostBootTime(boot);
    const QString sameBoot = thisBoot();
    const QString earlierBoot = earlierBootThanThis();
    struct Case
    {
        const char* state;
        const char* mode;
        const char* allowedOps;
        // The stamp recorded with the deployment. One from an earlier boot means the reboot has
        // already happened, and an empty one is treated the same way, so both refuse.
        QString stamp;
        bool dunmere;
        const char* requestor;
        bool allowed;
        // With "Deploy" in autodeploy mode both the allowed operations and the mode fall short,
        // yet the message is the one about the manager: the operations are judged first.
        // "Deploy,Reboot" passes that test and is then refused for the mode.
        const char* message; // recorded "MessageID", empty: none
    } cases[] = {
        {"InstalledPendingReboot", "ondemand", "", sameBoot, false, "OS Administrator", true, ""},
        {"installedpendingreboot", "ondemand", "", sameBoot, false, "OS Administrator", true, ""},
        {"Activating", "ondemand", "", sameBoot, false, "OS Administrator", false, ""},
        {"InstalledPendingReboot", "ondemand", "", earlierBoot, false, "OS Administrator", false, ""},
        {"InstalledPendingReboot", "ondemand", "", "", false, "OS Administrator", false, ""},
        {"InstalledPendingReboot", "autodeploy", "Deploy", sameBoot, false, "OS Administrator", false,
         "WaitingForUpdateManagerInstruction"},
        {"InstalledPendingReboot", "autodeploy", "Deploy,Reboot", sameBoot, false, "OS Administrator", false,
         "HigherWYNModeIsNeeded"},
        {"InstalledPendingReboot", "autodeployreboot", "reboot", sameBoot, false, "CVNPanvue", true, ""},
        {"InstalledPendingReboot", "autostage", "IGNORE", sameBoot, false, "CVNPanvue", true, ""},
        // The controller-managed tree for the local administrator asks nothing.
        {"Idle", "autodeploy", "", earlierBoot, true, "os administrator", true, ""},
        {"Idle", "ondemand", "", sameBoot, true, "CVNPanvue", false, ""},
    };
    for (const Case& c : cases)
    {
        // The message starts as "None", so a case that records nothing is told from one that does.
        start({{"Mode", c.mode}, {"LastBootUptime", c.stamp}, {"OperationRequestor", c.requestor}},
              QJsonDocument(QJsonObject{{"RequestStatus", c.state},
                                        {"UpdateSubOperationAllowed", c.allowedOps},
                                        {"MessageID", "None"}})
                  .toJson());
        CRebootCommandExecutor executor(true, true, *facade, false, c.dunmere);
        EXPECT_EQ(executor.isCommandAllowed(), c.allowed) << c.state << " " << c.mode << " " << c.allowedOps;
        // *c.message is the first character of the text; for an empty text it is the terminating
        // zero, which selects "None".
        EXPECT_EQ(settings().value("MessageID").toString(), QString(*c.message ? c.message : "None"))
            << c.mode;
        EXPECT_EQ(settings().value("RequestStatus").toString(), QString(c.state));
    }
    EXPECT_TRUE(log().has("Reboot detected. Use -verify command to move the state to activated"));
    EXPECT_TRUE(log().has("Current deploy status is Activating. Activation cannot be performed."));
}

// The request to esxcli must carry the administrator's message unchanged as a single argument, and
// the "Never" action must keep it from being sent at all.
TEST_F(DeployGates, ActivateRunsEsxcliAsTheOptionsSay)
{
    WYN_RUN_IN_TEST_HOST();
    const QDateTime boot = QDateTime::currentDateTime().addSecs(-3600);
    setHostBootTime(boot);
    struct Case
    {
        const char* action;
        // "Never" is the one action here that holds the reboot back; even "No" and the lower-case
        // "ifneeded" let it go ahead.
        bool reboots;
    } cases[] = {{"IfNeeded", true}, {"Always", true}, {"No", true},
                 {"Yes", true},      {"Never", false}, {"ifneeded", true}};
    // Full of shell syntax on purpose: if the text passed through a shell, the $(...) part would
    // create /tmp/owned, which is checked below.
    const QString message = "Going down; $(touch /tmp/owned) 'now' \"x\" && |";
    for (const Case& c : cases)
    {
        // The 600 seconds asked for must not reach the command; the expected arguments hold 10.
        const QJsonObject options{{"Action", c.action}, {"DelaySeconds", 600}, {"RebootMessage", message}};
        start({{"LastBootUptime", thisBoot()}},
              QJsonDocument(
                  QJsonObject{{"RequestStatus", "InstalledPendingReboot"}, {"RebootOptions", options}})
                  .toJson());
        // The request file and the call log of the previous case are removed, so that the call
        // count below belongs to this case alone.
        QFile::remove(EsxcliState + "reboot-requested");
        QFile::remove("/var/log/wyn-sim/calls/esxcli");
        CRebootCommandExecutor executor(true, true, *facade, true, false);
        const int result = executor.execute();
        if (!c.reboots)
        {
            // A reboot held back ends with 1 and keeps the state, so the activation is still
            // pending.
            EXPECT_EQ(result, 1) << c.action;
            EXPECT_TRUE(rebootCalls().isEmpty()) << c.action;
            EXPECT_EQ(state(), "InstalledPendingReboot") << c.action;
            continue;
        }
        // 33 is the result when the reboot has been requested, and the state is then "Activating".
        EXPECT_EQ(result, 33) << c.action;
        // One argument each, the delay always 10 seconds, no shell in between.
        ASSERT_EQ(rebootCalls().size(), 1) << c.action;
        EXPECT_EQ(rebootCalls().first(),
                  (QStringList{"system", "shutdown", "reboot", "-d", "10", "-r", message}));
        EXPECT_FALSE(QFile::exists("/tmp/owned"));
        EXPECT_EQ(settings().value("RequestStatus").toString(), "Activating");
        EXPECT_TRUE(QFile::exists(EsxcliState + "reboot-requested"));
    }
    EXPECT_TRUE(log().has("Manual reboot is required as Operation requestor requested a manual reboot"));
    EXPECT_TRUE(log().has("System is going to be rebooted in 10 seconds"));
}

// When esxcli refuses the reboot, the result is 55 in both trees, but the recorded message and
// state differ.
TEST_F(DeployGates, FailedRebootOutsideMaintenanceMode)
{
    WYN_RUN_IN_TEST_HOST();
    const QDateTime boot = QDateTime::currentDateTime().addSecs(-3600);
    setHostBootTime(boot);
    // The pattern covers any arguments after the three words, and the answer holds for both cases
    // of the loop.
    setEsxcliAnswer("system shutdown reboot *", 1, "Unable to reboot\n");
    struct Case
    {
        bool dunmere;
        const char* message;
        // The plain tree records a failed activation. The dunmere tree keeps the pending reboot, a
        // state from which the activation is allowed again.
        const char* stateAfter;
    } cases[] = {{false, "RebootError", "ActivateFailed"},
                 {true, "SystemNotInMaintenanceMode", "InstalledPendingReboot"}};
    for (const Case& c : cases)
    {
        start({{"LastBootUptime", thisBoot()}, {"OperationRequestor", "OS Administrator"}},
              "{\"RequestStatus\":\"InstalledPendingReboot\"}");
        CRebootCommandExecutor executor(true, true, *facade, false, c.dunmere);
        EXPECT_EQ(executor.execute(), 55) << c.dunmere;
        EXPECT_EQ(settings().value("MessageID").toString(), c.message) << c.dunmere;
        EXPECT_EQ(settings().value("RequestStatus").toString(), c.stateAfter) << c.dunmere;
    }
    // The closing bracket is left out of the expected text, because the output ends with a newline
    // before it.
    EXPECT_TRUE(log().has("Console log content for the command is : [Unable to reboot"));
    EXPECT_TRUE(log().has("Console log content for the command (esxcli system maintenanceMode get) is :"));
    QString rebootLog;
    EXPECT_TRUE(CGlobal::readFromFile(rebootLog, stagingFolder() + "/wynsystemreboot.log"));
    // The log file in the staging folder holds the command's output exactly, newline included.
    EXPECT_EQ(rebootLog, "Unable to reboot\n");
}

// The reboot a queue walk drives writes its command logs into the walk's folder, not into the one
// the record names by then.
TEST_F(DeployGates, RebootOfARunLogsInTheRunsFolder)
{
    WYN_RUN_IN_TEST_HOST();
    setHostBootTime(QDateTime::currentDateTime().addSecs(-3600));
    setEsxcliAnswer("system shutdown reboot *", 1, "Unable to reboot\n");
    start({{"LastBootUptime", thisBoot()}, {"OperationRequestor", "OS Administrator"}},
          "{\"RequestStatus\":\"InstalledPendingReboot\"}");
    // A folder other than the recorded one, so that the place where the log lands tells which of
    // the two was used.
    const QString run = path(QStringLiteral("run"));
    ASSERT_TRUE(safepath::makeOwnedFolder(run));
    CRebootCommandExecutor executor(true, true, *facade, false, true);
    // Must be set before execute(), which writes the command's output while it runs.
    executor.setStagingFolder(run);
    EXPECT_EQ(executor.execute(), 55);
    QString rebootLog;
    EXPECT_TRUE(CGlobal::readFromFile(rebootLog, run + "/wynsystemreboot.log"));
    EXPECT_EQ(rebootLog, "Unable to reboot\n");
    // The recorded folder must stay without a log, which rules out that it was written to both.
    EXPECT_FALSE(QFileInfo::exists(stagingFolder() + "/wynsystemreboot.log"));
}

// The question is answered through standard input; an answer without "yes" aborts with 1 and
// leaves the state as it was.
TEST_F(DeployGates, ActivateAsksTheAdministrator)
{
    WYN_RUN_IN_TEST_HOST();
    const QDateTime boot = QDateTime::currentDateTime().addSecs(-3600);
    setHostBootTime(boot);
    struct Case
    {
        // "yes" counts in any letter case and anywhere in the line, so "oh yes please" agrees,
        // while "y" alone does not. The empty text is the end of the input and aborts too.
        const char* answer;
        // With the console off nobody is asked: the "no" waiting in the input has no effect and
        // the reboot goes ahead.
        bool consoleOff;
        int result;
    } cases[] = {{"y\n", false, 1},
                 {"no\n", false, 1},
                 {"", false, 1},
                 {"YES\n", false, 33},
                 {"oh yes please\n", false, 33},
                 {"no\n", true, 33}};
    for (const Case& c : cases)
    {
        start({{"LastBootUptime", thisBoot()}}, "{\"RequestStatus\":\"InstalledPendingReboot\"}");
        const QString input = path("answer.txt");
        writeFile(input, c.answer);
        // Standard input is pointed at the answer file, so the executor reads it as if it had been
        // typed. A null result would leave it without a usable input, hence the assertion.
        ASSERT_NE(std::freopen(input.toLocal8Bit().constData(), "r", stdin), nullptr);
        // std::cin keeps its end-of-file state from the previous case; without clearing it, the
        // next read would fail before it saw the new answer.
        std::cin.clear();
        CRebootCommandExecutor executor(c.consoleOff, true, *facade, true, false);
        EXPECT_EQ(executor.execute(), c.result) << c.answer;
        EXPECT_EQ(state(), c.result == 33 ? "Activating" : "InstalledPendingReboot") << c.answer;
    }
    EXPECT_TRUE(log().has("Activate aborted"));
}

// The state, the mode and the empty list of allowed operations would each stand against a reboot
// here; the override lets it through all the same.
TEST_F(DeployGates, ResetServerOverrideSkipsEveryCheck)
{
    WYN_RUN_IN_TEST_HOST();
    setHostBootTime(QDateTime::currentDateTime().addSecs(-60));
    start({{"Mode", "autostage"}, {"OperationRequestor", "CVNPanvue"}},
          "{\"RequestStatus\":\"Activated\",\"UpdateSubOperationAllowed\":\"\"}");
    CRebootCommandExecutor executor(true, true, *facade, false, true);
    // Set before execute(), which would otherwise apply the usual checks.
    executor.setOverrideFlag(true);
    EXPECT_EQ(executor.execute(), 33);
    EXPECT_EQ(rebootCalls().size(), 1);
    EXPECT_EQ(state(), "Activated"); // the controller-managed tree records no state
    EXPECT_TRUE(
        log().has("Overriding the present WYN settings to perform reboot action due to reset server task"));
    // The mode is passed over but still written to the log.
    EXPECT_TRUE(log().has("The present WYN mode value is (autostage)"));
}

// The answer is in the printed text; the result is 1 for yes and no alike, so a caller cannot tell
// them apart by it.
TEST_F(DeployGates, IsSelfUpdateAnswersAndEndsWithOne)
{
    WYN_RUN_IN_TEST_HOST();
    for (bool selfUpdate : {true, false})
    {
        start({{"IsSelfUpdate", selfUpdate}});
        CIsSelfUpdateCommandExecutor executor(false, false, *facade);
        // Started just before execute(), and ended by GetCapturedStdout() before the next round,
        // since GoogleTest allows one capture of a stream at a time.
        testing::internal::CaptureStdout();
        const int result = executor.execute();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, selfUpdate ? "yes\n" : "no\n");
    }
    // Silent: nothing printed, the answer still logged.
    start({{"IsSelfUpdate", true}});
    // The second argument is what silences the output; the executor above passes false there.
    CIsSelfUpdateCommandExecutor silent(false, true, *facade);
    testing::internal::CaptureStdout();
    EXPECT_EQ(silent.execute(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// isCommandAllowed() is asked in each case, and in the refused ones execute() must give the same
// refusal as a result of 14.
TEST_F(DeployGates, DeployAllowedByStateModeAndEnvironment)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        // The kind of executor must fit the stored operation mode. The offline one accepts
        // "Offline" but not "offline", whereas the state and the deployment mode are matched in
        // any letter case.
        bool offlineExecutor;
        const char* operationMode;
        const char* state;
        // Lets a deployment start from "InstalledPendingReboot", but not from "Activated".
        bool rebootAfterDeploy;
        const char* mode;
        const char* allowedOps;
        bool allowed;
        // In autodeploy mode, "Stage" as the allowed operation passes this gate without a message;
        // the next test shows execute() stopping for it later. An empty list is refused at once.
        const char* message; // "MessageID" afterwards
    } cases[] = {
        {false, "Online", "Staged", false, "ondemand", "Ignore", true, "None"},
        {false, "Online", "pending", false, "ondemand", "Ignore", true, "None"},
        {false, "Offline", "Staged", false, "ondemand", "Ignore", false, "None"},
        {true, "offline", "Staged", false, "ondemand", "Ignore", false, "None"},
        {true, "Offline", "Staged", false, "ondemand", "Ignore", true, "None"},
        {false, "Online", "InstalledPendingReboot", false, "ondemand", "Ignore", false, "None"},
        {false, "Online", "InstalledPendingReboot", true, "ondemand", "Ignore", true, "None"},
        {false, "Online", "Activated", true, "ondemand", "Ignore", false, "None"},
        {false, "Online", "Staged", false, "autostage", "Deploy", false, "HigherWYNModeIsNeeded"},
        {false, "Online", "Staged", false, "autodeploy", "Stage", true, "None"},
        {false, "Online", "Staged", false, "autodeploy", "", false, "WaitingForUpdateManagerInstruction"},
        {false, "Online", "Staged", false, "AutoDeploy", "ignore", true, "None"},
    };
    for (const Case& c : cases)
    {
        // Verify starts as "autoVerify", so that the change to "noVerify" in the offline case can
        // be seen.
        start({{"Mode", c.mode}, {"Verify", "autoVerify"}},
              QJsonDocument(QJsonObject{{"RequestStatus", c.state},
                                        {"OperationMode", c.operationMode},
                                        {"UpdateSubOperationAllowed", c.allowedOps},
                                        {"MessageID", "None"}})
                  .toJson());
        QSharedPointer<CScriptedExecutor> stage(new CScriptedExecutor(*facade, 33));
        // The security utility and the last executor are null; execute() is run below just for the
        // refused cases, which end before the work begins.
        CInstallCommandExecutor executor(true, true, *facade, *adapter, *dataInterface, stage, stage, stage,
                                         stage, QSharedPointer<CSecurityUtility>(),
                                         QSharedPointer<CCommandExecutor>(), c.rebootAfterDeploy,
                                         c.offlineExecutor);
        EXPECT_EQ(executor.isCommandAllowed(), c.allowed)
            << c.state << " " << c.mode << " " << c.operationMode;
        EXPECT_EQ(settings().value("MessageID").toString(), QString(c.message)) << c.state << " " << c.mode;
        // An offline deployment is verified by nobody after it.
        EXPECT_EQ(facade->getString(CVNTOOLS_NS, "Verify"),
                  c.offlineExecutor && QString(c.operationMode) == "Offline" ? "noVerify" : "autoVerify");
        if (!c.allowed)
        {
            EXPECT_EQ(executor.execute(), 14) << c.state;
        }
    }
}

// Two ways for a deployment to end early: held back by the manager with the state untouched, or
// failed because its staging folder is missing.
TEST_F(DeployGates, DeployStopsBeforeTheEngine)
{
    WYN_RUN_IN_TEST_HOST();
    // The manager allows staging only: nothing is deployed, 81 says why.
    start({{"Mode", "autodeploy"}}, "{\"RequestStatus\":\"Staged\",\"UpdateSubOperationAllowed\":\"Stage\"}");
    QSharedPointer<CScriptedExecutor> stage(new CScriptedExecutor(*facade, 33));
    CInstallCommandExecutor managed(true, true, *facade, *adapter, *dataInterface, stage, stage, stage, stage,
                                    QSharedPointer<CSecurityUtility>(), QSharedPointer<CCommandExecutor>(),
                                    false, false);
    EXPECT_EQ(managed.execute(), 33);
    EXPECT_EQ(stage->runs, 0);
    EXPECT_EQ(settings().value("MessageID").toString(), "WaitingForUpdateManagerInstruction");
    // Still "Staged", so the deployment can start once the manager allows it.
    EXPECT_EQ(state(), "Staged");

    // A verification left "verifying" by an earlier run does not block this
    // deployment's; the staging folder is gone, so it fails before the engine.
    start({{"Verify", "verifying"}, {"StagingDirectory", "/var/tmp/wyn-none/stagingdirectory"}},
          "{\"RequestStatus\":\"Staged\"}");
    CInstallCommandExecutor deploy(true, true, *facade, *adapter, *dataInterface, stage, stage, stage, stage,
                                   QSharedPointer<CSecurityUtility>(), QSharedPointer<CCommandExecutor>(),
                                   false, false);
    // A missing folder ends with 50 and a failed state, unlike the 33 of the deployment that was
    // merely held back.
    EXPECT_EQ(deploy.execute(), 50);
    EXPECT_EQ(state(), "InstallFailed");
    EXPECT_EQ(settings().value("MessageID").toString(), "StagingDirectoryValidationFailed");
    const QJsonArray additional = settings().value("AdditionalMessageIDs").toArray();
    // Asserted before first() is called, which must not be used on an empty array.
    ASSERT_FALSE(additional.isEmpty());
    EXPECT_EQ(additional.first().toObject().value("MessageID").toString(),
              "WYN.2.7.1.StagingDirectoryValidationFailedDetail");
    // The leftover "verifying" has been replaced, although this deployment itself failed.
    EXPECT_EQ(facade->getString(CVNTOOLS_NS, "Verify"), "autoVerify");
}
