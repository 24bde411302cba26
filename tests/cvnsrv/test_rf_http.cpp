#include "HTTP.h"
#include "URL.h"

#include <gtest/gtest.h>

using cvnsrv::HttpHeaders;
using cvnsrv::URL;

TEST(RfHttpHeaders, AddHeaderMergeRules)
{
    HttpHeaders h;
    h.append("Accept", "text/html");
    h.append("Connection", "close");
    h.append("Host", "a");

    h.AddHeader("Connection", "Keep-Alive", true); // repeatable: appended
    h.AddHeader("accept", "*/*", true);            // replaced in place
    h.AddHeader("Host", "b", false);               // kept
    h.AddHeader("X-New", "   v", false);           // leading spaces dropped

    std::string lines;
    h.GetHeaderLines(lines);
    EXPECT_EQ(lines, "Accept: */*\r\nConnection: close\r\nHost: a\r\nConnection: Keep-Alive\r\nX-New: v\r\n");
    EXPECT_EQ(h.GetHeaderLinesLength(), lines.size());

    h.AddHeader("Host", "", true);
    EXPECT_EQ(h.GetHeader("HOST"), "");
    EXPECT_TRUE(h.HasHeader("host"));
}

TEST(RfHttpHeaders, AppendSkipsWhiteSpaceAndFindIsWholeName)
{
    HttpHeaders h;
    h.append("\t Content-Type", "\t application/json");
    EXPECT_EQ(h.begin()->first, "Content-Type");
    EXPECT_EQ(h.GetHeader("content-type"), "application/json");
    EXPECT_EQ(h.find_first("Content"), h.end());
    EXPECT_EQ(h.GetHeader("Content-Type-X"), "");

    HttpHeaders other;
    other.append("Content-Type", "text/plain");
    other.append("Via", "1");
    other.append("Via", "2");
    h.MergeHeaders(&other);
    EXPECT_EQ(h.size(), 3u);
    EXPECT_EQ(h.GetHeader("Content-Type"), "text/plain");
}

TEST(RfHttpHeaders, RepeatableNames)
{
    for (const char* n : {"cookie", "SET-COOKIE", "Connection", "server-timing", "Via"})
        EXPECT_TRUE(HttpHeaders::AllowsMultipleHeadersOfSameName(n)) << n;
    for (const char* n : {"Accept", "Cookies", "", "Vi"})
        EXPECT_FALSE(HttpHeaders::AllowsMultipleHeadersOfSameName(n)) << n;
}

TEST(RfUrl, FullUrlRoundTrips)
{
    const char* text = "https://user:pa:ss@bmc.example:8443/redfish/v1?$expand=.#frag";
    URL u;
    ASSERT_TRUE(u.Parse(text));
    EXPECT_EQ(u.scheme, "https");
    EXPECT_EQ(u.userName, "user");
    EXPECT_EQ(u.password, "pa:ss");
    EXPECT_EQ(u.host, "bmc.example");
    EXPECT_EQ(u.port, 8443);
    EXPECT_EQ(u.path, "/redfish/v1");
    EXPECT_EQ(u.query, "?$expand=.");
    EXPECT_EQ(u.fragment, "#frag");
    EXPECT_EQ(u.ToString(), text);
    EXPECT_EQ(u.GetRequestPath(), "/redfish/v1?$expand=.");
}

TEST(RfUrl, ParseTable)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"bmc:8080/x/y", true, "", "bmc", 8080, "/x/y"},
        {"/redfish/v1/", true, "", "", 0, "/redfish/v1/"},
        {"http://10.0.0.2", true, "http", "10.0.0.2", 0, ""},
        {"vesk:", true, "vesk", "", 0, ""},
        {"bmc:0/x", false, "", "", 0, ""},
        {"bmc:70000/x", false, "", "", 0, ""},
        {"bmc:80a/x", false, "", "", 0, ""},
        {"http://bmc:/x", false, "", "", 0, ""},
        {":80/x", false, "", "", 0, ""},
    };
    for (const Case& c : cases)
    {
        URL u;
        EXPECT_EQ(u.Parse(c.text), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(u.scheme, c.scheme) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
    }
}

TEST(RfUrl, RequestPathAndToString)
{
    URL u;
    u.path = "/a";
    u.query = "x=1";
    EXPECT_EQ(u.GetRequestPath(), "/a?x=1");
    u.path.clear();
    EXPECT_EQ(u.GetRequestPath(), "/");
    EXPECT_EQ(u.ToString(), ""); // no host, path or fragment
    u.host = "h";
    u.fragment = "f";
    EXPECT_EQ(u.ToString(), "//h?x=1#f");
}

TEST(RfUrl, EncodeAndNeedsEncoding)
{
    EXPECT_EQ(URL::Encode("a b/c\xC3z"), "a%20b%2Fc%C3z");
    EXPECT_EQ(URL::Encode("plain-text_1.2~"), "plain-text_1.2~");
    EXPECT_FALSE(URL::NeedsEncoding(""));
    EXPECT_TRUE(URL::NeedsEncoding("a#"));
    EXPECT_EQ(URL::Decode("%20"), "%20");
}

TEST(RfUrl, NumericAddresses)
{
    struct
    {
        const char* text;
        bool v4, v6;
    } cases[] = {
        {"192.168.0.1", true, false}, {"1.2", true, false},          {"bmc.local", false, false},
        {"[fe80::1]", false, true},   {"fe80::1%eth", false, false}, {"fe80::1%25", false, true},
        {"", false, false},           {"1234", false, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(cvnsrv::IsNumericIPv4Address(c.text), c.v4) << c.text;
        EXPECT_EQ(cvnsrv::IsNumericIPv6Address(c.text), c.v6) << c.text;
        EXPECT_EQ(cvnsrv::IsNumericIPAddress(c.text), c.v4 || c.v6) << c.text;
    }
}
