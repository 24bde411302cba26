// The agent's settings records and the controller's pages kept in step by the
// installed wyn in a test host against nimo-sim, with its fault switches and
// another controller client (curl over HTTPS): a failed read changes no
// record, a change stays owed until the controller has it, re-registration
// puts the records' values back with one provider, a refused login applies
// nothing, the manager's request page may leave its flags out, a member
// invalid on both sides takes its initial value, and writes of different
// members by different parties both survive. The last test runs seeded random
// sequences of these steps against a model of what every member must hold.
#include "recordsyncstate.h"
#include "installedwyn.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

const char kState[] = "/tmp/settingssync-nimo-state";
const QString kMain = QStringLiteral("/redfish/v1/systems/1/cvnwyn");
const QString kSettings = QStringLiteral("/redfish/v1/systems/1/cvnwyn/settings");

QJsonObject parse(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

QString bare(QString path)
{
    path = path.toLower().trimmed();
    while (path.endsWith('/'))
        path.chop(1);
    return path;
}

QJsonObject fault(const char* method, const QString& path, int status, int count, int skip = 0)
{
    QJsonObject reply{
        {"Method", method}, {"Path", path}, {"Status", status}, {"Count", count}, {"Skip", skip}};
    return QJsonObject{{"RedfishReply", reply}};
}

// The one host (installedwyn.h) with HTTPS for the other controller client.
struct Host : CWynHost
{
    Host() : CWynHost(Options{kState, "/tmp/settingssync-seed"}) {}

    // seed: the seed folder (seedCopy()) that the test changed first, or empty.
    bool ready(const std::string& seed = std::string())
    {
        CNimoSim::Options o;
        o.httpsPort = 0;
        o.seed = seed;
        return install() && startSim(o);
    }
    std::string seedCopy() { return seedDir(); }
    std::string url(const QString& path) const
    {
        return "https://127.0.0.1:" + std::to_string(sim.httpsPort()) + path.toStdString();
    }
    // Another controller client: its HTTP status.
    std::string client(const char* method, const QString& path, const std::string& body = std::string())
    {
        return otherClient(method, path, body);
    }
    QStringList providers()
    {
        QStringList uris;
        for (const QJsonValue& m : resource("/redfish/v1/Providers")["Members"].toArray())
            uris << m.toObject()["@odata.id"].toString();
        return uris;
    }
    QJsonObject record(const std::string& name)
    {
        return parse(host.readFile("/etc/config/wyn/" + name + ".json"));
    }
    std::string log() { return logs(); }
    bool faults(const QJsonObject& f) { return sim.setFaults(f); }
};

int member(const QJsonObject& page, const char* name)
{
    return page[name].toInt(-1);
}
int delay(const QJsonObject& page)
{
    return page["RebootOptions"].toObject()["DelaySeconds"].toInt(-1);
}

} // namespace

// A change the controller refused stays owed through a pull whose read fails:
// the record keeps it and stays unsynced, and what another client wrote
// meanwhile is not written over; the next quiet pull delivers the change.
TEST(SettingsSync, FailedReadKeepsTheRecordAndItsMark)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);

    ASSERT_TRUE(h.faults(fault("WRITE", kSettings, 500, -1)));
    const CTestHost::Result set = h.wyn({"-set", "stageretrycount=7"});
    // The administrator hears that the controller does not have it yet.
    EXPECT_NE(
        set.out.find("The controller does not have StageRetryCount yet: the change is kept here and sent "
                     "again at the next pass"),
        std::string::npos)
        << set.describe();
    EXPECT_EQ(member(h.record("CWYNSettingsData"), "StageRetryCount"), 7);
    EXPECT_FALSE(h.record("CWYNSettingsData")[CRecordSyncState::MarkMember].toBool(true));
    ASSERT_TRUE(h.faults(QJsonObject()));
    ASSERT_EQ(h.client("PATCH", kSettings, "{\"StageRetryDelay\":900}"), "200");

    // The next settings read fails six times.
    ASSERT_TRUE(h.faults(fault("GET", kSettings, 500, 6)));
    h.wyn({"-status"});
    EXPECT_EQ(member(h.record("CWYNSettingsData"), "StageRetryCount"), 7);
    EXPECT_FALSE(h.record("CWYNSettingsData")[CRecordSyncState::MarkMember].toBool(true));
    EXPECT_EQ(member(h.resource(kSettings), "StageRetryDelay"), 900);

    ASSERT_TRUE(h.faults(QJsonObject()));
    EXPECT_EQ(h.wyn({"-status"}).exitCode, 0);
    const QJsonObject page = h.resource(kSettings);
    const QJsonObject record = h.record("CWYNSettingsData");
    EXPECT_EQ(member(page, "StageRetryCount"), 7);
    EXPECT_EQ(member(page, "StageRetryDelay"), 900);
    EXPECT_EQ(member(record, "StageRetryCount"), 7);
    EXPECT_EQ(member(record, "StageRetryDelay"), 900);
    EXPECT_TRUE(record[CRecordSyncState::MarkMember].toBool(false));
}

// A change owed while another client wrote a different member, and the list
// of owed writes damaged, empty or gone: the list is said to be unreadable
// (never read as "nothing owed"), the owed member goes conditionally on the
// page the record was last synced at, and the other client's value stays.
TEST(SettingsSync, AnUnreadableListOfOwedWritesPutsNothingBack)
{
    WYN_REQUIRE_TEST_HOST();
    const std::string list = "/etc/config/wyn/CWYNPendingWrites.json";
    struct Case
    {
        const char* name;
        std::string damage;
    };
    const Case cases[] = {
        {"garbage", "printf '{\"CWYNSettingsData\": [\"StageRe' > " + list},
        {"empty", ": > " + list},
        {"gone", "rm -f " + list},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Host h;
        ASSERT_TRUE(h.ready());
        ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
        const int retryDelay = member(h.resource(kSettings), "StageRetryDelay");
        ASSERT_NE(retryDelay, 900);

        ASSERT_TRUE(h.faults(fault("WRITE", kSettings, 500, -1)));
        h.wyn({"-set", "stageretrycount=7"});
        ASSERT_TRUE(h.faults(QJsonObject()));
        ASSERT_FALSE(h.record("CWYNSettingsData")[CRecordSyncState::MarkMember].toBool(true));
        ASSERT_NE(member(h.resource(kSettings), "StageRetryCount"), 7);
        ASSERT_EQ(h.client("PATCH", kSettings, "{\"StageRetryDelay\":900}"), "200");
        ASSERT_TRUE(h.host.shell(c.damage).ok());
        ASSERT_TRUE(h.host.shell("rm -f /var/tmp/wyn/*.log").ok());

        const CTestHost::Result r = h.wyn({"-status"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        const QJsonObject page = h.resource(kSettings);
        EXPECT_EQ(member(page, "StageRetryDelay"), 900) << "the other client's write was put back";
        EXPECT_EQ(member(page, "StageRetryCount"), 7) << "the owed member did not reach the controller";
        const QJsonObject record = h.record("CWYNSettingsData");
        EXPECT_EQ(member(record, "StageRetryDelay"), 900);
        EXPECT_EQ(member(record, "StageRetryCount"), 7);
        EXPECT_TRUE(record[CRecordSyncState::MarkMember].toBool(false));
        // A warning (its message wrapped over the next lines) that names the list.
        const QStringList lines = QString::fromStdString(h.log()).split('\n');
        bool warned = false;
        for (int i = 0; i < lines.size() && !warned; ++i)
        {
            if (!lines[i].startsWith("[WARN]"))
                continue;
            const QString message = lines.mid(i, 3).join(QString()).section(" :: ", 3);
            warned = withoutBlanks(message.toStdString())
                         .find("Thelistofsettingsnotyetonthecontroller" + list + "cannotberead") !=
                     std::string::npos;
        }
        EXPECT_TRUE(warned) << h.log();
    }
}

// A -set whose pull failed sends the changed member only, conditional on the
// page it was based on: the controller refuses it (412) because another
// client wrote the page since, the agent reads it again and repeats, and both
// writes survive.
TEST(SettingsSync, ChangedMembersGoConditionallyAndOtherClientsWritesSurvive)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    ASSERT_EQ(h.client("PATCH", kSettings,
                       "{\"RebootOptions\":{\"Action\":\"IfNeeded\",\"DelaySeconds\":300,\"RebootMessage\":"
                       "\"Rebooting this server\"}}"),
              "200");

    const int before = h.sim.redfishRequests().size();
    // Every settings read of the command fails (the pull's and the one after
    // the manager's page), so the record's ETag is the one before the client's write.
    ASSERT_TRUE(h.faults(fault("GET", kSettings, 500, 2 * 3)));
    const CTestHost::Result set = h.wyn({"-set", "stageretrycount=9"});
    EXPECT_EQ(set.exitCode, 0) << set.describe();
    EXPECT_EQ(set.out.find("is kept here and sent again"), std::string::npos) << set.describe();
    ASSERT_TRUE(h.faults(QJsonObject()));
    QStringList patches;
    for (const QString& line : h.sim.redfishRequests().mid(before))
    {
        if (line.startsWith("PATCH ") && bare(line.section(' ', 1, 1)) == bare(kSettings))
            patches << line.section(' ', 2, 2);
    }
    EXPECT_EQ(patches, QStringList({"412", "200"}))
        << h.sim.redfishRequests().mid(before).join("\n").toStdString();
    QJsonObject page = h.resource(kSettings);
    EXPECT_EQ(member(page, "StageRetryCount"), 9);
    EXPECT_EQ(delay(page), 300);

    EXPECT_EQ(h.wyn({"-status"}).exitCode, 0);
    const QJsonObject record = h.record("CWYNSettingsData");
    EXPECT_EQ(member(record, "StageRetryCount"), 9);
    EXPECT_EQ(delay(record), 300);
    EXPECT_TRUE(record[CRecordSyncState::MarkMember].toBool(false));
}

// The controller loses the agent's pages, or one of them: the registration
// puts back the administrator's staging folder, not the initial one, and the
// controller holds exactly one provider of the agent; -deregister removes
// every provider and page of the agent.
TEST(SettingsSync, ReRegistrationKeepsTheRecordsValuesWithOneProvider)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    CTestHost::Result r = h.wyn({"-set", "stagingdirectory=/var/tmp/wyncustom"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    ASSERT_EQ(h.resource(kMain)["StagingDirectory"].toString(), "/var/tmp/wyncustom");
    QStringList providers = h.providers();
    ASSERT_EQ(providers.size(), 1);

    // All pages lost with the provider.
    ASSERT_EQ(h.client("DELETE", providers.first()), "200");
    ASSERT_TRUE(h.resource(kMain).isEmpty());
    EXPECT_EQ(h.wyn({"-status"}).exitCode, 0);
    EXPECT_EQ(h.resource(kMain)["StagingDirectory"].toString(), "/var/tmp/wyncustom");
    EXPECT_EQ(h.record("CWYNData")["StagingDirectory"].toString(), "/var/tmp/wyncustom");
    EXPECT_EQ(h.providers().size(), 1);

    // One page lost while the provider stays.
    ASSERT_EQ(h.client("DELETE", kSettings), "200");
    r = h.wyn({"-set", "stageretrycount=3"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(member(h.resource(kSettings), "StageRetryCount"), 3);
    EXPECT_EQ(h.resource(kMain)["StagingDirectory"].toString(), "/var/tmp/wyncustom");
    EXPECT_EQ(h.providers().size(), 1) << h.providers().join(" ").toStdString();

    // A second provider of the agent (left by an earlier version) goes with -deregister.
    ASSERT_EQ(h.client("POST", "/redfish/v1/Providers", "{\"Name\":\"WYN\"}").substr(0, 1), "2");
    ASSERT_EQ(h.providers().size(), 2);
    h.wyn({"-deregister"});
    EXPECT_TRUE(h.providers().isEmpty()) << h.providers().join(" ").toStdString();
    EXPECT_TRUE(h.resource(kSettings).isEmpty());
    EXPECT_TRUE(h.resource(kMain).isEmpty());
}

// A registration whose settings page cannot be made is rolled back; when the
// rollback cannot even list the providers, the log never says the provider
// was removed, and it is still there.
TEST(SettingsSync, RollbackWithAFailedProviderSearchIsNoSuccess)
{
    WYN_REQUIRE_TEST_HOST();
    // A first host shows how many requests come before the settings page's PUT.
    int before = -1;
    {
        Host h;
        ASSERT_TRUE(h.ready());
        ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
        int index = 0;
        for (const QString& line : h.sim.redfishRequests())
        {
            const QString path = bare(line.section(' ', 1, 1));
            if (!path.startsWith("/redfish/v1"))
                continue;
            if (line.startsWith("PUT ") && path == bare(kSettings))
            {
                before = index;
                break;
            }
            ++index;
        }
        ASSERT_GT(before, 0) << h.sim.redfishRequests().join("\n").toStdString();
    }
    // From that PUT on the controller fails every request: the page, then the
    // rollback's provider search.
    Host h;
    ASSERT_TRUE(h.ready());
    // Three tries of the PUT, three of the search; the rest is answered.
    ASSERT_TRUE(h.faults(fault("", "/redfish/v1", 500, 2 * 3, before)));
    h.wyn({"-status"});
    const std::string log = h.log();
    EXPECT_NE(withoutBlanks(log).find("tryingtoderegisterWYNprovider"), std::string::npos) << log;
    EXPECT_EQ(log.find("WYN provider deregistered successfully"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to deregister the external provider WYN"), std::string::npos) << log;
    ASSERT_TRUE(h.faults(QJsonObject()));
    EXPECT_EQ(h.providers().size(), 1);
}

// The manager's request page without "EnableNimoQueuedUpdates" and
// "BaselineUri" reads as no queued updates and no baseline (mode 84); a queue
// that cannot be read is mode 1.
TEST(SettingsSync, ManagerPageWithoutFlagsAndAnUnreadableQueue)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    const std::string seed = h.seedCopy();
    ASSERT_FALSE(seed.empty());
    const std::string page = seed + "/redfish/v1/Systems/1/cvnserversettings/firmwaredriverbaselinesettings";
    ASSERT_TRUE(h.host.makeDir(page));
    ASSERT_TRUE(h.host.writeFile(
        page + "/index.json", "{\"InstallState\":{\"State\":\"Pending\",\"MessageID\":\"None\","
                              "\"AdditionalMessageIDs\":[]},\"InstallType\":\"FirmwareAndSoftware\","
                              "\"ForceInstall\":false,\"WaitTimeInSeconds\":0,\"AdditionalMessageIDs\":[]}"));
    ASSERT_TRUE(h.ready(seed));
    CTestHost::Result r = h.wyn({"-status"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.out.find("is missing while reading from Nimo"), std::string::npos) << r.describe();
    EXPECT_NE(withoutBlanks(h.log()).find("Modeofupdateisdetectedas84."), std::string::npos);

    ASSERT_TRUE(h.host.shell("rm -f /var/tmp/wyn/*.log").ok());
    ASSERT_TRUE(h.faults(fault("GET", "/redfish/v1/UpdateService/UpdateTaskQueue", 500, -1)));
    h.wyn({"-status"});
    EXPECT_NE(withoutBlanks(h.log()).find("Modeofupdateisdetectedas1."), std::string::npos) << h.log();
}

// A -set whose controller login is refused applies nothing: neither the
// record, nor the settings backup, nor (through the next command) the
// controller gets the value.
TEST(SettingsSync, RefusedLoginAppliesNothing)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    // A controller in a higher security state: every command needs the login.
    const std::string seed = h.seedCopy();
    ASSERT_FALSE(seed.empty());
    ASSERT_TRUE(h.setSecurityState(4));
    ASSERT_TRUE(h.ready(seed));
    const std::vector<std::string> login = {"nimousername=admin", "nimopassword=nimo-admin-pass"};
    CTestHost::Result r = h.wyn({"-set", "pollingintervalinminutes=30", login[0], login[1]});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    ASSERT_EQ(member(h.resource(kMain), "PollingIntervalInMinutes"), 30);

    r = h.wyn({"-set", "pollingintervalinminutes=17", "nimousername=admin", "nimopassword=wrong"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_EQ(member(h.record("CWYNData"), "PollingIntervalInMinutes"), 30);
    EXPECT_EQ(h.host.readFile("/etc/config/wyn/backup_cfg.dat").find("[<POLLINGINTERVALINMINUTES>]\n17\n"),
              std::string::npos);
    // The next command (with the stored login) has nothing of it to push.
    r = h.wyn({"-status"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(member(h.resource(kMain), "PollingIntervalInMinutes"), 30);
    EXPECT_EQ(member(h.record("CWYNData"), "PollingIntervalInMinutes"), 30);
}

// A baseline with user information on both the controller's page and the
// local record (a record an older version wrote): the member takes its
// initial value with a warning that names it, masked, and writes go on.
TEST(SettingsSync, MemberInvalidOnBothSidesTakesItsInitialValue)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    const QString uri = QStringLiteral("https://admin:pw@h/b.img");
    ASSERT_EQ(h.client("PATCH", kSettings, "{\"UriBaseline\":\"" + uri.toStdString() + "\"}"), "200");
    QJsonObject record = h.record("CWYNSettingsData");
    record["UriBaseline"] = uri;
    ASSERT_TRUE(h.host.writeFile("/etc/config/wyn/CWYNSettingsData.json",
                                 QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString()));

    const CTestHost::Result r = h.wyn({"-set", "stageretrycount=4"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(member(h.resource(kSettings), "StageRetryCount"), 4);
    const std::string log = withoutBlanks(h.log());
    EXPECT_NE(log.find("initialvaluesareusedfor:UriBaseline"), std::string::npos) << h.log();
    EXPECT_EQ(h.log().find("admin:pw"), std::string::npos);
    EXPECT_EQ(h.log().find("Unable to perform set string in ZRV for Settings"), std::string::npos);
}

namespace
{

// A member's value on a page or record by its path ("RebootOptions/Action"),
// in one plain form: truth values and numbers as text, text in lower case
// (the agent keeps the mode as it was given, the controller as it was sent).
std::string plainAt(const QJsonObject& holder, const std::string& path)
{
    QJsonValue v = holder;
    for (const QString& part : QString::fromStdString(path).split('/'))
        v = v.toObject().value(part);
    if (v.isBool())
        return v.toBool() ? "true" : "false";
    if (v.isDouble())
        return QString::number(v.toDouble()).toStdString();
    if (v.isUndefined())
        return "<absent>";
    return v.toString().toLower().toStdString();
}

struct Setting
{
    const char* argument; // for -set, name=value
    bool settings;        // on the settings page (else the main page)
    const char* member;   // path of the member on the page and in the record
    const char* held;     // what the member holds after it (plainAt's form)
    const char* exported; // the export file's entry, "[<NAME>]\nvalue\n" in lower case; null: none
};

// Every setting the help lists, each to a value other than the seed's (the
// queued updates off first, so that the baseline may be set).
const Setting kSettingsTable[] = {
    {"pollingintervalinminutes=37", false, "PollingIntervalInMinutes", "37",
     "[<pollingintervalinminutes>]\n37\n"},
    {"mode=AutoStage", false, "Mode", "autostage", "[<mode>]\nautostage\n"},
    {"stagingdirectory=/var/tmp/otherstaging", false, "StagingDirectory", "/var/tmp/otherstaging",
     "[<stagingdirectory>]\n/var/tmp/otherstaging\n"},
    {"force=DOWNGRADE", true, "InstallationOptions/Downgrade", "true", "[<force>]\ndowngrade\n"},
    {"ignorewarnings=true", true, "IgnoreWarnings", "true", "[<ignorewarnings>]\ntrue\n"},
    {"optionalcomponents=SNMP", true, "OptionalComponents/SNMP", "true", "[<optionalcomponents>]\nsnmp\n"},
    {"action=Always", true, "RebootOptions/Action", "always", "[<action>]\nalways\n"},
    {"rebootmessage=Goodbye", true, "RebootOptions/RebootMessage", "goodbye", "[<rebootmessage>]\ngoodbye\n"},
    {"rebootdelay=900", true, "RebootOptions/DelaySeconds", "900", "[<rebootdelay>]\n900\n"},
    {"savelogs=false", true, "SaveLogs", "false", "[<savelogs>]\nfalse\n"},
    {"stageretrycount=7", true, "StageRetryCount", "7", "[<stageretrycount>]\n7\n"},
    {"tpmbypassflag=false", true, "TpmByPassFlag", "false", "[<tpmbypassflag>]\nfalse\n"},
    {"rebootallowed=true", true, "RebootAllowed", "true", "[<rebootallowed>]\ntrue\n"},
    {"enablenimoqueuedupdates=false", true, "EnableNimoQueuedUpdates", "false",
     "[<enablenimoqueuedupdates>]\nfalse\n"},
    // An administrator's export leaves the baseline out (it is written for a self-update only).
    {"baselineuri=https://repo.example/base.iso", true, "UriBaseline", "https://repo.example/base.iso",
     nullptr},
};

} // namespace

// Every setting the help lists, set by a -set of its own, holds after the
// next -status, after a service pass and in the next export: in the record,
// on the controller's page and in the file. One road each: plain; another
// client writing a different member of the same page after the agent's last
// read of it (the -set's reads fail, so it works from the older record and
// meets 412: only its own member may go); and a 412 on the -set's first
// write. Before: the record never took IgnoreWarnings=true (a page copy
// leaves it to the record), so the next -status sent false back.
enum class SetRoad
{
    Plain,
    ClientBeside,
    RefusedFirstWrite
};

class SettingsSyncTable : public testing::TestWithParam<SetRoad>
{
};

TEST_P(SettingsSyncTable, EverySettingHoldsAfterStatusPassAndExport)
{
    WYN_REQUIRE_TEST_HOST();
    const SetRoad road = GetParam();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_TRUE(h.host.makeDir("/var/tmp/otherstaging", 0755));
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    // What every member must hold: the -set's members and the client's.
    std::map<std::pair<bool, std::string>, std::string> expected;
    int clientValue = 100;
    for (const Setting& s : kSettingsTable)
    {
        SCOPED_TRACE(s.argument);
        const QString page = s.settings ? kSettings : kMain;
        CTestHost::Result r;
        if (road == SetRoad::ClientBeside)
        {
            // A member of the same page that the -set does not change,
            // written by the client after the agent's last read of the
            // page: the -set's reads of the page fail, so it works from
            // the record as before the client's write and meets 412.
            std::string member = "StageRetryDelay";
            std::string value = std::to_string(++clientValue);
            std::string body = "{\"StageRetryDelay\":" + value + "}";
            if (!s.settings)
            {
                const bool mode = std::string(s.member) != "Mode";
                member = mode ? "Mode" : "PollingIntervalInMinutes";
                value = mode ? (clientValue % 2 ? "autodeploy" : "ondemand") : std::to_string(clientValue);
                body = mode ? "{\"Mode\":\"" + value + "\"}" : "{\"PollingIntervalInMinutes\":" + value + "}";
            }
            ASSERT_EQ(h.client("PATCH", page, body), "200");
            expected[{s.settings, member}] = value;
            // Both reads of the pull, three tries each (the main page's
            // path holds the settings page's too).
            ASSERT_TRUE(h.faults(fault("GET", page, 500, s.settings ? 2 * 3 : 4 * 3)));
            r = h.wyn({"-set", s.argument});
            ASSERT_TRUE(h.faults(QJsonObject()));
        }
        else
        {
            if (road == SetRoad::RefusedFirstWrite)
            {
                ASSERT_TRUE(h.faults(fault("PATCH", page, 412, 1)));
            }
            r = h.wyn({"-set", s.argument});
            ASSERT_TRUE(h.faults(QJsonObject()));
        }
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        expected[{s.settings, s.member}] = s.held;
        if (road != SetRoad::ClientBeside)
        {
            EXPECT_EQ(plainAt(h.resource(page), s.member), s.held) << "the controller after the -set";
        }
    }

    auto check = [&](const char* when)
    {
        SCOPED_TRACE(when);
        const QJsonObject pages[] = {h.resource(kMain), h.resource(kSettings)};
        const QJsonObject records[] = {h.record("CWYNData"), h.record("CWYNSettingsData")};
        for (const auto& e : expected)
        {
            EXPECT_EQ(plainAt(pages[e.first.first], e.first.second), e.second) << "page " << e.first.second;
            EXPECT_EQ(plainAt(records[e.first.first], e.first.second), e.second)
                << "record " << e.first.second;
        }
        EXPECT_TRUE(records[0][CRecordSyncState::MarkMember].toBool(false));
        EXPECT_TRUE(records[1][CRecordSyncState::MarkMember].toBool(false));
    };
    const CTestHost::Result status = h.wyn({"-status"});
    EXPECT_EQ(status.exitCode, 0) << status.describe();
    check("after -status");

    // A mode change may have started the service: the pass is a fresh one's first.
    h.wyn({"-stop"});
    ASSERT_TRUE(h.host.shell("rm -f /var/tmp/wyn/*.log").ok());
    const int service = h.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    EXPECT_TRUE(h.waitForLog("PollingIntervalInMinutes=", 1, 180000)) << h.log();
    EXPECT_TRUE(h.stopWyn(service));
    check("after a service pass");

    ASSERT_TRUE(h.host.makeDir("/var/tmp/cfg", 0700));
    const CTestHost::Result exported = h.wyn({"-exportconfig", "/var/tmp/cfg/settings.dat"});
    EXPECT_EQ(exported.exitCode, 0) << exported.describe();
    check("after the export");
    const std::string file =
        QString::fromStdString(h.host.readFile("/var/tmp/cfg/settings.dat")).toLower().toStdString();
    for (const Setting& s : kSettingsTable)
    {
        // Entries of values another client wrote over since are the client's.
        if (s.exported && expected[{s.settings, s.member}] == s.held)
        {
            EXPECT_NE(file.find(s.exported), std::string::npos) << s.exported << " in\n" << file;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, SettingsSyncTable,
                         testing::Values(SetRoad::Plain, SetRoad::ClientBeside, SetRoad::RefusedFirstWrite),
                         [](const testing::TestParamInfo<SetRoad>& info)
                         {
                             return info.param == SetRoad::Plain          ? std::string("Plain")
                                    : info.param == SetRoad::ClientBeside ? std::string("ClientBeside")
                                                                          : std::string("RefusedFirstWrite");
                         });

namespace
{

// A -set killed at its Nth renameat (the atomic writer's last step), by strace's fault injection.
void setKilledAt(Host& h, int n, const std::string& argument)
{
    h.host.shell("strace -f -qq -o /dev/null -e trace=renameat -e inject=renameat:signal=KILL:when=" +
                 std::to_string(n) + " /opt/wyn/bin/wyn -set " + argument + " >/dev/null 2>&1");
}

// How many renames a whole -set makes after a first pull, in a host of its own.
int renamesOfSet(const std::string& argument)
{
    Host h;
    if (!h.ready() || h.wyn({"-status"}).exitCode != 0)
        return 0;
    const CTestHost::Result r =
        h.host.shell("strace -f -qq -e trace=renameat -o /tmp/renames /opt/wyn/bin/wyn -set " + argument +
                     " >/dev/null 2>&1; grep -c 'renameat(' /tmp/renames");
    return std::atoi(r.out.c_str());
}

} // namespace

// A -set killed at each of its record writes (strace's fault injection at
// the Nth renameat, the atomic writer's last step), then another client's write of the same member and a
// pull: the page ends with the client's later acknowledged value, never the
// value from before the -set and never the -set's own over the client's;
// the record follows the page and nothing stays owed.
TEST(SettingsSync, SetKilledAtEachRecordWriteNeverPutsAnOlderValueBack)
{
    WYN_REQUIRE_TEST_HOST();
    const int renames = renamesOfSet("stageretrycount=7");
    ASSERT_GT(renames, 2);
    for (int n = 1; n <= renames; ++n)
    {
        SCOPED_TRACE("killed at rename " + std::to_string(n) + " of " + std::to_string(renames));
        Host h;
        ASSERT_TRUE(h.ready());
        ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
        ASSERT_EQ(member(h.resource(kSettings), "StageRetryCount"), 2);
        setKilledAt(h, n, "stageretrycount=7");
        ASSERT_EQ(h.client("PATCH", kSettings, "{\"StageRetryCount\":5}"), "200");
        h.wyn({"-status"});
        const CTestHost::Result r = h.wyn({"-status"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        const QJsonObject page = h.resource(kSettings);
        const QJsonObject record = h.record("CWYNSettingsData");
        EXPECT_EQ(member(page, "StageRetryCount"), 5) << h.log();
        EXPECT_EQ(member(record, "StageRetryCount"), 5);
        EXPECT_TRUE(record[CRecordSyncState::MarkMember].toBool(false))
            << h.host.readFile("/etc/config/wyn/CWYNPendingWrites.json");
    }
}

namespace
{

// Every field of every record the controller's health log holds, joined.
std::string healthLogText(Host& h)
{
    std::string text;
    for (const QJsonValue& r : h.sim.dump()["HealthLog"].toObject()["Records"].toArray())
    {
        const QJsonObject fields = r.toObject()["Fields"].toObject();
        for (auto it = fields.begin(); it != fields.end(); ++it)
            text += it.value().toString().toStdString() + '\n';
    }
    return text;
}

std::string textAt(const QJsonObject& page, const char* object, const char* field)
{
    return page[object].toObject()[field].toString().toStdString();
}

} // namespace

// A -set on a record folder that is full (a 1 MB tmpfs filled): the change
// cannot be kept here, so the command says so and exits 1; "kept here" is
// never said, nothing is owed, and nothing of it reaches the controller
// later. Before: "kept here", exit 0, and no record held the value.
TEST(SettingsSync, ASetOnAFullRecordFolderSaysItKeptNothing)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    ASSERT_NE(member(h.resource(kMain), "PollingIntervalInMinutes"), 62);
    ASSERT_TRUE(h.host
                    .shell("cp -a /etc/config/wyn /tmp/wynrecords && mount -t tmpfs -o size=1m tmpfs "
                           "/etc/config/wyn && cp -a /tmp/wynrecords/. /etc/config/wyn/ && "
                           "(dd if=/dev/zero of=/etc/config/wyn/filler bs=4k >/dev/null 2>&1; true)")
                    .ok());
    const CTestHost::Result set = h.wyn({"-set", "pollingintervalinminutes=62"});
    EXPECT_EQ(set.exitCode, 1) << set.describe();
    EXPECT_EQ(set.out.find("kept here and sent again"), std::string::npos) << set.describe();
    EXPECT_NE(set.out.find("The change could not be kept here"), std::string::npos) << set.describe();
    EXPECT_NE(member(h.record("CWYNData"), "PollingIntervalInMinutes"), 62);
    EXPECT_EQ(h.host.readFile("/etc/config/wyn/CWYNPendingWrites.json").find("62"), std::string::npos);

    // Room again: nothing of the refused change is sent later.
    ASSERT_TRUE(h.host.shell("rm -f /etc/config/wyn/filler").ok());
    EXPECT_EQ(h.wyn({"-status"}).exitCode, 0);
    EXPECT_NE(member(h.resource(kMain), "PollingIntervalInMinutes"), 62);
    EXPECT_EQ(member(h.resource(kMain), "PollingIntervalInMinutes"),
              member(h.record("CWYNData"), "PollingIntervalInMinutes"));
}

// A change said to be "kept here and sent again" that another client's later
// write of the same member overrides before the next pull: the giving way is
// said on the next command's console (once), in the run log and in the
// health log, naming the member, both values and who kept which. Before: a
// WARN in the run log only.
TEST(SettingsSync, AChangeKeptHereThatGivesWayIsSaidWhereThePromiseWasMade)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    ASSERT_TRUE(h.faults(fault("WRITE", kSettings, 500, -1)));
    const CTestHost::Result set = h.wyn({"-set", "stageretrycount=7"});
    ASSERT_NE(set.out.find("The controller does not have StageRetryCount yet"), std::string::npos)
        << set.describe();
    ASSERT_TRUE(h.faults(QJsonObject()));
    ASSERT_EQ(h.client("PATCH", kSettings, "{\"StageRetryCount\":5}"), "200");

    const CTestHost::Result status = h.wyn({"-status"});
    EXPECT_EQ(status.exitCode, 0) << status.describe();
    const std::string said =
        "StageRetryCount: the change to 7 that was kept here to be sent again gave way to 5, which another "
        "controller client wrote since; 5 is kept on the controller and here";
    EXPECT_NE(withoutBlanks(status.out).find(withoutBlanks(said)), std::string::npos) << status.describe();
    EXPECT_NE(withoutBlanks(h.log()).find(withoutBlanks(said)), std::string::npos) << h.log();
    EXPECT_NE(healthLogText(h).find(said), std::string::npos) << healthLogText(h);
    EXPECT_EQ(member(h.resource(kSettings), "StageRetryCount"), 5);
    EXPECT_EQ(member(h.record("CWYNSettingsData"), "StageRetryCount"), 5);
    // Said once.
    const CTestHost::Result again = h.wyn({"-status"});
    EXPECT_EQ(again.out.find("gave way"), std::string::npos) << again.describe();

    // Met by the service: its run log and the health log at once, the next command's console.
    ASSERT_TRUE(h.faults(fault("WRITE", kSettings, 500, -1)));
    ASSERT_NE(h.wyn({"-set", "stageretrycount=8"}).out.find("kept here"), std::string::npos);
    ASSERT_TRUE(h.faults(QJsonObject()));
    ASSERT_EQ(h.client("PATCH", kSettings, "{\"StageRetryCount\":3}"), "200");
    ASSERT_TRUE(h.host.shell("rm -f /var/tmp/wyn/*.log").ok());
    const int service = h.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    EXPECT_TRUE(h.waitForLog("gave way", 1, 180000)) << h.log();
    EXPECT_TRUE(h.stopWyn(service));
    const std::string byService =
        "StageRetryCount: the change to 8 that was kept here to be sent again gave way to 3";
    EXPECT_NE(healthLogText(h).find(byService), std::string::npos) << healthLogText(h);
    const CTestHost::Result next = h.wyn({"-status"});
    EXPECT_NE(withoutBlanks(next.out).find(withoutBlanks(byService)), std::string::npos) << next.describe();
}

// The fields of RebootOptions are settings of their own: another client's
// RebootMessage survives a -set of the reboot delay that meets a 412 (only
// DelaySeconds goes again), and an owed DelaySeconds survives another
// client's RebootMessage. Before: the whole object went again and undid the
// client's message; the owed delay gave way to the message.
TEST(SettingsSync, RebootOptionsFieldsOfTwoWritersBothStand)
{
    WYN_REQUIRE_TEST_HOST();
    {
        SCOPED_TRACE("a 412 between");
        Host h;
        ASSERT_TRUE(h.ready());
        ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
        ASSERT_EQ(
            h.client("PATCH", kSettings, "{\"RebootOptions\":{\"RebootMessage\":\"From the other client\"}}"),
            "200");
        // Every settings read of the command fails: it works from the older record and meets 412.
        ASSERT_TRUE(h.faults(fault("GET", kSettings, 500, 2 * 3)));
        const CTestHost::Result set = h.wyn({"-set", "rebootdelay=120"});
        EXPECT_EQ(set.exitCode, 0) << set.describe();
        ASSERT_TRUE(h.faults(QJsonObject()));
        QJsonObject page = h.resource(kSettings);
        EXPECT_EQ(delay(page), 120);
        EXPECT_EQ(textAt(page, "RebootOptions", "RebootMessage"), "From the other client");
        EXPECT_EQ(h.wyn({"-status"}).exitCode, 0);
        const QJsonObject record = h.record("CWYNSettingsData");
        EXPECT_EQ(delay(record), 120);
        EXPECT_EQ(textAt(record, "RebootOptions", "RebootMessage"), "From the other client");
    }
    {
        SCOPED_TRACE("an owed field");
        Host h;
        ASSERT_TRUE(h.ready());
        ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
        ASSERT_TRUE(h.faults(fault("WRITE", kSettings, 500, -1)));
        const CTestHost::Result set = h.wyn({"-set", "rebootdelay=120"});
        ASSERT_NE(set.out.find("kept here"), std::string::npos) << set.describe();
        ASSERT_TRUE(h.faults(QJsonObject()));
        ASSERT_EQ(
            h.client("PATCH", kSettings, "{\"RebootOptions\":{\"RebootMessage\":\"From the other client\"}}"),
            "200");
        const CTestHost::Result status = h.wyn({"-status"});
        EXPECT_EQ(status.exitCode, 0) << status.describe();
        EXPECT_EQ(status.out.find("gave way"), std::string::npos) << status.describe();
        const QJsonObject page = h.resource(kSettings);
        const QJsonObject record = h.record("CWYNSettingsData");
        EXPECT_EQ(delay(page), 120);
        EXPECT_EQ(textAt(page, "RebootOptions", "RebootMessage"), "From the other client");
        EXPECT_EQ(delay(record), 120);
        EXPECT_EQ(textAt(record, "RebootOptions", "RebootMessage"), "From the other client");
        EXPECT_TRUE(record[CRecordSyncState::MarkMember].toBool(false));
    }
}

// "The same value" follows the member's type: a text member written as
// another spelling of a number or a truth value is a new value, stored and
// sent; a truth value is the same however the controller spells it.
// Before: "Set RebootMessage: 7.0", exit 0, and nothing stored or sent.
TEST(SettingsSync, AValueWrittenAsAnotherFormIsWrittenWhereItsTypeSaysSo)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    struct Case
    {
        const char* first;
        const char* second;
    };
    const Case cases[] = {{"7", "7.0"}, {"true", "TRUE"}, {"1000", "1e3"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        ASSERT_EQ(h.wyn({"-set", std::string("rebootmessage=") + c.first}).exitCode, 0);
        ASSERT_EQ(textAt(h.resource(kSettings), "RebootOptions", "RebootMessage"), c.first);
        const CTestHost::Result r = h.wyn({"-set", std::string("rebootmessage=") + c.second});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_EQ(textAt(h.resource(kSettings), "RebootOptions", "RebootMessage"), c.second);
        EXPECT_EQ(textAt(h.record("CWYNSettingsData"), "RebootOptions", "RebootMessage"), c.second);
    }
    // A truth member the controller spells as text is the same value: the
    // pull stores the page and nothing is owed.
    ASSERT_EQ(h.client("PATCH", kSettings, "{\"SaveLogs\":\"False\"}"), "200");
    EXPECT_EQ(h.wyn({"-status"}).exitCode, 0);
    EXPECT_FALSE(h.record("CWYNSettingsData")["SaveLogs"].toBool(true));
    EXPECT_TRUE(h.record("CWYNSettingsData")[CRecordSyncState::MarkMember].toBool(false));
}

// IgnoreWarnings is the agent's own (the record keeps it over a page copied
// in): another client's write of it is put back at the next pull, a -set of
// the value the record holds is sent when the page holds another (as is a
// StagingDirectory whose refused value the page repair kept locally), and a
// -set ignorewarnings=true killed at any of its record writes leaves page
// and record agreeing. Before: the page kept the client's value for good,
// the -set sent nothing, and kills at renames 8-10 left the page true and the
// record false.
TEST(SettingsSync, TheAgentsOwnMembersEndOnThePageAsTheRecordHoldsThem)
{
    WYN_REQUIRE_TEST_HOST();
    {
        SCOPED_TRACE("another client's write, then -set of the local value");
        Host h;
        ASSERT_TRUE(h.ready());
        ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
        ASSERT_FALSE(h.record("CWYNSettingsData")["IgnoreWarnings"].toBool(true));
        ASSERT_EQ(h.client("PATCH", kSettings, "{\"IgnoreWarnings\":true}"), "200");
        EXPECT_EQ(h.wyn({"-status"}).exitCode, 0);
        EXPECT_FALSE(h.resource(kSettings)["IgnoreWarnings"].toBool(true));
        EXPECT_FALSE(h.record("CWYNSettingsData")["IgnoreWarnings"].toBool(true));

        ASSERT_EQ(h.client("PATCH", kSettings, "{\"IgnoreWarnings\":true}"), "200");
        const CTestHost::Result set = h.wyn({"-set", "ignorewarnings=false"});
        EXPECT_EQ(set.exitCode, 0) << set.describe();
        EXPECT_FALSE(h.resource(kSettings)["IgnoreWarnings"].toBool(true));
        EXPECT_FALSE(h.record("CWYNSettingsData")["IgnoreWarnings"].toBool(true));
    }
    {
        SCOPED_TRACE("a refused StagingDirectory, then -set of the local value");
        Host h;
        ASSERT_TRUE(h.ready());
        ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
        const QString local = h.record("CWYNData")["StagingDirectory"].toString();
        ASSERT_EQ(h.client("PATCH", kMain, "{\"StagingDirectory\":\"/etc/otherstage\"}"), "200");
        const CTestHost::Result set = h.wyn({"-set", "stagingdirectory=" + local.toStdString()});
        EXPECT_EQ(set.exitCode, 0) << set.describe();
        EXPECT_EQ(h.resource(kMain)["StagingDirectory"].toString(), local);
        EXPECT_EQ(h.record("CWYNData")["StagingDirectory"].toString(), local);
    }
    const int renames = renamesOfSet("ignorewarnings=true");
    ASSERT_GT(renames, 2);
    for (int n = 1; n <= renames; ++n)
    {
        SCOPED_TRACE("killed at rename " + std::to_string(n) + " of " + std::to_string(renames));
        Host h;
        ASSERT_TRUE(h.ready());
        ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
        setKilledAt(h, n, "ignorewarnings=true");
        h.wyn({"-status"});
        const CTestHost::Result r = h.wyn({"-status"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        const QJsonObject record = h.record("CWYNSettingsData");
        EXPECT_EQ(h.resource(kSettings)["IgnoreWarnings"].toBool(), record["IgnoreWarnings"].toBool())
            << h.log();
        EXPECT_TRUE(record[CRecordSyncState::MarkMember].toBool(false))
            << h.host.readFile("/etc/config/wyn/CWYNPendingWrites.json");
    }
}

// A controller that refuses (400) every PATCH of the settings page: the
// -set says the refusal and exits 1, the refused value is not owed, and the
// next -status stores the rest of the page (another client's write) as
// always. Before: the -set said "kept here", exit 0, and no later -status
// stored anything of the page.
TEST(SettingsSync, ARefusedValueIsSaidAndTheRestOfThePageStillComesIn)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    const int count = member(h.resource(kSettings), "StageRetryCount");
    ASSERT_TRUE(h.faults(fault("PATCH", kSettings, 400, -1)));
    const CTestHost::Result set = h.wyn({"-set", "stageretrycount=7"});
    EXPECT_EQ(set.exitCode, 1) << set.describe();
    EXPECT_EQ(set.out.find("kept here"), std::string::npos) << set.describe();
    EXPECT_NE(set.out.find("The controller refused StageRetryCount 7"), std::string::npos) << set.describe();
    EXPECT_NE(h.log().find("The controller refused StageRetryCount 7"), std::string::npos);
    EXPECT_NE(healthLogText(h).find("The controller refused StageRetryCount 7"), std::string::npos);

    ASSERT_TRUE(h.faults(QJsonObject()));
    ASSERT_EQ(h.client("PATCH", kSettings, "{\"StageRetryDelay\":900}"), "200");
    ASSERT_TRUE(h.faults(fault("PATCH", kSettings, 400, -1)));
    const CTestHost::Result status = h.wyn({"-status"});
    EXPECT_EQ(status.exitCode, 0) << status.describe();
    const QJsonObject record = h.record("CWYNSettingsData");
    EXPECT_EQ(member(record, "StageRetryDelay"), 900);
    EXPECT_EQ(member(record, "StageRetryCount"), count);
    EXPECT_EQ(member(h.resource(kSettings), "StageRetryCount"), count);
    EXPECT_TRUE(record[CRecordSyncState::MarkMember].toBool(false));
}

// -deregister takes the sync's bookkeeping with the records: a change owed
// from before is not sent by the next registration, which starts from the
// initial values. Before: the next registration PUT 5, then PATCHed 7.
TEST(SettingsSync, DeregisterTakesTheOwedChangesWithTheRecords)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    const int initial = member(h.resource(kMain), "PollingIntervalInMinutes");
    ASSERT_NE(initial, 7);
    ASSERT_TRUE(h.faults(fault("WRITE", kMain, 500, -1)));
    const CTestHost::Result set = h.wyn({"-set", "pollingintervalinminutes=7"});
    ASSERT_NE(set.out.find("kept here"), std::string::npos) << set.describe();
    ASSERT_TRUE(h.faults(QJsonObject()));
    const CTestHost::Result gone = h.wyn({"-deregister"});
    ASSERT_EQ(gone.exitCode, 0) << gone.describe();
    bool there = true;
    h.host.readFile("/etc/config/wyn/CWYNPendingWrites.json", &there);
    EXPECT_FALSE(there);
    h.host.readFile("/etc/config/wyn/CWYNSyncedValues.json", &there);
    EXPECT_FALSE(there);

    const CTestHost::Result status = h.wyn({"-status"});
    EXPECT_EQ(status.exitCode, 0) << status.describe();
    EXPECT_EQ(member(h.resource(kMain), "PollingIntervalInMinutes"), initial);
    EXPECT_EQ(member(h.record("CWYNData"), "PollingIntervalInMinutes"), initial);
}

// A re-registration whose stored staging folder is now 0777 keeps the
// administrator's folder (registration writes no setting it was not asked
// to) and says that the folder cannot be used until it is mended. Before: the
// default folder replaced it with "Registration successful" alone.
TEST(SettingsSync, ReRegistrationKeepsAFolderThatCannotBeUsedAndSaysSo)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    ASSERT_EQ(h.wyn({"-set", "stagingdirectory=/var/tmp/wyncustom"}).exitCode, 0);
    ASSERT_TRUE(h.host.shell("chmod 0777 /var/tmp/wyncustom").ok());
    const CTestHost::Result r = h.wyn({"-register"});
    EXPECT_NE(r.out.find("cannot be used until it is mended"), std::string::npos) << r.describe();
    EXPECT_NE(r.out.find("/var/tmp/wyncustom"), std::string::npos) << r.describe();
    EXPECT_EQ(h.record("CWYNData")["StagingDirectory"].toString(), "/var/tmp/wyncustom");
    EXPECT_EQ(h.resource(kMain)["StagingDirectory"].toString(), "/var/tmp/wyncustom");
    h.wyn({"-stop"});
}

// Seeded random sequences of -set (some killed at one of their record
// writes), client PATCHes, error bursts, refusals, pulls and controller
// resets, each compared at the end with what every member must hold: an
// acknowledged write is never lost (a -set that exited 0, a 200 to a client
// PATCH), writes of different members (and of different fields of one object
// member) by different parties both survive, and after a quiet pull the
// record, the page and -status agree and the record counts as synced. The
// agent writes StageRetryCount, PollingIntervalInMinutes, the reboot delay
// (a field of RebootOptions) and IgnoreWarnings (its own: the record keeps
// it over another client's write, which goes back at the next pull); the
// client writes StageRetryDelay and the reboot message (another field of
// RebootOptions), and IgnoreWarnings now and then. A refusal burst answers
// 400 to the settings page's PATCHes: a refused value is not owed, so the
// member may fall back to the controller's. A controller reset loses what
// only the controller held.
class SettingsSyncModel : public testing::TestWithParam<unsigned>
{
};

namespace
{

// The client's reboot messages are "m<N>": the model holds N (0 for any other text).
int messageOf(const QJsonObject& page)
{
    const QString text = page["RebootOptions"].toObject()["RebootMessage"].toString();
    return text.startsWith('m') ? text.mid(1).toInt() : 0;
}

int truthOf(const QJsonObject& page, const char* name)
{
    return page[name].isBool() ? int(page[name].toBool()) : -1;
}

} // namespace

TEST_P(SettingsSyncModel, EveryAcknowledgedWriteSurvives)
{
    WYN_REQUIRE_TEST_HOST();
    // CI runs the fixed seeds; WYN_SYNC_MODEL_SEED_SHIFT=N runs others, e.g.
    // WYN_SYNC_MODEL_SEED_SHIFT=1000 scripts/stability -R SettingsSyncModel.
    const char* shift = std::getenv("WYN_SYNC_MODEL_SEED_SHIFT");
    const unsigned seed = GetParam() + (shift ? static_cast<unsigned>(std::strtoul(shift, nullptr, 10)) : 0u);
    std::mt19937 random(seed);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);

    // Each member's possible values: one after an acknowledged write, more
    // while a write's outcome is open (a -set that failed, a reset, a refusal).
    std::map<std::string, std::set<int>> model;
    const QJsonObject settingsAtStart = h.resource(kSettings);
    model["StageRetryCount"] = {member(settingsAtStart, "StageRetryCount")};
    model["PollingIntervalInMinutes"] = {member(h.resource(kMain), "PollingIntervalInMinutes")};
    model["StageRetryDelay"] = {member(settingsAtStart, "StageRetryDelay")};
    model["DelaySeconds"] = {delay(settingsAtStart)};
    model["RebootMessage"] = {messageOf(settingsAtStart)};
    model["IgnoreWarnings"] = {truthOf(h.record("CWYNSettingsData"), "IgnoreWarnings")};
    const std::set<std::string> agents = {"StageRetryCount", "PollingIntervalInMinutes", "DelaySeconds",
                                          "IgnoreWarnings"};
    std::string trail;
    auto valuesOf = [&](const QJsonObject& settings, const QJsonObject& main)
    {
        return std::map<std::string, int>{
            {"StageRetryCount", member(settings, "StageRetryCount")},
            {"PollingIntervalInMinutes", member(main, "PollingIntervalInMinutes")},
            {"StageRetryDelay", member(settings, "StageRetryDelay")},
            {"DelaySeconds", delay(settings)},
            {"RebootMessage", messageOf(settings)},
            {"IgnoreWarnings", truthOf(settings, "IgnoreWarnings")},
        };
    };
    // What every step must leave: the record keeps the agent's members at a
    // value the model allows (the agent's are its own), and the controller
    // keeps the client's members at one (the agent never writes them).
    auto heldNow = [&](const std::string& when)
    {
        const std::map<std::string, int> records =
            valuesOf(h.record("CWYNSettingsData"), h.record("CWYNData"));
        const QJsonObject settingsPage = h.resource(kSettings);
        const std::map<std::string, int> pages = valuesOf(settingsPage, h.resource(kMain));
        for (const auto& m : model)
        {
            const bool agent = agents.count(m.first) != 0;
            if (!agent && settingsPage.isEmpty())
                continue;
            const int held = agent ? records.at(m.first) : pages.at(m.first);
            EXPECT_TRUE(m.second.count(held))
                << "seed " << seed << " after" << when << ": " << m.first << " holds " << held;
        }
    };
    const int steps = 14;
    for (int step = 0; step < steps; ++step)
    {
        // Weighted: -set of a settings and a main member, a client PATCH, an
        // error burst, a pull, now and then a controller reset, a -set
        // killed at one of its record writes, and a refusal burst.
        const int kind = std::discrete_distribution<int>({3, 2, 3, 3, 3, 1, 2, 1})(random);
        if (kind == 0 || kind == 1 || kind == 6)
        {
            // The settings members: the retry count, the reboot delay (a field), IgnoreWarnings.
            const int which = kind == 1 ? 3 : kind == 6 ? pick(0, 1) * 3 : pick(0, 2);
            const char* names[] = {"StageRetryCount", "DelaySeconds", "IgnoreWarnings",
                                   "PollingIntervalInMinutes"};
            const char* arguments[] = {
                "stageretrycount=", "rebootdelay=", "ignorewarnings=", "pollingintervalinminutes="};
            const int value = which == 0   ? pick(0, 10)
                              : which == 1 ? pick(60, 3600)
                              : which == 2 ? pick(0, 1)
                                           : pick(2, 1440);
            const std::string name = names[which];
            const std::string argument =
                arguments[which] +
                (which == 2 ? std::string(value ? "true" : "false") : std::to_string(value));
            if (kind == 6)
            {
                // Killed at one of its record writes: the outcome is open.
                const int at = pick(1, 12);
                setKilledAt(h, at, argument);
                model[name].insert(value);
                trail += " killed set " + argument + " at " + std::to_string(at);
            }
            else
            {
                const CTestHost::Result r = h.wyn({"-set", argument});
                if (r.exitCode == 0)
                    model[name] = {value};
                else
                    model[name].insert(value);
                trail += " set " + argument + "->" + std::to_string(r.exitCode);
            }
        }
        else if (kind == 2)
        {
            const int which = pick(0, 2);
            const int value = which == 0 ? pick(1, 5000) : which == 1 ? pick(1, 999) : pick(0, 1);
            const std::string body =
                which == 0   ? "{\"StageRetryDelay\":" + std::to_string(value) + "}"
                : which == 1 ? "{\"RebootOptions\":{\"RebootMessage\":\"m" + std::to_string(value) + "\"}}"
                             : std::string("{\"IgnoreWarnings\":") + (value ? "true" : "false") + "}";
            const std::string status = h.client("PATCH", kSettings, body);
            // The agent's own IgnoreWarnings is not the client's to set: the model keeps the agent's.
            if (status == "200" && which != 2)
                model[which == 0 ? "StageRetryDelay" : "RebootMessage"] = {value};
            trail += " client " + body + "->" + status;
        }
        else if (kind == 3)
        {
            const char* methods[] = {"GET", "WRITE"};
            const char* method = methods[pick(0, 1)];
            const QString path = pick(0, 1) == 0 ? kSettings : kMain;
            // One read or write of a command fails three times (its tries),
            // or two of them.
            const int counts[] = {3, 6, pick(1, 8)};
            const int count = counts[pick(0, 2)];
            ASSERT_TRUE(h.faults(fault(method, path, 500, count)));
            trail +=
                " burst " + std::string(method) + " " + path.toStdString() + " x" + std::to_string(count);
        }
        else if (kind == 4)
        {
            const CTestHost::Result r = h.wyn({"-status"});
            trail += " pull->" + std::to_string(r.exitCode);
        }
        else if (kind == 5)
        {
            // The controller loses the agent's provider and pages: what only
            // the controller held (the client's members) is gone with them.
            ASSERT_TRUE(h.faults(QJsonObject()));
            for (const QString& provider : h.providers())
                h.client("DELETE", provider);
            const QJsonObject local = h.record("CWYNSettingsData");
            model["StageRetryDelay"].insert(member(local, "StageRetryDelay"));
            model["RebootMessage"].insert(messageOf(local));
            trail += " reset";
        }
        else
        {
            // The controller refuses the settings page's PATCHes for a while:
            // a value owed or set meanwhile may be refused, and the agent's
            // member then falls back to the controller's value.
            const int count = pick(1, 6);
            ASSERT_TRUE(h.faults(fault("PATCH", kSettings, 400, count)));
            const QJsonObject page = h.resource(kSettings);
            if (!page.isEmpty())
            {
                model["StageRetryCount"].insert(member(page, "StageRetryCount"));
                model["DelaySeconds"].insert(delay(page));
            }
            trail += " refusals x" + std::to_string(count);
        }
        heldNow(trail);
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ":" + trail);

    // Two quiet pulls: the first delivers what is owed, the second must find
    // nothing to change.
    ASSERT_TRUE(h.faults(QJsonObject()));
    h.wyn({"-status"});
    const CTestHost::Result status = h.wyn({"-status"});
    EXPECT_EQ(status.exitCode, 0) << status.describe();
    const QJsonObject mainPage = h.resource(kMain);
    const std::map<std::string, int> pages = valuesOf(h.resource(kSettings), mainPage);
    const QJsonObject settingsRecord = h.record("CWYNSettingsData");
    const QJsonObject mainRecord = h.record("CWYNData");
    const std::map<std::string, int> records = valuesOf(settingsRecord, mainRecord);
    for (const auto& m : model)
    {
        SCOPED_TRACE(m.first);
        EXPECT_EQ(pages.at(m.first), records.at(m.first)) << "the page and the record agree";
        EXPECT_TRUE(m.second.count(pages.at(m.first))) << "the controller holds " << pages.at(m.first);
    }
    EXPECT_TRUE(settingsRecord[CRecordSyncState::MarkMember].toBool(false));
    EXPECT_TRUE(mainRecord[CRecordSyncState::MarkMember].toBool(false));
    EXPECT_NE(status.out.find("Polling Interval In Minutes.............: " +
                              std::to_string(member(mainPage, "PollingIntervalInMinutes")) + " "),
              std::string::npos)
        << status.out;
    EXPECT_EQ(h.providers().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SettingsSyncModel, testing::Values(11u, 23u, 37u, 41u, 59u, 73u));
