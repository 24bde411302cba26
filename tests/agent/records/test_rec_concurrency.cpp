// The record files are shared by the service and a command: updates from two
// processes must not be lost, and a failed write must leave the old record.

#include "jsonInterface.h"
#include "test_rec_util.h"
#include "testhost.h"
#include "zrvadapter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const QString Settings = QStringLiteral("CWYNSettingsData");

// Increments one member of the settings record `rounds` times.
int bump(const QString& member, int rounds)
{
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    for (int i = 0; i < rounds; ++i)
    {
        const int value = store.getInteger(Settings, member);
        if (store.setInteger(Settings, member, value + 1, "", false) != 0)
            return 1;
    }
    return 0;
}

} // namespace

TEST(RecConcurrency, TwoProcessesUpdatingOneRecordLoseNothing)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    {
        CZRVAdapter adapter;
        CJSONInterface store(false, true, adapter);
        ASSERT_EQ(store.setInteger(Settings, "StageRetryCount", 0, "", false), 0);
        ASSERT_EQ(store.setInteger(Settings, "WaitTimeInSeconds", 0, "", false), 0);
    }
    const int rounds = 300;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(bump("StageRetryCount", rounds));
    const int parentResult = bump("WaitTimeInSeconds", rounds);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(parentResult, 0);

    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    EXPECT_EQ(store.getInteger(Settings, "StageRetryCount"), rounds);
    EXPECT_EQ(store.getInteger(Settings, "WaitTimeInSeconds"), rounds);
    // No temporary file is left behind.
    EXPECT_EQ(QDir(QStringLiteral("/etc/config/wyn"))
                  .entryList({"*.XXXXXX", ".*.json.*"}, QDir::Files | QDir::Hidden),
              QStringList());
}

TEST(RecConcurrency, FullDiskKeepsThePreviousRecordAndReportsTheFailure)
{
    WYN_RUN_IN_TEST_HOST();
    QDir().mkpath(QStringLiteral("/etc/config/wyn"));
    ASSERT_EQ(::mount("tmpfs", "/etc/config/wyn", "tmpfs", 0, "size=64k,mode=0755"), 0)
        << std::strerror(errno);

    CRecLogCapture log(QStringLiteral("/tmp/rec_full.log"));
    CZRVAdapter adapter;
    CJSONInterface store(false, true, adapter);
    ASSERT_EQ(store.setString(Settings, "UriBaseline", "https://h/old.iso", "", false), 0);
    const std::string before = recFileText(CJSONInterface::recordFilePath(Settings));

    // Fill what is left of the file system.
    {
        QFile filler(QStringLiteral("/etc/config/wyn/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush())
        {
        }
    }
    const QString big =
        QStringLiteral("https://h/") + QString(16000, QLatin1Char('n')) + QStringLiteral(".iso");
    EXPECT_EQ(store.setString(Settings, "UriBaseline", big, "", false), 1);
    EXPECT_EQ(recFileText(CJSONInterface::recordFilePath(Settings)), before);
    EXPECT_EQ(store.getString(Settings, "UriBaseline"), "https://h/old.iso");
    EXPECT_TRUE(log.has("Unable to write the record file /etc/config/wyn/CWYNSettingsData.json"));
    EXPECT_EQ(QDir(QStringLiteral("/etc/config/wyn")).entryList({".*.json.*"}, QDir::Files | QDir::Hidden),
              QStringList());

    QFile::remove(QStringLiteral("/etc/config/wyn/filler"));
    EXPECT_EQ(store.setString(Settings, "UriBaseline", big, "", false), 0);
    EXPECT_EQ(store.getString(Settings, "UriBaseline"), big);
    ::umount("/etc/config/wyn");
}
