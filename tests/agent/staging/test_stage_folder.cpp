// The staging folder of one run (CStagingFolder): the record read once, the
// values older installations left moved to today's folders as each road moved
// them, and the checked handle the run acts on.
#include "../deploy/test_deploy_util.h"

#include "constants.h"
#include "global.h"
#include "stagingfolder.h"

#include <QProcess>

#include <sys/stat.h>

using namespace deploytest;

namespace
{
// The identity of what a handle or a path leads to.
bool sameFolder(int fd, const QString& path)
{
    struct stat held;
    struct stat named;
    return fd >= 0 && ::fstat(fd, &held) == 0 && ::stat(QFile::encodeName(path).constData(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
} // namespace

class StagingFolder : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        m_oldBranded = CGlobal::g_oldCVNWYNDir;
        CGlobal::g_oldCVNWYNDir = QDir(QStringLiteral("/opt/cvn/cvnwyn"));
    }
    void TearDown() override
    {
        CGlobal::g_oldCVNWYNDir = m_oldBranded;
        DeployTest::TearDown();
    }
    QString recorded() { return facade->getString(CVNTOOLS_NS, QStringLiteral("StagingDirectory")); }

private:
    QDir m_oldBranded;
};

// Each old value is moved by its own rule and only once: the branded location to today's default,
// written to the record; the Windows default to the same folder for the run only (never to the
// agent's temporary folder itself, which holds its own files). Any other value is left as it is.
TEST_F(StagingFolder, OldValuesAreMovedByTheirOwnRule)
{
    WYN_RUN_IN_TEST_HOST();
    const QString windows =
        QStringLiteral("/srv/old/windows\\system32\\config\\systemprofile\\appdata\\LOCAL\\wyn");
    struct Case
    {
        const char* name;
        QString value;
        bool windows;    // leaveWindowsDefault() moves it
        bool branded;    // leaveBrandedFolder() moves it
        QString path;    // the run's folder afterwards; empty: today's default
        QString record;  // the record afterwards; empty: today's default
        QString refusal; // what opening the run's folder says; empty: opened
    };
    const Case cases[] = {
        {"branded, upper case", "/OPT/CVN/CVNWYN/STAGINGDIRECTORY", false, true, "", "", ""},
        {"Windows default", windows, true, false, "", windows, ""},
        {"today's folder", "", false, false, "staging", "staging", ""},
    };
    int branded = 0; // the log's lines of each rule so far
    int windowsLines = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        branded += c.branded;
        windowsLines += c.windows;
        const QString value = c.value.isEmpty() ? stagingFolder() : c.value;
        start({{"StagingDirectory", value}});
        ASSERT_EQ(recorded(), value);
        const QString today = CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("stagingdirectory"));
        auto expected = [&](const QString& given) {
            return given.isEmpty() ? today : given == "staging" ? stagingFolder() : given;
        };

        CStagingFolder folder(*facade);
        EXPECT_EQ(folder.path(), value);
        EXPECT_EQ(folder.leaveWindowsDefault(), c.windows);
        EXPECT_EQ(folder.leaveBrandedFolder(), c.branded);
        EXPECT_EQ(folder.path(), expected(c.path));
        // A moved value is today's: neither rule moves it again.
        EXPECT_FALSE(folder.leaveWindowsDefault());
        EXPECT_FALSE(folder.leaveBrandedFolder());
        EXPECT_EQ(folder.path(), expected(c.path));

        EXPECT_EQ(recorded(), expected(c.record));
        EXPECT_EQ(mainPage().value("StagingDirectory").toString(), expected(c.record));
        EXPECT_EQ(log().count("Updating branded staging directory to debranded one"), branded);
        EXPECT_EQ(log().count(QString("The new staging directory is: %1").arg(today)), branded);
        EXPECT_EQ(log().count(QString("Current Staging directory is %1, installation might fail for some "
                                      "components.")
                                  .arg(value)),
                  c.windows ? 1 : 0);
        EXPECT_EQ(log().count(QString("Changing the Staging directory to %1.").arg(today)), windowsLines);

        const safepath::Outcome opened = folder.open(true);
        EXPECT_EQ(opened.reason(), c.refusal);
        EXPECT_EQ(folder.handle().valid(), c.refusal.isEmpty());
        if (c.refusal.isEmpty())
        {
            EXPECT_TRUE(sameFolder(folder.handle().get(), folder.path()));
        }
    }
}

// The run works on the folder it read and opened: a later change of the record (the controller's
// page pulled, another command's change) is not read again, and what is emptied is the folder the
// handle holds.
TEST_F(StagingFolder, TheRunKeepsTheFolderItReadAndOpened)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    const QString other = path(QStringLiteral("other"));
    ASSERT_TRUE(safepath::makeOwnedFolder(other));
    writeFile(other + "/keep.zip", "x");
    writeFile(stagingFolder() + "/old.zip", "x");

    CStagingFolder folder(*facade);
    ASSERT_TRUE(folder.open(false));
    ASSERT_EQ(facade->setString(CVNTOOLS_NS, QStringLiteral("StagingDirectory"), other), 0);
    ASSERT_EQ(recorded(), other);
    EXPECT_EQ(folder.path(), stagingFolder());

    ASSERT_TRUE(safepath::clearOwnedFolderAt(folder.handle()));
    EXPECT_FALSE(QFileInfo::exists(stagingFolder() + "/old.zip"));
    EXPECT_TRUE(QFileInfo::exists(other + "/keep.zip"));
}

// A folder that cannot be used leaves no handle behind, not even the one an earlier open of the
// run held, so nothing is emptied through it; a missing folder is made only when asked for.
TEST_F(StagingFolder, AFolderRefusedLeavesNoHandle)
{
    WYN_RUN_IN_TEST_HOST();
    start();
    const QString folderPath = stagingFolder();
    struct Case
    {
        const char* name;
        const char* spoil;   // %1: the folder
        const char* refusal; // the beginning of what open() says
        const char* kept;    // a file that stays, %1: the folder
    };
    const Case cases[] = {
        {"writable by everyone", "chmod 777 '%1'", "it is writable by group or others", "%1/staged.zip"},
        {"replaced by a folder the agent did not make", "rm -rf '%1' && mkdir '%1' && touch '%1/users.txt'",
         "it was not made or taken over empty", "%1/users.txt"},
        {"replaced by a link",
         "rm -rf '%1' && mkdir '%1.real' && touch '%1.real/users.txt' && ln -s '%1.real' '%1'",
         "it is a link", "%1.real/users.txt"},
    };
    auto sh = [](const QString& line) {
        return QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), line});
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sh(QStringLiteral("rm -rf '%1' '%1.real'").arg(folderPath)), 0);
        ASSERT_TRUE(safepath::makeOwnedFolder(folderPath));
        writeFile(folderPath + "/staged.zip", "x");
        CStagingFolder folder(*facade);
        ASSERT_TRUE(folder.open(false));
        ASSERT_EQ(sh(QString::fromLatin1(c.spoil).arg(folderPath)), 0);

        const safepath::Outcome opened = folder.open(false);
        EXPECT_TRUE(opened.reason().startsWith(QLatin1String(c.refusal))) << opened.reason().toStdString();
        EXPECT_FALSE(folder.handle().valid());
        EXPECT_FALSE(safepath::clearOwnedFolderAt(folder.handle()));
        EXPECT_EQ(folder.open(true).reason(), opened.reason());
        EXPECT_TRUE(QFileInfo::exists(QString::fromLatin1(c.kept).arg(folderPath)));
    }

    ASSERT_EQ(sh(QStringLiteral("rm -rf '%1' '%1.real'").arg(folderPath)), 0);
    CStagingFolder missing(*facade);
    EXPECT_EQ(missing.open(false).reason(), QStringLiteral("it does not exist"));
    EXPECT_FALSE(missing.handle().valid());
    EXPECT_FALSE(QFileInfo::exists(folderPath));
    ASSERT_TRUE(missing.open(true));
    EXPECT_TRUE(sameFolder(missing.handle().get(), folderPath));
    EXPECT_TRUE(safepath::isOwnedFolder(folderPath));
}
