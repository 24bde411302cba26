// The outcome recording of the executor base over the real settings facade,
// data interface and adapter, the controller's pages kept by the scripted
// Redfish client (in a test host, which holds the record folder).

#include "../datainterface/test_di_util.h"

#include "commandexecutor.h"
#include "jsonInterface.h"
#include "testhost.h"
#include "wynmetadatainterface.h"

using namespace di;

namespace
{
// Makes the recording methods of the base callable without a real command behind them. execute()
// does nothing and returns 0, so what a test finds on the settings page comes from its own
// setStatusAndMessageID() and setAdditionalMessageID() calls.
class CRecordingExecutor : public CCommandExecutor
{
public:
    using CCommandExecutor::CCommandExecutor;
    int execute() override { return 0; }
};

// Keeps one string per entry, so positions match the array: an entry without a MessageID gives "",
// and a page without the array gives an empty list.
QStringList messageIds(const QJsonObject& settings)
{
    QStringList ids;
    for (const QJsonValue& entry : settings.value("AdditionalMessageIDs").toArray())
        ids << entry.toObject().value("MessageID").toString();
    return ids;
}
} // namespace

// A test has to call start() before it builds an executor, because the facade is null until then.
// The facade is declared after the store it is built on and is therefore destroyed first.
class CmdRecording : public DataInterfaceTest
{
protected:
    // All pages are put in place before the sync that carries them over; the calls are cleared
    // last, so those made while setting up are not counted.
    void start(const QByteArray& settingsExtra = "{}", const QString& mode = QStringLiteral("ondemand"))
    {
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/etc/config/wyn")));
        store.reset(new CJSONInterface(false, true, *adapter));
        facade.reset(new CWYNMetadataInterface(*dataInterface, *store, false));
        // Parsed and written back so that only Mode differs from the default main page.
        QJsonObject main = json(mainPage());
        main["Mode"] = mode;
        script->storePage(MainUri, QJsonDocument(main).toJson(QJsonDocument::Compact));
        script->storePage(SettingsUri, settingsPage(settingsExtra));
        // The middle component has no ComponentFileName, which lets a test see that such an entry
        // is passed over when the names are joined.
        script->storePage(
            InventoryUri,
            "{\"HasFailedDependencies\":true,\"FailedDependencyComponents\":[{\"ComponentFileName\":"
            "\"a.fwpkg\"},{\"Other\":1},{\"ComponentFileName\":\"b.rpm\"}]}");
        script->storePage(ManagerUri, "{\"RequestStatus\":\"Idle\",\"MessageID\":\"None\"}");
        script->page("/redfish/v1/Managers/1/DateTime/", "{\"DateTime\":\"2024-05-01T10:00:00Z\"}");
        facade->syncFromZRVToDB(true, true);
        script->clearCalls();
    }
    QJsonObject settings() const { return stored(SettingsUri); }

    std::unique_ptr<CJSONInterface> store;
    std::unique_ptr<CWYNMetadataInterface> facade;
};

// The state picks the first half of the recorded mode and the console flag the second:
// "Installing" with the console off gives DeployedInAutoMode, with it on DeployedInOnDemandMode.
// Case does not matter for the state, and "Staged" records no mode.
TEST_F(CmdRecording, InstallOrStageModeByStateAndConsole)
{
    // Has to come before start(), which creates a folder under the absolute path /etc/config.
    WYN_RUN_IN_TEST_HOST();
    start();
    struct Case
    {
        QString state;
        bool consoleOff;
        QString mode; // empty: left alone
    } cases[] = {{"Staged", false, ""},
                 {"Staging", false, "StagedInOnDemandMode"},
                 {"Staging", true, "StagedInAutoMode"},
                 {"staging", false, "StagedInOnDemandMode"},
                 {"Installing", false, "DeployedInOnDemandMode"},
                 {"Installing", true, "DeployedInAutoMode"}};
    for (const Case& c : cases)
    {
        // Every round starts from the default page again; otherwise a case that writes no mode
        // would show the one left by the round before.
        script->storePage(SettingsUri, settingsPage());
        facade->syncFromZRVToDB(true, false);
        CRecordingExecutor executor(c.consoleOff, true, *facade);
        executor.setStatusAndMessageID(c.state, RC_COMMAND_SUCCESS, {}, false, {}, {}, QString());
        const QJsonObject page = settings();
        EXPECT_EQ(page.value("MessageID").toString(), "Success") << c.state.toStdString();
        EXPECT_EQ(page.value("RequestStatus").toString(), c.state);
        EXPECT_EQ(page.value("InstallOrStageOccurredViaMode").toString(), c.mode.isEmpty() ? "None" : c.mode)
            << c.state.toStdString() << c.consoleOff;
    }
}

// "activated" counts as an end state in any case: the pending "Stage" becomes "Ignore", while
// RequestStatus keeps the spelling it was given. The additional list is ordered as controller
// message, then the passed codes, then the failed dependencies.
TEST_F(CmdRecording, EndStateWithFailedDependenciesAndControllerMessage)
{
    WYN_RUN_IN_TEST_HOST();
    start("{\"UpdateSubOperationAllowed\":\"Stage\"}");
    // This is static and outlives a single recording, so it has to be cleared before the second
    // call or it would lead that list too.
    CZRVAdapter::Nimomsgid = QStringLiteral("Base.1.8.ResourceMissingAtURI");
    CRecordingExecutor executor(false, true, *facade);
    executor.setStatusAndMessageID(QStringLiteral("activated"), RC_COMMAND_SUCCESS, {RC_FILE_COPY_ERROR},
                                   false, {}, {}, QString());
    const QJsonObject page = settings();
    EXPECT_EQ(page.value("UpdateSubOperationAllowed").toString(), "Ignore");
    EXPECT_EQ(page.value("RequestStatus").toString(), "activated");
    const QJsonArray list = page.value("AdditionalMessageIDs").toArray();
    // Three ids are recorded, yet the list has ten entries; index 3 is the first blank one.
    ASSERT_EQ(list.size(), 10);
    EXPECT_EQ(list.at(0).toObject().value("MessageID").toString(), "Base.1.8.ResourceMissingAtURI");
    EXPECT_EQ(list.at(1).toObject().value("MessageID").toString(), "WYN.2.7.1.FileCopyError");
    EXPECT_FALSE(list.at(1).toObject().contains("MessageArgs"));
    EXPECT_EQ(list.at(2).toObject().value("MessageID").toString(), "WYN.2.7.1.FailedDependencyComponent");
    // The component names travel as one argument joined by a comma, not as one argument each.
    EXPECT_EQ(list.at(2).toObject().value("MessageArgs").toArray(), QJsonArray({"a.fwpkg,b.rpm"}));
    EXPECT_EQ(list.at(3).toObject().value("MessageID").toString(), "");

    // With the note suppressed, an activation carries no dependency entry.
    CZRVAdapter::clearNimomsgid();
    // The inventory page still reports failed dependencies here, so only the fourth argument keeps
    // the entry out. The list is written anew: the copy error moves from index 1 to index 0.
    executor.setStatusAndMessageID(QStringLiteral("Activated"), RC_COMMAND_SUCCESS, {RC_FILE_COPY_ERROR},
                                   true, {}, {}, QString());
    EXPECT_EQ(messageIds(settings()).mid(0, 2), QStringList({"WYN.2.7.1.FileCopyError", ""}));
}

TEST_F(CmdRecording, MissedScheduleInAutomaticModes)
{
    WYN_RUN_IN_TEST_HOST();
    // The console is off in both rounds, so the Mode of the main page is the only thing that can
    // cause the different message.
    for (const QString& mode : {QStringLiteral("AutoDeploy"), QStringLiteral("ondemand")})
    {
        start("{\"UpdateSubOperationAllowed\":\"stage\"}", mode);
        CRecordingExecutor executor(true, true, *facade);
        executor.setStatusAndMessageID(QStringLiteral("ScheduleFailed"), RC_SCHEDULE_MISSED, {}, false, {},
                                       {}, QString());
        const QJsonObject page = settings();
        EXPECT_EQ(page.value("UpdateSubOperationAllowed").toString(), "Ignore");
        EXPECT_EQ(page.value("MessageID").toString(), "ScheduleMissed");
        // In ondemand mode a missing list and a list that begins with a blank entry are equally
        // good, since both carry no message.
        if (mode == QLatin1String("AutoDeploy"))
            EXPECT_EQ(messageIds(page).first(), "WYN.2.7.1.WaitingForUpdateManagerInstruction");
        else
            EXPECT_TRUE(messageIds(page).isEmpty() || messageIds(page).first().isEmpty())
                << mode.toStdString();
    }
}

// A code without a message name is handed back as the result, but neither the new status nor the
// copy error passed with it reaches the page.
TEST_F(CmdRecording, CodeWithoutNameAndEmptyLists)
{
    WYN_RUN_IN_TEST_HOST();
    // Seeds an old message so that its removal can be seen.
    start("{\"AdditionalMessageIDs\":[{\"MessageID\":\"WYN.2.7.1.Success\"}]}");
    CRecordingExecutor executor(false, true, *facade);
    // No message name: nothing but the clearing and the end-state marker.
    EXPECT_EQ(executor.setStatusAndMessageID(QStringLiteral("InstallFailed"), RC_FAILURE,
                                             {RC_FILE_COPY_ERROR}, false, {}, {}, QString()),
              RC_FAILURE);
    QJsonObject page = settings();
    EXPECT_EQ(page.value("RequestStatus").toString(), "Idle");
    EXPECT_EQ(page.value("UpdateSubOperationAllowed").toString(), "Ignore");
    EXPECT_FALSE(page.contains("AdditionalMessageIDs"));

    // An empty list changes nothing.
    script->storePage(SettingsUri, settingsPage("{\"AdditionalMessageIDs\":[{\"MessageID\":\"Kept\"}]}"));
    // The result 1 stands for nothing written, 0 for a list that was written.
    EXPECT_EQ(executor.setAdditionalMessageID({}), 1);
    EXPECT_EQ(messageIds(settings()), QStringList({"Kept"}));

    // The new code replaces "Kept" rather than joining it, and the list is again filled up to ten
    // entries.
    EXPECT_EQ(executor.setAdditionalMessageID({RC_FILE_COPY_ERROR}), 0);
    EXPECT_EQ(messageIds(settings()).first(), "WYN.2.7.1.FileCopyError");
    EXPECT_EQ(messageIds(settings()).size(), 10);
}
