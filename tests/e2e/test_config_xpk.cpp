// The import of the settings a bundle carries, by the installed wyn during a
// self-update: a real bundle ISO served over loopback, inserted through the
// controller stand-in as the virtual DVD, its "wyn_cfg.dat" applied.
#include "stageagent.h"

#include <sys/wait.h>

using namespace stagetest;

namespace
{
const QString kMainUri = QStringLiteral("/redfish/v1/systems/1/cvnwyn");

// A bundle of the bundle builder, with the settings file (when given) in the
// agent's configuration folder of its packages, made into an ISO image.
bool makeBundleWithSettings(const std::string& name, const QByteArray& settings, Bundle& bundle)
{
    if (!makeBundle(name, R"({"layout":"debranded","components":[{"file":"tool-a-1.0-1.noarch.rpm"}]})",
                    bundle, false))
        return false;
    if (!settings.isNull() &&
        !writeAll(bundle.tree() + "/packages/cvnwyn-1.0.1-7.linux.x86_64_conf/wyn_cfg.dat", settings))
        return false;
    return sh("xorriso -abort_on FAILURE -as mkisofs -quiet -r -J -V WYN_XPK -o " +
              bundle.iso().toStdString() + " " + bundle.tree().toStdString() + " > /dev/null 2>&1") == 0;
}

struct XpkImport
{
    CStageAgent agent;
    CImageServer server;
    Bundle bundle;
    int exitCode = -1;
    std::string out;
    QJsonValue pollingBefore, retriesBefore;

    bool run(const std::string& name, const QByteArray& settings)
    {
        if (!makeBundleWithSettings(name, settings, bundle) || !agent.prepare())
            return false;
        server.serveFile("/" + name + ".iso", bundle.iso().toStdString());
        QJsonObject settingsPage;
        settingsPage["RequestStatus"] = "Installing";
        settingsPage["UriBaseline"] = QString::fromStdString(server.httpUrl("/" + name + ".iso"));
        if (!agent.start(QJsonObject{{"IsSelfUpdate", true}}, settingsPage))
            return false;
        pollingBefore = stored("CWYNData.json", "PollingIntervalInMinutes");
        retriesBefore = stored("CWYNSettingsData.json", "StageRetryCount");
        const int status = sh("cd /opt/wyn/bin && ./wyn -importconfigfromxpk > /tmp/xpk.out 2>&1");
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        out = readAll(QStringLiteral("/tmp/xpk.out")).toStdString();
        for (const QString& log : QDir(QStringLiteral("/var/tmp/wyn")).entryList({"*.log"}, QDir::Files))
            out += readAll(QStringLiteral("/var/tmp/wyn/") + log).toStdString();
        return true;
    }
    QJsonValue stored(const QString& record, const char* member)
    {
        return parse(readAll(QStringLiteral("/etc/config/wyn/") + record))[member];
    }
};
} // namespace

TEST(ConfigXpk, BundleSettingsAreApplied)
{
    WYN_RUN_IN_TEST_HOST();
    XpkImport x;
    ASSERT_TRUE(x.run("withsettings", "[<POLLINGINTERVALINMINUTES>]\n45\n[<STAGERETRYCOUNT>]\n4\n"));
    ASSERT_NE(x.pollingBefore.toInt(), 45);
    ASSERT_NE(x.retriesBefore.toInt(), 4);
    EXPECT_EQ(x.exitCode, 0) << x.out;
    EXPECT_EQ(x.stored("CWYNData.json", "PollingIntervalInMinutes").toInt(), 45) << x.out;
    EXPECT_EQ(x.stored("CWYNSettingsData.json", "StageRetryCount").toInt(), 4) << x.out;
    EXPECT_EQ(x.agent.page(kMainUri)["PollingIntervalInMinutes"].toInt(), 45);
    // The bundle went back out of the controller.
    const QStringList actions = x.agent.mediaActions();
    EXPECT_EQ(actions.count("Insert"), 1) << actions.join(' ').toStdString();
    EXPECT_EQ(actions.value(actions.size() - 1), "Eject") << actions.join(' ').toStdString();
}

// A bundle without the settings file fails the import and changes nothing.
TEST(ConfigXpk, BundleWithoutTheFileFailsAndChangesNothing)
{
    WYN_RUN_IN_TEST_HOST();
    XpkImport x;
    ASSERT_TRUE(x.run("withoutsettings", QByteArray()));
    EXPECT_EQ(x.exitCode, 1) << x.out;
    EXPECT_EQ(x.stored("CWYNData.json", "PollingIntervalInMinutes"), x.pollingBefore) << x.out;
    EXPECT_EQ(x.stored("CWYNSettingsData.json", "StageRetryCount"), x.retriesBefore) << x.out;
    EXPECT_NE(x.out.find("does not exist in XPK"), std::string::npos) << x.out;
    EXPECT_EQ(x.agent.mediaActions().value(x.agent.mediaActions().size() - 1), "Eject");
}
