// Stages that must fail: what was rejected never stays in the staging folder,
// the state and message name the cause, and an inserted image is ejected.
#include "stageagent.h"

#include <QProcess>

using namespace stagetest;

namespace
{
// Prepares one host for several stages; each case serves its own bundle.
struct FailingStages
{
    CStageAgent agent;
    CImageServer server;

    bool start(const QJsonObject& settings = QJsonObject())
    {
        QJsonObject s = settings;
        s["RequestStatus"] = "Pending";
        s["StageRetryCount"] = s.contains("StageRetryCount") ? s["StageRetryCount"].toInt() : 0;
        return agent.prepare() && agent.start(QJsonObject(), s);
    }

    // Serves a new bundle and stages it as a fresh request would.
    int stage(const std::string& name, const std::string& description,
              const QJsonObject& settings = QJsonObject())
    {
        Bundle bundle;
        if (!makeBundle(name, description, bundle))
            return -1;
        server.serveFile("/" + name + ".iso", bundle.iso().toStdString());
        agent.facade->setString(CVNTOOLS_SETTINGS_NS, "UriBaseline",
                                QString::fromStdString(server.httpUrl("/" + name + ".iso")));
        agent.facade->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Pending");
        for (auto it = settings.begin(); it != settings.end(); ++it)
        {
            if (it.value().isBool())
                agent.facade->setBool(CVNTOOLS_SETTINGS_NS, it.key(), it.value().toBool());
            else if (it.value().isArray())
            {
                QList<QSharedPointer<CHIntent>> list;
                for (const QJsonValue& v : it.value().toArray())
                {
                    QSharedPointer<CHIntent> o(new CHIntent());
                    o->addModifyMember("InstallComponent", v.toString());
                    list << o;
                }
                agent.facade->setHIntentList(CVNTOOLS_SETTINGS_NS, it.key(), list);
            }
        }
        return agent.stage();
    }

    // Component files (and engine program) left in the staging folder.
    QString leftOver()
    {
        QStringList names;
        for (const QString& n : agent.staged().split(' ', Qt::SkipEmptyParts))
            if (n.endsWith(".rpm") || n.endsWith(".scexe") || n.endsWith(".bin") || n == "x64")
                names << n;
        return names.join(' ');
    }
};

// Files the engine check rejects, and components the signature check rejects:
// each fails before the dry run and empties the staging folder.
TEST(StageFailures, RejectedFilesNeverStay)
{
    WYN_RUN_IN_TEST_HOST();
    FailingStages f;
    ASSERT_TRUE(f.start());
    struct Case
    {
        const char* name;
        const char* description;
        QJsonObject settings;
        int result;
    } cases[] = {
        {"tampered-engine", R"({"tamper":["x64/tarq_bin_x64"]})", {}, 72},
        {"foreign-engine-key", R"({"engine_signature":"foreign"})", {}, 72},
        {"tampered-after-check", R"({"tamper":["masterdependency.xml"]})", {}, 72},
        {"tampered-component",
         R"({"layout":"older","database":false,"components":[{"file":"tool-a-1.0-1.noarch.rpm","tampered":true}]})",
         {},
         79},
        {"unsigned-rpm",
         R"({"layout":"older","database":false,"components":[{"file":"rogue-1.0-1.noarch.rpm","signature":"none"}]})",
         {},
         79},
        {"unknown-type",
         R"({"components":[{"file":"tool-a-1.0-1.noarch.rpm"},{"file":"notes.bin"}]})",
         {{"DirectDeploy", true}, {"InstallSet", QJsonArray{"tool-a-1.0-1.noarch.rpm", "notes.bin"}}},
         79},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.stage(c.name, c.description, c.settings), c.result) << f.agent.runLog();
        EXPECT_EQ(f.leftOver(), "");
        EXPECT_EQ(f.agent.page(kSettingsUri)["RequestStatus"].toString(), "StageFailed");
        const QStringList actions = f.agent.mediaActions();
        EXPECT_EQ(actions.value(actions.size() - 1), "Eject") << actions.join(' ').toStdString();
        f.agent.facade->setBool(CVNTOOLS_SETTINGS_NS, "DirectDeploy", false);
    }
}

// An engine below the lowest version the agent runs is refused after it was
// asked for its version; its files stay for the administrator to look at.
TEST(StageFailures, EngineBelowTheMinimumVersion)
{
    WYN_RUN_IN_TEST_HOST();
    FailingStages f;
    ASSERT_TRUE(f.start());
    EXPECT_EQ(f.stage("old-engine", R"({"layout":"older","database":false,"engine_version":"7.3.0.9"})"), 48)
        << f.agent.runLog();
    EXPECT_EQ(f.agent.page(kSettingsUri)["MessageID"].toString(), "CVNTARQVersionMismatch");
    EXPECT_TRUE(QFileInfo::exists(f.agent.stagingFolder() + "/x64/cvntarq_bin_x64"));
    EXPECT_EQ(f.agent.mediaActions().value(1), "Eject");
}

// A busy virtual drive is retried "StageRetryCount" times and recorded as
// busy; an image that was inserted but never appeared is ejected again.
TEST(StageFailures, MountRetriesAndEjectAfterAFailedMount)
{
    WYN_RUN_IN_TEST_HOST();
    FailingStages f;
    ASSERT_TRUE(f.start(QJsonObject{{"StageRetryCount", 2}}));
    ASSERT_TRUE(f.agent.sim.setFaults(QJsonObject{{"VirtualMediaBusy", true}}));
    EXPECT_EQ(f.stage("busy", "{}"), 40) << f.agent.runLog();
    int patches = 0;
    for (const QString& line : f.agent.journal())
        if (line.startsWith("PATCH /redfish/v1/Managers/1/VirtualMedia/2") && line.endsWith(" 400"))
            ++patches;
    EXPECT_EQ(patches, 3); // the busy answer ends the adapter's own attempts at once
    EXPECT_EQ(f.agent.page(kSettingsUri)["MessageID"].toString(), "VirtualMediaBusy");
    EXPECT_NE(
        f.agent.runLog().find("Mount attempt failed sleeping for 1 seconds before retry 2 out of total 2 "
                              "retries."),
        std::string::npos);

    // The image shows up only after the agent stopped waiting for it.
    f.agent.facade->setInteger(CVNTOOLS_SETTINGS_NS, "StageRetryCount", 0);
    // Later than the test lasts: the agent's wait ends first on any machine.
    ASSERT_TRUE(f.agent.sim.setFaults(QJsonObject{{"VirtualMediaDelayMs", 3600000}}));
    const int before = f.agent.mediaActions().size();
    EXPECT_EQ(f.stage("late", "{}"), 39) << f.agent.runLog();
    EXPECT_EQ(f.agent.mediaActions().mid(before), QStringList({"Insert", "Eject"}));
    EXPECT_EQ(f.agent.page(kSettingsUri)["MessageID"].toString(), "VirtualMediaMountingFailed");
}

// Too little room for the engine: nothing is copied and the detail names the
// folder and the bytes needed.
TEST(StageFailures, NotEnoughFreeSpace)
{
    WYN_RUN_IN_TEST_HOST();
    FailingStages f;
    ASSERT_TRUE(f.start());
    const QString answer = "/etc/wyn-sim/answers/df/pattern/0001/";
    ASSERT_TRUE(writeAll(answer + "pattern", "-P *"));
    ASSERT_TRUE(writeAll(answer + "status", "0"));
    ASSERT_TRUE(writeAll(answer + "out", "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                         "/dev/root 1000 900 100 90% /\n"));
    EXPECT_EQ(f.stage("full", "{}"), 37) << f.agent.runLog();
    EXPECT_EQ(f.leftOver(), "");
    const QJsonArray ids = f.agent.page(kSettingsUri)["AdditionalMessageIDs"].toArray();
    ASSERT_FALSE(ids.isEmpty());
    const QJsonObject detail = ids.at(0).toObject();
    EXPECT_EQ(detail["MessageID"].toString(), "WYN.2.7.1.InsufficientDiskSpaceDetail");
    EXPECT_EQ(detail["MessageArgs"].toArray().at(0).toString(), f.agent.stagingFolder());
    EXPECT_EQ(f.agent.mediaActions().value(1), "Eject");
}

// While an engine runs, a second stage is refused with 49 and the message
// that says so, and nothing is mounted.
TEST(StageFailures, SecondStageWhileAnEngineRuns)
{
    WYN_RUN_IN_TEST_HOST();
    FailingStages f;
    ASSERT_TRUE(f.start());
    // An engine program of root's in the agent's staging folder.
    const QString program = f.agent.stagingFolder() + "/x64/tarq_service_x64";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(program).absolutePath()));
    ASSERT_TRUE(QFile::copy("/bin/sleep", program));
    QProcess engine;
    engine.start(program, {"60"});
    ASSERT_TRUE(engine.waitForStarted());
    EXPECT_EQ(f.stage("second", "{}"), 49) << f.agent.runLog();
    EXPECT_EQ(f.agent.additionalIds(), QStringList({"WYN.2.7.1.TarqRunningInstanceFound"}));
    EXPECT_EQ(f.agent.page(kSettingsUri)["RequestStatus"].toString(), "Pending");
    EXPECT_TRUE(f.agent.mediaActions().isEmpty());
    engine.kill();
    engine.waitForFinished();
}
} // namespace
