// Controller identity and state queries of the REST adapter.

#include "test_adapter_util.h"

#include "constants.h"
#include "testhost.h"

#include <QCryptographicHash>

using AdapterQueries = AdapterTest;

// The result comes from generation and version together: generation 4 passes at 2.30 and gives 24
// at 2.29, generation 3 gives 24 even at 9.99, and generation 5 passes at 1.10, so the 2.30 limit
// does not hold for it.
TEST_F(AdapterQueries, VersionCheck)
{
    struct Case
    {
        int generation;
        float version;
        // What the scripted version query answers; when it is not 0 it becomes the result of the
        // check, as in the last row.
        RetCode query;
        RetCode expected;
    };
    const Case cases[] = {
        {5, 1.10f, 0, 0}, {4, 2.30f, 0, 0},  {4, 2.29f, 0, 24},
        {4, 2.70f, 0, 0}, {3, 9.99f, 0, 24}, {5, 2.72f, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(QString("%1 %2").arg(c.generation).arg(c.version).toStdString());
        auto adapter = makeAdapter();
        script->setFirmwareVersion(c.generation, c.version, c.query);
        QString etag;
        EXPECT_EQ(adapter->NimoversionAndKQZcheck(etag), c.expected);
    }
    // 2.30 from the controller's text, held as a float, still passes.
    EXPECT_EQ(CZRVAdapter::versionHundredths(QString("2.30").toFloat()), 230);
    // As a float 2.29 is about 2.28999996, so cutting the exact product with 100 would give 228;
    // 229 needs rounding to the nearest hundredth.
    EXPECT_EQ(CZRVAdapter::versionHundredths(QString("2.29").toFloat()), 229);
}

// The number of logins shows when a client is made: the first query that needs one logs in, and
// later queries of the same adapter go on with that client.
TEST_F(AdapterQueries, LockedQueriesAndTheirClient)
{
    auto adapter = makeAdapter();
    script->setSecurityState("High Security");
    QString state;
    EXPECT_EQ(adapter->getSecurityStatus(state), 0);
    EXPECT_EQ(state, "High Security");
    EXPECT_EQ(script->logins().size(), 1);
    // A query that yields no state is a failure with result 1, not a success with an empty text.
    script->setSecurityState(QString());
    QString unknown;
    EXPECT_EQ(adapter->getSecurityStatus(unknown), 1);
    script->setTpmState(1);
    EXPECT_EQ(adapter->tpmCheck(), 1);
    script->setTpmState(0);
    EXPECT_EQ(adapter->tpmCheck(), 0);
    EXPECT_EQ(script->logins().size(), 1);

    // The firmware version over a channel of its own makes no client.
    auto fresh = makeAdapter();
    int generation = 0;
    float version = 0;
    QString etag;
    // The result is left unchecked; what counts is that the login count stays at the 1 caused by
    // the first adapter, as both adapters log in through the same script.
    fresh->getNimoFirmwareVersion(generation, version, etag, true);
    EXPECT_EQ(script->logins().size(), 1);
    EXPECT_EQ(fresh->getNimoFirmwareVersion(generation, version, etag, false), 0);
    EXPECT_EQ(generation, 5);
    EXPECT_EQ(script->logins().size(), 2);
}

TEST_F(AdapterQueries, TimeReachabilityAndCertificateLogin)
{
    auto adapter = makeAdapter();
    QString etag;
    script->page("/redfish/v1/Managers/1/DateTime/",
                 "{\"DateTime\":\"2024-05-01T10:00:00Z\",\"Offset\":\"+00:00\"}");
    EXPECT_EQ(adapter->getNimoTime(etag), "2024-05-01T10:00:00Z");
    // A page without DateTime and a failed read both give an empty text; only the failed read is
    // logged, so the log line is what tells them apart.
    script->page("/redfish/v1/Managers/1/DateTime/", "{\"Offset\":\"+00:00\"}");
    EXPECT_EQ(adapter->getNimoTime(etag), "");
    EXPECT_FALSE(log().has("Unable to get NIMO Time at this moment."));
    script->reply(REST_GET, "/redfish/v1/Managers/1/DateTime/", 71);
    EXPECT_EQ(adapter->getNimoTime(etag), "");
    EXPECT_TRUE(log().has("Unable to get NIMO Time at this moment."));

    EXPECT_FALSE(adapter->isNIMOAccessible(etag));
    script->page("/redfish/v1/Managers/", "{\"Members\":[{\"@odata.id\":\"/redfish/v1/Managers/1/\"}]}");
    EXPECT_TRUE(adapter->isNIMOAccessible(etag));

    // Both flags start as true so that a failed read that set them to false would show.
    bool login = true, strict = true;
    EXPECT_EQ(adapter->getCACStatus(login, strict), 71);
    EXPECT_TRUE(login && strict); // untouched
    script->page(CERTIFICATE_URI, "{\"CertificateLoginEnabled\":true,\"StrictCACModeEnabled\":false}");
    EXPECT_EQ(adapter->getCACStatus(login, strict), 0);
    EXPECT_TRUE(login);
    EXPECT_FALSE(strict);
    EXPECT_TRUE(log().has("isCertificateLoginEnabled is - 1 and isStrictCACModeEnabled is - 0"));
    // Missing members count as false; login was true from the read before, so the call really
    // writes it.
    script->page(CERTIFICATE_URI, "{\"Other\":1}");
    EXPECT_EQ(adapter->getCACStatus(login, strict), 0);
    EXPECT_FALSE(login || strict);
    // The request itself succeeds here, yet a body that cannot be parsed turns the result into 1.
    script->page(CERTIFICATE_URI, "not json");
    EXPECT_EQ(adapter->getCACStatus(login, strict), 1);
}

TEST_F(AdapterQueries, ComponentDownloadGoesThroughTheRoad)
{
    auto adapter = makeAdapter();
    const QString target = schemaFile("component.bin");
    script->reply(REST_DOWNLOADCOMP, "repo/fw.bin", 0, "bytes");
    EXPECT_EQ(adapter->executeDownloadCommand("repo/fw.bin", target), 0);
    ASSERT_EQ(script->calls().size(), 1);
    EXPECT_EQ(script->calls().first().payload, target);
    script->reply(REST_DOWNLOADCOMP, "repo/fw.bin", 5);
    EXPECT_EQ(adapter->executeDownloadCommand("repo/fw.bin", target), 5);
    // One attempt for the completed download and three for the one answered with 5: a failed
    // download is tried again as page requests are.
    EXPECT_EQ(script->count(REST_DOWNLOADCOMP, "repo/fw.bin"), 4);
}

// The console messages: one row per situation (what the controller is, why the call failed),
// printed once per run. The credentials hints only where the controller's answer asked for a
// login; nothing where no call to the controller failed or another process held the channel.
TEST(AdapterCheckMessages, RowsAndOncePerRun)
{
    WYN_RUN_IN_TEST_HOST(); // the channel driver check asks the host's esxcli
    using Failure = CZRVAdapter::ChannelFailure;
    struct Case
    {
        bool kyv10;
        int generation;
        float version;
        QString state;
        Failure failure;
        // An empty text marks a row where nothing may be printed; otherwise only the start of the
        // output is compared.
        const char* start;
        bool asksForDetails;
    };
    // For LoginNeeded the text depends on what the controller is, so the third and fourth rows
    // differ only in the security state. For the other reasons the reason decides: High Security
    // with Answered gets the text about an error reply and not the one about the security mode.
    const Case cases[] = {
        {true, 4, 2.10f, "Production", Failure::LoginNeeded,
         "Current Nimo version is less than v2.30. Upgrade Nimo firmware to v2.30", true},
        {false, 5, 2.72f, "High Security", Failure::LoginNeeded,
         "Unable to read Nimo version details. Ensure that Nimo version is v2.30", true},
        {true, 5, 2.72f, "High Security", Failure::LoginNeeded, "Nimo is in a higher security mode.", true},
        {true, 5, 2.72f, "Production", Failure::LoginNeeded,
         "Communication to Nimo failed. If Nimo is configured in any of the higher security modes", true},
        {true, 5, 2.72f, "", Failure::LoginNeeded,
         "Communication to Nimo failed. If Nimo is configured in any of the higher security modes", true},
        {true, 5, 2.72f, "Production", Failure::NoAnswer,
         "Communication to Nimo failed: Nimo did not answer in time.", false},
        {true, 5, 2.72f, "High Security", Failure::Answered,
         "Communication to Nimo failed: Nimo answered the request with an error", false},
        {true, 5, 2.72f, "Production", Failure::NoDevice,
         "Communication to Nimo failed: no Nimo channel device could be opened "
         "(/vmfs/devices/char/vmkdriver/cvnnimo-d0ccb*)",
         false},
        {true, 5, 2.72f, "High Security", Failure::ChannelHeld, "", false},
        {true, 5, 2.72f, "High Security", Failure::None, "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.start) + " / " + std::to_string(int(c.failure)));
        CAdapterEnv env;
        auto adapter = env.makeAdapter(c.kyv10);
        env.script->setFirmwareVersion(c.generation, c.version);
        env.script->setSecurityState(c.state);
        testing::internal::CaptureStdout();
        // The reason is noted before both calls, so the silence of the second call comes from the
        // once-per-run rule and not from a missing reason.
        CZRVAdapter::noteChannelFailure(c.failure);
        adapter->NimoversionAndKQZcheckMessaging();
        CZRVAdapter::noteChannelFailure(c.failure);
        adapter->NimoversionAndKQZcheckMessaging();
        const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
        if (*c.start == 0)
        {
            EXPECT_TRUE(out.isEmpty()) << out.toStdString();
            continue;
        }
        EXPECT_TRUE(out.startsWith(c.start)) << out.toStdString();
        EXPECT_EQ(
            out.count(
                "The configuration changes for the command will be saved once the details are provided\n"),
            c.asksForDetails ? 1 : 0);
        // A message is one line and the hint a second one, so these counts also prove that the
        // second call printed nothing.
        EXPECT_EQ(out.count('\n'), c.asksForDetails ? 2 : 1);
        EXPECT_TRUE(adapter->m_messageshown);
    }

    // The channel driver missing: the host's esxcli does not know the driver.
    const QByteArray line = "software vib get -n nimo";
    // The answer for esxcli lies in a folder named by the MD5 hex of the command line, so the text
    // in line must match the adapter's command character for character.
    const QString entry =
        "/etc/wyn-sim/answers/esxcli/exact/" +
        QString::fromLatin1(QCryptographicHash::hash(line, QCryptographicHash::Md5).toHex());
    ASSERT_TRUE(QDir().mkpath(entry));
    QFile status(entry + "/status");
    ASSERT_TRUE(status.open(QIODevice::WriteOnly));
    status.write("1\n");
    status.close();
    CAdapterEnv env;
    auto adapter = env.makeAdapter();
    testing::internal::CaptureStdout();
    // Answered alone would give the text about an error reply, as in the table; a missing driver
    // goes before it.
    CZRVAdapter::noteChannelFailure(CZRVAdapter::ChannelFailure::Answered);
    adapter->NimoversionAndKQZcheckMessaging();
    const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(
        out.startsWith("Nimo Channel Interface Driver is not installed; WYN cannot function with out Nimo "
                       "Channel Interface Driver\n"))
        << out.toStdString();
}
