// A stage killed half-way (SIGKILL during the bundle's fetch through the
// virtual DVD, or during the engine's dry run) must not leave the request
// "Staging" for good: the next stage, and the service's next pass, find no
// stage behind that state, record "StageFailed", eject the DVD the stage had
// inserted and empty the staging folder. A stage whose engine still runs is
// not interrupted and is left alone.
#include "stageagent.h"

#include "ownedfolder.h"
#include "safepath.h"
#include "stagerunmarker.h"

#include <QDirIterator>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using namespace stagetest;

namespace
{

const QString kVirtualDvd = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2");
const char kStaleLine[] = "The request state is Staging, but no stage is running";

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

// The pid of the stand-in engine's dry run (not its version query), 0 when none runs.
pid_t engineDryRun()
{
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext())
    {
        const QString dir = it.next();
        bool number = false;
        const pid_t pid = QFileInfo(dir).fileName().toInt(&number);
        if (!number)
            continue;
        QByteArray cmdline = readAll(dir + "/cmdline");
        if (QFileInfo(dir + "/stat").exists() && readAll(dir + "/stat").contains(") Z "))
            continue; // a zombie holds nothing any more
        cmdline.replace('\0', ' ');
        if (cmdline.contains("_bin_x64") && !cmdline.contains(" -v"))
            return pid;
    }
    return 0;
}

// The processes that hold the stage marker open, as "pid command" texts.
QStringList markerHolders()
{
    QStringList out;
    const QString marker = QFileInfo(CStageRunMarker::path()).canonicalFilePath();
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext())
    {
        const QString dir = it.next();
        for (const QFileInfo& fd : QDir(dir + "/fd").entryInfoList(QDir::AllEntries | QDir::System))
            if (fd.symLinkTarget() == marker)
                out << QFileInfo(dir).fileName() + " " +
                           QString::fromLatin1(readAll(dir + "/cmdline")).replace(QChar(0), ' ');
    }
    return out;
}

// Every entry of a folder, hidden ones included.
// Hidden entries included, except the agent's own mark of the folder.
QStringList everything(const QString& folder)
{
    QStringList names = QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    names.removeAll(QLatin1String(safepath::OwnerMarkName));
    return names;
}

struct InterruptedStage
{
    CStageAgent agent;
    CImageServer server;

    bool start(const std::string& description = "{}")
    {
        Bundle bundle;
        if (!makeBundle("killed", description, bundle) || !agent.prepare())
            return false;
        server.serveFile("/killed.iso", bundle.iso().toStdString());
        return agent.start(
            QJsonObject(),
            QJsonObject{{"RequestStatus", "Pending"},
                        {"StageRetryCount", 0},
                        {"UriBaseline", QString::fromStdString(server.httpUrl("/killed.iso"))}});
    }

    // A stage in a child process of its own, killed with SIGKILL once
    // killWhen() holds. False when the moment never came.
    bool killStageWhen(const std::function<bool()>& killWhen, int insertWaitMs)
    {
        const pid_t child = ::fork();
        if (child < 0)
            return false;
        if (child == 0)
        {
            agent.stage(false, insertWaitMs);
            ::_exit(0); // no destructors: the controller stand-in is the parent's
        }
        const bool reached = waitUntil(killWhen, 120000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        reopen();
        return reached && WIFSIGNALED(status);
    }

    // The agent's objects afresh, as the next process builds them: the
    // records from the controller, nothing kept from before the kill.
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

    // The installed program as the service, for its first pass; its run log.
    QByteArray runOnePass()
    {
        QProcess service;
        service.start(CInstalledWyn::Program, {"/svc"});
        if (!service.waitForStarted())
            return QByteArray();
        auto serviceLog = []()
        {
            QByteArray text;
            for (const QString& name : QDir("/var/tmp/wyn").entryList({"wynservice*.log"}))
                text += readAll("/var/tmp/wyn/" + name);
            return text;
        };
        waitUntil([&]() { return serviceLog().contains("PollingIntervalInMinutes="); }, 120000);
        ::kill(static_cast<pid_t>(service.processId()), SIGUSR1);
        service.waitForFinished(60000);
        return serviceLog();
    }

    QString state() { return agent.page(kSettingsUri)["RequestStatus"].toString(); }
    bool dvdInserted() { return agent.page(kVirtualDvd)["Inserted"].toBool(); }

    // What the next stage finds and does after the stage was closed.
    void expectClosedByTheNextStage()
    {
        const int ejectsBefore = agent.mediaActions().count("Eject");
        // The gate then sees an ordinary failed stage.
        EXPECT_EQ(agent.stage(), 14) << agent.runLog();
        EXPECT_EQ(state(), "StageFailed");
        EXPECT_EQ(agent.page(kSettingsUri)["MessageID"].toString(), "RecoveryStageFailed");
        EXPECT_EQ(agent.mediaActions().count("Eject"), ejectsBefore + 1)
            << agent.mediaActions().join(" ").toStdString();
        EXPECT_FALSE(dvdInserted());
        EXPECT_EQ(everything(agent.stagingFolder()), QStringList()) << agent.staged().toStdString();
        EXPECT_NE(agent.runLog().find(kStaleLine), std::string::npos);
        EXPECT_NE(agent.runLog().find("Current deploy status is StageFailed. Staging not allowed"),
                  std::string::npos);
        // Closed once: a later stage finds nothing left to close.
        const size_t warned = QString::fromStdString(agent.runLog()).count(kStaleLine);
        EXPECT_EQ(agent.stage(), 14);
        EXPECT_EQ(size_t(QString::fromStdString(agent.runLog()).count(kStaleLine)), warned);
    }
};

} // namespace

TEST(StageInterrupted, KilledDuringTheMediaFetch)
{
    WYN_RUN_IN_TEST_HOST();
    InterruptedStage s;
    ASSERT_TRUE(s.start());
    // Killed while it waits for the host to see the inserted image.
    ASSERT_TRUE(s.killStageWhen([&]() { return s.agent.mediaActions().contains("Insert"); }, 60000));
    ASSERT_EQ(s.state(), "Staging");
    ASSERT_TRUE(s.dvdInserted());
    // A download that was cut short in the staging folder goes with the rest.
    ASSERT_TRUE(writeAll(s.agent.stagingFolder() + "/.comp.zip.tmpAb12Cd", "partial"));
    s.expectClosedByTheNextStage();
}

TEST(StageInterrupted, KilledDuringTheEngineRun)
{
    WYN_RUN_IN_TEST_HOST();
    InterruptedStage s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(writeAll("/etc/wyn-sim/tarq/control.json", R"({"Stage": {"Hang": true}})"));
    const QString input = s.agent.stagingFolder() + "/stageinputfile.txt";
    ASSERT_TRUE(s.killStageWhen([&]() { return engineDryRun() != 0 && QFile::exists(input); }, 3000))
        << s.agent.runLog();
    ASSERT_EQ(s.state(), "Staging");
    const pid_t engine = engineDryRun();
    ASSERT_NE(engine, 0);

    // The engine the killed stage started still works in the staging folder:
    // that stage is not over, and nothing of it is touched.
    const QStringList staged = everything(s.agent.stagingFolder());
    EXPECT_EQ(s.agent.stage(), 14);
    EXPECT_NE(s.agent.runLog().find("Another stage is running. Staging not allowed"), std::string::npos);
    EXPECT_EQ(s.state(), "Staging");
    EXPECT_EQ(everything(s.agent.stagingFolder()), staged);
    EXPECT_TRUE(staged.contains("stageinputfile.txt")) << staged.join(' ').toStdString();

    // Once the engine is gone too, the stage is closed.
    ::kill(engine, SIGKILL);
    ASSERT_TRUE(waitUntil([]() { return engineDryRun() == 0; }, 10000));
    ::waitpid(engine, nullptr, WNOHANG);
    ASSERT_TRUE(waitUntil([]() { return markerHolders().isEmpty(); }, 10000))
        << markerHolders().join('\n').toStdString();
    s.expectClosedByTheNextStage();
}

// Killed after it recorded "Staged" and before its eject: the stage's
// unmount is held (CHold) until the stage is killed, and then answers
// without unmounting anything. The pass of the installed program takes out
// the image and the DVD the stage left; the state and the staged files stay.
TEST(StageInterrupted, KilledBetweenStagedAndTheEject)
{
    WYN_RUN_IN_TEST_HOST();
    InterruptedStage s;
    ASSERT_TRUE(s.start(R"({"layout":"debranded","components":[{"file":"tool-a-1.0-1.noarch.rpm"}]})"));
    const QString held = QStringLiteral("/etc/wyn-sim/answers/umount/default");
    ASSERT_TRUE(QDir().mkpath(held));
    ASSERT_TRUE(writeAll(held + "/status", "0\n"));
    CHold umount = s.agent.holdCalls("umount", {"*"});
    const QString mountPoint = QStringLiteral("/media/cvnwynvmediaiso");
    ASSERT_TRUE(s.killStageWhen(
        [&]() { return readAll("/var/log/wyn-sim/calls/umount").contains(mountPoint.toUtf8()); }, 60000))
        << s.agent.runLog();
    // The held umount ends without unmounting anything.
    ASSERT_TRUE(umount.release());
    ASSERT_TRUE(QDir(held).removeRecursively());

    ASSERT_EQ(s.state(), "Staged");
    ASSERT_TRUE(s.dvdInserted());
    ASSERT_TRUE(readAll("/proc/self/mounts").contains(mountPoint.toUtf8()));
    const QStringList staged = everything(s.agent.stagingFolder());
    ASSERT_TRUE(staged.contains("tool-a-1.0-1.noarch.rpm")) << staged.join(' ').toStdString();

    const QByteArray log = s.runOnePass();
    ASSERT_TRUE(log.contains("PollingIntervalInMinutes=")) << log.toStdString();
    EXPECT_FALSE(s.dvdInserted());
    EXPECT_TRUE(s.agent.mediaActions().contains("Eject"));
    EXPECT_FALSE(readAll("/proc/self/mounts").contains(mountPoint.toUtf8()));
    EXPECT_EQ(s.state(), "Staged");
    EXPECT_EQ(everything(s.agent.stagingFolder()), staged);
    EXPECT_FALSE(log.contains(kStaleLine));

    // Once taken out, the note is gone: a later pass has nothing to take out.
    EXPECT_EQ(readAll(CStageRunMarker::path()), QByteArray());
}

// The service's pass closes the stage through the installed program, without
// any stage being asked for.
TEST(StageInterrupted, TheServicePassClosesAStaleStage)
{
    WYN_RUN_IN_TEST_HOST();
    InterruptedStage s;
    ASSERT_TRUE(s.start());
    // What a stage killed after the insert left: the state, the DVD, the
    // note in its marker, the engine's files and a cut-short download.
    QString etag;
    ASSERT_EQ(s.agent.adapter->mountISOViaNIMO(QString::fromStdString(s.server.httpUrl("/killed.iso")), "DVD",
                                               etag),
              0);
    ASSERT_TRUE(s.dvdInserted());
    ASSERT_EQ(s.agent.facade->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staging"), 0);
    {
        CStageRunMarker marker;
        ASSERT_TRUE(marker.acquire());
        marker.noteMediaInsert();
    }
    const QString folder = s.agent.stagingFolder();
    for (const char* name : {"stageinputfile.txt", "x64/tarq_bin_x64", ".comp.zip.tmpAb12Cd"})
        ASSERT_TRUE(writeAll(folder + "/" + name, "left"));

    const QByteArray log = s.runOnePass();
    ASSERT_TRUE(log.contains("PollingIntervalInMinutes=")) << log.toStdString();

    EXPECT_EQ(s.state(), "StageFailed");
    EXPECT_EQ(s.agent.page(kSettingsUri)["MessageID"].toString(), "RecoveryStageFailed");
    EXPECT_FALSE(s.dvdInserted());
    EXPECT_TRUE(s.agent.mediaActions().contains("Eject"));
    EXPECT_EQ(everything(folder), QStringList());
    EXPECT_TRUE(log.contains(kStaleLine)) << log.toStdString();
}

// Without a stale stage the pass takes only what cut-short downloads left.
TEST(StageInterrupted, TheServicePassRemovesCutShortDownloads)
{
    WYN_RUN_IN_TEST_HOST();
    InterruptedStage s;
    ASSERT_TRUE(s.start());
    const QString folder = s.agent.stagingFolder();
    for (const char* name : {"comp.zip", ".comp.zip.tmpAb12Cd", ".other.zip.tmpZZ99zz", ".keep"})
        ASSERT_TRUE(writeAll(folder + "/" + name, "left"));

    const QByteArray log = s.runOnePass();
    ASSERT_TRUE(log.contains("PollingIntervalInMinutes=")) << log.toStdString();
    EXPECT_EQ(everything(folder), QStringList({".keep", "comp.zip"}));
    EXPECT_EQ(s.state(), "Pending");
    EXPECT_FALSE(log.contains(kStaleLine));
    EXPECT_TRUE(s.agent.mediaActions().isEmpty());
}

// The installed CLEARSTAGING takes what cut-short downloads left, at any
// depth, and keeps other hidden names as before.
TEST(StageInterrupted, ClearStagingTakesCutShortDownloads)
{
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    ASSERT_TRUE(agent.prepare());
    ASSERT_TRUE(agent.start(QJsonObject(), QJsonObject{{"RequestStatus", "Activated"}}));
    const QString folder = agent.stagingFolder();
    for (const char* name : {"a.rpm", ".comp.zip.tmpAb12Cd", "sub/.b.zip.tmpXYZ123", ".keep"})
        ASSERT_TRUE(writeAll(folder + "/" + name, "left"));
    const CTestHost::Result wyn = agent.wyn({"-clearstaging"}, 120000);
    ASSERT_FALSE(wyn.timedOut);
    const QByteArray out = QByteArray::fromStdString(wyn.out);
    EXPECT_EQ(wyn.exitCode, 0) << out.toStdString();
    EXPECT_TRUE(out.contains("Cleared Staging directory")) << out.toStdString();
    EXPECT_EQ(everything(folder), QStringList({".keep"}));
}
