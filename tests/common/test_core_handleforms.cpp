// The handle forms of the atomic writer and the lock: they act on the folder
// they were handed, whatever its name leads to later; a link planted at the
// name is replaced itself, never followed; another account's files are never
// taken; a writer killed between its write and its rename leaves the old file.
// The path forms reach a file's folder only through root's folders.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "atomicfile.h"
#include "filelock.h"
#include "ownedfolder.h"
#include "workfolder.h"
#include "test_core_support.h"

namespace
{

const CFileLock::Kind Plain = {"plain", "plain.lock", CFileLock::Nesting::None, false, 0600};

int openFolder(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool chownTo(const QString& path, uid_t uid)
{
    return ::lchown(QFile::encodeName(path).constData(), uid, uid) == 0;
}

QStringList hidden(const QString& folder)
{
    return QDir(folder).entryList({".*"}, QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

// The writer acts on the folder it was handed: a swap of the folder's name
// for a link afterwards leads nothing elsewhere, a link at the file's name is
// replaced itself, and a name with a folder part is refused.
TEST(CoreHandleForms, WritesGoThroughTheFolderHandedOver)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("folder");
    const QString elsewhere = dir.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    put(elsewhere + "/victim", "root's");
    const int fd = openFolder(folder);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(
        ::rename(QFile::encodeName(folder).constData(), QFile::encodeName(folder + ".moved").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(folder).constData()), 0);

    ASSERT_TRUE(CAtomicFile::replaceAt(fd, QStringLiteral("new.cfg"), QByteArray("new"), 0640));
    EXPECT_EQ(bytesOf(folder + ".moved/new.cfg"), "new");
    EXPECT_EQ(statOf(folder + ".moved/new.cfg").st_mode & 07777, 0640u);

    // A link planted at the name is the entry replaced, its target untouched.
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere + "/victim").constData(),
                        QFile::encodeName(folder + ".moved/link.cfg").constData()),
              0);
    ASSERT_TRUE(CAtomicFile::replaceAt(fd, std::string("link.cfg"), std::string("mine"), 0600,
                                       CAtomicFile::KeepExistingMode));
    EXPECT_TRUE(S_ISREG(statOf(folder + ".moved/link.cfg").st_mode));
    EXPECT_EQ(bytesOf(elsewhere + "/victim"), "root's");

    // In pieces, and a copy from an open file with the mode asked for.
    {
        CAtomicFile::Writer writer(fd, "pieces.cfg");
        ASSERT_TRUE(writer.open());
        ASSERT_TRUE(writer.write("a", 1) && writer.write("b", 1));
        ASSERT_TRUE(writer.commit(0600));
    }
    EXPECT_EQ(bytesOf(folder + ".moved/pieces.cfg"), "ab");
    put(dir.filePath("source"), "copied");
    ::chmod(QFile::encodeName(dir.filePath("source")).constData(), 04777);
    const int source = ::open(QFile::encodeName(dir.filePath("source")).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(CAtomicFile::copyAt(source, fd, "copy.cfg", 0600));
    ::close(source);
    EXPECT_EQ(bytesOf(folder + ".moved/copy.cfg"), "copied");
    EXPECT_EQ(statOf(folder + ".moved/copy.cfg").st_mode & 07777, 0600u) << "never the source's mode";

    for (const std::string& name : {std::string("a/b"), std::string(".."), std::string()})
    {
        int error = 0;
        EXPECT_FALSE(CAtomicFile::replaceAt(fd, name, std::string("x"), 0600, CAtomicFile::ExactMode, &error))
            << name;
        EXPECT_EQ(error, EINVAL) << name;
    }
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"victim"}));
    ::close(fd);
}

// A writer killed after its write and before its rename leaves the old file
// whole; its leftover is taken by removeTemporariesAt, while a file of that
// name another account made is hers and stays.
TEST(CoreHandleForms, AKillBeforeTheRenameLeavesTheOldFile)
{
    QTemporaryDir dir;
    put(dir.filePath("record.json"), "old");
    const int fd = openFolder(dir.path());
    ASSERT_GE(fd, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    if (writer == 0)
    {
        CAtomicFile::Writer w(fd, "record.json");
        if (!w.open() || !w.write("new", 3))
            ::_exit(1);
        (void)::write(ready[1], "w", 1);
        ::alarm(30); // never outlives a failed test
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(hidden(dir.path()).size(), 1);
    EXPECT_EQ(CAtomicFile::removeTemporariesAt(fd, "record.json"), 0) << "a live writer's file stays";
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    EXPECT_EQ(bytesOf(dir.filePath("record.json")), "old");

    const QString theirs = dir.filePath(".other.tmpAbCdEf");
    put(theirs, "hers");
    if (::geteuid() == 0)
    {
        ASSERT_TRUE(chownTo(theirs, 1000));
    }
    EXPECT_EQ(CAtomicFile::removeTemporariesAt(fd), ::geteuid() == 0 ? 1 : 2);
    if (::geteuid() == 0)
    {
        EXPECT_EQ(hidden(dir.path()), QStringList({".other.tmpAbCdEf"})) << "another account's file is hers";
    }
    EXPECT_EQ(bytesOf(dir.filePath("record.json")), "old");
    ::close(fd);
}

// The path forms reach the file's folder from "/" through root's folders:
// another account's folder or link on the way is refused and nothing is
// written; in a sticky folder another account's file is never opened, and a
// replacement puts root's own file in its place.
TEST(CoreHandleForms, PathFormsGoOnlyThroughRootsFolders)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    QTemporaryDir dir;
    const QString user = dir.filePath("alice");
    const QString victim = dir.filePath("victim");
    ASSERT_TRUE(QDir().mkpath(user));
    ASSERT_TRUE(QDir().mkpath(victim));
    put(victim + "/wyn.cfg", "root's");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(user + "/sub").constData()),
              0);
    ASSERT_TRUE(chownTo(user + "/sub", 1000));
    ASSERT_TRUE(chownTo(user, 1000));
    const QString userLink = dir.filePath("share");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(userLink).constData()), 0);
    ASSERT_TRUE(chownTo(userLink, 1000));
    const QString sticky = dir.filePath("sticky");
    ASSERT_TRUE(QDir().mkpath(sticky));
    ASSERT_EQ(::chmod(QFile::encodeName(sticky).constData(), 01777), 0);
    put(sticky + "/hers.cfg", "hers");
    ASSERT_TRUE(chownTo(sticky + "/hers.cfg", 1000));

    const struct
    {
        QString path;
        int error;
    } refused[] = {
        {user + "/sub/wyn.cfg", EACCES},
        {user + "/wyn.cfg", EACCES},
        {userLink + "/wyn.cfg", EACCES},
        {dir.filePath("none/x"), ENOENT},
    };
    for (const auto& r : refused)
    {
        int error = 0;
        EXPECT_FALSE(CAtomicFile::replace(r.path, QByteArray("new"), 0600, CAtomicFile::ExactMode, &error))
            << r.path.toStdString();
        EXPECT_EQ(error, r.error) << r.path.toStdString();
        EXPECT_LT(CWorkFolder::openFile(r.path, O_WRONLY | O_CREAT | O_TRUNC), 0) << r.path.toStdString();
    }
    EXPECT_EQ(bytesOf(victim + "/wyn.cfg"), "root's");
    EXPECT_LT(CWorkFolder::openFile(sticky + "/hers.cfg", O_WRONLY | O_APPEND | O_TRUNC), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(bytesOf(sticky + "/hers.cfg"), "hers");
    ASSERT_TRUE(CAtomicFile::replace(sticky + "/hers.cfg", QByteArray("root's own"), 0644));
    EXPECT_EQ(statOf(sticky + "/hers.cfg").st_uid, 0u);
    EXPECT_EQ(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"wyn.cfg"}));
    // Root's own entry in the sticky folder is written.
    ASSERT_TRUE(CAtomicFile::replace(sticky + "/root.cfg", QByteArray("root")));
    EXPECT_EQ(bytesOf(sticky + "/root.cfg"), "root");
    // A link of root's on the way (as /var/run is) is followed, and what it
    // leads to is checked as any folder.
    const QString rootsLink = dir.filePath("run");
    ASSERT_EQ(::symlink("victim", QFile::encodeName(rootsLink).constData()), 0);
    ASSERT_TRUE(CAtomicFile::replace(rootsLink + "/pid", QByteArray("1")));
    EXPECT_EQ(bytesOf(victim + "/pid"), "1");
}

// A lock file is root's alone: made 0600 through its folder's handle, an
// older one of root's made 0600 (no execute bit, nothing for others), one of
// another account's or in a folder others can write is a failure naming it,
// never a lock anyone else could hold by opening it.
TEST(CoreHandleForms, ALockFileIsRootsAlone)
{
    QTemporaryDir dir;
    const int fd = openFolder(dir.path());
    ASSERT_GE(fd, 0);
    {
        CFileLock lock(Plain, fd, QStringLiteral("made.lock"));
        ASSERT_EQ(lock.tryLock(), CFileLock::Taken) << lock.error().toStdString();
        EXPECT_EQ(lock.path(), dir.filePath("made.lock"));
        EXPECT_EQ(statOf(dir.filePath("made.lock")).st_mode & 07777, 0600u);
        EXPECT_EQ(CFileLock::holdingOf(Plain, fd, QStringLiteral("made.lock")),
                  CFileLock::Holding::HeldElsewhere);
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(CFileLock::holdingOf(Plain, dir.filePath("made.lock")) ==
                            CFileLock::Holding::HeldElsewhere
                        ? 0
                        : 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the path form finds the same lock";
    }
    put(dir.filePath("old.lock"), "");
    ::chmod(QFile::encodeName(dir.filePath("old.lock")).constData(), 0755);
    {
        CFileLock lock(Plain, fd, QStringLiteral("old.lock"));
        ASSERT_EQ(lock.tryLock(), CFileLock::Taken) << lock.error().toStdString();
        EXPECT_EQ(statOf(dir.filePath("old.lock")).st_mode & 07777, 0600u);
    }
    CFileLock nested(Plain, fd, QStringLiteral("a/b.lock"));
    EXPECT_EQ(nested.tryLock(), CFileLock::Failed);
    ::close(fd);
    if (::geteuid() != 0)
        return;
    put(dir.filePath("hers.lock"), "");
    ASSERT_TRUE(chownTo(dir.filePath("hers.lock"), 1000));
    CFileLock hers(Plain, dir.filePath("hers.lock"));
    EXPECT_EQ(hers.tryLock(), CFileLock::Failed);
    EXPECT_TRUE(hers.error().contains("owned by uid 1000")) << hers.error().toStdString();
    const QString open = dir.filePath("open");
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 01777), 0);
    CFileLock shared(Plain, open + "/x.lock");
    EXPECT_EQ(shared.tryLock(), CFileLock::Failed);
    EXPECT_TRUE(shared.error().contains(open + "/x.lock")) << shared.error().toStdString();
    EXPECT_FALSE(QFileInfo::exists(open + "/x.lock")) << "nothing made where others can write";
}
