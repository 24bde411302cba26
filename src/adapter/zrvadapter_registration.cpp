// CZRVAdapter: registration of the agent's namespace, message catalog and schemas.

#include "zrvadapter.h"
#include "zrvadapter_p.h"

#include "constants.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "global_p.h"
#include "hintent.h"
#include "logger.h"
#include "tasksettingsns.h"

#include <QFileInfo>

#include <cstdlib>

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "zrvadapter.cpp"

using namespace zrvadapter;

namespace
{

// True when the provider's resources hold the agent's namespace page.
bool holdsAgentPage(const CHIntent& provider)
{
    bool ok = false;
    for (const QSharedPointer<CHIntent>& resource : provider.ghl(QStringLiteral("Resources"), ok))
    {
        if (resource.isNull())
            continue;
        bool hrefOk = false;
        QString href = resource->gs(QStringLiteral("href"), hrefOk);
        // The page's link may come with one or more closing slashes. They are cut first, since the
        // suffix test below compares the very end of the text.
        while (hrefOk && href.endsWith(QLatin1Char('/')))
            href.chop(1);
        if (hrefOk && href.endsWith(CVNTOOLS_URI_END_LEGACY, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

// Reads the provider collection, then each member on its own, and keeps the addresses whose
// provider holds the agent's page. RC_SUCCESS with an empty list means that the agent is not
// registered. On any other result the list may be partly filled and must not be used.
RetCode CZRVAdapter::agentProviderUris(QStringList& uris)
{
    uris.clear();
    QString etag;
    QSharedPointer<CHIntent> collection;
    const RetCode result = funcZRVGet(m_provideruri, collection, etag, false);
    if (result != 0)
        return result;
    // The GET can succeed only with an object set; the check guards the use of the pointer below.
    if (!collection)
        return RC_FAILURE;
    bool ok = false;
    for (const QString& uri : providerMemberUris(collection, m_iskyv10, ok))
    {
        QSharedPointer<CHIntent> provider;
        const RetCode read = funcZRVGet(uri, provider, etag, false);
        // One unreadable provider ends the whole search. A shorter list passed off as complete
        // would make registerCVNToolsNS post a second provider, or deregisterCVNToolsNS report
        // success with one still there.
        if (read != 0)
            return read;
        if (provider && holdsAgentPage(*provider))
            uris << uri;
    }
    return RC_SUCCESS;
}

RetCode CZRVAdapter::registerCVNToolsNS(QString& etag)
{
    CHIntent provider;
    const QString path = programFile(m_providerfile);
    // An empty provider description would register nothing useful.
    if (getHIntentFromJSONFile(path, provider))
    {
        // getHIntentFromJSONFile returns true when the file could not be read or parsed, so this
        // is the failure branch.
        WYN_ERROR(QStringLiteral("Failed to read from file %1").arg(path));
        return RC_FAILURE;
    }
    // The controller holds one provider of the agent: one that is there is
    // used again (its pages and what other clients wrote in them stay), any
    // further one is removed. Providers that cannot be listed are not posted
    // over, or a second one could pile up.
    QStringList existing;
    const RetCode listed = agentProviderUris(existing);
    if (listed != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to read the registered providers, WYN is not registered"));
        return listed;
    }
    // A POST that went through is followed in runRedfishLib by a GET of the same address. The
    // result and the ETag are therefore those of the read-back.
    if (existing.isEmpty())
        return sendObject(REST_POST, m_provideruri, &provider, etag);
    WYN_INFO(QStringLiteral("WYN is registered as provider %1, registering its pages").arg(existing.first()));
    // Starts at 1 because entry 0 is the provider that is kept: with three found, entries 1 and 2
    // are deleted. A delete that fails ends the registration, and those already removed stay
    // removed.
    for (int i = 1; i < existing.size(); ++i)
    {
        QByteArray body;
        const RetCode removed = performZRVcalls(REST_DELETE, existing[i], body, etag, CHIntent());
        if (removed != 0)
        {
            WYN_ERROR(QStringLiteral("Failed to remove the further WYN provider %1").arg(existing[i]));
            return removed;
        }
        WYN_INFO(QStringLiteral("Further WYN provider %1 removed").arg(existing[i]));
    }
    return RC_SUCCESS;
}

// Loads the file once and sends the same bytes to each address in turn. The first failure stops
// the loop and is returned; uploads made before it stay on the controller.
RetCode CZRVAdapter::uploadGZipFile(const QString& file, const QStringList& uris)
{
    char* data = nullptr;
    int length = 0;
    const int read = CGlobal::readFromZipFile(programFile(file), &data, length);
    if (read != 0)
        return read;
    RetCode result = RC_SUCCESS;
    for (const QString& uri : uris)
    {
        QByteArray body;
        result = performZRVcallsForGZip(REST_PUT, uri, body, data, length);
        if (result != 0)
        {
            WYN_INFO(QStringLiteral("Failed to register schema for %1").arg(uri));
            break;
        }
    }
    // The loop leaves by break and not by return so that the buffer is released on failure too. It
    // is released with free, so readFromZipFile has to allocate it with malloc or its kin.
    std::free(data);
    return result;
}

// Two uploads in a fixed order: when the first fails, the second is not tried. The ETag is left
// untouched, as uploadGZipFile yields none.
RetCode CZRVAdapter::registerMessageCatalog(QString& etag)
{
    Q_UNUSED(etag);
    RetCode result = uploadGZipFile(m_registryenfile, {m_registryenuri});
    if (result != 0)
        return result;
    return uploadGZipFile(m_registryjpfile, {m_registryjpuri});
}

RetCode CZRVAdapter::registerSchemas(QString& etag)
{
    Q_UNUSED(etag);
    // Each entry pairs one file with the two addresses that receive it, so a full run makes eight
    // uploads from four files. The first failure ends the run, and a repeated call starts again
    // from the first entry.
    const QList<QPair<QString, QStringList>> uploads = {
        {m_schemafile, {m_schemajpuri, m_schemaenuri}},
        {m_settingsschemafile, {m_settingsschemajpuri, m_settingsschemaenuri}},
        {m_tasksettingsschemafile, {m_tasksettingsschemajpuri, m_tasksettingsschemaenuri}},
        {m_inventoryschemafile, {m_inventoryschemajpuri, m_inventoryschemaenuri}}};
    for (const auto& upload : uploads)
    {
        const RetCode result = uploadGZipFile(upload.first, upload.second);
        if (result != 0)
            return result;
    }
    return RC_SUCCESS;
}

RetCode CZRVAdapter::deregisterCVNToolsNS(QString& etag)
{
    // Every provider of the agent goes (with the last one the controller
    // removes the agent's pages). A search that failed is the result: the
    // providers may still be there.
    QStringList providers;
    const RetCode listed = agentProviderUris(providers);
    if (listed != 0)
    {
        WYN_ERROR(QStringLiteral("Unable to read the registered providers to deregister WYN"));
        return listed;
    }
    // With no provider found the loop does nothing and the call succeeds, so deregistering twice
    // does no harm.
    for (const QString& uri : providers)
    {
        QByteArray body;
        const RetCode removed = performZRVcalls(REST_DELETE, uri, body, etag, CHIntent());
        if (removed != 0)
            return removed;
    }
    return RC_SUCCESS;
}

// Registers the provider first, then writes the pages in order, then the catalog and the schemas.
// A failed main, settings or task settings page takes the registration back; a failed inventory
// page, catalog or schema is only logged. Without force, an adapter that is already initialized
// goes straight to the recovery step at the end.
RetCode CZRVAdapter::initializeCVNWYNNS(CCVNToolsNS& main, CCVNToolsSettingsNS& settings,
                                        CCVNToolsSystemInventoryNS& inventory, bool force)
{
    RetCode result = RC_SUCCESS;
    QString etag;
    if (force || !m_nsinitialized)
    {
        WYN_INFO(QStringLiteral("WYN is not registered in NIMO. Registering as a provider"));
        result = registerCVNToolsNS(etag);
        if (result != 0)
        {
            // Has to come before initMsgCtgAndSchema: it reads the last noted channel failure to
            // choose its hint, and the recovery's own requests could replace that.
            NimoversionAndKQZcheckMessaging();
            WYN_INFO(QStringLiteral("Failed to register WYN as external provider"));
            initMsgCtgAndSchema();
            return result;
        }
        WYN_INFO(QStringLiteral("NIMO registration successful"));

        // 0 means that no required page has failed so far. Any other value skips the remaining
        // steps and, if the rollback fails too, goes into the recovery file.
        int failedStep = 0;
        RetCode pageResult = initCVNToolsNS(main, etag);
        if (pageResult != 0)
        {
            WYN_ERROR(QStringLiteral("Failed to PUT values to %1 page").arg(CVNWYN_JSON));
            failedStep = 5;
        }
        if (failedStep == 0)
        {
            pageResult = initCVNToolsSettingsNS(settings, etag);
            if (pageResult != 0)
            {
                WYN_ERROR(QStringLiteral("Failed to PUT values to %1/%2 page")
                              .arg(CVNWYN_JSON, CVNTOOLS_SETTINGS_NS));
                failedStep = 4;
            }
        }
        if (failedStep == 0)
        {
            // The result is not kept in failedStep, so registration goes on without this page's
            // default value.
            if (initCVNToolsSystemInventoryNS(inventory, etag) != 0)
                WYN_INFO(QStringLiteral("Unable to PUT default value in cvnwyn/systeminventory namespace"));
            CTaskSettingsNS tasks;
            pageResult = initCVNToolsTasksettingsNS(tasks);
            if (pageResult != 0)
            {
                WYN_ERROR(QStringLiteral("Failed to PUT values to %1 registries").arg(m_registryenuri));
                failedStep = 2;
            }
        }
        if (failedStep == 0)
        {
            if (registerMessageCatalog(etag) != 0)
                WYN_WARN(QStringLiteral("Failed to PUT values to %1 registries").arg(m_registryenuri));
            if (registerSchemas(etag) != 0)
                WYN_WARN(QStringLiteral("Failed to PUT values to %1 schemas").arg(m_schemaenuri));
            WYN_INFO(QStringLiteral("Namespace path=%1\n").arg(m_cvnwynuri));
            // Set once the required pages are written, even if the catalog or schemas gave a
            // warning. Later calls without force then skip the registration.
            m_nsinitialized = true;
        }
        else
        {
            WYN_INFO(
                QStringLiteral("Failed to create one of the WYN pages, trying to deregister WYN provider"));
            // The rollback searches for the providers afresh, so it covers one that was kept from
            // before as well as one just posted.
            const RetCode removed = deregisterCVNToolsNS(etag);
            if (removed == 0)
            {
                // Nothing is left on the controller; the caller must learn
                // that the registration failed.
                WYN_INFO(QStringLiteral("WYN provider deregistered successfully"));
                // result still holds the success of registerCVNToolsNS here, so the page's error
                // has to be copied over.
                result = pageResult;
            }
            else
            {
                WYN_ERROR(QStringLiteral("Failed to deregister the external provider WYN"));
                const QString path = programFile(REGISTRY_SEQUENCE);
                CHIntent sequence;
                sequence.amm(REGSEQ_TAG, failedStep);
                // True means written here, the opposite of getHIntentFromJSONFile.
                if (wynglobal::writeFileAtomically(path, sequence.toJsonFromHIntent().toUtf8()))
                    WYN_ERROR(QStringLiteral("Recovery file %1 is created").arg(path));
                else
                    WYN_ERROR(QStringLiteral("Recovery file %1 creation failed").arg(path));
                WYN_INFO(
                    QStringLiteral("Internal error occurred while WYN provider registration, but not able to "
                                   "deregister WYN provider"));
                result = removed;
            }
        }
    }
    // Also reached after a failed rollback, so a recovery file written just above is picked up
    // within the same call. The outcome of the recovery does not change result.
    initMsgCtgAndSchema();
    return result;
}

// Repeats the catalog and schema uploads when a recovery file exists; without one it sends
// nothing. Failures are only logged, as there is no return value.
void CZRVAdapter::initMsgCtgAndSchema()
{
    const QString path = programFile(REGISTRY_SEQUENCE);
    if (!QFileInfo::exists(path))
        return;
    WYN_INFO(
        QStringLiteral("WYN recovery file %1 exists attempting to recover message catalogue and schema files")
            .arg(path));
    CHIntent sequence;
    if (getHIntentFromJSONFile(path, sequence))
    {
        WYN_INFO(QStringLiteral("Failed to read from file %1").arg(REGISTRY_SEQUENCE));
        // The unreadable file stays in place, so the next call comes this way again.
        return;
    }
    QString etag;
    bool ok = false;
    const int step = sequence.gi(REGSEQ_TAG, ok);
    // Only a recorded step of 1 skips the catalog. A missing value, or the 5, 4 or 2 that
    // initializeCVNWYNNS writes, uploads the catalog and then the schemas.
    if (!ok || step != 1)
    {
        if (registerMessageCatalog(etag) != 0)
        {
            WYN_ERROR(QStringLiteral("WYN Message Catalog registration failed"));
            // Returning before the delete keeps the recovery file, so a later call tries the
            // catalog again.
            return;
        }
    }
    if (registerSchemas(etag) != 0)
        WYN_WARN(QStringLiteral("Failed to PUT values to %1 schemas").arg(m_schemaenuri));
    WYN_INFO(QStringLiteral("WYN Message Catalog or schema registration is success during recovery attempt"));
    // Once the file is gone, the next call ends at the existence check. If it cannot be deleted,
    // the next call repeats the uploads.
    if (!CGlobal::deleteFile(path))
        WYN_ERROR(QStringLiteral("Failed to delete file %1").arg(path));
}
