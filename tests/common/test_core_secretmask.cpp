// The masker of URI user information (CSecretMask): every form a URI takes in
// a text, one URI value, the note it leaves in the run log, and the run log's
// own lines.
#include <gtest/gtest.h>

#include "secretmask.h"
#include "test_core_support.h"

TEST(CoreSecretMask, MaskingUserInformation)
{
    struct Case
    {
        const char* in;
        const char* out;
    } const cases[] = {
        {"https://admin:secret@10.0.0.1/repo/bundle.iso", "https://<********>10.0.0.1/repo/bundle.iso"},
        {"http://admin:secret@host/https/x.iso", "http://<********>host/https/x.iso"},
        // The scheme in any case, the password with "@", "/", ":" and "%".
        {"HTTPS://admin:pw@host/b.iso", "HTTPS://<********>host/b.iso"},
        {"Http://admin:pw@host/b.iso", "Http://<********>host/b.iso"},
        {"https://admin:p@ss@host/x", "https://<********>host/x"},
        {"https://admin:s3cr@tPass@127.0.0.1/f.img", "https://<********>127.0.0.1/f.img"},
        {"https://admin:p/w@host/b.iso", "https://<********>host/b.iso"},
        {"https://admin:a/b@c/d@host:8443/b.iso", "https://<********>host:8443/b.iso"},
        {"https://u%40x:p%2Fw:q@host/x", "https://<********>host/x"},
        // Any scheme, and a user name alone (it may be a token).
        {"ftp://u:p@host/x", "ftp://<********>host/x"},
        {"https://token@host/x", "https://<********>host/x"},
        // Text around a URI stays; each URI of a text is masked on its own.
        {"uri is https://u:p@host now", "uri is https://<********>host now"},
        {"a=https://u:p@h1/x b=HTTP://v:q@h2/y", "a=https://<********>h1/x b=HTTP://<********>h2/y"},
        {"line one https://u:p@h\nnext user@mail", "line one https://<********>h\nnext user@mail"},
        // In a JSON body the URI ends with its string; an escaped quote stays inside.
        {"{\"Image\":\"https://a:p\\\"w@h/b.iso\",\"Mail\":\"x@y\"}",
         "{\"Image\":\"https://<********>h/b.iso\",\"Mail\":\"x@y\"}"},
        // Whatever the password holds between the scheme and the host: a quote,
        // a tab, a blank, an escaped line break, "://".
        {"https://wynuser:Qt1\"rest@host/b.iso", "https://<********>host/b.iso"},
        {"Set Baseline URI: https://u:Tb1\tx@host/b.iso done",
         "Set Baseline URI: https://<********>host/b.iso done"},
        {"https://u:Sp1 ce@host/b.iso", "https://<********>host/b.iso"},
        {"value https://u:Nl1\\nx@host/b.iso is invalid", "value https://<********>host/b.iso is invalid"},
        {"https://u:a://b@host/x.iso", "https://<********>host/x.iso"},
        // The JSON-escaped scheme, alone and in a body.
        {"https:\\/\\/u:Es1@h/b.iso", "https:\\/\\/<********>h/b.iso"},
        {"{\"UriBaseline\":\"https:\\/\\/u:Es1@h\\/b.iso\",\"@odata.id\":\"/x\"}",
         "{\"UriBaseline\":\"https:\\/\\/<********>h\\/b.iso\",\"@odata.id\":\"/x\"}"},
        // A URI without user information keeps the members after its string.
        {"{\"Image\":\"http://h/b.iso\",\"@odata.type\":\"#V\"}",
         "{\"Image\":\"http://h/b.iso\",\"@odata.type\":\"#V\"}"},
        // One with none before one with a password on the same line: the
        // first one's "://" may be the password's, so both go under the mask.
        {"a=https://h1/x b=https://u:p@h2/y", "a=https://<********>h2/y"},
        // Nothing to mask.
        {"https://host/b.iso", "https://host/b.iso"},
        {"https://admin@", "https://<********>"},
        {"https://", "https://"},
        {"user@host", "user@host"},
        {"None", "None"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        const QString masked = CSecretMask::maskUriUserInfo(QString::fromUtf8(c.in));
        EXPECT_EQ(masked, QString::fromUtf8(c.out)) << c.in;
        EXPECT_EQ(CSecretMask::maskUriUserInfo(masked), masked) << "masking twice changes nothing: " << c.in;
    }
}

// A long line of many URIs (a logged request body): each one is masked on
// its own, the text between them kept.
TEST(CoreSecretMask, MaskingManyUrisOnOneLine)
{
    QString line;
    QString expected;
    for (int i = 0; i < 3000; ++i)
    {
        line += QStringLiteral("{\"Image\":\"https://u:Pw%1@h%1/b.iso\",\"@odata.id\":\"/m/%1\"},").arg(i);
        expected +=
            QStringLiteral("{\"Image\":\"https://<********>h%1/b.iso\",\"@odata.id\":\"/m/%1\"},").arg(i);
    }
    EXPECT_EQ(CSecretMask::maskUriUserInfo(line), expected);
}

// One value that stands for a URI (a refused setting quoted in a message):
// masked to its last "@", with or without a scheme.
TEST(CoreSecretMask, MaskingOneUriValue)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://u:p\"q r@h/b.iso", "https://<********>h/b.iso"},
        {"https://u:p\nq@h/b.iso", "https://<********>h/b.iso"},
        {"https:\\/\\/u:p@h/b.iso", "https:\\/\\/<********>h/b.iso"},
        {"https:/u:Ty1@h/b.iso", "<********>h/b.iso"},
        {"u:Ty1@h/b.iso", "<********>h/b.iso"},
        {"https://h/b.iso", "https://h/b.iso"},
        {"None", "None"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        const QString masked = CSecretMask::maskUriValue(QString::fromUtf8(c.in));
        EXPECT_EQ(masked, QString::fromUtf8(c.out)) << c.in;
        EXPECT_EQ(CSecretMask::maskUriValue(masked), masked) << c.in;
    }
}

TEST(CoreSecretMask, MaskingAndNotingLogsTheMaskedForm)
{
    CRunLogFixture run;
    const char* const unchanged[] = {"https://host/x", "None"};
    for (const char* text : unchanged)
        EXPECT_EQ(CSecretMask::maskAndNote(text), text);
    EXPECT_EQ(CSecretMask::maskAndNote("HTTPS://admin:p/w@host/b.iso"), "HTTPS://<********>host/b.iso");
    EXPECT_EQ(run.logText().count("the masked uri is : "), 1) << "unchanged texts log nothing";
}

TEST(CoreSecretMask, RunLogLinesNeverCarryUserInformation)
{
    CRunLogFixture run;
    WYN_INFO(QStringLiteral("Baseline HTTPS://admin:S3cr/t@Pw@host/b.iso was set"));
    WYN_ERROR(QStringLiteral("Download from ftp://u:Zq9@h/x failed"));
    const QString log = run.logText();
    EXPECT_FALSE(log.contains("S3cr")) << log.toStdString();
    EXPECT_FALSE(log.contains("Zq9")) << log.toStdString();
    EXPECT_TRUE(log.contains("Baseline HTTPS://<********>host/b.iso was set")) << log.toStdString();
}

TEST(CoreSecretMask, CredentialsOfAnySchemeAreMasked)
{
    const struct
    {
        const char* text;
        const char* shown;
    } cases[] = {
        {"ftp://user:secret@h/b.iso", "ftp://<********>h/b.iso"},
        {"https://u:p@host:8443/x.iso", "https://<********>host:8443/x.iso"},
        {"http://u@x:p@h/x.iso", "http://<********>h/x.iso"},
        // A "/" may be in a password, so an "@" in the path is taken for the user information's end.
        {"http://h/path@notuser.iso", "http://<********>notuser.iso"},
        {"HTTPS://u:p/w@h/x.iso", "HTTPS://<********>h/x.iso"},
        {"None", "None"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CSecretMask::maskUriUserInfo(c.text), c.shown) << c.text;
}
