// The deploy-finish executor: the installation's initialisation, the wait for
// a detached engine and the self-update's outcome.

#include "hostlock.h"
#include "recoveryclaim.h"
#include "test_deploy_util.h"

#include "constants.h"
#include "cvntarqadapter.h"
#include "cvntoolsapplication.h"
#include "installfinishcommandexecutor.h"
#include "wynexecutorfactories.h"

#include <QDir>
#include <QProcess>
#include <QThread>

#include <unistd.h>

using namespace deploytest;

class DeployFinish : public DeployTest
{
protected:
    // The initialisation imports the installer's settings through the application's factory, as
    // the program's entry point gives it.
    DeployFinish() { CCVNTOOLSApplication::setExecutorFactories(&CWynExecutorFactories::instance()); }
    // The pointer is application-wide, so it is taken back here; otherwise the factories would
    // stay registered for tests of other fixtures.
    ~DeployFinish() override { CCVNTOOLSApplication::setExecutorFactories(nullptr); }

    // The deploy-finish executor with stand-ins for the tree it drives.
    std::unique_ptr<CInstallFinishCommandExecutor> finisher(const QString& returnCode, bool initialise)
    {
        deploy.reset(new CScriptedExecutor(*facade, 33));
        registerProvider.reset(new CScriptedExecutor(*facade, 0));
        QSharedPointer<CCommandExecutor> other(new CScriptedExecutor(*facade, 0));
        return std::unique_ptr<CInstallFinishCommandExecutor>(new CInstallFinishCommandExecutor(
            true, true, *facade, *adapter, *dataInterface, other, other, other, registerProvider, deploy,
            returnCode, initialise, false, false));
    }
    QSharedPointer<CScriptedExecutor> deploy;
    QSharedPointer<CScriptedExecutor> registerProvider;
};

// The installer's return code decides the outcome written to the inventory, while the mode decides
// whether the deployment goes on.
TEST_F(DeployFinish, SelfUpdateOutcomeByReturnCode)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        // Text, as it comes from the command line: "1" is the success, "0" is a failure, and
        // "abc", which is no number, counts as a failure too.
        const char* returnCode;
        const char* mode;
        bool success;
    } cases[] = {{"1", "ondemand", true}, {"0", "ondemand", false}, {"abc", "autodeploy", false}};
    for (const Case& c : cases)
    {
        // The agent's own entries are the package and its signature: one with no installed
        // version, one with 2.7.1, to show both forms of the previous version. The third entry is
        // a foreign component that must stay as it is.
        inventory = "{\"ComponentInventory\":["
                    "{\"ComponentFileName\":\"wyn-2.8.0-14.x86_64.rpm\",\"InstalledVersion\":\"\","
                    "\"VersionInBaseline\":\"2.8.0\",\"DeploymentResult\":\"\"},"
                    "{\"ComponentFileName\":\"wyn-2.8.0-14.x86_64.rpm.sig\",\"InstalledVersion\":\"2.7.1\","
                    "\"VersionInBaseline\":\"2.8.0\",\"DeploymentResult\":\"\"},"
                    "{\"ComponentFileName\":\"tool-a.rpm\",\"InstalledVersion\":\"1.0\","
                    "\"VersionInBaseline\":\"1.1\",\"DeploymentResult\":\"Pending\"}]}";
        start({{"Mode", c.mode},
               {"IsSelfUpdate", true},
               {"SelfUpdateStatus", "InProgress"},
               {"WYNCompName", "wyn-2.8.0-14.x86_64.rpm"}},
              "{\"RequestStatus\":\"Staged\"}");
        // Present before the run, so that its absence afterwards shows the executor removed it, in
        // the failed cases as well.
        writeFile(stagingFolder() + "/wyn-2.8.0-14.x86_64.rpm", "package");
        // The host's package is the build the self-update named.
        ASSERT_TRUE(QDir().mkpath("/etc/wyn-sim/rpm"));
        // Version and release match the package name in all three cases, so the failures come from
        // the return code and not from a differing build.
        writeFile("/etc/wyn-sim/rpm/wyn", "VERSION=2.8.0\nRELEASE=14\n");
        auto executor = finisher(c.returnCode, false);
        // The result is 1 whether the installation succeeded or failed; the outcome has to be read
        // from the inventory.
        EXPECT_EQ(executor->execute(), 1) << c.returnCode;

        // "Completed" means that the self-update is over, not that it worked: the failed cases
        // expect it too.
        EXPECT_EQ(facade->getString(CVNTOOLS_NS, "SelfUpdateStatus"), "Completed");
        EXPECT_FALSE(facade->getBool(CVNTOOLS_NS, "IsSelfUpdate"));
        EXPECT_FALSE(QFile::exists(stagingFolder() + "/wyn-2.8.0-14.x86_64.rpm"));
        // A failed self-update does not hold back the deployment: with "0" in ondemand mode it
        // still runs once.
        EXPECT_EQ(deploy->runs, QString(c.mode) == "ondemand" ? 1 : 0) << c.returnCode;
        const QJsonArray components = stored(di::InventoryUri).value("ComponentInventory").toArray();
        ASSERT_EQ(components.size(), 3);
        const QJsonObject first = components.at(0).toObject();
        const QJsonObject second = components.at(1).toObject();
        if (c.success)
        {
            EXPECT_EQ(first.value("DeploymentResult").toString(), "Success");
            EXPECT_EQ(first.value("InstalledVersion").toString(), "2.8.0");
            // An empty installed version becomes "NotInstalled" as the previous one.
            EXPECT_EQ(first.value("PreviousInstalledVersion").toString(), "NotInstalled");
            EXPECT_EQ(second.value("PreviousInstalledVersion").toString(), "2.7.1");
        }
        else
        {
            EXPECT_EQ(first.value("DeploymentResult").toString(), "Failed");
            EXPECT_EQ(first.value("InstalledVersion").toString(), "");
            EXPECT_EQ(second.value("DeploymentResult").toString(), "Failed");
        }
        // Only the agent's own entries change.
        EXPECT_EQ(components.at(2).toObject().value("DeploymentResult").toString(), "Pending");
    }
    EXPECT_TRUE(log().has("WYN installation failed"));
    EXPECT_TRUE(log().has("Mode is not ondemand; so exiting"));
    // Said where the administrator reads it, not only in the run log.
    EXPECT_TRUE(
        log().has("The installation of WYN is finished; the deployment (Staged) is left to the service in "
                  "autodeploy mode"));
}

// A recorded process id is waited for only when it belongs to the engine, and it is cleared
// afterwards in both cases.
TEST_F(DeployFinish, EngineWaitByProcessId)
{
    WYN_RUN_IN_TEST_HOST();
    // 0 is no engine; this test's own process is one, but not the engine's.
    for (qint64 pid : {qint64(0), qint64(::getpid())})
    {
        start({{"IsSelfUpdate", true}, {"CVNTARQPID", int(pid)}}, "{\"RequestStatus\":\"Installing\"}");
        // With no results file from an earlier run, the 47 below can only come from results that
        // are missing.
        QFile::remove(CCVNTARQAdapter::getPathToInstallDetailsXML(false));
        auto executor = finisher("1", false);
        const int result = executor->execute();
        EXPECT_FALSE(facade->getBool(CVNTOOLS_NS, "IsSelfUpdate")) << pid;
        // Reset to 0, so that a later run does not take the old id for a running engine.
        EXPECT_EQ(facade->getInteger(CVNTOOLS_NS, "CVNTARQPID"), 0) << pid;
        if (pid == 0)
        {
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(log().has("Invalid TARQ pid found"));
            // Without an engine to judge, the state is left alone.
            EXPECT_EQ(state(), "Installing");
        }
        else
        {
            // Not waited for: straight to the results, which the engine never wrote.
            EXPECT_EQ(result, 47) << log().text().toStdString();
            // A check for mere existence of the process would make the test wait for itself.
            EXPECT_EQ(state(), "InstallFailed");
            EXPECT_FALSE(log().has("Deployment in progress..."));
            EXPECT_TRUE(log().has("TARQ process finished"));
        }
    }
}

// The initialisation registers the provider even without a recovery file, but ends with 0 only
// when there was one to work through.
TEST_F(DeployFinish, InitialisationNeedsTheRecoveryFile)
{
    WYN_RUN_IN_TEST_HOST();
    start({}, "{\"RequestStatus\":\"Activated\"}");
    QFile::remove(RECOVERY_FILE);
    auto without = finisher("1", true);
    EXPECT_EQ(without->execute(), 1);
    EXPECT_EQ(registerProvider->runs, 1);

    writeFile(RECOVERY_FILE, "");
    auto with = finisher("1", true);
    EXPECT_EQ(with->execute(), 0);
    EXPECT_FALSE(QFile::exists(RECOVERY_FILE));
    EXPECT_TRUE(log().has("Recovery file successfully deleted after initialisation"));
    // Neither file was there, so neither was deleted.
    EXPECT_FALSE(log().has("Backup config file successfully deleted after import"));
    EXPECT_FALSE(log().has("User config file successfully deleted after import"));

    // A user config file is imported, deleted, and said to be.
    writeFile(RECOVERY_FILE, "");
    // The key stands in brackets on one line and its value on the next; the 30 arrives as the
    // polling interval below.
    writeFile(INSTALLER_USER_CONFIG_FILE, "[<POLLINGINTERVALINMINUTES>]\n30\n");
    auto withUserConfig = finisher("1", true);
    EXPECT_EQ(withUserConfig->execute(), 0) << log().text().toStdString();
    EXPECT_FALSE(QFile::exists(INSTALLER_USER_CONFIG_FILE));
    EXPECT_EQ(facade->getInteger(CVNTOOLS_NS, "PollingIntervalInMinutes"), 30);
    // The count covers the whole log of the test, so 1 also shows that the two earlier runs
    // claimed no deletion.
    EXPECT_EQ(log().count("User config file successfully deleted after import"), 1);
    EXPECT_FALSE(log().has("Backup config file successfully deleted after import"));
}

// Another process (a deploy-finish command, or the service) carries out the
// recovery: this one waits for it and imports nothing a second time, or takes
// the recovery over when the other kept the file for a retry.
TEST_F(DeployFinish, InitialisationLeftToTheProcessThatClaimedIt)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* name;
        // A shell command the holder runs just before it lets go of the lock; "true" does nothing
        // and so leaves both files in place.
        const char* holderDoes;
        int result;
        int imports;
    } cases[] = {{"finished by the holder", "rm -f \"$1\" \"$2\"", 1, 0}, {"kept for a retry", "true", 0, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        start({}, "{\"RequestStatus\":\"Activated\"}");
        writeFile(RECOVERY_FILE, "");
        writeFile(INSTALLER_USER_CONFIG_FILE, "[<POLLINGINTERVALINMINUTES>]\n30\n");
        // Flags left by the previous case would let this holder go at once and make it look ready
        // before it has the lock.
        QFile::remove("/tmp/claim-go");
        QFile::remove("/tmp/claim-held");
        QProcess holder;
        // The claim's own lock (the recovery file is only what there is to do).
        const QString claimLock = CHostLock::path(CRecoveryClaim::LockKind);
        // The "sh" after the script becomes $0, so the two file names are $1 and $2 in the
        // holder's command. The script starts once flock has the lock, so claim-held proves that
        // it is taken.
        holder.start("flock", {"-x", claimLock, "sh", "-c",
                               QString("touch /tmp/claim-held; while [ ! -e /tmp/claim-go ]; do sleep 0.05; "
                                       "done; %1")
                                   .arg(c.holderDoes),
                               "sh", RECOVERY_FILE, INSTALLER_USER_CONFIG_FILE});
        ASSERT_TRUE(holder.waitForStarted());
        // At most 200 waits of 50 ms, 10 seconds in all.
        for (int i = 0; i < 200 && !QFile::exists("/tmp/claim-held"); ++i)
            QThread::msleep(50);
        ASSERT_TRUE(QFile::exists("/tmp/claim-held"));
        // The release needs a thread of its own, since execute() blocks this one while the lock is
        // held.
        std::unique_ptr<QThread> release(QThread::create(
            []()
            {
                QThread::msleep(800);
                writeFile("/tmp/claim-go", "");
            }));
        release->start();

        // The log grows over both cases, so the imports of one case are the difference to the
        // count before it.
        const int importsBefore = log().count("Importing user config");
        auto executor = finisher("1", true);
        EXPECT_EQ(executor->execute(), c.result);
        // The thread must have ended before its object is destroyed; Qt aborts on destroying a
        // running QThread.
        release->wait();
        EXPECT_TRUE(holder.waitForFinished(10000));
        EXPECT_EQ(log().count("Importing user config") - importsBefore, c.imports);
        // Gone in both cases: removed by the holder, or by this process after it took the recovery
        // over.
        EXPECT_FALSE(QFile::exists(RECOVERY_FILE));
        EXPECT_FALSE(QFile::exists(INSTALLER_USER_CONFIG_FILE));
    }
    EXPECT_TRUE(log().has("The recovery of the initialisation is being carried out by another WYN process; "
                          "waiting for it"));
}
