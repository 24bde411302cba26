// The local record store on a test host's "/etc/config/wyn/".

#include "recordsyncstate.h"
#include "cvntoolsns.h"
#include "jsonInterface.h"
#include "test_rec_util.h"
#include "testhost.h"
#include "wynnimodetails.h"
#include "wynschedule.h"
#include "zrvadapter.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{

// A record is addressed by its class name; recordFilePath turns that into the path of its file.
const QString Main = QStringLiteral("CWYNData");
const QString Settings = QStringLiteral("CWYNSettingsData");
const QString Inventory = QStringLiteral("CSystemInventory");
const QString Manager = QStringLiteral("CPNVData");

// Empties a fixed system path, so it has to run after WYN_RUN_IN_TEST_HOST, as it does in each
// test below.
void prepareRecordFolder()
{
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    // Hidden files are included because lock files and unfinished temporary copies have names that
    // begin with a dot.
    for (const QString& name : QDir(QStringLiteral("/etc/config/wyn")).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(QStringLiteral("/etc/config/wyn/") + name);
}

QString path(const QString& record)
{
    return CJSONInterface::recordFilePath(record);
}

// Builds one element in the shape AdditionalMessageIDs holds: an unnamed object with a MessageID.
QSharedPointer<CHIntent> message(const QString& id)
{
    QSharedPointer<CHIntent> m(new CHIntent());
    m->amm("MessageID", id);
    return m;
}

// A manager record with the given request, written as the controller sync would.
void writeManager(CJSONInterface& store, const QString& state, const QString& options, const QString& viaMode,
                  const QStringList& names, bool withDateTime = true)
{
    // Makes the file from its defaults if there is none yet, so that the read below has a record
    // to return.
    store.initialize(Manager);
    QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(Manager);
    // A failed ASSERT leaves only this helper; the calling test goes on with whatever record is on
    // disk.
    ASSERT_TRUE(record);
    bool ok = false;
    QSharedPointer<CHIntent> installState = record->gh("InstallState", ok);
    installState->amm("State", state);
    installState->amm("InstallOrStageOccurredViaMode", viaMode);
    QList<QSharedPointer<CHIntent>> list;
    for (const QString& n : names)
        list.append(message(n));
    // The default's empty list comes back from the file as a text list, and a member keeps its
    // kind. It has to be removed before a list of objects can be added under the same name.
    installState->removeMember("AdditionalMessageIDs");
    installState->amm("AdditionalMessageIDs", list, true);
    QSharedPointer<CHIntent> schedule = record->gh("InstallSchedule", ok);
    // Removing the member, rather than setting it to empty text, stands for a request that has no
    // scheduled time.
    if (withDateTime)
        schedule->amm("DateTime", QString("2030-01-01T10:00:00Z"));
    else
        schedule->removeMember("DateTime");
    schedule->amm("ScheduleOptions", options);
    // The changes above exist only in memory until this write. The temporary lock lives to the end
    // of the full expression, so it is held while the file is written.
    ASSERT_TRUE(CJSONInterface::writeRecordFile(CRecordFileLock(Manager), *record));
}

} // namespace

// Follows a record file through its life: absent, made by the first write, lost from outside,
// reopened, and finally removed through the store itself.
TEST(RecStore, RecordFilesAreCreatedWithTheirDefaultsAndComeBackWhenRemoved)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);

    // Reading creates nothing; the first write creates the file from the defaults.
    EXPECT_EQ(store.getString(Main, "OperationRequestor"), QString());
    EXPECT_FALSE(QFile::exists(path(Main)));
    // The value written equals the default, so the new file can be compared byte for byte with the
    // fixture of defaults.
    EXPECT_EQ(store.setString(Main, "OperationRequestor", "OS Administrator", "", false), 0);
    EXPECT_EQ(recFileText(path(Main)), recFixture("CWYNData.json"));

    for (const QString& name : {Settings, Inventory, Manager})
    {
        EXPECT_EQ(store.initialize(name), 0);
        EXPECT_EQ(recFileText(path(name)), recFixture((name + ".json").toLatin1().constData()))
            << name.toStdString();
    }
    EXPECT_TRUE(store.checkOSSettingsExists());

    // A file removed behind the store's back (or emptied) is not made again by
    // a write: the write fails and the record stays missing. Once reopened (as
    // the service's check does before it makes the record from its schema),
    // the next write makes it from its defaults and lands in it.
    for (const QString& name : {Main, Settings, Inventory, Manager})
    {
        // An emptied file must be treated like a removed one, so both go through the same steps.
        for (bool empty : {false, true})
        {
            SCOPED_TRACE(name.toStdString() + (empty ? " emptied" : " removed"));
            QFile::remove(path(name));
            if (empty)
                recWriteFile(path(name), QByteArray());
            // The failed write is reported as 1. The size check below covers both cases, since
            // QFileInfo gives 0 for a missing file and for an empty one.
            EXPECT_EQ(store.setString(name, "Probe", "refused", "", false), 1);
            EXPECT_EQ(store.getString(name, "Probe"), QString());
            EXPECT_EQ(QFileInfo(path(name)).size(), 0);
            // Without this call the next write would be refused like the one above.
            store.reopen(name);
            EXPECT_EQ(store.setString(name, "Probe", "written", "", false), 0);
            EXPECT_EQ(store.getString(name, "Probe"), "written");
            // The expected record is the defaults plus the one new member. It is compared as
            // parsed JSON because the place of "Probe" in the text does not matter.
            QJsonObject expected =
                QJsonDocument::fromJson(
                    QByteArray::fromStdString(recFixture((name + ".json").toLatin1().constData())))
                    .object();
            expected["Probe"] = "written";
            EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(recFileText(path(name)))).object(),
                      expected);
        }
    }
    EXPECT_TRUE(store.checkOSSettingsExists());
    // A page copy finds the record again too, once reopened.
    QFile::remove(path(Main));
    store.reopen(Main);
    CCVNToolsNS main;
    // The default interval is 5, so reading 7 below proves that the page's value was stored and
    // not just a fresh default record.
    main.amm("PollingIntervalInMinutes", 7);
    main.amm("StagingDirectory", QString("/var/tmp/wyn/stagingdirectory"));
    main.amm("Mode", QString("ondemand"));
    main.amm("OperationRequestor", QString("OS Administrator"));
    EXPECT_EQ(store.setCVNToolsNS(main, QString(), false), 0);
    EXPECT_EQ(store.getInteger(Main, "PollingIntervalInMinutes"), 7);
    // Unlike a loss behind the store's back, removal through unInitialize lets the next write make
    // the record again without a reopen.
    store.unInitialize(Settings);
    EXPECT_EQ(store.setBool(Settings, "SaveLogs", false, "", false), 0);
    EXPECT_FALSE(store.getBool(Settings, "SaveLogs"));

    // A name that is not one of the records is refused with 1, and no file is left behind for it.
    EXPECT_EQ(store.setBool("tasksettings", "x", true, "", false), 1);
    EXPECT_FALSE(QFile::exists(path("tasksettings")));
    store.unInitialize(Manager);
    EXPECT_FALSE(store.checkOSSettingsExists());
    EXPECT_FALSE(QFile::exists(path(Manager)));
}

// Besides reading back what was written, this pins down the values that stand for "no file" and
// "no such member", which callers compare against.
TEST(RecStore, GettersAndSettersOfEachKind)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);

    // Without a file the numeric getters return 0, although the default for StageRetryCount is 2.
    EXPECT_EQ(store.getInteger(Settings, "StageRetryCount"), 0); // no file
    EXPECT_EQ(store.getNumber(Settings, "Ratio"), 0.0);
    store.initialize(Settings);
    EXPECT_EQ(store.getInteger(Settings, "StageRetryCount"), 2);
    // When the record exists but the member does not, integers read as -3276890 and numbers as
    // -65335.0, so a caller must not take the result for a real value.
    EXPECT_EQ(store.getInteger(Settings, "Nothing"), -3276890);
    EXPECT_EQ(store.getNumber(Settings, "Nothing"), -65335.0);
    EXPECT_TRUE(store.hasMember(Settings, "UriBaseline"));
    EXPECT_FALSE(store.hasMember(Settings, "Nothing"));

    EXPECT_EQ(store.setNumber(Settings, "Ratio", 2.5, "", false), 0);
    EXPECT_EQ(store.getNumber(Settings, "Ratio"), 2.5);
    EXPECT_EQ(store.setInteger(Settings, "StageRetryCount", 5, "", false), 0);
    EXPECT_EQ(store.getInteger(Settings, "StageRetryCount"), 5);

    // A value of another kind is refused, reported, and leaves the file alone.
    const std::string before = recFileText(path(Settings));
    // UriBaseline holds text and SaveLogs a boolean. Nothing is converted: neither the number 7
    // nor the text "true" is accepted, and the etag given with the first call is not stored
    // either.
    EXPECT_EQ(store.setInteger(Settings, "UriBaseline", 7, "e1", true), 1);
    EXPECT_EQ(store.setString(Settings, "SaveLogs", "true", "", false), 1);
    EXPECT_EQ(recFileText(path(Settings)), before);
}

// The last two arguments of a setter are the etag to store with the value and whether the
// controller already has the value.
TEST(RecStore, EtagAndWriteSyncedFollowTheCaller)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);

    EXPECT_EQ(store.setString(Main, "Mode", "autostage", "W/\"1\"", false), 0);
    EXPECT_EQ(store.getString(Main, "etag"), "W/\"1\"");
    // Writes the mark itself as an ordinary member, which puts the record in the state of having a
    // change the controller lacks.
    EXPECT_EQ(store.setBool(Main, CRecordSyncState::MarkMember, false, "", false), 0);
    EXPECT_EQ(store.setString(Main, "Mode", "autodeploy", "", false), 0);
    EXPECT_EQ(store.getString(Main, "etag"), "W/\"1\"");             // empty etag: kept
    EXPECT_FALSE(store.getBool(Main, CRecordSyncState::MarkMember)); // writeSynced false: untouched
    // A value the controller has does not deliver what else the agent's
    // record may owe (the mark false without a list: every member): only a
    // push does. The manager's record owes nothing: the value makes it synced.
    EXPECT_EQ(store.setString(Main, "Mode", "ondemand", "", true), 0);
    EXPECT_FALSE(store.getBool(Main, CRecordSyncState::MarkMember));
    store.initialize(Manager);
    // Same starting point as for the main record above, with the mark false, so the different
    // outcome comes from which record it is.
    EXPECT_EQ(store.setBool(Manager, CRecordSyncState::MarkMember, false, "", false), 0);
    EXPECT_EQ(store.setString(Manager, "InstallType", "Full", "", true), 0);
    EXPECT_TRUE(store.getBool(Manager, CRecordSyncState::MarkMember));
}

// setHIntent does not store the given object as it is: it copies the fields it knows, and only if
// a certain field is present.
TEST(RecStore, NestedSettingsObjectsAreMergedFieldByField)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CLogCapture log;
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    store.initialize(Settings);

    // Gives two fields of a schedule and one unknown field, and leaves out the rest, to show what
    // becomes of each kind.
    QSharedPointer<CHIntent> given(new CHIntent("Schedule"));
    given->amm("DateTime", QString("2030-05-01T08:00:00Z"));
    given->amm("ScheduleStatus", QString("Waiting"));
    given->amm("Extra", QString("dropped"));
    EXPECT_EQ(store.setHIntent(Settings, "Schedule", given, "", false), 0);
    const QSharedPointer<CHIntent> schedule = store.getHIntent(Settings, "Schedule");
    ASSERT_TRUE(schedule);
    bool ok = false;
    EXPECT_EQ(schedule->gs("DateTime", ok), "2030-05-01T08:00:00Z");
    EXPECT_EQ(schedule->gs("ScheduleStatus", ok), "Waiting");
    EXPECT_EQ(schedule->gs("ScheduleOptions", ok), "");
    // A field absent from the given object is still copied, as the value a failed read returns.
    // Recurrence therefore goes from its default 0 to -3276890 instead of staying untouched.
    EXPECT_EQ(schedule->gi("Recurrence", ok), -3276890);
    EXPECT_FALSE(store.getHIntentList(Settings, "Nothing").size());
    // The whole file text is searched, so the unknown field cannot have landed elsewhere in the
    // record either.
    EXPECT_EQ(recFileText(path(Settings)).find("Extra"), std::string::npos);

    // Without the tested field nothing is copied.
    QSharedPointer<CHIntent> noDate(new CHIntent("Schedule"));
    // DateTime is the field tested. Without it the call still returns 0, yet the status stays
    // "Waiting" and does not become "Missed".
    noDate->amm("ScheduleStatus", QString("Missed"));
    EXPECT_EQ(store.setHIntent(Settings, "Schedule", noDate, "", false), 0);
    EXPECT_EQ(store.getHIntent(Settings, "Schedule")->gs("ScheduleStatus", ok), "Waiting");

    const QSharedPointer<CHIntent> reboot = store.getHIntent(Settings, "RebootOptions");
    EXPECT_EQ(reboot->getName(), "RebootOptions");
    EXPECT_EQ(reboot->gi("DelaySeconds", ok), 60);
    // Asking for an object where the member is text gives an empty object, not a null pointer, so
    // the result can be used directly.
    EXPECT_TRUE(store.getHIntent(Settings, "UriBaseline")->getMemberList().isEmpty());
}

TEST(RecStore, MessageListsSurviveTheEmptyListRoundTrip)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    store.initialize(Settings); // the default's empty list now reads back as a text list

    // This has to replace a text list by a list of objects, a change of kind that a plain member
    // assignment refuses.
    EXPECT_EQ(store.setHIntentList(Settings, "AdditionalMessageIDs", {message("WYN.2.7.1.A"), message("B")},
                                   "", false),
              0);
    // Reduces the list of message objects to their ids, in the same order.
    EXPECT_EQ(store.getAddMsgIDStrList(store.getHIntentList(Settings, "AdditionalMessageIDs")),
              QStringList({"WYN.2.7.1.A", "B"}));

    // The call replaces the list, so one message is left of the two above. With true as last
    // argument the text is split at commas, and "a,,b" gives three arguments: the empty middle one
    // is kept so that later ones do not shift.
    store.SetAdditionalMessageID("WYN.2.7.1.StageFailed", "a,,b", true);
    QList<QSharedPointer<CHIntent>> list = store.getHIntentList(Settings, "AdditionalMessageIDs");
    ASSERT_EQ(list.size(), 1);
    bool ok = false;
    EXPECT_EQ(list.at(0)->gs("MessageID", ok), "WYN.2.7.1.StageFailed");
    EXPECT_EQ(list.at(0)->gsl("MessageArgs", ok), QStringList({"a", "", "b"}));

    // With false the text is not split, so "x,y" stays a single argument.
    store.SetAdditionalMessageID("WYN.2.7.1.Done", "x,y", false);
    list = store.getHIntentList(Settings, "AdditionalMessageIDs");
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.at(0)->gsl("MessageArgs", ok), QStringList({"x,y"}));
    store.SetAdditionalMessageID("WYN.2.7.1.Plain", "", false);
    // With empty arguments the message has no MessageArgs member at all, rather than an empty
    // list.
    EXPECT_FALSE(store.getHIntentList(Settings, "AdditionalMessageIDs").at(0)->hasMember("MessageArgs"));

    // Puts the request part of the settings back to rest: no messages, no message id, baseline
    // "None" and status "Idle".
    EXPECT_EQ(store.clearNonDunmereMode(), 0);
    EXPECT_TRUE(store.getHIntentList(Settings, "AdditionalMessageIDs").isEmpty());
    EXPECT_EQ(store.getString(Settings, "MessageID"), "");
    EXPECT_EQ(store.getString(Settings, "UriBaseline"), "None");
    EXPECT_EQ(store.getString(Settings, "RequestStatus"), "Idle");
}

// The numeric state is held by the store object, and the status text in the settings record is
// derived from it. The first half runs without a settings file, the second half with one.
TEST(RecStore, ScheduleStateAndItsStatusText)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CLogCapture log;
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);

    // The four waiting states 2, 4, 5 and 6 share one status text, so the text cannot be turned
    // back into a state. 0 and 9 lie outside the valid range and behave like idle.
    const struct
    {
        int state;
        const char* status;
        // True while there is still something to do: the waiting states and the deployment in
        // progress. Missed and completed schedules no longer count as requests.
        bool request;
    } table[] = {{0, "Idle", false},   {1, "Idle", false},       {2, "Waiting", true},
                 {3, "Missed", false}, {4, "Waiting", true},     {5, "Waiting", true},
                 {6, "Waiting", true}, {7, "In Progress", true}, {8, "Completed", false},
                 {9, "Idle", false}};
    for (const auto& row : table)
    {
        store.setScheduleState(row.state); // no settings file: only the state changes
        EXPECT_EQ(store.getScheduleStatus(), row.status) << row.state;
        EXPECT_EQ(store.isScheduleRequest(), row.request) << row.state;
    }
    EXPECT_TRUE(log.has("Schedule is null in WYN settings unable to set status = Idle."));
    // With no settings record to read the option from, the getter falls back to this value.
    EXPECT_EQ(store.getScheduleOption(), "StageImmediatelyAndRetryAtDeployTime");
    EXPECT_EQ(store.getScheduleStateString(3), "CouldNotHonor");

    store.initialize(Settings);
    QSharedPointer<CHIntent> given(new CHIntent("Schedule"));
    // The date is needed for the copy to happen at all; without it setHIntent would leave the
    // stored schedule as it was.
    given->amm("DateTime", QString("2030-05-01T08:00:00Z"));
    given->amm("ScheduleOptions", QString("StageAlongWithDeploy"));
    store.setHIntent(Settings, "Schedule", given, "E9", false);
    // Together with the etag "E9" this gives the record two values that a change of state must
    // leave alone, which is checked further down.
    store.setBool(Settings, CRecordSyncState::MarkMember, false, "", false);
    store.setScheduleState(7);
    EXPECT_EQ(store.getScheduleState(), 7);
    bool ok = false;
    const QSharedPointer<CHIntent> schedule = store.getHIntent(Settings, "Schedule");
    // State 7 changes the status text alone; the option and the date given above stay in the same
    // object.
    EXPECT_EQ(schedule->gs("ScheduleStatus", ok), "In Progress");
    EXPECT_EQ(schedule->gs("ScheduleOptions", ok), "StageAlongWithDeploy");
    EXPECT_EQ(store.getString(Settings, "etag"), "E9");
    EXPECT_FALSE(store.getBool(Settings, CRecordSyncState::MarkMember));
    EXPECT_EQ(store.getScheduleTime(), "2030-05-01T08:00:00Z");
    EXPECT_TRUE(log.has("Schedule status set = In Progress. retCode=0"));
}

// Works out the schedule state from the manager's record: its install state, schedule option, the
// mode it was staged or deployed in, and its message ids.
TEST(RecStore, ScheduleInfoFollowsTheManagersRequest)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    struct Case
    {
        const char* state;
        const char* options;
        // Goes into InstallOrStageOccurredViaMode. It separates work done in auto mode from work
        // done on demand, or from none.
        const char* viaMode;
        // Message ids of the request. They are recognised with or without the "WYN.2.7.1." prefix.
        QStringList names;
        // The number of the schedule state, from 1 for idle to 8 for completed.
        int expected;
    };
    // Rows that differ in one column show what decides. "Pending" gives 4 with
    // StageAlongWithDeploy but 2 with StageImmediately. "Staged" with StageAlongWithDeploy gives 7
    // if it was staged in auto mode and 4 if no mode is recorded. "StageFailed" with
    // StageImmediately gives 3 in auto mode and 1 on demand. For "Scheduled", the retry message
    // alone gives 6, but together with ScheduleMissed the missed one wins and gives 3. The lower
    // case "pending" must work like "Pending".
    const QList<Case> cases = {
        {"Pending", "StageAlongWithDeploy", "", {}, 4},
        {"pending", "StageImmediately", "", {}, 2},
        {"Staged", "StageAlongWithDeploy", "StagedInAutoMode", {}, 7},
        {"Staging", "StageImmediatelyAndRetryAtDeployTime", "StagedInAutoMode", {}, 6},
        {"Staged", "StageAlongWithDeploy", "", {}, 4},
        {"StageFailed", "StageImmediately", "StagedInAutoMode", {}, 3},
        {"StageFailed", "StageAlongWithDeploy", "StagedInAutoMode", {}, 8},
        {"StageFailed", "StageImmediately", "StagedInOnDemandMode", {}, 1},
        {"Scheduled", "", "", {"WYN.2.7.1.RetryStageAtScheduleTime", "ScheduleMissed"}, 3},
        {"Scheduled", "", "", {"RetryStageAtScheduleTime"}, 6},
        {"Installing", "", "DeployedInAutoMode", {}, 7},
        {"Activated", "", "", {"ScheduleMissed"}, 3},
        {"InstallFailed", "StageAlongWithDeploy", "", {}, 4},
        {"ScheduleFailed", "", "", {}, 3},
        {"Uninitialized", "", "", {}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.state) + "/" + c.options + "/" + c.viaMode);
        // The state is kept in the store object, so a new one per row prevents the previous row's
        // result from leaking in.
        CZRVAdapter adapter;
        CJSONInterface store(false, true, adapter);
        store.initialize(Settings);
        writeManager(store, c.state, c.options, c.viaMode, c.names);
        // A new schedule has Recurrence 0, so the 1 expected below must have been filled in by the
        // call.
        QSharedPointer<CHIntent> schedule(new CWYNSchedule());
        store.setScheduleInfo(c.state, schedule);
        EXPECT_EQ(store.getScheduleState(), c.expected);
        bool ok = false;
        EXPECT_EQ(schedule->gi("Recurrence", ok), 1);
        // The schedule handed in gets the text that belongs to the new state, so the two cannot
        // disagree.
        EXPECT_EQ(schedule->gs("ScheduleStatus", ok), store.getScheduleStatus());
    }

    // No schedule time: back to idle without writing the settings record.
    CLogCapture log;
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    // The same request gives state 2 in the table above; here the missing DateTime is the one
    // thing that changes the outcome.
    writeManager(store, "Pending", "StageImmediately", "", {}, false);
    // Starts from a state other than idle so that the reset to 1 is visible. The snapshot is taken
    // after this call because setting a state writes the status text to the settings.
    store.setScheduleState(6);
    const std::string before = recFileText(path(Settings));
    QSharedPointer<CHIntent> schedule(new CWYNSchedule());
    store.setScheduleInfo("Pending", schedule);
    EXPECT_EQ(store.getScheduleState(), 1);
    EXPECT_EQ(recFileText(path(Settings)), before);
    EXPECT_TRUE(log.has("Schedule State reset to  Idle"));
}

// The requestor names who is behind the current operation. A pending manager request turns it into
// "CVNPanvue"; with no manager record it is the administrator of the operating system.
TEST(RecStore, OperationRequestorFollowsTheManagerState)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    // Starts from the other requestor, so that the change to "OS Administrator" is a real one.
    store.setString(Main, "OperationRequestor", "cvnpanvue", "", false);
    EXPECT_EQ(store.setOperationRequestor("", false), 0);
    EXPECT_EQ(store.getString(Main, "OperationRequestor"), "OS Administrator");

    writeManager(store, "pending", "", "", {});
    // The etag is planted to show that an empty etag argument keeps the stored one, even when the
    // requestor changes and the write counts as synced.
    store.setString(Main, "etag", "old", "", false);
    EXPECT_EQ(store.setOperationRequestor("", true), 0);
    EXPECT_EQ(store.getString(Main, "OperationRequestor"), "CVNPanvue");
    EXPECT_EQ(store.getString(Main, "etag"), "old");

    // In the state "Staged" with no new etag there is nothing to change, and the file must stay
    // the same byte for byte.
    writeManager(store, "Staged", "", "", {});
    const std::string before = recFileText(path(Main));
    EXPECT_EQ(store.setOperationRequestor("", false), 0);
    EXPECT_EQ(recFileText(path(Main)), before);
    // The requestor stays as it is in this state too, but an etag that is given must still be
    // stored.
    EXPECT_EQ(store.setOperationRequestor("new", false), 0);
    EXPECT_EQ(store.getString(Main, "etag"), "new");
    // Not synced by this write is no change owed: nothing is, and the record
    // stays synced rather than reading as "every member owed".
    EXPECT_TRUE(store.getBool(Main, CRecordSyncState::MarkMember));

    store.setLastOperationTime();
    EXPECT_TRUE(QDateTime::fromString(store.getString(Main, "LastOperationTime"), Qt::ISODate).isValid());
    // The trailing Z marks the time as UTC; a local time would parse just as well, so validity
    // alone is not enough.
    EXPECT_TRUE(store.getString(Main, "LastOperationTime").endsWith('Z'));
}

// Translates the manager's request into the settings record, whose members have other names and
// are split up differently.
TEST(RecStore, ManagerRequestCopiedIntoSettings)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    store.initialize(Settings);
    EXPECT_EQ(store.syncOStoCVNTools("", false), 0); // default manager record: nothing new
    writeManager(store, "Pending", "StageImmediately", "", {"M1"});
    QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(Manager);
    // One manager value can set several settings: the install type "firmwareonlyoffline" gives
    // OperationMode "Offline" and FirmwareOnly, and ForceInstall gives both IgnoreWarnings and
    // Rewrite. The type is in lower case to show that case does not matter.
    record->amm("BaselineUri", QString("https://h/b.iso"));
    record->amm("InstallType", QString("firmwareonlyoffline"));
    record->amm("ForceInstall", true);
    ASSERT_TRUE(CJSONInterface::writeRecordFile(CRecordFileLock(Manager), *record));

    EXPECT_EQ(store.syncOStoCVNTools("E5", false), 0);
    EXPECT_EQ(store.getString(Settings, "RequestStatus"), "Pending");
    EXPECT_EQ(store.getString(Settings, "UriBaseline"), "https://h/b.iso");
    EXPECT_EQ(store.getString(Settings, "OperationMode"), "Offline");
    EXPECT_EQ(store.getString(Settings, "etag"), "E5");
    EXPECT_TRUE(store.getBool(Settings, "IgnoreWarnings"));
    EXPECT_EQ(store.getAddMsgIDStrList(store.getHIntentList(Settings, "AdditionalMessageIDs")),
              QStringList({"M1"}));
    bool ok = false;
    const QSharedPointer<CHIntent> options = store.getHIntent(Settings, "InstallationOptions");
    EXPECT_TRUE(options->gb("Rewrite", ok));
    EXPECT_TRUE(options->gb("FirmwareOnly", ok));
    EXPECT_FALSE(options->gb("SoftwareOnly", ok));
    // The schedule is derived in the same pass: "Pending" with StageImmediately is state 2, whose
    // status text is "Waiting".
    EXPECT_EQ(store.getHIntent(Settings, "Schedule")->gs("ScheduleStatus", ok), "Waiting");

    // The manager's record still holds the pending request, yet this call clears the baseline and
    // the messages in the settings instead of copying them again.
    EXPECT_EQ(store.syncOStoCVNToolsDunmereMode(""), 0);
    EXPECT_EQ(store.getString(Settings, "UriBaseline"), "None");
    EXPECT_TRUE(store.getHIntentList(Settings, "AdditionalMessageIDs").isEmpty());
}

// A page write can be turned down in two ways with different codes: 126 when the record still owes
// the controller a change, and 1 when the page's values are not valid.
TEST(RecStore, WholePagesPassTheWriteGateAndValidation)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CLogCapture log;
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);

    CCVNToolsNS page;
    // Reading a record that does not exist leaves a log line and creates no file.
    store.getCVNToolsNS(page);
    EXPECT_TRUE(log.has("Could not get the CVN Tools values from DB"));
    EXPECT_FALSE(QFile::exists(path(Main)));

    page.amm("PollingIntervalInMinutes", 30);
    page.amm("StagingDirectory", QString("/var/stage"));
    page.amm("Mode", QString("autostage"));
    page.amm("OperationRequestor", QString("OS Administrator"));
    EXPECT_EQ(store.setCVNToolsNS(page, "E1", true), 0);
    // The page has no LastBootUptime, which reads as empty text in the stored record.
    EXPECT_EQ(store.getString(Main, "LastBootUptime"), "");
    // A page without a process id reads as no number; the record keeps its initial 0.
    EXPECT_EQ(store.getInteger(Main, "CVNTARQPID"), 0);
    EXPECT_EQ(store.getString(Main, "etag"), "E1");

    // A local write that has not reached the controller blocks a controller page.
    store.setBool(Main, CRecordSyncState::MarkMember, false, "", false);
    const std::string before = recFileText(path(Main));
    // Accepting the controller's page now would overwrite the local change before it was sent, so
    // the call returns 126 and the file, etag included, stays as it was.
    EXPECT_EQ(store.setCVNToolsNS(page, "E2", true), 126);
    EXPECT_EQ(store.setCVNToolsNS(page, "", true), 126); // an empty etag is still an etag
    EXPECT_EQ(recFileText(path(Main)), before);
    EXPECT_EQ(store.setCVNToolsNS(page), 0);                         // a local-first write passes
    EXPECT_FALSE(store.getBool(Main, CRecordSyncState::MarkMember)); // and delivers nothing
    EXPECT_EQ(store.getString(Main, "etag"), "E1");
    // Marks the record as synced again. Otherwise the next page would be turned down with 126 and
    // its values would not be what is tested.
    EXPECT_EQ(store.setBool(Main, CRecordSyncState::MarkMember, true, "", false), 0);

    // An interval of 0 is outside the valid range, while the 30 used before was accepted.
    page.amm("PollingIntervalInMinutes", 0);
    const std::string valid = recFileText(path(Main));
    EXPECT_EQ(store.setCVNToolsNS(page, "E3", true), 1);
    EXPECT_TRUE(log.has("Setting data to WYN failed as data is not valid"));
    EXPECT_EQ(recFileText(path(Main)), valid);

    // A record without "isWriteSynced" counts as not synced.
    QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(Main);
    record->removeMember(CRecordSyncState::MarkMember);
    ASSERT_TRUE(CJSONInterface::writeRecordFile(CRecordFileLock(Main), *record));
    // Back to a valid interval, so the 126 below is due to the missing mark and not to the values.
    page.amm("PollingIntervalInMinutes", 30);
    EXPECT_EQ(store.setCVNToolsNS(page, "E4", true), 126);
    EXPECT_EQ(store.setCVNToolsNS(page), 0);
    // The local write puts the mark back as an explicit false, so the record says openly that it
    // owes a change.
    EXPECT_TRUE(store.hasMember(Main, CRecordSyncState::MarkMember));
    EXPECT_FALSE(store.getBool(Main, CRecordSyncState::MarkMember));

    record = CJSONInterface::readRecordFile(Main);
    // Both members are present to show which one counts: the provider type is taken from
    // "@odata.type".
    record->amm("Type", QString("T"));
    record->amm("@odata.type", QString("#WYN.v1"));
    ASSERT_TRUE(CJSONInterface::writeRecordFile(CRecordFileLock(Main), *record));
    EXPECT_EQ(store.getCVNWYNProviderType(), "#WYN.v1");
}

// Page writes do not treat all members alike: some are copied, some are left alone, and nested
// objects may be absent on either side.
TEST(RecStore, SettingsAndManagerPagesCopyTheirMembers)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CLogCapture log;
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    store.initialize(Settings);
    // The page below says false for the same member. The record must still say true afterwards, so
    // a page does not switch this setting off.
    store.setBool(Settings, "IgnoreWarnings", true, "", false);
    QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(Settings);
    // Takes the object out of the record so that the page's RebootOptions meet no stored
    // counterpart. The write logs that fact but still has to store the values.
    record->removeMember("RebootOptions");
    ASSERT_TRUE(CJSONInterface::writeRecordFile(CRecordFileLock(Settings), *record));

    CCVNToolsSettingsNS page;
    page.amm("UriBaseline", QString("None"));
    page.amm("AdditionalBaseline", QString("None"));
    page.amm("RequestStatus", QString("Idle"));
    page.amm("OperationMode", QString("Online"));
    page.amm("IgnoreWarnings", false);
    QSharedPointer<CHIntent> reboot(new CHIntent("RebootOptions"));
    reboot->amm("Action", QString("Always"));
    reboot->amm("DelaySeconds", 90);
    reboot->amm("RebootMessage", QString("bye"));
    page.amm("RebootOptions", reboot, true);
    page.amm("RebootAllowed", true);
    QSharedPointer<CHIntent> schedule(new CHIntent("Schedule"));
    schedule->amm("DateTime", QString("2031-01-01T00:00:00Z"));
    page.amm("Schedule", schedule, true);
    page.amm("InstallSet", QList<QSharedPointer<CHIntent>>{message("set1")}, true);
    EXPECT_EQ(store.setCVNToolsSettingsNS(page, "S1", true), 0);

    EXPECT_TRUE(log.has("rebootPtr is null"));
    EXPECT_TRUE(store.getBool(Settings, "IgnoreWarnings"));
    bool ok = false;
    EXPECT_EQ(store.getHIntent(Settings, "RebootOptions")->gi("DelaySeconds", ok), 90);
    const QSharedPointer<CHIntent> stored = store.getHIntent(Settings, "Schedule");
    EXPECT_EQ(stored->gs("DateTime", ok), "2031-01-01T00:00:00Z");
    // The page's schedule has only a date, so Recurrence is stored as the value of a failed read,
    // as with setHIntent.
    EXPECT_EQ(stored->gi("Recurrence", ok), -3276890);
    EXPECT_EQ(store.getHIntentList(Settings, "InstallSet").size(), 1);
    EXPECT_TRUE(store.getBool(Settings, "RebootAllowed"));

    COperatingSystemSettingsNS manager;
    // An empty manager page is not valid. Adding a BaselineUri, even an empty one, and an
    // InstallState is enough for the same call to succeed.
    EXPECT_EQ(store.setOperatingSystemSettingsNS(manager, "M1", true), 1);
    EXPECT_TRUE(log.has("Setting data to PNV failed as data is not valid"));
    manager.amm("BaselineUri", QString(""));
    QSharedPointer<CHIntent> state(new CHIntent("InstallState"));
    state->amm("State", QString("Pending"));
    manager.amm("InstallState", state, true);
    EXPECT_EQ(store.setOperatingSystemSettingsNS(manager, "M1", true), 0);
    EXPECT_EQ(store.getHIntent(Manager, "InstallState")->gs("State", ok), "Pending");
    // The nested state is taken as the page gives it: a field the page lacks is not left over from
    // the default record.
    EXPECT_FALSE(store.getHIntent(Manager, "InstallState")->hasMember("InstalledStateTimestamp"));
    EXPECT_TRUE(store.getHIntent(Manager, "InstallSchedule")); // kept
    // Top-level members that the page does not mention stay in the record, in contrast to the
    // fields inside InstallState.
    EXPECT_TRUE(store.hasMember(Manager, "ApplianceUri"));
}

// An inventory page must come back complete after being stored, read and stored again, because
// code that updates one part writes the whole page back.
TEST(RecStore, InventoryTravelsWhole)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);

    CCVNToolsSystemInventoryNS page;
    // One object is put into the lists three times. The expected sizes of 2 and 1 show that equal
    // entries are not merged.
    QSharedPointer<CHIntent> component(new CHIntent("ComponentInventory"));
    component->amm("ComponentName", QString("bios"));
    component->amm("RebootRequired", QString("true"));
    page.amm("ComponentInventory", QList<QSharedPointer<CHIntent>>{component, component}, true);
    page.amm("FailedDependencyComponents", QList<QSharedPointer<CHIntent>>{component}, true);
    page.amm("IsInstallerSuccess", true);
    page.amm("NodeStatus", QString("Ok"));
    page.amm("ComponentCount", 2);
    // The deploy road's own members, which a read that knew only the counts lost.
    page.amm("DeployStartTime", QString("20240501100000"));
    page.amm("DeployEndTime", QString("20240501101500"));
    // A 64-bit value, read back with gll. It fits the times above: from 10:00:00 to 10:15:00 is
    // 900 seconds.
    page.amm("TotalDeployTimeInSecs", qlonglong(900));
    page.amm("FailedComponents", QStringList{"a.rpm", "b.rpm"});
    EXPECT_EQ(store.setCVNToolsSystemInventoryNS(page), 0);

    CCVNToolsSystemInventoryNS back;
    EXPECT_EQ(store.getCVNToolsSystemInventoryNS(back), 0);
    bool ok = false;
    EXPECT_EQ(back.ghl("ComponentInventory", ok).size(), 2);
    EXPECT_EQ(back.ghl("FailedDependencyComponents", ok).size(), 1);
    EXPECT_TRUE(back.gb("IsInstallerSuccess", ok));
    EXPECT_EQ(back.gs("NodeStatus", ok), "Ok");
    EXPECT_EQ(back.gi("ComponentCount", ok), 2);
    // A count the page did not give reads as the missing-member value, not as 0, so "unknown" and
    // "none" stay distinct.
    EXPECT_EQ(back.gi("FirmwareComponentCount", ok), -3276890);
    // Read, then written back as the activation roads do: nothing drops out.
    const auto deployMembersKept = [&](const CHIntent& read)
    {
        EXPECT_EQ(read.gs("DeployStartTime", ok), "20240501100000");
        EXPECT_EQ(read.gs("DeployEndTime", ok), "20240501101500");
        EXPECT_EQ(read.gll("TotalDeployTimeInSecs", ok), 900);
        EXPECT_EQ(read.gsl("FailedComponents", ok), QStringList({"a.rpm", "b.rpm"}));
        EXPECT_EQ(read.ghl("ComponentInventory", ok).size(), 2);
    };
    // Checked once after the first read and once more after the second round trip, so a member
    // lost on either side would show.
    deployMembersKept(back);
    EXPECT_EQ(store.setCVNToolsSystemInventoryNS(back), 0);
    CCVNToolsSystemInventoryNS rewritten;
    EXPECT_EQ(store.getCVNToolsSystemInventoryNS(rewritten), 0);
    deployMembersKept(rewritten);

    // Storing a page without members succeeds and leaves no inventory: the next read returns 1,
    // and so does clearing, as nothing is left to clear.
    EXPECT_EQ(store.setCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS()), 0);
    EXPECT_EQ(store.getCVNToolsSystemInventoryNS(back), 1);
    EXPECT_EQ(store.clearCVNToolsSystemInventoryNS(), 1);
    EXPECT_FALSE(QFile::exists(path(Inventory)));
}

// The login record is written piece by piece, and a piece left empty must not wipe out what is
// already stored. Credentials and certificate are cleared separately.
TEST(RecStore, LoginRecordWriters)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CZRVAdapter adapter;
    const QString login = CJSONInterface::recordFilePath("CWYNNimoDetails");

    EXPECT_EQ(adapter.removeNimoCredentials(), 1); // nothing stored to clear
    EXPECT_FALSE(QFile::exists(login));            // clearing creates no record

    // The arguments are the passphrase, the user name and the password. This call stores the
    // passphrase alone, the next one the name and password, and "ab12" must survive both later
    // calls.
    EXPECT_EQ(adapter.updateNimoCredentialsToDB("ab12", "", "", 0), 0);
    EXPECT_EQ(adapter.updateNimoCredentialsToDB("", "admin", "c1phered", 0), 0);
    CJSONInterface store(false, true, adapter);
    // Set to true by hand so that the false read below proves that storing a new password resets
    // it.
    store.setBool("CWYNNimoDetails", "isread", true, "", false);
    EXPECT_EQ(adapter.updateNimoCredentialsToDB("", "", "c2", 0), 0);
    EXPECT_EQ(store.getString("CWYNNimoDetails", "username"), "admin"); // empty name kept
    EXPECT_EQ(store.getString("CWYNNimoDetails", "password"), "c2");
    EXPECT_EQ(store.getString("CWYNNimoDetails", "passphrase"), "ab12");
    EXPECT_FALSE(store.getBool("CWYNNimoDetails", "isread"));
    EXPECT_EQ(adapter.readNimoCredentials(), 0);

    struct stat st;
    ASSERT_EQ(::stat(login.toUtf8().constData(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for group or others, since the record holds login data.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(adapter.updateNimoCertificateInDB("", "/c.pem", "/k.pem", "kp", 0), 0);
    // Copies of the login that a writer killed before its rename left behind go
    // when the credentials are cleared.
    const QString stale = QStringLiteral("/etc/config/wyn/.CWYNNimoDetails.json.tmpAbC123");
    const QString older = QStringLiteral("/etc/config/wyn/.CWYNNimoDetails.json.q1W2e3");
    recWriteFile(stale, "{\"password\":\"c2\"}");
    recWriteFile(older, "{\"password\":\"c1phered\"}");
    EXPECT_EQ(adapter.removeNimoCredentials(), 0);
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_FALSE(QFile::exists(older));
    EXPECT_EQ(store.getString("CWYNNimoDetails", "username"), "");
    // Clearing the credentials must leave the certificate in place.
    EXPECT_EQ(store.getString("CWYNNimoDetails", "certificatepath"), "/c.pem");
    EXPECT_EQ(adapter.removeNimoCertificate(), 0);
    EXPECT_EQ(store.getString("CWYNNimoDetails", "privatekeypassword"), "");
    // The passphrase belongs to neither clear and is still there after both.
    EXPECT_EQ(store.getString("CWYNNimoDetails", "passphrase"), "ab12");
    EXPECT_EQ(adapter.readNimoCredentials(), 0); // no key file: nothing to load, nothing held
}

TEST(RecStore, DamagedRecordIsKeptAsideNotOverwritten)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CLogCapture log;
    // The text breaks off inside a member name, as after an interrupted write, so it cannot be
    // parsed as JSON.
    const QByteArray damaged = "{\"Mode\":\"autodeploy\",\"PollingIntervalInMin";
    recWriteFile(path(Main), damaged);
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    EXPECT_EQ(store.getString(Main, "Mode"), ""); // unreadable counts as absent
    EXPECT_EQ(store.setString(Main, "Mode", "ondemand", "", false), 0);
    // The end of the name is not fixed, hence the pattern. There must be exactly one copy,
    // although both the read and the write above met the damaged file.
    const QStringList aside = QDir("/etc/config/wyn").entryList({"CWYNData.json.damaged-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    // The copy has to hold the damaged bytes unchanged, so that its contents can still be
    // recovered by hand.
    EXPECT_EQ(recFileText("/etc/config/wyn/" + aside.first()), damaged.toStdString());
    EXPECT_EQ(store.getString(Main, "Mode"), "ondemand");
    EXPECT_TRUE(log.has("cannot be read; it was kept as"));
}

// The login writers start from defaults only when there is no login at all; a
// damaged one is kept, not replaced.
TEST(RecStore, LoginWritersKeepADamagedLoginAside)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CLogCapture log;
    const QString login = CJSONInterface::recordFilePath("CWYNNimoDetails");
    const QByteArray damaged = "{\"nimoname\":\"localnimo\",\"username\":\"admin\",\"passw";
    recWriteFile(login, damaged);
    CZRVAdapter adapter;
    // Goes through the adapter without a store having opened the record first, so the writer
    // itself has to notice the damage.
    EXPECT_EQ(adapter.updateNimoCredentialsToDB("ab12", "", "", 0), 0);
    const QStringList aside =
        QDir("/etc/config/wyn").entryList({"CWYNNimoDetails.json.damaged-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(recFileText("/etc/config/wyn/" + aside.first()), damaged.toStdString());
    EXPECT_TRUE(log.has("cannot be read; it was kept as"));
    // Created after the write, just to read the result: the new record is in the usual place and
    // holds the passphrase that was given.
    CJSONInterface store(false, true, adapter);
    EXPECT_EQ(store.getString("CWYNNimoDetails", "passphrase"), "ab12");
}

// Two members of the manager's record, the install type and the force flag, are turned into four
// installation options.
TEST(RecStore, InstallForceTypeFromTheManagerRecord)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    // Force has an effect only with a known type: "FirmwareOnlyOffline" gives rewrite and
    // downgrade, "Other" gives neither. The type chooses firmware or software, but
    // "FirmwareAndOSDrivers" sets both when forced and neither when not. The first two rows also
    // show that case is ignored.
    const struct
    {
        const char* installType;
        bool force;
        bool rewrite, downgrade, firmwareOnly, softwareOnly;
    } cases[] = {
        {"firmwareandosdrivers", true, true, true, true, true},
        {"FirmwareAndOSDrivers", false, false, false, false, false},
        {"FirmwareOnlyOffline", true, true, true, true, false},
        {"FirmwareOnly", false, false, false, true, false},
        {"Other", true, false, false, false, false},
    };
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    store.initialize(Manager);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.installType) + (c.force ? " forced" : ""));
        // Each turn edits the record left by the previous one, so both members are set again every
        // time.
        QSharedPointer<CHIntent> record = CJSONInterface::readRecordFile(Manager);
        record->amm("InstallType", QString::fromLatin1(c.installType));
        record->removeMember("ForceInstall");
        record->amm("ForceInstall", c.force);
        ASSERT_TRUE(CJSONInterface::writeRecordFile(CRecordFileLock(Manager), *record));
        // Passed in as a null pointer; the call has to create the object and hand it back through
        // the reference.
        QSharedPointer<CHIntent> options;
        EXPECT_EQ(store.setInstallForceType(options), 0);
        ASSERT_TRUE(options);
        bool ok = false;
        EXPECT_EQ(options->gb("Rewrite", ok), c.rewrite);
        EXPECT_EQ(options->gb("Downgrade", ok), c.downgrade);
        EXPECT_EQ(options->gb("FirmwareOnly", ok), c.firmwareOnly);
        EXPECT_EQ(options->gb("SoftwareOnly", ok), c.softwareOnly);
    }
}

// If the lock cannot be taken, a write must fail and leave the file alone rather than go ahead
// unprotected.
TEST(RecStore, NoWriteWithoutTheRecordLock)
{
    WYN_RUN_IN_TEST_HOST();
    prepareRecordFolder();
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    store.initialize(Settings);
    // Gives the record a known message first, so a later write that slipped through would change
    // the text.
    store.SetAdditionalMessageID("WYN.2.7.1.Before", "", false);
    // Yields an empty string if the file cannot be opened. The ASSERT after it rules that out, as
    // otherwise the final comparison would start from a meaningless value.
    const QString before = []
    {
        QFile f(path(Settings));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }();
    ASSERT_FALSE(before.isEmpty());

    // A folder where the lock file belongs makes the lock impossible to take.
    const QString lockPath = QStringLiteral("/etc/config/wyn/.") + Settings + QStringLiteral(".lock");
    // The writes above may have left a lock file of this name, and a folder cannot be created
    // while a file holds the name.
    QFile::remove(lockPath);
    ASSERT_TRUE(QDir().mkpath(lockPath));
    CLogCapture log;
    // This call returns nothing, so its failure can be seen only in the log and in the unchanged
    // file. The two calls after it report 1.
    store.SetAdditionalMessageID("WYN.2.7.1.After", "", false);
    EXPECT_EQ(store.setString(Settings, "MessageID", "WYN.2.7.1.After", "", false), 1);
    EXPECT_EQ(store.syncOStoCVNTools(QString(), false), 1);
    EXPECT_TRUE(log.has("Unable to lock the record file")) << log.text().toStdString();

    QFile f(path(Settings));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), before);
}
