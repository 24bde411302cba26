// Library base services and file, path and text utilities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "DebugPrintImpl.h"
#include "FileIo.h"
#include "HeapUtil.h"
#include "Path.h"
#include "RetCode.h"
#include "Util.h"
#include "base64.h"

using cvnsrv::Path;

namespace
{

// A directory of its own for each test, deleted with its contents when the object goes out of
// scope.
struct TempDir
{
    std::string path;
    TempDir()
    {
        // mkdtemp writes the unique name over the six X characters, so the template must be a
        // writable array.
        char t[] = "/tmp/chanbaseXXXXXX";
        path = ::mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string file(const std::string& name, const std::string& content) const
    {
        std::string p = path + "/" + name;
        // The temporary stream is destroyed at the end of this statement, so the content is on
        // file before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// A missing file and an empty one both give an empty string; a test that must tell them apart
// needs another check.
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(ChanBase, StatusMessages)
{
    EXPECT_STREQ(CVNSRV_GetMessage(0), "No error.");
    EXPECT_STREQ(CVNSRV_GetMessage(-21), "Incorrect GCM tag.");
    EXPECT_STREQ(CVNSRV_GetMessage(-34), "End of file.");
    // -34 still has a text, while the next code down and positive codes fall back to "UNKNOWN".
    EXPECT_STREQ(CVNSRV_GetMessage(-35), "UNKNOWN");
    EXPECT_STREQ(CVNSRV_GetMessage(1), "UNKNOWN");
}

TEST(ChanBase, HexDumpAndGuid)
{
    uint8_t data[20];
    for (int i = 0; i < 20; ++i)
        data[i] = (uint8_t)('A' + i);
    // Twenty bytes at sixteen to a row give two rows, and the second address is 0x1000 + 16 =
    // 0x1010.
    auto lines = cvnsrv::HexDump(data, sizeof(data), 0x1000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1000:  41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP");
    // The twelve missing bytes are padded so that the columns line up: 12 x 3 = 36 spaces in the
    // hex part and 12 in the text part.
    EXPECT_EQ(lines[1], "1010:  51 52 53 54" + std::string(36, ' ') + "  QRST" + std::string(12, ' '));

    CVNSRV_GUID g = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(cvnsrv::GUIDtoCStrA(g, true), "{12345678-9abc-def0-0102-030405060708}");
    // 32 hex digits and 4 hyphens make 36; the braces would add two.
    EXPECT_EQ(cvnsrv::GUIDtoCStrA(g, false).size(), 36u);

    char text[] = "MiXeD";
    EXPECT_STREQ(strupr(text), "MIXED");
    EXPECT_STREQ(strlwr(text), "mixed");
    // A null source gives an allocated empty string, not null, so it still has to be freed.
    char* copy = ustrdup(nullptr);
    EXPECT_STREQ(copy, "");
    ufree(copy);
}

// The trace reads its environment at its first use after every terminate.
struct TraceTest : ::testing::Test
{
    // Members are destroyed after TearDown has run, so the trace has ended before its directory is
    // removed.
    TempDir dir;
    void TearDown() override
    {
        // The trace state is shared by the whole process. It is ended here and the variables are
        // cleared so that no setting reaches the next test.
        _DebugPrintTerminate();
        ::unsetenv("CVNDEBUGLOG");
        ::unsetenv("CVNDEBUGLEVEL");
    }
};

TEST_F(TraceTest, OffUntilAProgramStartsIt)
{
    _DebugPrintTerminate();
    ::setenv("CVNDEBUGLOG", (dir.path + "/never.log").c_str(), 1);
    // Naming a log in the environment is not enough: without a call to _DebugPrintInitialize
    // nothing is enabled and no file appears.
    EXPECT_FALSE(_DebugPrintEnabled(2));
    _DebugPrint("nothing\n");
    EXPECT_FALSE(Path::Exists((dir.path + "/never.log").c_str()));
}

TEST_F(TraceTest, LevelsFromTheEnvironment)
{
    // A letter in either case can name a level, and leading digits count, so "12abc" gives 12. The
    // unknown letter "x" gives 15, while the number 20 is out of range and gives 4.
    const std::pair<const char*, int> cases[] = {{"w", 4}, {"12abc", 12}, {"x", 15}, {"20", 4}, {"S", 10}};
    for (auto [value, max] : cases)
    {
        ::setenv("CVNDEBUGLEVEL", value, 1);
        ::setenv("CVNDEBUGLOG", (dir.path + "/t.log").c_str(), 1);
        _DebugPrintInitialize(nullptr, nullptr, nullptr);
        EXPECT_TRUE(_DebugPrintEnabled(max)) << value;
        // The upper bound is only checked below 15, since max + 1 would then be 16, which is no
        // longer a level.
        EXPECT_FALSE(_DebugPrintEnabled(max + 1) && max < 15) << value;
        _DebugPrintTerminate();
    }
    ::setenv("CVNDEBUGLOG", "NUL", 1);
    _DebugPrintInitialize(nullptr, nullptr, nullptr);
    EXPECT_FALSE(_DebugPrintEnabled(2)) << "a null log disables the trace";
}

TEST_F(TraceTest, CategoriesHaveTheirOwnMaximum)
{
    ::setenv("CVNDEBUGLOG", (dir.path + "/t.log").c_str(), 1);
    _DebugPrintInitialize(nullptr, nullptr, nullptr);
    // The high byte selects the category and the low digit the level. The call returns the former
    // maximum, here 15.
    EXPECT_EQ(_DebugPrintSetMaxLevel(0x0300, 3), 15);
    // Level 4 in category 3 exceeds its new maximum of 3, while the same level in category 0 is
    // still enabled.
    EXPECT_FALSE(_DebugPrintEnabled(0x0304));
    EXPECT_TRUE(_DebugPrintEnabled(0x0004));
    // With -1 there is no single former maximum to return, so the result is 0. Category 0 now
    // stops at 5, which turns level 6 off.
    EXPECT_EQ(_DebugPrintSetMaxLevel(-1, 5), 0);
    EXPECT_FALSE(_DebugPrintEnabled(6));
}

TEST_F(TraceTest, FileGetsHeadingAndEntries)
{
    std::string log = dir.path + "/own.log";
    _DebugPrintInitialize("APP", log.c_str(), "My Heading");
    _DebugPrint("hello %d\n", 42);
    _DebugPrintTerminate();
    std::string text = slurp(log);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line))
        all.push_back(line);
    // Entry 8 is read below, so fewer than nine lines must stop the test before the indexing.
    ASSERT_GE(all.size(), 9u);
    EXPECT_EQ(all[0], std::string(79, '-'));
    EXPECT_EQ(all[2], "\t\tMy Heading");
    EXPECT_EQ(all[6], std::string(79, '-'));
    EXPECT_NE(all[8].find(" hello 42"), std::string::npos);
    EXPECT_EQ(all[8].find("<APP>"), std::string::npos) << "a private file gets no prefix";
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The mask removes the file type bits; what remains must be read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceTest, LinkInPlaceOfTheLogIsNotFollowed)
{
    std::string target = dir.file("victim", "keep");
    std::string log = dir.path + "/link.log";
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    _DebugPrintInitialize(nullptr, log.c_str(), nullptr);
    ::testing::internal::CaptureStderr();
    // The log is opened by the first print, not by the initialization, so capturing standard error
    // just before this call is early enough.
    _DebugPrint("secret\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open log file"), std::string::npos);
    // The link's target must be neither appended to nor truncated.
    EXPECT_EQ(slurp(target), "keep");
}

// In a shared folder anyone may put something at the trace file's name
// first: another account's file, a hard link to a file of root's, a FIFO.
// None is written (nor waited on); each is a file that cannot be opened.
TEST_F(TraceTest, WhatAnotherAccountPutAtTheNameIsNeverWritten)
{
    std::string rootsFile = dir.file("roots", "keep");
    const struct
    {
        const char* name;
        // A shell command in which each %s stands for the log path.
        std::string plant;
    } cases[] = {
        {"hers.log", "touch '%s' && chown 1000:1000 '%s'"},
        {"hardlink.log", "ln '" + rootsFile + "' '%s'"},
        {"fifo.log", "mkfifo '%s'"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Giving a file to another account needs root, so this case is left out for other users.
        if (::geteuid() != 0 && std::string(c.name) == "hers.log")
            continue;
        const std::string log = dir.path + "/" + c.name;
        std::string plant = c.plant;
        // The first command names the path twice, so replacement goes on until no mark is left. It
        // ends because the path itself contains no %s.
        for (size_t at; (at = plant.find("%s")) != std::string::npos;)
            plant.replace(at, 2, log);
        ASSERT_EQ(std::system(plant.c_str()), 0) << plant;
        _DebugPrintInitialize(nullptr, log.c_str(), nullptr);
        ::testing::internal::CaptureStderr();
        _DebugPrint("secret\n");
        std::string err = ::testing::internal::GetCapturedStderr();
        _DebugPrintTerminate();
        EXPECT_NE(err.find("Failed to open log file"), std::string::npos);
        // Reading a FIFO that has no writer would block the test for good.
        if (std::string(c.name) != "fifo.log")
        {
            // The hard link shares its content with the file holding "keep"; the file made by
            // touch was empty and must remain so.
            EXPECT_EQ(slurp(log), std::string(c.name) == "hardlink.log" ? "keep" : "");
        }
    }
    EXPECT_EQ(slurp(rootsFile), "keep");
}

TEST(ChanPath, TextOperations)
{
    std::string dir, name;
    const struct
    {
        // The directory part keeps its final slash, so a path ending in one has an empty name.
        const char *path, *dir, *name;
    } splits[] = {{"/a/b/c.txt", "/a/b/", "c.txt"}, {"/a/b/", "/a/b/", ""}, {"c.txt", "", "c.txt"}};
    for (auto s : splits)
    {
        Path::SplitPath(s.path, &dir, &name);
        EXPECT_EQ(dir, s.dir) << s.path;
        EXPECT_EQ(name, s.name) << s.path;
    }
    const struct
    {
        // An absolute part discards what came before it, so "a", "/b", "c" gives "/b/c". No slash
        // is added after a colon or an existing slash, and null or empty parts are skipped.
        std::vector<const char*> parts;
        const char* joined;
    } combines[] = {{{"a", "/b", "c"}, "/b/c"},
                    {{"x:", "y"}, "x:y"},
                    {{"a/", "b"}, "a/b"},
                    {{"a", nullptr, "", "b"}, "a/b"}};
    for (const auto& c : combines)
        EXPECT_EQ(Path::Combine(c.parts.size(), c.parts.data()), c.joined);
    EXPECT_EQ(Path::Normalize("/a//b/./c/../d/"), "/a/b/d");
    // At the root there is nothing left to go up to, so the ".." is dropped.
    EXPECT_EQ(Path::Normalize("/../x"), "/x");
    EXPECT_EQ(Path::Normalize("/"), "/");
    // The dot in "dir.old" belongs to the directory, so the extension is appended. The new
    // extension may come with or without its dot, and null removes just the last one.
    EXPECT_EQ(Path::ChangeExtension("dir.old/file", "txt"), "dir.old/file.txt");
    EXPECT_EQ(Path::ChangeExtension("a.tar.gz", ".zip"), "a.tar.zip");
    EXPECT_EQ(Path::ChangeExtension("a.tar.gz", nullptr), "a.tar");
    // The only dot is the first character, so the whole name counts as extension.
    EXPECT_EQ(Path::GetFileNameWithoutExtension("/x/.profile"), "");
    EXPECT_EQ(Path::GetExtension("/x/readme"), "");
    EXPECT_EQ(Path::GetExtension("/x/a.b.c"), "c");
    EXPECT_TRUE(Path::HasExtension("a.b"));
    EXPECT_FALSE(Path::HasExtension("a.b/c"));
    EXPECT_EQ(Path::FileInApplicationDirectory("f"), "./f");
}

TEST(ChanFiles, TextReaderAndSplit)
{
    TempDir dir;
    cvnsrv::TextFileReader reader;
    // The line end "\r\n" is removed completely, and a last line without one is still returned
    // before the null.
    ASSERT_TRUE(reader.Load(dir.file("a.txt", "a\r\nb").c_str()));
    EXPECT_STREQ(reader.ReadLine(), "a");
    EXPECT_STREQ(reader.ReadLine(), "b");
    EXPECT_EQ(reader.ReadLine(), nullptr);
    // An empty file loads successfully and has no lines, whereas a missing file makes Load itself
    // fail.
    ASSERT_TRUE(reader.Load(dir.file("empty", "").c_str()));
    EXPECT_EQ(reader.ReadLine(), nullptr);
    EXPECT_FALSE(reader.Load((dir.path + "/missing").c_str()));

    // Outer blanks are trimmed on both sides of the separator, but the one inside "two words"
    // stays.
    char line[] = "   name   =   two words   ";
    char *n = nullptr, *v = nullptr;
    ASSERT_TRUE(cvnsrv::TextFileReader::Split(line, n, v, '='));
    EXPECT_STREQ(n, "name");
    EXPECT_STREQ(v, "two words");
    char none[] = "no separator";
    EXPECT_FALSE(cvnsrv::TextFileReader::Split(none, n, v, '='));

    cvnsrv::FileData data;
    ASSERT_TRUE(data.Load(dir.file("b.bin", "xyz").c_str()));
    EXPECT_EQ(data.size(), 3u);
    // A zero byte follows the content and is not counted in the size, so the data can be used as a
    // C string.
    EXPECT_EQ(data.data()[3], 0);
    ASSERT_TRUE(data.LoadAndAppend(dir.file("c.bin", "12").c_str()));
    // The appended bytes must replace the old closing zero; if it stayed in between, this string
    // would end at "xyz".
    EXPECT_EQ(std::string((const char*)data.data()), "xyz12");
}

TEST(ChanFiles, ListsAndTemporaryNames)
{
    TempDir dir;
    dir.file("ONE.TXT", "");
    dir.file("two.txt", "");
    dir.file("three.bin", "");
    auto list = cvnsrv::GetFileList((dir.path + "/*.txt").c_str());
    // Directory order is not defined, so the list is sorted first; capitals sort before small
    // letters. The pattern matches names regardless of case.
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<std::string>{dir.path + "/ONE.TXT", dir.path + "/two.txt"}));
    EXPECT_TRUE(cvnsrv::GetFileList("*.txt").empty()) << "no directory part";

    // No file can be created in a directory that does not exist, which forces the fallback that
    // only makes up a name.
    cvnsrv::detail::SetTempFileTemplate("/nonexistent-dir/cvnXXXXXX");
    std::string first = cvnsrv::GenerateTempFileName(), second = cvnsrv::GenerateTempFileName();
    // The template is shared by later calls, so the default must be restored before the real name
    // is requested.
    cvnsrv::detail::SetTempFileTemplate(nullptr);
    EXPECT_EQ(first.substr(0, 3), "cvn");
    EXPECT_EQ(first.size(), std::string("cvn000001.tmp").size());
    EXPECT_NE(first, second);
    std::string real = cvnsrv::GenerateTempFileName();
    // In the normal case the file is created along with its name, so the test has to delete it.
    EXPECT_TRUE(Path::IsFile(real.c_str()));
    ::unlink(real.c_str());
}

TEST(ChanBase64, EncodeAndDecode)
{
    char* one = Base64Encode("a", 1, nullptr);
    EXPECT_STREQ(one, "YQ==");
    ufree(one);
    char* prefixed = Base64Encode("hello", 5, "Basic ");
    EXPECT_STREQ(prefixed, "Basic aGVsbG8=");
    ufree(prefixed);
    // No input gives null, not an empty string, even though a pointer was passed.
    EXPECT_EQ(Base64Encode("x", 0, nullptr), nullptr);

    std::size_t n = 0;
    // The line break is skipped. The remaining eight characters stand for six bytes, less one for
    // the padding, which leaves the five of "hello".
    unsigned char* d = Base64Decode("aGVs\r\nbG8=", 10, &n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string((char*)d, n), "hello");
    ufree(d);
    // Refused are empty input, a character outside the alphabet, data after the padding and
    // padding in front of a data character.
    for (const char* bad : {"", "a$==", "YQ==YQ==", "Y=Q="})
        EXPECT_EQ(Base64Decode(bad, std::strlen(bad), &n), nullptr) << bad;
}

} // namespace
