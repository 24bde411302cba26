// CZRVAdapter: construction, copies and the controller's resource addresses.

#include "zrvadapter.h"

#include "constants.h"
#include "cryptointerfacelinux.h"
#include "redfishlib.h"
#include "VeskAPI.h"

#undef WYN_LOG_SOURCE
#define WYN_LOG_SOURCE "zrvadapter.cpp"

namespace
{

const QString KeyFilePath = WYN_RECORD_FOLDER + QStringLiteral("wyn_aes");

} // namespace

CZRVAdapter::CZRVAdapter(QString programDir, bool offlineFlag, bool isKyv10)
    : CZRVAdapter(programDir, offlineFlag, isKyv10, REST_RETRY_WAIT_MS)
{
}

CZRVAdapter::CZRVAdapter(QString programDir, bool, bool isKyv10, int retryWaitMs, RedfishLibFactory factory)
    : m_appdirpath(programDir), m_virtualmediapathfound(false), m_nsinitialized(false), m_iskyv10(isKyv10),
      m_aeskeyfile(KeyFilePath), m_messageshown(false), m_cryptointerface(nullptr), m_redfishlib(nullptr),
      m_redfishlibready(false), m_lockfd(-1), m_retryWaitMs(retryWaitMs),
      m_redfishLibFactory(std::move(factory))
{
    initCVNRESTLock();
    fillUriSet();
}

CZRVAdapter::CZRVAdapter(const CZRVAdapter& other)
    : m_cryptointerface(nullptr), m_redfishlib(nullptr), m_redfishlibready(false), m_lockfd(-1)
{
    copyFrom(other);
}

CZRVAdapter& CZRVAdapter::operator=(const CZRVAdapter& other)
{
    if (&other == this)
        return *this;
    releaseOwned();
    copyFrom(other);
    return *this;
}

CZRVAdapter::~CZRVAdapter()
{
    releaseOwned();
}

void CZRVAdapter::copyFrom(const CZRVAdapter& other)
{
    m_appdirpath = other.m_appdirpath;
    m_settingsjsonfile = other.m_settingsjsonfile;
    m_cvnwynuri = other.m_cvnwynuri;
    m_ossettingsuri = other.m_ossettingsuri;
    m_virtualmediapath = other.m_virtualmediapath;
    m_virtualmediapathfound = other.m_virtualmediapathfound;
    m_nsinitialized = other.m_nsinitialized;
    m_iskyv10 = other.m_iskyv10;
    m_provideruri = other.m_provideruri;
    m_manageruri = other.m_manageruri;
    m_registryenuri = other.m_registryenuri;
    m_registryjpuri = other.m_registryjpuri;
    m_schemaenuri = other.m_schemaenuri;
    m_settingsschemaenuri = other.m_settingsschemaenuri;
    m_tasksettingsschemaenuri = other.m_tasksettingsschemaenuri;
    m_inventoryschemaenuri = other.m_inventoryschemaenuri;
    m_schemajpuri = other.m_schemajpuri;
    m_settingsschemajpuri = other.m_settingsschemajpuri;
    m_tasksettingsschemajpuri = other.m_tasksettingsschemajpuri;
    m_inventoryschemajpuri = other.m_inventoryschemajpuri;
    m_datetimeuri = other.m_datetimeuri;
    m_providerfile = other.m_providerfile;
    m_registryenfile = other.m_registryenfile;
    m_registryjpfile = other.m_registryjpfile;
    m_schemafile = other.m_schemafile;
    m_settingsschemafile = other.m_settingsschemafile;
    m_tasksettingsschemafile = other.m_tasksettingsschemafile;
    m_inventoryschemafile = other.m_inventoryschemafile;
    m_oemword = other.m_oemword;
    m_aeskeyfile = other.m_aeskeyfile;
    m_messageshown = other.m_messageshown;
    m_nimousername = other.m_nimousername;
    m_nimopassword = other.m_nimopassword;
    m_certificatepath = other.m_certificatepath;
    m_privatekeypath = other.m_privatekeypath;
    m_privatekeypassword = other.m_privatekeypassword;
    m_virtualmediapaths = other.m_virtualmediapaths;
    // The copy makes its own key object and client when it needs them.
    m_cryptointerface = nullptr;
    m_redfishlib = nullptr;
    m_redfishlibready = false;
    m_lockfd = other.m_lockfd;
    m_lockfile = other.m_lockfile;
    m_retryWaitMs = other.m_retryWaitMs;
    m_redfishLibFactory = other.m_redfishLibFactory;
}

void CZRVAdapter::releaseOwned()
{
    delete m_cryptointerface;
    m_cryptointerface = nullptr;
    dropRedfishLib();
    m_redfishlibready = false;
    uninitCVNRESTLock();
}

void CZRVAdapter::dropRedfishLib()
{
    if (m_redfishlib)
    {
        // A controller judged silent is sent no logout: no wait for the
        // channel's holder either, who may be waiting for the same controller.
        const bool locked = !VeskIsAwayCheckSpent() && lockCVNREST() == 0;
        delete m_redfishlib;
        m_redfishlib = nullptr;
        if (locked)
            unlockCVNREST();
    }
}

void CZRVAdapter::fillUriSet()
{
    const bool redfish = m_iskyv10;
    auto pick = [redfish](const char* kyv10, const char* legacy)
    { return QString::fromLatin1(redfish ? kyv10 : legacy); };
    m_provideruri = pick("/redfish/v1/Providers/", "/rest/v1/Providers");
    m_manageruri = pick("/redfish/v1/Managers/", "/rest/v1/Managers");
    m_registryenuri = pick("/redfish/v1/registrystore/registries/en/wynreg.v2_7_1.wynreg/",
                           "/rest/v1/registrystore/registries/en/wynreg.2.7.1");
    m_registryjpuri = pick("/redfish/v1/registrystore/registries/jp/wynreg.v2_7_1.wynreg/",
                           "/rest/v1/registrystore/registries/jp/wynreg.2.7.1");
    m_schemaenuri = pick("/redfish/v1/schemastore/en/WYN.v2_7_1.json/", "/rest/v1/schemastore/en/wyn.2.7.1");
    m_settingsschemaenuri = pick("/redfish/v1/schemastore/en/WYNSettings.v2_7_1.json/",
                                 "/rest/v1/schemastore/en/wynsettings.2.7.1");
    m_tasksettingsschemaenuri = pick("/redfish/v1/schemastore/en/WYNTaskSettings.v2_7_1.json/",
                                     "/redfish/v1/schemastore/en/WYNTaskSettings.2.7.1");
    m_inventoryschemaenuri = pick("/redfish/v1/schemastore/en/WYNSystemInventory.v2_7_1.json/",
                                  "/rest/v1/schemastore/en/wynsysteminventory.2.7.1");
    m_schemajpuri = pick("/redfish/v1/schemastore/jp/WYN.v2_7_1.json/", "/rest/v1/schemastore/jp/wyn.2.7.1");
    m_settingsschemajpuri = pick("/redfish/v1/schemastore/jp/WYNSettings.v2_7_1.json/",
                                 "/rest/v1/schemastore/jp/wynsettings.2.7.1");
    m_tasksettingsschemajpuri = pick("/redfish/v1/schemastore/jp/WYNTaskSettings.v2_7_1.json/",
                                     "/redfish/v1/schemastore/jp/WYNTaskSettings.2.7.1");
    m_inventoryschemajpuri = pick("/redfish/v1/schemastore/jp/WYNSystemInventory.v2_7_1.json/",
                                  "/rest/v1/schemastore/jp/wynsysteminventory.2.7.1");
    m_datetimeuri = pick("/redfish/v1/Managers/1/DateTime/", "/rest/v1/Managers/1/DateTime");
    m_cvnwynuri = pick("/redfish/v1/systems/1/cvnwyn/", "/rest/v1/systems/1/cvnwyn");
    m_ossettingsuri =
        pick("/redfish/v1/systems/1/cvnserversettings/", "/rest/v1/systems/1/cvnserversettings");
    m_providerfile = pick("../schemas/WYNProvider_Kyv10.json", "../schemas/WYNProvider.json");
    m_registryenfile = pick("../schemas/WYNRegistryEN_Redfish_zipped.json.gz",
                            "../schemas/WYNRegistryEN_Legacy_zipped.json.gz");
    m_registryjpfile = pick("../schemas/WYNRegistryJP_Redfish_zipped.json.gz",
                            "../schemas/WYNRegistryJP_Legacy_zipped.json.gz");
    m_schemafile =
        pick("../schemas/WYNSchema_Redfish_zipped.json.gz", "../schemas/WYNSchema_Legacy_zipped.json.gz");
    m_settingsschemafile = pick("../schemas/WYNSettingsSchema_Redfish_zipped.json.gz",
                                "../schemas/WYNSettingsSchema_Legacy_zipped.json.gz");
    m_tasksettingsschemafile = pick("../schemas/WYNTasksettings_Redfish_zipped.json.gz",
                                    "../schemas/WYNTasksettings_Legacy_zipped.json.gz");
    m_inventoryschemafile = pick("../schemas/WYNSystemInventorySchema_Redfish_zipped.json.gz",
                                 "../schemas/WYNSystemInventorySchema_Legacy_zipped.json.gz");
    m_settingsjsonfile = pick("../schemas/WYNSettings_Kyv10.json", "../schemas/WYNSettings.json");
    m_oemword = QStringLiteral("Cvn");
}
