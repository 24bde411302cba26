// The agent's local records and database as the installed `wyn` keeps them in
// a test host against the controller stand-in: records deleted under a
// running service, a record value outside its rule, and the local database a
// start-up makes.
#include "installedwyn.h"
#include "nimosim.h"
#include "testhost.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace
{

const char kState[] = "/tmp/records-nimo-state";
const char kRecords[] = "/etc/config/wyn/";

QJsonObject parse(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// The one host (installedwyn.h) with the service's first pass and its stop.
class CRecordsHost : public CWynHost
{
public:
    CRecordsHost() : CWynHost(Options{kState, "/tmp/records-seed"}) {}

    bool start() { return install() && startSim(); }

    std::string log() { return logs("wynservice*.log"); }

    int startService() { return startWyn({"/svc"}); }

    bool firstPassDone(int timeoutMs)
    {
        return waitFor([&]() { return log().find("Mode of update is detected as") != std::string::npos; },
                       timeoutMs);
    }

    void stopService(int service)
    {
        ASSERT_TRUE(host.signal(service, SIGUSR1));
        const CTestHost::Result ended = host.wait(service, 60000);
        EXPECT_FALSE(ended.timedOut);
        EXPECT_EQ(ended.exitCode, 0) << ended.describe();
    }
};

} // namespace

// Every record file deleted under a running service is back within one cycle
// of the loop (5 s), with its initial values, and nothing fails meanwhile.
TEST(AppRecords, DeletedRecordsComeBackWithinOneCycle)
{
    WYN_REQUIRE_TEST_HOST();
    CRecordsHost r;
    ASSERT_TRUE(r.start());
    const int service = r.startService();
    ASSERT_GT(service, 0);
    ASSERT_TRUE(r.firstPassDone(90000)) << r.log();
    const char* records[] = {"CWYNData", "CWYNSettingsData", "CSystemInventory", "CPNVData"};
    for (const char* name : records)
        ASSERT_FALSE(r.record(name).empty()) << name << " was made by the first pass";

    const size_t mark = r.log().size();
    ASSERT_TRUE(r.host
                    .shell("rm -f /etc/config/wyn/CWYNData.json /etc/config/wyn/CWYNSettingsData.json "
                           "/etc/config/wyn/CSystemInventory.json /etc/config/wyn/CPNVData.json")
                    .ok());
    // One cycle is 5 s; the margin is for a slow, shared machine.
    EXPECT_TRUE(waitFor(
        [&]()
        {
            for (const char* name : records)
                if (r.record(name).empty())
                    return false;
            return true;
        },
        20000))
        << r.log().substr(mark);
    const std::string since = r.log().substr(mark);
    EXPECT_NE(since.find("The WYN DB has been initialized with default Schema values"), std::string::npos)
        << since;
    EXPECT_NE(since.find("The WYN Settings DB has been initialized with default Schema values"),
              std::string::npos)
        << since;
    EXPECT_EQ(since.find("Failed to initialize DB with default Schema values"), std::string::npos) << since;

    const QJsonObject main = parse(r.record("CWYNData"));
    EXPECT_EQ(main["StagingDirectory"].toString(), "/var/tmp/wyn/stagingdirectory") << r.record("CWYNData");
    EXPECT_EQ(main["PollingIntervalInMinutes"].toInt(), 5);
    EXPECT_EQ(parse(r.record("CWYNSettingsData"))["UriBaseline"].toString(), "None");
    EXPECT_TRUE(parse(r.record("CSystemInventory")).contains("ComponentInventory"));
    EXPECT_TRUE(parse(r.record("CPNVData")).contains("InstallState"));
    r.stopService(service);
    // The service's last write reached its own record again.
    EXPECT_EQ(parse(r.record("CWYNData"))["ServiceState"].toString(), "Stopped");
}

// The main record deleted under a running service comes back from the schema
// (its staging folder under the work folder), through the service's check
// with its log line; nothing else makes it first with the record class's bare
// defaults. Deleted while idle, and deleted while a pass is held at the
// controller, with the pass's own writes of the record still to come.
TEST(AppRecords, DeletedMainRecordComesBackFromTheSchema)
{
    WYN_REQUIRE_TEST_HOST();
    for (bool duringPass : {false, true})
    {
        SCOPED_TRACE(duringPass ? "deleted during a pass" : "deleted while idle");
        CRecordsHost r;
        ASSERT_TRUE(r.start());
        // The pass's first look at the server settings is answered; the
        // request after it waits until the hold is let go.
        CHold hold;
        if (duringPass)
            hold = r.holdReplies(QJsonObject{
                {"Path", "/redfish/v1/systems/1/cvnserversettings/firmwaredriverbaselinesettings/"},
                {"Method", "GET"}});
        const int service = r.startService();
        ASSERT_GT(service, 0);
        ASSERT_TRUE(duringPass ? hold.waitHeld(1, 90000) : r.firstPassDone(90000)) << r.log();

        const size_t mark = r.log().size();
        ASSERT_TRUE(r.host.shell("rm -f /etc/config/wyn/CWYNData.json").ok());
        ASSERT_TRUE(duringPass ? hold.release() : r.sim.setFaults(QJsonObject{}));
        // The line is written after the record, so the record is whole once it is seen.
        EXPECT_TRUE(waitFor(
            [&]()
            {
                return r.log().substr(mark).find(
                           "The WYN DB has been initialized with default Schema values") != std::string::npos;
            },
            60000))
            << r.log().substr(mark) << r.record("CWYNData");
        const QJsonObject main = parse(r.record("CWYNData"));
        EXPECT_EQ(main["StagingDirectory"].toString(), "/var/tmp/wyn/stagingdirectory")
            << r.record("CWYNData");
        EXPECT_EQ(main["PollingIntervalInMinutes"].toInt(), 5) << r.record("CWYNData");
        const std::string since = r.log().substr(mark);
        EXPECT_EQ(since.find("Failed to initialize DB with default Schema values"), std::string::npos)
            << since;
        r.stopService(service);
        EXPECT_EQ(parse(r.record("CWYNData"))["ServiceState"].toString(), "Stopped");
    }
}

// A local record holding a value outside its rule (a polling interval of 1
// minute) no longer stops the provider registration: that member is
// registered with its initial value, the log names it, and the pass goes on.
TEST(AppRecords, OutOfRangeRecordValueIsRegisteredWithItsInitialValue)
{
    WYN_REQUIRE_TEST_HOST();
    CRecordsHost r;
    ASSERT_TRUE(r.start());
    QJsonObject main = parse(r.host.readFile("/opt/wyn/schemas/WYN.json"));
    ASSERT_FALSE(main.isEmpty());
    main["PollingIntervalInMinutes"] = 1;
    main["Mode"] = "autodeploy";
    ASSERT_TRUE(r.host.makeDir("/etc/config/wyn"));
    ASSERT_TRUE(r.host.writeFile(std::string(kRecords) + "CWYNData.json",
                                 QJsonDocument(main).toJson().toStdString()));

    const int service = r.startService();
    ASSERT_GT(service, 0);
    ASSERT_TRUE(r.firstPassDone(90000)) << r.log();
    const std::string log = r.log();
    EXPECT_EQ(log.find("Failed to register WYN"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to PUT values to"), std::string::npos) << log;
    // Long messages are wrapped (and trimmed) at 100 columns: compared without blanks.
    const std::string flat = withoutBlanks(log);
    const size_t warn =
        flat.find(withoutBlanks("The stored WYN values are not valid; the initial values are used "
                                "for: PollingIntervalInMinutes (1 -> 5)"));
    ASSERT_NE(warn, std::string::npos) << log;
    auto lastBefore = [&](const char* tag)
    {
        const size_t at = flat.rfind(tag, warn);
        return at == std::string::npos ? 0 : at + 1;
    };
    EXPECT_GT(lastBefore("[WARN]::"), std::max(lastBefore("[INFO]::"), lastBefore("[ERROR]::")))
        << "logged as a WARN";

    const QJsonObject page = r.resource("/redfish/v1/systems/1/cvnwyn");
    EXPECT_EQ(page["PollingIntervalInMinutes"].toInt(), 5) << QJsonDocument(page).toJson().toStdString();
    // The other members are the record's own.
    EXPECT_EQ(page["Mode"].toString(), "autodeploy");
    EXPECT_EQ(page["ServiceState"].toString(), "Running");
    r.stopService(service);
}

// A start-up with nothing to migrate makes the agent's local database with
// every table of the record classes, in one commit; the next start-up keeps it.
TEST(AppRecords, StartUpMakesTheLocalDatabase)
{
    WYN_REQUIRE_TEST_HOST();
    CRecordsHost r;
    ASSERT_TRUE(r.start());
    ASSERT_FALSE(r.host.exists("/etc/config/wyn/wyn.pdb"));
    CTestHost::Result run = r.wyn({"-version"});
    ASSERT_TRUE(run.ok()) << run.describe();
    ASSERT_TRUE(r.host.exists("/etc/config/wyn/wyn.pdb"));
    EXPECT_TRUE(r.host.exists("/etc/config/wyn/CWYNNimoDetails.json"));

    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    auto copyOut = [&]()
    {
        const QString path = local.filePath("wyn.pdb");
        QFile f(path);
        const std::string bytes = r.host.readFile("/etc/config/wyn/wyn.pdb");
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes.data(), qint64(bytes.size()));
        f.close();
        return path;
    };
    auto tables = [](const QString& path)
    {
        QStringList names;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        {
            sqlite3_exec(
                db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                [](void* out, int, char** values, char**)
                {
                    static_cast<QStringList*>(out)->append(QString::fromUtf8(values[0]));
                    return 0;
                },
                &names, nullptr);
        }
        sqlite3_close(db);
        return names;
    };
    // SQLite's file change counter (header offset 24): one per committed write.
    auto commits = [&]()
    {
        const std::string header = r.host.readFile("/etc/config/wyn/wyn.pdb").substr(0, 28);
        if (header.size() < 28)
            return 0u;
        const auto* p = reinterpret_cast<const unsigned char*>(header.data()) + 24;
        return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | unsigned(p[3]);
    };
    const QStringList made = tables(copyOut());
    for (const char* table : {"CWYNNimoDetails", "CWYNNimoDetails_polymorphic", "CWYNData",
                              "CWYNSettingsData", "CSystemInventory", "CPNVData"})
        EXPECT_TRUE(made.contains(table)) << table << " in " << made.join(' ').toStdString();
    EXPECT_EQ(commits(), 1u);

    // Nothing to migrate and a login file present: the database stays as it is.
    run = r.wyn({"-version"});
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(tables(copyOut()), made);
    EXPECT_EQ(commits(), 1u);
}
