// The engine's reports read into the adapter and the system inventory: the
// combined report of the dry runs (reports written by the stand-in engine
// and small variants of them), the inventory the stage makes from it, the
// install details of a deployment merged into the staged inventory, the
// activation, and the engine's failure identifier in its execution details.

#include "test_engine_util.h"

#include "cvntoolssysteminventoryns.h"
#include "testhost.h"

using engtest::writeAll;

namespace
{
using Records = QList<QSharedPointer<CHIntent>>;

// The success flag from gs is dropped, so an expectation sees just the returned text. A test that
// must tell an absent member from an empty one has to ask hasMember, as TheAgentsOwnComponent does
// for NodeStatus.
QString member(const QSharedPointer<CHIntent>& object, const char* name)
{
    bool ok = false;
    return object->gs(QLatin1String(name), ok);
}

// Gives one entry per record in list order, even for a record without the member. Comparing the
// result with a QStringList therefore checks the number of records, their order and their values
// in one expectation, and value(1) belongs to the second record.
QStringList column(const Records& records, const char* name)
{
    QStringList values;
    for (const QSharedPointer<CHIntent>& r : records)
        values << member(r, name);
    return values;
}

// ComponentInventory is the list that getInventoryResults fills, that updateDeployResultsFrom
// merges into or rebuilds, and that the hand-made pages below put in themselves.
Records inventoryRecords(CCVNToolsSystemInventoryNS& inventory)
{
    bool ok = false;
    return inventory.ghl(QStringLiteral("ComponentInventory"), ok);
}

qlonglong number(const CHIntent& object, const char* name)
{
    bool ok = false;
    return object.gll(QLatin1String(name), ok);
}

bool flag(const CHIntent& object, const char* name)
{
    bool ok = false;
    return object.gb(QLatin1String(name), ok);
}

// The record holds just the pairs given. Leaving a pair out is how a test shows what the adapter
// does with an absent member, such as a record without reboot_required.
QSharedPointer<CHIntent> record(std::initializer_list<std::pair<const char*, const char*>> members)
{
    QSharedPointer<CHIntent> r(new CHIntent());
    for (const auto& m : members)
        r->addModifyMember(QLatin1String(m.first), QString::fromLatin1(m.second));
    return r;
}

// A combined report with these needs-install components and this tail.
QByteArray report(const QByteArray& components, const QByteArray& system = "", const QByteArray& rest = "")
{
    // The system argument lands beside needs_install, where the has_failed_dependencies flag is
    // read. The rest argument lands after the whole updatetobeappliedreport, where the
    // failed-dependency report and the inventory report belong. Swapping the two puts the elements
    // at places the cases do not mean to test.
    return "<r><updatetobeappliedreport><system><needs_install>" + components + "</needs_install>" + system +
           "</system></updatetobeappliedreport>" + rest + "</r>";
}

// Name and version matter to the tests of the agent's own component; elsewhere the defaults do.
// There is no typeofcomponent here on purpose of the format: the type is looked up by file name in
// the separate inventory report.
QByteArray component(const char* file, const char* name = "C", const char* version = "1.0")
{
    return QByteArray("<component><filename>") + file + "</filename><name>" + name + "</name><version>" +
           version +
           "</version><installedversion></installedversion><reboot_required>No</reboot_required>"
           "</component>";
}
} // namespace

// Each test writes a report into the engine folder and lets an adapter read it. The adapter keeps
// what it read: the failed-dependency flag and list, the names still to install and the components
// that getInventoryResults later turns into a page. A read must therefore come before those calls,
// on the same adapter, and tests make a new adapter for each independent case.
class EngineReports : public EngineTest
{
protected:
    // With the default name a second call replaces the earlier report, so the folder still holds
    // one. That matters because two matching reports make the read fail; a test that wants this
    // passes another name. The assertion inside leaves just this helper, not the calling test, but
    // the failure is still recorded.
    void putReport(const QByteArray& xml, const char* name = "CVNTARQ_Combined_Report_1.xml")
    {
        ASSERT_TRUE(writeAll(QDir(engineFolder()).filePath(QLatin1String(name)), xml));
    }
    // For tests that do not look at the self-update: its flag and file name are dropped here. The
    // result is 0 for a report that was read and 1 for none, several or a malformed one;
    // components and nothing are outputs.
    int read(CCVNTARQAdapter& engine, bool verifyMode, Records& components, bool& nothing)
    {
        bool selfUpdate = false;
        QString file;
        return engine.readComponentsfromXML(components, selfUpdate, file, nothing, verifyMode);
    }
};

TEST_F(EngineReports, StageReportOfTheStandInEngine)
{
    putReport(engtest::readAll(engtest::dataFile("stage_report.xml")));
    auto engine = makeAdapter();
    Records components;
    bool selfUpdate = false;
    QString selfFile;
    // Starts as the opposite of the expected value, so the false checked below must come from the
    // call.
    bool nothing = true;
    ASSERT_EQ(engine->readComponentsfromXML(components, selfUpdate, selfFile, nothing, false), 0);
    EXPECT_FALSE(nothing);
    EXPECT_FALSE(selfUpdate);
    EXPECT_EQ(column(components, "filename"), QStringList({"nicfw-1.2.0-1.x86_64.rpm", "fw.scexe"}));
    EXPECT_EQ(column(components, "typeofcomponent"), QStringList({"Firmware", "Firmware"}));
    EXPECT_TRUE(engine->getFailedDependencyCompFlag());
    const Records failed = engine->getFailedDependencyCompList();
    EXPECT_EQ(column(failed, "ComponentFileName"),
              QStringList({"changed-1.0-1.noarch.rpm", "tool-1.0-1.noarch.rpm"}));

    CCVNToolsSystemInventoryNS inventory;
    // The 79 does not stop the conversion. The counts, the flags, the ReadyToDeploy status and the
    // component list are all checked as filled in after it, so a caller must not take this code
    // for an empty page.
    EXPECT_EQ(engine->getInventoryResults(inventory), 79) << "one component failed its signature check";
    EXPECT_EQ(number(inventory, "ComponentCount"), 2);
    EXPECT_EQ(number(inventory, "FirmwareComponentCount"), 2);
    EXPECT_EQ(number(inventory, "SoftwareAndDriverComponentCount"), 0);
    EXPECT_TRUE(flag(inventory, "RebootRequiredAfterDeploy"));
    EXPECT_TRUE(flag(inventory, "HasFailedDependencies"));
    EXPECT_TRUE(flag(inventory, "HasOmittedComponents"));
    bool ok = false;
    EXPECT_EQ(inventory.gs("NodeStatus", ok), "ReadyToDeploy");
    const Records staged = inventoryRecords(inventory);
    EXPECT_EQ(column(staged, "InstalledVersion"), QStringList({"NotInstalled", "NotInstalled"}));
    EXPECT_EQ(column(staged, "ComponentName"), QStringList({"NIC firmware", "System ROM"}));
    // The general list holds both failed components, while the verification list holds just the
    // one whose signature check failed; that one appears in both.
    EXPECT_EQ(column(inventory.ghl("FailedDependencyComponents", ok), "ComponentFileName").size(), 2);
    EXPECT_EQ(column(inventory.ghl("FailedDependencyVerificationFailedComponents", ok), "ComponentFileName"),
              QStringList({"changed-1.0-1.noarch.rpm"}));
}

TEST_F(EngineReports, FindingTheOneReport)
{
    Records components;
    bool nothing = false;
    auto engine = makeAdapter();
    // The engine folder has no report yet, which gives the same result 1 as several reports do.
    // The log line is what tells the two situations apart.
    EXPECT_EQ(read(*engine, false, components, nothing), 1) << "no report";
    EXPECT_TRUE(log().has(
        QStringLiteral("The combined report xml file does not exists in %1\n").arg(engineFolder())));
    putReport(report(component("a.rpm")));
    // The second name differs in the case of its letters and of its extension and still counts as
    // a report, so the file name match must ignore case.
    putReport(report(component("b.rpm")), "cvntarq_combined_report_2.XML");
    // A leftover record in the output list shows that a failing read empties the list too. Without
    // that, a caller could go on with the components of an earlier read.
    components << record({{"filename", "stale"}});
    EXPECT_EQ(read(*engine, true, components, nothing), 1);
    EXPECT_TRUE(components.isEmpty());
    EXPECT_TRUE(log().has("There are multiple reports found, Staging will fail."));
    // The debranded name does not take the older report, and a report that is
    // no XML cannot be read.
    EXPECT_EQ(read(*makeAdapter(false, true), false, components, nothing), 1);
    // The first 40 bytes end inside the opening needs_install tag, after "<nee". The file is thus
    // found under the debranded prefix but is not well-formed, which separates this failure from
    // the one just above, where no name matched.
    putReport(report(component("a.rpm")).left(40), "TARQ_Combined_Report_1.xml");
    EXPECT_EQ(read(*makeAdapter(false, true), false, components, nothing), 1);
}

TEST_F(EngineReports, ReadingVariants)
{
    // The first component carries the signature text that turns the result of getInventoryResults
    // into 79. The second has two failed_dependency entries and no name or version, and its reason
    // is expected to come back as an empty text rather than as the first or the joined entries.
    const QByteArray failedDeps =
        "<faileddependencyreport><system><component><filename>s.rpm</filename><name>S</name><version>2</"
        "version>"
        "<failed_dependencies_list><failed_dependency>SIGNATURE validation failed on this component.Please "
        "download it from www.brennic.example "
        "AGAIN</failed_dependency></failed_dependencies_list></component>"
        "<component><filename>t.rpm</filename><failed_dependencies_list><failed_dependency>one</"
        "failed_dependency>"
        "<failed_dependency>two</failed_dependency></failed_dependencies_list></component></system>"
        "</faileddependencyreport>";
    struct Case
    {
        const char* what;
        QByteArray xml;
        // In verify mode a SATA package does not count as something left to install, though its
        // record is still handed back.
        bool verifyMode;
        int files;          // needs-install records handed back
        bool nothing;       // nothing to install
        bool failedFlag;    // has failed dependencies
        int failed;         // failed-dependency records
        int signatureFails; // of which signature failures
    };
    const QByteArray failFlags = "<has_failed_dependencies>yes</has_failed_dependencies>";
    // The number of records and the nothing flag are separate results: a SATA package alone in
    // verify mode gives one record and nothing set to true. The failure list depends on the flag:
    // with "False" the two failed components in the same file are not read, so the count is 0
    // rather than 2. Without needs_install even a flag of "yes" is passed over.
    const Case cases[] = {
        {"single component", report(component("a.rpm"), failFlags, failedDeps), false, 1, false, true, 2, 1},
        {"no needs_install: flags and failures not read",
         "<r><updatetobeappliedreport><system>" + failFlags + "</system></updatetobeappliedreport>" +
             failedDeps + "</r>",
         false, 0, true, false, 0, 0},
        {"False with a capital",
         report(component("a.rpm"), "<has_failed_dependencies>False</has_failed_dependencies>", failedDeps),
         false, 1, false, false, 0, 0},
        {"verify: a SATA package alone", report(component("cp034562.exe")), true, 1, true, false, 0, 0},
        {"verify: a SATA package and another", report(component("cp034562.exe") + component("x.rpm")), true,
         2, false, false, 0, 0},
        {"failed flag without its report", report(component("a.rpm"), failFlags), false, 1, false, true, 0,
         0},
    };
    for (const Case& c : cases)
    {
        putReport(c.xml);
        auto engine = makeAdapter();
        Records components;
        // Preset to the wrong answer, so a read that leaves the flag alone fails the case.
        bool nothing = !c.nothing;
        EXPECT_EQ(read(*engine, c.verifyMode, components, nothing), 0) << c.what;
        EXPECT_EQ(components.size(), c.files) << c.what;
        EXPECT_EQ(nothing, c.nothing) << c.what;
        EXPECT_EQ(engine->getFailedDependencyCompFlag(), c.failedFlag) << c.what;
        const Records failed = engine->getFailedDependencyCompList();
        EXPECT_EQ(failed.size(), c.failed) << c.what;
        CCVNToolsSystemInventoryNS inventory;
        // The signature count is used here as yes or no: the first case, with one such failure
        // among two failed components, expects 79, and the others expect 0.
        EXPECT_EQ(engine->getInventoryResults(inventory), c.signatureFails ? 79 : 0) << c.what;
        if (c.failed == 2)
        {
            EXPECT_EQ(column(failed, "ReasonForFailedDependency").value(1), "") << "two reasons read as none";
        }
    }
    // Verify mode lists the names still to install, less the SATA packages.
    putReport(report(component("cp034562.exe") + component("x.rpm") + component("y.rpm")));
    // A new adapter, because the names to install are state of the adapter that did the reading.
    auto engine = makeAdapter();
    Records components;
    bool nothing = false;
    ASSERT_EQ(read(*engine, true, components, nothing), 0);
    EXPECT_EQ(engine->getNeedsInstallNames(), QStringList({"x.rpm", "y.rpm"}));
}

TEST_F(EngineReports, TheAgentsOwnComponent)
{
    WYN_RUN_IN_TEST_HOST();
    // The same file name is listed twice with different types, Driver and then Software, to settle
    // which one is copied into the needs-install record.
    const QByteArray inventory =
        "<inventoryreport><component><filename>a.rpm</filename><typeofcomponent>Driver"
        "</typeofcomponent></component><component><filename>a.rpm</filename>"
        "<typeofcomponent>Software</typeofcomponent></component></inventoryreport>";
    // The same version without a newer build is removed; a higher one stays
    // and signals the self-update. Only the first marked record is examined.
    putReport(report(component("wyn-2.7.1-3.linux.x86_64.rpm", "Brennic Tools for Linux", "2.7.1") +
                         component("a.rpm") +
                         component("wyn-2.8.0-1.linux.x86_64.rpm", "brennic tools", "2.8.0"),
                     "", inventory));
    auto engine = makeAdapter();
    Records components;
    bool selfUpdate = false;
    QString selfFile;
    bool nothing = false;
    ASSERT_EQ(engine->readComponentsfromXML(components, selfUpdate, selfFile, nothing, false), 0);
    // Three records go in and two come out, in their old order: build 2.7.1-3 of the agent is
    // taken out, a.rpm is untouched, and 2.8.0-1 stays and becomes the self-update file.
    EXPECT_EQ(column(components, "filename"), QStringList({"a.rpm", "wyn-2.8.0-1.linux.x86_64.rpm"}));
    EXPECT_EQ(column(components, "typeofcomponent").value(0), "Software") << "the later type is copied";
    EXPECT_TRUE(selfUpdate);
    EXPECT_EQ(selfFile, "wyn-2.8.0-1.linux.x86_64.rpm");
    EXPECT_TRUE(
        log().has("Skipping WYN component[wyn-2.7.1-3.linux.x86_64.rpm] to block rewrite to lower build "
                  "number"));

    // The agent's own component alone: an empty list, but the flags are read.
    putReport(report(component("wyn-2.7.0-1.linux.x86_64.rpm", "Brennic Tools", "2.7.0"),
                     "<has_failed_dependencies>true</has_failed_dependencies>"));
    auto second = makeAdapter();
    ASSERT_EQ(second->readComponentsfromXML(components, selfUpdate, selfFile, nothing, false), 0);
    EXPECT_TRUE(components.isEmpty());
    // An empty list is not the same as nothing to install. The report did name a component, and it
    // was dropped for being the agent's own, so callers have to look at this flag and not at the
    // size of the list.
    EXPECT_FALSE(nothing);
    EXPECT_TRUE(second->getFailedDependencyCompFlag());
    // With no components left the page gets a count of 0 but neither a status nor a component
    // list. Code that reads such a page must expect both members to be absent.
    CCVNToolsSystemInventoryNS page;
    EXPECT_EQ(second->getInventoryResults(page), 0);
    EXPECT_EQ(number(page, "ComponentCount"), 0);
    EXPECT_FALSE(page.hasMember("NodeStatus"));
    EXPECT_FALSE(page.hasMember("ComponentInventory"));
}

// One process (the service) reading the reports of two stages: a later build
// of the running version stays, a lower build after it is removed, each from
// the package and the installed build of its own run.
TEST_F(EngineReports, EachRunDecidesTheAgentsBuildAfresh)
{
    // The test writes rpm answers at a fixed path under /etc, so it has to enter the test host
    // before the first write.
    WYN_RUN_IN_TEST_HOST();
    // The host's rpm stand-in answers every query with the installed build 10.
    const QString answer = QStringLiteral("/etc/wyn-sim/answers/rpm/default/");
    ASSERT_TRUE(QDir().mkpath(answer));
    // The answer has the installed version on its first line and the installed build on its
    // second, so each run below compares its package with 2.7.1 build 10.
    ASSERT_TRUE(writeAll(answer + "out", "2.7.1\n10\n"));
    ASSERT_TRUE(writeAll(answer + "err", ""));
    ASSERT_TRUE(writeAll(answer + "status", "0\n"));
    // Build 20 is above the installed 10 and stays; build 5 is below it and goes. As text "5"
    // would sort after "10", so this pair also shows that builds are compared as numbers. The
    // third run repeats the first, to show that the removal in the second run is not remembered.
    const struct
    {
        const char* file;
        bool kept;
    } runs[] = {{"wyn-2.7.1-20.linux.x86_64.rpm", true},
                {"wyn-2.7.1-5.linux.x86_64.rpm", false},
                {"wyn-2.7.1-20.linux.x86_64.rpm", true}};
    for (const auto& run : runs)
    {
        SCOPED_TRACE(run.file);
        putReport(report(component(run.file, "Brennic Tools for Linux", "2.7.1") + component("a.rpm")));
        auto engine = makeAdapter();
        Records components;
        bool selfUpdate = false;
        QString selfFile;
        bool nothing = false;
        // The log grows over the whole loop, and the first and third runs use the same file name.
        // Counting before the read and taking the difference ties the skip message to this run.
        const int skipped = log().count(QStringLiteral("Skipping WYN component[%1]").arg(run.file));
        ASSERT_EQ(engine->readComponentsfromXML(components, selfUpdate, selfFile, nothing, false), 0);
        EXPECT_EQ(column(components, "filename").contains(run.file), run.kept);
        EXPECT_EQ(log().count(QStringLiteral("Skipping WYN component[%1]").arg(run.file)) - skipped,
                  run.kept ? 0 : 1)
            << log().text().toStdString();
    }
}

// Offline, a report in the engine's temporary folder is read, but only from a
// real folder of the agent's own account.
TEST_F(EngineReports, OfflineReportInTheEngineTemporaryFolder)
{
    WYN_RUN_IN_TEST_HOST();
    // The engine folder itself has no report in this test, so a successful read can only come from
    // the temporary folder.
    ASSERT_TRUE(writeAll("/tmp/CVNTARQ/localhost/CVNTARQ_Combined_Report_9.xml", report(component("t.rpm"))));
    Records components;
    bool nothing = false;
    EXPECT_EQ(read(*makeAdapter(false), false, components, nothing), 1) << "online: not searched";
    // The first argument makes the adapter offline, which is what opens the temporary folder to
    // the search; the online adapter just above failed on the same files.
    EXPECT_EQ(read(*makeAdapter(true), false, components, nothing), 0);
    EXPECT_EQ(column(components, "filename"), QStringList({"t.rpm"}));

    // The real folder has to go first, since QFile::link does not replace an existing name.
    ASSERT_TRUE(QDir("/tmp/CVNTARQ").removeRecursively());
    ASSERT_TRUE(
        writeAll(path("planted/localhost/CVNTARQ_Combined_Report_9.xml"), report(component("p.rpm"))));
    // The link leads to a tree of the same layout with a well-formed report in it, so the failure
    // below is due to the link and not to the report. The message then names the engine folder, as
    // it does when there is no report at all.
    ASSERT_TRUE(QFile::link(path("planted"), "/tmp/CVNTARQ"));
    EXPECT_EQ(read(*makeAdapter(true), false, components, nothing), 1);
    EXPECT_TRUE(components.isEmpty());
    EXPECT_TRUE(log().has(
        QStringLiteral("The combined report xml file does not exists in %1\n").arg(engineFolder())));
}

TEST_F(EngineReports, InventoryConversionAndCounts)
{
    auto engine = makeAdapter();
    // The types are spelled in mixed case on purpose. Software and DRIVER share one count, which
    // gives 2, and Firmware gives 1. The type Other is converted but enters neither count, so the
    // counts add up to 3 while 4 records come out. The one "required" is enough to set the reboot
    // flag for the whole list.
    const Records records = {
        record({{"filename", "s.rpm"}, {"typeofcomponent", "software"}, {"reboot_required", "No"}}),
        record({{"filename", "d.zip"}, {"typeofcomponent", "DRIVER"}, {"reboot_required", "required"}}),
        record({{"filename", "f.scexe"}, {"typeofcomponent", "Firmware"}, {"installedversion", "1.1"}}),
        record({{"filename", "o.bin"}, {"typeofcomponent", "Other"}}),
    };
    Records converted;
    // Starting at -1 shows that the counts are set and not added to: adding would end at 1 and 0
    // instead of 2 and 1.
    int software = -1;
    int firmware = -1;
    bool reboot = false;
    EXPECT_TRUE(engine->modifyListToInventoryZRVFormat(records, converted, software, firmware, reboot));
    EXPECT_EQ(software, 2);
    EXPECT_EQ(firmware, 1);
    EXPECT_TRUE(reboot);
    EXPECT_EQ(converted.size(), 4);
    // A record without installedversion becomes NotInstalled, while a given version such as 1.1 is
    // kept.
    EXPECT_EQ(column(converted, "InstalledVersion"),
              QStringList({"NotInstalled", "NotInstalled", "1.1", "NotInstalled"}));
    EXPECT_EQ(column(converted, "ComponentType"), QStringList({"software", "DRIVER", "Firmware", "Other"}));
    // A record without reboot_required still converts (and the rest with it).
    EXPECT_EQ(column(converted, "RebootRequired"), QStringList({"No", "required", "", ""}));
}

TEST_F(EngineReports, ComponentsPresentInTheStagingFolder)
{
    // The file on disk is in capitals and the inventory names it in small letters, so the
    // comparison has to ignore case for the last check to succeed.
    ASSERT_TRUE(writeAll(QDir(engineFolder()).filePath("A.RPM"), "a"));
    CCVNToolsSystemInventoryNS inventory;
    QStringList exclusions;
    auto engine = makeAdapter();
    EXPECT_EQ(engine->compareComponents(inventory, exclusions), 1) << "no component list";
    inventory.addModifyMember("ComponentInventory", Records{record({{"ComponentFileName", "a.rpm"}}),
                                                            record({{"ComponentFileName", "b.rpm"}})});
    // a.rpm is present but b.rpm is not, and one absent component is enough for the result 1.
    // Excluding it as "B.rpm", again in another case, is what turns the result to 0.
    EXPECT_EQ(engine->compareComponents(inventory, exclusions), 1);
    exclusions << "B.rpm";
    EXPECT_EQ(engine->compareComponents(inventory, exclusions), 0);
}

// Deploy results: the stand-in engine's install details merged into the
// staged inventory, or, for a direct deployment, replacing it.
TEST_F(EngineReports, InstallDetailsIntoTheInventory)
{
    WYN_RUN_IN_TEST_HOST();
    const QString details = engtest::dataFile("install_details.xml");
    // Makes a new inventory for each use, because the merge changes the one it is given. Of its
    // four records the install details cover the first two; tool.rpm was staged but not deployed,
    // and the last is the agent's own package.
    auto staged = []
    {
        CCVNToolsSystemInventoryNS inventory;
        inventory.addModifyMember(
            "ComponentInventory",
            Records{
                record({{"ComponentFileName", "nicfw-1.2.0-1.x86_64.rpm"}, {"ComponentType", "Firmware"}}),
                record({{"ComponentFileName", "fw.scexe"}, {"ComponentType", "Firmware"}}),
                record({{"ComponentFileName", "tool.rpm"}, {"ComponentType", "Software"}}),
                record(
                    {{"ComponentFileName", "WYN-2.8.0-1.linux.x86_64.rpm"}, {"ComponentType", "Software"}})});
        // A failure left by an earlier run, there to show that the merge replaces this list
        // instead of adding to it.
        inventory.addModifyMember("FailedComponents", QStringList({"old.rpm"}));
        inventory.addModifyMember("FirmwareComponentCount", 2);
        inventory.addModifyMember("SoftwareAndDriverComponentCount", 2);
        return inventory;
    };
    useSettings();
    // Names the agent's own package in small letters, while the inventory spells it WYN in
    // capitals. The record must still be recognised, which shows in its deployment result staying
    // empty instead of becoming ComponentNotSelectedForDeploy.
    ASSERT_EQ(facade->setString(CVNTOOLS_NS, "WYNCompName", "wyn-2.8.0-1.linux.x86_64.rpm"), 0);
    CCVNToolsSystemInventoryNS merged = staged();
    // The result 3 goes with the status SuccessRebootRequired: one component that needs a reboot
    // decides for the whole node, although fw.scexe reports a plain Success.
    EXPECT_EQ(makeAdapter()->updateDeployResultsFrom(details, merged), 3);
    bool ok = false;
    EXPECT_EQ(merged.gs("NodeStatus", ok), "SuccessRebootRequired");
    EXPECT_TRUE(flag(merged, "RebootRequiredAfterDeploy"));
    const Records records = inventoryRecords(merged);
    EXPECT_EQ(column(records, "DeploymentResult"),
              QStringList({"SuccessRebootRequired", "Success", "ComponentNotSelectedForDeploy", ""}));
    EXPECT_EQ(column(records, "PreviousInstalledVersion").value(0), "NotInstalled");
    EXPECT_EQ(column(records, "InstalledVersion").value(1), "2.10");
    EXPECT_EQ(column(records, "ComponentSize").value(0), "6126");
    // Every component succeeded: no failures of an earlier run stay, and the
    // counts are those of the deployed records.
    EXPECT_EQ(merged.gsl("FailedComponents", ok), QStringList());
    EXPECT_EQ(number(merged, "FirmwareComponentCount"), 2);
    EXPECT_EQ(number(merged, "SoftwareAndDriverComponentCount"), 0);
    // The list still has all four records, but the count covers the two that were deployed, so it
    // must not be used as the length of the list. The staged software count of 2 drops to 0 for
    // the same reason.
    EXPECT_EQ(number(merged, "ComponentCount"), 2);

    // Two ways into a direct deployment: the empty entry uses the DirectDeploy setting with an
    // ordinary requestor, the other uses empty settings and relies on the requestor's name alone.
    // Both must give the same inventory.
    for (const char* requestor : {"", "nimo VISTARR"})
    {
        useSettings(*requestor ? "{}" : "{\"DirectDeploy\":true}",
                    *requestor ? QLatin1String(requestor) : QStringLiteral("OS Administrator"));
        CCVNToolsSystemInventoryNS direct = staged();
        EXPECT_EQ(makeAdapter()->updateDeployResultsFrom(details, direct), 3) << requestor;
        // The page began with four staged records and ends with the two from the install details,
        // so the list was rebuilt; a merge would have kept tool.rpm and the agent's package.
        const Records built = inventoryRecords(direct);
        EXPECT_EQ(column(built, "ComponentFileName"), QStringList({"nicfw-1.2.0-1.x86_64.rpm", "fw.scexe"}));
        EXPECT_EQ(column(built, "RebootRequired"), QStringList({"Yes", "No"}));
        EXPECT_EQ(column(built, "ComponentName"), QStringList({"NIC firmware", "System ROM"}));
        EXPECT_EQ(number(direct, "ComponentCount"), 2) << "two records, counted by their staged type";
        EXPECT_TRUE(flag(direct, "HasFailedDependencies"));
    }
}

TEST_F(EngineReports, InstallDetailsEdgeCases)
{
    WYN_RUN_IN_TEST_HOST();
    useSettings();
    const QString file = path("details.xml");
    // The node code is passed as a whole element, so a case can garble it or leave it out.
    // IsInstallerSuccess is true throughout, which leaves the node code to decide the outcome.
    auto results = [](const char* code, const char* components)
    {
        return QByteArray("<d><IsInstallerSuccess>true</IsInstallerSuccess>") + code +
               "<ComponentCount>1</ComponentCount><ComponentResults>" + components +
               "</ComponentResults></d>";
    };
    // The component reports Failed and has no IsComponentSuccess element; the last part of the
    // test relies on that absence.
    const char* one = "<Component><ComponentName>a.rpm</ComponentName><ComponentReturnCode>Failed"
                      "</ComponentReturnCode></Component>";
    struct Case
    {
        QByteArray xml;
        RetCode result;
        const char* status;
    };
    // The result is a mapping and not the node code itself: 0 gives 2, 253 gives 7 and 3 gives 4.
    // Code 0 means Success for the node even though its one component failed. The text "zero"
    // matters because a plain Qt number conversion returns 0 on failure, which would pass for
    // success if the conversion were not checked.
    const Case cases[] = {
        {results("<NodeReturnCode>0</NodeReturnCode>", one), 2, "Success"},
        {results("<NodeReturnCode>253</NodeReturnCode>", one), 7, "FailedToRunComponent"},
        // A garbled or missing code is no success.
        {results("<NodeReturnCode>zero</NodeReturnCode>", one), 1, "Unknown"},
        {results("", one), 1, "Unknown"},
        {results("<NodeReturnCode>3</NodeReturnCode>", ""), 4, "UptoDate"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(writeAll(file, c.xml));
        CCVNToolsSystemInventoryNS inventory;
        // The same file name appears twice and the second record has no type, so the merge has to
        // cope with duplicates and with a record it cannot count by type.
        inventory.addModifyMember("ComponentInventory", Records{record({{"ComponentFileName", "a.rpm"},
                                                                        {"ComponentType", "Driver"}}),
                                                                record({{"ComponentFileName", "a.rpm"}})});
        EXPECT_EQ(makeAdapter()->updateDeployResultsFrom(file, inventory), c.result) << c.xml.constData();
        bool ok = false;
        EXPECT_EQ(inventory.gs("NodeStatus", ok), QLatin1String(c.status)) << c.xml.constData();
    }
    // A component without IsComponentSuccess counts as failed.
    bool ok = false;
    CCVNToolsSystemInventoryNS inventory;
    inventory.addModifyMember("ComponentInventory", Records{record({{"ComponentFileName", "a.rpm"}})});
    ASSERT_TRUE(writeAll(file, results("<NodeReturnCode>0</NodeReturnCode>", one)));
    makeAdapter()->updateDeployResultsFrom(file, inventory);
    EXPECT_EQ(inventory.gsl("FailedComponents", ok), QStringList({"a.rpm"}));

    // Missing and unreadable files leave the inventory as it was.
    for (const QByteArray& bad : {QByteArray(), QByteArray("<d><NodeReturnCode>0</Node")})
    {
        // Removing the file first makes the empty entry stand for a missing file; the other entry
        // is then written and breaks off inside a closing tag.
        QFile::remove(file);
        if (!bad.isEmpty())
        {
            ASSERT_TRUE(writeAll(file, bad));
        }
        CCVNToolsSystemInventoryNS untouched;
        EXPECT_EQ(makeAdapter()->updateDeployResultsFrom(file, untouched), 1);
        EXPECT_TRUE(untouched.getMemberList().isEmpty() || !untouched.hasMember("NodeStatus"));
    }
}

TEST_F(EngineReports, ActivationResults)
{
    // Three spellings of a result: a reboot still due in small letters, the same as a sentence,
    // and a plain Success that needs no change. A new page is made for each mode because the
    // update writes into it.
    auto inventory = []
    {
        CCVNToolsSystemInventoryNS page;
        page.addModifyMember(
            "ComponentInventory",
            Records{record({{"ComponentFileName", "a.rpm"}, {"DeploymentResult", "successrebootrequired"}}),
                    record({{"ComponentFileName", "b.rpm"},
                            {"DeploymentResult", "Success, reboot required to activate new version"}}),
                    record({{"ComponentFileName", "c.rpm"}, {"DeploymentResult", "Success"}})});
        return page;
    };
    // A verify run that still names a.rpm keeps its result in the ordinary mode.
    putReport(report(component("a.rpm") + component("z.rpm")));
    auto engine = makeAdapter();
    Records components;
    bool nothing = false;
    // This read has to come first and on the same adapter, as it supplies the names that the
    // ordinary mode compares with. z.rpm is in the report but not in the inventory and must have
    // no effect.
    ASSERT_EQ(read(*engine, true, components, nothing), 0);
    CCVNToolsSystemInventoryNS ordinary = inventory();
    // b.rpm is no longer named by the verify run, so its pending result becomes Success, while
    // a.rpm is still named and keeps its own. The result 0 says that something changed, and the
    // node status becomes Success although a.rpm is still waiting.
    EXPECT_EQ(engine->updateActivationResults(ordinary, false), 0);
    EXPECT_EQ(column(inventoryRecords(ordinary), "DeploymentResult"),
              QStringList({"successrebootrequired", "Success", "Success"}));
    bool ok = false;
    EXPECT_EQ(ordinary.gs("NodeStatus", ok), "Success");
    CCVNToolsSystemInventoryNS all = inventory();
    // With true the names of the verify run are passed over, so a.rpm becomes Success as well.
    EXPECT_EQ(engine->updateActivationResults(all, true), 0);
    EXPECT_EQ(column(inventoryRecords(all), "DeploymentResult"),
              QStringList({"Success", "Success", "Success"}));
    EXPECT_EQ(engine->updateActivationResults(all, true), 1) << "nothing left to change";
    CCVNToolsSystemInventoryNS empty;
    // A page without components gives 1, the same as having nothing to change, yet the node status
    // is still written. The code alone does not say that the page is untouched.
    EXPECT_EQ(engine->updateActivationResults(empty, false), 1);
    EXPECT_EQ(empty.gs("NodeStatus", ok), "Success");
}

// Needs no fixture: the function is static and works from the file path alone.
TEST(EngineExecutionDetails, FailureIdentifier)
{
    QTemporaryDir folder;
    const QString file = folder.filePath("TARQ_Execution_Details_1.xml");
    struct Case
    {
        QByteArray xml;
        const char* id;
    };
    // A true startuperror takes the identifier from errorreport, ahead of a node's error. With 0
    // the nodes are read: of LocalHost, other and localhost, the last gives TARQ.E.Two. A startup
    // error without a code and a file that breaks off both give an empty identifier, so empty does
    // not prove that the run went well.
    const Case cases[] = {
        {engtest::readAll(engtest::dataFile("execution_details.xml")), ""},
        {"<d><startuperror>True</startuperror><errorreport><errorcode>TARQ.E.Start</errorcode></errorreport>"
         "<noderesults><node><name>localhost</name><error><code>TARQ.E.Node</code></error></node></"
         "noderesults></d>",
         "TARQ.E.Start"},
        {"<d><startuperror>0</startuperror><noderesults><node><name>LocalHost</name><error><code>TARQ.E.One</"
         "code>"
         "</error></node><node><name>other</name><error><code>TARQ.E.X</code></error></"
         "node><node><name>localhost"
         "</name><error><code>TARQ.E.Two</code></error></node></noderesults></d>",
         "TARQ.E.Two"},
        {"<d><startuperror>true</startuperror></d>", ""},
        {"<d><noderesults>", ""},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(writeAll(file, c.xml));
        EXPECT_EQ(CCVNTARQAdapter::getMessageIDFromExecutionDetailsFile(file), QLatin1String(c.id))
            << c.xml.constData();
    }
}
