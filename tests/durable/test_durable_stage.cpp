// A power cut right after a stage recorded "Staged": every file the stage put
// into the staging folder, and the record that says "Staged", must be there
// after it. The model (syncmodel.h) sees the calls of this process that make
// names and flush data, so it tells what a cut at that moment would keep.
#include "syncmodel.h"
#include "stageagent.h"

#include <QDirIterator>

using namespace stagetest;

TEST(DurableStage, StagedFilesSurviveAPowerCutAfterStaged)
{
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    CImageServer server;
    Bundle bundle;
    ASSERT_TRUE(makeBundle("durable", R"({"components":[
        {"file":"tool-a-1.0-1.noarch.rpm"},
        {"file":"tool-b-2.0-1.noarch.rpm"}]})",
                           bundle));
    ASSERT_TRUE(agent.prepare());
    server.serveFile("/durable.iso", bundle.iso().toStdString());
    ASSERT_TRUE(agent.start(
        QJsonObject(), QJsonObject{{"RequestStatus", "Pending"},
                                   {"UriBaseline", QString::fromStdString(server.httpUrl("/durable.iso"))}}));

    syncmodel::start();
    const int result = agent.stage();
    syncmodel::stop();
    ASSERT_EQ(result, 33) << agent.runLog();
    ASSERT_EQ(agent.page(kSettingsUri)["RequestStatus"].toString(), "Staged");

    // Nothing after "Staged" flushes the staging folder, so the state at the
    // stage's end is what a cut right after "Staged" keeps.
    const std::string root = QFileInfo(agent.stagingFolder()).absoluteFilePath().toStdString();
    QStringList judged;
    QStringList lost;
    QDirIterator it(agent.stagingFolder(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
    {
        const std::string path = QFileInfo(it.next()).absoluteFilePath().toStdString();
        if (!syncmodel::made(path))
            continue; // made by the engine, not by this process
        judged << QString::fromStdString(path.substr(root.size() + 1));
        const std::string why = syncmodel::lostAtCut(path, root);
        if (!why.empty())
            lost << QString::fromStdString(path.substr(root.size() + 1) + ": " + why);
    }
    // The copies the issue is about are among those judged.
    for (const char* name : {"tool-a-1.0-1.noarch.rpm", "tool-b-2.0-1.noarch.rpm"})
        EXPECT_TRUE(judged.contains(name)) << name << " in " << judged.join(' ').toStdString();
    EXPECT_GE(judged.size(), 10) << judged.join(' ').toStdString();
    EXPECT_TRUE(lost.isEmpty()) << lost.size() << " of " << judged.size() << " files lost:\n"
                                << lost.join('\n').toStdString();
    // The record that says "Staged" is kept as well.
    const std::string record = "/etc/config/wyn/CWYNSettingsData.json";
    EXPECT_EQ(syncmodel::lostAtCut(record, "/etc/config/wyn"), "");
}
