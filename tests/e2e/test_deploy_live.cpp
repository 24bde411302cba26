// A deployment whose agent was killed while its engine still deploys (the engine runs in a process
// group of its own and goes on) is live until the engine ends: the installed `wyn -clearstaging`
// and a service pass beside it neither close it nor clear the staging folder; once the engine has
// ended, what it installed is what the next pass reports. The engine stand-in is held half-way
// (after its first component) by a CHold until the test lets it go on.
#include "stageagent.h"

#include "commandexecutorfactory.h"
#include "commandids.h"
#include "hold.h"

#include <QDirIterator>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using namespace stagetest;

namespace
{

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 100)
    {
        if (done())
            return true;
        QThread::msleep(100);
    }
    return done();
}

// The stand-in engine's record of its deploy run (empty while none started).
QJsonObject deployRun()
{
    QDirIterator it(QStringLiteral("/var/log/wyn-sim/tarq/runs"), {"*.json"}, QDir::Files);
    while (it.hasNext())
    {
        const QJsonObject run = parse(readAll(it.next()));
        if (run["Operation"].toString() == "Deploy")
            return run;
    }
    return QJsonObject();
}

// Hidden entries included, except the agent's own mark of the folder; one name a line.
std::string everything(const QString& folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << it.next().mid(folder.size());
    names.removeAll(QStringLiteral("/.wyn-owned"));
    names.sort();
    return names.join('\n').toStdString();
}

// The host's installed components, as the engine stand-in keeps them.
QJsonObject installed()
{
    return parse(readAll(QStringLiteral("/var/lib/wyn-sim/tarq/installed.json")));
}

class CLiveDeployment
{
public:
    CStageAgent agent;
    // The engine stand-in's deploy run, held before its second component; let go at the end at the
    // latest.
    CHold engineHold;

    // A bundle of two components, one needing a reboot, staged offline from /mnt/boot; then the
    // agent online again in its own mode with the controller's queue off.
    bool stage()
    {
        if (!agent.layOut("live", R"({"layout":"debranded","components":[
                                {"file":"tool-a-1.0-1.noarch.rpm","reboot":true},
                                {"file":"tool-b-2.0-1.noarch.rpm"}]})",
                          QJsonObject{{"Mode", "ondemand"}, {"PollingIntervalInMinutes", 60}},
                          QJsonObject{{"RequestStatus", "Pending"},
                                      {"OperationMode", "Offline"},
                                      {"EnableNimoQueuedUpdates", false},
                                      {"UriBaseline", "http://127.0.0.1/b.iso"}}))
            return false;
        const int staged = agent.stage(true);
        if (staged != 33)
        {
            ADD_FAILURE() << "stage: " << staged << agent.runLog();
            return false;
        }
        reopen();
        return agent.facade->setString(CVNTOOLS_SETTINGS_NS, "OperationMode", "Online") == 0;
    }

    // DEPLOY as the factory builds it, in a child process killed with SIGKILL once its engine is
    // held; the engine's pid (0 when the moment never came).
    pid_t deployAndKillTheAgent()
    {
        engineHold = CHold::calls("tarq", {"Deploy middle"});
        const pid_t child = ::fork();
        if (child < 0)
            return 0;
        if (child == 0)
        {
            CCommandExecutorFactory factory(*agent.facade, *agent.adapter, *agent.dataInterface, true, false,
                                            true, false);
            QSharedPointer<CCommandExecutor> executor;
            if (factory.create(CommandId::Deploy, {}, executor, false))
                executor->execute();
            ::_exit(0); // no destructors: the controller stand-in is the parent's
        }
        const bool held = engineHold.waitHeld(1, 180000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        reopen();
        return held && WIFSIGNALED(status) ? pid_t(deployRun()["Pid"].toInt()) : 0;
    }

    // Lets the held engine go on and waits for its end.
    bool releaseTheEngine(pid_t engine)
    {
        if (!engineHold.release())
            return false;
        if (!waitUntil([]() { return deployRun().contains("ExitCode"); }, 120000))
            return false;
        // The engine's parent is gone; this process reaps it where it was handed here.
        ::waitpid(engine, nullptr, 0);
        return waitUntil([engine]() { return ::kill(engine, 0) != 0; }, 30000);
    }

    // The agent's objects afresh, as the next process builds them.
    void reopen()
    {
        agent.facade.reset();
        agent.store.reset();
        agent.dataInterface.reset();
        agent.adapter.reset(new CZRVAdapter(kProgramFolder, false, true, 100));
        agent.dataInterface.reset(new CZRVInterface(*agent.adapter, false, 1));
        agent.store.reset(new CJSONInterface(false, true, *agent.adapter));
        agent.facade.reset(new CWYNMetadataInterface(*agent.dataInterface, *agent.store, false));
        agent.facade->syncFromZRVToDB(true, true);
    }

    // The installed program with one command; its exit code and console output.
    int wyn(const QString& command, QByteArray& out)
    {
        const CTestHost::Result r = agent.wyn({command.toStdString()}, 120000);
        out = QByteArray::fromStdString(r.out);
        return r.timedOut ? -1 : r.exitCode;
    }

    // The installed program as the service, for its first pass; its run log.
    QByteArray runOnePass()
    {
        auto serviceLog = []()
        {
            QByteArray text;
            for (const QString& name : QDir("/var/tmp/wyn").entryList({"wynservice*.log"}))
                text += readAll("/var/tmp/wyn/" + name);
            return text;
        };
        const int passesBefore = serviceLog().count("PollingIntervalInMinutes=");
        QProcess service;
        service.start(CInstalledWyn::Program, {"/svc"});
        if (!service.waitForStarted())
            return QByteArray();
        waitUntil([&]() { return serviceLog().count("PollingIntervalInMinutes=") > passesBefore; }, 120000);
        ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
        service.waitForFinished(60000);
        return serviceLog();
    }

    std::string state() { return agent.page(kSettingsUri)["RequestStatus"].toString().toStdString(); }
    int recordedEngine() { return agent.page("/redfish/v1/systems/1/cvnwyn")["CVNTARQPID"].toInt(); }
};

} // namespace

TEST(DeployLive, KilledAgentsEngineKeepsItsDeploymentLiveAndItsOutcomeIsReported)
{
    WYN_RUN_IN_TEST_HOST();
    CLiveDeployment d;
    ASSERT_TRUE(d.stage());
    const pid_t engine = d.deployAndKillTheAgent();
    ASSERT_GT(engine, 0) << d.agent.runLog();
    ASSERT_EQ(d.state(), "Installing");
    // Half-way: the first component is on the host, the second not yet.
    ASSERT_TRUE(installed().contains("tool-a")) << QJsonDocument(installed()).toJson().toStdString();
    ASSERT_FALSE(installed().contains("tool-b"));
    // The deploy road names its engine for the processes after it.
    EXPECT_EQ(d.recordedEngine(), engine);
    const QString folder = d.agent.stagingFolder();
    const std::string staged = everything(folder);
    ASSERT_NE(staged.find("/tool-b-2.0-1.noarch.rpm\n"), std::string::npos) << staged;

    // Beside the live engine: refused, nothing closed, nothing cleared.
    QByteArray out;
    EXPECT_EQ(d.wyn("-clearstaging", out), 1) << out.toStdString();
    EXPECT_TRUE(out.contains("Current deploy status is Installing")) << out.toStdString();
    EXPECT_FALSE(out.contains("Cleared Staging directory")) << out.toStdString();
    EXPECT_EQ(d.state(), "Installing");
    EXPECT_EQ(everything(folder), staged);

    QByteArray log = d.runOnePass();
    ASSERT_TRUE(log.contains("PollingIntervalInMinutes=")) << log.toStdString();
    EXPECT_FALSE(log.contains("Recording InstallFailed")) << log.toStdString();
    EXPECT_EQ(d.state(), "Installing");
    EXPECT_EQ(everything(folder), staged);

    // The engine ends: it installed both, one needing a reboot, and the next pass says so.
    ASSERT_TRUE(d.releaseTheEngine(engine));
    ASSERT_TRUE(installed().contains("tool-a") && installed().contains("tool-b"))
        << QJsonDocument(installed()).toJson().toStdString();
    log = d.runOnePass();
    EXPECT_EQ(d.state(), "InstalledPendingReboot") << log.toStdString();
    EXPECT_EQ(d.agent.page(kSettingsUri)["MessageID"].toString(), "Success");
    EXPECT_EQ(d.recordedEngine(), 0);
    EXPECT_TRUE(log.contains("Recording what it installed")) << log.toStdString();
}
