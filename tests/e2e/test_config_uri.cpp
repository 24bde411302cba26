// A baseline URI with a user name and password, set with the installed
// `wyn -set` in a test host against nimo-sim: the controller's page has the
// URI as written, the local settings record never holds the password, and the
// stage's insert asks the controller to fetch the image with the full URI.
#include "stageagent.h"

using namespace stagetest;

TEST(ConfigUri, CredentialsReachTheControllerButNeverTheRecordFile)
{
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    ASSERT_TRUE(agent.prepare());
    ASSERT_TRUE(agent.start(QJsonObject(), QJsonObject{{"RequestStatus", "Pending"}}));
    ASSERT_TRUE(writeAll(QStringLiteral("/tmp/base.iso"), QByteArray(4096, '\0')));
    CImageServer server;
    server.serveFile("/base.iso", "/tmp/base.iso");
    const std::string uri =
        "http://wynuser:Ur1Secret@127.0.0.1:" + std::to_string(server.httpPort()) + "/base.iso";

    const CTestHost::Result set = agent.wyn({"-set", "baselineuri=" + uri});
    ASSERT_TRUE(set.ok()) << set.describe();
    EXPECT_EQ((set.out + set.err).find("Ur1Secret"), std::string::npos) << set.describe();
    EXPECT_EQ(agent.page(kSettingsUri)["UriBaseline"].toString().toStdString(), uri);
    const QByteArray record = readAll(QStringLiteral("/etc/config/wyn/CWYNSettingsData.json"));
    EXPECT_TRUE(record.contains("@127.0.0.1:")) << record.toStdString();
    EXPECT_FALSE(record.contains("Ur1Secret")) << record.toStdString();
    EXPECT_FALSE(record.contains("wynuser")) << record.toStdString();
    EXPECT_NE(sh("grep -rqs Ur1Secret /etc/config"), 0);

    // The status and the configuration file show the URI masked.
    const CTestHost::Result status = agent.wyn({"-status"});
    EXPECT_TRUE(status.ok() && agent.wyn({"-exportconfig", "/var/tmp/cfg/uri.dat"}).ok())
        << status.describe();
    EXPECT_EQ((status.out + status.err).find("Ur1Secret"), std::string::npos);
    EXPECT_TRUE(QFile::exists("/var/tmp/cfg/uri.dat"));
    EXPECT_FALSE(readAll("/var/tmp/cfg/uri.dat").contains("Ur1Secret"));

    // The stage reads the URI back through the credential key: the insert
    // carries it whole. (The image is no bundle, so the stage fails after it.)
    agent.stage();
    bool inserted = false;
    for (const QJsonValue& entry : agent.sim.dump()["Journal"].toArray())
    {
        const QJsonObject request = entry.toObject()["Redfish"].toObject();
        const QJsonObject body = parse(request["Body"].toString().toUtf8());
        inserted = inserted ||
                   (request["Method"].toString() == "PATCH" && body["Image"].toString().toStdString() == uri);
    }
    EXPECT_TRUE(inserted) << agent.log->text().toStdString();
    bool fetched = false;
    for (const std::string& line : server.requests())
        fetched = fetched || line == "GET /base.iso 200";
    EXPECT_TRUE(fetched);
    EXPECT_NE(sh("grep -rqs Ur1Secret /etc/config /var/tmp/wyn"), 0);
}

// The password of a baseline URI stays out of every text the agent shows or
// logs, whatever the scheme's case and whatever the password holds: the set
// command's reply, the records, the run log (the request body logged when the controller
// refuses the write too), the status, and the controller's health log.
TEST(ConfigUri, UserInformationIsMaskedWhateverTheSchemeOrThePassword)
{
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    ASSERT_TRUE(agent.prepare());
    ASSERT_TRUE(agent.start(QJsonObject(), QJsonObject{{"RequestStatus", "Pending"}}));
    const struct
    {
        const char* uri;
        const char* secret; // a part of the password that must never be shown
    } cases[] = {
        {"HTTPS://wynuser:Zx7pass@127.0.0.1/b.iso", "Zx7pass"},
        {"Http://wynuser:Qw8/slash@127.0.0.1/b.iso", "Qw8"},
        {"https://wynuser:s3cr@tPass@127.0.0.1/b.iso", "s3cr"},
        {"https://wynuser:Lm4@a/b:c@127.0.0.1:8443/b.iso", "Lm4"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.uri);
        // The first write of the settings page fails, so its body is logged.
        ASSERT_TRUE(agent.sim.setFaults(QJsonObject{
            {"RedfishReply", QJsonObject{{"Status", 500}, {"Method", "WRITE"}, {"Path", kSettingsUri}}}}));
        const auto shownBy = [&agent](const std::vector<std::string>& command)
        {
            const CTestHost::Result r = agent.wyn(command);
            return r.out + r.err;
        };
        std::string shown = shownBy({"-set", std::string("baselineuri=") + c.uri});
        ASSERT_TRUE(agent.sim.setFaults(QJsonObject()));
        shown += shownBy({"-set", std::string("baselineuri=") + c.uri});
        shown += shownBy({"-status"});
        const QByteArray console = QByteArray::fromStdString(shown);
        EXPECT_TRUE(console.contains("<********>")) << console.toStdString();
        EXPECT_FALSE(console.contains(c.secret)) << console.toStdString();
        sh(std::string("grep -rh -- '") + c.secret + "' /var/tmp/wyn /etc/config > /tmp/leaks.out 2>&1");
        EXPECT_TRUE(readAll("/tmp/leaks.out").isEmpty()) << readAll("/tmp/leaks.out").toStdString();
        EXPECT_EQ(sh("grep -rqs 'Content provided for the Transaction is' /var/tmp/wyn"), 0)
            << "the refused write logs its body";
        const QJsonObject dump = agent.sim.dump();
        const QByteArray health = QJsonDocument(dump["HealthLog"].toObject()).toJson();
        EXPECT_FALSE(health.contains(c.secret)) << health.toStdString();
    }
}
