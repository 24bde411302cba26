// The baseline URI's credentials in the settings record: the stored form, the
// URI as written for every reader, records of older builds, and the record
// file on disk (in a test host, which holds the record folder).

#include "baselineuricredentials.h"
#include "jsonInterface.h"
#include "secretmask.h"
#include "test_rec_util.h"
#include "testhost.h"
#include "zrvadapter.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{

const QString Settings = QStringLiteral("CWYNSettingsData");

QString stored(const QString& uri)
{
    QString kept;
    EXPECT_TRUE(CBaselineUriCredentials::protect(uri, kept)) << uri.toStdString();
    return kept;
}

// A stand-in key: hex of the reversed text, so the token is hex as the real
// one is and never holds the text itself.
bool toToken(const QString& in, QString& out)
{
    QString reversed(in);
    std::reverse(reversed.begin(), reversed.end());
    out = QString::fromLatin1(reversed.toUtf8().toHex());
    return true;
}

bool fromToken(const QString& in, QString& out)
{
    QString text = QString::fromUtf8(QByteArray::fromHex(in.toLatin1()));
    std::reverse(text.begin(), text.end());
    out = text;
    return true;
}

bool failing(const QString&, QString&)
{
    return false;
}

const QString Uri = QStringLiteral("https://admin:S3cret@repo.example/base.iso");

// The local records in a test host (built inside it), the settings record
// written with Uri as its baseline.
struct HostStore
{
    CZRVAdapter adapter;
    CJSONInterface store{false, true, adapter};
    const QString path = CJSONInterface::recordFilePath(Settings);

    bool ready()
    {
        if (!QDir().mkpath(QStringLiteral("/etc/config/wyn")))
            return false;
        store.initCVNWYNDB();
        return store.setString(Settings, QStringLiteral("UriBaseline"), Uri, QString(), false) == 0;
    }
};

class BaselineUriCredentials : public ::testing::Test
{
protected:
    void SetUp() override { CBaselineUriCredentials::setCipher(&toToken, &fromToken); }
    void TearDown() override { CBaselineUriCredentials::setCipher({}, {}); }
};

} // namespace

TEST_F(BaselineUriCredentials, StoredFormHidesOnlyTheUserPart)
{
    struct Case
    {
        const char* uri;
        bool carriesCredentials;
    };
    const Case cases[] = {
        {"https://admin:S3cret@repo.example/b/base.iso", true},
        {"http://admin:p%40ss@repo.example:8080/base.iso", true},
        {"https://onlyuser@repo.example/base.iso", true},
        // A password may hold "/" and "@": the user part runs to the URI's last "@".
        {"https://admin:p/w@rd@repo.example/b/base.iso", true},
        {"https://repo.example/base.iso", false},
        {"None", false},
        {"", false},
        {"https://<********>repo.example/base.iso", false}, // masked: nothing to protect
    };
    for (const Case& c : cases)
    {
        const QString uri = QString::fromLatin1(c.uri);
        SCOPED_TRACE(c.uri);
        const QString stored = ::stored(uri);
        EXPECT_EQ(CBaselineUriCredentials::isProtected(stored), c.carriesCredentials) << stored.toStdString();
        if (c.carriesCredentials)
        {
            EXPECT_FALSE(stored.contains(QStringLiteral("admin"))) << stored.toStdString();
            EXPECT_FALSE(stored.contains(QStringLiteral("S3cret")));
            EXPECT_TRUE(stored.endsWith(QStringLiteral("repo.example/b/base.iso")) ||
                        stored.contains(QStringLiteral("@repo.example")))
                << stored.toStdString();
            // Protecting twice changes nothing; the mask still hides the token.
            EXPECT_EQ(::stored(stored), stored);
            QString shown = stored;
            shown = CSecretMask::maskAndNote(shown);
            EXPECT_TRUE(shown.contains(QStringLiteral("<********>"))) << shown.toStdString();
        }
        else
        {
            EXPECT_EQ(stored, uri);
        }
        EXPECT_EQ(CBaselineUriCredentials::reveal(stored), uri);
    }
}

TEST_F(BaselineUriCredentials, KeyFailuresNeverStoreTheClearTextNorLoseTheToken)
{
    WYN_RUN_IN_TEST_HOST();
    HostStore records;
    ASSERT_TRUE(records.ready());
    const std::string before = recFileText(records.path);
    const QString token = stored(Uri);

    CBaselineUriCredentials::setCipher(&failing, &failing);
    CLogCapture log;
    // No key to protect with: neither the clear text nor a masked URI is
    // written; the record stays as it was.
    QString kept;
    EXPECT_FALSE(
        CBaselineUriCredentials::protect(QStringLiteral("https://bob:N3w@repo.example/n.iso"), kept));
    EXPECT_NE(records.store.setString(Settings, QStringLiteral("UriBaseline"),
                                      QStringLiteral("https://bob:N3w@repo.example/n.iso"), QString(), false),
              0);
    EXPECT_EQ(recFileText(records.path), before);
    EXPECT_TRUE(log.has("Unable to protect the credentials of the baseline URI with the credential key"));
    // No key to read with: the token stays, so a rewrite of the record keeps it.
    EXPECT_EQ(CBaselineUriCredentials::reveal(token), token);
    EXPECT_EQ(records.store.getString(Settings, QStringLiteral("UriBaseline")), token);
    EXPECT_EQ(records.store.setString(Settings, QStringLiteral("RequestStatus"), QStringLiteral("Pending"),
                                      QString(), false),
              0);
    EXPECT_NE(recFileText(records.path).find(token.toStdString()), std::string::npos);
    EXPECT_TRUE(log.has("Unable to read the protected credentials of the baseline URI"));
}

TEST_F(BaselineUriCredentials, RecordFileNeverHoldsThePassword)
{
    WYN_RUN_IN_TEST_HOST();
    HostStore records;
    ASSERT_TRUE(records.ready());
    EXPECT_EQ(recFileText(records.path).find("S3cret"), std::string::npos) << recFileText(records.path);
    EXPECT_NE(recFileText(records.path).find("@repo.example/base.iso"), std::string::npos)
        << recFileText(records.path);
    EXPECT_EQ(records.store.getString(Settings, QStringLiteral("UriBaseline")), Uri);
    // A write of another member keeps the URI protected and readable.
    ASSERT_EQ(records.store.setString(Settings, QStringLiteral("RequestStatus"), QStringLiteral("Pending"),
                                      QString(), false),
              0);
    EXPECT_EQ(recFileText(records.path).find("S3cret"), std::string::npos);
    EXPECT_EQ(records.store.getString(Settings, QStringLiteral("UriBaseline")), Uri);

    // A record of an older build, with the URI in the clear: it reads, and
    // the next write protects it.
    std::string old = recFileText(records.path);
    const std::string token = stored(Uri).toStdString();
    const size_t at = old.find(token);
    ASSERT_NE(at, std::string::npos);
    old.replace(at, token.size(), Uri.toStdString());
    recWriteFile(records.path, QByteArray::fromStdString(old));
    EXPECT_EQ(records.store.getString(Settings, QStringLiteral("UriBaseline")), Uri);
    ASSERT_EQ(records.store.setString(Settings, QStringLiteral("RequestStatus"), QStringLiteral("Idle"),
                                      QString(), false),
              0);
    EXPECT_EQ(recFileText(records.path).find("S3cret"), std::string::npos) << recFileText(records.path);
    EXPECT_EQ(records.store.getString(Settings, QStringLiteral("UriBaseline")), Uri);
}
