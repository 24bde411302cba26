// Fuzzes the reading of an update task queue item as the controller sends it:
// any JSON object flattens without a crash, and the members the queue walk
// relies on keep their kinds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "hintent.h"
#include "nimoqueuedupdateexecutor.h"
#include "nimoupdatetask.h"
#include "queuefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QSharedPointer<CHIntent> reply = fuzzReply(data, size);
    if (reply.isNull())
        return 0;
    const QSharedPointer<CHIntent> item = CNIMOUpdateTask::flattenItem(reply);
    bool ok = false;
    const qlonglong timeout = item->gll(QStringLiteral("executiontimeoutminutes"), ok);
    if (!ok || timeout < 0)
        abort();
    const qlonglong state = item->gll(QStringLiteral("state"), ok);
    if (ok && (state < 0 || state > 5))
        abort();
    CNIMOQueuedUpdateExecutor::updatableByAgent(item);
    CNIMOQueuedUpdateExecutor::updatableByUefiOnly(item);
    CNIMOQueuedUpdateExecutor::getCommandEnumFromString(item->gs(QStringLiteral("command"), ok));
    item->toJsonFromHIntent();
    return 0;
}
