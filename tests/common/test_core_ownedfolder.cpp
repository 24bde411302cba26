// The folders the agent empties and removes as root: which names may be a
// staging folder, the chain of folders from "/" that only root may change,
// and the operations that act on the folder they checked.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile.h"
#include "global.h"
#include "ownedfolder.h"
#include "workfolder.h"
#include "test_core_support.h"
#include "testhost.h"

namespace
{
std::string text(const QString& s)
{
    return s.toStdString();
}

bool setOwner(const QString& path, uid_t uid)
{
    return ::lchown(QFile::encodeName(path).constData(), uid, uid) == 0;
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}
} // namespace

TEST(CoreOwnedFolder, SystemTreesByNameAndThroughALink)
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
        // Folders that are system folders themselves, while below them is not.
        {"/home", "/home"},
        {"/home/alice/stage", nullptr},
        {"/tmp", "/tmp"},
        {"/var/tmp", "/var/tmp"},
        {"/var", "/var"},
        {"/srv", "/srv"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safepath::systemFolderOf(c.folder), c.tree ? QString::fromLatin1(c.tree) : QString())
            << text(c.folder);
    // The earlier installation's staging folder is the one place in its tree a staging folder may be.
    const QDir before = CGlobal::g_oldCVNWYNDir;
    CGlobal::g_oldCVNWYNDir = QDir("/opt/cvn/cvnwyn");
    EXPECT_TRUE(safepath::systemFolderOf("/opt/cvn/cvnwyn/stagingdirectory").isEmpty());
    EXPECT_TRUE(safepath::checkFolderName("/opt/cvn/cvnwyn/stagingdirectory").ok());
    EXPECT_EQ(safepath::systemFolderOf("/opt/cvn"), "/opt");
    EXPECT_FALSE(safepath::checkFolderName("/opt/cvn/cvnwyn/other").ok());
    CGlobal::g_oldCVNWYNDir = before;
}

// Each refusal of a name says its own reason; "/" repeated or at the end names
// the same folder.
TEST(CoreOwnedFolder, FolderNameRuleGivesItsOwnReason)
{
    const QString longPart(256, 'n');
    const QString longPath =
        "/var/tmp/" + QString(100, 'a') + "/" + QString(100, 'b') + "/" + QString(100, 'c');
    const struct
    {
        QString folder;
        const char* why; // nullptr: taken
    } cases[] = {
        {"/var/tmp/mystage", nullptr},
        {"/var/tmp/mystage/", nullptr},
        {"//var/tmp/x", nullptr},
        {"/var//tmp///x//", nullptr},
        {longPath, nullptr},
        {"/var/tmp/wyn/stagingdirectory", nullptr},
        {"/var/tmp/wyn/stagingdirectory/", nullptr},
        {"", "no folder is named"},
        {"var/tmp/x", "it is not an absolute path"},
        {"/var/tmp/../etc/x", "it holds \"..\""},
        {"/var/tmp/./x", "it holds \".\""},
        {"/var/tmp/" + longPart, "a part of it is longer than 255 bytes"},
        {"/" + QString(2100, 'a') + "/" + QString(2100, 'b'), "it is longer than 4095 bytes"},
        {"/", "it is the root folder"},
        {"/opt/wyn/bin", "it lies in the agent's own folder /opt/wyn"},
        {"/opt/wyn/config", "it lies in the agent's own folder /opt/wyn"},
        {"/opt/wyn/scripts/", "it lies in the agent's own folder /opt/wyn"},
        {"/opt/wyn", "it is the agent's own folder /opt/wyn"},
        {"/etc/config/wyn", "it is the agent's own folder /etc/config/wyn"},
        {"/var/tmp/wyn", "it is the agent's own folder /var/tmp/wyn"},
        {"/var/tmp/wyn/", "it is the agent's own folder /var/tmp/wyn"},
        {"/var/tmp/wyn/other", "it lies in the agent's own folder /var/tmp/wyn"},
        {"/usr/local/wyn", "it is the agent's own folder /usr/local/wyn"},
        {"/etc/ssl", "it lies in the system folder /etc"},
        {"/home", "it lies in the system folder /home"},
        {"/var/tmp/", "it lies in the system folder /var/tmp"},
    };
    for (const auto& c : cases)
    {
        const safepath::Outcome named = safepath::checkFolderName(c.folder);
        EXPECT_EQ(named.reason(), c.why ? QString::fromLatin1(c.why) : QString()) << text(c.folder.left(60));
    }
    for (const auto& c : {std::pair<const char*, const char*>{"/var/tmp/x/", "/var/tmp/x"},
                          {"//var//tmp/x", "/var/tmp/x"},
                          {"/", "/"},
                          {"relative//x/", "relative//x/"}})
        EXPECT_EQ(safepath::normalFolderName(c.first), QString::fromLatin1(c.second)) << c.first;
}

// Every folder from "/" is root's and writable by no one else, a sticky one on
// the way aside; the folder at fault is named.
TEST(CoreOwnedFolder, ChainFromTheRootIsRootsAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    QTemporaryDir dir;
    const QString base = dir.path();
    const QString user = base + "/alice";
    ASSERT_TRUE(QDir().mkpath(user + "/stage"));
    ASSERT_TRUE(setOwner(user, 1000));
    const QString open = base + "/open";
    ASSERT_TRUE(QDir().mkpath(open + "/stage"));
    ASSERT_TRUE(setMode(open, 0777));
    const QString sticky = base + "/sticky";
    ASSERT_TRUE(QDir().mkpath(sticky + "/root-stage"));
    ASSERT_TRUE(QDir().mkpath(sticky + "/user-stage"));
    ASSERT_TRUE(setMode(sticky, 01777));
    ASSERT_TRUE(setOwner(sticky + "/user-stage", 1000));
    ASSERT_TRUE(QDir().mkpath(base + "/real"));
    ASSERT_TRUE(QDir().mkpath(base + "/target"));
    ASSERT_EQ(::symlink(QFile::encodeName(base + "/target").constData(),
                        QFile::encodeName(base + "/link").constData()),
              0);
    ASSERT_TRUE(QDir().mkpath(base + "/writable"));
    ASSERT_TRUE(setMode(base + "/writable", 0775));
    put(base + "/file", "x");

    const struct
    {
        QString folder;
        QString why; // empty: the chain holds
    } cases[] = {
        {base + "/real/stage", QString()},
        {base + "/new/deeper/stage", QString()}, // judged by its nearest existing parent
        {sticky + "/root-stage", QString()},
        {sticky + "/new-stage", QString()},
        {user + "/stage", "the folder " + user + " on the way is owned by uid 1000, not by root"},
        {user + "/new/stage", "the folder " + user + " on the way is owned by uid 1000, not by root"},
        {user, "it is owned by uid 1000, not by root"},
        {open + "/stage", "the folder " + open + " on the way is writable by group or others"},
        {sticky + "/user-stage", "it is owned by uid 1000, not by root"},
        {sticky, "it is writable by group or others"},
        {base + "/writable", "it is writable by group or others"},
        {base + "/link/stage", "the folder " + base + "/link on the way is a link"},
        {base + "/link", "it is a link"},
        {base + "/file/stage", "the folder " + base + "/file on the way is not a folder"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(safepath::checkChain(c.folder).reason(), c.why) << text(c.folder);
        // Nothing is made or marked through a chain that fails.
        const safepath::Outcome made = safepath::makeOwnedFolder(c.folder);
        EXPECT_EQ(made.ok(), c.why.isEmpty()) << text(c.folder) << " " << text(made.reason());
        if (!c.why.isEmpty())
        {
            EXPECT_EQ(made.reason(), c.why) << text(c.folder);
            EXPECT_FALSE(QFileInfo::exists(c.folder + "/" + safepath::OwnerMarkName)) << text(c.folder);
        }
    }
    EXPECT_FALSE(QFileInfo::exists(user + "/new")) << "nothing is made below another user's folder";
    EXPECT_TRUE(QFileInfo(base + "/new/deeper/stage").isDir());
    EXPECT_TRUE(safepath::isOwnedFolder(base + "/new/deeper/stage"));

    // A folder marked earlier is no longer the agent's once its way is not root's alone.
    const QString marked = base + "/later/stage";
    ASSERT_TRUE(safepath::makeOwnedFolder(marked));
    put(marked + "/keep", "x");
    ASSERT_TRUE(setOwner(base + "/later", 1000));
    EXPECT_FALSE(safepath::isOwnedFolder(marked));
    const safepath::Outcome cleared = safepath::clearOwnedFolder(marked);
    EXPECT_EQ(cleared.reason(), "the folder " + base + "/later on the way is owned by uid 1000, not by root");
    EXPECT_FALSE(safepath::removeOwnedFolder(marked));
    EXPECT_TRUE(QFileInfo::exists(marked + "/keep"));
}

TEST(CoreOwnedFolder, OnlyAMarkedFolderIsEmptiedOrRemoved)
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
    safepath::Outcome done = safepath::clearOwnedFolder(made);
    EXPECT_TRUE(done) << text(done.reason());
    EXPECT_EQ(QDir(made).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{mark});
    EXPECT_TRUE(QFileInfo::exists("/etc/passwd")) << "the link was removed, never followed";
    put(made + "/a.rpm", "x");
    done = safepath::removeOwnedFolder(made);
    EXPECT_TRUE(done) << text(done.reason());
    EXPECT_FALSE(QFileInfo::exists(made));

    // An existing folder with content the agent never took over is left whole.
    const QString foreign = dir.path() + "/foreign";
    ASSERT_TRUE(QDir().mkpath(foreign));
    put(foreign + "/keep.db", "rows");
    EXPECT_FALSE(safepath::makeOwnedFolder(foreign));
    done = safepath::clearOwnedFolder(foreign);
    EXPECT_FALSE(done);
    EXPECT_TRUE(done.reason().contains("not made or taken over empty")) << text(done.reason());
    EXPECT_FALSE(safepath::removeOwnedFolder(foreign));
    EXPECT_TRUE(QFileInfo::exists(foreign + "/keep.db"));

    // An empty one is not removed unmarked; cleared, it is taken over. A link
    // to a folder is never one.
    const QString empty = dir.path() + "/empty";
    ASSERT_TRUE(QDir().mkpath(empty));
    EXPECT_FALSE(safepath::removeOwnedFolder(empty));
    EXPECT_TRUE(QFileInfo(empty).isDir()) << "an empty folder the agent never marked stays";
    done = safepath::clearOwnedFolder(empty);
    EXPECT_TRUE(done) << text(done.reason());
    EXPECT_TRUE(safepath::isOwnedFolder(empty));
    const QString linked = dir.path() + "/linked";
    ASSERT_EQ(::symlink(QFile::encodeName(empty).constData(), QFile::encodeName(linked).constData()), 0);
    done = safepath::clearOwnedFolder(linked);
    EXPECT_FALSE(done);
    EXPECT_EQ(done.reason(), "it is a link");
    EXPECT_FALSE(safepath::isOwnedFolder(linked));

    // A folder others may write is not the agent's, marked or not.
    ::chmod(QFile::encodeName(empty).constData(), 0777);
    EXPECT_FALSE(safepath::clearOwnedFolder(empty));
    EXPECT_FALSE(safepath::isOwnedFolder(empty));
}

// One file the agent placed is removed only from a folder of its own, never
// through a link; a backup is read only when it is root's alone.
TEST(CoreOwnedFolder, OwnFilesAreRemovedAndReadOnlyWhenTheAgents)
{
    QTemporaryDir dir;
    const QString stage = dir.path() + "/stage";
    ASSERT_TRUE(safepath::makeOwnedFolder(stage));
    put(stage + "/wyn-agent.zip", "zip");
    put(dir.path() + "/victim", "keep");
    ASSERT_EQ(::symlink(QFile::encodeName(dir.path() + "/victim").constData(),
                        QFile::encodeName(stage + "/link.zip").constData()),
              0);
    EXPECT_TRUE(safepath::removeOwnedFile(stage, "wyn-agent.zip"));
    EXPECT_FALSE(QFileInfo::exists(stage + "/wyn-agent.zip"));
    EXPECT_TRUE(safepath::removeOwnedFile(stage, "gone.zip")) << "a missing file is no fault";
    EXPECT_EQ(safepath::removeOwnedFile(stage, "link.zip").reason(), "link.zip is not a plain file");
    EXPECT_EQ(safepath::removeOwnedFile(stage, "../victim").reason(), "../victim is not a plain file name");
    const QString other = dir.path() + "/other";
    ASSERT_TRUE(QDir().mkpath(other));
    put(other + "/gatherlogs.sh", "script");
    EXPECT_FALSE(safepath::removeOwnedFile(other, "gatherlogs.sh")) << "a folder the agent never marked";
    EXPECT_FALSE(safepath::removeOwnedFile("/opt/wyn/bin", "gatherlogs.sh"));
    EXPECT_EQ(QFileInfo(dir.path() + "/victim").size(), 4);
    EXPECT_TRUE(QFileInfo::exists(other + "/gatherlogs.sh"));

    put(dir.path() + "/backup.dat", "x");
    ASSERT_TRUE(setMode(dir.path() + "/backup.dat", 0600));
    EXPECT_TRUE(safepath::checkOwnFile(dir.path() + "/backup.dat"));
    ASSERT_TRUE(setMode(dir.path() + "/backup.dat", 0666));
    EXPECT_EQ(safepath::checkOwnFile(dir.path() + "/backup.dat").reason(),
              "it is writable by group or others");
    EXPECT_EQ(safepath::checkOwnFile(stage + "/link.zip").reason(), "it is a link");
    EXPECT_EQ(safepath::checkOwnFile(stage).reason(), "it is not a plain file");
}

TEST(CoreOwnedFolder, DefaultStagingFolderIsTheAgentsByItsName)
{
    WYN_RUN_IN_TEST_HOST();
    const QString folder = "/var/tmp/wyn/stagingdirectory";
    ASSERT_TRUE(QDir().mkpath(folder));
    put(folder + "/left.rpm", "x");
    EXPECT_TRUE(safepath::isDefaultStagingFolder(folder));
    EXPECT_TRUE(safepath::isDefaultStagingFolder(folder + "/"));
    EXPECT_FALSE(safepath::isDefaultStagingFolder("/var/tmp/other"));
    const safepath::Outcome cleared = safepath::clearOwnedFolder(folder);
    EXPECT_TRUE(cleared) << text(cleared.reason());
    EXPECT_FALSE(QFileInfo::exists(folder + "/left.rpm"));
    EXPECT_TRUE(safepath::isOwnedFolder(folder)) << "marked at its first use";
}

// The agent's private folder in a sticky world-writable folder: made with
// mkdir when missing, kept (and made 0700) when it is a real folder of
// root's, and set aside by root when anything else stands at its name, what
// stood there untouched under the new name and nothing made through a link.
TEST(CoreOwnedFolder, PrivateFolderIsMadeOrWhatStandsThereIsSetAside)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    QTemporaryDir dir;
    const QString sticky = dir.path() + "/tmp";
    ASSERT_TRUE(QDir().mkpath(sticky));
    ASSERT_TRUE(setMode(sticky, 01777));
    const QString victim = dir.path() + "/victim";
    ASSERT_TRUE(QDir().mkpath(victim));
    ASSERT_TRUE(setMode(victim, 0755));
    const QString folder = sticky + "/wyn";
    const struct
    {
        const char* setUp; // shell commands run in the sticky folder; empty: nothing there
        const char* what;  // what the set-aside sentence says, empty: nothing set aside
        const char* kept;  // an entry that stays in the folder (the same folder kept)
    } cases[] = {
        {"", "", nullptr},
        {"mkdir -m 0755 wyn && touch wyn/wyn_1.log", "", "wyn_1.log"},
        {"mkdir -m 0700 wyn && touch wyn/planted && chown -R 1000:1000 wyn",
         "is owned by uid 1000, not by root", nullptr},
        {"mkdir -m 0777 wyn", "is writable by group or others", nullptr},
        {"ln -s ../victim wyn", "is a link", nullptr},
        {"touch wyn", "is not a folder", nullptr},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(std::system(("rm -rf " + text(sticky) + "/wyn* && cd " + text(sticky) + " && " +
                               (*c.setUp ? c.setUp : "true"))
                                  .c_str()),
                  0)
            << c.setUp;
        safepath::FolderHandle handle;
        QString setAside;
        ASSERT_TRUE(safepath::openPrivateFolder(folder, handle, &setAside)) << c.setUp;
        ASSERT_TRUE(handle.valid());
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.setUp;
        EXPECT_EQ(st.st_uid, 0u) << c.setUp;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.setUp;
        struct stat held;
        ASSERT_EQ(::fstat(handle.get(), &held), 0);
        EXPECT_EQ(held.st_ino, st.st_ino) << "the handle is the folder at the name";
        const QStringList aside =
            QDir(sticky).entryList({"wyn.set-aside-*"}, QDir::AllEntries | QDir::System);
        if (*c.what)
        {
            ASSERT_EQ(aside.size(), 1) << c.setUp;
            EXPECT_EQ(text(setAside), text("The folder " + folder + " " + c.what + "; it was set aside as " +
                                           sticky + "/" + aside.first() + " and a new folder was made"));
            EXPECT_TRUE(
                QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
                << c.setUp;
        }
        else
        {
            EXPECT_TRUE(aside.isEmpty()) << c.setUp;
            EXPECT_TRUE(setAside.isEmpty()) << text(setAside);
        }
        if (c.kept)
        {
            EXPECT_TRUE(QFileInfo::exists(folder + "/" + c.kept)) << c.setUp;
        }
        EXPECT_TRUE(QDir(victim).isEmpty()) << c.setUp;
        EXPECT_EQ(::lstat(QFile::encodeName(victim).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target keeps its mode";
    }
    // A folder on the way that is not root's is no place for one.
    ASSERT_EQ(
        std::system(
            ("mkdir -p " + text(dir.path()) + "/alice && chown 1000 " + text(dir.path()) + "/alice").c_str()),
        0);
    safepath::FolderHandle handle;
    EXPECT_EQ(text(safepath::openPrivateFolder(dir.path() + "/alice/wyn", handle).reason()),
              text("the folder " + dir.path() + "/alice on the way is owned by uid 1000, not by root"));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/alice/wyn"));
}

// The default staging folder below "/tmp/wyn": a folder of another account's
// (or her link) at "/tmp/wyn" neither blocks the agent nor is used by it; it
// is set aside and root's own made in its place, with a WARN that names it.
TEST(CoreOwnedFolder, AUsersFolderAtTheAgentsTmpFolderIsSetAside)
{
    WYN_RUN_IN_TEST_HOST();
    CRunLogFixture run;
    for (const char* setUp :
         {"mkdir -m 0777 /tmp/wyn && mkdir /tmp/wyn/stagingdirectory && chown -R 1000 /tmp/wyn",
          "mkdir -p /srv/elsewhere && ln -s /srv/elsewhere /tmp/wyn"})
    {
        ASSERT_EQ(std::system((std::string("rm -rf /tmp/wyn /tmp/wyn.set-aside-* && ") + setUp).c_str()), 0);
        const QString staging = "/tmp/wyn/stagingdirectory";
        const safepath::Outcome made = safepath::makeOwnedFolder(staging);
        EXPECT_TRUE(made) << setUp << " " << text(made.reason());
        struct stat st;
        ASSERT_EQ(::lstat("/tmp/wyn", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700) << setUp;
        EXPECT_TRUE(safepath::isOwnedFolder(staging)) << setUp;
        EXPECT_EQ(QDir("/tmp").entryList({"wyn.set-aside-*"}, QDir::AllEntries | QDir::System).size(), 1)
            << setUp;
        EXPECT_TRUE(run.logText().contains("The folder /tmp/wyn ")) << setUp;
    }
    EXPECT_TRUE(QDir("/srv/elsewhere")
                    .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}
