/*
 * Builds a record of six text members and makes it known to the object model. Two static objects
 * at the end do the second part at program start, one for the class and one for its member order.
 * The class name string stands in the constructor and in both statics, so a rename touches all
 * three.
 */
#include "faileddependencycomponents.h"
#include "recordmemberorder.h"

CFailedDependencyComponents::CFailedDependencyComponents()
{
    setName(QStringLiteral("CFailedDependencyComponents"));
    // Each member is added with an empty string, so a fresh record has all six. The same names are
    // listed again in the member order below; a member added here belongs there too.
    amm(QStringLiteral("ComponentFile"), QStringLiteral(""));
    amm(QStringLiteral("ComponentName"), QStringLiteral(""));
    amm(QStringLiteral("ComponentType"), QStringLiteral(""));
    amm(QStringLiteral("VersionInBaseline"), QStringLiteral(""));
    amm(QStringLiteral("InstalledVersion"), QStringLiteral(""));
    amm(QStringLiteral("ReasonForFailedDependency"), QStringLiteral(""));
    enableActiveRecord();
}

CFailedDependencyComponents::CFailedDependencyComponents(const CFailedDependencyComponents& other)
    : CHIntentInheritor(other)
{
}

CFailedDependencyComponents::~CFailedDependencyComponents() = default;

CHIntent* CFailedDependencyComponents::clone() const
{
    return new CFailedDependencyComponents(*this);
}

CHIntent* CFailedDependencyComponents::instance() const
{
    return new CFailedDependencyComponents();
}

// Registered so the object model can build the record by name.
static CRegisterHelper<CFailedDependencyComponents>
    _member_CFailedDependencyComponents(QStringLiteral("CFailedDependencyComponents"));

// The order of the members in the record file.
static CRecordMemberOrder _order_CFailedDependencyComponents(
    QStringLiteral("CFailedDependencyComponents"),
    {QStringLiteral("ComponentFile"), QStringLiteral("ComponentName"), QStringLiteral("ComponentType"),
     QStringLiteral("VersionInBaseline"), QStringLiteral("InstalledVersion"),
     QStringLiteral("ReasonForFailedDependency")},
    {QStringLiteral("FailedDependencyComponents")});
