// Queued controller updates end to end: the agent, installed in a test host, carries out the task
// queue of the controller stand-in with real components from its repository, installed through
// the esxcli stand-in; the controller's journal shows every write the agent made to each item.
#include "installedwyn.h"
#include "nimosim.h"
#include "offlinebundle.h"
#include "testhost.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using offlinebundle::Vib;

const QString kQueuePath = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/");
const QString kRepositoryPath = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/");
const char kSeedDir[] = "/tmp/queue-seed";
const char kSimState[] = "/tmp/queue-nimo-state";

QJsonObject object(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

std::string compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// A component as the repository serves it: the archive holding the installable file, and, when
// signed, its SHA-512 pair.
struct Component
{
    QString fileName;
    offlinebundle::Entries entries;
    bool sign = true;
    bool tamper = false; // changed after signing
    QJsonObject entry;   // repository members beside "Filename"
};

// One test host with the agent installed and a controller whose queue and repository the test
// fills before it starts.
class CQueueHost
{
public:
    CTestHost host;
    CNimoSim sim;

    bool prepare()
    {
        if (!installWyn(host))
            return false;
        if (!host.copyIn(CNimoSim::defaultSeed(), kSeedDir))
        {
            ADD_FAILURE() << "seed not installed: " << host.lastError();
            return false;
        }
        return files.isValid();
    }

    void addComponent(int id, const Component& c)
    {
        QJsonObject entry = c.entry;
        entry["@odata.id"] = kRepositoryPath + QString::number(id);
        entry["Filename"] = c.fileName;
        if (!entry.contains("UpdatableBy"))
            entry["UpdatableBy"] = QJsonArray{"RuntimeAgent"};
        seed("ComponentRepository/" + QString::number(id), entry);
        if (c.fileName.contains('/'))
            return;
        const QString path = files.filePath(c.fileName);
        ASSERT_TRUE(offlinebundle::writeZip(path, c.entries));
        if (c.sign)
        {
            ASSERT_TRUE(offlinebundle::signComponent(path));
        }
        if (c.tamper)
        {
            ASSERT_TRUE(
                offlinebundle::writeZip(path, c.entries + offlinebundle::Entries{{"extra.txt", "x"}}));
        }
        for (const QString& name : QDir(files.path()).entryList({c.fileName + "*"}, QDir::Files))
            ASSERT_TRUE(host.copyIn(files.filePath(name).toStdString(),
                                    std::string(kSeedDir) + "/repository/" + name.toStdString()));
    }

    // A queue item; "Component" names the repository entry of the same number unless given.
    void addItem(int id, QJsonObject item)
    {
        item["@odata.id"] = kQueuePath + QString::number(id);
        if (!item.contains("UpdatableBy"))
            item["UpdatableBy"] = QJsonArray{"RuntimeAgent"};
        if (!item.contains("State"))
            item["State"] = "Pending";
        if (item["Command"].toString() == "ApplyUpdate" && !item.contains("Component"))
            item["Component"] = kRepositoryPath + QString::number(id);
        seed("UpdateTaskQueue/" + QString::number(id), item);
    }

    bool start(const QJsonObject& faults = QJsonObject())
    {
        CNimoSim::Options o;
        o.stateDir = kSimState;
        o.seed = kSeedDir;
        if (!startNimoSim(host, sim, o))
            return false;
        if (!faults.isEmpty() && !sim.setFaults(faults))
        {
            ADD_FAILURE() << "nimo-sim refused the faults";
            return false;
        }
        return true;
    }

    // The agent's records as an administrator left them: the service's automatic mode set.
    bool serviceMode(const char* mode)
    {
        QJsonObject main = object(host.readFile("/opt/wyn/schemas/WYN.json"));
        const std::string settings = host.readFile("/opt/wyn/schemas/WYNSettings_Kyv10.json");
        main["Mode"] = mode;
        main["PollingIntervalInMinutes"] = 60;
        return !settings.empty() && host.makeDir("/etc/config/wyn") &&
               host.writeFile("/etc/config/wyn/CWYNData.json", QJsonDocument(main).toJson().toStdString()) &&
               host.writeFile("/etc/config/wyn/CWYNSettingsData.json", settings);
    }

    CTestHost::Result deploy()
    {
        CTestHost::RunOptions o;
        o.timeoutMs = 300000;
        return host.run({"/opt/wyn/bin/wyn", "-deploy"}, o);
    }

    std::string runLog() { return host.shell("cat /var/tmp/wyn/*.log 2>/dev/null").out; }

    // The bodies of the agent's PATCHes to a queue item, in order, answered or not.
    std::vector<std::string> patchesOf(int id, bool answeredOnly = true)
    {
        std::vector<std::string> bodies;
        const QString path = (kQueuePath + QString::number(id)).toLower();
        for (const QJsonValue& v : sim.dump()["Journal"].toArray())
        {
            const QJsonObject r = v.toObject()["Redfish"].toObject();
            if (r["Method"].toString() == "PATCH" && r["Path"].toString().toLower() == path &&
                (!answeredOnly || r["Status"].toInt() / 100 == 2))
                bodies.push_back(compact(object(r["Body"].toString().toStdString())));
        }
        return bodies;
    }

    int getsOf(const QString& path)
    {
        int n = 0;
        for (const QJsonValue& v : sim.dump()["Journal"].toArray())
        {
            const QJsonObject r = v.toObject()["Redfish"].toObject();
            n += r["Method"].toString() == "GET" && r["Path"].toString().toLower() == path.toLower();
        }
        return n;
    }

    QJsonObject item(int id)
    {
        const QJsonObject tree = sim.dump()["Tree"].toObject();
        for (auto it = tree.begin(); it != tree.end(); ++it)
            if (QDir::cleanPath(it.key()).toLower() == (kQueuePath + QString::number(id)).toLower())
                return it.value().toObject();
        return QJsonObject();
    }

    // A member of the agent's settings page on the controller.
    QString setting(const QString& member)
    {
        const QJsonObject tree = sim.dump()["Tree"].toObject();
        for (auto it = tree.begin(); it != tree.end(); ++it)
            if (QDir::cleanPath(it.key()).toLower() == "/redfish/v1/systems/1/cvnwyn/settings")
                return it.value().toObject()[member].toString();
        return QString();
    }

    QJsonObject installed() { return object(host.readFile("/var/lib/wyn-sim/esxcli/installed.json")); }

private:
    void seed(const QString& relative, const QJsonObject& body)
    {
        const std::string folder =
            std::string(kSeedDir) + "/redfish/v1/UpdateService/" + relative.toStdString();
        ASSERT_TRUE(host.makeDir(folder));
        ASSERT_TRUE(host.writeFile(folder + "/index.json", QJsonDocument(body).toJson().toStdString()));
    }

    QTemporaryDir files;
};

QByteArray bundleBytes(const QList<Vib>& vibs, const QString& comp = QString(),
                       const QString& version = QString())
{
    QTemporaryDir dir;
    const QString path = dir.filePath("b.zip");
    EXPECT_TRUE(offlinebundle::writeBundle(path, vibs, comp, version));
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

Component softwareComponent(const QString& fileName, const QString& vib)
{
    Component c;
    c.fileName = fileName;
    c.entries = {{vib + "-bundle.zip", bundleBytes({Vib(vib, "1.0-1")})}};
    c.entry = QJsonObject{{"Name", "Driver " + vib}, {"Version", "1.0"}};
    return c;
}

Component firmwareComponent(const QString& fileName, int status)
{
    Vib fw("FW", "1.0-1");
    fw.files.append(
        {"/opt/Tovak_Component/FW/Execute_Component",
         QString("#!/bin/sh\necho \"flashed $*\" >> /var/vrex/Component.log\necho flashed > /tmp/flashed\n"
                 "exit %1\n")
             .arg(status)
             .toUtf8()});
    Component c;
    c.fileName = fileName;
    c.entries = {{"FW_VMw.zip", bundleBytes({fw}, "Tovak-Component-FW", "1.0")}};
    c.entry = QJsonObject{{"Name", "Firmware FW"}, {"Version", "1.0"}};
    return c;
}

const char kInProgress[] = R"({"ResultLog":"!WYN!","State":"InProgress"})";
const char kWaitDone[] = R"({"Result":{"MessageId":"Success"},"ResultLog":"!WYN!","State":"Complete"})";

QString hostTime(qint64 offsetSeconds)
{
    return QDateTime::currentDateTimeUtc().addSecs(offsetSeconds).toString(Qt::ISODate);
}

} // namespace

// The user's road: a software bundle, a firmware package, a wait and a server reset, all for the
// agent, carried out by the service's pass; every item ends Complete with the exact writes, the
// reboot is recorded, and after the reboot the next pass reports nothing twice.
TEST(QueueE2E, ServicePassCarriesOutTheQueue)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(1, softwareComponent("sw.zip", "drv"));
    q.addComponent(2, firmwareComponent("fw.zip", 0));
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "sw.zip"}});
    q.addItem(2, {{"Command", "ApplyUpdate"}, {"Filename", "fw.zip"}});
    q.addItem(3, {{"Command", "Wait"}, {"WaitTimeSeconds", "1"}});
    q.addItem(4, {{"Command", "ResetServer"}});
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(q.serviceMode("autodeploy"));
    const int service = q.host.start({"/opt/wyn/bin/wyn", "/svc"});
    ASSERT_GT(service, 0) << q.host.lastError();
    ASSERT_TRUE(waitFor([&] { return q.patchesOf(4).size() >= 3; }, 240000)) << q.runLog();
    // The reset handled in the walk leaves the queue's outcome "reboot required".
    EXPECT_TRUE(waitFor([&] { return q.setting("MessageID") == "NimoQueuedUpdateRebootRequired"; }, 30000))
        << q.setting("MessageID").toStdString();

    for (int id : {1, 2})
    {
        const std::vector<std::string> patches = q.patchesOf(id);
        ASSERT_EQ(patches.size(), 2u) << id;
        EXPECT_EQ(patches[0], kInProgress);
        const QJsonObject last = object(patches[1]);
        EXPECT_EQ(last["State"].toString(), "Complete") << patches[1];
        EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), "Success") << patches[1];
        EXPECT_TRUE(last["ResultLog"].toString().contains("Brennic Tool Installation Log")) << patches[1];
    }
    EXPECT_TRUE(q.installed()["vibs"].toObject().contains("drv"));
    EXPECT_EQ(q.host.readFile("/tmp/flashed"), "flashed\n") << "the firmware was flashed";
    EXPECT_FALSE(q.installed()["components"].toObject().contains("Tovak-Component-FW"))
        << "and its package removed";
    EXPECT_EQ(q.patchesOf(3), (std::vector<std::string>{kInProgress, kWaitDone}));
    const std::vector<std::string> reset = q.patchesOf(4);
    ASSERT_EQ(reset.size(), 3u);
    EXPECT_EQ(reset[0], kInProgress);
    EXPECT_EQ(reset[1], R"({"ResultLog":"!WYN!","State":"Complete"})") << "written before the reset";
    EXPECT_EQ(reset[2], R"({"Result":{"MessageId":"Success"},"ResultLog":"!WYN!","State":"Complete"})");
    EXPECT_TRUE(q.host.exists("/var/lib/wyn-sim/esxcli/reboot-requested")) << "the reboot is recorded";

    // The host reboots: the service stops, the uptime starts again, the service comes back.
    ASSERT_TRUE(q.host.signal(service, SIGUSR1));
    q.host.wait(service, 60000);
    ASSERT_TRUE(q.host.writeFile("/var/lib/wyn-sim/esxcli/boot",
                                 std::to_string(QDateTime::currentSecsSinceEpoch() - 2) + "\n"));
    const int again = q.host.start({"/opt/wyn/bin/wyn", "/svc"});
    ASSERT_GT(again, 0);
    ASSERT_TRUE(waitFor(
        [&]
        {
            const std::string log = q.runLog();
            size_t n = 0;
            for (size_t at = log.find("Mode of update is detected as"); at != std::string::npos;
                 at = log.find("Mode of update is detected as", at + 1))
                ++n;
            return n >= 2;
        },
        120000))
        << q.runLog();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (int id : {1, 2, 3, 4})
        EXPECT_EQ(q.patchesOf(id).size(), id == 4 ? 3u : 2u) << "item " << id << " reported once";
    // After the reboot the finished queue is recorded as completed.
    EXPECT_TRUE(waitFor([&] { return q.setting("MessageID") == "NimoQueuedUpdateCompleted"; }, 60000))
        << q.setting("MessageID").toStdString();
    q.host.signal(again, SIGUSR1);
    q.host.wait(again, 60000);
}

namespace
{

struct RefusalCase
{
    const char* name;
    std::function<void(CQueueHost&)> seed;
    std::function<void(CQueueHost&)> check;
    QJsonObject faults = QJsonObject();
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueueE2ERun : public ::testing::TestWithParam<RefusalCase>
{
};

void exceptionWith(CQueueHost& q, int id, const char* messageId)
{
    const std::vector<std::string> patches = q.patchesOf(id);
    ASSERT_EQ(patches.size(), 2u) << q.runLog();
    EXPECT_EQ(patches[0], kInProgress);
    const QJsonObject last = object(patches[1]);
    EXPECT_EQ(last["State"].toString(), "Exception") << patches[1];
    EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), messageId) << patches[1];
    EXPECT_TRUE(q.patchesOf(id + 1).empty()) << "the walk stops at the exception";
    EXPECT_FALSE(q.installed()["vibs"].toObject().contains("drv")) << "nothing of it is installed";
}

} // namespace

TEST_P(QueueE2ERun, OnDemandDeploy)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    GetParam().seed(q);
    q.addItem(9, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}});
    ASSERT_TRUE(q.start(GetParam().faults));
    q.deploy();
    GetParam().check(q);
}

INSTANTIATE_TEST_SUITE_P(
    Items, QueueE2ERun,
    ::testing::Values(
        RefusalCase{"Unsigned",
                    [](CQueueHost& q)
                    {
                        Component c = softwareComponent("sw.zip", "drv");
                        c.sign = false;
                        q.addComponent(8, c);
                        q.addItem(8, {{"Command", "ApplyUpdate"}});
                    },
                    [](CQueueHost& q)
                    {
                        exceptionWith(q, 8, "UpdateFailed");
                        EXPECT_NE(q.runLog().find("Component sw.zip is not installed"), std::string::npos);
                    }},
        RefusalCase{"Tampered",
                    [](CQueueHost& q)
                    {
                        Component c = softwareComponent("sw.zip", "drv");
                        c.tamper = true;
                        q.addComponent(8, c);
                        q.addItem(8, {{"Command", "ApplyUpdate"}});
                    },
                    [](CQueueHost& q)
                    {
                        exceptionWith(q, 8, "UpdateFailed");
                        EXPECT_NE(q.runLog().find("its SHA-512 differs from the signed one"),
                                  std::string::npos);
                    }},
        RefusalCase{"FirmwareUnsignedNotRun",
                    [](CQueueHost& q)
                    {
                        Component c = firmwareComponent("fw.zip", 0);
                        c.sign = false;
                        q.addComponent(8, c);
                        q.addItem(8, {{"Command", "ApplyUpdate"}});
                    },
                    [](CQueueHost& q)
                    {
                        exceptionWith(q, 8, "UpdateFailed");
                        EXPECT_FALSE(q.host.exists("/tmp/flashed")) << "the firmware program never ran";
                    }},
        RefusalCase{"PathInFilename",
                    [](CQueueHost& q)
                    {
                        Component c = softwareComponent("../sw.zip", "drv");
                        q.addComponent(8, c);
                        q.addItem(8, {{"Command", "ApplyUpdate"}});
                    },
                    [](CQueueHost& q)
                    {
                        exceptionWith(q, 8, "UpdateBadParameter");
                        EXPECT_EQ(q.runLog().find("Performing component download"), std::string::npos);
                    }},
        RefusalCase{
            "Expired",
            [](CQueueHost& q) {
                q.addItem(8, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}, {"Expire", hostTime(-3600)}});
            },
            [](CQueueHost& q)
            {
                EXPECT_EQ(q.patchesOf(8),
                          std::vector<std::string>{R"({"ResultLog":"!WYN!","State":"Expired"})"});
                EXPECT_TRUE(q.patchesOf(9).empty());
            }},
        RefusalCase{
            "NotYetOpen",
            [](CQueueHost& q) {
                q.addItem(8, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}, {"StartAfter", hostTime(3600)}});
            },
            [](CQueueHost& q)
            {
                EXPECT_TRUE(q.patchesOf(8).empty());
                EXPECT_TRUE(q.patchesOf(9).empty());
            }},
        RefusalCase{
            "RecoveredAfterCrash",
            [](CQueueHost& q)
            {
                q.addComponent(8, softwareComponent("sw.zip", "drv"));
                q.addItem(8, {{"Command", "ApplyUpdate"}, {"State", "InProgress"}, {"ResultLog", " !wyn!"}});
            },
            [](CQueueHost& q)
            {
                EXPECT_EQ(q.patchesOf(8),
                          std::vector<std::string>{
                              R"({"Result":{"MessageId":"UpdateFailed"},"State":"Exception"})"});
                EXPECT_EQ(q.patchesOf(9), (std::vector<std::string>{kInProgress, kWaitDone}))
                    << "the walk goes on";
            }},
        RefusalCase{
            "OtherPartyFinishes",
            [](CQueueHost& q)
            {
                q.addItem(8, {{"Command", "ApplyUpdate"},
                              {"UpdatableBy", QJsonArray{"Bmc"}},
                              {"Filename", "b.bin"},
                              {"Component", ""}});
            },
            [](CQueueHost& q)
            {
                EXPECT_TRUE(q.patchesOf(8, false).empty()) << "another party's item is never written";
                EXPECT_GE(q.getsOf(kQueuePath + "8"), 2);
                EXPECT_NE(q.runLog().find("Component [b.bin] deployment completed"), std::string::npos)
                    << q.runLog();
                EXPECT_EQ(q.patchesOf(9), (std::vector<std::string>{kInProgress, kWaitDone}));
            },
            // The controller finishes it after the agent's first read.
            QJsonObject{{"TaskQueueScript",
                         QJsonArray{QJsonObject{
                             {"Path", kQueuePath + "8"},
                             {"AfterGets", 1},
                             {"Set", QJsonObject{{"State", "Complete"},
                                                 {"Result", QJsonObject{{"MessageId", "Success"}}}}}}}}}},
        RefusalCase{
            "SelfUpdate",
            [](CQueueHost& q)
            {
                Component c = softwareComponent("wyn.zip", "wyn");
                c.entry = QJsonObject{{"Name", "Brennic  Tools"}, {"Version", "2021.01.00"}};
                q.addComponent(8, c);
                q.addItem(8, {{"Command", "ApplyUpdate"}});
            },
            [](CQueueHost& q)
            {
                const std::vector<std::string> patches = q.patchesOf(8);
                ASSERT_EQ(patches.size(), 2u) << q.runLog();
                EXPECT_EQ(object(patches[1])["State"].toString(), "Complete") << patches[1];
                EXPECT_TRUE(q.installed()["vibs"].toObject().contains("wyn"));
                EXPECT_TRUE(
                    object(q.host.readFile("/etc/config/wyn/CWYNData.json"))["IsSelfUpdate"].toBool());
            }}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The controller stops answering the item writes mid-queue: the run stops there, and the next run
// reports every item exactly once.
TEST(QueueE2E, ControllerUnreachableMidQueueThenEachItemOnce)
{
    WYN_REQUIRE_TEST_HOST();
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addItem(1, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}});
    q.addItem(2, {{"Command", "Wait"}, {"WaitTimeSeconds", "0"}});
    ASSERT_TRUE(q.start());
    QJsonObject reply{
        {"Status", 500}, {"Body", "{}"}, {"Path", kQueuePath + "2"}, {"Method", "PATCH"}, {"Count", -1}};
    ASSERT_TRUE(q.sim.setFaults(QJsonObject{{"RedfishReply", reply}}));
    q.deploy();
    EXPECT_EQ(q.patchesOf(1), (std::vector<std::string>{kInProgress, kWaitDone}));
    EXPECT_TRUE(q.patchesOf(2).empty());
    EXPECT_EQ(q.item(2)["State"].toString(), "Pending");

    ASSERT_TRUE(q.sim.setFaults(QJsonObject()));
    q.deploy();
    EXPECT_EQ(q.patchesOf(1), (std::vector<std::string>{kInProgress, kWaitDone})) << "not reported again";
    EXPECT_EQ(q.patchesOf(2), (std::vector<std::string>{kInProgress, kWaitDone}));
    EXPECT_EQ(q.item(2)["State"].toString(), "Complete");
}
