/*
 * Sets up the inventory record: two nested component objects, flags at false, counts at 0 and an
 * empty node status. The constructor names the record, adds the members and only then enables the
 * active record. Static objects at the end register the record, its two nested types and the
 * member order during static initialisation. The order list names the same members as the
 * constructor, so a change to one belongs in the other too.
 */
#include "systeminventory.h"
#include "recordnames.h"
#include "recordmemberorder.h"
#include "componentinventory.h"
#include "faileddependencycomponents.h"

CSystemInventory::CSystemInventory()
{
    setName(RecordName::Inventory);
    // The shared pointer takes ownership of the new object, so nothing here deletes it.
    amm(QStringLiteral("FailedDependencyComponents"),
        QSharedPointer<CHIntent>(new CFailedDependencyComponents()), true);
    amm(QStringLiteral("ComponentInventory"), QSharedPointer<CHIntent>(new CComponentInventory()), true);
    amm(QStringLiteral("IsInstallerSuccess"), false);
    amm(QStringLiteral("hasFailedDependency"), false);
    amm(QStringLiteral("HasOmittedComponents"), false);
    amm(QStringLiteral("NodeStatus"), QStringLiteral(""));
    amm(QStringLiteral("RebootRequiredAfterDeploy"), false);
    amm(QStringLiteral("ComponentCount"), 0);
    amm(QStringLiteral("SoftwareAndDriverComponentCount"), 0);
    amm(QStringLiteral("FirmwareComponentCount"), 0);
    enableActiveRecord();
}

// Relies on the base copy alone; the defaults are not added again.
CSystemInventory::CSystemInventory(const CSystemInventory& other) : CHIntentInheritor(other) {}

CSystemInventory::~CSystemInventory() = default;

CHIntent* CSystemInventory::clone() const
{
    return new CSystemInventory(*this);
}

// Gives a record with the defaults, whatever this object holds, where clone() starts from this
// object.
CHIntent* CSystemInventory::instance() const
{
    return new CSystemInventory();
}

// Registered so the object model can build the record by name.
static CRegisterHelper<CSystemInventory> _member_CSystemInventory(RecordName::Inventory);
static CRegisterHelper<CFailedDependencyComponents>
    _member_CFailedDependencyComponents_inventory(QStringLiteral("CFailedDependencyComponents"));
static CRegisterHelper<CComponentInventory>
    _member_CComponentInventory_inventory(QStringLiteral("CComponentInventory"));

// The order of the members in the record file.
static CRecordMemberOrder _order_CSystemInventory(
    RecordName::Inventory,
    {QStringLiteral("FailedDependencyComponents"), QStringLiteral("ComponentInventory"),
     QStringLiteral("IsInstallerSuccess"), QStringLiteral("hasFailedDependency"),
     QStringLiteral("HasOmittedComponents"), QStringLiteral("NodeStatus"),
     QStringLiteral("RebootRequiredAfterDeploy"), QStringLiteral("ComponentCount"),
     QStringLiteral("SoftwareAndDriverComponentCount"), QStringLiteral("FirmwareComponentCount")});
