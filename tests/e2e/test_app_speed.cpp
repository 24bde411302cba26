// What the installed agent costs a controller without an infrastructure
// manager (nimo-sim's default seed): the pages whose absence is the answer
// are asked for once, with no wait after their 404; a fresh installation's
// first pass registers one provider; a command that posts nothing to the
// health log opens no channel device.
#include "installedwyn.h"
#include "nimosim.h"
#include "testhost.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{

const char kState[] = "/tmp/speed-nimo-state";
const char kSeed[] = "/tmp/speed-seed";
const char kQueue[] = "/redfish/v1/UpdateService/UpdateTaskQueue";

int countOf(const std::string& text, const char* what)
{
    return QString::fromStdString(text).count(QLatin1String(what));
}

struct Request
{
    int timeMs;
    std::string method, path;
    int status;
};

// The one host (installedwyn.h) on a fresh installation.
class CSpeedHost : public CWynHost
{
public:
    CSpeedHost() : CWynHost(Options{kState, kSeed}) {}

    // The installed agent, a seed with these queue items, and the agent's
    // records as a fresh installation has them: the installed initial values
    // (no sync marks) with the members given.
    bool setUp(int items, const QJsonObject& main, const QJsonObject& settings)
    {
        if (!install() || seedDir().empty())
            return false;
        for (int id = 1; id <= items; ++id)
        {
            QJsonObject item;
            item["@odata.id"] = QString::fromStdString(std::string(kQueue) + "/" + std::to_string(id));
            item["Id"] = QString::number(id);
            item["Name"] = "fw-" + QString::number(id);
            item["State"] = "Pending";
            item["Command"] = "ApplyUpdate";
            if (!seedResource(item["@odata.id"].toString(), item))
                return false;
        }
        if (!startSim())
            return false;
        return (main.isEmpty() && settings.isEmpty()) || seedRecords(main, settings);
    }

    std::vector<Request> requests(QJsonArray* journal = nullptr)
    {
        std::vector<Request> out;
        const QJsonArray entries = sim.dump()["Journal"].toArray();
        if (journal)
            *journal = entries;
        for (const QJsonValue& v : entries)
        {
            const QJsonObject e = v.toObject();
            const QJsonObject r = e["Redfish"].toObject();
            if (r.contains("Method"))
                out.push_back({e["TimeMs"].toInt(), r["Method"].toString().toStdString(),
                               r["Path"].toString().toStdString(), r["Status"].toInt()});
        }
        return out;
    }

    std::string log() { return logs("wyn*.log"); }
};

std::string listed(const std::vector<Request>& requests)
{
    std::string out;
    for (const Request& r : requests)
        out +=
            std::to_string(r.timeMs) + " " + r.method + " " + r.path + " " + std::to_string(r.status) + "\n";
    return out;
}

// Each 404 ends its read: the next request is another one, without the
// road's two-second wait before it.
void expectNoRepeatedNotFound(const std::vector<Request>& requests)
{
    int notFound = 0;
    for (size_t i = 0; i < requests.size(); ++i)
    {
        if (requests[i].status != 404)
            continue;
        ++notFound;
        if (i + 1 == requests.size())
            continue;
        const Request& next = requests[i + 1];
        EXPECT_FALSE(next.method == requests[i].method && next.path == requests[i].path && next.status == 404)
            << "the 404 of " << requests[i].path << " was tried again\n"
            << listed(requests);
    }
    EXPECT_GT(notFound, 0) << "the default seed has no manager page\n" << listed(requests);
}

} // namespace

// The service's first pass on a fresh installation (mode 84, three items
// queued): the agent's namespace and the manager's request page are each
// answered 404 once per read, nothing is retried, and the controller ends
// with one provider.
TEST(AppSpeed, FirstPassAsksOnceForAbsentPagesAndRegistersOneProvider)
{
    WYN_REQUIRE_TEST_HOST();
    CSpeedHost s;
    ASSERT_TRUE(s.setUp(3, {{"Mode", "autodeploy"}, {"PollingIntervalInMinutes", 60}},
                        {{"EnableNimoQueuedUpdates", false}}));
    const int service = s.startWyn({"/svc"});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(waitFor([&] { return countOf(s.log(), "PollingIntervalInMinutes=") >= 1; }, 120000))
        << s.log();
    const std::string log = s.log();
    EXPECT_NE(log.find("Mode of update is detected as 84."), std::string::npos) << log;

    const std::vector<Request> requests = s.requests();
    expectNoRepeatedNotFound(requests);
    int agentNotFound = 0, managerNotFound = 0, providerPosts = 0;
    for (const Request& r : requests)
    {
        if (r.status == 404 && r.path == "/redfish/v1/systems/1/cvnwyn/")
            ++agentNotFound;
        if (r.status == 404 && r.path.find("firmwaredriverbaselinesettings") != std::string::npos)
            ++managerNotFound;
        if (r.method == "POST" &&
            QString::fromStdString(r.path).startsWith("/redfish/v1/Providers", Qt::CaseInsensitive))
            ++providerPosts;
    }
    EXPECT_EQ(agentNotFound, 1) << listed(requests);
    EXPECT_GE(managerNotFound, 1) << listed(requests);
    EXPECT_EQ(providerPosts, 1) << listed(requests);
    EXPECT_EQ(countOf(log, "wait 2 seconds before retrying"), 0) << log;
    EXPECT_EQ(countOf(log, "The ETAG and isWriteSynced flags are not matching"), 0) << log;
    // The manager page's absence is no error at the road.
    for (const QString& line : QString::fromStdString(log).split('\n'))
        EXPECT_FALSE(line.contains("[ERROR]") && line.contains("HTTP status: 404")) << line.toStdString();

    const QJsonObject tree = s.sim.dump()["Tree"].toObject();
    int providers = 0;
    for (auto it = tree.begin(); it != tree.end(); ++it)
    {
        QString key = it.key().toLower();
        if (key.endsWith('/'))
            key.chop(1);
        if (key.startsWith("/redfish/v1/providers/"))
            ++providers;
    }
    EXPECT_EQ(providers, 1);

    ASSERT_TRUE(s.host.signal(service, SIGUSR1));
    EXPECT_FALSE(s.host.wait(service, 60000).timedOut);
}

// Commands that post nothing to the health log open no channel device with
// the controller present; one that reads the controller does.
TEST(AppSpeed, CommandsThatPostNothingOpenNoChannel)
{
    WYN_REQUIRE_TEST_HOST();
    CSpeedHost s;
    ASSERT_TRUE(s.setUp(0, QJsonObject(), QJsonObject()));
    const std::vector<std::vector<std::string>> commands = {{"-version"}, {"-help"}, {"-nosuchcommand"}};
    const auto opens = [&s]
    {
        QJsonArray journal;
        s.requests(&journal);
        int count = 0;
        for (const QJsonValue& v : journal)
            count += v.toObject()["Event"].toString() == "Open";
        return count;
    };
    for (const std::vector<std::string>& argv : commands)
    {
        SCOPED_TRACE(argv[0]);
        const CTestHost::Result r = s.wyn(argv);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(opens(), 0);
    }
    EXPECT_TRUE(s.wyn({"-version"}).out.find("version") != std::string::npos);

    s.wyn({"-status"});
    EXPECT_GT(opens(), 0);

    // A stored controller login is read at start-up, but the client that logs
    // in with it is made only by the first request.
    ASSERT_EQ(s.wyn({"-set", "nimousername=admin", "nimopassword=nimo-admin-pass"}).exitCode, 0);
    const int before = opens();
    for (const std::vector<std::string>& argv : commands)
    {
        SCOPED_TRACE(argv[0] + " with a stored login");
        EXPECT_FALSE(s.wyn(argv).timedOut);
        EXPECT_EQ(opens(), before);
    }
    s.wyn({"-status"});
    EXPECT_GT(opens(), before);
}

// `-status` of a registered agent: the health log's channel is opened beside
// the agent's own, not after the agent's requests, and no opening is asked the
// controller's status twice (once to learn the generation, then once by each
// key agreement); the health log still gets its records.
TEST(AppSpeed, StatusOpensItsChannelsAtOnceAndAsksTheStatusOnceAnOpening)
{
    WYN_REQUIRE_TEST_HOST();
    CSpeedHost s;
    ASSERT_TRUE(s.setUp(0, QJsonObject(), QJsonObject()));
    ASSERT_EQ(s.wyn({"-status"}).exitCode, 0); // registers
    QJsonArray journal;
    s.requests(&journal);
    const int from = journal.size();
    const CTestHost::Result r = s.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    s.requests(&journal);

    std::string events;
    int firstBlob = -1, statusQueries = 0, keyAgreements = 0, records = 0, healthDevice = -1;
    std::map<int, int> openedAt; // device -> index of its last opening
    for (int i = from; i < journal.size(); ++i)
    {
        const QJsonObject e = journal[i].toObject();
        if (e["Transport"].toString() != "channel")
            continue;
        const int device = e["Device"].toInt();
        const QString what = e.contains("Event") ? e["Event"].toString() : e["Name"].toString();
        events += std::to_string(i) + " device " + std::to_string(device) + " " + what.toStdString() + "\n";
        if (what == "Open")
            openedAt[device] = i;
        else if (what == "Blob" && firstBlob < 0)
            firstBlob = i;
        else if (what == "GetStatus")
            ++statusQueries;
        else if (what == "KeyAgreement")
            ++keyAgreements;
        else if (what == "HealthLog")
        {
            healthDevice = device;
            records += e["HealthLog"].toObject()["Operation"].toInt() == 6;
        }
    }
    ASSERT_GE(firstBlob, 0) << events;
    ASSERT_GE(healthDevice, 0) << events;
    EXPECT_GT(records, 0) << events;
    EXPECT_LT(openedAt[healthDevice], firstBlob)
        << "the health log's channel waited for the agent's requests\n"
        << events;
    EXPECT_EQ(keyAgreements, 2) << events;
    // The generation is learned from the first opening's own status query.
    EXPECT_EQ(statusQueries, keyAgreements) << events;
}
