#include "redfishlib.h"

#include <gtest/gtest.h>

TEST(RfRedfishLib, HttpStatusRule)
{
    CRedfishLib lib("", "", true, "", "", "");
    struct
    {
        const char* op;
        int status;
        const char* body;
        int result;
    } cases[] = {
        {"rawget", 200, "{\"a\":1}", 0}, {"rawget", 200, "[1,2]", 22}, {"RAWGET", 200, "[1,2]", 0},
        {"rawpost", 200, "", 0},         {"rawpost", 201, "", 0},      {"rawpatch", 412, "", 16},
        {"rawput", 500, "", 17},         {"rawdelete", 204, "", 19},   {"rawpost", 400, "", 20},
        {"rawget", 401, "", 21},         {"rawget", 404, "", 71},      {"rawput", 415, "", 98},
        {"rawget", 0, "", 31},           {"rawget", 503, "", 31},      {"cvngooey", 500, "", 0},
        {"DownloadComp", 0, "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lib.validateOutput(c.op, c.status, c.body), c.result) << c.op << " " << c.status;

    EXPECT_EQ(lib.convertVorodovevRedfishCodeToRetCode(0), 0);
    EXPECT_EQ(lib.convertVorodovevRedfishCodeToRetCode(-5), 123);
    EXPECT_EQ(lib.convertVorodovevRedfishCodeToRetCode(-8), 124);
    EXPECT_EQ(lib.convertVorodovevRedfishCodeToRetCode(-12), 1);
}

TEST(RfRedfishLib, BlobCommandLineOptions)
{
    CRedfishLib lib("", "", true, "", "", "");
    struct
    {
        const char* line;
        bool ok;
        const char* ns;
        const char* key;
        const char* file;
    } cases[] = {
        {"--list --namespace tmp", true, "tmp", "", ""},
        {"--LIST --NAMESPACE tmp", true, "tmp", "", ""},
        {"--delete --key k1 --namespace perm", true, "perm", "k1", ""},
        {"--delete --key k1", false, "", "k1", ""},
        {"--read --key k --namespace tmp -f /tmp/out", true, "tmp", "k", "/tmp/out"},
        {"--read --key k --namespace tmp", false, "tmp", "k", ""},
        {"--write --key k --namespace tmp -f /tmp/in", true, "tmp", "k", "/tmp/in"},
        // Whole words only: a key holding "-f" or "-key" is just a key.
        {"--write --key app-files --namespace tmp -f /tmp/in", true, "tmp", "app-files", "/tmp/in"},
        {"--read --key my-keys --namespace tmp -f /x", true, "tmp", "my-keys", "/x"},
        {"--list --namespace", false, "", "", ""},
    };
    for (const auto& c : cases)
    {
        QString ns = "stale", key = "stale", file = "stale";
        EXPECT_EQ(lib.getParameters(c.line, ns, key, file), c.ok) << c.line;
        EXPECT_EQ(ns, c.ns) << c.line;
        EXPECT_EQ(key, c.key) << c.line;
        EXPECT_EQ(file, c.file) << c.line;
    }
}

TEST(RfRedfishLib, SecretsAreMaskedForTheRunLog)
{
    struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"{\"UserName\":\"u\",\"Password\":\"p@ss\\\"w\"}",
         "{\"UserName\":\"u\",\"Password\":\"<********>\"}"},
        {"{\"KeyPassword\": \"k\", \"SessionToken\":\"t\", \"client_secret\":\"s\", \"PrivateKey\":\"x\"}",
         "{\"KeyPassword\": \"<********>\", \"SessionToken\":\"<********>\", "
         "\"client_secret\":\"<********>\", "
         "\"PrivateKey\":\"<********>\"}"},
        {"{\"PIN_key\": 1234, \"Mode\":\"AutoDeploy\"}",
         "{\"PIN_key\": \"<********>\", \"Mode\":\"AutoDeploy\"}"},
        {"{\"Image\":\"https://admin:pw@10.0.0.1/b.iso\",\"Other\":\"http://h/x\"}",
         "{\"Image\":\"https://<********>10.0.0.1/b.iso\",\"Other\":\"http://h/x\"}"},
        {"{\"SourceUri\":\"HTTPS://admin:s3cr@tPass@127.0.0.1/f.img\"}",
         "{\"SourceUri\":\"HTTPS://<********>127.0.0.1/f.img\"}"},
        {"no secrets here", "no secrets here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CRedfishLib::maskSecrets(c.in).toStdString(), c.out);
}

TEST(RfRedfishLib, FirmwareVersionPattern)
{
    int generation = 0;
    float version = 0;
    EXPECT_TRUE(CRedfishLib::parseFirmwareVersion("Nimo 4 version 2.55 (01/02/2026)", generation, version));
    EXPECT_EQ(generation, 4);
    EXPECT_FLOAT_EQ(version, 2.55f);
    EXPECT_TRUE(CRedfishLib::parseFirmwareVersion("Nimo 5 version 2.30", generation, version));
    EXPECT_FLOAT_EQ(version, 2.3f);
    EXPECT_FALSE(CRedfishLib::parseFirmwareVersion("Nimo 5 2.30", generation, version));
    EXPECT_FALSE(CRedfishLib::parseFirmwareVersion("Nimo 6 version 1.00", generation, version));
}

TEST(RfRedfishLib, UserWithoutPasswordChoosesNoTransport)
{
    CRedfishLib lib("admin", "", true, "", "", "");
    EXPECT_EQ(lib.GetTransport(), nullptr);
    QByteArray out;
    QString etag;
    EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/", "", out, etag, 0), 31);
    EXPECT_EQ(lib.GetStatus(), -11);
    // Unknown word: 1, and the ETag of the last response (none here).
    EXPECT_EQ(lib.executeRedfishCall("rawfrob", "/redfish/v1/", "", out, etag, 0), 1);
    EXPECT_TRUE(etag.isEmpty());
}

// If-Match carries the ETag as the controller sent it; one that an earlier
// version stored without its quotes goes quoted, and nothing in a stored
// ETag can end the header.
TEST(RfRedfishLib, IfMatchCarriesTheETagAsReceived)
{
    const struct
    {
        const char* stored;
        const char* sent;
    } cases[] = {
        {"W/\"0a1b\"", "W/\"0a1b\""},
        {"\"0a1b\"", "\"0a1b\""},
        {"0a1b", "\"0a1b\""},
        {"W/\"0a1b\"\r\nX-Other: 1", "W/\"0a1b\"X-Other: 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CRedfishLib::ifMatchValue(c.stored).toStdString(), c.sent) << c.stored;
}
