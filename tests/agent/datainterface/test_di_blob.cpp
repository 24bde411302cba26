// Gathered logs in the controller's blob store: chunking, the count key, the
// order of the commands, the revert after a failure and the work files.

#include "test_di_util.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace di;

namespace
{

const QString CountKey = QStringLiteral("FWU_CVNTARQDETAILLOG_NCHUNKS");

QString chunkKey(int index)
{
    return QStringLiteral("FWU_CVNTARQDETAILLOG_CHUNK%1").arg(index);
}

} // namespace

class DataInterfaceBlob : public DataInterfaceTest
{
protected:
    std::shared_ptr<CFakeLogGatherer> install(qint64 size, bool makes = true)
    {
        auto gatherer = std::make_shared<CFakeLogGatherer>(path("engine"), size, makes);
        CTARQLogGatherer::install(gatherer);
        return gatherer;
    }
    QString workFile(const QString& name) const { return QDir(path("work")).filePath(name); }
    QString archive() const { return QDir(path("engine")).filePath("Stage_gatherlogs.zip"); }
    // The upload's files left in the work folder (the REST lock lives there too).
    QStringList workFolder() const
    {
        QStringList names = QDir(path("work")).entryList(QDir::Files | QDir::NoDotAndDotDot);
        names.removeAll("nimorest.lock");
        return names;
    }
};

TEST_F(DataInterfaceBlob, ArchiveSizesGiveTheirChunks)
{
    struct Case
    {
        qint64 size;
        RetCode expected;
        int chunks; // 0: nothing stored
        QList<int> sizes;
    };
    const Case cases[] = {
        {0, 60, 0, {}},
        {10, 0, 1, {10}},
        {15280, 0, 2, {15280, 0}},
        {30561, 0, 3, {15280, 15280, 1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        blob->keys.clear();
        blob->commands.clear();
        auto gatherer = install(c.size);
        EXPECT_EQ(dataInterface->gatherOfflineLogs(path("engine"), "Stage"), c.expected);
        EXPECT_EQ(gatherer->prefixes, QStringList({"Stage"}));
        EXPECT_TRUE(gatherer->withAgent);
        EXPECT_FALSE(QFile::exists(archive()));
        EXPECT_TRUE(workFolder().isEmpty()) << workFolder().join(",").toStdString();
        if (c.chunks == 0)
        {
            EXPECT_TRUE(blob->commands.isEmpty());
            continue;
        }
        EXPECT_EQ(blob->keys.value(CountKey), QByteArray::number(c.chunks));
        for (int i = 0; i < c.chunks; ++i)
        {
            ASSERT_TRUE(blob->keys.contains(chunkKey(i)));
            EXPECT_EQ(blob->keys.value(chunkKey(i)).size(), c.sizes[i]);
            if (c.sizes[i] > 0)
            {
                EXPECT_EQ(blob->keys.value(chunkKey(i)).at(0), char('a' + i));
            }
        }
        if (c.chunks == 1)
        {
            // The archive itself, without deleting an old key first.
            EXPECT_EQ(blob->commands.last(),
                      "--write --key FWU_CVNTARQDETAILLOG_CHUNK0 --namespace tmp -f " + archive());
        }
    }
    EXPECT_TRUE(log().has("Reading from original file failed"));
}

TEST_F(DataInterfaceBlob, OldKeysAreDeletedJustBeforeTheirNewValues)
{
    blob->keys[CountKey] = "9";
    blob->keys[chunkKey(1)] = "old";
    blob->keys[chunkKey(7)] = "older";
    install(30561);
    EXPECT_EQ(dataInterface->gatherOfflineLogs(path("engine"), "Stage"), 0);
    const QString chunkFile = workFile("temp.txt");
    const QString countFile = workFile("chunknumber");
    EXPECT_EQ(
        blob->commands,
        QStringList({"--list --namespace tmp", "--delete --key FWU_CVNTARQDETAILLOG_NCHUNKS --namespace tmp",
                     "--write --key FWU_CVNTARQDETAILLOG_NCHUNKS --namespace tmp -f " + countFile,
                     "--write --key FWU_CVNTARQDETAILLOG_CHUNK0 --namespace tmp -f " + chunkFile,
                     "--delete --key FWU_CVNTARQDETAILLOG_CHUNK1 --namespace tmp",
                     "--write --key FWU_CVNTARQDETAILLOG_CHUNK1 --namespace tmp -f " + chunkFile,
                     "--write --key FWU_CVNTARQDETAILLOG_CHUNK2 --namespace tmp -f " + chunkFile}));
    EXPECT_EQ(blob->keys.value(chunkKey(7)), "older");
    EXPECT_EQ(blob->keys.value(CountKey), "3");
}

TEST_F(DataInterfaceBlob, FailedChunkRevertsTheCount)
{
    blob->failingKeys.insert(chunkKey(2));
    install(3 * 15280 + 5);
    EXPECT_EQ(dataInterface->gatherOfflineLogs(path("engine"), "Stage"), 62);
    EXPECT_EQ(blob->keys.value(CountKey), "0");
    EXPECT_EQ(blob->keys.value(chunkKey(0)).size(), 15280);
    EXPECT_EQ(blob->keys.value(chunkKey(1)).size(), 15280);
    EXPECT_FALSE(blob->keys.contains(chunkKey(3)));
    EXPECT_FALSE(QFile::exists(archive()));
    EXPECT_TRUE(workFolder().isEmpty());
    EXPECT_TRUE(log().has(
        "The write operation numbered 2 has failed. Reverting changes, Gatherlogs operation failed"));
    EXPECT_TRUE(log().has("Successfully reverted the content from Blob data."));
    EXPECT_TRUE(log().has("Writing of gatherlogs to Blob failed. Gatherlogs will not have correct details."));
}

TEST_F(DataInterfaceBlob, FailedCountWriteLeavesTheArchive)
{
    blob->failingKeys.insert(CountKey);
    install(10);
    EXPECT_EQ(dataInterface->gatherOfflineLogs(path("engine"), "Stage"), 1);
    EXPECT_TRUE(QFile::exists(archive()));
    EXPECT_FALSE(blob->keys.contains(chunkKey(0)));
    EXPECT_TRUE(log().has("Blob Write Error : Unable to revert changes back. Blob has stale/incorrect data"));
    EXPECT_TRUE(workFolder().isEmpty());
}

TEST_F(DataInterfaceBlob, ChunkFileThatCannotBeWrittenRevertsTheUpload)
{
    // Something that is not a file holds the chunk file's name.
    ASSERT_TRUE(QDir(path("work")).mkdir("temp.txt"));
    install(20000);
    EXPECT_EQ(dataInterface->gatherOfflineLogs(path("engine"), "Stage"), 62);
    EXPECT_EQ(blob->keys.value(CountKey), "0");
    EXPECT_FALSE(blob->keys.contains(chunkKey(0)));
}

TEST_F(DataInterfaceBlob, WorkFilesAreNeverFollowedThroughALink)
{
    const QString target = path("victim");
    {
        QFile victim(target);
        ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
        victim.write("keep");
    }
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                        QFile::encodeName(workFile("chunknumber")).constData()),
              0);
    ASSERT_EQ(
        ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(workFile("temp.txt")).constData()),
        0);
    install(20000);
    EXPECT_EQ(dataInterface->gatherOfflineLogs(path("engine"), "Stage"), 0);
    QFile victim(target);
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), "keep");
    EXPECT_EQ(blob->keys.value(CountKey), "2");
}

TEST_F(DataInterfaceBlob, WorkFilesAreOwnerOnlyAndRemovedAfterUse)
{
    install(20000);
    EXPECT_EQ(dataInterface->gatherOfflineLogs(path("engine"), "Stage"), 0);
    EXPECT_EQ(blob->modes.value(CountKey), 0600);
    EXPECT_EQ(blob->modes.value(chunkKey(0)), 0600);
    EXPECT_EQ(blob->modes.value(chunkKey(1)), 0600);
    EXPECT_TRUE(workFolder().isEmpty());
    // A revert on its own sends the count 0 and leaves nothing behind either.
    dataInterface->revertBlobWrite();
    EXPECT_EQ(blob->keys.value(CountKey), "0");
    EXPECT_EQ(blob->modes.value(CountKey), 0600);
    EXPECT_TRUE(workFolder().isEmpty());
}

TEST_F(DataInterfaceBlob, NothingGatheredMeansNoBlobCommand)
{
    install(10, false);
    EXPECT_EQ(dataInterface->gatherOfflineLogs(path("engine"), "Error"), 1);
    EXPECT_TRUE(blob->commands.isEmpty());
    EXPECT_TRUE(log().has("Unable to gatherlogs"));

    // No engine adapter installed: the same failure.
    CTARQLogGatherer::install(nullptr);
    EXPECT_EQ(CZRVInterface::handOverOfflineLogs(path("bin"), true, path("engine"), "Error"), 1);

    QStringList keys;
    EXPECT_EQ(dataInterface->writeGatherlogsToBlob(0, path("engine"), archive(), keys), 1);
    EXPECT_TRUE(log().has("Number of chunks is Zero. Gatherlogs will not be written onto the blob"));
    EXPECT_TRUE(blob->commands.isEmpty());
    // An archive that cannot be opened: the count already written is taken back.
    EXPECT_EQ(dataInterface->writeGatherlogsToBlob(2, path("engine"), path("missing.zip"), keys), 1);
    EXPECT_EQ(blob->keys.value(CountKey), "0");
}

TEST_F(DataInterfaceBlob, RunLogHandOverGathersTheStagingFolder)
{
    auto gatherer = install(10, false);
    CGlobal::setOfflineLogHandOver(&CZRVInterface::handOverOfflineLogs);
    CGlobal::writeLogsToBlobForOffline(path("bin"), true, true);
    CGlobal::setOfflineLogHandOver(OfflineLogHandOver());
    EXPECT_EQ(gatherer->prefixes, QStringList({"Error"}));
    EXPECT_EQ(gatherer->folders, QStringList({QDir(path("work")).absoluteFilePath(STAGING_DIRECTORY_NAME)}));
    EXPECT_TRUE(log().has("Unable to gatherlogs"));
}
