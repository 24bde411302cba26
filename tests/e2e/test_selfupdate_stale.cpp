// A self-update is known by its installation on this host (the installer's recovery file, its
// engine), never by the page: "IsSelfUpdate", "SelfUpdateStatus" and "WYNCompName" are any
// controller client's to write. A page state that nothing on the host is behind is ended as a
// stale run by the commands that meet it, and a later installation of the agent completes it only
// when it installed the build the state named.
#include "test_registration_util.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{
const char kRecoveryFile[] = "/usr/local/wyn/wyn_recovery.dat";
const char kNamed[] = "wyn-2.8.0-14.x86_64.rpm";
const char kStaleLine[] = "has no installation of WYN behind it";

QJsonObject recordOf(CRegistrationHost& h, const std::string& name)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(h.record(name))).object();
}

// The state as the controller's operator left it on the page (and so in the record), no installer
// run: registered once, so that the page holds what the record holds.
void seedStaleSelfUpdate(CRegistrationHost& h, const char* mode = "ondemand")
{
    ASSERT_TRUE(h.install());
    ASSERT_TRUE(h.seedRecord("CWYNData.json", "/opt/wyn/schemas/WYN.json",
                             {{"Mode", mode},
                              {"IsSelfUpdate", true},
                              {"SelfUpdateStatus", "InProgress"},
                              {"WYNCompName", kNamed},
                              {"CVNTARQPID", 0}}));
    ASSERT_TRUE(h.seedRecord("CWYNSettingsData.json", "/opt/wyn/schemas/WYNSettings_Kyv10.json",
                             {{"RequestStatus", "Staged"}}));
    ASSERT_TRUE(h.startSim());
    const CTestHost::Result r = h.wyn({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    ASSERT_EQ(h.resource("/redfish/v1/Systems/1/cvnwyn")["SelfUpdateStatus"].toString().toStdString(),
              "InProgress");
    ASSERT_FALSE(h.host.exists(kRecoveryFile));
}

struct StaleCase
{
    const char* name;
    std::vector<std::string> command;
};

void PrintTo(const StaleCase& c, std::ostream* os)
{
    *os << c.name;
}

class SelfUpdateStale : public ::testing::TestWithParam<StaleCase>
{
};
} // namespace

TEST_P(SelfUpdateStale, ACommandEndsAPageStateNoInstallerIsBehind)
{
    WYN_REQUIRE_TEST_HOST();
    CRegistrationHost h;
    seedStaleSelfUpdate(h);

    const CTestHost::Result r = h.wyn(GetParam().command);
    EXPECT_TRUE(h.logsHave(kStaleLine)) << r.describe() << h.runLogs();
    EXPECT_TRUE(h.logsHave("it is ended as a stale run")) << r.describe();
    const QJsonObject main = recordOf(h, "CWYNData");
    EXPECT_EQ(main["SelfUpdateStatus"].toString().toStdString(), "None");
    EXPECT_FALSE(main["IsSelfUpdate"].toBool(true));
    const CTestHost::Result asked = h.wyn({"-isselfupdate"});
    EXPECT_TRUE(contains(asked.out, "no")) << asked.describe();
    EXPECT_FALSE(contains(asked.out, "yes")) << asked.describe();
}

INSTANTIATE_TEST_SUITE_P(Commands, SelfUpdateStale,
                         ::testing::Values(StaleCase{"Deploy", {"-deploy"}},
                                           StaleCase{"DeployFinish", {"-deployfinish", "wynreturncode=95"}},
                                           StaleCase{"ClearStaging", {"-clearstaging"}}),
                         [](const ::testing::TestParamInfo<StaleCase>& info)
                         { return std::string(info.param.name); });

// The installer's road (its recovery file, then deploy-finish) of a later installation of the agent:
// the page's state is completed only when the host's package is the build it named, and only then
// does an on-demand host go on to the deployment.
TEST(SelfUpdateStale, ALaterInstallationCompletesOnlyTheBuildItNamed)
{
    WYN_REQUIRE_TEST_HOST();
    struct
    {
        const char* version;
        const char* release;
        bool named;
    } cases[] = {{"2.7.1", "13", false}, {"2.8.0", "14", true}};
    for (const auto& c : cases)
    {
        CRegistrationHost h;
        seedStaleSelfUpdate(h);
        h.host.setRpmPackage("wyn", c.version, c.release);
        ASSERT_TRUE(h.host.writeFile(kRecoveryFile, ""));
        const CTestHost::Result r = h.wyn({"-deployfinish", "wynreturncode=1"});
        const QJsonObject main = recordOf(h, "CWYNData");
        EXPECT_FALSE(h.host.exists(kRecoveryFile)) << r.describe();
        if (c.named)
        {
            EXPECT_EQ(main["SelfUpdateStatus"].toString().toStdString(), "Completed") << r.describe();
            EXPECT_FALSE(contains(r.out, "is not the one the self-update named")) << r.describe();
        }
        else
        {
            EXPECT_EQ(main["SelfUpdateStatus"].toString().toStdString(), "None")
                << r.describe() << h.runLogs();
            EXPECT_TRUE(contains(r.out,
                                 "The installed build of WYN (2.7.1-13) is not the one the self-update "
                                 "named (wyn-2.8.0-14.x86_64.rpm)"))
                << r.describe();
        }
        EXPECT_FALSE(main["IsSelfUpdate"].toBool(true)) << c.version;
    }
}
