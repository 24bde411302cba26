// The deployment commands as an administrator types them: the installed `wyn`
// against the controller stand-in in a test host, with the agent's pages and
// records as earlier runs left them.
#include "stageagent.h"

using namespace stagetest;

namespace
{
// Its standard output with its standard error after it.
using WynRun = CTestHost::Result;

// `wyn` run from its program folder, as an administrator there runs it.
WynRun wyn(CInstalledWyn& agent, const std::vector<std::string>& args)
{
    CTestHost::RunOptions options;
    options.cwd = kProgramFolder.toStdString();
    options.timeoutMs = 300000;
    WynRun run = agent.wyn(args, options);
    run.out += run.err;
    return run;
}

std::string commandLogs()
{
    return QString::fromUtf8(readAll(QStringLiteral("/var/tmp/wyn/wyn.log"))).toStdString() + []
    {
        QString all;
        for (const QString& name : QDir(QStringLiteral("/var/tmp/wyn")).entryList({"*.log"}, QDir::Files))
            all += QString::fromUtf8(readAll(QStringLiteral("/var/tmp/wyn/") + name));
        return all.toStdString();
    }();
}
} // namespace

TEST(DeployCli, ClearStagingIsSelfUpdateAndDeployFinish)
{
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    ASSERT_TRUE(agent.prepare());
    ASSERT_TRUE(agent.start(QJsonObject{{"IsSelfUpdate", true}}, QJsonObject{{"RequestStatus", "Staged"}}));
    const QString staging = agent.stagingFolder();
    ASSERT_TRUE(writeAll(staging + "/sub/component.rpm", "x"));

    // A staged baseline is kept: CLEARSTAGING waits for the deployment.
    WynRun r = wyn(agent, {"-clearstaging"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(
        r.out.find("Current deploy status is Staged. Staging directory cannot be cleared in this state"),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(QFile::exists(staging + "/sub/component.rpm"));

    ASSERT_EQ(agent.facade->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Activated"), 0);
    r = wyn(agent, {"-clearstaging"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Cleared Staging directory"), std::string::npos) << r.out;
    EXPECT_TRUE(QDir(staging).exists());
    EXPECT_TRUE(QDir(staging).isEmpty());

    // A question, not a command that did something: always exit status 1.
    r = wyn(agent, {"-isselfupdate"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("yes"), std::string::npos) << r.out;

    // DEPLOYFINISH runs the installation's initialisation, which is done only
    // once the installer's recovery file is gone.
    QFile::remove(RECOVERY_FILE);
    r = wyn(agent, {"-deployfinish", "wynreturncode=1"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(commandLogs().find("Performing the initialization related to installation"), std::string::npos);

    ASSERT_TRUE(writeAll(RECOVERY_FILE, QByteArray()));
    r = wyn(agent, {"-deployfinish", "wynreturncode=1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << commandLogs();
    EXPECT_FALSE(QFile::exists(RECOVERY_FILE));
    EXPECT_NE(commandLogs().find("Recovery file successfully deleted after initialisation"),
              std::string::npos);
}
