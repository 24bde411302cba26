// Offline stages: the bundle is already at /mnt/boot and nothing is mounted.
#include "stageagent.h"

using namespace stagetest;

TEST(StageOffline, KeepsOnlyTheApplicableComponents)
{
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    ASSERT_TRUE(agent.layOut("offline",
                             R"({"layout":"debranded","components":[
                               {"file":"tool-a-1.0-1.noarch.rpm"},
                               {"file":"tool-b-2.0-1.noarch.rpm"},
                               {"file":"tool-c-1.0-1.noarch.rpm","applicable":false}]})",
                             QJsonObject(),
                             QJsonObject{{"RequestStatus", "Pending"},
                                         {"OperationMode", "Offline"},
                                         {"UriBaseline", "http://127.0.0.1/b.iso"}}));
    ASSERT_EQ(agent.stage(true), 33) << agent.runLog();

    const QString staged = agent.staged();
    for (const char* kept :
         {"tool-a-1.0-1.noarch.rpm", "tool-a-1.0-1.noarch.compsig", "tool-a-1.0-1.noarch_conf",
          "tool-b-2.0-1.noarch.rpm", "tarq_aggr_linux64.hash", "bp001234.xml"})
        EXPECT_TRUE(staged.split(' ').contains(kept)) << kept << " in " << staged.toStdString();
    EXPECT_FALSE(staged.contains("tool-c")) << staged.toStdString();
    const QJsonObject settings = agent.page(kSettingsUri);
    EXPECT_EQ(settings["RequestStatus"].toString(), "Staged");
    EXPECT_EQ(settings["MessageID"].toString(), "Success");
    const QJsonObject inventory = agent.page(kInventoryUri);
    EXPECT_EQ(inventory["NodeStatus"].toString(), "ReadyToDeploy")
        << QJsonDocument(inventory).toJson().toStdString();
    EXPECT_EQ(inventory["ComponentInventory"].toArray().size(), 2);
    EXPECT_FALSE(inventory["StageStartTime"].toString().isEmpty());
    // Nothing was inserted into the controller's drive.
    EXPECT_FALSE(agent.runLog().find("Mounting Baseline URI") != std::string::npos);
}

// Nothing in the bundle applies: the server is up to date, and the inventory
// is written all the same.
TEST(StageOffline, NothingApplicableIsActivated)
{
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    ASSERT_TRUE(agent.layOut("uptodate",
                             R"({"components":[{"file":"tool-c-1.0-1.noarch.rpm","applicable":false}]})",
                             QJsonObject(),
                             QJsonObject{{"RequestStatus", "Pending"},
                                         {"OperationMode", "Offline"},
                                         {"UriBaseline", "https://127.0.0.1/b.ISO"}}));
    ASSERT_EQ(agent.stage(true), 33) << agent.runLog();
    EXPECT_EQ(agent.page(kSettingsUri)["RequestStatus"].toString(), "Activated");
    EXPECT_FALSE(agent.staged().contains("tool-c"));
    const QJsonObject inventory = agent.page(kInventoryUri);
    EXPECT_FALSE(inventory["StageEndTime"].toString().isEmpty())
        << QJsonDocument(inventory).toJson().toStdString();
    EXPECT_EQ(inventory["OSVersion"].toString().isEmpty(), false);
}
