// CAtomicFile: a replacement goes in whole with the mode asked for (or the
// agent's own file's), refusals say why; the temporary files of cut-short
// writes and downloads: a live writer's file is never taken, a dead writer's
// leftover always goes, and clearing a folder takes the leftovers with
// everything else.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <string>

#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "atomicfile.h"
#include "global.h"
#include "test_core_support.h"

namespace
{

std::string native(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// Hidden names of a folder that look like the writer's temporaries.
QStringList temporariesIn(const QString& folder)
{
    QStringList out;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (CAtomicFile::isTemporaryName(name.toStdString()))
            out << name;
    return out;
}

} // namespace

TEST(CoreTemporaries, ALiveWritersFileStaysAndADeadOnesGoes)
{
    QTemporaryDir dir;
    // A download killed before its rename: nobody holds its file any more.
    put(dir.filePath(".old.zip.tmpK1lled"), "cut short");

    CAtomicFile::Writer writer(native(dir.filePath("comp.zip")));
    ASSERT_TRUE(writer.open());
    ASSERT_TRUE(writer.write("part one ", 9));
    ASSERT_EQ(temporariesIn(dir.path()).size(), 2);

    // The removal in another process's start-up, or before another download,
    // meets the writer half-way.
    EXPECT_EQ(CAtomicFile::removeTemporaries(native(dir.path())), 1);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(".old.zip.tmpK1lled")));
    ASSERT_EQ(temporariesIn(dir.path()).size(), 1);

    ASSERT_TRUE(writer.write("part two", 8));
    ASSERT_TRUE(writer.commit(0644));
    QFile done(dir.filePath("comp.zip"));
    ASSERT_TRUE(done.open(QIODevice::ReadOnly));
    EXPECT_EQ(done.readAll(), "part one part two");
    EXPECT_TRUE(temporariesIn(dir.path()).isEmpty());

    // A writer killed before its rename: its lock went with its process, so
    // its file is a leftover.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CAtomicFile::Writer killed(native(dir.filePath("other.zip")));
        const bool opened = killed.open() && killed.write("x", 1);
        ::_exit(opened ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(temporariesIn(dir.path()).size(), 1);
    EXPECT_EQ(CAtomicFile::removeTemporaries(native(dir.path())), 1);
    EXPECT_TRUE(temporariesIn(dir.path()).isEmpty());
}

TEST(CoreTemporaries, ClearingAFolderTakesTheLeftoversOfCutShortWrites)
{
    QTemporaryDir dir;
    const QString root = dir.filePath("stagingdirectory");
    put(root + "/.comp.zip.tmpAb12Cd", "partial download");
    put(root + "/stageinputfile.txt", "input");
    put(root + "/x64/.tarq.log.tmp000000", "partial");
    put(root + "/x64/tarq_bin_x64", "engine");
    // Hidden names that are no such temporaries stay, as before.
    put(root + "/.keep", "k");
    QDir().mkpath(root + "/.c.json.tmpFOLDER");

    EXPECT_TRUE(CGlobal::clearFolder(root));
    EXPECT_EQ(tree(root), QStringList({".c.json.tmpFOLDER", ".keep"}));

    // A tree whose only hidden entry is a leftover can go whole.
    put(root + "/sub/.a.rpm.tmpZZZZZZ", "partial");
    put(root + "/sub/a.txt", "a");
    EXPECT_TRUE(CGlobal::removeFolder(root + "/sub"));
    EXPECT_FALSE(QFileInfo::exists(root + "/sub"));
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
