/*
 * Defines a settings record of eight text members that start out empty, and makes it known to the
 * object model. The static objects at the end register the class and its member order during
 * program start. A new member belongs both in the constructor and in that order list.
 */
#include "componentinventory.h"
#include "recordmemberorder.h"

CComponentInventory::CComponentInventory()
{
    // Must match the name used in the two registrations below.
    setName(QStringLiteral("CComponentInventory"));
    amm(QStringLiteral("ComponentFile"), QStringLiteral(""));
    amm(QStringLiteral("ComponentName"), QStringLiteral(""));
    amm(QStringLiteral("ComponentType"), QStringLiteral(""));
    amm(QStringLiteral("VersionInBaseline"), QStringLiteral(""));
    amm(QStringLiteral("InstalledVersion"), QStringLiteral(""));
    amm(QStringLiteral("PreviousInstalledVersion"), QStringLiteral(""));
    amm(QStringLiteral("RebootRequired"), QStringLiteral(""));
    amm(QStringLiteral("DeploymentResult"), QStringLiteral(""));
    enableActiveRecord();
}

// The members come from the other record through the base class; the defaults are not set again.
CComponentInventory::CComponentInventory(const CComponentInventory& other) : CHIntentInheritor(other) {}

CComponentInventory::~CComponentInventory() = default;

CHIntent* CComponentInventory::clone() const
{
    return new CComponentInventory(*this);
}

// Gives a new record with default values, whereas clone carries over the current ones.
CHIntent* CComponentInventory::instance() const
{
    return new CComponentInventory();
}

// Registered so the object model can build the record by name.
static CRegisterHelper<CComponentInventory>
    _member_CComponentInventory(QStringLiteral("CComponentInventory"));

// The order of the members in the record file.
static CRecordMemberOrder _order_CComponentInventory(
    QStringLiteral("CComponentInventory"),
    {QStringLiteral("ComponentFile"), QStringLiteral("ComponentName"), QStringLiteral("ComponentType"),
     QStringLiteral("VersionInBaseline"), QStringLiteral("InstalledVersion"),
     QStringLiteral("PreviousInstalledVersion"), QStringLiteral("RebootRequired"),
     QStringLiteral("DeploymentResult")},
    {QStringLiteral("ComponentInventory")});
