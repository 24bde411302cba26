// The one join of outside names to the agent's folders, the system trees no
// staging folder may lie in, and the folders the agent marks as its own.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "global.h"
#include "safepath.h"
#include "test_core_support.h"
#include "testhost.h"

using safepath::Fault;

TEST(CoreSafePath, JoinTakesPlainNamesInsideAndRefusesTheRest)
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    ASSERT_TRUE(QDir(folder).mkpath("sub"));
    put(folder + "/file", "x");
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(folder + "/up").constData()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(folder + "/pw").constData()), 0);
    const struct
    {
        const char* name;
        bool relative; // joinRelative, else joinName
        Fault fault;
    } cases[] = {
        {"comp.zip", false, Fault::None},
        {"a..b.zip", false, Fault::None},
        {"new/conf/x.cfg", true, Fault::None},
        {"sub/x.cfg", true, Fault::None},
        {"", false, Fault::Empty},
        {"/etc/cron.d/x", false, Fault::Absolute},
        {"/etc/cron.d/x", true, Fault::Absolute},
        {"..", false, Fault::ParentStep},
        {"../x", false, Fault::ParentStep},
        {"sub/../../x", true, Fault::ParentStep},
        {"sub/x", false, Fault::NotPlain},
        {".", false, Fault::NotPlain},
        {"sub//x", true, Fault::NotPlain},
        {"./x", true, Fault::NotPlain},
        {"line\nbreak", false, Fault::NotPlain},
        {"back\\slash", false, Fault::NotPlain},
        {"up/cron.d/x", true, Fault::Link},
        {"pw", false, Fault::Link},
        {"file/x", true, Fault::NotFolder},
    };
    for (const auto& c : cases)
    {
        const QString name = QString::fromUtf8(c.name);
        const safepath::Joined joined =
            c.relative ? safepath::joinRelative(folder, name) : safepath::joinName(folder, name);
        EXPECT_EQ(joined.fault, c.fault) << c.name;
        EXPECT_EQ(joined.ok(), c.fault == Fault::None) << c.name;
        if (joined.ok())
            EXPECT_EQ(joined.path, QDir::cleanPath(folder + "/" + name)) << c.name;
        else
        {
            EXPECT_TRUE(joined.path.isEmpty()) << c.name;
            EXPECT_FALSE(joined.reason().isEmpty()) << c.name;
        }
    }
    EXPECT_EQ(safepath::joinName(QString(), "x").fault, Fault::NoFolder);
    EXPECT_EQ(safepath::joinName(folder, QString(256, 'n')).fault, Fault::NotPlain);
    EXPECT_TRUE(safepath::joinName(folder, QString(255, 'n')).ok());
    // A plain word is also one word of a command line.
    for (const char* word : {"ns", "biosActuator.py", "a-b"})
        EXPECT_TRUE(safepath::isPlainWord(word)) << word;
    for (const char* word : {"ns -f", "-f", "a\tb", "a/b", ""})
        EXPECT_FALSE(safepath::isPlainWord(word)) << word;
}

TEST(CoreSafePath, SystemTreesByNameAndThroughALink)
{
    QTemporaryDir dir;
    const QString link = dir.path() + "/etc-link";
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(link).constData()), 0);
    const struct
    {
        QString folder;
        const char* tree; // nullptr: not in a system tree
    } cases[] = {
        {"/etc/ssl", "/etc"},
        {"/etc", "/etc"},
        {"/usr/lib/x", "/usr"},
        {"/lib64/x", "/lib64"},
        {"/libx32/x", "/libx32"},
        {"/var/lib/x", "/var/lib"},
        {"/var/log/wyn", "/var/log"},
        {"/boot/x", "/boot"},
        {"/root/stage", "/root"},
        {"/opt/other/stage", "/opt"},
        {"/ETC/ssl", "/etc"},
        {link + "/ssl/new", "/etc"},
        {"/var/tmp/wyn/stagingdirectory", nullptr},
        {"/mnt/disk2/stage", nullptr},
        {"/data/stage", nullptr},
        {"/vmfs/volumes/ds1/stage", nullptr},
        {"/variable/x", nullptr},
        {"/etcetera/x", nullptr},
    };
    for (const auto& c : cases)
    {
        QString tree;
        EXPECT_EQ(safepath::liesInSystemTree(c.folder, &tree), c.tree != nullptr) << c.folder.toStdString();
        if (c.tree)
        {
            EXPECT_EQ(tree, QString::fromLatin1(c.tree)) << c.folder.toStdString();
        }
    }
    // Below the earlier installation's program folder a staging folder is the agent's own.
    const QDir before = CGlobal::g_oldCVNWYNDir;
    CGlobal::g_oldCVNWYNDir = QDir("/opt/cvn/cvnwyn");
    EXPECT_FALSE(safepath::liesInSystemTree("/opt/cvn/cvnwyn/stagingdirectory"));
    EXPECT_TRUE(safepath::liesInSystemTree("/opt/cvn"));
    CGlobal::g_oldCVNWYNDir = before;
}

TEST(CoreSafePath, OnlyAMarkedFolderIsEmptiedOrRemoved)
{
    QTemporaryDir dir;
    const QString made = dir.path() + "/made/stage";
    const QString mark = QString::fromLatin1(safepath::OwnerMarkName);

    // Made by the agent: marked, emptied (the mark stays), removed whole.
    ASSERT_TRUE(safepath::makeOwnedFolder(made));
    EXPECT_TRUE(safepath::isOwnedFolder(made));
    put(made + "/a.rpm", "x");
    ASSERT_TRUE(QDir(made).mkpath("b_conf/deep"));
    put(made + "/b_conf/deep/c", "x");
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(made + "/out").constData()), 0);
    QString reason;
    EXPECT_TRUE(safepath::clearOwnedFolder(made, &reason)) << reason.toStdString();
    EXPECT_EQ(QDir(made).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{mark});
    EXPECT_TRUE(QFileInfo::exists("/etc/passwd")) << "the link was removed, never followed";
    put(made + "/a.rpm", "x");
    EXPECT_TRUE(safepath::removeOwnedFolder(made, &reason)) << reason.toStdString();
    EXPECT_FALSE(QFileInfo::exists(made));

    // An existing folder with content the agent never took over is left whole.
    const QString foreign = dir.path() + "/foreign";
    ASSERT_TRUE(QDir().mkpath(foreign));
    put(foreign + "/keep.db", "rows");
    EXPECT_FALSE(safepath::makeOwnedFolder(foreign, &reason));
    EXPECT_FALSE(safepath::clearOwnedFolder(foreign, &reason));
    EXPECT_TRUE(reason.contains("not made or taken over empty")) << reason.toStdString();
    EXPECT_FALSE(safepath::removeOwnedFolder(foreign, &reason));
    EXPECT_TRUE(QFileInfo::exists(foreign + "/keep.db"));

    // An empty one is taken over; a link to a folder is never one.
    const QString empty = dir.path() + "/empty";
    ASSERT_TRUE(QDir().mkpath(empty));
    EXPECT_TRUE(safepath::clearOwnedFolder(empty, &reason)) << reason.toStdString();
    EXPECT_TRUE(safepath::isOwnedFolder(empty));
    const QString linked = dir.path() + "/linked";
    ASSERT_EQ(::symlink(QFile::encodeName(empty).constData(), QFile::encodeName(linked).constData()), 0);
    EXPECT_FALSE(safepath::clearOwnedFolder(linked, &reason));
    EXPECT_EQ(reason, "it is a link");
    EXPECT_FALSE(safepath::isOwnedFolder(linked));

    // A folder others may write is not the agent's, marked or not.
    ::chmod(QFile::encodeName(empty).constData(), 0777);
    EXPECT_FALSE(safepath::clearOwnedFolder(empty, &reason));
    EXPECT_FALSE(safepath::isOwnedFolder(empty));
}

TEST(CoreSafePath, DefaultStagingFolderIsTheAgentsByItsName)
{
    WYN_RUN_IN_TEST_HOST();
    const QString folder = "/var/tmp/wyn/stagingdirectory";
    ASSERT_TRUE(QDir().mkpath(folder));
    put(folder + "/left.rpm", "x");
    EXPECT_TRUE(safepath::isDefaultStagingFolder(folder));
    EXPECT_TRUE(safepath::isDefaultStagingFolder(folder + "/"));
    EXPECT_FALSE(safepath::isDefaultStagingFolder("/var/tmp/other"));
    QString reason;
    EXPECT_TRUE(safepath::clearOwnedFolder(folder, &reason)) << reason.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder + "/left.rpm"));
    EXPECT_TRUE(safepath::isOwnedFolder(folder)) << "marked at its first use";
}
