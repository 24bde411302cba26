/*
 * Reads one update task queue item from the controller, flattens its JSON into a CHIntent with
 * fixed member names, and hangs the flattened repository entry below it as a child.
 * getUpdateTaskQueueItem drives this: a GET, flattenItem, a check of the Component link, then
 * getComponentData with retries, which ends in flattenComponent. The copy helpers leave a member
 * out when its source is missing or empty, so readers of a flattened object must test for
 * presence. Changes and downloads go straight to the adapter, and no call leaves state behind for
 * the next one.
 */
#include "nimoupdatetask.h"

#include "global.h"
#include "zrvadapter.h"

namespace
{
const int kComponentAttempts = 5;

// An empty source counts as absent, so a prefix is not stored on its own. With prefix "T", the
// value "/a/b" is stored as "T/a/b".
void copyText(const QSharedPointer<CHIntent>& from, const QString& source, const QSharedPointer<CHIntent>& to,
              const QString& target, const QString& prefix = QString())
{
    bool ok = false;
    const QString value = from->gs(source, ok);
    if (ok && !value.isEmpty())
        to->amm(target, prefix + value);
}

// A single value sent where a list belongs becomes a one-element list first.
QStringList readList(const QSharedPointer<CHIntent>& from, const QString& source, bool& present)
{
    from->changeBasicToList(source);
    QStringList list = from->gsl(source, present);
    // An empty list is reported as absent, which keeps callers from storing a member with nothing
    // in it.
    present = present && !list.isEmpty();
    return list;
}

// Stores the enum as a plain int. Text that the map does not know is still stored, as 0, while
// missing or empty text stores nothing, so a reader can tell the two apart.
template <typename Enum, typename Map>
void copyEnum(const QSharedPointer<CHIntent>& from, const QString& source, const QSharedPointer<CHIntent>& to,
              const QString& target, Map map)
{
    bool ok = false;
    const QString value = from->gs(source, ok);
    if (ok && !value.isEmpty())
        to->amm(target, int(map(value)));
}

// Entry i of the table stands for enum value i + 1, and 0 is left for unknown text. "afterreboot"
// matches kActivates[1] and so gives 2, AfterReboot. The count must not exceed the table's length.
template <typename Enum> Enum fromTable(const QString& text, const char* const* names, int count)
{
    for (int i = 0; i < count; ++i)
        if (text.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
            return Enum(i + 1);
    return Enum(0);
}

// The closing slash is part of the prefix, so a sibling path that merely begins with the same word
// does not match.
const QString RepositoryPath = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/");

// An item's "Component" link is read only when it names one entry of the component repository, so
// that a queue item cannot make the agent read and log any other resource of the controller.
bool isRepositoryEntry(const QString& uri)
{
    if (!uri.startsWith(RepositoryPath, Qt::CaseInsensitive))
        return false;
    QString entry = uri.mid(RepositoryPath.size());
    // One closing slash is tolerated: "abc/" becomes "abc". With two, "abc/" is left over and the
    // character check below rejects it.
    if (entry.endsWith(QLatin1Char('/')))
        entry.chop(1);
    // The character check lets dots through, so these two names, which would lead to the
    // repository itself or its parent, have to be refused here.
    if (entry.isEmpty() || entry == QLatin1String(".") || entry == QLatin1String(".."))
        return false;
    for (const QChar c : entry)
    {
        // Leaving out "/", "?", "#" and "%" keeps the link to a single path segment, with no
        // deeper path, query or percent-encoded character.
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
                           c == QLatin1Char('_') || c == QLatin1Char('.') || c == QLatin1Char('~');
        if (!plain)
            return false;
    }
    return true;
}

// The order of these three tables must follow their enums, as fromTable turns a position into a
// value. getStringFromTaskState reads this one in the other direction.
const char* const kTaskStates[] = {"Pending", "InProgress", "Complete", "Expired", "Exception"};
const char* const kActivates[] = {"Immediately", "AfterReboot", "AfterDeviceReset", "AfterHardPowerCycle"};
const char* const kCriticality[] = {"Optional", "Recommended", "Critical"};
} // namespace

// The adapter is borrowed: the destructor does not delete it, so it must outlive this object.
CNIMOUpdateTask::CNIMOUpdateTask(CZRVAdapter* adapter, int componentRetryMs)
    : adapter(adapter), ownsAdapter(false), componentRetryMs(componentRetryMs)
{
}

CNIMOUpdateTask::~CNIMOUpdateTask() = default;

// Works on the reply alone, without the controller. A null reply gives an empty item, not a null
// pointer.
QSharedPointer<CHIntent> CNIMOUpdateTask::flattenItem(QSharedPointer<CHIntent> reply)
{
    QSharedPointer<CHIntent> item(new CHIntent());
    if (reply.isNull())
        return item;
    bool ok = false;
    copyText(reply, QStringLiteral("@odata.id"), item, QStringLiteral("id"), QStringLiteral("T"));
    copyText(reply, QStringLiteral("Name"), item, QStringLiteral("name"));
    copyText(reply, QStringLiteral("Filename"), item, QStringLiteral("Filename"));
    // A missing, zero or negative timeout ends as 0, so unlike the copied texts this member is
    // present in each item made from a reply.
    const qlonglong timeout = reply->gll(QStringLiteral("ExecutionTimeoutMinutes"), ok);
    // The whole value: a large one must not wrap round to a negative number.
    item->amm(QStringLiteral("executiontimeoutminutes"), qlonglong(ok && timeout > 0 ? timeout : 0));
    copyEnum<eTaskState>(reply, QStringLiteral("State"), item, QStringLiteral("state"),
                         getaTaskStateFromString);
    const QStringList updatableBy = readList(reply, QStringLiteral("UpdatableBy"), ok);
    if (ok)
        item->amm(QStringLiteral("updatableby"), updatableBy);
    copyText(reply, QStringLiteral("Command"), item, QStringLiteral("command"));
    // The same link as in "id", here without the "T" in front, so it remains a usable URI.
    copyText(reply, QStringLiteral("@odata.id"), item, QStringLiteral("uri"));
    copyText(reply, QStringLiteral("Created"), item, QStringLiteral("date"));
    copyText(reply, QStringLiteral("Modified"), item, QStringLiteral("modified"));
    copyText(reply, QStringLiteral("StartAfter"), item, QStringLiteral("scheduledatetime"));
    copyText(reply, QStringLiteral("ResultLog"), item, QStringLiteral("resultlog"));
    const QSharedPointer<CHIntent> result = reply->gh(QStringLiteral("Result"), ok);
    if (ok && !result.isNull())
        item->amm(QStringLiteral("result"), result, true);
    // StartAfter is stored twice, above as "scheduledatetime" and here under the controller's own
    // spelling beside CurrentTime and Expire.
    copyText(reply, QStringLiteral("CurrentTime"), item, QStringLiteral("CurrentTime"));
    copyText(reply, QStringLiteral("StartAfter"), item, QStringLiteral("StartAfter"));
    copyText(reply, QStringLiteral("Expire"), item, QStringLiteral("Expire"));
    copyText(reply, QStringLiteral("WaitTimeSeconds"), item, QStringLiteral("waittimeseconds"));
    return item;
}

// Fills the caller's object without clearing it first, so a member the reply lacks keeps whatever
// value the object already had.
void CNIMOUpdateTask::flattenComponent(QSharedPointer<CHIntent> reply, QSharedPointer<CHIntent> component)
{
    if (reply.isNull() || component.isNull())
        return;
    bool ok = false;
    copyText(reply, QStringLiteral("@odata.id"), component, QStringLiteral("id"), QStringLiteral("C"));
    copyText(reply, QStringLiteral("Name"), component, QStringLiteral("name"));
    copyText(reply, QStringLiteral("Filename"), component, QStringLiteral("filename"));
    copyText(reply, QStringLiteral("Version"), component, QStringLiteral("version"));
    // Stored when false as well, so an absent member means that the controller gave no value.
    const bool locked = reply->gb(QStringLiteral("Locked"), ok);
    if (ok)
        component->amm(QStringLiteral("locked"), locked);
    copyText(reply, QStringLiteral("ComponentType"), component, QStringLiteral("componenttype"));
    copyText(reply, QStringLiteral("ComponentUri"), component, QStringLiteral("componenturi"));
    copyEnum<eActivates>(reply, QStringLiteral("Activates"), component, QStringLiteral("activates"),
                         geteActivateFromString);
    QStringList updatableBy = readList(reply, QStringLiteral("UpdatableBy"), ok);
    if (ok)
    {
        // Replaces two of the controller's names with the agent's own; other entries pass
        // unchanged. ["Bmc", "Other"] becomes ["NIMO", "Other"]. flattenItem does no such
        // renaming, so the item's own "updatableby" keeps the controller's names.
        for (QString& entry : updatableBy)
        {
            if (entry.compare(QLatin1String("Bmc"), Qt::CaseInsensitive) == 0)
                entry = QStringLiteral("NIMO");
            else if (entry.compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) == 0)
                entry = QStringLiteral("TARQ/WYN");
        }
        component->amm(QStringLiteral("updatableby"), updatableBy);
    }
    copyEnum<eCriticality>(reply, QStringLiteral("Criticality"), component, QStringLiteral("citicality"),
                           getCriticalityFromString);
    // The size is passed on unchecked, even at 0 or below; downloadBound falls back to the fixed
    // cap for such values.
    const qlonglong size = reply->gll(QStringLiteral("SizeBytes"), ok);
    if (ok)
        component->amm(QStringLiteral("sizebytes"), size);
    copyText(reply, QStringLiteral("DeviceClass"), component, QStringLiteral("deviceguid"));
    const QStringList targets = readList(reply, QStringLiteral("Targets"), ok);
    if (ok)
        component->amm(QStringLiteral("targetguids"), targets);
    const QString parameters = reply->gs(QStringLiteral("ExecutionParameters"), ok);
    // Written in every case, as empty text when the reply has no parameters.
    component->amm(QStringLiteral("executionparameters"), ok ? parameters : QString());
    copyText(reply, QStringLiteral("Configuration"), component, QStringLiteral("configuration"));
}

// A result of 0 does not promise a "component" child: it is also returned for an empty reply, a
// missing link and a refused link. Callers must look for the child.
int CNIMOUpdateTask::getUpdateTaskQueueItem(QString itemUri, QSharedPointer<CHIntent>& item)
{
    // Replaced before the GET, so the caller has an object, and no old item, even when the read
    // fails.
    item.reset(new CHIntent());
    QSharedPointer<CHIntent> reply(new CHIntent());
    QString errorText;
    const int result = adapter->executeRawGetCommand(itemUri, reply, errorText);
    if (result != 0)
        return result;
    if (reply.isNull())
        return 0;
    WYN_DEBUG(QString("Content of : %1").arg(CLogger::escapeControls(itemUri)));
    WYN_DEBUG(QString("%1").arg(reply->toJsonFromHIntent()));
    // Set before the component is read. If all those reads fail, the caller gets a non-zero result
    // together with an item that lacks its component.
    item = flattenItem(reply);

    bool ok = false;
    const QString componentUri = reply->gs(QStringLiteral("Component"), ok);
    if (!ok || componentUri.isEmpty())
        return 0;
    if (!isRepositoryEntry(componentUri))
    {
        // The item is read without its component: the agent refuses to apply it.
        WYN_ERROR(QString("Component URI [%1] of the item %2 is not an entry of the component repository; "
                          "it is not read")
                      .arg(CLogger::escapeControls(componentUri), CLogger::escapeControls(itemUri)));
        return 0;
    }
    // One object can serve all attempts, because getComponentData writes to it only after a
    // successful GET.
    QSharedPointer<CHIntent> component(new CHIntent());
    // Any non-zero result is retried, "not found" included. Five attempts have four pauses between
    // them, so the default of 5000 ms adds 20 seconds to the time of the reads.
    for (int attempt = 1; attempt <= kComponentAttempts; ++attempt)
    {
        const int read = getComponentData(componentUri, component);
        if (read == 0)
        {
            item->amm(QStringLiteral("component"), component, true);
            return 0;
        }
        // Tested before the sleep, so that the last failure is returned without another pause.
        if (attempt == kComponentAttempts)
            return read;
        CGlobal::sleep(componentRetryMs);
        WYN_ERROR(QString("Component URI [%1] is unavailable, retry count %2, total waited time=%3\n")
                      .arg(CLogger::escapeControls(componentUri))
                      .arg(attempt)
                      .arg(5 * attempt));
    }
    return 0;
}

// Does not check the URI itself; getUpdateTaskQueueItem does that before calling. On a failed GET
// the component is left untouched.
int CNIMOUpdateTask::getComponentData(QString componentUri, QSharedPointer<CHIntent> component)
{
    QSharedPointer<CHIntent> reply(new CHIntent());
    QString errorText;
    const int result = adapter->executeRawGetCommand(componentUri, reply, errorText);
    if (result != 0)
        return result;
    flattenComponent(reply, component);
    return 0;
}

// The adapter's error text is dropped here, so the result code is all a caller learns of a
// failure.
int CNIMOUpdateTask::updateUpdateTaskQUeueItem(QString itemUri, QSharedPointer<CHIntent> payload)
{
    QString errorText;
    return adapter->executeRawPatchCommand(payload, itemUri, false, errorText);
}

int CNIMOUpdateTask::downloadComponent(QString fileName, QString localPath, qint64 sizeBytes)
{
    // Empty names fail with 1 before the adapter is called.
    if (fileName.isEmpty() || localPath.isEmpty())
        return 1;
    const qint64 limit = downloadBound(sizeBytes);
    WYN_INFO(QStringLiteral("Downloading %1 from the repository: at most %2 bytes")
                 .arg(CLogger::escapeControls(fileName))
                 .arg(limit));
    // The bound is above 0 for every input, so the cast to unsigned keeps its value.
    return adapter->executeDownloadCommand(fileName, localPath, quint64(limit));
}

// The cap is 2147483648 bytes. A size of 1048576 gives 1048576, while 0, -1 and 3000000000 all
// give the cap.
qint64 CNIMOUpdateTask::downloadBound(qint64 sizeBytes)
{
    // An entry's size can only narrow the cap: any controller client writes it.
    return sizeBytes > 0 && sizeBytes < kMaxComponentBytes ? sizeBytes : kMaxComponentBytes;
}

CNIMOUpdateTask::eTaskState CNIMOUpdateTask::getaTaskStateFromString(QString text)
{
    return fromTable<eTaskState>(text, kTaskStates, 5);
}

CNIMOUpdateTask::eActivates CNIMOUpdateTask::geteActivateFromString(QString text)
{
    return fromTable<eActivates>(text, kActivates, 4);
}

CNIMOUpdateTask::eCriticality CNIMOUpdateTask::getCriticalityFromString(QString text)
{
    return fromTable<eCriticality>(text, kCriticality, 3);
}

// TaskComplete is 3 and so reads index 2, "Complete". The range test keeps TaskUnknown from
// reading index -1. "Unknown" is not in the table, so it converts back to TaskUnknown.
QString CNIMOUpdateTask::getStringFromTaskState(eTaskState state)
{
    if (state >= TaskPending && state <= TaskException)
        return QLatin1String(kTaskStates[state - 1]);
    return QStringLiteral("Unknown");
}
