// CZRVAdapter: the agent's namespace pages on the controller: read, written, patched.

#include "zrvadapter.h"
#include "settingvaluerules.h"
#include "zrvadapter_p.h"

#include "constants.h"
#include "cvntoolsns.h"
#include "cvntoolssettingsns.h"
#include "cvntoolssysteminventoryns.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "nimotaskqueuens.h"
#include "operatingsystemsettingsns.h"
#include "ownedfolder.h"
#include "pnvtasksettingsns.h"
#include "tasksettingsns.h"

#include <QDir>
#include <QMetaType>

#undef WYN_LOG_SOURCE
// Moves the agent's pages between typed objects and the controller. Writes end in putPatch: a PUT
// sends a whole page, while a PATCH mostly sends one member that patchMember has copied out. An
// empty page name addresses the agent's main page, and some pages of the manager need a sub-page
// name as well. Reads of the main, settings and task settings pages go through validatedRead,
// which fills a fresh object and hands it over only once it is valid. The last method searches the
// provider collection for the links to the agent's and the manager's pages.
#define WYN_LOG_SOURCE "zrvadapter.cpp"

using namespace zrvadapter;

namespace
{

// The lower-case page names the page operations address.
const QString SettingsPage = CVNTOOLS_SETTINGS_NS.toLower();
const QString TaskSettingsPage = CVNTOOLS_TASKSETTINGS_NS.toLower();
const QString InventoryPage = CVNTOOLS_SYSTEM_INVENTORY_NS.toLower();
// This name and the next are sub-pages: they are passed together with ManagerPage, not as page
// names of their own.
const QString ManagerBaselinePage = OS_FWSETTINGS_NS.toLower();
const QString ManagerTaskSettingsPage = OS_PNVTASKSETTINGS_NS.toLower();

} // namespace

// An invalid page is refused before any request, so the controller keeps what it has. The empty
// page name addresses the main page.
RetCode CZRVAdapter::putCVNToolsNS(CCVNToolsNS& page, QString& etag)
{
    if (!page.isValid())
    {
        WYN_INFO(QStringLiteral("Failed to put into cvnwyn name space"));
        return RC_FAILURE;
    }
    return putPatch(&page, QString(), REST_PUT, etag, QString());
}

// Settles the staging folder and the service version in page itself before the PUT, so the
// caller's object also carries the values that were sent.
RetCode CZRVAdapter::initCVNToolsNS(CCVNToolsNS& page, QString& etag)
{
    // The staging folder the page holds (the administrator's, from the local
    // record) is kept; only a page without one gets the agent's own folder.
    const QString staging = QStringLiteral("StagingDirectory");
    bool ok = false;
    // A member that is absent or not a string leaves ok false, which leads to the default folder
    // below.
    QString held = page.type(staging) == QMetaType::QString ? page.gs(staging, ok) : QString();
    // A folder that the folder rule refuses (an earlier version took it) is
    // never registered: the agent's own folder takes its place.
    if (ok && !held.trimmed().isEmpty() && !CSettingValueRules::stagingFolderName(held, true))
    {
        WYN_WARN(QStringLiteral("The stored staging directory is not registered; %1 is used instead")
                     .arg(safepath::defaultStagingFolder()));
        // Clearing ok sends a refused folder down the same path as a missing one. A held value of
        // two blanks skips this block without a warning, since its trimmed text is empty, and is
        // replaced by the next test.
        ok = false;
    }
    if (!ok || held.trimmed().isEmpty())
    {
        // The member may still be there as a refused folder, a blank text or a value of another
        // type, so it is removed before the default is added.
        page.removeMember(staging);
        page.amm(staging, safepath::defaultStagingFolder());
    }
    // Set on each registration, so the page reports the version of the running build rather than
    // one kept from an earlier record.
    page.amm(QStringLiteral("ServiceVersion"), QStringLiteral(WYN_VERSION_FOUR_PART));
    return putCVNToolsNS(page, etag);
}

RetCode CZRVAdapter::putCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString& etag)
{
    if (!page.isValid())
    {
        WYN_INFO(QStringLiteral("Failed to put into wyn settings name space"));
        return RC_FAILURE;
    }
    return putPatch(&page, SettingsPage, REST_PUT, etag, QString());
}

RetCode CZRVAdapter::initCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString& etag)
{
    return putCVNToolsSettingsNS(page, etag);
}

RetCode CZRVAdapter::putCVNToolsTasksettingsNS(CTaskSettingsNS& page, QString& etag)
{
    return putPatch(&page, TaskSettingsPage, REST_PUT, etag, QString());
}

RetCode CZRVAdapter::putTaskSettingsNS(CTaskSettingsNS& page, QString& etag)
{
    return putCVNToolsTasksettingsNS(page, etag);
}

// Resolves a name against the program's folder instead of the working directory and folds out "."
// and "..": with m_appdirpath "/opt/agent", "../x.json" becomes "/opt/x.json". An absolute name is
// not joined to the folder.
QString CZRVAdapter::programFile(const QString& relativeName) const
{
    return QDir::cleanPath(QDir(m_appdirpath).absoluteFilePath(relativeName));
}

// Fills page from the JSON file beside the program, then PUTs it. The etag of that write is
// dropped, so a caller that needs it must read the page again.
RetCode CZRVAdapter::initCVNToolsTasksettingsNS(CTaskSettingsNS& page)
{
    const QString path = programFile(CVNWYN_TASKSETTINGS_JSON);
    // A nonzero return means that the file could not be loaded; nothing is sent then.
    if (getHIntentFromJSONFile(path, page))
    {
        WYN_INFO(QStringLiteral("Failed to read initial values from %1").arg(path));
        return RC_FAILURE;
    }
    QString etag;
    return putCVNToolsTasksettingsNS(page, etag);
}

RetCode CZRVAdapter::putCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page, QString& etag)
{
    return putPatch(&page, InventoryPage, REST_PUT, etag, QString());
}

RetCode CZRVAdapter::initCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page, QString& etag)
{
    return putCVNToolsSystemInventoryNS(page, etag);
}

RetCode CZRVAdapter::patchPNVTaskSettingsNS(CPNVTaskSettingsNS& page, QString& etag)
{
    return putPatch(&page, ManagerPage, REST_PATCH, etag, ManagerTaskSettingsPage);
}

// Shared core of the single-member patches. Copying one member into an otherwise empty object
// keeps the rest of the caller's page out of the request, so members changed on the controller
// meanwhile are not overwritten. type must fit the member, as it steers the copy; if the copy
// fails, nothing is sent.
RetCode CZRVAdapter::patchMember(CHIntent& page, const QString& pageName, const QString& subPageName,
                                 const QString& member, MemberType type, QString& etag)
{
    CHIntent one;
    if (!copySingleMemberFromHIntent(page, one, member, type))
        return RC_FAILURE;
    return putPatch(&one, pageName, REST_PATCH, etag, subPageName);
}

RetCode CZRVAdapter::patchAgentPageIfMatch(const QString& ns, CHIntent& members, const QString& ifMatch,
                                           QString& etag)
{
    // Any ns other than the settings name, in whatever case, falls through to the main page, so
    // callers must not pass the name of a third page.
    const QString pageName =
        ns.compare(CVNTOOLS_SETTINGS_NS, Qt::CaseInsensitive) == 0 ? SettingsPage : QString();
    // The condition travels in a field rather than as an argument, so it must be set just before
    // the write and cleared right after it. An early return added between the two would leave it
    // in place for later requests.
    m_ifMatch = ifMatch;
    const RetCode result = putPatch(&members, pageName, REST_PATCH, etag, QString());
    m_ifMatch.clear();
    return result;
}

RetCode CZRVAdapter::patchCVNToolsNS(CCVNToolsNS& page, QString member, MemberType type, QString& etag)
{
    return patchMember(page, QString(), QString(), member, type, etag);
}

RetCode CZRVAdapter::patchCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString member, MemberType type,
                                             QString& etag)
{
    return patchMember(page, SettingsPage, QString(), member, type, etag);
}

RetCode CZRVAdapter::patchTaskSettingsNS(CTaskSettingsNS& page, QString member, MemberType type,
                                         QString& etag)
{
    return patchMember(page, TaskSettingsPage, QString(), member, type, etag);
}

RetCode CZRVAdapter::patchOperatingSystemSettingsNS(COperatingSystemSettingsNS& page, QString member,
                                                    MemberType type, QString& etag)
{
    return patchMember(page, ManagerPage, ManagerBaselinePage, member, type, etag);
}

// Reads into fresh and assigns page only after validation, so a page that fails the check does not
// replace the caller's values. Codes 0, 19 and 71 keep their meaning for the caller; any other
// code becomes RC_FAILURE. get receives a pointer to the caller's page only when replacesPage is
// set.
RetCode CZRVAdapter::validatedRead(CHIntent& page, CHIntent& fresh, const QString& pageName,
                                   const QString& message, QString& etag, bool replacesPage)
{
    // A missing page means the agent is not registered: its 404 is the answer.
    RetCode result =
        get(pageName, fresh, etag, QString(), FinalAnswer::NotFound, replacesPage ? &page : nullptr);
    if (result == 0)
    {
        // The concrete type of fresh picks the check. A type without a branch here leaves valid
        // false and the read fails, so a new kind of page needs its own branch.
        bool valid = false;
        // One member another client set outside its rule must not cost the whole page.
        if (auto* main = dynamic_cast<CCVNToolsNS*>(&fresh))
        {
            // Must run before isValid, which then judges the page with the bad members already
            // replaced.
            main->keepLocalValuesOfInvalidMembers();
            valid = main->isValid();
        }
        else if (auto* settings = dynamic_cast<CCVNToolsSettingsNS*>(&fresh))
        {
            settings->keepLocalValuesOfInvalidMembers();
            valid = settings->isValid();
        }
        else if (auto* tasks = dynamic_cast<CTaskSettingsNS*>(&fresh))
            valid = tasks->isValid();
        if (valid)
        {
            page = fresh;
            return RC_SUCCESS;
        }
        // The request went through but the content did not pass, so 0 must not reach the caller.
        result = RC_FAILURE;
    }
    // A missing page (71) goes back untouched on every page, so that the
    // caller registers the namespaces again.
    else if (result != 19 && result != 71)
    {
        // For example, 5 becomes RC_FAILURE here, while 19 and 71 skip this branch and are
        // returned as they came.
        result = RC_FAILURE;
    }
    WYN_INFO(message);
    return result;
}

RetCode CZRVAdapter::getCVNToolsNS(CCVNToolsNS& page, QString& etag, bool replacesPage)
{
    // fresh has to be of the concrete page type, because validatedRead chooses its check by
    // dynamic_cast.
    CCVNToolsNS fresh;
    return validatedRead(page, fresh, QString(), QStringLiteral("Failed to get data from wyn name space"),
                         etag, replacesPage);
}

RetCode CZRVAdapter::getCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString& etag, bool replacesPage)
{
    CCVNToolsSettingsNS fresh;
    return validatedRead(page, fresh, SettingsPage,
                         QStringLiteral("Failed to get data from wyn settings name space"), etag,
                         replacesPage);
}

RetCode CZRVAdapter::getTaskSettingsNS(CTaskSettingsNS& page, QString& etag)
{
    CTaskSettingsNS fresh;
    return validatedRead(page, fresh, TaskSettingsPage,
                         QStringLiteral("Failed to get data from wyn tasksettings name space"), etag);
}

// Reads straight into the caller's page and returns get's code as it is, without the validation or
// the code folding of validatedRead.
RetCode CZRVAdapter::getCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page, QString& etag)
{
    WYN_INFO(QStringLiteral("Reading from SystemInventory ZRV"));
    return get(InventoryPage, page, etag, QString(), FinalAnswer::NotFound);
}

RetCode CZRVAdapter::getOperatingSystemSettingsNS(COperatingSystemSettingsNS& page, QString& etag)
{
    // Absent on every controller without an infrastructure manager.
    return get(ManagerPage, page, etag, ManagerBaselinePage, FinalAnswer::NotFound);
}

RetCode CZRVAdapter::getPNVTaskSettingsNS(CPNVTaskSettingsNS& page, QString& etag)
{
    return get(ManagerPage, page, etag, ManagerTaskSettingsPage);
}

// Success does not prove that page was filled: on a controller that is not Kyv10 the call returns
// RC_SUCCESS and leaves page as it was.
RetCode CZRVAdapter::getNIMOTaskQueueNS(CNIMOTaskQueueNS& page, QString& etag)
{
    if (!m_iskyv10)
    {
        WYN_INFO(QStringLiteral("Skip reading Nimo Task Queue as system is not a Kyv10 system"));
        return RC_SUCCESS;
    }
    CNIMOTaskQueueNS fresh;
    const RetCode result = get(TaskQueuePage, fresh, etag, QString());
    if (result != 0)
    {
        WYN_INFO(QStringLiteral("Failed to get data from nimo task queue name space"));
        return result;
    }
    // Assigns only the CHIntent part, the members that were read; anything the derived class adds
    // to page stays as it was. A failed read returns earlier and leaves page alone.
    static_cast<CHIntent&>(page) = fresh;
    return RC_SUCCESS;
}

bool CZRVAdapter::doesCVNWYNNameSpaceExists(QString& etag)
{
    int result = 0;
    return doesCVNWYNNameSpaceExists(etag, result);
}

// False stands for any nonzero code, not just for a missing page. Callers that must tell "not
// registered" from a failed request need this overload and its result. The page content goes into
// scratch and is dropped; etag is passed on to the read.
bool CZRVAdapter::doesCVNWYNNameSpaceExists(QString& etag, int& result)
{
    CCVNToolsNS scratch;
    result = get(QString(), scratch, etag, QString(), FinalAnswer::NotFound);
    return result == 0;
}

// Matches the ends of the resource links against the two known pages. The outputs are written only
// on a match, and RC_SUCCESS is also returned when one or both links were not found, so callers
// must check the strings. A failed provider read ends the search with its code, though outputs set
// by earlier providers remain.
RetCode CZRVAdapter::getZRVLinksForCVNToolsAndOSSettings(QString& providerUri, QString& agentPageUri,
                                                         QString& providerType, QString& managerPageUri)
{
    // The controller's generation decides the link endings, the shape of the collection and the
    // name of the type member, so all three must follow this one flag.
    const bool redfish = m_iskyv10;
    const QString agentEnd = redfish ? CVNTOOLS_URI_END_REDFISH : CVNTOOLS_URI_END_LEGACY;
    const QString managerEnd = redfish ? OS_SETTINGS_URI_END_REDFISH : OS_SETTINGS_URI_END_LEGACY;
    QString etag;
    QSharedPointer<CHIntent> collection;
    RetCode result = funcZRVGet(m_provideruri, collection, etag, false);
    if (result != 0)
        return result;
    bool ok = false;
    const QStringList memberUris = providerMemberUris(collection, redfish, ok);
    if (!ok)
        return RC_SUCCESS;
    // The agent's provider file marks its page the way the controller's
    // generation names the type: "@odata.type" on Kyv10 and later.
    const QString typeName = redfish ? QStringLiteral("@odata.type") : QStringLiteral("Type");
    bool agentFound = false;
    bool managerFound = false;
    for (const QString& uri : memberUris)
    {
        QSharedPointer<CHIntent> provider;
        result = funcZRVGet(uri, provider, etag, false);
        if (result != 0)
            return result;
        if (!provider)
            continue;
        const QList<QSharedPointer<CHIntent>> resources = provider->ghl(QStringLiteral("Resources"), ok);
        for (const QSharedPointer<CHIntent>& resource : resources)
        {
            if (resource.isNull())
                continue;
            const QString href = resource->gs(QStringLiteral("href"), ok);
            if (!ok)
                continue;
            if (href.endsWith(agentEnd, Qt::CaseInsensitive))
            {
                const QString type = resource->gs(typeName, ok);
                // The three agent outputs are set together, so a link without a readable type
                // changes none of them.
                if (ok)
                {
                    providerType = type;
                    agentPageUri = href;
                    providerUri = uri;
                    agentFound = true;
                }
                // Leaves this provider whether or not the type was readable; a provider thus
                // yields at most one of the two links.
                break;
            }
            if (href.endsWith(managerEnd, Qt::CaseInsensitive))
            {
                managerPageUri = href;
                managerFound = true;
                break;
            }
        }
        // Stops early only when both are known. With just one found, the remaining providers are
        // still read, and a later match for the same page replaces the earlier one.
        if (agentFound && managerFound)
            return RC_SUCCESS;
    }
    return RC_SUCCESS;
}
