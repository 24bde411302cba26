// The rules of the agent's pages through the installed wyn in a test host
// against nimo-sim, with another controller client (curl over HTTPS): a
// staging folder the host has made unusable never makes the main page
// unreadable, a member another client set outside its rule costs only itself
// (said once a command, never as a failure to reach the controller), and a
// conditional write carries the controller's weak ETag as it was sent.
#include "recordsyncstate.h"
#include "installedwyn.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <string>

namespace
{

const QString kMain = QStringLiteral("/redfish/v1/systems/1/cvnwyn");
const QString kSettings = QStringLiteral("/redfish/v1/systems/1/cvnwyn/settings");
const char kHint[] = "Communication to Nimo failed";
const char kStaging[] = "/var/tmp/wyn/stagingdirectory";

struct Host : CWynHost
{
    Host() : CWynHost(Options{"/tmp/pagerules-nimo-state", "/tmp/pagerules-seed"}) {}

    bool ready()
    {
        CNimoSim::Options o;
        o.httpsPort = 0;
        return install() && startSim(o);
    }
    QJsonObject recordOf(const std::string& name)
    {
        return QJsonDocument::fromJson(
                   QByteArray::fromStdString(host.readFile("/etc/config/wyn/" + name + ".json")))
            .object();
    }
};

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The If-Match values of the writes of one page that the journal holds after `from`, with their status.
std::vector<std::pair<std::string, int>> conditionalWrites(const std::vector<QJsonObject>& journal,
                                                           size_t from, const QString& page)
{
    std::vector<std::pair<std::string, int>> out;
    for (size_t i = from; i < journal.size(); ++i)
    {
        const QJsonObject& r = journal[i];
        QString path = r["Path"].toString().toLower();
        while (path.endsWith('/'))
            path.chop(1);
        if (r["Method"].toString() != "PATCH" || path != page)
            continue;
        for (const QJsonValue& h : r["Headers"].toArray())
            if (h.toArray().at(0).toString().compare("If-Match", Qt::CaseInsensitive) == 0)
                out.emplace_back(h.toArray().at(1).toString().toStdString(), r["Status"].toInt());
    }
    return out;
}

} // namespace

// With the staging folder open to everyone on the host and another client's
// StagingDirectory refused by its rule, every other member of the main page
// goes both ways: the controller's interval reaches the record, a local one
// reaches the controller; the first command says the refusal once and puts
// the local value back onto the page (so page and record agree and later
// commands have nothing to refuse), and none of them says it could not
// reach the controller.
TEST(PageRules, AnOpenFolderAndARefusedMemberLeaveTheRestOfTheMainPageInStep)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    ASSERT_TRUE(h.host.shell(std::string("mkdir -p ") + kStaging + " && chmod 0777 " + kStaging).ok());
    ASSERT_EQ(h.otherClient("PATCH", kMain,
                            R"({"StagingDirectory":"/etc/otherstage","PollingIntervalInMinutes":972})"),
              "200");

    const std::string refusal =
        "The WYN page read from the controller holds StagingDirectory /etc/otherstage, "
        "which is not valid; the local value /var/tmp/wyn/stagingdirectory is kept";
    const struct
    {
        std::vector<std::string> args;
        int interval; // on the controller and in the record afterwards
    } commands[] = {
        {{"-status"}, 972},
        {{"-set", "pollingintervalinminutes=37"}, 37},
        {{"-deploy"}, 37},
    };
    for (const auto& c : commands)
    {
        SCOPED_TRACE(c.args.front());
        const CTestHost::Result r = h.wyn(c.args);
        const std::string said = r.out + r.err;
        EXPECT_EQ(said.find(kHint), std::string::npos) << r.describe();
        EXPECT_EQ(said.find("writable by group or others"), std::string::npos) << r.describe();
        EXPECT_EQ(count(said, refusal), &c == &commands[0] ? 1u : 0u) << r.describe();
        EXPECT_EQ(h.resource(kMain)["StagingDirectory"].toString().toStdString(), kStaging);
        EXPECT_EQ(h.recordOf("CWYNData")["PollingIntervalInMinutes"].toInt(), c.interval);
        EXPECT_EQ(h.recordOf("CWYNData")["StagingDirectory"].toString().toStdString(), kStaging);
        EXPECT_EQ(h.resource(kMain)["PollingIntervalInMinutes"].toInt(), c.interval);
    }
    EXPECT_EQ(h.wyn({"-status"}).exitCode, 0);
    EXPECT_TRUE(h.logsHave(refusal));
}

// A controller that keeps its ETags weak and compares If-Match with the text
// it issued takes the agent's conditional writes: the ETag goes back exactly
// as it came, prefix and quotes included, and the first write succeeds.
TEST(PageRules, ConditionalWritesCarryTheWeakETagAsSent)
{
    WYN_REQUIRE_TEST_HOST();
    Host h;
    ASSERT_TRUE(h.ready());
    ASSERT_TRUE(h.sim.setFaults(QJsonObject{{"WeakETags", true}}));
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);
    for (const auto& page : {std::make_pair(kMain, std::string("pollingintervalinminutes=41")),
                             std::make_pair(kSettings, std::string("stageretrycount=6"))})
    {
        SCOPED_TRACE(page.second);
        const size_t mark = h.redfishJournal().size();
        const CTestHost::Result r = h.wyn({"-set", page.second});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        const auto writes = conditionalWrites(h.redfishJournal(), mark, page.first);
        ASSERT_FALSE(writes.empty()) << r.describe();
        EXPECT_EQ(writes.front().first.rfind("W/\"", 0), 0u) << writes.front().first;
        EXPECT_EQ(writes.front().second, 200);
        for (const auto& w : writes)
            EXPECT_NE(w.second, 412) << w.first;
    }
    EXPECT_EQ(h.resource(kMain)["PollingIntervalInMinutes"].toInt(), 41);
    EXPECT_EQ(h.resource(kSettings)["StageRetryCount"].toInt(), 6);
    EXPECT_TRUE(h.recordOf("CWYNData")[CRecordSyncState::MarkMember].toBool(false));
    EXPECT_TRUE(h.recordOf("CWYNSettingsData")[CRecordSyncState::MarkMember].toBool(false));
}
