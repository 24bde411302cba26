// What the queue's runs report to the controller when a program or an installation did not end
// well: the installed agent in a test host, the controller stand-in's queue and journal.
#include "queue_e2e_util.h"

#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using namespace queuee2e;

namespace
{

// The item's last write to the controller.
QJsonObject lastPatch(CQueueHost& q, int id)
{
    const std::vector<std::string> patches = q.patchesOf(id);
    return patches.empty() ? QJsonObject() : object(patches.back());
}

} // namespace

// The agent's self-update under way (its item of the agent's own component InProgress on the queue,
// the host's package installed): the installation hands its return code to DEPLOYFINISH. 1 is a
// success, which the host's package confirms; every other value is a failure, which the item
// reports as one.
TEST(QueueOutcomes, SelfUpdateReturnCodeMeansTheSameOnTheQueueRoad)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    struct Case
    {
        const char* code;
        const char* state;
        const char* messageId;
    };
    for (const Case& c : {Case{"1", "Complete", "Success"}, Case{"2", "Exception", "UpdateFailed"},
                          Case{"0", "Exception", "UpdateFailed"}, Case{"x", "Exception", "UpdateFailed"}})
    {
        SCOPED_TRACE(c.code);
        CQueueHost q;
        ASSERT_TRUE(q.prepare());
        Component agent = softwareComponent("wyn.zip", "wyn");
        agent.entry = QJsonObject{{"Name", "Brennic Tools"}, {"Version", "2021.01.00"}};
        q.addComponent(1, agent);
        ASSERT_TRUE(
            q.host.writeFile("/tmp/preinstalled.zip", bundleBytes({Vib("wyn", "1.0-1")}).toStdString()));
        ASSERT_TRUE(
            q.host.run({"esxcli", "software", "component", "apply", "-d", "/tmp/preinstalled.zip"}).ok());
        q.addItem(1, {{"Command", "ApplyUpdate"},
                      {"Filename", "wyn.zip"},
                      {"State", "InProgress"},
                      {"ResultLog", "!WYN!"}});
        ASSERT_TRUE(q.start());
        ASSERT_TRUE(q.localRecords({{"Mode", "ondemand"}, {"IsSelfUpdate", true}}));
        CTestHost::RunOptions o;
        o.timeoutMs = 300000;
        // An earlier command registered the agent's pages.
        ASSERT_EQ(q.wyn({"-status"}, o).exitCode, 0) << q.runLog();
        // The installation of the agent leaves its recovery file for DEPLOYFINISH.
        ASSERT_TRUE(q.host.writeFile("/usr/local/wyn/wyn_recovery.dat", ""));
        const CTestHost::Result r = q.wyn({"-deployfinish", std::string("wynreturncode=") + c.code}, o);
        const QJsonObject last = lastPatch(q, 1);
        EXPECT_EQ(last["State"].toString(), c.state) << compact(last) << r.describe() << q.runLog();
        EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), c.messageId) << compact(last);
    }
}

// A firmware program ended by a signal: the number reported for it is the signal's, which the
// installer's table would read as one of its own codes (1 "reboot required", 2 "up to date"). The
// item fails instead.
TEST(QueueOutcomes, FirmwareProgramEndedBySignalFailsTheItem)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    for (int signal : {SIGHUP, SIGINT})
    {
        SCOPED_TRACE(signal);
        CQueueHost q;
        ASSERT_TRUE(q.prepare());
        Vib fw("FW", "1.0-1");
        fw.files.append(
            {"/opt/Tovak_Component/FW/Execute_Component",
             QString("#!/bin/sh\necho flashed > /tmp/flashed\nkill -%1 $$\n").arg(signal).toUtf8()});
        Component c;
        c.fileName = "fw.zip";
        c.entries = {{"FW_VMw.zip", bundleBytes({fw}, "Tovak-Component-FW", "1.0")}};
        c.entry = QJsonObject{{"Name", "Firmware FW"}, {"Version", "1.0"}};
        q.addComponent(1, c);
        q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "fw.zip"}});
        ASSERT_TRUE(q.start());
        q.deploy();
        EXPECT_EQ(q.host.readFile("/tmp/flashed"), "flashed\n") << "the program ran";
        const QJsonObject last = lastPatch(q, 1);
        EXPECT_EQ(last["State"].toString(), "Exception") << compact(last) << q.runLog();
        EXPECT_EQ(last["Result"].toObject()["MessageId"].toString(), "UpdateFailed") << compact(last);
    }
}

// An update that needs a reboot, then a reset item: the reset asks for the reboot, and the end of
// the run neither asks again nor advises a mode change for a reboot that was already asked for.
TEST(QueueOutcomes, OneRebootRequestPerRun)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    for (const char* command : {"-deployreboot", "-deploy"})
    {
        SCOPED_TRACE(command);
        CQueueHost q;
        ASSERT_TRUE(q.prepare());
        q.addComponent(1, firmwareComponent("fw.zip", 1)); // exit 1: flashed, reboot required
        q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "fw.zip"}});
        q.addItem(2, {{"Command", "ResetServer"}});
        ASSERT_TRUE(q.start());
        CTestHost::RunOptions o;
        o.timeoutMs = 300000;
        const CTestHost::Result r = q.wyn({command}, o);
        EXPECT_EQ(q.host.readFile("/tmp/flashed"), "flashed\n") << q.runLog();
        EXPECT_EQ(q.patchesOf(2), (std::vector<std::string>{kInProgress, kResetDone})) << q.runLog();
        EXPECT_EQ(q.rebootRequests(), 1) << r.describe() << q.runLog();
        EXPECT_EQ(r.out.find("Reset server request is not processed by WYN"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("mode=autodeployreboot"), std::string::npos) << r.out;
    }
}
