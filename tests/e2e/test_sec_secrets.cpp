// Secrets and values that outside input could slip past the agent's rules,
// with the installed wyn in a test host against nimo-sim: a baseline URI whose
// password holds a quote, a tab or a blank, or that another client wrote with
// JSON-escaped slashes, is refused on every road and never shown; a refused
// baseline is named, masked, by the stage; a damaged host key file is named
// and set aside when a login is stored again; a repository entry's size never
// raises the download cap; and a value with a control character is refused on
// every road, and one stored before is mended with a word, not dropped.
#include "queue_e2e_util.h"
#include "test_registration_util.h"
#include "stageagent.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <sys/stat.h>

namespace
{
using stagetest::CStageAgent;
using stagetest::kSettingsUri;
using stagetest::readAll;
using stagetest::sh;
using stagetest::writeAll;

// The installed program with these arguments as they are (no shell quoting in
// between, so tabs, quotes and blanks reach it as they are); its exit status,
// the console in `out`.
int wynWithArguments(CInstalledWyn& agent, const QStringList& arguments, QByteArray& out)
{
    std::vector<std::string> argv;
    for (const QString& a : arguments)
        argv.push_back(a.toStdString());
    const CTestHost::Result r = agent.wyn(argv);
    out = QByteArray::fromStdString(r.out + r.err);
    return r.exitCode;
}

QByteArray runLogs()
{
    sh("cat /var/tmp/wyn/*.log > /tmp/all-logs.txt 2>/dev/null");
    return readAll(QStringLiteral("/tmp/all-logs.txt"));
}

QByteArray noBlanks(QByteArray text)
{
    text.replace(' ', "");
    text.replace('\n', "");
    return text;
}

bool patchSettings(CStageAgent& agent, const QString& member, const QString& value)
{
    QSharedPointer<CHIntent> patch(new CHIntent());
    patch->amm(member, value);
    QString etag;
    return agent.adapter->executeRawPatchCommand(patch, kSettingsUri, false, etag) == 0;
}

QString recordMember(const QString& record, const QString& member)
{
    return stagetest::parse(readAll("/etc/config/wyn/" + record + ".json"))[member].toString();
}
} // namespace

// Each password on each road: the set command, a configuration file and the
// controller's settings page (read by the next command). The value is refused
// everywhere, and no part of the password reaches the console, the run logs,
// the records or the controller's health log.
TEST(SecSecrets, BaselinePasswordsAreRefusedAndNeverShownOnAnyRoad)
{
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    ASSERT_TRUE(agent.prepare());
    ASSERT_TRUE(agent.start(QJsonObject(), QJsonObject{{"UriBaseline", "http://127.0.0.1/kept.iso"}}));
    const struct
    {
        const char* what;
        QString uri;
        const char* secret;
        const char* shown; // as the page's refusal quotes it
    } cases[] = {
        {"a quote", QStringLiteral("https://wynuser:Qt1\"rest@127.0.0.1/b.iso"), "Qt1",
         "https://<********>127.0.0.1/b.iso"},
        {"a tab", QStringLiteral("https://wynuser:Tb2\tx@127.0.0.1/b.iso"), "Tb2",
         "https://<********>127.0.0.1/b.iso"},
        {"a blank", QStringLiteral("https://wynuser:Sp3 ce@127.0.0.1/b.iso"), "Sp3",
         "https://<********>127.0.0.1/b.iso"},
        {"escaped slashes", QStringLiteral("https:\\/\\/wynuser:Es4@127.0.0.1/b.iso"), "Es4",
         "https:\\/\\/<********>127.0.0.1/b.iso"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        QByteArray console;
        QByteArray out;
        EXPECT_NE(wynWithArguments(agent, {"-set", "baselineuri=" + c.uri}, out), 0) << out.toStdString();
        console += out;
        ASSERT_TRUE(writeAll("/var/tmp/uri.dat", "[<BASELINEURI>]\n" + c.uri.toUtf8() + "\n"));
        EXPECT_NE(wynWithArguments(agent, {"-importconfig", "/var/tmp/uri.dat"}, out), 0)
            << out.toStdString();
        console += out;
        // Another client of the controller writes the page; the next command reads it.
        ASSERT_TRUE(patchSettings(agent, "UriBaseline", c.uri));
        EXPECT_EQ(wynWithArguments(agent, {"-status"}, out), 0) << out.toStdString();
        console += out;

        EXPECT_FALSE(console.contains(c.secret)) << console.toStdString();
        const QByteArray logs = runLogs();
        EXPECT_FALSE(logs.contains(c.secret)) << logs.toStdString();
        EXPECT_TRUE(noBlanks(logs).contains(noBlanks(QByteArray("Baseline uri value ") + c.shown)))
            << "the page's refusal quotes the value masked:\n"
            << logs.toStdString();
        EXPECT_NE(sh(std::string("grep -rqs -- '") + c.secret + "' /etc/config /var/tmp/wyn"), 0);
        // The refused page value is answered by "None", never stored.
        const QString stored = recordMember("CWYNSettingsData", "UriBaseline");
        EXPECT_TRUE(stored == "http://127.0.0.1/kept.iso" || stored == "None") << stored.toStdString();
        const QByteArray health = QJsonDocument(agent.sim.dump()["HealthLog"].toObject()).toJson();
        EXPECT_FALSE(health.contains(c.secret)) << health.toStdString();
    }
}

// The controller's page and the local record both hold a baseline the agent
// refuses: the record takes "None", and the stage's detail names the URI the
// administrator gave, masked, not "None".
TEST(SecSecrets, StageNamesTheRefusedBaselineMasked)
{
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    ASSERT_TRUE(agent.prepare());
    ASSERT_TRUE(agent.start(QJsonObject(), QJsonObject{{"UriBaseline", "ftp://old:Ol5pass@h/old.iso"}}));
    const QString refused = QStringLiteral("https://wynuser:Qt1\"rest@127.0.0.1/b.iso");
    ASSERT_TRUE(patchSettings(agent, "UriBaseline", refused));
    ASSERT_TRUE(patchSettings(agent, "RequestStatus", "Pending"));
    agent.facade->syncFromZRVToDB(true, false);
    EXPECT_EQ(agent.store->getString("CWYNSettingsData", "UriBaseline"), "None");

    agent.stage();
    const QJsonObject page = agent.page(kSettingsUri);
    EXPECT_EQ(page["RequestStatus"].toString(), "StageFailed") << QJsonDocument(page).toJson().toStdString();
    QStringList args;
    for (const QJsonValue& id : page["AdditionalMessageIDs"].toArray())
        if (id.toObject()["MessageID"].toString().endsWith("InvalidBaselineUriDetail"))
            for (const QJsonValue& arg : id.toObject()["MessageArgs"].toArray())
                args << arg.toString();
    EXPECT_EQ(args, QStringList{"https://<********>127.0.0.1/b.iso"})
        << QJsonDocument(page).toJson().toStdString();
    const std::string log = agent.runLog();
    EXPECT_EQ(log.find("Qt1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Ol5pass"), std::string::npos) << log;
}

namespace
{
const char kHostKey[] = "/opt/wyn/.loginkey";

class CKeyHost : public CRegistrationHost
{
public:
    CTestHost::Result storeLogin()
    {
        return wyn({"-set", "nimousername=admin", "nimopassword=nimo-admin-pass"});
    }

    // The names the agent set the key file aside under.
    std::vector<std::string> setAside()
    {
        std::vector<std::string> names;
        const std::string listing = host.shell("cd /opt/wyn && ls -A | grep '^\\.loginkey\\.unusable-'").out;
        size_t start = 0;
        for (size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
            names.push_back("/opt/wyn/" + listing.substr(start, end - start));
        return names;
    }
};
} // namespace

// In high security, every kind of damage to the host key file: a command that
// needs the stored login names the file and what is wrong; storing the login
// again sets the file aside (renamed beside it, kept as it was, a link never
// followed) and makes a new key, and the login works again.
TEST(SecSecrets, DamagedHostKeyFileIsNamedAndSetAsideWhenTheLoginIsStoredAgain)
{
    WYN_REQUIRE_TEST_HOST();
    CKeyHost h;
    ASSERT_TRUE(h.install() && h.seedMode("ondemand") && h.startHighSecuritySim());
    CTestHost::Result r = h.storeLogin();
    ASSERT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
    ASSERT_EQ(h.wyn({"-status"}).exitCode, 0);

    const struct
    {
        const char* what;
        std::string damage; // shell commands run in /opt/wyn
        const char* problem;
        std::string kept; // a shell test that holds for the entry set aside ("$1")
    } cases[] = {
        {"wrong size", "head -c 32 .loginkey > k && cat k > .loginkey && rm k",
         "holds 32 bytes instead of 64 hexadecimal digits", "[ $(stat -c %s \"$1\") = 32 ]"},
        {"empty", ": > .loginkey", "is empty", "[ -f \"$1\" ] && [ ! -s \"$1\" ]"},
        {"trailing line break", "echo >> .loginkey", "ends with a line break after its 64 hexadecimal digits",
         "[ $(stat -c %s \"$1\") = 65 ]"},
        {"wrong mode", "chmod 0644 .loginkey", "has the mode 0644; only its owner may read it (0600)",
         "[ $(stat -c %a \"$1\") = 644 ]"},
        {"a link", "mv .loginkey /tmp/real-key && ln -s /tmp/real-key .loginkey",
         "is a symbolic link, not the key file itself",
         "[ -L \"$1\" ] && [ $(readlink \"$1\") = /tmp/real-key ] && [ $(stat -c %s /tmp/real-key) = 64 ]"},
        {"a folder", "rm .loginkey && mkdir .loginkey && echo inside > .loginkey/file",
         "is a folder, not a key file", "[ -d \"$1\" ] && grep -qx inside \"$1/file\""},
        {"another owner", "chown 1000:1000 .loginkey",
         "belongs to the user id 1000, not to the user id 0 the agent runs as",
         "[ $(stat -c %u \"$1\") = 1000 ]"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(h.host.shell("rm -rf /opt/wyn/.loginkey.unusable-* /tmp/real-key").ok());
        ASSERT_TRUE(h.host.shell("cd /opt/wyn && " + c.damage).ok());
        const std::string expected = std::string("The host key file ") + kHostKey + " " + c.problem;

        r = h.wyn({"-status"});
        EXPECT_TRUE(contains(r.out, expected)) << r.describe();
        EXPECT_TRUE(noBlanks(QByteArray::fromStdString(h.runLogs()))
                        .contains(noBlanks(QByteArray::fromStdString(expected))))
            << h.runLogs();

        r = h.storeLogin();
        EXPECT_EQ(r.exitCode, 0) << r.describe() << h.runLogs();
        EXPECT_TRUE(contains(r.out, "Successfully saved Nimo credentials.")) << r.out;
        const std::vector<std::string> aside = h.setAside();
        ASSERT_EQ(aside.size(), 1u) << h.host.shell("ls -la /opt/wyn").out;
        EXPECT_TRUE(h.host.shell("set -- " + aside[0] + "; " + c.kept).ok())
            << h.host.shell("ls -la /opt/wyn /tmp").out;
        struct stat st = {};
        ASSERT_EQ(::lstat(h.host.upperPath(kHostKey).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$")
                        .match(QString::fromStdString(h.host.readFile(kHostKey)))
                        .hasMatch());

        // The new login is read with the new key.
        r = h.wyn({"-status"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_FALSE(contains(r.out, "The host key file")) << r.out;
        EXPECT_TRUE(contains(r.out, "Mode of Operation")) << r.out;
    }
}

// A repository entry whose size is above the 2 GiB cap: the download is bound
// by the cap, not by the size (the file itself is small, so the bound shows in
// the run log; the bound's arithmetic has its own unit test).
TEST(SecSecrets, SizeBytesAboveTheCapLeavesTheCapAsTheBound)
{
    using namespace queuee2e;
    WYN_REQUIRE_TEST_HOST();
    if (offlinebundle::privateKeys().isEmpty())
        GTEST_SKIP() << "this build has no test keys to sign components with";
    CQueueHost q;
    ASSERT_TRUE(q.prepare());
    q.addComponent(1, softwareComponent("big.zip", "drv"));
    q.addComponent(2, softwareComponent("small.zip", "tool"));
    const struct
    {
        int id;
        qint64 size;
    } entries[] = {{1, qint64(3) << 30}, {2, 0}};
    const std::string small =
        q.host.shell("stat -c %s " + std::string(kSeedDir) + "/repository/small.zip").out;
    for (const auto& e : entries)
    {
        const std::string index = std::string(kSeedDir) + "/redfish/v1/UpdateService/ComponentRepository/" +
                                  std::to_string(e.id) + "/index.json";
        QJsonObject entry = object(q.host.readFile(index));
        entry["SizeBytes"] = e.size > 0 ? e.size : std::stoll(small);
        ASSERT_TRUE(q.host.writeFile(index, QJsonDocument(entry).toJson().toStdString()));
    }
    q.addItem(1, {{"Command", "ApplyUpdate"}});
    q.addItem(2, {{"Command", "ApplyUpdate"}});
    ASSERT_TRUE(q.start());
    q.deploy();
    EXPECT_TRUE(q.logHas("Downloading big.zip from the repository: at most 2147483648 bytes")) << q.runLog();
    EXPECT_FALSE(q.logHas("at most 3221225472 bytes")) << q.runLog();
    // Below the cap, the entry's size is the bound.
    EXPECT_TRUE(q.logHas("Downloading small.zip from the repository: at most " +
                         std::to_string(std::stoll(small)) + " bytes"))
        << q.runLog();
    for (int id : {1, 2})
    {
        const std::vector<std::string> patches = q.patchesOf(id);
        ASSERT_FALSE(patches.empty()) << q.runLog();
        EXPECT_EQ(object(patches.back())["State"].toString(), "Complete") << patches.back();
    }
}

// A line break (or a tab) in a setting's value, on each road: refused with
// the member named at the set command, in a configuration file and on the
// controller's page, the stored value kept; and a value an older version
// stored is never left out of the backup without a word.
TEST(SecSecrets, ControlCharactersInValuesAreRefusedOnEveryRoad)
{
    WYN_RUN_IN_TEST_HOST();
    CStageAgent agent;
    ASSERT_TRUE(agent.prepare());
    ASSERT_TRUE(agent.start(QJsonObject(), QJsonObject()));
    ASSERT_TRUE(agent.wyn({"-set", "rebootmessage=Kept"}).ok());
    auto rebootMessage = []
    {
        return stagetest::parse(readAll("/etc/config/wyn/CWYNSettingsData.json"))["RebootOptions"]
            .toObject()["RebootMessage"]
            .toString();
    };
    ASSERT_EQ(rebootMessage(), "Kept");

    QByteArray out;
    const struct
    {
        const char* what;
        QString value;
    } values[] = {{"a line break", QStringLiteral("two\nlines")}, {"a tab", QStringLiteral("a\ttab")}};
    for (const auto& v : values)
    {
        SCOPED_TRACE(v.what);
        EXPECT_EQ(wynWithArguments(agent, {"-set", "rebootmessage=" + v.value}, out), 1) << out.toStdString();
        EXPECT_TRUE(out.contains("rebootmessage value must not hold a line break, a tab or another control "
                                 "character"))
            << out.toStdString();
        EXPECT_EQ(rebootMessage(), "Kept");
    }

    // A configuration file: the tab within its line, the line break as a
    // value over two lines.
    ASSERT_TRUE(writeAll("/var/tmp/tab.dat", "[<REBOOTMESSAGE>]\na\ttab\n[<SAVELOGS>]\nfalse\n"));
    EXPECT_EQ(wynWithArguments(agent, {"-importconfig", "/var/tmp/tab.dat"}, out), 1) << out.toStdString();
    EXPECT_TRUE(out.contains("rebootmessage value must not hold a line break")) << out.toStdString();
    ASSERT_TRUE(writeAll("/var/tmp/lines.dat", "[<REBOOTMESSAGE>]\ntwo\nlines\n[<SAVELOGS>]\nfalse\n"));
    EXPECT_EQ(wynWithArguments(agent, {"-importconfig", "/var/tmp/lines.dat"}, out), 1) << out.toStdString();
    EXPECT_TRUE(out.contains("Config file entry REBOOTMESSAGE holds more than one line"))
        << out.toStdString();
    EXPECT_EQ(rebootMessage(), "Kept");

    // The controller's page, written by another client, read by the next command.
    QSharedPointer<CHIntent> patch(new CHIntent());
    QSharedPointer<CHIntent> reboot(new CHIntent(QStringLiteral("RebootOptions")));
    reboot->amm(QStringLiteral("Action"), QStringLiteral("Never"));
    reboot->amm(QStringLiteral("DelaySeconds"), 90);
    reboot->amm(QStringLiteral("RebootMessage"), QStringLiteral("two\nlines"));
    patch->amm(QStringLiteral("RebootOptions"), reboot, true);
    QString etag;
    ASSERT_EQ(agent.adapter->executeRawPatchCommand(patch, kSettingsUri, false, etag), 0);
    EXPECT_EQ(wynWithArguments(agent, {"-status"}, out), 0) << out.toStdString();
    EXPECT_EQ(rebootMessage(), "Kept");
    EXPECT_TRUE(noBlanks(runLogs()).contains(
        noBlanks("holds RebootOptions.RebootMessage two\\nlines, which is not valid")))
        << runLogs().toStdString();

    // A value an older version stored: the next read mends it, and says so;
    // the backup that the set writes still holds the entry.
    QJsonObject settings = stagetest::parse(readAll("/etc/config/wyn/CWYNSettingsData.json"));
    QJsonObject options = settings["RebootOptions"].toObject();
    options["RebootMessage"] = "old\nvalue";
    settings["RebootOptions"] = options;
    ASSERT_TRUE(writeAll("/etc/config/wyn/CWYNSettingsData.json", QJsonDocument(settings).toJson()));
    EXPECT_EQ(wynWithArguments(agent, {"-set", "savelogs=false"}, out), 0) << out.toStdString();
    EXPECT_TRUE(noBlanks(runLogs()).contains(noBlanks("RebootOptions.RebootMessage (old\\nvalue ->")))
        << runLogs().toStdString();
    EXPECT_TRUE(readAll("/etc/config/wyn/backup_cfg.dat").contains("[<REBOOTMESSAGE>]\n"));
}
