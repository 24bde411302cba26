// A folder of root's at a fixed name in a folder anyone may write (the engine's "/tmp/CVNTARQ"):
// whatever another account left at that name is set aside, never used, and a folder of root's
// takes its place.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "rootfolder.h"
#include "test_core_support.h"
#include "testhost.h"

namespace
{
bool sh(const QString& line)
{
    return ::system(QFile::encodeName("sh -c '" + line + "'").constData()) == 0;
}

// The run log wraps long lines: blanks and line ends are left out of a comparison.
QString joined(QString text)
{
    return text.remove(' ').remove('\n');
}

struct stat statOf(const QString& path)
{
    struct stat st = {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}
} // namespace

TEST(CoreRootFolder, WhatAnotherAccountLeftIsSetAsideAndRootsFolderMade)
{
    WYN_RUN_IN_TEST_HOST();
    CRunLogFixture run;
    ASSERT_TRUE(QDir().mkpath("/srv/pub"));
    ASSERT_EQ(::chmod("/srv/pub", 01777), 0);
    const QString folder = "/srv/pub/ENGINE";
    const struct Case
    {
        const char* what;
        const char* before; // a shell line that leaves something at the name, empty: nothing
        bool setAside;
        bool keepsContent; // root's folder that was there stays with what it holds
    } cases[] = {
        {"nothing there", "", false, false},
        {"a folder of root's", "mkdir -m 755 /srv/pub/ENGINE && touch /srv/pub/ENGINE/kept", false, true},
        {"a folder of uid 1000",
         "setpriv --reuid=1000 --regid=1000 --clear-groups sh -c \"mkdir /srv/pub/ENGINE && touch "
         "/srv/pub/ENGINE/hers\"",
         true, false},
        {"a link to /root", "ln -s /root /srv/pub/ENGINE", true, false},
        {"a file", "touch /srv/pub/ENGINE", true, false},
        {"a folder of root's that others may write", "mkdir -m 777 /srv/pub/ENGINE", true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sh("rm -rf /srv/pub/ENGINE /srv/pub/ENGINE.set-aside-*"));
        if (*c.before)
            ASSERT_TRUE(sh(c.before));
        const struct stat before = statOf(folder);
        QString aside;
        const safepath::Outcome made = safepath::makeRootFolderIn("/srv/pub", "ENGINE", 0700, &aside);
        ASSERT_TRUE(made.ok()) << made.reason().toStdString();
        const struct stat after = statOf(folder);
        EXPECT_TRUE(S_ISDIR(after.st_mode));
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode & 022, 0u);
        EXPECT_EQ(!aside.isEmpty(), c.setAside) << aside.toStdString();
        if (c.setAside)
        {
            // What was there is kept as it was, under the name the WARN gives.
            EXPECT_TRUE(aside.startsWith(folder + ".set-aside-")) << aside.toStdString();
            const struct stat kept = statOf(aside);
            EXPECT_EQ(kept.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode & 07777, 0700u);
            EXPECT_TRUE(QDir(folder).isEmpty());
            EXPECT_TRUE(joined(run.logText()).contains(joined("The folder " + folder + " is not used: ")))
                << run.logText().toStdString();
            EXPECT_TRUE(joined(run.logText()).contains(joined("it was set aside as " + aside)));
        }
        EXPECT_EQ(QFile::exists(folder + "/kept"), c.keepsContent);
        EXPECT_TRUE(QFile::exists("/root") && QFileInfo("/root").isDir())
            << "a link's target is never touched";
    }
    // A parent that another account may change is refused outright.
    ASSERT_TRUE(sh("mkdir -p /srv/alice && chown 1000:1000 /srv/alice"));
    const safepath::Outcome refused = safepath::makeRootFolderIn("/srv/alice", "ENGINE");
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(refused.reason().contains("/srv/alice is not owned by root"))
        << refused.reason().toStdString();
    EXPECT_FALSE(QFile::exists("/srv/alice/ENGINE"));
    ASSERT_TRUE(sh("mkdir -p /srv/alice/pub && chmod 1777 /srv/alice/pub"));
    const safepath::Outcome below = safepath::makeRootFolderIn("/srv/alice/pub", "ENGINE");
    EXPECT_TRUE(below.reason().contains("owned by uid 1000")) << below.reason().toStdString();
    // The host's own temporary folder is such a folder, and passes.
    EXPECT_TRUE(safepath::makeRootFolderIn("/tmp", "ENGINE").ok());
}
