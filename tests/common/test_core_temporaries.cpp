// The temporary files of cut-short atomic writes and downloads: a live
// writer's file is never taken, a dead writer's leftover always goes, and
// clearing a folder takes the leftovers with everything else.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <string>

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
