#include "wynoptionalcomponents.h"
#include "recordnames.h"
#include "recordmemberorder.h"

CWYNOptionalComponents::CWYNOptionalComponents()
{
    setName(RecordName::OptionalComponents);
    amm(QStringLiteral("TLX"), false);
    amm(QStringLiteral("SNMP"), false);
    amm(QStringLiteral("WBEM"), false);
    enableActiveRecord();
}

CWYNOptionalComponents::CWYNOptionalComponents(const CWYNOptionalComponents& other) : CHIntentInheritor(other)
{
}

CWYNOptionalComponents::~CWYNOptionalComponents() = default;

CHIntent* CWYNOptionalComponents::clone() const
{
    return new CWYNOptionalComponents(*this);
}

CHIntent* CWYNOptionalComponents::instance() const
{
    return new CWYNOptionalComponents();
}

// The order of the members in the record file.
static CRecordMemberOrder _order_CWYNOptionalComponents(RecordName::OptionalComponents,
                                                        {QStringLiteral("TLX"), QStringLiteral("SNMP"),
                                                         QStringLiteral("WBEM")},
                                                        {QStringLiteral("OptionalComponents")});
