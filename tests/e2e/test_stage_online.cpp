// Stages of a real bundle ISO served over loopback: the controller stand-in
// fetches it and presents it as a virtual DVD, the agent mounts the new drive,
// stages from it with the stand-in engine and ejects it again.
#include "stageagent.h"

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
