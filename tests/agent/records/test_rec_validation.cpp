// Namespace page checks: value ranges, fixed word sets and their log lines.

#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "pnvtasksettingsns.h"
#include "tasksettingsns.h"
#include "test_rec_util.h"
#include "wynrebootoptions.h"

#include <gtest/gtest.h>

namespace
{

CCVNToolsNS validMainPage()
{
    CCVNToolsNS page;
    page.amm("PollingIntervalInMinutes", 5);
    page.amm("StagingDirectory", QString("/var/stage"));
    page.amm("Mode", QString("OnDemand"));
    page.amm("OperationRequestor", QString("OS Administrator"));
    return page;
}

QSharedPointer<CHIntent> task(const QString& type, const QString& program, bool withOrder,
                              const QString& state, bool withProperties = true)
{
    QSharedPointer<CHIntent> t(new CHIntent("TaskSettings"));
    if (!withProperties)
        return t;
    QSharedPointer<CHIntent> properties(new CHIntent("Properties"));
    QSharedPointer<CHIntent> baseline(new CHIntent("BaselineSettings"));
    baseline->amm("Type", type);
    baseline->amm("ProgramName", program);
    if (withOrder)
        baseline->amm("Order", 1);
    QSharedPointer<CHIntent> results(new CHIntent("TaskResults"));
    results->amm("TaskState", state);
    properties->amm("BaselineSettings", baseline, true);
    properties->amm("TaskResults", results, true);
    t->amm("Properties", properties, true);
    return t;
}

} // namespace

TEST(RecValidation, MainPageMembers)
{
    struct Case
    {
        const char* member;
        QVariant value;
        bool valid;
        const char* logged;
    };
    const Case cases[] = {
        {"PollingIntervalInMinutes", 2, true, nullptr},
        {"PollingIntervalInMinutes", 1440, true, nullptr},
        {"PollingIntervalInMinutes", 1, false, "PollingIntervalInMinutes value 1 is invalid"},
        {"PollingIntervalInMinutes", 1441, false, "PollingIntervalInMinutes value 1441 is invalid"},
        {"PollingIntervalInMinutes", 0, false, "PollingIntervalInMinutes value 0 is invalid"},
        {"StagingDirectory", QString(""), false, "Invalid options: Staging directory path cannot be empty"},
        {"Mode", QString("autodeployreboot"), true, nullptr},
        {"Mode", QString("sometimes"), false, "Mode value sometimes is invalid"},
        {"OperationRequestor", QString("os administrator"), true, nullptr},
        {"OperationRequestor", QString("nimo vistarr"), true, nullptr},
        // A refused page value is repaired, not an error of the agent's.
        {"OperationRequestor", QString("Administrator"), false,
         "OperationRequestor value Administrator is invalid"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.member) + "=" + c.value.toString().toStdString());
        CLogCapture log;
        CCVNToolsNS page = validMainPage();
        page.removeMember(c.member);
        if (c.value.type() == QVariant::String)
            page.amm(c.member, c.value.toString());
        else
            page.amm(c.member, c.value.toInt());
        EXPECT_EQ(page.isValid(), c.valid);
        if (c.logged)
        {
            EXPECT_TRUE(log.has(c.logged)) << log.text().toStdString();
        }
        EXPECT_FALSE(log.has("[ERROR]")) << log.text().toStdString();
    }
}

TEST(RecValidation, WideWholeNumbersDoNotWrapIntoRange)
{
    // 2^32 + 2 would read as 2, a valid interval, if narrowed to 32 bits.
    CLogCapture log;
    CCVNToolsNS page = validMainPage();
    page.removeMember("PollingIntervalInMinutes");
    page.amm("PollingIntervalInMinutes", Q_INT64_C(4294967298));
    EXPECT_FALSE(page.isValid());
    EXPECT_TRUE(log.has("PollingIntervalInMinutes value 4294967298 is invalid")) << log.text().toStdString();
}

TEST(RecValidation, MainPageMissingEverythingLogsEachAbsence)
{
    CLogCapture log;
    CCVNToolsNS page;
    EXPECT_FALSE(page.isValid());
    for (const char* line :
         {"Unable to find polling interval in wyn settings namespace",
          "Unable to find Staging directory in wyn settings namespace",
          "Unable to find mode in wyn namespace", "Unable to find OperationRequestor in cvnwyn namespace"})
        EXPECT_EQ(log.count(line), 1) << line;
}

TEST(RecValidation, SettingsPageMembers)
{
    const QString longMessage(257, QLatin1Char('m'));
    struct Case
    {
        std::function<void(CCVNToolsSettingsNS&)> change;
        bool valid;
        QString logged;
    };
    auto reboot = [](CCVNToolsSettingsNS& p)
    {
        bool ok = false;
        return p.gh("RebootOptions", ok);
    };
    const QList<Case> cases = {
        {[](CCVNToolsSettingsNS&) {}, true, QString()},
        {[](CCVNToolsSettingsNS& p) { p.amm("UriBaseline", QString("https://u:secret@host/b.iso")); }, true,
         QString()},
        {[](CCVNToolsSettingsNS& p) { p.amm("UriBaseline", QString("https://u:secret@host/b.zip")); }, false,
         "Baseline uri value https://<********>host/b.zip is invalid"},
        {[](CCVNToolsSettingsNS& p) { p.amm("AdditionalBaseline", QString("ftp://h/b.iso")); }, false,
         "Additional Baseline uri value ftp://h/b.iso is invalid"},
        {[](CCVNToolsSettingsNS& p) { p.amm("RequestStatus", QString("installedpendingreboot")); }, true,
         QString()},
        {[](CCVNToolsSettingsNS& p) { p.amm("RequestStatus", QString("Done")); }, false,
         "Request Status value Done is invalid"},
        {[](CCVNToolsSettingsNS& p) { p.amm("OperationMode", QString("Sideways")); }, false,
         "Operation Mode value Sideways is invalid"},
        {[&](CCVNToolsSettingsNS& p) { reboot(p)->amm("DelaySeconds", 59); }, false,
         "Reboot delay value 59 is invalid"},
        {[&](CCVNToolsSettingsNS& p) { reboot(p)->amm("DelaySeconds", 3601); }, false,
         "Reboot delay value 3601 is invalid"},
        {[&](CCVNToolsSettingsNS& p) { reboot(p)->amm("DelaySeconds", 3600); }, true, QString()},
        // 2^32 + 60 would read as 60 if narrowed to 32 bits.
        {[&](CCVNToolsSettingsNS& p) { reboot(p)->amm("DelaySeconds", Q_INT64_C(4294967356)); }, false,
         "Reboot delay value 4294967356 is invalid"},
        {[&](CCVNToolsSettingsNS& p) { reboot(p)->amm("RebootMessage", QString(256, QLatin1Char('m'))); },
         true, QString()},
        {[&](CCVNToolsSettingsNS& p) { reboot(p)->amm("RebootMessage", longMessage); }, false,
         "Invalid options: Maximum allowed length for rebootmessage is 256 characters"},
        {[&](CCVNToolsSettingsNS& p) { reboot(p)->amm("Action", QString("yes")); }, true, QString()},
        {[&](CCVNToolsSettingsNS& p) { reboot(p)->amm("Action", QString("IFNEEDED")); }, true, QString()},
        {[&](CCVNToolsSettingsNS& p) { reboot(p)->amm("Action", QString("Maybe")); }, false,
         "Reboot action value Maybe is invalid"},
        {[](CCVNToolsSettingsNS& p) { p.removeMember("RebootAllowed"); }, false,
         "Unable to find reboot allowed flag in wyn settings namespace"},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(n++);
        CLogCapture log;
        CCVNToolsSettingsNS page = recValidSettingsPage();
        c.change(page);
        EXPECT_EQ(page.isValid(), c.valid);
        if (!c.logged.isEmpty())
        {
            EXPECT_TRUE(log.has(c.logged)) << log.text().toStdString();
        }
        EXPECT_FALSE(log.has("secret"));
    }
}

TEST(RecValidation, SettingsPageWithoutRebootOptionsSkipsItsFields)
{
    CLogCapture log;
    CCVNToolsSettingsNS page = recValidSettingsPage();
    page.removeMember("RebootOptions");
    EXPECT_FALSE(page.isValid());
    EXPECT_EQ(log.count("Unable to find reboot options in wyn settings namespace"), 1);
    EXPECT_FALSE(log.has("reboot delay"));
    EXPECT_FALSE(log.has("reboot message"));
    EXPECT_FALSE(log.has("reboot action"));
}

TEST(RecValidation, ManagerTaskSettings)
{
    struct Case
    {
        const char* what;
        QList<QSharedPointer<CHIntent>> tasks;
        bool valid;
        const char* logged;
    };
    const Case cases[] = {
        {"empty list", {}, true, nullptr},
        {"complete bios task", {task("bios", "flash", true, "Running")}, true, nullptr},
        {"BIOS with empty program", {task("BIOS", "", true, "Running")}, false, "Error in ProgramName value"},
        {"storage without order",
         {task("storage", "p", false, "Idle")},
         false,
         "Error in Order value -3276890"},
        {"other type needs no program", {task("nic", "", false, "Pending")}, true, nullptr},
        {"task state case matters", {task("nic", "", false, "running")}, false, "TaskSate value running"},
        {"first task broken",
         {task("nic", "", false, "Idle", false), task("nic", "", false, "Idle")},
         false,
         "Unable to read Properties from cvnserversettings/tasksettings namespace"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CLogCapture log;
        CPNVTaskSettingsNS page;
        page.amm("TaskSettings", c.tasks, true);
        EXPECT_EQ(page.isValid(), c.valid);
        if (c.logged)
        {
            EXPECT_TRUE(log.has(c.logged)) << log.text().toStdString();
        }
    }
    CPNVTaskSettingsNS missing;
    EXPECT_FALSE(missing.isValid());
    EXPECT_TRUE(CTaskSettingsNS().isValid());
}
