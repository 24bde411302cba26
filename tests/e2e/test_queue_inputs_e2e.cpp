// What a queue item and its repository entry may steer, end to end: the installer options that reach
// esxcli and the firmware programs, the size of a download, the resource a component link reads and
// the run-log lines their texts produce. The agent runs installed in a test host against the
// controller stand-in, with real signed components installed through the esxcli stand-in.
#include "queue_e2e_util.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace queuee2e;

namespace
{

struct InputCase
{
    const char* name;
    std::function<void(CQueueHost&)> seed;
    std::function<void(CQueueHost&)> check;
};

void PrintTo(const InputCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueueInputsE2E : public ::testing::TestWithParam<InputCase>
{
};

const char kSeedRepository[] = "/tmp/queue-seed/redfish/v1/UpdateService/ComponentRepository/";

// The item's two writes: InProgress, then its outcome.
QJsonObject outcome(CQueueHost& q, int id)
{
    const std::vector<std::string> patches = q.patchesOf(id);
    EXPECT_EQ(patches.size(), 2u) << q.runLog();
    if (patches.size() != 2)
        return QJsonObject();
    EXPECT_EQ(patches[0], kInProgress);
    return object(patches[1]);
}

void refusedBeforeInstalling(CQueueHost& q, int id, const char* messageId)
{
    const QJsonObject last = outcome(q, id);
    EXPECT_EQ(last["State"].toString(), "Exception") << compact(last);
    EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), messageId) << compact(last);
    EXPECT_EQ(q.installCalls(), 0) << "nothing was installed";
    EXPECT_FALSE(q.host.exists("/tmp/flashed")) << "no firmware program ran";
    EXPECT_FALSE(q.host.exists("/tmp/vmexe-ran")) << "no firmware program ran";
    EXPECT_EQ(q.host.shell("ls -A /var/tmp/wyn/stagingdirectory 2>/dev/null | grep -vx .wyn-owned").out, "")
        << "nothing is left in the staging folder";
}

void completed(CQueueHost& q, int id)
{
    const QJsonObject last = outcome(q, id);
    EXPECT_EQ(last["State"].toString(), "Complete") << compact(last);
    EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), "Success") << compact(last);
}

// The esxcli installations the host was asked for, each as one line of its arguments.
std::vector<std::string> installs(CQueueHost& q)
{
    std::vector<std::string> lines;
    for (const std::vector<std::string>& call : q.host.calls("esxcli"))
    {
        if (call.size() < 3 || call[0] != "software" || (call[2] != "apply" && call[2] != "install"))
            continue;
        std::string line;
        for (const std::string& word : call)
            line += (line.empty() ? "" : " ") + word;
        lines.push_back(line);
    }
    return lines;
}

// The repository entry of a component gets the size of its file in the repository, plus extra.
void entrySize(CQueueHost& q, int id, const QString& fileName, qint64 extra)
{
    const std::string size =
        q.host.shell("stat -c %s /tmp/queue-seed/repository/" + fileName.toStdString()).out;
    const std::string index = kSeedRepository + std::to_string(id) + "/index.json";
    QJsonObject entry = object(q.host.readFile(index));
    entry["SizeBytes"] = std::stoll(size) + extra;
    ASSERT_TRUE(q.host.writeFile(index, QJsonDocument(entry).toJson().toStdString()));
}

// A firmware executable, for ESXi below and from 7 on, that records its arguments.
Component executableComponent(const QString& fileName, const QString& parameters)
{
    const QByteArray program =
        "#!/bin/sh\necho \"vmexe $# $*\" >> /var/vrex/Component.log\necho \"$*\" > /tmp/vmexe-ran\nexit 0\n";
    Component c;
    c.fileName = fileName;
    c.entries = {{"fw.vmexe64", program}, {"fw.vmexe", program}};
    c.entry = QJsonObject{{"Name", "Firmware executable"}, {"Version", "1.0"}};
    if (!parameters.isNull())
        c.entry["ExecutionParameters"] = parameters;
    return c;
}

Component withParameters(Component c, const QString& parameters)
{
    c.entry["ExecutionParameters"] = parameters;
    return c;
}

// The agent's own package, unsigned, inside a signed zip under this file and entry name, with
// parameters that would switch the host's signature check off: the host checks it all the same.
InputCase agentPackageNamed(const char* caseName, const QString& fileName, const QString& entryName)
{
    return InputCase{
        caseName,
        [fileName, entryName](CQueueHost& q)
        {
            Vib wyn("wyn", "2.0-20");
            wyn.signedVib = false;
            Component c;
            c.fileName = fileName;
            c.entries = {{"wyn-bundle.zip", bundleBytes({wyn})}};
            c.entry = QJsonObject{
                {"Name", entryName}, {"Version", "2021.01.00"}, {"ExecutionParameters", "--no-sig-check"}};
            q.addComponent(1, c);
            q.addItem(1, {{"Command", "ApplyUpdate"}});
        },
        [](CQueueHost& q)
        {
            const QJsonObject last = outcome(q, 1);
            EXPECT_EQ(last["State"].toString(), "Exception") << compact(last);
            EXPECT_FALSE(q.installed()["vibs"].toObject().contains("wyn")) << "not installed";
            EXPECT_TRUE(last["ResultLog"].toString().contains("Could not find a trusted signer"))
                << "the host checked its signature: " << compact(last);
            for (const std::string& call : installs(q))
                EXPECT_EQ(call.find("--no-sig-check"), std::string::npos) << call;
            EXPECT_FALSE(object(q.host.readFile("/etc/config/wyn/CWYNData.json"))["IsSelfUpdate"].toBool());
        }};
}

} // namespace

TEST_P(QueueInputsE2E, OnDemandDeploy)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    GetParam().seed(q);
    ASSERT_TRUE(q.start());
    q.deploy();
    GetParam().check(q);
}

INSTANTIATE_TEST_SUITE_P(
    Items, QueueInputsE2E,
    ::testing::Values(
        // A second depot that nothing verified, and the host's check switched off for it.
        InputCase{"SecondDepotInParameters",
                  [](CQueueHost& q)
                  {
                      ASSERT_TRUE(q.host.writeFile("/tmp/other.zip",
                                                   bundleBytes({Vib("evil", "1.0-1")}).toStdString()));
                      q.addComponent(1, withParameters(softwareComponent("sw.zip", "drv"),
                                                       "-d /tmp/other.zip --no-sig-check"));
                      q.addItem(1, {{"Command", "ApplyUpdate"}});
                  },
                  [](CQueueHost& q)
                  {
                      refusedBeforeInstalling(q, 1, "UpdateBadParameter");
                      EXPECT_FALSE(q.installed()["vibs"].toObject().contains("evil"));
                      EXPECT_TRUE(q.logHas("Component sw.zip is not installed: its execution parameters hold "
                                           "\"-d\", \"/tmp/other.zip\""))
                          << q.runLog();
                  }},
        // The feature: the one option the Part passes reaches esxcli, right after the sub-command, and
        // a download of exactly the entry's size is taken.
        InputCase{"AllowedParameterInstalls",
                  [](CQueueHost& q)
                  {
                      q.addComponent(1, withParameters(softwareComponent("sw.zip", "drv"), "--no-sig-check"));
                      entrySize(q, 1, "sw.zip", 0);
                      q.addItem(1, {{"Command", "ApplyUpdate"}});
                  },
                  [](CQueueHost& q)
                  {
                      completed(q, 1);
                      EXPECT_TRUE(q.installed()["vibs"].toObject().contains("drv"));
                      const std::vector<std::string> calls = installs(q);
                      ASSERT_EQ(calls.size(), 1u);
                      EXPECT_EQ(calls[0].rfind("software component apply --no-sig-check -d /", 0), 0u)
                          << calls[0];
                  }},
        // The flasher keeps "-s -f" and takes nothing from the entry.
        InputCase{"FlasherOptionInjected",
                  [](CQueueHost& q)
                  {
                      q.addComponent(1, withParameters(firmwareComponent("fw.zip", 0), "-s -f --injected=1"));
                      q.addItem(1, {{"Command", "ApplyUpdate"}});
                  },
                  [](CQueueHost& q)
                  {
                      refusedBeforeInstalling(q, 1, "UpdateBadParameter");
                      EXPECT_TRUE(q.logHas("its execution parameters hold \"--injected=1\"")) << q.runLog();
                  }},
        InputCase{"FlasherFixedOptionsStay",
                  [](CQueueHost& q)
                  {
                      q.addComponent(1, withParameters(firmwareComponent("fw.zip", 0), "--no-sig-check -f"));
                      q.addItem(1, {{"Command", "ApplyUpdate"}});
                  },
                  [](CQueueHost& q)
                  {
                      completed(q, 1);
                      EXPECT_EQ(q.host.readFile("/tmp/flashed"), "flashed\n");
                      EXPECT_TRUE(q.host.readFile("/var/vrex/Component.log").find("flashed -s -f\n") !=
                                  std::string::npos)
                          << q.host.readFile("/var/vrex/Component.log");
                      const std::vector<std::string> calls = installs(q);
                      ASSERT_EQ(calls.size(), 1u);
                      EXPECT_EQ(calls[0].rfind("software component apply --no-sig-check -d /", 0), 0u)
                          << calls[0];
                  }},
        InputCase{"ExecutableOptionInjected",
                  [](CQueueHost& q)
                  {
                      q.addComponent(1, executableComponent("fwx.zip", "-s --injected=1"));
                      q.addItem(1, {{"Command", "ApplyUpdate"}});
                  },
                  [](CQueueHost& q)
                  {
                      refusedBeforeInstalling(q, 1, "UpdateBadParameter");
                      EXPECT_TRUE(q.logHas("its execution parameters hold \"--injected=1\"")) << q.runLog();
                  }},
        InputCase{"ExecutableFixedOptionsStay",
                  [](CQueueHost& q)
                  {
                      q.addComponent(1, executableComponent("fwx.zip", "--no-sig-check"));
                      q.addItem(1, {{"Command", "ApplyUpdate"}});
                  },
                  [](CQueueHost& q)
                  {
                      completed(q, 1);
                      EXPECT_EQ(q.host.readFile("/tmp/vmexe-ran"), "-s -f\n");
                  }},
        // A line break in the parameters forges no run-log entry.
        InputCase{"LineBreakInParameters",
                  [](CQueueHost& q)
                  {
                      q.addComponent(1, withParameters(softwareComponent("sw.zip", "drv"),
                                                       "--no-sig-check\n[ERROR] :: forged entry"));
                      q.addItem(1, {{"Command", "ApplyUpdate"}});
                  },
                  [](CQueueHost& q)
                  {
                      refusedBeforeInstalling(q, 1, "UpdateBadParameter");
                      // The run log cuts long messages into lines of their own (trimmed), and
                      // where a cut falls depends on the entry's member order: read it with the
                      // cuts and blanks taken out, so every "[ERROR]" of the value must follow
                      // its escaped line break.
                      std::string log = q.runLog();
                      log.erase(std::remove_if(log.begin(), log.end(),
                                               [](char c) { return c == '\n' || c == ' '; }),
                                log.end());
                      const QString joined = QString::fromStdString(log);
                      const int shown = joined.count(QLatin1String("[ERROR]::forgedentry"));
                      EXPECT_GT(shown, 0) << log;
                      EXPECT_EQ(joined.count(QLatin1String("--no-sig-check\\n[ERROR]::forgedentry")), shown)
                          << log;
                  }},
        // The repository serves more than the entry's size: the download fails, no file is left.
        InputCase{"LargerThanItsSize",
                  [](CQueueHost& q)
                  {
                      q.addComponent(1, softwareComponent("sw.zip", "drv"));
                      entrySize(q, 1, "sw.zip", -1);
                      q.addItem(1, {{"Command", "ApplyUpdate"}});
                  },
                  [](CQueueHost& q)
                  {
                      refusedBeforeInstalling(q, 1, "UpdateRepositoryUnavailable");
                      EXPECT_TRUE(q.logHas("Downloading component sw.zip to staging directory failed"));
                  }},
        // A component link that names another resource of the controller is never read.
        InputCase{
            "ComponentLinkOutsideTheRepository",
            [](CQueueHost& q)
            {
                q.addComponent(1, softwareComponent("sw.zip", "drv"));
                q.addItem(
                    1, {{"Command", "ApplyUpdate"}, {"Component", "/redfish/v1/AccountService/Accounts/1"}});
            },
            [](CQueueHost& q)
            {
                EXPECT_EQ(q.getsOf("/redfish/v1/AccountService/Accounts/1"), 0);
                const QJsonObject last = outcome(q, 1);
                EXPECT_EQ(last["State"].toString(), "Exception") << compact(last);
                EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), "UpdateBadParameter");
                EXPECT_TRUE(q.logHas("Component URI [/redfish/v1/AccountService/Accounts/1] of the item"))
                    << q.runLog();
                EXPECT_EQ(q.installCalls(), 0);
            }},
        InputCase{"LineBreakInComponentLink",
                  [](CQueueHost& q)
                  {
                      q.addComponent(1, softwareComponent("sw.zip", "drv"));
                      q.addItem(1, {{"Command", "ApplyUpdate"},
                                    {"Component", kRepositoryPath + "1\n[ERROR] :: forged entry"}});
                  },
                  [](CQueueHost& q)
                  {
                      const std::string log = q.runLog();
                      EXPECT_EQ(log.find("\n[ERROR] :: forged"), std::string::npos) << log;
                      EXPECT_TRUE(q.logHas("ComponentRepository/1\\n[ERROR] :: forged entry] of the item"))
                          << log;
                      EXPECT_EQ(q.installCalls(), 0);
                  }},
        // The agent's own package keeps the host's signature check under any entry name.
        agentPackageNamed("AgentPackageUnderAnotherName", "tools.zip", "Driver tools"),
        agentPackageNamed("AgentPackageUnderTheMakersToolsName", "wyn.zip", "Brennic Tools")),
    [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });
