// CWorkFolder: the agent's work folder and its subfolders are reached through
// the folder's handle, never again by its name.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile.h"
#include "ownedfolder.h"
#include "workfolder.h"
#include "test_core_support.h"

// The work folder's files go through its handle: once set up, a swap of the
// folder's name for a link to another folder leads no file of the agent's
// there; a file outside it is opened by its path, never through a link.
TEST(CoreOwnedFolder, WorkFolderFilesGoThroughItsHandle)
{
    QTemporaryDir dir;
    const QString work = dir.path() + "/wyn";
    ASSERT_TRUE(CWorkFolder::setUp(work));
    EXPECT_EQ(CWorkFolder::path(), work);
    EXPECT_EQ(CWorkFolder::entryOf(work + "/wyn_1.log"), "wyn_1.log");
    EXPECT_EQ(CWorkFolder::entryOf(work + "/logs/x.zip"), "");
    EXPECT_EQ(CWorkFolder::entryOf(dir.path() + "/other.log"), "");
    const QString elsewhere = dir.path() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_EQ(::rename(QFile::encodeName(work).constData(), QFile::encodeName(work + ".moved").constData()),
              0);
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(work).constData()), 0);

    const int fd = CWorkFolder::openFile(work + "/wyn_1.log", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(QFileInfo::exists(work + ".moved/wyn_1.log"));
    EXPECT_TRUE(CWorkFolder::removeFile(work + "/wyn_1.log"));
    EXPECT_FALSE(QFileInfo::exists(work + ".moved/wyn_1.log"));
    ASSERT_TRUE(CAtomicFile::replace(work + "/backup_cfg_x.dat", QByteArray("cfg")));
    EXPECT_TRUE(QFileInfo::exists(work + ".moved/backup_cfg_x.dat"));
    EXPECT_TRUE(
        QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));

    // Outside the work folder: by the path, and a link at the name is refused.
    ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(dir.path() + "/link.log").constData()), 0);
    EXPECT_LT(CWorkFolder::openFile(dir.path() + "/link.log", O_WRONLY | O_APPEND), 0);
    EXPECT_EQ(errno, ELOOP);
    CWorkFolder::reset();
    EXPECT_EQ(CWorkFolder::entryOf(work + "/wyn_1.log"), "");
}

// The work folder's subfolders are opened through its handle: made 0700,
// another account's or a link in their place refused by name.
TEST(CoreHandleForms, WorkSubfoldersThroughTheWorkFoldersHandle)
{
    QTemporaryDir dir;
    const QString work = dir.filePath("wyn");
    ASSERT_TRUE(CWorkFolder::setUp(work));
    {
        safepath::FolderHandle logs;
        ASSERT_TRUE(CWorkFolder::openSubfolder(QStringLiteral("logs"), logs));
        EXPECT_EQ(statOf(work + "/logs").st_mode & 07777, 0700u);
        ASSERT_TRUE(CAtomicFile::replaceAt(logs.get(), QStringLiteral("a.txt"), QByteArray("a")));
        EXPECT_EQ(bytesOf(work + "/logs/a.txt"), "a");
    }
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(work + "/localhost").constData()), 0);
    safepath::FolderHandle localhost;
    const safepath::Outcome linked = CWorkFolder::openSubfolder(QStringLiteral("localhost"), localhost);
    EXPECT_FALSE(linked);
    EXPECT_TRUE(linked.reason().contains(work + "/localhost")) << linked.reason().toStdString();
    safepath::FolderHandle bad;
    EXPECT_FALSE(CWorkFolder::openSubfolder(QStringLiteral("../x"), bad));
    CWorkFolder::reset();
}
