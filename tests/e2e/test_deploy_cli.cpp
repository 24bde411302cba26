// The deployment commands as an administrator types them: the installed `wyn`
// against the controller stand-in in a test host, with the agent's pages and
// records as earlier runs left them.
#include "test_stage_util.h"

#include <QProcess>

using namespace stagetest;

namespace
{
struct WynRun
{
    int exitCode = -1;
    std::string out;
};

WynRun wyn(const QStringList& args)
{
    QProcess process;
    process.setWorkingDirectory(kProgramFolder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(kProgramFolder + QStringLiteral("/wyn"), args);
    process.closeWriteChannel();
    WynRun run;
    if (!process.waitForFinished(300000))
    {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAll().toStdString();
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
    WynRun r = wyn({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(
        r.out.find("Current deploy status is Staged. Staging directory cannot be cleared in this state"),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(QFile::exists(staging + "/sub/component.rpm"));

    ASSERT_EQ(agent.facade->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Activated"), 0);
    r = wyn({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Cleared Staging directory"), std::string::npos) << r.out;
    EXPECT_TRUE(QDir(staging).exists());
    EXPECT_TRUE(QDir(staging).isEmpty());

    // A question, not a command that did something: always exit status 1.
    r = wyn({"-isselfupdate"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("yes"), std::string::npos) << r.out;

    // DEPLOYFINISH runs the installation's initialisation, which is done only
    // once the installer's recovery file is gone.
    QFile::remove(RECOVERY_FILE);
    r = wyn({"-deployfinish", "wynreturncode=1"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(commandLogs().find("Performing the initialization related to installation"), std::string::npos);

    ASSERT_TRUE(writeAll(RECOVERY_FILE, QByteArray()));
    r = wyn({"-deployfinish", "wynreturncode=1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << commandLogs();
    EXPECT_FALSE(QFile::exists(RECOVERY_FILE));
    EXPECT_NE(commandLogs().find("Recovery file successfully deleted after initialisation"),
              std::string::npos);
}
