// CWYNMetadataInterface: keeping the local records and the controller's pages
// in step, and the exchanges with the infrastructure manager's request page.

#include "recordnames.h"
#include "wynmetadatainterface.h"

#include "constants.h"
#include "global.h"
#include "jsonInterface.h"
#include "logger.h"
#include "refusalreport.h"
#include "recordfile.h"
#include "recordsyncstate.h"
#include "syncrule.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "wynmetadatainterface.cpp"

namespace
{

const QString MainRecord = RecordName::Main;
const QString SettingsRecord = RecordName::Settings;
const QString ManagerRecord = RecordName::Manager;

// A record that now holds the controller's page keeps its values as the base
// of a later push without the list; one that cannot be kept only makes that
// push keep more of the controller's values.
void keepBase(CRecordSyncState sync)
{

    if (sync.synced() && !sync.takeBase())
        WYN_WARN(QStringLiteral("The values of %1 as synced could not be kept in %2")
                     .arg(sync.record(),
                          CRecordFile::path(QString::fromLatin1(CRecordSyncState::BaseRecordName))));
}

} // namespace

RetCode CWYNMetadataInterface::syncFromZRV(bool agentPages, bool managerPage, bool taskQueue, bool requestor)
{
    WYN_INFO(QStringLiteral("Inside syncFromZRV"));
    QString own;
    RetCode result = m_dataInterface->syncFromZRV(false, false, taskQueue, requestor, own);
    if (agentPages || managerPage)
        result = syncFromZRVToDB(agentPages, managerPage);
    return result;
}

template <typename Page, typename Read, typename Store>
void CWYNMetadataInterface::pullAgentPage(const QString& record, const QString& readError,
                                          const QString& success, const QString& writeError, Read read,
                                          Store store, QString& etag)
{
    // A read that failed leaves the record and its mark as they were: the
    // cached copy is no page the controller gave, and a change still owed to
    // the controller stays owed.
    Page page;
    const RetCode read1 = with71([&] { return read(page, etag); });
    if (read1 != 0 || !page.isValid())
    {
        WYN_ERROR(readError);
        return;
    }
    CRecordSyncState sync(record);
    RetCode written = store(page, etag);
    if (written == RC_LOCAL_CHANGE_NOT_ON_CONTROLLER)
    {
        // Send what the record owes the controller (the listed members, or
        // without a list what changed here since the last sync); only a push
        // that reached the controller makes it synced and lets the
        // controller's page in, with what other parties wrote in the other
        // members.
        const QString ns = record == MainRecord ? CVNTOOLS_NS : CVNTOOLS_SETTINGS_NS;
        if (with71([&] { return pushPendingMembers(ns); }) != 0)
        {
            WYN_ERROR(writeError);
            return;
        }
        if (read(page, etag) != 0 || !page.isValid())
        {
            WYN_ERROR(readError);
            return;
        }
        written = store(page, etag);
    }
    if (written == 0)
    {
        WYN_INFO(success);
        putBackKeptMembers(record, page, etag);
        keepBase(sync);
    }
    else
        WYN_ERROR(writeError);
    sayNotes();
}

void CWYNMetadataInterface::putBackKeptMembers(const QString& record, const CHIntent& page,
                                               const QString& etag)
{
    const QSharedPointer<CHIntent> local = CJSONInterface::readRecordFile(record);
    if (!local || etag.isEmpty())
        return;
    // The main page's refused members: the rule puts back those of the main record only.
    const CHIntent back =
        CSyncRule::putBack(record, *local, page, CRefusalReport::refusedNow(QStringLiteral("CVNWYN")));
    if (back.getMemberList().isEmpty())
        return;
    // Conditional on the page just read: a client writing it meanwhile is
    // met again at the next pull.
    CHIntent body = CRecordSyncState::nested(back);
    QString fresh;
    const QString ns = record == MainRecord ? CVNTOOLS_NS : CVNTOOLS_SETTINGS_NS;
    const RetCode result = m_dataInterface->adapter().patchAgentPageIfMatch(ns, body, etag, fresh);
    m_dataInterface->unInitialize(ns);
    const QString names = back.getMemberList().join(QStringLiteral(", "));
    if (result != 0)
    {
        WYN_INFO(QStringLiteral("%1 of the %2 page differs from the agent's own value; it is put back at the "
                                "next pull")
                     .arg(names, ns));
        return;
    }
    WYN_INFO(
        QStringLiteral("%1 of the %2 page is the agent's own and was put back to the value the record keeps")
            .arg(names, ns));
    if (!fresh.isEmpty())
        updateETAGonDB(record, fresh);
}

RetCode CWYNMetadataInterface::syncFromZRVToDB(bool agentPages, bool managerPage)
{
    WYN_INFO(QStringLiteral("Inside syncFromZRVToDB"));
    QString etag;
    if (agentPages)
    {
        pullAgentPage<CCVNToolsNS>(
            MainRecord,
            QStringLiteral("In SyncFromZRVToDB(): Unable to read CVNTOOLS NS, sync operation failed"),
            QStringLiteral("In SyncFromZRVToDB(): Sync of CVNTOOLS NS is successful"),
            QStringLiteral("In SyncFromZRVToDB(): Unable to write CVNTOOLS NS, DB operation failed"),
            [&](CCVNToolsNS& page, QString& e) { return m_dataInterface->getCVNToolsNS(page, e, true); },
            [&](CCVNToolsNS& page, QString& e) { return m_store->setCVNToolsNS(page, e, true); }, etag);
        pullAgentPage<CCVNToolsSettingsNS>(
            SettingsRecord,
            QStringLiteral(
                "In SyncFromZRVToDB(): Unable to read CVNTOOLS SETTINGS NS, sync operation failed"),
            QStringLiteral("In SyncFromZRVToDB(): Sync of CVNTOOLS SETTINGS NS is successful"),
            QStringLiteral("In SyncFromZRVToDB(): Unable to write CVNTOOLS SETTINGS NS, DB operation failed"),
            [&](CCVNToolsSettingsNS& page, QString& e)
            { return m_dataInterface->getCVNToolsSettingsNS(page, e, true); },
            [&](CCVNToolsSettingsNS& page, QString& e)
            { return m_store->setCVNToolsSettingsNS(page, e, true); },
            etag);
        etag = QString();
    }
    if (managerPage)
    {
        COperatingSystemSettingsNS page;
        m_dataInterface->getOperatingSystemSettingsNS(page, etag, true);
        if (!etag.isEmpty())
        {
            // The manager owns its page and the agent has no way to push the
            // local copy: a page read afresh wins over a record that an
            // earlier failed read or write left unsynced, or the local copy
            // would never follow the manager again.
            if (m_store->setOperatingSystemSettingsNS(page, etag, true) == RC_LOCAL_CHANGE_NOT_ON_CONTROLLER)
            {
                markWriteSynced(ManagerRecord, true);
                if (m_store->setOperatingSystemSettingsNS(page, etag, true) != 0)
                    WYN_ERROR(
                        QStringLiteral("In SyncFromZRVToDB(): Unable to write PNV NS, DB operation failed"));
            }
            WYN_INFO(QStringLiteral("In SyncFromZRVToDB(): Sync of PNV NS is successful"));
        }
        else
        {
            // Most controllers have no manager's request page: that is no error.
            if (m_dataInterface->managerPageAbsent())
                WYN_INFO(QStringLiteral(
                    "In SyncFromZRVToDB(): There is no PNV NS on the controller; nothing to sync from it"));
            else
                WYN_ERROR(
                    QStringLiteral("In SyncFromZRVToDB(): Unable to read PNV NS, sync operation failed"));
            markWriteSynced(ManagerRecord, false);
        }
    }
    CCVNToolsSystemInventoryNS inventory;
    const RetCode result =
        with71([&] { return m_dataInterface->getCVNToolsSystemInventoryNS(inventory, etag, true); });
    // A failed read leaves the local inventory as it was.
    if (result == 0)
        m_store->setCVNToolsSystemInventoryNS(inventory);
    return result;
}

RetCode CWYNMetadataInterface::syncOStoCVNTools(bool dunmere)
{
    QString etag;
    RetCode result = m_dataInterface->syncOStoCVNTools(etag, dunmere);
    if (result != 0)
    {
        if (m_dataInterface->managerPageAbsent())
            WYN_INFO(QStringLiteral("There is no PNV NS on the controller; nothing to sync to CVN Tools"));
        else
            WYN_ERROR(QStringLiteral("Unable to sync PNV to CVN Tools in ZRV"));
        return result;
    }
    // Only a page the controller gave goes into a record; a failed read keeps
    // the record as it was.
    CCVNToolsNS main;
    if (m_dataInterface->getCVNToolsNS(main, etag, true) == 0 &&
        m_store->setCVNToolsNS(main, etag, true) == 0)
        keepBase(CRecordSyncState(MainRecord));
    CCVNToolsSettingsNS settings;
    result = m_dataInterface->getCVNToolsSettingsNS(settings, etag, true);
    if (result == 0 && m_store->setCVNToolsSettingsNS(settings, etag, true) == 0)
        keepBase(CRecordSyncState(SettingsRecord));
    m_store->setScheduleState(m_dataInterface->getScheduleState());
    return result;
}

RetCode CWYNMetadataInterface::syncCVNToolstoOS(bool messageIdOnly, bool rawWrite)
{
    QString etag;
    const RetCode result = m_dataInterface->syncCVNToolstoOS(etag, messageIdOnly, rawWrite);
    const bool synced = result == 0;
    if (!synced)
        WYN_ERROR(QStringLiteral("Unable to sync CVN Tools to PNV in Dunmere mode in ZRV"));
    // After a failed report the pages are still taken, but not counted as
    // synced by it: each record's mark stays as its sync state says (a synced
    // settings record stays synced, it owes nothing for the manager's page).
    COperatingSystemSettingsNS manager;
    m_dataInterface->getOperatingSystemSettingsNS(manager, etag, true);
    m_store->setOperatingSystemSettingsNS(manager, etag, synced);
    CCVNToolsSettingsNS settings;
    if (m_dataInterface->getCVNToolsSettingsNS(settings, etag, true) == 0)
        m_store->setCVNToolsSettingsNS(settings, etag, synced);
    return result;
}

RetCode CWYNMetadataInterface::clearNonDunmereMode()
{
    QString own;
    const bool delivered = m_dataInterface->clearNonDunmereMode(own) == 0;
    // The members the reset changes stay owed when it did not reach the controller.
    if (!delivered && !CRecordSyncState(SettingsRecord)
                           .owe({QStringLiteral("RequestStatus"), QStringLiteral("MessageID"),
                                 QStringLiteral("AdditionalMessageIDs"), QStringLiteral("UriBaseline"),
                                 QStringLiteral("UriBaselineVersion")}))
        WYN_ERROR(QStringLiteral("The reset settings could not be listed as not yet on the controller"));
    return m_store->clearNonDunmereMode();
}

RetCode CWYNMetadataInterface::checkUpdateMode()
{
    const RetCode mode = m_dataInterface->checkUpdateMode();
    if (mode == RC_FAILURE)
        WYN_ERROR(QStringLiteral("Unable to check update mode from ZRV"));
    return mode;
}

RetCode CWYNMetadataInterface::validatePNVNameSpace()
{
    return m_dataInterface->validatePNVNameSpace();
}

void CWYNMetadataInterface::syncTaskSettingsFromPNV()
{
    m_dataInterface->syncTaskSettingsFromPNV();
}
