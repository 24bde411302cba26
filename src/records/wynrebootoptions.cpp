#include "wynrebootoptions.h"
#include "recordmemberorder.h"
#include "settingsmembers.h"

CWYNRebootOptions::CWYNRebootOptions()
{
    setName(QStringLiteral("CWYNRebootOptions"));
    CSettingsMember::addDefaults(*this, CSettingsMember::RebootOptionsPage);
    enableActiveRecord();
}

CWYNRebootOptions::CWYNRebootOptions(const CWYNRebootOptions& other) : CHIntentInheritor(other) {}

CWYNRebootOptions::~CWYNRebootOptions() = default;

CHIntent* CWYNRebootOptions::clone() const
{
    return new CWYNRebootOptions(*this);
}

CHIntent* CWYNRebootOptions::instance() const
{
    return new CWYNRebootOptions();
}

// The order of the members in the record file.
static CRecordMemberOrder
    _order_CWYNRebootOptions(QStringLiteral("CWYNRebootOptions"),
                             CSettingsMember::fileOrder(CSettingsMember::RebootOptionsPage),
                             {QStringLiteral("RebootOptions")});
