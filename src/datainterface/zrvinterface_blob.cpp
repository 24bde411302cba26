// CZRVInterface: an offline run's gathered logs in the controller's blob store.
// The archive is cut into chunks of BLOB_CHUNK_SIZE bytes under numbered keys
// of the namespace "tmp", beside a key holding the chunk count. A failed
// upload resets the count to 0, so that a reader never takes chunks that were
// not written.

#include "zrvinterface.h"

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "tarqloggatherer.h"
#include "zrvadapter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "zrvinterface.cpp"

namespace
{

// gatherOfflineLogs writes this key before the chunks, and revertBlobWrite overwrites it with 0.
// The failure paths rely on it alone, because chunks that already reached the store are not
// removed.
const QString CountKey = QStringLiteral("FWU_CVNTARQDETAILLOG_NCHUNKS");
const QString ChunkKeyPrefix = QStringLiteral("FWU_CVNTARQDETAILLOG_CHUNK");
const QString BlobNamespace = QStringLiteral(" --namespace tmp");
// Work files of an upload, created afresh in the agent's own work folder and
// removed after use.
const QString CountFileName = QStringLiteral("chunknumber");
const QString ChunkFileName = QStringLiteral("temp.txt");

// The value itself never goes on the command line: the command names a file, so that file has to
// exist until the call has returned.
QString writeCommand(const QString& key, const QString& path)
{
    return QStringLiteral("--write --key ") + key + BlobNamespace + QStringLiteral(" -f ") + path;
}

QString deleteCommand(const QString& key)
{
    return QStringLiteral("--delete --key ") + key + BlobNamespace;
}

} // namespace

QString CZRVInterface::workFile(const QString& name) const
{
    // The path depends only on the name, so gatherOfflineLogs and revertBlobWrite work on the same
    // count file, and every chunk of an upload reuses one chunk file.
    return QDir(CGlobal::g_engineTmpDir.absolutePath()).absoluteFilePath(name);
}

// Removes whatever has the name (a link is removed, never followed) and
// creates the file exclusively, owner-only, with the content.
bool CZRVInterface::writeExclusiveFile(const QString& path, const QByteArray& content)
{
    const QByteArray native = QFile::encodeName(path);
    // ENOENT only means there was nothing to remove. With any other error the old entry may still
    // be there, so no attempt is made to create the file.
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        return false;
    // O_EXCL makes the open fail if the name has come back since the unlink, so an existing file
    // is never written into. O_CLOEXEC keeps the descriptor out of programs the agent starts.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qint64 written = 0;
    // write() may take fewer bytes than offered, so each round continues at the offset reached so
    // far. Empty content skips the loop and leaves an empty file, which counts as success.
    while (written < content.size())
    {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        // A signal interrupted the call before any byte was taken, so the same range is simply
        // offered again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ::close(fd);
            ::unlink(native.constData());
            return false;
        }
        written += n;
    }
    // close() can be the first call to report a failed write, so the file counts as complete only
    // after it succeeds. Otherwise it is removed, as after a failed write.
    if (::close(fd) != 0)
    {
        ::unlink(native.constData());
        return false;
    }
    return true;
}

RetCode CZRVInterface::blobCommand(const QString& commandLine, QByteArray& output)
{
    // The adapter call needs an etag and an object to send. Blob commands use neither here, so the
    // etag is dropped and an empty CHIntent is passed.
    QString etag;
    return m_adapter->performZRVcalls(REST_CVNGOOEY, commandLine, output, etag, CHIntent());
}

RetCode CZRVInterface::gatherOfflineLogs(QString folder, QString prefix)
{
    WYN_INFO(QStringLiteral("Started Generation of Gatherlogs for Offline : gatherOfflineLogs()\n"));
    const std::shared_ptr<CTARQLogGatherer> gatherer = CTARQLogGatherer::installed();
    QString archivePath;
    if (!gatherer)
        WYN_WARN(QStringLiteral("No deployment engine log gathering is available"));
    // The test for a missing gatherer comes first and short-circuits, so neither call on the
    // pointer is reached when none is installed.
    if (!gatherer || !gatherer->gatherLogs(prefix, false, false, folder, archivePath, true,
                                           gatherer->isTARQDebranded(folder)))
    {
        WYN_ERROR(QStringLiteral("Unable to gatherlogs"));
        return RC_FAILURE;
    }

    const qint64 size = QFileInfo(archivePath).size();
    // QFileInfo reports size 0 for a file that does not exist as well, so a missing archive also
    // ends here.
    if (size == 0)
    {
        WYN_ERROR(QStringLiteral(
            "The gatherlogs were not correctly zipped. There will not be any logs in the blob."));
        CGlobal::deleteFile(archivePath);
        return GATHERLOGS_EMPTY_ARCHIVE;
    }
    // The chunk arithmetic counts bytes in a signed 32-bit number.
    if (size > std::numeric_limits<qint32>::max())
    {
        WYN_ERROR(QStringLiteral(
                      "The gatherlogs archive of %1 bytes is too large. There will not be any logs in the "
                      "blob.")
                      .arg(size));
        CGlobal::deleteFile(archivePath);
        return RC_FAILURE;
    }
    // Rounds down and adds one for the rest: 40000 bytes give 40000 / 15280 + 1 = 3 chunks of
    // 15280, 15280 and 9440 bytes. An archive below 15280 bytes gives 1. An exact multiple such as
    // 30560 also gives 3, the last one empty.
    const int count = int(size / BLOB_CHUNK_SIZE) + 1;
    WYN_INFO(QStringLiteral("The Number of chunks to be written is %1").arg(count));

    const QString countFile = workFile(CountFileName);
    if (!writeExclusiveFile(countFile, QByteArray::number(count)))
    {
        WYN_ERROR(QStringLiteral("Unable to create %1 file. There will not be any logs in the blob.")
                      .arg(countFile));
        CGlobal::deleteFile(archivePath);
        return GATHERLOGS_COUNT_FILE_FAILED;
    }

    QByteArray listing;
    QStringList existing;
    // If the listing fails, the list stays empty and the upload goes on without deleting old keys.
    // Entries are compared as whole lines, so the key of chunk 1 does not match that of chunk 10,
    // and the empty part after a final newline matches no key.
    if (blobCommand(QStringLiteral("--list") + BlobNamespace, listing) == 0)
        existing = QString::fromUtf8(listing).split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    QByteArray output;
    if (existing.contains(CountKey))
    {
        // The result of the delete is only logged; whether the upload goes on is decided by the
        // write that follows.
        const RetCode deleted = blobCommand(deleteCommand(CountKey), output);
        WYN_INFO(QStringLiteral("Deleted FWU_CVNTARQDETAILLOG_NCHUNKS, return code=%1").arg(deleted));
    }
    if (blobCommand(writeCommand(CountKey, QFileInfo(countFile).absoluteFilePath()), output) == RC_FAILURE)
    {
        // The archive stays for a later look; the count file is spent.
        revertBlobWrite();
        CGlobal::deleteFile(countFile);
        return RC_FAILURE;
    }
    WYN_INFO(QStringLiteral("Written the number of chunks %1 to FWU_CVNTARQDETAILLOG_NCHUNKS").arg(count));

    RetCode result = RC_SUCCESS;
    // writeGatherlogsToBlob resets the count itself on its failure paths, so this caller only
    // turns a nonzero result into GATHERLOGS_CHUNKS_FAILED.
    if (writeGatherlogsToBlob(count, folder, archivePath, existing) == 0)
    {
        WYN_INFO(
            QStringLiteral("The Logs have been correctly written onto the blob. Gatherlogs successful."));
    }
    else
    {
        WYN_ERROR(QStringLiteral(
            "Writing of gatherlogs to Blob failed. Gatherlogs will not have correct details."));
        result = GATHERLOGS_CHUNKS_FAILED;
    }
    CGlobal::deleteFile(countFile);
    // Reached after success and after failed chunks alike, so here the archive is removed even
    // when the upload did not succeed, unlike after a failed count write.
    CGlobal::deleteFile(archivePath);
    return result;
}

// folder is where the engine keeps its files; the chunk file is the agent's
// own and lives in the agent's work folder.
RetCode CZRVInterface::writeGatherlogsToBlob(int chunkCount, QString, QString archivePath,
                                             QStringList& existingKeys)
{
    QByteArray output;
    // With the caller's arithmetic, a single chunk means the whole archive is smaller than
    // BLOB_CHUNK_SIZE, so it is uploaded directly without a copy in the chunk file.
    if (chunkCount == 1)
    {
        const RetCode result =
            blobCommand(writeCommand(ChunkKeyPrefix + QLatin1Char('0'), archivePath), output);
        if (result == RC_FAILURE)
        {
            WYN_ERROR(QStringLiteral(
                "The write operation has failed. Reverting changes, Gatherlogs operation failed"));
            revertBlobWrite();
        }
        return result;
    }
    // gatherOfflineLogs passes at least 1, so this only concerns other callers. Nothing has been
    // written at this point, and the count key is left as it is.
    if (chunkCount < 1)
    {
        WYN_ERROR(QStringLiteral("Number of chunks is Zero. Gatherlogs will not be written onto the blob"));
        return RC_FAILURE;
    }

    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly))
    {
        // The count is already written: take it back, no chunk will follow.
        WYN_ERROR(
            QStringLiteral("Unable to open %1 for reading. Reverting changes, Gatherlogs operation failed")
                .arg(archivePath));
        revertBlobWrite();
        return RC_FAILURE;
    }
    const QString chunkFile = workFile(ChunkFileName);
    RetCode result = RC_FAILURE;
    for (int index = 0; index < chunkCount; ++index)
    {
        QByteArray bytes;
        // Seeking to an absolute offset keeps each chunk independent of the reads before it; index
        // 2 starts at byte 30560. The cast makes the product 64 bits wide. The last read returns
        // just the bytes that remain.
        if (archive.seek(qint64(index) * BLOB_CHUNK_SIZE))
            bytes = archive.read(BLOB_CHUNK_SIZE);
        if (!bytes.isEmpty())
            WYN_INFO(QStringLiteral("Read %1 bytes from original file").arg(bytes.size()));
        else
            WYN_INFO(QStringLiteral("Reading from original file failed"));
        if (!writeExclusiveFile(chunkFile, bytes))
        {
            // A chunk that cannot be written must not be claimed by the count.
            WYN_ERROR(QStringLiteral(
                          "Unable to write %1 for chunk %2. Reverting changes, Gatherlogs operation failed")
                          .arg(chunkFile)
                          .arg(index));
            revertBlobWrite();
            return RC_FAILURE;
        }
        const QString key = ChunkKeyPrefix + QString::number(index);
        // The list was taken before this upload began. Higher-numbered chunks of an earlier,
        // longer upload are not deleted here; only the count tells which chunks belong to the
        // current archive.
        if (existingKeys.contains(key))
        {
            const RetCode deleted = blobCommand(deleteCommand(key), output);
            WYN_INFO(QStringLiteral("Deleted %1, return code=%2").arg(key).arg(deleted));
        }
        if (blobCommand(writeCommand(key, chunkFile), output) == RC_FAILURE)
        {
            WYN_ERROR(
                QStringLiteral("The write operation numbered %1 has failed. Reverting changes, Gatherlogs "
                               "operation failed")
                    .arg(index));
            // The chunk file goes before the revert, which creates and removes only the count
            // file.
            CGlobal::deleteFile(chunkFile);
            revertBlobWrite();
            return RC_FAILURE;
        }
        WYN_INFO(QStringLiteral("The Write operation numbered %1 is successful to blob").arg(index));
        CGlobal::deleteFile(chunkFile);
        result = RC_SUCCESS;
    }
    return result;
}

void CZRVInterface::revertBlobWrite()
{
    const QString countFile = workFile(CountFileName);
    // Replaces the count file gatherOfflineLogs made under the same name, so its earlier content
    // is gone after a revert.
    if (!writeExclusiveFile(countFile, QByteArrayLiteral("0")))
        return;
    const QString path = QFileInfo(countFile).absoluteFilePath();
    WYN_INFO(QStringLiteral("The absolute file path for the chunk size file is %1").arg(path));
    QByteArray output;
    if (blobCommand(writeCommand(CountKey, path), output) == RC_FAILURE)
        WYN_ERROR(QStringLiteral(
            "Blob Write Error : Unable to revert changes back. Blob has stale/incorrect data"));
    else
        WYN_INFO(QStringLiteral("Successfully reverted the content from Blob data."));
    CGlobal::deleteFile(countFile);
}

int CZRVInterface::handOverOfflineLogs(const QString& programFolder, bool kyv10OrHigher,
                                       const QString& stagingFolder, const QString& label)
{
    // The adapter is declared first because the data interface keeps a reference to it; locals are
    // destroyed in reverse order, so the adapter outlives its user.
    CZRVAdapter adapter(programFolder, true, kyv10OrHigher);
    CZRVInterface dataInterface(adapter, true);
    return dataInterface.gatherOfflineLogs(stagingFolder, label);
}
