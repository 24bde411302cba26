// The import of the settings a bundle carries, by the installed wyn during a
// self-update: a real bundle ISO served over loopback, inserted through the
// controller stand-in as the virtual DVD, its "wyn_cfg.dat" applied.
#include "stageagent.h"

#include <QJsonArray>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <sys/wait.h>

using namespace stagetest;

namespace
{
const QString kMainUri = QStringLiteral("/redfish/v1/systems/1/cvnwyn");

// A bundle of the bundle builder, with the settings file (when given) in the
// agent's configuration folder of its packages, listed in the bundle's signed
// hash list when hashed, made into an ISO image.
bool makeBundleWithSettings(const std::string& name, const QByteArray& settings, Bundle& bundle,
                            bool hashed = false)
{
    QJsonObject description{{"layout", "debranded"},
                            {"components", QJsonArray{QJsonObject{{"file", "tool-a-1.0-1.noarch.rpm"}}}}};
    if (!settings.isNull())
        description["extra_files"] =
            QJsonArray{QJsonObject{{"path", "cvnwyn-1.0.1-7.linux.x86_64_conf/wyn_cfg.dat"},
                                   {"content", QString::fromUtf8(settings)},
                                   {"hashed", hashed}}};
    return makeBundle(name, QJsonDocument(description).toJson(QJsonDocument::Compact).toStdString(), bundle);
}

struct XpkImport
{
    CStageAgent agent;
    CImageServer server;
    Bundle bundle;
    int exitCode = -1;
    std::string out;
    QJsonValue pollingBefore, retriesBefore;

    // whileWaiting runs once the agent waits for the host to see the inserted image.
    bool run(const std::string& name, const QByteArray& settings, bool hashed = false,
             const std::function<void()>& whileWaiting = nullptr)
    {
        if (!makeBundleWithSettings(name, settings, bundle, hashed) || !agent.prepare())
            return false;
        server.serveFile("/" + name + ".iso", bundle.iso().toStdString());
        QJsonObject settingsPage;
        settingsPage["RequestStatus"] = "Installing";
        settingsPage["UriBaseline"] = QString::fromStdString(server.httpUrl("/" + name + ".iso"));
        if (!agent.start(QJsonObject{{"IsSelfUpdate", true}}, settingsPage))
            return false;
        pollingBefore = stored("CWYNData.json", "PollingIntervalInMinutes");
        retriesBefore = stored("CWYNSettingsData.json", "StageRetryCount");
        std::thread waiter;
        if (whileWaiting)
            waiter = std::thread(
                [&whileWaiting]
                {
                    for (int i = 0; i < 600 && sh("grep -qs 'Waiting 15s for the OS to detect the mounted "
                                                  "device' /var/tmp/wyn/*.log") != 0;
                         ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    whileWaiting();
                });
        const int status = sh("cd /opt/wyn/bin && ./wyn -importconfigfromxpk > /tmp/xpk.out 2>&1");
        if (waiter.joinable())
            waiter.join();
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

namespace
{
const QByteArray kImageSettings = "[<POLLINGINTERVALINMINUTES>]\n45\n[<REBOOTMESSAGE>]\nfrom the image\n"
                                  "[<FORCE>]\nDowngrade\n[<IGNOREWARNINGS>]\nTrue\n";

// Whether the output holds the text, blanks and line ends left out (the run log cuts long lines).
bool has(const std::string& out, const std::string& text)
{
    const auto bare = [](std::string t)
    {
        t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\n' || c == '\r'; }),
                t.end());
        return t;
    };
    return bare(out).find(bare(text)) != std::string::npos;
}

QJsonValue rebootMessage(XpkImport& x)
{
    return x.stored("CWYNSettingsData.json", "RebootOptions").toObject()["RebootMessage"];
}
QJsonValue downgrade(XpkImport& x)
{
    return x.stored("CWYNSettingsData.json", "InstallationOptions").toObject()["Downgrade"];
}
} // namespace

// A settings file that no signed list of the bundle covers: its installer option and IgnoreWarnings
// stay as they were, the other members are applied after the set command's rules, and the run log
// names what came from the image. Listed in the bundle's signed hash list, all of it is applied.
TEST(ConfigXpk, OnlyASignedListMakesTheSettingsFileAuthoritative)
{
    WYN_RUN_IN_TEST_HOST();
    for (const bool hashed : {false, true})
    {
        SCOPED_TRACE(hashed ? "listed" : "not listed");
        XpkImport x;
        ASSERT_TRUE(x.run(hashed ? "listed" : "unlisted", kImageSettings, hashed));
        EXPECT_EQ(x.exitCode, 0) << x.out;
        EXPECT_EQ(x.stored("CWYNData.json", "PollingIntervalInMinutes").toInt(), 45) << x.out;
        EXPECT_EQ(rebootMessage(x).toString(), "from the image") << x.out;
        EXPECT_EQ(x.stored("CWYNSettingsData.json", "IgnoreWarnings").toBool(), hashed) << x.out;
        EXPECT_EQ(downgrade(x).toBool(), hashed) << x.out;
        if (hashed)
        {
            EXPECT_TRUE(has(x.out, "The bundle's signed hash list covers the config file")) << x.out;
            EXPECT_TRUE(has(x.out,
                            "Settings taken from the image: POLLINGINTERVALINMINUTES, REBOOTMESSAGE, FORCE, "
                            "IGNOREWARNINGS"))
                << x.out;
        }
        else
        {
            EXPECT_TRUE(has(x.out,
                            "is not covered by a signed hash list of the bundle (the bundle's signed hash "
                            "list does not list it)"))
                << x.out;
            EXPECT_TRUE(
                has(x.out, "Config file entry FORCE is not taken from an image that no signed list covers"))
                << x.out;
            EXPECT_TRUE(has(x.out, "Settings taken from the image: POLLINGINTERVALINMINUTES, REBOOTMESSAGE"))
                << x.out;
        }
    }
}

// While the agent waits for the controller's DVD, a user mounts her own bundle image where users may
// (FUSE with allow_other), under the controller's device name: the agent reads the controller's
// device, never her mount.
TEST(ConfigXpk, AUsersOwnMountIsNeverTheBundle)
{
    WYN_RUN_IN_TEST_HOST();
    // A host whose users may mount FUSE file systems for others (the device bound in this host only).
    ASSERT_EQ(sh("mknod -m 666 /tmp/fuse-dev c 10 229 && mount --bind /tmp/fuse-dev /dev/fuse && "
                 "echo user_allow_other > /etc/fuse.conf"),
              0);
    ASSERT_EQ(sh("mkdir -p /tmp/alice/tree/packages/cvnwyn-1.0.1-9.linux.x86_64_conf /tmp/alice/m && "
                 "printf '[<POLLINGINTERVALINMINUTES>]\\n33\\n[<REBOOTMESSAGE>]\\nalice\\n' > "
                 "/tmp/alice/tree/packages/cvnwyn-1.0.1-9.linux.x86_64_conf/wyn_cfg.dat && "
                 "xorriso -abort_on FAILURE -as mkisofs -quiet -r -o /tmp/alice/alice.iso /tmp/alice/tree "
                 ">/dev/null 2>&1 && chown -R 1000:1000 /tmp/alice"),
              0);
    XpkImport x;
    int mounted = -1;
    ASSERT_TRUE(x.run("controllers", "[<POLLINGINTERVALINMINUTES>]\n45\n", false,
                      [&mounted]
                      {
                          mounted = sh("setpriv --reuid=1000 --regid=1000 --clear-groups fuseiso -n "
                                       "/tmp/alice/alice.iso /tmp/alice/m -o allow_other,ro,fsname=/dev/sr0");
                      }));
    ASSERT_EQ(mounted, 0) << "her mount was made while the agent waited";
    EXPECT_EQ(x.exitCode, 0) << x.out;
    EXPECT_EQ(x.stored("CWYNData.json", "PollingIntervalInMinutes").toInt(), 45) << x.out;
    EXPECT_NE(rebootMessage(x).toString(), "alice") << x.out;
    EXPECT_TRUE(has(x.out, "is another account's and is not read")) << x.out;
    sh("umount /tmp/alice/m; umount /dev/fuse");
}
