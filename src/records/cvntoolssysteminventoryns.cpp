/*
 * Builds a page that, when CGlobal::g_isKyv10orHigher is set, already holds two members at
 * construction. The flag is read only in the default constructor, so it must be settled before a
 * page is made: instance() runs that constructor and reads it again, while clone() goes through
 * the copy constructor and does not.
 */
#include "cvntoolssysteminventoryns.h"
#include "global.h"

CCVNToolsSystemInventoryNS::CCVNToolsSystemInventoryNS()
{
    setName(QStringLiteral("CCVNToolsSystemInventoryNS"));
    // Newer controllers expect the page to name itself.
    if (CGlobal::g_isKyv10orHigher)
    {
        amm(QStringLiteral("@odata.id"), QStringLiteral("/redfish/v1/Systems/1/cvnwyn/systeminventory/"));
        amm(QStringLiteral("@odata.context"), QStringLiteral("/redfish/v1/$metadata#wyn.wyn/"));
    }
}

CCVNToolsSystemInventoryNS::CCVNToolsSystemInventoryNS(const CCVNToolsSystemInventoryNS& other)
    : CHIntentInheritor(other)
{
}

CCVNToolsSystemInventoryNS::~CCVNToolsSystemInventoryNS() = default;

CHIntent* CCVNToolsSystemInventoryNS::clone() const
{
    return new CCVNToolsSystemInventoryNS(*this);
}

CHIntent* CCVNToolsSystemInventoryNS::instance() const
{
    return new CCVNToolsSystemInventoryNS();
}
