// Stages whose own records cannot be written: the controller stops taking the agent's writes to
// its settings page at the write of a chosen state. The stage must not report a success it never
// had, and files that failed their check are removed whatever the record still says.
#include "stageagent.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using namespace stagetest;

namespace
{

// Runs an action once an entry of the name is created in the folder (an inotify watch, so the
// action follows the creation, not a clock).
class CFolderEvent
{
public:
    CFolderEvent(const QString& folder, const std::string& name, std::function<void()> action)
    {
        fd = inotify_init1(IN_CLOEXEC);
        QDir().mkpath(folder);
        watch = inotify_add_watch(fd, QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO);
        stopName = folder.toStdString() + "/.stop-watch";
        waiter = std::thread(
            [this, name, action]
            {
                alignas(inotify_event) char buffer[4096];
                for (;;)
                {
                    const ssize_t n = read(fd, buffer, sizeof buffer);
                    if (n <= 0)
                        return;
                    for (char* at = buffer; at < buffer + n;)
                    {
                        const inotify_event* e = reinterpret_cast<inotify_event*>(at);
                        const std::string created = e->len ? e->name : "";
                        if (created == name)
                            action();
                        if (created == name || created == ".stop-watch")
                            return;
                        at += sizeof(inotify_event) + e->len;
                    }
                }
            });
    }
    ~CFolderEvent()
    {
        std::system(("touch " + stopName + " && rm -f " + stopName).c_str());
        waiter.join();
        close(fd);
    }

private:
    int fd = -1;
    int watch = -1;
    std::string stopName;
    std::thread waiter;
};

struct RecordFailures
{
    CStageAgent agent;
    CImageServer server;

    bool start()
    {
        return agent.prepare() &&
               agent.start(QJsonObject(), QJsonObject{{"RequestStatus", "Pending"}, {"StageRetryCount", 0}});
    }

    // Serves a new bundle for the next stage.
    bool serve(const std::string& name, const std::string& description)
    {
        Bundle bundle;
        if (!makeBundle(name, description, bundle))
            return false;
        server.serveFile("/" + name + ".iso", bundle.iso().toStdString());
        return agent.facade->setString(CVNTOOLS_SETTINGS_NS, "UriBaseline",
                                       QString::fromStdString(server.httpUrl("/" + name + ".iso"))) == 0 &&
               agent.facade->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Pending") == 0;
    }

    // The writes to the settings page so far whose body sets RequestStatus to the state.
    int writesOf(const QString& state)
    {
        int n = 0;
        for (const QJsonValue& v : agent.sim.dump()["Journal"].toArray())
        {
            const QJsonObject r = v.toObject()["Redfish"].toObject();
            const QString method = r["Method"].toString();
            if ((method == "PATCH" || method == "PUT") && isSettings(r["Path"].toString()))
                n += r["Body"].toString().contains("\"RequestStatus\":\"" + state + "\"");
        }
        return n;
    }

    // How many writes to the settings page the controller saw so far.
    int settingsWrites()
    {
        int n = 0;
        for (const QJsonValue& v : agent.sim.dump()["Journal"].toArray())
        {
            const QJsonObject r = v.toObject()["Redfish"].toObject();
            const QString method = r["Method"].toString();
            n += (method == "PATCH" || method == "PUT" || method == "POST") &&
                 isSettings(r["Path"].toString());
        }
        return n;
    }

    // The number, among this stage's writes to the settings page, of the first one that sets the
    // state: learnt from a stage of the same bundle that the controller let through.
    int writeNumberOf(const std::string& name, const std::string& description, const QString& state)
    {
        if (!serve(name, description))
            return -1;
        const int before = settingsWrites();
        int number = -1;
        agent.stage();
        int seen = 0;
        for (const QJsonValue& v : agent.sim.dump()["Journal"].toArray())
        {
            const QJsonObject r = v.toObject()["Redfish"].toObject();
            const QString method = r["Method"].toString();
            if (!((method == "PATCH" || method == "PUT" || method == "POST") &&
                  isSettings(r["Path"].toString())))
                continue;
            ++seen;
            if (seen > before && number < 0 &&
                r["Body"].toString().contains("\"RequestStatus\":\"" + state + "\""))
                number = seen - before;
        }
        return number;
    }

    static bool isSettings(QString path)
    {
        while (path.endsWith('/'))
            path.chop(1);
        return path.compare(kSettingsUri, Qt::CaseInsensitive) == 0;
    }
};

} // namespace

// The write of "Staging" refused: the stage has not begun, so it ends with a failure (before, the
// success code that the record would have carried came back and the command passed).
// A tampered engine whose "StageFailed" cannot be written: its files are removed all the same,
// though the record still says "Staging" and the clear-staging command would refuse.
TEST(StageOutcomes, RecordsRefusedMidStage)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* name;
        const char* description;
        const char* refusedState;
        std::function<void(RecordFailures&, int)> check;
    } const cases[] = {
        {"staging-refused", "{}", "Staging",
         [](RecordFailures& f, int result)
         {
             EXPECT_NE(result, 0);
             EXPECT_NE(result, 33) << "the code of a success";
             EXPECT_EQ(f.agent.staged(), "") << "nothing staged";
         }},
        {"stagefailed-refused", R"({"tamper":["x64/tarq_bin_x64"]})", "StageFailed",
         [](RecordFailures& f, int result)
         {
             EXPECT_NE(result, 0);
             EXPECT_EQ(f.agent.page(kSettingsUri)["RequestStatus"].toString(), "Staging");
             const QString left = f.agent.staged();
             EXPECT_FALSE(left.contains("x64")) << left.toStdString();
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordFailures f;
        ASSERT_TRUE(f.start());
        // The first stage of a host writes more than the next ones: the number is that of a second.
        f.writeNumberOf(std::string(c.name) + "-first", c.description, c.refusedState);
        const int number = f.writeNumberOf(std::string(c.name) + "-probe", c.description, c.refusedState);
        ASSERT_GT(number, 0) << f.agent.runLog();
        ASSERT_TRUE(f.serve(c.name, c.description));
        ASSERT_TRUE(f.agent.sim.setFaults(QJsonObject{{"RedfishReply", QJsonObject{{"Status", 500},
                                                                                   {"Body", "{}"},
                                                                                   {"Path", kSettingsUri},
                                                                                   {"Method", "WRITE"},
                                                                                   {"Count", -1},
                                                                                   {"Skip", number - 1}}}}));
        // The local record cannot be written either: from the start, or once the engine's
        // folder appears in the staging folder (after "Staging" was written, before its check).
        std::unique_ptr<CFolderEvent> engineCopied;
        if (std::string(c.refusedState) == "Staging")
            ASSERT_EQ(std::system("mount --bind -o ro /etc/config/wyn /etc/config/wyn"), 0);
        else
            engineCopied.reset(
                new CFolderEvent(f.agent.stagingFolder(), "x64",
                                 [] { std::system("mount --bind -o ro /etc/config/wyn /etc/config/wyn"); }));
        const int result = f.agent.stage();
        engineCopied.reset();
        std::system("umount /etc/config/wyn");
        c.check(f, result);
        if (HasFailure())
            ADD_FAILURE() << f.agent.runLog();
    }
}

// The engine writes its failure into an execution-details file whose name an earlier run left:
// the file was written again in this run, so its error is this run's and reaches the record.
TEST(StageOutcomes, EngineErrorInARewrittenExecutionDetailsFile)
{
    WYN_RUN_IN_TEST_HOST();
    RecordFailures f;
    ASSERT_TRUE(f.start());
    const QString old = QStringLiteral("/var/log/tarq/TARQ_Execution_Details_earlier.xml");
    ASSERT_TRUE(QDir().mkpath("/var/log/tarq"));
    ASSERT_TRUE(writeAll(old, "<?xml version=\"1.0\"?><execution><node name=\"localhost\"/></execution>\n"));
    ASSERT_EQ(std::system("touch -d '2 hours ago' /var/log/tarq/TARQ_Execution_Details_earlier.xml"), 0);
    ASSERT_TRUE(writeAll("/etc/wyn-sim/tarq/control.json",
                         R"({"ExecutionDetailsName": "TARQ_Execution_Details_earlier.xml",
                             "Stage": {"NodeError": "TARQ.2.0.NodeUnreachable", "ExitCode": 253}})"));
    ASSERT_TRUE(f.serve("engine-error", "{}"));
    const int result = f.agent.stage();
    QFile::remove("/etc/wyn-sim/tarq/control.json");
    EXPECT_NE(result, 0);
    EXPECT_EQ(f.agent.page(kSettingsUri)["RequestStatus"].toString(), "StageFailed") << f.agent.runLog();
    EXPECT_TRUE(f.agent.additionalIds().contains("TARQ.2.0.NodeUnreachable"))
        << f.agent.additionalIds().join(' ').toStdString() << f.agent.runLog();
}
