// A reboot is known by the boot, not by the clock: the agent's wall clock stepped (libfaketime, as
// an NTP correction or a new time zone steps it) while the host's programs, and so the uptime
// they report, stay on the true clock; the test host's reboot gives the host a new boot identity.
// Once after a walk killed inside a reset item, once after an install that needs a reboot. And a
// host without a boot identity (as every ESXi host) whose uptime answer comes late: the lateness is
// no time the uptime lost.
#include "queue_e2e_util.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace queuee2e;

namespace
{

const char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// How the agent's clock stands when it runs again.
struct Step
{
    const char* name;
    const char* offset;   // FAKETIME (libfaketime's offset: "+10" seconds, "-3h"); "" none
    const char* timeZone; // TZ of the second run; "" UTC as the first
    bool rebooted;        // the host rebooted in between
    int late = 0;         // when set: the boot identity hidden, and the second run's uptime answer
                          // this many seconds after its sample
};

void PrintTo(const Step& s, std::ostream* os)
{
    *os << s.name;
}

std::string stepName(const ::testing::TestParamInfo<Step>& info)
{
    return info.param.name;
}

// The host shows no boot identity from here on: the stand-in's boot is fixed (so that no uptime
// query makes an identity for it) and the kernel's file is empty.
void hideBootIdentity(CQueueHost& q)
{
    const std::string state = kEsxcliState;
    const CTestHost::Result hidden =
        q.host.shell("mkdir -p " + state + " && b=$(cat " + state +
                     "/boot 2>/dev/null) && [ -n \"$b\" ] || " + "b=$(( $(date +%s) - 3600 )); echo $b > " +
                     state + "/boot && echo $b > " + state + "/boot-id-of && : > /var/lib/wyn-sim/boot_id");
    ASSERT_TRUE(hidden.ok()) << hidden.describe();
    ASSERT_EQ(q.host.readFile("/proc/sys/kernel/random/boot_id"), "");
}

void answerLate(CQueueHost& q, int seconds)
{
    ASSERT_TRUE(q.host.writeFile(std::string(kEsxcliState) + "/uptime-late", std::to_string(seconds) + "\n"));
}

bool haveFakeTime()
{
    struct stat st;
    return ::stat(kFakeTime, &st) == 0;
}

// The agent on the true clock in UTC, or stepped as the case says. The monotonic clock is left
// alone, as a step of the wall clock leaves it.
CTestHost::RunOptions clockOf(const Step* step, int timeoutMs = 300000)
{
    CTestHost::RunOptions o;
    o.timeoutMs = timeoutMs;
    o.env["TZ"] = step && *step->timeZone ? step->timeZone : "UTC";
    if (step && *step->offset)
    {
        o.env["LD_PRELOAD"] = kFakeTime;
        o.env["FAKETIME"] = step->offset;
        o.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
        // The sanitizer runtime need not come first in the list of libraries.
        const char* asan = std::getenv("ASAN_OPTIONS");
        o.env["ASAN_OPTIONS"] =
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    }
    return o;
}

class QueueBootAfterKilledReset : public ::testing::TestWithParam<Step>
{
};

class QueueBootAfterRebootRequired : public ::testing::TestWithParam<Step>
{
};

} // namespace

// Killed right after the reset item was marked "InProgress", before the reboot was asked for; the
// service starts again with its clock stepped. Without a reboot in between the reset is asked for
// then, once; after a reboot the item is complete and nothing more is asked for.
TEST_P(QueueBootAfterKilledReset, TheBootDecidesWhetherTheResetHappened)
{
    WYN_REQUIRE_TEST_HOST();
    if (!haveFakeTime())
        GTEST_SKIP() << kFakeTime << " is missing (scripts/setup installs libfaketime)";
    const Step& step = GetParam();
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addItem(1, {{"Command", "ResetServer"}});
    ASSERT_TRUE(q.start());
    if (step.late)
        hideBootIdentity(q);
    // The marking's read-back is answered; the next reply is held, and the agent killed there.
    CHold hold = q.holdReplies(CQueueHost::holdAfterFirstPatch(1, 1)["HoldReplies"].toObject());
    ASSERT_TRUE(q.serviceMode("autodeploy"));
    int service = q.startWyn({"/svc"}, clockOf(nullptr));
    ASSERT_GT(service, 0);
    ASSERT_TRUE(hold.waitHeld(1, 240000)) << q.runLog();
    q.host.signal(service, SIGKILL);
    ASSERT_TRUE(hold.release());
    ASSERT_FALSE(q.host.wait(service, 60000).timedOut) << "the killed service did not end";
    ASSERT_EQ(q.rebootRequests(), 0) << q.runLog();
    ASSERT_EQ(q.item(1)["State"].toString().toStdString(), "InProgress");
    ASSERT_TRUE(object(q.host.readFile("/etc/config/wyn/CWYNData.json"))["LastBootUptime"].toString() !=
                "None")
        << "the boot is on record before the item shows the reset started";
    if (step.rebooted)
    {
        std::string why;
        ASSERT_TRUE(q.host.reboot(&why)) << why;
    }
    if (step.late)
    {
        hideBootIdentity(q);
        answerLate(q, step.late);
    }

    service = q.startWyn({"/svc"}, clockOf(&step, 600000));
    ASSERT_GT(service, 0);
    ASSERT_TRUE(
        waitFor([&] { return q.item(1)["State"].toString() == "Complete"; }, step.late ? 480000 : 240000))
        << q.runLog();
    q.stopWyn(service);
    EXPECT_EQ(q.patchesOf(1).back(), kResetDone) << q.runLog();
    if (step.rebooted)
    {
        EXPECT_EQ(q.rebootRequests(), 0) << "the host rebooted already" << q.runLog();
        EXPECT_TRUE(q.logHas("The host has rebooted since the reset of " + kQueuePath.toStdString() +
                             "1 was started: it is complete"))
            << q.runLog();
    }
    else
    {
        EXPECT_EQ(q.rebootRequests(), 1) << "the reset is asked for now, once" << q.runLog();
        EXPECT_TRUE(q.logHas("was interrupted before the host rebooted; resetting the server now"))
            << q.runLog();
        EXPECT_FALSE(q.logHas("The host has rebooted since")) << q.runLog();
    }
}

INSTANTIATE_TEST_SUITE_P(Clock, QueueBootAfterKilledReset,
                         ::testing::Values(Step{"TenSecondsOn", "+10", "", false},
                                           Step{"TenSecondsBack", "-10", "", false},
                                           Step{"ThreeHoursOn", "+3h", "", false},
                                           Step{"ThreeHoursBack", "-3h", "", false},
                                           Step{"TimeZoneEast", "", "Asia/Tokyo", false},
                                           Step{"RebootedAndThreeHoursBack", "-3h", "", true},
                                           Step{"NoBootIdEightSecondsLate", "", "", false, 8},
                                           Step{"NoBootIdSixtySecondsLate", "", "", false, 60},
                                           Step{"NoBootIdRebootedAndEightSecondsLate", "", "", true, 8}),
                         stepName);

// A firmware update that needs a reboot, in a mode that may not reboot: the queue waits for the
// reboot ("NimoQueuedUpdateRebootRequired"). The next walk, its clock stepped, says the same until
// the host has rebooted, and "NimoQueuedUpdateCompleted" after.
TEST_P(QueueBootAfterRebootRequired, TheQueueWaitsForTheBootNotForTheClock)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    if (!haveFakeTime())
        GTEST_SKIP() << kFakeTime << " is missing (scripts/setup installs libfaketime)";
    const Step& step = GetParam();
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(1, firmwareComponent("fw.zip", 1)); // exit 1: flashed, reboot required
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "fw.zip"}});
    ASSERT_TRUE(q.start());
    if (step.late)
        hideBootIdentity(q);
    const CTestHost::Result first = q.wyn({"-deploy"}, clockOf(nullptr));
    ASSERT_EQ(q.host.readFile("/tmp/flashed"), "flashed\n") << first.describe() << q.runLog();
    ASSERT_EQ(q.item(1)["State"].toString().toStdString(), "Complete") << compact(q.item(1));
    ASSERT_EQ(q.setting("MessageID").toStdString(), "NimoQueuedUpdateRebootRequired") << q.runLog();
    ASSERT_EQ(q.rebootRequests(), 0);
    if (step.rebooted)
    {
        std::string why;
        ASSERT_TRUE(q.host.reboot(&why)) << why;
    }
    if (step.late)
    {
        hideBootIdentity(q);
        answerLate(q, step.late);
    }

    const CTestHost::Result again = q.wyn({"-deploy"}, clockOf(&step, 600000));
    if (step.rebooted)
    {
        EXPECT_EQ(q.setting("MessageID").toStdString(), "NimoQueuedUpdateCompleted")
            << again.describe() << q.runLog();
        EXPECT_TRUE(q.logHas("Requested reboot is already performed")) << q.runLog();
    }
    else
    {
        EXPECT_EQ(q.setting("MessageID").toStdString(), "NimoQueuedUpdateRebootRequired")
            << again.describe() << q.runLog();
        EXPECT_FALSE(q.logHas("Requested reboot is already performed")) << q.runLog();
    }
    EXPECT_EQ(q.rebootRequests(), 0) << "the mode may not reboot";
    EXPECT_EQ(q.patchesOf(1).size(), 2u) << "the item is reported once";
}

INSTANTIATE_TEST_SUITE_P(Clock, QueueBootAfterRebootRequired,
                         ::testing::Values(Step{"SixtySecondsOn", "+60", "", false},
                                           Step{"TenSecondsBack", "-10", "", false},
                                           Step{"ThreeHoursOn", "+3h", "", false},
                                           Step{"TimeZoneEast", "", "Asia/Tokyo", false},
                                           Step{"RebootedAndThreeHoursBack", "-3h", "", true},
                                           Step{"NoBootIdEightSecondsLate", "", "", false, 8},
                                           Step{"NoBootIdSixtySecondsLate", "", "", false, 60},
                                           Step{"NoBootIdRebootedAndSixtySecondsLate", "", "", true, 60}),
                         stepName);

// The page shows the boot time in its own form, and any controller client can write it: the agent's
// own record of the boot (root's, 0600) decides. Another client's older time on the page makes no
// reboot; a page stamp with no record beside it (an older version's) is read as that version did.
TEST(QueueBootStamp, TheAgentsRecordDecidesNotThePage)
{
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(1, firmwareComponent("fw.zip", 1));
    q.addItem(1, {{"Command", "ApplyUpdate"}, {"Filename", "fw.zip"}});
    ASSERT_TRUE(q.startSim(true)); // with HTTPS, for the other client
    const CTestHost::Result first = q.wyn({"-deploy"}, clockOf(nullptr));
    ASSERT_EQ(q.setting("MessageID").toStdString(), "NimoQueuedUpdateRebootRequired")
        << first.describe() << q.runLog();

    const QJsonObject page = q.resource("/redfish/v1/Systems/1/cvnwyn");
    const QString shown = page["LastBootUptime"].toString();
    EXPECT_TRUE(QRegularExpression("^[0-9]{14}$").match(shown).hasMatch()) << shown.toStdString();
    const std::string uptimeText = q.host.shell("esxcli system stats uptime get").out;
    const qint64 uptime = uptimeText.empty() ? 0 : std::stoll(uptimeText) / 1000000;
    const QDateTime boot = QDateTime::fromString(shown, "yyyyMMddhhmmss");
    EXPECT_LE(std::llabs(boot.secsTo(QDateTime::currentDateTime().addSecs(-uptime))), 30)
        << "the boot time in the host's local time (UTC here)";
    EXPECT_EQ(q.host.shell("stat -c '%a %u' /etc/config/wyn/bootstamp.dat").out, "600 0\n");
    EXPECT_NE(q.host.readFile("/etc/config/wyn/bootstamp.dat").find("uptime="), std::string::npos);

    // Another client writes a time long before this boot.
    auto forgeStamp = [&q] {
        return q.otherClient("PATCH", "/redfish/v1/Systems/1/cvnwyn",
                             R"({"LastBootUptime":"20000101000000"})");
    };
    ASSERT_EQ(forgeStamp(), "200");
    const CTestHost::Result again = q.wyn({"-deploy"}, clockOf(nullptr));
    EXPECT_EQ(q.setting("MessageID").toStdString(), "NimoQueuedUpdateRebootRequired")
        << again.describe() << q.runLog();
    EXPECT_FALSE(q.logHas("Requested reboot is already performed")) << q.runLog();

    // No record: the page's stamp alone is an older version's, compared by the wall clock (and the
    // same value read so shows the host rebooted).
    ASSERT_TRUE(q.host.remove("/etc/config/wyn/bootstamp.dat"));
    ASSERT_EQ(forgeStamp(), "200");
    const CTestHost::Result older = q.wyn({"-deploy"}, clockOf(nullptr));
    EXPECT_EQ(q.setting("MessageID").toStdString(), "NimoQueuedUpdateCompleted")
        << older.describe() << q.runLog();
    EXPECT_EQ(q.rebootRequests(), 0);
}
