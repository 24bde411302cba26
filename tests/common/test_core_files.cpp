// Files and folders: single files, atomic writes, removing and copying trees.

#include <gtest/gtest.h>

#include <QFile>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile.h"
#include "hintent.h"
#include "testhost.h"
#include "test_core_support.h"

TEST(CoreFiles, WriteReplacesWholeAndReadsBack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("record.json");
    // The old content is 5000 bytes, far longer than the new text, so a write that reused the file
    // without cutting it would leave a tail of 'o' and fail the comparison below.
    put(path, QByteArray(5000, 'o'));
    ::chmod(QFile::encodeName(path).constData(), 0600);
    // The two non-ASCII letters take two bytes each in UTF-8, so writing or reading in a
    // single-byte encoding would show.
    const QString text = QString::fromUtf8("{\"Mode\": \"autodeploy\", \"note\": \"grüß\"}");
    ASSERT_TRUE(CGlobal::writeToFile(text, path));
    EXPECT_EQ(get(path), text.toUtf8());
    EXPECT_EQ(modeOf(path), 0600u) << "the replaced file keeps its mode";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"record.json"}))
        << "no temporary file left behind";

    // The preset value shows both outcomes: a good read replaces it rather than appending, and a
    // failed read leaves the caller's string as it was.
    QString read = "untouched";
    ASSERT_TRUE(CGlobal::readFromFile(read, path));
    EXPECT_EQ(read, text);
    read = "untouched";
    EXPECT_FALSE(CGlobal::readFromFile(read, dir.filePath("missing")));
    EXPECT_EQ(read, "untouched");

    // Missing parent folders are not created on the way; the write just fails.
    EXPECT_FALSE(CGlobal::writeToFile("x", dir.filePath("no/such/folder/file")));
}

TEST(CoreFiles, FailedWriteLeavesTheOldFileWhole)
{
    WYN_RUN_IN_TEST_HOST();
    // A tiny file system that the new text does not fit in.
    const QString folder = "/var/tmp/wyn-full";
    QDir().mkpath(folder);
    // The assertion has to end the test when the mount fails: on the ordinary disk the large text
    // below would probably fit and the expected failure would not happen.
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=64k"), 0);
    const QString path = folder + "/CVNWYN.json";
    const QByteArray old = "{\"kept\": true}";
    put(path, old);
    // 256 * 1024 letters are 262144 bytes in UTF-8, four times the 64k of the mount. The old
    // record survives only if the new text goes somewhere else before the old file is given up.
    EXPECT_FALSE(CGlobal::writeToFile(QString(256 * 1024, 'n'), path));
    EXPECT_EQ(get(path), old);
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"CVNWYN.json"}));
    ::umount(QFile::encodeName(folder).constData());
}

// Root writes through folder modes, so a read-only file system stands for the
// folder that cannot be written.
TEST(CoreFiles, WritesOnAReadOnlyFileSystemFailAndKeepTheOldFile)
{
    WYN_RUN_IN_TEST_HOST();
    const QString folder = "/var/tmp/wyn-ro";
    QDir().mkpath(folder);
    const QString path = folder + "/CRec.json";
    const QByteArray old = "{\"kept\":true}";
    // The record must exist before the remount below, since nothing can be created in the folder
    // afterwards.
    put(path, old);
    const QByteArray native = QFile::encodeName(folder);
    // Binding the folder onto itself makes it a mount of its own, so the read-only remount in the
    // next step covers this folder alone and not the whole file system beneath it. The two steps
    // cannot be merged, because a plain bind ignores the read-only flag.
    ASSERT_EQ(::mount(native.constData(), native.constData(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, native.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    CHIntent record(QStringLiteral("CRec"));
    record.amm(QStringLiteral("kept"), false);
    // Three separate writers are tried on the same path. Each offers content that differs from the
    // old record, so a write that got through would show in the comparison at the end.
    EXPECT_FALSE(CHIntent::writeJsonRecordFile(record, path));
    EXPECT_FALSE(CGlobal::writeToFile("{\"kept\":false}", path));
    int error = 0;
    EXPECT_FALSE(CAtomicFile::replace(path, QByteArray("{}"), 0600, CAtomicFile::ExactMode, &error));
    // The reason must reach the caller as the errno value of the failed call; it starts at 0, so
    // EROFS can only come from replace.
    EXPECT_EQ(error, EROFS);
    EXPECT_EQ(get(path), old);
    EXPECT_EQ(tree(folder), QStringList({"CRec.json"}));
    ::umount(native.constData());
}

TEST(CoreFiles, DeleteNeverChangesModesOrFollowsLinks)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("passwd");
    put(target, "root:x:0:0");
    ::chmod(QFile::encodeName(target).constData(), 0644);
    const QString link = dir.filePath("output.txt");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);

    // Changing the mode through a link acts on its target, so a delete that first made the file
    // writable would alter the target's 0644, which is checked below together with its content.
    EXPECT_TRUE(CGlobal::deleteFile(link));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(get(target), "root:x:0:0");
    EXPECT_EQ(modeOf(target), 0644u);

    const QString dangling = dir.filePath("dangling");
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(dangling).constData()), 0);
    EXPECT_TRUE(CGlobal::deleteFile(dangling));
    // An existence check follows the link and would report a dangling one as absent even if it
    // were still there, so the link itself is asked about.
    EXPECT_FALSE(QFileInfo(dangling).isSymLink());

    // An empty name is refused, while a file that is already absent counts as deleted.
    EXPECT_FALSE(CGlobal::deleteFile(""));
    EXPECT_TRUE(CGlobal::deleteFile(dir.filePath("never-existed")));
}

TEST(CoreFiles, RemoveFolderRemovesLinksNotTheirTargets)
{
    QTemporaryDir outside;
    put(outside.filePath("precious/data.bin"), "keep me");
    ::chmod(QFile::encodeName(outside.filePath("precious/data.bin")).constData(), 0640);

    QTemporaryDir dir;
    const QString root = dir.filePath("CVNTARQ");
    put(root + "/a.txt", "a");
    put(root + "/sub/b.txt", "b");
    ::symlink(QFile::encodeName(outside.filePath("precious")).constData(),
              QFile::encodeName(root + "/linkdir").constData());
    ::symlink(QFile::encodeName(outside.filePath("precious/data.bin")).constData(),
              QFile::encodeName(root + "/sub/linkfile").constData());

    // The tree holds a link to a folder at its top and a link to a file one level down. A walk
    // that entered the first would empty the folder outside.
    EXPECT_TRUE(CGlobal::removeFolder(root));
    EXPECT_FALSE(QFileInfo::exists(root));
    EXPECT_EQ(get(outside.filePath("precious/data.bin")), "keep me");
    EXPECT_EQ(modeOf(outside.filePath("precious/data.bin")), 0640u);

    // A tree that is itself a link: the link goes, the target stays.
    const QString linkRoot = dir.filePath("linkroot");
    ::symlink(QFile::encodeName(outside.filePath("precious")).constData(),
              QFile::encodeName(linkRoot).constData());
    EXPECT_TRUE(CGlobal::removeFolder(linkRoot));
    EXPECT_TRUE(QFileInfo::exists(outside.filePath("precious/data.bin")));

    // Unlike deleteFile, removing a folder that does not exist is a failure.
    EXPECT_FALSE(CGlobal::removeFolder(dir.filePath("missing")));
    put(dir.filePath("slash/x"), "x");
    EXPECT_TRUE(CGlobal::removeFolder(dir.filePath("slash") + "/"));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("slash")));
}

TEST(CoreFiles, HiddenFilesKeepTheFolder)
{
    QTemporaryDir dir;
    const QString root = dir.filePath("stage");
    put(root + "/.hidden", "h");
    put(root + "/visible", "v");
    put(root + "/sub/x", "x");
    // A false result does not mean an untouched tree: the visible file and the subfolder are
    // already gone, and only the hidden file and the folder holding it remain.
    EXPECT_FALSE(CGlobal::removeFolder(root));
    EXPECT_EQ(tree(root), QStringList({".hidden"}));

    put(root + "/again", "a");
    put(root + "/deeper/y", "y");
    // Clearing succeeds with the same hidden file left over, because here the folder itself is
    // meant to stay.
    EXPECT_TRUE(CGlobal::clearFolder(root));
    EXPECT_EQ(tree(root), QStringList({".hidden"}));
    EXPECT_FALSE(CGlobal::clearFolder(dir.filePath("missing")));
}

TEST(CoreFiles, CopyFileRetriesAndNeverOverwritesUnasked)
{
    QTemporaryDir dir;
    put(dir.filePath("src"), "new");
    put(dir.filePath("dst"), "old");
    EXPECT_TRUE(CGlobal::copyFile(dir.filePath("src"), dir.filePath("dst"), true));
    EXPECT_EQ(get(dir.filePath("dst")), "new");
    EXPECT_FALSE(CGlobal::copyFile(dir.filePath("missing"), dir.filePath("x"), true));

    put(dir.filePath("dst"), "old");
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(CGlobal::copyFile(dir.filePath("src"), dir.filePath("dst"), false));
    // Two waits make 4000 ms; the bound leaves 100 ms for coarse timing. There is no upper bound,
    // so a slow machine does not fail the test.
    EXPECT_GE(clock.elapsed(), 3900) << "three attempts, two waits of 2 s";
    EXPECT_EQ(get(dir.filePath("dst")), "old");
}

TEST(CoreFiles, CopyFolder)
{
    CRunLogFixture run;
    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    put(src + "/a.pkg", "a");
    put(src + "/skip.pkg", "s");
    put(src + "/note.txt", "n");
    put(src + "/sub/skip.pkg", "s2");
    put(src + "/sub/deep/c.pkg", "c");

    const QString dst = dir.filePath("dst");
    // The pattern and the exclusion are written in another case than the file names, so both must
    // match without regard to case. The text file matches no pattern and stays out.
    ASSERT_TRUE(CGlobal::copyFolder(src, dst, {"*.PKG"}, true, true, false, {"SKIP.pkg"}, 0));
    EXPECT_EQ(tree(dst), QStringList({"a.pkg", "sub", "sub/deep", "sub/deep/c.pkg", "sub/skip.pkg"}))
        << "the exclusion list acts on the top folder only";
    EXPECT_TRUE(QFileInfo(dst + "/a.pkg").permissions() & QFileDevice::ExeOwner);
    EXPECT_TRUE(run.logText().contains("File skip.pkg present in exclusion List. Not copying it"));

    // Never overwrites: an existing file fails its attempts and ends the copy.
    EXPECT_FALSE(CGlobal::copyFolder(src, dst, {"*.pkg"}, false, false, false, {}, 0));
    // The target still has a.pkg from the first copy. The same file is tried three times, and then
    // the whole copy gives up.
    EXPECT_EQ(run.logText().count("File : " + src + "/a.pkg copy failed. Retrying the operation"), 3);

    // Moving removes the sources that were copied.
    const QString moved = dir.filePath("moved");
    // The third flag asks for a move; it is set in this call only.
    ASSERT_TRUE(CGlobal::copyFolder(src, moved, {"*.txt"}, false, false, true, {}, 0));
    EXPECT_FALSE(QFileInfo::exists(src + "/note.txt"));
    EXPECT_EQ(get(moved + "/note.txt"), "n");

    EXPECT_FALSE(CGlobal::copyFolder(dir.filePath("missing"), dst, {"*"}, true, false, false, {}, 0));
    EXPECT_TRUE(CGlobal::copyFolder(dir.filePath("dst/sub/deep"), dir.filePath("empty"), {"*.none"}, false,
                                    false, false, {}, 0))
        << "no matching files, not recursive";
}

TEST(CoreFiles, CopyFolderStopsAfterTheTimeOut)
{
    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    for (int i = 0; i < 25; ++i)
        put(src + QString("/f%1.bin").arg(i, 2, 10, QChar('0')), "x");
    // The timer is shared by the whole process, so it is put back at the end. The checks in
    // between are EXPECT, not ASSERT, so that a failing one does not skip the restore.
    const QTime saved = CGlobal::g_timer;
    CGlobal::g_timer = QTime::currentTime().addSecs(-10); // started 10 s ago
    EXPECT_TRUE(CGlobal::copyFolder(src, dir.filePath("dst"), {"*"}, false, false, false, {}, 5000));
    // The 5000 ms limit was already exceeded by 5 s when the copy began, yet ten of the 25 files
    // arrive: the time is not acted on at every file. The result is still true, so success does
    // not prove a complete copy.
    EXPECT_EQ(QDir(dir.filePath("dst")).entryList(QDir::Files).size(), 10);

    CGlobal::g_timer = QTime(); // never started: reads 0, never times out
    EXPECT_TRUE(CGlobal::copyFolder(src, dir.filePath("dst2"), {"*"}, false, false, false, {}, 5000));
    EXPECT_EQ(QDir(dir.filePath("dst2")).entryList(QDir::Files).size(), 25);
    CGlobal::g_timer = saved;
}

TEST(CoreFiles, SizesAndLinuxFiles)
{
    QTemporaryDir dir;
    put(dir.filePath("tarq/a.exe"), QByteArray(100, 'a'));
    put(dir.filePath("tarq/b.txt"), QByteArray(7, 'b'));
    put(dir.filePath("tarq/sub/c.exe"), QByteArray(20, 'c'));
    quint64 total = 5;
    CGlobal::getCVNTARQFilesSize(dir.filePath("tarq"), {"*.exe"}, total);
    // 5 from the caller, 100 for a.exe and 20 for sub/c.exe make 125; the 7 bytes of b.txt do not
    // match the pattern. A missing folder adds nothing.
    EXPECT_EQ(total, 125u) << "added to what the caller had";
    CGlobal::getCVNTARQFilesSize(dir.filePath("missing"), {"*"}, total);
    EXPECT_EQ(total, 125u);

    put(dir.filePath("info"), "\n  drive name:\t\tsr1\tsr0  \n\n  \nlast line\n");
    QStringList lines = {"before"};
    EXPECT_EQ(CGlobal::readLinuxFile(dir.filePath("info"), lines), 0);
    // Runs of tabs and spaces become one space, the ends are trimmed and blank lines are dropped.
    // The result is appended to what the list already held.
    EXPECT_EQ(lines, QStringList({"before", "drive name: sr1 sr0", "last line"}));
    put(dir.filePath("blank"), "\n   \n\t\n");
    QStringList none;
    // A file with only blank lines gives the same 1 as a missing one, so the caller cannot tell
    // them apart.
    EXPECT_EQ(CGlobal::readLinuxFile(dir.filePath("blank"), none), 1);
    EXPECT_EQ(CGlobal::readLinuxFile(dir.filePath("missing"), none), 1);
}

TEST(CoreFiles, FreeDiskSpaceIsSixtyFourBit)
{
    WYN_RUN_IN_TEST_HOST();
    CRunLogFixture run;
    struct Case
    {
        const char* available;
        int status;
        bool ok;
        quint64 bytes;
    } const cases[] = {
        {"1048576", 0, true, 1073741824ull},
        {"5000000000", 0, true, 5000000000ull * 1024}, // more blocks than 32 bits hold
        {"n/a", 0, false, 7},
        {"1048576", 1, false, 7},
    };
    for (const Case& c : cases)
    {
        // The other number columns hold 9999999999 and 1, so reading the wrong column gives a
        // wrong result.
        hostDefaultAnswer("df", c.status,
                          QByteArray("Filesystem 1024-blocks Used Available Capacity Mounted on\n") +
                              "/dev/sda1 9999999999 1 " + c.available + " 1% /var/tmp\n");
        // Set anew for each case: a failed call must leave this 7 in place, which is what the
        // failing rows expect.
        quint64 bytes = 7;
        EXPECT_EQ(CGlobal::getFreeDiskSpace("/var/tmp/my dir", bytes), c.ok) << c.available;
        EXPECT_EQ(bytes, c.bytes) << c.available;
    }
    EXPECT_EQ(hostCalls("df").value(0), "-P /var/tmp/my dir") << "the path is one argument, never shell text";
    EXPECT_TRUE(run.logText().contains("space available in bytes  is 1073741824"));
}
