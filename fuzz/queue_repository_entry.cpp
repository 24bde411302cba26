// Fuzzes the reading of a component repository entry: any JSON object gives a
// record whose parameters are always present and whose file name is joined to
// the staging folder only when it is a bare file name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <QDir>

#include "hintent.h"
#include "nimoqueuedupdateexecutor.h"
#include "nimoupdatetask.h"
#include "queuefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QSharedPointer<CHIntent> reply = fuzzReply(data, size);
    if (reply.isNull())
        return 0;
    QSharedPointer<CHIntent> record(new CHIntent());
    CNIMOUpdateTask::flattenComponent(reply, record);
    bool ok = false;
    record->gs(QStringLiteral("executionparameters"), ok);
    if (!ok)
        abort();
    const QString name = record->gs(QStringLiteral("filename"), ok);
    if (ok && CNIMOQueuedUpdateExecutor::isPlainFileName(name))
    {
        // A name that passes stays a direct child of the staging folder.
        const QString staging = QStringLiteral("/var/tmp/wyn/stagingdirectory");
        if (QDir::cleanPath(QDir(staging).absoluteFilePath(name)) != staging + '/' + name)
            abort();
    }
    CNIMOQueuedUpdateExecutor::updatableByAgent(record);
    return 0;
}
