// The agent's settings page on the controller holding members outside their
// rules (written there by another client of the controller): the agent takes
// what is valid, keeps its own values for the rest, and goes on writing the
// page, so a stage of the invalid baseline ends "StageFailed" on the controller.
#include "recordsyncstate.h"
#include "stageagent.h"

using namespace stagetest;

TEST(StageInvalidPage, InvalidMembersKeepTheLocalValuesAndTheStageFailsOnTheController)
{
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    ASSERT_TRUE(agent.prepare());
    // The agent staged an older baseline before: it must not stand in for the
    // refused one.
    QJsonObject settings;
    settings["UriBaseline"] = "http://host/older.iso";
    ASSERT_TRUE(agent.start(QJsonObject(), settings));

    // A stage request whose baseline is no http(s) image and whose reboot
    // delay is below the minimum; the other members are valid.
    QSharedPointer<CHIntent> patch(new CHIntent());
    patch->amm(QStringLiteral("UriBaseline"), QStringLiteral("ftp://user:secret@host/b.iso"));
    patch->amm(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
    QSharedPointer<CHIntent> reboot(new CHIntent(QStringLiteral("RebootOptions")));
    reboot->amm(QStringLiteral("Action"), QStringLiteral("Never"));
    reboot->amm(QStringLiteral("DelaySeconds"), 30);
    reboot->amm(QStringLiteral("RebootMessage"), QStringLiteral("Going down"));
    patch->amm(QStringLiteral("RebootOptions"), reboot, true);
    QString etag;
    ASSERT_EQ(agent.adapter->executeRawPatchCommand(patch, kSettingsUri, false, etag), 0);
    ASSERT_EQ(agent.page(kSettingsUri)["UriBaseline"].toString(), "ftp://user:secret@host/b.iso");

    const size_t mark = agent.runLog().size();
    agent.facade->syncFromZRVToDB(true, false);
    const std::string pulled = agent.runLog().substr(mark);
    EXPECT_EQ(pulled.find("Unable to read CVNTOOLS SETTINGS NS"), std::string::npos) << pulled;
    EXPECT_NE(pulled.find("Sync of CVNTOOLS SETTINGS NS is successful"), std::string::npos) << pulled;
    for (const char* line : {"holds UriBaseline ftp://<********>host/b.iso, which is not valid",
                             "holds RebootOptions.DelaySeconds 30, which is not valid"})
        EXPECT_NE(withoutBlanks(pulled).find(withoutBlanks(line)), std::string::npos) << line << "\n"
                                                                                      << pulled;
    // The valid members are taken, the invalid ones keep the local values; the
    // refused baseline is "None", never the older image.
    EXPECT_EQ(agent.store->getString("CWYNSettingsData", "RequestStatus"), "Pending");
    EXPECT_EQ(agent.store->getString("CWYNSettingsData", "UriBaseline"), "None");
    const QSharedPointer<CHIntent> options = agent.store->getHIntent("CWYNSettingsData", "RebootOptions");
    ASSERT_TRUE(options);
    bool ok = false;
    EXPECT_EQ(options->gs("Action", ok), "Never");
    EXPECT_EQ(options->gs("RebootMessage", ok), "Going down");
    EXPECT_EQ(options->gi("DelaySeconds", ok), 60);
    EXPECT_TRUE(agent.store->getBool("CWYNSettingsData", CRecordSyncState::MarkMember));

    // The stage's writes reach the controller: it ends there "StageFailed"
    // with the invalid-baseline message.
    agent.stage();
    const std::string staged = agent.runLog().substr(mark);
    EXPECT_EQ(staged.find("Unable to perform set string in ZRV for Settings"), std::string::npos) << staged;
    const QJsonObject page = agent.page(kSettingsUri);
    EXPECT_EQ(page["RequestStatus"].toString(), "StageFailed") << QJsonDocument(page).toJson().toStdString();
    EXPECT_TRUE(page["MessageID"].toString().endsWith("InvalidBaselineUri"))
        << page["MessageID"].toString().toStdString();
    EXPECT_EQ(agent.store->getString("CWYNSettingsData", "RequestStatus"), "StageFailed");
    EXPECT_EQ(staged.find("secret"), std::string::npos) << "the password never reaches the log";
    EXPECT_EQ(staged.find("older.iso"), std::string::npos) << "the older baseline is not staged";
}
