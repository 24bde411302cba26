// CZRVInterface: the page cache, typed member access and the task settings
// copies. The update mode, schedule, manager exchanges and blob upload live in
// the zrvinterface_*.cpp files beside this one.

#include "zrvinterface.h"

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "zrvadapter.h"
#include "zrvinterface_p.h"

#include <QDateTime>
#include <QMetaType>

#include <cmath>
#include <stdexcept>

#undef WYN_LOG_SOURCE
// The log source has to be undefined first, because redefining a macro with a different body is
// not allowed.
#define WYN_LOG_SOURCE "zrvinterface.cpp"

using namespace zrvinterface;

namespace
{

// Copies a cached page into the caller's object, which keeps its own name.
void copyPageInto(CHIntent& target, const CHIntent& source)
{
    // The name is saved before the assignment so that it can be put back whatever name the source
    // brings along. Every whole-page getter and setter below relies on this to move contents
    // between a cached page and a caller's page.
    const QString name = target.getName();
    target = source;
    target.setName(name);
}

// True when the member exists with the setter's own type and already holds
// the value; only then may a write be skipped. An absent member must be
// written even when the value equals what a missing member reads as, or a
// later checked read of it would fail.
bool holdsSame(const CHIntent& page, const QString& member, bool value)
{
    // The order in the return matters: the type test guards the read, and ok is looked at last
    // because gb sets it while the expression is evaluated from left to right.
    bool ok = false;
    return page.type(member) == QMetaType::Bool && page.gb(member, ok) == value && ok;
}
// Integers are kept in a page as LongLong, so the int is widened before comparing. A stored
// LongLong 5 equals 5 and the write is skipped; a stored Double 5.0 does not, and the write goes
// out with the right type.
bool holdsSame(const CHIntent& page, const QString& member, int value)
{
    bool ok = false;
    return page.type(member) == QMetaType::LongLong && page.gll(member, ok) == qlonglong(value) && ok;
}
// The comparison is exact, without a tolerance: 0.1 + 0.2 over a stored 0.3 counts as a change.
// NaN on either side counts as different too, so such a value is sent.
bool holdsSame(const CHIntent& page, const QString& member, double value)
{
    bool ok = false;
    const double current = page.gd(member, ok);
    return page.type(member) == QMetaType::Double && ok && !std::isnan(value) && !std::isnan(current) &&
           current == value;
}
// QString comparison is case sensitive, and a null string equals an empty one, so setting a null
// string over a stored empty string sends nothing.
bool holdsSame(const CHIntent& page, const QString& member, const QString& value)
{
    bool ok = false;
    return page.type(member) == QMetaType::QString && page.gs(member, ok) == value && ok;
}
// Objects and lists end up here and count as changed. writeMember needs this overload to compile
// for those types even though their setters switch the comparison off. The plain overloads above
// win for an exact bool, int, double or QString.
template <typename T> bool holdsSame(const CHIntent&, const QString&, const T&)
{
    return false;
}

// Add or replace: the object model refuses to put a value over a member of
// another kind (an empty list, for one, reads back as a text list).
template <typename T> bool addOrReplace(CHIntent& page, const QString& member, const T& value)
{
    if (page.amm(member, value))
        return true;
    // The old member is gone from here on, even if the second attempt fails too. The caller must
    // therefore hold a copy of the page to put back, as writeMember does.
    page.removeMember(member);
    return page.amm(member, value);
}

// Gate for the scalar getters: it returns the page only when the member is there with exactly the
// expected type, and otherwise throws std::runtime_error. There is no conversion, so a member
// stored as LongLong 3 and asked for through getNumber throws.
const CHIntent* checkedMember(const CHIntent* page, const QString& member, int expectedType)
{
    // Stands in for a null page, so that a name without a cached page takes the same "missing"
    // path instead of being dereferenced.
    static const CHIntent empty;
    const CHIntent* object = page ? page : &empty;
    if (!object->hasMember(member))
        throw std::runtime_error(
            QStringLiteral("Field %1 is missing while reading from Nimo").arg(member).toStdString());
    if (object->type(member) != expectedType)
        throw std::runtime_error(
            QStringLiteral("Type mismatch when reading field %1 from Nimo").arg(member).toStdString());
    return object;
}

// Being noreturn, it lets the getters go on to their return statement knowing that the value was
// read.
[[noreturn]] void unreadable(const QString& member, const QString& page)
{
    throw std::runtime_error(
        QStringLiteral("Unable to read %1 from %2 name space").arg(member, page).toStdString());
}

// The new shared pointer owns the clone, so a caller can change what it gets without touching the
// cached page. A null entry stays null.
QSharedPointer<CHIntent> deepCopy(const QSharedPointer<CHIntent>& object)
{
    return object ? QSharedPointer<CHIntent>(object->clone()) : QSharedPointer<CHIntent>();
}

} // namespace

// Delegates so that the starting state is set in one place; only the wait between time retries has
// a default here.
CZRVInterface::CZRVInterface(CZRVAdapter& adapter, bool offlineEnvironment)
    : CZRVInterface(adapter, offlineEnvironment, NIMO_TIME_RETRY_WAIT_MS)
{
}

// The adapter is kept by address and must outlive this object. With the load flags false, the
// first use of a page that has such a flag goes to the adapter.
CZRVInterface::CZRVInterface(CZRVAdapter& adapter, bool offlineEnvironment, int nimoTimeRetryWaitMs)
    : m_offlineEnvironment(offlineEnvironment), m_appDirPath(adapter.m_appdirpath),
      m_settingsJsonFile(adapter.m_settingsjsonfile), m_adapter(&adapter), m_taskQueueCount(0),
      m_agentLoaded(false), m_settingsLoaded(false), m_inventoryLoaded(false), m_managerRead(false),
      m_managerExists(false), m_managerTaskSettingsLoaded(false), m_taskSettingsLoaded(false),
      m_scheduleState(SCHEDULE_IDLE), m_updateMode(RC_MODE_NORMAL), m_nimoTimeRetryWaitMs(nimoTimeRetryWaitMs)
{
}

CZRVInterface::~CZRVInterface() = default;

// ---------------------------------------------------------------- page cache

CHIntent* CZRVInterface::cachedPage(const QString& page)
{
    // This is a lookup only and reads nothing from the controller, so callers that need current
    // contents run initialize first. The pointer leads into this object, and a later load changes
    // what it shows.
    if (page == CVNTOOLS_NS)
        return &m_agentPage;
    if (page == CVNTOOLS_SETTINGS_NS)
        return &m_settingsPage;
    if (page == CVNTOOLS_SYSTEM_INVENTORY_NS)
        return &m_inventoryPage;
    if (page == OS_SETTINGS_NS)
        return &m_managerPage;
    if (page == OS_PNVTASKSETTINGS_NS)
        return &m_managerTaskSettings;
    if (page == CVNTOOLS_TASKSETTINGS_NS)
        return &m_taskSettings;
    if (page == NIMO_TASK_QUEUE)
        return &m_taskQueue;
    // An unknown name gives null, which each caller has to handle: checkedMember throws, the
    // object and list getters return empty results, and writeMember stops.
    return nullptr;
}

// Only success touches the flag. After a failed forced reload a page loaded earlier still counts
// as loaded, unless loadProviderPage has cleared the flag beforehand.
RetCode CZRVInterface::finishLoad(RetCode result, bool& loaded, bool providerPage)
{
    if (result == 0)
    {
        loaded = true;
        return RC_SUCCESS;
    }
    // 71 goes back untouched: the facade registers the namespaces again.
    if (providerPage && result != 71)
        m_adapter->NimoversionAndKQZcheckMessaging();
    return result;
}

RetCode CZRVInterface::loadProviderPage(const QString& page, QString& etag)
{
    // A page without contents yet (19) is created at once from the cached object.
    RetCode result = RC_SUCCESS;
    // The reply replaces the cached page, which goes once the reply has come:
    // a large page is not held twice. A reply that then fails leaves the
    // page unloaded, to be read again when next asked for.
    if (page == CVNTOOLS_NS)
    {
        result = m_adapter->getCVNToolsNS(m_agentPage, etag, true);
        if (result == 19)
            result = m_adapter->initCVNToolsNS(m_agentPage, etag);
        // An empty member list shows that the old contents went before the read failed. The flag
        // must be cleared here because finishLoad leaves it alone on failure; otherwise the next
        // unforced read would take the empty page for a loaded one and throw for a missing member.
        if (result != 0 && m_agentPage.getMemberList().isEmpty())
            m_agentLoaded = false;
        return finishLoad(result, m_agentLoaded, true);
    }
    if (page == CVNTOOLS_SETTINGS_NS)
    {
        result = m_adapter->getCVNToolsSettingsNS(m_settingsPage, etag, true);
        if (result == 19)
            result = m_adapter->initCVNToolsSettingsNS(m_settingsPage, etag);
        // Same rule as for the main page: a failed read that left the old members in place keeps
        // them usable, one that emptied the page makes the next access read again.
        if (result != 0 && m_settingsPage.getMemberList().isEmpty())
            m_settingsLoaded = false;
        return finishLoad(result, m_settingsLoaded, true);
    }
    // initialize passes only three names to this method, so what is left is the inventory page.
    result = m_adapter->getCVNToolsSystemInventoryNS(m_inventoryPage, etag);
    if (result == 19)
        result = m_adapter->initCVNToolsSystemInventoryNS(m_inventoryPage, etag);
    return finishLoad(result, m_inventoryLoaded, true);
}

// Loads a page unless it is already cached and force is false. On a cache hit etag stays as the
// caller passed it, so a caller that needs the page's current ETag has to force the read.
RetCode CZRVInterface::initialize(QString page, QString& etag, bool force)
{
    if (page == CVNTOOLS_NS)
        return (!force && m_agentLoaded) ? RC_SUCCESS : loadProviderPage(page, etag);
    if (page == CVNTOOLS_SETTINGS_NS)
        return (!force && m_settingsLoaded) ? RC_SUCCESS : loadProviderPage(page, etag);
    if (page == CVNTOOLS_SYSTEM_INVENTORY_NS)
        return (!force && m_inventoryLoaded) ? RC_SUCCESS : loadProviderPage(page, etag);
    if (page == CVNTOOLS_TASKSETTINGS_NS)
    {
        if (!force && m_taskSettingsLoaded)
            return RC_SUCCESS;
        // The manager's tasks are copied over the agent's task settings before those are read, so
        // the page read next reflects that copy. The result is not looked at: the read goes ahead
        // even when the copy failed.
        syncTaskSettingsFromPNV();
        return finishLoad(m_adapter->getTaskSettingsNS(m_taskSettings, etag), m_taskSettingsLoaded, true);
    }
    if (page == OS_SETTINGS_NS)
    {
        // A failed read is not retried until the page is forgotten or forced.
        if (!force && m_managerRead)
            return RC_SUCCESS;
        const RetCode result = m_adapter->getOperatingSystemSettingsNS(m_managerPage, etag);
        m_managerRead = true;
        // Two flags, because a failure has two meanings: not found sets only the absent flag,
        // which the sync reports as normal, while another failure leaves both false and is logged
        // there as an error.
        m_managerExists = result == 0;
        m_managerAbsent = result == RC_REST_NOT_FOUND;
        return result;
    }
    if (page == OS_PNVTASKSETTINGS_NS)
    {
        if (!force && m_managerTaskSettingsLoaded)
            return RC_SUCCESS;
        // Passing false keeps a failure of this page from starting the version check messages that
        // the agent's own pages trigger.
        return finishLoad(m_adapter->getPNVTaskSettingsNS(m_managerTaskSettings, etag),
                          m_managerTaskSettingsLoaded, false);
    }
    if (page == NIMO_TASK_QUEUE)
    {
        // On an older controller the queue is not read, yet the call succeeds; the cached queue
        // and etag stay as they are.
        if (!m_adapter->isKyv10OrHigher())
            return RC_SUCCESS;
        // There is no loaded flag for the queue, so each call reads it afresh, whatever force
        // says.
        return m_adapter->getNIMOTaskQueueNS(m_taskQueue, etag);
    }
    // An unknown name is not an error here; it shows up afterwards, when cachedPage finds nothing
    // for it.
    return RC_SUCCESS;
}

// Forgets that a page was loaded, so the next initialize reads it again; the cached contents stay
// in place until then. Returns 1 for the four names handled and 0 for others, such as the task
// settings pages, which are left alone.
int CZRVInterface::unInitialize(QString page)
{
    if (page == CVNTOOLS_NS)
        m_agentLoaded = false;
    else if (page == CVNTOOLS_SETTINGS_NS)
        m_settingsLoaded = false;
    else if (page == CVNTOOLS_SYSTEM_INVENTORY_NS)
        m_inventoryLoaded = false;
    else if (page == OS_SETTINGS_NS)
        m_managerRead = m_managerExists = m_managerAbsent = false;
    else
        return 0;
    return 1;
}

CHIntent CZRVInterface::selectNSObject(QString page)
{
    // Gives a copy of whatever is cached at the moment, without loading it first; an unknown name
    // gives an empty object.
    const CHIntent* cached = cachedPage(page);
    return cached ? CHIntent(*cached) : CHIntent();
}

bool CZRVInterface::checkOSSettingsExists()
{
    QString own;
    // The result can be ignored because initialize records the outcome in m_managerExists. A
    // failed read keeps answering false until the page is forgotten or read with force.
    initialize(OS_SETTINGS_NS, own, false);
    return m_managerExists;
}

// ---------------------------------------------------------------- typed reads

int CZRVInterface::getInteger(QString page, QString member, QString& etag)
{
    // Failure has two forms in the scalar getters: a page that cannot be loaded gives the type's
    // empty value, here 0, which looks like a stored 0, while a loaded page lacking the member
    // throws. Callers have to be ready for the exception.
    if (initialize(page, etag, false) != 0)
        return 0;
    const CHIntent* object = checkedMember(cachedPage(page), member, QMetaType::LongLong);
    bool ok = false;
    const int value = object->gi(member, ok);
    if (!ok)
        unreadable(member, page);
    return value;
}

QString CZRVInterface::getString(QString page, QString member, QString& etag)
{
    // A null string comes back when the load failed, whereas a member that is present but empty
    // gives an empty string; isNull tells them apart only if the stored value is not null itself.
    if (initialize(page, etag, false) != 0)
        return QString();
    const CHIntent* object = checkedMember(cachedPage(page), member, QMetaType::QString);
    bool ok = false;
    const QString value = object->gs(member, ok);
    if (!ok)
        unreadable(member, page);
    return value;
}

double CZRVInterface::getNumber(QString page, QString member, QString& etag)
{
    if (initialize(page, etag, false) != 0)
        return 0.0;
    // Only a member stored as Double passes, so a whole number held as LongLong is refused here
    // and has to be read through getInteger.
    const CHIntent* object = checkedMember(cachedPage(page), member, QMetaType::Double);
    bool ok = false;
    const double value = object->gd(member, ok);
    if (!ok)
        unreadable(member, page);
    return value;
}

bool CZRVInterface::getBool(QString page, QString member, QString& etag)
{
    // False can mean either a stored false or a page that could not be loaded.
    if (initialize(page, etag, false) != 0)
        return false;
    const CHIntent* object = checkedMember(cachedPage(page), member, QMetaType::Bool);
    bool ok = false;
    const bool value = object->gb(member, ok);
    if (!ok)
        unreadable(member, page);
    return value;
}

QSharedPointer<CHIntent> CZRVInterface::getHIntent(QString page, QString member, QString& etag)
{
    const CHIntent* object = nullptr;
    // The assignment sits in the condition so that the cache is looked up only after a successful
    // load. Unlike the scalar getters this one does not throw: a failed load, an unknown page and
    // an unreadable member all give a null pointer.
    if (initialize(page, etag, false) != 0 || !(object = cachedPage(page)))
        return QSharedPointer<CHIntent>();
    bool ok = false;
    const QSharedPointer<CHIntent> child = object->gh(member, ok);
    return ok ? deepCopy(child) : QSharedPointer<CHIntent>();
}

QList<QSharedPointer<CHIntent>> CZRVInterface::getHIntentList(QString page, QString member, QString& etag)
{
    QList<QSharedPointer<CHIntent>> copies;
    const CHIntent* object = nullptr;
    if (initialize(page, etag, false) != 0 || !(object = cachedPage(page)))
        return copies;
    bool ok = false;
    const QList<QSharedPointer<CHIntent>> children = object->ghl(member, ok);
    if (!ok)
        return copies;
    // Each entry is cloned, null ones staying null, so the copies keep the number and order of the
    // cached list.
    for (const QSharedPointer<CHIntent>& child : children)
        copies.append(deepCopy(child));
    return copies;
}

QStringList CZRVInterface::getStringList(QString page, QString member, QString& etag)
{
    const CHIntent* object = nullptr;
    if (initialize(page, etag, false) != 0 || !(object = cachedPage(page)))
        return QStringList();
    bool ok = false;
    const QStringList value = object->gsl(member, ok);
    return ok ? value : QStringList();
}

// ---------------------------------------------------------------- typed writes

RetCode CZRVInterface::writeThrough(const QString& page, const QString& member, int memberType, QString& etag)
{
    // The member type travels as a plain int through writeMember and becomes the enum again only
    // here, where the adapter needs it.
    const MemberType type = MemberType(memberType);
    if (page == CVNTOOLS_NS)
        return m_adapter->patchCVNToolsNS(m_agentPage, member, type, etag);
    if (page == CVNTOOLS_SETTINGS_NS)
        return m_adapter->patchCVNToolsSettingsNS(m_settingsPage, member, type, etag);
    if (page == OS_SETTINGS_NS)
        return m_adapter->patchOperatingSystemSettingsNS(m_managerPage, member, type, etag);
    if (page == CVNTOOLS_TASKSETTINGS_NS)
        return m_adapter->patchTaskSettingsNS(m_taskSettings, member, type, etag);
    // The inventory is sent as a whole page even when a single member changed, so member and type
    // play no part.
    if (page == CVNTOOLS_SYSTEM_INVENTORY_NS)
        return m_adapter->putCVNToolsSystemInventoryNS(m_inventoryPage, etag);
    // Only the manager's task settings get this far, since writeMember returns early for the task
    // queue and for unknown names. They too are sent without naming a member.
    return m_adapter->patchPNVTaskSettingsNS(m_managerTaskSettings, etag);
}

template <typename T>
RetCode CZRVInterface::writeMember(const QString& page, const QString& member, const T& value, int memberType,
                                   bool compare, QString& etag)
{
    // The page must be loaded before anything is changed, both for the comparison and because the
    // cached page is what the adapter is given to send. A failed load ends the write with its
    // code, so 71 reaches the facade.
    const RetCode loaded = initialize(page, etag, false);
    if (loaded != 0)
        return loaded;
    // The task queue has a cache but no write path; treating it like an unknown page ends the call
    // here with nothing sent.
    CHIntent* cached = page == NIMO_TASK_QUEUE ? nullptr : cachedPage(page);
    if (!cached)
        return loaded;
    // A skipped write makes no request of its own. With 5 cached as LongLong, setting 5 returns
    // here; setting 7 goes on.
    if (compare && holdsSame(*cached, member, value))
        return RC_SUCCESS;
    // A failed write puts the old page back, so that a repeat (after the
    // namespaces were registered again) really sends the value.
    const CHIntent before(*cached);
    // addOrReplace may already have taken the old member out when it fails, so the whole page is
    // restored, not just the value.
    if (!addOrReplace(*cached, member, value))
    {
        copyPageInto(*cached, before);
        return RC_FAILURE;
    }
    const RetCode result = writeThrough(page, member, memberType, etag);
    // With 5 cached and 7 being set, a reply of 71 brings the cache back to 5. The repeat then
    // compares 7 with 5 and sends it; had 7 stayed, the repeat would be skipped and reported as a
    // success.
    if (result != 0)
        copyPageInto(*cached, before);
    return result;
}

RetCode CZRVInterface::setString(QString page, QString member, QString value, QString& etag)
{
    return writeMember(page, member, value, MT_STRING, true, etag);
}

RetCode CZRVInterface::setInteger(QString page, QString member, int value, QString& etag)
{
    return writeMember(page, member, value, MT_INT, true, etag);
}

RetCode CZRVInterface::setNumber(QString page, QString member, double value, QString& etag)
{
    return writeMember(page, member, value, MT_DOUBLE, true, etag);
}

RetCode CZRVInterface::setBool(QString page, QString member, bool value, QString& etag)
{
    return writeMember(page, member, value, MT_BOOL, true, etag);
}

RetCode CZRVInterface::setHIntent(QString page, QString member, QSharedPointer<CHIntent> value, QString& etag)
{
    // A null object is refused before the page is loaded, so the cache and the controller stay
    // untouched.
    if (!value)
        return RC_FAILURE;
    return writeMember(page, member, value, MT_HINTENT, false, etag);
}

RetCode CZRVInterface::setHIntentList(QString page, QString member, QList<QSharedPointer<CHIntent>> value,
                                      QString& etag)
{
    // An empty list is accepted. Objects set over an earlier empty list may be refused at first
    // because of the differing kind, and then go in through the remove and add of addOrReplace.
    return writeMember(page, member, value, MT_HINTENTLIST, false, etag);
}

// ---------------------------------------------------------------- whole pages

RetCode CZRVInterface::getCVNToolsNS(CCVNToolsNS& page, QString& etag, bool force)
{
    const RetCode result = initialize(CVNTOOLS_NS, etag, force);
    // The cached contents are copied even when the load failed, so the caller must check the
    // result before trusting the page, as pullAgentPage does together with isValid.
    copyPageInto(page, m_agentPage);
    return result;
}

RetCode CZRVInterface::getCVNToolsSettingsNS(CCVNToolsSettingsNS& page, QString& etag, bool force)
{
    const RetCode result = initialize(CVNTOOLS_SETTINGS_NS, etag, force);
    copyPageInto(page, m_settingsPage);
    return result;
}

RetCode CZRVInterface::getOperatingSystemSettingsNS(COperatingSystemSettingsNS& page, QString& etag,
                                                    bool force)
{
    const RetCode result = initialize(OS_SETTINGS_NS, etag, force);
    // The copy is made whether or not the read worked. The pull to the local records forces the
    // read and goes by whether an ETag came back.
    copyPageInto(page, m_managerPage);
    return result;
}

RetCode CZRVInterface::getPNVTaskSettingsNS(CPNVTaskSettingsNS& page, QString& etag)
{
    const RetCode result = initialize(OS_PNVTASKSETTINGS_NS, etag, false);
    copyPageInto(page, m_managerTaskSettings);
    return result;
}

RetCode CZRVInterface::getTaskSettingsNS(CTaskSettingsNS& page, QString& etag)
{
    const RetCode result = initialize(CVNTOOLS_TASKSETTINGS_NS, etag, false);
    copyPageInto(page, m_taskSettings);
    return result;
}

RetCode CZRVInterface::getCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS& page, QString& etag,
                                                    bool force)
{
    // A read that failed is a failure even when an older copy is cached; 71
    // goes back as it is, for the namespaces to be registered again.
    const RetCode result = initialize(CVNTOOLS_SYSTEM_INVENTORY_NS, etag, force);
    if (result == 71)
        return result;
    // Apart from 71, failures are folded into RC_FAILURE and the caller's page is left as it was,
    // in contrast to the other whole-page getters.
    if (result != 0 || !m_inventoryLoaded)
        return RC_FAILURE;
    copyPageInto(page, m_inventoryPage);
    WYN_INFO(QStringLiteral("Reading from the System Inventory ZRV"));
    // The logger is a global pointer that may be null, so it is tested before use.
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToKBX();
    return RC_SUCCESS;
}

RetCode CZRVInterface::setCVNToolsNS(CCVNToolsNS page, QString& etag)
{
    // The given page replaces the cached one completely: a member missing from it is gone from the
    // cache as well. Nothing is compared, so an unchanged page is sent too.
    copyPageInto(m_agentPage, page);
    return m_adapter->putCVNToolsNS(m_agentPage, etag);
}

RetCode CZRVInterface::setCVNToolsSettingsNS(CCVNToolsSettingsNS page, QString& etag)
{
    copyPageInto(m_settingsPage, page);
    return m_adapter->putCVNToolsSettingsNS(m_settingsPage, etag);
}

RetCode CZRVInterface::setCVNToolsSystemInventoryNS(CCVNToolsSystemInventoryNS page, QString& etag)
{
    copyPageInto(m_inventoryPage, page);
    return m_adapter->putCVNToolsSystemInventoryNS(m_inventoryPage, etag);
}

RetCode CZRVInterface::setTaskSettingsNS(CTaskSettingsNS page, QString& etag)
{
    copyPageInto(m_taskSettings, page);
    return m_adapter->putTaskSettingsNS(m_taskSettings, etag);
}

RetCode CZRVInterface::setPNVTaskSettingsNS(CPNVTaskSettingsNS page, QString& etag)
{
    copyPageInto(m_managerTaskSettings, page);
    // Uses the same adapter call as a single member write to this page, so both ways send the
    // manager's task settings as a whole.
    return m_adapter->patchPNVTaskSettingsNS(m_managerTaskSettings, etag);
}

RetCode CZRVInterface::clearCVNToolsSystemInventoryNS()
{
    // A newly constructed inventory page takes the place of the cached one and is sent, so what
    // remains is what its constructor sets up.
    copyPageInto(m_inventoryPage, CCVNToolsSystemInventoryNS());
    QString own;
    return m_adapter->putCVNToolsSystemInventoryNS(m_inventoryPage, own);
}

// ---------------------------------------------------------------- further page operations

RetCode CZRVInterface::getOperationMode(QString& mode)
{
    QString own;
    const RetCode result = initialize(CVNTOOLS_SETTINGS_NS, own, false);
    bool ok = false;
    const QString member = QStringLiteral("OperationMode");
    // The type is tested first, so a missing or differently typed member leaves ok false and gives
    // an empty mode instead of an exception. The return value speaks only of the load: success can
    // come with an empty mode.
    mode = m_settingsPage.type(member) == QMetaType::QString ? m_settingsPage.gs(member, ok) : QString();
    if (!ok)
    {
        WYN_INFO(QStringLiteral("operationMode is empty"));
        mode = QString();
    }
    return result;
}

RetCode CZRVInterface::getCVNWYNProviderType(QString& type, QString& etag)
{
    const RetCode result = initialize(CVNTOOLS_NS, etag, false);
    // The provider type sits under a different member name depending on the controller's
    // generation, so the name is chosen before the read.
    const QString member =
        m_adapter->isKyv10OrHigher() ? QStringLiteral("@odata.type") : QStringLiteral("Type");
    bool ok = false;
    type = m_agentPage.type(member) == QMetaType::QString ? m_agentPage.gs(member, ok) : QString();
    if (!ok)
        type = QString();
    return result;
}

RetCode CZRVInterface::setLastOperationTime(QString& etag)
{
    // UTC in ISO form, precise to the second. Two calls within the same second produce the same
    // text, and the second one is then skipped by setString as unchanged.
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    const RetCode result = setString(CVNTOOLS_NS, QStringLiteral("LastOperationTime"), now, etag);
    if (result == 0)
        WYN_INFO(QStringLiteral("Last Operation Time is set to %1").arg(now));
    else
        WYN_WARN(QStringLiteral("Setting Last Operation Time is failed"));
    return result;
}

RetCode CZRVInterface::getNimoFirmwareVersion(int& generation, float& version, QString& etag, bool flag)
{
    return m_adapter->getNimoFirmwareVersion(generation, version, etag, flag);
}

// ---------------------------------------------------------------- task settings copies

RetCode CZRVInterface::syncTaskSettingsFromPNV()
{
    CPNVTaskSettingsNS managerTasks;
    QString own;
    // The manager's page is read without force, so once it is loaded the cached tasks are copied
    // again without asking the controller.
    const RetCode result = getPNVTaskSettingsNS(managerTasks, own);
    if (!managerTasks.isValid())
    {
        WYN_WARN(QStringLiteral("Invalid data found in cvnserversetting/tasksettings"));
        return result;
    }
    bool ok = false;
    const QList<QSharedPointer<CHIntent>> tasks = managerTasks.ghl(QStringLiteral("TaskSettings"), ok);
    if (!ok)
    {
        WYN_WARN(QStringLiteral("Unable to read TaskSettings from cvnserversetting/tasksettings"));
        return result;
    }
    // A new page that gets only the task list, so other members of the manager's page are not
    // carried over to the agent's.
    CTaskSettingsNS agentTasks;
    agentTasks.amm(QStringLiteral("TaskSettings"), tasks);
    // setTaskSettingsNS writes without calling initialize. That matters because initialize calls
    // this method while loading the same page; a member write here would load the page again and
    // recurse.
    return setTaskSettingsNS(agentTasks, own);
}

RetCode CZRVInterface::syncTaskSettingsToPNV(int index)
{
    CTaskSettingsNS agentTasks;
    QString own;
    // If the agent's task settings are not loaded yet, this read first copies the manager's tasks
    // over them, by way of initialize.
    const RetCode result = getTaskSettingsNS(agentTasks, own);
    bool ok = false;
    const QList<QSharedPointer<CHIntent>> tasks = agentTasks.ghl(QStringLiteral("TaskSettings"), ok);
    // The index only decides whether to send at all. With three tasks, 0 to 2 pass while -1 and 3
    // stop here; an empty list stops for any index.
    if (!ok || index < 0 || index >= tasks.size())
    {
        WYN_ERROR(QStringLiteral("Nothing to sync"));
        return result;
    }
    // The complete list goes out, not just the entry at index, and object lists are not compared,
    // so it is sent even when the manager already holds the same tasks.
    return setHIntentList(OS_PNVTASKSETTINGS_NS, QStringLiteral("TaskSettings"), tasks, own);
}
