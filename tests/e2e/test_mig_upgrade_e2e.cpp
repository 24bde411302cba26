// The upgrade step `wyn -migratedb` of the installed program in a test host:
// an older installation's folder beside the program folder ("/opt/wyn/2_6_0_0"
// with its database and key file) is carried into the login file. The step
// fails (exit 1) when the login or its key did not come over, and keeps the
// version folder so that a later run takes them over.
#include "../common/test_mig_util.h"
#include "installedwyn.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const QString Beside = QStringLiteral("/opt/wyn/2_6_0_0");
const QString Login = QStringLiteral("/etc/config/wyn/CWYNNimoDetails.json");
const QString Key = QStringLiteral("/etc/config/wyn/wyn_aes");

void oldInstallation()
{
    QDir("/opt/wyn/2_6_0_0").removeRecursively();
    QDir("/opt/wyn/2_6_0_0_old").removeRecursively();
    QFile::remove(Login);
    QFile::remove(Key);
    ASSERT_TRUE(migMakeOldDatabase(Beside + "/wyn.pdb", {{{"nimoname", "localnimo"},
                                                          {"username", "carried-admin"},
                                                          {"password", "9f8e7d"},
                                                          {"passphrase", "a1b2"},
                                                          {"wynversionDB", "2.6.0.0"}}}));
    migWriteFile(Beside + "/wyn_aes", "key-of-2_6_0_0");
    ::chmod(Beside.toUtf8().constData(), 0755);
}

QString carriedUser()
{
    QFile f(Login);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QJsonDocument::fromJson(f.readAll()).object()["username"].toString();
}
} // namespace

TEST(MigUpgradeE2E, ExitsOneAndKeepsTheFolderWhenTheLoginOrItsKeyDidNotComeOver)
{
    WYN_RUN_IN_TEST_HOST();
    CWynHere h;
    ASSERT_TRUE(h.install());
    QDir().mkpath("/etc/config/wyn");
    const struct
    {
        const char* what;
        std::function<void()> spoil;
        bool loginWritten;
    } cases[] = {
        {"the old key file belongs to a user",
         [] { ASSERT_EQ(::chown((Beside + "/wyn_aes").toUtf8().constData(), 1000, 1000), 0); }, true},
        {"the login file cannot be written", [] { ASSERT_TRUE(QDir().mkpath(Login)); }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        oldInstallation();
        c.spoil();
        const CTestHost::Result r = h.wyn({"-migratedb"});
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_TRUE(QDir(Beside).exists()) << "the version folder stays for the next run";
        EXPECT_FALSE(QDir(Beside + "_old").exists());
        EXPECT_FALSE(QFile::exists(Key));
        EXPECT_EQ(carriedUser() == "carried-admin", c.loginWritten);
        QDir(Login).removeRecursively();
    }

    // Mended, the next run carries both and retires the folder.
    ASSERT_EQ(::chown((Beside + "/wyn_aes").toUtf8().constData(), 0, 0), 0);
    const CTestHost::Result mended = h.wyn({"-migratedb"});
    EXPECT_EQ(mended.exitCode, 0) << mended.describe();
    EXPECT_EQ(carriedUser(), "carried-admin");
    EXPECT_EQ(migReadFile(Key), "key-of-2_6_0_0");
    EXPECT_TRUE(QDir(Beside + "_old").exists());
    EXPECT_FALSE(QDir(Beside).exists());
}
