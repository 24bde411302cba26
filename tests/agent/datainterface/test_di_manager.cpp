// The infrastructure manager's request page: taking a request over, the
// operation requestor, the page check, the report back and the additional
// message identifiers.

#include "test_di_util.h"

using namespace di;

// Fixture for tests that run the data interface against a scripted controller. A test stores the
// controller's pages in the inherited script, lets the interface read them, calls one sync method,
// and then checks the stored pages, the requests sent and the log. A test that replaces the script
// must also build a new interface and store its pages again, in that order.
class DataInterfaceManager : public DataInterfaceTest
{
protected:
    // Controller pages for a run: main, settings, manager request (cached by a first read).
    void pages(const QByteArray& manager, const QByteArray& settingsExtra = "{}",
               const QString& requestor = QStringLiteral("OS Administrator"))
    {
        // The pages have to be in the script before checkOSSettingsExists() below, because that
        // call does the first read.
        script->storePage(MainUri, mainPage(requestor));
        script->storePage(SettingsUri, settingsPage(settingsExtra));
        script->storePage(ManagerUri, manager);
        // The report tests expect this exact time back as InstalledStateTimestamp, so the two
        // values must change together.
        script->page(QStringLiteral("/redfish/v1/Managers/1/DateTime/"),
                     "{\"DateTime\":\"2024-05-01T10:00:00Z\"}");
        // From here on the interface holds its own copy of the request page. A page stored later
        // differs from that copy, which ChangedRequestTurnsIntoAFailureState depends on.
        dataInterface->checkOSSettingsExists();
    }
    // Reads the page as the controller now holds it, so an assertion on it proves that a write
    // arrived and not just that a cached value changed.
    QJsonObject settings() const { return stored(SettingsUri); }
};

TEST_F(DataInterfaceManager, PendingRequestIsTakenOverWhateverTheCase)
{
    // The first argument selects the Kyv10 paths over the legacy ones, and the second makes the
    // agent an offline one.
    makeInterface(true, true);
    // The state is in lower case and the queued-updates flag is off, yet the request must be taken
    // over. The message list sits inside InstallState here; ManagedModeTakesOverAStateChange has
    // it at the top level of the page.
    pages(
        "{\"InstallState\":{\"State\":\"pending\",\"AdditionalMessageIDs\":[{\"MessageID\":\"A.1\"}],"
        "\"UpdateSubOperationAllowed\":\"StageOnly\"},\"InstallType\":\"FirmwareOnly\",\"ForceInstall\":true,"
        "\"BaselineUri\":\"NULL\",\"EnableNimoQueuedUpdates\":false}");
    QString etag;
    EXPECT_EQ(dataInterface->syncOStoCVNTools(etag, false), 0);
    const QJsonObject s = settings();
    // The state is copied in the manager's own spelling, not normalised to "Pending".
    EXPECT_EQ(s.value("RequestStatus").toString(), "pending");
    // IgnoreWarnings follows ForceInstall on the request page.
    EXPECT_EQ(s.value("IgnoreWarnings"), QJsonValue(true));
    EXPECT_EQ(s.value("EnableNimoQueuedUpdates"), QJsonValue(false));
    // The text "NULL" on the request page stands for no baseline and is stored as "None".
    EXPECT_EQ(s.value("UriBaseline").toString(), "None");
    // The request has no MessageID in InstallState, so an empty one is expected.
    EXPECT_EQ(s.value("MessageID").toString(), "");
    EXPECT_EQ(s.value("AdditionalMessageIDs").toArray().size(), 1);
    // ForceInstall turns on Rewrite and Downgrade, while the type FirmwareOnly sets FirmwareOnly
    // and leaves SoftwareOnly off.
    EXPECT_EQ(s.value("InstallationOptions").toObject(),
              json("{\"Rewrite\":true,\"Downgrade\":true,\"FirmwareOnly\":true,\"SoftwareOnly\":false}"));
    // Offline environment without a wait time on the page: 0.
    EXPECT_EQ(s.value("WaitTimeInSeconds").toInt(-1), 0);
    EXPECT_EQ(s.value("OperationMode").toString(), "Online");
    EXPECT_EQ(s.value("UpdateSubOperationAllowed").toString(), "StageOnly");
    EXPECT_EQ(s.value("Schedule").toObject().value("ScheduleStatus").toString(), "Idle");
    EXPECT_TRUE(log().has("Successfully set the requestStatus in WYN settings to pending"));
}

// A refused request is not an error: the sync still returns 0, and the settings page must keep its
// values. A missing request page is different and gives 1.
TEST_F(DataInterfaceManager, RequestsThatAreNotTakenOver)
{
    struct Case
    {
        const char* name;
        QByteArray manager;
        // Passed as the second argument of syncOStoCVNTools(); true selects the controller-managed
        // mode.
        bool dunmere;
        // Null for the cases where no particular message is expected.
        const char* logLine;
    };
    // Each row fails a different condition. For example, Pending is a state that can be taken
    // over, but a baseline ending in .zip still stops the request, and Staged is refused when the
    // managed mode is off.
    const Case cases[] = {
        {"offline request, online agent",
         "{\"InstallState\":{\"State\":\"Pending\"},\"InstallType\":\"FirmwareOnlyOffline\","
         "\"EnableNimoQueuedUpdates\":true}",
         false, "Not syncing the values from PNV, as Environment is Online but the request is Offline"},
        {"staged without the controller-managed mode",
         "{\"InstallState\":{\"State\":\"Staged\"},\"InstallType\":\"FirmwareOnly\","
         "\"EnableNimoQueuedUpdates\":true}",
         false, "Could not sync the values as OS Settings State is: Staged"},
        {"pending request whose baseline is not an ISO image",
         "{\"InstallState\":{\"State\":\"Pending\"},\"InstallType\":\"FirmwareOnly\","
         "\"EnableNimoQueuedUpdates\":true,\"BaselineUri\":\"http://host/bundle.zip\"}",
         false, "The baseline URI http://host/bundle.zip of the OS Settings request is not valid"},
        {"managed mode, no queued-updates flag on the page",
         "{\"InstallState\":{\"State\":\"Staged\"},\"InstallType\":\"FirmwareOnly\"}", true, nullptr},
        {"uninitialized", "{\"InstallState\":{\"State\":\"Uninitialized\"},\"EnableNimoQueuedUpdates\":true}",
         true, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new script and interface for each case keep the pages and recorded calls of one case
        // out of the next.
        script = std::make_shared<CFakeRedfishScript>();
        script->enablePageStore();
        makeInterface(true, false);
        pages(c.manager);
        // Taken after the first read and before the sync, so any difference found later comes from
        // the sync.
        const QJsonObject before = settings();
        QString etag;
        EXPECT_EQ(dataInterface->syncOStoCVNTools(etag, c.dunmere), 0);
        QJsonObject after = settings();
        // Schedule is left out of both sides, so a sync that refuses the request may still touch
        // it without failing the comparison.
        after.remove("Schedule");
        QJsonObject expected = before;
        expected.remove("Schedule");
        EXPECT_EQ(after, expected);
        if (c.logLine)
        {
            EXPECT_TRUE(log().has(c.logLine));
        }
    }
    // No manager page at all: 1 and nothing written.
    script = std::make_shared<CFakeRedfishScript>();
    script->enablePageStore();
    makeInterface(true, false);
    QString etag;
    EXPECT_EQ(dataInterface->syncOStoCVNTools(etag, false), 1);
    EXPECT_TRUE(script->callsOf(REST_PATCH).isEmpty());
}

// In managed mode a Staged request is taken over, though the same state is refused without that
// mode. The agent's status goes from Pending to Staged along with the message and its list.
TEST_F(DataInterfaceManager, ManagedModeTakesOverAStateChange)
{
    pages("{\"InstallState\":{\"State\":\"Staged\",\"MessageID\":\"WYN.2.7.1.StagedInAutoMode\"},"
          "\"InstallType\":\"FirmwareAndOSDrivers\",\"EnableNimoQueuedUpdates\":true,"
          "\"AdditionalMessageIDs\":[{\"MessageID\":\"P.1\"},{\"MessageID\":\"P.2\"}],\"BaselineUri\":\"http:"
          "//b\"}",
          "{\"RequestStatus\":\"Pending\",\"UriBaseline\":\"http://old.iso\"}");
    QString etag;
    EXPECT_EQ(dataInterface->syncOStoCVNTools(etag, true), 0);
    const QJsonObject s = settings();
    EXPECT_EQ(s.value("RequestStatus").toString(), "Staged");
    EXPECT_EQ(s.value("UriBaseline").toString(), "None");
    EXPECT_EQ(s.value("MessageID").toString(), "WYN.2.7.1.StagedInAutoMode");
    EXPECT_EQ(s.value("AdditionalMessageIDs").toArray().size(), 2);
    // The type covers firmware too, but without ForceInstall the combined type sets no option, as
    // the table in InstallOptionsFromTypeAndForce also shows.
    EXPECT_EQ(s.value("InstallationOptions").toObject().value("FirmwareOnly"), QJsonValue(false));
}

// Checks how setInstallForceType() turns two members of the request page into four option flags.
TEST_F(DataInterfaceManager, InstallOptionsFromTypeAndForce)
{
    struct Case
    {
        QByteArray page;
        QJsonObject expected;
    };
    const QJsonObject none =
        json("{\"Rewrite\":false,\"Downgrade\":false,\"FirmwareOnly\":false,\"SoftwareOnly\":false}");
    // The type is matched without regard to case, and the offline variant counts as FirmwareOnly.
    // FirmwareOnly sets its flag even without force, FirmwareAndOSDrivers needs force to set
    // anything, and an unknown type leaves all four flags false even when force is on.
    const Case cases[] = {
        {"{\"ForceInstall\":true,\"InstallType\":\"FirmwareAndOSDrivers\"}",
         json("{\"Rewrite\":true,\"Downgrade\":true,\"FirmwareOnly\":true,\"SoftwareOnly\":true}")},
        {"{\"ForceInstall\":true,\"InstallType\":\"firmwareonlyoffline\"}",
         json("{\"Rewrite\":true,\"Downgrade\":true,\"FirmwareOnly\":true,\"SoftwareOnly\":false}")},
        {"{\"ForceInstall\":true,\"InstallType\":\"Other\"}", none},
        {"{\"InstallType\":\"FirmwareOnly\"}",
         json("{\"Rewrite\":false,\"Downgrade\":false,\"FirmwareOnly\":true,\"SoftwareOnly\":false}")},
        {"{\"ForceInstall\":false,\"InstallType\":\"FirmwareAndOSDrivers\"}", none},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.page.toStdString());
        COperatingSystemSettingsNS page;
        // Assigns just the CHIntent base of the page object, which gives it the members of the
        // parsed JSON without any read from the controller.
        static_cast<CHIntent&>(page) = *CHIntent::toHIntentFromJson(QString::fromUtf8(c.page));
        QSharedPointer<CHIntent> options;
        EXPECT_EQ(dataInterface->setInstallForceType(page, options), 0);
        EXPECT_EQ(json(options->toJsonFromHIntent().toUtf8()), c.expected);
    }
}

// A manager request in progress makes the manager the requestor. Once that request is withdrawn or
// its page is gone, the requestor falls back to OS Administrator.
TEST_F(DataInterfaceManager, OperationRequestorFollowsTheRequestPage)
{
    struct Case
    {
        const char* name;
        QByteArray manager; // empty: no page
        QString requestor;
        QString expected;
        // True when the agent's own request is cleared too, which means RequestStatus "Idle" and
        // UriBaseline "None".
        bool reset;
    };
    // Pending is enough to name the manager, while Staged does so with queued updates on and
    // Scheduled does not with the flag absent. The last two rows both return to OS Administrator,
    // but only Uninitialized resets the settings; a page that is gone leaves them alone. The
    // lower-case "cvnpanvue" must be recognised as well.
    const Case cases[] = {
        {"pending", "{\"InstallState\":{\"State\":\"Pending\"}}", "OS Administrator", "CVNPanvue", false},
        {"scheduled, queued updates off", "{\"InstallState\":{\"State\":\"Scheduled\"}}", "OS Administrator",
         "OS Administrator", false},
        {"staged, queued updates on",
         "{\"InstallState\":{\"State\":\"Staged\"},\"EnableNimoQueuedUpdates\":true}", "OS Administrator",
         "CVNPanvue", false},
        {"uninitialized after a manager request", "{\"InstallState\":{\"State\":\"Uninitialized\"}}",
         "cvnpanvue", "OS Administrator", true},
        {"page gone", "", "CVNPanvue", "OS Administrator", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        script = std::make_shared<CFakeRedfishScript>();
        script->enablePageStore();
        makeInterface(true, false);
        // The settings start with a status and a baseline that differ from the reset values, so
        // both a reset and its absence can be seen.
        pages(c.manager, "{\"RequestStatus\":\"Staged\",\"UriBaseline\":\"http://b.iso\"}", c.requestor);
        QString etag;
        EXPECT_EQ(dataInterface->setOperationRequestor(etag), 0);
        EXPECT_EQ(stored(MainUri).value("OperationRequestor").toString(), c.expected);
        EXPECT_EQ(settings().value("RequestStatus").toString(), c.reset ? "Idle" : "Staged");
        EXPECT_EQ(settings().value("UriBaseline").toString(), c.reset ? "None" : "http://b.iso");
    }
}

// With every flag off the refresh must send nothing at all. With flags on it reads the chosen
// pages again, then sets the requestor and the time of the operation.
TEST_F(DataInterfaceManager, RefreshRereadsChosenPagesAndStampsTheTime)
{
    pages("{\"InstallState\":{\"State\":\"Pending\"}}");
    QString etag;
    // Drops the reads made by pages(), which would otherwise break the empty-list check and the
    // counts below.
    script->clearCalls();
    EXPECT_EQ(dataInterface->syncFromZRV(false, false, false, false, etag), 0);
    EXPECT_TRUE(script->calls().isEmpty());
    EXPECT_EQ(dataInterface->syncFromZRV(true, true, false, true, etag), 0);
    // The two writes are the requestor and LastOperationTime, each followed by a read of the main
    // page.
    EXPECT_EQ(script->count(REST_GET, MainUri), 1 + 2); // the read and the read-backs of two writes
    EXPECT_EQ(script->count(REST_GET, ManagerUri), 1);
    EXPECT_EQ(stored(MainUri).value("OperationRequestor").toString(), "CVNPanvue");
    // The real time changes from run to run, so the test just checks that the placeholder "None"
    // is gone.
    EXPECT_NE(stored(MainUri).value("LastOperationTime").toString(), "None");
    EXPECT_TRUE(log().has("Successfully set the Operation Requestor to CVNPanvue"));
}

// Checks which request pages validatePNVNameSpace() accepts. One unknown member, unknown state or
// value of the wrong type is enough to reject a page with 1 and a log line that names the member.
TEST_F(DataInterfaceManager, RequestPageCheck)
{
    struct Case
    {
        QByteArray page;
        RetCode expected;
        const char* error;
    };
    // The message depends on the kind of error. An unknown state text such as "Bogus" is blamed on
    // State in InstallState, but a State that is no string is blamed on InstallState as a whole.
    // States are compared without regard to case, so "scheduled" passes.
    const Case cases[] = {
        {"{\"InstallState\":{\"State\":\"Pending\"},\"InstallType\":\"FirmwareOnly\",\"ForceInstall\":false}",
         0, nullptr},
        {"{\"InstallState\":{\"State\":\"scheduled\"}}", 0, nullptr},
        // What the agent itself writes and what a controller adds pass too.
        {"{\"InstallState\":{\"State\":\"ActivateFailed\"},\"WaitTimeInSeconds\":5,\"AdditionalMessageIDs\":["
         "],"
         "\"@odata.id\":\"x\",\"@odata.context\":\"y\",\"@odata.etag\":\"z\"}",
         0, nullptr},
        {"{\"InstallState\":{\"State\":\"Idle\"}}", 0, nullptr},
        {"{\"InstallState\":{\"State\":\"Bogus\"}}", 1, "WYN cannot understand member State in InstallState"},
        {"{\"InstallState\":{\"State\":true}}", 1,
         "WYN cannot understand member InstallState on cvnserversettings"},
        {"{\"InstallState\":{\"Extra\":1}}", 1, "WYN cannot understand member Extra in InstallState"},
        {"{\"ForceInstall\":\"true\"}", 1, "WYN cannot understand member ForceInstall on cvnserversettings"},
        {"{\"InstallType\":\"SoftwareOnly\"}", 1,
         "WYN cannot understand member InstallType on cvnserversettings"},
        {"{\"Surprise\":1}", 1, "WYN cannot understand member Surprise on cvnserversettings"},
        {"{\"InstallState\":\"Pending\"}", 1,
         "WYN cannot understand member InstallState on cvnserversettings"},
    };
    // This has to run before the loop, while no request page has been read yet.
    EXPECT_EQ(dataInterface->validatePNVNameSpace(), 0) << "a page never read passes";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.page.toStdString());
        script->storePage(ManagerUri, c.page);
        // Drops the page held from the previous case; without this the check could run on the old
        // copy instead of the one just stored.
        dataInterface->unInitialize(OS_SETTINGS_NS);
        // Must stop the test on failure: a page that was never read passes the check, so a failed
        // read would look like success in the rows that expect 0.
        ASSERT_TRUE(dataInterface->checkOSSettingsExists());
        EXPECT_EQ(dataInterface->validatePNVNameSpace(), c.expected);
        if (c.error)
        {
            EXPECT_TRUE(log().has(c.error));
        }
    }
}

// The list has a fixed length of ten. The first entry carries the message and its arguments, and
// the other nine are fillers with a MessageID member and nothing else.
TEST_F(DataInterfaceManager, AdditionalMessageListForms)
{
    struct Case
    {
        QString args;
        bool split;
        QStringList expected; // empty: no arguments member
    };
    // Splitting keeps empty parts, so "a,,b," gives four arguments, the second and fourth of them
    // empty. Without splitting, the commas stay part of a single argument.
    const Case cases[] = {
        {"", true, {}},
        {"a,b", true, {"a", "b"}},
        {"a,b", false, {"a,b"}},
        {"a,,b,", true, {"a", "", "b", ""}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.args.toStdString());
        const QList<QSharedPointer<CHIntent>> list =
            CZRVInterface::makeAdditionalMessageList("WYN.2.7.1.M", c.args, c.split);
        ASSERT_EQ(list.size(), 10);
        bool ok = false;
        EXPECT_EQ(list[0]->gs("MessageID", ok), "WYN.2.7.1.M");
        // Empty arguments leave the member out; they do not produce an empty array.
        EXPECT_EQ(list[0]->hasMember("MessageArgs"), !c.expected.isEmpty());
        if (!c.expected.isEmpty())
        {
            EXPECT_EQ(list[0]->gsl("MessageArgs", ok), c.expected);
        }
        for (int i = 1; i < 10; ++i)
            EXPECT_EQ(list[i]->getMemberList(), QStringList({"MessageID"}));
        // The fillers must not show up as identifiers, so ten entries give back one string.
        EXPECT_EQ(CZRVInterface::getAddMsgIDStrList(list), QStringList({"WYN.2.7.1.M"}));
    }
    EXPECT_TRUE(CZRVInterface::getAddMsgIDStrList({}).isEmpty());
}

// A PUT replaces the whole page, which is how a member can be removed. It also means that an
// outdated copy would overwrite newer values, so the page is read again first and a failed read
// cancels the write.
TEST_F(DataInterfaceManager, ClearingTheListNeverWritesAStalePage)
{
    script->storePage(SettingsUri, settingsPage("{\"AdditionalMessageIDs\":[{\"MessageID\":\"X\"}]}"));
    EXPECT_EQ(dataInterface->clearAdditionalMessageIDNS(false), 0);
    EXPECT_FALSE(stored(SettingsUri).contains("AdditionalMessageIDs"));
    // Without the member the PUT is still sent.
    EXPECT_EQ(dataInterface->clearAdditionalMessageIDNS(false), 0);
    EXPECT_EQ(script->count(REST_PUT, SettingsUri), 2);
    // A failed re-read sends nothing and says so.
    script->reply(REST_GET, SettingsUri, 17);
    // The read error 17 comes back as the plain failure 1, and the PUT count stays at the two from
    // before.
    EXPECT_EQ(dataInterface->clearAdditionalMessageIDNS(false), 1);
    EXPECT_EQ(script->count(REST_PUT, SettingsUri), 2);
}

// When the requestor is not the manager, the report is skipped with result 0 before the request
// page is even read.
TEST_F(DataInterfaceManager, ReportOnlyForTheManagersRequests)
{
    pages("{\"InstallState\":{\"State\":\"Staging\",\"AdditionalMessageIDs\":[]}}",
          "{\"RequestStatus\":\"Staged\"}", "OS Administrator");
    QString etag;
    // pages() has already read the request page once; that read must not count below.
    script->clearCalls();
    EXPECT_EQ(dataInterface->syncCVNToolstoOS(etag, false, false), 0);
    EXPECT_EQ(script->count(REST_GET, ManagerUri), 0);
    EXPECT_TRUE(log().has("Operation requestor is not PNV; skipping update to PNV namespace"));
}

// Both kinds of report go out as one PATCH with an InstallState object. The message-only kind
// leaves out the state and the additional messages, so those stay as they are on the manager's
// page. The lower-case requestor must still count as the manager.
TEST_F(DataInterfaceManager, FullAndMessageOnlyReports)
{
    for (bool messageOnly : {false, true})
    {
        SCOPED_TRACE(messageOnly ? "message only" : "full");
        script = std::make_shared<CFakeRedfishScript>();
        script->enablePageStore();
        makeInterface(true, false);
        pages("{\"InstallState\":{\"State\":\"Staging\",\"AdditionalMessageIDs\":[]},\"BaselineUri\":\"b\"}",
              "{\"RequestStatus\":\"Staged\",\"MessageID\":\"WYN.2.7.1.Done\"}", "cvnpanvue");
        QString etag;
        EXPECT_EQ(dataInterface->syncCVNToolstoOS(etag, messageOnly, false), 0);
        const QList<QJsonObject> patches = sent(REST_PATCH, ManagerUri);
        ASSERT_EQ(patches.size(), 1);
        const QJsonObject report = patches[0].value("InstallState").toObject();
        EXPECT_EQ(report.value("MessageID").toString(), "WYN.2.7.1.Done");
        // The time comes from the controller's DateTime page set up in pages(), not from the local
        // clock.
        EXPECT_EQ(report.value("InstalledStateTimestamp").toString(), "2024-05-01T10:00:00Z");
        if (messageOnly)
        {
            // QJsonObject returns its keys sorted, so the order of this list is fixed. Comparing
            // the full list also proves that State is not sent.
            EXPECT_EQ(report.keys(), QStringList({"InstalledStateTimestamp", "MessageID"}));
        }
        else
        {
            // The agent's RequestStatus replaces the "Staging" that the manager's page still
            // shows.
            EXPECT_EQ(report.value("State").toString(), "Staged");
            EXPECT_EQ(report.value("AdditionalMessageIDs"), QJsonValue(QJsonArray()));
            EXPECT_FALSE(report.contains("InstallOrStageOccurredViaMode"));
        }
    }
}

// If the request page no longer matches the copy held by the agent, the report returns 16 and the
// agent's status may turn into the failure state of the step it was in.
TEST_F(DataInterfaceManager, ChangedRequestTurnsIntoAFailureState)
{
    struct Case
    {
        const char* name;
        QString agentStatus;
        QString managerNow;
        QString expectedStatus;
        bool reported;
    };
    // Staged becomes StageFailed, Installing becomes InstallFailed and activated becomes
    // ActivateFailed, while Pending stays as it is. A report is sent in the rows where the manager
    // now shows Scheduled, but not where it shows a new Pending request or has withdrawn the old
    // one.
    const Case cases[] = {
        {"new request while staged", "Staged", "Pending", "StageFailed", false},
        {"withdrawn while installing", "Installing", "Uninitialized", "InstallFailed", false},
        {"changed while activating", "activated", "Scheduled", "ActivateFailed", true},
        {"changed while pending", "Pending", "Scheduled", "Pending", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        script = std::make_shared<CFakeRedfishScript>();
        script->enablePageStore();
        makeInterface(true, false);
        pages("{\"InstallState\":{\"State\":\"Staged\"}}",
              QStringLiteral("{\"RequestStatus\":\"%1\",\"MessageID\":\"M\"}").arg(c.agentStatus).toUtf8(),
              "CVNPanvue");
        // Stored after pages() has cached the state Staged, so the next read finds a different
        // state. Storing it earlier would leave no change to detect.
        script->storePage(ManagerUri,
                          QStringLiteral("{\"InstallState\":{\"State\":\"%1\"}}").arg(c.managerNow).toUtf8());
        QString etag;
        EXPECT_EQ(dataInterface->syncCVNToolstoOS(etag, false, false), 16);
        EXPECT_EQ(settings().value("RequestStatus").toString(), c.expectedStatus);
        // The sub-operation is set to "Ignore" along with a failure state; the row that stays
        // Pending is not checked for it.
        if (c.expectedStatus != c.agentStatus)
        {
            EXPECT_EQ(settings().value("UpdateSubOperationAllowed").toString(), "Ignore");
        }
        EXPECT_EQ(sent(REST_PATCH, ManagerUri).size(), c.reported ? 1 : 0);
    }
}

// SetAdditionalMessageID() stores the message list in the agent's settings, then sends the whole
// request page back by PUT with a new InstallState. The other members have to be carried over,
// because a PUT would otherwise drop them.
TEST_F(DataInterfaceManager, RawReportReplacesOnlyInstallStateOnThePagesOwnPath)
{
    for (bool kyv10 : {true, false})
    {
        SCOPED_TRACE(kyv10 ? "Kyv10" : "legacy");
        script = std::make_shared<CFakeRedfishScript>();
        script->enablePageStore();
        makeInterface(kyv10, false);
        // pages() uses the Kyv10 paths, so this test stores its pages itself to cover the legacy
        // tree under /rest/v1 as well.
        const QString main = kyv10 ? MainUri : QStringLiteral("/rest/v1/systems/1/cvnwyn");
        const QString settingsUri =
            kyv10 ? SettingsUri : QStringLiteral("/rest/v1/systems/1/cvnwyn/settings");
        const QString managerUri =
            kyv10 ? ManagerUri
                  : QStringLiteral("/rest/v1/systems/1/cvnserversettings/firmwaredriverbaselinesettings");
        script->storePage(main, mainPage("CVNPanvue"));
        script->storePage(settingsUri, settingsPage("{\"RequestStatus\":\"Staged\",\"MessageID\":\"M\"}"));
        script->storePage(managerUri, "{\"InstallState\":{\"State\":\"Staging\"},\"BaselineUri\":\"keep\"}");
        // The legacy DateTime path has no slash at the end, unlike the Kyv10 one.
        script->page(kyv10 ? QStringLiteral("/redfish/v1/Managers/1/DateTime/")
                           : QStringLiteral("/rest/v1/Managers/1/DateTime"),
                     "{\"DateTime\":\"2024-05-01T10:00:00Z\"}");
        QString etag;
        dataInterface->checkOSSettingsExists();
        EXPECT_EQ(dataInterface->SetAdditionalMessageID("WYN.2.7.1.Progress", "50", false), 0);
        EXPECT_EQ(stored(settingsUri).value("AdditionalMessageIDs").toArray().size(), 10);
        const QList<QJsonObject> puts = sent(REST_PUT, managerUri);
        ASSERT_EQ(puts.size(), 1);
        // BaselineUri is not part of the report; finding it in the PUT proves that the rest of the
        // page was kept.
        EXPECT_EQ(puts[0].value("BaselineUri").toString(), "keep");
        // The stored page said "Staging", so "Staged" must come from the agent's RequestStatus.
        EXPECT_EQ(puts[0].value("InstallState").toObject().value("State").toString(), "Staged");
        EXPECT_TRUE(sent(REST_PATCH, managerUri).isEmpty());
    }
    // The page cannot be read: the list is written, nothing is PUT to the manager.
    script = std::make_shared<CFakeRedfishScript>();
    script->enablePageStore();
    makeInterface(true, false);
    pages("{\"InstallState\":{\"State\":\"Staging\"}}", "{\"RequestStatus\":\"Staged\",\"MessageID\":\"M\"}",
          "CVNPanvue");
    // Set after pages(), so the first read still succeeds and the failure hits the read made for
    // the report.
    script->reply(REST_GET, ManagerUri, 17);
    // The result is 1 although the list itself was stored: the two writes are separate, and the
    // first is not undone when the second cannot be made.
    EXPECT_EQ(dataInterface->SetAdditionalMessageID("WYN.2.7.1.Progress", "", false), 1);
    EXPECT_TRUE(sent(REST_PUT, ManagerUri).isEmpty());
    EXPECT_EQ(stored(SettingsUri).value("AdditionalMessageIDs").toArray().size(), 10);
    EXPECT_TRUE(log().has("Failed to sync data from WYN namespace to PNV namespace\n"));
}

// An offline agent also reads the task pages during a refresh, ahead of the manager's request
// page, so their result decides whether the refresh goes on.
TEST_F(DataInterfaceManager, OfflineRefreshAlsoReadsTheTaskSettings)
{
    makeInterface(true, true);
    pages("{\"InstallState\":{\"State\":\"Pending\"}}");
    // Each task page answers its next read with 19, the code this test uses for an empty page.
    script->replyOnce(REST_GET, TasksUri, 19);
    script->replyOnce(REST_GET, ManagerTasksUri, 19);
    QString etag;
    // Empty task pages are no failure.
    EXPECT_EQ(dataInterface->syncFromZRV(true, true, false, false, etag), 19);
    EXPECT_EQ(script->count(REST_GET, TasksUri), 1);
    // A failed task page read ends the refresh before the manager's page.
    script->reply(REST_GET, TasksUri, 17);
    script->clearCalls();
    EXPECT_EQ(dataInterface->syncFromZRV(true, true, false, false, etag), 1);
    EXPECT_EQ(script->count(REST_GET, ManagerUri), 0);
    // Only the requestor: still stamps the operation time.
    script->clearCalls();
    EXPECT_EQ(dataInterface->syncFromZRV(false, false, false, true, etag), 0);
    // One PATCH sets the requestor and the other the operation time.
    EXPECT_EQ(sent(REST_PATCH, MainUri).size(), 2);
}
