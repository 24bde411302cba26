// The update mode from the controller's task queue, and the schedule state.

#include "test_di_util.h"

using namespace di;
using DataInterfaceMode = DataInterfaceTest;

namespace
{

// The clock test counts GETs on exactly this text, so it has to stay equal to the address
// getNimoCurrentTime reads, trailing slash included.
const QString TimeUri = QStringLiteral("/redfish/v1/Managers/1/DateTime/");

// Builds the reply to the expanded queue read, one object per state in list order: {"Complete",
// "InProgress"} becomes {"Members":[{"State":"Complete"},{"State":"InProgress"}]}. The number of
// items is not part of it; that comes from the separate UPDATETASKQUEUE_URI page.
QByteArray queueItems(const QStringList& states)
{
    QJsonArray members;
    for (const QString& state : states)
        members.append(QJsonObject{{"State", state}});
    return QJsonDocument(QJsonObject{{"Members", members}}).toJson(QJsonDocument::Compact);
}

} // namespace

// Runs checkUpdateMode once per row and pins the order of its decisions. A count of 0 gives 83 and
// a disabled queue 84; otherwise the item states choose between 85, 86, 87 and 88, and an unusable
// items reply gives 1. A manager page takes over the queue flag and the recorded state, unless its
// state is "uninitialized".
TEST_F(DataInterfaceMode, UpdateModeFromSettingsManagerAndQueue)
{
    struct Case
    {
        const char* name;
        // The flag on the agent's settings page. The manager rows set it to false and
        // managerQueued to true, so the result shows which of the two was used.
        bool queued;
        int count;
        QStringList items;
        RetCode itemsRead; // result scripted for the expanded queue read, 0: the items
        // Tells 88 from 86 once no item is busy: "NimoQueuedUpdateCompleted" gives 88, another
        // text 86. In the "manager: activated" row it is "Other" and the result is still 88,
        // because there the manager's state counts.
        QString messageId;
        QString managerState; // empty: no manager page
        bool managerQueued;
        RetCode expected;
        bool itemsFetched;
    };
    // In "first busy item decides", Complete is passed over and InProgress gives 87 before Pending
    // could give 85. The three failing reads (17, 1 and 22) all end as 1. The last of them carries
    // the completed message ID, so a failed read taken for a finished queue would show up as 88.
    // The disabled row still expects the items to be fetched, although its mode is 84.
    const Case cases[] = {
        {"queue empty", true, 0, {"Pending"}, 0, "None", "", false, 83, false},
        {"queued updates disabled", false, 1, {"Pending"}, 0, "None", "", false, 84, true},
        {"first busy item decides",
         true,
         3,
         {"Complete", "InProgress", "Pending"},
         0,
         "None",
         "",
         false,
         87,
         true},
        {"pending", true, 1, {"pending"}, 0, "None", "", false, 85, true},
        {"finished and recorded",
         true,
         2,
         {"Complete", "Failed"},
         0,
         "NimoQueuedUpdateCompleted",
         "",
         false,
         88,
         true},
        {"finished, not recorded", true, 2, {"Complete"}, 0, "Other", "", false, 86, true},
        {"manager: pending reboot",
         false,
         1,
         {"Complete"},
         0,
         "None",
         "InstalledPendingReboot",
         true,
         86,
         true},
        {"manager: activated", false, 1, {"Complete"}, 0, "Other", "Activated", true, 88, true},
        {"manager uninitialized: agent settings count",
         false,
         1,
         {"Pending"},
         0,
         "None",
         "uninitialized",
         true,
         84,
         true},
        {"items read refused", true, 1, {}, 17, "None", "", false, 1, true},
        {"items read failed", true, 1, {}, 1, "None", "", false, 1, true},
        {"items not an object", true, 1, {}, 22, "NimoQueuedUpdateCompleted", "", false, 1, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The script has to be replaced before makeInterface, which copies the current pointer
        // into the adapter's factory. A fresh one also starts the call counts from nothing, which
        // the itemsFetched check relies on.
        script = std::make_shared<CFakeRedfishScript>();
        script->enablePageStore();
        makeInterface(true, false);
        // The flag goes in without quotes so that it is a JSON boolean; as a string it would make
        // the checked read throw. With queued true and "Other" the members are
        // {"EnableNimoQueuedUpdates":true,"MessageID":"Other"}.
        script->storePage(SettingsUri,
                          settingsPage(QStringLiteral("{\"EnableNimoQueuedUpdates\":%1,\"MessageID\":\"%2\"}")
                                           .arg(c.queued ? "true" : "false", c.messageId)
                                           .toUtf8()));
        script->storePage(UPDATETASKQUEUE_URI,
                          QStringLiteral("{\"Members@odata.count\":%1}").arg(c.count).toUtf8());
        // Code 0 stands for a good reply with the items as its body; other codes are scripted as
        // the result of the read, without a body.
        if (c.itemsRead == 0)
            script->page(EXPANDED_NIMO_TASK_QUEUE_QUERY, queueItems(c.items));
        else
            script->reply(REST_GET, EXPANDED_NIMO_TASK_QUEUE_QUERY, c.itemsRead);
        // The page is stored before checkOSSettingsExists, since a manager read that fails is
        // remembered and not tried again until the page is forgotten. The call also loads the page
        // before the mode is worked out.
        if (!c.managerState.isEmpty())
        {
            script->storePage(ManagerUri,
                              QStringLiteral("{\"InstallState\":{\"State\":\"%1\"},"
                                             "\"EnableNimoQueuedUpdates\":%2,\"BaselineUri\":\"\"}")
                                  .arg(c.managerState, c.managerQueued ? "true" : "false")
                                  .toUtf8());
            ASSERT_TRUE(dataInterface->checkOSSettingsExists());
        }
        EXPECT_EQ(dataInterface->checkUpdateMode(), c.expected);
        EXPECT_EQ(dataInterface->getUpdateMode(), c.expected);
        // Only the four queue states 85 to 88 count; 83, 84 and the failure code 1 must all answer
        // false.
        EXPECT_EQ(dataInterface->isDunmereMode(), c.expected >= 85 && c.expected <= 88);
        EXPECT_EQ(dataInterface->isNimoTaskQueueNonEmpty(), c.count > 0);
        EXPECT_EQ(script->count(REST_GET, EXPANDED_NIMO_TASK_QUEUE_QUERY) > 0, c.itemsFetched);
    }
}

// With the kyv10 flag off the mode is 84 without asking the controller. The empty call list proves
// it, as no page is stored that could supply the answer.
TEST_F(DataInterfaceMode, OlderControllerIsNormalModeWithoutReads)
{
    makeInterface(false, false);
    EXPECT_EQ(dataInterface->checkUpdateMode(), 84);
    EXPECT_TRUE(script->calls().isEmpty());
    EXPECT_FALSE(dataInterface->isNimoTaskQueueNonEmpty());
    EXPECT_FALSE(log().has("This system generation is Kyv10 or Higher."));
}

TEST_F(DataInterfaceMode, MissingQueuedFlagThrowsAndKeepsTheMode)
{
    script->storePage(SettingsUri, settingsPage());
    CCVNToolsSettingsNS page;
    // A settings page without the flag: the checked read throws.
    script->storePage(SettingsUri, settingsPage("{\"EnableNimoQueuedUpdates\":\"yes\"}"));
    // The flag arrives as the string "yes" and not as a boolean, so the exception passes out
    // through checkUpdateMode. The mode read afterwards is still 84.
    EXPECT_THROW(dataInterface->checkUpdateMode(), std::runtime_error);
    EXPECT_EQ(dataInterface->getUpdateMode(), 84);
}

// Feeds setScheduleInfo a manager request built in memory and checks the resulting state three
// ways: the number, the text in the returned schedule object and the text stored on the settings
// page. In these numbers 1 is Idle, 6 is Waiting and 8 is Completed.
TEST_F(DataInterfaceMode, ScheduleStateFromTheManagersRequest)
{
    // The IDs are looked up from their return codes, so the rows keep matching if the message
    // texts change.
    QString missed;
    QString retry;
    CGlobal::getRedfishMessageID(RC_SCHEDULE_MISSED, missed);
    CGlobal::getRedfishMessageID(RC_RETRY_STAGE_AT_SCHEDULE_TIME, retry);
    struct Case
    {
        const char* name;
        QString state;
        // How the stage or install came about. With StageAlongWithDeploy, a failed automatic stage
        // gives 8; ScheduleEdges shows that a StageFailed without the automatic mode leaves the
        // state alone.
        QString via;
        QString options;
        // Added to the fixed clock of 10:00:00Z: -2 gives 09:58:00Z and 60 gives 11:00:00Z. The
        // two "staged auto, retry" rows differ in nothing else, and give 7 once the time has
        // passed and 6 while it is ahead.
        int minutesFromNow; // schedule time against the controller clock
        QString message;
        bool selfUpdate;
        int expected;
    };
    // The three "Scheduled" rows differ only in their message: the missed ID gives 3, the retry ID
    // 5 and no message 6. The missed ID is passed in lower case, so the comparison must ignore
    // case.
    const Case cases[] = {
        {"pending, along with deploy", "Pending", "", "StageAlongWithDeploy", 60, "", false, 4},
        {"pending lower case", "pending", "", "StageImmediately", 60, "", false, 2},
        {"staged auto, retry, two minutes past", "Staged", "StagedInAutoMode",
         "StageImmediatelyAndRetryAtDeployTime", -2, "", false, 7},
        {"staged auto, retry, an hour ahead", "Staged", "StagedInAutoMode",
         "StageImmediatelyAndRetryAtDeployTime", 60, "", false, 6},
        {"staging on demand, along with deploy", "Staging", "", "StageAlongWithDeploy", 60, "", false, 4},
        {"stage failed auto, along with deploy", "StageFailed", "StagedInAutoMode", "StageAlongWithDeploy", 0,
         "", false, 8},
        {"stage failed auto, immediately", "StageFailed", "StagedInAutoMode", "StageImmediately", 0, "",
         false, 3},
        {"scheduled, missed in any case", "Scheduled", "", "", 0, missed.toLower(), false, 3},
        {"scheduled, retry", "Scheduled", "", "", 0, retry, false, 5},
        {"scheduled", "Scheduled", "", "", 0, "", false, 6},
        {"installing, self update", "Installing", "", "", 0, "", true, 7},
        {"activated auto", "Activated", "DeployedInAutoMode", "", 0, "", false, 8},
        {"activated on demand", "Activated", "StagedInAutoMode", "StageImmediately", 0, "", false, 6},
        {"activation failed spelt either way", "ActivationFailed", "DeployedInAutoMode", "", 0, "", false, 8},
        {"schedule failed", "ScheduleFailed", "", "", 0, "", false, 3},
        {"idle", "Idle", "", "", 0, "", false, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new script and interface for each row keep the schedule state of one row from passing
        // for the result of the next.
        script = std::make_shared<CFakeRedfishScript>();
        script->enablePageStore();
        makeInterface(true, false);
        script->storePage(SettingsUri, settingsPage());
        // This is a plain text replacement, so the searched text must match mainPage to the
        // character; otherwise nothing changes and the self update row runs with false.
        script->storePage(
            MainUri, mainPage().replace("\"IsSelfUpdate\":false",
                                        c.selfUpdate ? "\"IsSelfUpdate\":true" : "\"IsSelfUpdate\":false"));
        script->page(TimeUri, "{\"DateTime\":\"2024-05-01T10:00:00Z\"}");
        const QString when = QDateTime::fromString("2024-05-01T10:00:00Z", Qt::ISODate)
                                 .addSecs(c.minutesFromNow * 60)
                                 .toString(Qt::ISODate);
        COperatingSystemSettingsNS manager;
        QSharedPointer<CHIntent> installState(new CHIntent());
        installState->amm(QStringLiteral("State"), c.state);
        installState->amm(QStringLiteral("InstallOrStageOccurredViaMode"), c.via);
        installState->amm(QStringLiteral("AdditionalMessageIDs"),
                          CZRVInterface::makeAdditionalMessageList(c.message, "", false));
        manager.amm(QStringLiteral("InstallState"), installState);
        QSharedPointer<CHIntent> installSchedule(new CHIntent());
        installSchedule->amm(QStringLiteral("DateTime"), when);
        installSchedule->amm(QStringLiteral("ScheduleOptions"), c.options);
        manager.amm(QStringLiteral("InstallSchedule"), installSchedule);

        QSharedPointer<CHIntent> schedule(new CHIntent());
        QString etag;
        dataInterface->setScheduleInfo(c.state, manager, schedule, etag);
        EXPECT_EQ(dataInterface->getScheduleState(), c.expected);
        bool ok = false;
        EXPECT_EQ(schedule->gs("ScheduleStatus", ok), CZRVInterface::scheduleStatusText(c.expected));
        // The time must come back exactly as the manager sent it. Recurrence must be 1, while the
        // stored settings page starts with 0.
        EXPECT_EQ(schedule->gs("DateTime", ok), when);
        EXPECT_EQ(schedule->gi("Recurrence", ok), 1);
        // The status reached the settings page.
        EXPECT_EQ(stored(SettingsUri).value("Schedule").toObject().value("ScheduleStatus").toString(),
                  CZRVInterface::scheduleStatusText(c.expected));
    }
}

TEST_F(DataInterfaceMode, ScheduleEdges)
{
    script->storePage(SettingsUri, settingsPage());
    script->page(TimeUri, "{\"DateTime\":\"2024-05-01T10:00:00Z\"}");
    QString etag;
    // No schedule: Idle without a write; the object says so.
    COperatingSystemSettingsNS manager;
    QSharedPointer<CHIntent> schedule(new CHIntent());
    // A state other than Idle is set first so that the reset below is a real change. That call may
    // write to the page itself, so the calls are cleared before the PATCH list is checked.
    ASSERT_EQ(dataInterface->setScheduleState(CZRVInterface::SCHEDULE_PENDING, etag), 0);
    script->clearCalls();
    dataInterface->setScheduleInfo("Pending", manager, schedule, etag);
    EXPECT_EQ(dataInterface->getScheduleState(), 1);
    EXPECT_TRUE(log().has("Schedule State reset to  Idle"));
    EXPECT_TRUE(script->callsOf(REST_PATCH).isEmpty());
    bool ok = false;
    EXPECT_EQ(schedule->gs("ScheduleStatus", ok), "Idle");
    EXPECT_EQ(schedule->gs("ScheduleOptions", ok), "");

    // A stage failed on demand leaves the state as it was.
    dataInterface->setScheduleState(CZRVInterface::SCHEDULE_WAITING_FOR_DEPLOY, etag);
    // Without an InstallSchedule the call would take the Idle path tested above. The manager still
    // has no InstallState, so nothing marks the stage as automatic.
    QSharedPointer<CHIntent> installSchedule(new CHIntent());
    installSchedule->amm(QStringLiteral("DateTime"), QStringLiteral("2024-05-01T10:00:00Z"));
    manager.amm(QStringLiteral("InstallSchedule"), installSchedule);
    dataInterface->setScheduleInfo("StageFailed", manager, schedule, etag);
    EXPECT_EQ(dataInterface->getScheduleState(), 6);
    EXPECT_EQ(schedule->gs("ScheduleStatus", ok), "Waiting");

    // Status texts of values outside the table; no Schedule object on the page.
    EXPECT_EQ(CZRVInterface::scheduleStatusText(0), "Idle");
    // 0 and 9 lie just outside the states 1 to 8 and fall back to the Idle text.
    EXPECT_EQ(CZRVInterface::scheduleStatusText(9), "Idle");
    script->storePage(SettingsUri, "{}");
    dataInterface->unInitialize(CVNTOOLS_SETTINGS_NS);
    // The search text includes both quotes, so only the Schedule key is renamed and ScheduleType
    // or ScheduleStatus stay as they are. The cached page was dropped just before, which makes the
    // next use read this reply.
    script->replyOnce(REST_GET, SettingsUri, 0, settingsPage().replace("\"Schedule\"", "\"NoSchedule\""));
    // The call reports 1 because the status cannot be stored, yet the state held in memory still
    // moves to 8.
    EXPECT_EQ(dataInterface->setScheduleState(CZRVInterface::SCHEDULE_COMPLETED, etag), 1);
    EXPECT_EQ(dataInterface->getScheduleState(), 8);
    EXPECT_TRUE(log().has("Schedule is null in WYN settings unable to set status = Completed."));
}

// Every clock read fails with 17. Each of the three tries goes through the adapter, which makes
// REST_ATTEMPTS requests of its own, hence the product. The "will retry" line appears only between
// tries, so twice, and the third try logs the closing line instead.
TEST_F(DataInterfaceMode, ControllerClockIsTriedThreeTimes)
{
    script->reply(REST_GET, TimeUri, 17);
    QString etag;
    EXPECT_EQ(dataInterface->getNimoCurrentTime(etag), "");
    EXPECT_EQ(script->count(REST_GET, TimeUri), 3 * CZRVAdapter::REST_ATTEMPTS);
    EXPECT_EQ(
        log().count("was unsuccessful to get the current Nimo DateTime, will retry after 10 seconds again."),
        2);
    EXPECT_TRUE(
        log().has("Try # 3 was unsuccessful to get the current Nimo DateTime, unable get the current Nimo "
                  "DateTime after 3 attempts."));
}
