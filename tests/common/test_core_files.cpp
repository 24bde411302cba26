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

namespace
{

QByteArray get(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

mode_t modeOf(const QString& path)
{
    struct stat st;
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST(CoreFiles, WriteReplacesWholeAndReadsBack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("record.json");
    put(path, QByteArray(5000, 'o'));
    ::chmod(QFile::encodeName(path).constData(), 0600);
    const QString text = QString::fromUtf8("{\"Mode\": \"autodeploy\", \"note\": \"grüß\"}");
    ASSERT_TRUE(CGlobal::writeToFile(text, path));
    EXPECT_EQ(get(path), text.toUtf8());
    EXPECT_EQ(modeOf(path), 0600u) << "the replaced file keeps its mode";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"record.json"}))
        << "no temporary file left behind";

    QString read = "untouched";
    ASSERT_TRUE(CGlobal::readFromFile(read, path));
    EXPECT_EQ(read, text);
    read = "untouched";
    EXPECT_FALSE(CGlobal::readFromFile(read, dir.filePath("missing")));
    EXPECT_EQ(read, "untouched");

    EXPECT_FALSE(CGlobal::writeToFile("x", dir.filePath("no/such/folder/file")));
}

TEST(CoreFiles, FailedWriteLeavesTheOldFileWhole)
{
    WYN_RUN_IN_TEST_HOST();
    // A tiny file system that the new text does not fit in.
    const QString folder = "/var/tmp/wyn-full";
    QDir().mkpath(folder);
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=64k"), 0);
    const QString path = folder + "/CVNWYN.json";
    const QByteArray old = "{\"kept\": true}";
    put(path, old);
    EXPECT_FALSE(CGlobal::writeToFile(QString(256 * 1024, 'n'), path));
    EXPECT_EQ(get(path), old);
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"CVNWYN.json"}));
    ::umount(QFile::encodeName(folder).constData());
}

TEST(CoreFiles, AtomicReplaceModesAndRefusals)
{
    QTemporaryDir dir;
    const std::string folder = QFile::encodeName(dir.path()).toStdString();
    auto entries = [&] {
        return QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };

    // Bytes go in whole, NULs included; the mode is the one asked for.
    const std::string bytes("a\0b\0c", 5);
    ASSERT_TRUE(CAtomicFile::replace(folder + "/new", bytes, 0640));
    EXPECT_EQ(get(dir.filePath("new")), QByteArray(bytes.data(), 5));
    EXPECT_EQ(modeOf(dir.filePath("new")), 0640u);
    // Exact mode replaces the old one; keeping it holds the old file's mode.
    ::chmod(QFile::encodeName(dir.filePath("new")).constData(), 0604);
    ASSERT_TRUE(CAtomicFile::replace(folder + "/new", std::string("x"), 0600, CAtomicFile::KeepExistingMode));
    EXPECT_EQ(modeOf(dir.filePath("new")), 0604u);
    ASSERT_TRUE(CAtomicFile::replace(QString(dir.filePath("new")), QByteArray("y"), 0600));
    EXPECT_EQ(modeOf(dir.filePath("new")), 0600u);
    ASSERT_TRUE(
        CAtomicFile::replace(folder + "/kept", std::string("z"), 0644, CAtomicFile::KeepExistingMode));
    EXPECT_EQ(modeOf(dir.filePath("kept")), 0644u);

    // Refusals say why and leave nothing behind.
    QDir(dir.path()).mkdir("folder");
    const struct
    {
        std::string path;
        int error;
    } refused[] = {{folder + "/folder", EISDIR},
                   {folder + "/missing/file", ENOENT},
                   {"", EINVAL},
                   {folder + "/", EINVAL}};
    for (const auto& r : refused)
    {
        int error = 0;
        EXPECT_FALSE(CAtomicFile::replace(r.path, std::string("data"), 0600, CAtomicFile::ExactMode, &error))
            << r.path;
        EXPECT_EQ(error, r.error) << r.path;
    }
    EXPECT_EQ(entries(), QStringList({"folder", "kept", "new"}));
}

TEST(CoreFiles, StaleTemporariesAreRecognisedAndRemoved)
{
    const struct
    {
        const char* name;
        bool temporary;
    } names[] = {{".CWYNData.json.tmpAb12Cd", true},
                 {".wynd.pid.tmp000000", true},
                 {".x.tmpZZZZZZ", true},
                 {"CWYNData.json.tmpAb12Cd", false},
                 {".CWYNData.json.tmpAb12C", false},
                 {".CWYNData.json.tmpAb12C-", false},
                 {".CWYNData.lock", false},
                 {".tmpAb12Cd", false},
                 {".CWYNData.json.Ab12Cd", false},
                 {"", false}};
    for (const auto& n : names)
        EXPECT_EQ(CAtomicFile::isTemporaryName(n.name), n.temporary) << n.name;

    QTemporaryDir dir;
    put(dir.filePath(".a.json.tmpAAAAAA"), "stale");
    put(dir.filePath(".b.pid.tmp123456"), "stale");
    put(dir.filePath("a.json"), "kept");
    put(dir.filePath(".a.lock"), "kept");
    QDir(dir.path()).mkdir(".c.json.tmpFOLDER");
    put(dir.filePath("outside"), "target");
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath("outside")).constData(),
                        QFile::encodeName(dir.filePath(".d.json.tmpLINK00")).constData()),
              0);
    EXPECT_EQ(CAtomicFile::removeTemporaries(QFile::encodeName(dir.path()).toStdString()), 2);
    EXPECT_EQ(tree(dir.path()),
              QStringList({".a.lock", ".c.json.tmpFOLDER", ".d.json.tmpLINK00", "a.json", "outside"}));
    EXPECT_EQ(get(dir.filePath("outside")), "target");
    EXPECT_EQ(CAtomicFile::removeTemporaries("/no/such/folder"), 0);

    // With a target name only that file's temporaries go.
    put(dir.filePath(".comp.zip.tmpAAAAAA"), "stale");
    put(dir.filePath(".comp.zip.tmpBBBBBB"), "stale");
    put(dir.filePath(".other.comp.zip.tmpCCCCCC"), "another writer's");
    put(dir.filePath(".comp.zip.old.tmpDDDDDD"), "another writer's");
    EXPECT_EQ(CAtomicFile::removeTemporaries(QFile::encodeName(dir.path()).toStdString(), "comp.zip"), 2);
    EXPECT_TRUE(QFile::exists(dir.filePath(".other.comp.zip.tmpCCCCCC")));
    EXPECT_TRUE(QFile::exists(dir.filePath(".comp.zip.old.tmpDDDDDD")));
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
    put(path, old);
    const QByteArray native = QFile::encodeName(folder);
    ASSERT_EQ(::mount(native.constData(), native.constData(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, native.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    CHIntent record(QStringLiteral("CRec"));
    record.amm(QStringLiteral("kept"), false);
    EXPECT_FALSE(CHIntent::writeJsonRecordFile(record, path));
    EXPECT_FALSE(CGlobal::writeToFile("{\"kept\":false}", path));
    int error = 0;
    EXPECT_FALSE(CAtomicFile::replace(path, QByteArray("{}"), 0600, CAtomicFile::ExactMode, &error));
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

    EXPECT_TRUE(CGlobal::deleteFile(link));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(get(target), "root:x:0:0");
    EXPECT_EQ(modeOf(target), 0644u);

    const QString dangling = dir.filePath("dangling");
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(dangling).constData()), 0);
    EXPECT_TRUE(CGlobal::deleteFile(dangling));
    EXPECT_FALSE(QFileInfo(dangling).isSymLink());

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
    EXPECT_FALSE(CGlobal::removeFolder(root));
    EXPECT_EQ(tree(root), QStringList({".hidden"}));

    put(root + "/again", "a");
    put(root + "/deeper/y", "y");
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
    ASSERT_TRUE(CGlobal::copyFolder(src, dst, {"*.PKG"}, true, true, false, {"SKIP.pkg"}, 0));
    EXPECT_EQ(tree(dst), QStringList({"a.pkg", "sub", "sub/deep", "sub/deep/c.pkg", "sub/skip.pkg"}))
        << "the exclusion list acts on the top folder only";
    EXPECT_TRUE(QFileInfo(dst + "/a.pkg").permissions() & QFileDevice::ExeOwner);
    EXPECT_TRUE(run.logText().contains("File skip.pkg present in exclusion List. Not copying it"));

    // Never overwrites: an existing file fails its attempts and ends the copy.
    EXPECT_FALSE(CGlobal::copyFolder(src, dst, {"*.pkg"}, false, false, false, {}, 0));
    EXPECT_EQ(run.logText().count("File : " + src + "/a.pkg copy failed. Retrying the operation"), 3);

    // Moving removes the sources that were copied.
    const QString moved = dir.filePath("moved");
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
    const QTime saved = CGlobal::g_timer;
    CGlobal::g_timer = QTime::currentTime().addSecs(-10); // started 10 s ago
    EXPECT_TRUE(CGlobal::copyFolder(src, dir.filePath("dst"), {"*"}, false, false, false, {}, 5000));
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
    EXPECT_EQ(total, 125u) << "added to what the caller had";
    CGlobal::getCVNTARQFilesSize(dir.filePath("missing"), {"*"}, total);
    EXPECT_EQ(total, 125u);

    put(dir.filePath("info"), "\n  drive name:\t\tsr1\tsr0  \n\n  \nlast line\n");
    QStringList lines = {"before"};
    EXPECT_EQ(CGlobal::readLinuxFile(dir.filePath("info"), lines), 0);
    EXPECT_EQ(lines, QStringList({"before", "drive name: sr1 sr0", "last line"}));
    put(dir.filePath("blank"), "\n   \n\t\n");
    QStringList none;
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
        hostDefaultAnswer("df", c.status,
                          QByteArray("Filesystem 1024-blocks Used Available Capacity Mounted on\n") +
                              "/dev/sda1 9999999999 1 " + c.available + " 1% /var/tmp\n");
        quint64 bytes = 7;
        EXPECT_EQ(CGlobal::getFreeDiskSpace("/var/tmp/my dir", bytes), c.ok) << c.available;
        EXPECT_EQ(bytes, c.bytes) << c.available;
    }
    EXPECT_EQ(hostCalls("df").value(0), "-P /var/tmp/my dir") << "the path is one argument, never shell text";
    EXPECT_TRUE(run.logText().contains("space available in bytes  is 1073741824"));
}

// A kept mode comes only from a regular file of the agent's own at the name
// itself: another account's file or a link (to anything) gives its mode to no
// one, and no write bit for group or others is passed on.
TEST(CoreFiles, KeptModeComesOnlyFromTheAgentsOwnFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another account";
    QTemporaryDir dir;
    const QString other = dir.filePath("other.cfg");
    put(other, "theirs");
    ::chmod(QFile::encodeName(other).constData(), 0666);
    const struct
    {
        const char* name;
        mode_t mode;   // the file standing at the name
        uid_t owner;   // its owner
        bool link;     // a link to "other.cfg" instead
        mode_t expect; // the replacement's mode (0600 asked for)
    } cases[] = {
        {"own-0640", 0640, 0, false, 0640},
        {"own-0666", 0666, 0, false, 0644},
        {"users-0666", 0666, 1000, false, 0600},
        {"users-0600", 0600, 1000, false, 0600},
        {"link", 0, 0, true, 0600},
    };
    for (const auto& c : cases)
    {
        const QString path = dir.filePath(c.name);
        const QByteArray native = QFile::encodeName(path);
        if (c.link)
        {
            ASSERT_EQ(::symlink(QFile::encodeName(other).constData(), native.constData()), 0);
        }
        else
        {
            put(path, "old");
            ASSERT_EQ(::chmod(native.constData(), c.mode), 0);
            ASSERT_EQ(::lchown(native.constData(), c.owner, c.owner), 0);
        }
        ASSERT_TRUE(CAtomicFile::replace(path, QByteArray("new"), 0600, CAtomicFile::KeepExistingMode))
            << c.name;
        struct stat st;
        ASSERT_EQ(::lstat(native.constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name << ": the link itself is replaced";
        EXPECT_EQ(st.st_mode & 07777, c.expect) << c.name;
        EXPECT_EQ(st.st_uid, 0u) << c.name;
        EXPECT_EQ(get(path), "new") << c.name;
    }
    EXPECT_EQ(get(other), "theirs");
    EXPECT_EQ(modeOf(other), 0666u);
}
