// Stages of a real bundle ISO served over loopback: the controller stand-in
// fetches it and presents it as a virtual DVD, the agent mounts the new drive,
// stages from it with the stand-in engine and ejects it again.
#include "stageagent.h"

#include <chrono>
#include <thread>

using namespace stagetest;

namespace
{
const char kThreeTools[] = R"("components":[
    {"file":"tool-a-1.0-1.noarch.rpm"},
    {"file":"tool-b-2.0-1.noarch.rpm"},
    {"file":"tool-c-1.0-1.noarch.rpm","applicable":false}])";

// One online stage of a bundle of the given layout and components.
struct OnlineStage
{
    CStageAgent agent;
    CImageServer server;
    Bundle bundle;
    int result = -1;

    bool run(const std::string& name, const std::string& description, QJsonObject settings = QJsonObject())
    {
        if (!makeBundle(name, description, bundle) || !agent.prepare())
            return false;
        server.serveFile("/" + name + ".iso", bundle.iso().toStdString());
        if (!settings.contains("RequestStatus"))
            settings["RequestStatus"] = "Pending";
        settings["UriBaseline"] = QString::fromStdString(server.httpUrl("/" + name + ".iso"));
        if (!agent.start(QJsonObject(), settings))
            return false;
        result = agent.stage();
        return true;
    }
};

void expectOnlyToolsAAndB(CStageAgent& agent)
{
    const QStringList staged = agent.staged().split(' ');
    for (const char* kept :
         {"tool-a-1.0-1.noarch.rpm", "tool-b-2.0-1.noarch.rpm", "tool-a-1.0-1.noarch_conf"})
        EXPECT_TRUE(staged.contains(kept)) << kept << " in " << staged.join(' ').toStdString();
    EXPECT_FALSE(staged.join(' ').contains("tool-c")) << staged.join(' ').toStdString();
    EXPECT_EQ(agent.page(kSettingsUri)["RequestStatus"].toString(), "Staged");
    const QJsonObject inventory = agent.page(kInventoryUri);
    EXPECT_EQ(inventory["ComponentInventory"].toArray().size(), 2)
        << QJsonDocument(inventory).toJson().toStdString();
    EXPECT_FALSE(inventory["BundleVersion"].toString().isEmpty());
    EXPECT_TRUE(inventory["NimoVersion"].toString().startsWith("Nimo5 "));
}

void expectEjected(CStageAgent& agent)
{
    const QStringList actions = agent.mediaActions();
    EXPECT_EQ(actions.count("Insert"), 1) << actions.join(' ').toStdString();
    EXPECT_EQ(actions.value(actions.size() - 1), "Eject") << actions.join(' ').toStdString();
    EXPECT_FALSE(QFileInfo::exists(CISOMounter::kFixedMountPoint)) << "the agent's own mount is gone";
}
} // namespace

// The debranded engine: nothing is copied before the dry run; the applicable
// components come from the bundle afterwards, with their signatures checked.
TEST(StageOnline, DebrandedEngineStagesTheApplicableComponentsAndEjects)
{
    WYN_RUN_IN_TEST_HOST();
    OnlineStage s;
    ASSERT_TRUE(s.run("debranded", std::string(R"({"layout":"debranded",)") + kThreeTools + "}"));
    ASSERT_EQ(s.result, 33) << s.agent.runLog();
    expectOnlyToolsAAndB(s.agent);
    expectEjected(s.agent);
    for (const char* engine : {"x64/tarq_bin_x64", "x64/rest/nimorest", "x64/veskdriver/vesk.conf",
                               "tarq_linux64.compsig", "tarq_aggr_linux64.hash"})
        EXPECT_TRUE(QFileInfo::exists(s.agent.stagingFolder() + "/" + engine)) << engine;
}

// The older engine with the bundle's database: the self-discovery components
// are fetched for the dry run, then only the applicable ones are copied.
TEST(StageOnline, OlderEngineWithTheBundleDatabase)
{
    WYN_RUN_IN_TEST_HOST();
    OnlineStage s;
    ASSERT_TRUE(s.run("older-db", std::string(R"({"layout":"older","database":true,)") + kThreeTools + "}"));
    ASSERT_EQ(s.result, 33) << s.agent.runLog();
    expectOnlyToolsAAndB(s.agent);
    expectEjected(s.agent);
    EXPECT_NE(s.agent.runLog().find("x64/cvntarq_bin_x64"), std::string::npos);
}

// The older engine without a database: the whole bundle is downloaded and
// verified before the dry run, and what does not apply is removed afterwards,
// beside the engine's own signature files.
TEST(StageOnline, OlderEngineWithoutDatabaseRemovesWhatDoesNotApply)
{
    WYN_RUN_IN_TEST_HOST();
    OnlineStage s;
    ASSERT_TRUE(s.run("older", std::string(R"({"layout":"older","database":false,)") + kThreeTools + "}"));
    ASSERT_EQ(s.result, 33) << s.agent.runLog();
    expectOnlyToolsAAndB(s.agent);
    expectEjected(s.agent);
    EXPECT_TRUE(QFileInfo::exists(s.agent.stagingFolder() + "/tarq_linux64.compsig"));
}

// While the stage waits for the controller's DVD, a user mounts a bundle image of her own where users
// may (FUSE with allow_other), under the controller's device name: the stage reads the controller's
// device, never her mount.
TEST(StageOnline, AUsersOwnMountIsNeverTheBundle)
{
    WYN_RUN_IN_TEST_HOST();
    // A host whose users may mount FUSE file systems for others (the device bound in this host only).
    ASSERT_EQ(sh("mknod -m 666 /tmp/fuse-dev c 10 229 && mount --bind /tmp/fuse-dev /dev/fuse && "
                 "echo user_allow_other > /etc/fuse.conf"),
              0);
    Bundle hers;
    ASSERT_TRUE(makeBundle(
        "hers", R"({"layout":"debranded","components":[{"file":"tool-z-1.0-1.noarch.rpm"}]})", hers));
    ASSERT_EQ(sh("mkdir -p /tmp/alice/m && cp " + hers.iso().toStdString() +
                 " /tmp/alice/hers.iso && chown -R 1000:1000 /tmp/alice"),
              0);
    int mounted = -1;
    std::thread user(
        [&mounted]
        {
            for (int i = 0; i < 1200 && sh("grep -qs 'Waiting 15s for the OS to detect the mounted device' "
                                           "/var/tmp/wyn/stage-test.log") != 0;
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            mounted = sh("setpriv --reuid=1000 --regid=1000 --clear-groups fuseiso -n /tmp/alice/hers.iso "
                         "/tmp/alice/m -o allow_other,ro,fsname=/dev/sr0");
        });
    OnlineStage s;
    const bool ran = s.run("theirs", std::string(R"({"layout":"debranded",)") + kThreeTools + "}");
    user.join();
    ASSERT_TRUE(ran);
    ASSERT_EQ(mounted, 0) << "her mount was made while the stage waited";
    EXPECT_EQ(s.result, 33) << s.agent.runLog();
    expectOnlyToolsAAndB(s.agent);
    EXPECT_FALSE(s.agent.staged().contains("tool-z")) << s.agent.staged().toStdString();
    expectEjected(s.agent);
    sh("umount /tmp/alice/m; umount /dev/fuse");
}
