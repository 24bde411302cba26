// The page cache: loading once, typed reads and their exceptions, writes
// through to the controller, and the task settings copies.

#include "test_di_util.h"

#include <stdexcept>

using namespace di;
using DataInterfacePages = DataInterfaceTest;

TEST_F(DataInterfacePages, PageIsReadOnceUntilForgotten)
{
    script->storePage(SettingsUri, settingsPage("{\"RequestStatus\":\"Staged\"}"));
    QString etag;
    EXPECT_EQ(dataInterface->getString(CVNTOOLS_SETTINGS_NS, "RequestStatus", etag), "Staged");
    EXPECT_FALSE(etag.isEmpty());
    EXPECT_EQ(dataInterface->getString(CVNTOOLS_SETTINGS_NS, "OperationMode", etag), "Online");
    EXPECT_EQ(script->count(REST_GET, SettingsUri), 1);
    EXPECT_EQ(dataInterface->unInitialize(CVNTOOLS_SETTINGS_NS), 1);
    EXPECT_EQ(dataInterface->unInitialize("settings"), 0);
    dataInterface->getString(CVNTOOLS_SETTINGS_NS, "RequestStatus", etag);
    EXPECT_EQ(script->count(REST_GET, SettingsUri), 2);
}

// A page read again replaces the cached copy, which goes as soon as the reply
// has come (a large page is never held twice): a transfer that fails keeps the
// cached copy, a reply that fails its check leaves the page to be read again.
TEST_F(DataInterfacePages, ReadingAgainReplacesTheCachedPage)
{
    script->storePage(SettingsUri, settingsPage("{\"RequestStatus\":\"Staged\"}"));
    QString etag;
    ASSERT_EQ(dataInterface->getString(CVNTOOLS_SETTINGS_NS, "RequestStatus", etag), "Staged");
    ASSERT_EQ(script->count(REST_GET, SettingsUri), 1);

    script->replyTimes(3, REST_GET, SettingsUri, 17);
    EXPECT_NE(dataInterface->initialize(CVNTOOLS_SETTINGS_NS, etag, true), 0);
    const int afterFailedTransfer = script->count(REST_GET, SettingsUri);
    EXPECT_EQ(dataInterface->getString(CVNTOOLS_SETTINGS_NS, "RequestStatus", etag), "Staged");
    EXPECT_EQ(script->count(REST_GET, SettingsUri), afterFailedTransfer) << "the cached copy still serves";

    script->replyOnce(REST_GET, SettingsUri, 0, "{\"Unrelated\":1}");
    EXPECT_NE(dataInterface->initialize(CVNTOOLS_SETTINGS_NS, etag, true), 0);
    EXPECT_EQ(dataInterface->getString(CVNTOOLS_SETTINGS_NS, "RequestStatus", etag), "Staged");
    EXPECT_EQ(script->count(REST_GET, SettingsUri), afterFailedTransfer + 2) << "read again at the next use";

    script->storePage(SettingsUri, settingsPage("{\"RequestStatus\":\"Installing\"}"));
    CCVNToolsSettingsNS page;
    EXPECT_EQ(dataInterface->getCVNToolsSettingsNS(page, etag, true), 0);
    bool ok = false;
    EXPECT_EQ(page.gs("RequestStatus", ok), "Installing");
    EXPECT_EQ(dataInterface->getString(CVNTOOLS_SETTINGS_NS, "RequestStatus", etag), "Installing");
}

TEST_F(DataInterfacePages, EmptyPageIsCreatedAndMissingNamespaceGoesBackUntouched)
{
    // 204 on the main page: the cached object is PUT and the load counts.
    script->storePage(MainUri, mainPage());
    QString etag;
    ASSERT_EQ(dataInterface->initialize(CVNTOOLS_NS, etag, false), 0);
    script->storePage(MainUri, "{}");
    script->replyOnce(REST_GET, MainUri, 19);
    EXPECT_EQ(dataInterface->initialize(CVNTOOLS_NS, etag, true), 0);
    EXPECT_EQ(script->count(REST_PUT, MainUri), 1);
    EXPECT_TRUE(stored(MainUri).contains("StagingDirectory"));

    // 404 on the settings page stays 71, read again at the next use.
    EXPECT_EQ(dataInterface->initialize(CVNTOOLS_SETTINGS_NS, etag, false), 71);
    EXPECT_EQ(dataInterface->getInteger(CVNTOOLS_SETTINGS_NS, "WaitTimeInSeconds", etag), 0);
    EXPECT_EQ(dataInterface->getHIntent(CVNTOOLS_SETTINGS_NS, "Schedule", etag), nullptr);
    // Each read ends at its 404: a missing namespace page is the answer.
    EXPECT_EQ(script->count(REST_GET, SettingsUri), 3);
}

TEST_F(DataInterfacePages, CheckedReadsThrowForMissingOrMistypedMembers)
{
    script->storePage(SettingsUri, settingsPage("{\"Extra\":true}"));
    QString etag;
    try
    {
        dataInterface->getBool(CVNTOOLS_SETTINGS_NS, "NoSuchMember", etag);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Field NoSuchMember is missing while reading from Nimo");
    }
    try
    {
        dataInterface->getString(CVNTOOLS_SETTINGS_NS, "Extra", etag);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Type mismatch when reading field Extra from Nimo");
    }
    EXPECT_THROW(dataInterface->getInteger(CVNTOOLS_SETTINGS_NS, "", etag), std::runtime_error);
    EXPECT_EQ(dataInterface->getInteger(CVNTOOLS_SETTINGS_NS, "StageRetryDelay", etag), 600);
    EXPECT_TRUE(dataInterface->getBool(CVNTOOLS_SETTINGS_NS, "SaveLogs", etag));
    // Reads without a type test give copies: changing one leaves the cache alone.
    QSharedPointer<CHIntent> schedule = dataInterface->getHIntent(CVNTOOLS_SETTINGS_NS, "Schedule", etag);
    ASSERT_TRUE(schedule);
    schedule->amm(QStringLiteral("ScheduleStatus"), QStringLiteral("changed"));
    bool ok = false;
    EXPECT_EQ(dataInterface->getHIntent(CVNTOOLS_SETTINGS_NS, "Schedule", etag)->gs("ScheduleStatus", ok),
              "");
}

TEST_F(DataInterfacePages, MemberWritesSkipOnlyAnExistingEqualValue)
{
    script->storePage(SettingsUri, settingsPage());
    QString etag;
    // Equal and present: nothing is sent.
    EXPECT_EQ(dataInterface->setBool(CVNTOOLS_SETTINGS_NS, "SaveLogs", true, etag), 0);
    EXPECT_EQ(dataInterface->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Idle", etag), 0);
    EXPECT_EQ(script->count(REST_PATCH, SettingsUri), 0);
    // Absent members are written even with the value an absent member reads as.
    EXPECT_EQ(dataInterface->setBool(CVNTOOLS_SETTINGS_NS, "NewFlag", false, etag), 0);
    EXPECT_EQ(dataInterface->setString(CVNTOOLS_SETTINGS_NS, "NewText", "", etag), 0);
    EXPECT_EQ(dataInterface->setInteger(CVNTOOLS_SETTINGS_NS, "NewCount", 0, etag), 0);
    // Same value in another type is written in the setter's type.
    EXPECT_EQ(dataInterface->setString(CVNTOOLS_SETTINGS_NS, "SaveLogs", "true", etag), 0);
    const QList<QJsonObject> patches = sent(REST_PATCH, SettingsUri);
    ASSERT_EQ(patches.size(), 4);
    EXPECT_EQ(patches[0], json("{\"NewFlag\":false}"));
    EXPECT_EQ(patches[1], json("{\"NewText\":\"\"}"));
    EXPECT_EQ(patches[2], json("{\"NewCount\":0}"));
    EXPECT_EQ(patches[3], json("{\"SaveLogs\":\"true\"}"));
    EXPECT_EQ(stored(SettingsUri).value("NewFlag"), QJsonValue(false));
    // A checked read of the member written as false now works.
    EXPECT_FALSE(dataInterface->getBool(CVNTOOLS_SETTINGS_NS, "NewFlag", etag));
    // A message list over the empty list the page came with.
    EXPECT_EQ(dataInterface->setHIntentList(
                  CVNTOOLS_SETTINGS_NS, "AdditionalMessageIDs",
                  CZRVInterface::makeAdditionalMessageList("WYN.2.7.1.X", "", false), etag),
              0);
    EXPECT_EQ(stored(SettingsUri).value("AdditionalMessageIDs").toArray().size(), 10);
}

TEST_F(DataInterfacePages, FailedWritePutsTheOldValueBackSoARepeatSends)
{
    script->storePage(SettingsUri, settingsPage());
    QString etag;
    script->replyTimes(3, REST_PATCH, SettingsUri, 17);
    EXPECT_EQ(dataInterface->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staging", etag), 17);
    EXPECT_EQ(dataInterface->getString(CVNTOOLS_SETTINGS_NS, "RequestStatus", etag), "Idle");
    EXPECT_EQ(dataInterface->setString(CVNTOOLS_SETTINGS_NS, "RequestStatus", "Staging", etag), 0);
    EXPECT_EQ(script->count(REST_PATCH, SettingsUri), 4);
    EXPECT_EQ(stored(SettingsUri).value("RequestStatus").toString(), "Staging");
}

TEST_F(DataInterfacePages, WriteRoadPerPage)
{
    script->storePage(InventoryUri, "{\"@odata.id\":\"x\"}");
    script->storePage(ManagerTasksUri, "{\"TaskSettings\":[]}");
    script->storePage(ManagerUri, "{\"InstallState\":{\"State\":\"Pending\"}}");
    QString etag;
    EXPECT_EQ(dataInterface->setString(CVNTOOLS_SYSTEM_INVENTORY_NS, "Note", "v", etag), 0);
    EXPECT_EQ(dataInterface->setString(OS_PNVTASKSETTINGS_NS, "Note", "v", etag), 0);
    EXPECT_EQ(dataInterface->setString(OS_SETTINGS_NS, "BaselineUri", "b", etag), 0);
    EXPECT_EQ(dataInterface->setString(NIMO_TASK_QUEUE, "Note", "v", etag), 71);
    EXPECT_EQ(dataInterface->setString("NoSuchPage", "Note", "v", etag), 0);
    EXPECT_EQ(sent(REST_PUT, InventoryUri),
              QList<QJsonObject>({json("{\"@odata.id\":\"x\",\"Note\":\"v\"}")}));
    EXPECT_EQ(sent(REST_PATCH, ManagerTasksUri),
              QList<QJsonObject>({json("{\"TaskSettings\":[],\"Note\":\"v\"}")}));
    EXPECT_EQ(sent(REST_PATCH, ManagerUri), QList<QJsonObject>({json("{\"BaselineUri\":\"b\"}")}));
    EXPECT_EQ(script->callsOf(REST_PUT).size() + script->callsOf(REST_PATCH).size(), 3);
}

TEST_F(DataInterfacePages, FailedManagerReadIsNotRetriedUntilForgotten)
{
    QString etag;
    EXPECT_FALSE(dataInterface->checkOSSettingsExists());
    EXPECT_FALSE(dataInterface->checkOSSettingsExists());
    // One read, ended at its 404 (the page is absent without a manager).
    const int reads = script->count(REST_GET, ManagerUri);
    EXPECT_EQ(reads, 1);
    script->storePage(ManagerUri, "{\"InstallState\":{\"State\":\"Pending\"}}");
    EXPECT_FALSE(dataInterface->checkOSSettingsExists());
    dataInterface->unInitialize(OS_SETTINGS_NS);
    EXPECT_TRUE(dataInterface->checkOSSettingsExists());
    EXPECT_EQ(script->count(REST_GET, ManagerUri), reads + 1);
}

TEST_F(DataInterfacePages, WholePagesAndInventoryRead)
{
    CCVNToolsSystemInventoryNS inventory;
    inventory.amm(QStringLiteral("Keep"), QStringLiteral("me"));
    QString etag;
    script->replyTimes(3, REST_GET, InventoryUri, 17);
    EXPECT_EQ(dataInterface->getCVNToolsSystemInventoryNS(inventory, etag, false), 1);
    bool ok = false;
    EXPECT_EQ(inventory.gs("Keep", ok), "me");

    script->storePage(MainUri, mainPage());
    CCVNToolsNS main;
    EXPECT_EQ(dataInterface->getCVNToolsNS(main, etag, false), 0);
    EXPECT_EQ(main.getName(), CCVNToolsNS().getName());
    QString type;
    EXPECT_EQ(dataInterface->getCVNWYNProviderType(type, etag), 0);
    EXPECT_EQ(type, "#WYN.v2_7_1.WYN");
    EXPECT_EQ(dataInterface->setLastOperationTime(etag), 0);
    EXPECT_TRUE(
        QDateTime::fromString(stored(MainUri).value("LastOperationTime").toString(), Qt::ISODate).isValid());
    EXPECT_TRUE(stored(MainUri).value("LastOperationTime").toString().endsWith('Z'));
}

TEST_F(DataInterfacePages, TaskSettingsCopies)
{
    const QByteArray task = "{\"Properties\":{\"BaselineSettings\":{\"Type\":\"network\"},\"TaskResults\":{"
                            "\"TaskState\":\"Pending\"}}}";
    const QByteArray tasks = "{\"TaskSettings\":[" + task + "," + task + "," + task + "]}";
    script->storePage(TasksUri, "{\"TaskSettings\":[]}");
    script->storePage(ManagerTasksUri, "{\"TaskSettings\":[]}");
    // Empty agent list, an index below 0 or past the end: nothing is written.
    EXPECT_EQ(dataInterface->syncTaskSettingsToPNV(0), 0);
    EXPECT_EQ(dataInterface->syncTaskSettingsToPNV(-1), 0);
    EXPECT_EQ(log().count("Nothing to sync"), 2);
    EXPECT_EQ(script->count(REST_PATCH, ManagerTasksUri), 0);

    // The agent's page forced afresh with three tasks: all three go back.
    script->storePage(TasksUri, tasks);
    CTaskSettingsNS agent;
    QString etag;
    dataInterface->initialize(CVNTOOLS_TASKSETTINGS_NS, etag, true);
    EXPECT_EQ(dataInterface->syncTaskSettingsToPNV(3), 0);
    EXPECT_EQ(script->count(REST_PATCH, ManagerTasksUri), 0);
    EXPECT_EQ(dataInterface->syncTaskSettingsToPNV(1), 0);
    EXPECT_EQ(stored(ManagerTasksUri).value("TaskSettings").toArray().size(), 3);

    // From the manager: the agent's page holds only the manager's list.
    script->storePage(TasksUri, "{\"TaskSettings\":[],\"Other\":1}");
    dataInterface->initialize(OS_PNVTASKSETTINGS_NS, etag, true);
    EXPECT_EQ(dataInterface->syncTaskSettingsFromPNV(), 0);
    EXPECT_EQ(stored(TasksUri).keys(), QStringList({"TaskSettings"}));
    EXPECT_EQ(stored(TasksUri).value("TaskSettings").toArray().size(), 3);
}
