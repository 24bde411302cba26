// Bundle archives and engine files: engine versions, component choice, reading
// and extracting archives.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdlib>

#include <unistd.h>

#include <minizip/zip.h>

#include "testhost.h"
#include "test_core_support.h"

namespace
{

// Creates missing parent folders as well. An empty content gives an existing file of size 0, which
// the reading test relies on.
void touch(const QString& path, const QByteArray& content = QByteArray("x"))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
}

// Writes a zip archive of (name, content) entries in the given order.
void makeZip(const QString& path, const std::vector<std::pair<std::string, QByteArray>>& entries)
{
    zipFile zf = zipOpen(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& e : entries)
    {
        // The name goes into the archive unchanged, so the tests can build entries such as
        // "../escaped.txt" or a folder entry ending in a slash.
        ASSERT_EQ(zipOpenNewFileInZip(zf, e.first.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                      Z_DEFLATED, Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        // An entry without content is opened and closed with nothing written, giving an entry of
        // length 0.
        if (!e.second.isEmpty())
            zipWriteInFileInZip(zf, e.second.constData(), static_cast<unsigned>(e.second.size()));
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
}

} // namespace

// Builds up one folder step by step: with no build file or only 712 the result is 77, and once 800
// is there too it is 76. The list starts with "stale" to show that each call empties it first.
TEST(CoreArchive, EngineVersionFromBuildFiles)
{
    CRunLogFixture run;
    QTemporaryDir dir;
    QStringList versions = {"stale"};
    EXPECT_EQ(CGlobal::readTARQVersion(dir.path(), versions), 77);
    EXPECT_TRUE(versions.isEmpty());

    touch(dir.filePath("cvntarq712_b3.txt"));
    EXPECT_EQ(CGlobal::readTARQVersion(dir.path(), versions), 77);
    // The version is the digits between "tarq" and the underscore, so "cvntarq712_b3.txt" gives
    // "712"; the name may start with "cvntarq" or "tarq".
    EXPECT_EQ(versions, QStringList({"712"}));

    touch(dir.filePath("tarq800_b12.txt"));
    EXPECT_EQ(CGlobal::readTARQVersion(dir.path(), versions), 76);
    EXPECT_EQ(versions, QStringList({"712", "800"}));
    EXPECT_TRUE(run.logText().contains("RetCode from readTARQVersion is: 76\n"));
}

// The call succeeds only if the folder holds exactly one matching file: none gives 1, one gives 0
// with its name, two give 1 again. The extension matches in either case, and the name comes back
// as spelled on disk.
TEST(CoreArchive, SingleVmexe)
{
    QTemporaryDir dir;
    QString name = "untouched";
    EXPECT_EQ(CGlobal::getvmexeName(dir.path(), name), 1);
    touch(dir.filePath("fw.VMEXE"));
    EXPECT_EQ(CGlobal::getvmexeName(dir.path(), name), 0);
    EXPECT_EQ(name, "fw.VMEXE");
    touch(dir.filePath("other.vmexe"));
    EXPECT_EQ(CGlobal::getvmexeName(dir.path(), name), 1);
}

TEST(CoreArchive, ComponentChoiceByEsxiVersion)
{
    WYN_RUN_IN_TEST_HOST();
    struct Case
    {
        const char* esx;
        std::vector<const char*> files;
        // With installation not allowed, "x-VMw.zip" is refused at level 1 but still chosen at
        // level 2.
        int level;
        bool vmwAllowed;
        int result;
        // "untouched" is the value set before the call, so it shows that a failed choice leaves
        // the caller's name alone.
        const char* chosen;
    } const cases[] = {
        {"VMware ESXi 7.0.3 build-1", {"a.vmexe", "a.vmexe64", "metadata.zip"}, 1, true, 0, "a.vmexe64"},
        {"VMware ESXi 6.7.0 build-1", {"a.vmexe", "a.vmexe64", "metadata.zip"}, 1, true, 0, "a.vmexe"},
        {"VMware ESXi 7.0.3 build-1", {"x-VMw.zip"}, 1, true, 0, "x-VMw.zip"},
        {"VMware ESXi 7.0.3 build-1", {"x-VMw.zip"}, 1, false, 1, "untouched"},
        {"VMware ESXi 7.0.3 build-1", {"x-VMw.zip"}, 2, false, 0, "x-VMw.zip"},
        {"VMware ESXi 7.0.3 build-1", {"driver.zip", "metadata.zip"}, 1, true, 0, "driver.zip"},
        {"VMware ESXi 7.0.3 build-1", {"one.zip", "two.zip"}, 1, true, 1, "untouched"},
        // Only a file at the top of the archive is a candidate.
        {"VMware ESXi 7.0.3 build-1", {"drv1/evil.vmexe64", "drv1/", "driver.zip"}, 1, true, 0, "driver.zip"},
    };
    // With both executables present, version 7.0.3 takes "a.vmexe64" and 6.7.0 takes "a.vmexe".
    // "metadata.zip" is never a candidate, so "driver.zip" beside it is a clear choice, while
    // "one.zip" and "two.zip" are ambiguous and fail.
    for (const Case& c : cases)
    {
        QStringList entries;
        for (const char* f : c.files)
            entries << f;
        // Sets what the "vmware" command answers, exit code 0 and the row's version text, since
        // the choice depends on the host's version.
        hostDefaultAnswer("vmware", 0, c.esx);
        CGlobal::g_isVmwInstallAllowed = c.vmwAllowed;
        QString name = "untouched";
        EXPECT_EQ(CGlobal::getBundleZip(entries, name, c.level), c.result) << c.esx << " " << c.files[0];
        EXPECT_EQ(name, c.chosen) << c.esx << " " << c.files[0];
    }
    // The flag is static and outlives this test, so it is put back for the tests that follow.
    CGlobal::g_isVmwInstallAllowed = true;
}

TEST(CoreArchive, ReadWholeFile)
{
    CRunLogFixture run;
    QTemporaryDir dir;
    // The length is given explicitly: four signature bytes, a space and seven letters make 12.
    touch(dir.filePath("a.zip"), QByteArray("PK\x03\x04 payload", 12));
    char* data = nullptr;
    int length = 0;
    // A fatal check, because the buffer is used right after it.
    ASSERT_EQ(CGlobal::readFromZipFile(dir.filePath("a.zip"), &data, length), 0);
    EXPECT_EQ(QByteArray(data, length), QByteArray("PK\x03\x04 payload", 12));
    // The buffer belongs to the caller and is released with free(), not delete.
    free(data);

    // Cleared so that the last check can show that neither failing call, for the missing file or
    // the empty one, hands out a buffer.
    data = nullptr;
    EXPECT_EQ(CGlobal::readFromZipFile(dir.filePath("missing.zip"), &data, length), 1);
    EXPECT_TRUE(run.logText().contains("Could not open the file " + dir.filePath("missing.zip")));
    touch(dir.filePath("empty.zip"), QByteArray());
    EXPECT_EQ(CGlobal::readFromZipFile(dir.filePath("empty.zip"), &data, length), 1);
    EXPECT_EQ(data, nullptr);
}

// The archive mixes a plain file, a folder entry, a file in that folder, a file whose folders have
// no entry of their own, and an empty file. All have to appear on disk, and a missing or
// unreadable archive has to return 1.
TEST(CoreArchive, UnzipCreatesParentsAndKeepsEmptyEntries)
{
    QTemporaryDir dir;
    const QString zip = dir.filePath("comp.zip");
    makeZip(zip, {{"top.txt", "top"},
                  {"sub/", ""},
                  {"sub/inner.bin", "inner"},
                  {"deep/er/no-folder-entry.txt", "d"},
                  {"empty.txt", ""}});
    const QString out = dir.filePath("out");
    QDir().mkpath(out);
    QStringList written = {"stale"};
    ASSERT_EQ(CGlobal::unzipComponent(zip, out, &written), 0);
    // The list replaces its old content and follows the archive's order. It names entries, not
    // folders made along the way: "sub/" is in it, "deep/er" is not.
    EXPECT_EQ(written,
              QStringList({"top.txt", "sub/", "sub/inner.bin", "deep/er/no-folder-entry.txt", "empty.txt"}));
    EXPECT_EQ(get(out + "/top.txt"), "top");
    EXPECT_EQ(get(out + "/sub/inner.bin"), "inner");
    EXPECT_EQ(get(out + "/deep/er/no-folder-entry.txt"), "d");
    EXPECT_TRUE(QFileInfo(out + "/empty.txt").isFile());
    // An entry of length 0 must still produce a file, not be skipped.
    EXPECT_EQ(QFileInfo(out + "/empty.txt").size(), 0);

    EXPECT_EQ(CGlobal::unzipComponent(dir.filePath("missing.zip"), out), 1);
    // Exists and can be opened, but is no archive; this fails in the same way as a missing file.
    touch(dir.filePath("bad.zip"), "not a zip");
    EXPECT_EQ(CGlobal::unzipComponent(dir.filePath("bad.zip"), out), 1);
}

// Each archive holds a good entry followed by one that points outside. The call has to fail and
// the outside file must not exist, but what was extracted before the refusal is not rolled back.
TEST(CoreArchive, UnzipRefusesEntriesOutsideTheDestination)
{
    struct Case
    {
        const char* name;
    } const cases[] = {{"../escaped.txt"}, {"sub/../../escaped.txt"}, {"/tmp/escaped-absolute.txt"}};
    for (const Case& c : cases)
    {
        QTemporaryDir dir;
        const QString zip = dir.filePath("evil.zip");
        makeZip(zip, {{"ok.txt", "ok"}, {c.name, "evil"}});
        // Two levels down, so that an escape still lands inside the temporary folder where it can
        // be checked. From "a/out", both "../escaped.txt" and "sub/../../escaped.txt" lead to
        // "a/escaped.txt".
        const QString out = dir.filePath("a/out");
        QDir().mkpath(out);
        EXPECT_EQ(CGlobal::unzipComponent(zip, out), 1) << c.name;
        EXPECT_FALSE(QFile::exists(dir.filePath("a/escaped.txt"))) << c.name;
        EXPECT_FALSE(QFile::exists(dir.filePath("escaped.txt"))) << c.name;
        EXPECT_FALSE(QFile::exists("/tmp/escaped-absolute.txt")) << c.name;
        EXPECT_EQ(get(out + "/ok.txt"), "ok") << "entries before the refused one stay";
    }
    // ".." that stays inside is fine.
    QTemporaryDir dir;
    // "a/../b.txt" resolves to "b.txt" in the destination, so the resolved place decides, not the
    // mere presence of "..".
    makeZip(dir.filePath("fine.zip"), {{"a/../b.txt", "b"}});
    EXPECT_EQ(CGlobal::unzipComponent(dir.filePath("fine.zip"), dir.path()), 0);
    EXPECT_EQ(get(dir.filePath("b.txt")), "b");
}

// Names Qt would read as resource paths, backslash paths, and folders that are
// symbolic links out of the destination: nothing may be made anywhere but in
// the destination, the working folder included, and the call fails.
TEST(CoreArchive, UnzipRefusesNamesThatAreNotPlainRelativePaths)
{
    CRunLogFixture run;
    struct Case
    {
        const char* name;
    } const cases[] = {{":/"}, {":/res.txt"}, {":rel/x.txt"}, {"sub\\..\\..\\x.txt"}, {"link/x.txt"}};
    // The working folder belongs to the whole process, so it is remembered here and restored in
    // each turn.
    const QString home = QDir::currentPath();
    for (const Case& c : cases)
    {
        QTemporaryDir dir;
        const QString zip = dir.filePath("evil.zip");
        makeZip(zip, {{c.name, "evil"}});
        // "work" becomes the working folder and catches names taken as relative to it; "outside"
        // is the target of the link and catches anything written through it.
        QDir().mkpath(dir.filePath("work"));
        QDir().mkpath(dir.filePath("outside"));
        const QString out = dir.filePath("out");
        QDir().mkpath(out);
        // The link has to exist before extraction, so that "link/x.txt" finds a folder that leads
        // out of the destination.
        ASSERT_TRUE(QFile::link(dir.filePath("outside"), out + "/link"));
        ASSERT_EQ(chdir(QFile::encodeName(dir.filePath("work")).constData()), 0);
        EXPECT_EQ(CGlobal::unzipComponent(zip, out), 1) << c.name;
        // Restored before the checks and before the temporary folder is removed. The check above
        // is not fatal, so this line is reached even when it fails.
        ASSERT_EQ(chdir(QFile::encodeName(home).constData()), 0);
        // The System filter also lists broken links and special files, so a stray one would not go
        // unnoticed.
        const auto entries = [](const QString& path) {
            return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                        QDir::NoDotAndDotDot);
        };
        EXPECT_EQ(entries(dir.filePath("work")), QStringList()) << c.name;
        EXPECT_EQ(entries(dir.filePath("outside")), QStringList()) << c.name;
        EXPECT_EQ(entries(dir.path()), QStringList({"evil.zip", "out", "outside", "work"})) << c.name;
        // Only the link made by the test may be there; not even a parent folder may be left by the
        // refused entry.
        EXPECT_EQ(entries(out), QStringList({"link"})) << c.name;
    }
    EXPECT_TRUE(run.logText().contains("Zip entry :/ would be written outside"));

    // A missing destination is made, as before.
    QTemporaryDir dir;
    makeZip(dir.filePath("fine.zip"), {{"x/y.txt", "y"}});
    // Both "new" and "dest" are missing, so the destination is made with its parents.
    EXPECT_EQ(CGlobal::unzipComponent(dir.filePath("fine.zip"), dir.filePath("new/dest")), 0);
    EXPECT_EQ(get(dir.filePath("new/dest/x/y.txt")), "y");
}
