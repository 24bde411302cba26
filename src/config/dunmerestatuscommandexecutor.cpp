/*
 * Prints the status report and then an inventory of the updates queued on the controller. The work
 * runs in three passes that share the member fields: the task queue pass creates one record per
 * file name and counts who can install it, the repository pass adds version, criticality and
 * reboot need to those same records, and the last pass prints them. The order matters, because the
 * repository pass only fills records that already exist. The file name is the join key, and a
 * separate name list keeps the queue's order for printing, which the sorted map would lose.
 */
#include "dunmerestatuscommandexecutor.h"

#include "constants.h"
#include "global.h"
#include "report.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

namespace
{
// The Redfish collection's member count.
const QString CountMember = QStringLiteral("Members@odata.count");
const QString Separator = QStringLiteral("--------------------");

void printLine(const QString& label, const QString& value)
{
    CGlobal::printOnConsole(CCVNToolsReport::formatLine(label, value), true);
}

// The success flag is dropped, so a caller cannot tell a member that could not be read from one
// whose text happens to be the same. Code that needs the difference asks hasMember, as the
// UpdatableBy handling does.
QString textOf(const QSharedPointer<CHIntent>& object, const char* member)
{
    bool ok = false;
    return object->gs(QLatin1String(member), ok);
}
} // namespace

// All counters start at zero because the queue pass only increments them. The reboot flag starts
// at 0, meaning no reboot, and is only ever raised to 1.
CDunmereStatusCommandExecutor::CDunmereStatusCommandExecutor(bool consoleOff, bool silent,
                                                             CWYNMetadataInterface& metadata,
                                                             bool offlineEnvironment, bool serverSettings)
    : CCommandExecutor(consoleOff, silent, metadata), m_metadata(metadata),
      m_offlineEnvironment(offlineEnvironment), m_serverSettings(serverSettings), m_componentCount(0),
      m_agentUpdatableCount(0), m_controllerUpdatableCount(0), m_firmwareUpdatableCount(0),
      m_rebootAfterDeploy(0)
{
}

CDunmereStatusCommandExecutor::~CDunmereStatusCommandExecutor() = default;

bool CDunmereStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

int CDunmereStatusCommandExecutor::execute()
{
    // The general report comes out before the controller is queried, so it is on the console even
    // when the queue turns out to be empty.
    CCVNToolsReport report(m_metadata, QString(), false);
    report.printResults(m_offlineEnvironment);
    getExpandedUpdateTask();
    getExpandedComponentInfo();
    printResultOnConsole();
    return 0;
}

void CDunmereStatusCommandExecutor::getExpandedUpdateTask()
{
    WYN_INFO(QStringLiteral("In CDunmereStatusCommandExecutor::getExpandedUpdateTask()"));
    QSharedPointer<CHIntent> queue(new CHIntent());
    QString etag;
    m_metadata.dataInterface().adapter().executeRawGetCommand(EXPANDED_NIMO_TASK_QUEUE_QUERY, queue, etag);
    bool ok = false;
    const int count = queue->gi(CountMember, ok);
    // A missing count and a count below one are treated alike: no records are made, and the
    // inventory is later printed with zero totals and no component blocks.
    if (!ok || count < 1)
        return;
    WYN_INFO(QStringLiteral("Number of entries in the task queue is %1").arg(count));
    for (const QSharedPointer<CHIntent>& item : queue->ghl(MEMBERS_TAG, ok))
    {
        // The queue can hold other commands too; only ApplyUpdate entries, in whatever letter
        // case, are counted and recorded.
        if (textOf(item, "Command").compare(QLatin1String("ApplyUpdate"), Qt::CaseInsensitive) != 0)
            continue;
        ++m_componentCount;
        const QString fileName = textOf(item, "Filename");
        m_fileNames.append(fileName);
        WYN_INFO(QStringLiteral("Component name is %1").arg(fileName));
        bool listed = false;
        // UpdatableBy is accepted as a list or as a single string. When it cannot be read as a
        // list but the member is there, its text becomes a list of one, so the tests below work
        // the same for both forms.
        QStringList updatableBy = item->gsl(QStringLiteral("UpdatableBy"), listed);
        if (!listed && item->hasMember(QStringLiteral("UpdatableBy")))
            updatableBy = QStringList(textOf(item, "UpdatableBy"));
        QSharedPointer<CHIntent> record(new CHIntent());
        record->amm(QStringLiteral("State"), textOf(item, "State"));
        // The list is flattened for printing only; the counting below still uses the separate
        // elements. For example, Bmc and Uefi are stored as "Bmc,Uefi".
        record->amm(QStringLiteral("UpdatableBy"), updatableBy.join(QLatin1Char(',')));
        record->amm(QStringLiteral("Name"), textOf(item, "Name"));
        // The three tests are independent and match whole elements with exact case. A component
        // listing both Bmc and Uefi raises both counters, so the three totals can add up to more
        // than the component count.
        if (updatableBy.contains(QStringLiteral("RuntimeAgent")))
            ++m_agentUpdatableCount;
        if (updatableBy.contains(QStringLiteral("Uefi")))
            ++m_firmwareUpdatableCount;
        if (updatableBy.contains(QStringLiteral("Bmc")))
            ++m_controllerUpdatableCount;
        // The map holds a shared pointer, so what the repository pass later adds through its own
        // copy of the pointer shows up in this same record.
        m_components.insert(fileName, record);
    }
}

void CDunmereStatusCommandExecutor::getExpandedComponentInfo()
{
    WYN_INFO(QStringLiteral("In CDunmereStatusCommandExecutor::getExpandedComponentInfo()"));
    QSharedPointer<CHIntent> repository(new CHIntent());
    QString etag;
    m_metadata.dataInterface().adapter().executeRawGetCommand(EXPANDED_NIMO_COMPONENT_QUEUE_QUERY, repository,
                                                              etag);
    bool ok = false;
    const int count = repository->gi(CountMember, ok);
    // Without repository entries the records keep only their queue fields, and the overall reboot
    // answer stays at "no".
    if (!ok || count < 1)
        return;
    WYN_INFO(QStringLiteral("Number of entries in the component repository is %1").arg(count));
    for (const QSharedPointer<CHIntent>& entry : repository->ghl(MEMBERS_TAG, ok))
    {
        const QString fileName = textOf(entry, "Filename");
        WYN_INFO(QStringLiteral("Component name is %1").arg(fileName));
        const QSharedPointer<CHIntent> record = m_components.value(fileName);
        // The repository may hold files that no queued update refers to. They are logged and
        // skipped, since a record made here would have no place in the name list and would not be
        // printed.
        if (record.isNull())
        {
            WYN_ERROR(
                QStringLiteral("Component %1 of the repository is not in the task queue").arg(fileName));
            continue;
        }
        const bool immediately =
            textOf(entry, "Activates").compare(QLatin1String("Immediately"), Qt::CaseInsensitive) == 0;
        record->amm(QStringLiteral("Version"), textOf(entry, "Version"));
        record->amm(QStringLiteral("Criticality"), textOf(entry, "Criticality"));
        // The stored value is the answer to "is a reboot needed", not the controller's own word:
        // Immediately becomes "no", and any other text becomes "yes".
        record->amm(QStringLiteral("Activates"), immediately ? QStringLiteral("no") : QStringLiteral("yes"));
        // One component that does not activate immediately is enough to set the overall flag, and
        // later ones cannot clear it.
        if (m_rebootAfterDeploy == 0 && !immediately)
            m_rebootAfterDeploy = 1;
    }
}

void CDunmereStatusCommandExecutor::printResultOnConsole()
{
    CGlobal::printOnConsole(QStringLiteral("\n%1").arg(Separator), true);
    CGlobal::printOnConsole(QStringLiteral("[ INVENTORY REPORT ]"), true);
    CGlobal::printOnConsole(QStringLiteral("%1\n").arg(Separator), true);
    printLine(QStringLiteral("ComponentCountInNimoTaskQueue"), QString::number(m_componentCount));
    printLine(QStringLiteral("WYNUpdateableComponents"), QString::number(m_agentUpdatableCount));
    printLine(QStringLiteral("UEFIUpdateableComponents"), QString::number(m_firmwareUpdatableCount));
    printLine(QStringLiteral("NimoUpdateableComponents"), QString::number(m_controllerUpdatableCount));
    printLine(QStringLiteral("RebootRequiredAfterDeploy"),
              m_rebootAfterDeploy == 1 ? QStringLiteral("yes") : QStringLiteral("no"));
    int number = 1;
    // Walking the name list rather than the map gives the components in queue order. Each name was
    // added together with its record, so the lookup below finds one and the pointer can be used
    // without a null test.
    for (const QString& fileName : m_fileNames)
    {
        CGlobal::printOnConsole(QStringLiteral("\nComponent %1)\n").arg(number++), true);
        const QSharedPointer<CHIntent> record = m_components.value(fileName);
        bool ok = false;
        printLine(QStringLiteral("ComponentFileName"), fileName);
        printLine(QStringLiteral("ComponentName"), record->gs(QStringLiteral("Name"), ok));
        printLine(QStringLiteral("RebootRequired"), record->gs(QStringLiteral("Activates"), ok));
        printLine(QStringLiteral("VersionInNimoTaskQueue"), record->gs(QStringLiteral("Version"), ok));
        printLine(QStringLiteral("State"), record->gs(QStringLiteral("State"), ok));
        printLine(QStringLiteral("Criticality"), record->gs(QStringLiteral("Criticality"), ok));
        printLine(QStringLiteral("UpdatableBy"), record->gs(QStringLiteral("UpdatableBy"), ok));
    }
}
